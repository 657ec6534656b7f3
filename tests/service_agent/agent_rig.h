/*
 * Sets up what a test needs to send assistant calls to ServiceAgentAdapter and steer the owner's
 * side of them. The constructor first creates the device key, gives its seed to the owner runtime,
 * and then builds the transport, signer, store and API on top of each other. Tests add accounts
 * with account(), alter stored records with edit(), and send a call made by agentCall() through
 * run(). During a call duringAdmission can change state at a chosen moment, and asked() afterwards
 * tells which admissions were signed for.
 */
#pragma once

// One owner scope with the owner runtime stand-in signing admissions, the
// connection store over the vault's store, the provider stand-ins on their
// real names, and a fresh admission and adapter for every call.

#include "../service_api/api_rig.h"
#include "owner_runtime_stand_in.h"

#include "quillon/device_vault.h"
#include "quillon/local_owner_signer.h"
#include "quillon/owner_transport.h"
#include "quillon/service_connections/agent.h"
#include "quillon/service_connections/native_admission.h"

namespace agentrig {

using quillon::Json;

// Its network-1 and device-1 are repeated in run() when the admission is built; change them
// together.
inline const QString kScope = QStringLiteral("owner|http://127.0.0.1:1|network-1|device-1");
// The browser tests look for this value in stored drafts to see which are tied to the task.
inline const QString kTaskBinding = QString(64, QLatin1Char('d'));

// Members are destroyed in reverse order, so the API goes before the store it refers to, and the
// home folder goes last. Several callbacks hold this, so a rig must stay at its address.
struct AgentRig {
    zelvora::test::TempHome home;
    zelvora::test::OwnerRuntimeStandIn owner{home.path()};
    quillon::TestClock clock;
    quillon::DeviceVault vault{home.file(QStringLiteral("data/studio")), QStringLiteral("http://127.0.0.1:1"),
                               std::make_shared<quillon::MemoryDeviceStore>()};
    // Read through callbacks whenever the scope is needed, so a change made after construction is
    // seen as well.
    std::optional<QString> scope = kScope;
    std::shared_ptr<quillon::ProcessOwnerTransport> transport;
    std::unique_ptr<quillon::LocalOwnerPeerSigner> signer;
    std::unique_ptr<quillon::ConnectionStore> store;
    std::unique_ptr<quillon::ConnectedServicesApi> api;
    // Runs at each wait for the owner, counted from 1: an admission waits
    // before and after the owner signs.
    std::function<void(int)> duringAdmission = [](int) {};
    // Runs on over the rig's whole life and is not reset per call. After a first call with two
    // admissions it stands at 4, and the next call begins with wait 5.
    int admissions = 0;

    AgentRig()
    {
        QDir().mkpath(vault.profileFolder());
        zelvora::test::awaitTask(vault.publicKey());
        // The seed is read after publicKey() and dereferenced at once, so its record must exist by
        // then.
        const QByteArray seed = *zelvora::test::awaitTask(vault.seedRecord());
        // The runtime gets the vault's own seed, so that both sides work from the same key.
        owner.setScenario(Json{{"desktop", Json{{"seed", quillon::toBase64(seed).toStdString()}}}});
        QDir().mkpath(owner.profile());
        transport = zelvora::test::awaitTask(quillon::ProcessOwnerTransport::open(
            owner.program(), owner.digest(), owner.profile(), std::nullopt, quillon::systemClock()));
        signer = std::make_unique<quillon::LocalOwnerPeerSigner>(vault, [this] { return scope; }, transport, kScope);
        store = std::make_unique<quillon::ConnectionStore>(vault.store(), kScope, [this] { return scope; }, clock);
        api = std::make_unique<quillon::ConnectedServicesApi>(*store, zelvora::test::apiRegistrations(),
                                                              quillon::ServiceHttp(clock),
                                                              quillon::ServiceMailTransport(), clock);
    }

    QString browserFolder() const { return home.file(QStringLiteral("data/browser")); }

    // A connected account the assistant may use with the given capabilities.
    QString account(quillon::ServiceProvider provider, const QStringList &capabilities, const QString &identity = QStringLiteral("acct-1"))
    {
        // The access token is good for one hour (3,600,000 ms) on the rig's clock.
        const QString id = zelvora::test::awaitTask(store->retain(
            provider, identity, QStringLiteral("Почта ") + identity, identity + QStringLiteral("@example.com"),
            QStringLiteral("at-1"), QStringLiteral("rt-1"), clock.wallMillis() + 3'600'000, capabilities));
        // Connecting an account does not yet open it to the assistant; this is a separate step.
        zelvora::test::awaitTask(store->setAssistantAllowed(id, true));
        return id;
    }

    // Changes the stored account record in place.
    void edit(const QString &id, const std::function<void(Json &)> &change)
    {
        quillon::ConnectionStore::Change transform = [id, change](Json &record) -> QCoro::Task<Json> {
            // The id must come from account(): indexing with an unknown key would add a null
            // entry.
            change(record["accounts"][id.toStdString()]);
            co_return Json();
        };
        zelvora::test::awaitTask(store->transaction(std::move(transform)));
    }

    // The reply of one call through a fresh admission and adapter.
    QCoro::Task<Json> run(quillon::ServiceAgentCall call)
    {
        quillon::ServiceNativeAdmission admission(
            *signer, vault, kScope, QStringLiteral("network-1"), QStringLiteral("device-1"), kTaskBinding,
            [this] { return scope; },
            [this]() -> QCoro::Task<> {
                // Counts up first, so the first wait is reported as 1.
                duringAdmission(++admissions);
                co_return;
            },
            clock);
        // The adapter works on the admission, which is therefore declared earlier and closed only
        // once the reply is there.
        quillon::ServiceAgentAdapter adapter(*store, *api, admission, browserFolder(), clock);
        Json reply = co_await adapter.call(std::move(call));
        admission.close();
        co_return reply;
    }

    // The envelopes the owner runtime was asked to sign.
    std::vector<Json> asked() const
    {
        std::vector<Json> envelopes;
        for (const QString &line : owner.lines()) {
            // Parsing without exceptions turns a malformed line into a value that is not an
            // object, and the next check skips it.
            const Json request = Json::parse(line.toStdString(), nullptr, false);
            if (request.is_object() && request.value("op", "") == "desktop.prepare")
                envelopes.push_back(request["desktop"]);
        }
        return envelopes;
    }
};

// The default id makes two plain calls share request-0001; pass another where they must count as
// separate requests.
inline quillon::ServiceAgentCall agentCall(const QString &operation, const QString &account, const Json &args,
                                           const QString &requestId = QStringLiteral("request-0001"))
{
    return quillon::ServiceAgentCall(account, args, operation, requestId, [](const Json &payload) { return payload; });
}

} // namespace agentrig
