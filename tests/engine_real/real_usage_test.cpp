#include "loopback_engine.h"

#include "../coach_app/coach_helpers.h"
#include "../network/link_rig.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "course.h"
#include "progress.h"
#include "usage_accounting.h"
#include "usage_page.h"
#include "workspace.h"

#include <QPlainTextEdit>
#include <QTableView>
#include <QTextDocument>

using namespace quillon;
using coachtest::click;
using coachtest::shown;
using realengine::LoopbackEngine;

namespace {

Json providerTurn(const char *text, qint64 input, qint64 output)
{
    return Json{{"output", Json::array({Json{{"type", "message"}, {"text", text}}})},
                {"usage", {{"input_tokens", input}, {"output_tokens", output}}}};
}

void sendTask(CoachHome *screen, BrennikController &controller, const QString &text)
{
    auto *field = shown<QPlainTextEdit>(screen, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, text);
    click(screen, QStringLiteral("composer-send"));
    QTRY_VERIFY_WITH_TIMEOUT(controller.busy(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
}

std::vector<Json> storedRows(const QString &profile)
{
    std::vector<Json> rows;
    const QByteArray bytes = zelvora::test::readFile(profile + QStringLiteral("/token-usage-v1.json"));
    const Json store = Json::parse(bytes.toStdString(), nullptr, false);
    if (store.is_object() && store.value("rows", Json()).is_object())
        for (const auto &[key, row] : store["rows"].items())
            rows.push_back(row);
    return rows;
}

} // namespace

// Two tasks on one chat of the studio's home screen, over the real engine
// and a provider that reports its usage, on a link signed in to the relay.
class RealUsageTest : public QObject {
    Q_OBJECT
private slots:
    void twoTasksGiveTwoRowsUploadedAndShown();
};

void RealUsageTest::twoTasksGiveTwoRowsUploadedAndShown()
{
    zelvora::test::TempHome home;
    LoopbackEngine engine(home, Json::array({providerTurn("Первая готова.", 120, 15), providerTurn("Вторая готова.", 200, 25)}));
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    zelvora::test::RelayStandIn relay;
    Json routes = zelvora::test::accountRoutes();
    routes.push_back(Json{{"method", "*"}, {"pattern", "/api/usage/.*"}, {"action", "usage"}});
    relay.setRoutes(routes);
    relay.setState(Json{{"usage", {{"can_view", true}}}});
    qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
    NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());

    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("bakery"));
    QDir().mkpath(folder);
    BrennikController controller(profile, systemClock());
    zelvora::test::awaitTask(controller.load(false));
    zelvora::test::awaitTask(controller.addProjectRoot(home.path()));
    zelvora::test::awaitTask(controller.openDirectory(folder));
    zelvora::test::awaitTask(controller.connect(realengine::enginePath()));
    QVERIFY(controller.connected() && controller.authenticated());

    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(home.dataDir() + QStringLiteral("/brennik")));
    {
        auto app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), controller, Course{}, progress);
        app->resize(1300, 820);
        app->show();
        CoachHome *screen = app->home();
        zelvora::test::awaitTask(screen->network()->adoptIdentity(zelvora::test::signInResult()));
        QTRY_VERIFY_WITH_TIMEOUT(screen->usage()->canView(), 10000);

        sendTask(screen, controller, QStringLiteral("Make the bakery page"));
        sendTask(screen, controller, QStringLiteral("Add the price list"));

        // Both rows are on disk, finished, with the provider's counts.
        std::vector<Json> rows;
        QTRY_VERIFY_WITH_TIMEOUT((rows = storedRows(profile)).size() == 2 && rows[0]["status"] == "completed"
                                     && rows[1]["status"] == "completed" && rows[1]["quality"] == "reported",
                                 30000);
        const qint64 expected[2][2] = {{120, 15}, {200, 25}};
        for (std::size_t i = 0; i < 2; ++i) {
            const Json &counts = rows[i]["counts"];
            QVERIFY2(counts.is_object(), rows[i].dump().c_str());
            QCOMPARE(counts["input_tokens"].get<qint64>(), expected[i][0]);
            QCOMPARE(counts["output_tokens"].get<qint64>(), expected[i][1]);
            QCOMPARE(counts["total_tokens"].get<qint64>(), expected[i][0] + expected[i][1]);
            QVERIFY(rows[i]["_thread"] == rows[0]["_thread"]);
        }
        QVERIFY(rows[0]["request_id"] != rows[1]["request_id"]);

        // The relay received both, finished.
        const auto ingested = [&relay] {
            const Json usage = relay.state().value("usage", Json::object());
            return usage.value("rows", Json::object());
        };
        // The rows go up on the ledger's own upload pass, which may be a whole period away.
        QTRY_VERIFY_WITH_TIMEOUT(ingested().size() == 2, int(UsageAccounting::kUploadEveryMs) + 30000);
        for (const Json &row : rows) {
            const Json kept = ingested()[row["request_id"].get<std::string>()];
            QCOMPARE(kept.value("status", ""), std::string("completed"));
            QVERIFY(kept["counts"]["total_tokens"] == row["counts"]["total_tokens"]);
        }

        click(screen, QStringLiteral("open-usage"));
        UsagePage *page = nullptr;
        QTRY_VERIFY((page = shown<UsagePage>(screen, QStringLiteral("usagePage"))));
        QTRY_VERIFY_WITH_TIMEOUT(page->report().has_value(), 15000);
        auto *table = shown<QTableView>(page, QStringLiteral("usage-table"));
        QVERIFY(table);
        QCOMPARE(table->model()->rowCount(), 2);
        QStringList shownCounts;
        QStringList storedCounts;
        const auto cell = [table](int row, int column) { return table->model()->index(row, column).data().toString(); };
        for (int row = 0; row < 2; ++row)
            shownCounts << cell(row, 5) + u'/' + cell(row, 8) + u'/' + cell(row, 10);
        for (const Json &row : rows)
            storedCounts << QString::number(row["counts"]["input_tokens"].get<qint64>()) + u'/'
                                + QString::number(row["counts"]["output_tokens"].get<qint64>()) + u'/'
                                + QString::number(row["counts"]["total_tokens"].get<qint64>());
        shownCounts.sort();
        storedCounts.sort();
        QCOMPARE(shownCounts, storedCounts);
        coachtest::shot(app.get(), QStringLiteral("real-engine-usage-page"));
    }
    controller.dispose();
    NetworkLink::useDeviceStore({});
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(RealUsageTest)
#include "real_usage_test.moc"
