/*
 * Talks over HTTP to a speech recognizer on the same computer. The free functions read the address
 * and the token from the environment and check them, while healthy() and transcribe() each send
 * one request through recognizerCall(). That helper turns transport failures into user-facing
 * errors and leaves the HTTP status to its callers.
 */
#include "local_recognizer.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "json_types.h"
#include "strict_json.h"

#include "http_exchange.h"

#include <QFile>

#include <memory>

namespace quillon {

namespace {

// Used twice: as the limit on the received body and as the limit given to the JSON parser.
constexpr qint64 kMaxReplyBytes = 1'048'576;

const QString kUnavailable = QStringLiteral("Локальное распознавание недоступно");
const QString kLate = QStringLiteral("Локальное распознавание не ответило вовремя");
const QString kFailed = QStringLiteral("Ошибка локального распознавания");

struct Reply {
    int status = 0;
    QByteArray body;
};

// One request, closed as soon as it settles; 0 leaves a limit out.
QCoro::Task<Reply> recognizerCall(Clock &clock, HttpRequest request, qint64 connectMs, qint64 headMs, qint64 wholeMs)
{
    // The request goes straight to its host, even when the application or the system has a proxy
    // configured.
    request.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    HttpLimits limits;
    limits.connectMs = connectMs;
    limits.headMs = headMs;
    limits.wholeMs = wholeMs;
    limits.bodyBytes = kMaxReplyBytes;
    QCoro::Task<HttpReply> exchange = httpExchange(clock, std::move(request), limits);
    HttpReply reply = co_await std::move(exchange);
    // Only an exchange that brought a reply goes on; every other outcome listed becomes one of
    // three messages. A reply with an error status counts as a reply, so the callers have to look
    // at the status themselves.
    switch (reply.outcome) {
    case HttpReply::Outcome::replied:
        break;
    case HttpReply::Outcome::timedOut:
        throw UserError(kLate);
    case HttpReply::Outcome::tooLarge:
        throw UserError(kFailed);
    case HttpReply::Outcome::broken:
    case HttpReply::Outcome::failed:
    case HttpReply::Outcome::unanswered:
    case HttpReply::Outcome::aborted:
        throw UserError(kUnavailable);
    }
    co_return Reply{reply.status, std::move(reply.body)};
}

// Text that cannot be parsed gives null instead of an exception, so callers need just an
// is_object() test to cover malformed and unexpected replies alike.
Json replyJson(const QByteArray &body)
{
    try {
        return parseStrictJson(std::string_view(body.constData(), std::size_t(body.size())), std::size_t(kMaxReplyBytes));
    } catch (const std::exception &) {
        return Json();
    }
}

} // namespace

QUrl recognizerBase()
{
    if (!qEnvironmentVariableIsSet("BRENNIK_ASR_URL"))
        return QUrl(QStringLiteral("http://127.0.0.1:18741/"));
    // Strict parsing makes a malformed value an invalid URL instead of repairing it, and
    // recognizerBaseAccepted() then refuses it.
    return QUrl(qEnvironmentVariable("BRENNIK_ASR_URL"), QUrl::StrictMode);
}

// The host must match one of the two names exactly, while port and path are left open. Thus https
// is refused even for localhost, and so is the IPv6 loopback address.
bool recognizerBaseAccepted(const QUrl &base)
{
    if (!base.isValid() || base.scheme() != QLatin1String("http"))
        return false;
    const QString host = base.host();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
}

std::optional<QString> recognizerTokenFile()
{
    if (!qEnvironmentVariableIsSet("BRENNIK_ASR_TOKEN_FILE"))
        return std::nullopt;
    return qEnvironmentVariable("BRENNIK_ASR_TOKEN_FILE");
}

QString readRecognizerToken(const QString &file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Не удалось прочитать ключ локального распознавания"));
    const QByteArray bytes = input.read(65'536);
    // Trimmed before the check below, so the newline that usually ends a text file does not make
    // the token count as damaged.
    const QString token = QString::fromUtf8(bytes).trimmed();
    // A line break inside would start another header of the request.
    for (const QChar c : token) {
        // Covers the ASCII control characters: a tab (0x09) inside the token is refused, a space
        // (0x20) passes.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw UserError(QStringLiteral("Ключ локального распознавания повреждён"));
    }
    return token;
}

// Answers false for any standard exception, so a recognizer that is not running looks the same to
// the caller as one that reports itself unfit.
QCoro::Task<bool> LocalRecognizer::healthy()
{
    try {
        HttpRequest request;
        // Resolved as a relative reference, so the final slash of the base path matters: "/asr/"
        // leads to "/asr/health", but "/asr" leads to "/health".
        request.url = _base.resolved(QUrl(QStringLiteral("health")));
        QCoro::Task<Reply> waiting = recognizerCall(_clock, std::move(request), kHealthConnectMs, kHealthHeadMs, 0);
        const Reply reply = co_await std::move(waiting);
        if (reply.status != 200)
            co_return false;
        const Json body = replyJson(reply.body);
        // The fields must be the boolean true; the string "true" does not pass. contains() comes
        // first because operator[] on a constant object must not be given an absent key.
        co_return body.is_object() && body.contains("ok") && body["ok"] == true && body.contains("local")
            && body["local"] == true;
    } catch (const std::exception &) {
        co_return false;
    }
}

// Sends the recording as a stream from the file and returns the recognized text. Failures surface
// as UserError with a message fit for display, including the case where the recording cannot be
// opened.
QCoro::Task<QString> LocalRecognizer::transcribe(QString audioFile, QString token)
{
    auto audio = std::make_unique<QFile>(audioFile);
    if (!audio->open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Не удалось прочитать запись"));
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = _base.resolved(QUrl(QStringLiteral("transcribe")));
    request.headers.emplace_back("Authorization", "Bearer " + token.toUtf8());
    request.headers.emplace_back("Content-Type", "audio/mp4");
    // The size has to be read before the file is moved into the request on the next line.
    request.headers.emplace_back("Content-Length", QByteArray::number(audio->size()));
    request.stream = std::move(audio);
    // The limit for the reply's head is left out with 0, so a long recognition is bounded by the
    // whole-request limit instead.
    QCoro::Task<Reply> waiting =
        recognizerCall(_clock, std::move(request), kTranscribeConnectMs, 0, kTranscribeWholeMs);
    const Reply reply = co_await std::move(waiting);
    // Parsed before the status is examined, since an error reply may carry its explanation in
    // "detail". If that is missing, empty or not a string, the general message is used.
    const Json body = replyJson(reply.body);
    if (reply.status != 200) {
        const bool detailed = body.is_object() && body.contains("detail") && body["detail"].is_string()
                              && !body["detail"].get<std::string>().empty();
        throw UserError(detailed ? QString::fromStdString(body["detail"].get<std::string>()) : kFailed);
    }
    if (!body.is_object())
        throw UserError(kFailed);
    const auto text = body.find("text");
    // A missing or null text means that nothing was recognized and is not an error.
    if (text == body.end() || text->is_null())
        co_return QString();
    // A value of another type is returned as its JSON text, so the number 42 becomes "42".
    co_return text->is_string() ? QString::fromStdString(text->get<std::string>()) : QString::fromStdString(text->dump());
}

} // namespace quillon

