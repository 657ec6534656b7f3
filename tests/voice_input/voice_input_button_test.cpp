/*
 * Tests the voice button alone, over a scripted service and a clock that the tests move by hand. A
 * test fills the FakeVoice with states, text, failures or gates, starts a recording, and advances
 * the clock by one poll interval to make the button ask for the next state. Gates hold a service
 * call open, so that a cancel can be placed before its answer. The outcome is read from the field,
 * the labels, the snacks and the list of calls that reached the service. Both the labelled and the
 * inline form are covered.
 */
#include "await_task.h"
#include "test_support.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "platform/speech_library.h"
#include "voice_input_button.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFrame>
#include <QHelpEvent>
#include <QToolTip>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <qcoro/qcorosignal.h>

#include <deque>

using namespace quillon;
using desktop_host::ChannelValue;

namespace {

const QString kManualEdit =
    QStringLiteral("Черновик изменён вручную. Распознанный текст доступен в подробностях микрофона.");

// Holds a coroutine in wait() until the test calls open(). It does not close again by itself, so a
// wait() after open() returns at once.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open()
    {
        isOpen = true;
        Q_EMIT opened();
    }
    QCoro::Task<> wait()
    {
        // The flag is checked first because a signal sent before the wait began is lost, and the
        // coroutine would then never resume.
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
Q_SIGNALS:
    void opened();
};

// Builds one answer of the host to a state poll. An empty reason or partial text leaves its key
// out of the map altogether instead of sending an empty string. The level is the same in each
// answer, and pollShowsTimeAndTheHostsStop counts on that number.
ChannelValue hostState(bool recording, bool ready, qint64 seconds, const QString &reason = {},
                       const QString &partial = {})
{
    ChannelValue::Map map{{QStringLiteral("recording"), recording},
                          {QStringLiteral("ready"), ready},
                          {QStringLiteral("seconds"), seconds},
                          {QStringLiteral("level"), 16384}};
    if (!reason.isEmpty())
        map.push_back({QStringLiteral("reason"), reason});
    if (!partial.isEmpty())
        map.push_back({QStringLiteral("partial_text"), partial});
    return ChannelValue(map);
}

// A voice service that answers as a test scripts it.
class FakeVoice final : public VoiceInputService {
public:
    // Names of the calls in the order they arrived; tests compare it to prove both what was called
    // and what was not.
    QStringList calls;
    // Answers for the coming polls, one taken per call of state(). Once the queue is empty,
    // lastState is repeated, so a test that sets lastState directly fixes the answer for all later
    // polls.
    std::deque<ChannelValue> states;
    bool stateFails = false;
    ChannelValue lastState = hostState(false, false, 0);
    std::optional<QString> text = QStringLiteral("распознано");
    std::exception_ptr recognitionFailure;
    Gate *recognitionGate = nullptr;
    Gate *cancelGate = nullptr;

    Gate *startGate = nullptr;

    // Logs "start" on entry and "started" after the gate, so the log shows what happened while the
    // microphone was still opening.
    QCoro::Task<> start() override
    {
        calls << QStringLiteral("start");
        if (startGate)
            co_await startGate->wait();
        calls << QStringLiteral("started");
    }
    QCoro::Task<std::optional<QString>> stopAndTranscribe() override
    {
        calls << QStringLiteral("stopAndTranscribe");
        if (recognitionGate)
            co_await recognitionGate->wait();
        // Failure and text are both read after the gate, so a test can still change them while the
        // call is held. A failure takes precedence over the text.
        if (recognitionFailure)
            std::rethrow_exception(recognitionFailure);
        const std::optional<QString> result = text;
        co_return result;
    }
    QCoro::Task<> cancel() override
    {
        calls << QStringLiteral("cancel");
        if (cancelGate)
            co_await cancelGate->wait();
        // Counts cancels that ran to their end. A cancel held at the gate is already in calls but
        // not yet here.
        ++cancelsDone;
    }
    int cancelsDone = 0;
    QCoro::Task<ChannelValue> state() override
    {
        calls << QStringLiteral("state");
        // Thrown before the queue is touched, so a failed poll uses up no scripted state.
        if (stateFails)
            throw quillon::UserError(QStringLiteral("нет связи"));
        if (!states.empty()) {
            lastState = states.front();
            states.pop_front();
        }
        const ChannelValue state = lastState;
        co_return state;
    }
    QCoro::Task<> openMicrophoneSettings() override
    {
        calls << QStringLiteral("openMicrophoneSettings");
        throw desktop_host::ChannelException(desktop_host::ChannelResult::failure({"settings", "нельзя", {}}));
        // Not reached, but it makes the function a coroutine: the exception is then kept in the
        // task and comes out where the task is awaited, not at the call.
        co_return;
    }
};

// Saves a picture when ZELVORA_SCREENSHOTS names a folder.
void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// One button with its field, service and clock. The clock and the field are declared before the
// button and so outlive it, which matters because the button is given both by pointer or
// reference. Time passes for the button only when a test advances the clock.
struct ButtonRig {
    TestClock clock;
    QPlainTextEdit field;
    // Shared with the button, so a test can still read calls after the button has been destroyed.
    std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
    std::unique_ptr<VoiceInputButton> button;
    QStringList snacks;
    // The action of the latest snack, kept so that a test can run it as a click on the snack
    // would.
    std::function<void()> snackAction;

    // Inline gives the button a snack callback to report through; InlineOwnSnack gives it none, so
    // the button has to show a bar of its own.
    enum class Form { Labelled, Inline, InlineOwnSnack };

    explicit ButtonRig(bool compact = false, bool enabled = true, Form form = Form::Labelled)
    {
        VoiceInputButtonOptions options;
        options.compact = compact;
        options.enabled = enabled;
        options.inlineForm = form != Form::Labelled;
        if (form == Form::Inline) {
            options.snack = [this](const QString &text, const QString &action, std::function<void()> run) {
                snacks << text + QStringLiteral(" | ") + action;
                snackAction = std::move(run);
            };
        }
        button = std::make_unique<VoiceInputButton>(&field, voice, options, clock);
        button->show();
    }

    // Null in the inline form, whose one button has the name "voice-inline".
    QToolButton *main() const { return button->findChild<QToolButton *>(QStringLiteral("voice-input-main")); }
    QString line(const char *name) const
    {
        auto *label = button->findChild<QLabel *>(QString::fromLatin1(name));
        // A hidden label reads as empty, so comparing the text also checks that it is shown.
        // Visibility is asked relative to the button, which works even if no window is on the
        // screen.
        return label->isVisibleTo(button.get()) ? label->text() : QString();
    }
    // Awaits the start directly, without a click; startGate must be unset or open, otherwise the
    // wait would not end.
    void begin()
    {
        zelvora::test::awaitTask(button->begin());
        QVERIFY(button->recording());
    }
    // Moves the clock by exactly one poll interval. The answer comes back through a coroutine, so
    // what a tick changes is awaited with QTRY.
    void tick() { clock.advance(VoiceInputButton::kPollMillis); }
};

} // namespace

class VoiceInputButtonTest : public QObject {
    Q_OBJECT
private slots:
    void errorMessages_data()
    {
        // The row carries a number because the exceptions are built in the test itself; the switch
        // there turns the number into an exception.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("host error") << 0 << QStringLiteral("Микрофон недоступен.");
        // An empty message from the host must not leave the owner with a blank line, so a general
        // text takes its place.
        QTest::newRow("host error without message") << 1 << QStringLiteral("Ошибка микрофона");
        QTest::newRow("no handler") << 2 << QStringLiteral("Обновите приложение: запись недоступна в этой сборке.");
        QTest::newRow("format error") << 3 << QStringLiteral("Запись слишком большая");
        // The library's own "no such file" is not shown to the owner; a general message is
        // expected in its place.
        QTest::newRow("library missing")
            << 4 << QStringLiteral("Не удалось обработать запись. Черновик сохранён. Проверьте связь с ПК и повторите.");
    }

    void errorMessages()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        using desktop_host::ChannelException;
        using desktop_host::ChannelResult;
        std::exception_ptr failure;
        switch (kind) {
        case 0: failure = std::make_exception_ptr(ChannelException(ChannelResult::failure({"microphone", "Микрофон недоступен.", {}}))); break;
        case 1: failure = std::make_exception_ptr(ChannelException(ChannelResult::failure({"microphone", "", {}}))); break;
        case 2: failure = std::make_exception_ptr(ChannelException(ChannelResult::notImplemented())); break;
        case 3: failure = std::make_exception_ptr(FormatError(QStringLiteral("big"), QStringLiteral("Запись слишком большая"))); break;
        default: failure = std::make_exception_ptr(platform::SpeechLibraryError(QStringLiteral("no such file"))); break;
        }
        QCOMPARE(voiceErrorMessage(failure), message);
    }

    void pollShowsTimeAndTheHostsStop()
    {
        ButtonRig rig;
        rig.begin();
        // The first answer keeps the recording going at 65 s, shown as 1:05. The second says it
        // has stopped with something ready, which turns the button from recording to saved.
        rig.voice->states = {hostState(true, false, 65), hostState(false, true, 300, QStringLiteral("Запись завершена. Можно распознать."))};
        rig.tick();
        QTRY_COMPARE(rig.button->seconds(), 65);
        // The sample level is scaled by the largest 16-bit value: 16384 / 32767 is just over 0.5.
        QCOMPARE(rig.button->level(), 16384 / 32767.0);
        QCOMPARE(rig.line("voice-input-recording"),
                 QStringLiteral("Запись 1:05 · до 5 минут · паузы не завершают запись"));
        QCOMPARE(rig.main()->text(), QStringLiteral("Остановить и распознать"));
        shot(rig.button.get(), QStringLiteral("voice-labelled-recording"));
        rig.tick();
        QTRY_VERIFY(rig.button->saved());
        QVERIFY(!rig.button->recording());
        QCOMPARE(rig.line("voice-input-status"), QStringLiteral("Запись завершена. Можно распознать."));
        QCOMPARE(rig.main()->text(), QStringLiteral("Распознать запись"));
        // The poll ended with the recording.
        const int polls = int(rig.voice->calls.count(QStringLiteral("state")));
        rig.tick();
        rig.tick();
        // The two extra ticks must add no call: a finished recording has nothing left to poll.
        QCOMPARE(int(rig.voice->calls.count(QStringLiteral("state"))), polls);
    }

    void failedPollKeepsPolling()
    {
        ButtonRig rig;
        rig.begin();
        rig.voice->stateFails = true;
        rig.tick();
        QTRY_COMPARE(rig.button->error(), std::optional<QString>(QStringLiteral(
                                              "Не удалось проверить микрофон. Остановите запись или нажмите «Отмена».")));
        rig.tick();
        // The second call shows that one failure did not end the polling. The recording still
        // counts as running, because a lost answer does not prove that the host stopped.
        QTRY_COMPARE(int(rig.voice->calls.count(QStringLiteral("state"))), 2);
        QVERIFY(rig.button->recording());
    }

    void previewsThenFinalText()
    {
        ButtonRig rig;
        rig.field.setPlainText(QStringLiteral("T"));
        rig.begin();
        // The partial texts drive the field from "T" to "T P1" and then "T P2"; each replaces the
        // one before.
        rig.voice->states = {hostState(true, false, 1, {}, QStringLiteral("P1")), hostState(true, false, 2, {}, QStringLiteral("P2"))};
        rig.tick();
        QTRY_COMPARE(rig.field.toPlainText(), QStringLiteral("T P1"));
        rig.tick();
        QTRY_COMPARE(rig.field.toPlainText(), QStringLiteral("T P2"));
        rig.voice->text = QStringLiteral("F");
        zelvora::test::awaitTask(rig.button->finish());
        QCOMPARE(rig.field.toPlainText(), QStringLiteral("T F"));
        // The cursor stands at the end of "T F", three characters in, so the owner can type on
        // from there.
        QCOMPARE(rig.field.textCursor().position(), 3);
        QVERIFY(!rig.button->recognizing());
        QCOMPARE(rig.button->status(), std::optional<QString>());
        // The service is shared and can outlive the button, so finish() must not leave a status
        // callback behind on it.
        QVERIFY(!rig.voice->onStatus());
    }

    void manualEditKeepsTheOwnersText()
    {
        ButtonRig rig;
        rig.field.setPlainText(QStringLiteral("T"));
        rig.begin();
        rig.voice->states = {hostState(true, false, 1, {}, QStringLiteral("P1"))};
        rig.tick();
        QTRY_COMPARE(rig.field.toPlainText(), QStringLiteral("T P1"));
        // Plays the owner typing over the preview. The field no longer matches the "T P1" that the
        // button wrote, so the final text must stay out of it and be offered in the details.
        rig.field.setPlainText(QStringLiteral("T P1, а это я"));
        rig.voice->text = QStringLiteral("Итог");
        zelvora::test::awaitTask(rig.button->finish());
        QCOMPARE(rig.field.toPlainText(), QStringLiteral("T P1, а это я"));
        QCOMPARE(rig.button->status(), std::optional<QString>(kManualEdit));
        QCOMPARE(rig.line("voice-input-status"), kManualEdit);
        QCOMPARE(rig.button->recognized(), std::optional<QString>(QStringLiteral("Итог")));
        rig.button->openDetails();
        auto *dialog = rig.button->findChild<QDialog *>(QStringLiteral("voice-input-details"));
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Голосовой ввод"));
        QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("voice-details-text"))->toPlainText(),
                 QStringLiteral("Итог\n") + kManualEdit);
        auto *copy = dialog->findChild<QPushButton *>(QStringLiteral("voice-details-copy"));
        QVERIFY(copy);
        QCOMPARE(copy->text(), QStringLiteral("Копировать текст"));
        copy->click();
        // Only the recognised text is copied, not the status line that the dialog shows beneath
        // it. The dialog stays open afterwards.
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Итог"));
        QVERIFY(dialog->isVisible());
        dialog->close();
    }

    void blankRecognitionIsNoSpeech()
    {
        ButtonRig rig;
        rig.begin();
        // Two blanks are not empty, yet they must count as no speech. The state set next has
        // nothing ready, so no saved recording may be offered either.
        rig.voice->text = QStringLiteral("  ");
        rig.voice->lastState = hostState(false, false, 0);
        zelvora::test::awaitTask(rig.button->finish());
        QCOMPARE(rig.button->error(),
                 std::optional<QString>(QStringLiteral("Речь не распознана. Проверьте микрофон и повторите запись.")));
        QVERIFY(!rig.button->saved());
    }

    void failedRecognitionKeepsTheRecording()
    {
        // Built disabled and then enabled, which also checks that setVoiceEnabled(true) is enough
        // for a recording to begin.
        ButtonRig rig(false, false);
        rig.button->setVoiceEnabled(true);
        rig.begin();
        rig.voice->recognitionFailure = std::make_exception_ptr(
            FormatError(QStringLiteral("x"), QStringLiteral("Локальное распознавание недоступно (-3). Запись сохранена")));
        // The host still reports a finished recording, and together with the failure that makes
        // the button offer another try.
        rig.voice->lastState = hostState(false, true, 3);
        zelvora::test::awaitTask(rig.button->finish());
        QVERIFY(rig.button->saved());
        QCOMPARE(rig.button->status(),
                 std::optional<QString>(QStringLiteral("Запись сохранена на компьютере. Можно повторить распознавание.")));
        QCOMPARE(rig.line("voice-input-error"), QStringLiteral("Локальное распознавание недоступно (-3). Запись сохранена"));
        QVERIFY(rig.button->findChild<QToolButton *>(QStringLiteral("voice-input-settings"))->isVisibleTo(rig.button.get()));
        shot(rig.button.get(), QStringLiteral("voice-labelled-saved-error"));
        // A disabled button still finishes a saved recording.
        rig.button->setVoiceEnabled(false);
        QVERIFY(rig.main()->isEnabled());
        rig.voice->recognitionFailure = nullptr;
        rig.voice->text = QStringLiteral("второй раз");
        rig.main()->click();
        QTRY_COMPARE(rig.field.toPlainText(), QStringLiteral("второй раз"));
        QTRY_VERIFY(!rig.button->recognizing());
        // With the saved recording used up, the disabled setting applies again and no new
        // recording can be started.
        QVERIFY(!rig.main()->isEnabled());
    }

    void settingsFailureFromTheButtonRow()
    {
        ButtonRig rig;
        zelvora::test::awaitTask(rig.button->openMicrophoneSettings());
        QCOMPARE(rig.button->error(), std::optional<QString>(QStringLiteral(
                                          "Не удалось открыть настройки. Проверьте разрешение микрофона в настройках системы.")));
        // The same failure has two wordings. Without the argument the message also points to the
        // system's permission settings; with true it is the short one.
        zelvora::test::awaitTask(rig.button->openMicrophoneSettings(true));
        QCOMPARE(rig.button->error(), std::optional<QString>(QStringLiteral("Не удалось открыть настройки микрофона.")));
    }

    void cancelAfterAPreviewRestoresTheText()
    {
        ButtonRig rig(true);
        rig.field.setPlainText(QStringLiteral("T"));
        rig.begin();
        // The compact form shows the bare time; the hint about five minutes and pauses belongs to
        // the full form.
        QCOMPARE(rig.line("voice-input-recording"), QStringLiteral("Запись 0:00"));
        QCOMPARE(rig.button->findChild<QToolButton *>(QStringLiteral("voice-input-cancel"))->text(),
                 QStringLiteral("Отмена"));
        rig.voice->states = {hostState(true, false, 1, {}, QStringLiteral("P1"))};
        rig.tick();
        QTRY_COMPARE(rig.field.toPlainText(), QStringLiteral("T P1"));
        zelvora::test::awaitTask(rig.button->cancel());
        // The preview was not touched, so cancelling takes it out and brings back the "T" from
        // before the recording.
        QCOMPARE(rig.field.toPlainText(), QStringLiteral("T"));
        QVERIFY(!rig.button->recording());
        QCOMPARE(rig.button->status(), std::optional<QString>(QStringLiteral("Запись отменена. Черновик сохранён.")));
        QCOMPARE(rig.main()->toolTip(), QStringLiteral("Записать голосом"));
    }

    void unconfirmedCancelCanBeRepeated()
    {
        ButtonRig rig;
        rig.begin();
        Gate hang;
        rig.voice->cancelGate = &hang;
        zelvora::test::Outcome<bool> outcome;
        auto running = zelvora::test::captureVoid(rig.button->cancel(), &outcome);
        // The service holds the cancel at the gate, so only the time limit can end the button's
        // wait.
        QVERIFY(!outcome.done);
        // Reaches the limit without any answer from the service; the button must then give up
        // waiting and say so.
        rig.clock.advance(VoiceInputButton::kCancelLimitMillis);
        QTRY_VERIFY(outcome.done);
        QCOMPARE(rig.button->error(),
                 std::optional<QString>(QStringLiteral("Остановка микрофона не подтверждена. Повторите отмену записи.")));
        // Nobody confirmed that the microphone is off, so the button keeps showing a recording and
        // the cancel can be tried again.
        QVERIFY(rig.button->recording());
        hang.open();
        // The first cancel is let through and awaited before the gate is taken away, so no call is
        // left hanging on a gate that goes out of scope with the test.
        QTRY_COMPARE(rig.voice->cancelsDone, 1);
        rig.voice->cancelGate = nullptr;
        zelvora::test::awaitTask(rig.button->cancel());
        QVERIFY(!rig.button->recording());
    }

    void lateRecognitionAfterCancelChangesNothing()
    {
        ButtonRig rig;
        rig.field.setPlainText(QStringLiteral("T"));
        rig.begin();
        Gate recognition;
        rig.voice->recognitionGate = &recognition;
        zelvora::test::Outcome<bool> finishing;
        auto running = zelvora::test::captureVoid(rig.button->finish(), &finishing);
        // finish() runs as far as the gate before it returns control, so the state can be checked
        // without waiting.
        QVERIFY(rig.button->recognizing());
        QCOMPARE(rig.main()->text(), QStringLiteral("Распознаём на устройстве…"));
        QVERIFY(!rig.main()->isEnabled());
        zelvora::test::awaitTask(rig.button->cancel());
        QVERIFY(!rig.button->recognizing());
        // The service now answers with its text after all. The dictation it belongs to is already
        // cancelled, so neither the field nor the status may change.
        recognition.open();
        QTRY_VERIFY(finishing.done);
        QCOMPARE(rig.field.toPlainText(), QStringLiteral("T"));
        QCOMPARE(rig.button->status(), std::optional<QString>(QStringLiteral("Запись отменена. Черновик сохранён.")));
    }

    void detailsOfARecordingOfferCancel()
    {
        ButtonRig rig;
        QCOMPARE(rig.button->detailsText(),
                 QStringLiteral("Нажмите микрофон, чтобы записать голос. Повторное нажатие остановит запись и "
                                "распознает её в черновик."));
        rig.begin();
        rig.voice->states = {hostState(true, false, 65)};
        rig.tick();
        QTRY_COMPARE(rig.button->seconds(), 65);
        rig.button->openDetails();
        auto *dialog = rig.button->findChild<QDialog *>(QStringLiteral("voice-input-details"));
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("voice-details-text"))->toPlainText(),
                 QStringLiteral("Идёт запись: 1:05"));
        // Nothing has been recognised yet, so there is no text to copy, and a running recording
        // offers its cancel instead.
        QVERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("voice-details-copy")));
        QVERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("voice-details-settings")));
        dialog->findChild<QPushButton *>(QStringLiteral("voice-details-cancel"))->click();
        QTRY_COMPARE(rig.button->status(), std::optional<QString>(QStringLiteral("Запись отменена. Черновик сохранён.")));
        QVERIFY(!rig.button->recording());
        QVERIFY(rig.voice->calls.contains(QStringLiteral("cancel")));
    }

    void cancelWhilePreparingStopsTheLateRecording()
    {
        ButtonRig rig;
        Gate opening;
        rig.voice->startGate = &opening;
        zelvora::test::Outcome<bool> beginning;
        auto running = zelvora::test::captureVoid(rig.button->begin(), &beginning);
        // The start is held at the gate: the service was called, but the microphone has not been
        // confirmed as open.
        QVERIFY(rig.button->preparing());
        QCOMPARE(rig.main()->toolTip(), QString());
        QCOMPARE(rig.main()->text(), QStringLiteral("Включаем микрофон…"));
        zelvora::test::awaitTask(rig.button->cancel());
        QVERIFY(!rig.button->preparing());
        opening.open();
        QTRY_VERIFY(beginning.done);
        // The owner's cancel comes between "start" and "started". When the microphone opens late
        // after all, a second cancel has to follow, or the host would go on recording with no one
        // to stop it.
        QTRY_COMPARE(rig.voice->calls, QStringList({"start", "cancel", "started", "cancel"}));
        QVERIFY(!rig.button->recording());
        QCOMPARE(rig.button->status(), std::optional<QString>(QStringLiteral("Запись отменена. Черновик сохранён.")));
    }

    void inlineFormCarriesItsTextsOnTheButton()
    {
        ButtonRig rig(true, true, ButtonRig::Form::Inline);
        auto *button = rig.button->findChild<QToolButton *>(QStringLiteral("voice-inline"));
        // Besides finding its own button, the inline form must not create the labelled one at all.
        QVERIFY(button && !rig.main());
        // The inline button has no caption, so the tooltip and the accessible name must both carry
        // the current text.
        const auto shows = [&](const QString &text) {
            return button->toolTip() == text && button->accessibleName() == text;
        };
        QVERIFY(shows(QStringLiteral("Записать голосом; удерживайте для подробностей")));
        QCOMPARE(button->text(), QString());
        Gate opening;
        rig.voice->startGate = &opening;
        button->click();
        QTRY_VERIFY(rig.button->preparing());
        QVERIFY(shows(QStringLiteral("Подготавливаем голос…")) && !button->isEnabled());
        opening.open();
        QTRY_VERIFY(rig.button->recording());
        rig.voice->states = {hostState(true, false, 65)};
        rig.tick();
        QTRY_VERIFY(shows(QStringLiteral("Запись 65 с: остановить и распознать")));
        QVERIFY(button->isEnabled());
        // Nothing but the one button is drawn.
        for (QWidget *part : rig.button->findChildren<QWidget *>())
            QVERIFY2(part == button || !part->isVisibleTo(rig.button.get()), qPrintable(part->objectName()));
        shot(rig.button.get(), QStringLiteral("voice-inline-recording"));
        // Hovering does not open the tooltip.
        QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
        // Sent directly, so the event is handled before the call returns and the next line can
        // check at once.
        QCoreApplication::sendEvent(button, &hover);
        QVERIFY(!QToolTip::isVisible());

        rig.voice->text = QStringLiteral("привет");
        button->click();
        QTRY_COMPARE(rig.field.toPlainText(), QStringLiteral("привет"));
        QVERIFY(shows(QStringLiteral("Записать голосом; удерживайте для подробностей")));

        // The disabled case needs a button of its own, since here the option is given at
        // construction and not set later.
        ButtonRig off(true, false, ButtonRig::Form::Inline);
        QVERIFY(!off.button->findChild<QToolButton *>(QStringLiteral("voice-inline"))->isEnabled());
    }

    void inlineFormNoticesEachTextOnce()
    {
        ButtonRig rig(true, true, ButtonRig::Form::Inline);
        auto *button = rig.button->findChild<QToolButton *>(QStringLiteral("voice-inline"));
        const QString reason = QStringLiteral("Запись остановлена через 5 минут.");
        button->click();
        QTRY_VERIFY(rig.button->recording());
        // A normal start is no news: the list must still be empty before the host stops the
        // recording.
        QCOMPARE(rig.snacks, QStringList());
        // The host ends the recording on its own: its reason is shown once.
        rig.voice->states = {hostState(false, true, 300, reason)};
        rig.tick();
        QTRY_COMPARE(rig.snacks, QStringList({reason + QStringLiteral(" | Подробности")}));
        QVERIFY(rig.button->saved());
        QVERIFY(button->toolTip() == QStringLiteral("Распознать сохранённую запись"));
        // Runs the action as a click on the snack would; it must lead to the details dialog.
        rig.snackAction();
        QTRY_VERIFY(rig.button->findChild<QDialog *>(QStringLiteral("voice-input-details")));
        rig.button->findChild<QDialog *>(QStringLiteral("voice-input-details"))->close();
        // A failed recognition keeps the recording: the error is noticed.
        rig.voice->recognitionFailure = std::make_exception_ptr(FormatError(QStringLiteral("x"), QStringLiteral("Запись повреждена")));
        // The answer repeats the reason already noticed, so the one new snack must be the error.
        rig.voice->lastState = hostState(false, true, 300, reason);
        button->click();
        QTRY_COMPARE(rig.snacks.size(), 2);
        QCOMPARE(rig.snacks.last(), QStringLiteral("Запись повреждена | Подробности"));
        QVERIFY(button->toolTip() == QStringLiteral("Запись повреждена"));
        // The same text is not shown twice in a row; a new begin forgets it.
        rig.voice->recognitionFailure = nullptr;
        rig.voice->text = QStringLiteral("готово");
        button->click();
        QTRY_COMPARE(rig.field.toPlainText(), QStringLiteral("готово"));
        // Success is shown by the text in the field and adds no snack, so the count stays at two.
        QCOMPARE(rig.snacks.size(), 2);
        button->click();
        QTRY_VERIFY(rig.button->recording());
        rig.voice->states = {hostState(false, true, 300, reason)};
        rig.tick();
        // The third snack has the same text as the first. It appears again because a new recording
        // was begun in between.
        QTRY_COMPARE(rig.snacks.size(), 3);
        QCOMPARE(rig.snacks.last(), reason + QStringLiteral(" | Подробности"));
    }

    void inlineFormWithoutAHostBarShowsItsOwn()
    {
        QWidget window;
        window.resize(480, 320);
        ButtonRig rig(true, true, ButtonRig::Form::InlineOwnSnack);
        rig.button->setParent(&window);
        // setParent() hides a widget, so it has to be shown again.
        rig.button->show();
        window.show();
        // Queued before the click without harm: starting does not ask for the state, so the answer
        // waits for the first tick. Nothing is ready in it, so the reason is the only thing left
        // to tell.
        rig.voice->states = {hostState(false, false, 3, QStringLiteral("Микрофон отключён."))};
        rig.button->findChild<QToolButton *>(QStringLiteral("voice-inline"))->click();
        QTRY_VERIFY(rig.button->recording());
        rig.tick();
        QFrame *bar = nullptr;
        // The bar appears only after the poll has been answered, so the search is repeated with
        // each try and the pointer is kept from the one that succeeds.
        QTRY_VERIFY((bar = window.findChild<QFrame *>(QStringLiteral("voice-inline-snack"))) && bar->isVisible());
        QVERIFY(bar->findChild<QLabel *>()->text() == QStringLiteral("Микрофон отключён."));
        shot(&window, QStringLiteral("voice-inline-snack"));
        bar->findChild<QPushButton *>(QStringLiteral("voice-inline-snack-action"))->click();
        QTRY_VERIFY(rig.button->findChild<QDialog *>(QStringLiteral("voice-input-details")));
        // Leaves the rig's unique_ptr as the sole owner; with a parent, the window would delete
        // the button as well if it went first.
        rig.button->setParent(nullptr);
    }

    void removingARecordingButtonCancels()
    {
        ButtonRig rig;
        rig.begin();
        // Destroys the button in the middle of a recording. Its cancel may come through the event
        // loop, hence the wait; the service is still alive in the rig.
        rig.button.reset();
        QTRY_COMPARE(rig.voice->calls.last(), QStringLiteral("cancel"));
        // An idle button leaves the service alone.
        ButtonRig idle;
        idle.button.reset();
        // Gives a call that was put off a chance to arrive, so that an empty list really means
        // none was made.
        QCoreApplication::processEvents();
        QVERIFY(idle.voice->calls.isEmpty());
    }
};

ZELVORA_TEST(VoiceInputButtonTest)
#include "voice_input_button_test.moc"
