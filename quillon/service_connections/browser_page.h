#pragma once

// The owner's page of the accounts signed in inside the automated browser:
// connecting and signing in, reading, composing drafts and confirming the
// proposals that wait for the owner.

#include "json_types.h"
#include "service_connections/browser_page_model.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QDialog;
class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class BrowserServices;
class RowCardList;
class Clock;
class NetworkLink;

// ---- the page ------------------------------------------------------------------

class BrowserServicesPage : public QWidget {
    Q_OBJECT
public:
    // Makes the page of the other connections; the widget is its context.
    using Builder = std::function<QWidget *(QWidget *context)>;
    using Action = std::function<QCoro::Task<>()>;
    // Makes a dialog parented to the given window; it closes accepted or rejected.
    using DialogBuilder = std::function<QDialog *(QWidget *parent)>;

    BrowserServicesPage(std::shared_ptr<BrowserServices> services, NetworkLink &link, Builder otherConnections,
                        QWidget *parent = nullptr);
    ~BrowserServicesPage() override;

    const std::shared_ptr<BrowserServices> &services() const { return _services; }
    NetworkLink &link() const { return _link; }
    bool busy() const { return _busy; }
    bool stale() const { return _stale; }
    bool closed() const { return _closed; }
    qint64 generation() const { return _generation; }
    const std::optional<QString> &error() const { return _error; }
    const std::optional<QString> &notice() const { return _notice; }
    const std::optional<QString> &pendingConnection() const { return _pending; }
    const std::optional<QString> &attempt() const { return _attempt; }
    const QString &signInResource() const { return _signInResource; }
    const std::optional<QString> &activeConnection() const { return _active; }
    const std::vector<Json> &connections() const { return _connections; }
    const Json &localAccounts() const { return _accounts; }
    const std::vector<Json> &proposals() const { return _proposals; }
    int openDialogs() const { return int(_dialogs.size()); }

    // One action at a time under the busy flag; its failure becomes the error
    // line unless a stop, an account change or closing came first. Never fails.
    QCoro::Task<> run(Action action);
    QCoro::Task<> refresh();
    // true when the dialog was accepted, false when refused, none when it was
    // not shown or was taken down by an account change.
    QCoro::Task<std::optional<bool>> dialog(DialogBuilder builder);
    void scopeChanged();

    static QString resourceTitle(const QString &resource);
    static QString primaryResource(const Json &connection);
    static QString eventMoment(const QString &text);
    static QString eventMoment(const QDateTime &moment);

    // Connecting and signing in.
    QCoro::Task<> connectProvider(QString provider, QString name);
    QCoro::Task<> startLogin(QString connection, std::optional<QString> resource = std::nullopt);
    QCoro::Task<> finishLogin();
    QCoro::Task<> bindAccount(QString connection, QString resource);
    QCoro::Task<> checkAccount(Json connection);
    QCoro::Task<> changeAccess(Json connection);
    QCoro::Task<> setAssistant(QString connection, bool allowed);
    QCoro::Task<> disconnectAccount(QString connection);
    QCoro::Task<> stop(QString connection);

    // Reading.
    QCoro::Task<> readMail(QString connection, std::optional<QString> query = std::nullopt);
    QCoro::Task<> searchMail(QString connection);
    QCoro::Task<> readResource(QString connection, QString resource);

    // Composing.
    QCoro::Task<> compose(QString connection);
    QCoro::Task<> composeEvent(QString connection);

    // Proposals.
    QCoro::Task<> review(Json proposal);
    QCoro::Task<> checkProposal(Json proposal, bool reconcile);
    QCoro::Task<> reviewUnknown(Json proposal);
    QCoro::Task<> removeProposal(Json proposal);

Q_SIGNALS:
    void pageRequested(QWidget *page);

private:
    friend struct BrowserPageAccess;

    Clock &clock() const;
    // Starts a flow from a control; its end is reported, never dropped.
    void start(QCoro::Task<> task);
    void startRun(Action action);
    void redraw();
    // The lists' rows from the page's state: only what changed is redrawn.
    void showLists();
    void pressConnection(const QString &id, const QString &part);
    void pressProposal(const QString &id, const QString &part);
    QWidget *signInCard(QWidget *parent);
    void openAdvanced(const Json &connection, const QString &resource);
    void openOtherConnections();
    void removeDialogs();
    QCoro::Task<> readMailPage(QString connection, std::optional<QString> query);
    QCoro::Task<> takeOwnerLease(QString connection);
    QCoro::Task<std::optional<bool>> pickMoment(std::shared_ptr<QDateTime> moment, std::shared_ptr<QString> timeError);
    QCoro::Task<> pickInto(std::shared_ptr<QDateTime> moment, std::shared_ptr<QString> timeError,
                           std::shared_ptr<std::function<void()>> update);

    std::shared_ptr<BrowserServices> _services;
    NetworkLink &_link;
    Builder _otherConnections;

    bool _busy = false;
    bool _stale = false;
    // The browser host answered the last listing: only then can a new
    // connection be signed in through it.
    bool _hostAnswered = false;
    bool _closed = false;
    qint64 _generation = 0;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    std::optional<QString> _pending;
    std::optional<QString> _attempt;
    QString _signInResource = QStringLiteral("mail");
    std::optional<QString> _active;
    std::vector<Json> _connections;
    Json _accounts = Json::object();
    std::vector<Json> _proposals;
    QList<QPointer<QDialog>> _dialogs;

    QToolButton *_refresh = nullptr;
    QLabel *_staleText = nullptr;
    QScrollArea *_scroll = nullptr;
    QVBoxLayout *_body = nullptr;
    // Above the connections, and between them and the proposals; made anew
    // at each redraw. The two lists stay for the page's life.
    QPointer<QWidget> _content;
    QPointer<QWidget> _middle;
    BrowserConnectionsModel *_connectionsModel = nullptr;
    BrowserProposalsModel *_proposalsModel = nullptr;
    RowCardList *_connectionsView = nullptr;
    RowCardList *_proposalsView = nullptr;
};

} // namespace quillon
