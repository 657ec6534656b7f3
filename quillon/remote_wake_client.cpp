#include "remote_wake_client.h"

#include "errors.h"

namespace quillon {

namespace {

QString textAt(const Json &value, const char *key)
{
    if (!value.is_object() || !value.contains(key) || !value[key].is_string())
        throw FormatError(QStringLiteral("route %1 is not a text").arg(QLatin1String(key)));
    return QString::fromStdString(value[key].get<std::string>());
}

} // namespace

Json _routeJson(const WakeRoute &route)
{
    Json json = Json::object();
    json["id"] = route.id.toStdString();
    json["network"] = route.network.toStdString();
    json["target"] = route.target.toStdString();
    json["target_key"] = route.targetKey.toStdString();
    json["mediator"] = route.mediator.toStdString();
    json["mediator_key"] = route.mediatorKey.toStdString();
    json["configuration"] = route.configuration.toStdString();
    json["revision"] = route.revision.toStdString();
    json["method"] = wakeMethodName(route.method).toStdString();
    return json;
}

WakeRoute _route(const Json &value)
{
    WakeRoute route;
    route.id = textAt(value, "id");
    route.network = textAt(value, "network");
    route.target = textAt(value, "target");
    route.targetKey = textAt(value, "target_key");
    route.mediator = textAt(value, "mediator");
    route.mediatorKey = textAt(value, "mediator_key");
    route.configuration = textAt(value, "configuration");
    route.revision = textAt(value, "revision");
    const std::optional<WakeMethod> method = wakeMethodNamed(textAt(value, "method"));
    if (!method)
        throw FormatError(QStringLiteral("route method unknown"));
    route.method = *method;
    return route;
}

} // namespace quillon
