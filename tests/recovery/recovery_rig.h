#pragma once

#include "await_task.h"
#include "clock.h"
#include "device_vault.h"
#include "owner_recovery.h"
#include "relay_client.h"
#include "test_support.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace recovery_test {

using quillon::Json;

const QString kServer = QStringLiteral("https://relay.example.test/brennik/");

// The process stops here.
struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash") {}
};

// A protected store that keeps every write and stops the process right
// after the chosen write of the vault state.
class CrashingStore final : public quillon::OSDeviceStore {
public:
    int crashAfterStateWrite = 0; // 0: never
    int stateWrites = 0;

    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        co_return co_await _inner.read(key);
    }
    QCoro::Task<> write(const QString &key, const QString &value) override
    {
        co_await _inner.write(key, value);
        if (key.endsWith(QLatin1String(".state")) && ++stateWrites == crashAfterStateWrite)
            throw Crash();
    }

private:
    quillon::MemoryDeviceStore _inner;
};

// One installation's vault and a relay answered by a test function; every
// call is kept as (path, body; null for a GET).
struct RecoveryRig {
    zelvora::test::TempHome home;
    quillon::TestClock clock{QDateTime::currentMSecsSinceEpoch()};
    std::shared_ptr<CrashingStore> store = std::make_shared<CrashingStore>();
    std::shared_ptr<quillon::DeviceVault> vault = freshVault();
    std::vector<std::pair<QString, Json>> sent;
    std::function<Json(const QString &, const Json &)> server;

    // A new run of the app over the same profile and store.
    std::shared_ptr<quillon::DeviceVault> freshVault()
    {
        return std::make_shared<quillon::DeviceVault>(home.path(), kServer, store);
    }

    quillon::RelayCallOperation call()
    {
        return [this](QString path, std::optional<Json> body) -> QCoro::Task<Json> {
            const Json sentBody = body ? *body : Json();
            sent.emplace_back(path, sentBody);
            co_return server(path, sentBody);
        };
    }

    int count(const QString &path) const
    {
        int n = 0;
        for (const auto &[p, body] : sent)
            n += p == path ? 1 : 0;
        return n;
    }

    Json state() { return zelvora::test::awaitTask(vault->state()); }
    void save(const Json &state) { zelvora::test::awaitTask(vault->save(state)); }
    QString publicKey() { return zelvora::test::awaitTask(vault->publicKey()); }
};

} // namespace recovery_test

// Json values do not go through QCOMPARE (its conversions do not fit them).
#ifndef JSON_COMPARE
#define JSON_COMPARE(actual, expected)                                                                    \
    do {                                                                                                   \
        const quillon::Json actualJson_ = (actual);                                                        \
        const quillon::Json expectedJson_ = (expected);                                                    \
        QVERIFY2(actualJson_ == expectedJson_, (actualJson_.dump() + " != " + expectedJson_.dump()).c_str()); \
    } while (false)
#endif
