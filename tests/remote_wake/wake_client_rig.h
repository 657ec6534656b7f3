#pragma once

// A signed-in console link ("dev-1" of "net-1") with its shared wake client
// over scripted resource actions: the target "host-1" (the peer of the
// resource rig, whose key signs its wake permission) and other hosts as
// the device list names them.

#include "../device_resources/resource_rig.h"
#include "await_task.h"
#include "wake_fixtures.h"

#include "remote_wake_client.h"
#include "remote_wake_requests.h"
#include "remote_wake_transport.h"

namespace zelvora::test {

inline quillon::Json hostEntry(const std::string &id, bool online, const char *kind = "host")
{
    quillon::Json device = quillon::Json::object();
    device["id"] = id;
    device["name"] = "ПК " + id;
    device["kind"] = kind;
    device["trusted"] = true;
    device["revoked"] = false;
    device["online"] = online;
    return device;
}

// Hands every action but one to the script; that one waits until released
// (or forever), so a time limit can pass.
struct StallingResources final : quillon::WakeResourceActions {
    std::shared_ptr<ScriptedWakeResources> script;
    QString stalled;
    int stalls = 0;
    // Stalled requests wait on this until release() ends them with a failure,
    // so no request is left suspended when the test ends.
    std::unique_ptr<QObject> gate = std::make_unique<QObject>();
    explicit StallingResources(std::shared_ptr<ScriptedWakeResources> s) : script(std::move(s)) {}
    void release()
    {
        gate.reset();
        QCoreApplication::processEvents();
    }
    QCoro::Task<quillon::Json> request(QString device, QString action, quillon::Json payload,
                                       std::optional<QString> commandId) override
    {
        if (action == stalled) {
            ++stalls;
            quillon::SignalWait waiting(gate.get(), &QObject::objectNameChanged);
            co_await waiting;
            throw quillon::UserError(QStringLiteral("Запрос прерван"));
        }
        QCoro::Task<quillon::Json> asking = script->request(device, action, payload, commandId);
        co_return co_await std::move(asking);
    }
    QCoro::Task<QString> powerPeerKey(QString device) override
    {
        QCoro::Task<QString> keying = script->powerPeerKey(device);
        co_return co_await std::move(keying);
    }
    QCoro::Task<bool> hasRequest(QString commandId, QString device) override
    {
        QCoro::Task<bool> looking = script->hasRequest(commandId, device);
        co_return co_await std::move(looking);
    }
};

// The failure of a task run to its end (none when it succeeded).
template <typename T>
std::exception_ptr captureFailure(QCoro::Task<T> task)
{
    Outcome<T> out;
    auto runner = capture(std::move(task), &out);
    QDeadlineTimer deadline(20'000);
    while (!out.done && !deadline.hasExpired())
        zelvora::test::waitForEvents(50);
    return out.done ? out.failure : std::make_exception_ptr(std::runtime_error("task did not finish"));
}

inline std::exception_ptr captureFailure(QCoro::Task<> task)
{
    Outcome<bool> out;
    auto runner = captureVoid(std::move(task), &out);
    QDeadlineTimer deadline(20'000);
    while (!out.done && !deadline.hasExpired())
        zelvora::test::waitForEvents(50);
    return out.done ? out.failure : std::make_exception_ptr(std::runtime_error("task did not finish"));
}

struct ClientRig {
    ResourceRig r;
    std::shared_ptr<ScriptedWakeResources> resources = std::make_shared<ScriptedWakeResources>(r.rig.clock);
    QPointer<quillon::RemoteWakeClient> client;
    quillon::Json interfaces = quillon::Json::parse(R"([{"name": "eth0", "mac": "aa:bb:cc:dd:ee:ff"}])");
    std::string configuration = std::string(64, 'c');
    quillon::Json devices = quillon::Json::array();

    ClientRig()
    {
        devices.push_back(hostEntry("host-1", false));
        resources->keys[QStringLiteral("host-1")] = QString::fromStdString(r.peer.publicKey());
        resources->keys[QStringLiteral("dev-1")] = QString::fromStdString(r.ownKey);
        setPermission();
    }

    // The relay's routes: the device list first, then the account.
    void serve()
    {
        quillon::Json routes = quillon::Json::array();
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, devices));
        for (const quillon::Json &entry : accountRoutes())
            routes.push_back(entry);
        quillon::Json permission = quillon::Json::object();
        permission["method"] = "GET";
        permission["pattern"] = "/api/wake-permission/.*";
        permission["action"] = "wake_permission";
        routes.push_back(permission);
        quillon::Json status = quillon::Json::object();
        status["method"] = "GET";
        status["pattern"] = "/api/wake-task-status/.*";
        status["action"] = "wake_task_status";
        routes.push_back(status);
        r.relay.setRoutes(routes);
        awaitTask(r.link->refresh());
    }

    quillon::Json signedPermission(bool enabled = true, qint64 generation = 1) const
    {
        PermissionTerms terms;
        terms.issued = r.now();
        terms.enabled = enabled;
        terms.generation = generation;
        terms.configuration = configuration;
        return trust_fixtures::signedRecord(r.peer.seed, permissionEnvelope(terms));
    }

    void setPermission(bool enabled = true)
    {
        quillon::Json state = quillon::Json::object();
        state["wake_permissions"]["host-1"] = signedPermission(enabled);
        r.relay.setState(state);
    }

    quillon::RemoteWakeClient &acquire(std::shared_ptr<quillon::WakeResourceActions> actions = nullptr)
    {
        serve();
        client = &quillon::RemoteWakeClient::acquire(*r.link);
        client->actions = actions ? actions : resources;
        quillon::Json fixed = interfaces;
        client->inspect = [fixed]() -> QCoro::Task<quillon::Json> {
            quillon::Json inspection = quillon::Json::object();
            inspection["interfaces"] = fixed;
            co_return inspection;
        };
        waitUntil([this] { return client->journalReady(); }, 10'000);
        return *client;
    }

    QString scope() const { return r.link->serverBase() + QStringLiteral("|net-1|dev-1"); }
    quillon::VaultWakeJournal journal() const { return quillon::VaultWakeJournal(r.link->deviceVault(), scope()); }
    std::optional<quillon::Json> record(const QString &id) const { return awaitTask(journal().read(id)); }

    // The replies of the target's inspection and offer.
    void scriptTarget(const quillon::Json &powerModes = quillon::Json())
    {
        quillon::Json inspection = quillon::Json::object();
        inspection["configuration"] = configuration;
        if (!powerModes.is_null())
            inspection["power_modes"] = powerModes;
        resources->replace(quillon::power_action::inspect, inspection);
        quillon::Json offer = quillon::Json::object();
        offer["configuration"] = configuration;
        offer["offer_proof"] = quillon::Json::parse(R"({"body": "b2ZmZXI=", "signature": "c2ln"})");
        resources->replace(quillon::power_action::offer, offer);
    }

    quillon::Json profile(const char *method, const std::string &id) const
    {
        quillon::Json entry = quillon::Json::object();
        entry["profile"] = id;
        entry["revision"] = std::string(64, 'b');
        entry["target"] = "host-1";
        entry["target_key"] = r.peer.publicKey();
        entry["method"] = method;
        entry["configuration"] = configuration;
        return entry;
    }

    // The binding of the automatic route for host-1 as the client makes it.
    QString automaticBinding(qint64 generation = 1) const
    {
        quillon::Json parts = quillon::Json::array();
        parts.push_back("host-1");
        parts.push_back(r.peer.publicKey());
        parts.push_back(generation);
        parts.push_back(configuration);
        parts.push_back(interfaces);
        parts.push_back("0.28.9+320");
        return quillon::wakeDigest(parts);
    }

    template <typename T>
    void drive(Outcome<T> &out, qint64 stepMs = 1'000) { r.drive(out, stepMs); }
};

} // namespace zelvora::test
