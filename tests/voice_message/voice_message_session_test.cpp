/*
 * Checks the recording session without its dialog: a start, ticks that count seconds, a stop that
 * yields a path, one send, and a close that makes the host delete the recording. One test clock
 * drives both the session's ticks and the host's recorder, so a full minute passes at once and
 * file sizes are exact. Host answers arrive later, so the cases wait for a state before they go
 * on; advancing the clock too early would record nothing. Uploads end in a gate that decides when
 * and how they finish.
 */
#include "host_voice_rig.h"

#include "async.h"
#include "desktop_recorder.h"
#include "device_resources.h"
#include "network.h"
#include "resource_message.h"
#include "voice_message_session.h"

#include <QFile>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::VoiceMessageSession;
using quillon::VoiceMessageView;

namespace {

// Holds a send open until the test decides how it ends.
class SendGate : public QObject {
    Q_OBJECT
public:
    // One entry for each upload that began, so the size of the list is the number of sends.
    QStringList targets;
    QByteArray uploaded;
    // Null means that the send succeeds.
    std::exception_ptr failure;
    bool open = false;

    // The outcome is stored before the signal goes out, because the waiting upload reads it when
    // it resumes. Without an argument the failure is null and the send succeeds.
    void release(std::exception_ptr outcome = {})
    {
        failure = outcome;
        open = true;
        Q_EMIT opened();
    }

Q_SIGNALS:
    void opened();
};

// Notes the target and the bytes first, so both can be checked while the send is pending, then
// waits unless the gate is already open. The gate is held through a QPointer and tested again
// after the wait, since it may have been destroyed while the coroutine was suspended.
QCoro::Task<Json> gatedUpload(QPointer<SendGate> gate, QString target, QString file)
{
    gate->targets.push_back(target);
    QFile recording(file);
    if (recording.open(QIODevice::ReadOnly))
        gate->uploaded = recording.readAll();
    if (!gate->open) {
        quillon::SignalWait opening(gate.data(), &SendGate::opened);
        co_await opening;
    }
    if (gate && gate->failure)
        std::rethrow_exception(gate->failure);
    co_return Json::parse(R"({"playback_completed": true, "heard_by_person": false})");
}

VoiceMessageSession::Upload through(SendGate &gate)
{
    QPointer<SendGate> held(&gate);
    // The coroutine is a free function that gets the pointer as a parameter, which its frame
    // keeps. Were the lambda itself the coroutine, its capture would be lost if the lambda were
    // destroyed during the wait.
    return [held](QString target, QString file) { return gatedUpload(held, std::move(target), std::move(file)); };
}

// The text a send fails with when its delivery is unconfirmed. The session shows it with one more
// line, saying that the request is not repeated automatically.
std::exception_ptr uncertainFailure()
{
    return std::make_exception_ptr(quillon::ResourceActionFailure(
        QStringLiteral("Доставка не подтверждена. Запрос сохранён; повторного исполнения нет."), true));
}

// Records `seconds` seconds on the test clock and stops.
void record(HostVoiceRig &host, VoiceMessageSession &session, int seconds)
{
    session.start();
    QTRY_VERIFY(session.recording());
    // One tick is one second: record(host, session, 3) leaves a file with the 44-byte header and
    // three seconds of samples.
    for (int i = 0; i < seconds; ++i)
        host.clock.advance(VoiceMessageSession::kTickMs);
    session.stop();
    QTRY_VERIFY(session.path().has_value());
}

// The dialog goes and the host has deleted its recording before the host goes.
void closeAndSettle(VoiceMessageSession &session)
{
    // close() returns before the host has answered the cancel. The wait keeps the messenger and
    // channel in place until that answer is in.
    session.close();
    QTRY_VERIFY(!session.recorder()->active());
}

} // namespace

class VoiceMessageSessionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stopsByItselfAtSixtySeconds();
    void failedSendIsNeverRepeated();
    void secondPressWhileSendingSendsNothing();
    void closingWhileRecordingDeletesTheRecording();
    void closingWhileStartingCancelsOnceStarted();
    void busyMicrophoneShowsTheHostMessage();
    void emptyRecordingOffersRecordingAgain();
    void withoutHostHandlerTheUpdateNoticeShows();
};

void VoiceMessageSessionTest::stopsByItselfAtSixtySeconds()
{
    HostVoiceRig host;
    SendGate gate;
    VoiceMessageSession session(host.clock, QStringLiteral("host-1"), through(gate));
    session.start();
    // The starting state is visible as soon as start() returns, before the host has answered, and
    // the button is disabled meanwhile.
    QCOMPARE(voiceMessageView(session, QStringLiteral("Офис")).actionText, QStringLiteral("Включаем микрофон…"));
    QVERIFY(!voiceMessageView(session, QStringLiteral("Офис")).actionEnabled);
    QTRY_VERIFY(session.recording());
    // Stops one tick short of the limit: at 59 the session is still recording and has not begun to
    // stop.
    for (int i = 0; i < 59; ++i)
        host.clock.advance(VoiceMessageSession::kTickMs);
    QCOMPARE(session.seconds(), 59);
    QVERIFY(!session.stopping());
    const VoiceMessageView running = voiceMessageView(session, QStringLiteral("Офис"));
    QCOMPARE(running.progress, QStringLiteral("Запись: 59 /60сек"));
    QCOMPARE(running.action, VoiceMessageView::Action::Finish);

    // "Закончить" pressed just as the 60th tick counts: the tick's own stop
    // meets the stopping flag.
    bool pressed = false;
    connect(&session, &VoiceMessageSession::changed, this, [&] {
        if (session.seconds() == 60 && !pressed) {
            // The flag is set before stop(), so a changed signal emitted from within stop() at
            // second 60 does not call it again.
            pressed = true;
            session.stop();
        }
    });
    host.clock.advance(VoiceMessageSession::kTickMs);
    QVERIFY(pressed);
    QCOMPARE(session.seconds(), 60);
    QTRY_VERIFY(session.path().has_value());
    QVERIFY(!session.recording());
    QCOMPARE(session.seconds(), 60);
    // The press and the limit both ask for a stop at second 60, yet the host gets a single call.
    QCOMPARE(host.count(QStringLiteral("stop")), 1);
    // The source file holds 90 seconds, so a length of exactly 60 comes from the stop and not from
    // the source running out.
    QCOMPARE(QFile(*session.path()).size(), qint64(44 + 60 * platform::kVoiceBytesPerSecond));
    const VoiceMessageView recorded = voiceMessageView(session, QStringLiteral("Офис"));
    QCOMPARE(recorded.ready, QStringLiteral("Запись готова к отправке"));
    QCOMPARE(recorded.action, VoiceMessageView::Action::Send);
    QCOMPARE(recorded.actionText, QStringLiteral("Отправить голос"));
    QVERIFY(recorded.progress.isEmpty());
    closeAndSettle(session);
}

void VoiceMessageSessionTest::failedSendIsNeverRepeated()
{
    HostVoiceRig host;
    SendGate gate;
    VoiceMessageSession session(host.clock, QStringLiteral("host-1"), through(gate));
    record(host, session, 3);
    session.send();
    QVERIFY(session.sending() && session.sent());
    QCOMPARE(voiceMessageView(session, QString()).actionText, QStringLiteral("Доставляем…"));
    QVERIFY(!voiceMessageView(session, QString()).closeEnabled);
    gate.release(uncertainFailure());
    QTRY_VERIFY(!session.sending());
    QCOMPARE(*session.error(), QStringLiteral("Доставка не подтверждена. Запрос сохранён; повторного исполнения нет.\n"
                                              "Запрос не повторяется автоматически."));
    const VoiceMessageView after = voiceMessageView(session, QString());
    // The recording is still there, so the action stays Send, but disabled: neither a repeat nor a
    // new recording is offered, and closing is the way on.
    QCOMPARE(after.action, VoiceMessageView::Action::Send);
    QVERIFY(!after.actionEnabled);
    QVERIFY(after.closeEnabled);
    session.send();
    // The second send() did not reach the upload, as the list still has the one target.
    QCOMPARE(gate.targets, QStringList{QStringLiteral("host-1")});
    QCOMPARE(gate.uploaded.size(), 44 + 3 * platform::kVoiceBytesPerSecond);

    // Closing after the failed send deletes the host's recording.
    const QString file = host.recording();
    QVERIFY(QFile::exists(file));
    closeAndSettle(session);
    // No wait is needed here: the file is already gone when the recorder reports that it is
    // inactive.
    QVERIFY(!QFile::exists(file));
}

void VoiceMessageSessionTest::secondPressWhileSendingSendsNothing()
{
    HostVoiceRig host;
    SendGate gate;
    VoiceMessageSession session(host.clock, QStringLiteral("host-1"), through(gate));
    bool delivered = false;
    connect(&session, &VoiceMessageSession::delivered, this, [&] { delivered = true; });
    record(host, session, 2);
    session.send();
    // Sent again while the first upload is held at the gate, and once more below after delivery.
    // Neither may start another upload.
    session.send();
    gate.release();
    QTRY_VERIFY(delivered);
    session.send();
    QCOMPARE(gate.targets.size(), 1);
    QVERIFY(!session.error());
    closeAndSettle(session);
}

void VoiceMessageSessionTest::closingWhileRecordingDeletesTheRecording()
{
    HostVoiceRig host;
    SendGate gate;
    auto session = std::make_unique<VoiceMessageSession>(host.clock, QStringLiteral("host-1"), through(gate));
    session->start();
    QTRY_VERIFY(session->recording());
    host.clock.advance(2000);
    const QString file = host.recording();
    QVERIFY(QFile::exists(file));
    // The shared pointer keeps the recorder alive after the session is destroyed, so its state can
    // still be read.
    const std::shared_ptr<quillon::DesktopRecorder> recorder = session->recorder();
    // The session is destroyed without a close(), so its destruction alone has to cancel the
    // recording.
    session.reset();
    QTRY_COMPARE(host.count(QStringLiteral("cancel")), 1);
    QTRY_VERIFY(!recorder->active());
    QVERIFY(!QFile::exists(file));
    // The tick went with the dialog.
    QCOMPARE(host.clock.activeTimers(), 0);
}

void VoiceMessageSessionTest::closingWhileStartingCancelsOnceStarted()
{
    HostVoiceRig host;
    SendGate gate;
    VoiceMessageSession session(host.clock, QStringLiteral("host-1"), through(gate));
    session.start();
    // Closed while the start is still unanswered. The cancel has to follow the start, since before
    // it there is no recording to delete.
    session.close();
    QTRY_COMPARE(host.count(QStringLiteral("cancel")), 1);
    QCOMPARE(host.calls, (QStringList{QStringLiteral("start"), QStringLiteral("cancel")}));
    QTRY_VERIFY(!session.recorder()->active());
    QVERIFY(host.recording().isEmpty());
    QVERIFY(!session.recording());
    QCOMPARE(host.clock.activeTimers(), 0);
}

void VoiceMessageSessionTest::busyMicrophoneShowsTheHostMessage()
{
    HostVoiceRig host;
    // A second recorder on the same messenger, so it shares the host's one microphone with the
    // session. Its start is awaited to the end, which makes the session the one that finds the
    // microphone busy.
    quillon::DesktopRecorder composer(&host.messenger);
    awaitTask(composer.start());
    SendGate gate;
    VoiceMessageSession session(host.clock, QStringLiteral("host-1"), through(gate));
    session.start();
    // Waits for the start to end rather than for recording(), which does not become true when the
    // host refuses.
    QTRY_VERIFY(!session.starting());
    QCOMPARE(*session.error(), QStringLiteral("Микрофон занят другой записью Зельворы. Завершите или отмените её."));
    QVERIFY(!session.started() && !session.recording());
    QCOMPARE(voiceMessageView(session, QString()).action, VoiceMessageView::Action::Record);
    // The other recording is left alone.
    QVERIFY(QFile::exists(host.recording()));
    QVERIFY(composer.active());
    awaitTask(composer.cancel());
}

void VoiceMessageSessionTest::emptyRecordingOffersRecordingAgain()
{
    HostVoiceRig host;
    SendGate gate;
    VoiceMessageSession session(host.clock, QStringLiteral("host-1"), through(gate));
    session.start();
    QTRY_VERIFY(session.recording());
    // Stopped before any time was recorded: the host's file has no samples.
    session.stop();
    // An empty recording gives no path, so the wait is for the end of stopping. The test clock has
    // not moved since the start, which leaves the file with zero seconds of sound.
    QTRY_VERIFY(!session.stopping());
    QCOMPARE(*session.error(), QStringLiteral("Запись пуста. Проверьте доступ к микрофону."));
    QVERIFY(!session.path() && !session.recording());
    const VoiceMessageView idle = voiceMessageView(session, QString());
    QCOMPARE(idle.action, VoiceMessageView::Action::Record);
    QVERIFY(idle.actionEnabled);
    // "Записать" again: the earlier recording is cancelled before the new start.
    session.start();
    QTRY_VERIFY(session.recording());
    QVERIFY(!session.error());
    QCOMPARE(host.calls, (QStringList{QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("cancel"),
                                      QStringLiteral("start")}));
    closeAndSettle(session);
}

void VoiceMessageSessionTest::withoutHostHandlerTheUpdateNoticeShows()
{
    quillon::TestClock clock;
    // Clears the messenger explicitly, so this case does not depend on which one ran before. With
    // no host to answer, start() must end in an error instead of staying in the starting state.
    quillon::DesktopPlatform::useMessenger(nullptr);
    SendGate gate;
    VoiceMessageSession session(clock, QStringLiteral("host-1"), through(gate));
    session.start();
    QTRY_VERIFY(!session.starting());
    QCOMPARE(*session.error(),
             QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой."));
}

ZELVORA_TEST(VoiceMessageSessionTest)
#include "voice_message_session_test.moc"
