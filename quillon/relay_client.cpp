#include "relay_client.h"
#include "toolkit_errors.h"

#include "clock.h"
#include "strict_json.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <qcoro/qcorosignal.h>

namespace quillon {

namespace {

const TextPattern kConversationCommand(QStringLiteral("/api/conversations/[^/]+/commands"));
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
    case RelayTransportError::Kind::Other:
        break;
    }
    return QStringLiteral("Запрос к серверу прерван");
}

RelayTransportError::Kind kindOf(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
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
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

std::unique_ptr<QNetworkAccessManager> relayHttpClient()
{
    auto client = std::make_unique<QNetworkAccessManager>();
    client->setAutoDeleteReplies(false);
    client->setCookieJar(nullptr);
    return client;
}

RelaySocket::RelaySocket(Clock &clock, RelayRequest request)
    : _clock(clock), _request(std::move(request)), _client(relayHttpClient()), _timer(clock.createTimer())
{
    connect(_timer.get(), &Timer::timeout, this, &RelaySocket::timedOut);

    QNetworkRequest http(_request.url);
    http.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      _request.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                               : QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    http.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (_request.bearer)
        http.setRawHeader("Authorization", "Bearer " + _request.bearer->toUtf8());
    if (_request.jsonBody)
        http.setRawHeader("Content-Type", "application/json; charset=utf-8");

    if (_request.rawBody && !_request.jsonBody)
        http.setRawHeader("Content-Type", "application/octet-stream");

    QNetworkReply *reply = nullptr;
    if (_request.rawBody && !_request.jsonBody)
        reply = _client->sendCustomRequest(http, _request.method, *_request.rawBody);
    else if (_request.jsonBody)
        reply = _client->sendCustomRequest(http, _request.method, *_request.jsonBody);
    else
        reply = _client->sendCustomRequest(http, _request.method);
    _reply = reply;
    connect(reply, &QNetworkReply::requestSent, this, [this] {
        if (_stage == Stage::Connecting)
            enter(Stage::Head);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (_stage == Stage::Connecting || _stage == Stage::Head)
            enter(Stage::Body);
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
        if (_request.maxBody > 0 && received > _request.maxBody && _stage != Stage::Done) {
            _failure = std::make_exception_ptr(UserError(_request.bodyTooLarge));
            _stage = Stage::Done;
            cancel();
            Q_EMIT settled();
        }
    });
    connect(reply, &QNetworkReply::finished, this, &RelaySocket::finished);
    enter(Stage::Connecting);
}

RelaySocket::~RelaySocket() { cancel(); }

void RelaySocket::enter(Stage stage)
{
    _stage = stage;
    _timer->stop();
    if (!_request.timed || stage == Stage::Done)
        return;
    const qint64 interval = stage == Stage::Connecting ? _request.timeouts.connectMs
                            : stage == Stage::Head     ? _request.timeouts.headMs
                                                       : _request.timeouts.bodyMs;
    _timer->start(interval, false);
}

void RelaySocket::fail(RelayTransportError::Kind kind, const QString &detail)
{
    if (_stage == Stage::Done)
        return;
    _failure = std::make_exception_ptr(RelayTransportError(kind, detail));
    _stage = Stage::Done;
    cancel();
    Q_EMIT settled();
}

void RelaySocket::timedOut() { fail(RelayTransportError::Kind::Timeout, QStringLiteral("time-out")); }

void RelaySocket::finished()
{
    if (_stage == Stage::Done || !_reply)
        return;
    _timer->stop();
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        fail(kindOf(_reply->error()), networkErrorWording(_reply->error()));
        return;
    }
    RelayReply reply;
    reply.status = status.toInt();
    reply.body = _reply->readAll();
    if (_request.maxBody > 0 && reply.body.size() > _request.maxBody) {
        _failure = std::make_exception_ptr(UserError(_request.bodyTooLarge));
    } else {
        _result = std::move(reply);
    }
    _stage = Stage::Done;
    cancel();
    Q_EMIT settled();
}

void RelaySocket::cancel()
{
    if (_cancelled)
        return;
    _cancelled = true;
    _timer->stop();
    if (_reply) {
        disconnect(_reply, nullptr, this, nullptr);
        if (!_reply->isFinished())
            _reply->abort();
    }
    if (_client) {
        _client->clearConnectionCache();
        // Its reply may be the one emitting right now.
        _client.release()->deleteLater();
    }
    if (_stage != Stage::Done) {
        _stage = Stage::Done;
        _failure = std::make_exception_ptr(RelayTransportError(RelayTransportError::Kind::Other, QStringLiteral("cancelled")));
        Q_EMIT settled();
    }
}

QCoro::Task<RelayReply> RelaySocket::result()
{
    QPointer<RelaySocket> self(this);
    if (_stage != Stage::Done)
        co_await qCoro(this, &RelaySocket::settled);
    if (!self)
        throw RelayTransportError(RelayTransportError::Kind::Other, QStringLiteral("gone"));
    if (_failure)
        std::rethrow_exception(_failure);
    co_return RelayReply(*_result); // a copy: QCoro moves from an lvalue it is given
}

QCoro::Task<RelayReply> relayExchange(Clock &clock, RelayRequest request)
{
    RelaySocket socket(clock, std::move(request));
    co_return co_await socket.result();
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
    const QString relative = path.startsWith(u'/') ? path.mid(1) : path;
    const QUrl reference(relative, QUrl::StrictMode);
    if (!reference.isValid() || !reference.scheme().isEmpty() || !reference.authority().isEmpty()
        || relative.startsWith(u'/'))
        throw UserError(QStringLiteral("Некорректный адрес запроса"));
    return base.resolved(reference);
}

QString relayFailureDetail(const Json &reply)
{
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
