// Stand-in for the model provider's Responses API on loopback.
//
//   peer_model_provider <scenario.json> [<record file>]
//
// Prints "PORT <n>" once listening on 127.0.0.1. Every POST /v1/responses
// takes the next entry of the scenario's "responses" (the last repeats) and
// answers with a server-sent-event stream:
//   {"responses": [{"output": [output, ...], "usage": {"input_tokens": n, "output_tokens": n},
//                   "delay_ms": n (optional: the stream starts this much later)}]}
//   output: {"type": "message", "text": "...", "id": "<item id, optional>"}
//         | {"type": "function_call", "name": "...", "arguments": "<json text>", "call_id": "...",
//            "namespace": "<tool namespace, optional>"}
// The record file receives each request body, one JSON line per request.

#include "json_types.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QTimer>

#include <cstdio>
#include <memory>

using quillon::Json;

namespace {

QByteArray event(const char *name, const Json &data)
{
    return QByteArray("event: ") + name + "\ndata: " + QByteArray::fromStdString(data.dump()) + "\n\n";
}

QByteArray stream(const Json &response, int sequence)
{
    const std::string responseId = "resp_" + std::to_string(sequence);
    QByteArray body = event("response.created",
                            {{"type", "response.created"}, {"response", {{"id", responseId}, {"status", "in_progress"}}}});
    const Json outputs = response.value("output", Json::array());
    int index = 0;
    for (const Json &output : outputs) {
        const std::string type = output.value("type", "message");
        // Some providers reuse message ids across responses; a scenario can too.
        const std::string itemId = output.contains("id") && output["id"].is_string()
            ? output["id"].get<std::string>()
            : (type == "message" ? "msg_" : "fc_") + std::to_string(sequence) + "_" + std::to_string(index);
        if (type == "message") {
            const std::string text = output.value("text", "");
            body += event("response.output_item.added",
                          {{"type", "response.output_item.added"},
                           {"output_index", index},
                           {"item",
                            {{"type", "message"}, {"id", itemId}, {"role", "assistant"}, {"status", "in_progress"}, {"content", Json::array()}}}});
            body += event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                         {"item_id", itemId},
                                                         {"output_index", index},
                                                         {"content_index", 0},
                                                         {"delta", text}});
            body += event("response.output_item.done",
                          {{"type", "response.output_item.done"},
                           {"output_index", index},
                           {"item",
                            {{"type", "message"},
                             {"id", itemId},
                             {"role", "assistant"},
                             {"status", "completed"},
                             {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}}}});
        } else {
            Json item = {{"type", "function_call"},
                         {"id", itemId},
                         {"status", "completed"},
                         {"name", output.value("name", "")},
                         {"arguments", output.value("arguments", "{}")},
                         {"call_id", output.value("call_id", "call_" + std::to_string(sequence))}};
            // A tool of a namespace (an MCP server's) is called by its own name within it.
            if (output.contains("namespace"))
                item["namespace"] = output["namespace"];
            body += event("response.output_item.added",
                          {{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
            body += event("response.output_item.done",
                          {{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
        }
        ++index;
    }
    const Json usage = response.value("usage", Json{{"input_tokens", 10}, {"output_tokens", 2}});
    const qint64 input = usage.value("input_tokens", 0);
    const qint64 output = usage.value("output_tokens", 0);
    body += event("response.completed",
                  {{"type", "response.completed"},
                   {"response",
                    {{"id", responseId},
                     {"status", "completed"},
                     {"usage",
                      {{"input_tokens", input},
                       {"input_tokens_details", {{"cached_tokens", 0}}},
                       {"output_tokens", output},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}},
                       {"total_tokens", input + output}}}}}});
    return body;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: peer_model_provider <scenario.json> [<record file>]\n");
        return 2;
    }
    QFile scenarioFile(QString::fromLocal8Bit(argv[1]));
    if (!scenarioFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "model_provider: cannot read the scenario\n");
        return 2;
    }
    const QByteArray scenarioText = scenarioFile.readAll();
    const Json scenario = Json::parse(scenarioText.constData(), scenarioText.constData() + scenarioText.size());
    const Json responses = scenario.value("responses", Json::array());
    const QString recordPath = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    int served = 0;

    QHttpServer server;
    server.route(QStringLiteral("/v1/responses"), QHttpServerRequest::Method::Post,
                 [&](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
                     if (!recordPath.isEmpty()) {
                         QFile record(recordPath);
                         if (record.open(QIODevice::Append)) {
                             QByteArray body = request.body();
                             body.replace('\n', ' ');
                             record.write(body + "\n");
                         }
                     }
                     const Json chosen = responses.empty()
                         ? Json{{"output", Json::array({{{"type", "message"}, {"text", "ok"}}})}}
                         : responses[std::min<std::size_t>(std::size_t(served), responses.size() - 1)];
                     ++served;
                     const QByteArray body = stream(chosen, served);
                     const qint64 delay = chosen.value("delay_ms", qint64(0));
                     if (delay <= 0) {
                         QHttpServerResponse(QByteArrayLiteral("text/event-stream"), body).write(std::move(responder));
                         return;
                     }
                     auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
                     QTimer::singleShot(delay, &app, [held, body] {
                         QHttpServerResponse(QByteArrayLiteral("text/event-stream"), body).write(std::move(*held));
                     });
                 });
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    if (port == 0) {
        std::fprintf(stderr, "model_provider: cannot listen\n");
        return 3;
    }
    std::printf("PORT %u\n", unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
