#include "test_support.h"
#include "channel_test_support.h"

#include "desktop_host/voice_channel.h"
#include "platform/voice_recorder.h"
#include "quillon/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using desktop_host::ChannelResult;
using desktop_host::ChannelValue;
using desktop_host::MethodCall;
using desktop_host::Reply;
using desktop_host::VoiceChannel;
using platform::FileVoiceRecorder;
using platform::VoiceRecorder;

namespace {

const QString kIdleReason = QStringLiteral("Запись до пяти минут. Нажмите микрофон для распознавания.");
const QString kReadyReason = QStringLiteral("Запись завершена. Можно распознать.");

struct Rig {
    zelvora::test::TempHome home;
    quillon::TestClock clock;
    FileVoiceRecorder *recorder = nullptr;
    std::unique_ptr<VoiceChannel> channel;
    desktop_host::Messenger messenger;

    Rig()
    {
        const QString source = home.file(QStringLiteral("source.wav"));
        zelvora::test::writeFile(source, platform::voiceWavHeader(6) + QByteArray("\x01\x02\x03\x04\x05\x06", 6));
        auto owned = std::make_unique<FileVoiceRecorder>(source, clock);
        recorder = owned.get();
        channel = std::make_unique<VoiceChannel>(std::move(owned), home.path());
        messenger.setMethodHandler(QStringLiteral("voice"),
                                   [this](const MethodCall &call, Reply reply) { channel->handle(call, reply); });
    }

    ChannelResult call(const QString &method)
    {
        return QCoro::waitFor(messenger.invoke(QStringLiteral("voice"), MethodCall{method, {}}));
    }
};

void expectState(const ChannelValue &state, bool recording, bool ready, qint64 seconds)
{
    QCOMPARE(state.find(QStringLiteral("recording"))->toBool(), recording);
    QCOMPARE(state.find(QStringLiteral("ready"))->toBool(), ready);
    QCOMPARE(state.find(QStringLiteral("seconds"))->toInt(), seconds);
    QCOMPARE(state.find(QStringLiteral("level"))->toInt(), 0);
    QCOMPARE(state.find(QStringLiteral("reason"))->text(), ready ? kReadyReason : kIdleReason);
}

void expectError(const ChannelResult &result, const char *code, const char *message)
{
    QVERIFY(result.isError());
    QCOMPARE(result.error().code, QString::fromUtf8(code));
    QCOMPARE(result.error().message, QString::fromUtf8(message));
}

} // namespace

class VoiceChannelTest : public QObject {
    Q_OBJECT
private slots:
    void idleState()
    {
        Rig rig;
        const ChannelResult state = rig.call(QStringLiteral("state"));
        expectState(state.value(), false, false, 0);
        QCOMPARE(state.value().map().size(), size_t(5));
        expectError(rig.call(QStringLiteral("stop")), "microphone", "Запись не начата");
    }

    void recordStopAndCancel()
    {
        Rig rig;
        QVERIFY(rig.call(QStringLiteral("start")).isSuccess());
        const QString path = rig.channel->temporaryPath();
        QVERIFY(QFileInfo(path).fileName().startsWith(QLatin1String("qzr")));
        QVERIFY(QFile::exists(path));
        rig.clock.advance(2500);
        expectState(rig.call(QStringLiteral("state")).value(), true, false, 2);
        expectError(rig.call(QStringLiteral("start")), "voice_busy",
                    "Микрофон занят другой записью Зельворы. Завершите или отмените её.");
        rig.clock.advance(1000);
        const ChannelResult stopped = rig.call(QStringLiteral("stop"));
        QVERIFY(stopped.isSuccess());
        expectState(stopped.value(), false, true, 3);
        QCOMPARE(stopped.value().find(QStringLiteral("path"))->text(), path);
        QCOMPARE(QFileInfo(path).size(), 44 + 3500 * 32);
        // A further stop answers the same without recording again.
        QVERIFY(rig.call(QStringLiteral("stop")).value() == stopped.value());
        QCOMPARE(rig.recorder->saves(), 1);
        expectError(rig.call(QStringLiteral("start")), "voice_busy",
                    "Микрофон занят другой записью Зельворы. Завершите или отмените её.");
        QVERIFY(rig.call(QStringLiteral("cancel")).isSuccess());
        QVERIFY(!QFile::exists(path));
        expectState(rig.call(QStringLiteral("state")).value(), false, false, 0);
    }

    void limitOfFiveMinutes()
    {
        Rig rig;
        QVERIFY(rig.call(QStringLiteral("start")).isSuccess());
        rig.clock.advance(400000);
        expectState(rig.call(QStringLiteral("state")).value(), false, true, 300);
        const ChannelResult stopped = rig.call(QStringLiteral("stop"));
        expectState(stopped.value(), false, true, 300);
        QCOMPARE(QFileInfo(rig.channel->temporaryPath()).size(), 44 + 300000 * 32);
    }

    void stopAtOnceIsNotReady()
    {
        Rig rig;
        QVERIFY(rig.call(QStringLiteral("start")).isSuccess());
        const ChannelResult stopped = rig.call(QStringLiteral("stop"));
        expectState(stopped.value(), false, false, 0);
        QVERIFY(QFile::exists(stopped.value().find(QStringLiteral("path"))->text()));
    }

    void nextRecordingDeletesThePrevious()
    {
        Rig rig;
        QVERIFY(rig.call(QStringLiteral("start")).isSuccess());
        const QString first = rig.channel->temporaryPath();
        rig.clock.advance(1000);
        QVERIFY(rig.call(QStringLiteral("stop")).isSuccess());
        QVERIFY(rig.call(QStringLiteral("cancel")).isSuccess());
        QVERIFY(rig.call(QStringLiteral("start")).isSuccess());
        QVERIFY(!QFile::exists(first));
        QVERIFY(QFile::exists(rig.channel->temporaryPath()));
    }

    void failedSaveStaysOpen()
    {
        Rig rig;
        QVERIFY(rig.call(QStringLiteral("start")).isSuccess());
        rig.clock.advance(1000);
        rig.recorder->setSaveFails(true);
        expectError(rig.call(QStringLiteral("stop")), "microphone", "Не удалось сохранить запись");
        rig.recorder->setSaveFails(false);
        QVERIFY(rig.call(QStringLiteral("stop")).isSuccess());
    }

    void failedStart_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("no device") << int(VoiceRecorder::BeginResult::DeviceUnavailable)
                                   << "Микрофон недоступен. Проверьте в настройках звука системы, что микрофон подключён и включён.";
        QTest::newRow("format refused") << int(VoiceRecorder::BeginResult::FormatRefused)
                                        << "Не удалось начать запись PCM16. Проверьте выбранный микрофон.";
    }
    void failedStart()
    {
        QFETCH(int, failure);
        QFETCH(QString, message);
        Rig rig;
        rig.recorder->setBeginFailure(VoiceRecorder::BeginResult(failure));
        const ChannelResult result = rig.call(QStringLiteral("start"));
        QCOMPARE(result.error().code, QStringLiteral("microphone"));
        QCOMPARE(result.error().message, message);
        QVERIFY(rig.channel->temporaryPath().isEmpty());
        QCOMPARE(QDir(rig.home.path()).entryList({QStringLiteral("qzr*")}, QDir::Files), QStringList{});
        expectState(rig.call(QStringLiteral("state")).value(), false, false, 0);
    }

    void noTemporaryFolder()
    {
        zelvora::test::TempHome home;
        quillon::TestClock clock;
        VoiceChannel channel(std::make_unique<FileVoiceRecorder>(home.file("source.wav"), clock), home.file("missing"));
        const ChannelResult result = host_test::callChannel(
            [&](const MethodCall &c, const Reply &r) { channel.handle(c, r); }, QStringLiteral("start"));
        expectError(result, "microphone", "Не удалось создать временную запись");
    }

    void resetDeletesTheRecording()
    {
        Rig rig;
        QVERIFY(rig.call(QStringLiteral("start")).isSuccess());
        rig.clock.advance(1000);
        QVERIFY(rig.call(QStringLiteral("stop")).isSuccess());
        const QString path = rig.channel->temporaryPath();
        QVERIFY(QFile::exists(path));
        rig.channel.reset();
        QVERIFY(!QFile::exists(path));
    }

    void settingsAndOtherMethods()
    {
        Rig rig;
        expectError(rig.call(QStringLiteral("openMicrophoneSettings")), "settings",
                    "Не удалось открыть настройки микрофона системы");
        QVERIFY(rig.call(QStringLiteral("pause")).isNotImplemented());
    }
};

ZELVORA_TEST(VoiceChannelTest)
#include "voice_channel_test.moc"
