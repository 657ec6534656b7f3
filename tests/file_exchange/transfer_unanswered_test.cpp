#include "../network/link_rig.h"
#include "unanswering_server.h"

#include "file_exchange.h"

#include <QTest>

using namespace zelvora::test;
using quillon::FileExchange;
using quillon::Json;

namespace {

const std::string kCutTransfer = "0123456789abcdef0123456789abcdef01234567";
const QString kTransferUnanswered =
    QStringLiteral("Сервер не ответил на запрос. Выполнен ли он, неизвестно: проверьте состояние, прежде чем повторять");

} // namespace

// A relay that takes a file's whole content, or a deletion, and ends the
// connection without a reply: it got it once and the exchange fails as of
// unknown outcome; nothing is sent again.
class TransferUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void transferStepReachesTheRelayOnce_data()
    {
        QTest::addColumn<bool>("deletion");
        QTest::addColumn<bool>("reset");
        for (const bool deletion : {false, true}) {
            for (const bool reset : {false, true}) {
                QTest::newRow(qPrintable(QString::fromLatin1(deletion ? "deletion" : "upload")
                                         + (reset ? QStringLiteral(", reset") : QStringLiteral(", closed"))))
                    << deletion << reset;
            }
        }
    }

    void transferStepReachesTheRelayOnce()
    {
        QFETCH(bool, deletion);
        QFETCH(bool, reset);
        LinkRig rig;
        RelayStandIn relay;
        const QByteArray cut = deletion ? QByteArray("DELETE /api/transfers/") : QByteArray("PUT /api/transfers/");
        UnansweringServer front(reset ? UnansweringServer::End::reset : UnansweringServer::End::close,
                                quint16(relay.base().port()), {cut});
        Json routes = accountRoutes();
        Json announced = Json::object();
        announced["id"] = kCutTransfer;
        announced["state"] = "uploading";
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/transfers"), 200, announced));
        relay.setRoutes(routes);
        const auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(front.port())), true);
        awaitTask(link->adoptIdentity(signInResult()));
        FileExchange exchange(*link);
        const QByteArray bytes(100'000, 'f');
        const QString file = rig.home.file(QStringLiteral("local.bin"));
        writeFile(file, bytes);
        const QString failure =
            deletion ? failureOf(exchange.deleteTransfer(QString::fromStdString(kCutTransfer)))
                     : failureOf(exchange.send(file, QStringLiteral("отчёт.bin"), QStringLiteral("host-1"), {}));
        QCOMPARE(front.requests(cut), 1);
        QCOMPARE(failure, kTransferUnanswered);
        if (!deletion)
            QVERIFY(front.bodies.last() == bytes);
        QVERIFY(!relay.requests().contains(QString::fromLatin1(cut.split(' ').first())
                                           + QStringLiteral(" /api/transfers/") + QString::fromStdString(kCutTransfer)
                                           + (deletion ? QString() : QStringLiteral("/content"))));
    }
};

ZELVORA_TEST(TransferUnansweredTest)

#include "transfer_unanswered_test.moc"
