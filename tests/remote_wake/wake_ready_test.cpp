#include "host_rig.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// A signed-in stand-in engine whose new chat is thread "thr-1".
Json engineAnswers()
{
    const auto one = [](const Json &result) { return Json::array({Json{{"result", result}}}); };
    Json answers = Json::object();
    answers["initialize"] = one(Json::object());
    answers["account/read"] = one(Json{{"account", {{"type", "chatgpt"}, {"email", "owner@example.test"}}}});
    answers["model/list"] = one(Json{{"data", Json::array({{{"model", "m-1"}, {"isDefault", true}, {"hidden", false},
                                                             {"defaultReasoningEffort", "medium"},
                                                             {"supportedReasoningEfforts", Json::array()}}})}});
    answers["account/rateLimits/read"] = one(Json::object());
    answers["thread/start"] = one(Json{{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}});
    answers["thread/resume"] = one(Json{{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}});
    return answers;
}

} // namespace

class WakeReadyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readyOnlyWhenTheChatIsIdle();
};

// The target's readiness proof over the stand-in engine: the selected
// project's thread must be idle, the account signed in.
void WakeReadyTest::readyOnlyWhenTheChatIsIdle()
{
    HostRig rig;
    QVERIFY(!awaitTask(rig.host->readyProof()));
    Json answers = engineAnswers();
    const auto thread = [](const char *status) {
        return Json{{"result", {{"thread", {{"id", "thr-1"}, {"status", {{"type", status}}}}}}}};
    };
    answers["thread/read"] = Json::array({thread("idle"), thread("active")});
    const QString scenario = rig.res.rig.home.file(QStringLiteral("scenario.json"));
    writeFile(scenario, QByteArray::fromStdString(Json{{"answers", answers}}.dump()));
    qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
    quillon::BrennikController &controller = rig.controller();
    awaitTask(controller.load(false));
    QCOMPARE(failureOf(controller.createProject(QStringLiteral("Проект"))), QStringLiteral("<no failure>"));
    awaitTask(controller.connect(peerPath(QStringLiteral("fake_engine"))));
    QVERIFY(controller.connected());
    QVERIFY(controller.project() && controller.project()->threadId);
    QVERIFY(awaitTask(rig.host->readyProof()));
    QVERIFY(!awaitTask(rig.host->readyProof()));
    controller.dispose();
    qunsetenv("FAKE_ENGINE_SCENARIO");
}

ZELVORA_TEST(WakeReadyTest)
#include "wake_ready_test.moc"
