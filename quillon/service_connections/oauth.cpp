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

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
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

// The loopback server's request hook.
class RedirectServer final : public QAbstractHttpServer {
public:
    struct Answer {
        int status;
        bool accepted;
    };
    std::function<Answer(const QHttpServerRequest &)> handler;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        Answer answer{400, false};
        if (handler)
            answer = handler(request);
        respond(request, socket, answer);
        return true;
    }
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        respond(request, socket, Answer{400, false});
    }

private:
    static void respond(const QHttpServerRequest &request, QTcpSocket *socket, const Answer &answer)
    {
        const QByteArray page = serviceOAuth::redirectPage(answer.accepted);
        QHttpServerResponder responder = makeResponder(request, socket);
        responder.writeStatusLine(QHttpServerResponder::StatusCode(answer.status));
        responder.writeHeader("Content-Type", "text/html; charset=utf-8");
        responder.writeHeader("Content-Length", QByteArray::number(page.size()));
        responder.writeHeader("Cache-Control", "no-store");
        responder.writeHeader("Referrer-Policy", "no-referrer");
        responder.writeHeader("Content-Security-Policy", "default-src 'none'");
        responder.writeHeader("Connection", "close");
        responder.writeBody(page);
        // Out before the sign-in may drop the server: a settling answer must reach the browser.
        socket->flush();
        // Closed once written, from the loop: the server is still inside this socket's signal.
        QPointer<QTcpSocket> held(socket);
        QMetaObject::invokeMethod(
            socket, [held] { if (held) held->disconnectFromHost(); }, Qt::QueuedConnection);
    }
};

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
    std::unique_ptr<RedirectServer> server;
    std::shared_ptr<AuthorizationWait> pending;
    bool busy = false;
    bool closed = false;

    // Forcibly: open connections are dropped with it. Deleted from the loop,
    // as a request handler of it may be on the stack.
    void dropServer()
    {
        std::unique_ptr<RedirectServer> gone = std::move(server);
        if (!gone)
            return;
        gone->handler = nullptr;
        for (QTcpServer *listener : gone->servers())
            listener->close();
        for (QTcpSocket *socket : gone->findChildren<QTcpSocket *>())
            socket->abort();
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

RedirectServer::Answer handleRedirect(const RedirectCheck &check, const QHttpServerRequest &request)
{
    try {
        const ServiceRedirect redirect =
            readServiceRedirect(request.method() == QHttpServerRequest::Method::Get, request.value("host"),
                                request.url(), check.state, check.port);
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
        auto server = std::make_unique<RedirectServer>();
        auto *listener = new QTcpServer(server.get());
        const quint16 wanted = registration.redirectUri() ? quint16(registration.redirectUri()->port()) : 0;
        if (!listener->listen(QHostAddress(QHostAddress::LocalHost), wanted))
            refuse(kNotFinished, QStringLiteral("loopback server not bound"));
        const quint16 port = listener->serverPort();
        server->bind(listener);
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
        state->server->handler = [check](const QHttpServerRequest &request) { return handleRedirect(check, request); };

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
