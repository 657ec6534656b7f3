#pragma once

// A host computer of its own for the console's two-profile tests: a studio
// profile whose controller runs the stand-in engine with two folders, and
// its link signed in to the relay stand-in with its bridge open.

#include "../device_resources/resource_rig.h"

#include "workspace.h"

namespace zelvora::test {

// A signed-in stand-in engine whose chats are threads "thr-1" and "thr-2".
inline quillon::Json realHostEngineAnswers()
{
    using quillon::Json;
    const auto one = [](const Json &result) { return Json::array({Json{{"result", result}}}); };
    Json answers = Json::object();
    answers["initialize"] = one(Json::object());
    answers["account/read"] = one(Json{{"account", {{"type", "chatgpt"}, {"email", "owner@example.test"}}}});
    answers["model/list"] = one(Json{{"data", Json::array({{{"model", "m-1"}, {"isDefault", true}, {"hidden", false},
                                                             {"defaultReasoningEffort", "medium"},
                                                             {"supportedReasoningEfforts", Json::array()}}})}});
    answers["account/rateLimits/read"] = one(Json::object());
    answers["thread/start"] = Json::array({Json{{"result", {{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}}}},
                                           Json{{"result", {{"thread", {{"id", "thr-2"}, {"turns", Json::array()}}}}}}});
    answers["thread/resume"] = one(Json{{"thread", {{"id", "thr-2"}, {"turns", Json::array()}}}});
    return answers;
}

// What the host answers every console command with.
inline const QString &realHostRefusal()
{
    static const QString text = QStringLiteral("Проверка безопасности: команда не подтверждена. Нужен обновлённый "
                                               "привязанный пульт; при потере ответа не повторяйте автоматически.");
    return text;
}

struct RealHost {
    LinkRig rig;
    std::unique_ptr<quillon::NetworkLink> link;
    // The folder the host has open, and the other one.
    QString open;
    QString other;

    // Call with QVERIFY: false when the host did not come up.
    bool start(RelayStandIn &relay, const char *token, const char *id)
    {
        quillon::BrennikController &studio = rig.controller;
        awaitTask(studio.load(false));
        const QString scenario = rig.home.file(QStringLiteral("engine.json"));
        writeFile(scenario, QByteArray::fromStdString(quillon::Json{{"answers", realHostEngineAnswers()}}.dump()));
        qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
        awaitTask(studio.createProject(QStringLiteral("Сайт")));
        awaitTask(studio.createProject(QStringLiteral("Бот")));
        awaitTask(studio.connect(peerPath(QStringLiteral("fake_engine"))));
        qunsetenv("FAKE_ENGINE_SCENARIO");
        if (!studio.connected() || studio.projects().size() != 2)
            return false;
        open = studio.selectedId().value_or(QString());
        for (const quillon::BrennikProject &project : studio.projects())
            if (project.id != open)
                other = project.id;
        link = rig.link(relay.base(), false);
        link->setCallTimeouts(600'000, 600'000);
        awaitTask(link->adoptIdentity(profileIdentity(token, id)));
        return !open.isEmpty() && !other.isEmpty() && waitUntil([&] { return link->bridgeReady(); }, 15'000)
               && waitUntil([&] { return relay.state()["phone"]["snapshots"].contains(id); }, 15'000);
    }

    ~RealHost()
    {
        link.reset();
        rig.controller.dispose();
    }
};

// The "job_state" frames that bridges sent for a job.
inline std::vector<quillon::Json> jobStates(RelayStandIn &relay, const quillon::Json &jobId)
{
    std::vector<quillon::Json> out;
    for (const quillon::Json &entry : relay.log()) {
        if (entry.value("method", quillon::Json()) != "WS")
            continue;
        const quillon::Json frame = quillon::Json::parse(entry.value("body", std::string()), nullptr, false);
        if (frame.is_object() && frame.value("type", quillon::Json()) == "job_state"
            && frame.value("job_id", quillon::Json()) == jobId)
            out.push_back(frame);
    }
    return out;
}

} // namespace zelvora::test
