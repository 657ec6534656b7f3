/*
 * Runs one voice message from microphone to delivery: start, stop and send each set their flags,
 * emit changed and launch a detached coroutine that reports back through the same flags. Those
 * coroutines are static and hold the session by QPointer and the recorder by shared pointer, so
 * they may finish after the session is gone. A one-second tick counts the recording and stops it
 * at the limit. close() is final: later results are not stored, and the recorder is told to
 * cancel. voiceMessageView turns the flags into texts and the single action on offer.
 */
#include "voice_message_session.h"

#include "async.h"
#include "clock.h"
#include "desktop_platform.h"
#include "desktop_recorder.h"
#include "device_resources.h"
#include "network.h"
#include "resource_message.h"

namespace quillon {

namespace {

// Arguments are taken by value so that they live in the coroutine frame across the await. The link
// may vanish between recording and sending, hence the check before it is used; resources stays in
// the frame until the upload ends.
QCoro::Task<Json> uploadThrough(QPointer<NetworkLink> link, QString target, QString file)
{
    if (!link)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    DeviceResources resources(*link);
    QCoro::Task<Json> uploading = resources.uploadVoice(std::move(target), std::move(file));
    co_return co_await std::move(uploading);
}

// The host deletes the recording this recorder made; a failure is reported,
// not shown: the dialog is gone.
QCoro::Task<> cancelRecording(std::shared_ptr<DesktopRecorder> recorder)
{
    QCoro::Task<> cancelling = recorder->cancel();
    co_await std::move(cancelling);
}

} // namespace

VoiceMessageSession::Upload VoiceMessageSession::linkUpload(NetworkLink &link)
{
    QPointer<NetworkLink> held(&link);
    // The lambda is not a coroutine itself: it copies held into uploadThrough's frame, so the
    // running task does not depend on this closure staying alive.
    return [held](QString target, QString file) { return uploadThrough(held, std::move(target), std::move(file)); };
}

VoiceMessageSession::VoiceMessageSession(Clock &clock, QString target, Upload upload,
                                         std::shared_ptr<DesktopRecorder> recorder, QObject *parent)
    : QObject(parent), _clock(clock), _target(std::move(target)), _upload(std::move(upload)),
      _recorder(recorder ? std::move(recorder) : std::make_shared<DesktopRecorder>(DesktopPlatform::messenger()))
{
}

VoiceMessageSession::~VoiceMessageSession() { close(); }

void VoiceMessageSession::start()
{
    // _started is not part of this test, so recording can be tried again after a failed start or
    // stop.
    if (_starting || _recording || _stopping || _closed)
        return;
    _starting = true;
    _error.reset();
    Q_EMIT changed();
    runDetached(startRun(QPointer<VoiceMessageSession>(this), _recorder));
}

QCoro::Task<> VoiceMessageSession::startRun(QPointer<VoiceMessageSession> self, std::shared_ptr<DesktopRecorder> recorder)
{
    // Only noted inside the try block and acted on after it, so a failing cancel leaves through
    // the task instead of being stored as the session's error.
    bool cancelNow = false;
    try {
        QCoro::Task<> starting = recorder->start();
        co_await std::move(starting);
        if (self)
            self->_started = true;
        // close() may have sent its cancel before the host had begun recording, so a start that
        // succeeds late needs a cancel of its own.
        if (!self || self->_closed) {
            cancelNow = true;
        } else {
            self->_recording = true;
            self->_seconds = 0;
            self->_timer = self->_clock.createTimer();
            VoiceMessageSession *session = self.data();
            connect(self->_timer.get(), &Timer::timeout, session, &VoiceMessageSession::tick);
            self->_timer->start(kTickMs, true);
        }
    } catch (...) {
        if (self && self->shown())
            self->_error = currentResourceMessage();
    }
    // Reached after success and failure alike, otherwise a failed start would leave the button
    // disabled as still starting.
    if (self && self->shown()) {
        self->_starting = false;
        Q_EMIT self->changed();
    }
    // Closed while the host was starting: its new recording goes at once.
    if (cancelNow) {
        QCoro::Task<> cancelling = cancelRecording(recorder);
        co_await std::move(cancelling);
    }
}

void VoiceMessageSession::tick()
{
    if (_closed || !_recording)
        return;
    ++_seconds;
    Q_EMIT changed();
    // With kMaxSeconds at 60 the test is _seconds > 59: the 59th tick goes on, the 60th shows 60
    // and then stops.
    if (_seconds > kMaxSeconds - 1)
        stop();
}

void VoiceMessageSession::stop()
{
    // Before the host has confirmed a start there is nothing to stop. _recording stays true until
    // the host answers, so the view still offers Finish, and _stopping absorbs a second press or a
    // tick.
    if (_stopping || !_started || _closed)
        return;
    _stopping = true;
    if (_timer)
        _timer->stop();
    _timer.reset();
    Q_EMIT changed();
    runDetached(stopRun(QPointer<VoiceMessageSession>(this), _recorder));
}

QCoro::Task<> VoiceMessageSession::stopRun(QPointer<VoiceMessageSession> self, std::shared_ptr<DesktopRecorder> recorder)
{
    try {
        QCoro::Task<QString> stopping = recorder->stop();
        const QString file = co_await std::move(stopping);
        // After close() the file name is dropped, because the cancel sent there already covers the
        // recording.
        if (self && self->shown()) {
            self->_recording = false;
            self->_path = file;
        }
    } catch (...) {
        if (self && self->shown()) {
            // With _recording false and no path set, the view falls back to Record beside the
            // error.
            self->_recording = false;
            self->_error = currentResourceMessage();
        }
    }
    if (self) {
        self->_stopping = false;
        Q_EMIT self->changed();
    }
}

void VoiceMessageSession::send()
{
    if (!_path || _sending || _sent || _closed)
        return;
    _sending = true;
    // Set before the upload begins and never cleared, so a failed upload leaves the send button
    // disabled rather than inviting a second delivery.
    _sent = true;
    Q_EMIT changed();
    runDetached(sendRun(QPointer<VoiceMessageSession>(this), _upload, _target, *_path));
}

QCoro::Task<> VoiceMessageSession::sendRun(QPointer<VoiceMessageSession> self, Upload upload, QString target, QString file)
{
    bool delivered = false;
    try {
        QCoro::Task<Json> uploading = upload(std::move(target), std::move(file));
        co_await std::move(uploading);
        delivered = true;
    } catch (...) {
        if (self && self->shown())
            self->_error = currentResourceMessage() + QStringLiteral("\nЗапрос не повторяется автоматически.");
    }
    if (self && self->shown()) {
        self->_sending = false;
        Q_EMIT self->changed();
    }
    // The session is checked again because a handler of changed may have closed or destroyed it
    // just above.
    if (delivered && self && self->shown())
        Q_EMIT self->delivered();
}

// Emits no signal, so it can run from a destructor. An upload under way is not interrupted; its
// coroutine merely finds the session closed and reports nothing. The cancel is sent even if
// nothing was recorded, and holds its own reference to the recorder.
void VoiceMessageSession::close()
{
    if (_closed)
        return;
    _closed = true;
    if (_timer)
        _timer->stop();
    _timer.reset();
    runDetached(cancelRecording(_recorder));
}

VoiceMessageView voiceMessageView(const VoiceMessageSession &session, const QString &deviceName)
{
    VoiceMessageView view;
    view.title = QStringLiteral("Сказать на «") + deviceName + QStringLiteral("»");
    view.intro = QStringLiteral("Голосовое сообщение до60сек. Получатель должен разрешить воспроизведение.");
    if (session.recording())
        view.progress = QStringLiteral("Запись: ") + QString::number(session.seconds()) + QStringLiteral(" /60сек");
    // The path alone is not enough: while a recording runs, Finish takes precedence over Send.
    const bool recorded = session.path() && !session.recording();
    if (recorded)
        view.ready = QStringLiteral("Запись готова к отправке");
    view.error = session.error().value_or(QString());
    view.closeEnabled = !session.sending();
    if (session.recording()) {
        view.action = VoiceMessageView::Action::Finish;
        view.actionText = QStringLiteral("Закончить");
        view.actionEnabled = true;
    } else if (recorded) {
        view.action = VoiceMessageView::Action::Send;
        view.actionText = session.sending() ? QStringLiteral("Доставляем…") : QStringLiteral("Отправить голос");
        // After a failed upload sending is false but sent is true: the label returns to the send
        // text while the button stays disabled.
        view.actionEnabled = !session.sending() && !session.sent();
    } else {
        view.action = VoiceMessageView::Action::Record;
        view.actionText = session.starting() ? QStringLiteral("Включаем микрофон…") : QStringLiteral("Записать");
        view.actionEnabled = !session.starting();
    }
    return view;
}

} // namespace quillon
