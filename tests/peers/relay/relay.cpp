// Stand-in for the relay server: HTTP(S) JSON API and WebSocket on loopback.
//
//   peer_relay [--port <n>] [--tls <certificate.pem> <key.pem>]
//
// Listens on 127.0.0.1 at the given port, else at one of the system's choice, and prints
// "PORT <n>" as its first line. With --tls it speaks only HTTPS (and wss).
//
// Control: one JSON object per line on standard input, each answered by one
// JSON line on standard output:
//   {"op": "routes", "routes": [route, ...]}  replace the route table
//   {"op": "append", "routes": [route, ...]}  add routes after the others
//   {"op": "state", "state": {...}}           merge members into the state
//   {"op": "log"}                             -> {"log": [entry, ...]}
//   {"op": "clear"}                           forget the log
//   {"op": "get_state"}                       -> {"state": {...}}
//   {"op": "bridge_send", "frame": value}     send the value's compact JSON
//                                             (or "raw": a text as it is) to
//                                             every open WebSocket
//                                             -> {"sent": n}
//   {"op": "bridge_close", "code": n}         close every open WebSocket
//                                             with that close code
//                                             -> {"closed": n}
//   {"op": "bridge_count"}                    -> {"count": open WebSockets}
// Anything else answers {"error": "..."}.
//
// Route (the first that matches answers; unmatched requests get 404
// {"detail": "Не найдено"}):
//   "method"   "GET", "POST", "DELETE", ... or "*" (default "*")
//   "path"     the exact path, without the query, or
//   "pattern"  a regular expression the whole path (with its query) must match
//   "status"   HTTP status (default 200)
//   "headers"  {"Name": "value", ...} added to the reply
//   "body"     a JSON value, sent as its compact text with the JSON type
//   "raw"      a text sent as it is (type from "headers", else text/html)
//   "file"     a file whose bytes are sent as they are, read at each request
//              (type from "headers", else application/octet-stream)
//   "chunked"  true: the body goes in chunked encoding, and a Content-Length
//              only when "headers" names one (so the two can disagree)
//   "delay_ms" wait this long before answering
//   "times"    answer this many requests, then step aside (default: always)
//   "auth"     true: 401 {"detail": "Сессия истекла"} unless the bearer is a
//              token that this stand-in issued and has not revoked
//   "action"   a handler with state, in place of status and body:
//     "remembered_begin"   POST /api/auth/remembered/<purpose>/begin: checks
//                          "login" names against state "account"; answers a
//                          challenge context for the request
//     "remembered_finish"  checks the proof's signature against the begun
//                          request's key, issues a session (token accepted
//                          by "auth" routes) and answers it encrypted with
//                          the request's result key
//     "remembered_result"  the committed answer of a request, else 404
//     "remembered_ack"     {} for a committed request, else 404
//     "logout"             revokes the bearer token; {}
//     "pairing_request"    POST /api/security/pairings/<id>: keeps the body
//                          {"target", "packet"} under state "pairings"; {}
//     "pairing_result"     GET /api/security/pairings/<id>/result: 404 before
//                          a request; {"phase": "complete", "packet"} once the
//                          test put a "response" beside it, else
//                          {"phase": "pending"}
//     "me"                 GET /api/me: state "devices_by_token"[bearer]
//                          (an object as /api/me answers), else 401
//     "devices"            GET /api/devices: {"items": the account's devices
//                          that signed in here (state "account_devices"),
//                          each "online" while a bridge opened with a token
//                          issued to it is open, else, from its last request
//                          ("last_seen"), for 120 s with "presence_source"
//                          "recent_contact"}
//     "resource_post"      POST /api/resource-actions: keeps a job under
//                          state "resource_jobs"[command_id] and pushes the
//                          packet as a "resource_command" to the bridge of
//                          the packet's host_id; {"id": job}
//     "resource_poll"      GET /api/resource-actions/<command id>: the job's
//                          {"state", "detail"}; a bridge "job_state" frame
//                          updates them
//     "resource_online"    GET /api/resource-capabilities/<device>:
//                          {"online": that device has a bridge, "protocol": 1},
//                          plus "wake_transport": state "wake_transport"[device]
//                          when the state names one
//     "wake_permission"    GET /api/wake-permission/<device>: {"signed": state
//                          "wake_permissions"[device]}, else 404
//     "wake_task_status"   GET /api/wake-task-status/<command id>: state
//                          "wake_tasks"[command id] as it is, else 404
//     "wake_permission_post"  POST /api/wake-permission: keeps the signed
//                          permission under state "wake_permissions"[sender];
//                          {"saved": true, "generation": its generation}
//     "transfer_announce"  POST /api/transfers: a transfer record under
//                          state "transfers" (sender from the bearer)
//     "transfer_content"   PUT stores, GET serves /api/transfers/<id>/content
//     "transfer_list"      GET /api/transfers?host_id=<id>: {"items": [...]}
//     "transfer_receipt"   POST /api/transfers/<id>/receipt: "delivered"
//     "transfer_shared_announce"  POST /api/files/shared: a shared record
//                          ("shared": true) under state "shared_files"; its
//                          content goes through "transfer_content"
//     "transfer_shared_list"  GET /api/files/shared: {"items": [...]}, each
//                          with "saved_on_this_device" (the bearer's device
//                          sent a receipt) and "can_delete" (it is the sender)
//     "transfer_shared_receipt"  POST /api/files/shared/<id>/receipt: notes
//                          the bearer's device under the record's "saved_by"
//     "transfer_delete"    DELETE /api/transfers/<id>: drops the transfer or
//                          shared entry and its content; {} (404 if unknown)
//     "audio_create"       POST /api/resource-audio: {"id": 40 hex}
//     "audio_content"      PUT stores, GET serves /api/resource-audio/<id>
//     "dictation_list"     GET /api/dictations?host_id=<id>: {"items": the
//                          records of state "dictations" {<id>: {"id",
//                          "host_id", "name", "size", "sha256", "audio"
//                          (base64), "state"}} for that host whose "state"
//                          is "waiting", without "audio" and "results"}
//     "dictation_claim"    POST /api/dictations/<id>/claim: "waiting" becomes
//                          "claimed"; 409 for any other state, 404 unknown
//     "dictation_result"   POST /api/dictations/<id>/result: appends the body
//                          to the record's "results" and sets "answered";
//                          409 unless it is claimed, 404 unknown
//     "dictation_audio"    GET /api/transfers/<id>/content: a dictation's
//                          "audio" bytes
//   A bridge's device is the "devices_by_token" entry of its token frame.
//   A request body that is not UTF-8 is logged as "" with "body_base64".
//     "identity_flow_create"  POST /api/auth/flows: a browser sign-in flow
//                          kept under state "flows" {<flow id>: {"request",
//                          "secret", "result_key", "phase" "pending"}};
//                          answers {flow_id, secret, result_key, expires
//                          (state "flow_ttl" seconds, default 600),
//                          browser_url (the audience's api/auth/browser/<id>
//                          with a "state" query)}
//     "identity_flow_result"  POST /api/auth/flows/<id>/result {secret}:
//                          {flow_id, phase}; with phase "complete" (set by
//                          the test beside a "result" object) also
//                          encrypted_result, the result sealed with the
//                          flow's key and the flow id as associated text
//     "identity_flow_ack"  {secret}: phase "acknowledged"; {}
//     "identity_flow_cancel"  {secret}: phase "cancelled"; {}
//     "owner_recovery_begin"  POST {request_id}: a recovery challenge for
//                          state "recovery" {"device", "network",
//                          "public_key", "time" (Unix seconds, default now)},
//                          kept under state "recoveries"
//     "owner_recovery_finish"  {request_id, proof}: checks the proof's
//                          signature over the challenge; answers the receipt
//     "owner_recovery_result"  {request_id}: "complete" with the receipt
//                          after a finish, "not_admitted" with no_effect
//                          before it, 404 for an unknown request
//     "emergency_request"  POST /api/emergency/recovery/v1/requests: one
//                          attempt per request id under state "emergency"
//                          {<request id>: attempt}, numbered from 1
//     "emergency_poll"     GET .../requests/<id>: the attempt of that number
//     "usage"              the usage routes, over state "usage" {"can_view",
//                          "ai_account_tracking", "conflicts" (ingests still to
//                          refuse with 409), "refusals" (ingests still to
//                          refuse with 422 and the detail "Неверные счётчики
//                          токенов"), "max_ingest_bytes" (a longer ingest body
//                          is refused with 413 "Слишком большой запрос"),
//                          "batch_refusals" (ingests still to refuse with 400
//                          "Некорректный пакет", whatever rows they hold),
//                          "refused_rows" {request_id: revision} (an ingest
//                          holding such a row at that revision is refused
//                          with 422 "Неверные счётчики токенов"),
//                          "report" (a scripted report reply),
//                          "rows" {request_id: row} (written by ingests)}:
//                          GET /api/usage/access {"can_view", "ai_account_tracking"};
//                          POST /api/usage/ingest keeps each row of "requests"
//                          by "request_id" (a lower revision never replaces a
//                          higher one) and answers {"acks": [{"request_id",
//                          "revision"}]}; GET /api/usage/receipt/<id>
//                          {"record": the kept row} or 404; GET
//                          /api/usage/report: the scripted reply, else one made
//                          of the kept rows that started in [start, end)
//     "memory_events"      the memory store (relay_memory.h)
//     "phone"              the console routes (relay_phone.h)
//     "provider_..."       the providers' OAuth hosts (relay_providers.h)
//
// State members used by the actions:
//   "audience"  the server base as the device holds it (default
//               "<scheme>://127.0.0.1:<port>/")
//   "account"   {"username", "password", "network_id", "device_id",
//               "trusted", "access_ttl" (seconds, default 3600)}
//   "tokens"    the live tokens (written by the stand-in)
//   "account_devices"  [{"id", "name", "kind", "trusted"}]: each device that
//               finished a remembered sign-in, once (written by the stand-in)
//   "session_devices"  {<token>: device id} of the issued tokens (written by
//               the stand-in)
//   "last_contacts"  {<device id>: Unix seconds of its last request} (written
//               by the stand-in)
//   "pairings"  {<invitation id>: {"target", "packet", "response"}}: the
//               console's requests; the test, as the main device, adds
//               "response"
//   "bridge_ready"  true: a WebSocket's first frame that carries "token" is
//               answered with {"type": "ready"}
//
// Log entry: {"method", "path" (with the query), "headers" {lower-case
// name: value}, "body" (the request body as text)}; WebSocket text frames
// are logged as {"method": "WS", "path", "headers": {}, "body": frame}.

#include "tests/peers/peer_control.h"
#include "relay_memory.h"
#include "relay_phone.h"
#include "relay_providers.h"

#include "crypto.h"
#include "go_json.h"
#include "strict_json.h"
#include "json_types.h"

#include <algorithm>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <cstdio>
#include <cstring>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <utility>

using quillon::Json;

namespace {

// Carries a reply from the code that decides it to Relay::write, which puts it on the wire.
// Handlers fill in only what differs from the defaults, so an untouched Answer is a 200 with an
// empty body and the JSON type. The entries of headers go out after the type and length headers.
// With chunked set, write sends the transfer encoding in place of its own length header.
struct Answer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    bool chunked = false;
};

// Turns a JSON value into its compact text; the JSON content type comes from the Answer default.
// Most handlers end here, directly or through detailAnswer.
Answer jsonAnswer(int status, const Json &body)
{
    Answer answer;
    answer.status = status;
    answer.body = QByteArray::fromStdString(body.dump());
    return answer;
}

// Wraps a message as {"detail": ...}, the form in which the handlers below refuse a request. The
// text is UTF-8 and reaches the client unchanged.
Answer detailAnswer(int status, const char *detail)
{
    Json body = Json::object();
    body["detail"] = detail;
    return jsonAnswer(status, body);
}

// The names are compared as text with a route's "method" and written to the log, so they have to
// be upper case. A method outside the list becomes "UNKNOWN", which a route with method "*" still
// matches.
QString methodName(QHttpServerRequest::Method method)
{
    using M = QHttpServerRequest::Method;
    switch (method) {
    case M::Get: return QStringLiteral("GET");
    case M::Put: return QStringLiteral("PUT");
    case M::Delete: return QStringLiteral("DELETE");
    case M::Post: return QStringLiteral("POST");
    case M::Head: return QStringLiteral("HEAD");
    case M::Options: return QStringLiteral("OPTIONS");
    case M::Patch: return QStringLiteral("PATCH");
    case M::Connect: return QStringLiteral("CONNECT");
    case M::Trace: return QStringLiteral("TRACE");
    default: return QStringLiteral("UNKNOWN");
    }
}

// Unix time in whole seconds, the unit of the issued, expires, last contact and access_expires
// values below.
qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

// Holds what the relay knows: routes, log, scripted state, sign-in exchanges, content bytes and
// open WebSockets. HTTP requests enter through handle, sockets through acceptWebSocket, and the
// test's commands through control. All three run on one event loop, so they never overlap and
// nothing is locked. Many handlers copy a member out of _state, change the copy and store it back;
// a change that skips the last step is lost.
class Relay : public QObject {
public:
    Relay(QAbstractHttpServer &server, bool tls) : _server(server), _tls(tls)
    {
        // "tokens" exists from the start because liveToken looks it up through a const object, and
        // a const lookup cannot create a missing member.
        _state = Json::object();
        _state["tokens"] = Json::array();
    }

    // To be called once the server listens and before the event loop runs, since a port of the
    // system's choice is not known earlier. audience() builds the default server base from it.
    void setPort(quint16 port) { _port = port; }

    // Logs the request, notes the bearer's contact, lets respond decide the answer, and then
    // writes it at once or after the route's delay. Logging comes first, so requests that match no
    // route, or fail their checks, appear in the log too.
    void handle(const QHttpServerRequest &request, QHttpServerResponder &&responder)
    {
        const QString method = methodName(request.method());
        // Path and query stay percent-encoded, so routes match them and the log shows them as
        // sent. An action that needs a plain value decodes its own part, as wake_permission does.
        const QString path = request.url().path(QUrl::FullyEncoded);
        const QString query = request.url().query(QUrl::FullyEncoded);
        const QString fullPath = query.isEmpty() ? path : path + u'?' + query;
        Json entry = Json::object();
        entry["method"] = method.toStdString();
        entry["path"] = fullPath.toStdString();
        Json headers = Json::object();
        // Names are lowered so that a test can look them up without knowing the client's spelling.
        // If a header name is repeated, the last value is the one kept.
        for (const auto &[name, value] : request.headers())
            headers[name.toLower().toStdString()] = value.toStdString();
        entry["headers"] = headers;
        // JSON text cannot hold bytes that are not UTF-8: dumping such a string throws, and one
        // binary upload would then make the "log" command fail. Those bodies are therefore logged
        // in base64.
        if (quillon::isValidUtf8(request.body().toStdString())) {
            entry["body"] = request.body().toStdString();
        } else {
            entry["body"] = "";
            entry["body_base64"] = quillon::toBase64(request.body()).toStdString();
        }
        _log.push_back(entry);

        std::optional<QString> bearer;
        const QByteArray authorization = request.value("Authorization");
        // The scheme is matched with its exact case, and the token is what follows the seven
        // characters of "Bearer ". With any other scheme, or no header, bearer stays empty, which
        // is not the same as an empty token.
        if (authorization.startsWith("Bearer "))
            bearer = QString::fromUtf8(authorization.mid(7));
        // Only a live token counts as contact. This runs before respond, so a request that logs
        // out still updates the time its device was last seen.
        if (bearer && liveToken(bearer))
            noteContact(bearer->toStdString());

        qint64 delay = 0;
        // Kept in a member so that respond can hand the headers to the provider routes without
        // another parameter. It describes the request being answered and is replaced by the next
        // one.
        _requestHeaders = headers;
        // The answer is worked out before any delay, so its effects on the state happen when the
        // request arrives. With delay_ms 500, a get_state command sent 100 ms later already shows
        // them, though the client is still waiting.
        const Answer answer = respond(method, path, fullPath, request.body(), bearer, &delay);
        if (delay <= 0) {
            write(responder, answer);
            return;
        }
        // A responder can only be moved, so a shared pointer keeps it alive until the timer fires
        // while the lambda itself remains copyable.
        auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
        // The client may hang up during the delay and its socket may be deleted. The QPointer then
        // turns null, and the check in the timer drops the answer instead of writing to a dead
        // connection.
        QPointer<QTcpSocket> socket = held->socket();
        QTimer::singleShot(delay, this, [held, socket, answer] {
            if (socket && socket->state() == QAbstractSocket::ConnectedState)
                write(*held, answer);
        });
    }

    // Takes over the upgraded connections. One signal may stand for several pending sockets, so
    // the loop empties the queue. Each socket becomes a child of the relay and is listed in
    // _sockets for the bridge commands and pushes.
    void acceptWebSocket()
    {
        while (_server.hasPendingWebSocketConnections()) {
            std::unique_ptr<QWebSocket> socket = _server.nextPendingWebSocketConnection();
            QWebSocket *raw = socket.release();
            raw->setParent(this);
            const std::string path = raw->requestUrl().path().toStdString();
            _sockets.push_back(raw);
            // Tells whether the next text frame is the socket's first. It is shared because the
            // lambda's own captures are const, and each socket gets its own flag.
            auto first = std::make_shared<bool>(true);
            connect(raw, &QWebSocket::textMessageReceived, this, [this, path, raw, first](const QString &frame) {
                Json entry = Json::object();
                entry["method"] = "WS";
                entry["path"] = path;
                entry["headers"] = Json::object();
                entry["body"] = frame.toStdString();
                _log.push_back(entry);
                // With exceptions turned off, bad JSON gives a discarded value that is not an
                // object. The tests below then fail quietly, while the raw frame has already been
                // logged.
                const Json parsed = Json::parse(frame.toStdString(), nullptr, false);
                if (parsed.is_object() && parsed.value("type", Json()) == "job_state")
                    jobState(parsed);
                // Only the first frame can tie the socket to a token; a "token" in a later frame
                // is ignored. This has to come before the flag is cleared further down.
                if (*first && parsed.is_object() && parsed.value("token", Json()).is_string())
                    _socketTokens[raw] = parsed["token"].get<std::string>();
                // A socket that has given its token passes its frames on, the token frame
                // included. The device comes from "devices_by_token" at that moment, so a change
                // the test makes there applies to the next frame.
                if (_socketTokens.contains(raw))
                    relay_phone::bridgeFrame(_state, deviceOf(_socketTokens[raw]), parsed, pushTo());
                // The exchange stands first in the condition so that it runs for each frame,
                // whatever bridge_ready says. If bridge_ready is switched on after the first
                // frame, the socket therefore gets no late "ready".
                if (!std::exchange(*first, false) || !_state.value("bridge_ready", false))
                    return;
                if (parsed.is_object() && parsed.contains("token"))
                    raw->sendTextMessage(QStringLiteral("{\"type\":\"ready\"}"));
            });
            // Deletion waits for the event loop, since the signal comes from the socket itself.
            // After it, the QPointer in _sockets reads as null and the loops over the sockets pass
            // over it.
            connect(raw, &QWebSocket::disconnected, raw, &QObject::deleteLater);
        }
    }

    // Carries out one command of the control channel and returns its reply. A command of the wrong
    // shape, such as one that is not an object, makes the JSON access throw; serveControlLines
    // turns that into an "error" reply and goes on reading.
    Json control(const Json &command)
    {
        Json reply = Json::object();
        const std::string op = command.value("op", "");
        // "routes" and "append" differ only in the clearing. Since respond takes the first match,
        // an appended route answers only what the earlier ones let through or have stopped
        // answering.
        if (op == "routes" || op == "append") {
            if (op == "routes")
                _routes.clear();
            // The count of answers left is kept beside the rule and starts at "times". Without
            // that member it is -1, and a negative count never runs down.
            for (const Json &route : command.value("routes", Json::array()))
                _routes.push_back({route, route.value("times", -1)});
            reply["ok"] = true;
        } else if (op == "state") {
            // The merge is one level deep: each named member replaces the old one whole. Sending
            // {"usage": {"conflicts": 1}} therefore also drops the usage rows kept so far. To
            // change a nested value, a test reads the state, edits the member and sends all of it
            // back.
            const Json members = command.value("state", Json::object());
            for (const auto &[key, value] : members.items())
                _state[key] = value;
            reply["ok"] = true;
        } else if (op == "log") {
            reply["log"] = _log;
        } else if (op == "clear") {
            _log = Json::array();
            reply["ok"] = true;
        } else if (op == "get_state") {
            reply["state"] = _state;
        } else if (op == "bridge_send" || op == "bridge_close" || op == "bridge_count") {
            int count = 0;
            for (const QPointer<QWebSocket> &socket : _sockets) {
                // Closed sockets remain in the list, as null or unconnected, so the count covers
                // just those that are open now. That count is the reply of all three bridge
                // commands.
                if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                    continue;
                ++count;
                if (op == "bridge_send") {
                    // "raw" lets a test send text that is not JSON at all. Without "raw" and
                    // "frame" the text is "null", the dump of an empty value.
                    const std::string text = command.contains("raw") ? command["raw"].get<std::string>()
                                                                     : command.value("frame", Json()).dump();
                    socket->sendTextMessage(QString::fromStdString(text));
                    // Pushes the frame out now instead of leaving it to the next turn of the event
                    // loop, so it is on its way before the command's reply is written.
                    socket->flush();
                } else if (op == "bridge_close") {
                    socket->close(QWebSocketProtocol::CloseCode(command.value("code", 1000)));
                }
            }
            reply[op == "bridge_send" ? "sent" : op == "bridge_close" ? "closed" : "count"] = count;
        } else {
            reply["error"] = "unknown op";
        }
        return reply;
    }

private:
    // One row of the route table: the rule as the test gave it, and how many requests it may still
    // answer. Zero means it has stepped aside, and a negative number means no limit.
    struct Route {
        Json rule;
        qint64 remaining;
    };

    // Writes the status line, headers and body in that order. It is used both directly and from
    // the delay timer, so it depends on nothing but its two arguments.
    static void write(QHttpServerResponder &responder, const Answer &answer)
    {
        responder.writeStatusLine(QHttpServerResponder::StatusCode(answer.status));
        responder.writeHeader("Content-Type", answer.contentType);
        if (answer.chunked)
            responder.writeHeader("Transfer-Encoding", "chunked");
        else
            responder.writeHeader("Content-Length", QByteArray::number(answer.body.size()));
        // These come after the standard headers. For a chunked answer a Content-Length given by
        // the route is passed on here, which lets a test announce a length that disagrees with the
        // body.
        for (const auto &[name, value] : answer.headers)
            responder.writeHeader(name, value);
        if (!answer.chunked) {
            responder.writeBody(answer.body);
            return;
        }
        QByteArray encoded;
        // The whole body goes as one chunk with its size in hexadecimal: 26 bytes give "1a", the
        // bytes, then the closing "0" chunk. An empty body skips this step, because a chunk of
        // size zero already means the end.
        if (!answer.body.isEmpty())
            encoded += QByteArray::number(answer.body.size(), 16) + "\r\n" + answer.body + "\r\n";
        encoded += "0\r\n\r\n";
        responder.writeBody(encoded);
    }

    // A token is live while it stands in state "tokens". finish adds it there and logout removes
    // it, and a test can set the list itself. A request without a bearer is never live.
    bool liveToken(const std::optional<QString> &bearer) const
    {
        if (!bearer)
            return false;
        for (const Json &token : _state["tokens"])
            if (token == bearer->toStdString())
                return true;
        return false;
    }

    // Walks the routes in order and lets the first that fits answer. The tests before the counter
    // only skip a route; once the counter has been passed, the route is settled and every branch
    // returns. If nothing fits, the answer is 404.
    Answer respond(const QString &method, const QString &path, const QString &fullPath, const QByteArray &body,
                   const std::optional<QString> &bearer, qint64 *delay)
    {
        for (Route &route : _routes) {
            const Json &rule = route.rule;
            const std::string wanted = rule.value("method", "*");
            if (wanted != "*" && QString::fromStdString(wanted) != method)
                continue;
            // "path" is compared without the query, while "pattern" below sees the path with it. A
            // rule with both must satisfy both, and a rule with neither fits any path.
            if (rule.contains("path") && QString::fromStdString(rule["path"].get<std::string>()) != path)
                continue;
            if (rule.contains("pattern")) {
                // The anchored form makes the expression cover the whole text. A pattern for
                // /api/me thus does not match /api/me?x=1 unless it allows for the query.
                const QRegularExpression pattern(
                    QRegularExpression::anchoredPattern(QString::fromStdString(rule["pattern"].get<std::string>())));
                if (!pattern.match(fullPath).hasMatch())
                    continue;
            }
            // A used-up route is passed over rather than refused, so a later route for the same
            // path takes over. With "times" 2 on a 503 route and a 200 route behind it, the third
            // request gets the 200.
            if (route.remaining == 0)
                continue;
            // The count drops before the auth check, so a request refused with 401 uses up one of
            // the answers too. The delay is also set by then, so that the refusal is held back
            // like any other reply.
            if (route.remaining > 0)
                --route.remaining;
            *delay = rule.value("delay_ms", 0);
            if (rule.value("auth", false) && !liveToken(bearer))
                return detailAnswer(401, "Сессия истекла");
            // The dictation, usage, memory, phone and provider actions need more than act
            // receives, such as the query or the method, so they are picked out first. Dictations
            // get the full path because the host is named in its query.
            if (rule.contains("action") && rule["action"].get<std::string>().rfind("dictation_", 0) == 0)
                return dictation(rule["action"].get<std::string>(), fullPath, body);
            if (rule.contains("action") && rule["action"].get<std::string>() == "usage")
                return usage(method, path, fullPath, body);
            if (rule.value("action", std::string()) == "memory_events") {
                const relay_memory::Reply reply = relay_memory::events(_state, method, fullPath, body, bearer);
                return jsonAnswer(reply.status, reply.body);
            }
            if (rule.value("action", std::string()) == "phone") {
                // The console routes learn who is asking as a device id. It is empty when there is
                // no bearer or when "devices_by_token" does not list the token.
                const relay_phone::Reply reply = relay_phone::handle(
                    _state, method, path, fullPath, body, bearer ? deviceOf(bearer->toStdString()) : "", pushTo());
                return jsonAnswer(reply.status, reply.body);
            }
            if (rule.value("action", std::string()).rfind("provider_", 0) == 0) {
                const relay_providers::Reply reply = relay_providers::handle(
                    _state, rule["action"].get<std::string>(), method, fullPath, body, _requestHeaders);
                Answer answer = jsonAnswer(reply.status, reply.body);
                // Provider replies can carry headers of their own, which jsonAnswer has no place
                // for, so they are added afterwards.
                answer.headers = reply.headers;
                return answer;
            }
            if (rule.contains("action"))
                return act(rule["action"].get<std::string>(), path, body, bearer);
            Answer answer;
            answer.status = rule.value("status", 200);
            // If a rule has several bodies, "raw" wins over "file" and "file" over "body". With
            // none of them the reply is empty and keeps the JSON type.
            if (rule.contains("raw")) {
                answer.body = QByteArray::fromStdString(rule["raw"].get<std::string>());
                answer.contentType = "text/html";
            } else if (rule.contains("file")) {
                // The file is opened for each request, so a test can change it between two
                // downloads. If it cannot be opened, the client gets a 500 whatever status the
                // rule names.
                QFile file(QString::fromStdString(rule["file"].get<std::string>()));
                if (!file.open(QIODevice::ReadOnly))
                    return detailAnswer(500, "Файл не найден");
                answer.body = file.readAll();
                answer.contentType = "application/octet-stream";
            } else if (rule.contains("body")) {
                answer.body = QByteArray::fromStdString(rule["body"].dump());
            }
            answer.chunked = rule.value("chunked", false);
            const Json headers = rule.value("headers", Json::object());
            for (const auto &[name, value] : headers.items()) {
                // A type named by the rule replaces the default instead of going out as a second
                // header, in whatever case it is written. This must follow the choice of the body,
                // which sets the type for raw texts and files.
                if (QByteArray::fromStdString(name).compare("Content-Type", Qt::CaseInsensitive) == 0)
                    answer.contentType = QByteArray::fromStdString(value.get<std::string>());
                else
                    answer.headers.emplace_back(QByteArray::fromStdString(name),
                                                QByteArray::fromStdString(value.get<std::string>()));
            }
            return answer;
        }
        return detailAnswer(404, "Не найдено");
    }

    // The base written into the challenges and the browser address. identityFlow appends
    // "api/auth/browser/..." to it directly, so a base set by the test has to end with a slash, as
    // the default does.
    std::string audience() const
    {
        if (_state.contains("audience"))
            return _state["audience"].get<std::string>();
        return std::string(_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + "/";
    }

    // Sends an action to its handler by the start of its name and deals with logout and the
    // remembered sign-in itself. The groups handed on come before the body is parsed, because some
    // of their requests have no body and would be turned away with 400. What follows, logout
    // included, needs a JSON body.
    Answer act(const std::string &action, const QString &path, const QByteArray &bytes,
               const std::optional<QString> &bearer)
    {
        if (action.rfind("pairing_", 0) == 0)
            return pairing(action, path, bytes);
        if (action == "me" || action.rfind("resource_", 0) == 0 || action.rfind("transfer_", 0) == 0
            || action.rfind("audio_", 0) == 0 || action.rfind("wake_permission", 0) == 0
            || action == "wake_task_status")
            return exchangeAction(action, path, bytes, bearer);
        if (action.rfind("identity_flow_", 0) == 0)
            return identityFlow(action, path, bytes);
        if (action.rfind("owner_recovery_", 0) == 0)
            return ownerRecovery(action, bytes);
        if (action.rfind("emergency_", 0) == 0)
            return emergency(action, path, bytes);
        if (action == "devices")
            return accountDevices();
        Json body;
        try {
            body = Json::parse(bytes.toStdString());
        } catch (const std::exception &) {
            return detailAnswer(400, "Некорректный запрос");
        }
        if (action == "logout") {
            // Rebuilds the list without the bearer's token. Without a bearer nothing is dropped,
            // and the reply is the same empty object.
            Json kept = Json::array();
            for (const Json &token : _state["tokens"])
                if (!bearer || token != bearer->toStdString())
                    kept.push_back(token);
            _state["tokens"] = kept;
            return jsonAnswer(200, Json::object());
        }
        if (!body.is_object() || !body.contains("request_id") || !body["request_id"].is_string())
            return detailAnswer(422, "Некорректный запрос");
        const std::string requestId = body["request_id"].get<std::string>();
        if (action == "remembered_begin")
            return begin(path, body, requestId);
        // begin creates the exchange, and the remaining steps find it by request id. An id that
        // was never begun gets 404 before anything else is looked at.
        if (!_exchanges.contains(requestId))
            return detailAnswer(404, "Запрос не найден");
        // A reference into the map, so what finish and the acknowledgement write stays without
        // being stored back, unlike the copies taken from _state.
        Json &exchange = _exchanges[requestId];
        // Each later step has to repeat the auth_secret given at begin. It is still in the kept
        // request, because begin removes only the name and the password from it.
        if (body.value("auth_secret", "") != exchange["request"].value("auth_secret", ""))
            return detailAnswer(403, "Запрос не подтверждён");
        if (action == "remembered_finish")
            return finish(exchange, body);
        // Result and acknowledgement exist only once finish has committed an answer. Until then
        // the 404 tells the client that its request had no result yet.
        if (!exchange.contains("answer"))
            return detailAnswer(404, "Результат не найден");
        if (action == "remembered_result")
            return jsonAnswer(200, exchange["answer"]);
        if (action == "remembered_ack") {
            exchange["acknowledged"] = true;
            return jsonAnswer(200, Json::object());
        }
        return detailAnswer(500, "Неизвестное действие");
    }

    // The mailbox between a console and the main device. A request puts "target" and "packet"
    // under the invitation id, the test adds "response" beside them, and the result route reports
    // what is there without changing it.
    Answer pairing(const std::string &action, const QString &path, const QByteArray &bytes)
    {
        // The id must be exactly 32 lower-case hex digits. The \A and \z anchors match the true
        // ends of the text, while a dollar sign would also let a final line break through.
        static const QRegularExpression pairingPath(
            QStringLiteral("\\A/api/security/pairings/([a-f0-9]{32})(/result)?\\z"));
        const QRegularExpressionMatch match = pairingPath.match(path);
        if (!match.hasMatch())
            return detailAnswer(404, "Не найдено");
        const std::string id = match.captured(1).toStdString();
        Json pairings = _state.value("pairings", Json::object());
        if (action == "pairing_request") {
            Json body;
            try {
                body = Json::parse(bytes.toStdString());
            } catch (const std::exception &) {
                return detailAnswer(400, "Некорректный запрос");
            }
            if (!body.is_object() || !body.contains("target") || !body.contains("packet"))
                return detailAnswer(422, "Некорректный запрос");
            // Starts from the entry already kept, so a repeated request replaces the target and
            // packet but leaves a "response" in place. The next result request is then answered as
            // complete.
            Json entry = pairings.value(id, Json::object());
            entry["target"] = body["target"];
            entry["packet"] = body["packet"];
            pairings[id] = entry;
            _state["pairings"] = pairings;
            return jsonAnswer(200, Json::object());
        }
        if (!pairings.contains(id))
            return detailAnswer(404, "Запрос не найден");
        Json reply = Json::object();
        if (pairings[id].contains("response")) {
            reply["phase"] = "complete";
            reply["packet"] = pairings[id]["response"];
        } else {
            reply["phase"] = "pending";
        }
        return jsonAnswer(200, reply);
    }

    // Gives the body only when it parses and is an object; bad JSON and other values both come
    // back empty. The caller picks the status: identityFlow answers 400, the recovery handlers
    // 422.
    static std::optional<Json> jsonObject(const QByteArray &bytes)
    {
        try {
            Json body = Json::parse(bytes.toStdString());
            if (body.is_object())
                return body;
        } catch (const std::exception &) {
        }
        return std::nullopt;
    }

    // Runs a browser sign-in as the device sees it: create hands out the id, secret and key, the
    // device polls for the result, then acknowledges or cancels. The phase moves to "complete"
    // only when the test sets it in the state, which plays the part of the browser.
    Answer identityFlow(const std::string &action, const QString &path, const QByteArray &bytes)
    {
        const std::optional<Json> body = jsonObject(bytes);
        if (!body)
            return detailAnswer(400, "Некорректный запрос");
        Json flows = _state.value("flows", Json::object());
        if (action == "identity_flow_create") {
            // Sixteen random bytes give 32 hex digits, the length that the path expression for the
            // later steps requires. Changing one means changing the other.
            const std::string id = quillon::toHex(quillon::secureRandom(16)).toStdString();
            Json flow = Json::object();
            flow["request"] = *body;
            flow["secret"] = quillon::deviceRandom(24).toStdString();
            // The 32 bytes are the AES-GCM key under which the result is later sealed. The device
            // gets it in the create reply, and the flow keeps the same text to seal with.
            flow["result_key"] = quillon::toBase64Url(quillon::secureRandom(32)).toStdString();
            flow["phase"] = "pending";
            flows[id] = flow;
            _state["flows"] = flows;
            Json reply = Json::object();
            reply["flow_id"] = id;
            reply["secret"] = flow["secret"];
            reply["result_key"] = flow["result_key"];
            reply["expires"] = now() + _state.value("flow_ttl", 600);
            reply["browser_url"] = audience() + "api/auth/browser/" + id + "?state="
                                   + quillon::deviceRandom(8).toStdString();
            return jsonAnswer(200, reply);
        }
        static const QRegularExpression flowPath(
            QStringLiteral("\\A/api/auth/flows/([a-f0-9]{32})/(result|ack|cancel)\\z"));
        const QRegularExpressionMatch match = flowPath.match(path);
        if (!match.hasMatch() || !flows.contains(match.captured(1).toStdString()))
            return detailAnswer(404, "Запрос не найден");
        const std::string id = match.captured(1).toStdString();
        Json &flow = flows[id];
        // Knowing the flow id is not enough: each later step must send the secret from the create
        // reply. The check stands before the phase changes, so a refused step leaves the flow as
        // it was.
        if (body->value("secret", "") != flow["secret"])
            return detailAnswer(403, "Запрос не подтверждён");
        Answer answer = jsonAnswer(200, Json::object());
        if (action == "identity_flow_ack") {
            flow["phase"] = "acknowledged";
        } else if (action == "identity_flow_cancel") {
            flow["phase"] = "cancelled";
        } else {
            Json reply = Json::object();
            reply["flow_id"] = id;
            reply["phase"] = flow["phase"];
            // A result is sealed anew at each poll with a fresh nonce, so two polls give different
            // texts for the same content. The nonce goes in front of the sealed bytes; the reader
            // splits it off by its fixed size and must supply the flow id as associated data, or
            // the opening fails.
            if (flow["phase"] == "complete") {
                const QByteArray key = quillon::fromBase64Url(QByteArray::fromStdString(flow["result_key"].get<std::string>()));
                const QByteArray nonce = quillon::secureRandom(quillon::kGcmNonceSize);
                const QByteArray sealed = quillon::aesGcmSeal(
                    key, nonce, QByteArray::fromStdString(flow.value("result", Json::object()).dump()),
                    QByteArray::fromStdString(id));
                reply["encrypted_result"] = quillon::toBase64Url(nonce + sealed).toStdString();
            }
            answer = jsonAnswer(200, reply);
        }
        // flow refers into the local copy, so the new phase counts only once the copy is stored
        // back.
        _state["flows"] = flows;
        return answer;
    }

    // Re-enrolment in three steps: begin keeps a challenge under the request id, finish checks a
    // signature over it, and result tells a client that lost the reply whether the finish took
    // effect. The test supplies the device, network and public key through state "recovery".
    Answer ownerRecovery(const std::string &action, const QByteArray &bytes)
    {
        const std::optional<Json> body = jsonObject(bytes);
        if (!body || !body->contains("request_id") || !(*body)["request_id"].is_string())
            return detailAnswer(422, "Некорректный запрос");
        const std::string requestId = (*body)["request_id"].get<std::string>();
        const Json recovery = _state.value("recovery", Json::object());
        Json requests = _state.value("recoveries", Json::object());
        if (action == "owner_recovery_begin") {
            // The binding hash over the sorted-key text, written here on its own.
            nlohmann::json binding;
            binding["version"] = 1;
            binding["kind"] = "local-reenrollment-v1";
            binding["network"] = recovery.value("network", "");
            binding["device"] = recovery.value("device", "");
            binding["public_key"] = recovery.value("public_key", "");
            binding["scope"] = "self-directory-membership";
            binding["inherits_native_grants"] = false;
            // The test can fix the time to get a predictable challenge. Issued and expires both
            // derive from it: a time of 1000 gives 1000 and 1060.
            const qint64 issued = recovery.value("time", now());
            Json context = Json::object();
            context["version"] = 1;
            context["kind"] = "remembered-session";
            context["purpose"] = "bridge";
            context["audience"] = audience();
            context["network"] = binding["network"];
            context["device"] = binding["device"];
            context["request_id"] = requestId;
            context["public_key"] = binding["public_key"];
            context["nonce"] = quillon::toBase64Url(quillon::secureRandom(32)).toStdString();
            context["generation"] = 1;
            // This field carries the hash of the binding object here, not of a result key. A
            // change to any bound value, such as the scope or the device, changes the hash and
            // with it the text that has to be signed.
            context["result_key_hash"] =
                quillon::resourceHash(QByteArray::fromStdString(binding.dump())).toStdString();
            context["issued"] = issued;
            context["expires"] = issued + 60;
            Json entry = Json::object();
            entry["context"] = context;
            requests[requestId] = entry;
            _state["recoveries"] = requests;
            Json reply = Json::object();
            reply["context"] = context;
            return jsonAnswer(200, reply);
        }
        if (!requests.contains(requestId))
            return detailAnswer(404, "Запрос не найден");
        Json &entry = requests[requestId];
        const Json context = entry["context"];
        // Built from the kept challenge and fixed values alone, so finish and a later result
        // request return the same receipt.
        Json receipt = Json::object();
        receipt["request_id"] = requestId;
        receipt["device"] = context["device"];
        receipt["network"] = context["network"];
        receipt["restored"] = true;
        receipt["scope"] = "self-directory-membership";
        receipt["inherits_native_grants"] = false;
        if (action == "owner_recovery_finish") {
            const Json proof = body->value("proof", Json::object());
            try {
                const QByteArray key = quillon::fromBase64(QByteArray::fromStdString(context["public_key"].get<std::string>()));
                const QByteArray signed_ = quillon::fromBase64(QByteArray::fromStdString(proof.value("body", "")));
                const QByteArray signature =
                    quillon::fromBase64(QByteArray::fromStdString(proof.value("signature", "")));
                // Both halves are needed. The signature shows that the key's holder signed these
                // bytes, and the comparison shows that the bytes are this very challenge and not
                // another one signed with the same key. The text must equal goJson(context) byte
                // for byte, so a different field order or spacing is refused.
                if (!quillon::ed25519Verify(key, signed_, signature) || signed_.toStdString() != quillon::goJson(context))
                    return detailAnswer(403, "Подпись не подтверждена");
            } catch (const std::exception &) {
                return detailAnswer(403, "Подпись не подтверждена");
            }
            // Counts the accepted finishes, so a test can see a repeat in the state, and the
            // result step only asks whether the count is above zero. entry points into the local
            // copy, hence the store that follows.
            entry["finished"] = Json(entry.value("finished", 0) + 1);
            _state["recoveries"] = requests;
            return jsonAnswer(200, receipt);
        }
        Json reply = Json::object();
        if (entry.value("finished", 0) > 0) {
            reply["phase"] = "complete";
            reply["receipt"] = receipt;
        } else {
            // Tells the client that the begun request changed nothing. An unknown id gets 404
            // instead, so the two cases can be told apart.
            reply["phase"] = "not_admitted";
            reply["no_effect"] = true;
            reply["request_id"] = requestId;
            reply["device"] = context["device"];
            reply["network"] = context["network"];
        }
        return jsonAnswer(200, reply);
    }

    // Keeps one attempt per request id. A repeated post returns the attempt already there,
    // unchanged, so a client can resend after a lost reply without starting another. Attempts stay
    // "pending" until the test edits them in the state.
    Answer emergency(const std::string &action, const QString &path, const QByteArray &bytes)
    {
        Json attempts = _state.value("emergency", Json::object());
        if (action == "emergency_poll") {
            static const QRegularExpression pollPath(
                QStringLiteral("\\A/api/emergency/recovery/v1/requests/([0-9]+)\\z"));
            const QRegularExpressionMatch match = pollPath.match(path);
            if (match.hasMatch())
                for (const auto &[requestId, attempt] : attempts.items())
                    if (attempt.value("id", 0) == match.captured(1).toLongLong())
                        return jsonAnswer(200, attempt);
            return detailAnswer(404, "Попытка не найдена");
        }
        const std::optional<Json> body = jsonObject(bytes);
        if (!body || !body->contains("request_id") || !(*body)["request_id"].is_string())
            return detailAnswer(422, "Некорректный запрос");
        const std::string requestId = (*body)["request_id"].get<std::string>();
        if (!attempts.contains(requestId)) {
            Json details = Json::object();
            details["stage"] = "received";
            Json attempt = Json::object();
            // Numbers follow the count of attempts: with two kept, the next one is 3. They stay
            // distinct as long as no attempt is taken out of the state.
            attempt["id"] = qint64(attempts.size()) + 1;
            attempt["request_id"] = requestId;
            attempt["target"] = body->value("target", Json());
            attempt["operation"] = body->value("operation", Json());
            attempt["phase"] = "pending";
            attempt["code"] = "busy_or_unknown";
            attempt["details"] = details;
            attempts[requestId] = attempt;
            _state["emergency"] = attempts;
        }
        return jsonAnswer(200, attempts[requestId]);
    }

    // Opens a remembered sign-in by answering the challenge that finish expects to be signed. The
    // purpose comes from the path, and the exchange is kept under the request id. Beginning again
    // with the same id replaces the exchange, together with any answer it had.
    Answer begin(const QString &path, const Json &body, const std::string &requestId)
    {
        static const QRegularExpression beginPath(
            QStringLiteral("\\A/api/auth/remembered/(login|bind|refresh)/begin\\z"));
        const QRegularExpressionMatch match = beginPath.match(path);
        if (!match.hasMatch())
            return detailAnswer(404, "Не найдено");
        const std::string purpose = match.captured(1).toStdString();
        const Json account = _state.value("account", Json::object());
        // Only a login compares the name and password with state "account". The bind and refresh
        // purposes go straight to the challenge.
        if (purpose == "login"
            && (body.value("username", "") != account.value("username", "")
                || body.value("password", "") != account.value("password", "")))
            return detailAnswer(401, "Неверное имя аккаунта или пароль");
        Json request = body;
        // The kept exchange needs the request's key, secret and device details, not the
        // credentials, so these are taken out before it is stored.
        request.erase("username");
        request.erase("password");
        Json context = Json::object();
        context["version"] = 1;
        context["kind"] = "remembered-session";
        context["purpose"] = purpose;
        context["audience"] = audience();
        context["public_key"] = body.value("public_key", "");
        context["request_id"] = requestId;
        context["result_key_hash"] = body.value("result_key_hash", "");
        // The device's own id wins, then the one of state "account", then a fixed default. A
        // request without device_id on an account that names none is therefore given "device-1".
        context["device"] = body.value("device_id", account.value("device_id", "device-1"));
        context["network"] = account.value("network_id", "network-1");
        context["issued"] = now();
        context["expires"] = now() + 60;
        Json exchange = Json::object();
        exchange["purpose"] = purpose;
        exchange["request"] = request;
        exchange["context"] = context;
        _exchanges[requestId] = exchange;
        Json reply = Json::object();
        reply["context"] = context;
        return jsonAnswer(200, reply);
    }

    // Checks the signed challenge, issues a session and keeps the sealed answer in the exchange.
    // The answer goes under the request's id, where the result and acknowledgement steps look for
    // it.
    Answer finish(Json &exchange, const Json &body)
    {
        // A repeated finish returns the stored answer before the proof is even read. This keeps a
        // retry from issuing a second token.
        if (exchange.contains("answer"))
            return jsonAnswer(200, exchange["answer"]);
        const Json proof = body.value("proof", Json::object());
        if (!proof.is_object() || !proof.value("body", Json()).is_string()
            || !proof.value("signature", Json()).is_string())
            return detailAnswer(422, "Некорректное подтверждение");
        const QString proofBody = QString::fromStdString(proof["body"].get<std::string>());
        const QString proofSignature = QString::fromStdString(proof["signature"].get<std::string>());
        QByteArray signed_;
        try {
            signed_ = quillon::fromBase64(proofBody.toLatin1());
            const QByteArray key = quillon::fromBase64(
                QByteArray::fromStdString(exchange["request"].value("public_key", "")));
            const QByteArray signature = quillon::fromBase64(proofSignature.toLatin1());
            if (!quillon::ed25519Verify(key, signed_, signature))
                return detailAnswer(403, "Подпись не подтверждена");
        } catch (const std::exception &) {
            return detailAnswer(403, "Подпись не подтверждена");
        }
        // The signature only covers whatever bytes came with it, so they are also compared with
        // the text of this exchange's own challenge. A proof signed for another request ends here,
        // with its own message.
        if (signed_.toStdString() != quillon::goJson(exchange["context"]))
            return detailAnswer(403, "Подписан другой запрос");
        // The hash is taken over the two base64 texts joined by a dot, not over the decoded bytes.
        // The client has to hash exactly the text it sent to get the same value.
        const std::string proofHash =
            quillon::resourceHash((proofBody + u'.' + proofSignature).toUtf8()).toStdString();

        const Json account = _state.value("account", Json::object());
        const std::string token = quillon::deviceRandom(24).toStdString();
        Json tokens = _state["tokens"];
        tokens.push_back(token);
        _state["tokens"] = tokens;
        Json device = Json::object();
        device["id"] = exchange["context"]["device"];
        device["trusted"] = account.value("trusted", true);
        // Records the device and the token's owner for the device list. The token is then live and
        // counts as contact, but /api/me and deviceOf read "devices_by_token", which is not
        // written here.
        rememberDevice(exchange["request"], device, token);
        Json session = Json::object();
        session["token"] = token;
        session["refresh_token"] = quillon::deviceRandom(24).toStdString();
        session["device"] = device;
        session["network_id"] = exchange["context"]["network"];
        session["username"] = account.value("username", "owner");
        session["remembered"] = true;
        session["authority_changed"] = false;
        // With the default of 3600 seconds, a session issued at 10000 reports 13600. A test
        // shortens access_ttl to make a client refresh early.
        session["access_expires"] = now() + account.value("access_ttl", 3600);

        const std::string requestId = exchange["context"]["request_id"].get<std::string>();
        Json answer = Json::object();
        answer["device_id"] = exchange["context"]["device"];
        answer["proof_hash"] = proofHash;
        try {
            const QByteArray key = quillon::fromBase64Url(QByteArray::fromStdString(body.value("result_key", "")));
            const QByteArray nonce = quillon::secureRandom(quillon::kGcmNonceSize);
            // The associated data ties the sealed session to this request and this proof. A client
            // that joins the two with anything but "|" cannot open it.
            const QByteArray aad = QByteArray::fromStdString(requestId + "|" + proofHash);
            const QByteArray sealed =
                quillon::aesGcmSeal(key, nonce, QByteArray::fromStdString(session.dump()), aad);
            answer["encrypted_result"] = quillon::toBase64Url(nonce + sealed).toStdString();
        } catch (const std::exception &) {
            return detailAnswer(422, "Некорректный ключ результата");
        }
        exchange["answer"] = answer;
        return jsonAnswer(200, answer);
    }

    // The account now holds the device that signed in, under the name and
    // kind it gave.
    void rememberDevice(const Json &request, const Json &device, const std::string &token)
    {
        // Replaces an earlier record with the same id and puts the new one last. A second sign-in
        // thus updates the name and kind without listing the device twice. Tokens issued earlier
        // keep their entry in "session_devices".
        Json record = Json::object();
        record["id"] = device["id"];
        record["name"] = request.value("device_name", Json(""));
        record["kind"] = request.value("device_kind", Json(""));
        record["trusted"] = device["trusted"];
        Json devices = Json::array();
        for (const Json &known : _state.value("account_devices", Json::array()))
            if (known.value("id", Json()) != record["id"])
                devices.push_back(known);
        devices.push_back(record);
        _state["account_devices"] = devices;
        Json sessions = _state.value("session_devices", Json::object());
        sessions[token] = device["id"];
        _state["session_devices"] = sessions;
    }

    // Finds the device through "session_devices", so only tokens issued by finish leave a trace. A
    // token that the test merely put into "tokens" has no entry there and is ignored.
    void noteContact(const std::string &token)
    {
        const Json device = _state.value("session_devices", Json::object()).value(token, Json());
        if (!device.is_string())
            return;
        Json contacts = _state.value("last_contacts", Json::object());
        contacts[device.get<std::string>()] = now();
        _state["last_contacts"] = contacts;
    }

    // Works out each device's presence when asked, from the open sockets and the last contacts,
    // and stores nothing back. An open bridge counts more than a recent request: presence_source
    // is added only when the request alone makes the device online.
    Answer accountDevices()
    {
        const Json sessions = _state.value("session_devices", Json::object());
        const Json contacts = _state.value("last_contacts", Json::object());
        Json items = Json::array();
        for (Json record : _state.value("account_devices", Json::array())) {
            bool bridged = false;
            // A bridge belongs to the device whose token it sent in its first frame. Here the
            // owner is looked up in "session_devices", the record of issued tokens, and not in
            // "devices_by_token" as deviceOf does.
            for (const QPointer<QWebSocket> &socket : _sockets)
                if (socket && socket->state() == QAbstractSocket::ConnectedState && _socketTokens.contains(socket.data())
                    && sessions.value(_socketTokens[socket.data()], Json()) == record.value("id", Json()))
                    bridged = true;
            const std::string id = record.value("id", "");
            const Json seen = contacts.value(id, Json());
            // The limit is inclusive: a device last seen at 1000 is still online at 1120 and
            // offline at 1121. Its last_seen is reported in either case.
            const bool recent = seen.is_number_integer() && now() - seen.get<qint64>() <= 120;
            record["online"] = bridged || recent;
            if (!bridged && recent)
                record["presence_source"] = "recent_contact";
            if (seen.is_number_integer())
                record["last_seen"] = seen;
            items.push_back(record);
        }
        Json reply = Json::object();
        reply["items"] = items;
        return jsonAnswer(200, reply);
    }

    // Maps a token to the device id that the test gave it in "devices_by_token". An unlisted token
    // gives an empty string, which callers then use as the sender or device as it is.
    std::string deviceOf(const std::string &token) const
    {
        const Json devices = _state.value("devices_by_token", Json::object());
        return devices.contains(token) ? devices[token].value("id", "") : "";
    }

    // Finds the open sockets whose token belongs to the device. There may be several, for instance
    // while a client reconnects, and callers send to all of them. The contains test also keeps the
    // lookup after it from adding an empty token.
    std::vector<QWebSocket *> bridgesOf(const std::string &device)
    {
        std::vector<QWebSocket *> out;
        for (const QPointer<QWebSocket> &socket : _sockets)
            if (socket && socket->state() == QAbstractSocket::ConnectedState && _socketTokens.contains(socket.data())
                && deviceOf(_socketTokens[socket.data()]) == device)
                out.push_back(socket.data());
        return out;
    }

    // A null frame only counts the device's open bridges.
    relay_phone::Push pushTo()
    {
        // Reports how many bridges the device had, so the caller can tell a delivered frame from
        // one with no receiver. The sockets are looked up at each call, which lets the function be
        // kept while bridges come and go.
        return [this](const std::string &device, const Json &frame) {
            const std::vector<QWebSocket *> sockets = bridgesOf(device);
            if (!frame.is_null())
                for (QWebSocket *socket : sockets)
                    socket->sendTextMessage(QString::fromStdString(frame.dump()));
            return int(sockets.size());
        };
    }

    // Takes over a host's progress report. Jobs are stored by command id but the host knows only
    // the job id, so all of them are compared. A report that leaves out the state or detail sets
    // that member to an empty text.
    void jobState(const Json &frame)
    {
        Json jobs = _state.value("resource_jobs", Json::object());
        for (auto &[command, job] : jobs.items()) {
            if (job.value("job", Json()) != frame.value("job_id", Json()))
                continue;
            job["state"] = frame.value("state", Json(""));
            job["detail"] = frame.value("detail", Json(""));
        }
        _state["resource_jobs"] = jobs;
    }

    // Content of a shared entry: stored by PUT (the entry becomes "ready"), served by GET.
    Answer sharedContent(const std::string &id, const QByteArray &bytes)
    {
        // Storing and serving are told apart by the body, not by the method: any bytes are an
        // upload, none a download. An upload with no bytes is thus treated as a read and gets 404
        // while nothing is stored. The caller has already made sure that the entry exists.
        if (!bytes.isEmpty()) {
            _blobs[id] = bytes;
            Json shared = _state["shared_files"];
            shared[id]["state"] = "ready";
            _state["shared_files"] = shared;
            return jsonAnswer(200, Json::object());
        }
        if (_blobs.count(id) == 0)
            return detailAnswer(404, "Не найдено");
        Answer answer;
        answer.contentType = "application/octet-stream";
        answer.body = _blobs[id];
        return answer;
    }

    // Hashes the seed with the time and fresh random text and keeps the first 40 characters. The
    // random part gives two equal announcements different ids.
    static std::string newId(const std::string &seed)
    {
        return quillon::resourceHash(QByteArray::fromStdString(seed + std::to_string(now()) + quillon::deviceRandom(8).toStdString()))
            .left(40)
            .toStdString();
    }

    // Handles the routes between devices. The order matters: requests that carry no JSON, meaning
    // reads, deletions and raw content, are answered above the point where the body is parsed, and
    // the posts below it.
    Answer exchangeAction(const std::string &action, const QString &path, const QByteArray &bytes,
                          const std::optional<QString> &bearer)
    {
        const std::string token = bearer ? bearer->toStdString() : std::string();
        // The last path segment, which is the id in paths such as /api/resource-actions/<id>.
        // Where a word follows the id, the code takes the segment before it:
        // /api/transfers/ab12/content gives "ab12".
        const QString last = path.section(u'/', -1);
        if (action == "me") {
            const Json devices = _state.value("devices_by_token", Json::object());
            if (!devices.contains(token))
                return detailAnswer(401, "Сессия истекла");
            return jsonAnswer(200, devices[token]);
        }
        // Shared entries and transfers use the same content path, so the id decides. This test has
        // to come before the general content branch, which would mark the record under "transfers"
        // as ready.
        if (action == "transfer_content" && _state.value("shared_files", Json::object()).contains(path.section(u'/', -2, -2).toStdString()))
            return sharedContent(path.section(u'/', -2, -2).toStdString(), bytes);
        if (action == "transfer_shared_list") {
            const std::string device = deviceOf(token);
            Json items = Json::array();
            const Json shared = _state.value("shared_files", Json::object());
            for (const auto &[id, item] : shared.items()) {
                Json entry = item;
                const Json saved = entry.value("saved_by", Json::array());
                // The list of receivers stays inside the relay. Each caller gets just the answer
                // for its own device, worked out from the bearer's token.
                entry.erase("saved_by");
                entry["saved_on_this_device"] = std::find(saved.begin(), saved.end(), Json(device)) != saved.end();
                entry["can_delete"] = entry.value("sender", Json()) == device;
                items.push_back(entry);
            }
            Json reply = Json::object();
            reply["items"] = items;
            return jsonAnswer(200, reply);
        }
        if (action == "transfer_delete") {
            const std::string id = last.toStdString();
            bool found = false;
            // The path does not say which kind of entry is meant, so both collections are tried. A
            // collection is stored back only if something was removed from it.
            for (const char *bucket : {"transfers", "shared_files"}) {
                Json records = _state.value(bucket, Json::object());
                if (records.erase(id) > 0) {
                    found = true;
                    _state[bucket] = records;
                }
            }
            if (!found)
                return detailAnswer(404, "Не найдено");
            // The bytes live outside the state, so they are removed separately. Without this, a
            // later request for the content would still find them.
            _blobs.erase(id);
            return jsonAnswer(200, Json::object());
        }
        if (action == "transfer_content" || action == "audio_content") {
            const std::string id = (action == "audio_content" ? last : path.section(u'/', -2, -2)).toStdString();
            const char *bucket = action == "audio_content" ? "audio" : "transfers";
            // An id is known if it was announced or if bytes are stored for it. Anything else is
            // refused here, so an upload cannot create an entry that nobody announced.
            if (!_blobs.contains(id) && !(_state.value(bucket, Json::object()).contains(id)))
                return detailAnswer(404, "Не найдено");
            // Three cases meet here: bytes are stored, an empty request without stored bytes gets
            // 404, and an empty request with stored bytes falls through and is served. An
            // announced transfer whose content has not come yet is the second case.
            if (!bytes.isEmpty() || _blobs.count(id) == 0) {
                if (bytes.isEmpty())
                    return detailAnswer(404, "Не найдено");
                _blobs[id] = bytes;
                // Only a transfer has a state to move on; an audio record stays as it was
                // announced.
                if (action == "transfer_content") {
                    Json transfers = _state["transfers"];
                    transfers[id]["state"] = "ready";
                    _state["transfers"] = transfers;
                }
                return jsonAnswer(200, Json::object());
            }
            Answer answer;
            answer.contentType = "application/octet-stream";
            answer.body = _blobs[id];
            return answer;
        }
        if (action == "transfer_list") {
            const Json transfers = _state.value("transfers", Json::object());
            Json items = Json::array();
            for (const auto &[id, item] : transfers.items())
                items.push_back(item);
            Json reply = Json::object();
            reply["items"] = items;
            return jsonAnswer(200, reply);
        }
        if (action == "resource_poll") {
            const Json jobs = _state.value("resource_jobs", Json::object());
            if (!jobs.contains(last.toStdString()))
                return detailAnswer(404, "Не найдено");
            Json reply = Json::object();
            reply["state"] = jobs[last.toStdString()]["state"];
            reply["detail"] = jobs[last.toStdString()]["detail"];
            return jsonAnswer(200, reply);
        }
        if (action == "resource_online") {
            Json reply = Json::object();
            // Online means an open bridge at this moment. Unlike the device list, recent requests
            // do not count here.
            reply["online"] = !bridgesOf(last.toStdString()).empty();
            reply["protocol"] = 1;
            const Json transports = _state.value("wake_transport", Json::object());
            if (transports.contains(last.toStdString()))
                reply["wake_transport"] = transports[last.toStdString()];
            return jsonAnswer(200, reply);
        }
        if (action == "wake_task_status") {
            // The path is still percent-encoded, while the state uses the plain id. A last segment
            // of "a%3Ab" is looked up as "a:b".
            const std::string id = QUrl::fromPercentEncoding(last.toUtf8()).toStdString();
            const Json tasks = _state.value("wake_tasks", Json::object());
            if (!tasks.contains(id))
                return detailAnswer(404, "Не найдено");
            return jsonAnswer(200, tasks[id]);
        }
        if (action == "wake_permission") {
            const std::string device = QUrl::fromPercentEncoding(last.toUtf8()).toStdString();
            const Json permissions = _state.value("wake_permissions", Json::object());
            if (!permissions.contains(device))
                return detailAnswer(404, "Не найдено");
            Json reply = Json::object();
            reply["signed"] = permissions[device];
            return jsonAnswer(200, reply);
        }
        // From here on each action needs a JSON object. An action that is read without a body has
        // to be placed above this check, or it would be answered with 400.
        const Json body = Json::parse(bytes.toStdString(), nullptr, false);
        if (!body.is_object())
            return detailAnswer(400, "Некорректный запрос");
        if (action == "transfer_receipt") {
            Json transfers = _state.value("transfers", Json::object());
            const std::string id = path.section(u'/', -2, -2).toStdString();
            if (!transfers.contains(id))
                return detailAnswer(404, "Не найдено");
            transfers[id]["state"] = "delivered";
            _state["transfers"] = transfers;
            return jsonAnswer(200, Json::object());
        }
        if (action == "transfer_announce") {
            Json record = body;
            // The relay's own members are set after the body is copied, so an id, sender or state
            // sent by the client is overwritten. The rest of the announcement is kept and returned
            // as it came.
            record["id"] = newId(body.dump());
            record["sender"] = deviceOf(token);
            record["state"] = "uploading";
            Json transfers = _state.value("transfers", Json::object());
            transfers[record["id"].get<std::string>()] = record;
            _state["transfers"] = transfers;
            return jsonAnswer(200, record);
        }
        if (action == "transfer_shared_announce") {
            Json record = body;
            record["id"] = newId(body.dump());
            record["sender"] = deviceOf(token);
            record["state"] = "uploading";
            record["shared"] = true;
            record["saved_by"] = Json::array();
            Json shared = _state.value("shared_files", Json::object());
            shared[record["id"].get<std::string>()] = record;
            _state["shared_files"] = shared;
            Json reply = record;
            // The new record has an empty receiver list, which is left out of the reply just as
            // the shared list leaves it out.
            reply.erase("saved_by");
            return jsonAnswer(200, reply);
        }
        if (action == "transfer_shared_receipt") {
            Json shared = _state.value("shared_files", Json::object());
            const std::string id = path.section(u'/', -2, -2).toStdString();
            if (!shared.contains(id))
                return detailAnswer(404, "Не найдено");
            // A repeated receipt adds the device once more. The list only asks whether the device
            // occurs, so its answer stays the same.
            shared[id]["saved_by"].push_back(deviceOf(token));
            _state["shared_files"] = shared;
            return jsonAnswer(200, Json::object());
        }
        if (action == "audio_create") {
            Json record = body;
            record["id"] = newId(body.dump());
            Json audio = _state.value("audio", Json::object());
            audio[record["id"].get<std::string>()] = record;
            _state["audio"] = audio;
            return jsonAnswer(200, record);
        }
        if (action == "wake_permission_post") {
            Json permissions = _state.value("wake_permissions", Json::object());
            permissions[deviceOf(token)] = body;
            _state["wake_permissions"] = permissions;
            Json generation;
            try {
                // The generation is read from inside the signed text: "body" is the base64 of a
                // JSON envelope with result.generation. at() throws when a level is missing, so a
                // broken envelope and an incomplete one both end in the 400 below.
                const Json envelope = Json::parse(
                    QByteArray::fromBase64(QByteArray::fromStdString(body.value("body", ""))).toStdString());
                generation = envelope.at("result").at("generation");
            } catch (const std::exception &) {
                return detailAnswer(400, "Некорректное разрешение");
            }
            Json reply = Json::object();
            reply["saved"] = true;
            reply["generation"] = generation;
            return jsonAnswer(200, reply);
        }
        if (action == "resource_post") {
            const std::string command = body.value("command_id", "");
            // The host and the sender use different names for the same job. The sender polls by
            // its command id, the key of the record, while the host reports by this job id, which
            // jobState looks for. Posting the same command id again replaces the record with a
            // newly queued job.
            const std::string job = "job-" + newId(command).substr(0, 12);
            Json jobs = _state.value("resource_jobs", Json::object());
            Json entry = Json::object();
            entry["job"] = job;
            entry["state"] = "queued";
            entry["detail"] = "";
            jobs[command] = entry;
            _state["resource_jobs"] = jobs;
            Json event = Json::object();
            event["type"] = "resource_command";
            event["job_id"] = job;
            event["command_id"] = command;
            event["sender_id"] = deviceOf(token);
            event["text"] = body.value("intent", "");
            event["security"] = body.value("security", "");
            event["project_id"] = "resource-native-v1";
            event["full_access"] = false;
            // The packet goes to each open bridge of the host. With none open the job is still
            // kept as "queued", and the sender gets its id all the same.
            for (QWebSocket *socket : bridgesOf(body.value("host_id", "")))
                socket->sendTextMessage(QString::fromStdString(event.dump()));
            Json reply = Json::object();
            reply["id"] = job;
            return jsonAnswer(200, reply);
        }
        return detailAnswer(500, "Неизвестное действие");
    }

    // Dictations waiting for a host; the path's second-to-last segment
    // names one.
    // ---- usage accounting routes ----

    static Json usageStatistics(const std::vector<qint64> &values)
    {
        Json tokens = Json::object();
        // No values means no members at all, since a smallest value or a mean of nothing would be
        // made up. Callers that need one of the members add it themselves, as the groups of the
        // report do with "mean".
        if (values.empty())
            return tokens;
        std::vector<qint64> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        qint64 sum = 0;
        for (qint64 value : sorted)
            sum += value;
        tokens["sum"] = sum;
        tokens["min"] = sorted.front();
        tokens["max"] = sorted.back();
        tokens["mean"] = double(sum) / double(sorted.size());
        const std::size_t middle = sorted.size() / 2;
        // For 10, 20, 60 and 30 the sorted middle pair is 20 and 30, so the median is 25; the sum
        // is 120, the mean 30 and the range 50. Dividing by 2.0 keeps the half when the pair adds
        // up to an odd number.
        tokens["median"] = sorted.size() % 2 ? double(sorted[middle]) : (sorted[middle - 1] + sorted[middle]) / 2.0;
        tokens["range"] = sorted.back() - sorted.front();
        return tokens;
    }

    // Builds the report from the rows that ingests have kept. Rows are first filtered by time and
    // operation, then summed, and only the list of items is paged. The summary therefore stays the
    // same from page to page.
    Json usageReport(const QString &fullPath)
    {
        // The relay has only the path and query at hand, so a made-up host completes the address
        // for parsing. Nothing is contacted.
        const QUrlQuery query(QUrl(QStringLiteral("http://relay") + fullPath));
        const auto when = [&](const char *name) {
            return QDateTime::fromString(query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded),
                                         Qt::ISODate);
        };
        const QDateTime start = when("start");
        const QDateTime end = when("end");
        const std::string operation = query.queryItemValue(QStringLiteral("operation")).toStdString();
        const qint64 offset = query.queryItemValue(QStringLiteral("offset")).toLongLong();
        // A missing or unreadable limit reads as 0 and is raised to 1, so that each page moves
        // forward.
        const qint64 limit = std::max<qint64>(1, query.queryItemValue(QStringLiteral("limit")).toLongLong());
        const Json usage = _state.value("usage", Json::object());
        const std::string username = _state.value("account", Json::object()).value("username", "owner");
        std::vector<Json> kept;
        const Json rows = usage.value("rows", Json::object());
        for (const auto &[id, row] : rows.items()) {
            // Times are kept in seconds, possibly with a fraction, and compared in milliseconds:
            // 1700000000.25 becomes 1700000000250. A row without a number counts as starting at 0,
            // so a start bound later than 1970 leaves it out.
            const double at = row.value("started_at", Json()).is_number() ? row["started_at"].get<double>() : 0.0;
            const qint64 ms = qint64(at * 1000.0);
            // The start belongs to the range and the end does not, so a row on the border of two
            // adjoining reports appears in just one. A bound that is absent or not an ISO date
            // does not limit anything.
            if (start.isValid() && ms < start.toMSecsSinceEpoch())
                continue;
            if (end.isValid() && ms >= end.toMSecsSinceEpoch())
                continue;
            if (operation != "all" && !operation.empty() && row.value("operation", "") != operation)
                continue;
            kept.push_back(row);
        }
        std::vector<qint64> measured;
        Json totals = {{"input_tokens", 0}, {"cached_input_tokens", 0}, {"cache_write_input_tokens", 0},
                       {"output_tokens", 0}, {"reasoning_output_tokens", 0}};
        Json groups = Json::object();
        std::map<std::string, std::vector<qint64>> byOperation;
        for (const Json &row : kept) {
            const Json counts = row.value("counts", Json());
            if (counts.is_object()) {
                // The totals add up each row that has counts, whatever its quality or status. The
                // statistics use fewer rows: only completed ones whose numbers are marked as
                // reported.
                for (auto &[key, value] : totals.items())
                    value = value.get<qint64>() + counts.value(key, qint64(0));
                if (row.value("quality", "") == "reported" && row.value("status", "") == "completed")
                    measured.push_back(counts.value("total_tokens", qint64(0)));
                byOperation[row.value("operation", "household")].push_back(counts.value("total_tokens", qint64(0)));
            } else {
                byOperation[row.value("operation", "household")];
            }
        }
        for (const char *name : {"coding", "household"}) {
            const std::vector<qint64> &values = byOperation[name];
            Json tokens = usageStatistics(values);
            // A group without values still shows a mean of 0, so both groups have that member even
            // when nothing was used.
            if (!tokens.contains("mean"))
                tokens["mean"] = 0;
            groups[name] = Json{{"requests", values.size()}, {"tokens", tokens}};
        }
        Json tokens = usageStatistics(measured);
        tokens["totals"] = totals;
        Json summary = Json::object();
        summary["requests"] = kept.size();
        summary["users"] = kept.empty() ? 0 : 1;
        summary["measured_requests"] = measured.size();
        summary["tokens"] = tokens;
        summary["api_equivalent"] = Json{{"sum_usd", 0.0}, {"min_usd", 0.0}, {"max_usd", 0.0}, {"mean_usd", 0.0},
                                         {"priced_requests", 0}};
        Json items = Json::array();
        // Offset and limit cut a page out of the filtered rows. With 35 rows, offset 20 and limit
        // 10 the page holds rows 20 to 29, has_more is true because 30 is below 35, and
        // next_offset is 30.
        for (qint64 i = offset; i < qint64(kept.size()) && i < offset + limit; ++i) {
            Json item = kept[std::size_t(i)];
            item["username"] = username;
            item["api_equivalent_usd"] = 0.0;
            items.push_back(item);
        }
        Json reply = Json::object();
        reply["summary"] = summary;
        reply["groups"] = groups;
        reply["coverage"] = Json{{"reporting_sources", kept.empty() ? 0 : 1}, {"recent_sources", kept.empty() ? 0 : 1}};
        reply["items"] = items;
        reply["has_more"] = offset + limit < qint64(kept.size());
        if (reply["has_more"].get<bool>())
            reply["next_offset"] = offset + limit;
        return reply;
    }

    // Serves the access, ingest, receipt and report routes under one action, told apart by method
    // and path. The "usage" member holds both the test's script and the kept rows.
    Answer usage(const QString &method, const QString &path, const QString &fullPath, const QByteArray &bytes)
    {
        // A reference, not a copy, so the counters and rows changed below stay in the state
        // without being stored back. Looking the member up creates it as null when it is missing,
        // hence the check that follows.
        Json &usage = _state["usage"];
        if (!usage.is_object())
            usage = Json::object();
        if (method == u"GET" && path == u"/api/usage/access") {
            Json reply = Json::object();
            reply["can_view"] = usage.value("can_view", false);
            reply["ai_account_tracking"] = usage.value("ai_account_tracking", 0);
            return jsonAnswer(200, reply);
        }
        if (method == u"POST" && path == u"/api/usage/ingest") {
            // Refusals are tried in a fixed order: size, shape, batch, conflict, counters, single
            // rows. Each scripted counter is spent by its own ingest: with one conflict and one
            // refusal set, the first ingest gets 409, the second 422 and the third is kept. A body
            // that is too long or malformed spends none of them. A limit of 0 means no limit.
            const qint64 maxBytes = usage.value("max_ingest_bytes", qint64(0));
            if (maxBytes > 0 && bytes.size() > maxBytes)
                return detailAnswer(413, "Слишком большой запрос");
            const Json body = Json::parse(bytes.toStdString(), nullptr, false);
            if (!body.is_object() || !body.value("requests", Json()).is_array())
                return detailAnswer(422, "Некорректный запрос");
            const qint64 batchRefusals = usage.value("batch_refusals", qint64(0));
            if (batchRefusals > 0) {
                usage["batch_refusals"] = batchRefusals - 1;
                return detailAnswer(400, "Некорректный пакет");
            }
            const qint64 conflicts = usage.value("conflicts", qint64(0));
            if (conflicts > 0) {
                usage["conflicts"] = conflicts - 1;
                return detailAnswer(409, "Конфликт версий");
            }
            const qint64 refusals = usage.value("refusals", qint64(0));
            if (refusals > 0) {
                usage["refusals"] = refusals - 1;
                return detailAnswer(422, "Неверные счётчики токенов");
            }
            const Json refusedRows = usage.value("refused_rows", Json::object());
            // The whole batch is searched before any row is stored, so a refusal leaves nothing
            // half written. A row is refused only at the listed revision; the same id sent with
            // another revision goes through.
            for (const Json &row : body["requests"]) {
                if (!row.is_object() || !row.value("request_id", Json()).is_string())
                    continue;
                const std::string id = row["request_id"].get<std::string>();
                if (refusedRows.is_object() && refusedRows.contains(id) && refusedRows[id] == row.value("revision", Json()))
                    return detailAnswer(422, "Неверные счётчики токенов");
            }
            Json &rows = usage["rows"];
            if (!rows.is_object())
                rows = Json::object();
            Json acks = Json::array();
            for (const Json &row : body["requests"]) {
                if (!row.is_object() || !row.value("request_id", Json()).is_string()
                    || !row.value("revision", Json()).is_number_integer())
                    continue;
                const std::string id = row["request_id"].get<std::string>();
                // An equal revision replaces the kept row, so resending is harmless, while a lower
                // one is left out.
                if (!rows.contains(id) || rows[id].value("revision", qint64(0)) <= row["revision"].get<qint64>())
                    rows[id] = row;
                // The acknowledgement names the revision that is now kept, not the one that was
                // sent. If revision 5 is kept and 3 arrives, the answer says 5. Rows without a
                // text id or a whole-number revision were skipped above and get no
                // acknowledgement.
                acks.push_back(Json{{"request_id", id}, {"revision", rows[id]["revision"]}});
            }
            return jsonAnswer(200, Json{{"acks", acks}});
        }
        if (method == u"GET" && path.startsWith(u"/api/usage/receipt/")) {
            const std::string id = path.mid(int(std::strlen("/api/usage/receipt/"))).toStdString();
            const Json rows = usage.value("rows", Json::object());
            if (!rows.contains(id))
                return detailAnswer(404, "Не найдено");
            return jsonAnswer(200, Json{{"record", rows[id]}});
        }
        if (method == u"GET" && path == u"/api/usage/report") {
            // A scripted report takes the place of the computed one, whatever range or page the
            // query asks for.
            if (usage.contains("report"))
                return jsonAnswer(200, usage["report"]);
            return jsonAnswer(200, usageReport(fullPath));
        }
        return detailAnswer(404, "Не найдено");
    }

    // Leads a dictation from "waiting" through "claimed" to "answered". Each step accepts only the
    // state before it, so a second claim, or a second result for the same claim, gets 409. Reading
    // the audio does not depend on the state.
    Answer dictation(const std::string &action, const QString &path, const QByteArray &bytes)
    {
        Json dictations = _state.value("dictations", Json::object());
        if (action == "dictation_list") {
            const QString query = path.section(u'?', 1);
            // Takes what follows the question mark and then what follows the first equals sign:
            // "?host_id=dev%2D1" gives "dev-1". The host must therefore be the only query
            // parameter.
            const std::string host = QUrl::fromPercentEncoding(query.section(u'=', 1).toLatin1()).toStdString();
            Json items = Json::array();
            for (const auto &[id, record] : dictations.items()) {
                if (record.value("host_id", "") != host || record.value("state", "") != "waiting")
                    continue;
                Json item = record;
                // The list stays small and tells only what a host needs to choose; the audio is
                // fetched by its own request.
                item.erase("audio");
                item.erase("results");
                items.push_back(item);
            }
            Json reply = Json::object();
            reply["items"] = items;
            return jsonAnswer(200, reply);
        }
        const std::string id = path.section(u'/', -2, -2).toStdString();
        if (!dictations.contains(id))
            return detailAnswer(404, "Не найдено");
        // Refers into the local copy. Claim and result take effect through the store at the end,
        // and the refusals return before it.
        Json &record = dictations[id];
        if (action == "dictation_audio") {
            Answer answer;
            answer.contentType = "application/octet-stream";
            answer.body = QByteArray::fromBase64(QByteArray::fromStdString(record.value("audio", "")));
            return answer;
        }
        const std::string state = record.value("state", "");
        if (action == "dictation_claim") {
            if (state != "waiting")
                return detailAnswer(409, "Диктовка уже принята");
            record["state"] = "claimed";
        } else if (action == "dictation_result") {
            if (state != "claimed")
                return detailAnswer(409, "Диктовка не принята");
            const Json body = Json::parse(bytes.toStdString(), nullptr, false);
            Json results = record.value("results", Json::array());
            results.push_back(body);
            record["results"] = results;
            record["state"] = "answered";
        } else {
            return detailAnswer(500, "Неизвестное действие");
        }
        _state["dictations"] = dictations;
        return jsonAnswer(200, Json::object());
    }

    QAbstractHttpServer &_server;
    bool _tls;
    quint16 _port = 0;
    // Order is priority, and the counts of answers left change as requests are served.
    std::vector<Route> _routes;
    Json _log = Json::array();
    // What the test can read and merge into through the control channel: its script and the
    // records that the handlers keep.
    Json _state;
    Json _requestHeaders = Json::object();
    // Sign-ins by request id, from begin to acknowledgement. They are held outside _state, so
    // get_state does not show them and a merge cannot disturb them.
    std::map<std::string, Json> _exchanges;
    std::vector<QPointer<QWebSocket>> _sockets;
    // The token each bridge gave in its first frame. It is the link from a socket to a device, and
    // a socket without an entry takes no part in pushes or presence.
    std::map<QWebSocket *, std::string> _socketTokens;
    // Uploaded bytes of transfers, shared entries and audio under one set of ids. They are kept
    // apart from _state because it is dumped as JSON text, which cannot hold arbitrary bytes.
    std::map<std::string, QByteArray> _blobs;
};

// Hands every request to the relay, except a WebSocket upgrade: accepting
// it unanswered lets the server turn it into a socket of
// newWebSocketConnection.
class StandInServer : public QAbstractHttpServer {
public:
    // Has to be set before the server listens, since calling an empty function throws. The
    // responder is handed over by move, so the receiver decides when the answer is written.
    std::function<void(const QHttpServerRequest &, QHttpServerResponder &&)> handler;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        // Returning true tells the base class that the request is dealt with. No responder is made
        // here, because a written reply would stop the connection from becoming a WebSocket.
        if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
            return true;
        handler(request, makeResponder(request, socket));
        return true;
    }
    // Gives a plain 404 without a body for a request that handleRequest does not claim. Unknown
    // paths do not come this way: the relay answers them itself, with a JSON detail.
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    }
};

} // namespace

// Reads the options, sets up the server and the relay, and announces the port before any command
// is answered. Bad options, an unreadable certificate and a failed listen all end with code 2 and
// a message on standard error, so standard output carries nothing but the protocol.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    StandInServer server;
    bool tls = false;
    quint16 wanted = 0;
    // --port is only recognised as the first option. It is removed once read, so the checks below
    // see the same argument list with and without it.
    if (arguments.size() >= 3 && arguments[1] == QLatin1String("--port")) {
        bool number = false;
        wanted = arguments[2].toUShort(&number);
        // A number above 65535 fails the conversion. Zero is refused because listen takes it to
        // mean a port of the system's choice, which is what leaving the option out asks for.
        if (!number || wanted == 0) {
            std::fprintf(stderr, "relay: --port takes a port number\n");
            return 2;
        }
        arguments.remove(1, 2);
    }
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--tls")) {
        QFile certificateFile(arguments[2]);
        QFile keyFile(arguments[3]);
        if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "relay: cannot read the certificate or key\n");
            return 2;
        }
        const QSslCertificate certificate(certificateFile.readAll(), QSsl::Pem);
        // The key type has to be named when loading, so an elliptic-curve key is tried first and
        // RSA after it. The first attempt has read the file to its end, and without the seek the
        // second would get no data.
        QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
        if (key.isNull()) {
            keyFile.seek(0);
            key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
        }
        if (certificate.isNull() || key.isNull()) {
            std::fprintf(stderr, "relay: certificate or key not readable\n");
            return 2;
        }
        // TLS has to be in place before the server listens. The flag tells the relay to give its
        // default audience the https scheme.
        server.sslSetup(certificate, key);
        tls = true;
    } else if (arguments.size() != 1) {
        std::fprintf(stderr, "usage: peer_relay [--port <n>] [--tls <certificate.pem> <key.pem>]\n");
        return 2;
    }

    // Declared after the server because it keeps a reference to it; locals are destroyed in
    // reverse order, so the relay goes first. The handler and the socket signal are connected
    // before listen, so the first request already finds them.
    Relay relay(server, tls);
    server.handler = [&relay](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        relay.handle(request, std::move(responder));
    };
    QObject::connect(&server, &QAbstractHttpServer::newWebSocketConnection, &relay, [&relay] { relay.acceptWebSocket(); });
    // Binds to the loopback address only. Without --port the value is 0, the system picks a free
    // port, and the return value says which.
    const quint16 port = server.listen(QHostAddress::LocalHost, wanted);
    if (port == 0) {
        std::fprintf(stderr, "relay: cannot listen\n");
        return 2;
    }
    relay.setPort(port);
    // Has to be the first line on standard output, ahead of the command replies that share the
    // stream. Output to a pipe is buffered, so without the flush a waiting test would not see it.
    std::printf("PORT %u\n", unsigned(port));
    std::fflush(stdout);

    // Commands are read on the same event loop as the requests, so each one sees a settled state.
    // When standard input ends, the loop quits, and the relay does not outlive the test that
    // started it.
    zelvora::peers::serveControlLines(app, &relay, [&relay](const Json &command) { return relay.control(command); });
    return app.exec();
}
