#include "../network/link_rig.h"

#include "crypto.h"
#include "identity_login.h"
#include "relay_client.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace zelvora::test;
using quillon::IdentityLogin;
using quillon::Json;
using quillon::NetworkLink;

namespace {

const QString kLoginDone = QStringLiteral("Вход выполнен. Подтвердите новое устройство на доверенном устройстве.");

// Thrown from the journalWritten hook to break off the controller right after a journal write, as
// if the process had stopped there. Its text comes back as the failure, which tells it from other
// errors.
struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash") {}
};

// Describes a route by the name of an action, in place of the status and body that route() takes.
// The pattern is an expression, so one entry covers every flow id of 32 lowercase hex digits.
Json actionRoute(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// Joins the four steps of a flow with the account routes that taking over a sign-in needs. trusted
// is passed on to those; the crash test sets it to false to match its sign-in result.
Json flowRoutes(bool trusted = true)
{
    Json routes = Json::array();
    routes.push_back(actionRoute("POST", "/api/auth/flows", "identity_flow_create"));
    routes.push_back(actionRoute("POST", "/api/auth/flows/[a-f0-9]{32}/result", "identity_flow_result"));
    routes.push_back(actionRoute("POST", "/api/auth/flows/[a-f0-9]{32}/ack", "identity_flow_ack"));
    routes.push_back(actionRoute("POST", "/api/auth/flows/[a-f0-9]{32}/cancel", "identity_flow_cancel"));
    for (const Json &r : accountRoutes(trusted))
        routes.push_back(r);
    return routes;
}

// A console profile, a relay over HTTPS and one sign-in card's controller.
struct IdentityRig {
    // The order of the members matters, as they are destroyed from the bottom up. The controller
    // refers to the link, the opened list, the counter and the clock, so it has to go first.
    LinkRig rig;
    TestCertificates certificates = TestCertificates::make(rig.home.file(QStringLiteral("tls")));
    std::unique_ptr<RelayStandIn> relay;
    std::unique_ptr<NetworkLink> link;
    QStringList opened;
    int pauses = 0; // poll pauses begun, by every controller of this rig
    std::unique_ptr<IdentityLogin> login;

    IdentityRig()
    {
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        // The relay serves HTTPS under the test authority, so that authority is made known before
        // the link is created.
        quillon::addRelayTrustAnchors(certificates.authority());
        relay = std::make_unique<RelayStandIn>(certificates);
        relay->setRoutes(flowRoutes());
        link = rig.link(relay->base(), true);
        login = controller();
    }

    // Makes a further controller on the current link, as a new run of the app would. Its opener
    // just records the address, and its wait sleeps on the rig's clock. Addresses and pauses add
    // up over all controllers of the rig.
    std::unique_ptr<IdentityLogin> controller()
    {
        QStringList *urls = &opened;
        auto opener = [urls](QString address) -> QCoro::Task<> {
            urls->append(address);
            co_return;
        };
        // The count rises and the sleep begins without a break between them, so a test that has
        // seen the pause can advance the clock at once. Captures live in the lambda object and not
        // in the coroutine, so code added after the sleep could use them only while the controller
        // exists.
        auto wait = [this](qint64 ms) -> QCoro::Task<> {
            ++pauses;
            co_await rig.clock.sleep(ms);
        };
        return std::make_unique<IdentityLogin>(*link, opener, IdentityLogin::kPollIntervalMs, wait);
    }

    QString journal() const { return rig.file(IdentityLogin::kJournalFile); }
    // Counts the logged requests that contain the text anywhere, so a short text matches longer
    // paths too. With one flow created, two polls and one ack, POST /api/auth/flows gives 4 and
    // the same with a slash at the end gives 3; the crash test subtracts them to get the 1
    // creation.
    int count(const QString &request) { return int(relay->requests().filter(request).size()); }
    // The controller has read a pending result and begun its pause.
    bool paused(int times) { return waitUntil([&] { return pauses >= times; }); }

    // The owner finishes (or abandons) the flow in the browser.
    void settle(const Json &result, const char *phase = "complete")
    {
        // Changes a copy of the flows and writes it back, giving every flow on the relay the same
        // phase and result. The controller learns of it at its next poll, so during a pause the
        // clock has to be advanced afterwards.
        Json flows = relay->state()["flows"];
        for (auto &[id, flow] : flows.items()) {
            flow["phase"] = phase;
            flow["result"] = result;
        }
        Json members = Json::object();
        members["flows"] = flows;
        relay->setState(members);
    }

    Json flowRequest()
    {
        // The path must match exactly, which leaves out the calls below a flow. The body of the
        // first creation is returned, or a null value when none was logged.
        for (const Json &entry : relay->log())
            if (entry["path"] == "/api/auth/flows")
                return Json::parse(entry["body"].get<std::string>());
        return Json();
    }
};

} // namespace

class IdentityLoginTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void signsInThroughTheBrowser();
    void refusesAFlowReply_data();
    void refusesAFlowReply();
    void blockedOrJournalledStartDoesNothing();
    void purposeAndStepUp_data();
    void purposeAndStepUp();
    void resumesAfterACrashAtEachJournalWrite_data();
    void resumesAfterACrashAtEachJournalWrite();
    void endedFlows_data();
    void endedFlows();
    void journalOfAnotherServerStays();
    void disposeAndCancelWhileWaiting();
    void journalIsProtectedAtRest();
    void refreshLoadsMethods();
};

void IdentityLoginTest::signsInThroughTheBrowser()
{
    IdentityRig r;
    QSignalSpy changes(r.login.get(), &IdentityLogin::changed);
    Outcome<bool> out;
    auto running = captureVoid(r.login->start(QStringLiteral("google")), &out);
    // The first poll has already come back as pending here, which is why one result request is
    // counted below before the interval is over.
    QVERIFY(r.paused(1));
    QVERIFY(r.login->busy());
    QVERIFY(r.login->waiting());
    QCOMPARE(r.login->status().value_or(QString()),
             QStringLiteral("Завершите вход в системном браузере, затем вернитесь в приложение."));
    QCOMPARE(r.opened.size(), 1);
    QVERIFY(r.opened[0].startsWith(r.relay->base().toString() + QStringLiteral("api/auth/browser/")));
    QVERIFY(QFile::exists(r.journal()));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::WriteOther
                                            | QFileDevice::ExeOther;
    // The journal holds the flow's secrets, so no permission bit for group or others may be set.
    // The owner's bits are masked out and not checked.
    QCOMPARE(QFile::permissions(r.journal()) & others, QFileDevice::Permissions());

    const Json request = r.flowRequest();
    JSON_COMPARE(request["method"], Json("google"));
    JSON_COMPARE(request["purpose"], Json("login"));
    JSON_COMPARE(request["kind"], Json("phone"));
    JSON_COMPARE(request["device_name"], Json("Мой компьютер"));
    QVERIFY(!request.contains("step_up") && !request.contains("password"));

    // Still in the browser: one more poll after the interval, none before it.
    r.rig.clock.advance(2'900);
    // 2,900 ms leaves the interval 100 ms short; the next 100 complete 3,000 and start the second
    // poll.
    QCOMPARE(r.count(QStringLiteral("/result")), 1);
    r.rig.clock.advance(100);
    QVERIFY(r.paused(2));
    QCOMPARE(r.count(QStringLiteral("/result")), 2);
    r.settle(signInResult());
    r.rig.clock.advance(3'000);
    finish(out);
    QVERIFY(r.link->signedIn());
    QCOMPARE(r.link->deviceId().value_or(QString()), QStringLiteral("dev-1"));
    QCOMPARE(r.login->status().value_or(QString()), kLoginDone);
    QVERIFY(!r.login->busy() && !r.login->waiting());
    QVERIFY(!QFile::exists(r.journal()));
    QCOMPARE(r.count(QStringLiteral("/ack")), 1);
    QVERIFY(changes.size() >= 3);
}

void IdentityLoginTest::refusesAFlowReply_data()
{
    QTest::addColumn<QString>("flowId");
    QTest::addColumn<QString>("address"); // %1: the relay's origin, %2: the flow id
    QTest::addColumn<QString>("failure");
    // %3 stands for host and port. The first nine rows keep this valid id and spoil only the
    // address. The last three spoil the id, and as the page is built from that same id, the
    // address is not what gets them refused.
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString page = QStringLiteral("%1/api/auth/browser/%2");
    const QString untrusted = QStringLiteral("Недоверенный адрес входа");
    const QString bad = QStringLiteral("Некорректный запрос входа");
    QTest::newRow("another host") << id << QStringLiteral("https://relay.evil.test/api/auth/browser/%2") << untrusted;
    QTest::newRow("another port") << id << QStringLiteral("https://127.0.0.1:1/api/auth/browser/%2") << untrusted;
    QTest::newRow("http") << id << QStringLiteral("http://127.0.0.1/api/auth/browser/%2") << untrusted;
    QTest::newRow("fragment") << id << page + QStringLiteral("#x") << untrusted;
    QTest::newRow("user information") << id << QStringLiteral("https://a@%3/api/auth/browser/%2") << untrusted;
    QTest::newRow("other path") << id << QStringLiteral("%1/api/auth/browser/%2/more") << untrusted;
    QTest::newRow("other flow") << id << QStringLiteral("%1/api/auth/browser/ffffffffffffffffffffffffffffffff")
                                << untrusted;
    // A query is not refused as such: the test accepts a single state further down, while an extra
    // key or a second state is turned away.
    QTest::newRow("other query") << id << page + QStringLiteral("?state=a&next=b") << untrusted;
    QTest::newRow("two states") << id << page + QStringLiteral("?state=a&state=b") << untrusted;
    QTest::newRow("31 digits") << id.left(31) << page << bad;
    QTest::newRow("33 digits") << id + u'0' << page << bad;
    QTest::newRow("capitals") << id.toUpper() << page << bad;
}

void IdentityLoginTest::refusesAFlowReply()
{
    QFETCH(QString, flowId);
    QFETCH(QString, address);
    QFETCH(QString, failure);
    IdentityRig r;
    // Cuts the slash at the end of the base, so that %1/api has just one.
    const QString origin = r.relay->base().toString().chopped(1);
    const QString hostPort = r.relay->base().authority();
    Json reply = Json::object();
    reply["flow_id"] = flowId.toStdString();
    reply["secret"] = "secret";
    reply["result_key"] = quillon::toBase64Url(quillon::secureRandom(32)).toStdString();
    reply["expires"] = r.rig.clock.unixSeconds() + 600;
    // Each marker is replaced by name because arg() fills the lowest one present: in a row with
    // only %2 the origin would land in the flow id's place.
    reply["browser_url"] =
        QString(address).replace(QStringLiteral("%1"), origin).replace(QStringLiteral("%2"), flowId).replace(QStringLiteral("%3"), hostPort).toStdString();
    Json routes = Json::array();
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auth/flows"), 200, reply));
    r.relay->setRoutes(routes);
    QCOMPARE(failureOf(r.login->start(QStringLiteral("passkey"))), failure);
    // A refused reply must leave no trace: a journal would block the next start, and an opened
    // page would send the user to the very address that was refused.
    QVERIFY(!QFile::exists(r.journal()));
    QVERIFY(r.opened.isEmpty());
    QVERIFY(!r.login->busy());

    // The same reply with the server's own page is taken.
    if (failure == QStringLiteral("Недоверенный адрес входа")) {
        const QString page = origin + QStringLiteral("/api/auth/browser/") + flowId + QStringLiteral("?state=s");
        reply["browser_url"] = page.toStdString();
        // An expiry one second in the past lets start() open the page and then end by itself, so
        // the test needs neither a poll route nor a step of the clock.
        reply["expires"] = r.rig.clock.unixSeconds() - 1;
        routes[0]["body"] = reply;
        r.relay->setRoutes(routes);
        awaitTask(r.login->start(QStringLiteral("passkey")));
        QCOMPARE(r.opened.size(), 1);
        QCOMPARE(r.login->status().value_or(QString()), QStringLiteral("Время входа истекло. Начните заново."));
    }
}

void IdentityLoginTest::blockedOrJournalledStartDoesNothing()
{
    IdentityRig r;
    int guardOwner = 0;
    // The guard returns true, and start() then gives up silently, with no request, status or
    // failure. The address of guardOwner is the key under which the guard is removed again.
    r.link->registerAccountGuard(&guardOwner, [] { return true; });
    awaitTask(r.login->start(QStringLiteral("google")));
    QVERIFY(r.relay->log().empty());
    QVERIFY(!r.login->status());
    r.link->unregisterAccountGuard(&guardOwner);

    // An empty object lacks the fields of a flow, but the file's presence is enough to refuse a
    // new start before anything is sent.
    writeFile(r.journal(), "{}");
    QCOMPARE(failureOf(r.login->start(QStringLiteral("google"))),
             QStringLiteral("Предыдущий вход ещё ожидает проверки. Сначала проверьте его результат или отмените."));
    QVERIFY(r.relay->log().empty());
    QVERIFY(!r.login->busy());
    // A journal that cannot be read is dropped by cancel, so it blocks no more.
    awaitTask(r.login->cancel());
    QVERIFY(!QFile::exists(r.journal()));
    QCOMPARE(r.login->status().value_or(QString()), QStringLiteral("Вход отменён."));
}

void IdentityLoginTest::purposeAndStepUp_data()
{
    QTest::addColumn<bool>("linking");
    QTest::addColumn<bool>("reauthenticate");
    QTest::addColumn<qint64>("stepUpLeft"); // seconds until the held step-up ends; 0: none held
    QTest::addColumn<QString>("purpose");
    QTest::addColumn<bool>("sendsStepUp");
    QTest::addColumn<QString>("resultJson");
    QTest::addColumn<QString>("outcome");
    const QString linkedOk = QStringLiteral("Способ входа привязан. Устройства и права не изменены.");
    const QString reauthOk = QStringLiteral("Вход подтверждён. Можно добавить способ входа.");
    const QString linkRefused = QStringLiteral("Привязка входа не подтверждена");
    const QString reauthRefused = QStringLiteral("Повторный вход не подтверждён");
    const QString linked = QStringLiteral(R"({"linked":true,"device_authority_changed":false})");
    const QString reauth = QStringLiteral(
        R"({"reauthenticated":true,"device_authority_changed":false,"step_up":"fresh-step-up","step_up_expires":4102444800})");
    // A held step-up goes along only while it is valid: with 60 seconds left it is sent, one
    // second past its end it is left out, and the link still succeeds.
    QTest::newRow("link with a valid step-up") << true << false << qint64(60) << "link" << true << linked << linkedOk;
    QTest::newRow("link with a past step-up") << true << false << qint64(-1) << "link" << false << linked << linkedOk;
    QTest::newRow("link not confirmed")
        << true << false << qint64(0) << "link" << false << QStringLiteral(R"({"linked":false,"device_authority_changed":false})")
        << linkRefused;
    // linked alone is not enough: a result that says the device authority changed is refused as
    // well.
    QTest::newRow("link changed authority")
        << true << false << qint64(0) << "link" << false << QStringLiteral(R"({"linked":true,"device_authority_changed":true})")
        << linkRefused;
    QTest::newRow("reauth wins over link") << true << true << qint64(0) << "reauth" << false << reauth << reauthOk;
    QTest::newRow("reauth not confirmed")
        << false << true << qint64(0) << "reauth" << false
        << QStringLiteral(R"({"reauthenticated":true,"device_authority_changed":true})") << reauthRefused;
}

void IdentityLoginTest::purposeAndStepUp()
{
    QFETCH(bool, linking);
    QFETCH(bool, reauthenticate);
    QFETCH(qint64, stepUpLeft);
    QFETCH(QString, purpose);
    QFETCH(bool, sendsStepUp);
    QFETCH(QString, resultJson);
    QFETCH(QString, outcome);
    IdentityRig r;
    // The expiry is in seconds with a fraction, while the clock gives milliseconds: at
    // 1,700,000,000,500 ms with 60 seconds left it is 1,700,000,060.5.
    if (stepUpLeft != 0)
        r.link->setStepUp(QStringLiteral("held-step-up"), double(r.rig.clock.wallMillis()) / 1000.0 + double(stepUpLeft));
    Outcome<bool> out;
    auto running = captureVoid(
        r.login->start(QStringLiteral("passkey"), linking, QStringLiteral("пароль"), reauthenticate), &out);
    QVERIFY(r.paused(1));
    const Json request = r.flowRequest();
    JSON_COMPARE(request["purpose"], Json(purpose.toStdString()));
    JSON_COMPARE(request["password"], Json("пароль"));
    QCOMPARE(request.contains("step_up"), sendsStepUp);
    if (sendsStepUp)
        JSON_COMPARE(request["step_up"], Json("held-step-up"));
    r.settle(Json::parse(resultJson.toStdString()));
    r.rig.clock.advance(3'000);
    QVERIFY(waitUntil([&] { return out.done; }));
    // Both endings share the outcome column, as failure text for a refusal and as status for a
    // success. The texts differ, so a row that ends the wrong way fails the comparison.
    if (out.failure) {
        QCOMPARE(failureText(out.failure), outcome);
        // Not taken over: the flow can be checked again or cancelled.
        QVERIFY(QFile::exists(r.journal()));
        QCOMPARE(r.count(QStringLiteral("/ack")), 0);
    } else {
        QCOMPARE(r.login->status().value_or(QString()), outcome);
        QVERIFY(!QFile::exists(r.journal()));
    }
    if (purpose == QLatin1String("reauth") && !out.failure) {
        QCOMPARE(r.link->stepUp().value_or(QString()), QStringLiteral("fresh-step-up"));
        QCOMPARE(r.link->stepUpExpires().value_or(0), 4102444800.0);
    }
    QVERIFY(!r.link->signedIn());
}

void IdentityLoginTest::resumesAfterACrashAtEachJournalWrite_data()
{
    QTest::addColumn<int>("crashAt"); // the journal write after which the process stops
    QTest::newRow("after the flow is journalled") << 1;
    QTest::newRow("after the result is taken over") << 2;
}

void IdentityLoginTest::resumesAfterACrashAtEachJournalWrite()
{
    QFETCH(int, crashAt);
    IdentityRig r;
    // Untrusted: the restore after the crash keeps the plain session as it is.
    r.relay->setRoutes(flowRoutes(false));
    const Json signedIn = signInResult("token-0123456789abcdef", false);
    int writes = 0;
    r.login->journalWritten = [&] {
        // The hook runs after the write, so the file already holds the new state when the
        // exception leaves the controller. Write 1 records the flow, write 2 that its result was
        // taken over.
        if (++writes == crashAt)
            throw Crash();
    };
    Outcome<bool> out;
    auto running = captureVoid(r.login->start(QStringLiteral("google")), &out);
    if (crashAt == 2) {
        QVERIFY(r.paused(1));
        r.settle(signedIn);
        r.rig.clock.advance(3'000);
    }
    QVERIFY(waitUntil([&] { return out.done; }));
    QVERIFY(out.failure);
    QCOMPARE(failureText(out.failure), QStringLiteral("crash"));
    QVERIFY(QFile::exists(r.journal()));
    // At the second crash the session is already in place while the journal still exists, so the
    // next run has to recognise a sign-in that only lacks its acknowledgement.
    QCOMPARE(r.link->signedIn(), crashAt == 2);

    // A new run of the app: a fresh link on the same profile and a fresh card.
    r.login.reset();
    // The controller is gone by now, as it must be before the link it refers to is replaced.
    r.link->dispose();
    r.link = r.rig.link(r.relay->base(), true);
    awaitTask(r.link->restore());
    QCOMPARE(r.link->signedIn(), crashAt == 2);
    // restore() may read the account itself, so the count starts here and only the reads made by
    // resume() are judged.
    const int accountReads = r.count(QStringLiteral("GET /api/me"));
    r.login = r.controller();
    // After the first crash the flow is still pending. Settling it now lets the first poll of
    // resume() bring the result, with no pause to wake.
    if (crashAt == 1)
        r.settle(signedIn);
    awaitTask(r.login->resume());
    QCOMPARE(r.login->status().value_or(QString()), kLoginDone);
    QVERIFY(r.link->signedIn());
    QVERIFY(!QFile::exists(r.journal()));
    // One flow, one sign-in: the result is taken over once, then acknowledged.
    QCOMPARE(r.count(QStringLiteral("POST /api/auth/flows")) - r.count(QStringLiteral("POST /api/auth/flows/")), 1);
    // After the first crash resume() takes the session over with one account read; after the
    // second the journal says that this is done, and no read follows.
    QCOMPARE(r.count(QStringLiteral("GET /api/me")) - accountReads, crashAt == 1 ? 1 : 0);
    QCOMPARE(r.count(QStringLiteral("/ack")), 1);
    // The browser opens after the first journal write, so the first crash prevents it, and
    // resume() does not open the page later.
    QCOMPARE(r.opened.size(), crashAt == 2 ? 1 : 0);
}

void IdentityLoginTest::endedFlows_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("adopted");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("status");
    const QString notDone = QStringLiteral("Вход не завершён. Можно начать заново.");
    QTest::newRow("failed") << "failed" << false << notDone << QString();
    QTest::newRow("cancelled") << "cancelled" << false << notDone << QString();
    // For an acknowledged flow the journal decides: without the adopted mark the sign-in counts as
    // not finished and has to start again, with it nothing is left to do.
    QTest::newRow("acknowledged before adoption") << "acknowledged" << false << notDone << QString();
    QTest::newRow("acknowledged after adoption") << "acknowledged" << true << QString() << "Вход завершён.";
    QTest::newRow("expired") << "pending" << false << QString() << "Время входа истекло. Начните заново.";
}

void IdentityLoginTest::endedFlows()
{
    QFETCH(QString, phase);
    QFETCH(bool, adopted);
    QFETCH(QString, failure);
    QFETCH(QString, status);
    IdentityRig r;
    Json state = Json::object();
    // A short life lets the pending row reach its end within the steps of the loop below.
    state["flow_ttl"] = 5;
    r.relay->setState(state);
    int writes = 0;
    r.login->journalWritten = [&] {
        if (++writes == 1)
            throw Crash();
    };
    QCOMPARE(failureOf(r.login->start(QStringLiteral("google"))), QStringLiteral("crash"));
    if (adopted) {
        // Recreates a stop between taking the result over and clearing the journal, by setting the
        // mark in the file that the crash left and writing it back in protected form.
        Json journal = quillon::readIdentityJournal(readFile(r.journal()));
        journal["adopted"] = true;
        writeFile(r.journal(), quillon::protectIdentityJournal(journal));
    }
    r.settle(Json::object(), phase.toUtf8().constData());
    r.login = r.controller();
    Outcome<bool> out;
    auto running = captureVoid(r.login->resume(), &out);
    // Still pending: polled every 3 s until the flow's end.
    for (int pass = 1; phase == QLatin1String("pending") && pass <= 10 && !out.done; ++pass) {
        // Each pass waits for its own pause before stepping the clock, as the step is meant to
        // wake it. The first controller broke off before it could pause, so the count starts at 0.
        // Ten steps of 3 s cap the loop at 30 s.
        QVERIFY(waitUntil([&] { return out.done || r.pauses >= pass; }));
        r.rig.clock.advance(3'000);
    }
    QVERIFY(waitUntil([&] { return out.done; }));
    QCOMPARE(out.failure ? failureText(out.failure) : QString(), failure);
    QCOMPARE(r.login->status().value_or(QString()), status);
    QVERIFY(!QFile::exists(r.journal()));
    QVERIFY(!r.login->waiting());
    // No call after the flow's end.
    const int polls = r.count(QStringLiteral("/result"));
    // Ten seconds would hold three more polls at the 3 s interval if the polling still went on.
    r.rig.clock.advance(10'000);
    QCOMPARE(r.count(QStringLiteral("/result")), polls);
    QVERIFY(!r.link->signedIn());
}

void IdentityLoginTest::journalOfAnotherServerStays()
{
    IdentityRig r;
    Json journal = Json::object();
    journal["flow_id"] = "0123456789abcdef0123456789abcdef";
    journal["secret"] = "s";
    journal["result_key"] = quillon::toBase64Url(quillon::secureRandom(32)).toStdString();
    journal["expires"] = r.rig.clock.unixSeconds() + 600;
    journal["browser_url"] = "https://other.test/api/auth/browser/0123456789abcdef0123456789abcdef";
    journal["base"] = "https://other.test/";
    journal["purpose"] = "login";
    writeFile(r.journal(), quillon::protectIdentityJournal(journal));
    // Neither resuming nor cancelling touches a flow of another server: each fails with its own
    // text, sends nothing and keeps the file.
    QCOMPARE(failureOf(r.login->resume()), QStringLiteral("Запрос входа принадлежит другой сети"));
    QCOMPARE(failureOf(r.login->cancel()), QStringLiteral("Изменилась сеть входа"));
    QVERIFY(QFile::exists(r.journal()));
    QVERIFY(r.relay->log().empty());

    // Past its expiry a journal of this server is dropped without a call.
    journal["base"] = r.relay->base().toString().toStdString();
    // Only base and expiry change. browser_url still names the other host, and the journal is
    // dropped as expired all the same.
    journal["expires"] = r.rig.clock.unixSeconds() - 1;
    writeFile(r.journal(), quillon::protectIdentityJournal(journal));
    awaitTask(r.login->resume());
    QCOMPARE(r.login->status().value_or(QString()), QStringLiteral("Время входа истекло. Начните заново."));
    QVERIFY(!QFile::exists(r.journal()));
    QVERIFY(r.relay->log().empty());
}

void IdentityLoginTest::disposeAndCancelWhileWaiting()
{
    IdentityRig r;
    {
        Outcome<bool> out;
        auto running = captureVoid(r.login->start(QStringLiteral("google")), &out);
        QVERIFY(r.paused(1));
        r.login->dispose();
        // The spy starts after dispose(), so it catches just the signals a disposed controller
        // might still send.
        QSignalSpy changes(r.login.get(), &IdentityLogin::changed);
        r.rig.clock.advance(3'000);
        // The pause has to be woken for start() to return, and it then ends without another poll.
        // The nine seconds after it cover three more intervals.
        QVERIFY(waitUntil([&] { return out.done; }));
        r.rig.clock.advance(9'000);
        QCOMPARE(r.count(QStringLiteral("/result")), 1);
        QVERIFY(changes.isEmpty());
        // dispose() is not a cancel: the journal stays, and the next controller can go on from it.
        QVERIFY(QFile::exists(r.journal()));
    }

    // The next card picks the flow up and cancels it during a pause.
    r.login = r.controller();
    Outcome<bool> out;
    auto running = captureVoid(r.login->resume(), &out);
    // The counter belongs to the rig, so 2 means one pause of the first controller and one of this
    // one.
    QVERIFY(r.paused(2));
    awaitTask(r.login->cancel());
    QCOMPARE(r.count(QStringLiteral("/cancel")), 1);
    QVERIFY(!QFile::exists(r.journal()));
    // cancel() has finished, but resume() still sleeps. This step wakes it, and it must end
    // without a failure or a poll and leave the cancelled status in place.
    r.rig.clock.advance(3'000);
    finish(out);
    QCOMPARE(r.login->status().value_or(QString()), QStringLiteral("Вход отменён."));
    QCOMPARE(r.count(QStringLiteral("/result")), 2);
    QVERIFY(!r.link->signedIn());
}

void IdentityLoginTest::journalIsProtectedAtRest()
{
    TempHome home;
    Json journal = Json::object();
    journal["flow_id"] = "0123456789abcdef0123456789abcdef";
    journal["secret"] = "flow-secret-value";
    journal["result_key"] = "result-key-value";
    journal["expires"] = 1.5;
    journal["base"] = "https://relay.test/";
    journal["purpose"] = "link";
    const QByteArray stored = quillon::protectIdentityJournal(journal);
    QVERIFY(!stored.contains("flow-secret-value") && !stored.contains("result-key-value"));
    JSON_COMPARE(quillon::readIdentityJournal(stored), journal);
    // One written before the protection is still read.
    JSON_COMPARE(quillon::readIdentityJournal(QByteArray::fromStdString(journal.dump())), journal);
    // Only the purpose differs from the journal that was read a moment ago, so it alone causes the
    // error.
    journal["purpose"] = "other";
    try {
        quillon::readIdentityJournal(quillon::protectIdentityJournal(journal));
        QFAIL("a journal of an unknown purpose was read");
    } catch (const quillon::FormatError &e) {
        QCOMPARE(e.text(), QStringLiteral("Некорректный запрос входа"));
    }
}

void IdentityLoginTest::refreshLoadsMethods()
{
    IdentityRig r;
    Json methods = Json::object();
    methods["google"] = true;
    methods["passkey"] = false;
    Json routes = accountRoutes();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/auth/methods"), 200, methods));
    r.relay->setRoutes(routes);
    awaitTask(r.login->refresh());
    JSON_COMPARE(r.login->methods(), methods);
    // Comparing the whole list also shows that the account is not asked for while signed out.
    QCOMPARE(r.relay->requests(), QStringList{QStringLiteral("GET /api/auth/methods")});
    JSON_COMPARE(r.login->account(), Json::object());

    // Signed in, the account's methods come too; a failure empties the methods.
    awaitTask(r.link->adoptIdentity(signInResult()));
    Json account = Json::object();
    account["google_linked"] = true;
    account["passkey_count"] = 2;
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/auth/account"), 200, account));
    r.relay->setRoutes(routes);
    awaitTask(r.login->refresh());
    JSON_COMPARE(r.login->account(), account);
    // With no route left the methods cannot be loaded and become empty, while the account keeps
    // what was read before.
    r.relay->setRoutes(Json::array());
    awaitTask(r.login->refresh());
    JSON_COMPARE(r.login->methods(), Json::object());
    JSON_COMPARE(r.login->account(), account);
}

ZELVORA_TEST(IdentityLoginTest)

#include "identity_login_test.moc"
