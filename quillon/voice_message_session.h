#pragma once

#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class DesktopRecorder;
class NetworkLink;
class Timer;

// One opening of the voice-message dialog: record at most a minute through
// the host's recorder, then send the recording once. Nothing is repeated:
// after a send has been tried (whatever its outcome) no second send starts.
class VoiceMessageSession : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kTickMs = 1000;
    static constexpr int kMaxSeconds = 60;

    // Sends the file to the target device and has it played there.
    using Upload = std::function<QCoro::Task<Json>(QString target, QString file)>;
    // The resources work of the link: a fresh DeviceResources per send.
    static Upload linkUpload(NetworkLink &link);

    VoiceMessageSession(Clock &clock, QString target, Upload upload,
                        std::shared_ptr<DesktopRecorder> recorder = {}, QObject *parent = nullptr);
    // Closes first when the owner has not.
    ~VoiceMessageSession() override;

    void start();
    void stop();
    void send();
    // One second of recording has passed.
    void tick();
    // The dialog goes: the tick stops and the host deletes this session's
    // recording (not waited for). Nothing is shown afterwards.
    void close();

    bool starting() const { return _starting; }
    bool started() const { return _started; }
    bool recording() const { return _recording; }
    int seconds() const { return _seconds; }
    bool stopping() const { return _stopping; }
    const std::optional<QString> &path() const { return _path; }
    bool sending() const { return _sending; }
    bool sent() const { return _sent; }
    const std::optional<QString> &error() const { return _error; }
    bool closed() const { return _closed; }
    const std::shared_ptr<DesktopRecorder> &recorder() const { return _recorder; }

Q_SIGNALS:
    void changed();
    // The recording was delivered: the dialog closes.
    void delivered();

private:
    static QCoro::Task<> startRun(QPointer<VoiceMessageSession> self, std::shared_ptr<DesktopRecorder> recorder);
    static QCoro::Task<> stopRun(QPointer<VoiceMessageSession> self, std::shared_ptr<DesktopRecorder> recorder);
    static QCoro::Task<> sendRun(QPointer<VoiceMessageSession> self, Upload upload, QString target, QString file);
    bool shown() const { return !_closed; }

    Clock &_clock;
    QString _target;
    Upload _upload;
    std::shared_ptr<DesktopRecorder> _recorder;
    std::unique_ptr<Timer> _timer;
    bool _starting = false;
    bool _started = false;
    bool _recording = false;
    int _seconds = 0;
    bool _stopping = false;
    std::optional<QString> _path;
    bool _sending = false;
    bool _sent = false;
    std::optional<QString> _error;
    bool _closed = false;
};

// What the dialog shows for a session, decided apart from the drawing.
struct VoiceMessageView {
    enum class Action { Record, Finish, Send };
    QString title;
    QString intro;
    QString progress;   // empty when not recording
    QString ready;      // empty unless a recording waits to be sent
    QString error;      // empty when none
    Action action = Action::Record;
    QString actionText;
    bool actionEnabled = true;
    bool closeEnabled = true;
};

VoiceMessageView voiceMessageView(const VoiceMessageSession &session, const QString &deviceName);

} // namespace quillon
