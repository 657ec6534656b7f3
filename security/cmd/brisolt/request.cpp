#include "cmd/brisolt/request.h"

#include <QFileDevice>
#include <QIODevice>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace brisolt {

namespace {

using Json = nlohmann::ordered_json;

bool onlyKeys(const Json &object, const std::set<std::string> &allowed)
{
    for (const auto &item : object.items()) {
        if (!allowed.count(item.key()))
            return false;
    }
    return object.size() == allowed.size();
}

std::optional<QByteArray> text(const Json &object, const char *key)
{
    const Json &value = object.at(key);
    if (!value.is_string())
        return std::nullopt;
    return QByteArray::fromStdString(value.get<std::string>());
}

} // namespace

std::optional<Request> decodeRequest(const QByteArray &bytes)
{
    // The parser keeps the last of two equal keys; the callback sees each.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    const Json::parser_callback_t watch = [&keys, &repeated](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == Json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == Json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    Json document;
    try {
        // A strict parse: a second value or any other text after the object
        // is an error, white space is not.
        document = Json::parse(bytes.begin(), bytes.end(), watch);
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    if (repeated || !document.is_object() || !onlyKeys(document, {"operation", "deadline", "amt"}))
        return std::nullopt;
    const Json &deadline = document.at("deadline");
    const Json &amt = document.at("amt");
    if (!deadline.is_number_integer() || !amt.is_object()
        || !onlyKeys(amt, {"endpoint", "certificate_sha256", "username", "password"}))
        return std::nullopt;
    if (deadline.is_number_unsigned() && deadline.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    const auto operation = text(document, "operation");
    const auto endpoint = text(amt, "endpoint");
    const auto certificate = text(amt, "certificate_sha256");
    const auto username = text(amt, "username");
    const auto password = text(amt, "password");
    if (!operation || !endpoint || !certificate || !username || !password)
        return std::nullopt;
    Request request;
    request.Operation = *operation;
    request.Deadline = deadline.get<qint64>();
    request.AMT = wake::AMTConfig{*endpoint, *certificate, *username, *password};
    return request;
}

int reply(QIODevice &output, const char *state, int code)
{
    Json line = Json::object();
    line["protocol"] = 1;
    line["state"] = state;
    const QByteArray bytes = QByteArray::fromStdString(line.dump()) + '\n';
    if (output.write(bytes) != bytes.size())
        return 1;
    if (auto *file = qobject_cast<QFileDevice *>(&output); file && !file->flush())
        return 1;
    return code;
}

int execute(QIODevice &input, QIODevice &output, const QDateTime &now, const PowerOnOperation &powerOn)
{
    constexpr const char *invalid = "invalid_request";
    QByteArray bytes;
    char buffer[4096];
    while (bytes.size() <= maxRequestBytes) {
        const qint64 got = input.read(buffer, std::min<qint64>(sizeof buffer, maxRequestBytes + 1 - bytes.size()));
        if (got < 0)
            return reply(output, invalid, 1);
        if (got == 0)
            break;
        bytes.append(buffer, got);
    }
    if (bytes.size() > maxRequestBytes)
        return reply(output, invalid, 1);
    const std::optional<Request> request = decodeRequest(bytes);
    if (!request || request->AMT.Validate())
        return reply(output, invalid, 1);
    const qint64 seconds = now.toSecsSinceEpoch();
    if (!(seconds < request->Deadline && request->Deadline <= seconds + maxDeadlineAheadSeconds))
        return reply(output, invalid, 1);

    if (request->Operation == "validate")
        return reply(output, "validated", 0);
    if (request->Operation == "power_on") {
        const qint64 left = request->Deadline * 1000 - QDateTime::currentMSecsSinceEpoch();
        const wake::Context context{QDeadlineTimer(std::max<qint64>(left, 0))};
        if (powerOn(request->AMT, context))
            return reply(output, "outcome_unconfirmed", 1);
        return reply(output, "signal_accepted", 0);
    }
    return reply(output, invalid, 1);
}

} // namespace brisolt
