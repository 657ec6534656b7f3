#pragma once

// One device of a network for tests between profiles: its profile, its own
// owner runtime stand-in and its network link against the relay stand-in.

#include "memory_rig.h"

#include "../device_resources/resource_rig.h"

#include <QTest>

namespace zelvora::test {

// One device of the network: its profile, its own owner runtime and its link.
struct MemoryDevice {
    LinkRig rig;
    OwnerRuntimeStandIn owner{rig.home.file(QStringLiteral("owner"))};
    std::unique_ptr<quillon::NetworkLink> link;
    const char *id;

    MemoryDevice(const RelayStandIn &relay, const char *device, const char *token, bool console) : id(device)
    {
        owner.keepOwnEnvironment();
        awaitTask(rig.controller.load(false));
        link = rig.link(relay.base(), console);
        link->setCallTimeouts(600'000, 600'000);
        quillon::Json status = quillon::Json::object();
        status["device"] = device;
        status["device_key"] = awaitTask(link->deviceVault().publicKey()).toStdString();
        status["networks"] = quillon::Json::array({"net-1"});
        owner.setScenario(quillon::Json{{"status", status}});
        // The host program names this device's owner runtime while it binds.
        quillon::NetworkLink::useOwnerRuntime(owner.paths(), owner.manifestPath());
        if (console)
            link->didChangeAppLifecycleState(quillon::AppLifecycleState::Resumed);
        awaitTask(link->adoptIdentity(profileIdentity(token, device)));
    }
    ~MemoryDevice()
    {
        link->dispose();
        waitUntil([&] { return link->ownerBindingClosed(); });
        link.reset();
    }

    quillon::Json call(quillon::Json request) { return awaitTask(link->_localOwnerSigner()->sessionCall(std::move(request))); }
    // Runs the link's memory duties until the condition holds.
    bool settle(const std::function<bool()> &condition)
    {
        QDeadlineTimer deadline(30'000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            link->notifyListeners();
            QTest::qWait(100);
        }
        return true;
    }
};

// The relay routes two devices of "net-1" need: the account, the devices,
// the pulse and the memory store.
inline quillon::Json memoryDeviceRoutes()
{
    quillon::Json routes = quillon::Json::array();
    quillon::Json me = quillon::Json::object();
    me["method"] = "GET";
    me["path"] = "/api/me";
    me["action"] = "me";
    routes.push_back(me);
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, quillon::Json::array()));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404,
                           quillon::Json{{"detail", "Не найдено"}}));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, quillon::Json::object()));
    routes.push_back(memoryRoute("GET"));
    routes.push_back(memoryRoute("POST"));
    return routes;
}

// The relay stand-in as two devices of "net-1" find it: the studio's and the
// console's accounts and the routes they need.
inline void serveTwoDevices(RelayStandIn &relay)
{
    quillon::Json state = quillon::Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-studio-0123456789abcdef"] = profileAccount("studio-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    relay.setRoutes(memoryDeviceRoutes());
}

// The studio ("studio-1") and then the console ("console-1") of "net-1", each
// run until ready holds for its link before the next starts; the owner
// runtime the host program named last is forgotten after both.
struct TwoDevices {
    MemoryDevice studio;
    bool studioReady;
    MemoryDevice console;
    bool consoleReady;

    TwoDevices(const RelayStandIn &relay, const std::function<bool(quillon::NetworkLink &)> &ready)
        : studio(relay, "studio-1", "token-studio-0123456789abcdef", false),
          studioReady(studio.settle([&] { return ready(*studio.link); })),
          console(relay, "console-1", "token-console-0123456789abcdef", true),
          consoleReady(console.settle([&] { return ready(*console.link); }))
    {
        quillon::NetworkLink::useOwnerRuntime({}, {});
    }
};

} // namespace zelvora::test
