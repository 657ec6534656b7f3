/*
 * Gives the browser service tests a fresh host environment for each Rig and helpers that turn a
 * task's ending into plain values. Rig points the process-wide Marlevet settings at a temporary
 * install folder, and its destructor ends the hosts and resets those settings, so two rigs must
 * not be alive at once. A test steers the host through a control object and reads back the
 * requests the host logged. The outcome helpers run a task to its end and hand back its error
 * text, so that tests can compare it.
 */
#pragma once

// A browser host stand-in started through the real launcher for one data
// folder, and sessions over it whose owner scope a test can change.

#include "await_task.h"
#include "browser_host_stand_in.h"
#include "json_compare.h"
#include "json_metatype.h"
#include "test_support.h"

#include "quillon/crypto.h"
#include "quillon/errors.h"
#include "quillon/marlevet.h"
#include "quillon/marlevet_client.h"
#include "quillon/service_connections/browser_services.h"
#include "quillon/shared_flight.h"

#include <QTest>

#include <chrono>
#include <memory>

namespace services_test {

using namespace std::chrono_literals;
using quillon::BrowserServiceSession;
using quillon::Json;

// The two scopes differ only in their middle part, which is enough to count as another owner.
inline const QString kScope = QStringLiteral("https://relay.example|net-1|device-1");
inline const QString kOtherScope = QStringLiteral("https://relay.example|net-2|device-1");

// What a task ended with: its value or the user text of its failure.
template <typename T>
struct Ended {
    // Set only when the task ended normally, so check the failure text before reading it.
    std::optional<T> value;
    QString failure;
    std::optional<QString> code; // of a BrowserLocalFailure
};

// The specific handler has to come first: the general one would catch the same failure and lose
// its code.
template <typename T>
Ended<T> outcome(QCoro::Task<T> task)
{
    Ended<T> ended;
    try {
        ended.value = zelvora::test::awaitTask(std::move(task));
    } catch (const quillon::BrowserLocalFailure &e) {
        ended.failure = e.text();
        ended.code = e.code();
    } catch (...) {
        ended.failure = zelvora::test::failureText(std::current_exception());
    }
    return ended;
}

// A separate overload because a task without a result has no value for Ended to hold. An empty
// text means success, so a test that expects a failure does not pass by accident.
inline QString failureOf(QCoro::Task<> task)
{
    try {
        zelvora::test::awaitTask(std::move(task));
    } catch (...) {
        return zelvora::test::failureText(std::current_exception());
    }
    return {};
}

template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    return outcome(std::move(task)).failure;
}

struct Rig {
    // Comes before the host, which is built from it. Members are destroyed in reverse order, so
    // the folder outlives the host object.
    zelvora::test::TempHome home;
    zelvora::test::BrowserHostStandIn host{home};
    std::shared_ptr<QString> scopeNow = std::make_shared<QString>(kScope);

    Rig()
    {
        quillon::Marlevet::installFolder = host.installFolder();
        quillon::Marlevet::launcherPath.reset();
        // Polling every 50 ms keeps the tests quick, while 15 seconds leave room for a slow start
        // of the host.
        quillon::MarlevetTimings timings;
        timings.readyLimit = 15s;
        timings.pollInterval = 50ms;
        quillon::Marlevet::timings = timings;
        host.layKit();
    }
    ~Rig()
    {
        // Hosts are ended while the install folder is still set; the settings are cleared after
        // that, so the next test starts from the defaults.
        host.endHosts();
        quillon::Marlevet::installFolder.clear();
        quillon::Marlevet::launcherPath.reset();
        quillon::Marlevet::timings = {};
    }

    QString browser() const { return host.browserFolder(); }

    BrowserServiceSession::ScopeFunction scopeFunction() const
    {
        // Captures the shared pointer and not the rig, so a session that outlives the rig can
        // still ask for its scope.
        return [now = scopeNow]() -> std::optional<QString> { return *now; };
    }
    // Passing another scope does not change what the scope function returns. A test that switches
    // owners sets scopeNow first and then acquires.
    std::shared_ptr<BrowserServiceSession> acquire(const QString &scope = kScope)
    {
        return BrowserServiceSession::acquire(browser(), scope, scopeFunction());
    }

    void control(Json value) const { host.setControl(std::move(value)); }

    // The connections requests the hosts received: "route:operation".
    QStringList requests() const
    {
        QStringList found;
        for (const Json &event : host.events("connections"))
            found << QString::fromStdString(event["route"].get<std::string>() + ":"
                                            + event["operation"].get<std::string>());
        return found;
    }
    std::vector<Json> requestArgs(const QString &operation) const
    {
        std::vector<Json> found;
        for (const Json &event : host.events("connections")) {
            // Matches the operation on any route and keeps the logged order, so front() is the
            // earliest request and back() the latest.
            if (event["operation"] == operation.toStdString())
                found.push_back(event["args"]);
        }
        return found;
    }

    // New tokens in the connection files, bindings and leases forgotten.
    void restartHost() const
    {
        // Goes to the host directly and past any session, so a session learns of the restart only
        // when its next request is refused.
        quillon::BrowserLocalApi api(browser(), false);
        zelvora::test::awaitTask(api.request(QStringLiteral("/api/test/restart"), QStringLiteral("POST"), Json::object()));
    }

    // A connection signed in at the host for the session's scope.
    QString signedIn(BrowserServiceSession &session, const QString &label = QStringLiteral("Почта"))
    {
        // The three calls build on one another: create yields the id, login_start needs that id
        // and yields an attempt, and login_finish needs both. They also land in the request log,
        // so take a snapshot of its length afterwards when checking an exact sequence.
        Json create = Json::object();
        create["provider"] = "mail";
        create["label"] = label.toStdString();
        create["access"] = Json::array({"mail.read", "mail.send"});
        const Json made = zelvora::test::awaitTask(session.call(QStringLiteral("create"), create));
        const QString id = QString::fromStdString(made["id"].get<std::string>());
        Json start = Json::object();
        start["connection_id"] = id.toStdString();
        start["resource"] = "mail";
        const Json attempt = zelvora::test::awaitTask(session.call(QStringLiteral("login_start"), start));
        Json finish = Json::object();
        finish["connection_id"] = id.toStdString();
        finish["attempt"] = attempt["attempt"];
        finish["confirmed"] = true;
        zelvora::test::awaitTask(session.call(QStringLiteral("login_finish"), finish));
        return id;
    }
};

// Returns a complete control object and not just the rule, so it can be passed to control() as it
// is or extended first. Without times the rule carries no limit.
inline Json failRule(const QString &operation, const QString &code, std::optional<int> times = std::nullopt)
{
    Json rule = Json::object();
    rule["operation"] = operation.toStdString();
    rule["code"] = code.toStdString();
    if (times)
        rule["times"] = *times;
    Json control = Json::object();
    control["fail"] = Json::array({rule});
    return control;
}

} // namespace services_test
