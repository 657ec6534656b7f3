#pragma once

#include "../network/link_rig.h"
#include "await_task.h"
#include "../device_vault/trust_fixtures.h"

#include "crypto.h"
#include "device_resources.h"
#include "go_json.h"
#include "network_power_trust.h"

#include <QDir>
#include <QFile>

namespace zelvora::test {

using trust_fixtures::KeyPair;

// A signed-in, trusted link ("dev-1" of "net-1") paired with one peer
// ("host-1"), whose key the test holds, on the relay stand-in.
struct ResourceRig {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link;
    KeyPair owner;
    KeyPair peer;
    std::string ownKey;

    explicit ResourceRig(bool console = true)
    {
        relay.setRoutes(accountRoutes());
        link = rig.link(relay.base(), console);
        // The test clock jumps in polling steps; the HTTP calls run on real time.
        link->setCallTimeouts(600'000, 600'000);
        awaitTask(link->adoptIdentity(signInResult()));
        ownKey = awaitTask(link->deviceVault().publicKey()).toStdString();
        pair("host-1");
    }

    qint64 now() const { return rig.clock.unixSeconds(); }

    void pair(const std::string &target)
    {
        trust_fixtures::GrantTerms terms;
        terms.subject = "dev-1";
        terms.subjectKey = ownKey;
        terms.target = target;
        terms.notBefore = now() - 10;
        terms.expires = now() + 3600;
        const quillon::Json grant = trust_fixtures::signedRecord(owner.seed, trust_fixtures::grantBody(terms));
        quillon::Json entry = trust_fixtures::responseBody("0123456789abcdef0123456789abcdef", terms, owner,
                                                           peer.publicKey(), grant);
        quillon::Json state = awaitTask(link->deviceVault().state());
        state["peer_grants"]["net-1|" + target] = entry;
        awaitTask(link->deviceVault().save(state));
    }

    quillon::LocalResourceStore store() const
    {
        return quillon::LocalResourceStore(rig.profile, QStringLiteral("net-1"), QStringLiteral("dev-1"));
    }
    QString outbox(const QString &id) const { return store().root() + QStringLiteral("/outbox/") + id + QStringLiteral(".json"); }
    quillon::Json journal(const QString &id) const { return quillon::Json::parse(readFile(outbox(id)).toStdString()); }

    // The relay routes of an online target that speaks the protocol.
    quillon::Json capabilityRoutes(bool online = true, int protocol = 1) const
    {
        quillon::Json routes = accountRoutes();
        quillon::Json caps = quillon::Json::object();
        caps["online"] = online;
        caps["protocol"] = protocol;
        caps["wake_transport"] = 0;
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/resource-capabilities/host-1"), 200, caps));
        return routes;
    }

    // The owner's power membership on the relay: this device, the paired
    // peer and the given devices.
    quillon::Json membershipRoute(const std::vector<std::pair<std::string, std::string>> &others) const
    {
        const auto member = [this](const std::string &device, const std::string &key) {
            quillon::Json m = quillon::Json::object();
            m["device"] = device;
            m["key"] = key;
            m["expires"] = now() + 3600;
            return m;
        };
        quillon::Json members = quillon::Json::array({member("dev-1", ownKey), member("host-1", peer.publicKey())});
        for (const auto &[device, key] : others)
            members.push_back(member(device, key));
        quillon::Json body = quillon::Json::object();
        body["version"] = 1;
        body["kind"] = "network-power-members";
        body["network"] = "net-1";
        body["revision"] = 1;
        body["issued"] = now() - 10;
        body["expires"] = now() + 3600;
        body["members"] = members;
        body["issuer"] = "host-1";
        quillon::Json packet = quillon::Json::object();
        packet["owner_key"] = owner.publicKey();
        packet["signed"] = trust_fixtures::signedRecord(owner.seed, body);
        return route(QStringLiteral("GET"),
                     QStringLiteral("/api/power-membership/")
                         + quillon::NetworkPowerTrust::rootID(QString::fromStdString(owner.publicKey())),
                     200, packet);
    }

    // The answer the peer signs for the journalled request.
    quillon::Json answerFor(const QString &id, const std::string &state, const quillon::Json &result,
                            const std::string &error = "", const std::string &digest = "") const
    {
        const quillon::Json packet = journal(id)["packet"];
        const quillon::Json intent = quillon::Json::parse(packet["intent"].get<std::string>());
        quillon::Json answer = quillon::Json::object();
        answer["version"] = 1;
        answer["kind"] = "resource-result";
        answer["network"] = "net-1";
        answer["sender"] = intent["target"];
        answer["target"] = intent["sender"];
        answer["id"] = intent["id"];
        answer["request_sha256"] = digest.empty() ? quillon::DeviceResources::requestDigest(
                                                        intent, packet["security"].get<std::string>())
                                                        .toStdString()
                                                  : digest;
        answer["state"] = state;
        answer["result"] = result;
        answer["error"] = error;
        answer["issued"] = now();
        return trust_fixtures::signedRecord(peer.seed, answer);
    }

    quillon::Json jobReply(const std::string &state, const quillon::Json &signedAnswer) const
    {
        quillon::Json detail = quillon::Json::object();
        detail["signed_resource_result"] = signedAnswer;
        quillon::Json reply = quillon::Json::object();
        reply["state"] = state;
        reply["detail"] = detail.dump();
        return reply;
    }

    // Runs the task while the test clock moves on in polling steps.
    template <typename T>
    void drive(Outcome<T> &out, qint64 stepMs = 700)
    {
        // Time moves on once the last step's poll has reached the relay (or
        // after a pause), so a request still on its way on a busy machine
        // never meets its time-out on the test clock. The wall-clock bound
        // only ends a flow that hangs: the 85 s poll deadline takes about 120
        // steps, each a loopback round trip, which an instrumented build on a
        // busy machine stretches past a minute.
        QDeadlineTimer deadline(240'000);
        while (!out.done && !deadline.hasExpired()) {
            const std::size_t before = relay.log().size();
            QDeadlineTimer pause(250);
            while (!out.done && relay.log().size() == before && !pause.hasExpired())
                zelvora::test::waitForEvents(20);
            if (!out.done)
                rig.clock.advance(stepMs);
        }
    }
};

// Gives `from` a grant for `to`, signed by the owner, with `to`'s key, as
// the owner's pairing leaves it in `from`'s vault.
inline void pairPeer(quillon::NetworkLink &from, const std::string &fromId, const std::string &fromKey,
                     const std::string &toId, const std::string &toKey, const KeyPair &owner, qint64 now)
{
    trust_fixtures::GrantTerms terms;
    terms.subject = fromId;
    terms.subjectKey = fromKey;
    terms.target = toId;
    terms.notBefore = now - 10;
    terms.expires = now + 3600;
    const quillon::Json grant = trust_fixtures::signedRecord(owner.seed, trust_fixtures::grantBody(terms));
    quillon::Json state = awaitTask(from.deviceVault().state());
    state["peer_grants"]["net-1|" + toId] =
        trust_fixtures::responseBody("0123456789abcdef0123456789abcdef", terms, owner, toKey, grant);
    awaitTask(from.deviceVault().save(state));
}

// The relay's "/api/me" answer and the sign-in result of a trusted device
// of the owner's one network, as the two-profile tests sign in their devices.
inline quillon::Json profileAccount(const char *id)
{
    quillon::Json me = quillon::Json::object();
    me["id"] = id;
    me["network_id"] = "net-1";
    me["username"] = "owner";
    me["trusted"] = true;
    return me;
}

inline quillon::Json profileIdentity(const char *token, const char *id)
{
    quillon::Json device = quillon::Json::object();
    device["id"] = id;
    device["trusted"] = true;
    quillon::Json result = quillon::Json::object();
    result["token"] = token;
    result["device"] = device;
    result["network_id"] = "net-1";
    result["username"] = "owner";
    return result;
}

inline QString outcomeText(const std::exception_ptr &failure)
{
    return failure ? failureText(failure) : QString();
}

inline bool outcomeUncertain(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const quillon::ResourceActionFailure &e) {
        return e.uncertain();
    } catch (...) {
    }
    return false;
}

} // namespace zelvora::test
