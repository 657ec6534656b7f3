#pragma once

// One GET of the update service, read chunk by chunk: no redirects, no
// headers of our own, a time-out for opening, for the head and for each
// pause in the body. The request is closed with force when the fetch ends.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace quillon {

class Clock;
class HttpExchange;

struct UpdateFetchLimits {
    qint64 openMs = 15'000;
    qint64 headMs = 20'000;
    qint64 idleMs = 20'000;
};

class UpdateFetch : public QObject {
    Q_OBJECT
public:
    // unreachableText: the owner's sentence for a request that got no reply.
    UpdateFetch(Clock &clock, const QUrl &url, UpdateFetchLimits limits, QString unreachableText);
    ~UpdateFetch() override;

    // The HTTP status, once the head has arrived.
    QCoro::Task<int> status();
    // The next piece of the body; none at its end.
    QCoro::Task<std::optional<QByteArray>> next();
    void close();

Q_SIGNALS:
    void stirred();

private:
    void failWith(const QString &text);
    // After each wait of a read: the fetch gone, or ended with its failure.
    static void throwIfClosed(const UpdateFetch *self);
    void ended();

    QString _unreachable;
    std::unique_ptr<HttpExchange> _exchange;
    bool _ended = false;
    std::exception_ptr _failure;
};

} // namespace quillon
