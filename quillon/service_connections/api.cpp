#include "service_connections/api.h"

#include "clock.h"
#include "errors.h"
#include "service_connections/api_replies.h"
#include "service_connections/oauth.h"
#include "service_connections/store.h"
#include "service_connections/store_rules.h"
#include "strict_json.h"

namespace quillon {

using namespace store_rules;

namespace {

[[noreturn]] void fail(const QString &text) { throw FormatError(text, text); }

} // namespace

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
    const std::vector<Json> items = serviceReply::listing(reply, listKey, disk, std::size_t(kPageItems));
    if (!(provider == ServiceProvider::google && mail)) {
        co_await _readStillAllowed(accountId, capability, revision, identity);
        co_return items;
    }

    std::vector<Json> messages;
    for (const Json &entry : items) {
        const QString id = serviceReply::gmailMessageId(entry);
        const Json fresh = co_await access().credential(accountId, QString::fromUtf16(mailRead));
        const QUrl metadata = serviceUrl(serviceHost::gmail, QStringLiteral("/gmail/v1/users/me/messages/") + id,
                                         {{QStringLiteral("format"), QStringLiteral("metadata")}});
        const ServiceHttpHeaders freshHeaders = _headers(fresh);
        const ServiceHttpResult message = co_await _http.call(metadata, QByteArrayLiteral("GET"), freshHeaders);
        _store.ensureCurrent();
        messages.push_back(serviceReply::gmailMessageItem(id, message));
    }
    co_await _readStillAllowed(accountId, capability, revision, identity);
    co_return messages;
}

} // namespace quillon
