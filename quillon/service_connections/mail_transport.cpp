#include "service_connections/mail_transport.h"

#include "service_connections/service_tls.h"

#include "async.h"
#include "clock.h"
#include "strict_json.h"
#include "toolkit_errors.h"

#include "platform/socket_queue.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillon {

namespace {

const QString kExpired = QStringLiteral("Время почтовой операции истекло");
const QString kClosed = QStringLiteral("Почтовый сервер закрыл соединение");
const QString kTooMuch = QStringLiteral("Почтовый ответ слишком большой");
const QString kLineTooLong = QStringLiteral("Строка ответа слишком длинная");
const QString kBadCommand = QStringLiteral("Недопустимая почтовая команда");
const QString kTooLarge = QStringLiteral("Письмо слишком большое");
const QString kBadMessage = QStringLiteral("Некорректный формат письма");
const QString kBadAccount = QStringLiteral("Неподтверждённые данные почтового аккаунта");
const QString kImapOauthRefused = QStringLiteral("Почтовый OAuth-вход не подтверждён");
const QString kSmtpOauthRefused = QStringLiteral("SMTP OAuth-вход не подтверждён");
const QString kAnsweredEarly = QStringLiteral("Почтовый сервер ответил раньше, чем получил письмо");
const QString kOutcomeUnknown =
    QStringLiteral("Ответ почтового сервера не подтверждает письмо. Принято ли оно, неизвестно");

const TextPattern kAddress(QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+"));

[[noreturn]] void fail(const QString &text)
{
    throw MailProtocolFailure(text);
}

[[noreturn]] void timedOut()
{
    throw TimeoutFailure(QStringLiteral("Почтовый сервер не ответил вовремя"));
}

// A socket that is no longer connected: an orderly end of the stream, or the
// socket's own failure as it came.
[[noreturn]] void socketEnded(const QSslSocket &socket)
{
    const QAbstractSocket::SocketError error = socket.error();
    if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::UnknownSocketError)
        fail(kClosed);
    if (error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError
        || error == QAbstractSocket::SslInvalidUserDataError)
        throw UserError(QStringLiteral("Не удалось подтвердить защищённое соединение с почтовым сервером"));
    throw UserError(QStringLiteral("Почтовый сервер недоступен: ") + socketErrorWording(error));
}

} // namespace

// Opens on the first socket event or when the time is up.
class MailSocketGate : public QObject {
    Q_OBJECT
public:
    void open()
    {
        if (!std::exchange(_opened, true))
            Q_EMIT opened();
    }

Q_SIGNALS:
    void opened();

private:
    bool _opened = false;
};

namespace {

// False when the time passed before anything happened on the socket.
QCoro::Task<bool> socketActivity(QSslSocket *socket, Clock &clock, qint64 ms)
{
    MailSocketGate gate;
    bool expired = false;
    std::unique_ptr<Timer> timer = clock.createTimer();
    MailSocketGate *g = &gate;
    bool *e = &expired;
    QObject::connect(timer.get(), &Timer::timeout, g, [g, e] {
        *e = true;
        g->open();
    });
    QObject::connect(socket, &QSslSocket::readyRead, g, [g] { g->open(); });
    QObject::connect(socket, &QSslSocket::encrypted, g, [g] { g->open(); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, g, [g] { g->open(); });
    QObject::connect(socket, &QSslSocket::bytesWritten, g, [g] { g->open(); });
    QObject::connect(socket, &QSslSocket::disconnected, g, [g] { g->open(); });
    QObject::connect(socket, &QSslSocket::errorOccurred, g, [g] { g->open(); });
    QObject::connect(socket, &QSslSocket::stateChanged, g, [g] { g->open(); });
    SignalWait wait(g, &MailSocketGate::opened);
    timer->start(std::max<qint64>(ms, 0), false);
    co_await wait;
    co_return !expired;
}

QCoro::Task<std::unique_ptr<QSslSocket>> connectTls(Clock &clock, qint64 limitMs, QString host, quint16 port)
{
    auto socket = std::make_unique<QSslSocket>();
    socket->setSslConfiguration(serviceTlsConfiguration());
    socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (const std::optional<QNetworkProxy> proxy = serviceConnectionProxy())
        socket->setProxy(*proxy);
    socket->setReadBufferSize(65'536);
    const qint64 deadline = clock.monotonicMillis() + limitMs;
    socket->connectToHostEncrypted(host, port);
    while (!socket->isEncrypted()) {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socketEnded(*socket);
        const qint64 rest = deadline - clock.monotonicMillis();
        if (rest <= 0) {
            socket->abort();
            timedOut();
        }
        const bool active = co_await socketActivity(socket.get(), clock, rest);
        if (!active) {
            socket->abort();
            timedOut();
        }
    }
    co_return socket;
}

bool taggedOk(const QString &line, const QString &tag)
{
    const QString head = tag + QStringLiteral(" OK");
    return line.startsWith(head) && (line.size() == head.size() || line.at(head.size()) == u' ');
}

bool taggedFailure(const QString &line, const QString &tag)
{
    return line.startsWith(tag + u' ') && !taggedOk(line, tag);
}

bool bye(const QString &line)
{
    return line.startsWith(QStringLiteral("* BYE"));
}

} // namespace

MailWire::MailWire(std::unique_ptr<QSslSocket> socket, Clock &clock, MailLimits limits)
    : _socket(std::move(socket)), _clock(clock), _limits(limits), _started(clock.monotonicMillis())
{
}

MailWire::~MailWire() { close(); }

qint64 MailWire::budget() const
{
    const qint64 rest = _limits.budgetMs - (_clock.monotonicMillis() - _started);
    if (rest <= 0)
        fail(kExpired);
    return std::min(rest, _limits.waitMs);
}

QCoro::Task<> MailWire::fill()
{
    const qint64 deadline = _clock.monotonicMillis() + budget();
    while (_socket->bytesAvailable() == 0) {
        if (_socket->state() != QAbstractSocket::ConnectedState)
            socketEnded(*_socket);
        const qint64 rest = deadline - _clock.monotonicMillis();
        if (rest <= 0)
            timedOut();
        const bool active = co_await socketActivity(_socket.get(), _clock, rest);
        if (!active && _socket->bytesAvailable() == 0)
            timedOut();
    }
    const QByteArray chunk = _socket->readAll();
    _received += chunk.size();
    if (_received > _limits.kMaxReceived)
        fail(kTooMuch);
    if (_buffer.size() + chunk.size() > _limits.kMaxBuffer)
        fail(kTooMuch);
    _buffer += chunk;
}

QCoro::Task<QString> MailWire::line()
{
    while (_limits.budgetMs - (_clock.monotonicMillis() - _started) > 0) {
        const qsizetype end = _buffer.indexOf("\r\n");
        if (end >= 0) {
            if (end > _limits.kMaxLine)
                fail(kLineTooLong);
            const QString text = QString::fromLatin1(_buffer.constData(), end);
            _buffer.remove(0, end + 2);
            co_return text;
        }
        // A longest line may wait for its LF with its CR already here.
        const qsizetype allowed = _limits.kMaxLine + (_buffer.endsWith('\r') ? 1 : 0);
        if (_buffer.size() > allowed)
            fail(kLineTooLong);
        co_await fill();
    }
    fail(kExpired);
}

QCoro::Task<QByteArray> MailWire::literal(qint64 count)
{
    if (count < 0 || count > _limits.kMaxLiteral)
        fail(QStringLiteral("Заголовки слишком большие"));
    while (_buffer.size() < count)
        co_await fill();
    const QByteArray bytes = _buffer.left(count);
    _buffer.remove(0, count);
    co_return bytes;
}

QCoro::Task<> MailWire::send(QString command)
{
    if (command.size() > _limits.kMaxCommand || command.contains(u'\r') || command.contains(u'\n'))
        fail(kBadCommand);
    for (const QChar c : command) {
        if (c.unicode() > 127)
            throw FormatError(QStringLiteral("command is not ASCII"), kBadCommand);
    }
    co_await put(command.toLatin1() + QByteArrayLiteral("\r\n"));
}

QCoro::Task<> MailWire::data(QByteArray bytes)
{
    if (bytes.size() > _limits.kMaxData)
        fail(kTooLarge);
    // Whatever the server said before it had the message cannot be its
    // answer to it; the system may hold such words that were not read yet.
    if (heard())
        fail(kAnsweredEarly);
    if (_socket->state() != QAbstractSocket::ConnectedState)
        socketEnded(*_socket);
    if (_socket->write(bytes) != bytes.size())
        socketEnded(*_socket);
    // As much as the system takes at once: an answer that comes while some
    // of the message is still here was given before the server had it.
    _socket->flush();
    const qint64 deadline = _clock.monotonicMillis() + budget();
    for (;;) {
        if (_socket->state() != QAbstractSocket::ConnectedState)
            socketEnded(*_socket);
        // Once the last of it is out, a fast server's answer may already be
        // here; before, the server cannot have had it whole.
        if (_socket->bytesToWrite() == 0 && _socket->encryptedBytesToWrite() == 0)
            co_return;
        if (heard())
            fail(kOutcomeUnknown);
        const qint64 rest = deadline - _clock.monotonicMillis();
        if (rest <= 0)
            timedOut();
        const bool active = co_await socketActivity(_socket.get(), _clock, rest);
        if (!active)
            timedOut();
    }
}

void MailWire::settled() const
{
    // A final reply that came with the end of the connection, or with more
    // words behind it, is no answer in step with the message.
    const platform::SocketQueue queue = platform::socketQueue(_socket->socketDescriptor());
    if (!_buffer.isEmpty() || _socket->bytesAvailable() > 0 || queue.bytes || queue.ended
        || _socket->state() != QAbstractSocket::ConnectedState)
        fail(kOutcomeUnknown);
}

bool MailWire::heard() const
{
    return !_buffer.isEmpty() || _socket->bytesAvailable() > 0
           || platform::socketQueue(_socket->socketDescriptor()).bytes;
}

QCoro::Task<> MailWire::put(QByteArray bytes)
{
    // A closed socket takes no bytes and has none left to write, which
    // would pass for a finished write.
    if (_socket->state() != QAbstractSocket::ConnectedState)
        socketEnded(*_socket);
    if (_socket->write(bytes) != bytes.size())
        socketEnded(*_socket);
    co_await flush();
    if (_socket->state() != QAbstractSocket::ConnectedState)
        socketEnded(*_socket);
}

QCoro::Task<> MailWire::flush()
{
    const qint64 deadline = _clock.monotonicMillis() + budget();
    while (_socket->bytesToWrite() > 0 || _socket->encryptedBytesToWrite() > 0) {
        if (_socket->state() != QAbstractSocket::ConnectedState)
            socketEnded(*_socket);
        const qint64 rest = deadline - _clock.monotonicMillis();
        if (rest <= 0)
            timedOut();
        const bool active = co_await socketActivity(_socket.get(), _clock, rest);
        if (!active)
            timedOut();
    }
}

void MailWire::close()
{
    if (!_socket)
        return;
    _socket->abort();
    _socket.reset();
}

ServiceMailTransport::ServiceMailTransport() : ServiceMailTransport(systemClock()) {}

ServiceMailTransport::ServiceMailTransport(Clock &clock, MailLimits limits)
    : ServiceMailTransport(clock, limits, _tls(clock, limits.connectMs))
{
}

ServiceMailTransport::ServiceMailTransport(Clock &clock, MailLimits limits, MailConnector connector)
    : connector(std::move(connector)), _clock(&clock), _limits(limits)
{
}

MailConnector ServiceMailTransport::_tls(Clock &clock, qint64 limitMs)
{
    Clock *source = &clock;
    return [source, limitMs](QString host, quint16 port) { return connectTls(*source, limitMs, host, port); };
}

ServiceMailTransport::Servers ServiceMailTransport::_hosts(ServiceProvider provider)
{
    switch (provider) {
    case ServiceProvider::yandex:
        return {QStringLiteral("imap.yandex.ru"), 993, QStringLiteral("smtp.yandex.ru"), 465};
    case ServiceProvider::mailru:
        return {QStringLiteral("imap.mail.ru"), 993, QStringLiteral("smtp.mail.ru"), 465};
    default:
        break;
    }
    fail(QStringLiteral("Почтовый транспорт не поддерживается"));
}

void ServiceMailTransport::_credentials(const QString &address, const QString &token)
{
    if (address.size() > 254 || !kAddress.matches(address))
        fail(kBadAccount);
    if (token.isEmpty() || token.size() > 16'384)
        fail(kBadAccount);
    for (const QChar c : token) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            fail(kBadAccount);
    }
}

QString ServiceMailTransport::_sasl(const QString &address, const QString &token)
{
    const QString text = QStringLiteral("user=") + address + QChar(1) + QStringLiteral("auth=Bearer ") + token
                         + QChar(1) + QChar(1);
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QCoro::Task<> ServiceMailTransport::_imapLogin(MailWire &wire, QString address, QString token)
{
    static const QRegularExpression greeting(QStringLiteral("\\A\\* OK(?: |\\z)"));
    const QString tag = QStringLiteral("A001");
    const QString first = co_await wire.line();
    if (!greeting.match(first).hasMatch())
        fail(QStringLiteral("IMAP не готов"));
    const QString authenticate = QStringLiteral("A001 AUTHENTICATE XOAUTH2");
    co_await wire.send(authenticate);
    const QString continuation = co_await wire.line();
    if (!continuation.startsWith(u'+'))
        fail(QStringLiteral("IMAP не разрешил OAuth"));
    const QString response = _sasl(address, token);
    co_await wire.send(response);
    const QString empty;
    for (int read = 0; read < 32; ++read) {
        const QString line = co_await wire.line();
        if (taggedOk(line, tag))
            co_return;
        if (line.startsWith(u'+')) {
            co_await wire.send(empty);
            continue;
        }
        if (taggedFailure(line, tag) || bye(line))
            fail(kImapOauthRefused);
    }
    fail(kImapOauthRefused);
}

QCoro::Task<int> ServiceMailTransport::_smtpReply(MailWire &wire)
{
    static const QRegularExpression shape(QStringLiteral("\\A([0-9]{3})([ -])([^\\r\\n]*)\\z"));
    int code = -1;
    for (int read = 0; read < 64; ++read) {
        const QString line = co_await wire.line();
        const QRegularExpressionMatch match = shape.match(line);
        if (!match.hasMatch())
            fail(QStringLiteral("Некорректный ответ SMTP"));
        const int lineCode = match.captured(1).toInt();
        if (read == 0)
            code = lineCode;
        else if (lineCode != code)
            fail(QStringLiteral("Ответ SMTP изменился"));
        if (match.captured(2) == QStringLiteral(" "))
            co_return code;
    }
    fail(QStringLiteral("Ответ SMTP не завершён"));
}

QCoro::Task<> ServiceMailTransport::_smtpLogin(MailWire &wire, QString address, QString token)
{
    const int greeting = co_await _smtpReply(wire);
    if (greeting != 220)
        fail(QStringLiteral("SMTP не готов"));
    const QString ehlo = QStringLiteral("EHLO ") + QLatin1String(kMessageDomain);
    co_await wire.send(ehlo);
    const int capabilities = co_await _smtpReply(wire);
    if (capabilities != 250)
        fail(QStringLiteral("SMTP не подтвердил возможности"));
    const QString auth = QStringLiteral("AUTH XOAUTH2 ") + _sasl(address, token);
    co_await wire.send(auth);
    const int signedIn = co_await _smtpReply(wire);
    if (signedIn == 334) {
        // The server's error challenge: answered, its last word read, and
        // the sign-in still fails.
        const QString empty;
        co_await wire.send(empty);
        co_await _smtpReply(wire);
        fail(kSmtpOauthRefused);
    }
    if (signedIn != 235)
        fail(kSmtpOauthRefused);
}

QCoro::Task<std::unique_ptr<MailWire>> ServiceMailTransport::_open(MailConnector connect, Clock &clock,
                                                                   MailLimits limits, QString host, quint16 port)
{
    std::unique_ptr<QSslSocket> socket = co_await connect(host, port);
    if (!socket)
        fail(kClosed);
    co_return std::make_unique<MailWire>(std::move(socket), clock, limits);
}

QCoro::Task<> ServiceMailTransport::verifyMailbox(ServiceProvider provider, QString address, QString token) const
{
    _credentials(address, token);
    const Servers servers = _hosts(provider);
    std::unique_ptr<MailWire> wire = co_await _open(connector, *_clock, _limits, servers.imapHost, servers.imapPort);
    co_await _imapLogin(*wire, address, token);
    wire->close();
}

QCoro::Task<> ServiceMailTransport::verifySending(ServiceProvider provider, QString address, QString token) const
{
    _credentials(address, token);
    const Servers servers = _hosts(provider);
    std::unique_ptr<MailWire> wire = co_await _open(connector, *_clock, _limits, servers.smtpHost, servers.smtpPort);
    co_await _smtpLogin(*wire, address, token);
    wire->close();
}

void ServiceMailTransport::_message(const QByteArray &message)
{
    if (message.isEmpty() || message.size() > MailLimits::kMaxMessage)
        fail(kTooLarge);
    for (const char c : message) {
        if (static_cast<unsigned char>(c) > 127)
            throw FormatError(QStringLiteral("message is not ASCII"), kBadMessage);
    }
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < message.size(); ++i) {
        const char c = message.at(i);
        if (c == '\n' && (i == 0 || message.at(i - 1) != '\r'))
            fail(kBadMessage);
        if (c == '\r' && (i + 1 == message.size() || message.at(i + 1) != '\n'))
            fail(kBadMessage);
        if (c == '\r') {
            if (i - lineStart > MailLimits::kMaxMessageLine)
                fail(kBadMessage);
            lineStart = i + 2;
        }
    }
    if (message.size() - lineStart > MailLimits::kMaxMessageLine)
        fail(kBadMessage);
}

QByteArray ServiceMailTransport::_dataBlock(const QByteArray &message)
{
    QByteArray block = message;
    block.replace("\r\n.", "\r\n..");
    if (block.startsWith('.'))
        block.prepend('.');
    if (!block.endsWith("\r\n"))
        block += "\r\n";
    block += ".\r\n";
    return block;
}

QCoro::Task<Json> ServiceMailTransport::send(ServiceProvider provider, QString address, QString token,
                                             QString recipient, QByteArray message) const
{
    _credentials(address, token);
    _credentials(recipient, token);
    _message(message);
    const Servers servers = _hosts(provider);
    std::unique_ptr<MailWire> wire = co_await _open(connector, *_clock, _limits, servers.smtpHost, servers.smtpPort);
    co_await _smtpLogin(*wire, address, token);
    const QString from = QStringLiteral("MAIL FROM:<") + address + u'>';
    co_await wire->send(from);
    const int sender = co_await _smtpReply(*wire);
    if (sender != 250)
        fail(QStringLiteral("Отправитель не подтверждён"));
    const QString to = QStringLiteral("RCPT TO:<") + recipient + u'>';
    co_await wire->send(to);
    const int accepted = co_await _smtpReply(*wire);
    if (accepted != 250 && accepted != 251)
        fail(QStringLiteral("Получатель не подтверждён"));
    const QString data = QStringLiteral("DATA");
    co_await wire->send(data);
    const int ready = co_await _smtpReply(*wire);
    if (ready != 354)
        fail(QStringLiteral("SMTP не принял письмо"));
    const QByteArray block = _dataBlock(message);
    co_await wire->data(block);
    const int kept = co_await _smtpReply(*wire);
    if (kept != 250)
        fail(QStringLiteral("SMTP не подтвердил принятие"));
    wire->settled();
    wire->close();
    Json result = Json::object();
    result["accepted"] = true;
    co_return result;
}

} // namespace quillon

#include "mail_transport.moc"
