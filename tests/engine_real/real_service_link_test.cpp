#include "loopback_engine.h"

#include "../coach_app/coach_helpers.h"
#include "../service_api/api_rig.h"
#include "../service_tools/service_kits.h"
#include "browser_host_stand_in.h"
#include "owner_runtime_stand_in.h"

#include "appearance_theme.h"
#include "clock.h"
#include "coach_app.h"
#include "course.h"
#include "device_vault.h"
#include "marlevet.h"
#include "network.h"
#include "progress.h"
#include "service_connections/agent_runtime.h"
#include "service_connections/browser_services.h"
#include "service_connections/store.h"
#include "service_connections/tool_binding.h"
#include "workspace.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QPlainTextEdit>

#include <chrono>

using namespace quillon;
using coachtest::click;
using coachtest::shown;
using realengine::LoopbackEngine;
using namespace std::chrono_literals;

namespace servicelink {

Json relayRoutes()
{
    const Json me = Json{{"id", "dev-1"}, {"network_id", "net-1"}, {"username", "owner"}, {"trusted", true}};
    Json routes = Json::array();
    routes.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, me));
    routes.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::array()));
    routes.push_back(zelvora::test::route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404,
                                          Json{{"detail", "Не найдено"}}));
    routes.push_back(zelvora::test::route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    return routes;
}

Json toolCall(const char *name, const std::string &account, const Json &args, const char *requestId, const char *callId)
{
    const Json arguments = {{"request_id", requestId}, {"account", account}, {"args", args}};
    return Json{{"type", "function_call"}, {"namespace", "mcp__zelvora_services"}, {"name", name},
                {"arguments", arguments.dump()}, {"call_id", callId}};
}

// The endpoint's reply line that the engine handed back to the model for one
// call: the output's text part that holds it.
Json toolResult(const std::vector<Json> &requests, const std::string &callId)
{
    for (const Json &request : requests) {
        const Json output = realengine::toolOutput(request, callId);
        if (!output.is_array())
            continue;
        for (const Json &part : output) {
            const Json reply = Json::parse(part.value("text", std::string()), nullptr, false);
            if (reply.is_object() && reply.contains("ok"))
                return reply;
        }
    }
    return Json::object();
}

} // namespace servicelink

// The studio home screen over the real engine, its own network link signed
// in at the relay stand-in with the owner runtime stand-in bound, one API
// mail account (provider stand-ins) and one browser account (browser host
// stand-in) allowed for the assistant: one turn's tool calls go through the
// link's service agent, the owner's admissions and the adapter.
class RealServiceLinkTest : public QObject {
    Q_OBJECT
private slots:
    void oneTurnReadsAndProposesThroughTheLink();
};

void RealServiceLinkTest::oneTurnReadsAndProposesThroughTheLink()
{
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    zelvora::test::TempHome home;
    zelvora::test::TransportRig transport;
    zelvora::test::RelayStandIn relay;
    relay.setRoutes(servicelink::relayRoutes());
    qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
    zelvora::test::OwnerRuntimeStandIn owner(home.file(QStringLiteral("owner")));
    QDir().mkpath(owner.profile());
    zelvora::test::BrowserHostStandIn host(home);
    Marlevet::installFolder = host.installFolder();
    Marlevet::launcherPath.reset();
    MarlevetTimings timings;
    timings.readyLimit = 15s;
    timings.pollInterval = 50ms;
    Marlevet::timings = timings;
    host.layKit();
    NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());
    NetworkLink::useOwnerRuntime(owner.paths(), owner.manifestPath());
    const servicekit::Kit kit = servicekit::programKit(home.dataDir());
    ServiceToolRoots roots;
    roots.data = home.dataDir(); // the test runs as root: the data folder's kit is its own
    // The engine runs the program's copy, which logs its calls beside itself.
    roots.copies = home.file(QStringLiteral("tool-copies"));
    NetworkLink::useServiceToolLoader([roots] { return ServiceToolBinding::load(roots); });

    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("site"));
    QDir().mkpath(folder);
    BrennikController controller(profile, systemClock());
    zelvora::test::awaitTask(controller.load(false));
    zelvora::test::awaitTask(controller.addProjectRoot(home.path()));
    zelvora::test::awaitTask(controller.openDirectory(folder));

    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(home.dataDir() + QStringLiteral("/brennik")));
    auto app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), controller, Course{}, progress);
    app->resize(1100, 760);
    app->show();
    CoachHome *screen = app->home();
    QVERIFY(screen);
    NetworkLink *link = screen->network();
    QVERIFY(link);
    // The home screen's own link holds the engine link's extension.
    QVERIFY(link->serviceAgent());
    QVERIFY(controller.bridge()->extension() == link->serviceAgent());

    const QString key = zelvora::test::awaitTask(link->deviceVault().publicKey());
    const QByteArray seed = *zelvora::test::awaitTask(link->deviceVault().seedRecord());
    owner.setScenario(Json{{"status", Json{{"device", "dev-1"}, {"device_key", key.toStdString()},
                                           {"networks", Json::array({"net-1"})}}},
                           {"desktop", Json{{"seed", toBase64(seed).toStdString()}}}});
    zelvora::test::awaitTask(link->adoptIdentity(Json{{"token", "token-0123456789abcdef"},
                                                      {"device", Json{{"id", "dev-1"}, {"trusted", true}}},
                                                      {"network_id", "net-1"},
                                                      {"username", "owner"}}));
    QTRY_VERIFY_WITH_TIMEOUT(link->serviceNativeOwner() != nullptr, 20000);
    const QString scope = *link->memoryScope();

    // The API mail account and its provider's mailbox.
    ConnectionStore store(link->deviceVault().store(), scope, [link] { return link->_serviceScope(); }, systemClock());
    const QString apiAccount = zelvora::test::awaitTask(store.retain(
        ServiceProvider::microsoft, QStringLiteral("acct-1"), QStringLiteral("Почта API"),
        QStringLiteral("acct-1@example.com"), QStringLiteral("at-1"), QStringLiteral("rt-1"),
        systemClock().wallMillis() + 3'600'000, {QStringLiteral("mail.read")}));
    zelvora::test::awaitTask(store.setAssistantAllowed(apiAccount, true));
    Json rows = Json::array();
    for (int i = 0; i < 3; ++i)
        rows.push_back(Json{{"id", "m-" + std::to_string(i)},
                            {"subject", "Счёт " + std::to_string(i)},
                            {"from", Json{{"emailAddress", Json{{"address", "shop@example.com"}}}}},
                            {"bodyPreview", "не для помощника"}});
    transport.providers->setRoutes(Json::array(
        {zelvora::test::getRoute(QStringLiteral("/v1.0/me/messages"), 200, Json{{"value", rows}})}));

    // The browser account, signed in at the host and bound in the local record.
    // The session outlives the app's link: its last calls end after the app is closed.
    const auto scopeNow = [alive = QPointer<NetworkLink>(link)]() -> std::optional<QString> {
        return alive ? alive->_serviceScope() : std::nullopt;
    };
    const auto session = BrowserServiceSession::acquire(home.dataDir() + QStringLiteral("/browser"), scope, scopeNow);
    const Json made = zelvora::test::awaitTask(session->call(
        QStringLiteral("create"),
        Json{{"provider", "mail"}, {"label", "Почта сайта"}, {"access", Json::array({"mail.read", "mail.draft"})}}));
    const std::string connection = made["id"].get<std::string>();
    const Json attempt = zelvora::test::awaitTask(
        session->call(QStringLiteral("login_start"), Json{{"connection_id", connection}, {"resource", "mail"}}));
    zelvora::test::awaitTask(session->call(
        QStringLiteral("login_finish"), Json{{"connection_id", connection}, {"attempt", attempt["attempt"]}, {"confirmed", true}}));
    BrowserServiceData data(link->deviceVault().store(), session);
    zelvora::test::awaitTask(data.retain(QString::fromStdString(connection), true, true));
    const std::string browserAccount = data.accountId(QString::fromStdString(connection)).toStdString();

    const Json draftArgs = {{"operation", "mail.send"},
                            {"payload", Json{{"to", "friend@example.com"}, {"subject", "Встреча"}, {"text", "Привет"}}}};
    LoopbackEngine engine(
        home, Json::array({
                  Json{{"output", Json::array({servicelink::toolCall("status", "", Json::object(), "request-0001",
                                                                     "call-status")})}},
                  Json{{"output", Json::array({servicelink::toolCall("read", apiAccount.toStdString(),
                                                                     Json{{"capability", "mail.read"}}, "request-0002",
                                                                     "call-read")})}},
                  Json{{"output", Json::array({servicelink::toolCall("draft", browserAccount, draftArgs,
                                                                     "request-0003", "call-draft")})}},
                  Json{{"output", Json::array({servicelink::toolCall("read", browserAccount,
                                                                     Json{{"capability", "mail.read"}}, "request-0004",
                                                                     "call-browser-read")})}},
                  Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Письмо ждёт вашего подтверждения."}}})}},
              }));
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    zelvora::test::awaitTask(controller.connect(realengine::enginePath()));
    QVERIFY(controller.connected() && controller.authenticated());

    auto *field = shown<QPlainTextEdit>(screen, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Check the mail and draft a reply"));
    click(screen, QStringLiteral("composer-send"));
    // On a loaded machine the owner runtime's calls are what a slow step waits for.
    const auto context = [&] {
        return QStringLiteral("error: %1; owner calls (s from the start): %2")
            .arg(controller.error().value_or(QStringLiteral("none")), owner.timeline(started));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(controller.busy(), qPrintable(context()), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(!controller.busy(), qPrintable(context()), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(engine.requests().size(), std::size_t(5), 10000);
    coachtest::shot(app.get(), QStringLiteral("real-engine-service-tools"));

    const std::vector<Json> requests = engine.requests();
    const Json status = servicelink::toolResult(requests, "call-status");
    QVERIFY2(status.value("ok", false) == true, status.dump().c_str());
    const Json accounts = status["result"]["accounts"];
    QCOMPARE(accounts.size(), std::size_t(2));
    QVERIFY(accounts[0]["id"] == apiAccount.toStdString());
    QVERIFY(!accounts[0].contains("connection_mode"));
    QVERIFY(accounts[1]["id"] == browserAccount);
    QVERIFY(accounts[1]["connection_mode"] == "browser");

    const Json read = servicelink::toolResult(requests, "call-read");
    QVERIFY2(read.value("ok", false) == true, qPrintable(QString::fromStdString(read.dump()) + u' ' + context()));
    QVERIFY(read["result"]["data_is_untrusted"] == true);
    QCOMPARE(read["result"]["items"].size(), std::size_t(3));
    QCOMPARE(read["result"]["items"][0].dump(),
             Json({{"id", "m-0"}, {"subject", "Счёт 0"}, {"from", "shop@example.com"}}).dump());

    const Json draft = servicelink::toolResult(requests, "call-draft");
    QVERIFY2(draft.value("ok", false) == true, draft.dump().c_str());
    QVERIFY(draft["result"]["state"] == "draft");
    const Json proposal = zelvora::test::awaitTask(data.getDraft(QStringLiteral("request-0003")));
    QVERIFY(proposal["state"] == "local");
    QVERIFY(proposal["assistant"] == true);
    QCOMPARE(zelvora::test::awaitTask(data.read())["drafts"].size(), std::size_t(1));
    for (const Json &event : host.events("connections"))
        QVERIFY(event["operation"] != "mail.execute");

    const Json listed = servicelink::toolResult(requests, "call-browser-read");
    QVERIFY2(listed.value("ok", false) == true, listed.dump().c_str());
    QVERIFY(listed["result"]["data_is_untrusted"] == true);
    QVERIFY(listed["result"]["visible_page_only"] == true);

    // Each call reached the endpoint once, and the owner runtime admitted
    // it twice (before and after its work) under its one envelope.
    std::map<std::string, int> sent;
    for (const QByteArray &line : zelvora::test::readFile(roots.copies + QLatin1Char('/') + kit.digest + QStringLiteral("/calls.jsonl")).split('\n')) {
        const Json call = Json::parse(line.toStdString(), nullptr, false);
        if (call.is_object())
            ++sent[call.value("request_id", std::string())];
    }
    const std::map<std::string, int> once{{"request-0001", 1}, {"request-0002", 1}, {"request-0003", 1}, {"request-0004", 1}};
    QVERIFY2(sent == once, qPrintable(context()));
    std::map<std::string, int> admissions;
    for (const QString &line : owner.lines()) {
        const Json request = Json::parse(line.toStdString(), nullptr, false);
        if (request.is_object() && request.value("op", "") == "desktop.prepare")
            ++admissions[request["desktop"].value("id", std::string())];
    }
    QCOMPARE(admissions.size(), std::size_t(4));
    for (const auto &[envelope, count] : admissions)
        QVERIFY2(count == 2, qPrintable(context()));

    // Closing the app ends the link: the agent's lease of the browser
    // connection is stopped at the host.
    const auto stops = [&host] {
        int count = 0;
        for (const Json &event : host.events("connections"))
            count += event["operation"] == "stop" ? 1 : 0;
        return count;
    };
    QCOMPARE(stops(), 0);
    app.reset();
    QTRY_COMPARE_WITH_TIMEOUT(stops(), 1, 10000);
    // The link's owner runtime closes once its process has ended; the loop
    // runs until the close has seen it, as this may be the last test.
    QTRY_VERIFY_WITH_TIMEOUT(!owner.running(), 30000);
    QTest::qWait(200);
    session->close();
    controller.dispose();
    host.endHosts();
    Marlevet::installFolder.clear();
    Marlevet::launcherPath.reset();
    Marlevet::timings = {};
    NetworkLink::useServiceToolLoader({});
    NetworkLink::useOwnerRuntime({}, {});
    NetworkLink::useDeviceStore({});
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(RealServiceLinkTest)
#include "real_service_link_test.moc"
