#pragma once

// The loopback endpoint the service-tools program calls once per tool call:
// one request line in, one reply line out, one call per connection.

#include "connection_places.h"
#include "json_types.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class QTcpServer;

namespace quillon {

class Clock;

inline constexpr qint64 kServiceRequestBytes = 102'400;
inline constexpr qint64 kServiceReplyBytes = 131'072;
inline constexpr int kServiceConnections = 4;
inline constexpr qint64 kServiceReadMs = 5'000;
inline constexpr qint64 kServiceDispatchMs = 50'000;

// 32 secure random bytes as 64 lowercase hex digits.
QString serviceToolNonce();

// The call object of what a connection sent: one line of strict JSON ending
// in its only newline; a FormatError with its sentence otherwise.
Json serviceToolCallLine(const QByteArray &bytes);

using ServiceToolDispatch = std::function<QCoro::Task<Json>(Json call)>;
// Whether a call carries the lease of the current session: only such a call
// keeps its connection's place while it runs.
using ServiceToolLeaseCheck = std::function<bool(const Json &call)>;

class ServiceToolEndpoint : public QObject {
    Q_OBJECT
public:
    // The places are few and any local program can connect: a newcomer takes
    // the place of the oldest connection that has not yet sent a whole line
    // with a valid lease. Without a lease check, any whole line keeps its place.
    ServiceToolEndpoint(ServiceToolDispatch dispatch, ServiceToolLeaseCheck leaseShown, Clock &clock,
                        QObject *parent = nullptr);
    ServiceToolEndpoint(ServiceToolDispatch dispatch, Clock &clock, QObject *parent = nullptr);
    ~ServiceToolEndpoint() override;

    // "tcp:127.0.0.1:<port>"; listens from the first call on.
    QCoro::Task<QString> start();
    // For good: open connections are cut without a reply.
    QCoro::Task<> close();

    bool isClosed() const { return _closed; }
    const QString &address() const { return _address; }
    int openConnections() const { return _places.size(); }

private:
    class Exchange;
    friend class Exchange;

    void accept();
    void finished(Exchange *exchange);
    bool leaseShown(const Json &call) const;

    ServiceToolDispatch _dispatch;
    ServiceToolLeaseCheck _leaseShown;
    Clock &_clock;
    QTcpServer *_server = nullptr;
    QString _address;
    bool _closed = false;
    ConnectionPlaces<Exchange> _places{kServiceConnections};
};

} // namespace quillon
