/*
 * Turns the link's device records into the rows of one shelf. A refresh runs at construction, on
 * the link's changed signal, when the actions are switched on or off, and whenever a caller asks;
 * it builds the whole row set anew and hands it to applyRows(). Each row carries a key, the
 * display values under the names of roleNames(), and the record it came from.
 */
#include "network_devices_model.h"

#include "json_members.h"
#include "network.h"
#include "network_devices.h"

namespace quillon {

namespace {

std::string utf8(const QString &text) { return text.toStdString(); }

bool onShelf(const Json &record, NetworkDevicesModel::Shelf shelf)
{
    switch (shelf) {
    case NetworkDevicesModel::Known:
        return isKnownDevice(record);
    case NetworkDevicesModel::Blocked:
        return deviceBlocked(record);
    case NetworkDevicesModel::Archived:
        return isArchivedDevice(record);
    }
    return false;
}

} // namespace

NetworkDevicesModel::NetworkDevicesModel(NetworkLink &link, Shelf shelf, std::function<qint64()> now, QObject *parent)
    : KeyedListModel(parent), _link(&link), _shelf(shelf), _now(std::move(now))
{
    connect(&link, &NetworkLink::changed, this, &NetworkDevicesModel::refresh);
    refresh();
}

QHash<int, QByteArray> NetworkDevicesModel::roleNames() const
{
    return {{IdRole, "id"},           {NameRole, "name"},         {PresenceRole, "presence"},
            {ActiveRole, "active"},   {PlatformRole, "platform"}, {CodeRole, "code"},
            {IconRole, "icon"},       {ActionRole, "action"},     {ActionEnabledRole, "action_enabled"}};
}

void NetworkDevicesModel::refresh()
{
    // With the link gone the rows stay as they were.
    if (!_link)
        return;
    const QString own = _link->deviceId().value_or(QString());
    const qint64 now = _now ? _now() : 0;
    std::vector<Row> rows;
    QHash<QString, int> seen;
    for (const Json &record : _link->devices()) {
        if (!record.is_object() || !onShelf(record, _shelf))
            continue;
        const QString id = jsonQString(record, "id").value_or(QString());
        QString name = jsonQString(record, "name").value_or(QString());
        if (name.isEmpty())
            name = QStringLiteral("Устройство");
        // Without the first test a record that has no id would match an own id not yet known, as
        // both read as empty here.
        if (!own.isEmpty() && id == own)
            name += QStringLiteral(" · это устройство");
        const QString rule = deviceIcon(record);
        QString action;
        // Known devices get no button, and an archived one gets it just when it is forgotten.
        if (_shelf == Blocked)
            action = QStringLiteral("unblock");
        else if (_shelf == Archived && deviceForgotten(record))
            action = QStringLiteral("restore");
        Row row;
        // A second record of one id (or a second without one) is a card of its own.
        const int repeat = seen[id]++;
        row.key = repeat == 0 && !id.isEmpty() ? id : id + QChar(0x1f) + QString::number(repeat);
        row.values = Json::object();
        row.values["id"] = utf8(id);
        row.values["name"] = utf8(name);
        row.values["presence"] = utf8(devicePresence(record, now));
        row.values["active"] = devicePresenceActive(record);
        row.values["platform"] = utf8(devicePlatform(record) + QStringLiteral(" · ")
                                      + (deviceIsShared(record) ? QStringLiteral("Совместное") : QStringLiteral("Личное")));
        row.values["code"] = utf8(QStringLiteral("№ ") + deviceCode(record));
        row.values["icon"] = rule == QLatin1String("phone") || rule == QLatin1String("tablet") ? "phone" : "computer";
        // A row without an action carries neither value, and the delegate draws no button for an
        // empty action.
        if (!action.isEmpty()) {
            row.values["action"] = utf8(action);
            row.values["action_enabled"] = _actionsEnabled;
        }
        // The panel's dialogs read this record, not the display values.
        row.source = record;
        rows.push_back(std::move(row));
    }
    applyRows(std::move(rows));
}

void NetworkDevicesModel::setActionsEnabled(bool enabled)
{
    if (enabled == _actionsEnabled)
        return;
    // refresh() copies the flag into the rows, so it is set first.
    _actionsEnabled = enabled;
    refresh();
}

} // namespace quillon
