#include "memory_rig.h"
#include "unanswering_server.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

// A memory store that takes a whole upload and ends the connection without
// a reply: the packet reached it once, the pass fails there (nothing of the
// store's answer is used) and the outbox offset stays for a later pass.
class MirrorUnansweredTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void uploadReachesTheStoreOnce_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void uploadReachesTheStoreOnce()
    {
        QFETCH(bool, reset);
        MemoryRig rig;
        const QByteArray upload = "POST /api/memory/v1/events ";
        UnansweringServer front(reset ? UnansweringServer::End::reset : UnansweringServer::End::close,
                                quint16(rig.relay.base().port()), {upload});
        rig.mirrorSession->base = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(front.port()));
        rig.mirrorSession->scope = rig.mirrorSession->base.toString() + QStringLiteral("|net-1|dev-1");
        rig.start();
        rig.append("own-1");
        awaitTask(rig.mirror->sync());
        QCOMPARE(front.requests(upload), 1);
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()),
                 QStringLiteral("Сервер не ответил на запрос. Выполнен ли он, неизвестно: проверьте состояние, "
                                "прежде чем повторять"));
        QCOMPARE(Json::parse(front.bodies.first().toStdString())["body"].is_string(), true);
        // The pass ended at the upload: no page was read, the offset waits.
        QCOMPARE(front.requests("GET "), 0);
        QCOMPARE(rig.mirror->outboxOffset(), qint64(0));
        QCOMPARE(rig.stored().size(), std::size_t(0));
    }
};

ZELVORA_TEST(MirrorUnansweredTest)

#include "mirror_unanswered_test.moc"
