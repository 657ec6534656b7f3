#include "loopback_engine.h"

#include "../browser_tools/tool_kits.h"
#include "../workspace/road_support.h"

#include "clock.h"
#include "workspace.h"

#include <QFileInfo>

using namespace quillon;
using realengine::LoopbackEngine;

// The real engine starts the browser tools server from the entry that the
// controller sends at thread start, and offers its tool to the model.
class RealToolsTest : public QObject {
    Q_OBJECT
private slots:
    void theEngineStartsTheBrowserToolsServer()
    {
        zelvora::test::TempHome home;
        const Json turn = Json::array({Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Готово."}}})}}});
        LoopbackEngine engine(home, turn);
        QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
        const QString data = home.dataDir();
        const QString profile = data + QStringLiteral("/studio");
        QDir().mkpath(profile);
        const QString folder = home.file(QStringLiteral("site"));
        QDir().mkpath(folder);
        // The interpreter is pinned by its own file, never a link to it.
        const QString python = QFileInfo(QStringLiteral("/usr/bin/python3")).canonicalFilePath();
        QVERIFY(!python.isEmpty());
        const tooltest::Kit kit = tooltest::layKit(data, true, [](Json &) {}, python,
                                                   zelvora::test::readFile(zelvora::test::sourcePath(
                                                       QStringLiteral("tests/peers/tool_kits/entry.py"))));

        BrennikController controller(profile, systemClock());
        zelvora::test::awaitTask(controller.load(false));
        QCOMPARE(road::failureOf(controller.addProjectRoot(home.path())), QString());
        QCOMPARE(road::failureOf(controller.openDirectory(folder)), QString());
        QCOMPARE(road::failureOf(controller.connect(realengine::enginePath())), QString());
        QVERIFY(controller.connected());
        QVERIFY(zelvora::test::awaitTask(controller.send(QStringLiteral("Прочитай страницу"), {}, false, false,
                                                         std::nullopt, std::nullopt, std::nullopt)));
        QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
        const QString started = data + QStringLiteral("/browser/started.json");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 20000);
        const QByteArray text = zelvora::test::readFile(started);
        const Json record = Json::parse(text.toStdString());
        const Json argv = Json::array({QString(kit.copy + "/entry.py").toStdString(), "--root", QString(data + "/browser").toStdString(),
                                       "--requests", QString(data + "/browser/mcp-requests").toStdString()});
        QCOMPARE(QString::fromStdString(record["argv"].dump()), QString::fromStdString(argv.dump()));
        QVERIFY(record["isolated"] == Json(true));
        // The model was offered the server's tools.
        QVERIFY(!engine.requests().empty());
        const std::string sent = engine.requests().front().dump();
        // The engine offers an MCP server's tools as a namespace loaded on demand.
        QVERIFY2(sent.find("mcp__pellicor_browser") != std::string::npos,
                 sent.substr(sent.size() > 3000 ? sent.size() - 3000 : 0).c_str());
        controller.dispose();
    }
};

ZELVORA_TEST(RealToolsTest)
#include "real_tools_test.moc"
