#include "marlevet_client.h"

#include "async.h"
#include "clock.h"
#include "loopback_exchange.h"
#include "crypto.h"
#include "strict_json.h"
#include "toolkit_errors.h"

#include <QDir>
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

[[noreturn]] void refuse(const QString &detail, const QString &text) { throw FormatError(detail, text); }

// Reached without any link: the fully resolved path is the path itself. A
// link could hand the bearer token to another local port.
bool resolvesToItself(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return !resolved.isEmpty() && resolved == QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

Json decodeObject(const QByteArray &bytes, qint64 maxBytes, const QString &what)
{
    Json value;
    try {
        value = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), std::size_t(maxBytes));
    } catch (const FormatError &e) {
        refuse(e.detail(), what + QStringLiteral(" не является JSON: ") + e.detail());
    }
    if (!value.is_object())
        refuse(QStringLiteral("not an object"), what + QStringLiteral(" не является JSON-объектом"));
    return value;
}

Connection readConnection(const QString &path, const BrowserLocalLimits &limits)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink() || !info.isFile() || !resolvesToItself(path)
        || info.size() > limits.connectionFileBytes)
        refuse(QStringLiteral("connection file"), browser_text::notRunning);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("connection file unreadable"), browser_text::notRunning);
    // The host may rewrite it meanwhile: never take in more than the cap.
    const QByteArray bytes = file.read(limits.connectionFileBytes + 1);
    if (bytes.size() > limits.connectionFileBytes)
        refuse(QStringLiteral("connection file grew"), browser_text::notRunning);
    const Json object = decodeObject(bytes, limits.connectionFileBytes, QStringLiteral("Файл подключения браузера"));
    const auto port = object.find("port");
    const auto token = object.find("token");
    if (port == object.end() || !port->is_number_integer() || token == object.end() || !token->is_string())
        refuse(QStringLiteral("port or token"), browser_text::badSetup);
    const qint64 number = port->is_number_unsigned() ? qint64(std::min<quint64>(port->get<quint64>(), 70'000))
                                                     : port->get<qint64>();
    if (number < 1 || number > 65535)
        refuse(QStringLiteral("port range"), browser_text::badSetup);
    return {quint16(number), QByteArray::fromStdString(token->get<std::string>())};
}

} // namespace

BrowserLocalFailure::BrowserLocalFailure(QString code, const QString &text)
    : FormatError(QStringLiteral("browser host error ") + code, text), _code(std::move(code))
{
}

QString BrowserLocalFailure::textFor(const QString &code)
{
    static const std::map<QString, QString> texts = {
        {QStringLiteral("connection_owner_scope_changed"),
         QStringLiteral("Подключение браузера изменилось. Безопасное чтение будет восстановлено")},
        {QStringLiteral("runtime_draining"), QStringLiteral("Служба браузера обновляется. Отправка не повторялась")},
        {QStringLiteral("site_not_granted"), QStringLiteral("Сначала добавьте сайт в разрешённые и сохраните настройки")},
        {QStringLiteral("unknown_requires_review"),
         QStringLiteral("Проверьте неопределённый результат перед новым открытием страницы")},
        {QStringLiteral("tab_limit"), QStringLiteral("Открыто восемь вкладок. Закройте ненужные")},
        {QStringLiteral("browser_disabled"), QStringLiteral("Включите отдельный браузер и сохраните настройки")},
        {QStringLiteral("invalid_policy"), browser_text::addressHint},
        {QStringLiteral("exact_origins_required"), browser_text::addressHint},
        {QStringLiteral("invalid_https_url"), browser_text::addressHint},
    };
    const auto found = texts.find(code);
    return found == texts.end() ? browser_text::general : found->second;
}

BrowserLocalApi::BrowserLocalApi(QString directory, bool executor)
    : BrowserLocalApi(std::move(directory), executor, systemClock(), {})
{
}

BrowserLocalApi::BrowserLocalApi(QString directory, bool executor, Clock &clock, BrowserLocalLimits limits)
    : _directory(std::move(directory)), _executor(executor), _clock(&clock), _limits(limits)
{
}

QCoro::Task<Json> BrowserLocalApi::action(QString name, Json args)
{
    Json value = Json::object();
    value["action"] = QString(QStringLiteral("browser.") + name).toStdString();
    value["args"] = std::move(args);
    const QString path = QStringLiteral("/api/action");
    const QString method = QStringLiteral("POST");
    std::optional<Json> body = std::move(value);
    co_return co_await request(path, method, std::move(body));
}

QCoro::Task<Json> BrowserLocalApi::request(QString path, QString method, std::optional<Json> value)
{
    // Only copies from here on: the client may go while the request runs.
    const BrowserLocalLimits limits = _limits;
    Clock &clock = *_clock;
    const QString file = _directory + QLatin1Char('/')
        + (_executor ? QStringLiteral("executor-connection.json") : QStringLiteral("local-connection.json"));
    const Connection connection = readConnection(file, limits);
    _connectionDigest = resourceHash(QByteArray::number(connection.port) + '|' + connection.token);

    std::optional<QByteArray> payload;
    if (value)
        payload = QByteArray::fromStdString(value->dump());
    const LoopbackLimits bounds{limits.connectMs, limits.headMs, limits.bodyMs, limits.bodyBytes};
    LoopbackTexts texts;
    texts.noConnection = QStringLiteral("Не удалось подключиться к службе браузера");
    texts.noAnswer = QStringLiteral("Служба браузера не ответила вовремя");
    texts.noBody = QStringLiteral("Служба браузера не передала ответ вовремя");
    texts.aborted = QStringLiteral("Запрос к службе браузера прерван");
    texts.noLinkPrefix = QStringLiteral("Нет связи со службой браузера: ");
    const QByteArray contentType = "application/json; charset=utf-8";
    const LoopbackReply reply = co_await loopbackExchange(clock, connection.port, std::move(path), std::move(method),
                                                          connection.token, std::move(payload), contentType, bounds,
                                                          std::move(texts));
    if (reply.outcome == LoopbackReply::Outcome::tooLarge)
        refuse(QStringLiteral("reply too large"), browser_text::tooLarge);
    if (reply.outcome == LoopbackReply::Outcome::timedOut)
        throw TimeoutFailure(reply.failure);
    if (reply.outcome != LoopbackReply::Outcome::headed)
        throw UserError(reply.failure);
    co_return decodeBrowserReply(reply.status, reply.body, limits.bodyBytes);
}

Json decodeBrowserReply(int status, const QByteArray &body, qint64 maxBytes)
{
    // Decoded before the status is looked at: any reply must be an object.
    const Json object = decodeObject(body, maxBytes, QStringLiteral("Ответ службы браузера"));
    if (status != 200) {
        const auto error = object.find("error");
        const QString code = error != object.end() && error->is_string()
            ? QString::fromStdString(error->get<std::string>())
            : QStringLiteral("unknown");
        throw BrowserLocalFailure(code, BrowserLocalFailure::textFor(code));
    }
    return object;
}

} // namespace quillon
