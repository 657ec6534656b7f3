/*
 * Runs one task that needs an approval through a BrennikController and a scripted LoopbackEngine,
 * then checks what is left on disk. A NativeTurnGuard is hooked into the controller's journal
 * callbacks, so it is pending once the task is sent and clear when the turn has ended. The
 * approval is answered between those points, and the command's file must appear after the answer,
 * not before. The first controller saves and is disposed before a second one loads the same
 * profile and finds the same thread and messages.
 */
#include "loopback_engine.h"

#include "../workspace/road_support.h"

#include "clock.h"
#include "node_storage.h"
#include "workspace.h"

#include <QFile>

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

// Looks for an assistant message with exactly this text. A missing project gives false, and a
// message without a role reads as an empty string, so it fails the comparison instead of throwing.
bool hasAssistantText(const BrennikProject *project, const std::string &text)
{
    if (!project)
        return false;
    return std::any_of(project->messages.begin(), project->messages.end(), [&](const Json &message) {
        return message.value("role", "") == "assistant" && message.value("text", "") == text;
    });
}

} // namespace

// The controller over the real engine: a task, its streamed answer, an
// approval answered once, the command really run, the chat kept over a restart.
class RealControllerTest : public QObject {
    Q_OBJECT
private slots:
    void taskWithApprovalSurvivesRestart();
};

void RealControllerTest::taskWithApprovalSurvivesRestart()
{
    zelvora::test::TempHome home;
    LoopbackEngine engine(home, realengine::approvalTurn("printf ready > approved.txt", "Файл создан, проверьте его."));
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("site"));
    QDir().mkpath(folder);

    // The journal as start-up wires it.
    NativeTurnGuard journal(profile);
    // The callbacks hold the journal by reference, so it is declared outside the block of the
    // controller that uses them and outlives it.
    auto wire = [&journal](BrennikController &controller) {
        controller.turnJournalBegin = [&journal](const QString &thread) { journal.begin(thread); };
        controller.turnJournalStarted = [&journal](const QString &thread, const QString &turn) {
            // A turn may be reported as started with nothing pending; the entry is then opened
            // here, so that bind has one to attach the turn id to.
            if (!journal.pending())
                journal.begin(thread);
            journal.bind(thread, turn);
        };
        controller.turnJournalBind = [&journal](const QString &thread, const QString &turn) { journal.bind(thread, turn); };
        controller.turnJournalComplete = [&journal](const QString &thread, const QString &turn) {
            journal.complete(thread, turn);
        };
        controller.turnJournalNotStarted = [&journal](const QString &thread) { journal.notStarted(thread); };
        controller.turnJournalPending = [&journal] { return journal.pending(); };
    };

    QString threadId;
    {
        // The block ends this controller's life before another one opens the same profile.
        BrennikController controller(profile, systemClock());
        wire(controller);
        zelvora::test::awaitTask(controller.load(false));
        QCOMPARE(road::failureOf(controller.addProjectRoot(home.path())), QString());
        QCOMPARE(road::failureOf(controller.openDirectory(folder)), QString());
        QCOMPARE(road::failureOf(controller.connect(realengine::enginePath())), QString());
        QVERIFY(controller.connected());
        QVERIFY(controller.authenticated());
        QVERIFY(controller.project() && controller.project()->threadId);
        threadId = *controller.project()->threadId;

        QVERIFY(zelvora::test::awaitTask(controller.send(QStringLiteral("Создай файл approved.txt"), {}, false, false,
                                                         std::nullopt, std::nullopt, std::nullopt)));
        // The turn hasn't ended yet, so the journal entry opened for it must still be there.
        QVERIFY(journal.pending());
        // The engine asks before it runs the command outside the sandbox.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.pendingRequests().empty(), 60000);
        const Json request = controller.pendingRequests().front();
        QCOMPARE(QString::fromStdString(request.value("method", "")), QStringLiteral("item/commandExecution/requestApproval"));
        QVERIFY(request["params"].dump().find("approved.txt") != std::string::npos);
        QCOMPARE(controller.phase(), QStringLiteral("Codex ждёт вашего ответа"));
        // The file's absence shows that the command is held back until the answer, not run first
        // and reported later.
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/approved.txt")));
        controller.answer(request, Json{{"decision", "accept"}});
        // Read without a wait: the phase has to change inside answer(), before the event loop
        // brings the engine's next message.
        QCOMPARE(controller.phase(), QStringLiteral("Ответ отправлен Codex"));

        QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
        // printf adds no newline, so the file holds exactly the five bytes of "ready".
        QCOMPARE(zelvora::test::readFile(folder + QStringLiteral("/approved.txt")), QByteArray("ready"));
        QVERIFY(hasAssistantText(controller.project(), "Файл создан, проверьте его."));
        QVERIFY(!journal.pending());
        QCOMPARE(controller.error(), std::nullopt);
        // The save is awaited before dispose, because the second controller knows the chat from
        // what the profile holds.
        zelvora::test::awaitTask(controller.save());
        controller.dispose();
    }
    // A fresh guard on the same profile is a separate object from the first, so this checks the
    // stored state of the journal.
    QVERIFY(!NativeTurnGuard(profile).pending());
    // The command's output went back to the model in the second request.
    QVERIFY(engine.record().contains("call-approve-1"));

    // A new controller on the same profile shows the same chat.
    BrennikController again(profile, systemClock());
    // No journal is wired and no engine is connected here: the chat must come back from load()
    // alone.
    zelvora::test::awaitTask(again.load(false));
    QVERIFY(again.project());
    QCOMPARE(again.project()->threadId.value_or(QString()), threadId);
    QVERIFY(hasAssistantText(again.project(), "Файл создан, проверьте его."));
    QVERIFY(std::any_of(again.project()->messages.begin(), again.project()->messages.end(), [](const Json &message) {
        return message.value("role", "") == "user" && message.value("text", "") == "Создай файл approved.txt";
    }));
    again.dispose();
}

ZELVORA_TEST(RealControllerTest)
#include "real_controller_test.moc"
