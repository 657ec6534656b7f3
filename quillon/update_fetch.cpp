#include "update_fetch.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "http_exchange.h"
#include "relay_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace quillon {

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
}

UpdateFetch::UpdateFetch(Clock &clock, const QUrl &url, UpdateFetchLimits limits, QString unreachableText)
    : _limits(limits), _unreachable(std::move(unreachableText)), _client(relayHttpClient()),
      _timer(clock.createTimer())
{
    connect(_timer.get(), &Timer::timeout, this,
            [this] { failWith(QStringLiteral("Сервер обновлений не ответил вовремя")); });
    QNetworkRequest http(url);
    http.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    http.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    QNetworkReply *reply = _client->get(http);
    _reply = reply;
    connect(reply, &QNetworkReply::requestSent, this, [this] {
        if (_stage == Stage::Opening)
            enter(Stage::Head);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        if ((_stage == Stage::Opening || _stage == Stage::Head)
            && _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            enter(Stage::Body);
            Q_EMIT stirred();
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        if (_stage == Stage::Body)
            enter(Stage::Body); // a new pause starts now
        Q_EMIT stirred();
    });
    connect(reply, &QNetworkReply::finished, this, &UpdateFetch::finished);
    enter(Stage::Opening);
}

UpdateFetch::~UpdateFetch() { close(); }

void UpdateFetch::enter(Stage stage)
{
    _stage = stage;
    _timer->stop();
    if (stage == Stage::Done)
        return;
    const qint64 interval = stage == Stage::Opening ? _limits.openMs
                            : stage == Stage::Head  ? _limits.headMs
                                                    : _limits.idleMs;
    _timer->start(interval, false);
}

void UpdateFetch::failWith(const QString &text)
{
    if (_ended)
        return;
    _failure = std::make_exception_ptr(UserError(text));
    close();
}

void UpdateFetch::finished()
{
    if (_ended || !_reply)
        return;
    _timer->stop();
    const bool headed = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (!headed) {
        failWith(_unreachable);
        return;
    }
    if (_stage != Stage::Body)
        enter(Stage::Body);
    _stage = Stage::Done;
    Q_EMIT stirred();
}

void UpdateFetch::close()
{
    if (_ended)
        return;
    _ended = true;
    _stage = Stage::Done;
    _timer->stop();
    if (_reply) {
        disconnect(_reply, nullptr, this, nullptr);
        if (!_reply->isFinished())
            _reply->abort();
        _reply->deleteLater();
    }
    if (_client) {
        _client->clearConnectionCache();
        // Its reply may be the one emitting right now.
        _client.release()->deleteLater();
    }
    if (!_failure)
        _failure = std::make_exception_ptr(UserError(_unreachable));
    Q_EMIT stirred();
}

QCoro::Task<int> UpdateFetch::status()
{
    QPointer<UpdateFetch> self(this);
    for (;;) {
        if (!self)
            throw UserError(QStringLiteral("Проверка обновлений прервана"));
        if (_reply && !_ended) {
            const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (status.isValid())
                co_return status.toInt();
        }
        if (_ended)
            std::rethrow_exception(_failure);
        SignalWait wait(this, &UpdateFetch::stirred);
        co_await wait;
    }
}

QCoro::Task<std::optional<QByteArray>> UpdateFetch::next()
{
    QPointer<UpdateFetch> self(this);
    for (;;) {
        if (!self)
            throw UserError(QStringLiteral("Проверка обновлений прервана"));
        if (_ended)
            std::rethrow_exception(_failure);
        if (_reply->bytesAvailable() > 0)
            co_return _reply->read(kChunkBytes);
        if (_reply->isFinished()) {
            if (_reply->error() != QNetworkReply::NoError)
                failWith(_unreachable);
            else
                co_return std::nullopt;
            continue;
        }
        SignalWait wait(this, &UpdateFetch::stirred);
        co_await wait;
    }
}

} // namespace quillon
