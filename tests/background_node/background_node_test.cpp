#include "test_support.h"

#include "background_node.h"
#include "clock.h"
#include "network.h"
#include "node_stop_request.h"
#include "workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <qcoro/qcorotask.h>

using namespace quillon;

namespace {

Json readJson(const QString &path)
{
    const QByteArray bytes = zelvora::test::readFile(path);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

QByteArray stopRequest(const QString &instance, const QString &issuedAt)
{
    Json request = Json::object();
    request["schema"] = 1;
    request["command"] = "stop";
    request["instance_id"] = instance.toStdString();
    request["issued_at"] = issuedAt.toStdString();
    return QByteArray::fromStdString(request.dump());
}

// One node on a fresh profile, driven by a test clock.
struct NodeRig {
    zelvora::test::TempHome home;
    TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    BrennikController controller{profile, clock};
    NetworkLink link{controller, QUrl(QStringLiteral("https://relay.test/brennik/"))};
    bool recovery = false;
    int finished = 0;
    BackgroundNode node{controller, link, [this] { return recovery; }, clock};

    NodeRig()
    {
        QDir().mkpath(profile);
        node.onFinish = [this] { ++finished; };
    }
    QString runtime() const { return profile + QStringLiteral("/node-runtime.json"); }
    QString stop() const { return profile + QStringLiteral("/node-stop.json"); }
    void start() { QCoro::waitFor(node.start()); }
    void requestStop() { zelvora::test::writeFile(stop(), stopRequest(node.instanceId(), clock.isoUtc())); }
};

} // namespace

class BackgroundNodeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statusIsPublishedAtStart();
    void statusIsRefreshedEveryFiveSeconds();
    void stopRequest_data();
    void stopRequest();
    void stopRequestEndsAnIdleNode();
    void stopWaitsForThePendingTask();
    void linkInPlaceOfTheStatusFile();
    void nothingIsWrittenAfterClose();
};

void BackgroundNodeTest::statusIsPublishedAtStart()
{
    NodeRig rig;
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]+-[0-9]+$")).match(rig.node.instanceId()).hasMatch());
    QVERIFY(rig.node.instanceId().startsWith(QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-')));
    rig.start();
    const Json status = readJson(rig.runtime());
    std::vector<std::string> keys;
    for (const auto &[key, value] : status.items())
        keys.push_back(key);
    const std::vector<std::string> expected{"schema", "pid", "instance_id", "mode", "updated_at", "connected",
                                            "backend_ready", "workspace_ready", "execution_ready", "readiness",
                                            "busy", "uncertain", "connection_wanted", "recovery_required",
                                            "stop_requested"};
    QCOMPARE(keys, expected);
    QCOMPARE(status["pid"].get<qint64>(), QCoreApplication::applicationPid());
    QCOMPARE(QString::fromStdString(status["instance_id"].get<std::string>()), rig.node.instanceId());
    QCOMPARE(status["mode"].get<std::string>(), std::string("background"));
    QCOMPARE(QString::fromStdString(status["updated_at"].get<std::string>()), rig.clock.isoUtcMillis());
    QCOMPARE(status["readiness"].get<std::string>(), std::string("backend_unavailable"));
    QCOMPARE(status["execution_ready"].get<bool>(), false);
    QCOMPARE(status["workspace_ready"].get<bool>(), false);
    QCOMPARE(status["connection_wanted"].get<bool>(), true);
    QCOMPARE(status["stop_requested"].get<bool>(), false);
    QVERIFY(!rig.node.workspaceReady());
    QVERIFY(rig.node.canStop());
    QVERIFY(!QFileInfo::exists(rig.runtime() + QStringLiteral(".tmp")));
}

void BackgroundNodeTest::statusIsRefreshedEveryFiveSeconds()
{
    NodeRig rig;
    rig.start();
    const QByteArray first = zelvora::test::readFile(rig.runtime());
    rig.clock.advance(4999);
    QCOMPARE(zelvora::test::readFile(rig.runtime()), first);
    rig.clock.advance(1);
    const Json second = readJson(rig.runtime());
    QCOMPARE(QString::fromStdString(second["updated_at"].get<std::string>()), rig.clock.isoUtcMillis());
    QVERIFY(zelvora::test::readFile(rig.runtime()) != first);
    rig.clock.advance(5000);
    QCOMPARE(QString::fromStdString(readJson(rig.runtime())["updated_at"].get<std::string>()),
             rig.clock.isoUtcMillis());
    // A change of the controller publishes at once.
    rig.clock.setWallMillis(rig.clock.wallMillis() + 1234);
    rig.controller.notifyListeners();
    QCOMPARE(QString::fromStdString(readJson(rig.runtime())["updated_at"].get<std::string>()),
             rig.clock.isoUtcMillis());
}

void BackgroundNodeTest::stopRequest_data()
{
    QTest::addColumn<QByteArray>("content"); // %ID% and %NOW% are filled in
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("accepted");
    const QByteArray valid = R"({"schema":1,"command":"stop","instance_id":"%ID%","issued_at":"%NOW%"})";
    QTest::newRow("fresh") << valid << qint64(0) << true;
    QTest::newRow("sixty seconds old") << valid << qint64(60'000) << true;
    QTest::newRow("sixty-one seconds old") << valid << qint64(61'000) << false;
    QTest::newRow("from the future") << valid << qint64(-1000) << false;
    QTest::newRow("other keys ignored")
        << QByteArray(R"({"note":"x","schema":1,"command":"stop","instance_id":"%ID%","issued_at":"%NOW%"})")
        << qint64(0) << true;
    QTest::newRow("foreign instance")
        << QByteArray(R"({"schema":1,"command":"stop","instance_id":"1-2","issued_at":"%NOW%"})") << qint64(0)
        << false;
    QTest::newRow("schema 2")
        << QByteArray(R"({"schema":2,"command":"stop","instance_id":"%ID%","issued_at":"%NOW%"})") << qint64(0)
        << false;
    QTest::newRow("other command")
        << QByteArray(R"({"schema":1,"command":"halt","instance_id":"%ID%","issued_at":"%NOW%"})") << qint64(0)
        << false;
    QTest::newRow("time not a time")
        << QByteArray(R"({"schema":1,"command":"stop","instance_id":"%ID%","issued_at":"soon"})") << qint64(0)
        << false;
    QTest::newRow("time missing") << QByteArray(R"({"schema":1,"command":"stop","instance_id":"%ID%"})")
                                  << qint64(0) << false;
    QTest::newRow("half written") << QByteArray(R"({"schema":1,"command":"stop","inst)") << qint64(0) << false;
    QTest::newRow("list") << QByteArray(R"([1])") << qint64(0) << false;
    QByteArray big = valid;
    big.replace(0, 1, QByteArray("{\"pad\":\"").append(QByteArray(2100, 'x')).append("\","));
    QTest::newRow("over 2048 bytes") << big << qint64(0) << false;
}

void BackgroundNodeTest::stopRequest()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, ageMs);
    QFETCH(bool, accepted);
    zelvora::test::TempHome home;
    TestClock clock;
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    const QString instance = QStringLiteral("4242-1765000000000000");
    content.replace("%ID%", instance.toUtf8());
    content.replace("%NOW%", isoUtcFromMillis(clock.wallMillis() - ageMs).toUtf8());
    zelvora::test::writeFile(profile + QStringLiteral("/node-stop.json"), content);
    QCOMPARE(NodeStopRequest(profile, instance, clock).consume(), accepted);
    QCOMPARE(QFileInfo::exists(profile + QStringLiteral("/node-stop.json")), !accepted);
}

void BackgroundNodeTest::stopRequestEndsAnIdleNode()
{
    NodeRig rig;
    rig.start();
    rig.requestStop();
    rig.clock.advance(5000);
    QCOMPARE(rig.finished, 1);
    QVERIFY(!QFileInfo::exists(rig.stop()));
    QVERIFY(!rig.controller.acceptingWork());
    const Json status = readJson(rig.runtime());
    QCOMPARE(status["stop_requested"].get<bool>(), true);
    QCOMPARE(status["readiness"].get<std::string>(), std::string("stopping"));
    // Honoured once per run: a later request is left alone.
    rig.requestStop();
    rig.clock.advance(10'000);
    QCOMPARE(rig.finished, 1);
    QVERIFY(QFileInfo::exists(rig.stop()));
}

void BackgroundNodeTest::stopWaitsForThePendingTask()
{
    NodeRig rig;
    rig.recovery = true;
    rig.start();
    QVERIFY(!rig.node.canStop());
    rig.requestStop();
    rig.clock.advance(5000);
    QVERIFY(rig.node.stopRequested());
    QVERIFY(!rig.controller.acceptingWork());
    const Json status = readJson(rig.runtime());
    QCOMPARE(status["stop_requested"].get<bool>(), true);
    QCOMPARE(status["readiness"].get<std::string>(), std::string("recovery_required"));
    QCOMPARE(status["recovery_required"].get<bool>(), true);
    rig.clock.advance(10'000);
    QCOMPARE(rig.finished, 0);
    rig.recovery = false; // the task completed and the journal settled
    rig.clock.advance(5000);
    QCOMPARE(rig.finished, 1);
}

void BackgroundNodeTest::linkInPlaceOfTheStatusFile()
{
    NodeRig rig;
    zelvora::test::writeFile(rig.home.file(QStringLiteral("elsewhere.json")), "outside");
    QVERIFY(QFile::link(rig.home.file(QStringLiteral("elsewhere.json")), rig.runtime()));
    rig.start();
    rig.requestStop();
    rig.clock.advance(5000);
    QVERIFY(!QFileInfo::exists(rig.stop()));
    QVERIFY(!rig.controller.acceptingWork());
    rig.clock.advance(10'000);
    QCOMPARE(rig.finished, 0);
    QCOMPARE(zelvora::test::readFile(rig.home.file(QStringLiteral("elsewhere.json"))), QByteArray("outside"));
}

void BackgroundNodeTest::nothingIsWrittenAfterClose()
{
    NodeRig rig;
    rig.start();
    rig.node.close();
    QVERIFY(rig.node.closed());
    QVERIFY(rig.controller.disposed());
    QVERIFY(rig.link.disposed());
    QVERIFY(QFile::remove(rig.runtime()));
    rig.clock.advance(20'000);
    rig.controller.notifyListeners();
    QVERIFY(!QFileInfo::exists(rig.runtime()));
    QCOMPARE(rig.clock.activeTimers(), 0);
}

ZELVORA_TEST(BackgroundNodeTest)
#include "background_node_test.moc"
