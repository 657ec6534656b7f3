/*
 * Drives the composer through a whole dictation, from the click on the microphone to the text in
 * the draft. Each test builds a ComposerRig, may script or break the speech kit, and then calls
 * make(), which hands over the kit's setup and shows the widgets. Clicks on the button reach the
 * voice channel through the messenger, and the channel owns the recorder, so results arrive
 * asynchronously and are awaited with timeouts. The messenger and the speech setup are shared
 * beyond a single rig, so the destructor detaches the one and resets the other.
 */
#include "await_task.h"
#include "speech_kit.h"
#include "test_support.h"

#include "appearance_theme.h"
#include "clock.h"
#include "desktop_composer.h"
#include "desktop_host/voice_channel.h"
#include "desktop_platform.h"
#include "native_asr.h"
#include "platform/voice_recorder.h"
#include "voice_input_button.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>

using namespace quillon;
using zelvora::test::SpeechKit;
using zelvora::test::TempHome;

namespace {

const QString kCancelled = QStringLiteral("Запись отменена. Черновик сохранён.");

// Saves a picture when ZELVORA_SCREENSHOTS names a folder.
void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // Pending layout and state changes are delivered first, otherwise the picture could show the
    // widget as it was before them.
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The composer of the home screen over the host's own voice channel, which
// records with the arecord stand-in, and the recognition stand-in.
struct ComposerRig {
    // Declared first and so destroyed last: the kit, the channel and the profile directory all use
    // paths from it.
    TempHome home;
    SpeechKit kit{home};
    desktop_host::Messenger messenger;
    // Not owned: the channel holds the recorder, so this pointer is good for as long as the
    // channel lives.
    platform::ArecordVoiceRecorder *recorder = nullptr;
    std::unique_ptr<desktop_host::VoiceChannel> channel;
    QTextDocument input;
    ComposerControllerState state;
    int submits = 0;
    std::unique_ptr<AppearanceApp> root;
    // Stays null until make() runs, so voice(), mic() and record() may be called only after it.
    DesktopComposer *composer = nullptr;

    ComposerRig()
    {
        auto arecord = std::make_unique<platform::ArecordVoiceRecorder>(systemClock(),
                                                                         zelvora::test::peerPath(QStringLiteral("arecord")));
        // Taken before the move in the next statement, which leaves arecord empty.
        recorder = arecord.get();
        channel = std::make_unique<desktop_host::VoiceChannel>(std::move(arecord), home.path());
        messenger.setMethodHandler(QString::fromLatin1(desktop_host::kVoiceChannel),
                                   [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       channel->handle(call, reply);
                                   });
        DesktopPlatform::useMessenger(&messenger);
        state.profileDirectory = home.file(QStringLiteral("studio"));
        QDir().mkpath(state.profileDirectory);
        state.connected = true;
        state.authenticated = true;
        // The id becomes part of the control's object name, "desktop-voice-p1", which voice()
        // looks up.
        state.selectedId = QStringLiteral("p1");
    }

    ~ComposerRig()
    {
        // The widgets go while the messenger and the channel still work, since a control that is
        // still recording sends its cancel from here.
        root.reset();
        // The button's last cancel reaches the host before it goes.
        QTest::qWait(50);
        // Must come before the members are destroyed, or the platform would keep a pointer to a
        // dead messenger.
        DesktopPlatform::useMessenger(nullptr);
        NativeAsr::useSharedSetup(NativeAsr::installedSetup());
    }

    // Kept apart from the constructor so that a test can first change the kit's setup, the script
    // or the draft.
    void make()
    {
        NativeAsr::useSharedSetup(kit.setup);
        DesktopComposerActions actions;
        // Hands out a copy of the rig's current state on each call, so a test edits state and then
        // calls refresh() to have it noticed.
        actions.state = [this] { return state; };
        actions.submit = [this](bool, std::vector<ChatAttachment>) -> QCoro::Task<bool> {
            // Counting stands in for sending: the attachments are dropped and the composer is told
            // that the submit succeeded.
            ++submits;
            co_return true;
        };
        composer = new DesktopComposer(&input, std::move(actions));
        root = std::make_unique<AppearanceApp>(nullptr, composer, studioBaseTheme(), QStringLiteral("Зельвора"));
        root->resize(720, 260);
        root->show();
    }

    // Finds the control of project p1 and no other; after a switch to another project it gives
    // null.
    VoiceInputButton *voice() const { return composer->findChild<VoiceInputButton *>(QStringLiteral("desktop-voice-p1")); }
    QToolButton *mic() const { return voice()->findChild<QToolButton *>(QStringLiteral("voice-input-main")); }

    // Records at least 0.3 s through the host.
    bool record()
    {
        mic()->click();
        if (!QTest::qWaitFor([&] { return voice()->recording(); }, 20000))
            return false;
        // A recorder that has no position yet counts as 0 ms, so the wait goes on. Either wait
        // running out its 20 s makes record() return false.
        return QTest::qWaitFor([&] { return recorder->positionMillis().value_or(0) >= 300; }, 20000);
    }
};

} // namespace

class ComposerDictationTest : public QObject {
    Q_OBJECT
private slots:
    void dictatedTextLandsInTheDraft()
    {
        ComposerRig rig;
        // The delay of 400 ms holds the recognition long enough for the test to see the
        // recognizing state and its tooltip.
        rig.kit.script("text=Проверь сборку перед выпуском\ndelay_ms=400");
        // The draft ends in two blanks on purpose: the result below has a single one between
        // "Задача:" and the dictated text.
        rig.input.setPlainText(QStringLiteral("Задача:  "));
        rig.make();
        QVERIFY(rig.voice());
        QVERIFY(rig.mic()->isEnabled());
        QCOMPARE(rig.mic()->toolTip(), QStringLiteral("Записать голосом"));
        shot(rig.root.get(), QStringLiteral("voice-idle"));

        QVERIFY(rig.record());
        QCOMPARE(rig.mic()->toolTip(), QStringLiteral("Остановить и распознать"));
        QVERIFY(rig.voice()->findChild<QToolButton *>(QStringLiteral("voice-input-cancel"))->isVisible());
        shot(rig.root.get(), QStringLiteral("voice-recording"));

        rig.mic()->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.voice()->recognizing(), 20000);
        QCOMPARE(rig.mic()->toolTip(), QStringLiteral("Распознаём на устройстве…"));
        shot(rig.root.get(), QStringLiteral("voice-recognizing"));

        QTRY_COMPARE_WITH_TIMEOUT(rig.input.toPlainText(), QStringLiteral("Задача: Проверь сборку перед выпуском"), 20000);
        // The flag may drop a moment after the text appears, so it is awaited and not read once.
        QTRY_VERIFY(!rig.voice()->recognizing());
        QVERIFY(!rig.voice()->error());
        // The recording went from the host once it was recognised.
        QTRY_VERIFY(!QFile::exists(rig.channel->temporaryPath()));
        QVERIFY(rig.kit.logHas(QStringLiteral("transcribe model=") + rig.kit.modelCopy()));
        shot(rig.root.get(), QStringLiteral("voice-done"));
    }

    void ownersCancelStopsTheRecognition()
    {
        ComposerRig rig;
        rig.kit.script("wait_cancel=1\ntext=не дойдёт");
        rig.input.setPlainText(QStringLiteral("Черновик"));
        rig.make();
        QVERIFY(rig.record());
        rig.mic()->click();
        // Waiting for this log line puts the cancel in the middle of the recognition instead of
        // ahead of it.
        QTRY_VERIFY_WITH_TIMEOUT(rig.kit.logHas(QStringLiteral("transcribe")), 20000);
        rig.voice()->findChild<QToolButton *>(QStringLiteral("voice-input-cancel"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.kit.log().contains(QStringLiteral("cancelled")), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.voice()->status(), std::optional<QString>(kCancelled), 20000);
        QVERIFY(!rig.voice()->recognizing());
        QVERIFY(!rig.voice()->saved());
        QVERIFY(!rig.voice()->error());
        // The scripted text must not arrive: the draft is exactly what it was before the
        // recording.
        QCOMPARE(rig.input.toPlainText(), QStringLiteral("Черновик"));
        QTRY_VERIFY(!QFile::exists(rig.channel->temporaryPath()));
        QVERIFY(rig.mic()->isEnabled());
        shot(rig.root.get(), QStringLiteral("voice-cancelled"));
    }

    void missingLibraryLeavesTheComposerWorking()
    {
        ComposerRig rig;
        // Nothing in this test creates a file at this path, so loading fails. It has to be set
        // before make() passes the setup on.
        rig.kit.setup.libraryPath = rig.home.file(QStringLiteral("install/libpellicor_asr.so"));
        rig.make();
        QVERIFY(rig.record());
        rig.mic()->click();
        QTRY_COMPARE_WITH_TIMEOUT(
            rig.voice()->error(),
            std::optional<QString>(QStringLiteral(
                "Не удалось обработать запись. Черновик сохранён. Проверьте связь с ПК и повторите.")),
            20000);
        // The host keeps the recording for another try.
        QVERIFY(rig.voice()->saved());
        QCOMPARE(rig.voice()->status(), std::optional<QString>(QStringLiteral(
                                            "Запись сохранена на компьютере. Можно повторить распознавание.")));
        QVERIFY(QFile::exists(rig.channel->temporaryPath()));
        shot(rig.root.get(), QStringLiteral("voice-error-saved"));

        // A failed dictation must not block typing and sending, so an ordinary submit is made
        // while the error is still showing.
        rig.input.setPlainText(QStringLiteral("Отправлю текстом"));
        auto *send = rig.composer->findChild<QPushButton *>(QStringLiteral("composer-send"));
        QVERIFY(send->isEnabled());
        send->click();
        QTRY_COMPARE(rig.submits, 1);
    }

    void missingModelIsADamagedKit()
    {
        ComposerRig rig;
        QFile::remove(rig.kit.setup.modelAsset);
        rig.make();
        QVERIFY(rig.record());
        rig.mic()->click();
        QTRY_COMPARE_WITH_TIMEOUT(rig.voice()->error(),
                                  std::optional<QString>(QStringLiteral(
                                      "Комплект распознавания повреждён. Обновите приложение")),
                                  20000);
        QVERIFY(rig.voice()->saved());
        // No "alloc" line may be in the log: the missing model has to be noticed before the
        // library gets that far.
        QVERIFY(!rig.kit.logHas(QStringLiteral("alloc")));
    }

    void projectSwitchGivesAFreshControl()
    {
        ComposerRig rig;
        rig.make();
        QVERIFY(rig.record());
        rig.state.selectedId = QStringLiteral("p2");
        // The state changed behind the composer's back, so it swaps the control only on this call.
        // The next check does not wait: the p1 control must be gone as soon as refresh() returns.
        rig.composer->refresh();
        QVERIFY(!rig.voice());
        auto *fresh = rig.composer->findChild<VoiceInputButton *>(QStringLiteral("desktop-voice-p2"));
        QVERIFY(fresh);
        QVERIFY(!fresh->recording());
        // The old control cancelled its recording on the host.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.recorder->isOpen(), 20000);
        // The control follows the composer's editable state.
        rig.state.switchingProject = true;
        rig.composer->refresh();
        QVERIFY(!fresh->findChild<QToolButton *>(QStringLiteral("voice-input-main"))->isEnabled());
    }
};

ZELVORA_TEST(ComposerDictationTest)
#include "composer_dictation_test.moc"
