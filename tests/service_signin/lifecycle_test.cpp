#include "signin_rig.h"

#include "service_connections/lifecycle.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

// Failure of the call that sent the refresh itself. Later calls on the marked account fail with
// kReconnect instead, so the two texts tell which call reached the provider.
const QString kUnconfirmed = QStringLiteral("Обновление доступа не подтверждено. Подключите аккаунт заново");
const QString kReconnect = QStringLiteral("Нужно заново подключить этот аккаунт");
const QString kMailRead = QStringLiteral("mail.read");

// One client per provider, with an id built from its name: Google gets client-google, which the
// refresh form in freshOrRefreshed is expected to carry.
std::map<ServiceProvider, ServiceRegistration> registrations()
{
    std::map<ServiceProvider, ServiceRegistration> all;
    for (const ServiceProvider provider :
         {ServiceProvider::google, ServiceProvider::yandex, ServiceProvider::microsoft, ServiceProvider::mailru})
        all.emplace(provider, ServiceRegistration(QStringLiteral("client-") + providerName(provider), std::nullopt,
                                                  std::nullopt, false));
    return all;
}

} // namespace

class ServiceLifecycleTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TransportRig> rig;
    std::unique_ptr<store_fixtures::Bench> bench;
    std::unique_ptr<ConnectionStore> store;
    std::unique_ptr<ServiceHttp> http;
    std::unique_ptr<ServiceAccessLifecycle> access;

    // Stores an account with the token at-old and the right mail.read, and returns its id. The
    // time left is counted on the bench clock, so 59'000 means 59 seconds from the clock's present
    // time, whatever the real time is.
    QString retain(ServiceProvider provider, qint64 validForMs, const QString &refresh = QStringLiteral("rt-1"))
    {
        return awaitTask(store->retain(provider, QStringLiteral("acct-1"), QStringLiteral("Владелец"),
                                       QStringLiteral("owner@example.com"), QStringLiteral("at-old"), refresh,
                                       bench->clock.wallMillis() + validForMs, {kMailRead}));
    }

    // Reads the account from the vault record and not through the store, so it shows what was
    // really written, even for an account the store refuses to hand out.
    Json stored(const QString &id) const
    {
        return bench->vault.record(store->key())["accounts"][id.toStdString()];
    }

    std::size_t tokenRequests() const { return logged(*rig->providers, QStringLiteral("/token")).size(); }

    // Starts from the default routes on each call, so a delay set by an earlier test is not
    // carried over. A delay of 0 leaves the rule as it is.
    void useRoutes(int tokenDelayMs, int revokeDelayMs = 0)
    {
        Json routes = providerRoutes();
        for (Json &rule : routes) {
            if (rule["action"] == "provider_token" && tokenDelayMs > 0)
                rule["delay_ms"] = tokenDelayMs;
            if (rule["action"] == "provider_revoke" && revokeDelayMs > 0)
                rule["delay_ms"] = revokeDelayMs;
        }
        rig->providers->setRoutes(routes);
    }

private slots:
    void initTestCase() { rig = std::make_unique<TransportRig>(); }
    void cleanupTestCase() { rig.reset(); }

    void init()
    {
        Json state = Json::object();
        state["oauth_account"] = account(QStringLiteral("acct-1"), QStringLiteral("owner@example.com"));
        state["oauth_refresh"] = Json::object({{"rt-1", "acct-1"}});
        state["oauth_tokens"] = Json::object();
        state["token_extra"] = Json::object();
        state["userinfo_extra"] = Json::object();
        rig->providers->setState(state);
        useRoutes(0);
        // Without this, the request counts would include those of earlier tests.
        rig->providers->clearLog();
        bench = std::make_unique<store_fixtures::Bench>();
        store = bench->open();
        http = std::make_unique<ServiceHttp>(bench->clock);
        access = std::make_unique<ServiceAccessLifecycle>(*store, *http, registrations(), bench->clock);
    }
    void cleanup()
    {
        // Goes in the reverse order of init: the lifecycle was built on the store and the HTTP
        // client, and the store came from the bench.
        access.reset();
        http.reset();
        store.reset();
        bench.reset();
    }

    // The two rows lie on either side of one minute: with 61 s left the token is handed out as it
    // is, with 59 s left it is refreshed first.
    void freshOrRefreshed_data()
    {
        QTest::addColumn<qint64>("validFor");
        QTest::addColumn<int>("requests");
        QTest::newRow("61 s left") << qint64(61'000) << 0;
        QTest::newRow("59 s left") << qint64(59'000) << 1;
    }

    void freshOrRefreshed()
    {
        QFETCH(qint64, validFor);
        QFETCH(int, requests);
        const QString id = retain(ServiceProvider::google, validFor);
        // Taken after retain(), whose own write must not be counted.
        const int writes = bench->vault.writeCalls;
        const Json credential = awaitTask(access->credential(id, kMailRead));
        QCOMPARE(int(tokenRequests()), requests);
        if (requests == 0) {
            QCOMPARE(store_fixtures::str(credential["token"]), QStringLiteral("at-old"));
            // A token that is still fresh costs neither a request nor a write.
            QCOMPARE(bench->vault.writeCalls, writes);
            return;
        }
        const QUrlQuery form = formOf(logged(*rig->providers, QStringLiteral("/token"))[0]);
        QCOMPARE(form.toString(QUrl::FullyDecoded),
                 QStringLiteral("grant_type=refresh_token&client_id=client-google&refresh_token=rt-1"));
        QVERIFY(store_fixtures::str(credential["token"]).startsWith(QStringLiteral("at-")));
        QVERIFY(credential["token"] != "at-old");
        QCOMPARE_JSON(credential["refresh_pending"], Json(false));
        // The new hour runs from the clock's present time and is not added to the 59 s the old
        // token had left.
        QCOMPARE_JSON(credential["expires"].get<qint64>(), bench->clock.wallMillis() + 3'600'000);
        // Phase one wrote the mark before the request; phase two cleared it.
        QCOMPARE(bench->vault.writeCalls, writes + 2);
        // The last entry of the log is the write of phase two, so the one before it is the record
        // as phase one left it.
        QCOMPARE_JSON(Json::parse(bench->vault.log[bench->vault.log.size() - 2].toStdString())["accounts"][id.toStdString()]["refresh_pending"],
                 Json(true));
        QCOMPARE_JSON(stored(id)["token"], credential["token"]);
        QCOMPARE_JSON(stored(id)["refresh_pending"], Json(false));
    }

    // With 30 s left, either call alone would need a refresh. Both are started before either is
    // finished, so a single token request and equal tokens show that the second call took the
    // result of the first.
    void overlappingCallsShareOneRefresh()
    {
        const QString id = retain(ServiceProvider::google, 30'000);
        Outcome<Json> first;
        Outcome<Json> second;
        auto one = capture(access->credential(id, kMailRead), &first);
        auto two = capture(access->credential(id, kMailRead), &second);
        finish(first);
        finish(second);
        QCOMPARE(tokenRequests(), std::size_t(1));
        QCOMPARE_JSON((*first.value)["token"], (*second.value)["token"]);
        QVERIFY((*first.value)["token"] != "at-old");
    }

    // Each row alters the token reply or the user info reply. In refreshAfter, "new" stands for
    // any refresh token other than rt-1; it is empty where the refresh is not confirmed, as it is
    // not read there. A new token valid for 60 s is refused and one for 61 s accepted, the same
    // minute that decides about a refresh in freshOrRefreshed.
    void refreshReplies_data()
    {
        QTest::addColumn<QString>("tokenExtra");
        QTest::addColumn<QString>("userinfoExtra");
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QString>("refreshAfter");
        QTest::newRow("expires_in 60") << R"({"expires_in":60})" << "{}" << false << "";
        QTest::newRow("expires_in 61") << R"({"expires_in":61})" << "{}" << true << "new";
        QTest::newRow("another identity") << "{}" << R"({"sub":"acct-2"})" << false << "";
        QTest::newRow("another address") << "{}" << R"({"email":"other@example.com"})" << false << "";
        QTest::newRow("no address") << "{}" << R"({"email":null})" << false << "";
        QTest::newRow("no refresh token keeps the old one") << R"({"refresh_token":null})" << "{}" << true << "rt-1";
        QTest::newRow("a new refresh token replaces it") << "{}" << "{}" << true << "new";
        // The granted scope lacks Gmail reading, which the stored right mail.read needs. The next
        // row grants it and is accepted.
        QTest::newRow("a scope lost") << R"({"scope":"openid email"})" << "{}" << false << "";
        QTest::newRow("scope kept") << R"({"scope":"https://www.googleapis.com/auth/gmail.readonly"})" << "{}" << true << "new";
        QTest::newRow("token_type mac") << R"({"token_type":"mac"})" << "{}" << false << "";
        QTest::newRow("refresh token not text") << R"({"refresh_token":5})" << "{}" << false << "";
    }

    void refreshReplies()
    {
        QFETCH(QString, tokenExtra);
        QFETCH(QString, userinfoExtra);
        QFETCH(bool, confirmed);
        QFETCH(QString, refreshAfter);
        Json state = Json::object();
        state["token_extra"] = Json::parse(tokenExtra.toStdString());
        state["userinfo_extra"] = Json::parse(userinfoExtra.toStdString());
        // Only the two extras are set here; the confirmed rows still rely on the account and on
        // rt-1 from init.
        rig->providers->setState(state);
        // One second left is well under the minute, so the first call has to refresh.
        const QString id = retain(ServiceProvider::google, 1'000);
        if (!confirmed) {
            QCOMPARE(failureOf(access->credential(id, kMailRead)), kUnconfirmed);
            // The mark outlives the failure and the old token stays on record, so nothing from the
            // doubtful reply is kept.
            QCOMPARE_JSON(stored(id)["refresh_pending"], Json(true));
            QCOMPARE_JSON(stored(id)["token"], Json("at-old"));
            QCOMPARE(failureOf(access->credential(id, kMailRead)), kReconnect);
            // The store's own lookup refuses the marked account too, so going round the lifecycle
            // does not yield the old token.
            QCOMPARE(failureOf(store->credential(id, kMailRead)),
                     QStringLiteral("Нет действующего разрешения. Подключите аккаунт заново"));
            // Still one request after both lifecycle calls: the second was refused on the mark
            // alone.
            QCOMPARE(tokenRequests(), std::size_t(1));
            return;
        }
        const Json credential = awaitTask(access->credential(id, kMailRead));
        const QString refresh = store_fixtures::str(credential["refresh"]);
        // The provider makes up the new token, so only its prefix and its difference from rt-1 can
        // be checked.
        if (refreshAfter == QLatin1String("new"))
            QVERIFY(refresh.startsWith(QStringLiteral("rt-")) && refresh != QLatin1String("rt-1"));
        else
            QCOMPARE(refresh, refreshAfter);
        QCOMPARE_JSON(stored(id)["refresh"], credential["refresh"]);
    }

    // The request reached the provider, its answer never came back.
    void lostAnswerLeavesTheMark()
    {
        // The answer is held back for a minute, so the exchange runs out of time first.
        useRoutes(60'000);
        const QString id = retain(ServiceProvider::google, 1'000);
        Outcome<Json> out;
        auto runner = capture(access->credential(id, kMailRead), &out);
        // The clock may move only once the provider has logged the request. Moved earlier, the
        // exchange could time out before sending, which is another case than a lost answer.
        QVERIFY(waitUntil([&] { return tokenRequests() == 1; }));
        // Brings the exchange to its time limit on the bench clock, without a real wait.
        bench->clock.advance(ServiceHttpLimits::kExchangeMs);
        try {
            finish(out);
            QFAIL("a lost refresh returned a credential");
        } catch (...) {
            QCOMPARE(failureText(std::current_exception()), kUnconfirmed);
        }
        QCOMPARE_JSON(stored(id)["refresh_pending"], Json(true));
        // The provider may already have acted on rt-1, so the second call asks for a new
        // connection instead of sending the token again.
        QCOMPARE(failureOf(access->credential(id, kMailRead)), kReconnect);
        QCOMPARE(tokenRequests(), std::size_t(1));
    }

    // Stopped right after the pending mark was written, as a crash there
    // would: a fresh start finds the mark and never asks the provider.
    void stopAfterPhaseOneThenStartAgain()
    {
        const QString id = retain(ServiceProvider::google, 1'000);
        // Counted from the writes made so far: if retain() made one, the stop falls on write 2,
        // the pending mark.
        bench->vault.stopAfterWrite = bench->vault.writeCalls + 1;
        QCOMPARE(failureOf(access->credential(id, kMailRead)), QStringLiteral("остановлено после записи"));
        QCOMPARE(tokenRequests(), std::size_t(0));

        // The new store and lifecycle share only the vault with the old ones, so the refusal below
        // can come only from the written mark, not from anything remembered in memory.
        std::unique_ptr<ConnectionStore> again = bench->open();
        const ServiceHttp freshHttp(bench->clock);
        ServiceAccessLifecycle fresh(*again, freshHttp, registrations(), bench->clock);
        QCOMPARE(failureOf(fresh.credential(id, kMailRead)), kReconnect);
        QCOMPARE_JSON(stored(id)["refresh_pending"], Json(true));
        QCOMPARE(tokenRequests(), std::size_t(0));
    }

    // Reasons for which a refresh cannot even begin. They must be found before phase one, or the
    // account would be left marked with no request ever sent.
    void refusedBeforeAnyWrite_data()
    {
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("android");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no refresh token") << "" << true << false << "Срок доступа закончился. Подключите аккаунт заново";
        QTest::newRow("no registration") << "rt-1" << false << false << "Настройка обновления доступа недоступна";
        QTest::newRow("system Google access") << "" << true << true << "Системный доступ Google сейчас недоступен";
    }

    void refusedBeforeAnyWrite()
    {
        QFETCH(QString, refresh);
        QFETCH(bool, registered);
        QFETCH(bool, android);
        QFETCH(QString, failure);
        const QString id = retain(ServiceProvider::google, 1'000, refresh);
        if (android) {
            // The helper retain() has no parameter for the authorization mode, so it is set
            // directly in the stored record.
            Json record = bench->vault.record(store->key());
            record["accounts"][id.toStdString()]["authorization_mode"] = "google_android";
            bench->vault.put(store->key(), QString::fromStdString(plainJsonText(record)));
        }
        const ServiceHttp localHttp(bench->clock);
        // Without registrations the lifecycle gets an empty map, so Google has no client to
        // refresh with.
        ServiceAccessLifecycle lifecycle(*store, localHttp, registered ? registrations() : decltype(registrations()){},
                                         bench->clock);
        // Counted after the record was altered, so only writes made by the refused call could
        // change the number.
        const int writes = bench->vault.writeCalls;
        QCOMPARE(failureOf(lifecycle.credential(id, kMailRead)), failure);
        QCOMPARE(bench->vault.writeCalls, writes);
        QCOMPARE_JSON(stored(id)["refresh_pending"], Json(false));
        QCOMPARE(tokenRequests(), std::size_t(0));
        if (android) {
            // The account was stored with 1 s left. Setting the clock back by 60 s leaves 61 s,
            // over the minute, so at-old is handed out again: the mode stands in the way of the
            // refresh, not of a token that is still fresh.
            bench->clock.setWallMillis(bench->clock.wallMillis() - 60'000);
            QCOMPARE(store_fixtures::str(awaitTask(lifecycle.credential(id, kMailRead))["token"]), QStringLiteral("at-old"));
        }
    }

    void credentialNeedsTheCapability()
    {
        // An hour is left, so the refusal is due to the missing right and not to expiry. An
        // unknown id gives the same text.
        const QString id = retain(ServiceProvider::google, 3'600'000);
        QCOMPARE(failureOf(access->credential(id, QStringLiteral("mail.send"))), kReconnect);
        QCOMPARE(failureOf(access->credential(QStringLiteral("missing"), kMailRead)), kReconnect);
    }

    void disconnect_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<QString>("status");
        QTest::newRow("google revoked") << int(ServiceProvider::google) << "rt-1" << "revoked";
        QTest::newRow("google refused") << int(ServiceProvider::google) << "rt-unknown" << "unknown";
        QTest::newRow("yandex") << int(ServiceProvider::yandex) << "rt-1" << "manual";
        QTest::newRow("microsoft") << int(ServiceProvider::microsoft) << "rt-1" << "manual";
        QTest::newRow("mailru") << int(ServiceProvider::mailru) << "rt-1" << "manual";
    }

    void disconnect()
    {
        QFETCH(int, provider);
        QFETCH(QString, refresh);
        QFETCH(QString, status);
        // The 400 ms delay of the revoke answer leaves time to look at the record while the
        // disconnect is still waiting.
        useRoutes(0, 400);
        const QString id = retain(ServiceProvider(provider), 3'600'000, refresh);
        Outcome<Json> out;
        auto runner = capture(access->disconnect(id), &out);
        if (status != QLatin1String("manual")) {
            QVERIFY(waitUntil([&] { return !logged(*rig->providers, QStringLiteral("/revoke")).empty(); }));
            // Disabled on record before the provider was asked.
            QVERIFY(!out.done);
            QCOMPARE_JSON(stored(id)["token"], Json(""));
            QCOMPARE_JSON(stored(id)["capabilities"], Json::array());
            const Json revoke = logged(*rig->providers, QStringLiteral("/revoke"))[0];
            QCOMPARE(QString::fromStdString(revoke["headers"]["host"].get<std::string>()),
                     QStringLiteral("oauth2.googleapis.com"));
            // The refresh token is sent for revocation, not the access token, which is already
            // blank on record by now.
            QCOMPARE(formOf(revoke).toString(QUrl::FullyDecoded), QStringLiteral("token=") + refresh);
        }
        finish(out);
        // The status is checked in the result and in the vault record, so the outcome can still be
        // read after the call.
        QCOMPARE(store_fixtures::str((*out.value)["provider_status"]), status);
        QCOMPARE_JSON((*out.value)["local_disabled"], Json(true));
        QCOMPARE_JSON(stored(id)["refresh"], Json(""));
        QCOMPARE(store_fixtures::str(stored(id)["revocation_status"]), status);
        // For a "manual" provider no revoke request may be sent at all; the disconnect is local
        // only.
        if (status == QLatin1String("manual"))
            QVERIFY(logged(*rig->providers, QStringLiteral("/revoke")).empty());
    }
};

ZELVORA_TEST(ServiceLifecycleTest)

#include "lifecycle_test.moc"
