/*
 * Runs single HTTP requests against the relay server and turns each outcome into a status with a
 * body or into a typed exception. relayUrl builds the address, relayExchange hands the request to
 * httpExchange, and decodeRelayReply judges the result afterwards, so a 404 leaves relayExchange
 * as an ordinary reply and becomes a RelayFailure only in decoding. The one piece of shared state
 * is Qt's process-wide default TLS configuration, which addRelayTrustAnchors extends.
 */
#include "relay_client.h"
#include "toolkit_errors.h"

#include "clock.h"
#include "http_exchange.h"
#include "strict_json.h"

#include <QSslConfiguration>

namespace quillon {

namespace {

const TextPattern kConversationCommand(QStringLiteral("/api/conversations/[^/]+/commands"));
// The wildcard part holds no slash, so an id is one path segment: /api/jobs/17/stop fits,
// /api/jobs/17/log and /api/jobs/17/x/stop do not.
const TextPattern kJobCommand(QStringLiteral("/api/jobs/[^/]+/(stop|reply|question-reply)"));

QString transportText(RelayTransportError::Kind kind)
{
    switch (kind) {
    case RelayTransportError::Kind::Socket:
        return QStringLiteral("Сервер недоступен");
    case RelayTransportError::Kind::Timeout:
        return QStringLiteral("Сервер не ответил вовремя");
    case RelayTransportError::Kind::Protocol:
        return QStringLiteral("Сервер ответил не по протоколу HTTP");
    case RelayTransportError::Kind::Tls:
        return QStringLiteral("Не удалось подтвердить защищённое соединение с сервером");
    case RelayTransportError::Kind::Unanswered:
        return QStringLiteral("Сервер не ответил на запрос. Выполнен ли он, неизвестно: проверьте состояние, "
                              "прежде чем повторять");
    case RelayTransportError::Kind::Other:
        break;
    }
    return QStringLiteral("Запрос к серверу прерван");
}

RelayTransportError::Kind kindOf(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    // Proxy trouble counts as an unreachable server, and redirect errors count as protocol errors.
    // Unanswered is not among the results: relayExchange takes it from the exchange's outcome, not
    // from the network error.
    switch (error) {
    case E::ConnectionRefusedError:
    case E::RemoteHostClosedError:
    case E::HostNotFoundError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
    case E::UnknownNetworkError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
        return RelayTransportError::Kind::Socket;
    case E::TimeoutError:
    case E::ProxyTimeoutError:
        return RelayTransportError::Kind::Timeout;
    case E::SslHandshakeFailedError:
        return RelayTransportError::Kind::Tls;
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError:
    case E::ProtocolFailure:
    case E::TooManyRedirectsError:
    case E::InsecureRedirectError:
    case E::UnknownServerError:
        return RelayTransportError::Kind::Protocol;
    default:
        return RelayTransportError::Kind::Other;
    }
}

} // namespace

RelayFailure::RelayFailure(int status, const QString &detail) : UserError(detail), _status(status) {}

RelayDecodeError::RelayDecodeError(int status, const QString &detail)
    : FormatError(detail, QStringLiteral("Некорректный ответ сервера")), _status(status)
{
}

RelayTransportError::RelayTransportError(Kind kind, const QString &detail)
    : UserError(transportText(kind)), _kind(kind), _detail(detail)
{
}

void addRelayTrustAnchors(const QList<QSslCertificate> &certificates)
{
    // Starts from the current default because setting a default replaces the whole configuration:
    // a fresh one would lose anchors added earlier. Connections already open keep the
    // configuration they began with.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

QCoro::Task<RelayReply> relayExchange(Clock &clock, RelayRequest request)
{
    HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    if (request.bearer)
        http.headers.emplace_back("Authorization", "Bearer " + request.bearer->toUtf8());
    if (request.jsonBody) {
        http.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        http.body = std::move(request.jsonBody);
    } else if (request.rawBody) {
        http.headers.emplace_back("Content-Type", "application/octet-stream");
        http.body = std::move(request.rawBody);
    }
    http.followRedirects = request.followRedirects;
    HttpLimits limits;
    if (request.timed) {
        limits.connectMs = request.timeouts.connectMs;
        // Sending has no figure of its own and borrows the one for the head: the defaults give
        // 12000 ms to connect and 15000 ms each to send, head and body.
        limits.sendMs = request.timeouts.headMs;
        limits.headMs = request.timeouts.headMs;
        limits.bodyMs = request.timeouts.bodyMs;
    }
    limits.bodyBytes = request.maxBody;
    QCoro::Task<HttpReply> exchange = httpExchange(clock, std::move(http), limits);
    HttpReply reply = co_await std::move(exchange);
    switch (reply.outcome) {
    case HttpReply::Outcome::replied:
        break;
    case HttpReply::Outcome::tooLarge:
        // A plain UserError, which a handler for RelayTransportError does not catch. Its text is
        // the caller's, so a request that sets maxBody needs bodyTooLarge filled in.
        throw UserError(request.bodyTooLarge);
    case HttpReply::Outcome::timedOut:
        throw RelayTransportError(RelayTransportError::Kind::Timeout, QStringLiteral("time-out"));
    case HttpReply::Outcome::broken:
    case HttpReply::Outcome::failed:
        throw RelayTransportError(kindOf(reply.error), networkErrorWording(reply.error));
    case HttpReply::Outcome::unanswered:
        throw RelayTransportError(RelayTransportError::Kind::Unanswered, unansweredWording());
    case HttpReply::Outcome::aborted:
        throw RelayTransportError(RelayTransportError::Kind::Other, QStringLiteral("cancelled"));
    }
    co_return RelayReply{reply.status, std::move(reply.body)};
}

bool isLoopbackRelayHost(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

bool relayTransportAllowed(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackRelayHost(url.host());
}

QUrl relayUrl(const QUrl &base, const QString &path)
{
    // Without its leading slash the path is resolved below the base's folder: a base path of /hub/
    // with /api/commands gives /hub/api/commands, while /hub without the final slash gives
    // /api/commands.
    const QString relative = path.startsWith(u'/') ? path.mid(1) : path;
    const QUrl reference(relative, QUrl::StrictMode);
    // A path of //host/x still starts with a slash after one is removed and is refused here;
    // otherwise it would be resolved from the server's root, outside the base's folder.
    if (!reference.isValid() || !reference.scheme().isEmpty() || !reference.authority().isEmpty()
        || relative.startsWith(u'/'))
        throw UserError(QStringLiteral("Некорректный адрес запроса"));
    return base.resolved(reference);
}

QString relayFailureDetail(const Json &reply)
{
    // A list is replaced by a fixed hint about the sign-in fields, text is passed on as it is, and
    // another non-null value is shown as its JSON. Null counts as no detail.
    if (reply.is_object() && reply.contains("detail")) {
        const Json &detail = reply.at("detail");
        if (detail.is_array())
            return QStringLiteral("Проверьте имя аккаунта, пароль и название устройства.");
        // An empty text would leave the owner a failure without words.
        if (detail.is_string() && !QString::fromStdString(detail.get<std::string>()).trimmed().isEmpty())
            return QString::fromStdString(detail.get<std::string>());
        if (detail.is_string())
            return QStringLiteral("Ошибка сервера");
        if (!detail.is_null())
            return QString::fromStdString(detail.dump());
    }
    return QStringLiteral("Ошибка сервера");
}

Json decodeRelayReply(const RelayReply &reply)
{
    Json value;
    try {
        value = parseStrictJson(std::string_view(reply.body.constData(), std::size_t(reply.body.size())),
                                std::size_t(reply.body.size()));
    } catch (const FormatError &e) {
        throw RelayDecodeError(reply.status, e.detail());
    }
    // Parsing comes before this check, so a 502 with an HTML page is a RelayDecodeError holding
    // 502, while a 502 with JSON is a RelayFailure. Any JSON value will do here, since
    // relayFailureDetail copes with non-objects.
    if (reply.status >= 400)
        throw RelayFailure(reply.status, relayFailureDetail(value));
    if (value.is_array()) {
        Json wrapped = Json::object();
        wrapped["items"] = std::move(value);
        return wrapped;
    }
    if (!value.is_object())
        throw RelayDecodeError(reply.status, QStringLiteral("reply is neither an object nor a list"));
    return value;
}

bool isCommandPath(const QString &path)
{
    return path == QLatin1String("/api/commands") || kConversationCommand.matches(path) || kJobCommand.matches(path);
}

} // namespace quillon
