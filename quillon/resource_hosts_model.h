#pragma once

#include "keyed_list_model.h"

#include <QPointer>

#include <vector>

namespace quillon {

class NetworkLink;

// The hosts the panel lists: computers that run the assistant, trusted and
// not revoked, in the list's order.
std::vector<Json> resourceHosts(const std::vector<Json> &devices);

// The owner's host computers as the link last read them, each row a host
// known by its id: the name its row shows, the name its power pages use and
// whether it is this computer.
class ResourceHostsModel : public KeyedListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,     // the record's name, as it is
        ShownRole,    // the row's name: "Устройство" for an unnamed host
        ComputerRole, // the power pages' name: "Компьютер" for an unnamed host
        OwnRole,      // this computer's own row
        OnlineRole,
    };

    explicit ResourceHostsModel(NetworkLink &link, QObject *parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;
    void refresh();

protected:
    QByteArray displayKey() const override { return QByteArrayLiteral("shown"); }

private:
    QPointer<NetworkLink> _link;
};

} // namespace quillon
