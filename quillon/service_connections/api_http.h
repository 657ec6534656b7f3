#pragma once

// The one HTTPS client for the providers of API-connected accounts: an
// address on the fixed host list only, one bounded exchange, no redirects,
// the status and the reply's JSON object handed back unchecked.

#include "json_types.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>
#include <vector>

namespace quillon {

class Clock;

// The provider hosts, one per kind of endpoint.
namespace serviceHost {
inline constexpr char googleToken[] = "oauth2.googleapis.com";           // /token, /revoke
inline constexpr char googleUserinfo[] = "openidconnect.googleapis.com"; // /v1/userinfo
inline constexpr char gmail[] = "gmail.googleapis.com";                  // /gmail/v1/users/me/...
inline constexpr char googleApis[] = "www.googleapis.com";               // /calendar/v3/..., /drive/v3/files
inline constexpr char microsoftLogin[] = "login.microsoftonline.com";    // /common/oauth2/v2.0/token
inline constexpr char microsoftGraph[] = "graph.microsoft.com";          // /v1.0/me...
inline constexpr char yandexOauth[] = "oauth.yandex.ru";                 // /token
inline constexpr char mailruOauth[] = "oauth.mail.ru";                   // /token, /userinfo
inline constexpr char mailruOauthSecond[] = "o2.mail.ru";                // listed, never called
inline constexpr char yandexLogin[] = "login.yandex.ru";                 // /info
inline constexpr char yandexDisk[] = "cloud-api.yandex.net";             // /v1/disk/resources
// Visited only by the owner's browser during sign-in; not on the list.
inline constexpr char googleAuthorization[] = "accounts.google.com";
} // namespace serviceHost

// The eleven hosts, compared exactly with an address's host.
const QStringList &serviceHttpHosts();
// https, no user information, no fragment, port 443 when one is named, a
// listed host.
bool serviceAddressAllowed(const QUrl &uri);

// Entries in their order, each key and value percent-encoded in UTF-8
// outside the unreserved set of RFC 2396, a space as "+", joined by "&".
QByteArray serviceFormBody(const std::vector<std::pair<QString, QString>> &form);

struct ServiceHttpResult {
    int status = 0;
    // The reply's JSON object; empty when the reply had no body.
    Json body = Json::object();
};

// A reply as the client hands it back: no body gives an empty object, any
// other body is one strict JSON object of at most the body cap; otherwise the
// exchange's FormatError.
ServiceHttpResult serviceHttpResult(int status, const QByteArray &body);

// The exchange's bounds; tests shorten the time limits.
struct ServiceHttpLimits {
    static constexpr qint64 kConnectMs = 15'000;
    static constexpr qint64 kExchangeMs = 30'000;
    static constexpr qint64 kMaxBody = 2'097'152;
    qint64 connectMs = kConnectMs;
    qint64 exchangeMs = kExchangeMs;
};

using ServiceHttpHeaders = std::vector<std::pair<QString, QString>>;
using ServiceHttpForm = std::vector<std::pair<QString, QString>>;

// https://host/path, the query's form body after "?" when there is one.
QUrl serviceUrl(const char *host, const QString &path, const ServiceHttpForm &query = {});

// No state: each call's connection is closed with force at its end (the
// shared exchange keeps none open between requests), and calls may overlap.
class ServiceHttp {
public:
    ServiceHttp();
    explicit ServiceHttp(Clock &clock, ServiceHttpLimits limits = {});

    // FormatError "Адрес сервиса не разрешён" before any connection for a
    // refused address; FormatError "Не удалось получить подтверждённый ответ
    // сервиса" for any failure of the exchange. Never for a status code.
    // With both bodies only the JSON one is sent.
    QCoro::Task<ServiceHttpResult> call(QUrl uri, QByteArray method = QByteArrayLiteral("GET"),
                                        ServiceHttpHeaders headers = {}, std::optional<Json> jsonBody = std::nullopt,
                                        std::optional<ServiceHttpForm> form = std::nullopt) const;

private:
    Clock *_clock;
    ServiceHttpLimits _limits;
};

} // namespace quillon
