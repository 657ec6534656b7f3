// Voice messages between devices: the one WAV form, the upload, the
// relay's raw recording calls and playback on this computer.

#include "device_resources.h"

#include "async.h"
#include "atomic_file.h"
#include "crypto.h"
#include "network.h"
#include "relay_client.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <mutex>

namespace quillon {

namespace {

// uploadVoice checks this against the file size before reading, and canonicalVoiceRecording checks
// it again on the bytes.
constexpr qint64 kMaxRecordingInput = 10'485'760;
// Counts bytes of sample data, despite the name: at 32000 bytes a second, 1,920,000 bytes are 60
// seconds. Keep it even, or a cut at this point would split a 16-bit sample.
constexpr qint64 kMaxSamples = 1'920'000;
constexpr int kMaxChunks = 32;
constexpr qint64 kBinaryConnectMs = 10'000;
constexpr qint64 kBinaryReplyMs = 15'000;
constexpr int kPlaybackLimitMs = 120'000;

[[noreturn]] void refuse(const char *code) { throw FormatError(QString::fromUtf8(code), QString::fromUtf8(code)); }

// Has no bounds check, so the caller must know that four bytes exist at this offset.
// validateVoiceWav relies on its 46-byte minimum, canonicalVoiceRecording on its chunk length
// checks.
quint32 u32(const QByteArray &bytes, qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); }
quint16 u16(const QByteArray &bytes, qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); }

// Lowest byte first on every host: 16 is appended as the bytes 10 00 00 00 in hex.
void putU32(QByteArray &out, quint32 value)
{
    char buffer[4];
    qToLittleEndian(value, buffer);
    out.append(buffer, 4);
}

void putU16(QByteArray &out, quint16 value)
{
    char buffer[2];
    qToLittleEndian(value, buffer);
    out.append(buffer, 2);
}

// Guards the function object behind installedPlayer(); hold it for as long as the returned
// reference is in use.
std::mutex playerLock;
WavePlayer &installedPlayer()
{
    static WavePlayer player = systemWavePlayer();
    return player;
}

// Each call writes the whole journal anew, so a phase replaces the one before it. A null audio
// leaves that member out, as in the first phase, when the relay has not answered yet.
void writeVoiceJournal(const QString &path, const QString &phase, const Json &body, const Json *audio,
                       const QString &root)
{
    Json journal = Json::object();
    journal["phase"] = phase.toStdString();
    journal["body"] = body;
    if (audio)
        journal["audio"] = *audio;
    AtomicWriteOptions options;
    options.root = root;
    writeFileAtomically(path, QByteArray::fromStdString(journal.dump()), options);
}

} // namespace

// The returned function blocks its thread until aplay ends or the time limit passes, which is why
// play() runs it off the event loop. The QProcess is local, so it belongs to the thread that runs
// the call.
WavePlayer systemWavePlayer()
{
    return [](const QString &path) {
        QProcess player;
        player.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        player.start(QStringLiteral("aplay"), {QStringLiteral("-q"), path});
        if (!player.waitForStarted(10'000))
            return false;
        if (!player.waitForFinished(kPlaybackLimitMs)) {
            player.kill();
            player.waitForFinished(2'000);
            return false;
        }
        return player.exitStatus() == QProcess::NormalExit && player.exitCode() == 0;
    };
}

void useWavePlayer(WavePlayer player)
{
    const std::lock_guard<std::mutex> hold(playerLock);
    // An empty function brings aplay back, so play() does not meet an empty player. A playback
    // already under way keeps the copy it took.
    installedPlayer() = player ? std::move(player) : systemWavePlayer();
}

void validateVoiceWav(const QByteArray &bytes)
{
    // One exact layout passes: a 44-byte header, then 16-bit mono PCM at 16000 Hz. The smallest
    // file is 46 bytes, a single sample, with 38 in the RIFF size field and 2 in the data size
    // field. Both fields must match the real size, so no further chunk can follow the samples.
    const qsizetype size = bytes.size();
    if (size < 46 || size > kMaxVoiceBytes)
        refuse("voice_size_denied");
    const bool header = bytes.startsWith("RIFF") && bytes.mid(8, 8) == "WAVEfmt " && bytes.mid(36, 4) == "data"
                        && u32(bytes, 4) == quint32(size - 8) && u32(bytes, 16) == 16 && u16(bytes, 20) == 1
                        && u16(bytes, 22) == 1 && u32(bytes, 24) == 16000 && u32(bytes, 28) == 32000
                        && u16(bytes, 32) == 2 && u16(bytes, 34) == 16 && u32(bytes, 40) == quint32(size - 44)
                        && size % 2 == 0;
    if (!header)
        refuse("voice_pcm_required");
}

QByteArray canonicalVoiceRecording(const QByteArray &bytes)
{
    // Walks the chunks in the order they come, keeps the samples and puts a fresh header before
    // them, so optional chunks and extra format bytes are dropped. Nothing is resampled or mixed:
    // another format is refused. Sample data beyond 60 seconds is cut off without an error.
    const qsizetype size = bytes.size();
    if (size < 44 || size > kMaxRecordingInput || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        refuse("invalid_recording");
    qsizetype at = 12;
    int chunks = 0;
    bool format = false;
    std::optional<QByteArray> samples;
    while (at + 8 <= size) {
        // Stopping at a 33rd chunk leaves the offset short of the end, so the file is refused
        // below as incomplete.
        if (++chunks > kMaxChunks)
            break;
        const QByteArray id = bytes.mid(at, 4);
        const qint64 length = u32(bytes, at + 4);
        const qsizetype data = at + 8;
        // The length is held in 64 bits, so a field of 0xFFFFFFFF stays a large number and fails
        // here instead of turning negative.
        if (data + length > size)
            refuse("invalid_recording_chunk");
        if (id == "fmt ") {
            if (format || length < 16)
                refuse("recording_pcm_required");
            if (u16(bytes, data) != 1 || u16(bytes, data + 2) != 1 || u32(bytes, data + 4) != 16000
                || u16(bytes, data + 14) != 16)
                refuse("recording_pcm_required");
            format = true;
        } else if (id == "data") {
            if (samples || length < 2 || length % 2 != 0)
                refuse("invalid_recording_data");
            samples = bytes.mid(data, qsizetype(std::min<qint64>(length, kMaxSamples)));
        } else if (id != "JUNK" && id != "LIST" && id != "fact") {
            refuse("unsupported_recording_chunk");
        }
        // An odd chunk is followed by a pad byte. A LIST chunk at offset 12 with length 5 has its
        // data at 20, and the next chunk starts at 26.
        at = data + qsizetype(length) + qsizetype(length % 2);
    }
    if (!format || !samples || at != size)
        refuse("recording_incomplete");
    QByteArray out;
    out.reserve(44 + samples->size());
    out.append("RIFF");
    // The RIFF size leaves out the first 8 bytes: 32000 bytes of samples give 32036 here, in a
    // file of 32044 bytes.
    putU32(out, quint32(samples->size() + 36));
    out.append("WAVEfmt ");
    putU32(out, 16);
    putU16(out, 1);
    putU16(out, 1);
    putU32(out, 16000);
    putU32(out, 32000);
    putU16(out, 2);
    putU16(out, 16);
    out.append("data");
    putU32(out, quint32(samples->size()));
    out.append(*samples);
    validateVoiceWav(out);
    return out;
}

// Nothing after the wait touches the object, so a caller that uses it again must first check that
// it still exists.
QCoro::Task<QByteArray> DeviceResources::binary(QByteArray method, QString path, std::optional<QByteArray> body)
{
    if (!_link)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    const QUrl url = relayUrl(_link->base(), path);
    // Without HTTPS the bearer token would cross the network in the clear, so another scheme is
    // accepted for these two loopback names alone.
    if (!(url.scheme() == QLatin1String("https") || url.host() == QLatin1String("127.0.0.1")
          || url.host() == QLatin1String("localhost")))
        throw FormatError(QStringLiteral("HTTPS required"), QStringLiteral("HTTPS required"));
    RelayRequest request;
    request.method = method;
    request.url = url;
    request.bearer = _link->token();
    request.rawBody = body;
    // A redirect would lead the request past the URL check above.
    request.followRedirects = false;
    request.timeouts = RelayTimeouts{kBinaryConnectMs, kBinaryReplyMs, kBinaryReplyMs};
    request.maxBody = kMaxVoiceBytes;
    request.bodyTooLarge = QStringLiteral("voice_size_denied");
    QCoro::Task<RelayReply> exchange = relayExchange(_link->controller().clock(), std::move(request));
    const RelayReply reply = co_await std::move(exchange);
    if (reply.status < 200 || reply.status > 299)
        throw UserError(QStringLiteral("Запись недоступна"));
    co_return reply.body;
}

QCoro::Task<> DeviceResources::play(QString file)
{
    WavePlayer player;
    {
        const std::lock_guard<std::mutex> hold(playerLock);
        player = installedPlayer();
    }
    // Shared with the job, which sets it on another thread; it is read after the wait. It stays
    // false unless the player reports success.
    auto played = std::make_shared<bool>(false);
    std::function<void()> job = [player, file, played] { *played = player(file); };
    QCoro::Task<> running = runOffLoop(job);
    co_await std::move(running);
    if (!*played)
        throw FormatError(QStringLiteral("native_audio_playback_failed"), QStringLiteral("native_audio_playback_failed"));
}

QCoro::Task<Json> DeviceResources::_voicePlay(Json intent, Json value, bool *effect)
{
    QPointer<DeviceResources> self(this);
    const LocalResourceStore store = local();
    if (!accessFlag(store.settings(), "voice_messages"))
        refuse("voice_messages_not_granted");
    static const TextPattern audioId(QStringLiteral("[a-f0-9]{40}"));
    static const TextPattern digest(QStringLiteral("[a-f0-9]{64}"));
    const Json size = value.value("size", Json());
    // A size of zero or below passes this test but fails later, when it is compared with the
    // number of bytes downloaded.
    if (value.size() != 3 || !value.value("audio_id", Json()).is_string() || !value.value("sha256", Json()).is_string()
        || !size.is_number_integer() || size.get<qint64>() > kMaxVoiceBytes
        || !audioId.matches(QString::fromStdString(value["audio_id"].get<std::string>()))
        || !digest.matches(QString::fromStdString(value["sha256"].get<std::string>())))
        refuse("invalid_voice_metadata");
    const QString id = QString::fromStdString(value["audio_id"].get<std::string>());
    QCoro::Task<QByteArray> downloading = binary("GET", QStringLiteral("/api/resource-audio/") + id);
    const QByteArray bytes = co_await std::move(downloading);
    if (!self)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    validateVoiceWav(bytes);
    if (bytes.size() != size.get<qint64>() || resourceHash(bytes).toStdString() != value["sha256"].get<std::string>())
        refuse("voice_hash_mismatch");

    const QString wave = store.root() + QStringLiteral("/actions/") + QString::fromStdString(intent["id"].get<std::string>())
                         + QStringLiteral(".wav");
    // Declared before the write, so the file is removed after success, an exception or a failed
    // write alike. It holds its own path and does not need the object.
    struct Removal {
        QString path;
        ~Removal() { QFile::remove(path); }
    } removal{wave};
    AtomicWriteOptions options;
    options.root = store.profileFolder();
    writeFileAtomically(wave, bytes, options);
    // The settings are read again because the permission may have been withdrawn during the
    // download. A refusal here still leaves *effect untouched.
    if (!accessFlag(local().settings(), "voice_messages"))
        refuse("voice_grant_revoked");
    *effect = true;
    // A failure from here on may come after some sound was played, so *effect is set before the
    // start and not after the end.
    QCoro::Task<> playing = play(wave);
    co_await std::move(playing);
    Json result = Json::object();
    result["playback_completed"] = true;
    // The player's exit code tells that playback finished, not that anyone listened.
    result["heard_by_person"] = false;
    co_return result;
}

QCoro::Task<Json> DeviceResources::uploadVoice(QString target, QString file)
{
    // The steps are: convert, look up the peer, register the recording with the relay, send the
    // bytes under the id it returns, then ask the target to play them. Hash and size describe the
    // converted bytes, not the input file, because the receiver compares them with its download.
    QPointer<DeviceResources> self(this);
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Запись не найдена"));
    if (input.size() > kMaxRecordingInput)
        refuse("invalid_recording");
    const QByteArray canonical = canonicalVoiceRecording(input.readAll());
    input.close();
    validateVoiceWav(canonical);
    QCoro::Task<QString> keying = peerKey(target);
    // The result is dropped. The wait matters for its exception, which ends the upload before a
    // journal or a relay record exists.
    co_await std::move(keying);
    if (!self || !_link)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));

    const LocalResourceStore store = local();
    const QString folder = store.root() + QStringLiteral("/voice-outbox");
    if (!QDir().mkpath(folder))
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось сохранить запись"), folder);
    const QString journal = folder + u'/' + deviceRandom(18) + QStringLiteral(".json");
    Json body = Json::object();
    body["target"] = target.toStdString();
    body["request_id"] = QString(QStringLiteral("voice-") + deviceRandom(18)).toStdString();
    body["sha256"] = resourceHash(canonical).toStdString();
    body["size"] = qint64(canonical.size());

    // Written before the call, so a journal left in this phase means that no answer from the relay
    // was recorded.
    writeVoiceJournal(journal, QStringLiteral("creating"), body, nullptr, store.profileFolder());
    QCoro::Task<Json> creating = _link->call(QStringLiteral("/api/resource-audio"), body);
    const Json audio = co_await std::move(creating);
    if (!self || !_link)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    // Saved before the id is checked, so an unusable answer is kept on disk too.
    writeVoiceJournal(journal, QStringLiteral("uploading"), body, &audio, store.profileFolder());
    const QString audioId = audio.is_object() && audio.value("id", Json()).is_string()
                                ? QString::fromStdString(audio["id"].get<std::string>())
                                : QString();
    static const TextPattern recordingId(QStringLiteral("[a-f0-9]{40}"));
    if (!recordingId.matches(audioId))
        throw UserError(QStringLiteral("Запись недоступна"));
    QCoro::Task<QByteArray> uploading = binary("PUT", QStringLiteral("/api/resource-audio/") + audioId, canonical);
    co_await std::move(uploading);
    if (!self)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    writeVoiceJournal(journal, QStringLiteral("uploaded"), body, &audio, store.profileFolder());

    Json value = Json::object();
    value["audio_id"] = audioId.toStdString();
    value["sha256"] = body["sha256"];
    value["size"] = body["size"];
    QCoro::Task<Json> asking = request(target, QStringLiteral("voice.play"), value);
    const Json result = co_await std::move(asking);
    // If the request throws or the object is gone by now, the journal stays at "uploaded".
    if (self)
        writeVoiceJournal(journal, QStringLiteral("completed"), body, &audio, store.profileFolder());
    co_return result;
}

} // namespace quillon
