#include "phone_rig.h"
#include "unanswering_server.h"

#include "phone_task_stop.h"

#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;

// The console's stop reaches a relay that takes it whole and ends the
// connection without a reply: the stop is of unknown outcome, and the
// button then only checks the state, never stops again.
class PhoneStopUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void unansweredStopIsNeverSentAgain_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void unansweredStopIsNeverSentAgain()
    {
        QFETCH(bool, reset);
        LinkRig rig;
        RelayStandIn relay;
        const QByteArray stopLine = "POST /api/jobs/job-1/stop ";
        UnansweringServer front(reset ? UnansweringServer::End::reset : UnansweringServer::End::close,
                                quint16(relay.base().port()), {stopLine});
        Json view = readyView();
        view["busy"] = true;
        Json routes = Json::array();
        routes.push_back(jsonRoute("GET", "/api/jobs", 200,
                                   Json::array({Json{{"id", "job-1"}, {"host_id", "host-a"}, {"project_id", "proj-1"},
                                                     {"state", "running"}, {"command_id", "c0"}, {"detail", ""}}})));
        for (const Json &r : PhoneRig::hostRoutes(view))
            routes.push_back(r);
        Json account = accountRoutes(true);
        account[1]["body"] = phoneDevices();
        for (const Json &r : account)
            routes.push_back(r);
        relay.setRoutes(routes);
        const auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(front.port())), true);
        link->setCallTimeouts(600'000, 600'000);
        awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", true)));

        quillon::PhoneControls controls(*link, 0, std::function<void()>(), std::function<void()>());
        controls.resize(1000, 700);
        controls.show();
        PhoneRig::settle(controls.state());
        auto *stop = controls.findChild<quillon::PhoneTaskStop *>();
        QVERIFY(stop && stop->button()->isEnabled());
        stop->button()->click();
        QVERIFY(waitUntil([&] { return stop->stage() == QLatin1String("unknown"); }, 20'000));
        QCOMPARE(stop->button()->toolTip(), QStringLiteral("Ответ не получен. Проверить состояние без повторной остановки"));
        QCOMPARE(front.requests(stopLine), 1);
        QVERIFY(waitUntil([&] { return !controls.state().refreshing; }, 20'000));
        relay.clearLog();
        awaitTask(stop->press());
        QVERIFY(relay.requests().contains(QStringLiteral("GET /api/jobs")));
        QCOMPARE(front.requests(stopLine), 1);
        QVERIFY(!relay.requests().contains(QStringLiteral("POST /api/jobs/job-1/stop")));
    }
};

ZELVORA_TEST(PhoneStopUnansweredTest)

#include "stop_unanswered_test.moc"
