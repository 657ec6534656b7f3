#include "loopback_engine.h"

#include "../workspace/road_support.h"

#include "clock.h"
#include "node_storage.h"
#include "provider_session_rotation.h"
#include "workspace.h"

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

const std::string kFirstTask = "Сделай страницу пекарни";
const std::string kFirstAnswer = "Страница пекарни готова.";
const std::string kSecondTask = "Добавь раздел с ценами";
const std::string kSecondAnswer = "Раздел с ценами добавлен.";
const QString kScope = QStringLiteral("http://127.0.0.1:1/brennik/|net-1|dev-1");

Json answer(const std::string &text, qint64 input, qint64 output)
{
    return Json{{"output", Json::array({Json{{"type", "message"}, {"text", text}}})},
                {"usage", {{"input_tokens", input}, {"output_tokens", output}}}};
}

// The chat as the owner sees it: role and text of every message, in order.
std::vector<std::pair<std::string, std::string>> visible(const BrennikProject *project)
{
    std::vector<std::pair<std::string, std::string>> shown;
    for (const Json &message : project ? project->messages : std::vector<Json>())
        shown.emplace_back(message.value("role", ""), message.value("text", ""));
    return shown;
}

bool mentions(const Json &body, const std::string &text) { return body.value("input", Json::array()).dump().find(text) != std::string::npos; }

} // namespace

// A long chat on the real engine: the usage the provider reports fills the
// context budget, the chat moves to a fresh engine thread with the owner's
// next task as that thread's first request, and the chat stays whole.
class RealRolloverTest : public QObject {
    Q_OBJECT
private slots:
    void fullChatMovesToAFreshThread();
};

void RealRolloverTest::fullChatMovesToAFreshThread()
{
    zelvora::test::TempHome home;
    LoopbackEngine engine(home, Json::array({answer(kFirstAnswer, 60000, 15000), answer(kSecondAnswer, 900, 40)}));
    engine.setSettings("model_context_window = 100000\nmodel_auto_compact_token_limit = 1000000\n");
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("bakery"));
    QDir().mkpath(folder);

    NativeTurnGuard journal(profile);
    BrennikController controller(profile, systemClock());
    controller.turnJournalBegin = [&journal](const QString &thread) { journal.begin(thread); };
    controller.turnJournalStarted = [&journal](const QString &thread, const QString &turn) {
        if (!journal.pending())
            journal.begin(thread);
        journal.bind(thread, turn);
    };
    controller.turnJournalBind = [&journal](const QString &thread, const QString &turn) { journal.bind(thread, turn); };
    controller.turnJournalComplete = [&journal](const QString &thread, const QString &turn) { journal.complete(thread, turn); };
    controller.turnJournalNotStarted = [&journal](const QString &thread) { journal.notStarted(thread); };
    controller.turnJournalPending = [&journal] { return journal.pending(); };
    zelvora::test::awaitTask(controller.load(false));
    QCOMPARE(road::failureOf(controller.addProjectRoot(home.path())), QString());
    QCOMPARE(road::failureOf(controller.openDirectory(folder)), QString());
    QCOMPARE(road::failureOf(controller.connect(realengine::enginePath())), QString());
    QVERIFY(controller.authenticated());
    const QString projectId = controller.project()->id;
    const QString oldThread = controller.project()->threadId.value_or(QString());
    QVERIFY(!oldThread.isEmpty());

    // The first task's usage is three quarters of the window.
    QVERIFY(zelvora::test::awaitTask(controller.send(QString::fromStdString(kFirstTask))));
    QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 30000);
    QCOMPARE(controller.error(), std::nullopt);
    const RuntimeContextBudget budget = controller.runtimeContextBudget();
    QVERIFY(budget.known());
    QCOMPARE(budget.inputTokens().value_or(0), qint64(60000));
    QCOMPARE(budget.outputTokens().value_or(0), qint64(15000));
    QVERIFY(budget.recommendsRotation());
    QVERIFY(controller.canRotateRuntime());

    // The relay and the owner runtime accept the move; they count what they are asked.
    int posts = 0;
    int ownerCalls = 0;
    RotationOperations operations;
    operations.isCurrent = [] { return true; };
    operations.createThread = [&controller, projectId] { return controller.createRuntimeCandidate(projectId); };
    operations.isDurable = [&controller, projectId](Json source) { return controller.runtimeCandidateIsDurable(projectId, source); };
    operations.relayCall = [&posts, oldThread](QString, std::optional<Json> body) -> QCoro::Task<Json> {
        if (!body)
            throw RotationMissing();
        ++posts;
        co_return Json{{"protocol", 1},
                       {"request_id", (*body)["request_id"]},
                       {"conversation_id", "conv-1"},
                       {"epoch", 1},
                       {"previous_thread", oldThread.toStdString()},
                       {"thread_id", (*body)["next_thread"]}};
    };
    operations.ownerCall = [&ownerCalls](Json request) -> QCoro::Task<Json> {
        ++ownerCalls;
        co_return Json{{"allowed", true},          {"conversation", "mem-1"}, {"epoch", 1},
                       {"execution_authorized", false}, {"network", "net-1"}, {"device", "dev-1"},
                       {"request", request["rotation"]}};
    };
    operations.activate = [&controller, projectId](Json state) { return controller.activateRuntime(projectId, state); };
    auto rotation = std::make_shared<ProviderSessionRotation>(ProviderSessionRotation::statePath(profile, kScope, projectId),
                                                              kScope, std::move(operations));
    const Json plan{{"source", {{"provider", "codex"}, {"project", projectId.toStdString()}, {"thread", oldThread.toStdString()}}},
                    {"relay_conversation", "conv-1"},
                    {"epoch", 0},
                    {"relay_revision", 1},
                    {"last_item_id", "item-1"},
                    {"memory_conversation", "mem-1"},
                    {"checkpoint", Json::object()},
                    {"network", "net-1"},
                    {"device", "dev-1"}};

    // A fresh engine thread is prepared; without its first request nothing commits.
    QVERIFY(!zelvora::test::awaitTask(rotation->run(plan)));
    const Json prepared = rotation->read().value();
    QCOMPARE(QString::fromStdString(prepared["phase"].get<std::string>()), QStringLiteral("prepared"));
    const QString newThread = QString::fromStdString(prepared["next_source"]["thread"].get<std::string>());
    QVERIFY(newThread != oldThread);
    QCOMPARE(posts, 0);

    // The owner's next task becomes the new thread's first request.
    controller.rotationSource = [rotation] { return rotation; };
    QVERIFY(zelvora::test::awaitTask(controller.send(QString::fromStdString(kSecondTask))));
    QCOMPARE(controller.executionThread().value_or(QString()), newThread);
    QCOMPARE(controller.project()->threadId.value_or(QString()), oldThread);
    QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 30000);
    QCOMPARE(controller.error(), std::nullopt);
    // Its end is proven from the engine's own session log, then the move commits once.
    QTRY_VERIFY_WITH_TIMEOUT(zelvora::test::awaitTask(controller.restoreRuntimeFirstRequest(rotation)), 20000);
    QCOMPARE(controller.phase(), QStringLiteral("Результат внутреннего сеанса подтверждён"));
    controller.rotationSource = nullptr;
    QVERIFY(zelvora::test::awaitTask(rotation->run(plan)));
    QCOMPARE(posts, 1);
    QCOMPARE(ownerCalls, 1);
    QCOMPARE(QString::fromStdString(rotation->read().value()["phase"].get<std::string>()), QStringLiteral("activated"));

    const BrennikProject *moved = controller.project();
    QCOMPARE(moved->threadId.value_or(QString()), newThread);
    QCOMPARE(moved->retiredThreads, QStringList{oldThread});
    QCOMPARE(moved->logicalThreadId.value_or(QString()), oldThread);
    QVERIFY(!controller.providerJournalPending());
    QVERIFY(!journal.pending());

    // The second request began a new engine conversation: the first task is not in it.
    const std::vector<Json> requests = engine.requests();
    QCOMPARE(requests.size(), std::size_t(2));
    QVERIFY(mentions(requests[0], kFirstTask));
    QVERIFY(mentions(requests[1], kSecondTask));
    QVERIFY(!mentions(requests[1], kFirstTask));
    QVERIFY(!mentions(requests[1], kFirstAnswer));

    // The engine's history of the new thread joins the old thread's messages,
    // each message once and in order, also after a restart.
    const std::vector<std::pair<std::string, std::string>> whole = {
        {"user", kFirstTask}, {"assistant", kFirstAnswer}, {"user", kSecondTask}, {"assistant", kSecondAnswer}};
    QCOMPARE(visible(controller.project()), whole);
    auto refreshedFromEngine = [&controller] {
        zelvora::test::awaitTask(controller.refreshCurrentHistory());
        const std::vector<Json> &messages = controller.project()->messages;
        return messages.size() == 4 && messages[2].value("itemId", Json()).is_string();
    };
    // A refresh that overlapped an engine event is dropped; a later one counts.
    bool refreshed = false;
    for (int attempt = 0; attempt < 3 && !refreshed; ++attempt)
        refreshed = refreshedFromEngine();
    QVERIFY(refreshed);
    QCOMPARE(visible(controller.project()), whole);
    QCOMPARE(controller.project()->messages[0].value("provider_thread_id", std::string()), oldThread.toStdString());
    QCOMPARE(controller.project()->messages[3].value("provider_thread_id", std::string()), newThread.toStdString());
    zelvora::test::awaitTask(controller.save());
    controller.dispose();
    BrennikController again(profile, systemClock());
    zelvora::test::awaitTask(again.load(false));
    QCOMPARE(again.project()->threadId.value_or(QString()), newThread);
    QCOMPARE(visible(again.project()), whole);
    again.dispose();
}

ZELVORA_TEST(RealRolloverTest)
#include "real_rollover_test.moc"
