#pragma once

#include "../network/link_rig.h"
#include "../device_vault/trust_fixtures.h"

#include "crypto.h"
#include "go_json.h"
#include "peer_signer.h"

#include <QDir>

namespace zelvora::test {

// The owner's main device: its own profile and vault, whose key is both the
// owner key and the host's device key. It issues pairing links and answers
// the console's request through the relay.
inline QString hostFolder(const TempHome &home)
{
    const QString folder = home.path() + QStringLiteral("/host");
    QDir().mkpath(folder);
    return folder;
}

struct MainDevice {
    using Json = quillon::Json;
    TempHome home;
    std::shared_ptr<quillon::MemoryDeviceStore> store = std::make_shared<quillon::MemoryDeviceStore>();
    quillon::DeviceVault vault;
    QByteArray secret = quillon::secureRandom(32);
    std::string invitation = quillon::toHex(quillon::secureRandom(16)).toStdString();
    std::string key;
    // The host the links pair with.
    std::string target = "host-1";

    explicit MainDevice(const QString &base) : vault(hostFolder(home), base, store)
    {
        key = awaitTask(vault.publicKey()).toStdString();
    }

    QString issueLink(qint64 now)
    {
        Json offer = Json::object();
        offer["version"] = 1;
        offer["id"] = invitation;
        offer["secret"] = quillon::toBase64(secret).toStdString();
        offer["network"] = "net-1";
        offer["target"] = target;
        offer["owner_key"] = key;
        offer["device_key"] = key;
        offer["expires"] = now + 600;
        Json state = awaitTask(vault.state());
        state["issued_pairing"] = invitation;
        awaitTask(vault.save(state));
        return trust_fixtures::linkOf(offer);
    }

    // Checks the console's request and gives the relay the signed response.
    bool confirm(RelayStandIn &relay, qint64 now)
    {
        Json pairings = relay.state().value("pairings", Json::object());
        if (!pairings.contains(invitation))
            return false;
        const Json packet = pairings[invitation]["packet"];
        const QString body = QString::fromStdString(packet["body"].get<std::string>());
        const QByteArray mac = quillon::hmacSha256(secret, body.toUtf8());
        if (!quillon::constantTimeEquals(mac, quillon::fromBase64(QByteArray::fromStdString(packet["mac"].get<std::string>()))))
            return false;
        const Json request = quillon::decodeRecordBody(packet["body"]);
        if (request["invitation"] != invitation || request["target"] != target)
            return false;
        trust_fixtures::GrantTerms terms;
        terms.subject = request["peer"].get<std::string>();
        terms.subjectKey = request["public_key"].get<std::string>();
        terms.target = target;
        terms.notBefore = now - 10;
        terms.expires = now + 86'400;
        const Json grant = awaitTask(vault.sign(trust_fixtures::grantBody(terms)));
        Json response = Json::object();
        response["version"] = 1;
        response["kind"] = "pair-response";
        response["invitation"] = invitation;
        response["network"] = "net-1";
        response["target"] = target;
        response["peer"] = terms.subject;
        response["public_key"] = terms.subjectKey;
        response["owner_key"] = key;
        response["device_key"] = key;
        response["grant"] = grant;
        const QString responseBody = quillon::toBase64(QByteArray::fromStdString(quillon::goJson(response)));
        pairings[invitation]["response"] = quillon::PeerSigner::_mac(quillon::toBase64(secret), responseBody);
        Json members = Json::object();
        members["pairings"] = pairings;
        relay.setState(members);
        Json state = awaitTask(vault.state());
        state.erase("issued_pairing");
        awaitTask(vault.save(state));
        return true;
    }
};

} // namespace zelvora::test
