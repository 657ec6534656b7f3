#include "usage_rig.h"

#include "../coach_app/coach_helpers.h"

#include "appearance_theme.h"
#include "item_views.h"
#include "coach_app.h"
#include "course.h"
#include "progress.h"
#include "usage_page.h"

#include <QCalendarWidget>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>

using namespace quillon;
using namespace usagetest;
using coachtest::click;
using coachtest::shown;

namespace {

// Entries start with the HTTP method and keep the order of the log, so front() is the first report
// request and back() the latest. Counts are cumulative over a test: pagingAndFormats expects 1,
// then 2, then 3.
QStringList reportRequests(UsageRig &rig) { return rig.usageRequests().filter(QStringLiteral("/api/usage/report")); }

QString labelText(QWidget *root, const QString &name)
{
    QLabel *label = shown<QLabel>(root, name);
    return label ? label->text() : QStringLiteral("<none>");
}

// A report of one page out of more, with values that test the formats.
Json scriptedReport()
{
    // Used for both categories below, because a reply that lacks one of them is refused as
    // unreadable.
    const Json group = {{"requests", 1}, {"tokens", {{"mean", 1234.0}}}};
    // The values pick out format cases: 1234.0 must lose its fraction, 12.5 must keep it, the text
    // "x" must become a dash, and 0.00125 must be filled up to six decimals.
    const Json item = {{"started_at", 1765000000.25},
                       {"username", "owner"},
                       {"ai_account", {{"state", "observed"}, {"label", "ow***@x.y"}, {"id", "0123456789"}}},
                       {"operation", "coding"},
                       {"model", "m-1"},
                       {"counts", {{"input_tokens", 1234.0}, {"cached_input_tokens", 0}, {"cache_write_input_tokens", 0},
                                   {"output_tokens", 12.5}, {"reasoning_output_tokens", "x"}, {"total_tokens", 1246}}},
                       {"api_equivalent_usd", 0.00125},
                       {"quality", "reported"},
                       {"status", "completed"}};
    // The next offset is 100 although a page holds 50 records. This shows whether the page follows
    // the relay's offset or just adds its own page size.
    return Json{{"summary", {{"requests", 1}, {"users", 1}, {"measured_requests", 1},
                             {"tokens", {{"sum", 1234.0}}}, {"api_equivalent", {{"sum_usd", 0.00125}}}}},
                {"groups", {{"coding", group}, {"household", group}}},
                {"coverage", {{"reporting_sources", 1}, {"recent_sources", 1}}},
                {"items", Json::array({item})},
                {"has_more", true},
                {"next_offset", 100}};
}

// The rig is declared first and so destroyed last: the page is gone before the rig's destructor
// releases the usage queue that the page was given.
struct OpenPage {
    UsageRig rig;
    UsageAccounting *usage = nullptr;
    std::unique_ptr<UsagePage> page;

    // The state is what the relay serves under "usage". A wallMillis of 0 leaves the test clock at
    // its own time; another value is set before sign-in, so that neither the sign-in nor the queue
    // starts at a different time.
    explicit OpenPage(const Json &state, qint64 wallMillis = 0)
        : rig(state)
    {
        if (wallMillis)
            rig.clock.setWallMillis(wallMillis);
        rig.signIn();
        usage = rig.open();
    }
    // Kept apart from the constructor so that a test can wait for the permission and note the
    // request count before the page sends anything.
    void open()
    {
        page = std::make_unique<UsagePage>(usage);
        page->resize(1100, 800);
        page->show();
    }
};

} // namespace

// Each slot builds its own relay and profile, so request counts start afresh and the slots do not
// depend on their order.
class UsagePageTest : public QObject {
    Q_OBJECT
private slots:
    void opensOnTodayAndAsksForIt();
    void endNotAfterStartSendsNothing();
    void withoutPermissionOnlyTheRefusal();
    void pagingAndFormats();
    void unreadableReplyIsAFailedFetch();
    void aRefreshKeepsTheRowsTheOwnerIsOn();
    void homeScreenOpensTheReport();
};

void UsagePageTest::opensOnTodayAndAsksForIt()
{
    // Mid-afternoon in local time, so a start taken from the current time would differ from the
    // midnight expected below.
    const QDateTime fifteen(QDate(2026, 12, 16), QTime(15, 0));
    OpenPage open(Json{{"can_view", true}}, fifteen.toMSecsSinceEpoch());
    QTRY_VERIFY(open.usage->canView());
    // A sync while the sign-in's tick still runs adds none of its own.
    QTRY_VERIFY(!open.usage->ticking());
    // Marks where the page's own requests begin. An upload made during sign-in lies before this
    // index and must not satisfy the search at the end.
    const qsizetype before = open.rig.usageRequests().size();
    open.open();
    QTRY_COMPARE(reportRequests(open.rig).size(), 1);
    const QDateTime midnight(QDate(2026, 12, 16), QTime(0, 0));
    QCOMPARE(open.page->start(), midnight);
    // The end is 24 hours after midnight, not the next calendar midnight; the two differ on a day
    // when the clocks change. The two empty filters must leave no parameter in the path, as
    // checked below.
    const QString expected = QStringLiteral("GET ")
                             + UsageAccounting::reportPath(midnight, midnight.addSecs(24 * 3600), QStringLiteral("all"), 0,
                                                           std::nullopt, std::nullopt);
    QCOMPARE(reportRequests(open.rig).front(), expected);
    QVERIFY(expected.contains(QStringLiteral("&operation=all&offset=0&limit=50")));
    QVERIFY(!expected.contains(QStringLiteral("user_id")) && !expected.contains(QStringLiteral("ai_account_id")));
    // The local midnight goes out in UTC with its colons escaped. At three hours ahead of UTC, 16
    // December 00:00 becomes 2026-12-15T21%3A00%3A00Z.
    QVERIFY(expected.contains(midnight.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH'%3A'mm'%3A'ss'Z'"))));
    QTRY_VERIFY(open.page->report().has_value());
    QCOMPARE(labelText(open.page.get(), QStringLiteral("usage-empty")), QStringLiteral("За этот период записей пока нет"));
    // The page's own upload ran before the report.
    const QStringList all = open.rig.usageRequests();
    const qsizetype upload = all.indexOf(QStringLiteral("POST /api/usage/ingest"), before);
    // The first condition is needed because indexOf gives -1 when nothing is found, and -1 would
    // pass the order check by itself.
    QVERIFY(upload >= 0 && upload < all.indexOf(expected));
}

// Sets the end equal to the start through the real pickers. Equality is the edge of the rule: a
// period of no length is refused just like a reversed one.
void UsagePageTest::endNotAfterStartSendsNothing()
{
    OpenPage open(Json{{"can_view", true}});
    QTRY_VERIFY(open.usage->canView());
    open.open();
    QTRY_VERIFY(open.page->report().has_value());
    QVERIFY(!open.page->loading());
    click(open.page.get(), QStringLiteral("usage-end"));
    QDialog *dates = nullptr;
    // The assignment is repeated on each poll, so the pointer holds the dialog as soon as it
    // exists. The time picker follows only after a date is chosen, hence the second wait further
    // down.
    QTRY_VERIFY((dates = coachtest::openDialog(QStringLiteral("usage-date-picker"))));
    dates->findChild<QCalendarWidget *>(QStringLiteral("usage-calendar"))->setSelectedDate(open.page->start().date());
    click(dates, QStringLiteral("usage-picker-choose"));
    QDialog *times = nullptr;
    QTRY_VERIFY((times = coachtest::openDialog(QStringLiteral("usage-time-picker"))));
    times->findChild<QSpinBox *>(QStringLiteral("usage-hours"))->setValue(open.page->start().time().hour());
    times->findChild<QSpinBox *>(QStringLiteral("usage-minutes"))->setValue(open.page->start().time().minute());
    click(times, QStringLiteral("usage-picker-choose"));
    QTRY_COMPARE(open.page->end(), open.page->start());
    // The change cleared the report; nothing is asked for it.
    QVERIFY(!open.page->report());
    // Taken after the dates changed, so any later growth can only come from the clicks that
    // follow.
    const int before = reportRequests(open.rig).size();
    click(open.page.get(), QStringLiteral("usage-apply"));
    QCOMPARE(labelText(open.page.get(), QStringLiteral("usage-error")), QStringLiteral("Конец периода должен быть позже начала"));
    // The absence of a request can't be waited for, so the event loop runs for a while to let a
    // wrongly queued one reach the relay.
    QTest::qWait(100);
    QCOMPARE(reportRequests(open.rig).size(), before);

    // "7 дней": to the next local midnight, seven days of 24 hours before it.
    click(open.page.get(), QStringLiteral("usage-days-7"));
    // Today comes from the rig's clock, not the system's. If it is 16 December, the end is 17
    // December 00:00 and the start 10 December 00:00, unless the clocks change in between.
    const QDate today = QDateTime::fromMSecsSinceEpoch(open.rig.clock.wallMillis()).date();
    QCOMPARE(open.page->end(), QDateTime(today.addDays(1), QTime(0, 0)));
    QCOMPARE(open.page->start(), open.page->end().addSecs(-7 * 24 * 3600));
    // Choosing a preset removes the error but fetches nothing: the report stays empty and the
    // request count stays as it was.
    QVERIFY(!open.page->report() && !open.page->error());
    QCOMPARE(reportRequests(open.rig).size(), before);
}

void UsagePageTest::withoutPermissionOnlyTheRefusal()
{
    OpenPage open(Json{{"can_view", false}});
    // Waits for the request and not for canView(), which would tell nothing here: it can be false
    // before the relay has been asked.
    QTRY_VERIFY(open.rig.usageRequests().contains(QStringLiteral("GET /api/usage/access")));
    QWidget header;
    // The header owns the button. It is declared after the rig and so destroyed first, taking the
    // button away while the usage queue still exists. The callback deletes the page it is handed,
    // as no screen here would take it.
    auto *entry = new UsageEntryButton(open.usage, [](QWidget *page) { delete page; }, &header);
    header.show();
    QVERIFY(entry->isHidden());
    open.open();
    QCOMPARE(labelText(open.page.get(), QStringLiteral("usage-denied")), QStringLiteral("Раздел доступен только разработчикам"));
    QVERIFY(!shown<QAbstractButton>(open.page.get(), QStringLiteral("usage-apply")));
    QTest::qWait(50);
    QVERIFY(reportRequests(open.rig).isEmpty());

    // The relay allows it at the next check: the button appears, the page fills.
    // A tick still running when the clock moves skips that check, so the
    // clock moves on until a check has run.
    const auto checkUntil = [&open](bool allowed) {
        // At most 20 rounds of up to 500 ms each. One millisecond past the interval makes the next
        // check due, and the wait ends early once the answer has arrived.
        for (int i = 0; i < 20 && open.usage->canView() != allowed; ++i) {
            open.rig.clock.advance(UsageAccounting::kAccessEveryMs + 1);
            if (QTest::qWaitFor([&] { return open.usage->canView() == allowed; }, 500))
                break;
        }
        return open.usage->canView() == allowed;
    };
    // UsageRig puts its constructor argument under "usage" itself; a state set later must carry
    // that key.
    open.rig.relay.setState(Json{{"usage", {{"can_view", true}}}});
    QVERIFY(checkUntil(true));
    QTRY_VERIFY(!entry->isHidden());
    QTRY_VERIFY(shown<QAbstractButton>(open.page.get(), QStringLiteral("usage-apply")));
    // And takes it back while the page is open.
    open.rig.relay.setState(Json{{"usage", {{"can_view", false}}}});
    QVERIFY(checkUntil(false));
    QTRY_VERIFY(entry->isHidden());
    QCOMPARE(labelText(open.page.get(), QStringLiteral("usage-denied")), QStringLiteral("Раздел доступен только разработчикам"));
}

// Walks through a scripted report: first the cell texts by column number, then the offsets that
// the two paging buttons ask for.
void UsagePageTest::pagingAndFormats()
{
    OpenPage open(Json{{"can_view", true}, {"report", scriptedReport()}});
    QTRY_VERIFY(open.usage->canView());
    open.open();
    QTRY_VERIFY(open.page->report().has_value());
    auto *rows = shown<QTableView>(open.page.get(), QStringLiteral("usage-table"));
    QVERIFY(rows);
    // The checks below address columns by number, so adding or moving a column means changing
    // these indexes too.
    QCOMPARE(rows->model()->columnCount(), 14);
    QCOMPARE(rows->model()->headerData(5, Qt::Horizontal).toString(), QStringLiteral("Вход"));
    // The label is followed by the first six characters of the id: 0123456789 gives 012345.
    QCOMPARE(rows->model()->index(0, 2).data().toString(), QStringLiteral("ow***@x.y · 012345"));
    QCOMPARE(rows->model()->index(0, 3).data().toString(), QStringLiteral("кодинг"));
    QCOMPARE(rows->model()->index(0, 5).data().toString(), QStringLiteral("1234"));
    QCOMPARE(rows->model()->index(0, 8).data().toString(), QStringLiteral("12.5"));
    QCOMPARE(rows->model()->index(0, 9).data().toString(), QStringLiteral("—"));
    QCOMPARE(rows->model()->index(0, 11).data().toString(), QStringLiteral("USD 0.001250"));
    QCOMPARE(rows->model()->index(0, 12).data().toString(), QStringLiteral("полный"));
    QCOMPARE(rows->model()->index(0, 13).data().toString(), QStringLiteral("завершено"));
    // The scripted summary has a cost sum but no minimum, so the minimum shows the dash for a
    // missing value.
    QVERIFY(labelText(open.page.get(), QStringLiteral("usage-api")).startsWith(QStringLiteral("Оценка API: USD 0.001250 · минимум —")));
    QCOMPARE(labelText(open.page.get(), QStringLiteral("usage-page-number")), QStringLiteral("Страница 1"));
    QVERIFY(!shown<QAbstractButton>(open.page.get(), QStringLiteral("usage-previous"))->isEnabled());
    coachtest::shot(open.page.get(), QStringLiteral("usage-page-report"));

    click(open.page.get(), QStringLiteral("usage-next"));
    QTRY_COMPARE(reportRequests(open.rig).size(), 2);
    QVERIFY(reportRequests(open.rig).back().contains(QStringLiteral("&offset=100&limit=50")));
    // The reply has to arrive before the label is read; the request alone does not mean that the
    // new page is shown.
    QTRY_VERIFY(!open.page->loading());
    // The number comes from the offset, not from the clicks: 100 / 50 + 1 = 3, though only one
    // click was made.
    QCOMPARE(labelText(open.page.get(), QStringLiteral("usage-page-number")), QStringLiteral("Страница 3"));
    click(open.page.get(), QStringLiteral("usage-previous"));
    QTRY_COMPARE(reportRequests(open.rig).size(), 3);
    // Going back subtracts one page size, 100 - 50 = 50, and does not return to offset 0 that was
    // shown before.
    QVERIFY(reportRequests(open.rig).back().contains(QStringLiteral("&offset=50&limit=50")));
}

void UsagePageTest::unreadableReplyIsAFailedFetch()
{
    Json report = scriptedReport();
    // The rest of the reply is the one that pagingAndFormats accepts, so the missing key alone
    // causes the failure. The relay answers normally; the page must treat content it can't read
    // like a failed request.
    report.erase("coverage");
    OpenPage open(Json{{"can_view", true}, {"report", report}});
    QTRY_VERIFY(open.usage->canView());
    open.open();
    QTRY_COMPARE(labelText(open.page.get(), QStringLiteral("usage-error")),
                 QStringLiteral("Не удалось получить статистику. Проверьте связь и доступ."));
    QVERIFY(!open.page->report());
    QVERIFY(!shown<QTableView>(open.page.get(), QStringLiteral("usage-table")));
}

// A fetch of the same report changes no row; a fetch that changed one
// record changes that row alone. Either way the owner's selection, focus
// and scroll places stay.
void UsagePageTest::aRefreshKeepsTheRowsTheOwnerIsOn()
{
    Json report = scriptedReport();
    Json second = report["items"][0];
    // A later start and another user make the second record distinct from the first, so a refresh
    // can tell the two apart.
    second["started_at"] = 1765003600.5;
    second["username"] = "anna";
    report["items"].push_back(second);
    report["accounts"] = Json::array({Json{{"user_id", 1}, {"username", "owner"}, {"requests", 1}, {"coverage_state", "has_records"}},
                                      Json{{"user_id", 2}, {"username", "anna"}, {"requests", 1}, {"coverage_state", "has_records"}}});
    OpenPage open(Json{{"can_view", true}, {"report", report}});
    QTRY_VERIFY(open.usage->canView());
    open.open();
    // Small enough that both scroll bars get a range. Without one, each position would be 0 before
    // and after, and the check would prove nothing.
    open.page->resize(700, 500);
    QTRY_VERIFY(open.page->report().has_value() && !open.page->loading());
    // A QPointer turns null when its table is deleted, so kept() notices a table that was rebuilt
    // instead of using a dangling pointer.
    QPointer<QTableView> rows = shown<QTableView>(open.page.get(), QStringLiteral("usage-table"));
    QPointer<QTableView> logins = shown<QTableView>(open.page.get(), QStringLiteral("usage-accounts-table"));
    QVERIFY(rows && logins);
    QCOMPARE(rows->model()->rowCount(), 2);
    // The second row is picked in both tables, so a selection that fell back to the first row
    // would be noticed.
    zelvora::test::clickRow(rows, rows->model()->index(1, 0));
    zelvora::test::clickRow(logins, logins->model()->index(1, 0));
    // Comes after both clicks, so that a click in the login table can't be the last thing to move
    // the focus.
    rows->setFocus();
    QTRY_VERIFY(rows->horizontalScrollBar()->maximum() > 0);
    rows->horizontalScrollBar()->setValue(rows->horizontalScrollBar()->maximum() / 2);
    const int across = rows->horizontalScrollBar()->value();
    auto *scroll = open.page->findChild<QScrollArea *>(QStringLiteral("usageScroll"));
    QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
    // The very bottom is the most sensitive place: if the content became shorter even for a
    // moment, the bar would clamp its value and not return by itself.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    const int down = scroll->verticalScrollBar()->value();

    // The order of the spies fixes the order of the numbers that signalled() returns: changed,
    // inserted, removed, moved, reset, layout changed. They are held by pointer because a
    // QSignalSpy can't be moved.
    const auto spies = [](QAbstractItemModel *model) {
        std::vector<std::unique_ptr<QSignalSpy>> made;
        made.push_back(std::make_unique<QSignalSpy>(model, &QAbstractItemModel::dataChanged));
        made.push_back(std::make_unique<QSignalSpy>(model, &QAbstractItemModel::rowsInserted));
        made.push_back(std::make_unique<QSignalSpy>(model, &QAbstractItemModel::rowsRemoved));
        made.push_back(std::make_unique<QSignalSpy>(model, &QAbstractItemModel::rowsMoved));
        made.push_back(std::make_unique<QSignalSpy>(model, &QAbstractItemModel::modelReset));
        made.push_back(std::make_unique<QSignalSpy>(model, &QAbstractItemModel::layoutChanged));
        return made;
    };
    const auto signalled = [](const std::vector<std::unique_ptr<QSignalSpy>> &made) {
        QList<int> counts;
        for (const auto &spy : made)
            counts << int(spy->size());
        return counts;
    };
    // A failed check in here returns only from the lambda, so the callers must ask
    // currentTestFailed() before they go on.
    const auto kept = [&] {
        QVERIFY(rows && logins && rows->isVisible() && logins->isVisible());
        QCOMPARE(rows->selectionModel()->selectedIndexes(), QModelIndexList{rows->model()->index(1, 0)});
        QCOMPARE(logins->selectionModel()->selectedIndexes(), QModelIndexList{logins->model()->index(1, 0)});
        // Asks the window which child has its focus, which works even when the window itself is
        // not the active one.
        QCOMPARE(rows->window()->focusWidget(), rows.data());
        QCOMPARE(rows->horizontalScrollBar()->value(), across);
        QCOMPARE(scroll->verticalScrollBar()->value(), down);
    };
    // As "Показать" does, but without taking the focus from the table.
    const auto fetchAgain = [&](int requests) {
        open.page->fetch();
        // The argument is the total of report requests so far. Waiting for it first matters, since
        // the loading flag alone can't show that the new request reached the relay.
        QTRY_COMPARE(reportRequests(open.rig).size(), requests);
        QTRY_VERIFY(!open.page->loading());
    };

    // Created after the first load, so that filling the tables for the first time is not counted.
    auto recordSignals = spies(rows->model());
    auto loginSignals = spies(logins->model());
    fetchAgain(2);
    kept();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(signalled(recordSignals), (QList<int>{0, 0, 0, 0, 0, 0}));
    QCOMPARE(signalled(loginSignals), (QList<int>{0, 0, 0, 0, 0, 0}));

    // Only this field differs from the report already shown, so one change of one row is all that
    // the model may announce.
    report["items"][1]["status"] = "failed";
    open.rig.relay.setState(Json{{"usage", {{"can_view", true}, {"report", report}}}});
    fetchAgain(3);
    kept();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(signalled(recordSignals), (QList<int>{1, 0, 0, 0, 0, 0}));
    // The first two arguments of dataChanged are the top left and bottom right cells. Row 1 in
    // both means that the first record was not reported as changed.
    QCOMPARE(recordSignals[0]->at(0).at(0).value<QModelIndex>().row(), 1);
    QCOMPARE(recordSignals[0]->at(0).at(1).value<QModelIndex>().row(), 1);
    QCOMPARE(rows->model()->index(1, 13).data().toString(), QStringLiteral("ошибка"));
    QCOMPARE(signalled(loginSignals), (QList<int>{0, 0, 0, 0, 0, 0}));
}

void UsagePageTest::homeScreenOpensTheReport()
{
    zelvora::test::TempHome home;
    zelvora::test::RelayStandIn relay;
    Json routes = zelvora::test::accountRoutes();
    routes.push_back(Json{{"method", "*"}, {"pattern", "/api/usage/.*"}, {"action", "usage"}});
    relay.setRoutes(routes);
    relay.setState(Json{{"usage", {{"can_view", true}, {"report", scriptedReport()}}}});
    // CoachApp is handed no relay address, so the address and the device store are set for the
    // whole process, before the application is built.
    qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
    NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    BrennikController controller(profile, systemClock());
    zelvora::test::awaitTask(controller.load(false));
    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(home.dataDir() + QStringLiteral("/brennik")));
    {
        // The inner scope destroys the application before the controller is disposed of and the
        // process-wide settings are taken back.
        auto app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), controller, Course{}, progress);
        app->resize(1200, 800);
        app->show();
        CoachHome *screen = app->home();
        QVERIFY(screen && screen->usage());
        // Signed out, the relay is not asked and the icon takes no room.
        QVERIFY(!shown<QAbstractButton>(screen, QStringLiteral("open-usage")));
        zelvora::test::awaitTask(screen->network()->adoptIdentity(zelvora::test::signInResult()));
        // The system clock runs here and can't be moved on by hand, so the wait gets ten seconds
        // instead of the usual five.
        QTRY_VERIFY_WITH_TIMEOUT(shown<QAbstractButton>(screen, QStringLiteral("open-usage")), 10000);
        auto *icon = shown<QAbstractButton>(screen, QStringLiteral("open-usage"));
        QCOMPARE(icon->toolTip(), QStringLiteral("Расход ИИ"));
        // It stands between the chat title and the pane's own buttons.
        QWidget *title = shown<QWidget>(screen, QStringLiteral("conversationTitle"));
        // Both positions are mapped to the same ancestor; the raw x values belong to different
        // parents and can't be compared.
        QVERIFY(icon->mapTo(screen, QPoint()).x() > title->mapTo(screen, QPoint()).x());
        coachtest::shot(app.get(), QStringLiteral("usage-home-entry"));
        click(screen, QStringLiteral("open-usage"));
        UsagePage *page = nullptr;
        QTRY_VERIFY((page = shown<UsagePage>(screen, QStringLiteral("usagePage"))));
        QTRY_VERIFY_WITH_TIMEOUT(page->report().has_value(), 10000);
        QVERIFY(shown<QTableView>(page, QStringLiteral("usage-table")));
        coachtest::shot(app.get(), QStringLiteral("usage-home-page"));
        click(screen, QStringLiteral("pushedPageBack"));
        QTRY_VERIFY(!shown<UsagePage>(screen, QStringLiteral("usagePage")));
    }
    controller.dispose();
    // These settings outlive the test object, so they are cleared for whatever runs next in the
    // process.
    NetworkLink::useDeviceStore({});
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(UsagePageTest)
#include "usage_page_test.moc"
