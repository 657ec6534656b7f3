#pragma once

// The service side of the API-connected accounts: one page of mail, files or
// events, the payload validators of drafts, reviewed sending exactly once
// and the search for an outcome that stayed unknown.

#include "json_types.h"
#include "service_connections/api_http.h"
#include "service_connections/configuration.h"
#include "service_connections/lifecycle.h"
#include "service_connections/mail_transport.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

class Clock;
class ConnectionStore;

class ConnectedServicesApi {
public:
    static constexpr int kPageItems = 20;

    // The caller keeps the store alive while the object's tasks run.
    ConnectedServicesApi(ConnectionStore &store, std::map<ServiceProvider, ServiceRegistration> registrations,
                         ServiceHttp http, ServiceMailTransport mail, Clock &clock);
    ~ConnectedServicesApi();

    ConnectionStore &store() const { return _store; }
    ServiceAccessLifecycle &access();

    // At most 20 items of "mail.read", "calendar.read" or "files.read".
    QCoro::Task<std::vector<Json>> read(QString accountId, QString capability);
    QCoro::Task<Json> disconnect(QString accountId);

    // The drafts' payloads, checked and normalised; FormatError with the
    // validator's sentence.
    static Json mailPayload(const QString &to, const QString &subject, const QString &text);
    static Json calendarPayload(const QString &title, const QString &start, const QString &end);

    // Sends a draft the owner confirmed, at most once; the draft as it is afterwards.
    QCoro::Task<Json> sendReviewed(QString draftId, QString digest);
    // Looks the effect of an unknown draft up at the provider; never sends.
    QCoro::Task<Json> resolveUnknown(QString draftId, QString digest);

    static ServiceHttpHeaders _headers(const Json &credential);
    QCoro::Task<> _readStillAllowed(QString accountId, QString capability, qint64 revision, QString identity);
    // The one provider call of a draft; a receipt {"accepted": true[, "id"]}.
    QCoro::Task<Json> _send(Json account, Json draft);
    // A receipt when exactly the draft's effect is found, else null.
    QCoro::Task<Json> _findOutcome(Json account, Json draft);
    // The ASCII message of a mail draft, dated at the given Unix milliseconds.
    QByteArray buildMime(const Json &account, const Json &draft, qint64 timeMs) const;
    QString effectId(const Json &draft) const;

private:
    QCoro::Task<ServiceHttpResult> _call(QUrl address, QByteArray method, Json account, std::optional<Json> body);

    ConnectionStore &_store;
    std::map<ServiceProvider, ServiceRegistration> _registrations;
    ServiceHttp _http;
    ServiceMailTransport _mail;
    Clock &_clock;
    std::unique_ptr<ServiceAccessLifecycle> _access;
};

// Pure rules of the MIME message, for the message and its tests.
namespace serviceMime {
// RFC 2047 words of at most 42 bytes each, a code point never split.
QStringList encodedSubject(const QString &subject);
// "Mon, 05 Jan 2026 09:03:07 +0000".
QString dateValue(qint64 unixMillis);
// Base64 of the text's UTF-8 in lines of 76 characters.
QStringList bodyLines(const QString &text);
} // namespace serviceMime

// An ISO-8601 date-time with its zone, as microseconds since the Unix epoch.
std::optional<qint64> parseZonedDateTime(const QString &text);
// "2026-01-05T09:03:07.000Z"; six fraction digits when there are microseconds.
QString utcIsoFromMicros(qint64 micros);

} // namespace quillon
