#pragma once

// Every use of an API-connected account starts here: a credential whose
// token is refreshed when it nears its end, and the disconnect with Google's
// revocation.

#include "json_types.h"
#include "service_connections/api_http.h"
#include "service_connections/configuration.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>

namespace quillon {

class Clock;
class ConnectionStore;

// The provider's revocation of an account record's tokens: true revoked,
// false not confirmed, none when the provider has nothing to revoke.
QCoro::Task<std::optional<bool>> revokeServiceTokens(const ServiceHttp &http, Json account);

class ServiceAccessLifecycle {
public:
    ServiceAccessLifecycle(ConnectionStore &store, const ServiceHttp &http,
                           std::map<ServiceProvider, ServiceRegistration> registrations, Clock &clock);

    // A copy of the account record whose token stays valid for more than 60 s.
    QCoro::Task<Json> credential(QString accountId, QString capability);
    // {"local_disabled": true, "provider_status": "revoked" | "manual" | "unknown"}.
    QCoro::Task<Json> disconnect(QString accountId);

    // The callbacks of the refresh and the disconnect, on a copy of the account.
    void prepare(const Json &account) const;
    QCoro::Task<Json> renew(Json account);
    QCoro::Task<std::optional<bool>> revoke(Json account);

private:
    ConnectionStore &_store;
    const ServiceHttp &_http;
    std::map<ServiceProvider, ServiceRegistration> _registrations;
    Clock &_clock;
};

} // namespace quillon
