// Fuzz target of the mail transport's reading of a server over a scripted
// connection: the transport's real operations talk to a server side that
// plays the input back over a socket pair, one answer each time the client
// waits for the server.
//
// The first byte picks the operation (verify the mailbox, list the inbox,
// find a sent message, verify sending, send) and the provider. The rest is
// the server's side: answers ended by a line "@" ("\n@\n"), each answer
// split by a line "~" ("\n~\n") into pieces that reach the client one read
// at a time. When the answers run out the server ends the connection.
//
// What holds, besides no crash:
// - the client sends only what the dialogue so far allows, each command
//   once, in order, and nothing after a failure;
// - the message block is sent once, byte for byte, and only after a whole
//   354 reply with nothing behind it; a send is accepted only after a whole
//   250 reply to the block;
// - every accepted inbox item is well formed and read from a literal the
//   server sent, with a UID the server named;
// - a found message carries the asked Message-ID;
// - every failure is a user-facing error with a text, and the connection is
//   closed at the end.

#include "quillon/clock.h"
#include "quillon/errors.h"
#include "quillon/service_connections/mail_transport.h"
#include "tests/support/await_task.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using quillon::Json;
using quillon::MailItem;
using quillon::ServiceMailTransport;
using quillon::ServiceProvider;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

const QString kAddress = QStringLiteral("owner@yandex.ru");
const QString kToken = QStringLiteral("y0_AgAAAAB-token.value");
const QString kRecipient = QStringLiteral("friend@mail.ru");
const QString kMessageId =
    QStringLiteral("<0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef@mail.zelvora.invalid>");

QByteArray message()
{
    return QByteArrayLiteral("From: owner@yandex.ru\r\n"
                             "To: friend@mail.ru\r\n"
                             "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
                             "Date: Mon, 05 Jan 2026 09:03:07 +0000\r\n"
                             "Message-ID: <0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                             "@mail.zelvora.invalid>\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: text/plain; charset=UTF-8\r\n"
                             "\r\n"
                             ".leading dot\r\n"
                             ".\r\n"
                             "last line");
}

enum class Operation { verifyMailbox, list, findSent, verifySending, send };

// The server's end of the pair: answers written when the client waits, the
// client's bytes read as they come.
struct ScriptedServer {
    int fd = -1;
    std::vector<std::vector<QByteArray>> answers;
    std::size_t answer = 0;
    std::size_t piece = 0;
    QByteArray sent;    // everything written so far
    QByteArray pending; // taken but not yet in the socket
    QByteArray got;
    bool ended = false; // the server has ended its side
    bool clientGone = false;

    // Positions in `sent` at the moments each byte count of `got` arrived.
    std::vector<std::pair<qsizetype, qsizetype>> arrivals; // (got size, sent size)

    void write()
    {
        while (!pending.isEmpty()) {
            const ssize_t n = ::send(fd, pending.constData(), std::size_t(pending.size()), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += pending.left(n);
            pending.remove(0, n);
        }
    }

    bool read()
    {
        bool moved = false;
        char buffer[65'536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, n);
                arrivals.emplace_back(got.size(), sent.size());
                moved = true;
                continue;
            }
            if (n == 0 && !clientGone) {
                clientGone = true;
                moved = true;
            }
            return moved;
        }
    }

    // The client waits: the next piece, the next answer, or the end.
    bool act()
    {
        if (answer < answers.size()) {
            pending += answers[answer][piece];
            if (++piece == answers[answer].size()) {
                ++answer;
                piece = 0;
            }
            write();
            return true;
        }
        if (!ended) {
            ended = true;
            ::shutdown(fd, SHUT_WR);
            return true;
        }
        return false;
    }

    // How much of `sent` had been written when `got` first held `count` bytes.
    qsizetype sentWhenGot(qsizetype count) const
    {
        for (const auto &[size, at] : arrivals) {
            if (size >= count)
                return at;
        }
        return sent.size();
    }
};

QList<QByteArray> splitOn(const QByteArray &bytes, const QByteArray &mark)
{
    QList<QByteArray> parts;
    qsizetype from = 0;
    for (qsizetype at = bytes.indexOf(mark); at >= 0; at = bytes.indexOf(mark, from)) {
        parts << bytes.mid(from, at - from);
        from = at + mark.size();
    }
    parts << bytes.mid(from);
    return parts;
}

QCoro::Task<std::unique_ptr<QSslSocket>> plainSocket(int fd, QPointer<QSslSocket> *client)
{
    auto socket = std::make_unique<QSslSocket>();
    // The transport's own connections read at most this much at a time.
    socket->setReadBufferSize(65'536);
    socket->setSocketDescriptor(fd);
    *client = socket.get();
    co_return socket;
}

// ---- the client's side as the server received it -------------------------------------------------

struct Unit {
    QByteArray bytes; // without its CRLF for a line; whole for a block
    qsizetype end;    // position in `got` after it
};

std::vector<Unit> clientUnits(const QByteArray &got, bool smtp, QByteArray *rest)
{
    std::vector<Unit> units;
    qsizetype at = 0;
    bool block = false;
    while (at < got.size()) {
        if (block) {
            // The block's own lines are dot-stuffed: its end mark is the first.
            const qsizetype mark = got.indexOf("\r\n.\r\n", at);
            if (mark < 0)
                break;
            const qsizetype end = mark + 5;
            units.push_back({got.mid(at, end - at), end});
            at = end;
            block = false;
            continue;
        }
        const qsizetype end = got.indexOf("\r\n", at);
        if (end < 0)
            break;
        units.push_back({got.mid(at, end - at), end + 2});
        at = end + 2;
        block = smtp && units.back().bytes == "DATA";
    }
    *rest = got.mid(at);
    return units;
}

// ---- SMTP replies as the protocol reads them --------------------------------------------------------

struct Reply {
    int code = -1;
    qsizetype end = 0; // position in `sent` after it
};

// The replies of the server's stream in order, up to the first that is not
// a whole well-formed one.
std::vector<Reply> smtpReplies(const QByteArray &sent)
{
    static const QRegularExpression shape(QStringLiteral("\\A([0-9]{3})([ -])([^\\r\\n]*)\\z"));
    std::vector<Reply> replies;
    qsizetype at = 0;
    for (;;) {
        int code = -1;
        bool done = false;
        for (int line = 0; line < 64 && !done; ++line) {
            const qsizetype end = sent.indexOf("\r\n", at);
            if (end < 0 || end - at > quillon::MailLimits::kMaxLine)
                return replies;
            const QRegularExpressionMatch match = shape.match(QString::fromLatin1(sent.mid(at, end - at)));
            if (!match.hasMatch())
                return replies;
            const int lineCode = match.captured(1).toInt();
            if (line == 0)
                code = lineCode;
            else if (lineCode != code)
                return replies;
            at = end + 2;
            done = match.captured(2) == QStringLiteral(" ");
        }
        if (!done)
            return replies;
        replies.push_back({code, at});
    }
}

void checkSmtp(Operation operation, const ScriptedServer &server, const std::vector<Unit> &units,
               const std::optional<Json> &result)
{
    const std::vector<Reply> replies = smtpReplies(server.sent);
    const auto code = [&replies](std::size_t n) { return n < replies.size() ? replies[n].code : -1; };
    QList<QByteArray> allowed;
    if (code(0) == 220)
        allowed << "EHLO mail.zelvora.invalid";
    if (allowed.size() == 1 && code(1) == 250)
        allowed << "AUTH XOAUTH2 " + ServiceMailTransport::_sasl(kAddress, kToken).toLatin1();
    if (allowed.size() == 2 && code(2) == 334)
        allowed << "";
    if (operation == Operation::send && allowed.size() == 2 && code(2) == 235) {
        allowed << "MAIL FROM:<" + kAddress.toLatin1() + ">";
        if (code(3) == 250)
            allowed << "RCPT TO:<" + kRecipient.toLatin1() + ">";
        if (allowed.size() == 4 && (code(4) == 250 || code(4) == 251))
            allowed << "DATA";
        if (allowed.size() == 5 && code(5) == 354)
            allowed << ServiceMailTransport::_dataBlock(message());
    }
    require(units.size() <= std::size_t(allowed.size()));
    for (std::size_t i = 0; i < units.size(); ++i)
        require(units[i].bytes == allowed[qsizetype(i)]);
    const bool blockSent = operation == Operation::send && units.size() == 6;
    if (blockSent) {
        // The client had the whole 354 reply and nothing the server said
        // after it when it began to write the message.
        require(server.sentWhenGot(units[4].end + 1) == replies[5].end);
    }
    if (!result)
        return;
    if (operation == Operation::verifySending) {
        require(result->is_null() && units.size() == 2 && code(2) == 235);
        return;
    }
    require(blockSent && code(6) == 250);
    require(*result == Json::object({{"accepted", true}}));
}

// ---- IMAP ---------------------------------------------------------------------------------------------

// Every byte run the server announced as a literal at a line's end.
std::vector<QByteArray> literals(const QByteArray &sent)
{
    static const QRegularExpression marker(QStringLiteral("\\{([0-9]+)\\}\\r\\n"));
    std::vector<QByteArray> found;
    const QString text = QString::fromLatin1(sent);
    for (QRegularExpressionMatchIterator it = marker.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const qsizetype start = match.capturedEnd(0);
        bool ok = false;
        const qsizetype count = match.captured(1).toLongLong(&ok);
        if (ok && count <= quillon::MailLimits::kMaxLiteral && start + count <= sent.size())
            found.push_back(sent.mid(start, count));
    }
    return found;
}

bool fromALiteral(const MailItem &item, const std::vector<QByteArray> &blocks)
{
    for (const QByteArray &block : blocks) {
        quillon::MailHeaderMap headers;
        try {
            headers = ServiceMailTransport::_headers(block);
        } catch (const quillon::UserError &) {
            continue;
        }
        const auto value = [&headers](const char *name) {
            const auto found = headers.find(QString::fromLatin1(name));
            return found == headers.end() ? std::string() : found->second.toStdString();
        };
        const std::string subject = headers.count(QStringLiteral("subject")) ? value("subject") : "Без темы";
        if (item["subject"] == subject && item["from"] == value("from") && item["date"] == value("date")
            && item["message_id"] == value("message-id"))
            return true;
    }
    return false;
}

bool contains(const QByteArray &sent, const QByteArray &line) { return sent.startsWith(line) || sent.contains(QByteArray(QByteArray("\n") + line)); }

// An EXISTS line of the count, written with any leading zeros.
bool existsLine(const QByteArray &sent, qint64 count)
{
    const QRegularExpression line(QStringLiteral("(?:\\A|\\n)\\* %1 EXISTS\\r\\n").arg(count == 0 ? QStringLiteral("0+") : QStringLiteral("0*") + QString::number(count)));
    return line.match(QString::fromLatin1(sent)).hasMatch();
}

qsizetype continuations(const QByteArray &sent)
{
    return (sent.startsWith('+') ? 1 : 0) + sent.count("\n+");
}

void checkImap(Operation operation, const ScriptedServer &server, const std::vector<Unit> &units,
               const std::optional<Json> &result)
{
    const QByteArray &sent = server.sent;
    require(units.size() >= 1 ? units[0].bytes == "A001 AUTHENTICATE XOAUTH2" : true);
    if (units.size() >= 2)
        require(units[1].bytes == ServiceMailTransport::_sasl(kAddress, kToken).toLatin1());
    // After the response, only empty answers to continuations until the
    // sign-in is done, then the operation's own tagged commands, in order.
    std::size_t next = 2;
    while (next < units.size() && units[next].bytes.isEmpty())
        ++next;
    require(next - 2 <= 32 && qsizetype(next - 2) <= std::max<qsizetype>(0, continuations(sent) - 1));
    QList<QByteArray> commands;
    for (std::size_t i = next; i < units.size(); ++i)
        commands << units[i].bytes;
    if (operation == Operation::verifyMailbox)
        require(commands.isEmpty());
    if (!commands.isEmpty())
        require(contains(sent, "A001 OK"));
    if (operation == Operation::list) {
        require(commands.size() <= 2);
        if (commands.size() >= 1)
            require(commands[0] == "A002 EXAMINE \"INBOX\"");
        if (commands.size() == 2) {
            static const QRegularExpression fetch(QStringLiteral(
                "\\AA003 FETCH ([0-9]+):([0-9]+) \\(UID BODY\\.PEEK\\[HEADER\\.FIELDS \\(SUBJECT FROM DATE MESSAGE-ID\\)\\] "
                "RFC822\\.SIZE\\)\\z"));
            const QRegularExpressionMatch match = fetch.match(QString::fromLatin1(commands[1]));
            require(match.hasMatch());
            const qint64 first = match.captured(1).toLongLong();
            const qint64 last = match.captured(2).toLongLong();
            require(last >= 1 && last <= 10'000'000 && first == std::max<qint64>(1, last - 19));
            require(existsLine(sent, last) && contains(sent, "A002 OK"));
        }
    }
    if (operation == Operation::findSent) {
        require(commands.size() <= 4);
        if (commands.size() >= 1)
            require(commands[0] == "A002 LIST \"\" \"*\"");
        if (commands.size() >= 2) {
            require(commands[1].startsWith("A003 EXAMINE \"") && commands[1].endsWith('"'));
            require(contains(sent, "A002 OK") && sent.toUpper().contains("\\SENT"));
        }
        if (commands.size() >= 3)
            require(commands[2] == "A004 UID SEARCH HEADER Message-ID \"" + kMessageId.toLatin1() + "\""
                    && contains(sent, "A003 OK"));
        if (commands.size() == 4) {
            static const QRegularExpression fetch(
                QStringLiteral("\\AA005 UID FETCH ([0-9]+) \\(UID BODY\\.PEEK\\[HEADER\\.FIELDS \\(MESSAGE-ID\\)\\]\\)\\z"));
            const QRegularExpressionMatch match = fetch.match(QString::fromLatin1(commands[3]));
            require(match.hasMatch());
            require(sent.contains(QByteArray(QByteArray(" ") + match.captured(1).toLatin1())) && contains(sent, "A004 OK"));
        }
    }
    if (!result)
        return;
    require(contains(sent, "A001 OK"));
    if (operation == Operation::verifyMailbox) {
        require(result->is_null());
        return;
    }
    if (operation == Operation::findSent) {
        if (result->is_null())
            return;
        require(*result == kMessageId.toStdString() && commands.size() == 4 && contains(sent, "A005 OK"));
        bool carried = false;
        for (const QByteArray &block : literals(sent)) {
            try {
                const quillon::MailHeaderMap headers = ServiceMailTransport::_headers(block);
                const auto id = headers.find(QStringLiteral("message-id"));
                carried = carried || (id != headers.end() && id->second == kMessageId);
            } catch (const quillon::UserError &) {
            }
        }
        require(carried);
        return;
    }
    // The inbox list.
    require(result->is_array() && result->size() <= 20);
    if (commands.size() == 1)
        require(result->empty() && existsLine(sent, 0));
    else
        require(commands.size() == 2 && contains(sent, "A003 OK"));
    const std::vector<QByteArray> blocks = literals(sent);
    std::set<std::string> ids;
    for (const Json &item : *result) {
        require(item.is_object() && item.size() == 5);
        auto key = item.begin();
        for (const char *name : {"id", "subject", "from", "date", "message_id"}) {
            require(key.key() == name && key->is_string());
            ++key;
        }
        const std::string id = item["id"].get<std::string>();
        bool ok = false;
        const qint64 uid = QString::fromStdString(id).toLongLong(&ok);
        require(ok && uid >= 1 && uid <= 4'294'967'295LL && ids.insert(id).second);
        require(QRegularExpression(QStringLiteral("\\bUID ") + QString::fromStdString(id) + QStringLiteral("\\b"))
                    .match(QString::fromLatin1(sent))
                    .hasMatch());
        require(fromALiteral(item, blocks));
        (void)item.dump();
    }
}

// ---- the run --------------------------------------------------------------------------------------------

QCoro::Task<Json> operate(Operation operation, ServiceProvider provider, const ServiceMailTransport &transport)
{
    switch (operation) {
    case Operation::verifyMailbox: co_await transport.verifyMailbox(provider, kAddress, kToken); co_return Json();
    case Operation::list: {
        const std::vector<MailItem> items = co_await transport.list(provider, kAddress, kToken);
        Json all = Json::array();
        for (const MailItem &item : items)
            all.push_back(item);
        co_return all;
    }
    case Operation::findSent: {
        const std::optional<QString> found = co_await transport.findSent(provider, kAddress, kToken, kMessageId);
        co_return found ? Json(found->toStdString()) : Json();
    }
    case Operation::verifySending: co_await transport.verifySending(provider, kAddress, kToken); co_return Json();
    case Operation::send:
        co_return co_await transport.send(provider, kAddress, kToken, kRecipient, message());
    }
    co_return Json();
}

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "fuzz_mail_session";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 200'000)
        return 0;
    std::signal(SIGPIPE, SIG_IGN);
    application();
    const Operation operation = static_cast<Operation>((data[0] & 0x7f) % 5);
    const ServiceProvider provider = data[0] & 0x80 ? ServiceProvider::mailru : ServiceProvider::yandex;
    const bool smtp = operation == Operation::verifySending || operation == Operation::send;

    int pair[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    ScriptedServer server;
    server.fd = pair[1];
    ::fcntl(server.fd, F_SETFL, ::fcntl(server.fd, F_GETFL) | O_NONBLOCK);
    const QByteArray script(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    for (const QByteArray &answer : splitOn(script, "\n@\n")) {
        std::vector<QByteArray> pieces;
        for (const QByteArray &piece : splitOn(answer, "\n~\n"))
            pieces.push_back(piece);
        server.answers.push_back(std::move(pieces));
    }

    quillon::TestClock clock;
    QPointer<QSslSocket> client;
    int connections = 0;
    QString host;
    quint16 port = 0;
    const int clientFd = pair[0];
    ServiceMailTransport transport(clock, {}, [&](QString toHost, quint16 toPort) {
        ++connections;
        host = toHost;
        port = toPort;
        return plainSocket(clientFd, &client);
    });

    zelvora::test::Outcome<Json> out;
    auto runner = zelvora::test::capture(operate(operation, provider, transport), &out);
    int idle = 0;
    int stuck = 0;
    const auto state = [&] {
        return std::vector<qint64>{server.got.size(),
                                   client ? client->bytesAvailable() : -1,
                                   client ? client->bytesToWrite() : -1,
                                   client ? qint64(client->state()) : -1,
                                   server.pending.size(),
                                   out.done ? 1 : 0};
    };
    std::vector<qint64> before = state();
    while (!out.done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        server.write();
        const bool moved = server.read();
        const std::vector<qint64> now = state();
        if (moved || now != before) {
            before = now;
            idle = 0;
            continue;
        }
        if (++idle < 3)
            continue;
        idle = 0;
        // The transport would wait for ever on a connection the server ended.
        if (!server.act())
            require(++stuck < 1'000);
    }
    for (int i = 0; i < 100 && !server.clientGone; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        server.read();
    }
    // One connection, to the provider's server of the protocol, closed at the end.
    require(connections == 1 && server.clientGone && !client);
    const ServiceMailTransport::Servers servers = ServiceMailTransport::_hosts(provider);
    require(smtp ? host == servers.smtpHost && port == servers.smtpPort
                 : host == servers.imapHost && port == servers.imapPort);
    ::close(server.fd);

    std::optional<Json> result;
    if (out.failure) {
        try {
            std::rethrow_exception(out.failure);
        } catch (const quillon::UserError &failure) {
            require(!failure.text().isEmpty());
        }
    } else {
        result = *out.value;
    }
    QByteArray rest;
    const std::vector<Unit> units = clientUnits(server.got, smtp, &rest);
    // Only whole commands.
    require(rest.isEmpty());
    for (const Unit &unit : units) {
        if (!unit.bytes.endsWith("\r\n.\r\n"))
            require(unit.bytes.size() <= quillon::MailLimits::kMaxCommand && !unit.bytes.contains('\r')
                    && !unit.bytes.contains('\n'));
    }
    if (smtp)
        checkSmtp(operation, server, units, result);
    else
        checkImap(operation, server, units, result);
    return 0;
}
