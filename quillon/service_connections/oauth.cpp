#include "service_connections/oauth.h"
#include "service_connections/oauth_redirect.h"
#include "service_connections/oauth_token.h"

#include "clock.h"
#include "crypto.h"
#include "desktop_platform.h"
#include "errors.h"
#include "service_connections/store_rules.h"
#include "service_connections/catalog.h"
#include "service_connections/lifecycle.h"

#include "loopback_http_server.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>

#include <cmath>
#include <coroutine>
#include <utility>

namespace quillon {

namespace {

const QString kBusy = QStringLiteral("Вход уже идёт или отменён");
const QString kNotConfigured = QStringLiteral("Разработчик ещё не настроил подключение");
const QString kNotFinished = QStringLiteral("Вход не завершён. Проверьте аккаунт и настройку подключения");
const QString kCancelled = QStringLiteral("Вход отменён");

[[noreturn]] void refuse(const QString &text, const QString &detail = {})
{
    throw FormatError(detail.isEmpty() ? text : detail, text);
}

QUrl hostUrl(const char *host, const QString &pathAndQuery)
{
    return QUrl(QStringLiteral("https://") + QLatin1String(host) + pathAndQuery, QUrl::StrictMode);
}

// The authorization wait: completed once with a code or a failure; its
// waiter resumes on the event loop, never inside the request handler.
struct AuthorizationWait {
    std::optional<QString> code;
    std::optional<QString> failure;
    bool settled = false;
    std::coroutine_handle<> waiter;
    std::unique_ptr<Timer> limit;

    bool open() const { return !settled; }
    void settle(std::optional<QString> value, std::optional<QString> why)
    {
        if (settled)
            return;
        settled = true;
        code = std::move(value);
        failure = std::move(why);
        if (limit)
            limit->stop();
        if (const auto handle = std::exchange(waiter, {})) {
            if (QCoreApplication *app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
            else
                handle.resume();
        }
    }
    void complete(const QString &value) { settle(value, std::nullopt); }
    void fail(const QString &why) { settle(std::nullopt, why); }
};

struct WaitFor {
    std::shared_ptr<AuthorizationWait> wait;
    bool await_ready() const noexcept { return wait->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { wait->waiter = handle; }
    void await_resume() const noexcept {}
};

// The answer to one request on the loopback listener, then its end.
void respondToRedirect(QTcpSocket *socket, int status, bool accepted)
{
    const QByteArray page = serviceOAuth::redirectPage(accepted);
    QByteArray response = loopbackStatusLine(status);
    response += "Content-Type: text/html; charset=utf-8\r\n";
    response += "Content-Length: " + QByteArray::number(page.size()) + "\r\n";
    response += "Cache-Control: no-store\r\n";
    response += "Referrer-Policy: no-referrer\r\n";
    response += "Content-Security-Policy: default-src 'none'\r\n";
    response += "Connection: close\r\n\r\n";
    socket->write(response + page);
    // Out before the sign-in may drop the listener: a settling answer must reach the browser.
    socket->flush();
    socket->disconnectFromHost();
}

} // namespace

// ---- endpoints and rules -------------------------------------------------------

namespace serviceOAuth {

std::optional<QUrl> authorizationPage(ServiceProvider provider)
{
    switch (provider) {
    case ServiceProvider::google: return hostUrl(serviceHost::googleAuthorization, QStringLiteral("/o/oauth2/v2/auth"));
    case ServiceProvider::microsoft:
        return hostUrl(serviceHost::microsoftLogin, QStringLiteral("/common/oauth2/v2.0/authorize"));
    case ServiceProvider::yandex: return hostUrl(serviceHost::yandexOauth, QStringLiteral("/authorize"));
    case ServiceProvider::mailru: return hostUrl(serviceHost::mailruOauth, QStringLiteral("/login"));
    case ServiceProvider::telegram: break;
    }
    return std::nullopt;
}

std::optional<QUrl> tokenEndpoint(ServiceProvider provider)
{
    switch (provider) {
    case ServiceProvider::google: return hostUrl(serviceHost::googleToken, QStringLiteral("/token"));
    case ServiceProvider::microsoft:
        return hostUrl(serviceHost::microsoftLogin, QStringLiteral("/common/oauth2/v2.0/token"));
    case ServiceProvider::yandex: return hostUrl(serviceHost::yandexOauth, QStringLiteral("/token"));
    case ServiceProvider::mailru: return hostUrl(serviceHost::mailruOauth, QStringLiteral("/token"));
    case ServiceProvider::telegram: break;
    }
    return std::nullopt;
}

std::optional<QUrl> userinfoEndpoint(ServiceProvider provider)
{
    switch (provider) {
    case ServiceProvider::google: return hostUrl(serviceHost::googleUserinfo, QStringLiteral("/v1/userinfo"));
    case ServiceProvider::microsoft:
        return hostUrl(serviceHost::microsoftGraph,
                       QStringLiteral("/v1.0/me?$select=id,mail,userPrincipalName,displayName"));
    case ServiceProvider::yandex: return hostUrl(serviceHost::yandexLogin, QStringLiteral("/info?format=json"));
    case ServiceProvider::mailru: return hostUrl(serviceHost::mailruOauth, QStringLiteral("/userinfo"));
    case ServiceProvider::telegram: break;
    }
    return std::nullopt;
}

QString authorization(ServiceProvider provider, const QString &token)
{
    return (provider == ServiceProvider::yandex ? QStringLiteral("OAuth ") : QStringLiteral("Bearer ")) + token;
}

QByteArray redirectPage(bool accepted)
{
    const QString line = accepted ? QStringLiteral("Вход принят. Вернитесь в Зельвору.")
                                  : QStringLiteral("Запрос не принят. Вернитесь в Зельвору.");
    return (QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p>") + line
            + QStringLiteral("</p></body></html>"))
        .toUtf8();
}

} // namespace serviceOAuth

// ---- the account checks ----------------------------------------------------------

QCoro::Task<ServiceIdentity> ServiceIdentity::read(ServiceProvider provider, QString accessToken,
                                                   const ServiceHttp &http)
{
    const std::optional<QUrl> endpoint = serviceOAuth::userinfoEndpoint(provider);
    if (!endpoint)
        refuse(QStringLiteral("Проверка аккаунта не поддерживается"));
    const ServiceHttpHeaders headers{{QStringLiteral("Authorization"), serviceOAuth::authorization(provider, accessToken)}};
    const ServiceHttpResult reply = co_await http.call(*endpoint, QByteArrayLiteral("GET"), headers);
    co_return readServiceIdentity(provider, reply);
}

QCoro::Task<ServiceLogin> completeServiceLogin(QStringList capabilities, ServiceGuard guard, const ServiceHttp &http,
                                               const ServiceMailTransport &mail, ServiceProvider provider,
                                               ServiceHttpResult tokenReply, Clock &clock)
{
    const QStringList expected = oauthScopes(provider, capabilities);
    guard();
    const ServiceTokenGrant grant = readServiceTokenReply(provider, tokenReply, expected);
    const Json &token = tokenReply.body;

    const std::optional<QUrl> endpoint = serviceOAuth::userinfoEndpoint(provider);
    if (!endpoint)
        refuse(QStringLiteral("Проверка аккаунта ещё не подключена"));
    const ServiceHttpHeaders headers{{QStringLiteral("Authorization"), serviceOAuth::authorization(provider, grant.accessToken)}};
    const ServiceHttpResult info = co_await http.call(*endpoint, QByteArrayLiteral("GET"), headers);
    guard();
    const ServiceAccountInfo account = readServiceLoginInfo(provider, info, token);

    if (provider == ServiceProvider::yandex || provider == ServiceProvider::mailru) {
        if (capabilities.contains(QString::fromUtf16(capability::mailRead))) {
            co_await mail.verifyMailbox(provider, account.email, grant.accessToken);
            guard();
        }
        if (capabilities.contains(QString::fromUtf16(capability::mailSend))) {
            co_await mail.verifySending(provider, account.email, grant.accessToken);
            guard();
        }
    }

    ServiceLogin login;
    login.provider = provider;
    login.accessToken = grant.accessToken;
    login.refreshToken = account.refreshToken;
    login.identity = account.identity;
    login.label = account.label;
    login.email = account.email;
    login.expires = clock.wallMillis() + grant.lifetime * 1000;
    login.capabilities = capabilities;
    co_return login;
}

// ---- the sign-in -------------------------------------------------------------------

struct DesktopServiceOAuth::State {
    ServiceHttp http;
    ServiceMailTransport mail;
    Clock *clock;
    std::unique_ptr<LoopbackHttpServer> server;
    std::shared_ptr<AuthorizationWait> pending;
    bool busy = false;
    bool closed = false;

    // Forcibly: open connections are dropped with it. Deleted from the loop,
    // as a request handler of it may be on the stack.
    void dropServer()
    {
        std::unique_ptr<LoopbackHttpServer> gone = std::move(server);
        if (!gone)
            return;
        gone->setHandler(nullptr);
        gone->close();
        gone.release()->deleteLater();
    }
};

namespace {

struct RedirectCheck {
    QString state;
    quint16 port;
    ServiceGuard guard;
    std::weak_ptr<AuthorizationWait> wait;
};

struct RedirectAnswer {
    int status;
    bool accepted;
};

RedirectAnswer handleRedirect(const RedirectCheck &check, const QByteArray &head)
{
    try {
        const LoopbackRequestHead request = readLoopbackRequestHead(head);
        if (!request.valid || !request.host)
            return {400, false};
        QUrl url = QUrl::fromEncoded(request.target);
        url.setScheme(QStringLiteral("http"));
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(check.port);
        const ServiceRedirect redirect =
            readServiceRedirect(request.method == "GET", *request.host, url, check.state, check.port);
        check.guard();
        const std::shared_ptr<AuthorizationWait> wait = check.wait.lock();
        if (redirect.kind == ServiceRedirect::Kind::invalid || !wait || !wait->open())
            return {400, false};
        if (redirect.kind == ServiceRedirect::Kind::refused) {
            wait->fail(kServiceSignInRefused);
            return {200, false};
        }
        wait->complete(redirect.code);
        return {200, true};
    } catch (...) {
        return {400, false};
    }
}

// A sign-in that ends without an account after the provider granted tokens
// (cancelled, or refused by a check of the reply or the account) leaves none
// behind there: they are revoked as a disconnect revokes them, best effort,
// and nothing is stored.
QCoro::Task<> revokeGranted(const ServiceHttp &http, ServiceProvider provider, ServiceHttpResult reply)
{
    if (reply.status != 200)
        co_return;
    Json account = Json::object();
    account["provider"] = providerName(provider).toStdString();
    account["token"] = store_rules::textOr(store_rules::member(reply.body, "access_token")).toStdString();
    account["refresh"] = store_rules::textOr(store_rules::member(reply.body, "refresh_token")).toStdString();
    try {
        co_await revokeServiceTokens(http, std::move(account));
    } catch (...) {
        // Not confirmed either way; the sign-in ends as it would have all the same.
    }
}

QString codeChallenge(const QString &verifier)
{
    return toBase64Url(fromHex(resourceHash(verifier.toUtf8()).toLatin1()));
}

QCoro::Task<ServiceLogin> runLogin(std::shared_ptr<DesktopServiceOAuth::State> state, QStringList chosen,
                                   ServiceGuard guard, ServiceProvider provider, ServiceRegistration registration)
{
    if (state->busy || state->closed)
        refuse(kBusy);
    if (!registration.readyFor(provider))
        refuse(kNotConfigured);
    chosen.removeDuplicates();
    const QStringList capabilities = chosen;
    const QStringList scopes = oauthScopes(provider, capabilities);
    const QString verifier = deviceRandom(48);
    const QString stateText = deviceRandom(32);
    const QString challenge = codeChallenge(verifier);

    state->busy = true;
    std::optional<ServiceLogin> result;
    QString failure;
    try {
        guard();
        auto server = std::make_unique<LoopbackHttpServer>(*state->clock);
        const quint16 wanted = registration.redirectUri() ? quint16(registration.redirectUri()->port()) : 0;
        if (!server->listen(wanted))
            refuse(kNotFinished, QStringLiteral("loopback server not bound"));
        const quint16 port = server->port();
        state->server = std::move(server);
        const QString redirect = QStringLiteral("http://127.0.0.1:") + QString::number(port) + kServiceRedirectPath;

        auto wait = std::make_shared<AuthorizationWait>();
        state->pending = wait;
        wait->limit = state->clock->createTimer();
        std::weak_ptr<AuthorizationWait> weakWait = wait;
        QObject::connect(wait->limit.get(), &Timer::timeout, wait->limit.get(), [weakWait] {
            if (auto held = weakWait.lock())
                held->fail(QStringLiteral("no redirect within the wait"));
        });
        wait->limit->start(DesktopServiceOAuth::kRedirectWaitMs, false);

        RedirectCheck check{stateText, port, guard, wait};
        state->server->setHandler([check](QTcpSocket *socket, const QByteArray &head) {
            const RedirectAnswer answer = handleRedirect(check, head);
            respondToRedirect(socket, answer.status, answer.accepted);
        });

        const std::optional<QUrl> page = serviceOAuth::authorizationPage(provider);
        if (!page)
            refuse(QStringLiteral("Способ входа ещё не подключён"));
        ServiceHttpForm query{{QStringLiteral("response_type"), QStringLiteral("code")},
                              {QStringLiteral("client_id"), registration.clientId()},
                              {QStringLiteral("redirect_uri"), redirect},
                              {QStringLiteral("scope"), scopes.join(u' ')},
                              {QStringLiteral("state"), stateText},
                              {QStringLiteral("code_challenge"), challenge},
                              {QStringLiteral("code_challenge_method"), QStringLiteral("S256")}};
        if (provider == ServiceProvider::google)
            query.emplace_back(QStringLiteral("access_type"), QStringLiteral("offline"));
        if (provider == ServiceProvider::google || provider == ServiceProvider::microsoft)
            query.emplace_back(QStringLiteral("prompt"), QStringLiteral("select_account"));
        if (provider == ServiceProvider::mailru)
            query.emplace_back(QStringLiteral("prompt_force"), QStringLiteral("1"));
        if (provider == ServiceProvider::yandex)
            query.emplace_back(QStringLiteral("force_confirm"), QStringLiteral("yes"));
        const QString address = page->toString(QUrl::FullyEncoded) + u'?' + QString::fromLatin1(serviceFormBody(query));

        guard();
        co_await DesktopPlatform::openUrl(address);

        WaitFor waitFor{wait};
        co_await waitFor;
        if (wait->failure)
            refuse(kNotFinished, *wait->failure);
        const QString code = *wait->code;

        guard();
        if (state->closed)
            refuse(kNotFinished, kCancelled);
        ServiceHttpForm form{{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                             {QStringLiteral("code"), code},
                             {QStringLiteral("client_id"), registration.clientId()},
                             {QStringLiteral("redirect_uri"), redirect},
                             {QStringLiteral("code_verifier"), verifier}};
        if (registration.clientSecret())
            form.emplace_back(QStringLiteral("client_secret"), *registration.clientSecret());
        const std::optional<QUrl> tokenUrl = serviceOAuth::tokenEndpoint(provider);
        const ServiceHttpHeaders noHeaders;
        const QUrl tokenAddress = *tokenUrl;
        const ServiceHttpResult reply =
            co_await state->http.call(tokenAddress, QByteArrayLiteral("POST"), noHeaders, std::nullopt, form);
        // A cancel that came after the code still ends the sign-in.
        if (state->closed) {
            co_await revokeGranted(state->http, provider, reply);
            refuse(kNotFinished, kCancelled);
        }
        std::optional<ServiceLogin> login;
        std::exception_ptr refused;
        try {
            login = co_await completeServiceLogin(capabilities, guard, state->http, state->mail, provider, reply,
                                                  *state->clock);
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused || state->closed) {
            co_await revokeGranted(state->http, provider, reply);
            if (refused)
                std::rethrow_exception(refused);
            refuse(kNotFinished, kCancelled);
        }
        result = std::move(login);
    } catch (const FormatError &error) {
        failure = error.detail();
    } catch (const UserError &error) {
        failure = error.text();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }

    if (state->pending && state->pending->open())
        state->pending->fail(kCancelled);
    state->dropServer();
    state->pending.reset();
    state->busy = false;
    if (!result)
        refuse(kNotFinished, failure);
    co_return std::move(*result);
}

} // namespace

DesktopServiceOAuth::DesktopServiceOAuth(ServiceHttp http, ServiceMailTransport mail, Clock &clock)
    : _state(std::make_shared<State>(State{std::move(http), std::move(mail), &clock, nullptr, nullptr}))
{
}

DesktopServiceOAuth::~DesktopServiceOAuth()
{
    // A sign-in still waiting ends as cancelled; it holds the state itself.
    _state->closed = true;
    if (_state->pending)
        _state->pending->fail(kCancelled);
    _state->dropServer();
}

bool DesktopServiceOAuth::busy() const { return _state->busy; }
bool DesktopServiceOAuth::closed() const { return _state->closed; }

QCoro::Task<ServiceLogin> DesktopServiceOAuth::login(QStringList capabilities, ServiceGuard guard,
                                                     ServiceProvider provider, ServiceRegistration registration)
{
    return runLogin(_state, std::move(capabilities), std::move(guard), provider, std::move(registration));
}

QCoro::Task<> DesktopServiceOAuth::close()
{
    const std::shared_ptr<State> state = _state;
    state->closed = true;
    if (state->pending)
        state->pending->fail(kCancelled);
    state->dropServer();
    co_return;
}

} // namespace quillon
