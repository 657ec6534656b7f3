#pragma once

#include "../device_vault/trust_fixtures.h"

#include "remote_wake.h"
#include "remote_wake_transport.h"

#include <QString>

#include <deque>
#include <functional>
#include <exception>
#include <map>
#include <set>
#include <vector>

namespace zelvora::test {

// The permission a target signs for the relay, with the fields a test may bend.
struct PermissionTerms {
    std::string network = "net-1";
    std::string target = "host-1";
    qint64 issued = 0;
    qint64 expires = 0; // 0: issued + 7 days
    qint64 generation = 1;
    bool enabled = true;
    std::string configuration = std::string(64, 'c');
};

inline quillon::Json permissionEnvelope(const PermissionTerms &terms)
{
    using quillon::Json;
    Json permission = Json::object();
    permission["kind"] = "wake-permission";
    permission["network"] = terms.network;
    permission["target"] = terms.target;
    permission["generation"] = terms.generation;
    permission["configuration"] = terms.configuration;
    permission["enabled"] = terms.enabled;
    permission["expires"] = terms.expires ? terms.expires : terms.issued + 604'800;
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["kind"] = "resource-result";
    envelope["network"] = terms.network;
    envelope["sender"] = terms.target;
    envelope["target"] = terms.target;
    envelope["id"] = "policy-" + quillon::wakeNonce().toStdString();
    envelope["request_sha256"] = quillon::wakeDigest(permission).toStdString();
    envelope["state"] = "completed";
    envelope["result"] = permission;
    envelope["error"] = "";
    envelope["issued"] = terms.issued;
    return envelope;
}

inline quillon::WakeRoute sampleRoute(const QString &targetKey = QStringLiteral("dGFyZ2V0LWtleQ=="),
                                      const QString &mediatorKey = QStringLiteral("bWVkaWF0b3Ita2V5"))
{
    quillon::WakeRoute route;
    route.id = QString(64, u'a');
    route.network = QStringLiteral("net-1");
    route.target = QStringLiteral("host-1");
    route.targetKey = targetKey;
    route.mediator = QStringLiteral("host-2");
    route.mediatorKey = mediatorKey;
    route.configuration = QString(64, u'c');
    route.revision = QString(64, u'b');
    return route;
}

// The signed resource actions as a script: per action a list of answers
// (a reply, or a failure), taken in order, the last one repeating. Every
// call is recorded with the test clock's time; a command id once sent
// counts as journalled, as the outbox would hold it.
struct ScriptedWakeResources final : quillon::WakeResourceActions {
    struct Answer {
        quillon::Json reply;
        std::exception_ptr failure;
    };
    struct Call {
        QString device;
        QString action;
        quillon::Json payload;
        std::optional<QString> commandId;
        qint64 atMs;
    };

    explicit ScriptedWakeResources(quillon::Clock &c) : clock(c) {}

    quillon::Clock &clock;
    std::map<QString, std::deque<Answer>> script;
    // An action with a handler is answered by it (which may throw) instead.
    std::map<QString, std::function<quillon::Json(const Call &)>> handlers;
    std::map<QString, QString> keys;
    std::set<QString> journalled;
    std::vector<Call> calls;
    // Called with each call before it is answered (a probe may change the script).
    std::function<void(const Call &)> onCall;

    void answer(const char *action, const quillon::Json &reply) { script[QString::fromLatin1(action)].push_back({reply, {}}); }
    void fail(const char *action, std::exception_ptr failure) { script[QString::fromLatin1(action)].push_back({{}, failure}); }
    void replace(const char *action, const quillon::Json &reply)
    {
        script[QString::fromLatin1(action)].clear();
        answer(action, reply);
    }
    int count(const char *action) const
    {
        int n = 0;
        for (const Call &call : calls)
            n += call.action == QLatin1String(action);
        return n;
    }
    std::vector<Call> of(const char *action) const
    {
        std::vector<Call> found;
        for (const Call &call : calls)
            if (call.action == QLatin1String(action))
                found.push_back(call);
        return found;
    }

    QCoro::Task<quillon::Json> request(QString device, QString action, quillon::Json payload,
                                       std::optional<QString> commandId) override
    {
        const Call call{device, action, payload, commandId, clock.monotonicMillis()};
        calls.push_back(call);
        if (commandId)
            journalled.insert(*commandId);
        if (onCall)
            onCall(call);
        if (const auto handler = handlers.find(action); handler != handlers.end())
            co_return handler->second(call);
        std::deque<Answer> &answers = script[action];
        if (answers.empty()) {
            const QString text = QStringLiteral("нет ответа: ") + action;
            throw quillon::FormatError(text, text);
        }
        const Answer next = answers.front();
        if (answers.size() > 1)
            answers.pop_front();
        if (next.failure)
            std::rethrow_exception(next.failure);
        co_return next.reply;
    }
    QCoro::Task<QString> powerPeerKey(QString device) override
    {
        const auto found = keys.find(device);
        if (found == keys.end())
            throw quillon::FormatError(QStringLiteral("Устройство не разрешено владельцем сети"),
                                       QStringLiteral("Устройство не разрешено владельцем сети"));
        // A copy: co_return moves from what it is given.
        const QString key = found->second;
        co_return key;
    }
    QCoro::Task<bool> hasRequest(QString commandId, QString) override { co_return journalled.count(commandId) > 0; }
};

} // namespace zelvora::test
