// Stand-in of the service-tools program: an MCP server on stdio (one JSON-RPC
// message a line) with one tool per service operation. Each tools/call sends
// one request line to the endpoint named by ZELVORA_SERVICE_ENDPOINT
// ("tcp:127.0.0.1:<port>") with ZELVORA_SERVICE_LEASE and hands the reply
// line back as the tool's text. Every line it sent is appended to
// "calls.jsonl" beside the program, so a test can replay it.
//
// The tool's arguments: "account" (text, "" when absent), "request_id"
// (text) and "args" (object, {} when absent).

#include "json_types.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using quillon::Json;

void send(const Json &message)
{
    const std::string line = message.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Json tool(const char *name, const char *description)
{
    Json properties = Json::object();
    properties["account"] = Json{{"type", "string"}};
    properties["request_id"] = Json{{"type", "string"}};
    properties["args"] = Json{{"type", "object"}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = properties;
    schema["required"] = Json::array({"request_id"});
    Json entry = Json::object();
    entry["name"] = name;
    entry["description"] = description;
    entry["inputSchema"] = schema;
    return entry;
}

// The reply line of the endpoint, or a text that says why there is none.
std::string exchange(const std::string &line)
{
    const QString endpoint = qEnvironmentVariable("ZELVORA_SERVICE_ENDPOINT");
    const QString prefix = QStringLiteral("tcp:127.0.0.1:");
    bool numeric = false;
    const quint16 port = endpoint.startsWith(prefix) ? endpoint.mid(prefix.size()).toUShort(&numeric) : 0;
    if (!numeric || port == 0)
        return "no endpoint";
    QFile log(QCoreApplication::applicationDirPath() + QStringLiteral("/calls.jsonl"));
    if (log.open(QIODevice::Append))
        log.write(QByteArray::fromStdString(line));
    log.close();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write(QByteArray::fromStdString(line));
    socket.flush();
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (!socket.waitForReadyRead(70000))
            break;
        reply += socket.readAll();
    }
    return reply.trimmed().toStdString();
}

Json call(const Json &params)
{
    const Json arguments = params.value("arguments", Json::object());
    Json request = Json::object();
    request["version"] = 1;
    request["lease"] = qEnvironmentVariable("ZELVORA_SERVICE_LEASE").toStdString();
    request["operation"] = params.value("name", std::string());
    request["account"] = arguments.value("account", std::string());
    request["request_id"] = arguments.value("request_id", std::string());
    request["args"] = arguments.value("args", Json::object());
    const std::string reply = exchange(request.dump() + "\n");
    const Json parsed = Json::parse(reply, nullptr, false);
    const bool ok = parsed.is_object() && parsed.value("ok", false) == true;
    Json content = Json::array();
    content.push_back(Json{{"type", "text"}, {"text", reply}});
    Json result = Json::object();
    result["content"] = content;
    result["isError"] = !ok;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::string line;
    while (std::getline(std::cin, line)) {
        const Json message = Json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("id") || !message.contains("method"))
            continue; // notifications (initialized, cancelled) and replies
        const std::string method = message.value("method", std::string());
        const Json params = message.value("params", Json::object());
        Json reply = Json::object();
        reply["jsonrpc"] = "2.0";
        reply["id"] = message["id"];
        if (method == "initialize") {
            Json result = Json::object();
            result["protocolVersion"] = params.value("protocolVersion", std::string("2025-06-18"));
            result["capabilities"] = Json{{"tools", Json::object()}};
            result["serverInfo"] = Json{{"name", "zelvora_services"}, {"version", "1"}};
            reply["result"] = result;
        } else if (method == "tools/list") {
            Json tools = Json::array();
            tools.push_back(tool("status", "Which service accounts the assistant may use"));
            tools.push_back(tool("read", "Read from one service account"));
            tools.push_back(tool("draft", "Propose an outward action for the owner to confirm"));
            tools.push_back(tool("result", "The state of an earlier proposal"));
            reply["result"] = Json{{"tools", tools}};
        } else if (method == "tools/call") {
            reply["result"] = call(params);
        } else if (method == "ping") {
            reply["result"] = Json::object();
        } else {
            reply["error"] = Json{{"code", -32601}, {"message", "method not found"}};
        }
        send(reply);
    }
    return 0;
}
