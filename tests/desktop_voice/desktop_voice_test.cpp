/*
 * Drives desktop voice input from the recorder to recognized text, over a real channel handler and
 * a file instead of a microphone. A DesktopRecorder or DesktopVoiceService sends calls through
 * HostRig's messenger; the handler notes each name and passes it to the VoiceChannel. Recorded
 * length comes from the test clock, which a test advances between start and stop. The host keeps a
 * stopped recording until a cancel reaches it, so most checks compare the list of calls and ask
 * whether the file still exists.
 */
#include "await_task.h"
#include "speech_kit.h"
#include "test_support.h"

#include "clock.h"
#include "desktop_host/voice_channel.h"
#include "desktop_voice_service.h"
#include "errors.h"
#include "local_speech.h"
#include "native_asr.h"
#include "platform/voice_recorder.h"

#include <QFile>
#include <QSignalSpy>

using namespace quillon;
using desktop_host::ChannelException;
using desktop_host::ChannelValue;
using desktop_host::MethodCall;
using desktop_host::Reply;
using zelvora::test::awaitTask;
using zelvora::test::failureText;
using zelvora::test::SpeechKit;
using zelvora::test::TempHome;

namespace {

// The host's voice channel over a file-backed recorder, with the calls it got.
struct HostRig {
    // Declared first and so destroyed last, because the speech kit and the channel work with files
    // under it. For the same reason the clock stands ahead of the channel whose recorder was given
    // it.
    TempHome home;
    SpeechKit kit{home};
    TestClock clock;
    std::unique_ptr<desktop_host::VoiceChannel> channel;
    desktop_host::Messenger messenger;
    QStringList calls;
    // When set, "stop" is answered with this instead of by the channel.
    std::optional<ChannelValue> stopReply;

    // Writes a short sound file for the recorder to play from, then puts the noting handler in
    // front of the channel. The handler captures this, so a rig must stay where it was built. A
    // call is noted before it is answered, which means that refused calls are in the list too.
    HostRig()
    {
        const QString source = home.file(QStringLiteral("source.wav"));
        zelvora::test::writeFile(source, platform::voiceWavHeader(3200) + QByteArray(3200, '\x10'));
        channel = std::make_unique<desktop_host::VoiceChannel>(
            std::make_unique<platform::FileVoiceRecorder>(source, clock), home.path());
        messenger.setMethodHandler(QString::fromLatin1(kVoiceChannelName), [this](const MethodCall &call, Reply reply) {
            calls << call.method;
            if (call.method == QLatin1String("stop") && stopReply) {
                reply.success(*stopReply);
                return;
            }
            channel->handle(call, reply);
        });
    }

    bool hostHoldsRecording() const { return QFile::exists(channel->temporaryPath()); }
};

// Catches every exception type, unlike a comparison on one class, and turns it into text through
// failureText(). An empty string means that the task finished.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (...) {
        return failureText(std::current_exception());
    }
    return QString();
}

} // namespace

class DesktopVoiceTest : public QObject {
    Q_OBJECT
private slots:
    void stopWithoutReadyIsAnEmptyRecording_data()
    {
        QTest::addColumn<ChannelValue>("reply");
        QTest::newRow("missing reply") << ChannelValue();
        QTest::newRow("no ready") << ChannelValue(ChannelValue::Map{{QStringLiteral("path"), "/tmp/qzr1.wav"}});
        QTest::newRow("ready false") << ChannelValue(ChannelValue::Map{{QStringLiteral("ready"), false},
                                                                       {QStringLiteral("path"), "/tmp/qzr1.wav"}});
        // The number 1 is not accepted as true: a reply counts as ready only with a real boolean.
        QTest::newRow("ready not a boolean") << ChannelValue(ChannelValue::Map{{QStringLiteral("ready"), 1}});
    }

    void stopWithoutReadyIsAnEmptyRecording()
    {
        QFETCH(ChannelValue, reply);
        HostRig rig;
        rig.stopReply = reply;
        DesktopRecorder recorder(&rig.messenger);
        awaitTask(recorder.start());
        bool formatError = false;
        try {
            awaitTask(recorder.stop());
        } catch (const FormatError &error) {
            formatError = error.text() == QStringLiteral("Запись пуста. Проверьте доступ к микрофону.");
        }
        QVERIFY(formatError);
        // The failed stop leaves the recorder active, so it still owns the host's recording and
        // can cancel it later.
        QVERIFY(recorder.active());
    }

    void activeRecorderCancelsBeforeStart()
    {
        HostRig rig;
        DesktopRecorder recorder(&rig.messenger);
        awaitTask(recorder.cancel());
        QVERIFY(rig.calls.isEmpty());
        awaitTask(recorder.start());
        QVERIFY(recorder.active());
        rig.clock.advance(500);
        awaitTask(recorder.stop());
        const QString first = rig.channel->temporaryPath();
        awaitTask(recorder.start());
        // The first cancel() sent nothing, as nothing was active. After stop() the recorder still
        // counts as active, so the second start() sends a cancel of its own, and that removes the
        // first file.
        QCOMPARE(rig.calls, QStringList({"start", "stop", "cancel", "start"}));
        QVERIFY(!QFile::exists(first));
        awaitTask(recorder.cancel());
        QVERIFY(!recorder.active());
        QCOMPARE(rig.calls.last(), QStringLiteral("cancel"));
    }

    void anotherRecordersRecordingIsLeftAlone()
    {
        HostRig rig;
        DesktopRecorder composer(&rig.messenger);
        DesktopRecorder dialog(&rig.messenger);
        awaitTask(composer.start());
        rig.clock.advance(500);
        awaitTask(composer.stop());
        bool busy = false;
        try {
            awaitTask(dialog.start());
        } catch (const ChannelException &error) {
            busy = error.code() == QLatin1String("voice_busy") && !error.message().isEmpty();
        }
        QVERIFY(busy);
        QVERIFY(!dialog.active());
        // The failed start sent no cancel of its own.
        QCOMPARE(rig.calls, QStringList({"start", "stop", "start"}));
        QVERIFY(rig.hostHoldsRecording());
        // The dialog never became active, so its cancel() stays local. If it reached the host, it
        // would delete the recording the composer has stopped but not yet used.
        awaitTask(dialog.cancel());
        QVERIFY(rig.hostHoldsRecording());
    }

    void withoutAHandlerEveryCallIsNotImplemented()
    {
        desktop_host::Messenger bare;
        DesktopVoiceService service(&bare);
        bool notImplemented = false;
        try {
            awaitTask(service.start());
        } catch (const ChannelException &error) {
            notImplemented = error.isNotImplemented();
        }
        QVERIFY(notImplemented);
        QVERIFY(!service.recorder().active());
        // A recorder without a messenger can still be built; the call then fails with a text
        // instead of crashing.
        DesktopRecorder none(nullptr);
        QVERIFY(!failureOf(none.state()).isEmpty());
    }

    void recognitionWritesTextAndDeletesTheRecording()
    {
        HostRig rig;
        rig.kit.script("text=Добавь тесты");
        NativeAsr asr(rig.kit.setup);
        DesktopVoiceService service(&rig.messenger, &asr);
        awaitTask(service.start());
        rig.clock.advance(1000);
        QCOMPARE(awaitTask(service.stopAndTranscribe()), std::optional<QString>(QStringLiteral("Добавь тесты")));
        // The service sends the last cancel by itself once the text is there, and this is what
        // deletes the host's file.
        QCOMPARE(rig.calls, QStringList({"start", "stop", "cancel"}));
        QVERIFY(!rig.hostHoldsRecording());
        QVERIFY(!service.recorder().active());
        // One second of 16 kHz samples reached the library.
        QVERIFY(rig.kit.logHas(QStringLiteral("transcribe model=%1 samples=16000 ").arg(rig.kit.modelCopy())));
    }

    void failedRecognitionCanBeRepeated()
    {
        HostRig rig;
        rig.kit.script("result=-3");
        NativeAsr asr(rig.kit.setup);
        DesktopVoiceService service(&rig.messenger, &asr);
        awaitTask(service.start());
        rig.clock.advance(1000);
        // The library's result code -3 is carried into the message. No cancel is sent after a
        // failure, so the recording stays for another try.
        QCOMPARE(failureOf(service.stopAndTranscribe()),
                 QStringLiteral("Локальное распознавание недоступно (-3). Запись сохранена"));
        QVERIFY(rig.hostHoldsRecording());
        const ChannelValue state = awaitTask(service.state());
        QVERIFY(state.find(QStringLiteral("ready"))->toBool());
        rig.kit.script("text=со второго раза");
        QCOMPARE(awaitTask(service.stopAndTranscribe()), std::optional<QString>(QStringLiteral("со второго раза")));
        // The second try sends stop again for a recording that has already ended, and the host has
        // to answer it once more. Only the success is followed by a cancel.
        QCOMPARE(rig.calls, QStringList({"start", "stop", "state", "stop", "cancel"}));
    }

    void missingModelIsADamagedKit()
    {
        HostRig rig;
        // The asset is removed before NativeAsr is built on the kit, so the loss is met when
        // recognition is asked for.
        QFile::remove(rig.kit.setup.modelAsset);
        NativeAsr asr(rig.kit.setup);
        DesktopVoiceService service(&rig.messenger, &asr);
        awaitTask(service.start());
        rig.clock.advance(1000);
        QCOMPARE(failureOf(service.stopAndTranscribe()),
                 QStringLiteral("Комплект распознавания повреждён. Обновите приложение"));
        QVERIFY(rig.hostHoldsRecording());
    }

    void cancelDuringRecognitionDeliversNothing()
    {
        HostRig rig;
        // The recognition finishes even though it was asked to stop.
        rig.kit.script("text=поздно\ndelay_ms=300\nignore_cancel=1");
        NativeAsr asr(rig.kit.setup);
        DesktopVoiceService service(&rig.messenger, &asr);
        awaitTask(service.start());
        rig.clock.advance(1000);
        zelvora::test::Outcome<std::optional<QString>> outcome;
        auto running = zelvora::test::capture(service.stopAndTranscribe(), &outcome);
        // Cancelling before the library has been entered would test another path, so the test
        // waits until the call is in its log.
        QTRY_VERIFY_WITH_TIMEOUT(rig.kit.logHas(QStringLiteral("transcribe")), 20000);
        awaitTask(service.cancel());
        QVERIFY(rig.kit.log().contains(QStringLiteral("cancel")));
        QVERIFY(!rig.hostHoldsRecording());
        zelvora::test::finish(outcome);
        // The task ends without an error but with an empty optional: the late text is dropped
        // because the owner cancelled in the meantime.
        QCOMPARE(*outcome.value, std::optional<QString>());
        // The recording went with the owner's cancel, not with the late result.
        QCOMPARE(rig.calls, QStringList({"start", "stop", "cancel"}));
    }

    void cancelStopsARunningRecognition()
    {
        HostRig rig;
        // This time the library returns only after it is told to stop. The task then fails with a
        // message, where the run that ignored the cancel ended with an empty result.
        rig.kit.script("wait_cancel=1\ntext=не дойдёт");
        NativeAsr asr(rig.kit.setup);
        DesktopVoiceService service(&rig.messenger, &asr);
        awaitTask(service.start());
        rig.clock.advance(1000);
        zelvora::test::Outcome<std::optional<QString>> outcome;
        auto running = zelvora::test::capture(service.stopAndTranscribe(), &outcome);
        QTRY_VERIFY_WITH_TIMEOUT(rig.kit.logHas(QStringLiteral("transcribe")), 20000);
        awaitTask(service.cancel());
        QTRY_VERIFY_WITH_TIMEOUT(outcome.done, 20000);
        QCOMPARE(failureText(outcome.failure),
                 QStringLiteral("Распознавание отменено или превысило время ожидания. Запись сохранена"));
        QVERIFY(rig.kit.log().contains(QStringLiteral("cancelled")));
        QVERIFY(!rig.hostHoldsRecording());
    }

    void speechAwareVoiceSilencesSpeechFirst()
    {
        HostRig rig;
        auto voice = std::make_shared<DesktopVoiceService>(&rig.messenger);
        auto speech = std::make_shared<LocalSpeech>();
        SpeechAwareVoice aware(voice, speech);
        // -1 is no value the test expects, so a changed signal that never came would be noticed.
        int generationAtStart = -1;
        QObject::connect(speech.get(), &LocalSpeech::changed, [&] { generationAtStart = speech->generation(); });
        awaitTask(aware.start());
        QCOMPARE(generationAtStart, 1);
        QCOMPARE(voice->generation(), 1);
        QVERIFY(voice->recorder().active());
        // One status slot, that of the wrapped service.
        auto slot = std::make_shared<const VoiceInputService::StatusFunction>([](const QString &) {});
        aware.setOnStatus(slot);
        QCOMPARE(voice->onStatus(), VoiceInputService::StatusSlot(slot));
        QCOMPARE(aware.onStatus(), VoiceInputService::StatusSlot(slot));
        awaitTask(aware.cancel());
        QVERIFY(!voice->recorder().active());
        // Both start and cancel move the wrapped service's generation on, from 1 to 2 here.
        QCOMPARE(voice->generation(), 2);
    }

    void disposedSpeechNotifiesNobody()
    {
        LocalSpeech speech;
        QSignalSpy changed(&speech, &LocalSpeech::changed);
        awaitTask(speech.stop());
        QCOMPARE(changed.size(), 1);
        speech.dispose();
        awaitTask(speech.stop());
        QCOMPARE(changed.size(), 1);
        QVERIFY(speech.disposed());
        // The generation reaches 3 over stop, dispose and stop, although a single changed signal
        // went out: after dispose() the calls still run but tell no listener.
        QCOMPARE(speech.generation(), 3);
    }
};

ZELVORA_TEST(DesktopVoiceTest)
#include "desktop_voice_test.moc"
