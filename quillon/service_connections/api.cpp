#include "service_connections/api.h"

#include "clock.h"
#include "errors.h"
#include "service_connections/oauth.h"
#include "service_connections/store.h"
#include "service_connections/store_rules.h"
#include "strict_json.h"

#include <QDate>
#include <QRegularExpression>

namespace quillon {

using namespace store_rules;

namespace {

const QString kMailInvalid = QStringLiteral("Проверьте адрес, тему и текст письма");
const QString kEventInvalid = QStringLiteral("Укажите название и корректные начало/окончание с часовым поясом");
constexpr qint64 kMicrosPerDay = 86'400'000'000LL;

[[noreturn]] void fail(const QString &text) { throw FormatError(text, text); }

QUrl serviceUrl(const char *host, const QString &path, const ServiceHttpForm &query = {})
{
    QString text = QStringLiteral("https://") + QLatin1String(host) + path;
    if (!query.empty())
        text += u'?' + QString::fromLatin1(serviceFormBody(query));
    return QUrl(text);
}

const TextPattern &gmailIdPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-fA-F0-9]{1,100}"));
    return pattern;
}

bool containsAny(const QString &text, std::initializer_list<char16_t> characters)
{
    for (const char16_t c : characters) {
        if (text.contains(QChar(c)))
            return true;
    }
    return false;
}

qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The first header of the name, in any case, as text; empty when missing.
QString headerValue(const Json &headers, const QString &name)
{
    for (const Json &entry : headers) {
        if (entry.is_object() && textOr(member(entry, "name")).toLower() == name)
            return textOr(member(entry, "value"));
    }
    return {};
}

} // namespace

std::optional<qint64> parseZonedDateTime(const QString &text)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral(
        "([+-][0-9]{6}|[0-9]{4})-?([0-9]{2})-?([0-9]{2})[T ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "(Z|z|[+-][0-9]{2}(?::?[0-9]{2})?)")));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int year = match.captured(1).toInt();
    const QDate date(year, match.captured(2).toInt(), match.captured(3).toInt());
    const int hour = match.captured(4).toInt();
    const int minute = match.captured(5).isEmpty() ? 0 : match.captured(5).toInt();
    const int second = match.captured(6).isEmpty() ? 0 : match.captured(6).toInt();
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const QString fraction = QString(match.captured(7) + QStringLiteral("000000")).left(6);
    const qint64 micros = fraction.toLongLong();
    qint64 offsetMinutes = 0;
    const QString zone = match.captured(8);
    if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
        const QString digits = QString(zone).remove(u':');
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        if (minutes > 59)
            return std::nullopt;
        offsetMinutes = (hours * 60 + minutes) * (zone.startsWith(u'-') ? -1 : 1);
    }
    const qint64 days = date.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    const qint64 seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1'000'000 + micros;
}

QString utcIsoFromMicros(qint64 micros)
{
    const qint64 days = floorDiv(micros, kMicrosPerDay);
    const qint64 inDay = micros - days * kMicrosPerDay;
    const QDate date = QDate(1970, 1, 1).addDays(days);
    const int year = date.year();
    const QString yearText = year >= 0 && year <= 9999
                                 ? QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'))
                                 : (year < 0 ? QStringLiteral("-") : QStringLiteral("+"))
                                       + QStringLiteral("%1").arg(qAbs(year), 6, 10, QLatin1Char('0'));
    const qint64 secondsInDay = inDay / 1'000'000;
    const qint64 fraction = inDay % 1'000'000;
    QString text = yearText
                   + QStringLiteral("-%1-%2T%3:%4:%5.%6")
                         .arg(date.month(), 2, 10, QLatin1Char('0'))
                         .arg(date.day(), 2, 10, QLatin1Char('0'))
                         .arg(secondsInDay / 3'600, 2, 10, QLatin1Char('0'))
                         .arg(secondsInDay / 60 % 60, 2, 10, QLatin1Char('0'))
                         .arg(secondsInDay % 60, 2, 10, QLatin1Char('0'))
                         .arg(fraction / 1'000, 3, 10, QLatin1Char('0'));
    if (fraction % 1'000 != 0)
        text += QStringLiteral("%1").arg(fraction % 1'000, 3, 10, QLatin1Char('0'));
    return text + u'Z';
}

// ---- the object ---------------------------------------------------------------------

ConnectedServicesApi::ConnectedServicesApi(ConnectionStore &store,
                                           std::map<ServiceProvider, ServiceRegistration> registrations,
                                           ServiceHttp http, ServiceMailTransport mail, Clock &clock)
    : _store(store), _registrations(std::move(registrations)), _http(std::move(http)), _mail(std::move(mail)),
      _clock(clock)
{
}

ConnectedServicesApi::~ConnectedServicesApi() = default;

ServiceAccessLifecycle &ConnectedServicesApi::access()
{
    if (!_access)
        _access = std::make_unique<ServiceAccessLifecycle>(_store, _http, _registrations, _clock);
    return *_access;
}

ServiceHttpHeaders ConnectedServicesApi::_headers(const Json &credential)
{
    const std::optional<ServiceProvider> provider = providerNamed(textOr(member(credential, "provider")));
    return {{QStringLiteral("Authorization"),
             serviceOAuth::authorization(provider.value_or(ServiceProvider::google), textOr(member(credential, "token")))}};
}

QCoro::Task<> ConnectedServicesApi::_readStillAllowed(QString accountId, QString capability, qint64 revision,
                                                      QString identity)
{
    const Json now = co_await _store.credential(accountId, capability);
    if (integerOf(member(now, "revision")) != revision || textOf(member(now, "identity")) != identity)
        fail(QStringLiteral("Права подключения изменились во время чтения"));
}

QCoro::Task<Json> ConnectedServicesApi::disconnect(QString accountId)
{
    co_return co_await access().disconnect(accountId);
}

QCoro::Task<std::vector<Json>> ConnectedServicesApi::read(QString accountId, QString capability)
{
    using namespace capability;
    const bool mail = capability == QString::fromUtf16(mailRead);
    const bool calendar = capability == QString::fromUtf16(calendarRead);
    const bool files = capability == QString::fromUtf16(filesRead);
    if (!mail && !calendar && !files)
        fail(QStringLiteral("Такое чтение не поддерживается"));

    const Json credential = co_await access().credential(accountId, capability);
    const qint64 revision = integerOf(member(credential, "revision")).value_or(0);
    const QString identity = textOr(member(credential, "identity"));
    const std::optional<ServiceProvider> provider = providerNamed(textOr(member(credential, "provider")));
    const QString token = textOr(member(credential, "token"));

    if (mail && (provider == ServiceProvider::yandex || provider == ServiceProvider::mailru)) {
        const std::vector<MailItem> items = co_await _mail.list(*provider, textOr(member(credential, "email")), token);
        _store.ensureCurrent();
        co_await _readStillAllowed(accountId, capability, revision, identity);
        co_return items;
    }

    const qint64 now = _clock.wallMillis();
    QUrl address;
    const char *listKey = nullptr;
    bool disk = false;
    if (provider == ServiceProvider::google && mail) {
        address = serviceUrl(serviceHost::gmail, QStringLiteral("/gmail/v1/users/me/messages"),
                             {{QStringLiteral("maxResults"), QStringLiteral("20")}});
        listKey = "messages";
    } else if (provider == ServiceProvider::google && calendar) {
        address = serviceUrl(serviceHost::googleApis, QStringLiteral("/calendar/v3/calendars/primary/events"),
                             {{QStringLiteral("maxResults"), QStringLiteral("20")},
                              {QStringLiteral("singleEvents"), QStringLiteral("true")},
                              {QStringLiteral("orderBy"), QStringLiteral("startTime")},
                              {QStringLiteral("timeMin"), isoUtcFromMillis(now, true)}});
        listKey = "items";
    } else if (provider == ServiceProvider::google && files) {
        address = serviceUrl(serviceHost::googleApis, QStringLiteral("/drive/v3/files"),
                             {{QStringLiteral("pageSize"), QStringLiteral("20")},
                              {QStringLiteral("q"), QStringLiteral("trashed = false")},
                              {QStringLiteral("fields"), QStringLiteral("files(id,name,mimeType),nextPageToken")}});
        listKey = "files";
    } else if (provider == ServiceProvider::microsoft && mail) {
        address = serviceUrl(serviceHost::microsoftGraph, QStringLiteral("/v1.0/me/messages"),
                             {{QStringLiteral("$top"), QStringLiteral("20")},
                              {QStringLiteral("$select"), QStringLiteral("id,subject,from,receivedDateTime")}});
        listKey = "value";
    } else if (provider == ServiceProvider::microsoft && calendar) {
        address = serviceUrl(serviceHost::microsoftGraph, QStringLiteral("/v1.0/me/calendarView"),
                             {{QStringLiteral("startDateTime"), isoUtcFromMillis(now, true)},
                              {QStringLiteral("endDateTime"), isoUtcFromMillis(now + 2'592'000'000LL, true)},
                              {QStringLiteral("$top"), QStringLiteral("20")},
                              {QStringLiteral("$select"), QStringLiteral("id,subject,start,end")}});
        listKey = "value";
    } else if (provider == ServiceProvider::microsoft && files) {
        address = serviceUrl(serviceHost::microsoftGraph, QStringLiteral("/v1.0/me/drive/root/children"),
                             {{QStringLiteral("$top"), QStringLiteral("20")},
                              {QStringLiteral("$select"), QStringLiteral("id,name,size")}});
        listKey = "value";
    } else if (provider == ServiceProvider::yandex && files) {
        address = serviceUrl(serviceHost::yandexDisk, QStringLiteral("/v1/disk/resources"),
                             {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("limit"), QStringLiteral("20")}});
        listKey = "items";
        disk = true;
    } else {
        fail(QStringLiteral("Чтение этого сервиса ещё не подключено"));
    }

    const ServiceHttpHeaders headers = _headers(credential);
    _store.ensureCurrent();
    const ServiceHttpResult reply = co_await _http.call(address, QByteArrayLiteral("GET"), headers);
    _store.ensureCurrent();
    if (reply.status != 200)
        fail(QStringLiteral("Чтение не подтверждено. Проверьте вход и разрешения"));
    const Json *list = nullptr;
    if (disk) {
        const Json *embedded = member(reply.body, "_embedded");
        list = embedded && embedded->is_object() ? member(*embedded, listKey) : nullptr;
    } else {
        list = member(reply.body, listKey);
    }
    if (list && !list->is_array())
        fail(QStringLiteral("Неожиданный ответ сервиса"));
    std::vector<Json> items;
    if (list) {
        for (const Json &entry : *list) {
            if (items.size() >= std::size_t(kPageItems))
                break;
            if (!entry.is_object())
                throw FormatError(QStringLiteral("read item is not an object"));
            items.push_back(entry);
        }
    }
    if (!(provider == ServiceProvider::google && mail)) {
        co_await _readStillAllowed(accountId, capability, revision, identity);
        co_return items;
    }

    std::vector<Json> messages;
    for (const Json &entry : items) {
        const std::optional<QString> id = textOf(member(entry, "id"));
        if (!id || !gmailIdPattern().matches(*id))
            fail(QStringLiteral("Некорректный идентификатор письма"));
        const Json fresh = co_await access().credential(accountId, QString::fromUtf16(mailRead));
        const QUrl metadata = serviceUrl(serviceHost::gmail, QStringLiteral("/gmail/v1/users/me/messages/") + *id,
                                         {{QStringLiteral("format"), QStringLiteral("metadata")}});
        const ServiceHttpHeaders freshHeaders = _headers(fresh);
        const ServiceHttpResult message = co_await _http.call(metadata, QByteArrayLiteral("GET"), freshHeaders);
        _store.ensureCurrent();
        if (message.status != 200)
            fail(QStringLiteral("Письмо не прочитано"));
        Json headerList = Json::array();
        if (const Json *payload = member(message.body, "payload"); payload && payload->is_object()) {
            if (const Json *found = member(*payload, "headers"); found && found->is_array())
                headerList = *found;
        }
        Json item = Json::object();
        item["id"] = id->toStdString();
        item["subject"] = headerValue(headerList, QStringLiteral("subject")).toStdString();
        item["from"] = headerValue(headerList, QStringLiteral("from")).toStdString();
        messages.push_back(std::move(item));
    }
    co_await _readStillAllowed(accountId, capability, revision, identity);
    co_return messages;
}

// ---- the validators -------------------------------------------------------------------

Json ConnectedServicesApi::mailPayload(const QString &to, const QString &subject, const QString &text)
{
    static const TextPattern address(QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+"));
    if (!address.matches(to) || to.size() > 254 || subject.size() > 300 || containsAny(subject, {u'\r', u'\n', 0})
        || text.isEmpty() || text.size() > 20'000 || text.contains(QChar(0)))
        fail(kMailInvalid);
    Json payload = Json::object();
    payload["to"] = to.toStdString();
    payload["subject"] = subject.toStdString();
    payload["text"] = text.toStdString();
    return payload;
}

Json ConnectedServicesApi::calendarPayload(const QString &title, const QString &start, const QString &end)
{
    static const QRegularExpression zone(QStringLiteral("(Z|[+-][0-9]{2}:[0-9]{2})\\z"));
    if (title.trimmed().isEmpty() || title.size() > 300)
        fail(kEventInvalid);
    const std::optional<qint64> from = parseZonedDateTime(start);
    const std::optional<qint64> to = parseZonedDateTime(end);
    if (!from || !to || !zone.match(start).hasMatch() || !zone.match(end).hasMatch() || !(*to > *from)
        || (*to - *from) / kMicrosPerDay > 31)
        fail(kEventInvalid);
    Json payload = Json::object();
    payload["title"] = title.toStdString();
    payload["start"] = utcIsoFromMicros(*from).toStdString();
    payload["end"] = utcIsoFromMicros(*to).toStdString();
    return payload;
}

} // namespace quillon
