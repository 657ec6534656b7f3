#include "../workspace/road_support.h"
#include "tool_kits.h"

#include "json_metatype.h"

#include "quillon/workspace.h"

#include <QDir>

using namespace tooltest;
using road::failureOf;
using road::Road;

namespace {

// An answer {"result": {"thread": {id, cwd, turns: []}}}.
Json threadReply(const char *id, const QString &folder)
{
    Json thread = Json::object();
    thread["id"] = id;
    thread["cwd"] = folder.toStdString();
    thread["turns"] = Json::array();
    Json result = Json::object();
    result["thread"] = thread;
    Json answer = Json::object();
    answer["result"] = result;
    return answer;
}

Json features()
{
    Json config = Json::object();
    config["features"]["default_mode_request_user_input"] = true;
    return config;
}

} // namespace

// The studio's engine threads carry the verified tool entries.
class ToolRoadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void threadStartCarriesTheBrowserEntry()
    {
        Road road;
        const QString data = road.home.dataDir();
        const Kit kit = layKit(data, true);
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
        road.connect();
        QVERIFY(road.controller->connected());
        const auto starts = road.requests("thread/start");
        QCOMPARE(starts.size(), std::size_t(1));
        Json expected = Json::object();
        expected["mcp_servers"]["pellicor_browser"] = browserEntry(data, kit);
        expected["features"] = features()["features"];
        JSON_COMPARE(starts[0]["params"]["config"], expected);
        const Json args = starts[0]["params"]["config"]["mcp_servers"]["pellicor_browser"]["args"];
        JSON_COMPARE(args, Json::array({"-I", QString(kit.copy + "/entry.py").toStdString(), "--root",
                                        QString(data + "/browser").toStdString(), "--requests",
                                        QString(data + "/browser/mcp-requests").toStdString()}));
    }

    void withoutBindingsTheConfigIsAsBefore()
    {
        Road road;
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
        road.connect();
        const auto starts = road.requests("thread/start");
        QCOMPARE(starts.size(), std::size_t(1));
        JSON_COMPARE(starts[0]["params"]["config"], features());
    }

    void aFailingKitFailsTheThreadStart()
    {
        Road road;
        const QString data = road.home.dataDir();
        const Kit browser = layKit(data, true);
        layKit(data, false);
        zelvora::test::writeFile(browser.python, "changed");
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
        const QString failure = failureOf(road.controller->connect(road.engine()));
        const QString shown = failure.isEmpty() ? road.controller->error().value_or(QString()) : failure;
        QCOMPARE(shown, QStringLiteral("Проверка браузерных инструментов не пройдена. Папка комплекта: ")
                            + QDir::toNativeSeparators(browser.copy));
        QVERIFY(road.requests("thread/start").empty());
    }

    void theRolloverCandidateCarriesBothEntries()
    {
        Road road;
        const QString data = road.home.dataDir();
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
        const QString folder = *road.controller->projectDirectory();
        const QString projectId = road.controller->project()->id;
        Json answers = road::signedInAnswers();
        answers["thread/start"] = Json::array({threadReply("thr-1", folder), threadReply("thr-2", folder)});
        road.scenario(Json{{"answers", answers}});
        road.connect();
        QCOMPARE(road.controller->currentThread().value_or(QString()), QStringLiteral("thr-1"));
        // Installed after the first thread: every start verifies anew.
        const Kit browser = layKit(data, true);
        const Kit documents = layKit(data, false);
        QCOMPARE(failureOf(road.controller->createRuntimeCandidate(projectId)), QString());
        const auto starts = road.requests("thread/start");
        QCOMPARE(starts.size(), std::size_t(2));
        JSON_COMPARE(starts[0]["params"]["config"], features());
        Json expected = Json::object();
        expected["mcp_servers"]["pellicor_browser"] = browserEntry(data, browser);
        expected["mcp_servers"]["pellicor_documents"] = documentEntry(data, documents);
        expected["features"] = features()["features"];
        JSON_COMPARE(starts[1]["params"]["config"], expected);
    }
};

ZELVORA_TEST(ToolRoadTest)
#include "tool_road_test.moc"
