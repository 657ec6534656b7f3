#include "loopback_exchange.h"

#include "clock.h"
#include "http_exchange.h"
#include "toolkit_errors.h"

#include <QUrl>

namespace quillon {

QCoro::Task<LoopbackReply> loopbackExchange(Clock &clock, quint16 port, QString path, QString method,
                                            QByteArray token, std::optional<QByteArray> payload,
                                            QByteArray contentType, LoopbackLimits limits, LoopbackTexts texts)
{
    // The path follows the port directly, so it must bring its own leading slash and already be
    // percent-encoded; strict parsing doesn't repair a malformed address.
    const QString address = QStringLiteral("http://127.0.0.1:") + QString::number(port) + path;
    HttpRequest request;
    request.method = method.toLatin1();
    request.url = QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    // Without a body nothing is written, and no content type is made up.
    if (payload)
        request.headers.emplace_back("Content-Type", contentType);
    request.body = std::move(payload);
    // Overrides any application-wide proxy, so the token goes straight to the local service.
    request.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    request.readBufferBytes = 64 * 1024;
    HttpLimits bounds;
    bounds.connectMs = limits.connectMs;
    bounds.headMs = limits.headMs;
    bounds.bodyMs = limits.bodyMs;
    bounds.bodyBytes = limits.bodyBytes;
    QCoro::Task<HttpReply> exchange = httpExchange(clock, std::move(request), bounds);
    HttpReply reply = co_await std::move(exchange);

    LoopbackReply result;
    switch (reply.outcome) {
    case HttpReply::Outcome::replied:
        // Any status counts as headed, 500 as much as 200; judging it is left to the caller.
        result.outcome = LoopbackReply::Outcome::headed;
        result.status = reply.status;
        result.body = std::move(reply.body);
        break;
    case HttpReply::Outcome::tooLarge:
        result.outcome = LoopbackReply::Outcome::tooLarge;
        break;
    case HttpReply::Outcome::timedOut:
        result.outcome = LoopbackReply::Outcome::timedOut;
        // The stage picks the text: a timeout while connecting gives noConnection, one during the
        // body noBody, and otherwise noAnswer.
        result.failure = reply.stage == HttpStage::body      ? texts.noBody
                         : reply.stage == HttpStage::connect ? texts.noConnection
                                                             : texts.noAnswer;
        break;
    case HttpReply::Outcome::broken:
    case HttpReply::Outcome::failed:
        // The outcome isn't set here or below, because a LoopbackReply starts out as failed.
        result.failure = texts.noLinkPrefix + networkErrorWording(reply.error);
        break;
    case HttpReply::Outcome::unanswered:
        result.failure = texts.noLinkPrefix + unansweredWording();
        break;
    case HttpReply::Outcome::aborted:
        result.failure = texts.aborted;
        break;
    }
    co_return result;
}

} // namespace quillon
