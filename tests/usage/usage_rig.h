#pragma once

#include "../network/link_rig.h"

#include "usage_accounting.h"

#include <QFile>

namespace usagetest {

using quillon::Json;

// Without a root the rootTurnId key is left out altogether, which is different from sending it as
// null.
inline Json turnStarted(const char *thread, const char *turn, const char *root = nullptr)
{
    Json turnObject = Json::object();
    turnObject["id"] = turn;
    if (root)
        turnObject["rootTurnId"] = root;
    Json params = Json::object();
    params["threadId"] = thread;
    params["turn"] = turnObject;
    return Json{{"method", "turn/started"}, {"params", params}};
}

// The total is input plus output, which usageCounts() demands. Cached tokens are part of the input
// and not added again: counts(100, 10, 40) has a total of 110.
inline Json counts(qint64 input, qint64 output, qint64 cached = 0)
{
    return Json{{"inputTokens", input}, {"cachedInputTokens", cached}, {"outputTokens", output},
                {"reasoningOutputTokens", 0}, {"totalTokens", input + output}};
}

// Both records are passed on unchanged, so the caller must keep the total in step with the single
// counts.
inline Json tokenUsage(const char *thread, const char *turn, const Json &total, const Json &last)
{
    Json usage = Json::object();
    usage["total"] = total;
    usage["last"] = last;
    Json params = Json::object();
    params["threadId"] = thread;
    params["turnId"] = turn;
    params["tokenUsage"] = usage;
    return Json{{"method", "thread/tokenUsage/updated"}, {"params", params}};
}

inline Json turnCompleted(const char *thread, const char *turn, const char *status = "completed")
{
    Json turnObject = Json::object();
    turnObject["id"] = turn;
    turnObject["status"] = status;
    Json params = Json::object();
    params["threadId"] = thread;
    params["turn"] = turnObject;
    return Json{{"method", "turn/completed"}, {"params", params}};
}

// For notifications without content; params is still an empty object, not null.
inline Json message(const char *method)
{
    return Json{{"method", method}, {"params", Json::object()}};
}

// A studio profile whose selected project runs on the engine thread
// "thr-1", a link to the relay stand-in with its usage routes, and the
// link's usage queue.
struct UsageRig {
    // Member order matters: the profile path is initialised from home, and the controller is given
    // the clock, so both must exist earlier and be destroyed later.
    zelvora::test::TempHome home;
    quillon::TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<quillon::BrennikController> controller;
    zelvora::test::RelayStandIn relay;
    std::shared_ptr<quillon::MemoryDeviceStore> store = std::make_shared<quillon::MemoryDeviceStore>();
    std::unique_ptr<quillon::NetworkLink> link;
    quillon::UsageAccounting *usage = nullptr;

    // engine: the stand-in engine's answers, or null for no engine.
    explicit UsageRig(const Json &usageState = Json::object(), bool console = false, const Json &engine = Json(),
                      const QByteArray &storedUsage = QByteArray())
    {
        QDir().mkpath(profile);
        Json project = {{"id", "p-1"}, {"name", "Проект"}, {"threadId", "thr-1"},
                        {"messages", Json::array({{{"role", "user"}, {"text", "Исправь ошибку в коде кнопки"}}})}};
        Json environment = {{"schema", 2}, {"projectRoots", Json::array()}, {"selectedId", "p-1"}, {"model", "gpt-test"},
                            {"projects", Json::array({project})}};
        zelvora::test::writeFile(profile + QStringLiteral("/environment.json"), QByteArray::fromStdString(environment.dump()));
        // Tests for null, not for empty: an empty but non-null array writes an empty queue file,
        // while the default writes none.
        if (!storedUsage.isNull())
            zelvora::test::writeFile(file(), storedUsage);
        controller = std::make_unique<quillon::BrennikController>(profile, clock);
        zelvora::test::awaitTask(controller->load(false));
        if (!engine.is_null()) {
            const QString path = home.file(QStringLiteral("scenario.json"));
            zelvora::test::writeFile(path, QByteArray::fromStdString(Json{{"answers", engine}}.dump()));
            // Set before connect(), since a process started there takes over the environment as it
            // is at that moment.
            qputenv("FAKE_ENGINE_SCENARIO", path.toUtf8());
            zelvora::test::awaitTask(controller->connect(zelvora::test::peerPath(QStringLiteral("fake_engine"))));
        }
        Json routes = zelvora::test::accountRoutes();
        routes.push_back(Json{{"method", "*"}, {"pattern", "/api/usage/.*"}, {"action", "usage"}});
        relay.setRoutes(routes);
        relay.setState(Json{{"usage", usageState}});
        // The store is installed before the link is built, so that the link finds this one from
        // its start.
        quillon::NetworkLink::useDeviceStore(store);
        link = std::make_unique<quillon::NetworkLink>(*controller, relay.base(), console);
    }
    ~UsageRig()
    {
        // Null when the queue was never opened or close() has already released it.
        if (usage)
            usage->release();
        link->dispose();
        controller->dispose();
        // Runs events for at least 100 ms in total, so that work still queued after the disposal
        // ends while the link and the controller exist.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(5);
        }
        // The link was built on the controller, so it has to go first.
        link.reset();
        controller.reset();
        quillon::NetworkLink::useDeviceStore({});
        qunsetenv("FAKE_ENGINE_SCENARIO");
    }

    QString file(const QString &name = quillon::UsageAccounting::kFile) const { return profile + u'/' + name; }

    void signIn() { zelvora::test::awaitTask(link->adoptIdentity(zelvora::test::signInResult())); }

    quillon::UsageAccounting *open()
    {
        usage = quillon::UsageAccounting::acquire(*link);
        // The queue loads asynchronously; a test that read it earlier could see no rows yet.
        zelvora::test::waitUntil([this] { return usage->loaded(); });
        return usage;
    }
    // Closes the queue the way its last holder does.
    void close()
    {
        usage->release();
        // Cleared so that the destructor does not release the same hold a second time.
        usage = nullptr;
        QCoreApplication::processEvents();
    }

    Json stored() const
    {
        // A missing or empty file gives null; content that is not JSON makes parse() throw.
        const QByteArray bytes = zelvora::test::readFile(file());
        return bytes.isEmpty() ? Json() : Json::parse(bytes.toStdString());
    }
    // The one row of the queue (the test made exactly one).
    Json row() const
    {
        const Json rows = usage->rows();
        // With no row or more than one, the result is null, so a stray row shows up as a failed
        // comparison.
        return rows.size() == 1 ? rows.begin().value() : Json();
    }
    // The uploaded bodies in the order of the relay's log, picked by path alone.
    std::vector<Json> ingests()
    {
        std::vector<Json> bodies;
        for (const Json &entry : relay.log())
            if (entry.value("path", "") == "/api/usage/ingest")
                bodies.push_back(Json::parse(entry.value("body", "")));
        return bodies;
    }
    // Keeps the method in front of the path, for example "GET /api/usage/access".
    QStringList usageRequests()
    {
        QStringList found;
        for (const QString &request : relay.requests())
            if (request.contains(QStringLiteral("/api/usage/")))
                found.push_back(request);
        return found;
    }
};

} // namespace usagetest
