#pragma once

// The IMAP and SMTP client of the Yandex and Mail.ru accounts: implicit TLS,
// SASL XOAUTH2, one fresh connection and one bounded dialogue per operation.

#include "service_connections/catalog.h"

#include "errors.h"
#include "json_types.h"

#include <QByteArray>
#include <QPointer>
#include <QSslSocket>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

class Clock;

// The EHLO argument and the right side of every Message-ID the system makes.
inline constexpr char kMessageDomain[] = "mail.zelvora.invalid";

// The transport's own failure, never a FormatError: pages that show only
// validation messages show their general text for it.
class MailProtocolFailure : public UserError {
public:
    using UserError::UserError;
};

// Bounds of one operation; tests shorten the time limits.
struct MailLimits {
    static constexpr qint64 kBudgetMs = 45'000;
    static constexpr qint64 kWaitMs = 20'000;
    // Connection and TLS handshake: without a bound one hanging server would
    // hold every store transaction that waits on it.
    static constexpr qint64 kConnectMs = 20'000;
    static constexpr qsizetype kMaxLine = 16'384;
    static constexpr qsizetype kMaxLiteral = 32'768;
    static constexpr qsizetype kMaxBuffer = 262'144;
    static constexpr qint64 kMaxReceived = 2'097'152;
    static constexpr qsizetype kMaxCommand = 65'536;
    static constexpr qsizetype kMaxData = 131'072;
    static constexpr qsizetype kMaxMessage = 98'304;
    static constexpr qsizetype kMaxMessageLine = 998;
    qint64 budgetMs = kBudgetMs;
    qint64 waitMs = kWaitMs;
    qint64 connectMs = kConnectMs;
};

// A connected TLS socket for a host and port, owned by the caller.
using MailConnector = std::function<QCoro::Task<std::unique_ptr<QSslSocket>>(QString host, quint16 port)>;

// One connection's bounded reader and writer. The stopwatch starts when the
// wire is made, that is once the TLS connection is up.
class MailWire {
public:
    MailWire(std::unique_ptr<QSslSocket> socket, Clock &clock, MailLimits limits = {});
    ~MailWire();
    MailWire(const MailWire &) = delete;
    MailWire &operator=(const MailWire &) = delete;

    // The rest of the budget, at most one wait; "Время почтовой операции
    // истекло" once it is used up.
    qint64 budget() const;
    // The next chunk into the buffer; TimeoutFailure when none comes in time.
    QCoro::Task<> fill();
    // The next line without its CRLF, one character per byte.
    QCoro::Task<QString> line();
    QCoro::Task<QByteArray> literal(qint64 count);
    // The command and CRLF in ASCII.
    QCoro::Task<> send(QString command);
    // The message block: refused when a reply came before it was written,
    // and of unknown outcome when one came before the last of it was out.
    QCoro::Task<> data(QByteArray bytes);
    // After the final reply to the message: of unknown outcome when the
    // connection ended with it, or more followed it.
    void settled() const;
    // Both directions closed at once; nothing more is sent.
    void close();

    qint64 received() const { return _received; }
    qsizetype buffered() const { return _buffer.size(); }

private:
    // Something arrived and was not consumed, read or still with the system.
    bool heard() const;
    // All bytes taken and flushed to a connection still open, or the failure.
    QCoro::Task<> put(QByteArray bytes);
    QCoro::Task<> flush();

    std::unique_ptr<QSslSocket> _socket;
    Clock &_clock;
    MailLimits _limits;
    QByteArray _buffer;
    qint64 _received = 0;
    qint64 _started;
};

// Header name in lower case -> decoded value, for the four kept names.
using MailHeaderMap = std::map<QString, QString>;

// One entry of the inbox list, its keys in this order: "id", "subject",
// "from", "date", "message_id".
using MailItem = Json;

class ServiceMailTransport {
public:
    // The default connector and the real clock.
    ServiceMailTransport();
    explicit ServiceMailTransport(Clock &clock, MailLimits limits = {});
    ServiceMailTransport(Clock &clock, MailLimits limits, MailConnector connector);

    // TLS to the host and port with the provider trust, the host name
    // checked; TimeoutFailure when connection and handshake take longer
    // than limitMs.
    static MailConnector _tls(Clock &clock, qint64 limitMs = MailLimits::kConnectMs);

    QCoro::Task<> verifyMailbox(ServiceProvider provider, QString address, QString token) const;
    QCoro::Task<> verifySending(ServiceProvider provider, QString address, QString token) const;
    // {"accepted": true} once the server has accepted the message.
    QCoro::Task<Json> send(ServiceProvider provider, QString address, QString token, QString recipient,
                           QByteArray message) const;
    // The newest 20 inbox messages at most, the newest first.
    QCoro::Task<std::vector<MailItem>> list(ServiceProvider provider, QString address, QString token) const;
    // The Message-ID when exactly one message of the Sent folder carries it.
    QCoro::Task<std::optional<QString>> findSent(ServiceProvider provider, QString address, QString token,
                                                 QString messageId) const;

    struct Servers {
        QString imapHost;
        quint16 imapPort;
        QString smtpHost;
        quint16 smtpPort;
    };
    // "Почтовый транспорт не поддерживается" but for Yandex and Mail.ru.
    static Servers _hosts(ServiceProvider provider);
    static void _credentials(const QString &address, const QString &token);
    static QString _sasl(const QString &address, const QString &token);
    static QCoro::Task<> _imapLogin(MailWire &wire, QString address, QString token);
    static QCoro::Task<int> _smtpReply(MailWire &wire);
    static QCoro::Task<> _smtpLogin(MailWire &wire, QString address, QString token);
    // Size, ASCII, line ends and line lengths of a message to send.
    static void _message(const QByteArray &message);
    // Dot-stuffed, ended by CRLF and the end mark.
    static QByteArray _dataBlock(const QByteArray &message);
    static MailHeaderMap _headers(const QByteArray &bytes);
    // One RFC 2047 word's text decoded, or none to leave it as it is.
    static std::optional<QString> _encodedWord(const QString &charset, QChar encoding, const QString &text);

    MailConnector connector;

private:
    // The operations copy what they need before their first wait, so a
    // transport may go away while its operations run.
    static QCoro::Task<std::unique_ptr<MailWire>> _open(MailConnector connect, Clock &clock, MailLimits limits,
                                                        QString host, quint16 port);

    Clock *_clock;
    MailLimits _limits;
};

} // namespace quillon
