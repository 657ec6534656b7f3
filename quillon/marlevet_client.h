#pragma once

// The app's client of a running browser host's loopback API: the service
// API (local-connection.json) or, with the executor flag, the executor
// endpoint (executor-connection.json) of one browser data folder.

#include "errors.h"
#include "json_types.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

class Clock;

// The limits of one exchange with the host.
struct BrowserLocalLimits {
    qint64 connectionFileBytes = 4'096;
    qint64 connectMs = 5'000;
    qint64 headMs = 40'000;
    // From the head to the last byte: a host that stalls mid-body does not
    // keep its caller waiting for ever.
    qint64 bodyMs = 40'000;
    qint64 bodyBytes = 262'144;
};

namespace browser_text {
inline const QString notRunning = QStringLiteral("Служба браузера не установлена или не запущена");
inline const QString badSetup = QStringLiteral("Некорректная настройка службы браузера");
inline const QString tooLarge = QStringLiteral("Слишком большой ответ браузера");
inline const QString general = QStringLiteral("Браузер не выполнил операцию. Проверьте разрешения и состояние службы");
inline const QString addressHint =
    QStringLiteral("Укажите адреса вида https://example.com, по одному на строку, без пути и порта");
} // namespace browser_text

// A refusal of the host: its error code ("unknown" when the reply had no
// text "error") and the owner's sentence for it.
class BrowserLocalFailure : public FormatError {
public:
    BrowserLocalFailure(QString code, const QString &text);
    const QString &code() const noexcept { return _code; }
    // The sentence the host's code is shown with.
    static QString textFor(const QString &code);

private:
    QString _code;
};

// The host's reply of the given status: the object of a 200, otherwise a
// BrowserLocalFailure; a body that is no JSON object is a FormatError.
Json decodeBrowserReply(int status, const QByteArray &body, qint64 maxBytes);

class BrowserLocalApi {
public:
    BrowserLocalApi(QString directory, bool executor);
    BrowserLocalApi(QString directory, bool executor, Clock &clock, BrowserLocalLimits limits);

    const QString &directory() const { return _directory; }
    bool executor() const { return _executor; }
    // SHA-256 of "<port>|<token>" of the connection file the latest request
    // read; a restarted host shows as another value.
    const std::optional<QString> &connectionDigest() const { return _connectionDigest; }

    // The reply object of a 200. The connection file is read anew each time
    // and every request has its own connection, closed when it ends; the
    // client may go while a request runs.
    QCoro::Task<Json> request(QString path, QString method = QStringLiteral("GET"),
                              std::optional<Json> value = std::nullopt);
    // POST /api/action {"action": "browser.<name>", "args": args}.
    QCoro::Task<Json> action(QString name, Json args = Json::object());

private:
    QString _directory;
    bool _executor = false;
    Clock *_clock;
    BrowserLocalLimits _limits;
    std::optional<QString> _connectionDigest;
};

} // namespace quillon
