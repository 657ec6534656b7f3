#include "loopback_engine.h"

#include "../service_tools/service_kits.h"
#include "../workspace/road_support.h"

#include "clock.h"
#include "service_connections/agent_runtime.h"
#include "service_connections/tool_endpoint.h"
#include "workspace.h"

#include <QFileInfo>
#include <QTcpSocket>

#include <algorithm>

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

const QString kOwnerScope = QStringLiteral("owner|http://127.0.0.1:1|network-1|device-1");

// One line to the endpoint, the reply line back.
QByteArray exchange(const QString &address, const QByteArray &line)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, address.section(QLatin1Char(':'), 2).toUShort());
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    socket.write(line);
    QByteArray reply;
    const bool ended = QTest::qWaitFor([&] {
        reply += socket.readAll();
        return reply.contains('\n') || socket.state() == QAbstractSocket::UnconnectedState;
    }, 20000);
    Q_UNUSED(ended);
    return reply;
}

} // namespace

// One studio over the real engine with the service tools: the controller,
// the runtime attached to its engine link, and what the executor was given.
struct ServiceRoad {
    const zelvora::test::TempHome &home;
    QString profile;
    servicekit::Kit kit;
    BrennikController controller;
    std::vector<std::pair<ServiceToolTaskPtr, Json>> executed;
    std::vector<Json> events;
    EventSubscription watch;
    std::unique_ptr<ServiceAgentRuntime> runtime;
    QString copies;

    explicit ServiceRoad(const zelvora::test::TempHome &h)
        : home(h), profile(h.dataDir() + QStringLiteral("/studio")), controller(profile, systemClock())
    {
        QDir().mkpath(profile);
        kit = servicekit::programKit(home.dataDir());
        ServiceToolRoots roots;
        roots.data = home.dataDir(); // the test runs as root: the data folder's kit is its own
        roots.copies = home.file(QStringLiteral("tool-copies"));
        copies = roots.copies;
        watch = controller.bridge()->subscribe([this](const Json &message) { events.push_back(message); });
        runtime = std::make_unique<ServiceAgentRuntime>(
            *controller.bridge(),
            [this](const ServiceToolTask &task) {
                const BrennikProject *project = controller.project();
                return controller.busy() && !controller.uncertain() && project && project->id == task.projectId
                    && project->threadId == task.threadId && controller.activeTurnId() == task.turnId;
            },
            [this](ServiceToolTaskPtr task, ServiceAgentCall call) -> QCoro::Task<Json> {
                executed.emplace_back(task, call.descriptor());
                co_return Json{{"accounts", Json::array({Json{{"id", std::string(64, 'a')}, {"label", "Почта"}}})}};
            },
            [this]() -> std::optional<QString> {
                const BrennikProject *project = controller.project();
                return project ? std::optional<QString>(project->id) : std::nullopt;
            },
            []() -> std::optional<QString> { return kOwnerScope; }, profile, systemClock(),
            [roots] { return ServiceToolBinding::load(roots); });
    }

    QString start()
    {
        QString failure = road::failureOf(controller.load(false));
        if (failure.isEmpty())
            failure = road::failureOf(controller.addProjectRoot(home.path()));
        const QString folder = home.file(QStringLiteral("site"));
        QDir().mkpath(folder);
        if (failure.isEmpty())
            failure = road::failureOf(controller.openDirectory(folder));
        if (failure.isEmpty())
            failure = road::failureOf(controller.connect(realengine::enginePath()));
        return failure;
    }

    // The engine's last startup status of the service tools server.
    QString startup() const
    {
        QString status;
        for (const Json &event : events) {
            const Json params = event.value("params", Json::object());
            if (event.value("method", "") == "mcpServer/startupStatus/updated"
                && params.value("name", "") == "zelvora_services")
                status = QString::fromStdString(params.value("status", ""));
        }
        return status;
    }

    QString lease() const { return runtime->toolSession() ? runtime->toolSession()->lease : QString(); }
    QByteArray sentLines() const
    {
        // The engine runs the verified copy, which logs beside itself.
        return zelvora::test::readFile(copies + QLatin1Char('/') + kit.digest + QStringLiteral("/calls.jsonl"));
    }
};

// The real engine starts the service-tools program from the entry the
// runtime adds at thread start; the program's one call reaches the runtime
// with the turn's lease and its answer goes back to the model.
class RealServiceToolsTest : public QObject {
    Q_OBJECT
private slots:
    // The studio's two approval modes: "on-request", and "never" under full access.
    void aToolCallTravelsTheWholeRoad_data()
    {
        QTest::addColumn<bool>("fullAccess");
        QTest::newRow("on request") << false;
        QTest::newRow("full access") << true;
    }

    void aToolCallTravelsTheWholeRoad()
    {
        QFETCH(bool, fullAccess);
        zelvora::test::TempHome home;
        const Json arguments = {{"request_id", "request-0001"}, {"account", ""}, {"args", Json::object()}};
        const Json call = {{"type", "function_call"},          {"namespace", "mcp__zelvora_services"},
                           {"name", "status"},                 {"arguments", arguments.dump()},
                           {"call_id", "call-status"}};
        LoopbackEngine engine(home, Json::array({
                                        Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Привет."}}})}},
                                        Json{{"output", Json::array({call})}},
                                        Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Готово."}}})}},
                                    }));
        QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
        ServiceRoad road(home);
        QCOMPARE(road.start(), QString());
        // The thread start carried the entry: the engine started the program.
        QTRY_COMPARE_WITH_TIMEOUT(road.startup(), QStringLiteral("ready"), 20000);
        const QString firstLease = road.lease();
        QCOMPARE(firstLease.size(), 64);

        QVERIFY(zelvora::test::awaitTask(road.controller.send(QStringLiteral("Привет"))));
        QTRY_VERIFY_WITH_TIMEOUT(!road.controller.busy(), 60000);
        // The model is offered the server's namespace; the scripted call uses it.
        // The engine follows its configured model, whose prompt need not list
        // namespaces: the request's tools hold the server's namespace.
        const Json first = engine.requests().front();
        const Json tools = first.value("tools", Json::array());
        const bool offered = std::any_of(tools.begin(), tools.end(), [&call](const Json &tool) {
            return tool.is_object() && tool.value("type", "") == "namespace" && tool.value("name", "") == call["namespace"];
        });
        QVERIFY2(offered, tools.dump().substr(0, 2000).c_str());
        QVERIFY(road.sentLines().isEmpty());

        // The second turn runs under a lease of its own, in a program of its own.
        QVERIFY(zelvora::test::awaitTask(road.controller.send(QStringLiteral("Проверь сервисы"), {}, fullAccess)));
        QTRY_VERIFY_WITH_TIMEOUT(!road.controller.busy(), 60000);
        const QString secondLease = road.lease();
        QVERIFY(secondLease != firstLease);
        const QByteArray sent = road.sentLines();
        QCOMPARE(sent.count('\n'), 1);
        const Json line = Json::parse(sent.toStdString());
        QCOMPARE(QString::fromStdString(line["lease"].get<std::string>()), secondLease);

        QCOMPARE(road.executed.size(), std::size_t(1));
        const Json &descriptor = road.executed[0].second;
        QVERIFY(descriptor["operation"] == Json("status"));
        QVERIFY(descriptor["account"] == Json(""));
        QVERIFY(descriptor["request_id"] == Json("request-0001"));
        QCOMPARE(road.executed[0].first->lease, secondLease);
        // The answer went back to the model.
        QTRY_COMPARE_WITH_TIMEOUT(engine.requests().size(), std::size_t(3), 10000);
        const std::string output = realengine::toolOutput(engine.requests().back(), "call-status").dump();
        QVERIFY2(output.find("Почта") != std::string::npos || output.find("\\u041f") != std::string::npos,
                 output.c_str());
        QVERIFY2(output.find("accounts") != std::string::npos, output.c_str());

        // The same line once the turn has ended is refused.
        QVERIFY(!road.runtime->task());
        const QByteArray replay = exchange(road.runtime->endpoint().address(), sent);
        QCOMPARE(QString::fromUtf8(replay),
                 QStringLiteral("{\"ok\":false,\"error\":\"Нет текущего допуска к сервисам. Старое поручение остановлено\"}\n"));
        QCOMPARE(road.executed.size(), std::size_t(1));
        zelvora::test::awaitTask(road.runtime->close());
        road.controller.dispose();
    }
};

ZELVORA_TEST(RealServiceToolsTest)
#include "real_service_tools_test.moc"
