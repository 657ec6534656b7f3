#include "signin_rig.h"

#include "crypto.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

// The same text answers a login() made while another is running and one made after close().
const QString kBusyText = QStringLiteral("Вход уже идёт или отменён");
// What a caller sees for an unfinished sign-in, whatever the cause; tests that need the cause read
// it with errorDetail().
const QString kNotFinished = QStringLiteral("Вход не завершён. Проверьте аккаунт и настройку подключения");
const QByteArray kAcceptedPage = QStringLiteral("Вход принят. Вернитесь в Зельвору.").toUtf8();
const QByteArray kRefusedPage = QStringLiteral("Запрос не принят. Вернитесь в Зельвору.").toUtf8();

// Names no redirect address, so a test learns the port from the redirect the provider sends back.
ServiceRegistration googleRegistration()
{
    return ServiceRegistration(QStringLiteral("google-client"), std::nullopt, std::nullopt, false);
}

// A loopback port free a moment ago, for registrations that name their port.
quint16 freePort()
{
    // The probe closes when it goes out of scope, which frees the port for the sign-in's own
    // listener. Port 0 asks the system to pick one.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The port in this address is the one the listener must open, because the provider redirects to
// exactly this URL.
ServiceRegistration namedPortRegistration(const QString &client, quint16 port)
{
    return ServiceRegistration(client, std::nullopt,
                               QUrl(QStringLiteral("http://127.0.0.1:%1/oauth2/callback").arg(port)), false);
}

// Gives the detail a FormatError carries beside its visible text. Another kind of exception yields
// an empty string, so a comparison with an expected detail fails instead of the exception
// escaping.
QString errorDetail(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &error) {
        return error.detail();
    } catch (...) {
    }
    return {};
}

} // namespace

// Attempts live in the fixture's list, not on the test's stack, since the running coroutine writes
// into attempt.out and may outlast a test function that returns early on a failed check.
class ServiceSigninTest : public QObject, SignInFixture {
    Q_OBJECT
    SignIn &newAttempt() { return attempts.emplace_back(); }

    ServiceGuard guard()
    {
        // The lambda copies the plain pointer and does not own the store. endTest() therefore
        // resets oauth and waits for the attempts before it resets the store.
        ConnectionStore *held = store.get();
        return [held] { held->ensureCurrent(); };
    }

    // Runs login() until it hands over an address for the browser, then visits that address and
    // keeps the redirect without following it. On return the listener is still waiting, and the
    // test decides what to send to it.
    void start(SignIn &attempt, ServiceProvider provider, const QStringList &capabilities,
               const ServiceRegistration &registration)
    {
        // Comparing with the earlier count, not with zero, lets the wait notice a new address even
        // if the host has recorded one already.
        const int before = host->arguments.size();
        attempt.runner = capture(oauth->login(capabilities, guard(), provider, registration), &attempt.out);
        QVERIFY(waitUntil([&] { return host->arguments.size() > before || attempt.out.done; }));
        // An attempt that is already done never reached the browser, and last() below would have
        // no new address to return.
        QVERIFY2(!attempt.out.done, "the sign-in ended before the browser was opened");
        attempt.address = host->arguments.last();
        attempt.redirect = visitAuthorization(attempt.address, *rig->tunnel);
        QVERIFY(attempt.redirect.isValid());
    }

    void startGoogle(SignIn &attempt)
    {
        start(attempt, ServiceProvider::google, {QString::fromUtf16(capability::mailRead)}, googleRegistration());
    }

    // Sends one request to the attempt's listener. The target is free, so a test can alter the
    // path or query, while the port comes from the redirect. A status of 0 means that no readable
    // reply came, as when the listener is gone.
    static RawPage answer(const SignIn &attempt, const QByteArray &target, const QByteArray &method = "GET",
                          const QByteArray &hostHeader = {})
    {
        const quint16 port = quint16(attempt.redirect.port());
        // The listener expects the numeric address with its port; the first row of redirectHandler
        // shows that localhost is refused even though it reaches the same socket.
        const QByteArray named = hostHeader.isEmpty() ? "127.0.0.1:" + QByteArray::number(port) : hostHeader;
        return rawRequest(port, method, target, named);
    }

    // Uses the encoded path and query, so the listener gets the state and code in the form in
    // which the provider wrote them.
    static QByteArray redirectTarget(const SignIn &attempt)
    {
        return attempt.redirect.path(QUrl::FullyEncoded).toLatin1() + '?' + attempt.redirect.query(QUrl::FullyEncoded).toLatin1();
    }

    // For a sign-in that should succeed: a failure leaves finish() as an exception, and so value
    // is read only after a success.
    static ServiceLogin finished(SignIn &attempt)
    {
        finish(attempt.out);
        return *attempt.out.value;
    }

    // The opposite of finished(): turns the exception into its visible text. A sign-in that
    // succeeds gives a text that matches no expected failure.
    static QString failed(SignIn &attempt)
    {
        try {
            finish(attempt.out);
        } catch (...) {
            return failureText(std::current_exception());
        }
        return QStringLiteral("(no failure)");
    }

private slots:
    void initTestCase() { startRig(); }
    void cleanupTestCase() { stopRig(); }
    void init()
    {
        // Some tests below slow down a route. The rig is shared by the whole program, so the plain
        // routes are put back before each test.
        rig->providers->setRoutes(providerRoutes());
        startTest();
    }
    void cleanup() { endTest(); }

    void redirectHandler_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("hostHeader");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("ending");
        // The state and code exist only once the provider has answered, so rows carry placeholders
        // that the test fills in later.
        const QByteArray good = "/oauth2/callback?state={state}&code={code}";
        QTest::newRow("localhost in the host header") << QByteArray("GET") << good << QByteArray("localhost:{port}") << 400 << false << "";
        QTest::newRow("root path") << QByteArray("GET") << QByteArray("/?state={state}&code={code}") << QByteArray() << 400 << false << "";
        QTest::newRow("unlisted parameter") << QByteArray("GET") << good + "&hd=example.com" << QByteArray() << 400 << false << "";
        // Both copies carry the right code, so it is the repetition itself that is refused.
        QTest::newRow("code twice") << QByteArray("GET") << good + "&code={code}" << QByteArray() << 400 << false << "";
        QTest::newRow("wrong state") << QByteArray("GET") << QByteArray("/oauth2/callback?state=other&code={code}") << QByteArray() << 400 << false << "";
        QTest::newRow("no state") << QByteArray("GET") << QByteArray("/oauth2/callback?code={code}") << QByteArray() << 400 << false << "";
        QTest::newRow("state twice") << QByteArray("GET") << good + "&state={state}" << QByteArray() << 400 << false << "";
        QTest::newRow("POST") << QByteArray("POST") << good << QByteArray() << 400 << false << "";
        QTest::newRow("empty code") << QByteArray("GET") << QByteArray("/oauth2/callback?state={state}&code=") << QByteArray() << 400 << false << "";
        QTest::newRow("no code") << QByteArray("GET") << QByteArray("/oauth2/callback?state={state}&scope=x") << QByteArray() << 400 << false << "";
        // One byte over the longest code accepted; the row of 4,096 below is the other side of the
        // limit.
        QTest::newRow("code of 4097") << QByteArray("GET") << QByteArray("/oauth2/callback?state={state}&code=") + QByteArray(4'097, 'c') << QByteArray() << 400 << false << "";
        // These extra names are tolerated beside state and code, unlike hd above.
        QTest::newRow("listed extras") << QByteArray("GET") << good + "&scope=a+b&authuser=0&prompt=consent&iss=x" << QByteArray() << 200 << true << "success";
        QTest::newRow("code of 4096") << QByteArray("GET") << QByteArray("/oauth2/callback?state={state}&code=") + QByteArray(4'096, 'c') << QByteArray() << 200 << true << "success";
        // A provider error with the right state is a real answer: the status is 200, yet the page
        // is the refusing one and the sign-in ends.
        QTest::newRow("error with the state") << QByteArray("GET") << QByteArray("/oauth2/callback?state={state}&error=access_denied") << QByteArray() << 200 << false << "failure";
    }

    void redirectHandler()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, hostHeader);
        QFETCH(int, status);
        QFETCH(bool, accepted);
        QFETCH(QString, ending);
        if (target.contains(QByteArray(4'096, 'c'))) {
            Json state = Json::object();
            state["next_code"] = std::string(4'096, 'c');
            rig->providers->setState(state);
        }
        SignIn &attempt = newAttempt();
        startGoogle(attempt);
        const QByteArray port = QByteArray::number(attempt.redirect.port());
        // queryValue() returns decoded text, so it is encoded again before it goes into a raw
        // request line.
        target.replace("{state}", QUrl::toPercentEncoding(queryValue(attempt.redirect, QStringLiteral("state"))));
        target.replace("{code}", QUrl::toPercentEncoding(queryValue(attempt.redirect, QStringLiteral("code"))));
        hostHeader.replace("{port}", port);

        const RawPage page = answer(attempt, target, method, hostHeader);
        QCOMPARE(page.status, status);
        QVERIFY(page.body.contains(accepted ? kAcceptedPage : kRefusedPage));
        QVERIFY(page.body.startsWith("<!doctype html>"));
        QVERIFY(page.body.contains("<meta charset=\"utf-8\">"));
        // The page is served under an address that holds the code, so a refusal must carry the
        // same headers against caching, referrers and active content as an acceptance.
        for (const char *header : {"Cache-Control: no-store", "Referrer-Policy: no-referrer",
                                   "Content-Security-Policy: default-src 'none'", "Content-Type: text/html; charset=utf-8"})
            QVERIFY2(page.head.contains(header), header);

        if (ending == QLatin1String("failure")) {
            QCOMPARE(failed(attempt), kNotFinished);
            return;
        }
        // For rows that expect a 400. After a short wait to let a wrong ending surface, the true
        // redirect must still be accepted, which proves that the refused request used up neither
        // the state nor the listener.
        if (ending.isEmpty()) {
            // The wait goes on: a stray request never ends the sign-in.
            QTest::qWait(50);
            QVERIFY(!attempt.done());
            const RawPage good = answer(attempt, redirectTarget(attempt));
            QCOMPARE(good.status, 200);
            QVERIFY(good.body.contains(kAcceptedPage));
        }
        const ServiceLogin login = finished(attempt);
        QCOMPARE(login.identity, QStringLiteral("acct-1"));
        // Settled: later requests are refused.
        QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 0);
    }

    // Follows one sign-in from the address opened in the browser to the token request, and checks
    // that the two agree: the same redirect address in both, and a verifier that matches the
    // challenge.
    void authorizationAddressAndChallenge()
    {
        SignIn &attempt = newAttempt();
        startGoogle(attempt);
        const QUrl opened(attempt.address);
        QCOMPARE(opened.host(), QStringLiteral("accounts.google.com"));
        QCOMPARE(opened.path(), QStringLiteral("/o/oauth2/v2/auth"));
        QStringList keys;
        for (const auto &[key, value] : QUrlQuery(opened).queryItems())
            keys << key;
        // Compares the list in order, so an added, missing or moved parameter fails here.
        QCOMPARE(keys, QStringList({"response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
                                    "code_challenge_method", "access_type", "prompt"}));
        const QString redirect = queryValue(opened, QStringLiteral("redirect_uri"));
        // The port the listener took must be the one the provider was told, or the redirect would
        // go elsewhere.
        QCOMPARE(redirect, QStringLiteral("http://127.0.0.1:%1/oauth2/callback").arg(attempt.redirect.port()));
        // A space goes out as "+", which the query reader leaves as it is.
        QCOMPARE(queryValue(opened, QStringLiteral("scope")),
                 QStringLiteral("openid+email+https://www.googleapis.com/auth/gmail.readonly"));
        QCOMPARE(queryValue(opened, QStringLiteral("state")).size(), 43);
        QCOMPARE(queryValue(opened, QStringLiteral("prompt")), QStringLiteral("select_account"));

        QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 200);
        const ServiceLogin login = finished(attempt);
        const std::vector<Json> exchanges = logged(*rig->providers, QStringLiteral("/token"));
        QCOMPARE(exchanges.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(exchanges[0]["headers"]["host"].get<std::string>()),
                 QStringLiteral("oauth2.googleapis.com"));
        const QUrlQuery form = formOf(exchanges[0]);
        QStringList formKeys;
        for (const auto &[key, value] : form.queryItems())
            formKeys << key;
        // The form has no client_secret, since the registration gives none; the code_verifier ties
        // the exchange to this sign-in instead.
        QCOMPARE(formKeys, QStringList({"grant_type", "code", "client_id", "redirect_uri", "code_verifier"}));
        const QString verifier = form.queryItemValue(QStringLiteral("code_verifier"), QUrl::FullyDecoded);
        QCOMPARE(verifier.size(), 64);
        const QString challenge = queryValue(opened, QStringLiteral("code_challenge"));
        // Recomputes the S256 challenge from the verifier that was sent later: SHA-256 of its
        // text, in base64url. The browser's address carries only the hash, and the verifier first
        // appears in the token request.
        QCOMPARE(challenge, toBase64Url(sha256(verifier.toUtf8())));
        QVERIFY(!challenge.contains(u'='));
        QCOMPARE(form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded), redirect);

        QCOMPARE(login.email, QStringLiteral("owner@example.com"));
        QCOMPARE(login.label, QStringLiteral("owner@example.com"));
        QCOMPARE(login.authorizationMode, QStringLiteral("oauth"));
        // The reply's lifetime is in seconds and expires is in milliseconds: 3,600 s adds
        // 3,600,000 ms. The test clock stands still during the exchange, so the sum can be
        // compared exactly.
        QCOMPARE(login.expires, bench->clock.wallMillis() + 3'600'000);
        QVERIFY(!login.refreshToken.isEmpty());
        // The text form is a fixed phrase, so a login that ends up in a log or message shows
        // neither tokens nor address. The identity below follows the same rule.
        QCOMPARE(login.toString(), QStringLiteral("<защищённый результат входа>"));
        QCOMPARE((ServiceIdentity{login.identity, login.email}).toString(), QStringLiteral("<подтверждённый аккаунт>"));
        QVERIFY(!oauth->busy());
    }

    // The extra column is the provider's own last parameter, which asks it to show a choice or
    // confirmation of account.
    void providerParameters_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("extra");
        QTest::newRow("yandex") << int(ServiceProvider::yandex) << "https://oauth.yandex.ru/authorize" << "force_confirm=yes";
        QTest::newRow("microsoft") << int(ServiceProvider::microsoft)
                                   << "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"
                                   << "prompt=select_account";
    }

    void providerParameters()
    {
        QFETCH(int, provider);
        QFETCH(QString, page);
        QFETCH(QString, extra);
        // Both registrations here name their redirect address, so the port must be known before
        // the sign-in starts.
        const quint16 port = freePort();
        SignIn &attempt = newAttempt();
        start(attempt, ServiceProvider(provider), {QString::fromUtf16(capability::filesRead)},
              namedPortRegistration(QStringLiteral("client-x"), port));
        QVERIFY(attempt.address.startsWith(page + u'?'));
        // endsWith() also fixes the place of the extra parameter: right after the challenge
        // method, with nothing behind it.
        QVERIFY(attempt.address.endsWith(QStringLiteral("&code_challenge_method=S256&") + extra));
        QCOMPARE(attempt.redirect.port(), int(port));
        // arg() fills only the lowest-numbered marker, which is %1. The escapes %2F and %3A look
        // like markers 2 and 3 and are left as they are.
        QVERIFY(attempt.address.contains(QStringLiteral("redirect_uri=http%3A%2F%2F127.0.0.1%3A%1%2Foauth2%2Fcallback").arg(port)));
        QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 200);
        QCOMPARE(finished(attempt).identity, QStringLiteral("acct-1"));
    }

    void secondSignInIsRefused()
    {
        SignIn &first = newAttempt();
        startGoogle(first);
        QVERIFY(oauth->busy());
        // The refusal must not disturb the attempt in progress, whose redirect is still accepted
        // afterwards.
        QCOMPARE(failureOf(oauth->login({QString::fromUtf16(capability::mailRead)}, guard(), ServiceProvider::google,
                                        googleRegistration())),
                 kBusyText);
        QCOMPARE(answer(first, redirectTarget(first)).status, 200);
        QCOMPARE(finished(first).identity, QStringLiteral("acct-1"));
        QVERIFY(!oauth->busy());
    }

    // Both calls fail before an address is opened, which the empty argument list at the end
    // confirms.
    void refusalsBeforeTheBrowser()
    {
        // This registration has no redirect address. providerParameters() shows Yandex going
        // through with one that has.
        QCOMPARE(failureOf(oauth->login({}, guard(), ServiceProvider::yandex, googleRegistration())),
                 QStringLiteral("Разработчик ещё не настроил подключение"));
        QCOMPARE(failureOf(oauth->login({QStringLiteral("calendar.read")}, guard(), ServiceProvider::mailru,
                                        ServiceRegistration(QStringLiteral("m"), std::nullopt,
                                                            QUrl(QStringLiteral("http://127.0.0.1:8765/oauth2/callback")),
                                                            true))),
                 QStringLiteral("Сервис не поддерживает выбранные действия"));
        QVERIFY(host->arguments.isEmpty());
    }

    // A cancel after the code arrived still ends the sign-in as cancelled.
    void cancelEndsTheSignIn_data()
    {
        QTest::addColumn<bool>("codeFirst");
        QTest::newRow("while waiting for the code") << false;
        QTest::newRow("during the token exchange") << true;
    }

    // Cancels through close() at two moments. Before the code arrives there is nothing to
    // withdraw; once the exchange has begun, the provider may grant tokens that nobody will use,
    // and these must be revoked.
    void cancelEndsTheSignIn()
    {
        QFETCH(bool, codeFirst);
        Json slow = providerRoutes();
        for (Json &rule : slow) {
            // Holds the token reply back for 1.5 seconds, which leaves room to cancel while the
            // exchange is under way.
            if (rule["action"] == "provider_token")
                rule["delay_ms"] = 1'500;
        }
        rig->providers->setRoutes(slow);
        const auto liveRefreshTokens = [&] {
            // The key may be absent, in which case the empty object makes the count 0.
            return rig->providers->state().value("oauth_refresh", Json::object()).size();
        };
        const std::size_t live = liveRefreshTokens();
        SignIn &attempt = newAttempt();
        startGoogle(attempt);
        if (codeFirst) {
            QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 200);
            // Seeing /token in the log proves that the exchange has begun; closing sooner would
            // only repeat the first row.
            QVERIFY(waitUntil([&] { return !logged(*rig->providers, QStringLiteral("/token")).empty(); }));
        }
        awaitTask(oauth->close());
        try {
            finish(attempt.out);
            QFAIL("a cancelled sign-in returned an account");
        } catch (...) {
            QCOMPARE(failureText(std::current_exception()), kNotFinished);
            // The visible text is the general one, and only the detail says that the sign-in was
            // cancelled.
            QCOMPARE(errorDetail(std::current_exception()), QStringLiteral("Вход отменён"));
        }
        QVERIFY(!attempt.out.value);
        QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 0);
        // close() is final for this object: a new login() gets the busy text although no sign-in
        // is running.
        QCOMPARE(failureOf(oauth->login({QString::fromUtf16(capability::mailRead)}, guard(), ServiceProvider::google,
                                        googleRegistration())),
                 kBusyText);
        // Tokens granted to a cancelled sign-in are revoked at the provider; none is kept.
        const std::vector<Json> revoked = logged(*rig->providers, QStringLiteral("/revoke"));
        QCOMPARE(int(revoked.size()), codeFirst ? 1 : 0);
        // An equal count means that a refresh token granted during the exchange has been withdrawn
        // again.
        QCOMPARE(liveRefreshTokens(), live);
        // Nothing may have been written to the store either.
        QVERIFY(awaitTask(store->accounts()).empty());
    }

    // A sign-in that ends without an account once the provider granted its
    // tokens withdraws them there, whether a check refused the reply or the
    // account, or the owner cancelled while the account was read.
    void grantedTokensOfAnUnfinishedSignInAreRevoked_data()
    {
        QTest::addColumn<QString>("tokenExtra");
        QTest::addColumn<QString>("userinfoExtra");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("detail");
        const QString owner = QStringLiteral("Не удалось подтвердить владельца аккаунта");
        QTest::newRow("account refused") << "{}" << R"({"sub": 12345})" << false << owner;
        // The granted scope lacks the mail right that was asked for. The refusal comes after the
        // tokens exist, so they still have to be revoked.
        QTest::newRow("rights refused") << R"({"scope": "openid email"})" << "{}" << false
                                        << QStringLiteral("Сервис не предоставил выбранные права");
        // When both happen, the refused account is the detail reported, not the cancellation.
        QTest::newRow("cancelled, then the account refused") << "{}" << R"({"sub": 12345})" << true << owner;
        QTest::newRow("cancelled while the account was read") << "{}" << "{}" << true << QStringLiteral("Вход отменён");
    }

    void grantedTokensOfAnUnfinishedSignInAreRevoked()
    {
        QFETCH(QString, tokenExtra);
        QFETCH(QString, userinfoExtra);
        QFETCH(bool, cancel);
        QFETCH(QString, detail);
        // Starts from the current state and changes only a few keys, so the account set by
        // startTest() stays in place.
        Json state = rig->providers->state();
        state["token_extra"] = Json::parse(tokenExtra.toStdString());
        // A known token value lets the test find exactly this token in the revocation request
        // below. It is set after the row's extras, which would otherwise replace the whole object.
        state["token_extra"]["refresh_token"] = "rt-granted";
        state["userinfo_extra"] = Json::parse(userinfoExtra.toStdString());
        rig->providers->setState(state);
        if (cancel) {
            Json slow = providerRoutes();
            for (Json &rule : slow) {
                // Slows only the account read, so the tokens are already granted when close() is
                // called.
                if (rule["action"] == "provider_userinfo")
                    rule["delay_ms"] = 1'500;
            }
            rig->providers->setRoutes(slow);
        }
        SignIn &attempt = newAttempt();
        startGoogle(attempt);
        QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 200);
        if (cancel) {
            // The logged request shows that the sign-in is past the exchange and is reading the
            // account.
            QVERIFY(waitUntil([&] { return !logged(*rig->providers, QStringLiteral("/v1/userinfo")).empty(); }));
            awaitTask(oauth->close());
        }
        try {
            finish(attempt.out);
            QFAIL("an unfinished sign-in returned an account");
        } catch (...) {
            QCOMPARE(failureText(std::current_exception()), kNotFinished);
            QCOMPARE(errorDetail(std::current_exception()), detail);
        }
        const std::vector<Json> revoked = logged(*rig->providers, QStringLiteral("/revoke"));
        // One request and no more: the cancellation and the refused account must not each send
        // their own.
        QCOMPARE(int(revoked.size()), 1);
        QCOMPARE(QString::fromStdString(revoked[0]["headers"]["host"].get<std::string>()),
                 QStringLiteral("oauth2.googleapis.com"));
        // The whole form is compared, so the refresh token has to be the only field sent.
        QCOMPARE(formOf(revoked[0]).toString(QUrl::FullyDecoded), QStringLiteral("token=rt-granted"));
        // Asks the provider's side too: the token is gone there, not merely named in a request.
        QVERIFY(!rig->providers->state().value("oauth_refresh", Json::object()).contains("rt-granted"));
        QVERIFY(awaitTask(store->accounts()).empty());
        QVERIFY(!oauth->busy());
    }

    // Moves the test clock in two steps, to one second before the limit and then onto it. Reaching
    // the limit exactly is enough to end the wait and close the listener.
    void waitEndsAfterItsLimit()
    {
        SignIn &attempt = newAttempt();
        startGoogle(attempt);
        bench->clock.advance(DesktopServiceOAuth::kRedirectWaitMs - 1'000);
        QVERIFY(!attempt.done());
        bench->clock.advance(1'000);
        QCOMPARE(failed(attempt), kNotFinished);
        QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 0);
        QVERIFY(!oauth->busy());
    }

    void scopeChangeEndsTheSignIn()
    {
        SignIn &attempt = newAttempt();
        startGoogle(attempt);
        // The guard passed to login() asks the store whether it is still current, and this change
        // makes that check fail from now on.
        bench->current = QStringLiteral("another|scope");
        // The handler's own guard refuses the request; the wait stays open.
        QCOMPARE(answer(attempt, redirectTarget(attempt)).status, 400);
        QVERIFY(!attempt.done());
        // The refused request left the attempt waiting, so it has to be ended here by hand.
        awaitTask(oauth->close());
        QCOMPARE(failed(attempt), kNotFinished);
    }

    // Rows alter one part of a good token reply or account. The failure texts fall into groups:
    // terms for lifetime, token and type, scopes for missing rights, owner for the account.
    void tokenAndAccountChecks_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<int>("tokenStatus");
        QTest::addColumn<QString>("tokenExtra");
        QTest::addColumn<QString>("userinfoExtra");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("label");
        const int google = int(ServiceProvider::google);
        const int microsoft = int(ServiceProvider::microsoft);
        const QStringList mail{QStringLiteral("mail.read")};
        // Left empty on purpose: in the failure column it means success, and in the label column
        // it fills the place of a label that is not compared.
        const QString ok;
        const QString terms = QStringLiteral("Сервис не подтвердил срок и тип доступа");
        const QString owner = QStringLiteral("Не удалось подтвердить владельца аккаунта");
        const QString scopes = QStringLiteral("Сервис не предоставил выбранные права");
        const QString email = QStringLiteral("owner@example.com");
        QTest::newRow("plain") << google << mail << 200 << "{}" << "{}" << ok << email;
        QTest::newRow("status 400") << google << mail << 400 << "{}" << "{}" << QStringLiteral("Сервис не подтвердил вход") << ok;
        QTest::newRow("expires_in 0") << google << mail << 200 << R"({"expires_in":0})" << "{}" << terms << ok;
        // 31,622,400 seconds, or 366 days, still passes, and one second more in the next row is
        // refused.
        QTest::newRow("expires_in 31622400") << google << mail << 200 << R"({"expires_in":31622400})" << "{}" << ok << email;
        QTest::newRow("expires_in 31622401") << google << mail << 200 << R"({"expires_in":31622401})" << "{}" << terms << ok;
        // The right number in the wrong JSON type is refused, not converted.
        QTest::newRow("expires_in as text") << google << mail << 200 << R"({"expires_in":"3600"})" << "{}" << terms << ok;
        QTest::newRow("token with a space") << google << mail << 200 << R"({"access_token":"a b"})" << "{}" << terms << ok;
        // The type is matched without regard to case here, but another scheme such as mac is
        // refused.
        QTest::newRow("token_type Bearer") << google << mail << 200 << R"({"token_type":"Bearer"})" << "{}" << ok << email;
        QTest::newRow("token_type mac") << google << mail << 200 << R"({"token_type":"mac"})" << "{}" << terms << ok;
        QTest::newRow("scope granted") << google << mail << 200
                                       << R"({"scope":"https://www.googleapis.com/auth/gmail.readonly openid"})" << "{}" << ok << email;
        // Compare the plain row, where the reply has no scope and passes: a scope that is present
        // must cover the rights asked for.
        QTest::newRow("scope missing") << google << mail << 200 << R"({"scope":"openid email"})" << "{}" << scopes << ok;
        QTest::newRow("scope not text") << google << mail << 200 << R"({"scope":["x"]})" << "{}" << scopes << ok;
        QTest::newRow("microsoft scopes with the Graph prefix")
            << microsoft << mail << 200
            << R"({"scope":"https://graph.microsoft.com/User.Read https://graph.microsoft.com/Mail.Read"})" << "{}" << ok << email;
        // Scope names are compared with their case, so mail.read does not stand for Mail.Read.
        QTest::newRow("microsoft scope of another case") << microsoft << mail << 200
                                                         << R"({"scope":"User.Read mail.read"})" << "{}" << scopes << ok;
        QTest::newRow("numeric id") << microsoft << mail << 200 << "{}" << R"({"id":12345})" << owner << ok;
        // With both address fields null the display name becomes the label, so a missing address
        // alone does not stop this sign-in.
        QTest::newRow("no e-mail, a display name")
            << microsoft << mail << 200 << "{}" << R"({"mail":null,"userPrincipalName":null,"displayName":"Ольга"})" << ok
            << QStringLiteral("Ольга");
        // Reported as an owner failure, not as one of the terms, though the fault lies in the
        // token reply.
        QTest::newRow("refresh token not text") << google << mail << 200 << R"({"refresh_token":7})" << "{}" << owner << ok;
        // The label comes from the address here, and 513 characters are too many for it.
        QTest::newRow("label too long") << google << mail << 200 << "{}"
                                        << QStringLiteral(R"({"email":"%1"})").arg(QString(513, u'a')) << owner << ok;
    }

    void tokenAndAccountChecks()
    {
        QFETCH(int, provider);
        QFETCH(QStringList, capabilities);
        QFETCH(int, tokenStatus);
        QFETCH(QString, tokenExtra);
        QFETCH(QString, userinfoExtra);
        QFETCH(QString, failure);
        QFETCH(QString, label);
        Json state = Json::object();
        state["oauth_tokens"] = Json::object({{"tok-1", "acct-1"}});
        state["userinfo_extra"] = Json::parse(userinfoExtra.toStdString());
        rig->providers->setState(state);
        ServiceHttpResult reply;
        reply.status = tokenStatus;
        reply.body = Json::object({{"access_token", "tok-1"}, {"expires_in", 3600}, {"refresh_token", "ref-1"}});
        const Json extra = Json::parse(tokenExtra.toStdString());
        // A row's keys replace those of the good reply: {"expires_in":0} overwrites 3600 and
        // leaves the tokens alone.
        for (const auto &[key, value] : extra.items())
            reply.body[key] = value;
        // Declared before the task, so that both are destroyed after it.
        const ServiceHttp http;
        const ServiceMailTransport mail;
        auto task = completeServiceLogin(capabilities, guard(), http, mail, ServiceProvider(provider), reply, bench->clock);
        if (!failure.isEmpty()) {
            QCOMPARE(failureOf(std::move(task)), failure);
            return;
        }
        const ServiceLogin login = awaitTask(std::move(task));
        QCOMPARE(login.label, label);
        QCOMPARE(login.identity, QStringLiteral("acct-1"));
        // Read from the merged reply, so the row's own lifetime counts. It needs 64 bits:
        // 31,622,400 s becomes 31,622,400,000 ms, which does not fit in 32.
        const qint64 lifetime = reply.body["expires_in"].get<qint64>();
        QCOMPARE(login.expires, bench->clock.wallMillis() + lifetime * 1'000);
    }

    // Mail access at Yandex is refused when the account has no address, and this must happen
    // before a mail connection is tried.
    void yandexMailNeedsAnAddress()
    {
        Json state = Json::object();
        state["oauth_tokens"] = Json::object({{"tok-1", "acct-1"}});
        state["userinfo_extra"] = Json::object({{"default_email", nullptr}});
        rig->providers->setState(state);
        ServiceHttpResult reply;
        reply.status = 200;
        reply.body = Json::object({{"access_token", "tok-1"}, {"expires_in", 3600}});
        const int connections = rig->mail->accepted();
        const ServiceHttp http;
        const ServiceMailTransport mail;
        const QString failure = failureOf(completeServiceLogin({QStringLiteral("mail.read")}, guard(), http, mail,
                                                               ServiceProvider::yandex, reply, bench->clock));
        // The exact text is left open; the firm point is the unchanged connection count below.
        QVERIFY(failure != QStringLiteral("(no failure)"));
        QCOMPARE(rig->mail->accepted(), connections);
    }

    void identityRead_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("userinfoExtra");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("email");
        QTest::newRow("plain") << "tok-1" << "{}" << QString() << "owner@example.com";
        QTest::newRow("not issued") << "tok-unknown" << "{}" << QStringLiteral("Аккаунт не подтверждён сервисом") << "";
        // Here the read reports its own cause. Through completeServiceLogin(), the numeric id row
        // of tokenAndAccountChecks gets the general owner text.
        QTest::newRow("numeric id") << "tok-1" << R"({"id":5})" << QStringLiteral("Некорректная идентичность аккаунта") << "";
        QTest::newRow("control character in the address")
            << "tok-1" << R"({"default_email":"a\u0007@b.ru"})" << QStringLiteral("Некорректная идентичность аккаунта") << "";
        // Reading an identity succeeds without an address and leaves email empty; it is the mail
        // sign-in above that requires one.
        QTest::newRow("no address") << "tok-1" << R"({"default_email":null})" << QString() << "";
    }

    void identityRead()
    {
        QFETCH(QString, token);
        QFETCH(QString, userinfoExtra);
        QFETCH(QString, failure);
        QFETCH(QString, email);
        Json state = Json::object();
        state["oauth_tokens"] = Json::object({{"tok-1", "acct-1"}});
        state["userinfo_extra"] = Json::parse(userinfoExtra.toStdString());
        rig->providers->setState(state);
        const ServiceHttp http;
        auto task = ServiceIdentity::read(ServiceProvider::yandex, token, http);
        if (!failure.isEmpty()) {
            QCOMPARE(failureOf(std::move(task)), failure);
            return;
        }
        const ServiceIdentity identity = awaitTask(std::move(task));
        QCOMPARE(identity.identity, QStringLiteral("acct-1"));
        QCOMPARE(identity.email, email);
        // The log may hold earlier requests for this path, so the last one is taken.
        const std::vector<Json> asked = logged(*rig->providers, QStringLiteral("/info"));
        // Yandex gets the token under the OAuth scheme in this header, not under Bearer.
        QCOMPARE(QString::fromStdString(asked.back()["headers"]["authorization"].get<std::string>()),
                 QStringLiteral("OAuth tok-1"));
    }
};

ZELVORA_TEST(ServiceSigninTest)

#include "signin_test.moc"
