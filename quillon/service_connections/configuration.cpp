#include "service_connections/configuration.h"

#include <QByteArray>

namespace quillon {

namespace {

// Every build-time default of this program is the empty text: the
// environment alone configures the providers.
QString settingOrEmpty(const QByteArray &name)
{
    return qEnvironmentVariableIsSet(name.constData()) ? qEnvironmentVariable(name.constData()) : QString();
}

bool isLoopbackCallback(const QUrl &address)
{
    if (!address.isValid() || address.scheme() != QLatin1String("http"))
        return false;
    if (address.host() != QLatin1String("127.0.0.1"))
        return false;
    // An empty user part ("http://@127.0.0.1:…") is user information too.
    if (address.authority(QUrl::FullyEncoded).contains(u'@'))
        return false;
    if (address.hasQuery() || address.hasFragment())
        return false;
    const int port = address.port();
    if (port < 1 || port > 65535 || port == 80)
        return false;
    return address.path(QUrl::FullyEncoded) == QLatin1String("/oauth2/callback");
}

} // namespace

ServiceRegistration::ServiceRegistration(QString clientId, std::optional<QString> clientSecret,
                                         std::optional<QUrl> redirectUri, bool publicPkceApproved)
    : _clientId(std::move(clientId)), _clientSecret(std::move(clientSecret)), _redirectUri(std::move(redirectUri)),
      _publicPkceApproved(publicPkceApproved)
{
}

bool ServiceRegistration::ready() const
{
    if (_clientId.isEmpty() || _clientId.size() > 512)
        return false;
    for (const QChar c : _clientId) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

bool ServiceRegistration::readyFor(ServiceProvider provider) const
{
    if (!ready())
        return false;
    if (provider == ServiceProvider::mailru && (!_publicPkceApproved || _clientSecret.has_value()))
        return false;
    if (!_redirectUri)
        return provider == ServiceProvider::google;
    return isLoopbackCallback(*_redirectUri);
}

QString ServiceRegistration::toString() const { return QStringLiteral("<настройка регистрации сервиса>"); }

std::map<ServiceProvider, ServiceRegistration> serviceRegistrations()
{
    std::map<ServiceProvider, ServiceRegistration> registrations;
    for (const ServiceProvider provider : {ServiceProvider::google, ServiceProvider::microsoft, ServiceProvider::yandex,
                                           ServiceProvider::mailru}) {
        const QByteArray prefix = "ZELVORA_" + providerName(provider).toUpper().toLatin1();
        const QString clientId = settingOrEmpty(prefix + "_CLIENT_ID");
        if (clientId.isEmpty())
            continue;
        const QString redirectText = settingOrEmpty(prefix + "_REDIRECT_URI");
        std::optional<QUrl> redirect;
        if (!redirectText.isEmpty()) {
            const QUrl parsed(redirectText, QUrl::StrictMode);
            redirect = parsed.isValid() ? parsed : QUrl();
        }
        const QByteArray secretName = prefix + "_CLIENT_SECRET";
        std::optional<QString> secret;
        if (qEnvironmentVariableIsSet(secretName.constData()))
            secret = qEnvironmentVariable(secretName.constData());
        const bool approved = settingOrEmpty(prefix + "_PUBLIC_PKCE_APPROVED") == QLatin1String("true");
        registrations.emplace(provider, ServiceRegistration(clientId, std::move(secret), std::move(redirect), approved));
    }
    return registrations;
}

} // namespace quillon
