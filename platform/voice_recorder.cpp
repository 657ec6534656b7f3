/*
 * Records voice into WAV files through one interface with two implementations. One runs a capture
 * tool as a child process that writes a temporary file, and the size of that file tells when
 * recording began and how far it is. The other measures time on a clock and cuts a matching length
 * of sound from a source file. In both, begin first closes what was open, save stops and writes
 * without closing, and close discards. The process-backed recorder guards its waits with a
 * generation number, which close raises so that a suspended begin or save gives up.
 */
#include "voice_recorder.h"

#include "quillon/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <signal.h>

namespace platform {

namespace {

constexpr qint64 kBeginTimeoutMs = 5000;
constexpr qint64 kBeginPollMs = 20;  // also while waiting for a stop
constexpr int kStopTimeoutMs = 5000;
constexpr qint64 kMaxErrorBytes = 16384;

// Overwrites four existing bytes, lowest first, so at + 3 must lie inside the array: 32000
// (0x7D00) is stored as 00 7D 00 00.
void putLe32(QByteArray &bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

void appendLe32(QByteArray &bytes, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes.append(char((value >> (8 * i)) & 0xff));
}

void appendLe16(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value & 0xff));
    bytes.append(char(value >> 8));
}

// Multiplying before dividing keeps the part below a second: 48000 bytes give 1500 ms.
qint64 millisOfBytes(qint64 dataBytes) { return dataBytes * 1000 / kVoiceBytesPerSecond; }

// A recorder stopped by a signal may leave the sizes of its header unset;
// they are made to match what was written.
void fixWavSizes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return;
    const qint64 size = file.size();
    // A shorter file has no full header and a longer one does not fit the 32-bit size fields; both
    // are left as they are.
    if (size < kWavHeaderSize || size > 0xffffffffLL)
        return;
    QByteArray header = file.read(kWavHeaderSize);
    // The fixed offsets below hold only when the data chunk starts at byte 36; with another chunk
    // before it, byte 40 would not be the data size.
    if (!header.startsWith("RIFF") || header.mid(8, 4) != "WAVE" || header.mid(36, 4) != "data")
        return;
    // The first size leaves out the 8 bytes up to its own end, the second the whole header: a file
    // of 32044 bytes gets 32036 and 32000.
    putLe32(header, 4, quint32(size - 8));
    putLe32(header, 40, quint32(size - kWavHeaderSize));
    file.seek(0);
    file.write(header);
    file.flush();
}

} // namespace

QByteArray voiceWavHeader(quint32 dataBytes)
{
    QByteArray header("RIFF");
    appendLe32(header, 36 + dataBytes);
    header.append("WAVEfmt ");
    // The length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
    appendLe32(header, 16);
    appendLe16(header, 1); // PCM
    appendLe16(header, 1); // mono
    appendLe32(header, kVoiceSampleRate);
    appendLe32(header, kVoiceBytesPerSecond);
    appendLe16(header, 2);  // block alignment
    appendLe16(header, 16); // bits per sample
    header.append("data");
    appendLe32(header, dataBytes);
    return header;
}

VoiceRecorder::~VoiceRecorder() = default;

// --- arecord -------------------------------------------------------------

ArecordVoiceRecorder::ArecordVoiceRecorder(quillon::Clock &clock, QString program)
    : _clock(clock), _program(std::move(program))
{
}

ArecordVoiceRecorder::~ArecordVoiceRecorder() { close(); }

QCoro::Task<VoiceRecorder::BeginResult> ArecordVoiceRecorder::begin(qint64 limitMillis)
{
    close();
    // After a wait the recorder may be destroyed, or closed and begun again. The weak pointer
    // tells the first and the number the second, and neither check touches a member.
    const std::weak_ptr<int> alive = _generation;
    const int generation = *_generation;
    auto current = [&] {
        const std::shared_ptr<int> token = alive.lock();
        return token && *token == generation;
    };

    QTemporaryFile capture(QDir::tempPath() + QStringLiteral("/qzr-capture-XXXXXX.wav"));
    // The temporary file serves to reserve a unique path. It must stay on disk after this object
    // goes, because the child writes to it by name; close() deletes it.
    capture.setAutoRemove(false);
    if (!capture.open())
        co_return BeginResult::DeviceUnavailable;
    _capturePath = capture.fileName();
    capture.close();
    _limitMillis = limitMillis;
    _stopped = false;

    auto process = std::make_unique<QProcess>();
    QProcess *raw = process.get();
    _process = std::move(process);
    raw->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    raw->setStandardOutputFile(QProcess::nullDevice());
    auto errorText = std::make_shared<QByteArray>();
    QObject::connect(raw, &QProcess::readyReadStandardError, raw, [raw, errorText] {
        const QByteArray chunk = raw->readAllStandardError();
        if (errorText->size() < kMaxErrorBytes)
            errorText->append(chunk.left(kMaxErrorBytes - errorText->size()));
    });
    // The duration is passed in whole seconds, rounded down but at least one: 2500 ms becomes 2,
    // and 400 ms becomes 1.
    const QStringList arguments{QStringLiteral("-D"), QStringLiteral("default"), QStringLiteral("-f"),
                                QStringLiteral("S16_LE"), QStringLiteral("-c"), QStringLiteral("1"),
                                QStringLiteral("-r"), QString::number(kVoiceSampleRate), QStringLiteral("-t"),
                                QStringLiteral("wav"), QStringLiteral("-d"),
                                QString::number(std::max<qint64>(1, limitMillis / 1000)), _capturePath};
    raw->start(_program, arguments);
    // The header appears once the device is open and has taken the format.
    const qint64 since = _clock.monotonicMillis();
    while (true) {
        if (QFileInfo(_capturePath).size() >= kWavHeaderSize)
            co_return BeginResult::Recording;
        if (raw->state() == QProcess::NotRunning || _clock.monotonicMillis() - since >= kBeginTimeoutMs) {
            // A missing tool, a device that does not open or no answer at all
            // mean no microphone; anything else is a refused format.
            const bool openFailed = raw->state() != QProcess::NotRunning || raw->error() == QProcess::FailedToStart
                                    || errorText->contains("open error") || errorText->contains("No such");
            // The outcome is worked out before this call, which destroys the process that raw
            // points to.
            close();
            co_return openFailed ? BeginResult::DeviceUnavailable : BeginResult::FormatRefused;
        }
        co_await _clock.sleep(kBeginPollMs);
        if (!current())
            co_return BeginResult::DeviceUnavailable;
    }
}

bool ArecordVoiceRecorder::isOpen() const { return _process != nullptr; }

bool ArecordVoiceRecorder::isRecording() const
{
    // The child may write before its start is noticed here.
    return _process && !_stopped && _process->state() != QProcess::NotRunning;
}

std::optional<qint64> ArecordVoiceRecorder::positionMillis() const
{
    if (!_process)
        return std::nullopt;
    const QFileInfo info(_capturePath);
    if (!info.exists())
        return std::nullopt;
    // The time follows from the bytes after the header, so 16044 bytes are 500 ms. A file still
    // shorter than its header counts as 0, and the result does not pass the limit.
    return std::min(_limitMillis, millisOfBytes(std::max<qint64>(0, info.size() - kWavHeaderSize)));
}

QCoro::Task<bool> ArecordVoiceRecorder::save(QString path)
{
    if (!_process)
        co_return false;
    const std::weak_ptr<int> alive = _generation;
    const int generation = *_generation;
    QProcess *raw = _process.get();
    // A child that reached its limit has exited by itself and needs no signal. The id is tested as
    // well, because kill with 0 would interrupt this program's own process group.
    if (raw->state() != QProcess::NotRunning) {
        // arecord closes its file properly on an interrupt.
        if (raw->processId() > 0)
            ::kill(pid_t(raw->processId()), SIGINT);
        const qint64 since = _clock.monotonicMillis();
        while (true) {
            co_await _clock.sleep(kBeginPollMs);
            const std::shared_ptr<int> token = alive.lock();
            if (!token || *token != generation)
                co_return false;
            if (raw->state() == QProcess::NotRunning)
                break;
            // The process and its file are kept on a timeout, so a later save can try again.
            if (_clock.monotonicMillis() - since >= kStopTimeoutMs)
                co_return false;
        }
    }
    _stopped = true;
    fixWavSizes(_capturePath);
    // The saved recording goes on answering its position from the copy.
    if (!QFile::exists(_capturePath))
        co_return false;
    // QFile::copy refuses to overwrite, so an older file at the target has to go first.
    QFile::remove(path);
    if (!QFile::copy(_capturePath, path))
        co_return false;
    co_return true;
}

void ArecordVoiceRecorder::close()
{
    ++*_generation;
    if (_process) {
        // Moved out first, so that isOpen() is already false for code that runs during the wait
        // below.
        std::unique_ptr<QProcess> process = std::move(_process);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(kStopTimeoutMs);
        }
    }
    if (!_capturePath.isEmpty())
        QFile::remove(_capturePath);
    _capturePath.clear();
    _stopped = false;
}

// --- file-backed -----------------------------------------------------------

FileVoiceRecorder::FileVoiceRecorder(QString sourcePath, quillon::Clock &clock)
    : _sourcePath(std::move(sourcePath)), _clock(clock)
{
}

QCoro::Task<VoiceRecorder::BeginResult> FileVoiceRecorder::begin(qint64 limitMillis)
{
    close();
    // The earlier recording is closed by now, even when this attempt fails.
    if (_beginFailure)
        co_return *_beginFailure;
    if (!QFileInfo(_sourcePath).isReadable())
        co_return BeginResult::DeviceUnavailable;
    _open = true;
    _stopped = false;
    _beganAt = _clock.monotonicMillis();
    _limitMillis = limitMillis;
    co_return BeginResult::Recording;
}

// Time since begin, frozen at _stoppedAt once a save has stopped it and held between 0 and the
// limit: with a limit of 3000, it is still 3000 after 4200 ms.
qint64 FileVoiceRecorder::elapsed() const
{
    const qint64 until = _stopped ? _stoppedAt : _clock.monotonicMillis();
    return std::clamp<qint64>(until - _beganAt, 0, _limitMillis);
}

bool FileVoiceRecorder::isRecording() const { return _open && !_stopped && elapsed() < _limitMillis; }

std::optional<qint64> FileVoiceRecorder::positionMillis() const
{
    if (!_open)
        return std::nullopt;
    return elapsed();
}

QCoro::Task<bool> FileVoiceRecorder::save(QString path)
{
    if (!_open || _saveFails)
        co_return false;
    if (!_stopped) {
        // A save after the limit counts as stopped at the limit. The moment is set once, so a
        // second try after a failed write gives the same length.
        _stoppedAt = std::min(_clock.monotonicMillis(), _beganAt + _limitMillis);
        _stopped = true;
    }
    QFile source(_sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        co_return false;
    // A fixed 44 bytes are skipped, so the source needs the plain header; further chunks would be
    // taken for samples.
    const QByteArray samples = source.readAll().mid(kWavHeaderSize);
    const qint64 dataBytes = elapsed() * kVoiceBytesPerSecond / 1000;
    QByteArray data;
    data.reserve(dataBytes);
    // The source repeats until the length is reached and its last pass is cut: 100000 bytes from
    // 64000 are one full pass and 36000 more. An empty source gives silence; without that case the
    // loop would not end.
    while (data.size() < dataBytes)
        data.append(samples.isEmpty() ? QByteArray(dataBytes - data.size(), '\0')
                                      : samples.left(dataBytes - data.size()));
    QFile target(path);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        co_return false;
    const QByteArray bytes = voiceWavHeader(quint32(dataBytes)) + data;
    if (target.write(bytes) != bytes.size())
        co_return false;
    ++_saves;
    co_return true;
}

void FileVoiceRecorder::close()
{
    _open = false;
    _stopped = false;
}

} // namespace platform
