#pragma once

#include "remote_wake.h"
#include "remote_wake_client.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <set>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quillon {

class NetworkLink;

// The full page on which the owner checks and sets up remote start of
// another computer: the route check, then the attended power test. A
// client given by the caller is borrowed; without one the page acquires
// its own and releases it when it goes. While a check or test runs the
// page refuses to be left (its "leaveRefused" property).
class RemoteWakeSetupPage : public QWidget {
    Q_OBJECT
public:
    RemoteWakeSetupPage(NetworkLink &link, QString deviceId, QString name, RemoteWakeClient *client = nullptr,
                        QWidget *parent = nullptr);
    ~RemoteWakeSetupPage() override;

    bool running() const { return _running; }
    const std::set<WakeMode> &tested() const { return _tested; }
    // The modes the computer offers for a test.
    std::vector<WakeMode> offered() const;

    void check();
    void test(WakeMode mode);

private:
    bool isValid() const;
    void progress(const QString &text);
    void rebuild();
    void setRunning(bool running);

    QPointer<NetworkLink> _link;
    QString _deviceId;
    QString _name;
    QPointer<RemoteWakeClient> _client;
    bool _owned = false;
    QString _identity;
    std::optional<WakeCheckPlan> _plan;
    bool _running = false;
    QString _progressText;
    QString _failureText;
    std::set<WakeMode> _tested;
    // The route found was proven before and differs from it only by the
    // configuration digest that an update widened to "wake_lasting".
    bool _provenBeforeLasting = false;

    QLabel *_title;
    QPushButton *_check;
    QProgressBar *_bar;
    QLabel *_progressLine;
    QLabel *_failureLine;
    QLabel *_invalid;
    QVBoxLayout *_column;
    QPointer<QWidget> _steps;
};

} // namespace quillon
