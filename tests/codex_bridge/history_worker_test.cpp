/*
 * Runs the thread reader and the catalog reader against a scripted engine and checks what they
 * return, refuse and send. A thread test first writes a log into the temporary home, then builds
 * the engine's answers around that log's path, and only then sets the scenario and reads. The
 * answers supply turns and items, while the log on disk decides whether the last turn is still
 * running and which revision the record carries. The requests recorded by the run show afterwards
 * which steps the reader took or skipped.
 */
#include "codex_history.h"
#include "engine_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <cerrno>
#include <cstring>

using namespace zelvora::test;
using quillon::Json;

namespace {

// This id goes both into the answers of the engine and into the log's file name. The path rules
// compare the two, so a test that changes one of them must expect a refusal.
const std::string kThread = "01a277c7-6db4-7583-bbde-2001a3af8da7";

// Builds one line of the log. The newline at the end lets callers join events with + and still
// have one JSON value per line.
std::string taskEvent(const std::string &type)
{
    return Json{{"timestamp", "2026-12-15T03:38:10Z"}, {"type", "event_msg"}, {"payload", {{"type", type}}}}.dump() + "\n";
}

// A log in the engine's profile (HOME/.codex of the test) with the given events.
QString writeLog(const TempHome &home, const QString &subfolder, const std::string &content)
{
    // The subfolder is "sessions" or "archived_sessions" in these tests; both are accepted places
    // for a log, while the profile root is not.
    const QString folder = home.file(QStringLiteral(".codex/") + subfolder + QStringLiteral("/2026/12/15"));
    QDir().mkpath(folder);
    // The thread id must stay in the file name: the "other-name" row below shows that a log
    // without it is refused.
    const QString path = folder + QStringLiteral("/rollout-2026-12-15T03-38-08-") + QString::fromStdString(kThread) + QStringLiteral(".jsonl");
    writeFile(path, QByteArray::fromStdString(content));
    return path;
}

// The map reports the thread as idle, whatever the log says, so a running turn in a result can
// only come from the log. With turns it also holds an image part and a command item, which the
// visible thread must drop.
Json threadMap(const QString &logPath, bool withTurns = false)
{
    Json thread = {{"id", kThread}, {"cwd", "/work/project"}, {"path", logPath.toStdString()}, {"status", {{"type", "idle"}}}, {"source", "vscode"}};
    if (withTurns) {
        thread["turns"] = Json::array(
            {{{"id", "t1"},
              {"status", "completed"},
              {"items", Json::array({{{"type", "userMessage"}, {"id", "u1"}, {"content", Json::array({{{"type", "text"}, {"text", "Сделай"}, {"text_elements", Json::array()}}, {{"type", "image"}, {"url", "x"}}})}},
                                     {{"type", "commandExecution"}, {"id", "c1"}}})}}});
    }
    return thread;
}

// Answers for a paged read of two turns with one item each. Both turns are listed as completed, so
// an "inProgress" in the result is the reader's own correction. Each method maps to a list of
// answers, which lets a test replace one method's list and keep the rest.
Json pagedAnswers(const QString &logPath)
{
    return Json{
        {"initialize", Json::array({{{"result", Json::object()}}})},
        {"thread/read", Json::array({{{"result", {{"thread", threadMap(logPath)}}}}})},
        {"thread/turns/list",
         Json::array({{{"result", {{"data", Json::array({{{"id", "t1"}, {"status", "completed"}}, {{"id", "t2"}, {"status", "completed"}}})}, {"nextCursor", nullptr}}}}})},
        {"thread/items/list",
         Json::array({{{"result",
                        {{"data",
                          Json::array({{{"turnId", "t1"}, {"item", {{"type", "userMessage"}, {"id", "u1"}, {"content", Json::array({{{"type", "text"}, {"text", "Сделай"}, {"text_elements", Json::array()}}})}}}},
                                       {{"turnId", "t2"}, {"item", {{"type", "agentMessage"}, {"id", "a1"}, {"text", "Делаю"}, {"phase", "commentary"}}}}})},
                         {"nextCursor", nullptr}}}}})}};
}

// A null next marks the last page of a listing; a string makes the reader ask again with that
// cursor.
Json listPage(Json data, Json next)
{
    Json result = {{"data", std::move(data)}, {"nextCursor", std::move(next)}};
    return Json{{"result", std::move(result)}};
}

// Without a previous revision the reader does the whole read; with one it may answer that nothing
// changed. Failures leave here as exceptions, which readFailure turns into text.
Json readThread(const FakeEngineRun &run, std::optional<QString> previous = std::nullopt)
{
    return awaitTask(quillon::readNativeVisibleThread(run.engine(), run.folder(), QString::fromStdString(kThread), previous));
}

// Only UserError is caught, so an exception of another kind still breaks the test. The fixed text
// at the end makes a read that wrongly succeeds differ from each expected message.
QString readFailure(const FakeEngineRun &run)
{
    try {
        readThread(run);
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return QStringLiteral("no failure");
}

// A recorded line without a method yields null here, which equals no method name, so such lines
// are not counted. The comparison's bool adds 0 or 1.
int requestsOf(const FakeEngineRun &run, const std::string &method)
{
    int n = 0;
    for (const QString &line : run.recorded())
        n += Json::parse(line.toStdString()).value("method", Json()) == Json(method);
    return n;
}

} // namespace

// Qt Test pairs a slot with the slot of the same name plus "_data" and runs it once per row, so
// those names must change together.
class HistoryWorkerTest : public QObject {
    Q_OBJECT
private slots:
    void readsVisibleThreadWithRevision();
    void unchangedRevisionSkipsTheRead();
    void growingLogGivesNoRevision();
    void fallbackToFullRead();
    void logPathRules_data();
    void logPathRules();
    void fileSystemFailuresPassThrough_data();
    void fileSystemFailuresPassThrough();
    void catalogListsActiveThenArchived();
    void catalogRefusesRepeatedCursor();
};

// Covers the full path: listings, the log's last event, the revision and the trimming of items.
void HistoryWorkerTest::readsVisibleThreadWithRevision()
{
    FakeEngineRun run;
    const TempHome &home = run.home();
    // The middle event closes the first task and the third opens another, so only a reader that
    // goes by the last event sees the thread as running.
    const QString log = writeLog(home, QStringLiteral("sessions"), taskEvent("task_started") + taskEvent("task_complete") + taskEvent("task_started"));
    run.setScenario(Json{{"answers", pagedAnswers(log)}});
    const Json record = readThread(run);
    JSON_COMPARE(record["id"], Json(kThread));
    JSON_COMPARE(record["cwd"], Json("/work/project"));
    QVERIFY(record.contains("history_revision"));
    const QString revision = QString::fromStdString(record["history_revision"].get<std::string>());
    // The revision starts with the canonical path, then the size in bytes, then further parts that
    // are not fixed here. The canonical form matters where the temporary folder is itself reached
    // through a link.
    QVERIFY(revision.startsWith(QFileInfo(log).canonicalFilePath() + QStringLiteral(":") + QString::number(QFileInfo(log).size()) + QStringLiteral(":")));
    // The log's last task event is "task_started": the last turn is still running.
    JSON_COMPARE(record["turns"][0]["status"], Json("completed"));
    // The engine answered "completed" for t2, but the open task in the log overrides that. The
    // correction touches the last turn only: t1 keeps its status.
    JSON_COMPARE(record["turns"][1]["status"], Json("inProgress"));
    // The engine's text part also had "text_elements"; the visible copy keeps only the type and
    // the text.
    JSON_COMPARE(record["turns"][0]["items"][0],
                 (Json{{"id", "u1"}, {"type", "userMessage"}, {"content", Json::array({{{"type", "text"}, {"text", "Сделай"}}})}}));
    JSON_COMPARE(record["turns"][1]["items"][0], (Json{{"id", "a1"}, {"type", "agentMessage"}, {"text", "Делаю"}, {"phase", "commentary"}}));
    // The reader's link declares the experimental interface.
    QVERIFY(run.recorded().at(0).contains(QStringLiteral("\"capabilities\":{\"experimentalApi\":true}")));
}

// A caller that passes back the revision it holds gets a short answer with no turns, and the
// costly listings are not sent.
void HistoryWorkerTest::unchangedRevisionSkipsTheRead()
{
    FakeEngineRun run;
    const TempHome &home = run.home();
    const QString log = writeLog(home, QStringLiteral("sessions"), taskEvent("task_complete"));
    run.setScenario(Json{{"answers", pagedAnswers(log)}});
    const Json first = readThread(run);
    // Taken between the two reads, because the count also covers the listing sent by the first
    // one. Equal counts later mean that the second read sent none.
    const int listingsBefore = requestsOf(run, "thread/turns/list");
    const Json again = readThread(run, QString::fromStdString(first["history_revision"].get<std::string>()));
    // The short record still names the thread and its folder, so it took a thread/read to make,
    // but it holds neither turns nor a revision.
    JSON_COMPARE(again, (Json{{"id", kThread}, {"cwd", "/work/project"}, {"unchanged", true}}));
    QCOMPARE(requestsOf(run, "thread/turns/list"), listingsBefore);
}

// A revision must describe the same log state as the turns beside it. If the log grows during the
// read, the record comes without one, and a later read has nothing to be compared with.
void HistoryWorkerTest::growingLogGivesNoRevision()
{
    FakeEngineRun run;
    const TempHome &home = run.home();
    const QString log = writeLog(home, QStringLiteral("sessions"), taskEvent("task_complete"));
    // The script waits for the item request before it appends. This places the change after the
    // read has begun and before it can end, with no reliance on timing.
    Json scenario = {{"answers", pagedAnswers(log)},
                     {"script", Json::array({{{"await", "thread/items/list"}},
                                             {{"append", {{"path", log.toStdString()}, {"text", taskEvent("task_started")}}}}})}};
    // The engine appends to its log before it answers the item listing.
    scenario["answers"]["thread/items/list"] = Json::array({{{"none", true}}});
    // The answer is written by the script after the append; "$id" stands for the id of the awaited
    // request, without which the reader could not match the answer.
    scenario["script"].push_back({{"write", {{"id", "$id"}, {"result", {{"data", Json::array()}, {"nextCursor", nullptr}}}}}});
    run.setScenario(scenario);
    const Json record = readThread(run);
    QVERIFY(!record.contains("history_revision"));
    // The log ended with "task_complete" when the read began, so this status proves that the log
    // was looked at again after the append.
    JSON_COMPARE(record["turns"][1]["status"], Json("inProgress"));
}

// When the engine does not know the paged listing, the reader asks for the thread with its turns
// in one answer. The log lies in the archive folder here, which must be as good as the active one.
void HistoryWorkerTest::fallbackToFullRead()
{
    FakeEngineRun run;
    const TempHome &home = run.home();
    const QString log = writeLog(home, QStringLiteral("archived_sessions"), taskEvent("task_complete"));
    Json answers = pagedAnswers(log);
    // The answers are used in order: two light ones without turns, then the full one. A reader
    // that asked once less would get a map without turns.
    answers["thread/read"] = Json::array({{{"result", {{"thread", threadMap(log)}}}},
                                          {{"result", {{"thread", threadMap(log)}}}},
                                          {{"result", {{"thread", threadMap(log, true)}}}}});
    answers["thread/turns/list"] = Json::array({{{"error", {{"code", -32601}, {"message", "Method not found"}}}}});
    run.setScenario(Json{{"answers", answers}});
    const Json record = readThread(run);
    QCOMPARE(record["turns"].size(), std::size_t(1));
    // The full answer goes through the same trimming as the pages: the command item, the image
    // part and "text_elements" are gone.
    JSON_COMPARE(record["turns"][0]["items"],
                 Json::array({{{"id", "u1"}, {"type", "userMessage"}, {"content", Json::array({{{"type", "text"}, {"text", "Сделай"}}})}}}));
    QCOMPARE(requestsOf(run, "thread/read"), 3);
    // Index 5 comes after two opening lines, two light reads and the refused listing.
    QVERIFY(run.recorded().at(5).contains(QStringLiteral("\"includeTurns\":true")));
}

// Two messages cover four path layouts: a link or a wrong name makes the log unavailable, a wrong
// place puts it outside the profile. The last two rows leave the file alone and change the
// engine's answers instead.
void HistoryWorkerTest::logPathRules_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("failure");
    QTest::newRow("log through a link") << "link" << "Исходный журнал истории недоступен";
    QTest::newRow("log of another thread") << "other-name" << "Исходный журнал истории недоступен";
    QTest::newRow("log outside the profile") << "outside" << "Исходный журнал вне профиля Codex";
    QTest::newRow("log in the profile root") << "root" << "Исходный журнал вне профиля Codex";
    QTest::newRow("other thread read") << "other-thread" << "Изменился исходный разговор";
    QTest::newRow("paged folder differs") << "cwd" << "Изменился источник страниц истории";
}

void HistoryWorkerTest::logPathRules()
{
    QFETCH(QString, layout);
    QFETCH(QString, failure);
    FakeEngineRun run;
    const TempHome &home = run.home();
    QString log = writeLog(home, QStringLiteral("sessions"), taskEvent("task_complete"));
    Json answers;
    // The link lies under "sessions", has the thread id in its name and leads to a good log, so it
    // is refused for being a link and not for its name or place.
    if (layout == QLatin1String("link")) {
        const QString link = home.file(QStringLiteral(".codex/sessions/") + QString::fromStdString(kThread) + QStringLiteral(".jsonl"));
        QFile::link(log, link);
        log = link;
    } else if (layout == QLatin1String("other-name")) {
        // Only the name changes; the folder stays valid, which separates this row from the two
        // about the place.
        const QString renamed = QFileInfo(log).absolutePath() + QStringLiteral("/rollout-other.jsonl");
        QFile::rename(log, renamed);
        log = renamed;
    } else if (layout == QLatin1String("outside")) {
        QDir().mkpath(home.file(QStringLiteral("elsewhere")));
        // The id stays in the name, so the place alone is at fault. The same holds for the next
        // layout.
        const QString moved = home.file(QStringLiteral("elsewhere/") + QString::fromStdString(kThread) + QStringLiteral(".jsonl"));
        QFile::rename(log, moved);
        log = moved;
    } else if (layout == QLatin1String("root")) {
        // This path is inside the profile but in neither of the two log folders; being somewhere
        // below .codex is not enough.
        const QString moved = home.file(QStringLiteral(".codex/") + QString::fromStdString(kThread) + QStringLiteral(".jsonl"));
        QFile::rename(log, moved);
        log = moved;
    }
    // The answers hold the log's path, so they can be built only after the branches above have
    // settled where it is.
    answers = pagedAnswers(log);
    if (layout == QLatin1String("other-thread")) {
        Json thread = threadMap(log);
        thread["id"] = "01a277c7-0000-0000-0000-000000000000";
        answers["thread/read"] = Json::array({{{"result", {{"thread", thread}}}}});
    } else if (layout == QLatin1String("cwd")) {
        Json thread = threadMap(log);
        Json second = thread;
        second["cwd"] = "/work/other";
        answers["thread/read"] = Json::array({{{"result", {{"thread", thread}}}}, {{"result", {{"thread", second}}}}});
    }
    run.setScenario(Json{{"answers", answers}});
    // For "cwd": the paged reader takes the folder from its own thread/read,
    // so a second, different answer of the engine is what the check catches.
    QCOMPARE(readFailure(run), failure);
}

// These failures keep the system's own reason instead of one of the fixed messages about the log.
void HistoryWorkerTest::fileSystemFailuresPassThrough_data()
{
    QTest::addColumn<bool>("profileGone");
    QTest::newRow("log removed") << false;
    QTest::newRow("engine profile folder removed") << true;
}

void HistoryWorkerTest::fileSystemFailuresPassThrough()
{
    QFETCH(bool, profileGone);
    FakeEngineRun run;
    const TempHome &home = run.home();
    const QString log = writeLog(home, QStringLiteral("sessions"), taskEvent("task_complete"));
    run.setScenario(Json{{"answers", pagedAnswers(log)}});
    const QString profile = home.file(QStringLiteral(".codex"));
    // Removal comes after the scenario is set, so the engine still names a path that no longer
    // exists. QVERIFY stops the test if nothing was removed, since the read would then succeed.
    QVERIFY(profileGone ? QDir(profile).removeRecursively() : QFile::remove(log));
    // The system's refusal in Russian words, naming what is missing.
    const QString missing = profileGone ? profile : log;
    QCOMPARE(readFailure(run), missing + QStringLiteral(": ") + QStringLiteral("файл или папка не найдены"));
}

// The catalog joins the active listing and the archived one, in that order, and reduces each entry
// to a fixed set of fields.
void HistoryWorkerTest::catalogListsActiveThenArchived()
{
    FakeEngineRun run;
    // This entry has a field the catalog does not keep, and a null name, which must stay null and
    // not become a text.
    const Json active1 = {{"id", "a1"}, {"cwd", "/work/p"}, {"name", nullptr}, {"preview", "первый"}, {"updatedAt", 10}, {"extra", true}};
    // The folder lies below the excluded one, so this entry must not appear.
    const Json excluded = {{"id", "x1"}, {"cwd", "/opt/zelvora/practice/sub"}, {"name", "n"}, {"preview", "p"}, {"updatedAt", 11}};
    // Its folder starts with the same letters as the excluded one but is not inside it, which a
    // plain prefix test would get wrong. The numeric preview comes out as the text "5", the absent
    // name as null.
    const Json sibling = {{"id", "s1"}, {"cwd", "/opt/zelvora/practice-other"}, {"preview", 5}, {"updatedAt", 12}};
    // The same id as the first entry, met again among the archived ones. The active entry wins, so
    // "archived copy" must not show up.
    const Json both = {{"id", "a1"}, {"cwd", "/work/p"}, {"name", "archived copy"}, {"updatedAt", 9}};
    // Without a folder and a preview the entry is still kept, with empty texts for both.
    const Json archived = {{"id", "r1"}, {"name", "старый"}, {"updatedAt", 1}};
    // Pages one and two are the active listing, three and four the archived one. The cursor "p2"
    // occurs in both, so used cursors may be remembered only within one listing. The bare 7 is
    // passed over, and a page without "nextCursor" ends its listing.
    Json answers = {{"initialize", Json::array({{{"result", Json::object()}}})},
                    {"thread/list", Json::array({listPage(Json::array({active1, excluded}), "p2"),
                                                 listPage(Json::array({sibling, 7}), nullptr),
                                                 listPage(Json::array({both, archived}), "p2"),
                                                 Json{{"result", {{"data", Json::array()}}}}})}};
    run.setScenario(Json{{"answers", answers}});
    const Json catalog = awaitTask(quillon::readNativeHistoryCatalog(run.engine(), run.folder(), QStringLiteral("/opt/zelvora/practice")));
    JSON_COMPARE(catalog, Json::array({{{"id", "a1"}, {"cwd", "/work/p"}, {"name", nullptr}, {"preview", "первый"}, {"updatedAt", 10}, {"_archived", false}},
                                       {{"id", "s1"}, {"cwd", "/opt/zelvora/practice-other"}, {"name", nullptr}, {"preview", "5"}, {"updatedAt", 12}, {"_archived", false}},
                                       {{"id", "r1"}, {"cwd", ""}, {"name", "старый"}, {"preview", ""}, {"updatedAt", 1}, {"_archived", true}}}));
    const QStringList lines = run.recorded();
    // Unlike the thread reader, the catalog reader does not declare the experimental interface.
    QVERIFY(!lines.at(0).contains(QStringLiteral("capabilities")));
    // The whole line is compared, so the page limit, the source filter and even the order of the
    // keys are fixed here.
    QCOMPARE(lines.at(2), QStringLiteral(R"({"id":2,"method":"thread/list","params":{"limit":100,"sourceKinds":["vscode"],"archived":false}})"));
    QCOMPARE(lines.at(3), QStringLiteral(R"({"id":3,"method":"thread/list","params":{"limit":100,"sourceKinds":["vscode"],"archived":false,"cursor":"p2"}})"));
    // The closing brace right after "true" shows that the archived listing starts without a cursor
    // left over from the active one.
    QVERIFY(lines.at(4).contains(QStringLiteral("\"archived\":true}")));
}

// A cursor that leads back to itself would keep the reader asking without end, so it must fail
// instead.
void HistoryWorkerTest::catalogRefusesRepeatedCursor()
{
    FakeEngineRun run;
    Json answers = {{"initialize", Json::array({{{"result", Json::object()}}})},
                    {"thread/list", Json::array({{{"result", {{"data", Json::array()}, {"nextCursor", "c"}}}}})}};
    run.setScenario(Json{{"answers", answers}});
    QString failure;
    try {
        awaitTask(quillon::readNativeHistoryCatalog(run.engine(), run.folder(), QString()));
    } catch (const quillon::UserError &e) {
        failure = e.text();
    }
    QCOMPARE(failure, QStringLiteral("Неверная страница каталога"));

    // This page has "items" where "data" is expected. That is reported as an unavailable catalog,
    // a different message from the one for a bad cursor.
    answers["thread/list"] = Json::array({{{"result", {{"items", Json::array()}}}}});
    FakeEngineRun second(Json{{"answers", answers}});
    // Cleared so that a second read that wrongly succeeds shows up as an empty text and not as the
    // first failure.
    failure.clear();
    try {
        awaitTask(quillon::readNativeHistoryCatalog(second.engine(), second.folder(), QString()));
    } catch (const quillon::UserError &e) {
        failure = e.text();
    }
    QCOMPARE(failure, QStringLiteral("Каталог Codex недоступен"));
}

// Q_OBJECT is used in a .cpp file here, so the generated moc code has to be included below it;
// without that the class would not link.
ZELVORA_TEST(HistoryWorkerTest)
#include "history_worker_test.moc"
