#pragma once

#include "desktop_onboarding_page.h"
#include "local_resource_settings.h"
#include "network.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quillon {

class BrennikController;

// Signed in, trusted and the bridge channel ready.
bool deviceReady(const NetworkLink &link);
QString deviceSetupStatusText(bool signedIn, bool trusted, bool bridgeReady);

// What the wizard shows for its step index and the device's readiness.
enum class DeviceSetupView { Account, Permissions, Engine };
DeviceSetupView deviceSetupView(int step, bool ready);
// The title bar of the account and permissions views.
QString deviceSetupTitle(int step);

// The three steps of a new assistant computer: the owner's network, what
// this computer offers the other devices, and the engine with its account.
class DesktopDeviceSetup : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;

    static const QString kDeviceCheck;
    static const QString kRestoreFailed;

    // openAccount: opens the account page above the wizard and completes
    // once the owner has closed it.
    DesktopDeviceSetup(NetworkLink &link, Action onFinish, Action openAccount, QWidget *parent = nullptr);
    ~DesktopDeviceSetup() override;

    NetworkLink *link() const { return _link; }
    int step() const { return _step; }
    void setStep(int step);
    bool busy() const { return _busy; }
    const std::optional<QString> &errorText() const { return _error; }
    DeviceSetupView view() const;
    QString title() const;
    DesktopActivation *activation() const { return _activation; }
    LocalResourceSettings *permissions() const { return _permissions; }

    // Both account buttons.
    QCoro::Task<> account();
    // The activation screen's completion.
    QCoro::Task<> finishEngineStep();
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildAccount();
    QWidget *buildPermissions();

    QPointer<NetworkLink> _link;
    Action _onFinish;
    Action _openAccount;
    int _step = 0;
    bool _busy = false;
    bool _restoreStarted = false;
    std::optional<QString> _error;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QLabel *_title = nullptr;
    QToolButton *_back = nullptr;
    QStackedWidget *_content = nullptr;
    QWidget *_accountPage = nullptr;
    QWidget *_permissionsPage = nullptr;
    QLabel *_statusIcon = nullptr;
    QLabel *_statusText = nullptr;
    QPushButton *_signIn = nullptr;
    QPushButton *_toPermissions = nullptr;
    QPushButton *_accountDetails = nullptr;
    QLabel *_errorLine = nullptr;
    QPointer<LocalResourceSettings> _permissions;
    QPointer<DesktopActivation> _activation;
};

// The first activation of an assistant computer: the wizard over a network
// link of the session's own, then the home screen on that same link.
class DesktopSetupSession : public QWidget {
    Q_OBJECT
public:
    using Activated = std::function<QCoro::Task<>(NetworkLink *)>;
    using HomeBuilder = std::function<QWidget *(NetworkLink &)>;

    DesktopSetupSession(BrennikController &controller, Activated onActivated, HomeBuilder homeBuilder,
                        QWidget *parent = nullptr);
    ~DesktopSetupSession() override;

    // Made on first use.
    NetworkLink &network();
    bool handedOver() const { return _handedOver; }
    DesktopDeviceSetup *wizard() const { return _wizard; }
    QWidget *home() const { return _home; }
    // The account page while it is open.
    QWidget *accountPage() const { return _accountPage; }

    QCoro::Task<> finish();
    QCoro::Task<> openAccount();

private:
    BrennikController &_controller;
    Activated _onActivated;
    HomeBuilder _homeBuilder;
    QPointer<NetworkLink> _network;
    bool _handedOver = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QStackedWidget *_navigator = nullptr;
    QPointer<DesktopDeviceSetup> _wizard;
    QPointer<QWidget> _accountPage;
    QPointer<QWidget> _home;
};

} // namespace quillon
