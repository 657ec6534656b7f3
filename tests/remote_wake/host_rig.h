/*
 * Sets up the surroundings of a wake host and makes the signed inputs that tests feed to it. The
 * constructor prepares the relay, the pairings, the network adapter and the settings, and only
 * then fetches the host and replaces its packet sender and pauses. After that, intent supplies a
 * command with its signed record, offerProof and permission supply the target's signed statements,
 * and the payload helpers join them into arguments; configure runs that whole chain for one
 * requester. The times in these records are offsets from now(), so they follow the rig's clock.
 */
#pragma once

// One desktop ("dev-1" of "net-1") with its real wake host over a fake
// machine: a console "con-1" and a target "tgt-1" paired with their own
// keys, a second requester "host-1", and the relay stand-in that keeps
// published permissions. The host's Wake-on-LAN packets are recorded.

#include "../device_resources/resource_rig.h"
#include "wake_fixtures.h"
#include "wake_machine.h"

#include "device_resources.h"
#include "remote_wake_host.h"
#include "remote_wake_power.h"
#include "workspace.h"

namespace zelvora::test {

struct SentPacket {
    QString from;
    QString to;
    quint16 port;
    QByteArray datagram;
};

// Pairs a device by writing the finished entry straight into the vault state, without a pairing
// exchange. The owner signs the grant, and the entry is filed under a key such as "net-1|con-1",
// so pairing the same device again replaces its entry.
inline void pairDevice(ResourceRig &rig, const std::string &device, const KeyPair &key)
{
    trust_fixtures::GrantTerms terms;
    terms.subject = "dev-1";
    terms.subjectKey = rig.ownKey;
    terms.target = device;
    // The grant starts 10 s in the past, so it is already valid at now(), and runs for 30 days of
    // 86,400 s.
    terms.notBefore = rig.now() - 10;
    terms.expires = rig.now() + 30 * 86'400;
    const Json grant = trust_fixtures::signedRecord(rig.owner.seed, trust_fixtures::grantBody(terms));
    Json entry = trust_fixtures::responseBody("0123456789abcdef0123456789abcdef", terms, rig.owner, key.publicKey(), grant);
    // The state is read, extended and saved whole, which keeps the grants stored by earlier calls.
    Json state = awaitTask(rig.link->deviceVault().state());
    state["peer_grants"]["net-1|" + device] = entry;
    awaitTask(rig.link->deviceVault().save(state));
}

struct HostRig {
    WakeMachine machine;
    ResourceRig res{false};
    KeyPair console;
    KeyPair target;
    // Borrowed from the device's resources, not owned by the rig; it is null until the constructor
    // has done its setup.
    quillon::RemoteWakeHost *host = nullptr;
    std::vector<SentPacket> packets;
    int commandNumber = 0;

    HostRig()
    {
        Json routes = accountRoutes();
        routes.push_back(actionRoute("/api/wake-permission", "wake_permission_post"));
        res.relay.setRoutes(routes);
        Json state = Json::object();
        state["devices_by_token"]["token-0123456789abcdef"]["id"] = "dev-1";
        res.relay.setState(state);
        pairDevice(res, "con-1", console);
        pairDevice(res, "tgt-1", target);
        Json addresses = Json::array();
        addresses.push_back(Json::array({"192.168.1.20", 24}));
        machine.adapter(QStringLiteral("eth0"), QStringLiteral("0000:00:1f.6"), QStringLiteral("AA:BB:CC:00:00:20"),
                        addresses, "pumbg", "g");
        machine.save();
        settings(true, true);
        host = &quillon::DeviceResources(*res.link).wakeHost();
        // The lambda keeps this, so the rig must stay where it was built. Returning the full byte
        // count tells the host that the whole datagram went out.
        host->datagramSender = [this](const QString &from, const QString &to, quint16 port, const QByteArray &bytes) {
            packets.push_back(SentPacket{from, to, port, bytes});
            return qint64(bytes.size());
        };
        // Both pauses are cut to 1 ms so that the tests don't wait out the real ones.
        host->transition().evidencePauseMs = 1;
        host->inspectionPauseMs = 1;
    }

    qint64 now() const { return res.now(); }
    quillon::BrennikController &controller() { return res.rig.controller; }

    void settings(bool mediator, bool wake, bool shutdown = false)
    {
        // Each call writes all of these keys, so a call that leaves out shutdown sets both power
        // flags back to false. The two flags can't be set apart from each other here.
        Json s = Json::object();
        s["voice_messages"] = false;
        s["roots"] = Json::array();
        s["wake_mediator"] = mediator;
        s["wake_enabled"] = wake;
        s["wake_diagnostics"] = true;
        s["power_network_enabled"] = shutdown;
        s["power_shutdown_enabled"] = shutdown;
        res.store().save(s);
    }

    const KeyPair &keyOf(const std::string &device) const
    {
        if (device == "con-1")
            return console;
        if (device == "tgt-1")
            return target;
        // Any other name gets the peer key, "host-1" as well as a misspelt id, so a wrong name
        // isn't reported here.
        return res.peer;
    }

    // A desktop-command intent from the device to this host, with its signed record.
    std::pair<Json, Json> intent(const std::string &sender, const char *action, std::optional<QString> id = std::nullopt)
    {
        Json i = Json::object();
        i["version"] = 1;
        i["kind"] = "desktop-command";
        i["network"] = "net-1";
        i["sender"] = sender;
        i["target"] = "dev-1";
        // Without an id the counter makes a fresh one, "command-1-0123456789" and so on; pass an
        // id to send the same command twice.
        i["id"] = id ? id->toStdString() : "command-" + std::to_string(++commandNumber) + "-0123456789";
        i["action"] = action;
        i["value"] = "{}";
        // Issued 2 s ago and valid for another 40 s, so a test that moves the clock further than
        // that holds an expired command.
        i["issued"] = now() - 2;
        i["expires"] = now() + 40;
        // Signed last, since fields changed after this point would no longer match the signature.
        const Json signedIntent = trust_fixtures::signedRecord(keyOf(sender).seed, i);
        return {i, signedIntent};
    }

    // The target's signed answer to "power.offer" for the requester.
    Json offerProof(const std::string &requester, const std::string &requesterKey, Json interfaces,
                    qint64 issuedShift = 0, qint64 expiresShift = 60, const KeyPair *signer = nullptr)
    {
        // The offer travels as the result inside a signed resource-result, and the requester is
        // named in both layers. By default it expires in 60 s; a negative expiresShift gives one
        // that has run out, issuedShift moves only the outer issue time, and signer replaces the
        // target's key with another.
        Json offer = Json::object();
        offer["protocol"] = 1;
        offer["kind"] = "wake-offer";
        offer["network"] = "net-1";
        offer["target"] = "tgt-1";
        offer["requester"] = requester;
        offer["requester_key"] = requesterKey;
        offer["configuration"] = std::string(64, 'c');
        offer["expires"] = now() + expiresShift;
        offer["interfaces"] = interfaces;
        offer["power_modes"] = Json::array({"sleep"});
        offer["cold_boot_ready"] = false;
        Json body = Json::object();
        body["version"] = 1;
        body["kind"] = "resource-result";
        body["network"] = "net-1";
        body["sender"] = "tgt-1";
        body["target"] = requester;
        body["id"] = "offer-0123456789abcdef";
        body["request_sha256"] = std::string(64, 'e');
        body["state"] = "completed";
        body["result"] = offer;
        body["error"] = "";
        body["issued"] = now() + issuedShift;
        return trust_fixtures::signedRecord((signer ? *signer : target).seed, body);
    }

    static Json targetInterfaces(int count = 1)
    {
        Json list = Json::array();
        for (int i = 0; i < count; ++i) {
            Json entry = Json::object();
            entry["address"] = "192.168.1." + std::to_string(30 + i);
            entry["mask"] = "255.255.255.0";
            entry["mac"] = "AA:BB:CC:00:01:30";
            list.push_back(entry);
        }
        return list;
    }

    Json permission(qint64 generation = 1, bool enabled = true)
    {
        PermissionTerms terms;
        terms.target = "tgt-1";
        terms.issued = now();
        terms.generation = generation;
        terms.enabled = enabled;
        // The target signs its own permission; the owner's key isn't used here.
        return trust_fixtures::signedRecord(target.seed, permissionEnvelope(terms));
    }

    Json configurePayload(const std::string &requester, const std::string &requesterKey)
    {
        Json payload = Json::object();
        payload["offer"] = offerProof(requester, requesterKey, targetInterfaces());
        payload["policy"] = permission();
        return payload;
    }

    Json configure(const std::string &requester)
    {
        // The same requester is used for the command, the offer and the key, so the parts agree
        // with one another.
        const auto [i, s] = intent(requester, "power.configure");
        return awaitTask(host->configure(configurePayload(requester, keyOf(requester).publicKey()), i, s));
    }

    Json reservePayload(const Json &profile, const QString &signalId, const Json &policy)
    {
        // The policy is a separate argument, so a test can reserve with another permission than
        // the configured one, such as permission(2) or permission(1, false).
        Json payload = Json::object();
        payload["profile"] = profile["profile"];
        payload["revision"] = profile["revision"];
        payload["signal_id"] = signalId.toStdString();
        payload["policy"] = policy;
        return payload;
    }

    Json signalPayload(const Json &profile)
    {
        Json payload = Json::object();
        payload["profile"] = profile["profile"];
        payload["revision"] = profile["revision"];
        return payload;
    }
};

} // namespace zelvora::test
