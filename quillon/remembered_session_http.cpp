// The exchange's own HTTP steps: bounded waits and a bounded reply.

#include "remembered_session.h"
#include "toolkit_errors.h"

#include "clock.h"
#include "http_exchange.h"
#include "strict_json.h"

#include <QSslConfiguration>
#include <QUrl>

namespace quillon {

namespace {

// Filled once by rememberedHttp and then shared read-only by the calls made through it. The
// verdict on the base is stored next to it, so a call can refuse before it builds a request.
struct HttpConfig {
    QUrl base;
    bool allowed = false;
    RememberedHttpOptions options;
};

bool isLoopbackHost(const QString &host)
{
    return host == QStringLiteral("127.0.0.1") || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0;
}

// Checks the parsed URL rather than its text. Plain http to localhost on some port passes, while
// plain http to any other name fails on the last line.
bool baseAllowed(const QUrl &base)
{
    if (!base.isValid() || base.host().isEmpty() || !base.userInfo().isEmpty() || base.hasQuery()
        || base.hasFragment())
        return false;
    const QString scheme = base.scheme().toLower();
    return scheme == QStringLiteral("https") || (scheme == QStringLiteral("http") && isLoopbackHost(base.host()));
}

// 429 and 503 count as passing, 404 does not. This only decides which error stands for a reply
// that could not be read as a JSON object.
bool isPassingTrouble(int status)
{
    return status == 429 || status >= 500;
}

// Parameters are taken by value because the coroutine frame must own them across the wait. Both
// refusals at the top reach the caller through the awaited task.
QCoro::Task<Json> rememberedRequest(std::shared_ptr<const HttpConfig> config, QString path, std::optional<Json> body,
                                    std::optional<QString> bearer)
{
    if (!config->allowed)
        throw UserError(QStringLiteral("Нужен защищённый адрес PELLICOR"));
    if (!path.startsWith(u'/'))
        throw UserError(QStringLiteral("Некорректный адрес запроса входа"));
    const RememberedHttpOptions &options = config->options;
    Clock &clock = options.clock ? *options.clock : systemClock();

    HttpRequest request;
    request.method = body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET");
    // With the leading slash dropped, the path is relative to the base's own path. A base path
    // "/api/" with "/auth/x" gives "/api/auth/x"; without its closing slash the last segment is
    // replaced, giving "/auth/x".
    request.url = config->base.resolved(QUrl(path.mid(1)));
    // Starts from the default configuration, so the extra certificates join the usual ones instead
    // of replacing them. With none given, the request's TLS setting is left untouched.
    if (!options.extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(options.extraCaCertificates);
        request.tls = tls;
    }
    if (bearer)
        request.headers.emplace_back("Authorization", "Bearer " + bearer->toUtf8());
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = QByteArray::fromStdString(body->dump());
    }
    request.client = options.newClient;
    HttpLimits limits;
    limits.connectMs = options.connectTimeoutMs;
    limits.headMs = options.headTimeoutMs;
    limits.bodyMs = options.bodyPauseMs;
    limits.bodyPause = true;
    limits.bodyBytes = kRememberedReplyMaxBytes;
    QCoro::Task<HttpReply> exchange = httpExchange(clock, std::move(request), limits);
    const HttpReply reply = co_await std::move(exchange);

    // Thrown as a plain UserError, so a caller that catches RememberedTransportError as passing
    // trouble does not catch this one.
    if (reply.outcome == HttpReply::Outcome::tooLarge)
        throw UserError(QStringLiteral("Слишком большой ответ авторизации"));
    if (reply.outcome == HttpReply::Outcome::timedOut)
        throw RememberedTransportError(QStringLiteral("Сервер входа не ответил вовремя"), true);
    // What remains here is a failed transfer. An abort is worded as a cancelled operation whatever
    // error the reply carries, and an unanswered request has its own wording.
    if (reply.outcome != HttpReply::Outcome::replied) {
        const QNetworkReply::NetworkError error =
            reply.outcome == HttpReply::Outcome::aborted ? QNetworkReply::OperationCanceledError : reply.error;
        throw RememberedTransportError(QStringLiteral("Нет связи с сервером входа: ")
                                       + (reply.outcome == HttpReply::Outcome::unanswered ? unansweredWording()
                                                                                          : networkErrorWording(error)));
    }
    const int status = reply.status;

    const QByteArray &bytes = reply.body;
    Json reply_ = Json();
    bool decoded = false;
    try {
        // Text that fails to parse and valid JSON that is not an object both leave `decoded` false
        // and share the handling below.
        reply_ = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                 std::size_t(kRememberedReplyMaxBytes));
        decoded = reply_.is_object();
    } catch (const FormatError &) {
    }
    if (!decoded) {
        // A proxy's error page in place of the server's answer: the server
        // is in trouble, which passes; not a reply of the exchange.
        if (isPassingTrouble(status))
            throw RememberedError(status, QStringLiteral("Вход не подтверждён"));
        // A 404 or a 200 with an HTML page ends here as a format error, whereas a 503 with the
        // same page became a RememberedError above.
        throw FormatError(QStringLiteral("reply is not a JSON object (status %1)").arg(status),
                          QStringLiteral("Сервер входа вернул некорректный ответ"));
    }
    // Any object under 400 is returned as the reply. From 400 up, a "detail" that is missing or
    // not a string gives way to the general text.
    if (status >= 400) {
        const auto detail = reply_.find("detail");
        throw RememberedError(status, detail != reply_.end() && detail->is_string()
                                          ? QString::fromStdString(detail->get<std::string>())
                                          : QStringLiteral("Вход не подтверждён"));
    }
    co_return reply_;
}

} // namespace

RememberedHttp rememberedHttp(const QString &serverBase, RememberedHttpOptions options)
{
    auto config = std::make_shared<HttpConfig>();
    config->base = QUrl(serverBase, QUrl::StrictMode);
    // A refused base raises nothing here; the operation is still returned, and its calls fail when
    // they are awaited.
    config->allowed = baseAllowed(config->base);
    config->options = std::move(options);
    std::shared_ptr<const HttpConfig> shared = std::move(config);
    // Not a coroutine itself: the call's frame holds the configuration, so
    // the operation may be dropped while a call runs.
    return [shared](QString path, std::optional<Json> body, std::optional<QString> bearer) {
        return rememberedRequest(shared, std::move(path), std::move(body), std::move(bearer));
    };
}

} // namespace quillon
