/*
 * Builds the inputs for the service api tests: client registrations for four providers, and Json
 * rules that tell the scripted provider server how to answer a request. Tests collect the rules in
 * an array and hand it to setRoutes.
 */
#pragma once

#include "../service_signin/signin_rig.h"

#include "crypto.h"
#include "service_connections/api.h"

#include <QDateTime>
#include <QTimeZone>

namespace zelvora::test {

inline std::map<quillon::ServiceProvider, quillon::ServiceRegistration> apiRegistrations()
{
    using quillon::ServiceProvider;
    std::map<ServiceProvider, quillon::ServiceRegistration> all;
    for (const ServiceProvider provider :
         {ServiceProvider::google, ServiceProvider::yandex, ServiceProvider::microsoft, ServiceProvider::mailru})
        all.emplace(provider, quillon::ServiceRegistration(QStringLiteral("client-") + quillon::providerName(provider),
                                                           std::nullopt, std::nullopt, false));
    return all;
}

inline Json getRoute(const QString &path, int status, const Json &body, int delayMs = 0)
{
    Json rule = route(QStringLiteral("GET"), path, status, body);
    // The key is left out at zero, so an undelayed rule stays exactly as route() made it.
    if (delayMs > 0)
        rule["delay_ms"] = delayMs;
    return rule;
}

// The pattern is a regular expression, so rules can tell requests to one path apart by their
// query.
inline Json patternRoute(const QString &method, const QString &pattern, int status, const Json &body)
{
    Json rule = Json::object();
    rule["method"] = method.toStdString();
    rule["pattern"] = pattern.toStdString();
    rule["status"] = status;
    rule["body"] = body;
    return rule;
}

} // namespace zelvora::test
