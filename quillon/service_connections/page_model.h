#pragma once

// The API connections page's rules and its two lists as models over the
// page's state: a card per service with its accounts, and the drafts with
// their results.

#include "json_types.h"
#include "keyed_rows_model.h"
#include "row_card.h"
#include "service_connections/catalog.h"
#include "service_connections/configuration.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

namespace quillon {

// ---- owner-facing rules of the page --------------------------------------------

// "Читать почту", ...; "Неизвестная возможность" for anything else.
QString capabilityLabel(const QString &capability);
// "Кому", ...; a key outside the table stands for itself.
QString draftFieldLabel(const QString &key);
// The local time as "05.03.2026 09:07".
QString eventMomentLabel(const QDateTime &moment);
// The chosen rights after the owner ticked or unticked one: sending needs
// drafting, so the two always go together.
QStringList toggledCapabilities(QStringList chosen, const QString &capability, bool on);
// The line under a provider's title while it has no accounts.
QString serviceStatusLine(const ServiceDefinition &definition, const ServiceRegistration *registration);
bool serviceCanConnect(const ServiceDefinition &definition, const ServiceRegistration *registration);
// "Аккаунт подключён на этом устройстве" or the expired line.
QString accountAccessLine(const Json &account, qint64 nowMillis);

// The state line of a draft card and its buttons, in order.
enum class DraftButton { review, discardDraft, checkUnknown, ownerReview, discardResult };
struct DraftCardView {
    QString stateLine;
    std::vector<DraftButton> buttons;
};
DraftCardView draftCardView(const QString &state);
QString draftButtonText(DraftButton button);
// The name of the button's part on a draft's card.
QString draftButtonName(DraftButton button);
// "Аккаунт: <label>", then each payload entry as "<label>: <value>".
QString reviewText(const QString &accountLabel, const Json &payload);

// ---- the lists ---------------------------------------------------------------------

// One card per service of the catalog, in its order and keyed by its id:
// its title and subtitle, its status while it has no account, a block per
// account of the service and the button that connects one. The parts of an
// account's block are named after the account: "<id>/serviceAccess",
// "<id>/serviceComposeMail", "<id>/serviceAssistant" ...
class ServiceCardsModel : public KeyedRows<QAbstractListModel> {
    Q_OBJECT
public:
    using Registrations = std::map<ServiceProvider, ServiceRegistration>;
    enum Role { CardRole = Qt::UserRole + 1, TitleRole, StatusRole, AccountsRole };

    using KeyedRows::KeyedRows;

    void setServices(const std::vector<Json> &accounts, const Registrations &registrations, qint64 nowMillis, bool busy);

    static RowCard card(const ServiceDefinition &definition, const std::vector<const Json *> &accounts,
                        const ServiceRegistration *registration, qint64 nowMillis, bool busy);
    // The name of a part of an account's block.
    static QString accountPart(const QString &accountId, const QString &part);

protected:
    int slotOf(int column, int role) const override;
};

// One card per draft, keyed by its id: what it is, its state and the buttons
// the state allows (named by draftButtonName).
class ServiceDraftsModel : public KeyedRows<QAbstractListModel> {
    Q_OBJECT
public:
    enum Role { CardRole = Qt::UserRole + 1, StateRole, ButtonsRole };

    using KeyedRows::KeyedRows;

    void setDrafts(const std::vector<Json> &drafts, bool busy);

    static RowCard card(const Json &draft, bool busy);

protected:
    int slotOf(int column, int role) const override;
};

} // namespace quillon
