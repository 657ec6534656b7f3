#include "await_task.h"
#include "test_support.h"
#include "unanswering_server.h"

#include "quillon/marlevet_client.h"

#include <QDir>

using quillon::BrowserLocalApi;
using quillon::Json;
using zelvora::test::UnansweringServer;

// A browser host that takes a whole action and ends the connection without
// a reply: it got it once, and the client fails with its own wording of a
// transport failure; nothing is sent again.
class BrowserUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void actionReachesTheHostOnce_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void actionReachesTheHostOnce()
    {
        QFETCH(bool, reset);
        zelvora::test::TempHome home;
        UnansweringServer host(reset ? UnansweringServer::End::reset : UnansweringServer::End::close);
        const QString folder = home.file(QStringLiteral("browser"));
        QDir().mkpath(folder);
        zelvora::test::writeFile(folder + QStringLiteral("/local-connection.json"),
                                 "{\"port\":" + QByteArray::number(host.port()) + ",\"token\":\"t\"}");
        BrowserLocalApi api(folder, false);
        QString failure;
        try {
            zelvora::test::awaitTask(api.action(QStringLiteral("open"), Json::object({{"url", "https://example.com/"}})));
        } catch (...) {
            failure = zelvora::test::failureText(std::current_exception());
        }
        QCOMPARE(host.requests(), 1);
        QCOMPARE(failure, QStringLiteral("Нет связи со службой браузера: сервер закрыл соединение, не ответив на "
                                         "запрос; выполнен ли он, неизвестно"));
        QVERIFY(host.heads.first().startsWith("POST /api/action HTTP/1.1\r\n"));
    }
};

ZELVORA_TEST(BrowserUnansweredTest)

#include "browser_unanswered_test.moc"
