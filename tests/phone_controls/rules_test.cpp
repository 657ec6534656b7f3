/*
 * Checks the console's decision rules as plain function calls, with no relay, link or window
 * started. Two kinds of table drive it: JSON views of a host with a set of flags, and JSON lists
 * of jobs, each with the state, text or id expected back. Rows keep their JSON as text, and the
 * test bodies parse it just before the call. The remaining tests check fixed inputs for URL
 * encoding, command fields and the drawer width. No test depends on another, so their order is
 * free.
 */
#include "phone_controls_page.h"
#include "phone_execution_status.h"
#include "phone_readiness.h"
#include "phone_task_stop.h"
#include "../network/link_rig.h"

#include <QTest>

using quillon::Json;

// Qt Test columns carry their values through the meta-type system, so the JSON text columns below
// need std::string known to it.
Q_DECLARE_METATYPE(std::string)

class PhoneRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs slots by name: the one ending in _data fills the table, then its partner runs
    // once per row. Renaming one without the other breaks the pair.
    void readiness_data();
    void readiness();
    void executionStatus_data();
    void executionStatus();
    void stoppableJob_data();
    void stoppableJob();
    void idsTravelEncoded();
    void drawerWidth();
};

void PhoneRulesTest::readiness_data()
{
    // Values in a row are matched to columns by position, and QFETCH finds them by name and type,
    // so a new flag has to be added here, in each row and in the test body.
    QTest::addColumn<bool>("uploading");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<bool>("sending");
    QTest::addColumn<bool>("problem");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<std::string>("view");
    QTest::addColumn<QString>("state");
    const std::string ready = R"({"online": true, "codex_connected": true, "busy": false, "requests": []})";
    // The view alone would give "ready"; the missing trust is the single thing that changes the
    // answer.
    QTest::newRow("untrusted beats online") << false << true << false << false << false << false << ready << "approval";
    QTest::newRow("problem beats ready") << false << true << false << false << true << true << ready << "unknown";
    // Wrapped in std::string because Qt Test stores a bare literal as a QString, which would not
    // fit the view column. The state column is a QString, so literals do fit there.
    QTest::newRow("offline") << false << true << false << false << false << true << std::string(R"({"online": false})") << "offline";
    // A folder that does not match and, in the next row, a pending choice both end in "selection",
    // though the host itself is ready.
    QTest::newRow("other folder") << false << false << false << false << false << true << ready << "selection";
    QTest::newRow("pending") << false << true << true << false << false << true << ready << "selection";
    QTest::newRow("engine off") << false << true << false << false << false << true
                                << std::string(R"({"online": true, "codex_connected": false})") << "disconnected";
    // Busy and one open request together: the request wins. The next row drops the requests key
    // and gets "working", so an absent list counts as no questions.
    QTest::newRow("question beats work") << false << true << false << false << false << true
                                         << std::string(R"({"online": true, "codex_connected": true, "busy": true, "requests": [{}]})")
                                         << "waiting";
    QTest::newRow("working") << false << true << false << false << false << true
                             << std::string(R"({"online": true, "codex_connected": true, "busy": true})") << "working";
    QTest::newRow("uploading") << true << true << false << false << false << true << ready << "sending";
    QTest::newRow("ready") << false << true << false << false << false << true << ready << "ready";
}

void PhoneRulesTest::readiness()
{
    QFETCH(bool, uploading);
    QFETCH(bool, matches);
    QFETCH(bool, pending);
    QFETCH(bool, sending);
    QFETCH(bool, problem);
    QFETCH(bool, trusted);
    QFETCH(std::string, view);
    QFETCH(QString, state);
    const quillon::PhoneReadiness r =
        quillon::phoneReadiness(uploading, matches, pending, sending, problem, trusted, Json::parse(view));
    QCOMPARE(r.state, state);
    // Sending is allowed in exactly one state, so each other row also proves that canSend is
    // false.
    QCOMPARE(r.canSend, state == QLatin1String("ready"));
    if (state == QLatin1String("ready"))
        QCOMPARE(r.title, QStringLiteral("Codex готов"));
}

void PhoneRulesTest::executionStatus_data()
{
    QTest::addColumn<std::string>("view");
    QTest::addColumn<std::string>("jobs");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    const std::string queued = R"([{"host_id": "h", "project_id": "p", "state": "queued"}])";
    // The view is compacting, busy and has a phase, yet the queued job decides both kind and text.
    QTest::newRow("queued beats compacting") << std::string(R"({"context_compacting": true, "busy": true, "phase": "x"})")
                                             << queued << "queued" << "Поручение в очереди на ПК";
    QTest::newRow("compacting") << std::string(R"({"context_compacting": true})") << std::string("[]") << "compacting"
                                << "Codex сжимает рабочий контекст";
    // The host's phase text is expected back unchanged as the status text.
    QTest::newRow("phase") << std::string(R"({"busy": true, "phase": "Запускаю тесты"})") << std::string("[]") << "running"
                           << "Запускаю тесты";
    // With an empty phase the job's state supplies the status. Without a job, as in the next row,
    // busy alone yields "idle" and no text.
    QTest::newRow("accepted") << std::string(R"({"busy": true, "phase": ""})")
                              << std::string(R"([{"host_id": "h", "project_id": "p", "state": "accepted"}])") << "accepted"
                              << "ПК принял поручение";
    QTest::newRow("nothing") << std::string(R"({"busy": true})") << std::string("[]") << "idle" << "";
    // The job belongs to folder "q" while the test asks about "p", so its queued state must not
    // show.
    QTest::newRow("other folder") << std::string("{}") << std::string(R"([{"host_id": "h", "project_id": "q", "state": "queued"}])")
                                  << "idle" << "";
}

void PhoneRulesTest::executionStatus()
{
    QFETCH(std::string, view);
    QFETCH(std::string, jobs);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    std::vector<Json> list;
    for (const Json &job : Json::parse(jobs))
        list.push_back(job);
    // "h" and "p" are the host and folder that the rows' jobs are matched against.
    const quillon::PhoneExecutionStatus status =
        quillon::executionStatus(Json::parse(view), list, QStringLiteral("h"), QStringLiteral("p"));
    QCOMPARE(status.kind, kind);
    QCOMPARE(status.text, text);
}

void PhoneRulesTest::stoppableJob_data()
{
    QTest::addColumn<std::string>("jobs");
    QTest::addColumn<QString>("id");
    // The completed j2 does not count, which leaves j1 as the single candidate.
    QTest::newRow("one running") << std::string(R"([{"id": "j1", "host_id": "h", "project_id": "p", "state": "running"},
        {"id": "j2", "host_id": "h", "project_id": "p", "state": "completed"}])") << "j1";
    QTest::newRow("queued") << std::string(R"([{"id": "j1", "host_id": "h", "project_id": "p", "state": "queued"}])") << "j1";
    // Running and accepted both count as active, so there are two candidates and neither is
    // picked.
    QTest::newRow("two running") << std::string(R"([{"id": "j1", "host_id": "h", "project_id": "p", "state": "running"},
        {"id": "j2", "host_id": "h", "project_id": "p", "state": "accepted"}])") << "";
    QTest::newRow("empty id") << std::string(R"([{"id": "", "host_id": "h", "project_id": "p", "state": "running"}])") << "";
    QTest::newRow("other host") << std::string(R"([{"id": "j1", "host_id": "g", "project_id": "p", "state": "running"}])") << "";
}

void PhoneRulesTest::stoppableJob()
{
    QFETCH(std::string, jobs);
    QFETCH(QString, id);
    std::vector<Json> list;
    for (const Json &job : Json::parse(jobs))
        list.push_back(job);
    const std::optional<Json> job = quillon::stoppablePhoneJob(list, QStringLiteral("h"), QStringLiteral("p"));
    // No job is turned into an empty string, which equals the rows' "" because QString comparison
    // ignores null versus empty.
    QCOMPARE(job ? QString::fromStdString((*job)["id"].get<std::string>()) : QString(), id);
    // Without a host nothing may be stopped, even in rows such as "one running" where the list
    // holds a match.
    QVERIFY(!quillon::stoppablePhoneJob(list, std::nullopt, QStringLiteral("p")));
}

void PhoneRulesTest::idsTravelEncoded()
{
    // A raw slash in an id would split the path into two segments. In the query value below a
    // space becomes "+", so a real plus has to travel as %2B.
    QCOMPARE(quillon::phonePathSegment(QStringLiteral("a/b c")), QStringLiteral("a%2Fb%20c"));
    QCOMPARE(quillon::phoneQueryValue(QStringLiteral("папка 1+2")), QStringLiteral("%D0%BF%D0%B0%D0%BF%D0%BA%D0%B0+1%2B2"));
    QCOMPARE(quillon::phoneCommandRoute(QStringLiteral("c/1")), QStringLiteral("/api/conversations/c%2F1/commands"));
    QCOMPARE(quillon::phoneCommandRoute(std::nullopt), QStringLiteral("/api/commands"));
    // The call passes true for full access and the host's view allows it, but the relay's false is
    // enough to send false. The text " t " also loses its outer spaces.
    const Json onlyConsole = Json::parse(R"({"full_access": true, "relay_full_access": false})");
    JSON_COMPARE(quillon::phoneCommandFields(QStringLiteral("h"), QStringLiteral("p"), QStringLiteral(" t "), {}, true,
                                             onlyConsole),
                 Json::parse(R"({"host_id": "h", "project_id": "p", "text": "t", "full_access": false})"));
}

void PhoneRulesTest::drawerWidth()
{
    // 300 gives a width between the two limits, 200 is raised to 240 even though that exceeds the
    // input, and 400 is held at 320.
    QCOMPARE(quillon::PhoneControls::drawerWidth(300), 258);
    QCOMPARE(quillon::PhoneControls::drawerWidth(200), 240);
    QCOMPARE(quillon::PhoneControls::drawerWidth(400), 320);
}

// A Q_OBJECT class declared in a .cpp needs its generated moc code included in the same file,
// after the class.
ZELVORA_TEST(PhoneRulesTest)
#include "rules_test.moc"
