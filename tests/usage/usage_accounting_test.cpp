/*
 * These tests feed engine events straight into a `UsageAccounting` queue through `_event`, move a
 * hand-driven clock, and then compare three views of the same data: the rows in memory, the store
 * file on disk and the requests the relay received. A row's `revision` rises as it changes, and
 * `_ack` holds the revision the relay is known to have, so most cases come down to how those two
 * numbers move. Tests that start from stored rows build them with `storedRow` and `storeOf` and
 * put the file in place before the queue is opened, since the store is read at that point. Saves
 * and periodic uploads wait for the clock to be advanced, while network answers arrive through the
 * event loop and are waited for with the `QTRY_` macros.
 */
#include "usage_rig.h"

#include "crypto.h"
#include "damaged_copies.h"
#include "usage_page.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

using namespace quillon;
using namespace usagetest;
using zelvora::test::awaitTask;
using zelvora::test::waitUntil;

namespace {

// An engine that is signed in, with one model and an account to read.
Json engineAnswers(const Json &threadRead = Json())
{
    Json answers = {
        {"initialize", Json::array({{{"result", Json::object()}}})},
        {"account/read", Json::array({{{"result", {{"account", {{"type", "chatgpt"}, {"email", "Owner@Example.test"}}}}}}})},
        {"model/list", Json::array({{{"result", {{"data", Json::array({{{"model", "m-1"}, {"isDefault", true}, {"hidden", false}}})}}}}})},
        {"account/rateLimits/read", Json::array({{{"result", Json::object()}}})},
        {"thread/start", Json::array({{{"result", {{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}}}}})},
        {"thread/resume", Json::array({{{"result", {{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}}}}})},
    };
    // Without an argument `threadRead` is null and "thread/read" has no entry at all. The audit
    // test passes one, because that answer carries the path of the session log.
    if (!threadRead.is_null())
        answers["thread/read"] = Json::array({{{"result", threadRead}}});
    return answers;
}

// A stored row as the queue writes it, finished and acknowledged up to `ack`.
Json storedRow(const QString &scope, int index, const char *status, int revision, int ack)
{
    // The id is the hash of thread and root turn. Index 1 gives "thr-1:turn", so a live
    // `turnStarted("thr-1", ..., "turn")` lands on the very same row; two tests depend on that
    // collision.
    const QString requestId = resourceHash(QStringLiteral("thr-%1:turn").arg(index).toUtf8());
    Json row = Json::object();
    row["request_id"] = requestId.toStdString();
    row["revision"] = revision;
    // A higher index means a younger row: index 1 starts at 1765000001.5 and index 3 two seconds
    // later. The test of the size cap needs this order to know which row goes first.
    row["started_at"] = 1765000000.5 + index;
    row["ended_at"] = nullptr;
    row["status"] = status;
    row["operation"] = "coding";
    row["_category_version"] = 2;
    row["ai_account"] = nullptr;
    row["_ai_binding_origin"] = true;
    row["model"] = "m-1";
    row["provider"] = "";
    row["quality"] = "missing";
    row["counts"] = nullptr;
    row["max_step_input_tokens"] = 0;
    row["mixed_models"] = false;
    row["segments"] = 1;
    // The scope stands in three places that have to agree: here, in the key of the row and in the
    // head of the store.
    row["_scope"] = scope.toStdString();
    row["_thread"] = QStringLiteral("thr-%1").arg(index).toStdString();
    row["_turn"] = "turn";
    row["_parts"] = Json::object();
    // With `ack` below `revision` the row still has to be sent, as with revision 2 and ack 1; with
    // both at 2 the relay is up to date.
    row["_ack"] = ack;
    return row;
}

QByteArray storeOf(const QString &scope, const std::vector<Json> &rows)
{
    // Rows are keyed by scope, a colon and the request id, as the queue keys them in memory. Two
    // rows with the same id would leave just the later one. Insertion order is kept, and the order
    // of `rows` becomes the order of upload.
    Json all = Json::object();
    for (const Json &row : rows)
        all[scope.toStdString() + ":" + row["request_id"].get<std::string>()] = row;
    Json store = {{"schema", 1}, {"scope", scope.toStdString()}, {"device", "dev-1"}, {"rows", all}};
    return QByteArray::fromStdString(store.dump());
}

// The relay's address differs from rig to rig, so a scope that matches can be had only once the
// rig exists. Tests that want their rows uploaded therefore create the rig first, write the file,
// and open the queue last.
QString scopeOf(UsageRig &rig) { return rig.relay.base().toString() + QStringLiteral("|net-1"); }

} // namespace

// A slot ending in `_data` fills the table for the slot of the same name without the suffix, which
// then runs once per table row. The tests share no rig, so none relies on what an earlier one left
// behind.
class UsageAccountingTest : public QObject {
    Q_OBJECT
private slots:
    void turnsOfOneRootMakeOneRow();
    void usageReportsFillTheRow();
    void consoleRecordsNothing();
    void disconnectLeavesRunningRowsUnknown();
    void runningRowLoadsUnknownAndIsSavedAgain();
    void unusableStoreIsKeptAside_data();
    void unusableStoreIsKeptAside();
    void emptyIngestAtEveryUploadTime();
    void conflictFetchesEveryReceiptInOrder();
    void aiAccountOnlyWhileTracked_data();
    void aiAccountOnlyWhileTracked();
    void auditReadsOnlyTheEngineSessionLogs_data();
    void auditReadsOnlyTheEngineSessionLogs();
    void stoppedAfterEachSaveResumesWithoutResending();
    void eachDamageKeepsItsOwnCopy();
    void onlyARowRefusedAloneIsSetAside_data();
    void onlyARowRefusedAloneIsSetAside();
    void aRowChangedWhileItsBatchWasRefusedGoesAgain();
    void rowsMadeBeforeTheLoadEndsWin();
    void aSaveThatCannotBeDoneWaitsForTheTickAndSaysWhy();
    void anOversizedStoreDropsItsOldestSettledRows_data();
    void anOversizedStoreDropsItsOldestSettledRows();
};

// Turns with the same root turn are folded into one row, whose id comes from the thread and the
// root rather than from the turn. The second half pins down the save delay and the layout of the
// file.
void UsageAccountingTest::turnsOfOneRootMakeOneRow()
{
    UsageRig rig;
    rig.signIn();
    UsageAccounting *usage = rig.open();
    // The first upload's acknowledgement is saved first, so the saves below are the rows' own.
    QTRY_VERIFY((rig.clock.advance(400), QFileInfo::exists(rig.file())));
    // The third argument is the root turn. Both turns name "r1", so the second becomes a further
    // part of the row made by the first.
    usage->_event(turnStarted("thr-1", "t1", "r1"));
    usage->_event(turnStarted("thr-1", "t2", "r1"));
    // Neither the project's thread nor a child of it: no row.
    usage->_event(turnStarted("thr-9", "t3"));
    // One row shows two things at once: t2 joined t1, and the turn on "thr-9" left nothing.
    QCOMPARE(usage->rows().size(), std::size_t(1));
    const Json row = rig.row();
    QCOMPARE(QString::fromStdString(row["request_id"]), resourceHash("thr-1:r1"));
    QCOMPARE(row["_parts"].size(), std::size_t(2));
    QCOMPARE(row["segments"].get<int>(), 2);
    QCOMPARE(row["status"].get<std::string>(), std::string("running"));
    QCOMPARE(row["operation"].get<std::string>(), std::string("coding"));
    // Parts are keyed by thread and turn, and the turn that started last is the active one.
    QCOMPARE(row["_active_part"].get<std::string>(), std::string("thr-1:t2"));

    // The file already exists from the acknowledgement save, so its empty `rows` after 399 ms show
    // that the turns are not written early. The 400th millisecond writes them.
    rig.clock.advance(399);
    QVERIFY(rig.stored()["rows"].empty());
    rig.clock.advance(1);
    const Json stored = rig.stored();
    QVERIFY(stored.is_object());
    // The order of the keys is compared as well as their names, so moving a field in the store's
    // head fails here.
    std::vector<std::string> keys;
    for (const auto &[key, value] : stored.items())
        keys.push_back(key);
    QCOMPARE(keys, (std::vector<std::string>{"schema", "scope", "device", "rows"}));
    QCOMPARE(QString::fromStdString(stored["scope"]), scopeOf(rig));
    QCOMPARE(stored["device"].get<std::string>(), std::string("dev-1"));
    QCOMPARE(stored["rows"].size(), std::size_t(1));
    QCOMPARE(stored["rows"].begin().value()["segments"].get<int>(), 2);
}

// Follows one thread through two turns to show how its running totals become counts per row, and
// how `quality` tells whether those counts can be relied on as complete.
void UsageAccountingTest::usageReportsFillTheRow()
{
    UsageRig rig;
    rig.signIn();
    UsageAccounting *usage = rig.open();
    // The first turn after start-up: its thread's earlier total is not known.
    usage->_event(turnStarted("thr-1", "t1"));
    // `tokenUsage` takes the thread's total first and the last step second. Here they are equal,
    // yet the row is still "partial", because nothing told the queue what the thread had used
    // before this turn.
    usage->_event(tokenUsage("thr-1", "t1", counts(100, 10), counts(100, 10)));
    Json row = usage->rows().begin().value();
    // Comparing the dumps fixes the order of the keys and requires counts that were not reported
    // to appear as 0. The total is 100 + 10 = 110.
    const Json first = {{"input_tokens", 100}, {"cached_input_tokens", 0}, {"cache_write_input_tokens", 0},
                        {"output_tokens", 10}, {"reasoning_output_tokens", 0}, {"total_tokens", 110}};
    QCOMPARE(row["counts"].dump(), first.dump());
    QCOMPARE(row["quality"].get<std::string>(), std::string("partial"));

    // A count above the limit changes nothing, not even the revision.
    const qint64 revision = row["revision"];
    // The report is rejected as a whole although its second argument is within range. A raised
    // revision would have sent the unchanged row to the relay once more.
    usage->_event(tokenUsage("thr-1", "t1", counts(1'000'000'000'001, 10), counts(100, 10)));
    QCOMPARE(usage->rows().begin().value()["revision"].get<qint64>(), revision);

    // The next request on the thread knows its base: fully reported.
    usage->_event(turnCompleted("thr-1", "t1"));
    usage->_event(turnStarted("thr-1", "t2"));
    // The thread's total goes from 100 to 150 input and from 10 to 30 output, so this turn used 50
    // and 20, which makes 70 in total. The last step says the same, and the 20 cached tokens are
    // all new.
    usage->_event(tokenUsage("thr-1", "t2", counts(150, 30, 20), counts(50, 20, 20)));
    QCOMPARE(usage->rows().size(), std::size_t(2));
    // Rows keep the order in which they were made, so the second one belongs to t2.
    row = (++usage->rows().begin()).value();
    QCOMPARE(row["counts"]["input_tokens"].get<qint64>(), 50);
    QCOMPARE(row["counts"]["cached_input_tokens"].get<qint64>(), 20);
    QCOMPARE(row["counts"]["total_tokens"].get<qint64>(), 70);
    QCOMPARE(row["quality"].get<std::string>(), std::string("reported"));
    // This is the largest input of a single step. The turn has had one step of 50, so it equals
    // the input count; the thread's total of 150 must not show up here.
    QCOMPARE(row["max_step_input_tokens"].get<qint64>(), 50);
    QCOMPARE(usage->rows().begin().value()["status"].get<std::string>(), std::string("completed"));
}

// A rig opened as a console ignores turns completely, yet still asks the relay for its access
// rights.
void UsageAccountingTest::consoleRecordsNothing()
{
    // `can_view` is what the relay will answer. The `true` after it sets this rig apart from the
    // others, which leave that flag false.
    UsageRig rig(Json{{"can_view", true}}, true);
    rig.signIn();
    UsageAccounting *usage = rig.open();
    usage->_event(turnStarted("thr-1", "t1"));
    QVERIFY(usage->rows().empty());
    // It still learns whether its account may view reports, and uploads nothing.
    QTRY_VERIFY(usage->canView());
    // Checked only after `canView()` has turned true. Any earlier, an empty list could just mean
    // that the relay had not been reached yet.
    QVERIFY(rig.ingests().empty());
    QVERIFY(rig.usageRequests().contains(QStringLiteral("GET /api/usage/access")));
}

// When the engine goes away nobody can say how a running turn ended, so the row leaves "running"
// for "unknown" instead of staying open for good.
void UsageAccountingTest::disconnectLeavesRunningRowsUnknown()
{
    UsageRig rig;
    rig.signIn();
    UsageAccounting *usage = rig.open();
    usage->_event(turnStarted("thr-1", "t1"));
    // Read before the event, so that the check below can demand exactly one step. Without that
    // step the relay would never be told of the new status, as a row is sent when its revision is
    // ahead of its ack.
    const qint64 revision = rig.row()["revision"];
    usage->_event(Json{{"method", "bridge/disconnected"}, {"params", {{"code", 1}}}});
    QCOMPARE(rig.row()["status"].get<std::string>(), std::string("unknown"));
    QCOMPARE(rig.row()["quality"].get<std::string>(), std::string("missing"));
    QCOMPARE(rig.row()["revision"].get<qint64>(), revision + 1);
}

// A row stored as "running" belongs to a process that is gone, so loading settles it as "unknown"
// and plans a save. There is no sign-in here, which leaves the load as the sole cause of the
// change.
void UsageAccountingTest::runningRowLoadsUnknownAndIsSavedAgain()
{
    const QString scope = QStringLiteral("http://127.0.0.1:1/|net-1");
    // The bytes are handed to the rig as its fourth argument and are kept here to compare the file
    // with.
    const QByteArray stored = storeOf(scope, {storedRow(scope, 1, "running", 3, 0)});
    UsageRig rig(Json::object(), false, Json(), stored);
    UsageAccounting *usage = rig.open();
    QCOMPARE(rig.row()["status"].get<std::string>(), std::string("unknown"));
    // Stored as 3, loaded as 4: the correction counts as a change like any other.
    QCOMPARE(rig.row()["revision"].get<int>(), 4);
    QCOMPARE(rig.row()["quality"].get<std::string>(), std::string("missing"));
    rig.clock.advance(399);
    // Loading by itself does not touch the file. It stays byte for byte the same until the
    // ordinary save delay is over.
    QCOMPARE(zelvora::test::readFile(rig.file()), stored);
    rig.clock.advance(1);
    QCOMPARE(rig.stored()["rows"].begin().value()["status"].get<std::string>(), std::string("unknown"));
    // Settling a running row is not damage, so no copy is put aside when the file is replaced.
    QVERIFY(damagedCopies(rig.profile, UsageAccounting::kDamagedStem).isEmpty());
    Q_UNUSED(usage);
}

// `taken` is the number of stored rows that still load. It ranges from 0 to 1, and in the test the
// new turn adds one more.
void UsageAccountingTest::unusableStoreIsKeptAside_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("taken");
    const QString scope = QStringLiteral("http://127.0.0.1:1/|net-1");
    QTest::newRow("not JSON") << QByteArray("{\"schema\": 1, \"rows\": {") << 0;
    QTest::newRow("another schema") << QByteArray("{\"schema\": 2, \"rows\": {}}") << 0;
    // A wrong type in one row costs that row alone: its valid neighbour is taken over, hence 1.
    // The file still counts as damaged, since saving it again would lose the bad row.
    Json textRevision = storedRow(scope, 1, "completed", 3, 3);
    textRevision["revision"] = "3";
    QTest::newRow("finished row with a text revision")
        << storeOf(scope, {textRevision, storedRow(scope, 2, "completed", 2, 2)}) << 1;
    // The same mistake in `_ack` as above in `revision`. The file holds just this row, so nothing
    // is left to load.
    Json textAck = storedRow(scope, 1, "completed", 3, 3);
    textAck["_ack"] = "3";
    QTest::newRow("text ack") << storeOf(scope, {textAck}) << 0;
    // An empty list looks as harmless as an empty object, but parts are looked up by key, so the
    // row is not accepted.
    Json listParts = storedRow(scope, 1, "unknown", 3, 3);
    listParts["_parts"] = Json::array();
    QTest::newRow("parts not an object") << storeOf(scope, {listParts}) << 0;
}

// A store that cannot be used in full does not stop the queue. It goes on with what it could read,
// and the old file is copied under another name before the first save replaces it.
void UsageAccountingTest::unusableStoreIsKeptAside()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, taken);
    UsageRig rig(Json::object(), false, Json(), stored);
    rig.signIn();
    UsageAccounting *usage = rig.open();
    QCOMPARE(int(usage->rows().size()), taken);
    usage->_event(turnStarted("thr-1", "t1"));
    rig.clock.advance(400);
    // The file's bytes are kept before anything replaces them.
    const QString copy = QStringLiteral("token-usage-v1.damaged-1.json");
    QCOMPARE(damagedCopies(rig.profile, UsageAccounting::kDamagedStem), QStringList{copy});
    QCOMPARE(zelvora::test::readFile(rig.file(copy)), stored);
    // The new file holds the accepted rows and the turn just started, for instance 1 + 1 = 2 in
    // the case of the text revision.
    QCOMPARE(int(rig.stored()["rows"].size()), taken + 1);
    // Only the first replacing save copies.
    usage->_event(turnStarted("thr-1", "t2"));
    rig.clock.advance(400);
    QCOMPARE(damagedCopies(rig.profile, UsageAccounting::kDamagedStem), QStringList{copy});
}

// An upload goes out even when there is nothing to report. The body keeps its full form with an
// empty `requests` list, so the relay still learns the protocol and the app version.
void UsageAccountingTest::emptyIngestAtEveryUploadTime()
{
    UsageRig rig;
    rig.signIn();
    rig.open();
    QTRY_COMPARE(rig.ingests().size(), std::size_t(1));
    const Json first = rig.ingests().front();
    const Json expected = {{"protocol", 1}, {"app_version", "0.28.9+320"}, {"requests", Json::array()}};
    QCOMPARE(first.dump(), expected.dump());
    // The first upload came from the sign-in; this one comes from the clock. Both have to post the
    // same body, down to the order of its keys.
    rig.clock.advance(UsageAccounting::kTickMs);
    QTRY_COMPARE(rig.ingests().size(), std::size_t(2));
    QCOMPARE(rig.ingests().back().dump(), expected.dump());
}

// When the relay refuses a batch over a conflict, the queue asks for the receipt of each row of
// that batch, one after the other in row order, and takes over whatever is newer there.
void UsageAccountingTest::conflictFetchesEveryReceiptInOrder()
{
    UsageRig probe;
    const QString scope = scopeOf(probe);
    std::vector<Json> rows;
    // One row more than a batch of 40 holds. With revision 2 and ack 1 they all wait to be sent,
    // so the last one is left for a later batch.
    for (int i = 0; i < 41; ++i)
        rows.push_back(storedRow(scope, i, "completed", 2, 1));
    // The relay's copy of the first row is newer.
    Json newer = rows.front();
    // Revision 5 against the local 2 makes the relay's copy the one to keep, and the different
    // status makes the takeover visible.
    newer["revision"] = 5;
    newer["status"] = "failed";
    Json kept = Json::object();
    kept[rows.front()["request_id"].get<std::string>()] = newer;
    probe.relay.setState(Json{{"usage", {{"conflicts", 1}, {"rows", kept}}}});
    zelvora::test::writeFile(probe.file(), storeOf(scope, rows));

    // The same profile, now read by the queue.
    UsageRig &rig = probe;
    // The queue is opened before the sign-in, so the rows are already loaded when the first upload
    // starts.
    UsageAccounting *usage = rig.open();
    rig.signIn();
    QStringList expected;
    for (int i = 0; i < 40; ++i)
        expected.push_back(QStringLiteral("GET /api/usage/receipt/") + QString::fromStdString(rows[std::size_t(i)]["request_id"]));
    // The wait is for exactly 40 receipts, and the list is compared after that, so a wrong order
    // or a request sent twice shows up as a difference.
    QTRY_VERIFY_WITH_TIMEOUT(rig.usageRequests().filter(QStringLiteral("/receipt/")).size() == 40, 10000);
    QCOMPARE(rig.usageRequests().filter(QStringLiteral("/receipt/")), expected);
    const std::string firstKey = scope.toStdString() + ":" + rows.front()["request_id"].get<std::string>();
    QTRY_COMPARE(usage->rows()[firstKey]["status"].get<std::string>(), std::string("failed"));
    // Ack and revision both become 5, which leaves the row with nothing to send. Had the ack
    // stayed at 1, the relay's own data would be posted back to it.
    QCOMPARE(usage->rows()[firstKey]["_ack"].get<int>(), 5);
    QCOMPARE(usage->rows()[firstKey]["revision"].get<int>(), 5);
    // The 41st row was not in the refused batch.
    QCOMPARE(rig.usageRequests().filter(QString::fromStdString(rows.back()["request_id"])).size(), 0);
}

// The relay's setting counts only when it is the number 1. The value 2 guards against a test for
// "not zero".
void UsageAccountingTest::aiAccountOnlyWhileTracked_data()
{
    QTest::addColumn<int>("tracking");
    QTest::newRow("tracked") << 1;
    QTest::newRow("not asked for") << 0;
    QTest::newRow("not the integer 1") << 2;
}

// The account is noted in the row whatever the relay asks for; the setting decides only whether it
// leaves the machine.
void UsageAccountingTest::aiAccountOnlyWhileTracked()
{
    QFETCH(int, tracking);
    UsageRig rig(Json{{"ai_account_tracking", tracking}}, false, engineAnswers());
    QVERIFY(rig.controller->connected());
    rig.signIn();
    UsageAccounting *usage = rig.open();
    // The upload from the sign-in is let through first, so that the second one can be taken for
    // the finished turn's.
    QTRY_COMPARE(rig.ingests().size(), std::size_t(1));
    usage->_event(turnStarted("thr-1", "t1"));
    // The account is read from the engine in the background, so it is not there yet when `_event`
    // returns.
    QTRY_VERIFY(rig.row()["ai_account"].is_object());
    const Json account = rig.row()["ai_account"];
    QCOMPARE(account["state"].get<std::string>(), std::string("observed"));
    QCOMPARE(QString::fromStdString(account["id"]), resourceHash("chatgpt:owner@example.test"));
    // The label keeps two letters of the name and the domain, so people can tell accounts apart
    // without the full address being stored.
    QCOMPARE(account["label"].get<std::string>(), std::string("ow***@example.test"));
    usage->_event(turnCompleted("thr-1", "t1"));
    // The clock is not advanced here: a finished turn starts an upload of its own and does not
    // wait for the next tick.
    QTRY_COMPARE(rig.ingests().size(), std::size_t(2));
    const Json body = rig.ingests().back();
    QCOMPARE(body["requests"].size(), std::size_t(1));
    // The account appears twice when tracked, once for the whole body and once within the request.
    // Otherwise both keys are missing, not null.
    QCOMPARE(body.contains("ai_account"), tracking == 1);
    QCOMPARE(body["requests"][0].contains("ai_account"), tracking == 1);
    if (tracking == 1) {
        QCOMPARE(QString::fromStdString(body["ai_account"].dump()), QString::fromStdString(account.dump()));
        QCOMPARE(body["requests"][0]["ai_account"].dump(), account.dump());
    }
    // Keys with a leading underscore are the queue's own bookkeeping, such as `_ack` and `_parts`,
    // and must not reach the relay.
    for (const auto &[key, value] : body["requests"][0].items())
        QVERIFY2(key.front() != '_', key.c_str());
}

// `where` picks the layout that the test builds, and `status` is what the row should have after
// the audit: "completed" if the log was read, "unknown" if it was passed over.
void UsageAccountingTest::auditReadsOnlyTheEngineSessionLogs_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("status");
    QTest::newRow("in sessions") << "sessions" << "completed";
    QTest::newRow("in archived sessions") << "archived_sessions" << "completed";
    QTest::newRow("outside the session folders") << "elsewhere" << "unknown";
    QTest::newRow("a link in the sessions folder") << "link" << "unknown";
    QTest::newRow("engine home reached through a link") << "home-link" << "completed";
}

// An audit settles an "unknown" row from the session log whose path the engine reports. That path
// is followed only into the two session folders of the engine's home.
void UsageAccountingTest::auditReadsOnlyTheEngineSessionLogs()
{
    QFETCH(QString, where);
    QFETCH(QString, status);
    QTemporaryDir root;
    const QString home = root.filePath(QStringLiteral("codex"));
    QDir().mkpath(home + QStringLiteral("/sessions/2026"));
    QDir().mkpath(home + QStringLiteral("/archived_sessions"));
    QDir().mkpath(home + QStringLiteral("/elsewhere"));
    QString log = home + QStringLiteral("/sessions/2026/rollout.jsonl");
    if (where == QStringLiteral("archived_sessions"))
        log = home + QStringLiteral("/archived_sessions/rollout.jsonl");
    if (where == QStringLiteral("elsewhere"))
        log = home + QStringLiteral("/elsewhere/rollout.jsonl");
    // A complete turn as the engine logs it: start, model, one usage report and the end. The model
    // "m-2" differs from the "m-1" the engine lists, which proves that the row was filled from
    // this log. The total is 40 + 5 = 45.
    const QByteArray lines =
        "{\"type\":\"session_meta\",\"payload\":{}}\n"
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_started\",\"turn_id\":\"t1\"}}\n"
        "{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"t1\",\"model\":\"m-2\"}}\n"
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":40,"
        "\"cached_input_tokens\":0,\"output_tokens\":5,\"reasoning_output_tokens\":0,\"total_tokens\":45},"
        "\"last_token_usage\":{\"input_tokens\":40,\"cached_input_tokens\":0,\"output_tokens\":5,"
        "\"reasoning_output_tokens\":0,\"total_tokens\":45}}}}\n"
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_complete\",\"turn_id\":\"t1\"}}\n";
    zelvora::test::writeFile(log, lines);
    QString given = log;
    // The target is a proper log within the sessions folder, so being a link is the one thing that
    // can make the audit pass it over.
    if (where == QStringLiteral("link")) {
        given = home + QStringLiteral("/sessions/linked.jsonl");
        QVERIFY(QFile::link(log, given));
    }
    QString codexHome = home;
    // Here the link lies above the session folders, and both `CODEX_HOME` and the reported path go
    // through it. Comparing a resolved path with an unresolved one would wrongly place the log
    // outside.
    if (where == QStringLiteral("home-link")) {
        codexHome = root.filePath(QStringLiteral("home-link"));
        QVERIFY(QFile::link(home, codexHome));
        given = codexHome + QStringLiteral("/sessions/2026/rollout.jsonl");
    }
    const Json thread = {{"thread", {{"id", "thr-1"}, {"path", given.toStdString()}, {"modelProvider", "loopback"}}}};
    UsageRig rig(Json::object(), false, engineAnswers(thread));
    qputenv("CODEX_HOME", codexHome.toUtf8());
    rig.signIn();
    UsageAccounting *usage = rig.open();
    usage->_event(turnStarted("thr-1", "t1"));
    // The disconnect turns the row "unknown" and gives the audit something to settle.
    usage->_event(Json{{"method", "bridge/disconnected"}, {"params", {{"code", 1}}}});
    const QString key = QString::fromStdString(usage->rows().begin().key());
    QCOMPARE(rig.row()["status"].get<std::string>(), std::string("unknown"));
    awaitTask(usage->_audit(key));
    // The variable belongs to the whole process and would otherwise point later tests to a folder
    // that is removed with `root`.
    qunsetenv("CODEX_HOME");
    const Json row = rig.row();
    QCOMPARE(QString::fromStdString(row["status"]), status);
    if (status == QStringLiteral("completed")) {
        QVERIFY(row["ended_at"].is_number());
        QCOMPARE(row["counts"]["total_tokens"].get<qint64>(), 45);
        QCOMPARE(row["model"].get<std::string>(), std::string("m-2"));
        QCOMPARE(row["provider"].get<std::string>(), std::string("loopback"));
        // The log holds both the start and the end of the turn with its usage, so the counts are
        // complete in spite of the lost connection.
        QCOMPARE(row["quality"].get<std::string>(), std::string("reported"));
    } else {
        // A log that was passed over must leave no trace: the counts stay null, not zero.
        QVERIFY(row["counts"].is_null());
    }
}

// Collects the file after each of three saves, then starts a new queue from each one, as if the
// program had been stopped right there. A row may go out once more when its outcome was lost, but
// not twice.
void UsageAccountingTest::stoppedAfterEachSaveResumesWithoutResending()
{
    std::vector<QByteArray> saves;
    QString firstScope;
    {
        UsageRig rig;
        rig.signIn();
        UsageAccounting *usage = rig.open();
        firstScope = scopeOf(rig);
        QTRY_COMPARE(rig.ingests().size(), std::size_t(1));
        usage->_event(turnStarted("thr-1", "t1"));
        rig.clock.advance(400);
        // The first save has the turn running without counts, the second has it running with
        // counts, and the third has it completed and acknowledged.
        saves.push_back(zelvora::test::readFile(rig.file()));
        usage->_event(tokenUsage("thr-1", "t1", counts(30, 3), counts(30, 3)));
        rig.clock.advance(400);
        saves.push_back(zelvora::test::readFile(rig.file()));
        usage->_event(turnCompleted("thr-1", "t1"));
        QTRY_COMPARE(rig.ingests().size(), std::size_t(2));
        // The last save should contain the acknowledgement. Saved before it arrived, the row would
        // rightly be sent again and the third case would fail.
        QTRY_VERIFY(rig.row()["_ack"] == rig.row()["revision"]);
        rig.clock.advance(400);
        saves.push_back(zelvora::test::readFile(rig.file()));
    }
    QCOMPARE(saves.size(), std::size_t(3));
    for (std::size_t i = 0; i < saves.size(); ++i) {
        const Json stored = Json::parse(saves[i].toStdString());
        const Json before = stored["rows"].begin().value();
        // A fresh queue on the same profile: the relay base differs, so the
        // stored rows move to this run's scope by hand.
        UsageRig rig;
        const std::string scope = scopeOf(rig).toStdString();
        Json moved = stored;
        moved["scope"] = scope;
        moved["rows"] = Json::object();
        // The row's own scope is changed together with its key and the head of the store. Nothing
        // else is touched, so revision and ack are still those of the moment of the stop.
        Json row = before;
        row["_scope"] = scope;
        moved["rows"][scope + ":" + row["request_id"].get<std::string>()] = row;
        zelvora::test::writeFile(rig.file(), QByteArray::fromStdString(moved.dump()));
        rig.signIn();
        UsageAccounting *usage = rig.open();
        QTRY_COMPARE(rig.ingests().size(), std::size_t(1));
        const Json sent = rig.ingests().front()["requests"];
        // True for the first two saves. Loading raises the revision by one, which puts it ahead of
        // the ack and causes the single upload.
        if (before["status"] == "running") {
            // Its outcome is not known: it goes once, as "unknown", never as running again.
            QCOMPARE(sent.size(), std::size_t(1));
            QCOMPARE(sent[0]["status"].get<std::string>(), std::string("unknown"));
            QCOMPARE(sent[0]["revision"].get<int>(), before["revision"].get<int>() + 1);
        } else {
            QCOMPARE(sent.size(), std::size_t(0));
        }
        rig.clock.advance(UsageAccounting::kTickMs);
        QTRY_COMPARE(rig.ingests().size(), std::size_t(2));
        // An empty second upload shows that the acknowledgement of the first was taken in, so the
        // row is not repeated.
        QCOMPARE(rig.ingests().back()["requests"].size(), std::size_t(0));
        Q_UNUSED(usage);
    }
    Q_UNUSED(firstScope);
}

// Damages the store again and again, and checks that copies are numbered upwards and that the
// oldest are removed once there are too many.
void UsageAccountingTest::eachDamageKeepsItsOwnCopy()
{
    UsageRig rig;
    rig.signIn();
    for (int damage = 1; damage <= kKeptDamagedCopies + 2; ++damage) {
        // The number makes the bytes of each round differ, so a copy can be traced to the damage
        // it came from. The text is cut off and no valid JSON.
        zelvora::test::writeFile(rig.file(), QByteArray("{\"schema\": 1, \"rows\": ") + QByteArray::number(damage));
        UsageAccounting *usage = rig.open();
        usage->_event(turnStarted("thr-1", qPrintable(QStringLiteral("t%1").arg(damage))));
        rig.clock.advance(UsageAccounting::kSaveDelayMs);
        QVERIFY(rig.stored().is_object());
        // Closing is what makes the next round read the file anew; an open queue would go on with
        // its rows in memory.
        rig.close();
    }
    // The newest few, each with its own bytes; the oldest went first.
    const QStringList copies = damagedCopies(rig.profile, UsageAccounting::kDamagedStem);
    QCOMPARE(copies.size(), kKeptDamagedCopies);
    for (int i = 0; i < kKeptDamagedCopies; ++i) {
        // Two more damages than copies kept means that 1 and 2 are gone and the list starts at 3.
        // Numbers are not used again, so a higher one is always the later copy.
        const int damage = i + 3;
        QCOMPARE(copies[i], QStringLiteral("token-usage-v1.damaged-%1.json").arg(damage));
        QCOMPARE(zelvora::test::readFile(rig.file(copies[i])), QByteArray("{\"schema\": 1, \"rows\": ") + QByteArray::number(damage));
    }
}

// Waits for the next upload of the queue to end and gives what it posted.
// The first one starts with the sign-in, and may be under way already: all
// that was posted so far is its.
std::vector<Json> nextUpload(UsageRig &rig, UsageAccounting *usage, bool first = false)
{
    // For the first upload the count starts at zero, so posts that went out before this call are
    // not missed.
    const std::size_t before = first ? 0 : rig.ingests().size();
    if (!first)
        rig.clock.advance(UsageAccounting::kTickMs);
    // One upload can post several times, as when a refused batch is split, so seeing a new post is
    // not enough: the queue must also have stopped ticking. A timeout gives an empty list, which
    // callers treat as a failure.
    if (!waitUntil([&] { return rig.ingests().size() > before; }, 30'000) || !waitUntil([&] { return !usage->ticking(); }, 30'000))
        return {};
    std::vector<Json> posted = rig.ingests();
    posted.erase(posted.begin(), posted.begin() + std::ptrdiff_t(before));
    return posted;
}

// `setAside` lists the indexes of the rows expected to be given up, and `reason` is the relay's
// text stored with them. Where the list is empty, the refusal concerned the batch and all 41 rows
// must get through.
void UsageAccountingTest::onlyARowRefusedAloneIsSetAside_data()
{
    QTest::addColumn<Json>("relay");
    QTest::addColumn<QList<int>>("setAside");
    QTest::addColumn<QString>("reason");
    const auto idOf = [](int i) { return resourceHash(QStringLiteral("thr-%1:turn").arg(i).toUtf8()).toStdString(); };
    // A batch of 40 rows is some 10 KB; one row some 300 bytes.
    QTest::newRow("413 for the batch, every row taken alone")
        << Json{{"max_ingest_bytes", 2'000}} << QList<int>{} << QString();
    QTest::newRow("413 for a row too large alone")
        << Json{{"max_ingest_bytes", 2'000}} << QList<int>{7} << QStringLiteral("Слишком большой запрос");
    QTest::newRow("400 about the batch, not its rows") << Json{{"batch_refusals", 2}} << QList<int>{} << QString();
    // `refused_rows` names a revision for each id: the relay turns the row down at revision 2, the
    // one all stored rows have here.
    QTest::newRow("two rows refused at their revision")
        << Json{{"refused_rows", {{idOf(3), 2}, {idOf(17), 2}}}} << QList<int>{3, 17}
        << QStringLiteral("Неверные счётчики токенов");
}

// A refused batch says nothing about which row is to blame, so a row is set aside only when the
// relay refuses it on its own. The rest must arrive, even if they were in the same batch.
void UsageAccountingTest::onlyARowRefusedAloneIsSetAside()
{
    QFETCH(Json, relay);
    QFETCH(QList<int>, setAside);
    QFETCH(QString, reason);
    UsageRig rig;
    const QString scope = scopeOf(rig);
    std::vector<Json> rows;
    for (int i = 0; i < 41; ++i)
        rows.push_back(storedRow(scope, i, "completed", 2, 1));
    // The layout depends on the name of the table row, so renaming that row changes the test. A
    // model of 2,500 characters takes row 7 over the limit of 2,000 bytes by itself.
    if (QString::fromUtf8(QTest::currentDataTag()).contains(QStringLiteral("too large")))
        rows[7]["model"] = std::string(2'500, 'm');
    rig.relay.setState(Json{{"usage", relay}});
    zelvora::test::writeFile(rig.file(), storeOf(scope, rows));
    UsageAccounting *usage = rig.open();
    rig.signIn();
    const auto keyOf = [&](int i) { return scope.toStdString() + ":" + rows[std::size_t(i)]["request_id"].get<std::string>(); };

    // Uploads until one has nothing left to send.
    const auto idle = [](const std::vector<Json> &upload) {
        return upload.size() == 1 && upload.front()["requests"].empty();
    };
    // With 41 rows at least two batches are needed. Five further uploads are allowed, and a queue
    // that keeps sending the same rows runs out of them and fails the check after the loop.
    std::vector<Json> posted = nextUpload(rig, usage, true);
    for (int upload = 0; upload < 5 && !posted.empty() && !idle(posted); ++upload)
        posted = nextUpload(rig, usage);
    QVERIFY(idle(posted));
    for (const Json &ingest : rig.ingests())
        QVERIFY(ingest["requests"].size() <= UsageAccounting::kBatch);
    for (int i = 0; i < 41; ++i) {
        const Json row = usage->rows()[keyOf(i)];
        if (setAside.contains(i)) {
            QVERIFY2(row.contains("_refused"), qPrintable(QString::number(i)));
            QCOMPARE(QString::fromStdString(row["_refused"]["reason"].get<std::string>()), reason);
            // The refusal remembers the revision it was about, and the ack stays at 1 because the
            // relay never took revision 2.
            QCOMPARE(row["_refused"]["revision"].get<int>(), 2);
            QCOMPARE(row["_ack"].get<int>(), 1);
        } else {
            QVERIFY2(!row.contains("_refused"), qPrintable(QString::number(i)));
            QCOMPARE(row["_ack"].get<int>(), 2);
        }
    }
    // Set-aside rows stay in the store, marked, and are not sent again.
    rig.clock.advance(UsageAccounting::kSaveDelayMs);
    const Json stored = rig.stored()["rows"];
    QCOMPARE(int(stored.size()), 41);
    for (const int i : setAside)
        QCOMPARE(QString::fromStdString(stored[keyOf(i)]["_refused"]["reason"].get<std::string>()), reason);
    QVERIFY(idle(nextUpload(rig, usage)));
}

// A refusal belongs to the revision that was sent. If the row changes while the answer is on its
// way, the newer revision must still be sent.
void UsageAccountingTest::aRowChangedWhileItsBatchWasRefusedGoesAgain()
{
    UsageRig rig;
    const QString scope = scopeOf(rig);
    // Row 1 is the request of the selected project's thread "thr-1", root turn "turn".
    std::vector<Json> rows{storedRow(scope, 0, "completed", 2, 1), storedRow(scope, 1, "completed", 2, 1)};
    // The batch, the empty probe and row 0 alone are answered at once; row 1
    // alone is answered late, and changes meanwhile.
    Json routes = zelvora::test::accountRoutes();
    // The first three posts use up this route, and later ones fall to the delayed one below. The
    // order of the two is what leaves row 1 waiting for its answer.
    routes.push_back(Json{{"method", "POST"}, {"path", "/api/usage/ingest"}, {"action", "usage"}, {"times", 3}});
    routes.push_back(Json{{"method", "POST"}, {"path", "/api/usage/ingest"}, {"action", "usage"}, {"delay_ms", 5'000}});
    routes.push_back(Json{{"method", "*"}, {"pattern", "/api/usage/.*"}, {"action", "usage"}});
    rig.relay.setRoutes(routes);
    // Both rows are refused at revision 2 only, so revision 3 of row 1 will be accepted.
    rig.relay.setState(Json{{"usage", {{"refused_rows", {{rows[0]["request_id"].get<std::string>(), 2},
                                                          {rows[1]["request_id"].get<std::string>(), 2}}}}}});
    zelvora::test::writeFile(rig.file(), storeOf(scope, rows));
    UsageAccounting *usage = rig.open();
    rig.signIn();
    // The fourth post is row 1 on its own. It is counted when it arrives, well before its answer,
    // and that gap is where the row is changed.
    QTRY_COMPARE(rig.ingests().size(), std::size_t(4));
    const auto keyOf = [&](int i) { return scope.toStdString() + ":" + rows[std::size_t(i)]["request_id"].get<std::string>(); };
    QCOMPARE(rig.ingests().back()["requests"].size(), std::size_t(1));
    QCOMPARE(rig.ingests().back()["requests"][0]["revision"].get<int>(), 2);
    // A later turn of row 1 while it is on the way alone.
    usage->_event(turnStarted("thr-1", "t2", "turn"));
    QVERIFY(!usage->rows()[keyOf(1)].contains("_refused"));
    QCOMPARE(usage->rows()[keyOf(1)]["revision"].get<int>(), 3);
    // The stand-in answers after its delay: waited for beyond it.
    QTRY_VERIFY_WITH_TIMEOUT(usage->rows()[keyOf(1)].contains("_refused"), 60'000);
    QCOMPARE(usage->rows()[keyOf(0)]["_refused"]["revision"].get<int>(), 2);
    // Marked with 2, what was sent, and not with the current 3. Marking it with 3 would hold back
    // a revision the relay has never seen.
    QCOMPARE(usage->rows()[keyOf(1)]["_refused"]["revision"].get<int>(), 2);
    // The upload has to end first, or `nextUpload` could count posts that still belong to it.
    QTRY_VERIFY(!usage->ticking());

    // The refused revision of row 0 stays aside; the newer one of row 1 goes.
    const std::vector<Json> posted = nextUpload(rig, usage);
    QCOMPARE(posted.size(), std::size_t(1));
    const Json second = posted.front()["requests"];
    QCOMPARE(second.size(), std::size_t(1));
    QCOMPARE(second[0]["request_id"].dump(), rows[1]["request_id"].dump());
    QCOMPARE(second[0]["revision"].get<int>(), 3);
    QTRY_COMPARE(usage->rows()[keyOf(1)]["_ack"].get<int>(), 3);
}

// Rows made while the store is still being read win over stored rows of the
// same key and stay first; the stored rows follow in their order, with their
// threads and parts found again.
void UsageAccountingTest::rowsMadeBeforeTheLoadEndsWin()
{
    UsageRig rig;
    const QString scope = scopeOf(rig);
    // This row has a part under another turn than its root. It can be found by "thr-3:t9" only if
    // loading goes through the stored parts too.
    Json partRow = storedRow(scope, 3, "completed", 2, 2);
    partRow["_parts"] = Json{{"thr-3:t9", {{"thread", "thr-3"}, {"turn", "t9"}, {"base", nullptr}, {"base_known", true}}}};
    // Row 1 has the key the turn below makes: the request of "thr-1", root turn "turn".
    const std::vector<Json> rows{storedRow(scope, 1, "completed", 5, 5), storedRow(scope, 2, "unknown", 2, 2), partRow};
    zelvora::test::writeFile(rig.file(), storeOf(scope, rows));
    rig.signIn();
    // `acquire` is called directly because `rig.open()` would return with the store already
    // loaded, and the turn has to arrive before that.
    UsageAccounting *usage = UsageAccounting::acquire(*rig.link);
    rig.usage = usage;
    // Before the loop runs again: the read is not applied yet.
    usage->_event(turnStarted("thr-1", "turn"));
    QVERIFY(!usage->loaded());
    QVERIFY(waitUntil([&] { return usage->loaded(); }));

    const auto keyOf = [&](int i) { return scope.toStdString() + ":" + rows[std::size_t(i)]["request_id"].get<std::string>(); };
    std::vector<std::string> keys;
    for (const auto &[key, row] : usage->rows().items())
        keys.push_back(key);
    // The new row and the stored row 1 share a key, so there are three keys and not four, with the
    // new one in front.
    QCOMPARE(keys, (std::vector<std::string>{keyOf(0), keyOf(1), keyOf(2)}));
    // The new row with its first part, not the stored one of revision 5.
    QCOMPARE(usage->rows()[keyOf(0)]["revision"].get<int>(), 2);
    QCOMPARE(usage->rows()[keyOf(0)]["status"].get<std::string>(), std::string("running"));
    QVERIFY(usage->rows()[keyOf(0)]["_parts"].contains("thr-1:turn"));
    // The unknown row's thread and the stored part lead to their rows.
    usage->_event(Json{{"method", "model/rerouted"}, {"params", {{"threadId", "thr-2"}}}});
    QCOMPARE(usage->rows()[keyOf(1)]["mixed_models"].get<bool>(), true);
    QCOMPARE(usage->rows()[keyOf(1)]["revision"].get<int>(), 3);
    // The reverse case: the report names a turn, and the stored part leads to its row. Without it
    // these counts would have nowhere to go.
    usage->_event(tokenUsage("thr-3", "t9", counts(100, 10), counts(100, 10)));
    QCOMPARE(usage->rows()[keyOf(2)]["_parts"]["thr-3:t9"]["counts"]["input_tokens"].get<int>(), 100);
}

// After a failed save the queue stops trying at every change and waits for the next tick, while
// the page shows the reason. Rows go on being collected in memory meanwhile.
void UsageAccountingTest::aSaveThatCannotBeDoneWaitsForTheTickAndSaysWhy()
{
    UsageRig rig;
    rig.signIn();
    UsageAccounting *usage = rig.open();
    QTRY_COMPARE(rig.ingests().size(), std::size_t(1));
    const QString elsewhere = rig.home.file(QStringLiteral("elsewhere.json"));
    // A link to a file that does not exist takes the place of the store. The clock has not moved
    // since the start, so no save has taken the name yet.
    QVERIFY(QFile::link(elsewhere, rig.file()));
    usage->_event(turnStarted("thr-1", "t1"));
    rig.clock.advance(UsageAccounting::kSaveDelayMs);
    QVERIFY(usage->saveProblem());
    QVERIFY2(usage->saveProblem()->contains(QStringLiteral("символическая ссылка")), qPrintable(*usage->saveProblem()));
    // The refused save must not have written through the link either.
    QVERIFY(!QFileInfo::exists(elsewhere));

    UsagePage page(usage);
    page.resize(900, 600);
    page.show();
    auto *line = page.findChild<QLabel *>(QStringLiteral("usage-save-problem"));
    QVERIFY(line);
    QCOMPARE(line->text(), *usage->saveProblem());

    // Nothing more is tried at the save's own pace, changes or not.
    QVERIFY(QFile::remove(rig.file()));
    usage->_event(tokenUsage("thr-1", "t1", counts(30, 3), counts(30, 3)));
    // Five save delays pass without a save. This holds only as long as they, with the one above,
    // are shorter than a tick.
    for (int i = 0; i < 5; ++i)
        rig.clock.advance(UsageAccounting::kSaveDelayMs);
    QVERIFY(!QFileInfo::exists(rig.file()));
    // The tick tries again; the rows made meanwhile are all there.
    rig.clock.advance(UsageAccounting::kTickMs);
    QVERIFY(QFileInfo::exists(rig.file()));
    QVERIFY(!usage->saveProblem());
    QCOMPARE(rig.stored()["rows"].begin().value()["counts"]["input_tokens"].get<int>(), 30);
    // The line is taken out of the page, not just hidden, as `findChild` would still find a hidden
    // one.
    QVERIFY(!page.findChild<QLabel *>(QStringLiteral("usage-save-problem")));
    // Saves are back at their own pace.
    usage->_event(turnCompleted("thr-1", "t1"));
    rig.clock.advance(UsageAccounting::kSaveDelayMs);
    QCOMPARE(rig.stored()["rows"].begin().value()["status"].get<std::string>(), std::string("completed"));
}

// Rows are at revision 2. Settled means the relay holds a copy: ack 2, or a set-aside row with an
// earlier ack. With ack 0 the local row is the only one there is and must stay.
void UsageAccountingTest::anOversizedStoreDropsItsOldestSettledRows_data()
{
    QTest::addColumn<int>("ack");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("settled");
    QTest::newRow("settled rows to drop") << 2 << false << true;
    QTest::newRow("nothing settled") << 1 << false << false;
    // Set aside at their revision: only a relay that holds an earlier one has a copy.
    QTest::newRow("set aside after an earlier ack") << 1 << true << true;
    QTest::newRow("set aside, never acknowledged") << 0 << true << false;
}

// When the store would grow past its cap, settled rows are dropped from the oldest on, just as
// many as needed. If none is settled, the save is not done and the problem is reported.
void UsageAccountingTest::anOversizedStoreDropsItsOldestSettledRows()
{
    QFETCH(int, ack);
    QFETCH(bool, refused);
    QFETCH(bool, settled);
    // Rows of another relay: nothing here uploads or acknowledges them.
    const QString scope = QStringLiteral("http://127.0.0.1:1/|net-1");
    // The middle row always has ack 1 and is never refused, so it may not be dropped even though
    // it is older than the third.
    std::vector<Json> rows{storedRow(scope, 1, "completed", 2, ack), storedRow(scope, 2, "unknown", 2, 1),
                           storedRow(scope, 3, "completed", 2, ack)};
    if (refused) {
        for (const std::size_t i : {std::size_t(0), std::size_t(2)})
            rows[i]["_refused"] = Json{{"revision", 2}, {"reason", "Неверные счётчики токенов"}, {"at", 1765000000.5}};
    }
    rows[0]["_note"] = std::string(8'000'000, 'a');
    rows[1]["_note"] = std::string(16'000'000, 'b');
    rows[2]["_note"] = std::string(8'000'000, 'c');
    // Just under the cap: the one row this test adds takes it over.
    const qsizetype size = storeOf(scope, rows).size();
    // The last note is stretched to fill the gap, one byte per plain letter. If the store measured
    // 32,002,000 bytes under a cap of 33,554,432, the note would get 9,552,232 letters and the
    // file would end exactly 200 bytes below the cap.
    rows[2]["_note"] = std::string(std::size_t(8'000'000 + UsageAccounting::kMaxStoreBytes - 200 - size), 'c');
    const QByteArray stored = storeOf(scope, rows);
    QCOMPARE(stored.size(), UsageAccounting::kMaxStoreBytes - 200);
    UsageRig rig(Json::object(), false, Json(), stored);
    rig.signIn();
    UsageAccounting *usage = rig.open();
    QCOMPARE(int(usage->rows().size()), 3);
    // The new row takes more than the 200 bytes left, so this save is the one that has to make
    // room.
    usage->_event(turnStarted("thr-1", "t1"));
    rig.clock.advance(UsageAccounting::kSaveDelayMs);
    const auto keyOf = [&](int i) { return scope.toStdString() + ":" + rows[std::size_t(i)]["request_id"].get<std::string>(); };
    if (!settled) {
        // Nothing unacknowledged is dropped: the store stays as it was and says why.
        QCOMPARE(zelvora::test::readFile(rig.file()), stored);
        // The row that did not fit is still in memory, so it can be saved later on.
        QCOMPARE(int(usage->rows().size()), 4);
        QVERIFY(usage->saveProblem());
        QVERIFY2(usage->saveProblem()->contains(QStringLiteral("32 МиБ")), qPrintable(*usage->saveProblem()));
        return;
    }
    QVERIFY(!usage->saveProblem());
    const QByteArray written = zelvora::test::readFile(rig.file());
    QVERIFY(written.size() <= UsageAccounting::kMaxStoreBytes);
    const Json kept = Json::parse(written.toStdString())["rows"];
    // The oldest settled row made room; the younger one was not needed.
    QCOMPARE(int(kept.size()), 3);
    QVERIFY(!kept.contains(keyOf(0)));
    QVERIFY(kept.contains(keyOf(1)));
    QVERIFY(kept.contains(keyOf(2)));
    // The dropped row leaves memory as well; otherwise the next save would be too large again.
    QCOMPARE(int(usage->rows().size()), 3);
}

// The class with `Q_OBJECT` is declared in a source file, not in a header, so its generated code
// has to be included here at the end, after the declaration.
ZELVORA_TEST(UsageAccountingTest)
#include "usage_accounting_test.moc"
