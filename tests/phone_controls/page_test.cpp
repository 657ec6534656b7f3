#include "phone_rig.h"

#include "phone_task_stop.h"

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;
using quillon::PhoneControls;

namespace {

QStringList texts(QWidget *root)
{
    // Rows added to a shown page appear on the next pass of the loop.
    QCoreApplication::processEvents();
    QStringList out;
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisibleTo(root))
            out << label->text();
    return out;
}

bool shows(QWidget *root, const QString &text)
{
    for (const QString &shown : texts(root))
        if (shown.contains(text))
            return true;
    return false;
}

void shoot(QWidget *page, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    page->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

Json runningJobs(int count)
{
    Json jobs = Json::array();
    for (int i = 0; i < count; ++i)
        jobs.push_back(Json{{"id", "job-" + std::to_string(i + 1)}, {"host_id", "host-a"}, {"project_id", "proj-1"},
                            {"state", "running"}, {"command_id", "c" + std::to_string(i)}, {"detail", ""}});
    return jobs;
}

// A shown page over the rig's link with its first refresh done.
std::unique_ptr<PhoneControls> page(PhoneRig &rig, QSize size = QSize(1000, 700))
{
    auto controls = std::make_unique<PhoneControls>(*rig.link, 0, std::function<void()>(), std::function<void()>());
    controls->resize(size);
    controls->show();
    PhoneRig::settle(controls->state());
    return controls;
}

} // namespace

class PhonePageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void untrustedDeviceSeesTheConfirmationScreen();
    void readyHostOffersSending();
    void queuedJobShowsOnTheStatusLine();
    void twoRunningJobsLeaveNoStop();
    void failedStopOffersOnlyACheck();
    void headerFollowsTheHeight();
    void narrowPageHasADrawer();
    void questionRowsNeedTheJobAndProtocolTwo();
};

void PhonePageTest::untrustedDeviceSeesTheConfirmationScreen()
{
    PhoneRig rig(false);
    rig.use(PhoneRig::hostRoutes());
    auto controls = page(rig);
    QVERIFY(shows(controls.get(), QStringLiteral("Устройство ещё не подтверждено")));
    // Two trusted others besides this device; the revoked one is left out.
    QCOMPARE(controls->findChildren<QLabel *>(QStringLiteral("phoneTrustedDevice")).size(), 2);
    controls->setSection(2);
    QVERIFY(shows(controls.get(), QStringLiteral("Устройство ещё не подтверждено")));
    shoot(controls.get(), QStringLiteral("phone-unconfirmed"));
}

void PhonePageTest::readyHostOffersSending()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    auto controls = page(rig);
    auto *send = controls->findChild<QToolButton *>(QStringLiteral("phone-send"));
    QVERIFY(send && send->isVisibleTo(controls.get()));
    QCOMPARE(send->text(), QStringLiteral("Отправить поручение"));
    QVERIFY(send->isEnabled());
    auto *badge = controls->findChild<QToolButton *>(QStringLiteral("phone-codex-status"));
    QVERIFY(badge && badge->text().contains(QStringLiteral("Codex готов")));
    shoot(controls.get(), QStringLiteral("phone-ready"));
}

void PhonePageTest::queuedJobShowsOnTheStatusLine()
{
    PhoneRig rig;
    Json routes = Json::array();
    Json jobs = runningJobs(1);
    jobs[0]["state"] = "queued";
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, jobs));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);
    QVERIFY(shows(controls.get(), QStringLiteral("Поручение в очереди на ПК")));
    // A queued job can be stopped: the stop button stands in for send.
    auto *stop = controls->findChild<quillon::PhoneTaskStop *>();
    QVERIFY(stop->isVisibleTo(controls.get()));
    QVERIFY(stop->button()->isEnabled());
}

void PhonePageTest::twoRunningJobsLeaveNoStop()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, runningJobs(2)));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);
    auto *stop = controls->findChild<quillon::PhoneTaskStop *>();
    QVERIFY(stop->isVisibleTo(controls.get()));
    QVERIFY(!stop->button()->isEnabled());
    QCOMPARE(stop->button()->toolTip(), QStringLiteral("У этой задачи нет доступного запроса остановки с пульта"));
    QVERIFY(!controls->findChild<QToolButton *>(QStringLiteral("phone-send"))->isVisibleTo(controls.get()));
    shoot(controls.get(), QStringLiteral("phone-two-jobs"));
}

void PhonePageTest::failedStopOffersOnlyACheck()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, runningJobs(1)));
    routes.push_back(jsonRoute("POST", "/api/jobs/job-1/stop", 500, detail("Сбой")));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);
    auto *stop = controls->findChild<quillon::PhoneTaskStop *>();
    QVERIFY(stop->button()->isEnabled());
    stop->button()->click();
    QVERIFY(waitUntil([&] { return stop->stage() == QLatin1String("unknown"); }, 20'000));
    QCOMPARE(stop->button()->toolTip(), QStringLiteral("Ответ не получен. Проверить состояние без повторной остановки"));
    QVERIFY(waitUntil([&] { return !controls->state().refreshing; }, 20'000));
    rig.relay.clearLog();
    awaitTask(stop->press());
    QVERIFY(!rig.relay.requests().contains(QStringLiteral("POST /api/jobs/job-1/stop")));
    QVERIFY(rig.relay.requests().contains(QStringLiteral("GET /api/jobs")));
    // The page's error line stays untouched.
    QVERIFY(!controls->state().error);
}

void PhonePageTest::headerFollowsTheHeight()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    auto controls = page(rig, QSize(1000, 449));
    QVERIFY(controls->compact());
    QVERIFY(!controls->findChild<QWidget *>(QStringLiteral("phoneHeaderFirstRow")));
    // The badge moves to the title row.
    auto *badge = controls->findChild<QToolButton *>(QStringLiteral("phone-codex-status"));
    QVERIFY(badge && badge->isVisibleTo(controls.get()));
    QCOMPARE(badge->parentWidget(), controls->findChild<QLabel *>(QStringLiteral("phoneChatTitle"))->parentWidget());
    shoot(controls.get(), QStringLiteral("phone-compact-header"));
    controls->resize(1000, 450);
    QCoreApplication::processEvents();
    QVERIFY(!controls->compact());
    QVERIFY(controls->findChild<QWidget *>(QStringLiteral("phoneHeaderFirstRow")));
    QCOMPARE(controls->findChild<QWidget *>(QStringLiteral("phone-composer"))->property("maxLines").toInt(), 3);
}

void PhonePageTest::narrowPageHasADrawer()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    auto controls = page(rig, QSize(300, 700));
    QVERIFY(!controls->wide());
    QVERIFY(!controls->findChild<QWidget *>(QStringLiteral("phoneNavigationPane"))->isVisibleTo(controls.get()));
    controls->openDrawer();
    QVERIFY(controls->drawer()->isVisible());
    QCOMPARE(controls->drawer()->width(), 258);
    shoot(controls.get(), QStringLiteral("phone-drawer"));
    controls->resize(900, 700);
    QCoreApplication::processEvents();
    QVERIFY(!controls->drawer()->isVisible());
    QVERIFY(controls->findChild<QWidget *>(QStringLiteral("phoneNavigationPane"))->isVisibleTo(controls.get()));
}

void PhonePageTest::questionRowsNeedTheJobAndProtocolTwo()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    view["requests"] = Json::parse(R"([
        {"id": "q1", "method": "brennik/asyncQuestion", "job_id": "job-1", "questions": [{"id": "a", "question": "Порт?"}]},
        {"id": "r1", "method": "item/commandExecution/requestApproval", "job_id": "job-7", "reason": "сеть", "command": "curl"}])");
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, runningJobs(1)));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);
    auto *open = controls->findChild<QPushButton *>(QStringLiteral("phoneRequestsButton"));
    QVERIFY(open->isVisibleTo(controls.get()));
    QWidget *sheet = controls->requestSheet();
    QVERIFY(sheet->findChild<QPushButton *>(QStringLiteral("phoneQuestionButton"))->isEnabled());
    // The approval belongs to another job: its buttons stay off.
    QVERIFY(!sheet->findChild<QPushButton *>(QStringLiteral("phoneApproval-accept"))->isEnabled());
    shoot(sheet, QStringLiteral("phone-requests"));
    sheet->close();
}

ZELVORA_TEST(PhonePageTest)
#include "page_test.moc"
