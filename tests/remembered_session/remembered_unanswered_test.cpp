#include "await_task.h"
#include "test_support.h"
#include "unanswering_server.h"

#include "remembered_session.h"

using namespace quillon;
using zelvora::test::UnansweringServer;

// A sign-in server that takes a whole post and ends the connection without
// a reply: it got it once, and the exchange fails as a transport failure
// that says its outcome is not known; nothing is sent again.
class RememberedUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void postReachesTheServerOnce_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void postReachesTheServerOnce()
    {
        QFETCH(bool, reset);
        UnansweringServer server(reset ? UnansweringServer::End::reset : UnansweringServer::End::close);
        const RememberedHttp http = rememberedHttp(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
        Json body = Json::object();
        body["refresh_token"] = "rt-1";
        bool transport = false;
        QString text;
        try {
            zelvora::test::awaitTask(http(QStringLiteral("/api/auth/remembered/refresh"), body, std::nullopt));
        } catch (const RememberedTransportError &error) {
            transport = true;
            text = error.text();
        }
        QCOMPARE(server.requests(), 1);
        QVERIFY(transport);
        QCOMPARE(text, QStringLiteral("Нет связи с сервером входа: сервер закрыл соединение, не ответив на запрос; "
                                      "выполнен ли он, неизвестно"));
        QVERIFY(server.heads.first().startsWith("POST /api/auth/remembered/refresh HTTP/1.1\r\n"));
    }
};

ZELVORA_TEST(RememberedUnansweredTest)

#include "remembered_unanswered_test.moc"
