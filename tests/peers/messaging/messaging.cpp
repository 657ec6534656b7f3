// Stand-in for the local messaging service: its loopback HTTP API.
//
//   peer_messaging <folder> [--token <token>]
//
// Listens on 127.0.0.1 at a port of the system's choice, writes
// <folder>/local-connection.json {"port": n, "token": ...} and prints
// "PORT <n>" as its first line. Every request must carry "Bearer <token>".
//
// Control: one JSON object per line on standard input, each answered by one
// JSON line on standard output:
//   {"op": "routes", "routes": [route, ...]}  replace the route table
//   {"op": "state", "state": {...}}           merge members into the state
//                                             (a null member is removed)
//   {"op": "get_state"}                       -> {"state": {...}}
//   {"op": "log"}                             -> {"log": [entry, ...]}
//   {"op": "clear"}                           forget the log
//
// Route (the first that matches answers before the service's own handling):
//   "method" (default "*"), "path" (exact, without the query) or "pattern"
//   (a regular expression over the path with its query), "status"
//   (default 200), "body" (a JSON value), "raw" (a text as it is, no
//   content type), "raw_base64" (bytes as they are), "pad_to" (a JSON object padded to exactly this many
//   bytes), "delay_ms", "times" (answer this many requests, then step aside).
//   A route with neither status nor body only delays the service's own answer.
//
// State: "providers", "accounts" (left out of /api/status while absent),
// "outbox", "contacts" {provider: [{id, title}]}, "resolve" {provider:
// {query: {id, title}}}, "history" [item], "qr_png", "login_state",
// "login_label", and what the service records: "uploads", "downloads",
// "confirmations".
//
// Log entry: "method", "path" (with its query), "headers" (lower-case names),
// "body" (the raw body when it is UTF-8 of at most 1 MiB, else ""),
// "body_base64" (other bodies up to 1 MiB), "body_size", "body_sha256".

#include "json_types.h"
#include "strict_json.h"
#include "../peer_control.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <cstdio>
#include <memory>

using quillon::Json;

namespace {

constexpr qsizetype kLoggedBodyBytes = 1024 * 1024;

struct Answer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
};

Answer json(int status, const Json &body)
{
    Answer answer;
    answer.status = status;
    answer.body = QByteArray::fromStdString(body.dump());
    return answer;
}

Answer failure(int status, const char *code)
{
    Json body = Json::object();
    body["error"] = code;
    return json(status, body);
}

Answer ok()
{
    Json body = Json::object();
    body["ok"] = true;
    return json(200, body);
}

QString methodName(QHttpServerRequest::Method method)
{
    using M = QHttpServerRequest::Method;
    switch (method) {
    case M::Get: return QStringLiteral("GET");
    case M::Put: return QStringLiteral("PUT");
    case M::Delete: return QStringLiteral("DELETE");
    case M::Post: return QStringLiteral("POST");
    case M::Patch: return QStringLiteral("PATCH");
    default: return QStringLiteral("OTHER");
    }
}

class Service : public QObject {
public:
    explicit Service(QByteArray token) : _token(std::move(token))
    {
        _state = Json::parse(R"({
            "providers": {"telegram": {"state": "login_required"}, "whatsapp": {"state": "login_required"}},
            "accounts": [], "outbox": [], "contacts": {}, "resolve": {}, "history": [],
            "qr_png": "", "login_state": "ready", "login_label": "Владелец",
            "uploads": [], "downloads": [], "confirmations": [], "revision": 0
        })");
    }

    void handle(const QHttpServerRequest &request, QHttpServerResponder &&responder)
    {
        const QString method = methodName(request.method());
        const QString path = request.url().path(QUrl::FullyEncoded);
        const QString query = request.url().query(QUrl::FullyEncoded);
        const QString fullPath = query.isEmpty() ? path : path + u'?' + query;
        const QByteArray body = request.body();
        Json entry = Json::object();
        entry["method"] = method.toStdString();
        entry["path"] = fullPath.toStdString();
        Json headers = Json::object();
        for (const auto &[name, value] : request.headers())
            headers[name.toLower().toStdString()] = value.toStdString();
        entry["headers"] = headers;
        entry["body"] = "";
        if (body.size() <= kLoggedBodyBytes) {
            if (quillon::isValidUtf8(body.toStdString()))
                entry["body"] = body.toStdString();
            else
                entry["body_base64"] = body.toBase64().toStdString();
        }
        entry["body_size"] = body.size();
        entry["body_sha256"] = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().toStdString();
        _log.push_back(entry);

        qint64 delay = 0;
        const Answer answer = respond(method, path, fullPath, request.url(), body, request.value("Authorization"), &delay);
        if (delay <= 0) {
            write(responder, answer);
            return;
        }
        auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
        QPointer<QTcpSocket> socket = held->socket();
        QTimer::singleShot(delay, this, [held, socket, answer] {
            if (socket && socket->state() == QAbstractSocket::ConnectedState)
                write(*held, answer);
        });
    }

    Json control(const Json &command)
    {
        Json reply = Json::object();
        const std::string op = command.value("op", "");
        if (op == "routes") {
            _routes.clear();
            for (const Json &route : command.value("routes", Json::array()))
                _routes.push_back({route, route.value("times", qint64(-1))});
            reply["ok"] = true;
        } else if (op == "state") {
            const Json members = command.value("state", Json::object());
            for (const auto &[key, value] : members.items()) {
                if (value.is_null())
                    _state.erase(key);
                else
                    _state[key] = value;
            }
            reply["ok"] = true;
        } else if (op == "get_state") {
            reply["state"] = _state;
        } else if (op == "log") {
            reply["log"] = _log;
        } else if (op == "clear") {
            _log = Json::array();
            reply["ok"] = true;
        } else {
            reply["error"] = "unknown op";
        }
        return reply;
    }

private:
    struct Route {
        Json rule;
        qint64 remaining;
    };

    static void write(QHttpServerResponder &responder, const Answer &answer)
    {
        responder.writeStatusLine(QHttpServerResponder::StatusCode(answer.status));
        if (!answer.contentType.isEmpty())
            responder.writeHeader("Content-Type", answer.contentType);
        responder.writeHeader("Content-Length", QByteArray::number(answer.body.size()));
        responder.writeBody(answer.body);
    }

    Answer respond(const QString &method, const QString &path, const QString &fullPath, const QUrl &url,
                   const QByteArray &body, const QByteArray &authorization, qint64 *delay)
    {
        for (Route &route : _routes) {
            const Json &rule = route.rule;
            const std::string wanted = rule.value("method", "*");
            if (wanted != "*" && QString::fromStdString(wanted) != method)
                continue;
            if (rule.contains("path") && QString::fromStdString(rule["path"].get<std::string>()) != path)
                continue;
            if (rule.contains("pattern")) {
                const QRegularExpression pattern(
                    QRegularExpression::anchoredPattern(QString::fromStdString(rule["pattern"].get<std::string>())));
                if (!pattern.match(fullPath).hasMatch())
                    continue;
            }
            if (route.remaining == 0)
                continue;
            if (route.remaining > 0)
                --route.remaining;
            *delay = rule.value("delay_ms", 0);
            if (!rule.contains("status") && !rule.contains("body") && !rule.contains("raw") && !rule.contains("raw_base64")
                && !rule.contains("pad_to"))
                break;
            Answer answer;
            answer.status = rule.value("status", 200);
            if (rule.contains("raw")) {
                answer.body = QByteArray::fromStdString(rule["raw"].get<std::string>());
                answer.contentType.clear();
            } else if (rule.contains("raw_base64")) {
                answer.body = QByteArray::fromBase64(QByteArray::fromStdString(rule["raw_base64"].get<std::string>()));
                answer.contentType.clear();
            } else if (rule.contains("pad_to")) {
                const qsizetype size = rule["pad_to"].get<qsizetype>();
                answer.body = "{\"pad\":\"" + QByteArray(std::max<qsizetype>(0, size - 10), 'a') + "\"}";
            } else if (rule.contains("body")) {
                answer.body = QByteArray::fromStdString(rule["body"].dump());
            }
            return answer;
        }
        // Header values reach here without their trailing blanks.
        if (authorization.trimmed() != QByteArray("Bearer " + _token).trimmed())
            return failure(401, "unauthorized");
        return serve(method, path, url, body);
    }

    Json &providers()
    {
        if (!_state.contains("providers") || !_state["providers"].is_object())
            _state["providers"] = Json::object();
        return _state["providers"];
    }

    Json *account(const std::string &id)
    {
        if (!_state.contains("accounts") || !_state["accounts"].is_array())
            return nullptr;
        for (Json &entry : _state["accounts"])
            if (entry.value("id", Json()) == id)
                return &entry;
        return nullptr;
    }

    static bool granted(const Json *account, const char *key)
    {
        return account && account->contains(key) && (*account)[key] == true;
    }

    Answer serve(const QString &method, const QString &path, const QUrl &url, const QByteArray &body)
    {
        const QStringList parts = path.split(u'/');
        const QString last = parts.value(parts.size() - 1);
        const std::string name = last.toStdString();
        Json in = Json::parse(body.toStdString(), nullptr, false);
        if (!in.is_object())
            in = Json::object();
        const auto is = [&](const char *m, const char *p) { return method == QLatin1String(m) && path == QLatin1String(p); };
        const auto under = [&](const char *m, const char *prefix) {
            return method == QLatin1String(m) && path.startsWith(QLatin1String(prefix)) && parts.size() == 4;
        };

        if (is("GET", "/api/status")) {
            Json reply = Json::object();
            if (_state.contains("providers"))
                reply["providers"] = _state["providers"];
            if (_state.contains("accounts"))
                reply["accounts"] = _state["accounts"];
            return json(200, reply);
        }
        if (is("GET", "/api/outbox")) {
            Json reply = Json::object();
            reply["items"] = _state.value("outbox", Json::array());
            return json(200, reply);
        }
        if (is("POST", "/api/connect/telegram")) {
            if (in.contains("api_id") && in["api_id"] != 0 && !in.value("api_hash", std::string()).empty())
                providers()["telegram"]["app_configured"] = true;
            return ok();
        }
        if (is("POST", "/api/telegram/qr") || is("POST", "/api/connect/whatsapp")) {
            Json entry = Json::object();
            entry["state"] = "qr_required";
            entry["qr_png"] = _state.value("qr_png", "");
            Json &slot = providers()[path.contains(QLatin1String("whatsapp")) ? "whatsapp" : "telegram"];
            if (slot.is_object() && slot.contains("app_configured"))
                entry["app_configured"] = slot["app_configured"];
            slot = entry;
            return ok();
        }
        if (is("POST", "/api/telegram/code"))
            return ok();
        if (is("POST", "/api/telegram/login")) {
            const std::string state = _state.value("login_state", "ready");
            Json reply = Json::object();
            reply["state"] = state;
            if (state == "ready") {
                Json entry = Json::object();
                entry["state"] = "ready";
                entry["label"] = _state.value("login_label", "");
                providers()["telegram"] = entry;
            }
            return json(200, reply);
        }
        if (under("POST", "/api/disconnect/")) {
            Json entry = Json::object();
            entry["state"] = "login_required";
            providers()[name] = entry;
            return ok();
        }
        if (under("POST", "/api/revoke/")) {
            Json kept = Json::array();
            for (const Json &entry : _state.value("accounts", Json::array()))
                if (entry.value("id", Json()) != name)
                    kept.push_back(entry);
            _state["accounts"] = kept;
            return ok();
        }
        if (under("PUT", "/api/permissions/")) {
            Json record = Json::object();
            record["id"] = name;
            record["revision"] = "rev-" + std::to_string(_state["revision"].get<int>() + 1);
            _state["revision"] = _state["revision"].get<int>() + 1;
            for (const auto &[key, value] : in.items())
                record[key] = value;
            if (Json *existing = account(name))
                *existing = record;
            else
                _state["accounts"].push_back(record);
            return ok();
        }
        if (under("GET", "/api/contacts/")) {
            if (!granted(account(name), "contacts_read"))
                return failure(403, "contacts_permission_denied");
            const QString wanted = QUrlQuery(url).queryItemValue(QStringLiteral("query"), QUrl::FullyDecoded);
            Json items = Json::array();
            for (const Json &contact : _state["contacts"].value(name, Json::array())) {
                const QString title = QString::fromStdString(contact.value("title", ""));
                if (title.contains(wanted, Qt::CaseInsensitive))
                    items.push_back(contact);
            }
            Json reply = Json::object();
            reply["items"] = items;
            return json(200, reply);
        }
        if (under("POST", "/api/resolve/")) {
            const std::string wanted = in.value("query", "");
            const Json table = _state["resolve"].value(name, Json::object());
            if (!table.contains(wanted))
                return failure(400, "use_exact_telegram_username_or_me");
            return json(200, table[wanted]);
        }
        if (is("POST", "/api/history/telegram")) {
            if (!granted(account("telegram"), "history_read"))
                return failure(403, "messaging_permission_denied");
            Json reply = Json::object();
            reply["items"] = _state.value("history", Json::array());
            return json(200, reply);
        }
        if (is("POST", "/api/download/telegram")) {
            if (!granted(account("telegram"), "download_files"))
                return failure(403, "messaging_permission_denied");
            for (const Json &item : _state.value("history", Json::array())) {
                if (item.value("message_id", Json()) != in.value("message_id", Json()) || !item.contains("attachment")
                    || !item["attachment"].is_object())
                    continue;
                _state["downloads"].push_back(in);
                Json attachment = Json::object();
                attachment["name"] = item["attachment"].value("name", "");
                Json reply = Json::object();
                reply["attachment"] = attachment;
                return json(200, reply);
            }
            return failure(404, "messenger_operation_failed");
        }
        if (is("POST", "/api/attachments")) {
            const QString file = QUrlQuery(url).queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
            Json upload = Json::object();
            upload["id"] = "att-" + std::to_string(_state["uploads"].size() + 1);
            upload["name"] = file.toStdString();
            upload["size"] = body.size();
            upload["sha256"] = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().toStdString();
            _state["uploads"].push_back(upload);
            Json reply = Json::object();
            reply["id"] = upload["id"];
            reply["name"] = upload["name"];
            return json(200, reply);
        }
        if (is("POST", "/api/drafts")) {
            const Json *saved = account(in.value("account", ""));
            if (!saved || saved->value("revision", Json()) != in.value("permission_revision", Json()))
                return failure(409, "messaging_permission_denied");
            if (in.value("text", "").empty() && in.value("attachment_id", "").empty())
                return failure(400, "invalid_send");
            Json item = Json::object();
            item["id"] = "send-" + std::to_string(_state["outbox"].size() + 1);
            item["state"] = saved->value("require_confirmation", true) == false ? "sent" : "needs_confirmation";
            Json payload = Json::object();
            for (const char *key : {"account", "recipient_id", "text", "attachment_id"})
                payload[key] = in.value(key, Json());
            item["payload"] = payload;
            for (const Json &upload : _state["uploads"])
                if (upload["id"] == in.value("attachment_id", Json()))
                    item["attachment_name"] = upload["name"];
            _state["outbox"].push_back(item);
            Json reply = Json::object();
            reply["id"] = item["id"];
            return json(200, reply);
        }
        if (under("POST", "/api/confirm/")) {
            for (Json &item : _state["outbox"]) {
                if (item.value("id", Json()) != name)
                    continue;
                item["state"] = "sent";
                _state["confirmations"].push_back(name);
                return ok();
            }
            return failure(404, "messenger_operation_failed");
        }
        return failure(404, "not_found");
    }

    QByteArray _token;
    std::vector<Route> _routes;
    Json _log = Json::array();
    Json _state;
};

class StandInServer : public QAbstractHttpServer {
public:
    std::function<void(const QHttpServerRequest &, QHttpServerResponder &&)> handler;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        handler(request, makeResponder(request, socket));
        return true;
    }
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QByteArray token = "stand-in-token";
    if (arguments.size() == 4 && arguments[2] == QLatin1String("--token")) {
        token = arguments[3].toUtf8();
    } else if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: peer_messaging <folder> [--token <token>]\n");
        return 2;
    }
    const QString folder = arguments[1];

    Service service(token);
    StandInServer server;
    server.handler = [&service](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        service.handle(request, std::move(responder));
    };
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    if (port == 0) {
        std::fprintf(stderr, "messaging: cannot listen\n");
        return 2;
    }
    QDir().mkpath(folder);
    Json connection = Json::object();
    connection["port"] = port;
    connection["token"] = token.toStdString();
    QFile file(folder + QStringLiteral("/local-connection.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QByteArray::fromStdString(connection.dump())) < 0) {
        std::fprintf(stderr, "messaging: cannot write the connection file\n");
        return 2;
    }
    file.close();
    std::printf("PORT %u\n", unsigned(port));
    std::fflush(stdout);

    zelvora::peers::serveControlLines(app, &service, [&service](const Json &command) { return service.control(command); });
    return app.exec();
}
