/*
 * Drives the voice message dialog mostly through its buttons, with the host's voice channel
 * running in the same process and its answers awaited with the QTRY macros. The first case
 * replaces the upload with a coroutine that a gate holds open, so the sending state can be
 * inspected for as long as the test needs. The second uploads over the link to a test relay that
 * answers the last step with 502, then counts the requests that arrived. The rigs and the gate are
 * declared before the dialog, so the dialog and its session are destroyed first.
 */
#include "host_voice_rig.h"
#include "../device_resources/resource_rig.h"

#include "async.h"
#include "desktop_recorder.h"
#include "device_resources.h"
#include "voice_message_dialog.h"
#include "voice_message_session.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::VoiceMessageDialog;
using quillon::VoiceMessageSession;

namespace {

// Keeps an upload pending until release(), and notes how many uploads began and the bytes they
// read. The open flag covers a release that comes first: the signal would then have no listener,
// so heldUpload skips the wait.
class Gate : public QObject {
    Q_OBJECT
public:
    QByteArray uploaded;
    int sends = 0;
    bool open = false;
    void release()
    {
        open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

// The recording is read before the wait, so the test can look at the bytes while the dialog is
// still sending. Pointer and path come by value: the coroutine frame keeps its own copies across
// the suspension, after the caller's are gone.
QCoro::Task<Json> heldUpload(QPointer<Gate> gate, QString file)
{
    ++gate->sends;
    QFile recording(file);
    if (recording.open(QIODevice::ReadOnly))
        gate->uploaded = recording.readAll();
    if (!gate->open) {
        quillon::SignalWait opening(gate.data(), &Gate::opened);
        co_await opening;
    }
    co_return Json::object();
}

// Owns a shown dialog and finds its widgets by object name. findChild returns null for a name that
// does not exist, so the names here must match those set in the dialog.
struct DialogRig {
    std::unique_ptr<VoiceMessageDialog> dialog;

    DialogRig(quillon::NetworkLink &link, std::unique_ptr<VoiceMessageSession> session)
    {
        dialog = std::make_unique<VoiceMessageDialog>(link, QStringLiteral("host-1"), QStringLiteral("Офис"),
                                                      std::move(session));
        dialog->resize(460, 220);
        dialog->show();
    }
    QPushButton *action() const { return dialog->findChild<QPushButton *>(QStringLiteral("voiceMessageAction")); }
    QPushButton *closer() const { return dialog->findChild<QPushButton *>(QStringLiteral("voiceMessageClose")); }
    QLabel *label(const char *name) const { return dialog->findChild<QLabel *>(QString::fromLatin1(name)); }
    // isVisible() also needs the parent widgets to be shown, so this turns false once the dialog
    // is hidden.
    bool shows(const char *name) const { return label(name)->isVisible(); }
    void shoot(const QString &name) const
    {
        dialog->grab().save(QDir::tempPath() + QStringLiteral("/zelvora_voice_message_") + name + QStringLiteral(".png"));
    }
};

} // namespace

class VoiceMessageDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recordsThroughTheHostAndCannotCloseWhileSending();
    void failedSendThroughTheRelayIsNotRepeated();
};

void VoiceMessageDialogTest::recordsThroughTheHostAndCannotCloseWhileSending()
{
    HostVoiceRig host(true);
    ResourceRig r;
    Gate gate;
    QPointer<Gate> held(&gate);
    auto upload = [held](QString, QString file) { return heldUpload(held, std::move(file)); };
    DialogRig ui(*r.link, std::make_unique<VoiceMessageSession>(host.clock, QStringLiteral("host-1"), upload));
    QCOMPARE(ui.dialog->windowTitle(), QStringLiteral("Сказать на «Офис»"));
    QCOMPARE(ui.label("voiceMessageIntro")->text(),
             QStringLiteral("Голосовое сообщение до60сек. Получатель должен разрешить воспроизведение."));
    QCOMPARE(ui.action()->text(), QStringLiteral("Записать"));
    ui.shoot(QStringLiteral("idle"));

    ui.action()->click();
    QTRY_VERIFY(ui.dialog->session().recording());
    QCOMPARE(ui.action()->text(), QStringLiteral("Закончить"));
    host.clock.advance(VoiceMessageSession::kTickMs);
    host.clock.advance(VoiceMessageSession::kTickMs);
    QTRY_COMPARE(ui.label("voiceMessageProgress")->text(), QStringLiteral("Запись: 2 /60сек"));
    // The stand-in microphone records on real time: let it gather some sound.
    QTRY_VERIFY_WITH_TIMEOUT(host.recorder->positionMillis().value_or(0) >= 200, 15000);
    ui.shoot(QStringLiteral("recording"));

    ui.action()->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui.shows("voiceMessageReady"), 15000);
    QVERIFY(!ui.shows("voiceMessageProgress"));
    QCOMPARE(ui.label("voiceMessageReady")->text(), QStringLiteral("Запись готова к отправке"));
    QCOMPARE(ui.action()->text(), QStringLiteral("Отправить голос"));
    ui.shoot(QStringLiteral("recorded"));

    ui.action()->click();
    QTRY_COMPARE(ui.action()->text(), QStringLiteral("Доставляем…"));
    QVERIFY(!ui.action()->isEnabled());
    QVERIFY(!ui.closer()->isEnabled());
    ui.shoot(QStringLiteral("sending"));
    // Three ways out are tried during the send: Escape, which QDialog turns into reject(), closing
    // the window, and a direct reject(). Disabling the close button does not cover these.
    QTest::keyClick(ui.dialog.get(), Qt::Key_Escape);
    ui.dialog->close();
    ui.dialog->reject();
    QVERIFY(ui.dialog->isVisible());
    QCOMPARE(gate.sends, 1);
    // What the host recorded reaches the send as a WAV the devices accept.
    QVERIFY(gate.uploaded.size() > 44);
    // The WAV header takes 44 bytes, so a larger size means that samples came through as well.
    QVERIFY(quillon::canonicalVoiceRecording(gate.uploaded).size() > 44);

    // The path is taken before the release, because the channel reports an empty one after a
    // cancel.
    const QString file = host.recording();
    QVERIFY(QFile::exists(file));
    gate.release();
    QTRY_VERIFY(!ui.dialog->isVisible());
    QCOMPARE(ui.dialog->result(), int(QDialog::Accepted));
    // The host deletes the recording once the dialog has gone.
    QTRY_VERIFY(!QFile::exists(file));
    QTRY_VERIFY(!ui.dialog->session().recorder()->active());
    // The refused attempts to close must not reach the host: the single cancel comes from the
    // closing after delivery.
    QCOMPARE(host.count(QStringLiteral("cancel")), 1);
}

void VoiceMessageDialogTest::failedSendThroughTheRelayIsNotRepeated()
{
    HostVoiceRig host;
    ResourceRig r;
    const std::string audio(40, 'a');
    Json routes = r.capabilityRoutes();
    Json created = Json::object();
    created["id"] = audio;
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/resource-audio"), 200, created));
    routes.push_back(route(QStringLiteral("PUT"), QStringLiteral("/api/resource-audio/") + QString::fromStdString(audio),
                           200, Json::object()));
    // Creating the audio and filling it succeed, and the action then gets 502. The failure thus
    // falls after the upload, where the sender cannot tell whether the action was carried out.
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/resource-actions"), 502,
                           Json::parse(R"({"detail": "Bad gateway"})")));
    r.relay.setRoutes(routes);
    DialogRig ui(*r.link, std::make_unique<VoiceMessageSession>(host.clock, QStringLiteral("host-1"),
                                                                VoiceMessageSession::linkUpload(*r.link)));
    ui.action()->click();
    QTRY_VERIFY(ui.dialog->session().recording());
    // This rig's recorder reads the same test clock as the session, so three ticks give three
    // seconds of sound without real waiting.
    host.clock.advance(3 * VoiceMessageSession::kTickMs);
    ui.action()->click();
    QTRY_VERIFY(ui.shows("voiceMessageReady"));
    // Earlier requests are dropped from the log, so the counts below cover the send alone.
    r.relay.clearLog();

    ui.action()->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui.shows("voiceMessageError"), 30000);
    QCOMPARE(ui.label("voiceMessageError")->text(),
             QStringLiteral("Доставка не подтверждена. Запрос сохранён; повторного исполнения нет.\n"
                            "Запрос не повторяется автоматически."));
    QVERIFY(!ui.action()->isEnabled());
    QVERIFY(ui.closer()->isEnabled());
    ui.shoot(QStringLiteral("failed"));
    // A click on a disabled button does nothing, so send() is also called directly to check that
    // the session itself refuses a second send.
    ui.dialog->session().send();
    ui.action()->click();
    const QStringList sent = r.relay.requests();
    QCOMPARE(sent.count(QStringLiteral("POST /api/resource-audio")), 1);
    QCOMPARE(sent.count(QStringLiteral("PUT /api/resource-audio/") + QString::fromStdString(audio)), 1);
    QCOMPARE(sent.count(QStringLiteral("POST /api/resource-actions")), 1);

    // Closing deletes the host's recording; the journal of the upload stays.
    const QString file = host.recording();
    ui.closer()->click();
    QTRY_VERIFY(!QFile::exists(file));
    QTRY_VERIFY(!ui.dialog->session().recorder()->active());
    QVERIFY(!QDir(r.store().root() + QStringLiteral("/voice-outbox")).isEmpty());
}

// The include below brings in the moc output, needed because the Q_OBJECT classes are defined in a
// .cpp.
ZELVORA_TEST(VoiceMessageDialogTest)
#include "voice_message_dialog_test.moc"
