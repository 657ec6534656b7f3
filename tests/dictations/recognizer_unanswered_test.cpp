/*
 * Runs the local recognizer against a loopback server that ends the connection in one of two ways,
 * then checks both sides: the failure text that reaches the caller and what the server recorded.
 * The data slot supplies the way of ending as a flag, and the test slot runs once per row with its
 * own home, server and recognizer.
 */
#include "await_task.h"
#include "test_support.h"
#include "unanswering_server.h"

#include "clock.h"
#include "local_recognizer.h"

// A speech service that takes the whole recording and ends the connection
// without a reply: it got it once, and the transcription fails as the
// service being unavailable; nothing is sent again.
class RecognizerUnansweredTest : public QObject {
    Q_OBJECT
private slots:
    void recordingReachesTheServiceOnce_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void recordingReachesTheServiceOnce()
    {
        QFETCH(bool, reset);
        zelvora::test::TempHome home;
        zelvora::test::UnansweringServer service(reset ? zelvora::test::UnansweringServer::End::reset
                                                       : zelvora::test::UnansweringServer::End::close);
        const QString audio = home.file(QStringLiteral("note.m4a"));
        // The received body is compared with these 200,000 bytes at the end, so a shortened upload
        // would fail the test.
        const QByteArray recording(200'000, 'a');
        zelvora::test::writeFile(audio, recording);
        quillon::LocalRecognizer recognizer(quillon::systemClock(),
                                            QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(service.port())));
        QString failure;
        // If transcribe() returned normally, failure would stay empty and the text comparison
        // below would fail, so no separate check for a throw is needed.
        try {
            zelvora::test::awaitTask(recognizer.transcribe(audio, QStringLiteral("token")));
        } catch (...) {
            failure = zelvora::test::failureText(std::current_exception());
        }
        // On a mismatch QCOMPARE leaves the slot, so first() is not called below when no request
        // was counted.
        QCOMPARE(service.requests(), 1);
        QCOMPARE(failure, QStringLiteral("Локальное распознавание недоступно"));
        QVERIFY(service.heads.first().startsWith("POST /transcribe HTTP/1.1\r\n"));
        QVERIFY(service.bodies.first() == recording);
    }
};

ZELVORA_TEST(RecognizerUnansweredTest)

#include "recognizer_unanswered_test.moc"
