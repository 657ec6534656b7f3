#pragma once

// The token endpoint's reply to the sign-in's code exchange.

#include "service_connections/api_http.h"
#include "service_connections/catalog.h"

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

} // namespace quillon
