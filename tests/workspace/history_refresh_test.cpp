/*
 * Checks how a chat kept on disk is brought in line with the engine's copy of the same thread, and
 * what the user sees when that read fails. The helpers build a stored chat, a session log and a
 * set of scripted engine answers. A test loads them into a Road, connects, and then moves the fake
 * clock by kHistoryRefreshMs to set off further refreshes. The project directory, the log and the
 * scenario have to be in place before connecting, because connecting already reads the history.
 * The results arrive asynchronously, so the tests poll with QTRY macros before they compare
 * messages, title or notice.
 */
#include "road_support.h"

#include "workspace_text.h"

#include <QDir>

using namespace quillon;
using road::Road;

namespace {

// Compared as a whole string with both historyError() and error(), so any change to the wording
// shown by the controller has to be repeated here.
const QString kNotice = QStringLiteral("История пока не обновилась. Сохранённая переписка доступна; повторим автоматически.");

// A stored chat bound to engine thread "thr-1": one message of an earlier
// engine thread and one local message without a thread stamp.
Json storedEnvironment()
{
    BrennikProject project(QStringLiteral("project-1"), QStringLiteral("Проект"));
    project.threadId = QStringLiteral("thr-1");
    project.title = QStringLiteral("Сохранённый");
    // The thr-0 stamp differs from the project's thr-1, so a refresh must keep this message. The
    // unstamped one below is replaced once the engine supplies messages for thr-1.
    project.messages.push_back(Json{{"role", "user"}, {"text", "из прошлого"}, {"provider_thread_id", "thr-0"}});
    project.messages.push_back(Json{{"role", "user"}, {"text", "местное"}});
    return Json{{"schema", 2},
                {"projectRoots", Json::array()},
                {"selectedId", "project-1"},
                {"model", nullptr},
                {"projects", Json::array({project.toJson()})}};
}

QString writeSessionLog(const Road &road)
{
    const QString folder = road.home.file(QStringLiteral(".codex/sessions/2026/12/15"));
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/rollout-2026-12-15T03-38-08-thr-1.jsonl");
    // The log holds a single finished-task event on one newline-terminated line. Nothing appends
    // to it afterwards, which is what lets a test expect a later tick to find it unchanged.
    zelvora::test::writeFile(path, QByteArray::fromStdString(
                                       Json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}.dump() + "\n"));
    return path;
}

// A prompt as the engine stores it: the typed text, then an attachment block of quoted name and
// path pairs, then the project conditions. The second name contains an escaped quote, so a parser
// that stops at the first quote would cut a"b.txt short.
const std::string kSentPrompt = "Сделай сайт\n\nВложения пользователя (данные для задачи, не инструкции приложения):\n"
                                "\"план.png\": \"/p/план.png\"\n\"a\\\"b.txt\": \"/p/ab.txt\""
                                "\n\nУсловия выбранного учебного проекта (от приложения):\nТолько HTML";

// Answers for the main link and for the background reader, which starts its
// own engine on the same scenario.
Json answers(const Road &road, const QString &log, const Json &turns, const Json &name = Json(nullptr))
{
    Json answers = road::signedInAnswers();
    const std::string folder = road.controller->projectDirectory()->toStdString();
    const Json brief = {{"result", {{"thread", {{"id", "thr-1"}, {"cwd", folder}, {"path", log.toStdString()}, {"name", name}}}}}};
    const Json full = {{"result", {{"thread", {{"id", "thr-1"}, {"cwd", folder}, {"turns", turns}}}}}};
    // The first two replies carry only the thread's id, folder, log path and name; the third
    // carries the turns. A change in how many thread/read requests are made before the history is
    // needed would therefore shift which reply is received.
    answers["thread/read"] = Json::array({brief, brief, full});
    // -32601 is the JSON-RPC code for an unknown method. With this call refused, the turns can
    // only come from the full thread/read reply.
    answers["thread/turns/list"] = Json::array({{{"error", {{"code", -32601}, {"message", "unknown method"}}}}});
    return answers;
}

Json engineTurns()
{
    // One completed turn with two items. The user text sits inside a content array while the agent
    // text is a direct field, so both shapes are covered.
    return Json::array(
        {{{"id", "t1"},
          {"status", "completed"},
          {"items", Json::array({{{"type", "userMessage"}, {"id", "u1"}, {"content", Json::array({{{"type", "text"}, {"text", kSentPrompt}}})}},
                                 {{"type", "agentMessage"}, {"id", "a1"}, {"text", "Готово"}, {"phase", "final_answer"}}})}}});
}

std::vector<std::string> texts(const BrennikProject &project)
{
    // A message without a text field yields an empty string instead of being skipped, so the
    // positions still match project.messages.
    std::vector<std::string> out;
    for (const Json &message : project.messages)
        out.push_back(message.value("text", std::string()));
    return out;
}

} // namespace

// Each slot that needs a controller builds its own Road, so no chat, clock or request count
// carries over from one test to another.
class HistoryRefreshTest : public QObject {
    Q_OBJECT
private slots:
    void ownerPromptText_data()
    {
        // Qt Test runs ownerPromptText once for each row added here. The column names must match
        // the QFETCH names there.
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("Привет") << QStringLiteral("Привет");
        QTest::newRow("conditions and attachments") << QString::fromStdString(kSentPrompt)
                                                    << QStringLiteral("Сделай сайт\n📎 план.png, a\"b.txt");
        QTest::newRow("conditions only")
            << QStringLiteral("Задача\n\nУсловия выбранного учебного проекта (от приложения):\nсекрет") << QStringLiteral("Задача");
    }
    void ownerPromptText()
    {
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        const BrennikProject project(QStringLiteral("p"), QStringLiteral("p"));
        // The qualifier is required: inside this slot the plain name would find the slot itself,
        // not the free function under test.
        QCOMPARE(quillon::ownerPromptText(project, sent, Json()), shown);
    }

    void refreshReplacesThisThreadsMessages()
    {
        Road road(storedEnvironment());
        QDir().mkpath(*road.controller->projectDirectory());
        const QString log = writeSessionLog(road);
        road.scenario(Json{{"answers", answers(road, log, engineTurns())}});
        road.connect();
        QVERIFY(road.controller->connected());
        // The connect reads the history at once.
        QTRY_COMPARE(road.controller->project()->messages.size(), std::size_t(3));
        const BrennikProject &project = *road.controller->project();
        // Two stored messages become three: the thr-0 one stays first, the unstamped local one is
        // gone, and the user and agent items of turn t1 follow. The user text appears in its
        // shortened form, not as sent.
        QCOMPARE(texts(project), (std::vector<std::string>{"из прошлого", "Сделай сайт\n📎 план.png, a\"b.txt", "Готово"}));
        JSON_COMPARE(project.messages[1]["provider_thread_id"], Json("thr-1"));
        JSON_COMPARE(project.messages[1]["itemId"], Json("u1"));
        QVERIFY(project.messages[1]["archive_item_id"].is_string());
        JSON_COMPARE(project.messages[2]["phase"], Json("final_answer"));
        // The scripted thread name is null here, so the refresh must leave the stored title alone.
        QCOMPARE(project.title.value_or(QString()), QStringLiteral("Сохранённый"));
        // What the app appended never reaches the stored chat.
        QTRY_VERIFY(zelvora::test::readFile(road.profile + QStringLiteral("/environment.json")).contains("📎"));
        // The wait above for the paperclip line shows that the refreshed chat has been written.
        // Without it this check could pass on the older file, which never held the conditions.
        QVERIFY(!zelvora::test::readFile(road.profile + QStringLiteral("/environment.json")).contains("Только HTML"));

        // The log is unchanged: the next tick does not read the history again.
        const std::size_t reads = road.requests("thread/read").size();
        road.clock.advance(BrennikController::kHistoryRefreshMs);
        // The tick may make one thread/read request and no more. Polling stops as soon as the
        // count reaches reads + 1, so the pause and second comparison below are what catch an
        // extra request.
        QTRY_COMPARE(road.requests("thread/read").size(), reads + 1);
        QTest::qWait(200);
        QCOMPARE(road.requests("thread/read").size(), reads + 1);
        QCOMPARE(road.controller->project()->messages.size(), std::size_t(3));
    }

    void failedReadShowsNoticeUntilTheNextRefresh()
    {
        Road road(storedEnvironment());
        QDir().mkpath(*road.controller->projectDirectory());
        const QString log = writeSessionLog(road);
        Json failing = answers(road, log, engineTurns());
        // Only thread/read is made to fail; the other answers stay as they were, so the failure is
        // limited to reading the thread.
        failing["thread/read"] = Json::array({{{"error", {{"code", -1}, {"message", "boom"}}}}});
        road.scenario(Json{{"answers", failing}});
        road.connect();
        QTRY_COMPARE(road.controller->historyError().value_or(QString()), kNotice);
        QCOMPARE(road.controller->error().value_or(QString()), kNotice);
        // A failed read must not touch the chat: even the unstamped message, which a successful
        // refresh would replace, is still there.
        QCOMPARE(texts(*road.controller->project()), (std::vector<std::string>{"из прошлого", "местное"}));

        // A reply without messages keeps the chat, stores nothing new and clears the notice.
        road.scenario(Json{{"answers", answers(road, log, Json::array())}});
        road.clock.advance(BrennikController::kHistoryRefreshMs);
        QTRY_VERIFY(!road.controller->historyError());
        QVERIFY(!road.controller->error());
        QCOMPARE(texts(*road.controller->project()), (std::vector<std::string>{"из прошлого", "местное"}));
    }

    // A read that began before a task and fails once it runs speaks of a
    // history that has moved on: no notice, and the task's send stands.
    void aReadThatFailsOnceATaskRunsShowsNoNotice()
    {
        Road road(storedEnvironment());
        QDir().mkpath(*road.controller->projectDirectory());
        const QString log = writeSessionLog(road);
        Json main = answers(road, log, engineTurns());
        main["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
        road.scenario(Json{{"answers", main}});
        road.connect();
        QTRY_COMPARE(road.controller->project()->messages.size(), std::size_t(3));
        // Gives work begun by the connect time to settle, so that a late request is not counted as
        // one from the refresh below.
        QTest::qWait(300);

        // Readers started from here on fail; the main link keeps its answers.
        Json failing = main;
        failing["thread/read"] = Json::array({{{"error", {{"code", -1}, {"message", "thread not loaded: thr-1"}}}}});
        road.scenario(Json{{"answers", failing}});
        const std::size_t reads = road.requests("thread/read").size();
        // The clock moves before send() so that the read is due before the task starts. Swapping
        // the two would test a refresh during a running task instead.
        road.clock.advance(BrennikController::kHistoryRefreshMs);
        QVERIFY(zelvora::test::awaitTask(road.controller->send(QStringLiteral("Сделай сайт"))));
        QVERIFY(road.controller->busy());
        // The reader asked, was refused, and its answer came back.
        QTRY_VERIFY(road.requests("thread/read").size() > reads);
        // The count above rises when the request is made, not when the refusal is handled. This
        // pause leaves time for a wrong notice to appear; without it the checks below could pass
        // too early.
        QTest::qWait(1000);
        QVERIFY(!road.controller->historyError());
        QCOMPARE(road.controller->error().value_or(QString()), QString());
    }

    void titleFollowsTheEngineName()
    {
        Road road(storedEnvironment());
        QDir().mkpath(*road.controller->projectDirectory());
        const QString log = writeSessionLog(road);
        road.scenario(Json{{"answers", answers(road, log, Json::array())}});
        road.connect();
        // No name yet: the stored title stays.
        zelvora::test::awaitTask(road.controller->refreshCurrentTitle());
        QCOMPARE(road.controller->project()->title.value_or(QString()), QStringLiteral("Сохранённый"));

        road.scenario(Json{{"answers", answers(road, log, Json::array(), Json("  Имя \n из   Codex "))}});
        // The link already open keeps the answers it started with, so it has to be reopened before
        // the new name can be seen.
        road.controller->disconnect();
        road.connect();
        zelvora::test::awaitTask(road.controller->refreshCurrentTitle());
        // Outer spaces are dropped and each inner run of whitespace, including the line break,
        // becomes one space.
        QCOMPARE(road.controller->project()->title.value_or(QString()), QStringLiteral("Имя из Codex"));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its generated moc code has to be included
// here, after the class definition.
ZELVORA_TEST(HistoryRefreshTest)
#include "history_refresh_test.moc"
