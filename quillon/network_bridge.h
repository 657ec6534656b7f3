#pragma once

// The bridge state a link keeps beside its published fields.

#include "clock.h"
#include "network.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>

#include <memory>
#include <optional>

namespace quillon {

// The one-shot wait of a connection attempt for "ready".
class BridgeReadyWaiter : public QObject {
    Q_OBJECT
public:
    bool settled() const { return _settled; }
    const std::optional<QString> &failure() const { return _failure; }
    void complete()
    {
        if (_settled)
            return;
        _settled = true;
        Q_EMIT done();
    }
    void fail(const QString &text)
    {
        if (_settled)
            return;
        _settled = true;
        _failure = text;
        Q_EMIT done();
    }

Q_SIGNALS:
    void done();

private:
    bool _settled = false;
    std::optional<QString> _failure;
};

class NetworkLink::Bridge {
public:
    QPointer<QWebSocket> socket;
    qint64 epoch = 0;
    std::optional<qint64> lastMessage;
    std::optional<qint64> nextAttempt;
    int failures = 0;
    bool reconnecting = false;
    bool resourceProtocol = false;
    std::shared_ptr<BridgeReadyWaiter> waiter;
    // The 20 s snapshot-and-ping duty and the socket's protocol ping.
    std::unique_ptr<Timer> dutyTimer;
    std::unique_ptr<Timer> protocolPing;
    std::unique_ptr<Timer> changeTimer;
    // The incoming-files pass, while the bridge is ready.
    std::unique_ptr<Timer> filesTimer;
    // The dictation pass, while the bridge is ready.
    std::unique_ptr<Timer> dictationsTimer;

    bool questionCapability = false;
    std::optional<QString> questionScope;
    std::optional<qint64> questionCheckedAt;
    bool questionChecking = false;
};

} // namespace quillon
