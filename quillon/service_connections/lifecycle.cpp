#include "service_connections/lifecycle.h"

#include "clock.h"
#include "errors.h"
#include "service_connections/oauth.h"
#include "service_connections/oauth_token.h"
#include "service_connections/store.h"
#include "service_connections/store_rules.h"

namespace quillon {

using namespace store_rules;

namespace {

ServiceProvider providerOf(const Json &account)
{
    const std::optional<ServiceProvider> provider = providerNamed(textOr(member(account, "provider")));
    if (!provider)
        refuse(u"Настройка обновления доступа недоступна");
    return *provider;
}

QStringList capabilitiesOf(const Json &account)
{
    QStringList names;
    if (const Json *list = member(account, "capabilities"); list && list->is_array()) {
        for (const Json &entry : *list)
            names << textOr(&entry);
    }
    return names;
}

} // namespace

ServiceAccessLifecycle::ServiceAccessLifecycle(ConnectionStore &store, const ServiceHttp &http,
                                               std::map<ServiceProvider, ServiceRegistration> registrations,
                                               Clock &clock)
    : _store(store), _http(http), _registrations(std::move(registrations)), _clock(clock)
{
}

QCoro::Task<Json> ServiceAccessLifecycle::credential(QString accountId, QString capability)
{
    ConnectionStore::Prepare prepare = [this](const Json &account) { this->prepare(account); };
    ConnectionStore::Renew renew = [this](Json account) { return this->renew(std::move(account)); };
    co_return co_await _store.freshCredential(accountId, capability, std::move(prepare), std::move(renew));
}

QCoro::Task<Json> ServiceAccessLifecycle::disconnect(QString accountId)
{
    ConnectionStore::Revoke revoke = [this](Json account) { return this->revoke(std::move(account)); };
    co_return co_await _store.disconnectReviewed(accountId, std::move(revoke));
}

void ServiceAccessLifecycle::prepare(const Json &account) const
{
    if (textOf(member(account, "authorization_mode")) == QLatin1String("google_android"))
        refuse(u"Системный доступ Google сейчас недоступен");
    const std::optional<ServiceProvider> provider = providerNamed(textOr(member(account, "provider")));
    const auto registration = provider ? _registrations.find(*provider) : _registrations.end();
    if (registration == _registrations.end() || !registration->second.ready())
        refuse(u"Настройка обновления доступа недоступна");
    if (*provider == ServiceProvider::telegram)
        refuse(u"Используйте подключение Telegram");
}

QCoro::Task<Json> ServiceAccessLifecycle::renew(Json account)
{
    const ServiceProvider provider = providerOf(account);
    const std::optional<QUrl> endpoint = serviceOAuth::tokenEndpoint(provider);
    const auto registration = _registrations.find(provider);
    if (!endpoint || registration == _registrations.end())
        refuse(u"Обновление не поддерживается");
    ServiceHttpForm form{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                         {QStringLiteral("client_id"), registration->second.clientId()},
                         {QStringLiteral("refresh_token"), textOr(member(account, "refresh"))}};
    if (registration->second.clientSecret())
        form.emplace_back(QStringLiteral("client_secret"), *registration->second.clientSecret());
    const QUrl address = *endpoint;
    const ServiceHttpHeaders headers;
    const ServiceHttpResult reply =
        co_await _http.call(address, QByteArrayLiteral("POST"), headers, std::nullopt, form);
    _store.ensureCurrent();

    const ServiceTokenGrant grant =
        readServiceRefreshReply(provider, reply, oauthScopes(provider, capabilitiesOf(account)));
    const ServiceIdentity identity = co_await ServiceIdentity::read(provider, grant.accessToken, _http);
    _store.ensureCurrent();
    if (identity.identity != textOr(member(account, "identity")))
        refuse(u"При обновлении изменился аккаунт");
    const std::optional<QString> refresh = serviceRefreshToken(reply.body, textOf(member(account, "refresh")));
    if (!refresh)
        refuse(u"Не подтверждён новый доступ");

    Json result = Json::object();
    result["identity"] = identity.identity.toStdString();
    result["email"] = identity.email.toStdString();
    result["token"] = grant.accessToken.toStdString();
    result["refresh"] = refresh->toStdString();
    result["expires"] = _clock.wallMillis() + grant.lifetime * 1000;
    co_return result;
}

QCoro::Task<std::optional<bool>> ServiceAccessLifecycle::revoke(Json account)
{
    const std::optional<bool> revoked = co_await revokeServiceTokens(_http, std::move(account));
    _store.ensureCurrent();
    co_return revoked;
}

QCoro::Task<std::optional<bool>> revokeServiceTokens(const ServiceHttp &http, Json account)
{
    if (textOf(member(account, "authorization_mode")) == QLatin1String("google_android")
        || textOf(member(account, "provider")) != QLatin1String("google"))
        co_return std::nullopt;
    const QString refresh = textOr(member(account, "refresh"));
    const QString token = textOr(member(account, "token"));
    if (refresh.isEmpty() && token.isEmpty())
        co_return std::nullopt;
    const ServiceHttpForm form{{QStringLiteral("token"), refresh.isEmpty() ? token : refresh}};
    const QUrl address(QStringLiteral("https://") + QLatin1String(serviceHost::googleToken) + QStringLiteral("/revoke"));
    const ServiceHttpHeaders headers;
    const ServiceHttpResult reply =
        co_await http.call(address, QByteArrayLiteral("POST"), headers, std::nullopt, form);
    co_return reply.status == 200;
}

} // namespace quillon
