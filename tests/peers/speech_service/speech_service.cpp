// Stand-in for the local speech-recognition service: plain HTTP on loopback.
//
//   peer_speech_service
//
// Listens on 127.0.0.1 at a port of the system's choice and prints
// "PORT <n>" as its first line.
//
//   GET  /health      the health answer (default 200 {"ok": true, "local": true})
//   POST /transcribe  401 {"detail": "Неверный ключ"} unless the bearer is the
//                     token; else the next scripted answer, and once they
//                     are used up 503 {"detail": "Нет ответа"}
//
// Control: one JSON object per line on standard input, each answered by one
// JSON line on standard output:
//   {"op": "health", "answer": answer}        the health answer from now on
//   {"op": "token", "token": "..."}           the bearer /transcribe wants
//   {"op": "transcribe", "answers": [...]}    answers for the next requests
//   {"op": "log"}                             -> {"log": [entry, ...]}
// Answer: {"status": n, "body": JSON value}, or {"hang": true}: the request
// is held unanswered until the client gives up.
// Log entry: {"method", "path", "headers" {lower-case name: value}, "size"
// (body bytes), "sha256" (of the body)}.

#include "tests/peers/peer_control.h"

#include "crypto.h"
#include "json_types.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cstdio>
#include <deque>
#include <memory>
#include <unistd.h>
#include <vector>

using quillon::Json;

namespace {

Json answerOf(int status, const char *key, const Json &value)
{
    Json body = Json::object();
    body[key] = value;
    Json answer = Json::object();
    answer["status"] = status;
    answer["body"] = body;
    return answer;
}

class SpeechService : public QAbstractHttpServer {
public:
    SpeechService()
    {
        _health = Json::object();
        _health["status"] = 200;
        _health["body"] = Json::parse(R"({"ok": true, "local": true})");
    }

    Json control(const Json &command)
    {
        Json reply = Json::object();
        const std::string op = command.value("op", "");
        if (op == "health") {
            _health = command.value("answer", Json::object());
        } else if (op == "token") {
            _token = command.value("token", "");
        } else if (op == "transcribe") {
            for (const Json &answer : command.value("answers", Json::array()))
                _answers.push_back(answer);
        } else if (op == "log") {
            reply["log"] = _log;
            return reply;
        } else {
            reply["error"] = "unknown op";
            return reply;
        }
        reply["ok"] = true;
        return reply;
    }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        const QString path = request.url().path();
        const bool post = request.method() == QHttpServerRequest::Method::Post;
        Json entry = Json::object();
        entry["method"] = post ? "POST" : request.method() == QHttpServerRequest::Method::Get ? "GET" : "OTHER";
        entry["path"] = path.toStdString();
        Json headers = Json::object();
        for (const auto &[name, value] : request.headers())
            headers[name.toLower().toStdString()] = value.toStdString();
        entry["headers"] = headers;
        entry["size"] = request.body().size();
        entry["sha256"] = quillon::resourceHash(request.body()).toStdString();
        _log.push_back(entry);

        QHttpServerResponder responder = makeResponder(request, socket);
        Json answer;
        if (path == QLatin1String("/health") && !post) {
            answer = _health;
        } else if (path == QLatin1String("/transcribe") && post) {
            if (request.value("Authorization") != "Bearer " + QByteArray::fromStdString(_token)) {
                answer = answerOf(401, "detail", "Неверный ключ");
            } else if (_answers.empty()) {
                answer = answerOf(503, "detail", "Нет ответа");
            } else {
                answer = _answers.front();
                _answers.pop_front();
            }
        } else {
            answer = answerOf(404, "detail", "Не найдено");
        }
        if (answer.value("hang", false)) {
            _held.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
            return true;
        }
        const QByteArray body = QByteArray::fromStdString(answer.value("body", Json::object()).dump());
        responder.writeStatusLine(QHttpServerResponder::StatusCode(answer.value("status", 200)));
        responder.writeHeader("Content-Type", "application/json");
        responder.writeHeader("Content-Length", QByteArray::number(body.size()));
        responder.writeBody(body);
        return true;
    }

    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    Json _health;
    std::string _token;
    std::deque<Json> _answers;
    Json _log = Json::array();
    std::vector<std::unique_ptr<QHttpServerResponder>> _held;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SpeechService service;
    const quint16 port = service.listen(QHostAddress::LocalHost, 0);
    if (port == 0) {
        std::fprintf(stderr, "speech_service: cannot listen\n");
        return 2;
    }
    std::printf("PORT %u\n", unsigned(port));
    std::fflush(stdout);

    zelvora::peers::serveControlLines(app, &app, [&service](const Json &command) { return service.control(command); });
    return app.exec();
}
