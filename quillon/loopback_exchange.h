#pragma once

// One bounded request to a local helper service on 127.0.0.1 over the shared
// exchange: the caller's connect, head and body deadlines and byte cap, no
// proxy and no redirect. The caller keeps its service's own texts and
// decides what a reply means.

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quillon {

class Clock;

struct LoopbackLimits {
    qint64 connectMs = 0;
    qint64 headMs = 0;
    qint64 bodyMs = 0;
    qint64 bodyBytes = 0;
};

// What the owner reads when the exchange fails, in the service's words.
struct LoopbackTexts {
    QString noConnection;   // nothing connected within the connect deadline
    QString noAnswer;       // connected, no head within the head deadline
    QString noBody;         // headed, the body not whole within its deadline
    QString aborted;        // the request was taken away mid-way
    QString noLinkPrefix;   // transport failure; the toolkit's wording follows
};

struct LoopbackReply {
    enum class Outcome { headed, tooLarge, timedOut, failed };
    Outcome outcome = Outcome::failed;
    QString failure; // for timedOut and failed
    int status = 0;  // for headed
    QByteArray body; // for headed
};

QCoro::Task<LoopbackReply> loopbackExchange(Clock &clock, quint16 port, QString path, QString method,
                                            QByteArray token, std::optional<QByteArray> payload,
                                            QByteArray contentType, LoopbackLimits limits, LoopbackTexts texts);

} // namespace quillon
