/*
 * Turns a recorded WAV file into text through a speech library that is opened by path. A
 * transcription first obtains a model copy that matches the pinned length and digest, then reads
 * the recording under a size cap and hands parsing and inference to a job off the event loop.
 * Parsing yields float samples, and inference copies them into buffers that the library itself
 * allocates. One recogniser is kept per process; it remembers the path of its checked copy, so
 * later transcriptions skip the digest work. Cancelling goes through the library, not through the
 * waiting task.
 */
#include "native_asr.h"

#include "async.h"
#include "atomic_file.h"
#include "crypto.h"
#include "errors.h"
#include "update_manifest.h"

#include "platform/folders.h"
#include "platform/speech_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cstring>
#include <functional>
#include <memory>

#ifndef ZELVORA_ASR_MODEL_BYTES
#define ZELVORA_ASR_MODEL_BYTES 0
#endif
#ifndef ZELVORA_ASR_MODEL_SHA256
#define ZELVORA_ASR_MODEL_SHA256 ""
#endif

namespace quillon {

namespace {

const QString kBadFolder = QStringLiteral("Недопустимая папка распознавания");
const QString kBadCopy = QStringLiteral("Недопустимая модель");
const QString kBadPart = QStringLiteral("Недопустимый файл модели");
const QString kDamagedKit = QStringLiteral("Комплект распознавания повреждён. Обновите приложение");
const QString kTooLarge = QStringLiteral("Запись слишком большая");
const QString kNotWav = QStringLiteral("Нужна запись WAV до 10 минут");
const QString kBrokenWav = QStringLiteral("Запись повреждена");
const QString kWrongFormat = QStringLiteral("Нужна запись mono PCM16 16 кГц");
const QString kNoMemory = QStringLiteral("Недостаточно памяти для распознавания");
const QString kCancelled = QStringLiteral("Распознавание отменено или превысило время ожидания. Запись сохранена");
const QString kNoSpeech = QStringLiteral("Речь не распознана. Запись сохранена");
const QString kBadText = QStringLiteral("Распознанный текст повреждён. Запись сохранена");
const QString kUnreadable = QStringLiteral("Не удалось прочитать запись. Повторите запись.");

constexpr qint64 kHashChunk = 1 << 20;

// Assembles the value byte by byte, so neither host byte order nor alignment matters: bytes 80 3E
// give 0x3E80, which is 16000. The caller must already know that at + 1 is inside the array.
quint16 le16(const QByteArray &bytes, qint64 at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint16(p[0] | (p[1] << 8));
}

quint32 le32(const QByteArray &bytes, qint64 at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

bool sameId(const QByteArray &bytes, qint64 at, const char *id)
{
    return std::memcmp(bytes.constData() + at, id, 4) == 0;
}

// Length and digest of a file, streamed: the model is far too large to hold twice.
bool fileMatches(const QString &path, qint64 bytes, const QString &sha256)
{
    QFile file(path);
    // Comparing lengths first avoids hashing a file that cannot match.
    if (file.size() != bytes || !file.open(QIODevice::ReadOnly))
        return false;
    Sha256Stream stream;
    qint64 total = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kHashChunk);
        // An empty read before the end means the read failed; without this exit the loop could
        // spin forever.
        if (chunk.isEmpty())
            return false;
        total += chunk.size();
        stream.add(chunk);
    }
    // The length is counted again from the bytes actually hashed, because the file may have
    // changed since the size check.
    return total == bytes && toHex(stream.finish()) == sha256;
}

std::unique_ptr<NativeAsr> &sharedSlot()
{
    static std::unique_ptr<NativeAsr> shared;
    return shared;
}

// Frees every buffer of one recognition, whatever happened after allocation.
struct AsrBuffers {
    // The buffers come from the library's allocator, so they go back through its own free function
    // and not through delete.
    platform::AsrFreeFunction release;
    void *path = nullptr;
    void *samples = nullptr;
    void *output = nullptr;
    ~AsrBuffers()
    {
        release(path);
        release(samples);
        release(output);
    }
};

} // namespace

QString asrLibraryPath() { return platform::programFolder() + QLatin1Char('/') + platform::speechLibraryFileName(); }

// Walks the RIFF chunks from byte 12, remembering whether the format fits and where the data lies,
// and judges both only after the walk. Unknown chunks are skipped, and a later chunk of the same
// kind replaces what an earlier one set.
std::vector<float> asrPcm(const QByteArray &bytes)
{
    const qint64 n = bytes.size();
    // 44 bytes is the smallest usual layout: a 12-byte RIFF header, a 24-byte format chunk and an
    // 8-byte data header. The length test must come first, since sameId does no bounds check.
    if (n < 44 || n > kMaxAsrFileBytes || !sameId(bytes, 0, "RIFF") || !sameId(bytes, 8, "WAVE"))
        throw FormatError(QStringLiteral("not a RIFF/WAVE file"), kNotWav);
    bool formatRight = false;
    std::optional<qint64> dataStart;
    qint64 dataSize = 0;
    qint64 o = 12;
    while (o + 8 <= n) {
        const qint64 size = le32(bytes, o + 4);
        // The sum is done in 64 bits, so even the largest 32-bit chunk size cannot wrap around and
        // pass.
        if (o + 8 + size > n)
            throw FormatError(QStringLiteral("chunk past the end"), kBrokenWav);
        if (sameId(bytes, o, "fmt ")) {
            // The size >= 16 test guards the reads after it, the last of which ends at o + 24. The
            // fields must say PCM, one channel, 16000 Hz and 16 bits.
            formatRight = size >= 16 && le16(bytes, o + 8) == 1 && le16(bytes, o + 10) == 1
                          && le32(bytes, o + 12) == 16000 && le16(bytes, o + 22) == 16;
        } else if (sameId(bytes, o, "data")) {
            dataStart = o + 8;
            dataSize = size;
        }
        // Chunks are padded to an even length that the size field leaves out: a 5-byte chunk at
        // offset 12 puts the next header at 12 + 8 + 5 + 1 = 26.
        o += 8 + size + (size % 2);
    }
    // At 32000 bytes per second, the limits of 3200 and 19200000 bytes mean 0.1 seconds and 10
    // minutes.
    if (!formatRight || !dataStart || dataSize % 2 != 0 || dataSize < kMinAsrDataBytes || dataSize > kMaxAsrDataBytes)
        throw FormatError(QStringLiteral("no suitable format or data"), kWrongFormat);
    std::vector<float> samples(std::size_t(dataSize / 2));
    // The cast to qint16 restores the sign, so 0x8000 becomes -1.0 and 0x7FFF ends just below 1.0.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(qint16(le16(bytes, *dataStart + qint64(i) * 2))) / 32768.0f;
    return samples;
}

QString asrInfer(const QString &libraryPath, const QString &modelPath, const std::vector<float> &samples)
{
    const platform::SpeechLibrary library(libraryPath);
    const platform::AsrAllocFunction alloc = library.alloc();
    const platform::AsrFreeFunction release = library.free();
    const platform::AsrTranscribeFunction transcribe = library.transcribe();

    const QByteArray path = modelPath.toUtf8();
    const qint64 sampleBytes = qint64(samples.size()) * qint64(sizeof(float));
    // asrPcm keeps recordings far below this; a larger count cannot be passed.
    if (path.size() + 1 > INT32_MAX || sampleBytes > INT32_MAX)
        throw FormatError(QStringLiteral("recording too large for the library"), kTooLarge);

    // Declared after the library object, so it is destroyed first and the free function is still
    // loaded when the destructor calls it.
    AsrBuffers buffers{release};
    buffers.path = alloc(std::int32_t(path.size() + 1));
    buffers.samples = alloc(std::int32_t(sampleBytes));
    buffers.output = alloc(kAsrOutputCapacity);
    if (!buffers.path || !buffers.samples || !buffers.output)
        throw FormatError(QStringLiteral("allocation failed"), kNoMemory);
    std::memcpy(buffers.path, path.constData(), std::size_t(path.size()));
    std::memcpy(buffers.samples, samples.data(), std::size_t(sampleBytes));

    const std::int32_t result = transcribe(static_cast<const char *>(buffers.path),
                                           static_cast<const float *>(buffers.samples), std::int32_t(samples.size()),
                                           static_cast<char *>(buffers.output), kAsrOutputCapacity);
    // Tested ahead of the general failure branch, which would otherwise report a cancellation as
    // an unavailable library.
    if (result == -4)
        throw FormatError(QStringLiteral("cancelled or timed out"), kCancelled);
    // A count past the buffer is a library fault; nothing past it is read.
    if (result < 0 || result > kAsrOutputCapacity)
        throw FormatError(QStringLiteral("library result %1").arg(result),
                          QStringLiteral("Локальное распознавание недоступно (%1). Запись сохранена").arg(result));

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion happens on assignment to the QString, so hasError() is meaningful only after
    // this line. The length comes from the result, not from a terminator.
    const QString text = decoder.decode(QByteArrayView(static_cast<const char *>(buffers.output), result));
    if (decoder.hasError())
        throw FormatError(QStringLiteral("recognised text is not UTF-8"), kBadText);
    const QString trimmed = text.trimmed();
    // Output made only of whitespace counts as no speech.
    if (trimmed.isEmpty())
        throw FormatError(QStringLiteral("empty text"), kNoSpeech);
    return trimmed;
}

NativeAsr::NativeAsr(NativeAsrSetup setup) : _setup(std::move(setup)) {}

NativeAsrSetup NativeAsr::installedSetup()
{
    NativeAsrSetup setup;
    setup.supportFolder = platform::applicationSupportFolder();
    setup.modelAsset = platform::programFolder() + QStringLiteral("/data/") + appAssetsFolderName()
                       + QStringLiteral("/assets/asr/ggml-base.bin");
    setup.modelBytes = qint64(ZELVORA_ASR_MODEL_BYTES);
    setup.modelSha256 = QStringLiteral(ZELVORA_ASR_MODEL_SHA256);
    setup.libraryPath = asrLibraryPath();
    return setup;
}

NativeAsr &NativeAsr::shared()
{
    std::unique_ptr<NativeAsr> &slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<NativeAsr>(installedSetup());
    return *slot;
}

// The previous recogniser is destroyed here, so references handed out earlier by shared() must no
// longer be used.
void NativeAsr::useSharedSetup(NativeAsrSetup setup) { sharedSlot() = std::make_unique<NativeAsr>(std::move(setup)); }

QString NativeAsr::prepareCopy() const
{
    const QString folder = _setup.supportFolder + QStringLiteral("/speech-runtime");
    if (QFileInfo(folder).isSymLink())
        throw FormatError(QStringLiteral("speech-runtime is a link"), kBadFolder);
    if (!QDir().mkpath(folder))
        throw UserError(QStringLiteral("Не удалось создать папку распознавания"));
    // The digest is part of the name, so a setup with another model gets its own file and does not
    // pick up a copy of the old one.
    const QString copy = folder + QLatin1Char('/') + _setup.modelSha256 + QStringLiteral(".bin");
    if (QFileInfo(copy).isSymLink())
        throw FormatError(QStringLiteral("model copy is a link"), kBadCopy);
    // An existing copy is hashed in full before reuse; one that fails falls through and is written
    // again from the shipped asset.
    if (QFileInfo(copy).isFile() && fileMatches(copy, _setup.modelBytes, _setup.modelSha256))
        return copy;

    // A missing asset reads as empty, which no pin matches.
    QByteArray asset;
    QFile source(_setup.modelAsset);
    if (QFileInfo(_setup.modelAsset).isFile() && source.size() == _setup.modelBytes && source.open(QIODevice::ReadOnly))
        asset = source.readAll();
    // The bytes in memory are checked, and these same bytes are written below, so a change to the
    // asset on disk after reading cannot reach the copy.
    if (_setup.modelSha256.isEmpty() || asset.size() != _setup.modelBytes || resourceHash(asset) != _setup.modelSha256)
        throw FormatError(QStringLiteral("model asset does not match its pin"), kDamagedKit);
    // The writer is given this same suffix for its sibling file, so a link is refused there as
    // well as at the final name.
    if (QFileInfo(copy + QStringLiteral(".part")).isSymLink())
        throw FormatError(QStringLiteral("model part file is a link"), kBadPart);
    AtomicWriteOptions options;
    options.root = folder;
    options.siblingSuffix = QStringLiteral(".part");
    writeFileAtomically(copy, asset, options);
    return copy;
}

QCoro::Task<QString> NativeAsr::prepare()
{
    // The copy is checked and written on the event loop, so callers that
    // come while it runs cannot start a second one; a failure leaves
    // nothing behind and the next call prepares again.
    if (!_prepared)
        _prepared = prepareCopy();
    const QString path = *_prepared;
    co_return path;
}

QCoro::Task<QString> NativeAsr::transcribe(QString file)
{
    const QString modelPath = co_await prepare();
    if (QFileInfo(file).size() > kMaxAsrFileBytes)
        throw FormatError(QStringLiteral("recording over the limit"), kTooLarge);
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        throw UserError(kUnreadable);
    // One more byte than allowed shows a file that grew after the check.
    const QByteArray bytes = input.read(kMaxAsrFileBytes + 1);
    if (bytes.size() > kMaxAsrFileBytes)
        throw FormatError(QStringLiteral("recording over the limit"), kTooLarge);
    const QString libraryPath = _setup.libraryPath;
    QString text;
    // Named first: this compiler mishandles a lambda inside co_await.
    std::function<void()> job = [&bytes, &libraryPath, &modelPath, &text] {
        text = asrInfer(libraryPath, modelPath, asrPcm(bytes));
    };
    // The job refers to locals of this coroutine, which stay alive in its frame while it is
    // suspended here. An exception from the job means that text is not returned.
    co_await runOffLoop(std::move(job));
    co_return text;
}

// Opens the library on its own, since the handle of a running recognition is local to asrInfer.
// The stopped recognition reports back through its own result code.
void NativeAsr::cancel()
{
    try {
        const platform::SpeechLibrary library(_setup.libraryPath);
        library.cancel()();
    } catch (...) {
        // Nothing to stop when the library cannot be had.
    }
}

} // namespace quillon
