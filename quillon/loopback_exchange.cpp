#include "loopback_exchange.h"

#include "async.h"
#include "clock.h"
#include "toolkit_errors.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace quillon {

namespace {

constexpr qint64 kLoopbackReadBufferBytes = 64 * 1024;

// Connection failures, time-outs and broken transfers, apart from the
// replies of HTTP statuses, which Qt also reports as errors.
bool loopbackTransportFailed(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return (code >= 1 && code <= 99) || error == QNetworkReply::ProtocolFailure;
}

struct LoopbackState {
    QByteArray body;
    bool connected = false;
    bool headed = false;
    bool tooLarge = false;
    std::optional<QString> timedOut;
};

} // namespace

QCoro::Task<LoopbackReply> loopbackExchange(Clock &clock, quint16 port, QString path, QString method,
                                            QByteArray token, std::optional<QByteArray> payload,
                                            QByteArray contentType, LoopbackLimits limits, LoopbackTexts texts)
{
    const QString address = QStringLiteral("http://127.0.0.1:") + QString::number(port) + path;
    QNetworkRequest http(QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode));
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    http.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    http.setRawHeader("Authorization", "Bearer " + token);
    if (payload)
        http.setRawHeader("Content-Type", contentType);

    auto client = std::make_unique<QNetworkAccessManager>();
    client->setProxy(QNetworkProxy::NoProxy);
    // Without a body nothing is written, and no content type is made up.
    QPointer<QNetworkReply> reply = payload ? client->sendCustomRequest(http, method.toLatin1(), *payload)
                                            : client->sendCustomRequest(http, method.toLatin1());
    reply->setReadBufferSize(kLoopbackReadBufferBytes);
    auto exchange = std::make_shared<LoopbackState>();
    std::unique_ptr<Timer> timer = clock.createTimer();
    QNetworkReply *raw = reply.data();
    Timer *clockTimer = timer.get();

    const auto connected = [exchange, clockTimer, headMs = limits.headMs] {
        if (exchange->connected)
            return;
        exchange->connected = true;
        clockTimer->stop();
        clockTimer->start(headMs, false);
    };
    const auto drain = [exchange, raw, bodyBytes = limits.bodyBytes] {
        if (exchange->tooLarge)
            return;
        while (raw->bytesAvailable() > 0) {
            exchange->body += raw->read(kLoopbackReadBufferBytes);
            if (exchange->body.size() > bodyBytes) {
                exchange->tooLarge = true;
                exchange->body.clear();
                raw->abort();
                return;
            }
        }
    };
    QObject::connect(raw, &QNetworkReply::uploadProgress, raw, [connected](qint64 sent, qint64) {
        if (sent > 0)
            connected();
    });
    QObject::connect(raw, &QNetworkReply::requestSent, raw, connected);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw,
                     [exchange, raw, clockTimer, connected, bodyMs = limits.bodyMs] {
                         if (exchange->headed || !raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                             return;
                         connected();
                         exchange->headed = true;
                         clockTimer->stop();
                         clockTimer->start(bodyMs, false);
                     });
    QObject::connect(raw, &QIODevice::readyRead, raw, drain);
    QObject::connect(clockTimer, &Timer::timeout, raw, [exchange, raw, texts] {
        exchange->timedOut = exchange->headed      ? texts.noBody
                             : exchange->connected ? texts.noAnswer
                                                   : texts.noConnection;
        raw->abort();
    });
    timer->start(limits.connectMs, false);

    if (!raw->isFinished()) {
        SignalWait finished(raw, &QNetworkReply::finished);
        co_await finished;
    }
    timer->stop();
    if (reply)
        drain();

    LoopbackReply result;
    if (!reply) {
        result.failure = texts.aborted;
    } else if (exchange->tooLarge) {
        result.outcome = LoopbackReply::Outcome::tooLarge;
    } else if (exchange->timedOut) {
        result.outcome = LoopbackReply::Outcome::timedOut;
        result.failure = *exchange->timedOut;
    } else if (!exchange->headed || loopbackTransportFailed(reply->error())) {
        result.failure = texts.noLinkPrefix + networkErrorWording(reply->error());
    } else {
        result.outcome = LoopbackReply::Outcome::headed;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = std::move(exchange->body);
    }
    // Closed with force, whatever the outcome.
    if (reply) {
        QObject::disconnect(raw, nullptr, raw, nullptr);
        if (!raw->isFinished())
            raw->abort();
        raw->deleteLater();
    }
    client->clearConnectionCache();
    client.release()->deleteLater();
    co_return result;
}

} // namespace quillon
