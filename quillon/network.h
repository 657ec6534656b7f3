#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

class BrennikController;

// The relay base address: BRENNIK_RELAY_URL when set (an empty value
// included), else the built-in address.
QUrl relayBaseAddress();

// The device's session with the relay server. A new link is signed out,
// untrusted, with no bridge channel, and contacts nothing until restore.
class NetworkLink : public QObject {
    Q_OBJECT
public:
    NetworkLink(BrennikController &controller, const QUrl &relayBase, bool controlOnly = false,
                QObject *parent = nullptr);
    ~NetworkLink() override;

    QCoro::Task<> restore();
    void dispose();

    BrennikController &controller() const { return _controller; }
    bool controlOnly() const { return _controlOnly; }
    bool signedIn() const { return _signedIn; }
    bool trusted() const { return _trusted; }
    bool bridgeReady() const { return _bridgeReady; }
    // The profile's relay-enabled preference.
    bool connectionWanted() const { return _connectionWanted; }
    // The console job being handled on this host, none when idle.
    const std::optional<QString> &activeJob() const { return _activeJob; }
    const QString &connectionStatus() const { return _connectionStatus; }
    const QString &statusDetail() const { return _statusDetail; }
    void setStatusDetail(const QString &detail);
    QString serverBase() const { return _relayBase.toString(); }
    bool disposed() const { return _disposed; }

Q_SIGNALS:
    void changed();

private:
    BrennikController &_controller;
    QUrl _relayBase;
    bool _controlOnly;
    bool _signedIn = false;
    bool _trusted = false;
    bool _bridgeReady = false;
    bool _connectionWanted = true;
    std::optional<QString> _activeJob;
    QString _connectionStatus;
    QString _statusDetail;
    bool _disposed = false;
};

} // namespace quillon

#include <QWidget>

namespace quillon {

// The network and settings page; in the console form the console's own page.
class NetworkPage : public QWidget {
    Q_OBJECT
public:
    NetworkPage(NetworkLink &link, bool consoleOwn, int initialSection, QWidget *parent = nullptr);
    NetworkLink &link() const { return _link; }
    bool consoleOwn() const { return _consoleOwn; }
    int initialSection() const { return _initialSection; }
    void dispose();

private:
    NetworkLink &_link;
    bool _consoleOwn;
    int _initialSection;
};

} // namespace quillon
