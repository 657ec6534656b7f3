/*
 * Sends one post through MessagingLocalApi to a local service that reads the request and hangs up,
 * in four rows: upload or send, closed or reset. The port and token reach the client through a
 * local-connection.json in a temporary folder, so the service is started first, the file written
 * next and the client built last. The number of requests and the failure text must come out the
 * same in all four rows.
 */
#include "await_task.h"
#include "test_support.h"
#include "unanswering_server.h"

#include "quillon/messaging_client.h"

#include <QDir>

using quillon::Json;
using quillon::MessagingLocalApi;
using zelvora::test::UnansweringServer;

// A messaging service that takes a whole post and ends the connection
// without a reply: it got it once, and the client fails with its own
// wording of a transport failure; nothing is sent again.
class MessagingUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void postReachesTheServiceOnce_data()
    {
        QTest::addColumn<bool>("bytes");
        QTest::addColumn<bool>("reset");
        for (const bool bytes : {false, true}) {
            for (const bool reset : {false, true}) {
                QTest::newRow(qPrintable(QString::fromLatin1(bytes ? "upload" : "send")
                                         + (reset ? QStringLiteral(", reset") : QStringLiteral(", closed"))))
                    << bytes << reset;
            }
        }
    }

    void postReachesTheServiceOnce()
    {
        QFETCH(bool, bytes);
        QFETCH(bool, reset);
        zelvora::test::TempHome home;
        UnansweringServer service(reset ? UnansweringServer::End::reset : UnansweringServer::End::close);
        const QString folder = home.file(QStringLiteral("messaging"));
        QDir().mkpath(folder);
        zelvora::test::writeFile(folder + QStringLiteral("/local-connection.json"),
                                 "{\"port\":" + QByteArray::number(service.port()) + ",\"token\":\"t\"}");
        const MessagingLocalApi api(folder);
        const Json value = Json::object({{"account", "a"}, {"recipient_id", "r"}, {"text", "Привет"}});
        const QString path = bytes ? QStringLiteral("/api/attachments/telegram") : QStringLiteral("/api/drafts/telegram");
        QString failure;
        try {
            // An upload passes no JSON and gives its raw bytes as the fourth argument; a send
            // passes the JSON value alone.
            zelvora::test::awaitTask(bytes ? api.request(path, QStringLiteral("POST"), std::nullopt, QByteArray("file bytes"))
                                           : api.request(path, QStringLiteral("POST"), value));
        } catch (...) {
            failure = zelvora::test::failureText(std::current_exception());
        }
        QCOMPARE(service.requests(), 1);
        // Without a reply the outcome is unknown, and the text has to say so: the post may have
        // been carried out, so a second attempt could do it twice.
        QCOMPARE(failure, QStringLiteral("Нет связи со службой мессенджеров: сервер закрыл соединение, не ответив на "
                                         "запрос; выполнен ли он, неизвестно"));
        // The count is compared first: QCOMPARE leaves the function on a mismatch, so first() is
        // not reached when no request came in.
        QVERIFY(service.heads.first().startsWith(("POST " + path + " HTTP/1.1\r\n").toLatin1()));
    }
};

ZELVORA_TEST(MessagingUnansweredTest)

#include "messaging_unanswered_test.moc"
