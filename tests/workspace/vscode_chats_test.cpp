/*
 * Covers how the controller takes over chats that began in VS Code. _requireVscodeIdle has to find
 * proof that the source thread has finished, from session logs written here under the temporary
 * home and from the turns passed in. The catalog test scripts the engine's thread/list pages and
 * checks the merged list once the controller is connected. The last test shows that continuing a
 * chat is refused while no engine is connected.
 */
#include "road_support.h"

#include <QDir>

using namespace quillon;
using road::Road;

#include "json_metatype.h"

namespace {

std::string taskEvent(const std::string &type)
{
    // The line break ends the record, so events can be appended to one another and the log keeps
    // one JSON object per line.
    return Json{{"type", "event_msg"}, {"payload", {{"type", type}}}}.dump() + "\n";
}

void writeLog(const Road &road, const QString &day, const QString &threadId, const std::string &content)
{
    // The day changes the folder alone, since the time in the file name is fixed. Logs of one
    // thread therefore need different days, or the second would overwrite the first.
    const QString folder = road.home.file(QStringLiteral(".codex/sessions/2026/12/") + day);
    QDir().mkpath(folder);
    zelvora::test::writeFile(folder + QStringLiteral("/rollout-2026-12-15T03-38-08-") + threadId + QStringLiteral(".jsonl"),
                             QByteArray::fromStdString(content));
}

// Handles plain calls that throw, whereas road::failureOf runs tasks. An exception other than
// UserError passes through and is not turned into a text.
QString failureOf(const std::function<void()> &check)
{
    try {
        check();
    } catch (const UserError &error) {
        return error.text();
    }
    return QString();
}

} // namespace

class VscodeChatsTest : public QObject {
    Q_OBJECT
private slots:
    void idleProof_data()
    {
        QTest::addColumn<QStringList>("logs");
        QTest::addColumn<Json>("turns");
        QTest::addColumn<QString>("failure");
        const Json finished = Json::array({{{"id", "t1"}, {"status", "completed"}}});
        const QString unproven = QStringLiteral("У исходного чата нет подтверждённого завершения задачи");
        QTest::newRow("completed") << QStringList{QStringLiteral("task_started task_complete")} << finished << QString();
        // An aborted turn ends the task as well as a completed one does, and the log is proof
        // enough without a list of turns.
        QTest::newRow("aborted") << QStringList{QStringLiteral("task_started turn_aborted")} << Json::array() << QString();
        // The last event decides. A start after the completion means work may be running, even
        // though the turns say completed.
        QTest::newRow("started last") << QStringList{QStringLiteral("task_complete task_started")} << finished << unproven;
        // When the log has no task events, the finished turns serve as proof instead; the next row
        // shows that without them the check fails.
        QTest::newRow("no events, finished turns") << QStringList{QStringLiteral("")} << finished << QString();
        QTest::newRow("no events, no turns") << QStringList{QStringLiteral("")} << Json::array() << unproven;
        // Both logs end in completion, yet the chat is refused, because two sessions with one
        // thread id leave the source unclear.
        QTest::newRow("two logs") << QStringList{QStringLiteral("task_complete"), QStringLiteral("task_complete")} << finished
                                  << QStringLiteral("Найдены две исходные сессии");
        QTest::newRow("no log") << QStringList{} << finished
                                << QStringLiteral("Исходная сессия недоступна; новый чат вместо неё не создаётся");
    }
    void idleProof()
    {
        QFETCH(QStringList, logs);
        QFETCH(Json, turns);
        QFETCH(QString, failure);
        Road road;
        // Made even when there are no logs, so that the no log row tests a missing session file
        // and not a missing folder.
        QDir().mkpath(road.home.file(QStringLiteral(".codex/sessions")));
        int day = 15;
        for (const QString &events : logs) {
            std::string content;
            // Splitting an empty string would otherwise give one empty part and write an event
            // with an empty type, and the no events rows would not be empty.
            for (const QString &type : events.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                content += taskEvent(type.toStdString());
            writeLog(road, QString::number(day++), QStringLiteral("thr-7"), content);
        }
        const Json thread = {{"id", "thr-7"}, {"status", {{"type", "idle"}}}, {"turns", turns}};
        QCOMPARE(failureOf([&] { road.controller->_requireVscodeIdle(thread); }), failure);
    }

    void busyOrServiceChatsAreRefused()
    {
        Road road;
        // No log is written here, yet the text is about the running task, so the status is judged
        // before the logs are searched.
        QCOMPARE(failureOf([&] { road.controller->_requireVscodeIdle(Json{{"id", "x"}, {"status", {{"type", "active"}}}}); }),
                 QStringLiteral("Этот чат выполняет задачу в другом окне. Дождитесь завершения"));
        QCOMPARE(failureOf([&] { road.controller->_requireVscodeIdle(Json{{"id", "x"}, {"canAcceptDirectInput", false}}); }),
                 QStringLiteral("Этот служебный чат не принимает прямые поручения"));
        // With neither a status nor an input flag to refuse it, the thread gets as far as the
        // session lookup. The text differs from the one idleProof expects when the sessions folder
        // exists without a log.
        QCOMPARE(failureOf([&] { road.controller->_requireVscodeIdle(Json{{"id", "x"}}); }),
                 QStringLiteral("Не удалось проверить исходную сессию Codex"));
    }

    void catalogListsEachThreadOnce()
    {
        Road road;
        const QString folder = road.home.file(QStringLiteral("work"));
        QDir().mkpath(folder);
        QCOMPARE(road::failureOf(road.controller->addProjectRoot(folder)), QString());
        // Uses the resolved path, because addProjectRoot stores the root in that form and v1 must
        // fall inside it.
        const std::string inside = QFileInfo(folder).canonicalFilePath().toStdString();
        Json answers = road::signedInAnswers();
        const Json active = {{"id", "v1"}, {"cwd", inside}, {"name", nullptr}, {"preview", "Сделай сайт"}, {"updatedAt", 1765000000}};
        const Json second = {{"id", "v2"}, {"preview", "Без папки"}};
        // Three answers for three requests: the first page with cursor c1, the last page, then the
        // archived list. v1 comes back in the archived list, so four entries must merge into three
        // chats, and v1 keeps archived false from its first appearance.
        answers["thread/list"] = Json::array(
            {{{"result", {{"data", Json::array({active})}, {"nextCursor", "c1"}}}},
             {{"result", {{"data", Json::array({second})}}}},
             {{"result", {{"data", Json::array({active, {{"id", "v3"}, {"cwd", "/elsewhere"}, {"preview", std::string(130, 'a')}}})}}}}});
        road.scenario(Json{{"answers", answers}});
        road.connect();
        // The list may still be loading when connect returns, so the check runs the event loop
        // until the size fits or the wait times out.
        QTRY_COMPARE(road.controller->vscodeChats().size(), std::size_t(3));
        const std::vector<Json> &chats = road.controller->vscodeChats();
        JSON_COMPARE(chats[0]["id"], Json("v1"));
        JSON_COMPARE(chats[0]["archived"], Json(false));
        JSON_COMPARE(chats[0]["can_continue"], Json(true));
        // The name is null in the reply, so the preview stands in for it.
        JSON_COMPARE(chats[0]["name"], Json("Сделай сайт"));
        JSON_COMPARE(chats[0]["project_id"], Json(BrennikController::vscodeProjectId(QStringLiteral("v1")).toStdString()));
        QCOMPARE(chats[0]["project_id"].get<std::string>().size(), std::size_t(71));
        JSON_COMPARE(chats[1]["directory"], Json(""));
        // v2 came without a folder and v3 lies outside the connected root. Neither can be
        // continued, but both stay in the list.
        JSON_COMPARE(chats[1]["can_continue"], Json(false));
        JSON_COMPARE(chats[2]["archived"], Json(true));
        JSON_COMPARE(chats[2]["can_continue"], Json(false));
        // The preview of 130 letters is cut to 120. The size counts bytes, which equals characters
        // here because the text is plain ASCII.
        QCOMPARE(chats[2]["name"].get<std::string>().size(), std::size_t(120));
        QVERIFY(!road.controller->vscodeError());
        QVERIFY(road.controller->vscodeCheckedAt());
        // The requests are kept in the order sent, so the indexes follow the paging: first page,
        // page after the cursor, archived list.
        const auto lists = road.requests("thread/list");
        JSON_COMPARE(lists.at(1)["params"]["cursor"], Json("c1"));
        JSON_COMPARE(lists.at(2)["params"]["archived"], Json(true));
        JSON_COMPARE(lists.at(0)["params"]["sourceKinds"], Json::array({"vscode"}));
    }

    void continuingNeedsAnIdleEngine()
    {
        Road road;
        // Neither scenario nor connect has been called, so the refusal comes before the chat id
        // matters.
        QCOMPARE(road::failureOf(road.controller->continueVscodeChat(QStringLiteral("v1"))),
                 QStringLiteral("Сначала подключите свободного помощника и завершите текущую задачу"));
    }
};

ZELVORA_TEST(VscodeChatsTest)
#include "vscode_chats_test.moc"
