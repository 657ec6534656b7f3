/*
 * Carries one request to a provider host and turns the reply into a status and a JSON object.
 * ServiceHttp::call checks the address and headers first, encodes a JSON or form body, runs the
 * shared exchange within its limits and lets serviceHttpResult parse what came back. A refused
 * address, a failed exchange or an unusable body throws FormatError with one of two fixed
 * sentences, while a status code is passed on for the caller to judge. The same form encoder
 * serves request bodies and query strings.
 */
#include "service_connections/api_http.h"

#include "service_connections/service_tls.h"

#include "clock.h"
#include "errors.h"
#include "http_exchange.h"
#include "strict_json.h"
#include "toolkit_errors.h"

namespace quillon {

namespace {

const QString kRefused = QStringLiteral("Адрес сервиса не разрешён");
const QString kUnconfirmed = QStringLiteral("Не удалось получить подтверждённый ответ сервиса");

[[noreturn]] void unconfirmed(const QString &detail)
{
    throw FormatError(detail, kUnconfirmed);
}

// Bytes of a multi-byte UTF-8 character fall outside these ranges whether char is signed or not,
// so they get escaped.
bool unreservedFormByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
           || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// Works on the bytes of the UTF-8 form, not on characters: "a b&é" becomes "a+b%26%C3%A9".
QByteArray formComponent(const QString &text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray encoded;
    for (const char c : text.toUtf8()) {
        if (unreservedFormByte(c)) {
            encoded += c;
        } else if (c == ' ') {
            encoded += '+';
        } else {
            // char may be signed, and a negative value would index before kHex; as unsigned, 0xD0
            // gives the digits 13 and 0, written "%D0".
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0f];
        }
    }
    return encoded;
}

// A name or value that would end its header line and start another.
bool headerBreaks(const QString &text)
{
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(0));
}

} // namespace

const QStringList &serviceHttpHosts()
{
    static const QStringList hosts{
        QString::fromLatin1(serviceHost::googleToken),    QString::fromLatin1(serviceHost::googleUserinfo),
        QString::fromLatin1(serviceHost::gmail),          QString::fromLatin1(serviceHost::googleApis),
        QString::fromLatin1(serviceHost::microsoftLogin), QString::fromLatin1(serviceHost::microsoftGraph),
        QString::fromLatin1(serviceHost::yandexOauth),    QString::fromLatin1(serviceHost::mailruOauth),
        QString::fromLatin1(serviceHost::mailruOauthSecond), QString::fromLatin1(serviceHost::yandexLogin),
        QString::fromLatin1(serviceHost::yandexDisk),
    };
    return hosts;
}

bool serviceAddressAllowed(const QUrl &uri)
{
    if (!uri.isValid() || uri.scheme() != QLatin1String("https"))
        return false;
    if (!uri.userInfo().isEmpty() || uri.hasFragment())
        return false;
    // port() is -1 when the address names none, so a bare host and ":443" pass and ":8443" does
    // not.
    if (uri.port() != -1 && uri.port() != 443)
        return false;
    // FullyEncoded gives the ASCII form of an international name, so a look-alike letter cannot
    // equal a listed host.
    return serviceHttpHosts().contains(uri.host(QUrl::FullyEncoded));
}

QByteArray serviceFormBody(const std::vector<std::pair<QString, QString>> &form)
{
    QByteArray body;
    for (const auto &[key, value] : form) {
        // After the first entry the body holds at least "=", so even an entry with an empty key
        // and value is followed by its separator.
        if (!body.isEmpty())
            body += '&';
        body += formComponent(key) + '=' + formComponent(value);
    }
    return body;
}

// Only the query is encoded here. The path is inserted as it stands, so the caller must escape a
// "?" or "#" that belongs to a path segment.
QUrl serviceUrl(const char *host, const QString &path, const ServiceHttpForm &query)
{
    QString text = QStringLiteral("https://") + QLatin1String(host) + path;
    if (!query.empty())
        text += u'?' + QString::fromLatin1(serviceFormBody(query));
    return QUrl(text);
}

// The status plays no part in the parsing: an HTML error page throws even with status 500, so a
// caller sees the status only when the body was empty or a JSON object.
ServiceHttpResult serviceHttpResult(int status, const QByteArray &body)
{
    ServiceHttpResult result;
    result.status = status;
    if (body.isEmpty())
        return result;
    const std::string_view text(body.constData(), std::size_t(body.size()));
    Json parsed;
    try {
        parsed = parseStrictJson(text, std::size_t(ServiceHttpLimits::kMaxBody));
    } catch (const FormatError &error) {
        unconfirmed(QStringLiteral("reply body: ") + error.detail());
    }
    if (!parsed.is_object())
        unconfirmed(QStringLiteral("reply body is not a JSON object"));
    result.body = std::move(parsed);
    return result;
}

ServiceHttp::ServiceHttp() : ServiceHttp(systemClock()) {}

// The clock is borrowed, so it must outlive this object and the exchanges begun with it.
ServiceHttp::ServiceHttp(Clock &clock, ServiceHttpLimits limits) : _clock(&clock), _limits(limits) {}

QCoro::Task<ServiceHttpResult> ServiceHttp::call(QUrl uri, QByteArray method, ServiceHttpHeaders headers,
                                                 std::optional<Json> jsonBody,
                                                 std::optional<ServiceHttpForm> form) const
{
    if (!serviceAddressAllowed(uri))
        throw FormatError(QStringLiteral("service address refused"), kRefused);
    for (const auto &[name, value] : headers) {
        if (name.isEmpty() || headerBreaks(name) || headerBreaks(value) || name.contains(u':'))
            unconfirmed(QStringLiteral("header would break its line"));
    }
    // Both are taken out of the object before the co_await; nothing after it reads a member.
    Clock &clock = *_clock;
    const ServiceHttpLimits limits = _limits;

    std::optional<QByteArray> payload;
    QByteArray contentType;
    if (jsonBody) {
        try {
            // dump() throws on a string that is not valid UTF-8; caught here, it becomes the same
            // FormatError as a failed exchange.
            payload = QByteArray::fromStdString(jsonBody->dump());
        } catch (const Json::exception &) {
            unconfirmed(QStringLiteral("request body is not UTF-8"));
        }
        contentType = QByteArrayLiteral("application/json; charset=utf-8");
    } else if (form) {
        payload = serviceFormBody(*form);
        contentType = QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8");
    }
    // A body-carrying method without a body still says so (Content-Length:
    // 0): some servers refuse the request otherwise.
    const bool carriesBody = method == "POST" || method == "PUT" || method == "PATCH";

    HttpRequest request;
    request.method = method;
    request.url = uri;
    request.tls = serviceTlsConfiguration();
    request.proxy = serviceConnectionProxy();
    request.readBufferBytes = 262'144;
    for (const auto &[name, value] : headers)
        request.headers.emplace_back(name.toUtf8(), value.toUtf8());
    // An empty body sent only for its length gets no Content-Type.
    if (payload)
        request.headers.emplace_back(QByteArrayLiteral("Content-Type"), contentType);
    if (payload || carriesBody)
        request.body = payload.value_or(QByteArray());
    HttpLimits bounds;
    bounds.connectMs = limits.connectMs;
    bounds.wholeMs = limits.exchangeMs;
    bounds.bodyBytes = ServiceHttpLimits::kMaxBody;
    QCoro::Task<HttpReply> exchange = httpExchange(clock, std::move(request), bounds);
    const HttpReply reply = co_await std::move(exchange);

    // unconfirmed() never returns, so the failing cases need no break; if it did return, control
    // would leave the switch and parse a reply that never came.
    switch (reply.outcome) {
    case HttpReply::Outcome::replied:
        break;
    case HttpReply::Outcome::timedOut:
        unconfirmed(reply.stage == HttpStage::connect ? QStringLiteral("connection not made in time")
                                                      : QStringLiteral("exchange time limit passed"));
    case HttpReply::Outcome::tooLarge:
        unconfirmed(QStringLiteral("reply body over the cap"));
    case HttpReply::Outcome::broken:
    case HttpReply::Outcome::failed:
    case HttpReply::Outcome::aborted:
        unconfirmed(QStringLiteral("no reply: ") + networkErrorWording(reply.error));
    case HttpReply::Outcome::unanswered:
        // The provider may have acted on it: the caller keeps it unknown.
        unconfirmed(QStringLiteral("no reply: ") + unansweredWording());
    }
    co_return serviceHttpResult(reply.status, reply.body);
}

} // namespace quillon
