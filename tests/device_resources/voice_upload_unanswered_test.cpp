#include "../network/link_rig.h"
#include "unanswering_server.h"

#include "device_resources.h"

#include <QTest>

using namespace zelvora::test;

// A relay that takes a voice recording's whole upload and ends the
// connection without a reply: it got it once, and the upload fails as of
// unknown outcome; nothing is sent again.
class VoiceUploadUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void recordingReachesTheRelayOnce_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void recordingReachesTheRelayOnce()
    {
        QFETCH(bool, reset);
        LinkRig rig;
        UnansweringServer relay(reset ? UnansweringServer::End::reset : UnansweringServer::End::close);
        const auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(relay.port())), true);
        quillon::DeviceResources resources(*link);
        const QByteArray recording(64'000, 'w');
        const QString path = QStringLiteral("/api/resource-audio/") + QString(40, u'a');
        const QString failure = failureOf(resources.binary("PUT", path, recording));
        QCOMPARE(relay.requests(), 1);
        QCOMPARE(failure, QStringLiteral("Сервер не ответил на запрос. Выполнен ли он, неизвестно: проверьте состояние, "
                                         "прежде чем повторять"));
        QVERIFY(relay.heads.first().startsWith(("PUT " + path + QStringLiteral(" HTTP/1.1\r\n")).toLatin1()));
        QVERIFY(relay.bodies.first() == recording);
    }
};

ZELVORA_TEST(VoiceUploadUnansweredTest)

#include "voice_upload_unanswered_test.moc"
