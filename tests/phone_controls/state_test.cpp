#include "phone_rig.h"

#include "conversation_scrollback.h"
#include "phone_task_stop.h"

#include <QDir>
#include <QFile>

using namespace zelvora::test;
using quillon::Json;
using quillon::PhoneControlsState;

class PhoneStateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstTrustedHostIsChosenAndRemembered();
    void refreshFailuresShowTheirNotices_data();
    void refreshFailuresShowTheirNotices();
    void storedFilesSetTheStart_data();
    void storedFilesSetTheStart();
    void selectionPublishedWithItsRevision();
    void retriesOfOneBodyKeepTheCommandId();
    void successDropsTheSentId();
    void timedOutSendRepeatsItsId();
    void conversationRouteLeavesOutHostAndFolder();
    void followUpOfAnotherJobIsRefused();
    void sixthAttachmentIsRefused();
    void questionsOfAnEndedJobArePrepared();
    void questionsOfABusyHostAreRefused();
    void modelWithoutDefaultEffortPostsNull();
    void failedFolderSwitchShowsTheJobDetail();
};

void PhoneStateTest::firstTrustedHostIsChosenAndRemembered()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    QCOMPARE(state.chosenHost, std::optional<QString>(QStringLiteral("host-a")));
    QCOMPARE(state.projectId, std::optional<QString>(QStringLiteral("proj-1")));
    QVERIFY(state.queueConfirmed);
    QVERIFY(!state.refreshProblem);
    QVERIFY(rig.relay.requests().contains(QStringLiteral("GET /api/hosts/host-a/view")));
    QVERIFY(!rig.relay.requests().contains(QStringLiteral("GET /api/hosts/host-x/view")));
    const Json stored = Json::parse(readFile(rig.rig.file(QStringLiteral("phone-selection.json"))).toStdString());
    JSON_COMPARE(stored, Json::parse(R"({"host": "host-a", "project": "proj-1", "conversation_id": null})"));
}

void PhoneStateTest::refreshFailuresShowTheirNotices_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("notice");
    QTest::newRow("view 500") << "view" << "Сервер ответил ошибкой 500. Состояние пока не подтверждено" << "";
    QTest::newRow("select 500") << "select" << "" << "Не все данные обновлены. Связь с ПК подтверждена";
    QTest::newRow("select 409") << "conflict" << "" << "Выбор чата изменился. Синхронизируем с другими устройствами…";
    QTest::newRow("jobs 500") << "jobs" << "" << "Очередь поручений пока не подтверждена";
}

void PhoneStateTest::refreshFailuresShowTheirNotices()
{
    QFETCH(QString, failing);
    QFETCH(QString, problem);
    QFETCH(QString, notice);
    PhoneRig rig;
    Json view = readyView();
    view["conversation_id"] = "conv-1";
    Json routes = Json::array();
    if (failing == QLatin1String("view"))
        routes.push_back(jsonRoute("GET", "/api/hosts/host-a/view", 500, detail("Сбой")));
    if (failing == QLatin1String("select"))
        routes.push_back(jsonRoute("POST", "/api/conversations/conv-1/select", 500, detail("Сбой")));
    if (failing == QLatin1String("conflict"))
        routes.push_back(jsonRoute("POST", "/api/conversations/conv-1/select", 409, detail("Изменилось")));
    if (failing == QLatin1String("jobs"))
        routes.push_back(jsonRoute("GET", "/api/jobs", 500, detail("Сбой")));
    routes.push_back(jsonRoute("POST", "/api/conversations/conv-1/select", 200, Json::parse(R"({"selection_revision": 4})")));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    // Another device's pick: the next pass publishes it.
    state.changeHost(QStringLiteral("host-a"));
    PhoneRig::settle(state);
    QCOMPARE(state.refreshProblem.value_or(QString()), problem);
    const QString shown = state.partialNotice.value_or(state.selectionNotice.value_or(state.queueNotice.value_or(QString())));
    QCOMPARE(shown, notice);
    if (failing == QLatin1String("conflict"))
        QVERIFY(!state.selecting);
    if (failing == QLatin1String("select"))
        QVERIFY(state.selecting);
}

void PhoneStateTest::storedFilesSetTheStart_data()
{
    QTest::addColumn<QByteArray>("selection");
    QTest::addColumn<QByteArray>("access");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("project");
    QTest::addColumn<bool>("fullAccess");
    QTest::newRow("access off") << QByteArray() << QByteArray(R"({"full_access": false})") << "" << "" << false;
    QTest::newRow("access other") << QByteArray() << QByteArray(R"({"full_access": 0})") << "" << "" << true;
    QTest::newRow("access broken") << QByteArray() << QByteArray("{") << "" << "" << true;
    QTest::newRow("numeric host") << QByteArray(R"({"host": 5, "project": "p"})") << QByteArray() << "" << "" << true;
    QTest::newRow("numeric project") << QByteArray(R"({"host": "h", "project": 5})") << QByteArray() << "h" << "" << true;
    QTest::newRow("whole") << QByteArray(R"({"host": "h", "project": "p", "conversation_id": "c"})") << QByteArray() << "h"
                           << "p" << true;
    QTest::newRow("selection over the cap")
        << (QByteArray(R"({"host": "h", "project": "p", "conversation_id": ")") + QByteArray(20'000, 'c') + "\"}")
        << QByteArray() << "" << "" << true;
    QTest::newRow("selection with a repeated key")
        << QByteArray(R"({"host": "h", "host": "g", "project": "p"})") << QByteArray() << "" << "" << true;
    QTest::newRow("access over the cap")
        << QByteArray() << (QByteArray(R"({"full_access": false, "pad": ")") + QByteArray(20'000, 'x') + "\"}") << ""
        << "" << true;
    QTest::newRow("access with a repeated key")
        << QByteArray() << QByteArray(R"({"full_access": true, "full_access": false})") << "" << "" << true;
}

void PhoneStateTest::storedFilesSetTheStart()
{
    QFETCH(QByteArray, selection);
    QFETCH(QByteArray, access);
    QFETCH(QString, host);
    QFETCH(QString, project);
    QFETCH(bool, fullAccess);
    PhoneRig rig;
    // The relay stays silent about hosts, so nothing replaces the stored choice at once.
    rig.use(Json::array());
    if (!selection.isEmpty())
        writeFile(rig.rig.file(QStringLiteral("phone-selection.json")), selection);
    if (!access.isEmpty())
        writeFile(rig.rig.file(QStringLiteral("phone-access.json")), access);
    PhoneControlsState state(*rig.link);
    QCOMPARE(state.chosenHost.value_or(QString()), host);
    QCOMPARE(state.projectId.value_or(QString()), project);
    QCOMPARE(state.fullAccess, fullAccess);
    state.setFullAccess(!fullAccess);
    const Json stored = Json::parse(readFile(rig.rig.file(QStringLiteral("phone-access.json"))).toStdString());
    JSON_COMPARE(stored["full_access"], Json(!fullAccess));
}

void PhoneStateTest::selectionPublishedWithItsRevision()
{
    PhoneRig rig;
    Json current = readyView();
    current["conversation_id"] = "conv-1";
    current["selection_revision"] = 7;
    Json resolved = readyView();
    resolved["conversation_id"] = "conv-2";
    resolved["selected_id"] = "proj-2";
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/conversations/current", 200, current));
    routes.push_back(jsonRoute("GET", "/api/conversations/resolve\\?host_id=host-a&project_id=proj-2", 200, resolved));
    routes.push_back(jsonRoute("POST", "/api/conversations/conv-2/select", 200, Json::parse(R"({"selection_revision": 8})")));
    routes.push_back(jsonRoute("POST", "/api/commands", 200, Json::object()));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    QCOMPARE(state.chosenConversation, std::optional<QString>(QStringLiteral("conv-1")));
    QCOMPARE(state.knownRevision, std::optional<qint64>(7));
    awaitTask(state.chooseDirectory(QStringLiteral("proj-2")));
    PhoneRig::settle(state);
    const std::vector<Json> selects = rig.posts(QStringLiteral("/api/conversations/conv-2/select"));
    QCOMPARE(int(selects.size()), 1);
    JSON_COMPARE(selects[0]["expected_revision"], Json(7));
    QVERIFY(selects[0]["request_id"].get<std::string>().rfind("selection-", 0) == 0);
    const std::vector<Json> commands = rig.posts(QStringLiteral("/api/commands"));
    QCOMPARE(int(commands.size()), 1);
    JSON_COMPARE(commands[0]["action"], Json("select_project"));
    QCOMPARE(state.chosenConversation, std::optional<QString>(QStringLiteral("conv-2")));
    QVERIFY(!state.selecting);
}

void PhoneStateTest::retriesOfOneBodyKeepTheCommandId()
{
    PhoneRig rig;
    Json routes = Json::array();
    routes.push_back(jsonRoute("POST", "/api/commands", 503, detail("Сервер занят"), 2));
    routes.push_back(jsonRoute("POST", "/api/commands", 404, detail("Нет хоста"), 1));
    routes.push_back(jsonRoute("POST", "/api/commands", 200, Json::object()));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    state.setComposer(QStringLiteral("Собери проект"));
    awaitTask(state.send());
    QCOMPARE(state.error.value_or(QString()), QStringLiteral("Сервер занят"));
    awaitTask(state.send());
    awaitTask(state.send()); // 404: the id goes
    awaitTask(state.send());
    const std::vector<Json> posts = rig.posts(QStringLiteral("/api/commands"));
    QCOMPARE(int(posts.size()), 4);
    JSON_COMPARE(posts[0]["command_id"], posts[1]["command_id"]);
    JSON_COMPARE(posts[1]["command_id"], posts[2]["command_id"]);
    QVERIFY(posts[3]["command_id"] != posts[2]["command_id"]);
    QVERIFY(QRegularExpression(QStringLiteral("\\A[A-Za-z0-9_-]{32}\\z"))
                .match(QString::fromStdString(posts[0]["command_id"].get<std::string>()))
                .hasMatch());
    JSON_COMPARE(posts[3], (Json{{"command_id", posts[3]["command_id"]}, {"host_id", "host-a"}, {"project_id", "proj-1"},
                                 {"text", "Собери проект"}, {"full_access", true}}));
    QVERIFY(state.composer.isEmpty());
    QVERIFY(!state.commandId);
}

void PhoneStateTest::successDropsTheSentId()
{
    PhoneRig rig;
    Json routes = Json::array();
    Json slow = jsonRoute("POST", "/api/commands", 200, Json::object(), 1);
    slow["delay_ms"] = 400;
    routes.push_back(slow);
    routes.push_back(jsonRoute("POST", "/api/commands", 200, Json::object()));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    state.setComposer(QStringLiteral("Проверь тесты"));
    Outcome<bool> out;
    auto sending = captureVoid(state.send(), &out);
    QVERIFY(waitUntil([&] { return rig.relay.requests().contains(QStringLiteral("POST /api/commands")); }));
    // The owner edits while the send is on its way: the edit stays.
    state.setComposer(QStringLiteral("Проверь тесты!"));
    finish(out);
    QCOMPARE(state.composer, QStringLiteral("Проверь тесты!"));
    QVERIFY(!state.commandId);
    state.setComposer(QStringLiteral("Проверь тесты"));
    awaitTask(state.send());
    const std::vector<Json> posts = rig.posts(QStringLiteral("/api/commands"));
    QCOMPARE(int(posts.size()), 2);
    QVERIFY(posts[0]["command_id"] != posts[1]["command_id"]);
}

void PhoneStateTest::timedOutSendRepeatsItsId()
{
    PhoneRig rig;
    rig.link->setCallTimeouts(5'000, 5'000);
    Json routes = Json::array();
    Json stalled = jsonRoute("POST", "/api/commands", 200, Json::object(), 1);
    stalled["delay_ms"] = 600'000;
    routes.push_back(stalled);
    routes.push_back(jsonRoute("POST", "/api/commands", 200, Json::object()));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    state.setComposer(QStringLiteral("Собери проект"));
    Outcome<bool> out;
    auto sending = captureVoid(state.send(), &out);
    QVERIFY(waitUntil([&] { return rig.relay.requests().contains(QStringLiteral("POST /api/commands")); }));
    // The relay never answers: the request's limit passes on the link's clock.
    QDeadlineTimer deadline(20'000);
    while (!out.done && !deadline.hasExpired()) {
        rig.rig.clock.advance(1'000);
        QTest::qWait(20);
    }
    QVERIFY(out.done);
    QVERIFY(state.error.has_value());
    QVERIFY(state.commandId.has_value());
    QCOMPARE(state.composer, QStringLiteral("Собери проект"));
    awaitTask(state.send());
    QVERIFY2(!state.error, qPrintable(state.error.value_or(QString())));
    const std::vector<Json> posts = rig.posts(QStringLiteral("/api/commands"));
    QCOMPARE(int(posts.size()), 2);
    JSON_COMPARE(posts[1]["command_id"], posts[0]["command_id"]);
    QVERIFY(!state.commandId);
}

void PhoneStateTest::conversationRouteLeavesOutHostAndFolder()
{
    PhoneRig rig;
    Json current = readyView();
    current["conversation_id"] = "conv 1/x";
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/conversations/current", 200, current));
    routes.push_back(jsonRoute("GET", "/api/conversations/conv%201%2Fx", 200, current));
    routes.push_back(jsonRoute("POST", "/api/conversations/conv%201%2Fx/commands", 200, Json::object()));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    state.setFullAccess(false);
    state.setComposer(QStringLiteral("  Обнови зависимости \n"));
    awaitTask(state.send());
    QVERIFY2(!state.error, qPrintable(state.error.value_or(QString())));
    const std::vector<Json> posts = rig.posts(QStringLiteral("/api/conversations/conv%201%2Fx/commands"));
    QCOMPARE(int(posts.size()), 1);
    JSON_COMPARE(posts[0], (Json{{"command_id", posts[0]["command_id"]}, {"text", "Обнови зависимости"}, {"full_access", false}}));
}

void PhoneStateTest::followUpOfAnotherJobIsRefused()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    view["follow_up"] = Json::parse(R"({"job_id": "job-9", "project_id": "proj-1", "turn_id": "turn-1"})");
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, Json::parse(R"([{"id": "job-1", "host_id": "host-a",
        "project_id": "proj-1", "state": "running", "command_id": "c", "detail": ""}])")));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    state.setComposer(QStringLiteral("И ещё проверь стиль"));
    awaitTask(state.sendCurrentFollowUp());
    QCOMPARE(state.error.value_or(QString()), QStringLiteral("Исходная задача уже изменилась. Текст сохранён."));
    QCOMPARE(state.composer, QStringLiteral("И ещё проверь стиль"));
    QVERIFY(!rig.relay.requests().join(u'\n').contains(QStringLiteral("follow-up")));
}

void PhoneStateTest::sixthAttachmentIsRefused()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    int asked = 0;
    state.chooseFile = [&asked]() -> QCoro::Task<std::optional<quillon::FileChoice>> {
        ++asked;
        co_return std::nullopt;
    };
    for (int i = 0; i < 5; ++i)
        state.attached().push_back(Json{{"id", std::to_string(i)}, {"name", "f.png"}});
    awaitTask(state.attachFile());
    QCOMPARE(state.error.value_or(QString()), QStringLiteral("Можно прикрепить до 5 файлов к сообщению"));
    QCOMPARE(asked, 0);
    state.attached().pop_back();
    awaitTask(state.attachFile());
    QCOMPARE(asked, 1);
    QVERIFY(!state.uploading);
    QVERIFY(!state.error);
}

namespace {

Json questionMessage()
{
    return Json::parse(R"({"role": "assistant", "text": "Уточните", "itemId": "item-1",
        "questions": [{"title": "Какой порт?", "options": ["80", "8080"]}]})");
}

} // namespace

void PhoneStateTest::questionsOfAnEndedJobArePrepared()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    QString label;
    quillon::QuestionReplyForm::Submit submit;
    state.showQuestions = [&](Json, quillon::QuestionReplyForm::Submit s, QString, QString l) {
        submit = std::move(s);
        label = l;
    };
    state.setComposer(QStringLiteral("Старый текст"));
    awaitTask(state.answerMessageQuestions(questionMessage()));
    QCOMPARE(label, QStringLiteral("Подготовить ответ"));
    QVERIFY(submit);
    awaitTask(submit(Json{{"question-0", "8080"}}));
    QCOMPARE(state.composer, QStringLiteral("Старый текст\n\nКакой порт?\nОтвет: 8080"));
    QVERIFY(!rig.relay.requests().join(u'\n').contains(QStringLiteral("question-reply")));
}

void PhoneStateTest::questionsOfABusyHostAreRefused()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    view["requests"] = Json::parse(R"([{"id": "async:item-1", "method": "brennik/asyncQuestion", "job_id": "job-2"}])");
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, Json::parse(R"([{"id": "job-1", "host_id": "host-a",
        "project_id": "proj-1", "state": "running", "command_id": "c", "detail": ""}])")));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    bool shown = false;
    state.showQuestions = [&](Json, quillon::QuestionReplyForm::Submit, QString, QString) { shown = true; };
    awaitTask(state.answerMessageQuestions(questionMessage()));
    QVERIFY(!shown);
    QCOMPARE(state.error.value_or(QString()),
             QStringLiteral("Исходная задача вопроса уже изменилась. Дождитесь её завершения и ответьте сообщением."));
}

void PhoneStateTest::modelWithoutDefaultEffortPostsNull()
{
    PhoneRig rig;
    Json routes = Json::array();
    routes.push_back(jsonRoute("POST", "/api/commands", 200, Json::object()));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    Outcome<bool> out;
    auto changing = captureVoid(state.configureModel(QStringLiteral("gpt-x"), std::nullopt), &out);
    // A second choice while the first waits is ignored.
    awaitTask(state.configureModel(QStringLiteral("gpt-y"), QStringLiteral("high")));
    QDeadlineTimer deadline(30'000);
    while (!out.done && !deadline.hasExpired()) {
        QTest::qWait(20);
        rig.rig.clock.advance(200);
    }
    QVERIFY(out.done);
    const std::vector<Json> posts = rig.posts(QStringLiteral("/api/commands"));
    QCOMPARE(int(posts.size()), 1);
    JSON_COMPARE(posts[0]["action"], Json("set_model"));
    JSON_COMPARE(posts[0]["model"], Json("gpt-x"));
    JSON_COMPARE(posts[0]["effort"], Json(nullptr));
    QVERIFY(posts[0]["command_id"].get<std::string>().rfind("model-", 0) == 0);
    // No job result came: the change stays pending for the periodic refresh.
    QVERIFY(state.controlPending);
}

void PhoneStateTest::failedFolderSwitchShowsTheJobDetail()
{
    PhoneRig rig;
    Json routes = Json::array();
    routes.push_back(jsonRoute("POST", "/api/commands", 200, Json::object()));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    PhoneControlsState state(*rig.link);
    PhoneRig::settle(state);
    awaitTask(state.chooseDirectory(QStringLiteral("proj-2")));
    QVERIFY(state.controlPending);
    const QString command = *state.controlCommandId;
    Json jobs = Json::array();
    jobs.push_back(Json{{"id", "job-5"}, {"host_id", "host-a"}, {"project_id", "proj-2"}, {"state", "failed"},
                        {"command_id", command.toStdString()}, {"detail", ""}});
    Json next = Json::array();
    next.push_back(jsonRoute("GET", "/api/jobs", 200, jobs));
    for (const Json &r : routes)
        next.push_back(r);
    rig.use(next);
    PhoneRig::settle(state);
    QVERIFY(!state.controlPending);
    QCOMPARE(state.error.value_or(QString()), QStringLiteral("Не удалось открыть папку"));
}

ZELVORA_TEST(PhoneStateTest)
#include "state_test.moc"
