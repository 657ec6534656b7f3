#include "link_rig.h"
#include "unanswering_server.h"

#include "relay_client.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::RelayTransportError;

// A relay that takes a whole post or deletion and ends the connection
// without a reply: the link's call reached it once and fails as a transport
// error of unknown outcome; nothing is sent again.
class RelayUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void changingCallReachesTheRelayOnce_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("reset");
        const struct {
            const char *name;
            const char *method;
            const char *path;
        } calls[] = {
            {"signed command", "POST", "/api/commands"},
            {"post", "POST", "/api/register"},
            {"deletion", "DELETE", "/api/transfers/t1"},
        };
        for (const auto &call : calls) {
            for (const bool reset : {false, true}) {
                QTest::newRow(qPrintable(QString::fromLatin1(call.name) + (reset ? QStringLiteral(", reset") : QStringLiteral(", closed"))))
                    << QString::fromLatin1(call.method) << QString::fromLatin1(call.path) << reset;
            }
        }
    }

    void changingCallReachesTheRelayOnce()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, reset);
        LinkRig rig;
        UnansweringServer relay(reset ? UnansweringServer::End::reset : UnansweringServer::End::close);
        const auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(relay.port())));
        Json body = Json::object();
        body["host_id"] = "host-9";
        body["security"] = "{\"signed\":true}";
        std::optional<RelayTransportError::Kind> kind;
        QString text;
        try {
            if (method == QLatin1String("DELETE"))
                awaitTask(link->callDelete(path));
            else
                awaitTask(link->call(path, body));
        } catch (const RelayTransportError &failure) {
            kind = failure.kind();
            text = failure.text();
        }
        QCOMPARE(relay.requests(), 1);
        QVERIFY(kind);
        QCOMPARE(int(*kind), int(RelayTransportError::Kind::Unanswered));
        QCOMPARE(text, QStringLiteral("Сервер не ответил на запрос. Выполнен ли он, неизвестно: "
                                      "проверьте состояние, прежде чем повторять"));
        QVERIFY(relay.heads.first().startsWith((method + u' ' + path + QStringLiteral(" HTTP/1.1\r\n")).toLatin1()));
        if (method == QLatin1String("POST"))
            JSON_COMPARE(Json::parse(relay.bodies.first().toStdString()), body);
    }
};

ZELVORA_TEST(RelayUnansweredTest)

#include "relay_unanswered_test.moc"
