#pragma once

// The relay's side of the remembered-session exchange, in memory: issues
// contexts, checks proofs, commits sessions and encrypts them with the
// device's result key. Records every call; a test can make any step fail
// or lose its reply after the relay acted on it.

#include "clock.h"
#include "device_vault.h"
#include "json_types.h"
#include "remembered_session.h"

#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace remembered_test {

using quillon::Json;

// A process that stops at once: nothing after it runs.
struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash") {}
};

// The host store, which outlives a crash; can stop the process right after
// its n-th vault state write.
class CrashingStore final : public quillon::OSDeviceStore {
public:
    quillon::MemoryDeviceStore inner;
    int stateWrites = 0;
    int crashAtStateWrite = -1;

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<> write(const QString &key, const QString &value) override;
};

struct RelayCall {
    QString step; // "begin", "finish", "result", "recover", "ack"
    QString path;
    Json body;
    std::optional<QString> bearer;
};

class FakeRememberedRelay {
public:
    explicit FakeRememberedRelay(quillon::Clock &clock, QString base) : _clock(clock), base(std::move(base)) {}

    // The HTTP operation over this relay (keeps the relay alive).
    static quillon::RememberedHttp http(const std::shared_ptr<FakeRememberedRelay> &relay);

    QCoro::Task<Json> call(QString path, std::optional<Json> body, std::optional<QString> bearer);

    std::vector<RelayCall> callsOf(const QString &step) const;
    std::vector<QString> steps() const;
    int count(const QString &step, const std::string &requestId) const;

private:
    quillon::Clock &_clock;

public:
    QString base;
    std::string deviceId = "device-7";
    std::string networkId = "network-3";
    std::vector<RelayCall> calls;
    // Spoils the context before it goes out.
    std::function<void(Json &context)> editContext;
    // Spoils the session before it is encrypted.
    std::function<void(Json &session)> editSession;
    // Steps answered with an error status (and detail) instead, in order.
    std::map<QString, std::deque<std::pair<int, QString>>> refusals;
    // Changes a step's reply after the relay acted on it.
    std::function<void(const QString &step, Json &reply)> editReply;
    // Steps answered with this object after the relay acted on them.
    std::map<QString, Json> overrides;
    // Steps whose reply is lost after the relay acted on them.
    std::set<QString> lostReplies;
    // The sessions committed, in order.
    std::vector<Json> committed;

private:
    struct Exchange {
        Json request;
        Json context;
        QString purpose;
        std::optional<Json> proof;
        std::string proofHash;
        std::string resultKey;
        std::optional<Json> session;
        bool acked = false;
    };

    Json begin(const QString &purpose, const Json &body);
    Json finish(const Json &body, bool recover);
    Json resultReply(const Exchange &exchange) const;
    Exchange &exchange(const Json &body);

    std::map<std::string, Exchange> _exchanges;
    int _sessions = 0;
};

} // namespace remembered_test
