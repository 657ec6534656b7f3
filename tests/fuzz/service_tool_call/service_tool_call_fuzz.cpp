// Fuzz target of a service-tools call after its line: the endpoint's line
// reader, then the runtime's check of the call's six fields and the lease,
// then the checks of its arguments. The input is the line.
//
// What holds for an accepted call: exactly the six fields, version 1 and the
// task's lease; its operation, account and request id are the call's own and
// of their forms; its arguments hold only the operation's keys, within the
// size bound; its identity (the descriptor the runtime keeps a running call
// under) is the same for the same call with its keys in another order, so a
// repeat is never run again as a new call; checking the accepted arguments
// again gives them back unchanged; and a draft's payload passes the check
// made again when the reviewed draft is sent. A refusal has one of the
// sentences of these checks, and a call of another shape or lease is never
// told apart from a stale one.

#include "quillon/compact_json.h"
#include "quillon/errors.h"
#include "quillon/service_connections/agent_request.h"
#include "quillon/service_connections/api.h"
#include "quillon/service_connections/tool_endpoint.h"
#include "quillon/strict_json.h"

#include <QByteArray>
#include <QRegularExpression>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string>

using quillon::Json;
using quillon::ServiceAgentCall;

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

const QString kLease = QStringLiteral("lease-7f3a9c2e");

QString sentence() { return quillon::formatTextOr(std::current_exception(), QString()); }

// A JSON text as the app reads it: Qt's UTF-8 decoding drops a leading
// byte-order mark.
QString qtText(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

std::optional<ServiceAgentCall> read(const Json &call)
{
    try {
        return quillon::readServiceToolCall(call, kLease);
    } catch (const quillon::FormatError &) {
        require(!sentence().isEmpty());
        return std::nullopt;
    }
}

// The same JSON with every object's keys in the reverse order.
Json reversed(const Json &value)
{
    if (value.is_array()) {
        Json copy = Json::array();
        for (const Json &element : value)
            copy.push_back(reversed(element));
        return copy;
    }
    if (!value.is_object())
        return value;
    std::vector<std::pair<std::string, Json>> members;
    for (auto it = value.begin(); it != value.end(); ++it)
        members.emplace_back(it.key(), reversed(*it));
    Json copy = Json::object();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        copy[it->first] = it->second;
    return copy;
}

bool shaped(const Json &call)
{
    if (!call.is_object() || call.size() != 6 || !call.contains("version") || !call.contains("lease"))
        return false;
    return call["version"].is_number_integer() && call["version"] == 1 && call["lease"] == kLease.toStdString();
}

bool typed(const Json &call)
{
    for (const char *key : {"operation", "account", "request_id"}) {
        if (!call.contains(key) || !call[key].is_string())
            return false;
    }
    return call.contains("args") && call["args"].is_object();
}

bool keysWithin(const Json &args, std::initializer_list<const char *> allowed)
{
    for (auto it = args.begin(); it != args.end(); ++it) {
        bool listed = false;
        for (const char *key : allowed)
            listed = listed || it.key() == key;
        if (!listed)
            return false;
    }
    return true;
}

// The draft's payload as the reviewed send checks it again.
void sendsAsChecked(const Json &args)
{
    const Json &payload = args["payload"];
    Json again;
    if (args["operation"] == "mail.send") {
        again = quillon::ConnectedServicesApi::mailPayload(QString::fromStdString(payload["to"].get<std::string>()),
                                                          QString::fromStdString(payload["subject"].get<std::string>()),
                                                          QString::fromStdString(payload["text"].get<std::string>()));
        if (payload.contains("attachments"))
            again["attachments"] = payload["attachments"];
    } else if (args["operation"] == "calendar.create" && !payload.contains("recurrence")) {
        again = quillon::ConnectedServicesApi::calendarPayload(QString::fromStdString(payload["title"].get<std::string>()),
                                                              QString::fromStdString(payload["start"].get<std::string>()),
                                                              QString::fromStdString(payload["end"].get<std::string>()));
    } else {
        return;
    }
    require(quillon::plainJsonText(again) == quillon::plainJsonText(payload));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    Json call;
    try {
        call = quillon::serviceToolCallLine(bytes);
    } catch (const quillon::FormatError &) {
        // The line itself is the service_tool_line target's.
        return 0;
    }
    std::optional<ServiceAgentCall> validated;
    try {
        validated = quillon::readServiceToolCall(call, kLease);
    } catch (const quillon::FormatError &) {
        const QString text = sentence();
        require(!text.isEmpty());
        if (!shaped(call))
            require(text == quillon::kServiceNoAdmission);
        else if (!typed(call))
            require(text == quillon::kServiceBadCall);
        else
            require(text != quillon::kServiceNoAdmission && text != quillon::kServiceBadCall);
        return 0;
    }
    require(shaped(call) && typed(call));

    static const quillon::TextPattern requestId(QStringLiteral("[A-Za-z0-9_-]{8,80}"));
    static const quillon::TextPattern account(QStringLiteral("[a-f0-9]{64}"));
    const QString operation = validated->operation();
    require(operation == qtText(call["operation"]));
    require(validated->account() == qtText(call["account"]));
    require(validated->requestId() == qtText(call["request_id"]));
    require(requestId.matches(validated->requestId()));
    require(operation == QLatin1String("status") ? validated->account().isEmpty() : account.matches(validated->account()));
    require(account.matches(validated->argsSha256()));

    const Json &args = validated->args();
    require(args.is_object() && quillon::serviceCanonicalJson(args).size() <= quillon::kServiceArgsBytes);
    if (operation == QLatin1String("status")) {
        require(args.empty());
    } else if (operation == QLatin1String("result")) {
        require(args.size() == 1 && args.contains("proposal_request_id")
                && requestId.matches(qtText(args["proposal_request_id"])));
    } else if (operation == QLatin1String("read")) {
        require(args.contains("capability")
                && keysWithin(args, {"capability", "limit", "offset", "message_ref", "file_ref", "query", "browse"}));
        if (args.contains("limit"))
            require(args["limit"].is_number_integer() && args["limit"] >= 1 && args["limit"] <= 20);
        if (args.contains("offset"))
            require(args["offset"].is_number_integer() && args["offset"] >= 0 && args["offset"] <= 19);
    } else {
        require(operation == QLatin1String("draft") && args.size() == 2 && args.contains("operation")
                && args.contains("payload") && args["payload"].is_object());
        sendsAsChecked(args);
    }

    // The same call written with its keys in another order is the same call.
    const std::optional<ServiceAgentCall> reordered = read(reversed(call));
    require(reordered && reordered->descriptor() == validated->descriptor());

    // Checked again, the accepted arguments come back as they are.
    Json again = call;
    again["args"] = args;
    const std::optional<ServiceAgentCall> checked = read(again);
    require(checked && checked->args() == args && checked->argsSha256() == validated->argsSha256());
    (void)validated->descriptor().dump();
    return 0;
}
