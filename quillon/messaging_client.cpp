#include "messaging_client.h"

#include "async.h"
#include "clock.h"
#include "loopback_exchange.h"
#include "errors.h"
#include "plain_path.h"
#include "strict_json.h"
#include "toolkit_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <map>
#include <memory>

namespace quillon {

namespace {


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

    std::optional<QByteArray> payload;
    QByteArray contentType;
    if (bytes) {
        contentType = "application/octet-stream";
        payload = *bytes;
    } else if (value) {
        contentType = "application/json; charset=utf-8";
        payload = QByteArray::fromStdString(value->dump());
    }
    const LoopbackLimits bounds{limits.connectMs, limits.headMs, limits.bodyMs, limits.bodyBytes};
    LoopbackTexts texts;
    texts.noConnection = QStringLiteral("Не удалось подключиться к службе мессенджеров");
    texts.noAnswer = QStringLiteral("Служба мессенджеров не ответила вовремя");
    texts.noBody = QStringLiteral("Служба мессенджеров не передала ответ вовремя");
    texts.aborted = QStringLiteral("Запрос к службе мессенджеров прерван");
    texts.noLinkPrefix = QStringLiteral("Нет связи со службой мессенджеров: ");
    const LoopbackReply reply = co_await loopbackExchange(clock, connection.port, std::move(path), std::move(method),
                                                          connection.token, std::move(payload), contentType, bounds,
                                                          std::move(texts));
    if (reply.outcome == LoopbackReply::Outcome::tooLarge)
        failFormat(QStringLiteral("reply too large"), messaging_text::tooLarge);
    if (reply.outcome != LoopbackReply::Outcome::headed)
        throw UserError(reply.failure);
    co_return decodeReply(reply.status, reply.body, limits.bodyBytes);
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
