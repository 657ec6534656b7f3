/*
 * Turns the signals of one HttpExchange into two awaitable reads. status() and next() share one
 * loop: throw if the fetch has ended, answer from the exchange if it can, else wait for stirred,
 * which the exchange's signals and close() set off. Once close() has run, _exchange is empty and
 * _failure holds what later reads throw.
 */
#include "update_fetch.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "http_exchange.h"

namespace quillon {

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
}

UpdateFetch::UpdateFetch(Clock &clock, const QUrl &url, UpdateFetchLimits limits, QString unreachableText)
    : _unreachable(std::move(unreachableText))
{
    HttpRequest request;
    request.url = url;
    HttpLimits bounds;
    bounds.connectMs = limits.openMs;
    bounds.headMs = limits.headMs;
    bounds.bodyMs = limits.idleMs;
    bounds.bodyPause = true;
    _exchange = std::make_unique<HttpExchange>(clock, std::move(request), bounds, HttpExchange::Body::streamed);
    connect(_exchange.get(), &HttpExchange::headArrived, this, &UpdateFetch::stirred);
    connect(_exchange.get(), &HttpExchange::readable, this, &UpdateFetch::stirred);
    connect(_exchange.get(), &HttpExchange::done, this, &UpdateFetch::ended);
}

UpdateFetch::~UpdateFetch() { close(); }

void UpdateFetch::ended()
{
    switch (_exchange->reply().outcome) {
    case HttpReply::Outcome::replied:
    // A broken body still counts as readable here: what arrived is handed out, and next() reports
    // the break once the buffer is empty.
    case HttpReply::Outcome::broken:
        // The rest of the body is read by next().
        Q_EMIT stirred();
        return;
    case HttpReply::Outcome::timedOut:
        failWith(QStringLiteral("Сервер обновлений не ответил вовремя"));
        return;
    case HttpReply::Outcome::tooLarge:
    case HttpReply::Outcome::failed:
    case HttpReply::Outcome::unanswered:
    case HttpReply::Outcome::aborted:
        failWith(_unreachable);
        return;
    }
}

void UpdateFetch::failWith(const QString &text)
{
    // The first end wins; a later failure does not replace its message.
    if (_ended)
        return;
    _failure = std::make_exception_ptr(UserError(text));
    close();
}

void UpdateFetch::close()
{
    if (_ended)
        return;
    _ended = true;
    if (_exchange) {
        // Disconnected first, so the exchange cannot call back into this object while it waits for
        // deletion.
        disconnect(_exchange.get(), nullptr, this, nullptr);
        // Its reply may be the one emitting right now.
        _exchange.release()->deleteLater();
    }
    if (!_failure)
        _failure = std::make_exception_ptr(UserError(_unreachable));
    Q_EMIT stirred();
}

// Static and given a pointer, so it can be asked even when the fetch was destroyed during a wait.
void UpdateFetch::throwIfClosed(const UpdateFetch *self)
{
    if (!self)
        throw UserError(QStringLiteral("Проверка обновлений прервана"));
    if (self->_ended)
        std::rethrow_exception(self->_failure);
}

QCoro::Task<int> UpdateFetch::status()
{
    QPointer<UpdateFetch> self(this);
    for (;;) {
        throwIfClosed(self);
        if (_exchange->reply().headed())
            co_return _exchange->reply().status;
        SignalWait wait(this, &UpdateFetch::stirred);
        co_await wait;
    }
}

QCoro::Task<std::optional<QByteArray>> UpdateFetch::next()
{
    QPointer<UpdateFetch> self(this);
    for (;;) {
        throwIfClosed(self);
        // Buffered bytes come before the end check; otherwise the tail of a finished body would be
        // lost.
        if (_exchange->bytesAvailable() > 0)
            co_return _exchange->read(kChunkBytes);
        if (_exchange->ended()) {
            if (_exchange->reply().outcome != HttpReply::Outcome::replied)
                failWith(_unreachable);
            else
                co_return std::nullopt;
            // After failWith the next turn of the loop throws the stored failure.
            continue;
        }
        SignalWait wait(this, &UpdateFetch::stirred);
        co_await wait;
    }
}

} // namespace quillon
