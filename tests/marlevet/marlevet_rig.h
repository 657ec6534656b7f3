#pragma once

#include "await_task.h"
#include "browser_host_stand_in.h"
#include "test_support.h"

#include "errors.h"
#include "marlevet.h"

#include <QTest>

#include <chrono>

namespace marlevet_test {

using namespace std::chrono_literals;

// One test's installation, data folder and stand-in, with the waits cut
// short; the process-wide settings of Marlevet go back when it ends.
struct Rig {
    zelvora::test::TempHome home;
    zelvora::test::BrowserHostStandIn host{home};

    Rig()
    {
        quillon::Marlevet::installFolder = host.installFolder();
        quillon::Marlevet::launcherPath.reset();
        quillon::Marlevet::stagingHook = {};
        quillon::Marlevet::startHook = {};
        quillon::Marlevet::launcherSha256.reset();
        quillon::MarlevetTimings timings;
        timings.runLimit = 20s;
        timings.killGrace = 1s;
        timings.readyLimit = 8s;
        timings.stopLimit = 8s;
        timings.pollInterval = 50ms;
        timings.apiConnect = 1s;
        timings.apiResponse = 1s;
        quillon::Marlevet::timings = timings;
    }
    ~Rig()
    {
        host.endHosts();
        quillon::Marlevet::installFolder.clear();
        quillon::Marlevet::launcherPath.reset();
        quillon::Marlevet::stagingHook = {};
        quillon::Marlevet::startHook = {};
        quillon::Marlevet::launcherSha256.reset();
        quillon::Marlevet::timings = {};
    }

    QString browser() const { return host.browserFolder(); }
};

// The user text of the failure of a task, or empty when it succeeded.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        zelvora::test::awaitTask(std::move(task));
    } catch (...) {
        return zelvora::test::failureText(std::current_exception());
    }
    return {};
}

inline QString digestOf(const quillon::Json &status)
{
    return QString::fromStdString(status.value("runtime_digest", std::string()));
}

} // namespace marlevet_test
