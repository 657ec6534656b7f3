#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quillon {

class NetworkLink;
class RemoteWakeClient;

// The power buttons of another computer of the owner: a manual wake through
// its verified route, a check of a wake under way, and the wake setup page.
// A client given by the caller is borrowed; without one the control
// acquires its own and releases it when it goes.
class RemotePowerControl : public QWidget {
    Q_OBJECT
public:
    RemotePowerControl(NetworkLink &link, QString deviceId, QString name, bool online, bool enabled,
                       bool hideTestHint, RemoteWakeClient *client = nullptr, QWidget *parent = nullptr);
    ~RemotePowerControl() override;

    // The caller's new inputs: another device or client attaches afresh.
    void setInputs(QString deviceId, QString name, bool online, bool enabled, RemoteWakeClient *client = nullptr);

    const QString &deviceId() const { return _deviceId; }
    RemoteWakeClient *client() const { return _client; }
    QString message() const { return _message; }
    bool failed() const { return _failed; }

    void wake();
    void setup();

Q_SIGNALS:
    // A full page for its host to push (the setup page).
    void pageRequested(QWidget *page);

private:
    void attach(RemoteWakeClient *given);
    void detach();
    void rebuild();
    bool isValid() const;

    QPointer<NetworkLink> _link;
    QString _deviceId;
    QString _name;
    bool _online;
    bool _enabled;
    bool _hideTestHint;
    QPointer<RemoteWakeClient> _given;
    QPointer<RemoteWakeClient> _client;
    QString _identity;
    bool _owned = false;
    QString _message;
    bool _failed = false;
    int _generation = 0;

    QPushButton *_main;
    QToolButton *_setup;
    QLabel *_hint;
    QProgressBar *_progress;
    QLabel *_messageLine;
    QLabel *_invalid;
};

} // namespace quillon
