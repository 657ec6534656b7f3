#pragma once

#include "json_types.h"
#include "resource_hosts_model.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <vector>

class QLabel;
class QMenu;
class QVBoxLayout;

namespace quillon {

class LocalWakeSettings;
class NetworkLink;
class RemotePowerControl;
class RowListView;
class SnackBar;

// What the power button says while no wake route is set up for the
// computer of that name (empty: unnamed), and how one comes about.
QString noWakeRouteAdvice(const QString &name);
// The outcome line of a shutdown request's result.
QString shutdownOutcome(const Json &result);

// Direct actions on the owner's host computers: power, folders and voice.
class DeviceResourcesPanel : public QWidget {
    Q_OBJECT
public:
    // Pages the panel opens for one device; a control whose page the app
    // does not provide is not shown.
    using DevicePage = std::function<QWidget *(NetworkLink &link, const QString &id, const QString &name)>;
    static void useFolderBrowser(DevicePage page);
    static void useVoiceMessage(DevicePage page);
    // This computer's own access settings card, below the hosts.
    using LocalCard = std::function<QWidget *(NetworkLink &link)>;
    static void useLocalSettings(LocalCard card);

    explicit DeviceResourcesPanel(NetworkLink &link, QWidget *parent = nullptr);
    ~DeviceResourcesPanel() override;

    void redraw();
    // "on" wakes the host through its configured route, "off" sends the
    // shutdown request, "settings" opens the wake setup page; results show
    // in a snack bar over the window, so the rows stay where they are. On this computer's own row "off" asks first and shuts it
    // down through the local path, "settings" brings the local wake settings
    // into view, and "on" only says why it is not offered.
    void power(const QString &id, const QString &value, const QString &name = QString());
    void showLocalWakeSettings();
    // The remote power control of each other computer, by its identity key.
    RemotePowerControl *powerControl(const QString &deviceId) const;
    // The snack bar's message while one is shown, else empty.
    QString notice() const;

Q_SIGNALS:
    // A page for its host to push.
    void pageRequested(QWidget *page);

private:
    void show(const QString &text);
    // Opens the power menu of the host at `index` below `where`.
    void openPowerMenu(const QModelIndex &index, const QRect &where);
    void openPage(const QModelIndex &index, const QString &area);
    // Puts another computer's power control under its row.
    void placePowerControls();

    NetworkLink &_link;
    QVBoxLayout *_column;
    QPointer<QWidget> _content;
    QPointer<SnackBar> _notice;
    ResourceHostsModel *_hosts;
    RowListView *_hostsView;
    QPointer<QMenu> _powerMenu;
    std::map<QString, QPointer<RemotePowerControl>> _powerControls;
    QPointer<QWidget> _localCard;
    QPointer<LocalWakeSettings> _wakeCard;
};

} // namespace quillon
