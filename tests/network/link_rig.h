#pragma once

#include "await_task.h"
#include "clock.h"
#include "device_vault.h"
#include "network.h"
#include "relay_stand_in.h"
#include "test_support.h"
#include "workspace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>

#include <functional>
#include <memory>

namespace zelvora::test {

// A profile with a controller on a test clock and a protected store in
// memory; links made here share both.
struct LinkRig {
    TempHome home;
    quillon::TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    quillon::BrennikController controller{profile, clock};
    std::shared_ptr<quillon::MemoryDeviceStore> store = std::make_shared<quillon::MemoryDeviceStore>();

    LinkRig()
    {
        QDir().mkpath(profile);
        quillon::NetworkLink::useDeviceStore(store);
    }
    ~LinkRig() { quillon::NetworkLink::useDeviceStore({}); }

    std::unique_ptr<quillon::NetworkLink> link(const QUrl &base, bool controlOnly = false)
    {
        return std::make_unique<quillon::NetworkLink>(controller, base, controlOnly);
    }
    QString file(const QString &name) const { return profile + u'/' + name; }
};

// Runs the loop until the condition holds (a few seconds at most).
inline bool waitUntil(const std::function<bool()> &condition, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        zelvora::test::waitForEvents(20);
    }
    return true;
}

// A host link that turns its bridge on reconnects in the background: a
// refresh, then the channel's token frame. Waits until that frame arrived,
// so the requests that follow are the test's own.
inline bool bridgeOpened(RelayStandIn &relay)
{
    return waitUntil([&] { return relay.requests().contains(QStringLiteral("WS /bridge")); });
}

// The failure text of a task that must fail.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const quillon::UserError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no failure>");
}

// The relay's record of this device, signed in and trusted.
inline quillon::Json meReply(bool trusted = true, const char *id = "dev-1")
{
    quillon::Json me = quillon::Json::object();
    me["id"] = id;
    me["network_id"] = "net-1";
    me["username"] = "owner";
    me["trusted"] = trusted;
    return me;
}

// A sign-in result as the identity flow hands it over.
inline quillon::Json signInResult(const char *token = "token-0123456789abcdef", bool trusted = true)
{
    quillon::Json device = quillon::Json::object();
    device["id"] = "dev-1";
    device["trusted"] = trusted;
    quillon::Json result = quillon::Json::object();
    result["token"] = token;
    result["device"] = device;
    result["network_id"] = "net-1";
    result["username"] = "owner";
    return result;
}

// /api/me, /api/devices, no network profile, and a lease pulse that is refused.
inline quillon::Json accountRoutes(bool trusted = true)
{
    quillon::Json routes = quillon::Json::array();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/me"), 200, meReply(trusted)));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, quillon::Json::array()));
    quillon::Json missing = quillon::Json::object();
    missing["detail"] = "Не найдено";
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, missing));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, quillon::Json::object()));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/logout"), 200, quillon::Json::object()));
    return routes;
}

// A POST route answered by one of the stand-in's handlers.
inline quillon::Json actionRoute(const char *pattern, const char *action)
{
    quillon::Json r = quillon::Json::object();
    r["method"] = "POST";
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// A lease pulse answer that leaves execution off.
inline quillon::Json lease()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    quillon::Json reply = quillon::Json::object();
    reply["protocol"] = "auto-host-v1";
    reply["epoch"] = 1;
    reply["owner"] = "dev-1";
    reply["owner_instance"] = "instance-a";
    reply["server_time"] = now;
    reply["lease_until"] = now + 20;
    reply["execution_enabled"] = false;
    return reply;
}

// The relay's remembered-session exchange, and account routes that accept
// only the tokens it issued.
// The stand-in's state with the one account the sign-in tests use.
inline quillon::Json ownerAccountState(bool trusted = true, int accessTtl = 0)
{
    quillon::Json account = quillon::Json::object();
    account["username"] = "owner";
    account["password"] = "secret";
    account["network_id"] = "net-1";
    account["device_id"] = "dev-1";
    account["trusted"] = trusted;
    if (accessTtl > 0)
        account["access_ttl"] = accessTtl;
    quillon::Json state = quillon::Json::object();
    state["account"] = account;
    return state;
}

inline quillon::Json rememberedRoutes()
{
    quillon::Json routes = quillon::Json::array();
    routes.push_back(actionRoute("/api/auth/remembered/(login|bind|refresh)/begin", "remembered_begin"));
    routes.push_back(actionRoute("/api/auth/remembered/finish", "remembered_finish"));
    routes.push_back(actionRoute("/api/auth/remembered/result", "remembered_result"));
    routes.push_back(actionRoute("/api/auth/remembered/ack", "remembered_ack"));
    quillon::Json account = accountRoutes();
    account[3]["body"] = lease();
    account[4].erase("body");
    account[4]["action"] = "logout";
    for (quillon::Json &r : account) {
        r["auth"] = true;
        routes.push_back(r);
    }
    return routes;
}

} // namespace zelvora::test

// Json values do not go through QCOMPARE (its conversions do not fit them).
#ifndef JSON_COMPARE
#define JSON_COMPARE(actual, expected)                                                                    \
    do {                                                                                                   \
        const quillon::Json actualJson_ = (actual);                                                        \
        const quillon::Json expectedJson_ = (expected);                                                    \
        QVERIFY2(actualJson_ == expectedJson_, (actualJson_.dump() + " != " + expectedJson_.dump()).c_str()); \
    } while (false)
#endif
