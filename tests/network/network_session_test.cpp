/*
 * Follows a sign-in across runs of the program: restoring a saved session, retrying while the
 * relay is down, keeping the token in the protected store, and logging out. Tests either write a
 * session file and call restore(), or sign in through adoptIdentity and look at what was stored.
 * Retry delays run on the rig's test clock, while requests need the real event loop, so a step
 * often advances the clock and then waits for the relay's log. A logout clears local state only
 * after the relay and the protected store have gone along with it, and several tests stop it at
 * one of those points.
 */
#include "link_rig.h"

#include "relay_client.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// The placeholder takes the delay in seconds until the next attempt.
const QString kRetrying = QStringLiteral("Восстанавливаем вход. Повтор через %1 с");

// Writes the session file that restore() reads. The token goes into the file because the rig's
// store starts empty; a null token leaves the member out.
void writeSession(LinkRig &rig, const QUrl &base, const char *token = "token-0123456789abcdef")
{
    Json file = Json::object();
    file["base"] = base.toString().toStdString();
    file["device_id"] = "dev-1";
    file["username"] = "owner";
    if (token)
        file["token"] = token;
    writeFile(rig.file(NetworkLink::kSessionFile), QByteArray::fromStdString(file.dump()));
}

// An untrusted device: the restore has nothing to bind.
Json untrustedRoutes() { return accountRoutes(false); }

// Only the account route is changed, so a failing restore can be traced to that reply and not to
// the list or the profile.
Json failingMe(int status, const Json &body)
{
    Json routes = untrustedRoutes();
    routes[0]["status"] = status;
    routes[0]["body"] = body;
    return routes;
}

// The host's protected store that refuses writes once told to.
class FailingDeviceStore final : public quillon::OSDeviceStore {
public:
    // Starts off so that a sign-in can be saved, and is turned on just before the step that should
    // fail. Reads are not affected.
    bool failWrites = false;

    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        co_return co_await _values.read(key);
    }
    QCoro::Task<> write(const QString &key, const QString &value) override
    {
        // The check stands before the inner write, so a refused write leaves the earlier value in
        // place. The exception reaches whoever awaits the task.
        if (failWrites)
            throw quillon::UserError(QStringLiteral("Защищённое хранилище недоступно"));
        co_await _values.write(key, value);
    }

private:
    quillon::MemoryDeviceStore _values;
};

} // namespace

class NetworkSessionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void restoreRetriesWhileTheRelayIsDown();
    void proxyPageDuringRestoreIsRetried();
    void expiredSessionStopsAccess();
    void noRetryAfterTheOwnerSwitchedOff();
    void storedBaseWins();
    void switchAtRestore_data();
    void switchAtRestore();
    void tokenLength_data();
    void tokenLength();
    void sameIdentityIsKept();
    void tokenStaysOutOfTheFile();
    void logoutWaitsForTheTurnJournal_data();
    void logoutWaitsForTheTurnJournal();
    void logoutWaitsForSessionRecovery();
    void logoutSignsOut();
    void logoutAnswered401StillSignsOut();
    void logoutRefusedKeepsTheSession();
    void logoutWithAFailingVaultKeepsTheSession();
    void registerPassesTheRefusalOn();
};

void NetworkSessionTest::restoreRetriesWhileTheRelayIsDown()
{
    LinkRig rig;
    RelayStandIn relay;
    // A 503 says nothing about the session itself, so the link stays signed in and tries again
    // later.
    relay.setRoutes(failingMe(503, Json::object()));
    writeSession(rig, relay.base());
    const auto link = rig.link(relay.base());
    awaitTask(link->restore());
    QCOMPARE(link->connectionStatus(), kRetrying.arg(2));
    QCOMPARE(link->statusDetail(), QStringLiteral("Сеть временно недоступна. Сохранённый вход не удалён."));
    QVERIFY(link->signedIn());

    // The restore above has already made one request, so the count starts at 1.
    int attempts = 1;
    for (const int delay : {2, 4, 8, 16, 30}) {
        // The delay doubles from 2 s and is capped at 30: after 16 comes 30 and not 32, and after
        // 30 it stays there.
        const int next = delay == 2 ? 4 : delay == 4 ? 8 : delay == 8 ? 16 : 30;
        // Stops one millisecond short of the delay, at 1999 ms for the first, where nothing may
        // have been sent yet. The last millisecond below then triggers the attempt.
        rig.clock.advance(delay * 1000 - 1);
        QTest::qWait(20);
        QCOMPARE(relay.log().size(), std::size_t(attempts));
        rig.clock.advance(1);
        ++attempts;
        // Waiting for the request alone is not enough: the next timer exists only once the failure
        // has been handled, and advancing the clock before that would miss it.
        QVERIFY(waitUntil([&] { return relay.log().size() == std::size_t(attempts) && link->restoreRetryPending(); }));
        QCOMPARE(link->connectionStatus(), kRetrying.arg(next));
    }

    relay.setRoutes(untrustedRoutes());
    QSignalSpy settled(link.get(), &NetworkLink::changed);
    // The last failure left a 30 s delay, so this fires the attempt that meets the working relay.
    rig.clock.advance(30'000);
    QVERIFY(waitUntil([&] {
        return !settled.isEmpty() && relay.requests().contains(QStringLiteral("GET /api/network/profile"))
            && !link->restoreRetryPending();
    }));

    // After a success the next outage begins at 2 s again instead of continuing from 30.
    relay.setRoutes(failingMe(503, Json::object()));
    awaitTask(link->restore());
    QCOMPARE(link->connectionStatus(), kRetrying.arg(2));
    QVERIFY(QFile::exists(rig.file(NetworkLink::kSessionFile)));
}

void NetworkSessionTest::proxyPageDuringRestoreIsRetried()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = untrustedRoutes();
    // The body is replaced by raw HTML, as a proxy in front of the relay would send. A reply that
    // is not JSON must still count as an outage and not as a broken session.
    routes[0].erase("body");
    routes[0]["status"] = 502;
    routes[0]["raw"] = "<html><body>502 Bad Gateway</body></html>";
    relay.setRoutes(routes);
    writeSession(rig, relay.base());
    const auto link = rig.link(relay.base());
    awaitTask(link->restore());
    QVERIFY(link->restoreRetryPending());
    QCOMPARE(link->connectionStatus(), kRetrying.arg(2));
}

void NetworkSessionTest::expiredSessionStopsAccess()
{
    LinkRig rig;
    RelayStandIn relay;
    Json detail = Json::object();
    detail["detail"] = "Сессия истекла";
    // Unlike a 503, a 401 is an answer about the session itself, so retrying would not help:
    // access stops and no timer is left.
    relay.setRoutes(failingMe(401, detail));
    writeSession(rig, relay.base());
    const auto link = rig.link(relay.base());
    awaitTask(link->restore());
    QCOMPARE(link->connectionStatus(), QStringLiteral("Сессия истекла — войдите в сеть заново"));
    QVERIFY(!link->signedIn());
    QVERIFY(link->accessStopped());
    QVERIFY(!link->restoreRetryPending());
    QVERIFY(!link->watchdogRunning());
    // The file stays even though the session no longer works; the link signs out in memory only.
    QVERIFY(QFile::exists(rig.file(NetworkLink::kSessionFile)));
}

void NetworkSessionTest::noRetryAfterTheOwnerSwitchedOff()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(failingMe(503, Json::object()));
    writeSession(rig, relay.base());
    const auto link = rig.link(relay.base());
    // The switch is turned off before the restore. The outage is still reported below, but no
    // retry is scheduled against the owner's choice.
    awaitTask(link->disable());
    awaitTask(link->restore());
    QVERIFY(!link->restoreRetryPending());
    QCOMPARE(link->statusDetail(), QStringLiteral("Сеть временно недоступна. Сохранённый вход не удалён."));
}

void NetworkSessionTest::storedBaseWins()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(untrustedRoutes());
    writeSession(rig, relay.base());
    // The configured address differs from the one in the session file. The saved token belongs to
    // the saved server, so the base and the first request follow the file.
    const auto link = rig.link(QUrl(QStringLiteral("https://configured.test/brennik/")));
    awaitTask(link->restore());
    QCOMPARE(link->base(), relay.base());
    QCOMPARE(relay.requests().first(), QStringLiteral("GET /api/me"));
    JSON_COMPARE(relay.log()[0]["headers"]["authorization"], Json("Bearer token-0123456789abcdef"));
}

void NetworkSessionTest::switchAtRestore_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("console");
    QTest::addColumn<bool>("enabled");
    // With a saved session and no switch file the bridge comes on at restore, although the relay
    // reports this device as untrusted.
    QTest::newRow("absent") << QByteArray() << false << true;
    QTest::newRow("off") << QByteArray(R"({"enabled": false})") << false << false;
    // A control-only link stays off even when the profile says on.
    QTest::newRow("console ignores it") << QByteArray(R"({"enabled": true})") << true << false;
}

void NetworkSessionTest::switchAtRestore()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, console);
    QFETCH(bool, enabled);
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(untrustedRoutes());
    writeSession(rig, relay.base());
    if (!content.isEmpty())
        writeFile(rig.file(NetworkLink::kRelayEnabledFile), content);
    const auto link = rig.link(relay.base(), console);
    awaitTask(link->restore());
    QCOMPARE(link->relayEnabled(), enabled);
    QCOMPARE(link->watchdogRunning(), enabled);
    // The controller is told the same choice, so the link and the controller agree on whether a
    // connection is wanted.
    QCOMPARE(rig.controller.wanted(), enabled);
}

void NetworkSessionTest::tokenLength_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("accepted");
    // The shortest accepted token has 20 characters; the two rows sit on either side of that
    // limit.
    QTest::newRow("19") << QString(19, u'a') << false;
    QTest::newRow("20") << QString(20, u'a') << true;
}

void NetworkSessionTest::tokenLength()
{
    QFETCH(QString, token);
    QFETCH(bool, accepted);
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    // signInResult takes a plain pointer, so the bytes are held in a variable that outlives both
    // calls below.
    const QByteArray text = token.toUtf8();
    if (accepted) {
        awaitTask(link->adoptIdentity(signInResult(text.constData())));
        QVERIFY(link->signedIn());
    } else {
        QCOMPARE(failureOf(link->adoptIdentity(signInResult(text.constData()))), QStringLiteral("Некорректная сессия входа"));
        // A token that is too short is turned down before the relay is asked about it.
        QVERIFY(relay.log().empty());
    }
}

void NetworkSessionTest::sameIdentityIsKept()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(waitUntil([&] { return relay.requests().contains(QStringLiteral("POST /api/auto-host/pulse")); }));
    QVERIFY(bridgeOpened(relay));
    relay.clearLog();
    // Signing in again with the same device and token changes nothing and sends nothing. A
    // different token for the same device is refused until the owner logs out.
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(relay.log().empty());
    QCOMPARE(failureOf(link->adoptIdentity(signInResult("token-9999999999999999"))),
             QStringLiteral("Сначала выйдите из текущего аккаунта"));
}

void NetworkSessionTest::tokenStaysOutOfTheFile()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    const Json file = Json::parse(readFile(rig.file(NetworkLink::kSessionFile)).toStdString());
    // The whole object is compared, so a token or some other extra member in the file would fail
    // the test.
    Json expected = Json::object();
    expected["base"] = relay.base().toString().toStdString();
    expected["device_id"] = "dev-1";
    expected["username"] = "owner";
    JSON_COMPARE(file, expected);
    JSON_COMPARE(Json::parse(readFile(rig.file(NetworkLink::kRelayEnabledFile)).toStdString()),
                 Json::parse(R"({"enabled": true})"));

    // A second run on the profile finds the token in the protected store.
    link->dispose();
    // The new link shares the rig's store and profile. Its configured address is different on
    // purpose: the server, too, has to come from the file.
    const auto again = rig.link(QUrl(QStringLiteral("https://configured.test/")));
    relay.setRoutes(untrustedRoutes());
    relay.clearLog();
    awaitTask(again->restore());
    QVERIFY(again->signedIn());
    // The file was shown above to hold no token, so this one can only have come from the protected
    // store.
    JSON_COMPARE(relay.log()[0]["headers"]["authorization"], Json("Bearer token-0123456789abcdef"));
}

void NetworkSessionTest::logoutWaitsForTheTurnJournal_data()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<bool>("refused");
    QTest::newRow("pending") << QByteArray(R"({"pending": true})") << true;
    // Only an explicit "pending": false lets the logout through. A missing member or a damaged
    // file counts as unfinished work, because its outcome cannot be known.
    QTest::newRow("no pending member") << QByteArray(R"({"schema": 1})") << true;
    QTest::newRow("damaged") << QByteArray("{\"pending\"") << true;
    QTest::newRow("settled") << QByteArray(R"({"pending": false})") << false;
}

void NetworkSessionTest::logoutWaitsForTheTurnJournal()
{
    QFETCH(QByteArray, journal);
    QFETCH(bool, refused);
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    // Written after the sign-in, so the journal affects only the logout.
    writeFile(rig.file(QStringLiteral("node-turn.json")), journal);
    if (refused) {
        QCOMPARE(failureOf(link->logout()), QStringLiteral("Предыдущая задача требует проверки; выход отложен."));
        QVERIFY(link->signedIn());
    } else {
        awaitTask(link->logout());
        QVERIFY(!link->signedIn());
    }
}

void NetworkSessionTest::logoutWaitsForSessionRecovery()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    // The file's presence is enough to hold the logout back; an empty object already does it.
    writeFile(rig.file(QStringLiteral("session-recovery.private.json")), "{}");
    QCOMPARE(failureOf(link->logout()),
             QStringLiteral("Восстановление сессии ещё не подтверждено. Сначала проверьте его результат."));
}

void NetworkSessionTest::logoutSignsOut()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QVERIFY(waitUntil([&] { return relay.requests().contains(QStringLiteral("POST /api/auto-host/pulse")); }));
    QVERIFY(bridgeOpened(relay));
    // These two files belong to the account's phone settings and must go with the session; their
    // content plays no part here.
    writeFile(rig.file(QStringLiteral("phone-selection.json")), "{}");
    writeFile(rig.file(QStringLiteral("phone-access.json")), "{}");
    relay.clearLog();
    awaitTask(link->logout());
    // Exactly one request: the logout is not followed by a refresh with a token that has just been
    // given up. The header below shows that it was still sent with the old token.
    QCOMPARE(relay.requests(), QStringList{QStringLiteral("POST /api/logout")});
    QCOMPARE(relay.log()[0]["body"].get<std::string>(), std::string("{}"));
    JSON_COMPARE(relay.log()[0]["headers"]["authorization"], Json("Bearer token-0123456789abcdef"));
    QCOMPARE(link->connectionStatus(), QStringLiteral("Вы вышли из аккаунта PELLICOR"));
    QVERIFY(!link->signedIn());
    QVERIFY(!link->trusted());
    QVERIFY(!link->token());
    QVERIFY(link->devices().empty());
    for (const char *name : {"network-session.json", "phone-selection.json", "phone-access.json"})
        QVERIFY2(!QFile::exists(rig.file(QString::fromLatin1(name))), name);
    // The switch file is kept and set to off instead of being removed, because a missing file
    // would mean on at the next start.
    JSON_COMPARE(Json::parse(readFile(rig.file(NetworkLink::kRelayEnabledFile)).toStdString()),
                 Json::parse(R"({"enabled": false})"));

    // Nothing is left to restore.
    const auto again = rig.link(relay.base());
    relay.clearLog();
    awaitTask(again->restore());
    QVERIFY(!again->signedIn());
    // Without a session file or a stored token the restore ends quietly, without asking the relay.
    QVERIFY(relay.log().empty());
}

void NetworkSessionTest::logoutAnswered401StillSignsOut()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes();
    // Index 4 is the logout route. A 401 means that the relay no longer accepts the session, which
    // is what a logout wants, so the local sign-out goes ahead.
    routes[4]["status"] = 401;
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    awaitTask(link->logout());
    QVERIFY(!link->signedIn());
    QCOMPARE(link->connectionStatus(), QStringLiteral("Вы вышли из аккаунта PELLICOR"));
}

void NetworkSessionTest::logoutRefusedKeepsTheSession()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes();
    // With a 500 it is unknown whether the relay ended the session, so the link stays signed in
    // and the logout can be repeated.
    routes[4]["status"] = 500;
    relay.setRoutes(routes);
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    QCOMPARE(failureOf(link->logout()), QStringLiteral("Ошибка сервера"));
    QVERIFY(link->signedIn());
    // The block that a running logout puts on account changes must be lifted on failure too, or no
    // later attempt could start.
    QVERIFY(!link->accountChangeBlocked());
    QVERIFY(QFile::exists(rig.file(NetworkLink::kSessionFile)));
}

void NetworkSessionTest::logoutWithAFailingVaultKeepsTheSession()
{
    LinkRig rig;
    const auto store = std::make_shared<FailingDeviceStore>();
    // Replaces the rig's store before the link is made, so the sign-in below saves into the one
    // that can fail. The rig's destructor clears whichever store is set.
    NetworkLink::useDeviceStore(store);
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    // The file as the sign-in left it, to be compared byte for byte after the failed logout.
    const QByteArray saved = readFile(rig.file(NetworkLink::kSessionFile));
    QVERIFY(!saved.isEmpty());
    store->failWrites = true;
    QCOMPARE(failureOf(link->logout()), QStringLiteral("Защищённое хранилище недоступно"));
    // The relay was asked first and agreed; the failure comes afterwards, when the protected store
    // is written.
    QVERIFY(relay.requests().contains(QStringLiteral("POST /api/logout")));
    QVERIFY(link->signedIn());
    // Token and device id are still held in memory, so a store failure does not leave the link
    // half signed out.
    QCOMPARE(link->token().value_or(QString()), QStringLiteral("token-0123456789abcdef"));
    QCOMPARE(link->deviceId().value_or(QString()), QStringLiteral("dev-1"));
    QVERIFY(!link->accountChangeBlocked());
    QCOMPARE(readFile(rig.file(NetworkLink::kSessionFile)), saved);
}

void NetworkSessionTest::registerPassesTheRefusalOn()
{
    LinkRig rig;
    RelayStandIn relay;
    Json taken = Json::object();
    taken["detail"] = "Имя уже занято";
    relay.setRoutes(Json::array({route(QStringLiteral("POST"), QStringLiteral("/api/register"), 409, taken)}));
    const auto link = rig.link(relay.base());
    // Catches the failure itself because failureOf would reduce it to a text, and callers need the
    // status and the relay's own detail to tell a taken name from other errors.
    try {
        awaitTask(link->registerAccount(QStringLiteral("owner"), QStringLiteral("secret")));
        QFAIL("no failure");
    } catch (const quillon::RelayFailure &failure) {
        QCOMPARE(failure.status(), 409);
        QCOMPARE(failure.detail(), QStringLiteral("Имя уже занято"));
    }
    JSON_COMPARE(Json::parse(relay.log()[0]["body"].get<std::string>()),
                 Json::parse(R"({"username": "owner", "password": "secret"})"));
    // A refused registration leaves no session behind.
    QVERIFY(!link->signedIn());
}

ZELVORA_TEST(NetworkSessionTest)

#include "network_session_test.moc"
