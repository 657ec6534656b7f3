#include "../network/link_rig.h"

#include "workspace.h"
#include "workstation_snapshot.h"

#include <QRegularExpression>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

const QString kLost = QStringLiteral("Связь потеряна. Повтор через %1 с");

// A trusted host whose bridge the relay answers "ready" at once.
struct RecoveryRig {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;
    QStringList statuses;

    RecoveryRig()
    {
        relay.setRoutes(accountRoutes());
        relay.setState(Json{{"bridge_ready", true}});
        link = rig.link(relay.base());
        QObject::connect(link.get(), &NetworkLink::changed, link.get(), [this] {
            if (statuses.isEmpty() || statuses.back() != link->connectionStatus())
                statuses << link->connectionStatus();
        });
        awaitTask(link->adoptIdentity(signInResult()));
    }
    bool ready() { return waitUntil([&] { return link->bridgeReady(); }); }
    // Each new channel opens with the bearer token in its first frame.
    int bridgeOpens()
    {
        int opens = 0;
        for (const Json &entry : relay.log()) {
            if (entry.value("method", Json()) != "WS")
                continue;
            const Json frame = Json::parse(entry.value("body", std::string()), nullptr, false);
            opens += frame.is_object() && frame.contains("token") ? 1 : 0;
        }
        return opens;
    }
    // Moves the test clock on in steps of a second, letting every step the
    // watchdog starts finish before the next second.
    void run(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            rig.clock.advance(1'000);
            waitUntil([&] { return link->connectionStatus() != QStringLiteral("Восстанавливаем подключение…"); });
        }
    }
    // The delays of "Связь потеряна. Повтор через N с", in the order shown.
    QList<int> delays() const
    {
        static const QRegularExpression pattern(QStringLiteral("\\AСвязь потеряна\\. Повтор через (\\d+) с\\z"));
        QList<int> found;
        for (const QString &status : statuses)
            if (const QRegularExpressionMatch match = pattern.match(status); match.hasMatch())
                found << match.captured(1).toInt();
        return found;
    }
};

} // namespace

class LinkRecoveryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Failed reconnects wait 2, 4, 8, 16, then 30 s; one good reconnect
    // resets the count.
    void backOffAfterFailedReconnects()
    {
        RecoveryRig r;
        QVERIFY(r.ready());
        Json failing = accountRoutes();
        failing[0]["status"] = 503;
        failing[0]["body"] = Json{{"detail", "Сервер занят"}};
        r.relay.setRoutes(failing);
        r.statuses.clear();
        QCOMPARE(r.relay.bridgeClose(4000), 1);
        QVERIFY(waitUntil([&] { return !r.link->bridgeReady(); }));
        QCOMPARE(r.link->connectionStatus(), QStringLiteral("Связь потеряна. Переподключаемся автоматически…"));

        // The delays 2 + 4 + 8 + 16 + 30 + 30 s, each ended by the watchdog's
        // next 5 s step.
        r.run(140);
        const QList<int> delays = r.delays();
        QVERIFY2(delays.size() >= 6, qPrintable(r.statuses.join(QStringLiteral(" | "))));
        QCOMPARE(delays.mid(0, 6), (QList<int>{2, 4, 8, 16, 30, 30}));
        QCOMPARE(r.link->statusDetail(), QStringLiteral("Сервер занят"));
        QVERIFY(r.link->bridgeFailures() >= 6);
        // An unforced step before the next attempt does nothing. The lease
        // pulse may still be on its way, so only the attempts' first call counts.
        const auto attempts = [&] { return r.relay.requests().count(QStringLiteral("GET /api/me")); };
        const qsizetype before = attempts();
        awaitTask(r.link->recoverConnection(false));
        QCOMPARE(attempts(), before);

        r.relay.setRoutes(accountRoutes());
        r.run(40);
        QVERIFY(r.ready());
        QCOMPARE(r.link->bridgeFailures(), 0);
        QVERIFY(!r.link->nextBridgeAttempt());
        QVERIFY(r.link->statusDetail().isEmpty());
    }

    // A relay that says nothing for more than 65 s is taken for gone: the
    // watchdog closes the channel and opens a new one, once.
    void silentBridgeIsReplaced()
    {
        RecoveryRig r;
        QVERIFY(r.ready());
        QCOMPARE(r.bridgeOpens(), 1);
        r.run(60);
        QCOMPARE(r.bridgeOpens(), 1);
        QVERIFY(r.link->bridgeReady());
        // A frame from the relay restarts the count.
        QCOMPARE(r.relay.bridgeSend(Json{{"type", "notice"}}), 1);
        // Delivery on loopback; a late one would only make the check weaker.
        QTest::qWait(100);
        r.run(60);
        QCOMPARE(r.bridgeOpens(), 1);
        r.run(15);
        QVERIFY(waitUntil([&] { return r.bridgeOpens() == 2 && r.link->bridgeReady(); }));
        r.run(20);
        QCOMPARE(r.bridgeOpens(), 2);
        QCOMPARE(r.link->bridgeFailures(), 0);
        QCOMPARE(r.link->connectionStatus(), QStringLiteral("Пульт подключён"));
    }

    // A message that cannot be encoded fails its send: the channel closes
    // with "Канал закрыт. Переподключаемся…", nothing of it goes out, no
    // back-off is counted, and the next watchdog step opens a new channel.
    void failedSendReconnectsAtTheNextStep()
    {
        RecoveryRig r;
        QVERIFY(r.ready());
        QCOMPARE(r.bridgeOpens(), 1);
        const auto frames = [&] {
            int count = 0;
            for (const Json &entry : r.relay.log())
                count += entry.value("method", Json()) == "WS" ? 1 : 0;
            return count;
        };
        QVERIFY(waitUntil([&] { return frames() >= 2; })); // the token frame and the first snapshot
        QTest::qWait(100);
        const int before = frames();

        Json message = Json::object();
        message["type"] = "ping";
        message["note"] = std::string("\xff\xfe", 2);
        r.link->_send(message);
        QVERIFY(!r.link->bridgeReady());
        QCOMPARE(r.link->connectionStatus(), QStringLiteral("Канал закрыт. Переподключаемся…"));
        QVERIFY(!r.link->nextBridgeAttempt());
        QCOMPARE(r.link->bridgeFailures(), 0);
        QTest::qWait(100);
        QCOMPARE(frames(), before);
        QCOMPARE(r.bridgeOpens(), 1);

        // The watchdog runs every 5 s.
        r.run(5);
        QVERIFY(waitUntil([&] { return r.bridgeOpens() == 2 && r.link->bridgeReady(); }));
        QCOMPARE(r.link->bridgeFailures(), 0);
        QCOMPARE(r.link->connectionStatus(), QStringLiteral("Пульт подключён"));
        QVERIFY(!r.statuses.contains(QStringLiteral("Связь потеряна. Повтор через 2 с")));
    }

    // At most 50 models that are not hidden, in the engine's order, with
    // their four members; at most 80 file paths.
    void snapshotCapsAndFilters()
    {
        std::vector<Json> models;
        for (int i = 0; i < 60; ++i) {
            Json model = Json::object();
            model["model"] = "m-" + std::to_string(i);
            model["displayName"] = "Модель " + std::to_string(i);
            model["defaultReasoningEffort"] = "medium";
            if (i % 2 == 0)
                model["supportedReasoningEfforts"] = Json::array({{{"reasoningEffort", "low"}}});
            model["hidden"] = i % 10 == 3;
            model["extra"] = true;
            models.push_back(model);
        }
        models.push_back(Json("not a model"));
        const Json shown = quillon::snapshotModels(models);
        QCOMPARE(shown.size(), std::size_t(50));
        QVERIFY(shown[0] == Json::parse(R"({"model": "m-0", "displayName": "Модель 0",
            "defaultReasoningEffort": "medium", "supportedReasoningEfforts": [{"reasoningEffort": "low"}]})"));
        QVERIFY(shown[1]["supportedReasoningEfforts"] == Json::array());
        QVERIFY(shown[3]["model"] == "m-4");
        for (const Json &model : shown)
            QVERIFY(model["model"] != "m-3" && model["model"] != "m-13");
        QVERIFY(shown[49]["model"] == "m-55");

        LinkRig rig;
        awaitTask(rig.controller.load(false));
        awaitTask(rig.controller.createProject(QStringLiteral("Файлы")));
        const QString folder = rig.controller.projectDirectory().value_or(QString());
        QVERIFY(!folder.isEmpty());
        for (int i = 0; i < 100; ++i)
            writeFile(folder + QStringLiteral("/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), "x");
        awaitTask(rig.controller.refreshFiles());
        const auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        const Json files = link->workstationSnapshot()["files"];
        QCOMPARE(files.size(), std::size_t(80));
        for (std::size_t i = 0; i < files.size(); ++i)
            QCOMPARE(QString::fromStdString(files[i].get<std::string>()), rig.controller.files()[qsizetype(i)]);
    }
};

ZELVORA_TEST(LinkRecoveryTest)
#include "link_recovery_test.moc"
