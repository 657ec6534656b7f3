#pragma once

// Sign-in to a provider in the owner's browser: the authorization-code flow
// with PKCE (S256) and a loopback redirect on 127.0.0.1, the token reply and
// account checks, and the account check with an existing token.

#include "service_connections/api_http.h"
#include "service_connections/catalog.h"
#include "service_connections/configuration.h"
#include "service_connections/mail_transport.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Clock;

// The store's current-scope check: throws once the scope is no longer in force.
using ServiceGuard = std::function<void()>;

// A finished sign-in. Its text form never shows a token or an address.
struct ServiceLogin {
    ServiceProvider provider = ServiceProvider::google;
    QString accessToken;
    QString refreshToken;
    QString identity;
    QString label;
    QString email;
    QString authorizationMode = QStringLiteral("oauth");
    qint64 expires = 0;
    QStringList capabilities;

    QString toString() const { return QStringLiteral("<защищённый результат входа>"); }
};

struct ServiceIdentity {
    QString identity;
    QString email;

    QString toString() const { return QStringLiteral("<подтверждённый аккаунт>"); }

    // The account behind an access token, checked at the provider's userinfo endpoint.
    static QCoro::Task<ServiceIdentity> read(ServiceProvider provider, QString accessToken, const ServiceHttp &http);
};

// The provider's endpoints of sign-in; none where a provider has none.
namespace serviceOAuth {
std::optional<QUrl> authorizationPage(ServiceProvider provider);
std::optional<QUrl> tokenEndpoint(ServiceProvider provider);
std::optional<QUrl> userinfoEndpoint(ServiceProvider provider);
// "OAuth <token>" for Yandex, "Bearer <token>" otherwise.
QString authorization(ServiceProvider provider, const QString &token);
// Microsoft's granted names lose the Graph resource prefix; others stay.
QString normalizedScope(ServiceProvider provider, QString name);
// The granted scope text holds every expected scope but openid, email and offline_access.
bool scopesGranted(ServiceProvider provider, const QString &granted, const QStringList &expected);
// "expires_in" as whole seconds when it is a finite number above `above`
// and at most 31,622,400.
std::optional<qint64> tokenLifetime(const Json *value, double above);
// 1 to 16,384 characters, none of them U+0000 to U+0020 or U+007F.
bool accessTokenValid(const QString &token);
// The two pages the browser shows after the redirect.
QByteArray redirectPage(bool accepted);
} // namespace serviceOAuth

// Checks the token reply and the account and proves mail access for Yandex
// and Mail.ru; every failure is a FormatError with its own sentence.
QCoro::Task<ServiceLogin> completeServiceLogin(QStringList capabilities, ServiceGuard guard, const ServiceHttp &http,
                                               const ServiceMailTransport &mail, ServiceProvider provider,
                                               ServiceHttpResult tokenReply, Clock &clock);

// One per API connections page; a cancelled sign-in closes it for good.
class DesktopServiceOAuth {
public:
    static constexpr qint64 kRedirectWaitMs = 300'000;

    DesktopServiceOAuth(ServiceHttp http, ServiceMailTransport mail, Clock &clock);
    ~DesktopServiceOAuth();
    DesktopServiceOAuth(const DesktopServiceOAuth &) = delete;
    DesktopServiceOAuth &operator=(const DesktopServiceOAuth &) = delete;

    QCoro::Task<ServiceLogin> login(QStringList capabilities, ServiceGuard guard, ServiceProvider provider,
                                    ServiceRegistration registration);
    QCoro::Task<> close();

    bool busy() const;
    bool closed() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace quillon
