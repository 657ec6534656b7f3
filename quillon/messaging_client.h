#pragma once

#include "json_types.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

class Clock;

// Limits of one exchange with the local messaging service.
struct MessagingLimits {
    qint64 connectionFileBytes = 4'096;
    qint64 connectMs = 5'000;
    qint64 headMs = 70'000;
    // From the head to the body's end: a service that stalls mid-reply fails
    // instead of holding the page.
    qint64 bodyMs = 70'000;
    qint64 bodyBytes = 2'097'152;
};

// The user texts of the client's own failures.
namespace messaging_text {
inline const QString notRunning = QStringLiteral("Служба мессенджеров не запущена");
inline const QString badSetup = QStringLiteral("Некорректная настройка службы");
inline const QString tooLarge = QStringLiteral("Слишком большой ответ службы");
inline const QString notInstalled = QStringLiteral("Служба для этой платформы ещё не установлена");
inline const QString fallback = QStringLiteral("Операция не выполнена. Проверьте подключение, адрес и разрешения");
} // namespace messaging_text

// Client of the outside messaging service's loopback API. It keeps nothing
// between requests: the connection file is read anew each time, and every
// request has its own HTTP client, closed when the request ends.
class MessagingLocalApi {
public:
    explicit MessagingLocalApi(QString folder);
    MessagingLocalApi(QString folder, Clock &clock, MessagingLimits limits);

    const QString &folder() const { return _folder; }

    // The reply object of a 200; every failure of the service's own making is
    // a FormatError carrying the owner's sentence. With both, only the bytes go.
    QCoro::Task<Json> request(QString path, QString method = QStringLiteral("GET"),
                              std::optional<Json> value = std::nullopt,
                              std::optional<QByteArray> bytes = std::nullopt) const;

    // The service is never installed or started from here.
    QCoro::Task<> start() const;

    // The service's reply of the given status: the object of a 200; anything
    // else is a FormatError carrying the owner's sentence.
    static Json decodeReply(int status, const QByteArray &body, qint64 maxBytes);

    // Percent-encoding of one URI component: UTF-8, space as %20.
    static QString encodeComponent(const QString &text);

private:
    static QString _errorText(const Json &code);

    QString _folder;
    Clock *_clock;
    MessagingLimits _limits;
};

} // namespace quillon
