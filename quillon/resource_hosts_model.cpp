/*
 * Turns the link's device records into list rows, one for each record that resourceHosts() lets
 * through. Every `changed` signal of the link runs refresh(), which rebuilds the whole set of rows
 * from the records and hands it to the base class through applyRows(). The order of the devices is
 * kept.
 */
#include "resource_hosts_model.h"

#include "json_members.h"
#include "network.h"

namespace quillon {

namespace {

QString textOf(const Json &record, const char *key)
{
    if (!record.is_object() || !record.contains(key) || !record[key].is_string())
        return {};
    return QString::fromStdString(record[key].get<std::string>());
}

} // namespace

std::vector<Json> resourceHosts(const std::vector<Json> &devices)
{
    std::vector<Json> hosts;
    for (const Json &record : devices) {
        if (!record.is_object())
            continue;
        // The flags are compared with a real JSON boolean. A missing field reads as null, which
        // fails the `trusted` test but passes the `revoked` one.
        if (textOf(record, "kind") == QLatin1String("host") && record.value("trusted", Json()) == Json(true) &&
            record.value("revoked", Json()) != Json(true))
            hosts.push_back(record);
    }
    return hosts;
}

ResourceHostsModel::ResourceHostsModel(NetworkLink &link, QObject *parent) : KeyedListModel(parent), _link(&link)
{
    connect(&link, &NetworkLink::changed, this, &ResourceHostsModel::refresh);
    refresh();
}

QHash<int, QByteArray> ResourceHostsModel::roleNames() const
{
    return {{IdRole, "id"},     {NameRole, "name"}, {ShownRole, "shown"}, {ComputerRole, "computer"},
            {OwnRole, "own"},   {OnlineRole, "online"}};
}

void ResourceHostsModel::refresh()
{
    // The link may be destroyed before the model; the rows then stay as they were.
    if (!_link)
        return;
    const QString own = _link->deviceId().value_or(QString());
    std::vector<Row> rows;
    QHash<QString, int> seen;
    for (const Json &host : resourceHosts(_link->devices())) {
        const QString id = textOf(host, "id");
        const QString name = textOf(host, "name");
        Row row;
        const int repeat = seen[id]++;
        // Keys must differ even when ids repeat or are empty: ids "a", "a", "" give "a", "a" +
        // U+001F + "1", and U+001F + "0".
        row.key = repeat == 0 && !id.isEmpty() ? id : id + QChar(0x1f) + QString::number(repeat);
        row.values["id"] = id.toStdString();
        row.values["name"] = name.toStdString();
        row.values["shown"] = (name.isEmpty() ? QStringLiteral("Устройство") : name).toStdString();
        row.values["computer"] = (name.isEmpty() ? QStringLiteral("Компьютер") : name).toStdString();
        // Without the first test, an unknown device id would match a host whose id is empty.
        row.values["own"] = !own.isEmpty() && id == own;
        row.values["online"] = host.value("online", Json()) == Json(true);
        row.source = host;
        rows.push_back(std::move(row));
    }
    applyRows(std::move(rows));
}

} // namespace quillon
