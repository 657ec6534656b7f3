#pragma once

// The browser page's rules and its two lists as models over the page's
// state: the connections signed in inside the automated browser and the
// proposals that wait for the owner.

#include "json_types.h"
#include "keyed_rows_model.h"
#include "row_card.h"

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace quillon {

// ---- the page's label tables and rules ---------------------------------------------

// The provider keys in button order, with their names.
const std::vector<std::pair<QString, QString>> &browserProviders();
// The capabilities in the order of the access lists.
const QStringList &browserCapabilities();
// The label of a capability; a name outside the table stands for itself.
QString browserCapabilityLabel(const QString &capability);
// The choice after the owner switched one capability on or off: advanced
// rights bring their service's reading, uploading brings downloading, sending
// and creating bring their drafts, and each goes when what it needs goes.
QStringList chooseBrowserCapability(QStringList choice, const QString &capability, bool on);
QString browserPhaseText(const QString &phase);
QString browserProposalState(const Json &proposal);
QString browserProposalTitle(const Json &proposal);

// ---- the lists ---------------------------------------------------------------------

// One card per connection, keyed by its id: the account's address (or the
// connection's label), its phase, its rights, the assistant's switch and
// the buttons its rights allow.
class BrowserConnectionsModel : public KeyedRows<QAbstractListModel> {
    Q_OBJECT
public:
    enum Role { CardRole = Qt::UserRole + 1, TitleRole, PhaseRole, AccessRole };

    using KeyedRows::KeyedRows;

    // `locals`: the local account record of each connection (null for none),
    // in the same order.
    void setConnections(const std::vector<Json> &connections, const std::vector<Json> &locals, bool busy);

    static RowCard card(const Json &connection, const Json &local, bool busy);

protected:
    int slotOf(int column, int role) const override;
};

// One card per proposal, keyed by its id: its title, its state and the
// buttons its state allows.
class BrowserProposalsModel : public KeyedRows<QAbstractListModel> {
    Q_OBJECT
public:
    enum Role { CardRole = Qt::UserRole + 1, TitleRole, StateRole };

    using KeyedRows::KeyedRows;

    void setProposals(const std::vector<Json> &proposals, bool busy);

    static RowCard card(const Json &proposal, bool busy);

protected:
    int slotOf(int column, int role) const override;
};

} // namespace quillon
