#include "messaging_client.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "plain_path.h"
#include "strict_json.h"
#include "toolkit_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <map>
#include <memory>

namespace quillon {

namespace {

constexpr qint64 kReadBufferBytes = 64 * 1024;

struct Connection {
    quint16 port = 0;
    QByteArray token;
};

[[noreturn]] void failFormat(const QString &detail, const QString &text) { throw FormatError(detail, text); }

Json decodeObject(const QByteArray &bytes, qint64 maxBytes, const QString &what)
{
    Json value;
    try {
        value = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), std::size_t(maxBytes));
    } catch (const FormatError &e) {
        failFormat(e.detail(), what + QStringLiteral(" не является JSON: ") + e.detail());
    }
    if (!value.is_object())
        failFormat(QStringLiteral("not an object"), what + QStringLiteral(" не является JSON-объектом"));
    return value;
}

Connection readConnection(const QString &folder, const MessagingLimits &limits)
{
    const QString path = folder + QStringLiteral("/local-connection.json");
    const QFileInfo info(path);
    // A link could make another account's file, or another port, ours.
    if (!info.exists() || !info.isFile() || !reachedWithoutLinks(path) || info.size() > limits.connectionFileBytes)
        failFormat(QStringLiteral("connection file"), messaging_text::notRunning);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        failFormat(QStringLiteral("connection file unreadable"), messaging_text::notRunning);
    // The service may rewrite it meanwhile: never take in more than the cap.
    const QByteArray bytes = file.read(limits.connectionFileBytes + 1);
    if (bytes.size() > limits.connectionFileBytes)
        failFormat(QStringLiteral("connection file grew"), messaging_text::notRunning);
    const Json object = decodeObject(bytes, limits.connectionFileBytes, QStringLiteral("Файл подключения службы"));
    const auto port = object.find("port");
    const auto token = object.find("token");
    if (port == object.end() || !port->is_number_integer() || token == object.end() || !token->is_string())
        failFormat(QStringLiteral("port or token"), messaging_text::badSetup);
    const qint64 number = port->is_number_unsigned() ? qint64(std::min<quint64>(port->get<quint64>(), 70'000))
                                                     : port->get<qint64>();
    if (number < 1 || number > 65535)
        failFormat(QStringLiteral("port range"), messaging_text::badSetup);
    return {quint16(number), QByteArray::fromStdString(token->get<std::string>())};
}

// Connection failures, time-outs and broken transfers, apart from the
// replies of HTTP statuses, which Qt also reports as errors.
bool transportFailed(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return (code >= 1 && code <= 99) || error == QNetworkReply::ProtocolFailure;
}

struct Exchange {
    QByteArray body;
    bool connected = false;
    bool headed = false;
    bool tooLarge = false;
    std::optional<QString> timedOut;
};

} // namespace

MessagingLocalApi::MessagingLocalApi(QString folder) : MessagingLocalApi(std::move(folder), systemClock(), {}) {}

MessagingLocalApi::MessagingLocalApi(QString folder, Clock &clock, MessagingLimits limits)
    : _folder(std::move(folder)), _clock(&clock), _limits(limits)
{
}

QString MessagingLocalApi::encodeComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

QString MessagingLocalApi::_errorText(const Json &code)
{
    static const std::map<std::string, QString> texts = {
        {"contacts_permission_denied", QStringLiteral("Сначала разрешите чтение контактов и сохраните права")},
        {"messaging_permission_denied",
         QStringLiteral("Отправка не разрешена или права изменились. Проверьте получателя и разрешения")},
        {"messenger_account_changed", QStringLiteral("Аккаунт изменился. Выдайте разрешения заново")},
        {"invalid_send", QStringLiteral("Добавьте текст или файл. Черновик мог устареть")},
        {"telegram_app_credentials_required",
         QStringLiteral("Для тестового подключения нужны параметры Telegram-приложения")},
        {"use_exact_telegram_username_or_me", QStringLiteral("Укажите точный @username или me для «Избранного»")},
        {"invalid_attachment", QStringLiteral("Выберите документ поддерживаемого формата до 25 МиБ")},
        {"messenger_operation_failed", QStringLiteral("Мессенджер не выполнил операцию. Проверьте вход и подключение")},
    };
    if (!code.is_string())
        return messaging_text::fallback;
    const auto found = texts.find(code.get<std::string>());
    return found == texts.end() ? messaging_text::fallback : found->second;
}

QCoro::Task<> MessagingLocalApi::start() const
{
    throw FormatError(QStringLiteral("not installed"), messaging_text::notInstalled);
    co_return;
}

QCoro::Task<Json> MessagingLocalApi::request(QString path, QString method, std::optional<Json> value,
                                             std::optional<QByteArray> bytes) const
{
    // Only copies from here on: the page may drop this client mid-request.
    const MessagingLimits limits = _limits;
    Clock &clock = *_clock;
    const Connection connection = readConnection(_folder, limits);

    const QString address = QStringLiteral("http://127.0.0.1:") + QString::number(connection.port) + path;
    QNetworkRequest http(QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode));
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    http.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    http.setRawHeader("Authorization", "Bearer " + connection.token);
    std::optional<QByteArray> payload;
    if (bytes) {
        http.setRawHeader("Content-Type", "application/octet-stream");
        payload = *bytes;
    } else if (value) {
        http.setRawHeader("Content-Type", "application/json; charset=utf-8");
        payload = QByteArray::fromStdString(value->dump());
    }

    auto client = std::make_unique<QNetworkAccessManager>();
    client->setProxy(QNetworkProxy::NoProxy);
    // Without a body nothing is written, and no content type is made up.
    QPointer<QNetworkReply> reply = payload ? client->sendCustomRequest(http, method.toLatin1(), *payload)
                                            : client->sendCustomRequest(http, method.toLatin1());
    reply->setReadBufferSize(kReadBufferBytes);
    auto exchange = std::make_shared<Exchange>();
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
            exchange->body += raw->read(kReadBufferBytes);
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
    QObject::connect(clockTimer, &Timer::timeout, raw, [exchange, raw] {
        exchange->timedOut = exchange->headed      ? QStringLiteral("Служба мессенджеров не передала ответ вовремя")
                             : exchange->connected ? QStringLiteral("Служба мессенджеров не ответила вовремя")
                                                   : QStringLiteral("Не удалось подключиться к службе мессенджеров");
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

    QString failure;
    bool headedOk = false;
    int status = 0;
    if (!reply) {
        failure = QStringLiteral("Запрос к службе мессенджеров прерван");
    } else if (exchange->tooLarge) {
        failure.clear();
    } else if (exchange->timedOut) {
        failure = *exchange->timedOut;
    } else if (!exchange->headed || transportFailed(reply->error())) {
        failure = QStringLiteral("Нет связи со службой мессенджеров: ") + networkErrorWording(reply->error());
    } else {
        headedOk = true;
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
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

    if (exchange->tooLarge)
        failFormat(QStringLiteral("reply too large"), messaging_text::tooLarge);
    if (!headedOk)
        throw UserError(failure);
    co_return decodeReply(status, exchange->body, limits.bodyBytes);
}

Json MessagingLocalApi::decodeReply(int status, const QByteArray &body, qint64 maxBytes)
{
    const Json reply = decodeObject(body, maxBytes, QStringLiteral("Ответ службы"));
    if (status != 200) {
        const auto error = reply.find("error");
        failFormat(QStringLiteral("status ") + QString::number(status),
                   _errorText(error == reply.end() ? Json() : *error));
    }
    return reply;
}

} // namespace quillon
