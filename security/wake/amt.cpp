#include "wake/amt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <array>
#include <map>

namespace wake {

namespace {

constexpr char soapNamespace[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char addressingNamespace[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr char anonymousAddress[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr char wsmanNamespace[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
constexpr char identityNamespace[] = "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd";
constexpr char powerServiceUri[] = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService";
constexpr char computerSystemUri[] = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ComputerSystem";

constexpr quint16 amtPort = 16993;
// The head of a reply is capped as its body is: a device cannot make us hold
// more than that.
constexpr qsizetype maxHeadBytes = 65'536;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// White space of the digest grammar's unquoted values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// White space that trimming drops.
bool isTrimSpace(char c) { return isSpace(c) || c == '\v'; }

// A challenge value goes back into our own request header: a control byte
// there would be sent to the device as is, and a bare (token) value is ASCII
// only. Quoted values may carry the octets above ASCII that HTTP allows.
bool cleanChallengeValue(const QByteArray &value, bool quoted)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (!quoted && byte >= 0x80))
            return false;
    }
    return true;
}

QByteArray trimSpace(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimSpace(text[begin]))
        ++begin;
    while (end > begin && isTrimSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Four dotted decimal parts without leading zeros.
std::optional<std::array<quint8, 4>> parseIPv4(const QByteArray &text)
{
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<quint8, 4> bytes{};
    for (int i = 0; i < 4; ++i) {
        const QByteArray &part = parts[i];
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        int value = 0;
        for (char c : part) {
            if (!isDigit(c))
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return std::nullopt;
        bytes[i] = quint8(value);
    }
    return bytes;
}

bool privateIPv4(const std::array<quint8, 4> &a)
{
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// An IPv6 literal without zone, private when in fc00::/7 or an IPv4-mapped
// private address.
bool privateIPv6(const QByteArray &text)
{
    if (!text.contains(':'))
        return false;
    for (char c : text) {
        if (!isHexDigit(c) && c != ':' && c != '.')
            return false;
    }
    if (text.contains('.') && !parseIPv4(text.mid(text.lastIndexOf(':') + 1)))
        return false;
    QHostAddress address;
    if (!address.setAddress(QString::fromLatin1(text)) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i)
        mapped = bytes[i] == 0;
    if (mapped)
        return privateIPv4({bytes[12], bytes[13], bytes[14], bytes[15]});
    return (bytes[0] & 0xfe) == 0xfc;
}

std::optional<QByteArray> percentDecoded(const QByteArray &text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.append(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
            return std::nullopt;
        out.append(char(text.mid(i + 1, 2).toInt(nullptr, 16)));
        i += 2;
    }
    return out;
}

QByteArray xmlEscaped(const QByteArray &text)
{
    QByteArray out;
    for (char c : text) {
        switch (c) {
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default: out += c;
        }
    }
    return out;
}

QDeadlineTimer earlier(const QDeadlineTimer &a, const QDeadlineTimer &b) { return b < a ? b : a; }

int remainingMs(const QDeadlineTimer &until)
{
    const qint64 left = until.remainingTime();
    return left < 0 ? 0 : int(std::min<qint64>(left, 1'000'000));
}

} // namespace

std::optional<Endpoint> parseEndpoint(const QByteArray &text)
{
    for (char c : text) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return std::nullopt;
    }
    const qsizetype colon = text.indexOf(':');
    if (colon <= 0 || !isLetter(text[0]))
        return std::nullopt;
    for (char c : text.left(colon)) {
        if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    if (text.left(colon).toLower() != "https")
        return std::nullopt;
    QByteArray rest = text.mid(colon + 1);
    // A bare "?" or "#" counts as a query or fragment too.
    if (!rest.startsWith("//") || rest.contains('?') || rest.contains('#'))
        return std::nullopt;
    rest = rest.mid(2);
    const qsizetype slash = rest.indexOf('/');
    Endpoint endpoint;
    endpoint.authority = slash < 0 ? rest : rest.left(slash);
    endpoint.path = slash < 0 ? QByteArray() : rest.mid(slash);
    // Any user information, an empty one too.
    if (endpoint.authority.contains('@'))
        return std::nullopt;
    QByteArray port;
    bool bracketed = false;
    if (endpoint.authority.startsWith('[')) {
        const qsizetype close = endpoint.authority.indexOf(']');
        if (close < 0 || endpoint.authority.mid(close + 1, 1) != ":")
            return std::nullopt;
        endpoint.host = endpoint.authority.mid(1, close - 1);
        port = endpoint.authority.mid(close + 2);
        bracketed = true;
    } else {
        const qsizetype portColon = endpoint.authority.lastIndexOf(':');
        if (portColon < 0)
            return std::nullopt;
        endpoint.host = endpoint.authority.left(portColon);
        port = endpoint.authority.mid(portColon + 1);
    }
    if (port != "16993")
        return std::nullopt;
    endpoint.port = amtPort;
    const std::optional<QByteArray> path = percentDecoded(endpoint.path);
    if (!path || *path != "/wsman")
        return std::nullopt;
    if (bracketed) {
        if (!privateIPv6(endpoint.host))
            return std::nullopt;
    } else {
        const auto address = parseIPv4(endpoint.host);
        if (!address || !privateIPv4(*address))
            return std::nullopt;
    }
    return endpoint;
}

Status AMTConfig::Validate() const
{
    if (!parseEndpoint(Endpoint))
        return requestNotConfirmed;
    if (CertificateSHA256.size() != 64)
        return requestNotConfirmed;
    for (char c : CertificateSHA256) {
        if (!isHexDigit(c))
            return requestNotConfirmed;
    }
    if (Username.isEmpty() || Username.size() > 64 || Password.isEmpty() || Password.size() > 256)
        return requestNotConfirmed;
    for (const QByteArray *text : {&Username, &Password}) {
        for (char c : *text) {
            if (uchar(c) < 0x20 || uchar(c) > 0x7e || c == '"' || c == '\\')
                return requestNotConfirmed;
        }
    }
    return std::nullopt;
}

Status AMTConfig::PowerOn(const Context &context) const
{
    if (Validate())
        return requestNotConfirmed;
    const std::unique_ptr<Client> connection = client();
    if (!connection)
        return requestNotConfirmed;
    const Status result = powerOn(*connection, context);
    connection->closeIdleConnections();
    return result;
}

std::unique_ptr<Client> AMTConfig::client() const
{
    const std::optional<wake::Endpoint> endpoint = parseEndpoint(Endpoint);
    if (!endpoint)
        return nullptr;
    return std::make_unique<Client>(CertificateSHA256,
                                    Client::Address{QString::fromLatin1(endpoint->host), endpoint->port});
}

Status AMTConfig::powerOn(Client &client, const Context &context) const
{
    if (Validate())
        return requestNotConfirmed;
    const Result<Reply> identify = post(client, context, identifySOAP(), QByteArray());
    if (identify.failed() || identify.value().status != 401 || identify.value().challenge.isEmpty())
        return requestNotConfirmed;

    std::array<quint32, 4> random{};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const QByteArray messageID =
        QByteArray(reinterpret_cast<const char *>(random.data()), sizeof random).toHex();

    const Result<QByteArray> authorization =
        DigestAuthorization(identify.value().challenge, Username, Password, "POST", "/wsman", messageID);
    if (authorization.failed())
        return requestNotConfirmed;
    const Result<Reply> power = post(client, context, AMTPowerOnSOAP(Endpoint, messageID), authorization.value());
    if (power.failed() || power.value().status != 200 || validatePowerResponse(power.value().body, messageID))
        return requestNotConfirmed;
    return std::nullopt;
}

Result<Reply> AMTConfig::post(Client &client, const Context &context, const QByteArray &body,
                              const QByteArray &authorization) const
{
    const std::optional<wake::Endpoint> endpoint = parseEndpoint(Endpoint);
    if (!endpoint)
        return requestNotConfirmed;
    QByteArray request = "POST " + endpoint->path + " HTTP/1.1\r\nHost: " + endpoint->authority
                         + "\r\nContent-Type: application/soap+xml;charset=UTF-8\r\nContent-Length: "
                         + QByteArray::number(body.size()) + "\r\n";
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    Result<Reply> reply = client.exchange(request, context);
    // Redirects are refused, never followed.
    if (reply.failed() || (reply.value().status >= 300 && reply.value().status < 400))
        return requestNotConfirmed;
    return reply;
}

Client::Client(QByteArray certificateSHA256, Address connectTo, Limits limits)
    : _pin(certificateSHA256.toLower()), _connectTo(std::move(connectTo)), _limits(limits)
{
}

Client::~Client() { closeIdleConnections(); }

void Client::closeIdleConnections()
{
    if (_socket) {
        _socket->abort();
        _socket.reset();
    }
}

// The exchange is the program's one flow: nothing else runs meanwhile, so it
// waits on the socket itself, every wait bounded by the earliest of the
// handshake, request and context limits.
Status Client::connect(const QDeadlineTimer &until)
{
    const QHostAddress address(_connectTo.host);
    if (address.isNull())
        return requestNotConfirmed;
    _socket = std::make_unique<QSslSocket>();
    _socket->setProxy(QNetworkProxy::NoProxy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // The pin test below takes the place of the chain and host-name checks.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setCaCertificates({});
    tls.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    _socket->setSslConfiguration(tls);
    _socket->connectToHost(address, _connectTo.port);
    if (remainingMs(until) <= 0 || !_socket->waitForConnected(remainingMs(until)))
        return requestNotConfirmed;
    const QDeadlineTimer handshake = earlier(until, QDeadlineTimer(_limits.handshake));
    _socket->startClientEncryption();
    if (remainingMs(handshake) <= 0 || !_socket->waitForEncrypted(remainingMs(handshake)) || !pinHolds()) {
        _socket->abort();
        return requestNotConfirmed;
    }
    return std::nullopt;
}

bool Client::pinHolds() const
{
    const QSslCertificate leaf = _socket->peerCertificate();
    if (leaf.isNull())
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (now < leaf.effectiveDate() || now > leaf.expiryDate())
        return false;
    return QCryptographicHash::hash(leaf.toDer(), QCryptographicHash::Sha256).toHex() == _pin;
}

Result<Reply> Client::exchange(const QByteArray &request, const Context &context)
{
    closeIdleConnections();
    const QDeadlineTimer until = earlier(context.deadline, QDeadlineTimer(_limits.request));
    if (connect(until))
        return requestNotConfirmed;
    _socket->write(request);
    while (_socket->bytesToWrite() > 0 || _socket->encryptedBytesToWrite() > 0) {
        if (_socket->state() != QAbstractSocket::ConnectedState || remainingMs(until) <= 0)
            return requestNotConfirmed;
        _socket->waitForBytesWritten(remainingMs(until));
    }
    Result<Reply> reply = readReply(until);
    closeIdleConnections();
    return reply;
}

namespace {

// Reads what the socket brings until a rule is met, the peer closes or the
// time is up.
class ReplyReader {
public:
    ReplyReader(QSslSocket &socket, const QDeadlineTimer &until) : _socket(socket), _until(until) {}

    enum class Fill { Data, Closed, Failed };

    Fill fill()
    {
        for (;;) {
            if (_socket.bytesAvailable() > 0) {
                _buffer += _socket.readAll();
                return Fill::Data;
            }
            if (_socket.state() != QAbstractSocket::ConnectedState)
                return Fill::Closed;
            if (remainingMs(_until) <= 0)
                return Fill::Failed;
            _socket.waitForReadyRead(remainingMs(_until));
        }
    }

    // One line without its line end; the head's bytes are capped.
    std::optional<QByteArray> line()
    {
        for (;;) {
            const qsizetype end = _buffer.indexOf('\n', _pos);
            if (end >= 0) {
                QByteArray text = _buffer.mid(_pos, end - _pos);
                _pos = end + 1;
                if (text.endsWith('\r'))
                    text.chop(1);
                return text;
            }
            if (_buffer.size() - _pos > maxHeadBytes || fill() != Fill::Data)
                return std::nullopt;
        }
    }

    std::optional<QByteArray> bytes(qsizetype count)
    {
        while (_buffer.size() - _pos < count) {
            if (fill() != Fill::Data)
                return std::nullopt;
        }
        QByteArray out = _buffer.mid(_pos, count);
        _pos += count;
        return out;
    }

    // Everything up to the peer's close, at most `cap` bytes.
    std::optional<QByteArray> rest(qsizetype cap)
    {
        for (;;) {
            if (_buffer.size() - _pos > cap)
                return std::nullopt;
            const Fill got = fill();
            if (got == Fill::Closed)
                break;
            if (got == Fill::Failed)
                return std::nullopt;
        }
        QByteArray out = _buffer.mid(_pos);
        _pos = _buffer.size();
        return out;
    }

    void compact()
    {
        _buffer.remove(0, _pos);
        _pos = 0;
    }

private:
    QSslSocket &_socket;
    QDeadlineTimer _until;
    QByteArray _buffer;
    qsizetype _pos = 0;
};

bool isTokenChar(char c)
{
    return isLetter(c) || isDigit(c) || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

struct Head {
    int status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> headers; // names lowered
};

std::optional<Head> readHead(ReplyReader &reader)
{
    const std::optional<QByteArray> statusLine = reader.line();
    if (!statusLine || !(statusLine->startsWith("HTTP/1.1 ") || statusLine->startsWith("HTTP/1.0 "))
        || statusLine->size() < 12 || !isDigit((*statusLine)[9]) || !isDigit((*statusLine)[10])
        || !isDigit((*statusLine)[11]) || (statusLine->size() > 12 && (*statusLine)[12] != ' '))
        return std::nullopt;
    Head head;
    head.status = statusLine->mid(9, 3).toInt();
    for (;;) {
        const std::optional<QByteArray> line = reader.line();
        if (!line)
            return std::nullopt;
        if (line->isEmpty())
            break;
        const qsizetype colon = line->indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        const QByteArray name = line->left(colon);
        for (char c : name) {
            if (!isTokenChar(c))
                return std::nullopt;
        }
        head.headers.emplace_back(name.toLower(), line->mid(colon + 1).trimmed());
    }
    return head;
}

std::optional<QByteArray> readChunked(ReplyReader &reader)
{
    QByteArray body;
    for (;;) {
        const std::optional<QByteArray> sizeLine = reader.line();
        if (!sizeLine)
            return std::nullopt;
        const qsizetype extension = sizeLine->indexOf(';');
        const QByteArray digits = (extension < 0 ? *sizeLine : sizeLine->left(extension)).trimmed();
        if (digits.isEmpty() || digits.size() > 8)
            return std::nullopt;
        for (char c : digits) {
            if (!isHexDigit(c))
                return std::nullopt;
        }
        const qsizetype size = digits.toLongLong(nullptr, 16);
        if (size == 0)
            break;
        if (body.size() + size > maxBodyBytes)
            return std::nullopt;
        const std::optional<QByteArray> chunk = reader.bytes(size);
        const std::optional<QByteArray> end = reader.line();
        if (!chunk || !end || !end->isEmpty())
            return std::nullopt;
        body += *chunk;
        reader.compact();
    }
    // Trailer fields, up to the empty line.
    for (;;) {
        const std::optional<QByteArray> line = reader.line();
        if (!line)
            return std::nullopt;
        if (line->isEmpty())
            return body;
    }
}

} // namespace

Result<Reply> Client::readReply(const QDeadlineTimer &until)
{
    ReplyReader reader(*_socket, until);
    std::optional<Head> head;
    for (;;) {
        head = readHead(reader);
        if (!head || head->status == 101)
            return requestNotConfirmed;
        // Interim replies precede the real one.
        if (head->status >= 200)
            break;
        reader.compact();
    }
    Reply reply;
    reply.status = head->status;
    std::optional<QByteArray> chunked;
    std::optional<QByteArray> length;
    for (const auto &[name, value] : head->headers) {
        if (name == "transfer-encoding") {
            if (chunked || value.toLower() != "chunked")
                return requestNotConfirmed;
            chunked = value;
        } else if (name == "content-length") {
            if (length && *length != value)
                return requestNotConfirmed;
            length = value;
        }
    }
    for (const auto &[name, value] : head->headers) {
        if (name == "www-authenticate") {
            reply.challenge = value;
            break;
        }
    }
    std::optional<QByteArray> body;
    if (chunked) {
        body = readChunked(reader);
    } else if (length) {
        if (length->isEmpty() || length->size() > 18)
            return requestNotConfirmed;
        for (char c : *length) {
            if (!isDigit(c))
                return requestNotConfirmed;
        }
        const qint64 size = length->toLongLong();
        if (size > maxBodyBytes)
            return requestNotConfirmed;
        body = reader.bytes(size);
    } else if (reply.status == 204 || reply.status == 304) {
        body = QByteArray();
    } else {
        body = reader.rest(maxBodyBytes);
    }
    if (!body || body->size() > maxBodyBytes)
        return requestNotConfirmed;
    reply.body = *body;
    return reply;
}

QByteArray identifySOAP()
{
    return QByteArray("<s:Envelope xmlns:s=\"") + soapNamespace + "\"><s:Body><Identify xmlns=\""
           + identityNamespace + "\"/></s:Body></s:Envelope>";
}

QByteArray AMTPowerOnSOAP(const QByteArray &endpoint, const QByteArray &messageID)
{
    const QByteArray anonymous = anonymousAddress;
    const QByteArray service = powerServiceUri;
    return "<s:Envelope xmlns:s=\"" + QByteArray(soapNamespace) + "\" xmlns:a=\"" + addressingNamespace
           + "\" xmlns:w=\"" + wsmanNamespace + "\"><s:Header><a:To>" + xmlEscaped(endpoint)
           + "</a:To><a:ReplyTo><a:Address>" + anonymous + "</a:Address></a:ReplyTo><a:Action>" + service
           + "/RequestPowerStateChange</a:Action><a:MessageID>uuid:" + messageID
           + "</a:MessageID><w:ResourceURI>" + service
           + "</w:ResourceURI><w:SelectorSet>"
             "<w:Selector Name=\"CreationClassName\">CIM_PowerManagementService</w:Selector>"
             "<w:Selector Name=\"Name\">Intel(r) AMT Power Management Service</w:Selector>"
             "<w:Selector Name=\"SystemCreationClassName\">CIM_ComputerSystem</w:Selector>"
             "<w:Selector Name=\"SystemName\">Intel(r) AMT</w:Selector>"
             "</w:SelectorSet></s:Header><s:Body><p:RequestPowerStateChange_INPUT xmlns:p=\""
           + service + "\"><p:PowerState>2</p:PowerState><p:ManagedElement><a:Address>" + anonymous
           + "</a:Address><a:ReferenceParameters><w:ResourceURI>" + computerSystemUri
           + "</w:ResourceURI><w:SelectorSet>"
             "<w:Selector Name=\"CreationClassName\">CIM_ComputerSystem</w:Selector>"
             "<w:Selector Name=\"Name\">ManagedSystem</w:Selector>"
             "</w:SelectorSet></a:ReferenceParameters></p:ManagedElement>"
             "</p:RequestPowerStateChange_INPUT></s:Body></s:Envelope>";
}

Result<QByteArray> DigestAuthorization(const QByteArray &challenge, const QByteArray &username,
                                       const QByteArray &password, const QByteArray &method,
                                       const QByteArray &uri, const QByteArray &cnonce)
{
    if (challenge.size() < 7 || challenge.size() > maxChallengeBytes || !challenge.startsWith("Digest "))
        return requestNotConfirmed;
    const QByteArray rest = trimSpace(challenge.mid(7));
    std::map<QByteArray, QByteArray> parameters;
    qsizetype at = 0;
    const qsizetype size = rest.size();
    while (at < size) {
        if (!isLetter(rest[at]))
            return requestNotConfirmed;
        const qsizetype nameStart = at++;
        while (at < size && (isLetter(rest[at]) || isDigit(rest[at]) || rest[at] == '_' || rest[at] == '-'))
            ++at;
        const QByteArray name = rest.mid(nameStart, at - nameStart).toLower();
        if (at >= size || rest[at] != '=')
            return requestNotConfirmed;
        ++at;
        QByteArray value;
        bool quoted = false;
        if (at < size && rest[at] == '"') {
            qsizetype close = at + 1;
            while (close < size && rest[close] != '"' && rest[close] != '\\')
                ++close;
            if (close < size && rest[close] == '"') {
                value = rest.mid(at + 1, close - at - 1);
                at = close + 1;
                quoted = true;
            }
        }
        if (!quoted) {
            const qsizetype valueStart = at;
            while (at < size && rest[at] != ',' && !isSpace(rest[at]))
                ++at;
            if (at == valueStart)
                return requestNotConfirmed;
            value = rest.mid(valueStart, at - valueStart);
        }
        if (parameters.count(name) || !cleanChallengeValue(value, quoted))
            return requestNotConfirmed;
        parameters[name] = value;
        while (at < size && isTrimSpace(rest[at]))
            ++at;
        if (at < size) {
            if (rest[at] != ',')
                return requestNotConfirmed;
            ++at;
            while (at < size && isTrimSpace(rest[at]))
                ++at;
            if (at >= size)
                return requestNotConfirmed;
        }
    }
    const auto parameter = [&parameters](const char *name) {
        const auto found = parameters.find(name);
        return found == parameters.end() ? QByteArray() : found->second;
    };

    QByteArray algorithm = parameter("algorithm").toUpper();
    if (algorithm.isEmpty())
        algorithm = "MD5";
    QCryptographicHash::Algorithm hash;
    if (algorithm == "MD5")
        hash = QCryptographicHash::Md5;
    else if (algorithm == "SHA-256")
        hash = QCryptographicHash::Sha256;
    else
        return requestNotConfirmed;
    const QByteArray realm = parameter("realm");
    const QByteArray nonce = parameter("nonce");
    if (realm.isEmpty() || nonce.isEmpty())
        return requestNotConfirmed;
    bool withQop = false;
    const QByteArray qop = parameter("qop");
    if (!qop.isEmpty()) {
        for (const QByteArray &piece : qop.split(',')) {
            if (trimSpace(piece) == "auth")
                withQop = true;
        }
        if (!withQop)
            return requestNotConfirmed;
    }

    const auto H = [hash](const QByteArray &text) { return QCryptographicHash::hash(text, hash).toHex(); };
    const QByteArray ha1 = H(username + ':' + realm + ':' + password);
    const QByteArray ha2 = H(method + ':' + uri);
    const QByteArray nc = "00000001";
    const QByteArray response = withQop ? H(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2)
                                        : H(ha1 + ':' + nonce + ':' + ha2);
    QByteArray header = "Digest username=\"" + username + "\", realm=\"" + realm + "\", nonce=\"" + nonce
                        + "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=" + algorithm;
    if (withQop)
        header += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + '"';
    const QByteArray opaque = parameter("opaque");
    if (!opaque.isEmpty())
        header += ", opaque=\"" + opaque + '"';
    return header;
}

Status validatePowerResponse(const QByteArray &body, const QByteArray &messageID)
{
    // Well-formed XML is UTF-8 here and never holds a NUL; the reader would
    // otherwise guess another encoding or replace what it cannot decode.
    if (body.contains('\0'))
        return requestNotConfirmed;
    QStringDecoder utf8(QStringDecoder::Utf8);
    [[maybe_unused]] const QString decoded = utf8(body);
    if (utf8.hasError())
        return requestNotConfirmed;

    const QString soap = QString::fromLatin1(soapNamespace);
    const QString addressing = QString::fromLatin1(addressingNamespace);
    const QString service = QString::fromLatin1(powerServiceUri);
    const QString relatesTo = QStringLiteral("uuid:") + QString::fromLatin1(messageID);

    QXmlStreamReader reader(body);
    int depth = 0;
    int envelopes = 0, bodies = 0, outputs = 0, returnValues = 0, relations = 0;
    bool inBody = false;
    bool inOutput = false;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            if (!reader.documentEncoding().isEmpty()
                && reader.documentEncoding().compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0)
                return requestNotConfirmed;
            break;
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
        case QXmlStreamReader::Invalid:
            return requestNotConfirmed;
        case QXmlStreamReader::StartElement: {
            if (++depth > maxXmlDepth)
                return requestNotConfirmed;
            const QStringView ns = reader.namespaceUri();
            const QStringView name = reader.name();
            if (depth == 1) {
                if (ns != soap || name != QLatin1String("Envelope"))
                    return requestNotConfirmed;
                ++envelopes;
            } else if (ns == soap && name == QLatin1String("Body")) {
                if (depth != 2)
                    return requestNotConfirmed;
                ++bodies;
                inBody = true;
            } else if (ns == addressing && name == QLatin1String("RelatesTo")) {
                const QString text = reader.readElementText();
                if (reader.hasError() || text != relatesTo)
                    return requestNotConfirmed;
                ++relations;
                --depth;
            } else if (inBody && depth == 3) {
                if (ns != service || name != QLatin1String("RequestPowerStateChange_OUTPUT"))
                    return requestNotConfirmed;
                ++outputs;
                inOutput = true;
            } else if (inOutput && name == QLatin1String("ReturnValue")) {
                if (ns != service || depth != 4)
                    return requestNotConfirmed;
                const QString text = reader.readElementText();
                if (reader.hasError() || text.trimmed() != QLatin1String("0"))
                    return requestNotConfirmed;
                ++returnValues;
                --depth;
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            if (inOutput && depth == 3)
                inOutput = false;
            if (inBody && depth == 2)
                inBody = false;
            --depth;
            break;
        default:
            break;
        }
    }
    if (reader.hasError() || depth != 0)
        return requestNotConfirmed;
    if (envelopes != 1 || bodies != 1 || outputs != 1 || returnValues != 1 || relations != 1)
        return requestNotConfirmed;
    return std::nullopt;
}

} // namespace wake
