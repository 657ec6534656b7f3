/*
 * Gives the workspace tests a loaded BrennikController in a temporary home, with a scripted engine
 * beside it. Building a Road prepares the profile and loads the controller. A test that needs the
 * engine calls scenario first and connect after it, because a started process takes its
 * environment from that moment. What the engine read is then checked through the record file,
 * which recorded decodes and the other queries filter.
 */
#pragma once

#include "test_support.h"
#include "await_task.h"
#include "background_writes.h"

#include "clock.h"
#include "json_types.h"
#include "workspace.h"

#include <QDir>
#include <QFile>

#include <qcoro/qcorotask.h>

#include <memory>

namespace road {

using quillon::Json;

// A controller on a fresh profile with the test clock and the stand-in engine.
struct Road {
    // The order of these members matters: profile is computed from home, and the controller is
    // built from profile and clock. Destruction runs in reverse, so the home goes last.
    zelvora::test::TempHome home;
    quillon::TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<quillon::BrennikController> controller;

    explicit Road(const Json &environment = Json())
    {
        QDir().mkpath(profile);
        // A null environment writes no file, so the controller starts as on a first run. A given
        // one has to be on disk before load is called below.
        if (!environment.is_null())
            zelvora::test::writeFile(profile + QStringLiteral("/environment.json"),
                                     QByteArray::fromStdString(environment.dump()));
        controller = std::make_unique<quillon::BrennikController>(profile, clock);
        zelvora::test::awaitTask(controller->load(false));
    }
    ~Road()
    {
        // Work still waiting on the engine ends while the controller exists.
        controller->dispose();
        // Twenty rounds of at least 5 ms give pending events about 100 ms to be handled before the
        // controller is destroyed.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(5);
        }
        controller.reset();
        // Environment variables belong to the whole process, so a scenario left set would reach
        // the next test's engine.
        qunsetenv("FAKE_ENGINE_SCENARIO");
        qunsetenv("FAKE_ENGINE_RECORD");
    }

    QString engine() const { return zelvora::test::peerPath(QStringLiteral("fake_engine")); }

    void scenario(const Json &value)
    {
        const QString path = home.file(QStringLiteral("scenario.json"));
        zelvora::test::writeFile(path, QByteArray::fromStdString(value.dump()));
        qputenv("FAKE_ENGINE_SCENARIO", path.toUtf8());
        // The record lies in this Road's own home, so lines from another test cannot mix in.
        qputenv("FAKE_ENGINE_RECORD", home.file(QStringLiteral("record.jsonl")).toUtf8());
    }

    // Every line the engine read, decoded.
    std::vector<Json> recorded() const
    {
        std::vector<Json> lines;
        QFile file(home.file(QStringLiteral("record.jsonl")));
        // Before the engine has written anything the file may not exist, which counts as an empty
        // record and not as a failure.
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // The last line may still be on its way.
            if (!line.isEmpty() && Json::accept(line.toStdString()))
                lines.push_back(Json::parse(line.toStdString()));
        }
        return lines;
    }
    template <typename Match>
    bool anyRecorded(Match match) const
    {
        const std::vector<Json> lines = recorded();
        return std::any_of(lines.begin(), lines.end(), match);
    }
    std::vector<Json> requests(const std::string &method) const
    {
        std::vector<Json> found;
        for (const Json &line : recorded()) {
            // Lines without a method, such as replies, give null here, which equals no method
            // name. Matches keep the order in which the engine read them.
            if (line.value("method", Json()) == Json(method))
                found.push_back(line);
        }
        return found;
    }

    // The record as written once every write handed over so far is made.
    Json health() const
    {
        quillon::waitForBackgroundWrites();
        QFile file(profile + QStringLiteral("/connection-health.json"));
        if (!file.open(QIODevice::ReadOnly))
            return Json();
        return Json::parse(file.readAll().toStdString());
    }

    void connect() { zelvora::test::awaitTask(controller->connect(engine())); }
};

// A signed-in engine with one model and a thread that starts empty.
inline Json signedInAnswers()
{
    // Each method maps to a list of answers. A test can add or replace a method by key before
    // passing the object to scenario, as the chat catalog test does with thread/list.
    return Json{
        {"initialize", Json::array({{{"result", Json::object()}}})},
        {"account/read",
         Json::array({{{"result", {{"account", {{"type", "chatgpt"}, {"email", "owner@example.test"}, {"planType", "plus"}}}}}}})},
        {"model/list",
         Json::array({{{"result",
                        {{"data", Json::array({{{"model", "m-1"},
                                                {"isDefault", true},
                                                {"hidden", false},
                                                {"defaultReasoningEffort", "medium"},
                                                {"supportedReasoningEfforts",
                                                 Json::array({{{"reasoningEffort", "low"}}, {{"reasoningEffort", "medium"}}})}}})}}}}})},
        {"account/rateLimits/read", Json::array({{{"result", Json::object()}}})},
        {"thread/start", Json::array({{{"result", {{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}}}}})},
        {"thread/resume", Json::array({{{"result", {{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}}}}})},
    };
}

// The failure text of a task run to its end, empty when it succeeded.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        zelvora::test::awaitTask(std::move(task));
    } catch (...) {
        // The exception is passed on as a pointer, so this template need not know its type and
        // failureText makes the text.
        return zelvora::test::failureText(std::current_exception());
    }
    return QString();
}

} // namespace road

#include "json_compare.h"
