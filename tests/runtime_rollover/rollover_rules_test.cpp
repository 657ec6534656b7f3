/*
 * Checks the rules behind a rollover one at a time, with no link or relay: the token budget, the
 * maintenance trace and the pilot decision. The budget is worked out from JSON alone, while the
 * trace and the pilot go through real files in a temporary home. The helpers build a pilot and a
 * journal that agree on scope, project and source thread; the tables then change single values, so
 * a failed row points at one rule.
 */
#include "test_support.h"

#include "crypto.h"
#include "provider_session_rotation.h"
#include "rollover_pilot.h"
#include "runtime_budget.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace quillon;

#include "json_metatype.h"

namespace {

// Takes Json and not int, so that a row can pass a negative, fractional or text value and still
// have the right shape around it.
Json usage(const Json &input, const Json &output, const Json &window)
{
    return Json{{"last", {{"inputTokens", input}, {"outputTokens", output}}}, {"modelContextWindow", window}};
}

// pilot() stores this hashed, rotationState() stores it in clear, and the journal path is made
// from it. They have to share one string, or the rows meant to match would not.
const QString kScope = QStringLiteral("http://127.0.0.1:1/brennik/|net-1|dev-1");

Json pilot(const char *request = "one-working-chat-transition-v1")
{
    return Json{{"schema", 1},
                {"scope_sha256", resourceHash(kScope.toUtf8()).toStdString()},
                {"device", "dev-1"},
                {"project", "p-1"},
                {"source_thread", "thr-1"},
                {"request", request}};
}

// next is the thread the move leads to, while the source stays thr-1. Passing thr-3 gives a
// journal that is not about the moved thread thr-2.
Json rotationState(const char *phase, const char *next = "thr-2")
{
    return Json{{"version", 1},
                {"scope", kScope.toStdString()},
                {"request_id", "rotate-abc"},
                {"plan", {{"source", {{"provider", "codex"}, {"project", "p-1"}, {"thread", "thr-1"}}}}},
                {"phase", phase},
                {"next_source", {{"provider", "codex"}, {"project", "p-1"}, {"thread", next}}}};
}

} // namespace

class RolloverRulesTest : public QObject {
    Q_OBJECT
private slots:
    void budgetObserve_data()
    {
        QTest::addColumn<Json>("tokenUsage");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("recommends");
        // 600 + 150 = 750 of 1000 leaves exactly the reserve of 25 percent, and that already
        // recommends a rotation. In the next row the sum is 749 and it does not.
        QTest::newRow("three quarters exactly") << usage(600, 150, 1000) << true << true;
        QTest::newRow("one token short") << usage(599, 150, 1000) << true << false;
        QTest::newRow("large window") << usage(60000, 15000, 100000) << true << true;
        // A full window, 900 + 100 = 1000, is still a valid reading. Two rows down, 1001 tokens
        // cannot fit in 1000, so the whole reading counts as unknown.
        QTest::newRow("whole window") << usage(900, 100, 1000) << true << true;
        QTest::newRow("empty use") << usage(0, 0, 1000) << true << false;
        QTest::newRow("above the window") << usage(900, 101, 1000) << false << false;
        QTest::newRow("window zero") << usage(0, 0, 0) << false << false;
        QTest::newRow("window above the cap") << usage(1, 1, Json(1'000'000'001)) << false << false;
        QTest::newRow("negative input") << usage(-1, 1, 1000) << false << false;
        // 1.0 is whole in value but a floating-point number by type, and the counts have to be
        // integers by type.
        QTest::newRow("fractional output") << usage(1, 1.0, 1000) << false << false;
        QTest::newRow("text window") << usage(1, 1, "1000") << false << false;
        QTest::newRow("window missing") << Json{{"last", {{"inputTokens", 1}, {"outputTokens", 1}}}} << false << false;
        QTest::newRow("last not an object") << Json{{"last", 5}, {"modelContextWindow", 1000}} << false << false;
        QTest::newRow("not an object") << Json::array() << false << false;
    }
    // Bad input is reported through known() and not by an exception, and in the table an unknown
    // budget goes with no recommendation, so a malformed reading cannot ask for a move.
    void budgetObserve()
    {
        QFETCH(Json, tokenUsage);
        QFETCH(bool, known);
        QFETCH(bool, recommends);
        const RuntimeContextBudget budget = RuntimeContextBudget::observe(tokenUsage);
        QCOMPARE(budget.known(), known);
        QCOMPARE(budget.recommendsRotation(), recommends);
    }

    // Compared as text, so the order of the members is fixed too. A default budget gives null for
    // the counts, which keeps unknown apart from zero; the reserve is there either way.
    void budgetTrace()
    {
        QCOMPARE(QString::fromStdString(RuntimeContextBudget::observe(usage(600, 150, 1000)).trace().dump()),
                 QStringLiteral(R"({"known":true,"input_tokens":600,"output_tokens":150,"window_tokens":1000,"reserve_percent":25})"));
        QCOMPARE(QString::fromStdString(RuntimeContextBudget().trace().dump()),
                 QStringLiteral(R"({"known":false,"input_tokens":null,"output_tokens":null,"window_tokens":null,"reserve_percent":25})"));
    }

    // An eligibility record replaces the current fields but keeps the last outcome; not_idle
    // becomes that outcome. After turns 3, not_idle and turns 4, the file has not_idle with
    // can_rotate false and turns 4, and busy and transcript_phase are gone.
    void traceRecords()
    {
        zelvora::test::TempHome home;
        RuntimeMaintenanceTrace trace(home.path());
        const QString path = home.path() + QStringLiteral("/runtime-maintenance.json");
        trace.record(QStringLiteral("eligibility"), Json{{"turns", 3}, {"busy", false}, {"transcript_phase", nullptr}});
        QCOMPARE(zelvora::test::readFile(path),
                 QByteArray(R"({"schema":1,"stage":"eligibility","last_outcome":null,"last_outcome_fields":{},"turns":3,"busy":false,"transcript_phase":null})"));
        trace.record(QStringLiteral("not_idle"), Json{{"can_rotate", false}});
        trace.record(QStringLiteral("eligibility"), Json{{"turns", 4}});
        QCOMPARE(zelvora::test::readFile(path),
                 QByteArray(R"({"schema":1,"stage":"eligibility","last_outcome":"not_idle","last_outcome_fields":{"can_rotate":false},"turns":4})"));
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
    }

    void traceDrops_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<Json>("fields");
        QTest::newRow("unknown field") << QStringLiteral("rotation_run") << Json{{"project_id", "p"}};
        QTest::newRow("text with a digit") << QStringLiteral("rotation_run") << Json{{"error_type", "Error2"}};
        QTest::newRow("float value") << QStringLiteral("rotation_run") << Json{{"turns", 1.5}};
        QTest::newRow("object value") << QStringLiteral("rotation_run") << Json{{"known", Json::object()}};
        QTest::newRow("stage with capitals") << QStringLiteral("Rotation") << Json::object();
        // In a regular expression $ also matches before a final line feed, so a check that ends in
        // $ would let this stage through.
        QTest::newRow("stage with a line feed") << QStringLiteral("rotation\n") << Json::object();
        QTest::newRow("stage too long") << QString(49, QLatin1Char('a')) << Json::object();
    }
    // A good record goes first, so that there is a file to compare. One bad field drops the whole
    // record: it is not stripped with the rest written, and the file stays the same byte for byte.
    void traceDrops()
    {
        QFETCH(QString, stage);
        QFETCH(Json, fields);
        zelvora::test::TempHome home;
        RuntimeMaintenanceTrace trace(home.path());
        trace.record(QStringLiteral("eligibility"), Json{{"turns", 1}});
        const QByteArray before = zelvora::test::readFile(trace.path());
        trace.record(stage, fields);
        QCOMPARE(zelvora::test::readFile(trace.path()), before);
        // A dropped record does not become the last outcome either.
        trace.record(QStringLiteral("eligibility"), Json{{"turns", 2}});
        QVERIFY(zelvora::test::readFile(trace.path()).contains("\"last_outcome\":null"));
    }

    // The trace path is a link to another file. A write that followed it would change the target,
    // so the target's {} has to remain; what becomes of the link is not checked.
    void traceNeverThroughALink()
    {
        zelvora::test::TempHome home;
        const QString target = home.file(QStringLiteral("elsewhere.json"));
        zelvora::test::writeFile(target, "{}");
        QVERIFY(QFile::link(target, home.path() + QStringLiteral("/runtime-maintenance.json")));
        RuntimeMaintenanceTrace trace(home.path());
        trace.record(QStringLiteral("eligibility"), Json{{"turns", 1}});
        QCOMPARE(zelvora::test::readFile(target), QByteArray("{}"));
    }

    // An empty pilotText or a null state means that the file is not written at all. thr-1 is the
    // thread before the move, thr-2 the one after it.
    void pilotDecision_data()
    {
        QTest::addColumn<QByteArray>("pilotText");
        QTest::addColumn<Json>("state");
        QTest::addColumn<bool>("manualOnly");
        QTest::addColumn<QString>("thread");
        QTest::addColumn<bool>("enabled");
        const QByteArray automatic = QByteArray::fromStdString(pilot().dump());
        const QByteArray manual = QByteArray::fromStdString(pilot("one-working-chat-manual-transition-v1").dump());
        Json seventh = pilot();
        seventh["extra"] = true;
        Json schemaTwo = pilot();
        schemaTwo["schema"] = 2;
        Json otherDevice = pilot();
        otherDevice["device"] = "dev-2";
        Json otherScope = pilot();
        otherScope["scope_sha256"] = std::string(64, '0');
        Json otherProject = pilot();
        otherProject["project"] = "p-2";
        QByteArray large = automatic;
        // The spaces go in after the opening brace, so the JSON still says the same and its size
        // is the one thing left to refuse.
        large.insert(1, QByteArray(" ").repeated(2100));
        const QString source = QStringLiteral("thr-1");
        const QString moved = QStringLiteral("thr-2");
        QTest::newRow("no pilot") << QByteArray() << Json() << false << source << false;
        QTest::newRow("automatic on source") << automatic << Json() << false << source << true;
        QTest::newRow("automatic whatever the state")
            << automatic << rotationState("activated") << false << source << true;
        QTest::newRow("seventh member") << QByteArray::fromStdString(seventh.dump()) << Json() << false << source << false;
        QTest::newRow("schema 2") << QByteArray::fromStdString(schemaTwo.dump()) << Json() << false << source << false;
        QTest::newRow("larger than 2048 bytes") << large << Json() << false << source << false;
        QTest::newRow("other device") << QByteArray::fromStdString(otherDevice.dump()) << Json() << false << source << false;
        QTest::newRow("other scope") << QByteArray::fromStdString(otherScope.dump()) << Json() << false << source << false;
        QTest::newRow("other project") << QByteArray::fromStdString(otherProject.dump()) << Json() << false << source << false;
        QTest::newRow("automatic asked for manual only") << automatic << Json() << true << source << false;
        // On the source thread a manual pilot counts while no move is recorded or one stands at
        // prepared; activated and rejected end it. The automatic pilot above stays enabled there
        // even at activated.
        QTest::newRow("manual, no state") << manual << Json() << false << source << true;
        QTest::newRow("manual, manual only") << manual << Json() << true << source << true;
        QTest::newRow("manual, prepared") << manual << rotationState("prepared") << false << source << true;
        QTest::newRow("manual, activated") << manual << rotationState("activated") << false << source << false;
        QTest::newRow("manual, rejected") << manual << rotationState("rejected") << false << source << false;
        QTest::newRow("manual, manual only, moved") << manual << rotationState("native_committed") << true << moved << false;
        // The pilot names thr-1, yet it also holds for thr-2 while the journal is at
        // native_committed or relay_committed and gives thr-2 as the next thread. At activated,
        // with another next thread or with no journal, it does not.
        QTest::newRow("moved, native committed") << automatic << rotationState("native_committed") << false << moved << true;
        QTest::newRow("moved, relay committed") << automatic << rotationState("relay_committed") << false << moved << true;
        QTest::newRow("moved, activated") << automatic << rotationState("activated") << false << moved << false;
        QTest::newRow("moved, other next thread")
            << automatic << rotationState("native_committed", "thr-3") << false << moved << false;
        QTest::newRow("moved, no state") << automatic << Json() << false << moved << false;
    }
    void pilotDecision()
    {
        QFETCH(QByteArray, pilotText);
        QFETCH(Json, state);
        QFETCH(bool, manualOnly);
        QFETCH(QString, thread);
        QFETCH(bool, enabled);
        zelvora::test::TempHome home;
        const QString profile = home.path();
        if (!pilotText.isEmpty())
            zelvora::test::writeFile(profile + QStringLiteral("/runtime-rollover-pilot.json"), pilotText);
        if (!state.is_null())
            zelvora::test::writeFile(ProviderSessionRotation::statePath(profile, kScope, QStringLiteral("p-1")),
                                     QByteArray::fromStdString(state.dump()));
        // Five of the six arguments are strings, so the compiler would not notice two of them
        // swapped.
        QCOMPARE(runtimeRolloverPilotEnabled(QStringLiteral("dev-1"), manualOnly, QStringLiteral("p-1"), profile,
                                             kScope, thread),
                 enabled);
    }

    // The target holds the same text as the row "automatic on source", which is enabled as a plain
    // file, so it is the link that gets it refused.
    void pilotAsALink()
    {
        zelvora::test::TempHome home;
        const QString target = home.file(QStringLiteral("pilot.json"));
        zelvora::test::writeFile(target, QByteArray::fromStdString(pilot().dump()));
        QVERIFY(QFile::link(target, home.path() + QStringLiteral("/runtime-rollover-pilot.json")));
        QVERIFY(!runtimeRolloverPilotEnabled(QStringLiteral("dev-1"), false, QStringLiteral("p-1"), home.path(), kScope,
                                             QStringLiteral("thr-1")));
    }
};

ZELVORA_TEST(RolloverRulesTest)

#include "rollover_rules_test.moc"
