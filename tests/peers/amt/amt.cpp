// Stand-in for Intel AMT firmware: WS-Management over TLS with HTTP digest
// authentication, on loopback.
//
//   peer_amt <certificate.pem> <key.pem>
//
// Listens on 127.0.0.1 at a port of the system's choice and prints
// "PORT <n>" as its first line. Every connection is closed after its reply.
//
// Control: one JSON object per line on standard input, each answered by one
// JSON line on standard output:
//   {"op": "scenario", "scenario": {...}}  replace the scenario
//   {"op": "log"}                          -> {"log": [entry, ...]}
//   {"op": "clear"}                        forget the log
//
// Scenario (every member optional):
//   "identify"   what a request without Authorization gets: "challenge" (401
//                with the challenge, the default), "ok" (200) or "no_header"
//                (401 without WWW-Authenticate)
//   "challenge"  the WWW-Authenticate value (default: MD5 with qop "auth")
//   "username", "password"  what the Authorization must prove
//   "redirect"   "identify" or "power": that request gets 302 and a Location
//   "delay_ms"   wait this long before each reply
//   "power"      the reply to an authorized request:
//     "status"        HTTP status (default 200)
//     "return_value"  text of ReturnValue (default "0")
//     "relates_to"    "echo" (uuid:<request's message id>, the default),
//                     "none", or "blanks" (the echo with blanks around it)
//     "bodies"        number of Body elements (default 1)
//     "doctype"       true: a document type declaration first
//     "depth"         nest elements in the header down to this depth
//     "size"          pad the body with trailing blanks to this many bytes
//     "chunked"       true: chunked transfer encoding
//     "until_close"   true: no length, the body ends where the connection does
//
// Log entry: {"method", "target", "host", "content_type", "authorization",
// "authorized": the Authorization proved the password, "body"}.

#include "crypto.h"
#include "json_types.h"
#include "tests/peers/peer_control.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <cstdio>
#include <map>

using quillon::Json;

namespace {

// Names no algorithm, so authorized() falls back to MD5, and offers qop "auth", so it takes the
// branch that needs nc and cnonce. The same text is sent to the client and later parsed as the
// reference for its answer.
constexpr char kDefaultChallenge[] = "Digest realm=\"Digest:A1B2C3\", nonce=\"bm9uY2Utb25l\", qop=\"auth\"";

struct Request {
    QByteArray method;
    QByteArray target;
    // Lowering lets parse() and answer() look names up in a single spelling. A header sent twice
    // keeps its last value.
    std::map<QByteArray, QByteArray> headers; // names lowered
    QByteArray body;
};

// Splits the name=value list of a challenge or an Authorization, so both sides can be compared by
// name. Names are lowered while values keep their case; realm="Digest:A1B2C3", nc=00000001 gives
// realm and nc without the quotes. The caller must cut off the scheme word first. A repeated name
// keeps its last value.
std::map<QByteArray, QByteArray> digestParameters(const QByteArray &text)
{
    std::map<QByteArray, QByteArray> out;
    static const QRegularExpression parameter(
        QStringLiteral(R"re(([A-Za-z][A-Za-z0-9_-]*)=(?:"([^"]*)"|([^,\s]*)))re"));
    auto matches = parameter.globalMatch(QString::fromLatin1(text));
    while (matches.hasNext()) {
        const auto match = matches.next();
        // Group 2 takes part only for a quoted value; for a bare one its start is -1 and the text
        // is in group 3.
        const QString value = match.capturedStart(2) >= 0 ? match.captured(2) : match.captured(3);
        out[match.captured(1).toLower().toLatin1()] = value.toLatin1();
    }
    return out;
}

// Serves one request per connection: accept() collects bytes until parse() sees a whole request,
// answer() logs it and picks the reply, and response() frames it. The scenario and the log are
// shared by all connections and changed between requests through control(). Nothing is remembered
// about a client, so whether a request counts as the first or the authorized one depends only on
// its Authorization header.
class AmtStandIn : public QObject {
public:
    explicit AmtStandIn(QSslServer &server) : _server(server)
    {
        // QSslServer queues a socket once its TLS handshake is done, and this signal follows the
        // queueing. The loop empties the queue in case several are waiting.
        connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection())
                accept(qobject_cast<QSslSocket *>(socket));
        });
    }

    Json control(const Json &command)
    {
        // A missing "op" or "scenario" member makes at() throw, and so does an unknown op below;
        // the state is then unchanged. A new scenario replaces the old one whole, so members it
        // omits return to their defaults. Reading the log does not empty it, and neither does a
        // new scenario.
        const std::string op = command.at("op").get<std::string>();
        Json reply = Json::object();
        if (op == "scenario")
            _scenario = command.at("scenario");
        else if (op == "log")
            reply["log"] = _log;
        else if (op == "clear")
            _log = Json::array();
        else
            throw std::runtime_error("unknown op " + op);
        return reply;
    }

private:
    void accept(QSslSocket *socket)
    {
        // Shared because the lambda is copied into the connection: the copy called directly below
        // and the connected one must append to the same bytes.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        const auto consume = [this, socket, buffer] {
            buffer->append(socket->readAll());
            // Parsing starts again from the first byte at each arrival, so a request may come in
            // any number of pieces.
            std::optional<Request> request = parse(*buffer);
            if (!request)
                return;
            buffer->clear();
            // Stops reading after the first complete request, so later bytes on this connection
            // cannot add a second log entry or reply.
            disconnect(socket, &QSslSocket::readyRead, nullptr, nullptr);
            // Built and logged at once, from the scenario in force on arrival. The delay only
            // holds back the sending, so a scenario change during the wait does not alter this
            // reply.
            const QByteArray reply = answer(*request);
            const int delay = _scenario.value("delay_ms", 0);
            // The client may hang up during the delay, which deletes the socket; the pointer then
            // turns null.
            QPointer<QSslSocket> alive(socket);
            QTimer::singleShot(delay, socket, [alive, reply] {
                if (!alive)
                    return;
                alive->write(reply);
                // Closes only after the pending bytes are written. With "until_close" this is also
                // what tells the client that the body has ended.
                alive->disconnectFromHost();
            });
        };
        connect(socket, &QSslSocket::readyRead, socket, consume);
        // Data that arrived before the connect above has already had its readyRead, so without
        // this call the request could wait forever.
        if (socket->bytesAvailable() > 0)
            consume();
    }

    static std::optional<Request> parse(const QByteArray &buffer)
    {
        // Returns nothing until the blank line and the full body are there. With that line's four
        // bytes starting at offset 120 and a Content-Length of 50, it waits for 174 bytes.
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        // Splitting at the line feed leaves a carriage return on each line, which the trimming
        // removes.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        Request request;
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        // A missing header reads as an empty value and so as length 0: the request is complete at
        // the blank line.
        const qsizetype length = request.headers["content-length"].toLongLong();
        if (buffer.size() - end - 4 < length)
            return std::nullopt;
        request.body = buffer.mid(end + 4, length);
        return request;
    }

    QByteArray challenge() const
    {
        return QByteArray::fromStdString(_scenario.value("challenge", std::string(kDefaultChallenge)));
    }

    // Recomputes the digest response from the password this stand-in knows.
    bool authorized(const QByteArray &authorization) const
    {
        if (!authorization.startsWith("Digest "))
            return false;
        // Skips the seven characters of "Digest " on both sides. The reference is read from the
        // current scenario, so an answer to an earlier, different challenge fails.
        auto offered = digestParameters(authorization.mid(7));
        auto asked = digestParameters(challenge().mid(7));
        // Anything but SHA-256 is hashed with MD5. The client must name the algorithm in upper
        // case even when the challenge left it out, as the comparison below is exact.
        const QByteArray algorithm = asked["algorithm"].isEmpty() ? "MD5" : asked["algorithm"].toUpper();
        const bool sha256 = algorithm == "SHA-256";
        const auto H = [sha256](const QByteArray &text) {
            return (sha256 ? quillon::sha256(text) : quillon::md5(text)).toHex();
        };
        const QByteArray username = QByteArray::fromStdString(_scenario.value("username", std::string("admin")));
        const QByteArray password = QByteArray::fromStdString(_scenario.value("password", std::string("P@ssw0rd")));
        if (offered["username"] != username || offered["realm"] != asked["realm"] || offered["nonce"] != asked["nonce"]
            || offered["algorithm"] != algorithm || offered["uri"] != "/wsman")
            return false;
        // A missing parameter reads as empty, so leaving opaque out is right when the challenge
        // had none.
        if (asked["opaque"] != offered["opaque"])
            return false;
        const QByteArray ha1 = H(username + ':' + asked["realm"] + ':' + password);
        // Method and path are fixed here; the ones really used are found in the log.
        const QByteArray ha2 = H("POST:/wsman");
        bool withQop = false;
        // qop may be a list: "auth-int, auth" counts as offering "auth", while "auth-int" alone
        // does not.
        for (const QByteArray &piece : asked["qop"].split(','))
            withQop = withQop || piece.trimmed() == "auth";
        QByteArray expected;
        if (withQop) {
            // The count must be 1 in every request, even though the default nonce never changes.
            if (offered["qop"] != "auth" || offered["nc"] != "00000001" || offered["cnonce"].isEmpty())
                return false;
            expected = H(ha1 + ':' + asked["nonce"] + ":00000001:" + offered["cnonce"] + ":auth:" + ha2);
        } else {
            // Without qop the older, shorter formula applies and these parameters must be absent,
            // not just empty. count() can tell because nothing above has looked them up with [],
            // which would have inserted them.
            if (offered.count("qop") || offered.count("nc") || offered.count("cnonce"))
                return false;
            expected = H(ha1 + ':' + asked["nonce"] + ':' + ha2);
        }
        return offered["response"] == expected;
    }

    QByteArray answer(const Request &request)
    {
        const QByteArray authorization =
            request.headers.count("authorization") ? request.headers.at("authorization") : QByteArray();
        // An empty Authorization header is treated like a missing one.
        const bool ok = !authorization.isEmpty() && authorized(authorization);
        Json entry = Json::object();
        entry["method"] = request.method.toStdString();
        entry["target"] = request.target.toStdString();
        entry["host"] = request.headers.count("host") ? request.headers.at("host").toStdString() : "";
        entry["content_type"] =
            request.headers.count("content-type") ? request.headers.at("content-type").toStdString() : "";
        entry["authorization"] = authorization.toStdString();
        entry["authorized"] = ok;
        entry["body"] = request.body.toStdString();
        // Logged before any reply is chosen, so redirected and refused requests show up too.
        _log.push_back(entry);

        const std::string redirect = _scenario.value("redirect", std::string());
        // Comes before the password check, so "power" redirects any request with an Authorization,
        // even a wrong one.
        if ((redirect == "identify" && authorization.isEmpty()) || (redirect == "power" && !authorization.isEmpty()))
            return response(302, {{"Location", "https://127.0.0.1/elsewhere"}}, "moved");
        if (authorization.isEmpty()) {
            const std::string identify = _scenario.value("identify", std::string("challenge"));
            if (identify == "ok")
                return response(200, {}, "<s:Envelope/>");
            if (identify == "no_header")
                return response(401, {}, "");
            return response(401, {{"WWW-Authenticate", challenge()}}, "");
        }
        // A failed proof gets the challenge again, whatever "identify" says.
        if (!ok)
            return response(401, {{"WWW-Authenticate", challenge()}}, "");
        return powerReply(request.body);
    }

    QByteArray powerReply(const QByteArray &requestBody) const
    {
        const Json power = _scenario.value("power", Json::object());
        static const QRegularExpression messageId(QStringLiteral("<a:MessageID>uuid:([^<]*)</a:MessageID>"));
        // Stays empty when the request has no such element with exactly this prefix; the echo is
        // then a bare "uuid:".
        const QByteArray id = messageId.match(QString::fromUtf8(requestBody)).captured(1).toUtf8();
        const std::string relates = power.value("relates_to", std::string("echo"));
        QByteArray header;
        if (relates == "echo")
            header += "<a:RelatesTo>uuid:" + id + "</a:RelatesTo>";
        else if (relates == "blanks")
            header += "<a:RelatesTo> uuid:" + id + " </a:RelatesTo>";
        header += "<a:MessageID>uuid:00000000-8086-8086-8086-000000000001</a:MessageID>";
        const int depth = power.value("depth", 0);
        // Envelope is level 1 and Header level 2, so added elements start at 3: a depth of 5 nests
        // three of them, and anything below 3 adds none.
        for (int level = 3; level <= depth; ++level)
            header += "<n:Level>";
        for (int level = depth; level >= 3; --level)
            header += "</n:Level>";
        const QByteArray bodyElement =
            "<s:Body><g:RequestPowerStateChange_OUTPUT><g:ReturnValue>"
            + QByteArray::fromStdString(power.value("return_value", std::string("0")))
            + "</g:ReturnValue></g:RequestPowerStateChange_OUTPUT></s:Body>";
        QByteArray body;
        if (power.value("doctype", false))
            body += "<!DOCTYPE s:Envelope>";
        body += "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                "xmlns:n=\"urn:nesting\" "
                "xmlns:g=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService\">"
                "<s:Header>"
                + header + "</s:Header>";
        // A count of 0 leaves the envelope without a Body.
        for (int i = 0; i < power.value("bodies", 1); ++i)
            body += bodyElement;
        body += "</s:Envelope>";
        // Padding goes after the closing tag, so the XML itself is unchanged. A body already
        // longer than this is not cut.
        const qsizetype size = power.value("size", 0);
        if (size > body.size())
            body += QByteArray(size - body.size(), ' ');
        // "chunked" wins when both members are true.
        const Framing framing = power.value("chunked", false)       ? Framing::Chunked
                                : power.value("until_close", false) ? Framing::UntilClose
                                                                    : Framing::Length;
        return response(power.value("status", 200), {{"Content-Type", "application/soap+xml;charset=UTF-8"}}, body,
                        framing);
    }

    // How the client learns where the body ends: a Content-Length, a final empty chunk, or the
    // close of the connection.
    enum class Framing { Length, Chunked, UntilClose };

    static QByteArray response(int status, const std::map<QByteArray, QByteArray> &headers, const QByteArray &body,
                               Framing framing = Framing::Length)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Stand-in\r\n";
        for (const auto &[name, value] : headers)
            out += name + ": " + value + "\r\n";
        out += "Connection: close\r\n";
        if (framing == Framing::UntilClose)
            return out + "\r\n" + body;
        if (framing == Framing::Length) {
            out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            return out;
        }
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Chunk sizes are hexadecimal: a body of 2500 bytes goes out as 3e8, 3e8 and 1f4. An empty
        // body has only the closing 0 chunk.
        for (qsizetype at = 0; at < body.size(); at += 1000) {
            const QByteArray piece = body.mid(at, 1000);
            out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        out += "0\r\n\r\n";
        return out;
    }

    // Not owned; the server must outlive this object, which the order of declaration in main()
    // ensures.
    QSslServer &_server;
    Json _scenario = Json::object();
    Json _log = Json::array();
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: peer_amt <certificate.pem> <key.pem>\n");
        return 2;
    }
    QFile certificateFile(arguments[1]);
    QFile keyFile(arguments[2]);
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "amt: cannot read the certificate or key\n");
        return 2;
    }
    const QSslCertificate certificate(certificateFile.readAll(), QSsl::Pem);
    // Only an elliptic curve key is accepted; a PEM file with an RSA key gives a null key and ends
    // in exit code 2 below.
    const QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        std::fprintf(stderr, "amt: certificate or key not readable\n");
        return 2;
    }
    QSslServer server;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Clients are not asked for a certificate; they prove themselves by digest alone.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(tls);
    AmtStandIn standIn(server);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "amt: cannot listen\n");
        return 2;
    }
    std::printf("PORT %u\n", unsigned(server.serverPort()));
    // Standard output into a pipe is buffered, so without the flush the port line could stay
    // unseen while the event loop runs.
    std::fflush(stdout);
    zelvora::peers::serveControlLines(app, &standIn, [&standIn](const Json &command) { return standIn.control(command); });
    return app.exec();
}
