/*
 * Drives the engine through CodexBridge without a controller: finds the binary, completes one turn
 * against a scripted answer and reads the thread back in two ways. EventLog collects the turn's
 * notifications, and the checks on the answer and token usage run over that list once the turn has
 * completed. The paged read needs the bridge still open, while the later read is given the
 * engine's path and works after the bridge is closed.
 */
#include "codex_bridge.h"
#include "codex_discovery.h"
#include "codex_history.h"
#include "test_support.h"
#include "loopback_engine.h"
#include "../codex_bridge/engine_fixture.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;

using realengine::engineRoot;

// The pinned public engine, offline: its only model provider is our loopback stand-in.
class RealEngineTest : public QObject {
    Q_OBJECT
private slots:
    void turnAgainstLoopbackProvider();
};

void RealEngineTest::turnAgainstLoopbackProvider()
{
    TempHome home;
    // The text and the 120 input tokens are looked for again in the engine's events below, which
    // ties those events to this response.
    const Json responses = Json::parse(R"([{"output":[{"type":"message","text":"Готово, всё сделано."}],"usage":{"input_tokens":120,"output_tokens":7}}])");
    realengine::LoopbackEngine loopback(home, responses);
    QVERIFY2(loopback.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString project = home.file(QStringLiteral("project"));
    QDir().mkpath(project);

    // Found the way an owner's local npm install is found.
    quillon::CodexSearchInputs inputs;
    // The test puts nothing in this folder, which leaves PATH to lead to the engine.
    inputs.installFolder = home.file(QStringLiteral("install"));
    inputs.environment.insert(QStringLiteral("PATH"), engineRoot());
    const std::optional<QString> engine = awaitTask(quillon::findCodex(inputs));
    QVERIFY(engine);
    // The result must be the native binary inside the platform package, not a launcher script.
    QVERIFY(engine->endsWith(QStringLiteral("/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex")));

    quillon::CodexBridge bridge;
    // Attached before start(), so that early events of the bridge aren't missed.
    EventLog log(bridge);
    awaitTask(bridge.start(*engine, project));
    const Json account = awaitTask(bridge.request(QStringLiteral("account/read")));
    QVERIFY(account.contains("account"));
    const Json models = awaitTask(bridge.request(QStringLiteral("model/list")));
    QVERIFY(models["data"].is_array() && !models["data"].empty());
    QVERIFY(models["data"][0].contains("supportedReasoningEfforts"));
    const Json started = awaitTask(bridge.request(QStringLiteral("thread/start"), Json{{"cwd", project.toStdString()}}));
    const std::string threadId = started["thread"]["id"].get<std::string>();
    // The nested braces give an array with one object: the JSON library turns a list of pairs that
    // begin with a string into an object.
    Json turnParams = {{"threadId", threadId}, {"input", Json::array({{{"type", "text"}, {"text", "Сделай задачу"}}})}};
    const Json turn = awaitTask(bridge.request(QStringLiteral("turn/start"), turnParams));
    QVERIFY(turn["turn"]["id"].is_string());
    // The reply to turn/start doesn't mean that the turn is over; its end is known from this
    // event.
    QTRY_VERIFY_WITH_TIMEOUT(log.count("turn/completed") == 1, 60000);
    QVERIFY(log.count("turn/started") == 1);
    // A later matching event overwrites its flag, so the last agent message and the last usage
    // update decide the result.
    bool sawAnswer = false, sawUsage = false;
    for (const Json &event : log.events) {
        // The method is tested first because operator[] on a const Json needs the key to exist,
        // and other events may have no item.
        if (event.value("method", "") == "item/completed" && event["params"]["item"].value("type", "") == "agentMessage")
            sawAnswer = event["params"]["item"]["text"] == "Готово, всё сделано.";
        if (event.value("method", "") == "thread/tokenUsage/updated") {
            sawUsage = event["params"]["tokenUsage"]["last"]["inputTokens"] == 120
                && event["params"]["tokenUsage"].contains("modelContextWindow");
        }
    }
    QVERIFY(sawAnswer);
    QVERIFY(sawUsage);

    // Read back page by page through the same link.
    quillon::CodexBridge *link = &bridge;
    // The requests go through a pointer to the bridge, so it must stay alive and open until this
    // read has finished.
    const Json history = awaitTask(quillon::readPagedProviderHistory(
        [] { return true; }, [link](const QString &m, const Json &p) { return link->request(m, p); },
        QString::fromStdString(threadId)));
    QCOMPARE(history["turns"].size(), std::size_t(1));
    QCOMPARE(history["turns"][0]["status"].get<std::string>(), std::string("completed"));
    const Json items = history["turns"][0]["items"];
    // One user message and one answer make two items, in the order of the talk.
    QCOMPARE(items.size(), std::size_t(2));
    QCOMPARE(items[0]["type"].get<std::string>(), std::string("userMessage"));
    QCOMPARE(items[1]["text"].get<std::string>(), std::string("Готово, всё сделано."));
    QVERIFY(history["path"].get<std::string>().find(threadId + ".jsonl") != std::string::npos);
    bridge.close();

    // And in a background worker over a throw-away link.
    const Json visible = awaitTask(quillon::readNativeVisibleThread(*engine, project, QString::fromStdString(threadId), std::nullopt));
    QVERIFY(visible.contains("history_revision"));
    // Finding both items again after the bridge was closed means that the turn can be read without
    // the link that ran it.
    QCOMPARE(visible["turns"][0]["items"].size(), std::size_t(2));

    // The provider must have recorded traffic, or the answer didn't come through it.
    QVERIFY(!loopback.record().isEmpty());
}

// A Q_OBJECT class declared in a .cpp file needs its moc output included after the class, as
// below.
ZELVORA_TEST(RealEngineTest)
#include "real_engine_test.moc"
