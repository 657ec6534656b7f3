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
// "отказ: <handler>".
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
        if (const auto found = results.find(handler); found != results.end())
            co_return found->second;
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
    void afterReply(QString testId) override
    {
        replies << testId;
        if (onReply)
            onReply();
    }
    void cancelBeforeReply() override { ++cancels; }
};

} // namespace zelvora::test
