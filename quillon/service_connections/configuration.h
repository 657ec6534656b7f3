#pragma once

#include "service_connections/catalog.h"

#include <QString>
#include <QUrl>

#include <map>
#include <optional>

namespace quillon {

// The OAuth client registration of one provider, as the environment gives it.
class ServiceRegistration {
public:
    ServiceRegistration(QString clientId, std::optional<QString> clientSecret, std::optional<QUrl> redirectUri,
                        bool publicPkceApproved);

    const QString &clientId() const { return _clientId; }
    const std::optional<QString> &clientSecret() const { return _clientSecret; }
    // None when the setting is absent or empty; an empty address when it did not parse.
    const std::optional<QUrl> &redirectUri() const { return _redirectUri; }
    bool publicPkceApproved() const { return _publicPkceApproved; }

    // The client id is usable in a request.
    bool ready() const;
    // Sign-in with this provider may start with this registration.
    bool readyFor(ServiceProvider provider) const;

    // Never any of the values: the secret must not reach a log or a message.
    QString toString() const;

private:
    QString _clientId;
    std::optional<QString> _clientSecret;
    std::optional<QUrl> _redirectUri;
    bool _publicPkceApproved;
};

// Read from the ZELVORA_* variables on every call, nothing cached; only
// providers whose client id is not empty get an entry.
std::map<ServiceProvider, ServiceRegistration> serviceRegistrations();

} // namespace quillon
