/*
 * Keeps one append-only log of packets per network inside the JSON state passed in by the caller.
 * The bearer token picks a device, and that device's network picks the log. GET returns a page of
 * records after a cursor, while POST appends a packet or echoes the matching one already stored.
 * Work happens on a copy of the logs, and only an append writes it back to the state.
 */
#include "relay_memory.h"

#include "strict_json.h"

#include <QUrl>
#include <QUrlQuery>

using quillon::Json;

namespace relay_memory {

namespace {

constexpr std::size_t kPageItems = 50;
constexpr std::size_t kReplyBytes = 524'288;

Reply detail(int status, const char *text)
{
    Json body = Json::object();
    body["detail"] = text;
    return Reply{status, body};
}

// Exactly two members are accepted, so a packet with extra fields fails. The order of tests
// matters: a const lookup of a missing key is undefined, so contains() has to come first.
bool isPacket(const Json &value)
{
    return value.is_object() && value.size() == 2 && value.contains("body") && value["body"].is_string()
           && value.contains("signature") && value["signature"].is_string();
}

Reply page(const Json &sequence, const std::string &network, qint64 after)
{
    Json reply = Json::object();
    reply["network"] = network;
    reply["items"] = Json::array();
    reply["next_cursor"] = after;
    // The envelope with a cursor of the widest kind, so the cut never overshoots.
    std::size_t size = reply.dump().size() + 20;
    for (const Json &record : sequence) {
        const qint64 cursor = record["cursor"].get<qint64>();
        if (cursor <= after)
            continue;
        // The extra byte pays for the comma between array items.
        const std::size_t more = record.dump().size() + 1;
        if (reply["items"].size() >= kPageItems || size + more > kReplyBytes) {
            // A record no page can carry is never sent; the cursor of an
            // empty page then names it, as "after" would say the reader is
            // at the end.
            if (reply["items"].empty())
                reply["next_cursor"] = cursor;
            // Stopping rather than skipping keeps the cursor behind the unsent record. With
            // records 1 to 51 and after = 0, the page ends at cursor 50, and a request with after
            // = 50 gets record 51.
            break;
        }
        size += more;
        reply["items"].push_back(record);
        reply["next_cursor"] = cursor;
    }
    return Reply{200, reply};
}

} // namespace

Reply events(Json &state, const QString &method, const QString &fullPath, const QByteArray &body,
             const std::optional<QString> &bearer)
{
    const Json devices = state.value("devices_by_token", Json::object());
    if (!bearer || !devices.contains(bearer->toStdString()))
        return detail(401, "Сессия истекла");
    const std::string own = devices[bearer->toStdString()].value("network_id", std::string());
    Json memory = state.value("memory", Json::object());
    // A network without a log gets a null entry here, turned into an empty array below, in the
    // copy alone.
    Json &sequence = memory[own];
    if (!sequence.is_array())
        sequence = Json::array();

    if (method == QLatin1String("GET")) {
        const QUrlQuery query(QUrl(fullPath).query());
        const std::string network = query.queryItemValue(QStringLiteral("network"), QUrl::FullyDecoded).toStdString();
        bool number = false;
        const qint64 after = query.queryItemValue(QStringLiteral("after")).toLongLong(&number);
        // A missing, non-numeric or overflowing "after" leaves number false.
        if (!number || after < 0)
            return detail(422, "Некорректный запрос");
        if (network != own)
            return detail(403, "Нет доступа к памяти сети");
        return page(sequence, network, after);
    }
    if (method != QLatin1String("POST"))
        return detail(405, "Метод не поддерживается");
    Json packet;
    try {
        packet = quillon::parseStrictJson(std::string_view(body.constData(), std::size_t(body.size())), 1 << 20);
    } catch (const std::exception &) {
        return detail(400, "Некорректный запрос");
    }
    if (!isPacket(packet))
        return detail(422, "Некорректный пакет");
    Json echo = Json::object();
    // Repeating a POST is harmless: the same body and signature return the stored packet and use
    // no new cursor. The same body under another signature counts as a new packet.
    for (const Json &record : sequence) {
        if (record["packet"]["body"] == packet["body"] && record["packet"]["signature"] == packet["signature"]) {
            echo["packet"] = record["packet"];
            return Reply{200, echo};
        }
    }
    // Cursors start at 1, so after = 0 reads from the beginning. They must keep rising in array
    // order, because page() takes the last record it sent as the place to resume.
    const qint64 cursor = sequence.empty() ? 1 : sequence.back()["cursor"].get<qint64>() + 1;
    Json record = Json::object();
    record["cursor"] = cursor;
    record["packet"] = packet;
    sequence.push_back(record);
    // Without this the append would be lost with the local copy.
    state["memory"] = memory;
    echo["packet"] = packet;
    return Reply{200, echo};
}

} // namespace relay_memory
