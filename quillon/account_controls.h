#pragma once

#include "json_types.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace quillon {

class BrennikController;
class NetworkLink;
class Timer;

// A command state that blocks new account actions until it is resolved.
bool accountCommandPending(const std::optional<QString> &state);
// The body posted to /api/commands, keys in the relay's order.
Json accountCommandBody(const QString &commandId, const QString &hostId, const QString &action,
                        const std::optional<QString> &creditId, const QString &identity);
// The trusted, not revoked hosts of the link's device list.
std::vector<Json> accountHosts(const std::vector<Json> &devices);
// The host chosen when none is: the first online one, else the first.
std::optional<QString> defaultAccountHost(const std::vector<Json> &hosts);
// The text of a reset attempt's outcome.
QString resetOutcomeText(const QString &outcome);

// "Аккаунт Codex": the engine account of a host. Local mode acts on this
// computer's controller; remote mode posts signed account commands for a
// host of the network, journalled in "account-command.json" before they go
// out and never sent twice.
class AccountControls : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kRefreshMs = 3'000;
    static const QString kJournalFile;

    // Asks the owner; true for the confirming button.
    using Confirm = std::function<QCoro::Task<bool>(QString title, QString text, QString confirm)>;

    AccountControls(NetworkLink &link, Confirm confirm = {}, QWidget *parent = nullptr);
    AccountControls(BrennikController &controller, Confirm confirm = {}, QWidget *parent = nullptr);
    ~AccountControls() override;

    bool remote() const { return _link != nullptr; }
    const std::optional<QString> &selectedHost() const { return _selected; }
    void selectHost(const QString &hostId);
    const std::optional<QString> &errorText() const { return _error; }
    const std::optional<QString> &commandState() const { return _commandState; }
    const Json &hostView() const { return _hostView; }
    bool busy() const { return _busy; }
    bool pending() const { return accountCommandPending(_commandState); }
    QString journal() const;
    void save(const Json &journal) const;

    QCoro::Task<> refresh();
    // "Проверить": the refresh, then what it found, beside the button.
    QCoro::Task<> check();
    QCoro::Task<> act(QString action, std::optional<QString> creditId = std::nullopt);
    // Opens the engine's sign-in for the owner: the controller's browser
    // address, else the platform's separate device-login session.
    QCoro::Task<> openLogin();
    static const QString kBrowserChannel;
    void redraw();

private:
    void build();
    Json accountView() const;
    bool controlsAvailable() const;
    bool hostReady() const;
    std::optional<QString> resetCredit() const;
    std::optional<QString> deviceCode() const;
    qint64 nowMillis() const;
    QString checkedNote() const;
    QCoro::Task<> refreshRemote();
    QCoro::Task<> refreshLocal();
    QCoro::Task<> actRemote(QString action, std::optional<QString> creditId, QString identity, QString host);

    QPointer<NetworkLink> _link;
    QPointer<BrennikController> _controller;
    Confirm _confirm;
    std::optional<QString> _selected;
    std::optional<QString> _error;
    std::optional<QString> _commandState;
    std::optional<QString> _checkNote;
    Json _hostView = Json::object();
    bool _busy = false;
    std::unique_ptr<Timer> _timer;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QComboBox *_hosts = nullptr;
    QLabel *_accountLine = nullptr;
    QLabel *_noControls = nullptr;
    QLabel *_notReady = nullptr;
    QLabel *_confirmation = nullptr;
    QLabel *_code = nullptr;
    QWidget *_browserLogin = nullptr;
    QPushButton *_openBrowser = nullptr;
    QWidget *_codeBlock = nullptr;
    QPushButton *_openCode = nullptr;
    QPushButton *_copyCode = nullptr;
    QLabel *_resetLine = nullptr;
    QLabel *_resetUnknown = nullptr;
    QLabel *_outcome = nullptr;
    QPushButton *_reset = nullptr;
    QLabel *_errorLine = nullptr;
    QLabel *_pendingLine = nullptr;
    QPushButton *_switch = nullptr;
    QPushButton *_use = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_check = nullptr;
    QLabel *_checked = nullptr;
};

} // namespace quillon
