#pragma once

#include "network_devices.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quillon {

class NetworkDevicesModel;
class NetworkLink;
class RowListView;

// Runs one asynchronous action of the page that shows a panel.
using PageRun = std::function<void(std::function<QCoro::Task<>()>)>;
using PageBusy = std::function<bool()>;

// The network card, the device lists, a device's details and the dialogs of
// every device action. Every relay request goes through the run it is given.
class NetworkDevicesPanel : public QWidget {
    Q_OBJECT
public:
    NetworkDevicesPanel(NetworkLink &link, PageBusy busy, PageRun run, QWidget *parent = nullptr);

    // This computer's permissions page; without one its entries are not shown.
    using LocalAccessPage = std::function<QWidget *(NetworkLink &link)>;
    static void useLocalAccessPage(LocalAccessPage page);
    static bool hasLocalAccessPage();
    void openLocalAccess();

    void redraw();
    QDialog *editName();
    QDialog *details(const Json &record);
    QDialog *lifecycle(const Json &record, const QString &action);
    QDialog *approveDevice(const Json &record);
    QDialog *localSettings(const Json &record);

    // Test seam: the wall clock of the presence lines.
    void setNow(std::function<qint64()> now) { _now = std::move(now); }

Q_SIGNALS:
    // A page for its host to push.
    void pageRequested(QWidget *page);

protected:
    void changeEvent(QEvent *event) override;

private:
    bool isThisDevice(const Json &record) const;
    QString recordName(const Json &record) const;
    QWidget *section(const QString &name, const QString &title, bool *open);
    // A shelf's list: its cards open the details, its buttons their action.
    RowListView *shelfView(NetworkDevicesModel *model, const QString &name, QWidget *parent);
    void showShelves();
    void restyle();

    NetworkLink &_link;
    PageBusy _busy;
    PageRun _run;
    std::function<qint64()> _now;
    QVBoxLayout *_column;
    QPointer<QWidget> _content;
    QLabel *_networkIcon;
    QLabel *_networkName;
    QLabel *_networkSummary;
    QPushButton *_editName;
    NetworkDevicesModel *_known;
    NetworkDevicesModel *_banned;
    NetworkDevicesModel *_archived;
    RowListView *_bannedView;
    QLabel *_noneBanned;
    QWidget *_forgottenSection;
    bool _banOpen = false;
    bool _forgottenOpen = false;
};

// The page "Моя сеть" of a console: the panel with its own busy flag, error
// line and a refresh every 15 s.
class NetworkDevicesPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 15'000;

    explicit NetworkDevicesPage(NetworkLink &link, QWidget *parent = nullptr);

    // The console pairing card at the bottom of the page; the app gives it.
    using PairingCard = std::function<QWidget *(NetworkLink &link)>;
    static void usePairingCard(PairingCard card);

    // Runs one operation unless another runs; a failure becomes the error line.
    void run(std::function<QCoro::Task<>()> operation);
    bool busy() const { return _busy; }
    const QString &error() const { return _error; }
    NetworkDevicesPanel *panel() const { return _panel; }
    QTimer *refreshTimer() const { return _timer; }

Q_SIGNALS:
    void pageRequested(QWidget *page);

private:
    void redraw();

    NetworkLink &_link;
    bool _busy = false;
    QString _error;
    QTimer *_timer;
    QPushButton *_refresh;
    QProgressBar *_progress;
    QLabel *_errorLine;
    NetworkDevicesPanel *_panel;
};

} // namespace quillon
