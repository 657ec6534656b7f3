#pragma once

#include "keyed_list_model.h"

#include <QPointer>

#include <functional>

namespace quillon {

class NetworkLink;

// One shelf of the network's device list as the link last read it: the
// known devices, the blocked ones or the archived ones, each row a device
// known by its id with the lines its card shows.
class NetworkDevicesModel : public KeyedListModel {
    Q_OBJECT
public:
    enum Shelf { Known, Blocked, Archived };
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,     // the name, " · это устройство" after this device's
        PresenceRole, // the presence line
        ActiveRole,   // the presence is drawn in the accent colour
        PlatformRole, // "Linux · Личное"
        CodeRole,     // "№ DEV1"
        IconRole,     // "phone" or "computer"
        ActionRole,   // the button under the card: "unblock", "restore" or none
        ActionEnabledRole,
    };

    // `now`: the wall clock of the presence lines, in Unix milliseconds.
    NetworkDevicesModel(NetworkLink &link, Shelf shelf, std::function<qint64()> now, QObject *parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;

    // Reads the link's list again; rows that draw the same stay silent.
    void refresh();
    // The cards' buttons are pressable while no action of the page runs.
    void setActionsEnabled(bool enabled);

protected:
    QByteArray displayKey() const override { return QByteArrayLiteral("name"); }

private:
    QPointer<NetworkLink> _link;
    Shelf _shelf;
    std::function<qint64()> _now;
    bool _actionsEnabled = true;
};

} // namespace quillon
