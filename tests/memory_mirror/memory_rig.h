#pragma once

// The memory objects over the owner runtime stand-in (tests/peers/owner_runtime)
// and the relay stand-in's memory store.

#include "../network/link_rig.h"
#include "owner_runtime_stand_in.h"

#include "crypto.h"
#include "encrypted_memory_mirror.h"
#include "local_owner_signer.h"
#include "memory_runtime_link.h"
#include "owner_transport.h"

#include <QDir>

namespace zelvora::test {

// The owner process's channel as the signer offers it, without the account
// check the signer adds over it.
class TransportChannel final : public quillon::NativeOwnerChannel {
public:
    explicit TransportChannel(std::shared_ptr<quillon::ProcessOwnerTransport> transport)
        : _transport(std::move(transport))
    {
    }
    QCoro::Task<quillon::Json> sessionCall(quillon::Json request) override
    {
        const std::shared_ptr<quillon::ProcessOwnerTransport> transport = _transport;
        co_return co_await transport->call(std::move(request));
    }
    const std::shared_ptr<quillon::ProcessOwnerTransport> &transport() const { return _transport; }

private:
    std::shared_ptr<quillon::ProcessOwnerTransport> _transport;
};

// The agent the stand-in gives a network's memory.
inline std::string standInAgent(const std::string &network = "net-1")
{
    return "agent-" + quillon::resourceHash(QByteArray::fromStdString(network)).left(24).toStdString();
}

// A packet as the stand-in signs it: the event its "memory.append" makes of
// this author, event id, conversation and payload.
inline quillon::Json eventPacket(const std::string &author, const std::string &eventId, const quillon::Json &payload,
                                 const std::string &conversation = "conv-1", const std::string &network = "net-1",
                                 const std::string &agent = {})
{
    quillon::Json header = quillon::Json::object();
    header["network"] = network;
    header["agent"] = agent.empty() ? standInAgent(network) : agent;
    header["author"] = author;
    header["event_id"] = eventId;
    header["conversation"] = conversation;
    quillon::Json event = quillon::Json::object();
    event["header"] = header;
    event["payload"] = payload;
    quillon::Json packet = quillon::Json::object();
    packet["body"] = quillon::toBase64(QByteArray::fromStdString(event.dump())).toStdString();
    packet["signature"] =
        "standin-" + quillon::resourceHash(QByteArray::fromStdString(packet["body"].get<std::string>())).toStdString();
    return packet;
}

inline quillon::Json memoryPacket(const std::string &author, const std::string &eventId,
                                  const std::string &network = "net-1", const std::string &agent = {})
{
    return eventPacket(author, eventId, quillon::Json{{"kind", "fact"}, {"text", "событие " + eventId}}, "conv-1",
                       network, agent);
}

// The longest run of "x" whose packet (made by packetOf from that text) still
// travels between the devices of net-1; one more "x" and it does not.
inline std::size_t longestTravellingText(const std::function<quillon::Json(const std::string &)> &packetOf)
{
    const auto travels = [&](std::size_t length) {
        return quillon::memoryRecordTravels(packetOf(std::string(length, 'x')), QStringLiteral("net-1"));
    };
    std::size_t fits = 0;
    std::size_t fails = std::size_t(quillon::kMemoryPacketMaxChars);
    while (fails - fits > 1) {
        const std::size_t middle = fits + (fails - fits) / 2;
        (travels(middle) ? fits : fails) = middle;
    }
    return fits;
}

// The largest packet of that event the stand-in can sign within maxChars
// characters: its payload text is padded until one more character would take
// it over.
inline quillon::Json paddedMemoryPacket(const std::string &author, const std::string &eventId, qint64 maxChars)
{
    const auto sized = [&](std::size_t pad) {
        quillon::Json packet = memoryPacket(author, eventId);
        const std::string body = packet["body"].get<std::string>();
        quillon::Json event = quillon::Json::parse(quillon::fromBase64(QByteArray::fromStdString(body)).toStdString());
        event["payload"]["text"] = event["payload"]["text"].get<std::string>() + std::string(pad, 'x');
        packet["body"] = quillon::toBase64(QByteArray::fromStdString(event.dump())).toStdString();
        packet["signature"] =
            "standin-" + quillon::resourceHash(QByteArray::fromStdString(packet["body"].get<std::string>())).toStdString();
        return packet;
    };
    const auto length = [](const quillon::Json &packet) { return qint64(packet.dump().size()); };
    // Three bytes of text are four characters of the Base64 body.
    std::size_t pad = std::size_t(maxChars - length(sized(0))) / 4 * 3 + 3;
    while (length(sized(pad)) > maxChars)
        --pad;
    return sized(pad);
}

// A packet as large as the cap allows in characters whose text is Cyrillic,
// so its bytes are more than any page may carry.
inline quillon::Json oversizedMemoryPacket(const std::string &author, const std::string &eventId)
{
    quillon::Json packet = memoryPacket(author, eventId);
    const std::size_t room = std::size_t(quillon::kMemoryPacketMaxChars) - packet.dump().size()
                             + packet["signature"].get<std::string>().size();
    packet["signature"] = QString(qsizetype(room), QChar(0x0436)).toStdString();
    return packet;
}

inline quillon::Json memoryRoute(const char *method)
{
    quillon::Json r = quillon::Json::object();
    r["method"] = method;
    r["path"] = "/api/memory/v1/events";
    r["action"] = "memory_events";
    return r;
}

inline const char kMemoryToken[] = "token-memory-0123456789abcdef";

// An owner runtime for "dev-1" of "net-1" and the relay's memory store, with
// a mirror and a runtime link made over them on the test clock.
struct MemoryRig {
    TempHome home;
    quillon::TestClock clock;
    RelayStandIn relay;
    OwnerRuntimeStandIn owner{home.file(QStringLiteral("owner"))};
    std::shared_ptr<TransportChannel> channel;
    std::optional<quillon::MemoryMirrorSession> mirrorSession;
    std::optional<quillon::MemoryRuntimeSession> runtimeSession;
    bool mayRun = true;
    int mirrorChanges = 0;
    int runtimeChanges = 0;
    std::shared_ptr<quillon::EncryptedMemoryMirror> mirror;
    std::shared_ptr<quillon::MemoryRuntimeLink> runtime;

    explicit MemoryRig(const quillon::Json &scenario = quillon::Json::object())
    {
        quillon::Json state = quillon::Json::object();
        state["devices_by_token"][kMemoryToken] = meReply();
        relay.setState(state);
        relay.setRoutes(quillon::Json::array({memoryRoute("GET"), memoryRoute("POST")}));
        setScenario(scenario);
        QDir().mkpath(owner.profile());
        mirrorSession = quillon::MemoryMirrorSession{relay.base().toString() + QStringLiteral("|net-1|dev-1"),
                                                     QStringLiteral("net-1"), QStringLiteral("dev-1"),
                                                     QString::fromLatin1(kMemoryToken), relay.base()};
        runtimeSession = quillon::MemoryRuntimeSession{relay.base().toString(), QStringLiteral("net-1"),
                                                       QStringLiteral("dev-1"), QString::fromLatin1(kMemoryToken)};
    }
    ~MemoryRig()
    {
        if (mirror)
            mirror->close();
        if (channel)
            awaitTask(channel->transport()->close());
    }

    // The scenario with this device's status under it; read when the owner
    // process starts.
    void setScenario(quillon::Json scenario) const
    {
        quillon::Json status = quillon::Json::object();
        status["device"] = "dev-1";
        status["networks"] = quillon::Json::array({"net-1"});
        const quillon::Json overrides = scenario.value("status", quillon::Json::object());
        for (const auto &[key, value] : overrides.items())
            status[key] = value;
        scenario["status"] = status;
        owner.setScenario(scenario);
    }

    void start()
    {
        channel = std::make_shared<TransportChannel>(awaitTask(quillon::ProcessOwnerTransport::open(
            owner.program(), owner.digest(), owner.profile(), std::nullopt, clock)));
        mirror = std::make_shared<quillon::EncryptedMemoryMirror>(
            channel, [this] { return mirrorSession; }, [this] { return mayRun; }, [this] { ++mirrorChanges; }, clock);
        runtime = std::make_shared<quillon::MemoryRuntimeLink>(
            channel, [this] { return runtimeSession; }, [this] { ++runtimeChanges; }, clock);
    }

    // A new owner process on the same profile, for a test to look into the
    // runtime after the transport ended on a refused request.
    void reopenOwner()
    {
        channel = std::make_shared<TransportChannel>(awaitTask(quillon::ProcessOwnerTransport::open(
            owner.program(), owner.digest(), owner.profile(), std::nullopt, clock)));
    }

    quillon::Json call(quillon::Json request) { return awaitTask(channel->sessionCall(std::move(request))); }
    void append(const std::string &eventId)
    {
        quillon::Json request = quillon::Json::object();
        request["op"] = "memory.append";
        request["network"] = "net-1";
        request["conversation"] = "conv-1";
        request["event_id"] = eventId;
        request["memory_payload"] = quillon::Json{{"kind", "fact"}, {"text", "заметка " + eventId}};
        QVERIFY(call(request).value("allowed", false));
    }
    // An event of this text written by this device's runtime.
    void appendText(const std::string &eventId, const std::string &text)
    {
        quillon::Json request = quillon::Json::object();
        request["op"] = "memory.append";
        request["network"] = "net-1";
        request["conversation"] = "conv-1";
        request["event_id"] = eventId;
        request["memory_payload"] = quillon::Json{{"kind", "fact"}, {"text", text}};
        QVERIFY(call(request).value("allowed", false));
    }
    void apply(const quillon::Json &packet)
    {
        quillon::Json request = quillon::Json::object();
        request["op"] = "memory.apply";
        request["network"] = "net-1";
        request["signed"] = packet;
        QVERIFY(call(request).value("allowed", false));
    }
    // The relay's stored sequence of net-1.
    quillon::Json stored() { return relay.state().value("memory", quillon::Json::object()).value("net-1", quillon::Json::array()); }
    int count(const QString &op) const { return int(owner.ops().count(op)); }
    QStringList requests(const QString &prefix)
    {
        QStringList found;
        for (const QString &request : relay.requests())
            if (request.startsWith(prefix))
                found << request;
        return found;
    }
    // The owner requests of one op, parsed, in order.
    std::vector<quillon::Json> requestsOf(const QString &op) const
    {
        std::vector<quillon::Json> found;
        for (const QString &line : owner.lines()) {
            const quillon::Json request = quillon::Json::parse(line.toStdString(), nullptr, false);
            if (request.is_object() && request.value("op", quillon::Json()) == op.toStdString())
                found.push_back(request);
        }
        return found;
    }
};

// The event ids the runtime holds, in its log's order.
inline QStringList heldEventIds(MemoryRig &rig)
{
    QStringList ids;
    for (qint64 offset = 0;;) {
        quillon::Json request = quillon::Json::object();
        request["op"] = "memory.read";
        request["network"] = "net-1";
        request["offset"] = offset;
        const quillon::Json page = rig.call(request);
        for (const quillon::Json &item : page.value("items", quillon::Json::array()))
            ids << QString::fromStdString(item["header"].value("event_id", std::string()));
        offset = page.value("next_offset", offset);
        if (page.value("done", true))
            return ids;
    }
}

} // namespace zelvora::test
