/*
 * Lets tests script the answers of an owner channel and build the JSON records those answers
 * carry. A test loads one-off replies into the queues or standing ones into the defaults, runs the
 * code that holds the channel, then inspects the kept requests. The record builders fill fields
 * that agree with each other, so a test can spoil one of them and know which check it meets.
 */
#pragma once

// An owner runtime channel in memory: answers each request by its "op" from
// a queue (else a default), and keeps every request it got.

#include "crypto.h"
#include "json_types.h"
#include "local_owner_signer.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace native_chat_test {

using quillon::Json;

class FakeOwner final : public quillon::NativeOwnerChannel {
public:
    std::vector<Json> requests;
    std::map<std::string, std::deque<Json>> queued;
    std::map<std::string, Json> defaults;
    std::function<void(const Json &)> onRequest;

    QCoro::Task<Json> sessionCall(Json request) override
    {
        // The request is kept and the hook runs before a reply is chosen, so a hook can still
        // change the queues or the test's own state while the caller waits.
        requests.push_back(request);
        if (onRequest)
            onRequest(request);
        const std::string op = request.value("op", std::string());
        // Indexing creates an empty queue for an op not met before, so no presence check is
        // needed. A request without an op falls under the empty string.
        std::deque<Json> &queue = queued[op];
        if (!queue.empty()) {
            Json reply = queue.front();
            queue.pop_front();
            co_return reply;
        }
        // An op with neither a queued nor a default reply gets an empty object, not an error.
        co_return defaults.count(op) ? defaults[op] : Json::object();
    }

    std::vector<std::string> ops() const
    {
        std::vector<std::string> found;
        for (const Json &request : requests)
            found.push_back(request.value("op", std::string()));
        return found;
    }
};

inline Json sourceOf(const std::string &project, const std::string &thread)
{
    return Json{{"provider", "codex"}, {"project", project}, {"thread", thread}};
}

// A task-chat record as the owner runtime gives it; an empty request id
// gives a chat without a task.
inline Json taskRecord(const std::string &project, const std::string &thread, const std::string &requestId,
                       const std::string &phase = "starting", const std::string &state = "unknown",
                       const std::string &input = "Сделай отчёт")
{
    Json record = Json::object();
    record["allowed"] = true;
    record["network"] = "network-1";
    record["device"] = "device-1";
    record["source"] = sourceOf(project, thread);
    record["configured"] = true;
    record["required"] = false;
    // Pending follows the phase: the default "starting" gives true and "terminal" gives false.
    record["pending"] = phase != "terminal";
    record["execution_authorized"] = false;
    if (requestId.empty()) {
        record["pending"] = false;
        return record;
    }
    record["request_id"] = requestId;
    record["input"] = input;
    record["input_hash"] = quillon::resourceHash(QByteArray::fromStdString(input)).toStdString();
    // The chat id is derived from the request id, so two records for one request carry the same
    // id.
    record["id"] = "chat-" + quillon::resourceHash(QByteArray::fromStdString(requestId)).toStdString();
    record["phase"] = phase;
    record["state"] = state;
    record["code"] = state == "failed" ? "tool_failed" : "";
    record["text"] = phase == "terminal" ? "Отчёт готов" : "";
    return record;
}

inline Json chatStatus(bool chats = true)
{
    Json status{{"device", "device-1"}, {"native_task_stop_protocol", 1}};
    if (chats)
        status["native_task_chat_protocol"] = 1;
    return status;
}

} // namespace native_chat_test
