#pragma once

#include "errors.h"
#include "json_types.h"
#include "remote_wake_host.h"

#include <QStringList>

#include <functional>

#include <map>
#include <vector>

namespace zelvora::test {

// A wake host that records which handler each power action reached. A
// handler with a result in `results` gives it; any other fails with
// "отказ: <handler>". `augment` and `readyProof` answer probes from
// `results` too.
struct RecordingWakeHost : quillon::RemoteWakeHost {
    struct Call {
        QString handler;
        quillon::Json value;
        quillon::Json intent;
        quillon::Json signedIntent;
    };
    std::vector<Call> calls;
    std::map<QString, quillon::Json> results;
    QStringList replies;
    // Called when the reply of a prepared test went out.
    std::function<void()> onReply;
    int cancels = 0;

    explicit RecordingWakeHost(quillon::NetworkLink &link) : RemoteWakeHost(link) {}

    QCoro::Task<quillon::Json> answer(QString handler, quillon::Json value, quillon::Json intent,
                                      quillon::Json signedIntent = nullptr)
    {
        calls.push_back(Call{handler, value, intent, signedIntent});
        // A copy: co_return moves from what it is given.
        if (const auto found = results.find(handler); found != results.end()) {
            const quillon::Json result = found->second;
            co_return result;
        }
        const QString text = QStringLiteral("отказ: ") + handler;
        throw quillon::FormatError(text, text);
    }

    using Json = quillon::Json;
    QCoro::Task<Json> prepareShutdown(Json v, Json i) override { return answer(QStringLiteral("prepareShutdown"), v, i); }
    QCoro::Task<Json> signal(Json v, Json i, Json s) override { return answer(QStringLiteral("signal"), v, i, s); }
    QCoro::Task<Json> reserve(Json v, Json i, Json s) override { return answer(QStringLiteral("reserve"), v, i, s); }
    QCoro::Task<Json> offer(Json i) override { return answer(QStringLiteral("offer"), nullptr, i); }
    QCoro::Task<Json> configure(Json v, Json i, Json s) override { return answer(QStringLiteral("configure"), v, i, s); }
    QCoro::Task<Json> routes(Json i, Json s) override { return answer(QStringLiteral("routes"), nullptr, i, s); }
    QCoro::Task<Json> prepare(Json v, Json i) override { return answer(QStringLiteral("prepare"), v, i); }
    // The inspection with the members of `results["augment"]` set over it.
    QCoro::Task<Json> augment(Json inspection) override
    {
        calls.push_back(Call{QStringLiteral("augment"), inspection, nullptr, nullptr});
        const auto found = results.find(QStringLiteral("augment"));
        if (found == results.end()) {
            const QString text = QStringLiteral("отказ: augment");
            throw quillon::FormatError(text, text);
        }
        for (const auto &[key, value] : found->second.items())
            inspection[key] = value;
        co_return inspection;
    }
    // The flag of `results["readyProof"]`.
    QCoro::Task<bool> readyProof() override
    {
        calls.push_back(Call{QStringLiteral("readyProof"), nullptr, nullptr, nullptr});
        const auto found = results.find(QStringLiteral("readyProof"));
        if (found == results.end() || !found->second.is_boolean()) {
            const QString text = QStringLiteral("отказ: readyProof");
            throw quillon::FormatError(text, text);
        }
        co_return found->second.get<bool>();
    }
    void afterReply(QString testId) override
    {
        replies << testId;
        if (onReply)
            onReply();
    }
    void cancelBeforeReply() override { ++cancels; }
};

} // namespace zelvora::test
