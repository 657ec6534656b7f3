#include "remote_owner_rig.h"

#include "json_compare.h"

#include <QTest>

using namespace remote_owner_test;

namespace {

// Both devices' clocks move on together, as the two computers' would.
template <typename T>
void drive(Outcome<T> &out, quillon::TestClock &clock, quillon::TestClock &other)
{
    // The limit is 90 s of real time. Each turn waits 50 ms, which also lets Qt deliver events,
    // and adds 700 ms to both test clocks, so a full run is at most 1,800 turns or 1,260 s of test
    // time.
    QDeadlineTimer deadline(90'000);
    while (!out.done && !deadline.hasExpired()) {
        QTest::qWait(50);
        clock.advance(700);
        other.advance(700);
    }
    QVERIFY(out.done);
    if (out.failure)
        QFAIL(qPrintable(failureText(out.failure)));
}

} // namespace

class RemoteOwnerProfilesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void consoleListsTheHostsMail();
};

void RemoteOwnerProfilesTest::consoleListsTheHostsMail()
{
    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"][kHostToken] = profileAccount("host-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    relay.setRoutes(hostRoutes());

    LinkRig consoleRig;
    std::unique_ptr<quillon::NetworkLink> console = consoleRig.link(relay.base(), true);
    console->setCallTimeouts(600'000, 600'000);
    awaitTask(console->adoptIdentity(profileIdentity("token-console-0123456789abcdef", "console-1")));
    const std::string consoleKey = awaitTask(console->deviceVault().publicKey()).toStdString();

    HostDevice host(relay, Json{{"console-1", consoleKey}});
    QVERIFY(host.link->serviceNativeOwner());
    const trust_fixtures::KeyPair owner;
    // Each side stores its own view of the pairing: own id and key, then the peer's, signed by the
    // same owner and dated by that side's clock.
    pairPeer(*console, "console-1", consoleKey, "host-1", host.key, owner, consoleRig.clock.unixSeconds());
    pairPeer(*host.link, "host-1", host.key, "console-1", consoleKey, owner, host.now());
    QVERIFY(waitUntil([&] { return host.link->bridgeReady(); }, 15'000));

    // 1. The host grants the paired console its services.
    host.writeGrants(Json{{"console-1", consoleKey}});
    const Json connection = host.signedIn(Json::array({"mail.read"}));
    // The Cyrillic subject makes the final comparison cover non-ASCII text on the whole way back.
    const Json items = Json::array({Json{{"id", "m-1"}, {"subject", "Счёт за декабрь"}, {"from", "bank@example.com"}}});
    host.browser.setControl(Json{{"items", items}});

    // 2. and 3. The console's steps, each answered with job states.
    quillon::DeviceResources consoleSide(*console);
    LinkConsole remote{consoleSide};
    Outcome<Json> overview;
    auto asking = capture(remote.send("overview", Json::object(), Json("")), &overview);
    drive(overview, consoleRig.clock, host.rig.clock);
    JSON_COMPARE((*overview.value)["ok"], Json(true));
    const Json view = (*overview.value)["result"];
    // 4. The body of the owner-signed result.
    JSON_COMPARE(view["owner_view_protocol"], Json(39));
    QCOMPARE(view["accounts"].size(), std::size_t(1));
    JSON_COMPARE(view["accounts"][0]["id"], connection["id"]);

    Json args = Json::object();
    args["connection"] = view["accounts"][0]["id"];
    // The revision and, below, the epoch are handed back exactly as the overview gave them.
    args["revision"] = view["accounts"][0]["revision"];
    args["resource"] = "mail";
    args["query"] = Json();
    Outcome<Json> listed;
    auto listing = capture(remote.send("list", args, view["epoch"]), &listed);
    drive(listed, consoleRig.clock, host.rig.clock);
    JSON_COMPARE((*listed.value)["ok"], Json(true));
    JSON_COMPARE((*listed.value)["result"]["items"], items);
    QCOMPARE(host.executed(), QStringList({QStringLiteral("open"), QStringLiteral("mail.list")}));

    // Every step went through the relay and came back as a job state.
    int posted = 0;
    for (const QString &request : relay.requests())
        posted += request == QStringLiteral("POST /api/resource-actions");
    // An exact count over both requests, so one more or one fewer post to this path fails the
    // test.
    QCOMPARE(posted, 8);
    console->dispose();
}

ZELVORA_TEST(RemoteOwnerProfilesTest)
#include "two_profiles_test.moc"
