#pragma once

// The owner's way into the service connections: the settings tile, the
// mail-and-services screen, and the page of the API-connected accounts with
// their drafts.

#include "json_types.h"
#include "service_connections/browser_page.h"
#include "service_connections/catalog.h"
#include "service_connections/configuration.h"
#include "service_connections/page_model.h"

#include <QDateTime>
#include <QFrame>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QDialog;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quillon {

class Clock;
class ConnectedServicesApi;
class ConnectionStore;
class DesktopServiceOAuth;
class NetworkLink;
class RowCardList;

// ---- the tile and the screen -----------------------------------------------------

// The settings tile: pushes a new mail-and-services screen. Without a
// sign-in callback of its own, the tile and the screen ask their host with
// openNetworkSettingsRequested.
class ServiceConnectionsLink : public QFrame {
    Q_OBJECT
public:
    ServiceConnectionsLink(NetworkLink &link, std::function<void()> openSignIn, QWidget *parent = nullptr);

    NetworkLink &link() const { return _link; }

Q_SIGNALS:
    void pageRequested(QWidget *page);
    void openNetworkSettingsRequested();

private:
    void open();

    NetworkLink &_link;
    std::function<void()> _openSignIn;
};

// The browser-connections page once the link has an owner scope, a notice
// until then. The page is made once and kept for the screen's life.
class ServiceConnectionsScreen : public QWidget {
    Q_OBJECT
public:
    ServiceConnectionsScreen(NetworkLink &link, std::function<void()> openSignIn, QWidget *parent = nullptr);

    NetworkLink &link() const { return _link; }
    BrowserServicesPage *page() const { return _page; }

Q_SIGNALS:
    void pageRequested(QWidget *page);
    void openNetworkSettingsRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build();
    void showNotice(const std::optional<QString> &refusal);

    NetworkLink &_link;
    std::function<void()> _openSignIn;
    QPointer<BrowserServicesPage> _page;
    QVBoxLayout *_column = nullptr;
    QWidget *_notice = nullptr;
    QLabel *_hint = nullptr;
};

// ---- the API connections page ------------------------------------------------------

class ServiceConnectionsPage : public QWidget {
    Q_OBJECT
public:
    using Registrations = std::map<ServiceProvider, ServiceRegistration>;
    using Action = std::function<QCoro::Task<>()>;

    ServiceConnectionsPage(std::unique_ptr<ConnectionStore> store, NetworkLink &link, Registrations registrations,
                           QWidget *parent = nullptr);
    ~ServiceConnectionsPage() override;

    bool busy() const { return _busy; }
    bool stale() const { return _stale; }
    bool signingIn() const { return _signingIn; }
    const std::optional<QString> &error() const { return _error; }
    const std::optional<QString> &notice() const { return _notice; }
    const std::vector<Json> &accounts() const { return _accounts; }
    const std::vector<Json> &drafts() const { return _drafts; }
    const ConnectionStore &store() const;

    // Every action that reads or changes data: one at a time, a second one
    // while busy is dropped; its failure ends in the error line.
    QCoro::Task<> run(Action action);
    // Shows a dialog of the page and waits for it: true when it was
    // accepted, false when refused, none when it was not shown or was taken
    // down without an answer. The dialog goes once it is answered.
    QCoro::Task<std::optional<bool>> ownDialog(QDialog *dialog);
    QCoro::Task<> refresh();
    // After an action: the page, if still shown, reads its record again and then shows `notice`.
    static QCoro::Task<> refreshNoting(QPointer<ServiceConnectionsPage> self, QString notice);
    // A draft made from the owner's fields when the action runs.
    using Payload = std::function<Json()>;
    // Keeps a draft of the account's in Zelvora: the credential for `drafting`
    // is checked and the payload stored for `acting` once the owner confirms.
    QCoro::Task<> saveDraft(QString accountId, QString drafting, QString acting, Payload payload, QString notice);

    QCoro::Task<> connect(ServiceProvider provider);
    QCoro::Task<> cancelSignIn();
    QCoro::Task<> read(Json account, QString capability);
    QCoro::Task<> disconnectAccount(Json account);
    QCoro::Task<> setAssistantAllowed(QString id, bool allowed);
    QCoro::Task<> compose(Json account);
    QCoro::Task<> composeCalendar(Json account);
    QCoro::Task<> review(Json draft);
    QCoro::Task<> checkUnknown(Json draft);
    QCoro::Task<> ownerReview(Json draft);
    QCoro::Task<> discard(Json draft);

    void dispose();

private:
    // What the page's flows hold while they wait, so that a page closed
    // meanwhile leaves them a closed store rather than a dangling one.
    struct Services {
        std::shared_ptr<ConnectionStore> store;
        std::unique_ptr<ConnectedServicesApi> api;
    };

    std::shared_ptr<DesktopServiceOAuth> createAuth() const;
    ConnectedServicesApi &api();
    bool shown() const;
    void scopeChanged();
    void redraw();
    // Starts a flow from a control; its end is reported, never dropped.
    void start(QCoro::Task<> task);
    // The lists' rows from the page's state: only what changed is redrawn.
    void showLists();
    void pressService(const QString &provider, const QString &part);
    void pressDraft(const QString &id, const QString &part);
    QDialog *dialogFrame(const QString &name, const QString &title, QVBoxLayout **column);
    qint64 now() const;

    std::shared_ptr<Services> _services;
    NetworkLink &_link;
    Registrations _registrations;
    Clock &_clock;
    std::shared_ptr<DesktopServiceOAuth> _auth;
    bool _signingIn = false;
    bool _busy = false;
    bool _stale = false;
    bool _disposed = false;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    std::vector<Json> _accounts;
    std::vector<Json> _drafts;
    QList<QPointer<QDialog>> _openDialogs;

    QScrollArea *_scroll = nullptr;
    QVBoxLayout *_body = nullptr;
    // Above the services, and between them and the drafts; made anew at each
    // redraw. The two lists stay for the page's life.
    QPointer<QWidget> _content;
    QPointer<QWidget> _middle;
    ServiceCardsModel *_servicesModel = nullptr;
    ServiceDraftsModel *_draftsModel = nullptr;
    RowCardList *_servicesView = nullptr;
    RowCardList *_draftsView = nullptr;
    QLabel *_staleText = nullptr;
};

} // namespace quillon
