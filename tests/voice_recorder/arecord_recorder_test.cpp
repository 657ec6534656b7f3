/*
 * Runs ArecordVoiceRecorder through its life with the arecord program that peerPath finds, and
 * once with a path that does not exist. begin() is a coroutine whose result tells whether a
 * recording started, and the other calls are made only after it has finished. save() ends the
 * recording and writes the WAV file, while close() ends the session with or without a save.
 */
#include "test_support.h"

#include "platform/voice_recorder.h"
#include "quillon/clock.h"

#include <QFile>

using platform::ArecordVoiceRecorder;
using platform::VoiceRecorder;

class ArecordRecorderTest : public QObject {
    Q_OBJECT
private slots:
    void recordAndSave()
    {
        zelvora::test::TempHome home;
        ArecordVoiceRecorder recorder(quillon::systemClock(), zelvora::test::peerPath(QStringLiteral("arecord")));
        QCOMPARE(QCoro::waitFor(recorder.begin(300000)), VoiceRecorder::BeginResult::Recording);
        QVERIFY(recorder.isOpen());
        QVERIFY(recorder.isRecording());
        // Waits until there is some sound to save; a position that is not known yet counts as 0.
        QVERIFY(QTest::qWaitFor([&] { return recorder.positionMillis().value_or(0) >= 200; }, 5000));
        const QString target = home.file(QStringLiteral("voice.wav"));
        QVERIFY(QCoro::waitFor(recorder.save(target)));
        QVERIFY(!recorder.isRecording());
        const QByteArray wav = zelvora::test::readFile(target);
        QVERIFY(wav.size() > platform::kWavHeaderSize);
        // The sizes of the header match what was recorded.
        QCOMPARE(wav.left(platform::kWavHeaderSize), platform::voiceWavHeader(quint32(wav.size() - platform::kWavHeaderSize)));
        // The position outlives save() but not close(), so it is read here. At 32000 bytes a
        // second a body of 6400 bytes gives 200 ms.
        QCOMPARE(*recorder.positionMillis(), qint64(wav.size() - platform::kWavHeaderSize) * 1000 / 32000);
        recorder.close();
        QVERIFY(!recorder.isOpen());
        QVERIFY(QFile::exists(target));
    }

    void noCaptureDevice()
    {
        zelvora::test::TempHome home;
        qputenv("ARECORD_NO_DEVICE", "1");
        ArecordVoiceRecorder recorder(quillon::systemClock(), zelvora::test::peerPath(QStringLiteral("arecord")));
        const VoiceRecorder::BeginResult result = QCoro::waitFor(recorder.begin(300000));
        // Unset before the checks, because a failed QCOMPARE leaves the function and the variable
        // would reach the later tests.
        qunsetenv("ARECORD_NO_DEVICE");
        QCOMPARE(result, VoiceRecorder::BeginResult::DeviceUnavailable);
        QVERIFY(!recorder.isOpen());
    }

    void missingProgram()
    {
        ArecordVoiceRecorder recorder(quillon::systemClock(), QStringLiteral("/nonexistent/arecord"));
        QCOMPARE(QCoro::waitFor(recorder.begin(300000)), VoiceRecorder::BeginResult::DeviceUnavailable);
        QVERIFY(!recorder.isOpen());
    }

    void closeDiscards()
    {
        ArecordVoiceRecorder recorder(quillon::systemClock(), zelvora::test::peerPath(QStringLiteral("arecord")));
        QCOMPARE(QCoro::waitFor(recorder.begin(300000)), VoiceRecorder::BeginResult::Recording);
        recorder.close();
        QVERIFY(!recorder.isOpen());
        QVERIFY(!recorder.positionMillis());
    }
};

ZELVORA_TEST(ArecordRecorderTest)
#include "arecord_recorder_test.moc"
