#include "../workspace/road_support.h"

#include "crypto.h"
#include "errors.h"
#include "provider_session_rotation.h"

#include <QFile>
#include <QTest>

using namespace quillon;
using road::failureOf;
using road::Road;
using zelvora::test::awaitTask;

namespace {

const QString kScope = QStringLiteral("http://127.0.0.1:1/brennik/|net-1|dev-1");
const QString kTask = QStringLiteral("Продолжим работу");

Json turnOf(const std::string &turnId, const QString &text, const char *status = "completed")
{
    return Json{{"id", turnId},
                {"status", status},
                {"items",
                 Json::array({{{"type", "userMessage"},
                               {"id", "u-1"},
                               {"content", Json::array({{{"type", "text"}, {"text", text.toStdString()}}})}},
                              {{"type", "agentMessage"}, {"id", "a-1"}, {"text", "Готово"}}})}};
}

Json usage(const char *thread, const char *turn, int input)
{
    Json tokenUsage{{"last", {{"inputTokens", input}, {"outputTokens", 150}}}, {"modelContextWindow", 1000}};
    Json params{{"threadId", thread}, {"turnId", turn}, {"tokenUsage", tokenUsage}};
    return Json{{"method", "thread/tokenUsage/updated"}, {"params", params}};
}

// A controller whose engine moves the chat from thr-1 to the candidate thr-2,
// with relay and owner stand-ins that count what they were asked.
struct Move {
    Road road;
    QString projectId;
    QString folder;
    QString rollout;
    int posts = 0;
    int gets = 0;
    int ownerCalls = 0;
    int refuseStatus = 0;
    std::map<std::string, Json> committed;

    explicit Move(const Json &candidateTurns)
    {
        if (!road::failureOf(road.controller->createProject(QStringLiteral("Проект"))).isEmpty())
            qFatal("project not made");
        projectId = road.controller->project()->id;
        folder = *road.controller->projectDirectory();
        rollout = road.home.file(QStringLiteral("rollout-thr-2.jsonl"));
        zelvora::test::writeFile(rollout, "{\"turn\":1}\n");
        Json answers = road::signedInAnswers();
        answers["thread/start"] = Json::array({reply("thr-1", Json::array()), reply("thr-2", Json::array())});
        Json turn = Json::object();
        turn["turn"] = Json{{"id", "turn-1"}};
        Json started = Json::object();
        started["result"] = turn;
        answers["turn/start"] = Json::array({started});
        answers["thread/read"] = Json::array({reply("thr-2", Json::array(), true), reply("thr-2", candidateTurns, true)});
        Json completedTurn{{"id", "turn-1"}, {"status", "completed"}};
        Json completedParams{{"threadId", "thr-2"}, {"turn", completedTurn}};
        Json completed{{"method", "turn/completed"}, {"params", completedParams}};
        Json script = Json::array();
        script.push_back(Json{{"await", "turn/start"}});
        script.push_back(Json{{"await", "thread/read"}});
        script.push_back(Json{{"write", completed}});
        Json scenario = Json::object();
        scenario["answers"] = answers;
        scenario["script"] = script;
        road.scenario(scenario);
        road.connect();
    }

    // {"result": {"thread": ...}} of the project's folder.
    Json reply(const char *id, const Json &turns, bool withPath = false) const
    {
        Json thread = Json::object();
        thread["id"] = id;
        thread["cwd"] = folder.toStdString();
        if (withPath)
            thread["path"] = rollout.toStdString();
        thread["turns"] = turns;
        Json result = Json::object();
        result["thread"] = thread;
        Json answer = Json::object();
        answer["result"] = result;
        return answer;
    }

    std::shared_ptr<ProviderSessionRotation> rotation()
    {
        BrennikController *controller = road.controller.get();
        const QString id = projectId;
        RotationOperations operations;
        operations.isCurrent = [] { return true; };
        operations.createThread = [controller, id]() { return controller->createRuntimeCandidate(id); };
        operations.isDurable = [controller, id](Json source) { return controller->runtimeCandidateIsDurable(id, source); };
        operations.relayCall = [this](QString path, std::optional<Json> body) -> QCoro::Task<Json> {
            if (!body) {
                ++gets;
                const auto it = committed.find(path.section(QLatin1Char('/'), -1).toStdString());
                if (it == committed.end())
                    throw RotationMissing();
                co_return it->second;
            }
            ++posts;
            if (refuseStatus)
                throw RotationRejected();
            Json receipt{{"protocol", 1},
                         {"request_id", (*body)["request_id"]},
                         {"conversation_id", "conv-1"},
                         {"epoch", 1},
                         {"previous_thread", "thr-1"},
                         {"thread_id", (*body)["next_thread"]}};
            committed[(*body)["request_id"].get<std::string>()] = receipt;
            co_return receipt;
        };
        operations.ownerCall = [this](Json request) -> QCoro::Task<Json> {
            ++ownerCalls;
            co_return Json{{"allowed", true},         {"conversation", "mem-1"}, {"epoch", 1},
                           {"execution_authorized", false}, {"network", "net-1"}, {"device", "dev-1"},
                           {"request", request["rotation"]}};
        };
        operations.activate = [controller, id](Json state) { return controller->activateRuntime(id, state); };
        return std::make_shared<ProviderSessionRotation>(
            ProviderSessionRotation::statePath(road.profile, kScope, projectId), kScope, std::move(operations));
    }

    Json plan() const
    {
        return Json{{"source", {{"provider", "codex"}, {"project", projectId.toStdString()}, {"thread", "thr-1"}}},
                    {"relay_conversation", "conv-1"},
                    {"epoch", 0},
                    {"relay_revision", 1},
                    {"last_item_id", "item-1"},
                    {"memory_conversation", "mem-1"},
                    {"checkpoint", Json::object()},
                    {"network", "net-1"},
                    {"device", "dev-1"}};
    }

    // Prepared rotation, the owner's task staged on it and its turn ended.
    std::shared_ptr<ProviderSessionRotation> stageFirstTask()
    {
        auto prepared = rotation();
        if (awaitTask(prepared->run(plan())))
            qFatal("a candidate without a turn committed");
        road.controller->rotationSource = [prepared] { return prepared; };
        if (!awaitTask(road.controller->send(kTask)))
            qFatal("the first task did not start");
        return prepared;
    }
};

} // namespace

class ControllerRolloverTest : public QObject {
    Q_OBJECT
private slots:
    void movesTheChat()
    {
        Move move(Json::array({turnOf("turn-1", kTask)}));
        BrennikController &controller = *move.road.controller;
        auto rotation = move.stageFirstTask();
        QCOMPARE(controller.pendingRuntimeThread().value_or(QString()), QStringLiteral("thr-2"));
        QVERIFY(controller.providerJournalPending());
        const auto starts = move.road.requests("turn/start");
        QCOMPARE(starts.size(), std::size_t(1));
        QCOMPARE(starts[0]["params"]["threadId"].get<std::string>(), std::string("thr-2"));
        QCOMPARE(controller.project()->messages.back()["provider_thread_id"].get<std::string>(), std::string("thr-2"));
        QTRY_VERIFY(!controller.busy());
        // While the first request is staged no other task starts.
        QCOMPARE(failureOf(controller.send(QStringLiteral("Ещё одна"))), QStringLiteral("RotationUncertain"));
        QCOMPARE(move.road.requests("turn/start").size(), std::size_t(1));

        QVERIFY(awaitTask(controller.restoreRuntimeFirstRequest(rotation)));
        QCOMPARE(controller.phase(), QStringLiteral("Результат внутреннего сеанса подтверждён"));
        QCOMPARE(QString::fromStdString(rotation->read().value()["phase"].get<std::string>()), QStringLiteral("first_completed"));
        QVERIFY(awaitTask(rotation->run(move.plan())));
        QCOMPARE(move.posts, 1);
        QCOMPARE(move.ownerCalls, 1);
        const BrennikProject &moved = *controller.project();
        QCOMPARE(moved.threadId.value_or(QString()), QStringLiteral("thr-2"));
        QCOMPARE(moved.retiredThreads, QStringList{QStringLiteral("thr-1")});
        QCOMPARE(moved.logicalThreadId.value_or(QString()), QStringLiteral("thr-1"));
        QCOMPARE(moved.runtimeEpoch, qint64(1));
        QCOMPARE(moved.memoryConversation.value_or(QString()), QStringLiteral("mem-1"));
        QVERIFY(!controller.providerJournalPending());
        // The owner's task and its answer are in the chat once each.
        int answers = 0;
        for (const Json &message : moved.messages)
            answers += message.value("text", std::string()) == "Готово" ? 1 : 0;
        QCOMPARE(answers, 1);

        // A second activation only saves.
        awaitTask(controller.activateRuntime(move.projectId, rotation->read().value()));
        QCOMPARE(controller.project()->retiredThreads, QStringList{QStringLiteral("thr-1")});

        // The moved binding takes no task until the owner runtime authorises it.
        controller.rotationSource = nullptr;
        QVERIFY(!awaitTask(controller.send(QStringLiteral("Ещё одна"))));
        QCOMPARE(controller.error().value_or(QString()), QStringLiteral("Чат перенесён, а его задачи ещё не подключены. Задача не отправлена"));
        QCOMPARE(controller.phase(), QStringLiteral("Задача не началась"));
        QVERIFY(!controller.busy());
        QCOMPARE(move.road.requests("turn/start").size(), std::size_t(1));
    }

    // The relay refused the move after the first task ended on the candidate:
    // its answer is kept in the chat only while the old route is confirmed.
    void rejectedMoveKeepsTheAnswer_data()
    {
        QTest::addColumn<bool>("routed");
        QTest::newRow("old route confirmed") << true;
        QTest::newRow("old route not confirmed") << false;
    }
    void rejectedMoveKeepsTheAnswer()
    {
        QFETCH(bool, routed);
        Move move(Json::array({turnOf("turn-1", kTask)}));
        BrennikController &controller = *move.road.controller;
        auto rotation = move.stageFirstTask();
        QTRY_VERIFY(!controller.busy());
        QVERIFY(awaitTask(controller.reconcileRuntimeFirstRequest()));
        auto answers = [&controller] {
            int found = 0;
            for (const Json &message : controller.project()->messages) {
                if (message.value("text", std::string()) == "Готово") {
                    ++found;
                    if (message.value("provider_thread_id", std::string()) != "thr-2")
                        return -1;
                }
            }
            return found;
        };
        QCOMPARE(answers(), 0);
        move.refuseStatus = 409;
        QVERIFY(!awaitTask(rotation->run(move.plan())));
        QCOMPARE(move.posts, 1);
        QCOMPARE(move.ownerCalls, 0);
        const Json rejected = rotation->read().value();
        QCOMPARE(QString::fromStdString(rejected["phase"].get<std::string>()), QStringLiteral("rejected"));

        int checks = 0;
        controller.rejectedRouteCheck = [&checks, routed, rotation](std::shared_ptr<ProviderSessionRotation> asked) -> QCoro::Task<bool> {
            ++checks;
            co_return routed && asked == rotation;
        };
        QCOMPARE(awaitTask(controller.reconcileRejectedRuntimeFirstRequest(rotation)), routed);
        QVERIFY(!controller.runtimeSwitch());
        QCOMPARE(controller.project()->threadId.value_or(QString()), QStringLiteral("thr-1"));
        QCOMPARE(controller.project()->runtimeEpoch, qint64(0));
        const Json after = rotation->read().value();
        QCOMPARE(QString::fromStdString(after["phase"].get<std::string>()), QStringLiteral("rejected"));
        if (!routed) {
            // Nothing merged or recorded; the request stays staged and blocks new tasks.
            QCOMPARE(checks, 1);
            QCOMPARE(answers(), 0);
            QVERIFY(!after.contains("rejected_result"));
            QVERIFY(controller.providerJournalPending());
            return;
        }
        QCOMPARE(checks, 2);
        QCOMPARE(answers(), 1);
        const Json expected{{"schema", 1},
                            {"state", "retained_completed"},
                            {"request_id", rejected["first_request"]["request_id"]},
                            {"input_hash", resourceHash(kTask.toUtf8()).toStdString()},
                            {"thread_id", "thr-2"},
                            {"turn_id", "turn-1"}};
        QCOMPARE(QString::fromStdString(after["rejected_result"].dump()), QString::fromStdString(expected.dump()));
        QVERIFY(!controller.providerJournalPending());
        QVERIFY(!controller.uncertain());
        QVERIFY(!controller.activeTurnId());
        QCOMPARE(controller.phase(), QStringLiteral("Ответ сохранён. Переход отклонён; можно продолжать исходный чат"));
        QVERIFY(zelvora::test::readFile(move.road.profile + QStringLiteral("/environment.json")).contains("Готово"));
        // Run again, the reconciliation adds nothing twice.
        awaitTask(controller.reconcileRejectedRuntimeFirstRequest(rotation));
        QCOMPARE(answers(), 1);
        QCOMPARE(move.road.requests("turn/start").size(), std::size_t(1));
    }

    void candidateWithTwoTurnsIsNeverDurable()
    {
        Move move(Json::array({turnOf("turn-1", kTask), turnOf("turn-2", kTask)}));
        BrennikController &controller = *move.road.controller;
        auto rotation = move.stageFirstTask();
        QTRY_VERIFY(!controller.busy());
        QVERIFY(!awaitTask(controller.restoreRuntimeFirstRequest(rotation)));
        QVERIFY(controller.providerJournalPending());
        QCOMPARE(QString::fromStdString(rotation->read().value()["phase"].get<std::string>()), QStringLiteral("first_started"));
        QVERIFY(failureOf(rotation->run(move.plan())).contains(QStringLiteral("RotationUncertain")));
        QCOMPARE(move.posts, 0);
    }

    void restartReadoptsTheFirstRequest()
    {
        Move move(Json::array({turnOf("turn-1", kTask)}));
        auto rotation = move.stageFirstTask();
        QTRY_VERIFY(!move.road.controller->busy());
        // A new controller on the same profile knows nothing of the staged request.
        const std::optional<Json> before = rotation->read();
        move.road.controller->dispose();
        move.road.controller = std::make_unique<BrennikController>(move.road.profile, move.road.clock);
        awaitTask(move.road.controller->load(false));
        move.road.connect();
        BrennikController &controller = *move.road.controller;
        QVERIFY(!controller.providerJournalPending());
        // The restarted engine first reads the candidate without its turn.
        auto resumed = move.rotation();
        QVERIFY(!awaitTask(controller.restoreRuntimeFirstRequest(resumed)));
        QVERIFY(controller.providerJournalPending());
        QVERIFY(controller.uncertain());
        QCOMPARE(controller.activeTurnId().value_or(QString()), QStringLiteral("turn-1"));
        QVERIFY(!awaitTask(controller.send(QStringLiteral("Ещё одна"))));
        // Then the turn is proven; the answer is merged once however often it is restored.
        QVERIFY(awaitTask(controller.restoreRuntimeFirstRequest(resumed)));
        QVERIFY(!controller.uncertain());
        QVERIFY(awaitTask(controller.restoreRuntimeFirstRequest(resumed)));
        int answers = 0;
        for (const Json &message : controller.project()->messages)
            answers += message.value("text", std::string()) == "Готово" ? 1 : 0;
        QCOMPARE(answers, 1);
        QVERIFY((*before)["request_id"] == resumed->read().value()["request_id"]);
        QCOMPARE(QString::fromStdString(resumed->read().value()["phase"].get<std::string>()), QStringLiteral("first_completed"));
        // The task went to the engine once, before the restart.
        QCOMPARE(move.road.requests("turn/start").size(), std::size_t(1));
    }

    void tokenUsageFeedsTheBudget()
    {
        Road road;
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
        Json answers = road::signedInAnswers();
        answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
        road.scenario(Json{{"answers", answers},
                           {"script",
                            Json::array({{{"await", "turn/start"}},
                                         {{"write", {{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}}}}},
                                         {{"write", usage("thr-1", "turn-0", 900)}},
                                         {{"write", usage("thr-1", "turn-1", 600)}},
                                         {{"write", usage("thr-9", "turn-1", 800)}}})}});
        road.connect();
        QVERIFY(!road.controller->runtimeContextBudget().known());
        QVERIFY(awaitTask(road.controller->send(QStringLiteral("Задача"))));
        QTRY_VERIFY(road.controller->runtimeContextBudget().known());
        QCOMPARE(road.controller->runtimeContextBudget().inputTokens().value_or(0), qint64(600));
        QVERIFY(road.controller->runtimeContextBudget().recommendsRotation());
        QCOMPARE(road.controller->currentRuntimeTurns(), qint64(1));
        Json history{{"id", "thr-1"},
                     {"turns", Json::array({{{"id", "a"}, {"status", "completed"}}, {{"id", "b"}, {"status", "inProgress"}},
                                            {{"id", "c"}, {"status", "failed"}}})}};
        road.controller->observeRuntimeHistory(road.controller->project()->id, history);
        QCOMPARE(road.controller->currentRuntimeTurns(), qint64(3));
        Json duplicate{{"id", "thr-1"},
                       {"turns", Json::array({{{"id", "a"}, {"status", "completed"}}, {{"id", "a"}, {"status", "completed"}},
                                              {{"id", "b"}, {"status", "completed"}}, {{"id", "d"}, {"status", "completed"}}})}};
        road.controller->observeRuntimeHistory(road.controller->project()->id, duplicate);
        QCOMPARE(road.controller->currentRuntimeTurns(), qint64(3));
    }

    void powerJournalAtStart_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QString>("testId");
        QTest::addColumn<QString>("error");
        const QString check = QStringLiteral("Журнал питания требует местной проверки");
        QTest::newRow("pending") << QByteArray(R"({"schema":1,"pending":true,"test_id":"wake-0a"})") << QStringLiteral("wake-0a") << QString();
        QTest::newRow("pending without id") << QByteArray(R"({"schema":1,"pending":true})") << QStringLiteral("power-recovery") << QString();
        QTest::newRow("ended") << QByteArray(R"({"schema":1,"pending":false})") << QString() << QString();
        QTest::newRow("schema 2") << QByteArray(R"({"schema":2,"pending":false})") << QStringLiteral("power-recovery") << check;
        QTest::newRow("pending as text") << QByteArray(R"({"schema":1,"pending":"yes"})") << QStringLiteral("power-recovery") << check;
        QTest::newRow("damaged") << QByteArray("{\"schema\":1,") << QStringLiteral("power-recovery") << check;
    }
    void powerJournalAtStart()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QString, testId);
        QFETCH(QString, error);
        zelvora::test::TempHome home;
        const QString profile = home.dataDir() + QStringLiteral("/studio");
        QDir().mkpath(profile);
        zelvora::test::writeFile(profile + QStringLiteral("/power-transition.json"), journal);
        BrennikController controller(profile);
        QCOMPARE(controller.powerTestId().value_or(QString()), testId);
        QCOMPARE(controller.error().value_or(QString()), error);
        QVERIFY(!controller.powerTransitionRunning());
    }

    void pendingPowerTestBlocksSending()
    {
        Road road;
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        road.connect();
        road.controller->beginPowerTransition(QStringLiteral("wake-0123"));
        QVERIFY(road.controller->powerTransitionRunning());
        QCOMPARE(zelvora::test::readFile(road.profile + QStringLiteral("/power-transition.json")),
                 QByteArray(R"({"schema":1,"pending":true,"test_id":"wake-0123"})"));
        QCOMPARE(failureOf(road.controller->send(QStringLiteral("Задача"))),
                 QStringLiteral("Идёт проверка питания компьютера. Дождитесь её завершения"));
        QCOMPARE(road.requests("turn/start").size(), std::size_t(0));
        QCOMPARE(road.controller->project()->messages.size(), std::size_t(0));
        // A second transition is refused while one is in force.
        QString refused;
        try {
            road.controller->beginPowerTransition(QStringLiteral("wake-other"));
        } catch (const UserError &error) {
            refused = error.text();
        }
        QCOMPARE(refused, QStringLiteral("Компьютер занят или результат прежней работы неизвестен"));
        road.controller->holdPowerTransition(QStringLiteral("wake-other"));
        QVERIFY(road.controller->powerTransitionRunning());
        road.controller->holdPowerTransition(QStringLiteral("wake-0123"));
        QVERIFY(!road.controller->powerTransitionRunning());
        QCOMPARE(road.controller->error().value_or(QString()),
                 QStringLiteral("Результат проверки питания неизвестен. Завершите её на этом компьютере"));
        // The block survives a restart until the transition ends.
        // Held, it waits for the owner: the refusal names where to finish it.
        const QString held = QStringLiteral("Проверка питания не завершена. Завершите её в настройках Зельворы: вкладка "
                                            "«Файлы», кнопка «Компьютер включён — завершить незавершённую проверку»");
        QCOMPARE(failureOf(road.controller->send(QStringLiteral("Задача"))), held);
        QCOMPARE(road.controller->sendBlocker().value_or(QString()), held);
        BrennikController again(road.profile);
        QCOMPARE(again.powerTestId().value_or(QString()), QStringLiteral("wake-0123"));
        QCOMPARE(failureOf(again.send(QStringLiteral("Задача"))), held);
        QCOMPARE(road.requests("turn/start").size(), std::size_t(0));
        road.controller->endPowerTransition(QStringLiteral("wake-0123"));
        QVERIFY(!road.controller->powerTestId());
        QCOMPARE(zelvora::test::readFile(road.profile + QStringLiteral("/power-transition.json")),
                 QByteArray(R"({"schema":1,"pending":false})"));
    }

    void powerJournalAsALink()
    {
        zelvora::test::TempHome home;
        const QString profile = home.dataDir() + QStringLiteral("/studio");
        QDir().mkpath(profile);
        const QString target = home.file(QStringLiteral("elsewhere.json"));
        zelvora::test::writeFile(target, R"({"schema":1,"pending":false})");
        QVERIFY(QFile::link(target, profile + QStringLiteral("/power-transition.json")));
        BrennikController controller(profile);
        QCOMPARE(controller.powerTestId().value_or(QString()), QStringLiteral("power-recovery"));
        controller.endPowerTransition(QStringLiteral("power-recovery"));
        QCOMPARE(controller.powerTestId().value_or(QString()), QStringLiteral("power-recovery"));
        QCOMPARE(controller.error().value_or(QString()),
                 QStringLiteral("Не удалось сохранить завершение проверки питания. Новые задачи пока заблокированы"));
        QCOMPARE(zelvora::test::readFile(target), QByteArray(R"({"schema":1,"pending":false})"));
    }
};

ZELVORA_TEST(ControllerRolloverTest)

#include "controller_rollover_test.moc"
