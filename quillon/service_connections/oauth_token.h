#pragma once

// The token endpoint's replies to the sign-in's code exchange and to a
// refresh, and the userinfo endpoint's reply about the account.

#include "service_connections/api_http.h"
#include "service_connections/catalog.h"
#include "service_connections/oauth.h"

#include <QString>
#include <QStringList>

namespace quillon {

inline const QString kServiceSignInRefused = QStringLiteral("Сервис не подтвердил вход");

struct ServiceTokenGrant {
    QString accessToken;
    qint64 lifetime = 0; // seconds

    QString toString() const { return QStringLiteral("<защищённый ответ входа>"); }
};

// A 200 reply with a usable access token, a lifetime, a bearer type when one
// is named and every expected scope when a scope is named; a FormatError with
// its sentence otherwise.
ServiceTokenGrant readServiceTokenReply(ServiceProvider provider, const ServiceHttpResult &reply,
                                        const QStringList &expected);

// A refresh's reply: as a sign-in's, with a lifetime of more than a minute
// and the account's rights named again when a scope is named.
ServiceTokenGrant readServiceRefreshReply(ServiceProvider provider, const ServiceHttpResult &reply,
                                          const QStringList &expected);
// The refresh token to keep after a refresh: the reply's own when it names
// one, else the one held; none when that is no text of at most 16,384.
std::optional<QString> serviceRefreshToken(const Json &body, const std::optional<QString> &held);

// The account behind an access token as its userinfo reply names it.
ServiceIdentity readServiceIdentity(ServiceProvider provider, const ServiceHttpResult &reply);

// The account a sign-in connects, from its userinfo reply and the refresh
// token of its token reply (empty when there is none).
struct ServiceAccountInfo {
    QString identity;
    QString label;
    QString email;
    QString refreshToken;
};
ServiceAccountInfo readServiceLoginInfo(ServiceProvider provider, const ServiceHttpResult &info, const Json &token);

} // namespace quillon
