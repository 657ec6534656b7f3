#pragma once

// The computer "host-1" of "net-1" as a console's services commands meet
// it: its link bound to its own owner runtime stand-in, the browser host
// stand-in in its data folder, pairings with the test's consoles and the
// remote service grants record written straight into its vault store.

#include "owner_console.h"

#include "../device_resources/resource_rig.h"
#include "../memory_mirror/memory_device.h"

#include "browser_host_stand_in.h"

#include "marlevet.h"
#include "service_connections/browser_services.h"
#include "service_connections/remote_owner.h"

#include <QTest>

#include <chrono>

namespace remote_owner_test {

using namespace zelvora::test;
using namespace std::chrono_literals;

// The relay's account table and the identity the link adopts both use this token, so they have to
// agree on it.
inline const char kHostToken[] = "token-host-0123456789abcdef";

inline Json actionRouteOf(const char *method, const char *pathOrPattern, const char *action, bool pattern)
{
    Json r = Json::object();
    r["method"] = method;
    r[pattern ? "pattern" : "path"] = pathOrPattern;
    r["action"] = action;
    return r;
}

// The account, memory and resource-action routes of two devices.
inline Json hostRoutes()
{
    Json routes = memoryDeviceRoutes();
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/logout"), 200, Json::object()));
    routes.push_back(actionRouteOf("POST", "/api/resource-actions", "resource_post", false));
    routes.push_back(actionRouteOf("GET", "/api/resource-actions/[A-Za-z0-9_-]+", "resource_poll", true));
    routes.push_back(actionRouteOf("GET", "/api/resource-capabilities/[a-z0-9-]+", "resource_online", true));
    return routes;
}

struct HostDevice {
    LinkRig rig;
    OwnerRuntimeStandIn owner{rig.home.file(QStringLiteral("owner"))};
    BrowserHostStandIn browser{rig.home};
    std::unique_ptr<quillon::NetworkLink> link;
    Json scenario;
    std::string key;

    // `consoles`: the console ids and keys the owner process verifies.
    HostDevice(const RelayStandIn &relay, const Json &consoles)
    {
        quillon::Marlevet::installFolder = browser.installFolder();
        quillon::Marlevet::launcherPath.reset();
        quillon::MarlevetTimings timings;
        timings.readyLimit = 15s;
        timings.pollInterval = 50ms;
        quillon::Marlevet::timings = timings;
        browser.layKit();

        owner.keepOwnEnvironment();
        awaitTask(rig.controller.load(false));
        link = rig.link(relay.base(), false);
        link->setCallTimeouts(600'000, 600'000);
        // Key and seed come from this link's own vault, so the link has to exist before the owner
        // runtime can be given its scenario.
        key = awaitTask(link->deviceVault().publicKey()).toStdString();
        const QByteArray seed = *awaitTask(link->deviceVault().seedRecord());
        Json status = Json::object();
        status["device"] = "host-1";
        status["device_key"] = key;
        status["networks"] = Json::array({"net-1"});
        scenario = Json::object();
        scenario["status"] = status;
        scenario["desktop"]["seed"] = quillon::toBase64(seed).toStdString();
        scenario["desktop_open"]["keys"] = consoles;
        owner.setScenario(scenario);
        quillon::NetworkLink::useOwnerRuntime(owner.paths(), owner.manifestPath());
        awaitTask(link->adoptIdentity(profileIdentity(kHostToken, "host-1")));
        // The binding completes in the background. Each turn nudges the listeners and runs the
        // event loop for 50 ms, for about 30 seconds at most.
        QDeadlineTimer deadline(30'000);
        while (!link->serviceNativeOwner() && !deadline.hasExpired()) {
            link->notifyListeners();
            QTest::qWait(50);
        }
        quillon::NetworkLink::useOwnerRuntime({}, {});
    }
    ~HostDevice()
    {
        // The link goes first: it is disposed, given event loop time until its owner binding has
        // closed, and then destroyed. The browser hosts end after it, and the static settings are
        // emptied last.
        link->dispose();
        waitUntil([&] { return link->ownerBindingClosed(); });
        link.reset();
        browser.endHosts();
        quillon::Marlevet::installFolder.clear();
        quillon::Marlevet::launcherPath.reset();
        quillon::Marlevet::timings = {};
    }

    quillon::ServiceOwnerBridge &bridge() { return link->resourceService().servicesOwner(); }
    qint64 now() const { return rig.clock.unixSeconds(); }

    // Switches the owner process's answers while it runs.
    void switchOwner(const char *member, const Json &value)
    {
        // The value replaces the whole member. A new "desktop_open" with "allowed" set to false,
        // for example, has to carry its "keys" again.
        scenario[member] = value;
        owner.setScenario(scenario);
    }

    // The link's context text and the vault key of the grants record.
    QString context() const
    {
        return link->serverBase() + u'|' + link->networkId().value_or(QString()) + u'|'
               + link->deviceId().value_or(QString()) + u'|' + link->memoryScope().value_or(QString());
    }
    QString grantsKey() const
    {
        // The context is hashed into the name, so a change of network, device or memory scope
        // leads to another record. The text must match what the bridge derives, or the record is
        // not found.
        return QStringLiteral("pellicor-device-v1-")
               + quillon::resourceHash((context() + QStringLiteral("|service-owner37|grants")).toUtf8())
               + QStringLiteral(".state");
    }
    // `peers` maps a console id to the public key granted to it. The write replaces the whole
    // record, so a console left out of `peers` loses its grant.
    void writeGrants(const Json &peers, int revision = 1)
    {
        Json record = Json::object();
        record["schema"] = 1;
        record["revision"] = revision;
        record["peers"] = peers;
        awaitTask(link->deviceVault().store().write(grantsKey(), QString::fromStdString(record.dump())));
    }

    void pair(const OwnerConsole &console, const trust_fixtures::KeyPair &ownerKey)
    {
        pairPeer(*link, "host-1", key, console.device, console.key.publicKey(), ownerKey, now());
    }

    std::shared_ptr<quillon::BrowserServiceSession> session() const
    {
        // The callback may be called after the link is gone. The QPointer is then null and the
        // callback gives no scope instead of touching a deleted link.
        QPointer<quillon::NetworkLink> held(link.get());
        return quillon::BrowserServiceSession::acquire(browser.browserFolder(), link->memoryScope().value_or(QString()),
                                                       [held]() -> std::optional<QString> {
                                                           return held ? held->memoryScope() : std::nullopt;
                                                       });
    }
    std::shared_ptr<quillon::BrowserServiceData> data() const
    {
        return std::make_shared<quillon::BrowserServiceData>(link->deviceVault().store(), session());
    }

    // A connection signed in at the browser host with these rights.
    Json signedIn(const Json &access, const char *label = "Почта")
    {
        const std::shared_ptr<quillon::BrowserServiceSession> own = session();
        Json create = Json::object();
        create["provider"] = "mail";
        create["label"] = label;
        create["access"] = access;
        const Json made = awaitTask(own->call(QStringLiteral("create"), create));
        Json start = Json::object();
        start["connection_id"] = made["id"];
        start["resource"] = "mail";
        const Json attempt = awaitTask(own->call(QStringLiteral("login_start"), start));
        Json finish = Json::object();
        finish["connection_id"] = made["id"];
        finish["attempt"] = attempt["attempt"];
        finish["confirmed"] = true;
        awaitTask(own->call(QStringLiteral("login_finish"), finish));
        // The account is read back from the list after the login, because callers send its id and
        // revision with their requests and a revision that does not match is refused.
        for (const Json &listed : awaitTask(own->accounts())) {
            if (listed["id"] == made["id"])
                return listed;
        }
        throw std::runtime_error("connection not listed");
    }

    // The executor operations the browser host ran.
    QStringList executed() const
    {
        QStringList found;
        // Other routes are skipped, so an empty list means that nothing reached the executor, even
        // if the browser host logged other work.
        for (const Json &event : browser.events("connections")) {
            if (event["route"] == "executor")
                found << QString::fromStdString(event["operation"].get<std::string>());
        }
        return found;
    }

    // Hands one frame to the link's device resources, as the bridge does.
    std::vector<Json> deliver(const Json &frame)
    {
        // The callback shares ownership of the list, so its target stays valid for as long as the
        // callback exists. One frame can report several states, such as "accepted" and then
        // "completed".
        auto states = std::make_shared<std::vector<Json>>();
        awaitTask(link->resourceService().receive(frame, [states](const Json &message) { states->push_back(message); }));
        return *states;
    }
    StepAnswer step(const OwnerConsole &console, const Json &transferFrame)
    {
        return answerOf(deliver(console.command(transferFrame)), QString::fromStdString(key));
    }

    // A whole request: its parts, the run, the parts of the result and the
    // release. Gives the result body.
    Json request(const OwnerConsole &console, const std::string &operation, const Json &args, const Json &epoch)
    {
        const std::string tx = newTransfer();
        // A put, run or finish that is not completed throws. An operation refused inside a
        // completed run does not: it comes back as a body with "error", which callers inspect.
        for (const Json &put : putsOf(tx, requestBody(operation, args, epoch))) {
            const StepAnswer answer = step(console, put);
            if (answer.state != "completed")
                throw std::runtime_error("put: " + answer.state + " " + answer.result.dump());
        }
        const StepAnswer ran = step(console, stageFrame("run", tx));
        if (ran.state != "completed")
            throw std::runtime_error("run: " + ran.state + " " + ran.result.dump());
        const Json summary = ran.result["result"];
        QByteArray body;
        // Indexes run from 0 to parts - 1. A body of 3,073 bytes comes as 3,072 bytes and then 1,
        // and the hash is taken over the joined bytes.
        for (int index = 0; index < summary["parts"].get<int>(); ++index) {
            const StepAnswer part = step(console, getFrame(tx, index));
            body += quillon::fromBase64(QByteArray::fromStdString(part.result["result"]["data"].get<std::string>()));
        }
        if (quillon::resourceHash(body).toStdString() != summary["sha"].get<std::string>())
            throw std::runtime_error("result damaged");
        if (step(console, stageFrame("finish", tx)).state != "completed")
            throw std::runtime_error("finish refused");
        return Json::parse(body.toStdString());
    }
};

} // namespace remote_owner_test
