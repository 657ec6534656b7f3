// Stand-in for the providers' IMAP and SMTP servers: TLS on 127.0.0.1, each
// connection played from a script of its own.
//
//   peer_mail_server <certificate.pem> <key.pem>
//
// Prints "PORT <n>" as its first line.
//
// Control: one JSON object per line on standard input, each answered by one
// JSON line on standard output:
//   {"op": "script", "connections": [script, ...]}  scripts for the next
//                                        connections, in their order
//   {"op": "log"}                        -> {"log": [entry, ...]}
//   {"op": "clear"}                      forget the log and the scripts
//   {"op": "count"}                      -> {"accepted": connections so far}
//
// Script: {"tls": false to accept TCP and never start TLS (default true),
//          "steps": [step, ...]}. A connection with no script left is closed
// at once. Steps, in order:
//   {"send": text}          the text's UTF-8 bytes ("send_base64": bytes),
//                           "repeat": n times over; "chunks": [sizes] cuts
//                           them into pieces of these sizes (the rest goes
//                           last), written "gap_ms" apart (default 30)
//   {"expect": pattern}     the next line read must match the whole pattern;
//                           one that does not is logged with "mismatch" and
//                           closes the connection
//   {"data": true}          reads lines up to and including "."
//   {"delay_ms": n}         waits
//   {"close": true}         closes the connection after what was written
// After the last step the connection stays open and only reads.
//
// Log entry: {"connection": n (from 1), "line": text} for every line read,
// in the order read, with "mismatch": true for an unexpected one; and
// {"connection": n, "event": "accepted" | "encrypted" | "closed"}.

#include "tests/peers/peer_control.h"

#include "json_types.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <memory>

using quillon::Json;

namespace {

class MailStandIn;

// One accepted connection playing its script.
class Session : public QObject {
public:
    Session(MailStandIn &owner, int number, QSslSocket *socket, Json script);

private:
    void readLines();
    void advance();
    void sendPieces(std::shared_ptr<std::deque<QByteArray>> pieces, int gap);
    void log(Json entry);

    MailStandIn &_owner;
    int _number;
    QSslSocket *_socket;
    Json _steps;
    std::size_t _step = 0;
    bool _busy = false;
    bool _closed = false;
    QByteArray _pending;
    std::deque<QString> _lines;
};

class MailStandIn : public QTcpServer {
public:
    MailStandIn(QSslCertificate certificate, QSslKey key) : _certificate(certificate), _key(key) {}

    Json control(const Json &command)
    {
        Json reply = Json::object();
        const std::string op = command.value("op", "");
        if (op == "script") {
            for (const Json &script : command.value("connections", Json::array()))
                _scripts.push_back(script);
            reply["ok"] = true;
        } else if (op == "log") {
            reply["log"] = _log;
        } else if (op == "clear") {
            _log = Json::array();
            _scripts.clear();
            reply["ok"] = true;
        } else if (op == "count") {
            reply["accepted"] = _accepted;
        } else {
            reply["error"] = "unknown op";
        }
        return reply;
    }

    void log(Json entry) { _log.push_back(std::move(entry)); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const int number = ++_accepted;
        Json accepted = Json::object();
        accepted["connection"] = number;
        accepted["event"] = "accepted";
        log(accepted);
        if (_scripts.empty()) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        Json script = _scripts.front();
        _scripts.pop_front();
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        if (!script.value("tls", true))
            return; // held open, never answered
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(_certificate);
        tls.setPrivateKey(_key);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(tls);
        new Session(*this, number, socket, script.value("steps", Json::array()));
        socket->startServerEncryption();
    }

private:
    QSslCertificate _certificate;
    QSslKey _key;
    std::deque<Json> _scripts;
    Json _log = Json::array();
    int _accepted = 0;
};

Session::Session(MailStandIn &owner, int number, QSslSocket *socket, Json script)
    : QObject(socket), _owner(owner), _number(number), _socket(socket), _steps(std::move(script))
{
    connect(socket, &QSslSocket::encrypted, this, [this] {
        Json entry = Json::object();
        entry["event"] = "encrypted";
        log(entry);
        advance();
    });
    connect(socket, &QSslSocket::readyRead, this, [this] {
        readLines();
        advance();
    });
    connect(socket, &QSslSocket::disconnected, this, [this] {
        _closed = true;
        Json entry = Json::object();
        entry["event"] = "closed";
        log(entry);
    });
}

void Session::log(Json entry)
{
    Json numbered = Json::object();
    numbered["connection"] = _number;
    for (auto &[key, value] : entry.items())
        numbered[key] = value;
    _owner.log(numbered);
}

void Session::readLines()
{
    _pending += _socket->readAll();
    qsizetype end;
    while ((end = _pending.indexOf("\r\n")) >= 0) {
        const QString line = QString::fromLatin1(_pending.left(end));
        _pending.remove(0, end + 2);
        _lines.push_back(line);
    }
}

void Session::sendPieces(std::shared_ptr<std::deque<QByteArray>> pieces, int gap)
{
    if (_closed)
        return;
    _socket->write(pieces->front());
    _socket->flush();
    pieces->pop_front();
    if (pieces->empty()) {
        _busy = false;
        ++_step;
        advance();
        return;
    }
    QPointer<Session> self(this);
    QTimer::singleShot(gap, this, [self, pieces, gap] {
        if (self)
            self->sendPieces(pieces, gap);
    });
}

void Session::advance()
{
    while (!_busy && !_closed && _step < _steps.size()) {
        const Json &step = _steps[_step];
        if (step.contains("send") || step.contains("send_base64")) {
            QByteArray bytes = step.contains("send")
                                   ? QByteArray::fromStdString(step["send"].get<std::string>())
                                   : QByteArray::fromBase64(QByteArray::fromStdString(step["send_base64"].get<std::string>()));
            bytes = bytes.repeated(step.value("repeat", 1));
            auto pieces = std::make_shared<std::deque<QByteArray>>();
            for (const Json &size : step.value("chunks", Json::array())) {
                pieces->push_back(bytes.left(size.get<int>()));
                bytes.remove(0, size.get<int>());
            }
            if (!bytes.isEmpty() || pieces->empty())
                pieces->push_back(bytes);
            _busy = true;
            sendPieces(pieces, step.value("gap_ms", 30));
            return;
        }
        if (step.contains("expect")) {
            if (_lines.empty())
                return;
            const QString line = _lines.front();
            _lines.pop_front();
            const QRegularExpression pattern(
                QRegularExpression::anchoredPattern(QString::fromStdString(step["expect"].get<std::string>())));
            Json entry = Json::object();
            entry["line"] = line.toStdString();
            if (!pattern.match(line).hasMatch()) {
                entry["mismatch"] = true;
                log(entry);
                _socket->disconnectFromHost();
                return;
            }
            log(entry);
            ++_step;
            continue;
        }
        if (step.contains("data")) {
            bool ended = false;
            while (!_lines.empty() && !ended) {
                const QString line = _lines.front();
                _lines.pop_front();
                Json entry = Json::object();
                entry["line"] = line.toStdString();
                log(entry);
                ended = line == QStringLiteral(".");
            }
            if (!ended)
                return;
            ++_step;
            continue;
        }
        if (step.contains("delay_ms")) {
            _busy = true;
            QPointer<Session> self(this);
            QTimer::singleShot(step["delay_ms"].get<int>(), this, [self] {
                if (!self)
                    return;
                self->_busy = false;
                ++self->_step;
                self->advance();
            });
            return;
        }
        if (step.contains("close")) {
            ++_step;
            _socket->disconnectFromHost();
            return;
        }
        ++_step; // an unknown step does nothing
    }
    if (_step >= _steps.size()) {
        // Silence: every further line is only logged.
        while (!_lines.empty()) {
            Json entry = Json::object();
            entry["line"] = _lines.front().toStdString();
            _lines.pop_front();
            log(entry);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: peer_mail_server <certificate.pem> <key.pem>\n");
        return 2;
    }
    QFile certificateFile(arguments[1]);
    QFile keyFile(arguments[2]);
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "mail_server: cannot read the certificate or key\n");
        return 2;
    }
    const QSslCertificate certificate(certificateFile.readAll(), QSsl::Pem);
    const QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        std::fprintf(stderr, "mail_server: certificate or key not readable\n");
        return 2;
    }
    MailStandIn server(certificate, key);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "mail_server: cannot listen\n");
        return 2;
    }
    std::printf("PORT %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    zelvora::peers::serveControlLines(app, &server, [&server](const Json &command) { return server.control(command); });
    return app.exec();
}
