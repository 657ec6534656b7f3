/*
 * Exercises how a signed list of a network's devices is checked, fetched, kept and used to look up
 * a peer's key. TrustRig signs a link in and stores a grant whose signer becomes the pinned owner;
 * it also builds lists, signs them and has a test relay serve them. A test either hands a packet
 * straight to validate or accept, or serves it and lets refresh or a key lookup fetch it. Time
 * comes from the rig's clock, so expiry and the refresh gap are reached by advancing it. Failures
 * are compared by their exact text, an empty string meaning success.
 */
#include "../network/link_rig.h"
#include "../device_vault/trust_fixtures.h"

#include "network_power_trust.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;
using quillon::NetworkPowerTrust;
using trust_fixtures::KeyPair;

namespace {

// A signed-in, trusted console link holding a grant of one owner, and the
// relay that serves that owner's membership.
struct TrustRig {
    LinkRig rig;
    RelayStandIn relay;
    // Declared after the rig and the relay it is built from, so it is destroyed before them.
    std::unique_ptr<NetworkLink> link;
    KeyPair owner;
    KeyPair host;
    std::string ownKey;

    TrustRig()
    {
        relay.setRoutes(accountRoutes());
        link = rig.link(relay.base(), true);
        awaitTask(link->adoptIdentity(signInResult()));
        // Read before addGrant runs, because the grant names this key as its subject key; the
        // member lists must carry the same one.
        ownKey = awaitTask(link->deviceVault().publicKey()).toStdString();
        addGrant("host-1", owner);
    }

    qint64 now() const { return rig.clock.unixSeconds(); }
    // Tests call this anew for each step and rely on getting the same object back: ready() must
    // see what an earlier refresh() did.
    NetworkPowerTrust &trust() { return NetworkPowerTrust::forLink(*link); }
    Json state() { return awaitTask(link->deviceVault().state()); }
    void save(Json state) { awaitTask(link->deviceVault().save(std::move(state))); }

    // A negative expiresIn makes a grant that has already run out: with -1 it is valid from now -
    // 10 to now - 1. The peer key in the entry is the host's, whatever the target.
    void addGrant(const std::string &target, const KeyPair &by, qint64 expiresIn = 3600)
    {
        trust_fixtures::GrantTerms terms;
        terms.subject = "dev-1";
        terms.subjectKey = ownKey;
        terms.target = target;
        terms.notBefore = now() - 10;
        terms.expires = now() + expiresIn;
        const Json grant = trust_fixtures::signedRecord(by.seed, trust_fixtures::grantBody(terms));
        Json entry = trust_fixtures::responseBody("0123456789abcdef0123456789abcdef", terms, by, host.publicKey(), grant);
        // The state is read, changed and saved whole, so grants stored earlier stay and two owners
        // can stand side by side.
        Json s = state();
        s["peer_grants"]["net-1|" + target] = entry;
        save(s);
    }

    Json member(const std::string &device, const std::string &key, qint64 expires) const
    {
        Json m = Json::object();
        m["device"] = device;
        m["key"] = key;
        m["expires"] = expires;
        return m;
    }

    // A body listing this device, the issuer and the host.
    Json body(qint64 revision = 1, qint64 issuedAgo = 10) const
    {
        Json b = Json::object();
        b["version"] = 1;
        b["kind"] = "network-power-members";
        b["network"] = "net-1";
        b["revision"] = revision;
        b["issued"] = now() - issuedAgo;
        b["expires"] = now() + 3600;
        // Entries stand in rising order of device id, dev-1 before host-1, and the checks demand
        // it. A test that appends a device must pick an id that sorts last, as lamp-1 does.
        b["members"] = Json::array({member("dev-1", ownKey, now() + 3600), member("host-1", host.publicKey(), now() + 3600)});
        b["issuer"] = "host-1";
        return b;
    }

    // Signs the body as it stands, so edits to it must come before this call. Without a second
    // argument the owner signs; owner_key names the owner in both cases, so another signer gives a
    // key and signature that do not match.
    Json packet(const Json &b, const KeyPair *by = nullptr) const
    {
        Json p = Json::object();
        p["owner_key"] = owner.publicKey();
        p["signed"] = trust_fixtures::signedRecord((by ? *by : owner).seed, b);
        return p;
    }

    QString root() const { return QString::fromStdString(owner.publicKey()); }
    QString membershipPath() const
    {
        return QStringLiteral("/api/power-membership/") + NetworkPowerTrust::rootID(root());
    }
    // Replaces the relay's whole route list, which is why the account routes are put in again
    // beside the membership one.
    void serve(const Json &p, int delayMs = 0)
    {
        Json r = route(QStringLiteral("GET"), membershipPath(), 200, p);
        if (delayMs)
            r["delay_ms"] = delayMs;
        Json routes = accountRoutes();
        routes.push_back(r);
        relay.setRoutes(routes);
    }
    int gets()
    {
        return int(relay.requests().count(QStringLiteral("GET ") + membershipPath()));
    }
};

} // namespace

class PowerTrustTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void membershipRules_data();
    void membershipRules();
    void refreshesStartedTogetherShareOneGet();
    void ownersThatDifferPinNothing();
    void keptMembershipIsReplacedOnlyByNewer();
    void peerKeyFromTheKeptCopy();
    void closedWithTheLink();
    void pairingKeyFirstThenMembership();
};

// The first column names the edit that membershipRules makes, the second the expected message.
// Limits are tested on both sides, one step apart, such as 604800 and 604801 seconds.
void PowerTrustTest::membershipRules_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("failure");
    // The messages show which check refused: the list's own fields, a single entry, the packet and
    // its signature, or whether this device and the issuer are validly listed.
    const QString stale = QStringLiteral("Состав сети устарел или повреждён");
    const QString badMember = QStringLiteral("Некорректное устройство сети");
    const QString signature = QStringLiteral("Подпись состава сети не подтверждена");
    const QString unconfirmed = QStringLiteral("Установка не подтверждена владельцем сети");
    QTest::newRow("accepted") << "none" << QString();
    QTest::newRow("seven days exactly") << "lifetime 604800" << QString();
    QTest::newRow("seven days and a second") << "lifetime 604801" << stale;
    QTest::newRow("issued 5 s ahead") << "issued +5" << QString();
    QTest::newRow("issued 6 s ahead") << "issued +6" << stale;
    QTest::newRow("expired") << "expired" << stale;
    QTest::newRow("64 members") << "members 64" << QString();
    QTest::newRow("65 members") << "members 65" << stale;
    QTest::newRow("no members") << "members 0" << stale;
    QTest::newRow("version 2") << "version" << stale;
    QTest::newRow("other kind") << "kind" << stale;
    QTest::newRow("other network") << "network" << stale;
    QTest::newRow("revision 0") << "revision" << stale;
    QTest::newRow("revision as real") << "revision real" << stale;
    QTest::newRow("ninth member") << "ninth" << stale;
    QTest::newRow("out of order") << "order" << badMember;
    QTest::newRow("listed twice") << "twice" << badMember;
    QTest::newRow("member expiry at issued") << "member at issued" << badMember;
    QTest::newRow("member expiry at expires") << "member at expires" << QString();
    QTest::newRow("member key of 31 bytes") << "short key" << badMember;
    QTest::newRow("member with a dot") << "dotted" << badMember;
    QTest::newRow("member with a fourth key") << "member extra" << badMember;
    QTest::newRow("another owner key") << "owner key" << signature;
    QTest::newRow("signed by another key") << "signer" << signature;
    QTest::newRow("third member in the packet") << "packet extra" << signature;
    QTest::newRow("body over 40000 characters") << "large" << QStringLiteral("Состав сети слишком большой");
    QTest::newRow("this device with another key") << "own key" << unconfirmed;
    QTest::newRow("this device expired") << "own expired" << unconfirmed;
    QTest::newRow("issuer not listed") << "issuer" << unconfirmed;
}

void PowerTrustTest::membershipRules()
{
    QFETCH(QString, change);
    QFETCH(QString, failure);
    TrustRig t;
    Json b = t.body();
    const qint64 now = t.now();
    KeyPair other;
    const KeyPair *signer = nullptr;
    Json p;
    if (change == "lifetime 604800" || change == "lifetime 604801") {
        // The lifetime counts from issued, not from now. Members end at now + 10, inside either
        // window, so only the extra second decides.
        b["issued"] = now - 100;
        b["expires"] = now - 100 + (change.endsWith("1") ? 604'801 : 604'800);
        for (Json &m : b["members"])
            m["expires"] = now + 10;
    } else if (change == "issued +5" || change == "issued +6") {
        b["issued"] = now + (change.endsWith("5") ? 5 : 6);
    } else if (change == "expired") {
        b["issued"] = now - 100;
        b["expires"] = now - 1;
        // Members are shortened along with the list; left at now + 3600 they would outlast it and
        // break a second rule.
        for (Json &m : b["members"])
            m["expires"] = now - 1;
    } else if (change.startsWith("members ")) {
        const int count = change.mid(8).toInt();
        Json members = Json::array();
        for (int i = 0; i < count; ++i) {
            // Numbering from 100 keeps three digits, so text order matches number order: m102 up
            // to m164 for 65 members. With plain numbers m10 would sort before m2.
            const std::string id = i == 0 ? "dev-1" : i == 1 ? "host-1" : "m" + std::to_string(100 + i);
            members.push_back(t.member(id, i == 0 ? t.ownKey : KeyPair().publicKey(), now + 3600));
        }
        b["members"] = members;
    } else if (change == "version") {
        b["version"] = 2;
    } else if (change == "kind") {
        b["kind"] = "network-members";
    } else if (change == "network") {
        b["network"] = "net-2";
    } else if (change == "revision") {
        b["revision"] = 0;
    } else if (change == "revision real") {
        // The value still equals 1, but it is stored as a floating number, and that type alone is
        // refused.
        b["revision"] = 1.0;
    } else if (change == "ninth") {
        b["note"] = "x";
    } else if (change == "order") {
        std::swap(b["members"][0], b["members"][1]);
    } else if (change == "twice") {
        // The copy lands right after the host-1 entry, so two equal ids are neighbours: the order
        // must rise strictly.
        b["members"].push_back(b["members"][1]);
    } else if (change == "member at issued") {
        b["members"][1]["expires"] = b["issued"];
    } else if (change == "member at expires") {
        b["members"][1]["expires"] = b["expires"];
    } else if (change == "short key") {
        b["members"][1]["key"] = quillon::toBase64(quillon::secureRandom(31)).toStdString();
    } else if (change == "dotted") {
        // This also leaves the issuer host-1 unlisted; the expected message shows that entries are
        // checked before the issuer.
        b["members"][1]["device"] = "host.1";
    } else if (change == "member extra") {
        b["members"][1]["name"] = "Хост";
    } else if (change == "signer") {
        signer = &other;
    } else if (change == "large") {
        // The note is also a ninth key, so the expected message shows that size is checked before
        // the set of keys.
        b["note"] = std::string(31'000, 'a');
    } else if (change == "own key") {
        b["members"][0]["key"] = other.publicKey();
    } else if (change == "own expired") {
        // Still later than issued, which is now - 10, so the entry is well formed and fails only
        // because this device's time is over.
        b["members"][0]["expires"] = now - 1;
    } else if (change == "issuer") {
        b["issuer"] = "host-2";
    }
    // Signed after the edits above, so those cases carry a valid signature over a bad body. The
    // two edits below touch the packet outside the signed part.
    p = t.packet(b, signer);
    if (change == "owner key")
        p["owner_key"] = other.publicKey();
    if (change == "packet extra")
        p["note"] = 1;
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().validate(p, t.root())), failure);
}

void PowerTrustTest::refreshesStartedTogetherShareOneGet()
{
    TrustRig t;
    // The 200 ms delay keeps the first GET open while the second refresh starts.
    t.serve(t.packet(t.body()), 200);
    QVERIFY(!t.trust().ready());
    Outcome<bool> first;
    Outcome<bool> second;
    auto a = captureVoid(t.trust().refresh(), &first);
    // Forced, yet it must join the GET already under way instead of sending its own.
    auto b = captureVoid(t.trust().refresh(true), &second);
    finish(first);
    finish(second);
    QCOMPARE(t.gets(), 1);
    QVERIFY(t.trust().ready());
    const Json kept = t.state()["power_membership_net-1"];
    QCOMPARE(QString::fromStdString(kept["root"].get<std::string>()), t.root());
    QCOMPARE(kept["revision"].get<int>(), 1);

    // Unforced refreshes reach the relay once per 30 s.
    awaitTask(t.trust().refresh());
    QCOMPARE(t.gets(), 1);
    // Exactly 30 s is already enough for the next unforced refresh to go out.
    t.rig.clock.advance(30'000);
    awaitTask(t.trust().refresh());
    QCOMPARE(t.gets(), 2);
}

void PowerTrustTest::ownersThatDifferPinNothing()
{
    TrustRig t;
    // With grants from a single owner, that owner's key is taken as the root without asking.
    QCOMPARE(awaitTask(t.trust().pinnedRoot()), t.root());
    KeyPair second;
    t.addGrant("host-2", second);
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().pinnedRoot()),
             QStringLiteral("Нужно подтвердить владельца сети один раз при подключении устройства"));
    // The relay offers a good list, so the zero GETs below prove that refresh gives up before it
    // contacts the relay.
    t.serve(t.packet(t.body()));
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().refresh()),
             QStringLiteral("Нужно подтвердить владельца сети один раз при подключении устройства"));
    QCOMPARE(t.gets(), 0);
}

void PowerTrustTest::keptMembershipIsReplacedOnlyByNewer()
{
    TrustRig t;
    // Revision 2, issued 20 s ago: the copy that the later packets are measured against.
    const Json first = t.body(2, 20);
    awaitTask(t.trust().accept(t.packet(first), t.root()));
    const QString refused = QStringLiteral("Отклонено устаревшее разрешение сети");
    // Same revision and issue time but other content: valid by itself, yet refused because nothing
    // marks it as newer.
    Json sameTimes = first;
    sameTimes["members"][1]["expires"] = t.now() + 100;
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().accept(t.packet(sameTimes), t.root())), refused);
    // Revision 1 loses although it was issued later, at now - 10; the next line has the same
    // revision 2 but an older issue, now - 30.
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().accept(t.packet(t.body(1, 10)), t.root())), refused);
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().accept(t.packet(t.body(2, 30)), t.root())), refused);
    // The same packet again, and a later issue of the same revision.
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().accept(t.packet(first), t.root())), QString());
    const Json later = t.body(2, 5);
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().accept(t.packet(later), t.root())), QString());
    QCOMPARE(t.state()["power_membership_net-1"]["issued"].get<qint64>(), later["issued"].get<qint64>());
}

void PowerTrustTest::peerKeyFromTheKeptCopy()
{
    TrustRig t;
    // Nothing is kept yet and the relay has no membership route, so the lookup has no list to
    // answer from.
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().peerKey(QStringLiteral("host-1"))),
             QStringLiteral("Подписанные права устройств ещё не получены"));
    Json b = t.body();
    KeyPair third;
    b["members"].push_back(t.member("lamp-1", third.publicKey(), t.now() + 60));
    t.serve(t.packet(b));
    // No refresh is called here: the lookup fetches the list itself and keeps it.
    QCOMPARE(awaitTask(t.trust().peerKey(QStringLiteral("host-1"))).toStdString(), t.host.publicKey());

    // The relay away: the kept copy serves until its own times run out.
    Json down = accountRoutes();
    down.push_back(route(QStringLiteral("GET"), t.membershipPath(), 503, Json::parse(R"({"detail": "нет"})")));
    t.relay.setRoutes(down);
    QCOMPARE(awaitTask(t.trust().peerKey(QStringLiteral("lamp-1"))).toStdString(), third.publicKey());
    // Past the 60 s of the lamp-1 entry but well inside the list's 3600 s, so the entry's own
    // expiry decides. An expired device and an unknown one give the same message.
    t.rig.clock.advance(61'000);
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().peerKey(QStringLiteral("lamp-1"))),
             QStringLiteral("Устройство не разрешено владельцем сети"));
    QCOMPARE(trust_fixtures::formatFailureOf(t.trust().peerKey(QStringLiteral("nobody"))),
             QStringLiteral("Устройство не разрешено владельцем сети"));
}

void PowerTrustTest::closedWithTheLink()
{
    TrustRig t;
    t.serve(t.packet(t.body()));
    awaitTask(t.trust().refresh(true));
    QVERIFY(t.trust().ready());
    // Taken before dispose, so the checks below reach the very object that served the link. The
    // link itself lives on in the rig.
    NetworkPowerTrust *trust = &t.trust();
    t.link->dispose();
    QVERIFY(trust->closed());
    QVERIFY(!trust->ready());
    // Drops the GET made by the first refresh. After closing, even a forced refresh ends without a
    // failure and without a request, while lookups and enable fail.
    t.relay.clearLog();
    awaitTask(trust->refresh(true));
    QCOMPARE(t.gets(), 0);
    QCOMPARE(trust_fixtures::formatFailureOf(trust->peerKey(QStringLiteral("host-1"))),
             QStringLiteral("Изменилось подключение сети"));
    QCOMPARE(trust_fixtures::formatFailureOf(trust->enable(true)), QStringLiteral("Изменилось подключение сети"));
}

void PowerTrustTest::pairingKeyFirstThenMembership()
{
    TrustRig t;
    const std::string own = t.ownKey;
    // No list is served yet: the device's own id gives its own key, and host-1 is answered from
    // the grant stored by the rig.
    QCOMPARE(awaitTask(quillon::peerKey(*t.link, QStringLiteral("dev-1"))).toStdString(), own);
    QCOMPARE(awaitTask(quillon::peerKey(*t.link, QStringLiteral("host-1"))).toStdString(), t.host.publicKey());
    QCOMPARE(trust_fixtures::formatFailureOf(quillon::peerKey(*t.link, QStringLiteral("lamp-1"))),
             QStringLiteral("Подключите устройство по его защищённому коду"));
    // Ended a second ago: an expired grant has its own message, apart from that of a device never
    // paired. The same owner signs it, so the grants still name one owner.
    t.addGrant("host-3", t.owner, -1);
    QCOMPARE(trust_fixtures::formatFailureOf(quillon::peerKey(*t.link, QStringLiteral("host-3"))),
             QStringLiteral("Привязка устройства истекла"));

    Json b = t.body();
    KeyPair lamp;
    b["members"].push_back(t.member("lamp-1", lamp.publicKey(), t.now() + 600));
    t.serve(t.packet(b));
    // lamp-1 has no grant, so its key can come only from the served list.
    QCOMPARE(awaitTask(quillon::powerPeerKey(*t.link, QStringLiteral("lamp-1"))).toStdString(), lamp.publicKey());
    QCOMPARE(awaitTask(quillon::powerPeerKey(*t.link, QStringLiteral("host-1"))).toStdString(), t.host.publicKey());
}

ZELVORA_TEST(PowerTrustTest)
#include "power_trust_test.moc"
