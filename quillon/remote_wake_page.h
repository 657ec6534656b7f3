#pragma once

#include "json_types.h"
#include "remote_wake_settings.h"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quillon {

class NetworkLink;

// The notice after the wake switch's system configuration.
QString wakeSwitchNotice(const Json &result, bool enabled);
// The notice after the network power switch.
QString networkPowerNotice(const Json &result);
// The text of a failure: a format failure's own message, else the fallback.
QString wakeSettingsFailure(const std::exception_ptr &failure, const QString &fallback);

// One entry of the inspection page: a title and its explanation.
struct WakeInspectionEntry {
    QString title;
    QString text;
};
// The four entries that explain an inspection of this computer.
std::vector<WakeInspectionEntry> wakeInspectionEntries(const Json &inspection);

// The card of this computer's own wake and power permissions, below the
// resource settings of a desktop (never of a console). Every action notes
// the network and device it started for and applies its outcome only while
// the card is there and still shows that scope.
class LocalWakeSettings : public QFrame {
    Q_OBJECT
public:
    explicit LocalWakeSettings(NetworkLink &link, QWidget *parent = nullptr);

    bool diagnosticsSwitch() const { return _diagnosticsSwitch; }
    bool wakeSwitch() const { return _wakeSwitch; }
    bool busy() const { return _busy; }
    bool networkPower() const { return _networkPower; }
    const std::optional<QString> &notice() const { return _notice; }
    bool needsAuthorization() const { return _needsAuthorization; }
    bool mediatorSwitch() const { return _mediatorSwitch; }
    const std::optional<QString> &loadedScope() const { return _loadedScope; }
    const std::optional<QString> &error() const { return _error; }

    // The network id and device id joined by "|".
    QString scope() const;

    void load();
    // Shown again: loads afresh when the scope is not the loaded one.
    void reload();
    void changeRemote(bool value);
    void changeMediator(bool value);
    void changeNetworkPower(bool value);
    void change(bool value);
    void authorize();
    void finishPendingTest();

Q_SIGNALS:
    // A page for the panel's host to push.
    void pageRequested(QWidget *page);

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool same(const QString &scope) const;
    std::optional<QString> startChange();
    void
    runSystemChange(std::function<QCoro::Task<Json>(NetworkLink &)> work,
                    std::function<void(LocalWakeSettings &, const QString &, std::exception_ptr, const Json &)> settle);
    // The switches as access.json holds them.
    void takeSettings(const Json &settings);
    void readBack(const QString &scope);
    void redraw();

    QPointer<NetworkLink> _link;
    bool _diagnosticsSwitch = false;
    bool _wakeSwitch = false;
    bool _busy = true;
    bool _networkPower = false;
    std::optional<QString> _notice;
    bool _needsAuthorization = false;
    bool _mediatorSwitch = false;
    std::optional<QString> _loadedScope;
    std::optional<QString> _error;
    // The scope of the load or action that holds `_busy`.
    QString _busyScope;
    bool _shownOnce = false;

    QCheckBox *_wake;
    QCheckBox *_mediator;
    QPushButton *_authorize;
    QLabel *_noticeLine;
    QPushButton *_finish;
    QCheckBox *_power;
    QCheckBox *_diagnostics;
    QLabel *_errorLine;
    QPushButton *_amt;
    QPushButton *_inspect;
};

// The page that inspects this computer's wake capabilities once per press
// and explains them; it never sleeps or shuts the computer down.
class RemoteWakePage : public QWidget {
    Q_OBJECT
public:
    RemoteWakePage(QString name, WakeInspect inspect, QWidget *parent = nullptr);

    const std::optional<Json> &inspection() const { return _inspection; }
    const std::optional<QString> &error() const { return _error; }
    bool checking() const { return _checking; }

    void check();

private:
    void redraw();

    QString _name;
    WakeInspect _inspect;
    std::optional<Json> _inspection;
    std::optional<QString> _error;
    bool _checking = false;

    QPushButton *_check;
    QProgressBar *_bar;
    QLabel *_errorLine;
    QVBoxLayout *_column;
    QPointer<QWidget> _entries;
};

} // namespace quillon
