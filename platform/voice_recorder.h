#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QProcess;

namespace quillon {
class Clock;
}

namespace platform {

// Voice is recorded as 16-bit PCM, mono, 16 kHz.
inline constexpr int kVoiceSampleRate = 16000;
inline constexpr int kVoiceBytesPerSecond = 32000;
inline constexpr int kWavHeaderSize = 44;

// The canonical 44-byte header of a PCM16 mono 16 kHz WAV file.
QByteArray voiceWavHeader(quint32 dataBytes);

// One recording from the default capture device at a time: begin, watch its
// progress, save it into a file or close it unsaved.
class VoiceRecorder {
public:
    enum class BeginResult { Recording, DeviceUnavailable, FormatRefused };

    virtual ~VoiceRecorder();

    // Opens the device and starts recording; the device stops by itself
    // after limitMillis. Completes once recording has begun or failed.
    virtual QCoro::Task<BeginResult> begin(qint64 limitMillis) = 0;
    virtual bool isOpen() const = 0;
    virtual bool isRecording() const = 0;
    // Milliseconds recorded so far; empty when it cannot be read.
    virtual std::optional<qint64> positionMillis() const = 0;
    // Stops the recording (when it still runs) and writes it as a WAV file
    // to path. False leaves the recording open for another try.
    virtual QCoro::Task<bool> save(QString path) = 0;
    // Stops and discards the recording; the recorder is closed after it.
    virtual void close() = 0;
};

// This machine's recorder: the ALSA tool `arecord` in a child process,
// recording into a private file until it is saved or closed.
class ArecordVoiceRecorder final : public VoiceRecorder {
public:
    explicit ArecordVoiceRecorder(quillon::Clock &clock, QString program = QStringLiteral("arecord"));
    ~ArecordVoiceRecorder() override;

    QCoro::Task<BeginResult> begin(qint64 limitMillis) override;
    bool isOpen() const override;
    bool isRecording() const override;
    std::optional<qint64> positionMillis() const override;
    QCoro::Task<bool> save(QString path) override;
    void close() override;

private:
    quillon::Clock &_clock;
    QString _program;
    std::unique_ptr<QProcess> _process;
    QString _capturePath;
    qint64 _limitMillis = 0;
    bool _stopped = false;
    std::shared_ptr<int> _generation = std::make_shared<int>(0);
};

// A recorder that takes its samples from a WAV file and its time from a
// clock: what a test drives in place of a microphone.
class FileVoiceRecorder final : public VoiceRecorder {
public:
    FileVoiceRecorder(QString sourcePath, quillon::Clock &clock);

    // What the next begin() gives when it is not Recording.
    void setBeginFailure(std::optional<BeginResult> failure) { _beginFailure = failure; }
    void setSaveFails(bool fails) { _saveFails = fails; }
    int saves() const { return _saves; }

    QCoro::Task<BeginResult> begin(qint64 limitMillis) override;
    bool isOpen() const override { return _open; }
    bool isRecording() const override;
    std::optional<qint64> positionMillis() const override;
    QCoro::Task<bool> save(QString path) override;
    void close() override;

private:
    qint64 elapsed() const;

    QString _sourcePath;
    quillon::Clock &_clock;
    std::optional<BeginResult> _beginFailure;
    bool _saveFails = false;
    bool _open = false;
    bool _stopped = false;
    qint64 _beganAt = 0;
    qint64 _stoppedAt = 0;
    qint64 _limitMillis = 0;
    int _saves = 0;
};

} // namespace platform
