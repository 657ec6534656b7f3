/*
 * Drives the phone controls page against a scripted relay and checks both what the page shows and
 * what it sends. Each case sets routes on its own PhoneRig and then opens the page with page(),
 * which returns after the first refresh; routes set later take effect on a later pass. Cases that
 * judge traffic clear the relay's log first and then read the requests or posted bodies, while the
 * rig's clock is moved by hand to make the refresh timer fire. Dialogs and buttons are found by
 * object name and pressed as the owner would press them.
 */
#include "phone_rig.h"
#include "auto_host.h"

#include "phone_task_stop.h"
#include "question_sets.h"

#include <QDialog>
#include <QDir>
#include <QPlainTextEdit>
#include <QPointer>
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
    // isVisibleTo(root) ignores whether the root itself is on the screen, so this also works for a
    // root that is not shown; labels hidden anywhere below the root are left out.
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisibleTo(root))
            out << label->text();
    return out;
}

bool shows(QWidget *root, const QString &text)
{
    // A part of a label's text is enough, but the text must lie within one label.
    for (const QString &shown : texts(root))
        if (shown.contains(text))
            return true;
    return false;
}

void shoot(QWidget *page, const QString &name)
{
    // No folder in the variable means no picture, and the case goes on as usual.
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    page->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

Json runningJobs(int count)
{
    Json jobs = Json::array();
    // Job ids count from 1 and command ids from 0: a count of 2 gives job-1 with c0 and job-2 with
    // c1. They share one host and one project, so cases can tell them apart by id alone.
    for (int i = 0; i < count; ++i)
        jobs.push_back(Json{{"id", "job-" + std::to_string(i + 1)}, {"host_id", "host-a"}, {"project_id", "proj-1"},
                            {"state", "running"}, {"command_id", "c" + std::to_string(i)}, {"detail", ""}});
    return jobs;
}

// A shown page over the rig's link with its first refresh done.
std::unique_ptr<PhoneControls> page(PhoneRig &rig, QSize size = QSize(1000, 700))
{
    // Both callbacks are empty functions. The rig must have its routes by now, because the refresh
    // awaited below already asks for them.
    auto controls = std::make_unique<PhoneControls>(*rig.link, 0, std::function<void()>(), std::function<void()>());
    controls->resize(size);
    controls->show();
    PhoneRig::settle(controls->state());
    return controls;
}

Json standInAction(const char *method, const char *pattern, const char *action)
{
    // Where jsonRoute() is given a fixed status and body, this route names an action for the relay
    // to carry out.
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// Types into the page's composer as the owner does.
void typeInto(PhoneControls &controls, const QString &text)
{
    auto *composer = controls.findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"));
    composer->setFocus();
    // Moving to the end makes the new text follow what is already there, wherever the cursor
    // stood.
    composer->moveCursor(QTextCursor::End);
    composer->insertPlainText(text);
}

// The answer dialog the page opened, once it is there.
QDialog *answerDialog(PhoneControls &controls)
{
    QDialog *dialog = nullptr;
    // Being found is not enough, as the dialog must also be visible before it can be clicked. The
    // result of the wait is dropped: if no dialog ever turned up the function returns null, which
    // callers check.
    waitUntil([&] {
        dialog = controls.findChild<QDialog *>(QStringLiteral("phoneQuestionDialog"));
        return dialog && dialog->isVisible();
    });
    return dialog;
}

} // namespace

// The cases share no fixture: each has a rig of its own, so logs, clocks and routes do not carry
// over from one to the next.
class PhonePageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void untrustedDeviceSeesTheConfirmationScreen();
    void readyHostOffersSending();
    void hiddenPageAsksTheRelayNothing();
    void refreshWithNothingNewPaintsNothing();
    void queuedJobShowsOnTheStatusLine();
    void twoRunningJobsLeaveNoStop();
    void failedStopOffersOnlyACheck();
    void headerFollowsTheHeight();
    void narrowPageHasADrawer();
    void questionRowsNeedTheJobAndProtocolTwo();
    void approvalStaysWithItsOwnJob();
    void attachedImageGoesWithTheFollowUp();
    void questionOfTheRunningJobIsAnswered();
    void questionsOfAnEndedJobArePreparedFromTheCard();
};

void PhonePageTest::untrustedDeviceSeesTheConfirmationScreen()
{
    // The argument makes the rig's own device an unconfirmed one; the other cases use the default.
    PhoneRig rig(false);
    rig.use(PhoneRig::hostRoutes());
    auto controls = page(rig);
    QVERIFY(shows(controls.get(), QStringLiteral("Устройство ещё не подтверждено")));
    // Two trusted others besides this device; the revoked one is left out.
    QCOMPARE(controls->findChildren<QLabel *>(QStringLiteral("phoneTrustedDevice")).size(), 2);
    // Moving to another section must not lead past the confirmation screen.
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
    // isVisibleTo() is asked about the page, so a send button hidden by one of its containers
    // fails here too.
    QVERIFY(send && send->isVisibleTo(controls.get()));
    QCOMPARE(send->text(), QStringLiteral("Отправить поручение"));
    QVERIFY(send->isEnabled());
    auto *badge = controls->findChild<QToolButton *>(QStringLiteral("phone-codex-status"));
    QVERIFY(badge && badge->text().contains(QStringLiteral("Codex готов")));
    shoot(controls.get(), QStringLiteral("phone-ready"));
}

// A page out of view stops polling; back in view it reads once at once and
// polls again on the timer.
void PhonePageTest::hiddenPageAsksTheRelayNothing()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    auto controls = page(rig);
    quillon::PhoneControlsState &s = controls->state();
    // One refresh pass asks for the current conversation once, so counting that request counts the
    // passes.
    const auto passes = [&] { return int(rig.relay.requests().count(QStringLiteral("GET /api/conversations/current"))); };
    // The first refresh made by page() is dropped from the log, so the count starts at 0.
    rig.relay.clearLog();
    // One interval on the rig's clock is due to bring exactly one pass.
    rig.rig.clock.advance(quillon::PhoneControlsState::kRefreshMs);
    // Waiting for the pass to end as well keeps its late requests out of the log that is cleared
    // next.
    QVERIFY(waitUntil([&] { return passes() == 1 && !s.refreshing; }));

    // The link's own lease pulse runs every 10 s on consoles too; it is not
    // the page's, and would fall inside the window below.
    rig.link->autoHost().dispose();
    controls->hide();
    // Hiding stops the polling at once, before any event loop pass.
    QVERIFY(!s.polling());
    rig.relay.clearLog();
    // Ten intervals go by, so a timer left running would have come due.
    rig.rig.clock.advance(10 * quillon::PhoneControlsState::kRefreshMs);
    QCoreApplication::processEvents();
    // The whole log is checked, not just the passes: a hidden page may send no request of any
    // kind. A failure lists what was sent.
    QVERIFY2(rig.relay.requests().isEmpty(), qPrintable(rig.relay.requests().join(u'|')));

    controls->show();
    QVERIFY(s.polling());
    // The clock has not moved since show(), so this pass comes from showing the page and not from
    // the timer.
    QVERIFY(waitUntil([&] { return passes() == 1 && !s.refreshing; }));
    rig.rig.clock.advance(quillon::PhoneControlsState::kRefreshMs);
    // The log was not cleared in between: the pass on showing and the one from the timer make 2.
    QVERIFY(waitUntil([&] { return passes() == 2 && !s.refreshing; }));
}

// Counts the paints of one widget and everything inside it.
class PaintCount : public QObject {
public:
    // A filter on the application object sees the events of all widgets in this thread, including
    // those created under the root after the counter.
    explicit PaintCount(QWidget *root) : _root(root) { QCoreApplication::instance()->installEventFilter(this); }
    // The filter has to go with the counter, which lives on the stack of a case while the
    // application lives on.
    ~PaintCount() override { QCoreApplication::instance()->removeEventFilter(this); }
    QStringList painted;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            // isAncestorOf() does not count the widget itself, hence the separate comparison with
            // the root. It also stays within one window, so the paints of a separate dialog are
            // not recorded.
            if (widget == _root || _root->isAncestorOf(widget))
                painted << QString::fromLatin1(widget->metaObject()->className()) + u' ' + widget->objectName();
        }
        // The event is only noted and goes on to its widget, so counting does not change what is
        // painted.
        return false;
    }

private:
    QWidget *_root;
};

// A pass that brings the same replies redraws nothing on the screen.
void PhonePageTest::refreshWithNothingNewPaintsNothing()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    auto controls = page(rig);
    quillon::PhoneControlsState &s = controls->state();
    PhoneRig::settle(s);
    QTest::qWait(50); // the paints of the first passes
    // Created after the wait above, so the paints of opening the page are not counted.
    PaintCount paints(controls.get());
    // The routes do not change, so the three passes bring the same replies as before.
    for (int pass = 0; pass < 3; ++pass) {
        PhoneRig::settle(s);
        QCoreApplication::processEvents();
    }
    // Paint events are delivered later by the event loop; without this wait a needless repaint
    // could arrive after the check.
    QTest::qWait(50);
    QVERIFY2(paints.painted.isEmpty(), qPrintable(paints.painted.join(QStringLiteral(", "))));

    // Something new still shows: the access switch turned off repaints it.
    s.setFullAccess(false);
    // Entries are the class name, a space and the object name. Finding this one also proves that
    // the counter works, so the empty list above was not empty for want of a filter.
    QTRY_VERIFY(paints.painted.contains(QStringLiteral("QToolButton phoneFullAccess")));
}

void PhonePageTest::queuedJobShowsOnTheStatusLine()
{
    PhoneRig rig;
    Json routes = Json::array();
    Json jobs = runningJobs(1);
    jobs[0]["state"] = "queued";
    // The job list is put in ahead of the host's own routes, as in the other cases that add
    // routes.
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, jobs));
    for (const Json &r : PhoneRig::hostRoutes())
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);
    QVERIFY(shows(controls.get(), QStringLiteral("Поручение в очереди на ПК")));
    // A queued job can be stopped: the stop button stands in for send.
    auto *stop = controls->findChild<quillon::PhoneTaskStop *>();
    // The button is visible and enabled although the job has not started, so a queued job counts
    // as one that can be stopped.
    QVERIFY(stop->isVisibleTo(controls.get()));
    QVERIFY(stop->button()->isEnabled());
}

void PhonePageTest::twoRunningJobsLeaveNoStop()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    Json routes = Json::array();
    // With two running jobs there is no single one that a stop could be meant for, so the button
    // stays in place but is disabled and its tooltip says why.
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, runningJobs(2)));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);
    auto *stop = controls->findChild<quillon::PhoneTaskStop *>();
    QVERIFY(stop->isVisibleTo(controls.get()));
    QVERIFY(!stop->button()->isEnabled());
    QCOMPARE(stop->button()->toolTip(), QStringLiteral("У этой задачи нет доступного запроса остановки с пульта"));
    // The disabled stop button still takes the place of send: a busy host gets no new task from
    // here.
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
    // A 500 leaves open whether the stop took effect, which is why the page may check the state
    // but not send the stop again.
    routes.push_back(jsonRoute("POST", "/api/jobs/job-1/stop", 500, detail("Сбой")));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);
    auto *stop = controls->findChild<quillon::PhoneTaskStop *>();
    QVERIFY(stop->button()->isEnabled());
    stop->button()->click();
    // The failed request leads to the stage "unknown", which is the state that the rest of the
    // case is about.
    QVERIFY(waitUntil([&] { return stop->stage() == QLatin1String("unknown"); }, 20'000));
    QCOMPARE(stop->button()->toolTip(), QStringLiteral("Ответ не получен. Проверить состояние без повторной остановки"));
    // A refresh still under way would write its own requests into the log cleared below, and its
    // GET of the jobs could pass for the one made by the press.
    QVERIFY(waitUntil([&] { return !controls->state().refreshing; }, 20'000));
    rig.relay.clearLog();
    // The press is awaited directly instead of clicked, so its requests are finished when the log
    // is read.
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
    // 449 is the last height with the compact header; the resize to 450 below crosses the limit.
    auto controls = page(rig, QSize(1000, 449));
    QVERIFY(controls->compact());
    // In the compact layout the row does not exist at all, so the lookup gives null rather than a
    // hidden widget.
    QVERIFY(!controls->findChild<QWidget *>(QStringLiteral("phoneHeaderFirstRow")));
    // The badge moves to the title row.
    auto *badge = controls->findChild<QToolButton *>(QStringLiteral("phone-codex-status"));
    QVERIFY(badge && badge->isVisibleTo(controls.get()));
    // Sharing a parent with the chat title is what shows that the badge sits in the title's row.
    QCOMPARE(badge->parentWidget(), controls->findChild<QLabel *>(QStringLiteral("phoneChatTitle"))->parentWidget());
    shoot(controls.get(), QStringLiteral("phone-compact-header"));
    controls->resize(1000, 450);
    // Lets the page act on the new size before the header is looked up again.
    QCoreApplication::processEvents();
    QVERIFY(!controls->compact());
    QVERIFY(controls->findChild<QWidget *>(QStringLiteral("phoneHeaderFirstRow")));
    // With the full header at this height the composer may grow to three lines.
    QCOMPARE(controls->findChild<QWidget *>(QStringLiteral("phone-composer"))->property("maxLines").toInt(), 3);
}

void PhonePageTest::narrowPageHasADrawer()
{
    PhoneRig rig;
    rig.use(PhoneRig::hostRoutes());
    // At 300 pixels the navigation pane is hidden and the drawer stands in for it; at 900 it is
    // the other way round.
    auto controls = page(rig, QSize(300, 700));
    QVERIFY(!controls->wide());
    QVERIFY(!controls->findChild<QWidget *>(QStringLiteral("phoneNavigationPane"))->isVisibleTo(controls.get()));
    controls->openDrawer();
    QVERIFY(controls->drawer()->isVisible());
    // The drawer stays 42 pixels narrower than the page, which is 300 wide.
    QCOMPARE(controls->drawer()->width(), 258);
    shoot(controls.get(), QStringLiteral("phone-drawer"));
    // The page is widened with the drawer still open, which must close it, since the pane now
    // shows the same navigation.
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
    // Two requests with different owners: the question belongs to job-1, which is running, the
    // approval to job-7, which is not in the list of jobs.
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
    // Opens the sheet by calling the page directly; the button's visibility was checked just
    // before.
    QWidget *sheet = controls->requestSheet();
    QVERIFY(sheet->findChild<QPushButton *>(QStringLiteral("phoneQuestionButton"))->isEnabled());
    // The approval belongs to another job: its buttons stay off.
    QVERIFY(!sheet->findChild<QPushButton *>(QStringLiteral("phoneApproval-accept"))->isEnabled());
    shoot(sheet, QStringLiteral("phone-requests"));
    sheet->close();
}

// A sheet built while job A ran: once job B is the stoppable one, A's
// approval buttons go off and an answer for A reaches no job at all.
void PhonePageTest::approvalStaysWithItsOwnJob()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    view["requests"] = Json::parse(R"([
        {"id": "r1", "method": "item/commandExecution/requestApproval", "job_id": "job-1", "reason": "сеть", "command": "curl"}])");
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, runningJobs(1)));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    // The grant is made before the page opens and is dated by the rig's clock, not by the
    // system's.
    grantConsole(*rig.link, "dev-1", "host-a", rig.rig.clock.unixSeconds());
    auto controls = page(rig);
    // The page may delete the sheet during the refreshes below; the guarded pointer then turns
    // null, and the end of the case closes the sheet only if it is still there.
    QPointer<QWidget> sheet = controls->requestSheet();
    auto *accept = sheet->findChild<QPushButton *>(QStringLiteral("phoneApproval-accept"));
    // Enabled while job-1 runs, which makes the change further down meaningful.
    QVERIFY(accept->isEnabled());

    Json jobs = runningJobs(2);
    // Dropping the first of two leaves job-2 alone, so a job still runs, but not the one that
    // asked for approval.
    jobs.erase(jobs.begin());
    // The job list was pushed first, so it is entry 0 and can be replaced in place.
    routes[0] = jsonRoute("GET", "/api/jobs", 200, jobs);
    rig.use(routes);
    PhoneRig::settle(controls->state());
    // This is the same button object as before: the open sheet is updated and does not keep the
    // state it was built with.
    QVERIFY(!accept->isEnabled());
    rig.relay.clearLog();
    // Qt ignores click() on a disabled button. The direct call below goes round the button to show
    // that the state refuses the answer by itself.
    accept->click();
    // The row's own job is asked for, so a press that gets through is refused.
    awaitTask(controls->state().approve(QStringLiteral("job-1"), QStringLiteral("r1"), QStringLiteral("accept")));
    // A reply to job-2 would mean that the approval went to whichever job is current; a reply to
    // job-1, that it was sent although that job is no longer listed.
    QVERIFY(rig.posts(QStringLiteral("/api/jobs/job-2/reply")).empty());
    QVERIFY(rig.posts(QStringLiteral("/api/jobs/job-1/reply")).empty());
    QCOMPARE(controls->state().error, std::optional<QString>(QStringLiteral("Исходная задача уже изменилась")));
    if (sheet)
        sheet->close();
}

// A file chosen with the clip button is uploaded for the host and goes,
// with the composer's text, into the running job as a follow-up.
void PhonePageTest::attachedImageGoesWithTheFollowUp()
{
    PhoneRig rig;
    Json view = readyView();
    view["busy"] = true;
    // The job and turn ids given here are the ones that the posted follow-up must carry.
    view["follow_up"] = Json::parse(R"({"job_id": "job-1", "project_id": "proj-1", "turn_id": "turn-1"})");
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, runningJobs(1)));
    // An upload takes two steps: the transfer is announced, then its content is sent under an id
    // of forty hexadecimal digits.
    routes.push_back(standInAction("POST", "/api/transfers", "transfer_announce"));
    routes.push_back(standInAction("*", "/api/transfers/[a-f0-9]{40}/content", "transfer_content"));
    routes.push_back(jsonRoute("POST", "/api/jobs/job-1/follow-up", 200, Json::parse(R"({"state": "forwarded"})")));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    grantConsole(*rig.link, "dev-1", "host-a", rig.rig.clock.unixSeconds());
    auto controls = page(rig);
    quillon::PhoneControlsState &s = controls->state();
    const QString image = rig.rig.home.file(QStringLiteral("shot.png"));
    // 8 bytes of PNG signature and 120 of filling make 128, the size expected in the manifest
    // below.
    writeFile(image, QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(120, 'x'));
    int asked = 0;
    // Stands in for the file dialog. The path ends in shot.png but the choice is named снимок.png,
    // so the checks below show that the chosen name is used and not the one on disk.
    s.chooseFile = [image, &asked]() -> QCoro::Task<std::optional<quillon::FileChoice>> {
        ++asked;
        co_return quillon::FileChoice{image, QStringLiteral("снимок.png")};
    };

    auto *attach = controls->findChild<QToolButton *>(QStringLiteral("phoneAttach"));
    QVERIFY(attach->isEnabled());
    QTest::mouseClick(attach, Qt::LeftButton);
    // The upload has to be over and the file listed as attached; either alone could hold too early
    // or after a failure.
    QVERIFY(waitUntil([&] { return !s.uploading && !s.attached().empty(); }, 20'000));
    QVERIFY2(!s.error, qPrintable(s.error.value_or(QString())));
    QCOMPARE(asked, 1);
    // A copy, because the list of attachments is emptied after sending and the descriptor is still
    // needed for the comparisons.
    const Json descriptor = s.attached()[0];
    // The relay's own record of the transfer, found by the id in the page's descriptor, shows that
    // both sides mean the same file.
    const Json transfer = rig.relay.state()["transfers"][descriptor["id"].get<std::string>()];
    JSON_COMPARE(transfer["direction"], Json("to_host"));
    JSON_COMPARE(transfer["host_id"], Json("host-a"));
    JSON_COMPARE(transfer["name"], Json("снимок.png"));
    JSON_COMPARE(transfer["state"], Json("ready"));
    // The chip is built on a pass of the event loop after the attachment is listed.
    QCoreApplication::processEvents();
    const QList<QToolButton *> chips = controls->findChildren<QToolButton *>(QStringLiteral("phoneAttachmentChip"));
    QCOMPARE(chips.size(), 1);
    QCOMPARE(chips[0]->text(), QStringLiteral("снимок.png"));

    // The spaces and the line feed around the text are there to be trimmed; the posted text below
    // has none.
    typeInto(*controls, QStringLiteral("  И приложи снимок \n"));
    auto *followUp = controls->findChild<QToolButton *>(QStringLiteral("phone-follow-up"));
    QVERIFY(followUp->isVisibleTo(controls.get()));
    QVERIFY(followUp->isEnabled());
    shoot(controls.get(), QStringLiteral("phone-follow-up-ready"));
    QTest::mouseClick(followUp, Qt::LeftButton);
    // The notice marks the end of the exchange, so the posts are read only after it. On failure
    // the message gives the page's error and the requests made.
    QVERIFY2(waitUntil([&] { return s.notice == QStringLiteral("Дополнение передано в текущую задачу."); }, 20'000),
             qPrintable(s.error.value_or(QStringLiteral("no error")) + u'|' + rig.relay.requests().join(u'|')));
    QVERIFY(shows(controls.get(), QStringLiteral("Дополнение передано в текущую задачу.")));
    const std::vector<Json> posts = rig.posts(QStringLiteral("/api/jobs/job-1/follow-up"));
    QCOMPARE(int(posts.size()), 1);
    JSON_COMPARE(posts[0]["text"], Json("И приложи снимок"));
    JSON_COMPARE(posts[0]["job_id"], Json("job-1"));
    JSON_COMPARE(posts[0]["turn_id"], Json("turn-1"));
    JSON_COMPARE(posts[0]["host_id"], Json("host-a"));
    // The attachments are bare ids, while the manifest repeats each id with name, size and hash,
    // the latter taken from the descriptor.
    JSON_COMPARE(posts[0]["attachments"], Json::array({descriptor["id"]}));
    JSON_COMPARE(posts[0]["attachment_manifest"],
                 Json::array({Json{{"id", descriptor["id"]}, {"name", "снимок.png"}, {"size", 128},
                                   {"sha256", descriptor["sha256"]}}}));
    // A follow-up that was accepted leaves nothing behind that could be sent twice.
    QVERIFY(s.composer.isEmpty());
    QVERIFY(s.attached().empty());
    QVERIFY(!s.error);
}

// The request sheet's question of the running job: the answer goes into
// that job once.
void PhonePageTest::questionOfTheRunningJobIsAnswered()
{
    PhoneRig rig;
    // The one question has one option, 8080, so the text of the answer is known in advance.
    const Json questions = Json::parse(R"([{"id": "port", "question": "Какой порт?", "options": [{"label": "8080"}]}])");
    Json request = Json::object();
    request["id"] = "async:item-1";
    request["method"] = "brennik/asyncQuestion";
    request["job_id"] = "job-1";
    request["questions"] = questions;
    request["turn_id"] = "turn-1";
    request["project_id"] = "proj-1";
    request["conversation_id"] = "conv-1";
    request["native_thread_id"] = "thread-0001";
    // The hash is computed from the same questions with the program's own functions; a value that
    // does not fit the questions would make the request inconsistent.
    request["question_set_hash"] = quillon::questionDigest(quillon::questionSet(questions)).toStdString();
    Json view = readyView();
    view["busy"] = true;
    view["requests"] = Json::array({request});
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, runningJobs(1)));
    routes.push_back(jsonRoute("POST", "/api/jobs/job-1/question-reply", 200, Json::parse(R"({"state": "forwarded"})")));
    for (const Json &r : PhoneRig::hostRoutes(view))
        routes.push_back(r);
    rig.use(routes);
    auto controls = page(rig);

    auto *open = controls->findChild<QPushButton *>(QStringLiteral("phoneRequestsButton"));
    QVERIFY(open->isVisibleTo(controls.get()));
    QTest::mouseClick(open, Qt::LeftButton);
    // This time the sheet was opened by a real click, so it is looked up by name.
    auto *sheet = controls->findChild<QDialog *>(QStringLiteral("phoneRequestSheet"));
    QVERIFY(sheet && sheet->isVisible());
    auto *question = sheet->findChild<QPushButton *>(QStringLiteral("phoneQuestionButton"));
    QVERIFY(question->isEnabled());
    QTest::mouseClick(question, Qt::LeftButton);
    // Sending may close and delete the form together with its button, so both are held by guarded
    // pointers and tested before later use.
    QPointer<QDialog> dialog = answerDialog(*controls);
    QVERIFY(dialog);
    QPointer<QPushButton> submit = dialog->findChild<QPushButton *>(QStringLiteral("reply-submit"));
    QCOMPARE(submit->text(), QStringLiteral("Ответить"));
    // Picks the first option of the first question, both counted from 0.
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("reply-option-0-0")), Qt::LeftButton);
    shoot(dialog, QStringLiteral("phone-answer-form"));
    QTest::mouseClick(submit, Qt::LeftButton);
    QVERIFY(waitUntil([&] { return rig.posts(QStringLiteral("/api/jobs/job-1/question-reply")).size() == 1; }, 20'000));
    const Json posted = rig.posts(QStringLiteral("/api/jobs/job-1/question-reply"))[0];
    JSON_COMPARE(posted["request_id"], Json("async:item-1"));
    JSON_COMPARE(posted["question_answer"]["turn_id"], Json("turn-1"));
    // The answer must name the very set of questions it was given for.
    JSON_COMPARE(posted["question_answer"]["question_set_hash"], request["question_set_hash"]);
    // The answers travel as a string that itself holds JSON, so the chosen label is searched for
    // in its text.
    QVERIFY(QString::fromStdString(posted["question_answer"]["answers_json"].get<std::string>()).contains(QStringLiteral("8080")));
    // rfind() with position 0 can match only at the start, which makes this a test for the prefix.
    QVERIFY(posted["command_id"].get<std::string>().rfind("answer-", 0) == 0);
    // The form is spent: a second press sends nothing.
    QVERIFY(waitUntil([&] { return !dialog || !dialog->isVisible(); }));
    if (submit && submit->isVisible())
        QTest::mouseClick(submit, Qt::LeftButton);
    // Gives a second post time to reach the relay before the count is checked again.
    QTest::qWait(100);
    QCOMPARE(int(rig.posts(QStringLiteral("/api/jobs/job-1/question-reply")).size()), 1);
}

// A message's questions after its job ended: the card's answer button opens
// the form in prepare mode, and the answer lands in the composer below the
// text already there; nothing is posted.
void PhonePageTest::questionsOfAnEndedJobArePreparedFromTheCard()
{
    PhoneRig rig;
    Json view = readyView();
    // The questions of a message have another shape than those of a request: a title and plain
    // strings as options. No running job is added to the routes, so there is none to send the
    // answer to.
    view["messages"] = Json::parse(R"([{"role": "assistant", "text": "Уточните", "itemId": "item-1",
        "questions": [{"title": "Какой порт?", "options": ["80", "8080"]}]}])");
    rig.use(PhoneRig::hostRoutes(view));
    auto controls = page(rig);
    typeInto(*controls, QStringLiteral("Старый текст"));
    // The state takes the widget's text over separately; the form must not be opened before it has
    // the old text.
    QVERIFY(waitUntil([&] { return controls->state().composer == QStringLiteral("Старый текст"); }));
    QPushButton *answer = nullptr;
    // The card may be built late, so the button is looked up until it is there.
    QVERIFY(waitUntil([&] { return (answer = controls->findChild<QPushButton *>(QStringLiteral("message-answer"))); }));
    QTest::mouseClick(answer, Qt::LeftButton);
    QDialog *dialog = answerDialog(*controls);
    QVERIFY(dialog);
    auto *submit = dialog->findChild<QPushButton *>(QStringLiteral("reply-submit"));
    // The other caption marks the mode: with a running job the same button says «Ответить».
    QCOMPARE(submit->text(), QStringLiteral("Подготовить ответ"));
    auto *field = dialog->findChild<QPlainTextEdit *>(QStringLiteral("reply-field-0"));
    field->setFocus();
    field->insertPlainText(QStringLiteral("8080"));
    // From here on, whatever the log holds was sent after the form was filled in.
    rig.relay.clearLog();
    QTest::mouseClick(submit, Qt::LeftButton);
    // Waits for any change and leaves the exact text to the comparison below, which prints the
    // difference if there is one.
    QVERIFY(waitUntil([&] { return controls->state().composer != QStringLiteral("Старый текст"); }));
    // The old text stays first, then come a blank line, the question and the answer on a line of
    // its own.
    QCOMPARE(controls->state().composer, QStringLiteral("Старый текст\n\nКакой порт?\nОтвет: 8080"));
    // The state changes first and the widget may follow later, so the text that the owner sees is
    // waited for separately.
    QVERIFY(waitUntil([&] {
        return controls->findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"))->toPlainText()
               == QStringLiteral("Старый текст\n\nКакой порт?\nОтвет: 8080");
    }));
    // Refreshes may go on reading, so only a POST fails the case.
    for (const QString &request : rig.relay.requests())
        QVERIFY2(!request.startsWith(QStringLiteral("POST")), qPrintable(request));
}

ZELVORA_TEST(PhonePageTest)
#include "page_test.moc"
