#include "await_task.h"
#include "test_support.h"
#include "unanswering_server.h"

#include "marlevet.h"

#include <QDir>

using quillon::Json;
using quillon::Marlevet;
using zelvora::test::UnansweringServer;

// A browser host that takes a whole runtime post (the drain of an update)
// and ends the connection without a reply: it got it once, and the call
// has no answer; nothing is sent again.
class RuntimeUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void runtimePostReachesTheHostOnce_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void runtimePostReachesTheHostOnce()
    {
        QFETCH(bool, reset);
        zelvora::test::TempHome home;
        UnansweringServer host(reset ? UnansweringServer::End::reset : UnansweringServer::End::close);
        const QString folder = home.file(QStringLiteral("browser"));
        QDir().mkpath(folder);
        zelvora::test::writeFile(folder + QStringLiteral("/local-connection.json"),
                                 "{\"port\":" + QByteArray::number(host.port()) + ",\"token\":\"t\"}");
        Json body = Json::object();
        body["runtime_digest"] = std::string(64, 'a');
        const std::optional<Json> reply =
            zelvora::test::awaitTask(Marlevet::_api(folder, QStringLiteral("/api/runtime/drain"), body));
        QVERIFY(!reply);
        QCOMPARE(host.requests(), 1);
        QVERIFY(host.heads.first().startsWith("POST /api/runtime/drain HTTP/1.1\r\n"));
    }
};

ZELVORA_TEST(RuntimeUnansweredTest)

#include "runtime_unanswered_test.moc"
