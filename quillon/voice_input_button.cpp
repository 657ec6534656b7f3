/*
 * Records speech through the voice service and puts the recognized text into a plain text field. A
 * press starts begin, which polls the service while it records; the next press runs finish, which
 * transcribes and merges the result through the draft, and cancel puts the earlier text back.
 * These coroutines share the state flags, and render redraws the widgets from them. After a wait
 * they compare the shared _alive flag and their attempt number before touching members, because
 * begin, finish and cancel each raise _attempt to make older work stale. The inline form has just
 * an icon, so its messages go out through notify and the details dialog.
 */
#include "voice_input_button.h"
#include "skin_style.h"

#include "appearance_theme.h"
#include "async.h"
#include "clock.h"
#include "errors.h"
#include "home_icons.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

using desktop_host::ChannelValue;

const QString kManualEdit =
    QStringLiteral("Черновик изменён вручную. Распознанный текст доступен в подробностях микрофона.");
const QString kKeptOnComputer = QStringLiteral("Запись сохранена на компьютере. Можно повторить распознавание.");
const QString kNoSpeech = QStringLiteral("Речь не распознана. Проверьте микрофон и повторите запись.");
const QString kPollFailed = QStringLiteral("Не удалось проверить микрофон. Остановите запись или нажмите «Отмена».");
const QString kCancelled = QStringLiteral("Запись отменена. Черновик сохранён.");
const QString kCancelUnconfirmed = QStringLiteral("Остановка микрофона не подтверждена. Повторите отмену записи.");
const QString kSettingsFailed =
    QStringLiteral("Не удалось открыть настройки. Проверьте разрешение микрофона в настройках системы.");
const QString kDetailsSettingsFailed = QStringLiteral("Не удалось открыть настройки микрофона.");
const QString kRecordLabel = QStringLiteral("Записать голосом");
constexpr int kOwnSnackMillis = 6000;

// A missing key or a value of another type reads as false, so an incomplete state never counts as
// recording or ready.
bool isTrue(const ChannelValue &state, const char *key)
{
    const ChannelValue *value = state.find(QString::fromLatin1(key));
    return value && value->isBool() && value->toBool();
}

// Accepts both whole and fractional numbers, since the same key may arrive as either; anything
// else reads as 0.
double number(const ChannelValue &state, const char *key)
{
    const ChannelValue *value = state.find(QString::fromLatin1(key));
    if (value && value->isInt())
        return double(value->toInt());
    if (value && value->isDouble())
        return value->toDouble();
    return 0;
}

// Keeps a missing text apart from an empty one: the first gives nullopt, the second an empty
// string.
std::optional<QString> text(const ChannelValue &state, const char *key)
{
    const ChannelValue *value = state.find(QString::fromLatin1(key));
    if (value && value->isText())
        return value->text();
    return std::nullopt;
}

// The seconds are padded to two digits, the minutes are not: 65 gives "1:05".
QString minutesAndSeconds(int seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Started without waiting when the button goes; its failure is ignored.
QCoro::Task<> cancelQuietly(std::shared_ptr<VoiceInputService> service)
{
    // The service pointer is taken by value and lives in the coroutine frame, so the service
    // outlasts the button while this waits.
    try {
        co_await service->cancel();
    } catch (...) {
    }
}

// Reports the outcome through the wait object instead of throwing, so cancel can wait for either
// this or its time limit.
QCoro::Task<> cancelInto(std::shared_ptr<VoiceInputService> service, std::shared_ptr<detail::VoiceCancelWait> wait)
{
    try {
        co_await service->cancel();
        wait->end(true);
    } catch (...) {
        wait->end(false);
    }
}

} // namespace

void detail::VoiceCancelWait::end(bool ok)
{
    // The service's answer and the time limit both call this, and the first one decides. A late
    // answer must not change the result already acted upon.
    if (ended)
        return;
    // Both fields are set before the signal, because the waiting coroutine may resume inside the
    // emit and read confirmed at once.
    ended = true;
    confirmed = ok;
    Q_EMIT finished();
}

// Picks the text shown to the user by rethrowing the exception and matching its type. The pointer
// must hold an exception; types not named here get the general message about the kept draft.
QString voiceErrorMessage(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const desktop_host::ChannelException &error) {
        if (error.isNotImplemented())
            return QStringLiteral("Обновите приложение: запись недоступна в этой сборке.");
        return error.message().isEmpty() ? QStringLiteral("Ошибка микрофона") : error.message();
    } catch (const FormatError &error) {
        return error.text();
    } catch (...) {
        return QStringLiteral("Не удалось обработать запись. Черновик сохранён. Проверьте связь с ПК и повторите.");
    }
}

// Builds the full set of widgets whatever the options are; render and renderInline decide later
// which of them are visible.
VoiceInputButton::VoiceInputButton(QPlainTextEdit *field, std::shared_ptr<VoiceInputService> service,
                                   VoiceInputButtonOptions options, Clock &clock, QWidget *parent)
    : QWidget(parent), _field(field), _service(std::move(service)), _options(std::move(options)), _clock(clock)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    _main = new QToolButton(this);
    _main->setObjectName(_options.inlineForm ? QStringLiteral("voice-inline") : QStringLiteral("voice-input-main"));
    _main->setToolButtonStyle(_options.compact || _options.inlineForm ? Qt::ToolButtonIconOnly
                                                                      : Qt::ToolButtonTextBesideIcon);
    // The inline tooltip carries the state for assistive tools; hovering never opens it.
    if (_options.inlineForm)
        _main->installEventFilter(this);
    _settings = new QToolButton(this);
    _settings->setObjectName(QStringLiteral("voice-input-settings"));
    _settings->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _settings->setAutoRaise(true);
    _settings->setText(QStringLiteral("Настройки микрофона"));
    _cancel = new QToolButton(this);
    _cancel->setObjectName(QStringLiteral("voice-input-cancel"));
    _cancel->setText(_options.compact ? QStringLiteral("Отмена") : QStringLiteral("Отменить запись"));
    row->addWidget(_main);
    row->addWidget(_settings);
    row->addWidget(_cancel);
    row->addStretch(1);
    column->addLayout(row);

    _recordingLine = new QLabel(this);
    _recordingLine->setObjectName(QStringLiteral("voice-input-recording"));
    _levelBar = new QProgressBar(this);
    _levelBar->setObjectName(QStringLiteral("voice-input-level"));
    _levelBar->setRange(0, 100);
    _levelBar->setTextVisible(false);
    _levelBar->setFixedHeight(4);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("voice-input-progress"));
    // An empty range makes the bar a busy indicator, as recognition reports no progress.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    _statusLine = new QLabel(this);
    _statusLine->setObjectName(QStringLiteral("voice-input-status"));
    _statusLine->setWordWrap(true);
    // Service messages and microphone names end up here, so they are shown literally and never
    // read as rich text.
    _statusLine->setTextFormat(Qt::PlainText);
    _errorLine = new QLabel(this);
    _errorLine->setObjectName(QStringLiteral("voice-input-error"));
    _errorLine->setWordWrap(true);
    _errorLine->setTextFormat(Qt::PlainText);
    for (QWidget *line : {static_cast<QWidget *>(_recordingLine), static_cast<QWidget *>(_levelBar),
                          static_cast<QWidget *>(_progress), static_cast<QWidget *>(_statusLine),
                          static_cast<QWidget *>(_errorLine)})
        column->addWidget(line);

    // A long press opens the details; the press that follows is not a click.
    _longPress = new QTimer(this);
    _longPress->setSingleShot(true);
    _longPress->setInterval(int(kLongPressMillis));
    connect(_longPress, &QTimer::timeout, this, [this] {
        _longPressed = true;
        openDetails();
    });
    // Each press clears the flag of the previous long press; without this a short click after a
    // long press would be ignored.
    connect(_main, &QToolButton::pressed, this, [this] {
        _longPressed = false;
        _longPress->start();
    });
    connect(_main, &QToolButton::released, _longPress, &QTimer::stop);
    // Qt still emits clicked when a long press is released, so the flag set by the timer keeps it
    // from starting or stopping a recording.
    connect(_main, &QToolButton::clicked, this, [this] {
        if (!_longPressed)
            press();
    });
    connect(_cancel, &QToolButton::clicked, this, [this] { runDetached(cancel()); });
    connect(_settings, &QToolButton::clicked, this, [this] { runDetached(openMicrophoneSettings()); });
    followAppearance(this, [this] { render(); });
}

// The flag is cleared first, so coroutines still suspended see that the button is gone when they
// resume. A recording in progress is cancelled without waiting, as a destructor cannot await.
VoiceInputButton::~VoiceInputButton()
{
    *_alive = false;
    stopPoll();
    if (busy())
        runDetached(cancelQuietly(_service));
}

// Disabling does not stop a recording that is under way; it only keeps a new one from starting, as
// press shows.
void VoiceInputButton::setVoiceEnabled(bool enabled)
{
    if (_options.enabled == enabled)
        return;
    _options.enabled = enabled;
    render();
}

void VoiceInputButton::press()
{
    // While the microphone opens or the text is being recognized a press has no meaning; cancel is
    // the way out of both.
    if (_preparing || _recognizing)
        return;
    // A running or saved recording can still be finished after voice input is disabled, so that
    // speech is not stranded.
    if (!_recording && !_saved && !_options.enabled)
        return;
    if (_options.inlineForm)
        runDetached(pressInline());
    else if (_recording || _saved)
        runDetached(finish());
    else
        runDetached(begin());
}

QCoro::Task<> VoiceInputButton::pressInline()
{
    // Copied before the wait, since the button and its members may be gone when finish or begin
    // returns.
    const std::shared_ptr<bool> alive = _alive;
    if (_recording || _saved)
        co_await finish();
    else
        co_await begin();
    if (*alive)
        notify();
}

bool VoiceInputButton::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _main && event->type() == QEvent::ToolTip)
        return true;
    return QWidget::eventFilter(watched, event);
}

// Inline form only: announces the error, or else the status. The same text is not announced twice
// in a row; begin clears _lastNotice so that a new recording can repeat it.
void VoiceInputButton::notify()
{
    if (!_options.inlineForm)
        return;
    const std::optional<QString> text = _error ? _error : _status;
    if (!text || text == _lastNotice)
        return;
    _lastNotice = text;
    // The notice can outlive the button, because it belongs to the window or to the snack
    // callback. The guarded pointer turns its action into nothing by then.
    QPointer<VoiceInputButton> self(this);
    const auto details = [self] {
        if (self)
            self->openDetails();
    };
    if (_options.snack)
        _options.snack(*text, QStringLiteral("Подробности"), details);
    else
        showOwnSnack(*text, QStringLiteral("Подробности"), details);
}

void VoiceInputButton::showOwnSnack(const QString &text, const QString &action, std::function<void()> run)
{
    QWidget *host = window();
    // Only one notice is kept per window: the previous one is found by its object name and
    // removed.
    if (auto *old = host->findChild<QFrame *>(QStringLiteral("voice-inline-snack")))
        old->deleteLater();
    auto *bar = new QFrame(host);
    bar->setObjectName(QStringLiteral("voice-inline-snack"));
    bar->setAttribute(Qt::WA_DeleteOnClose);
    bar->setAttribute(Qt::WA_StyledBackground);
    setSurface(bar, QColor(0xFF323232), 6);
    auto *row = new QHBoxLayout(bar);
    auto *line = new QLabel(text, bar);
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    setForeground(line, QColor(0xFFF2F2F2));
    auto *button = new QPushButton(action, bar);
    button->setObjectName(QStringLiteral("voice-inline-snack-action"));
    row->addWidget(line, 1);
    row->addWidget(button);
    // Deletion on close is deferred to the event loop, so the captured action is still valid after
    // close returns.
    connect(button, &QPushButton::clicked, bar, [bar, run] {
        bar->close();
        run();
    });
    // Leaves 16 pixels on each side up to a width of 520, but never goes below 200: a window of
    // 400 gives 368, one of 1000 gives 520 and one of 200 gives 200.
    const int width = std::min(host->width() - 32, 520);
    bar->setFixedWidth(std::max(width, 200));
    bar->adjustSize();
    bar->move((host->width() - bar->width()) / 2, std::max(0, host->height() - bar->height() - 16));
    bar->show();
    bar->raise();
    // The bar is the timer's context, so closing it earlier also drops the pending call.
    QTimer::singleShot(kOwnSnackMillis, bar, &QWidget::close);
}

QString VoiceInputButton::fieldText() const { return _field ? _field->toPlainText() : QString(); }

// Replacing the whole text sends the cursor to the start, so it is moved to the end, where
// dictation continues.
void VoiceInputButton::writeField(const QString &text)
{
    if (!_field)
        return;
    _field->setPlainText(text);
    QTextCursor cursor = _field->textCursor();
    cursor.movePosition(QTextCursor::End);
    _field->setTextCursor(cursor);
}

void VoiceInputButton::installStatus(int attempt)
{
    const std::shared_ptr<bool> alive = _alive;
    // The callback captures this as a bare pointer, so alive is tested before any member is read.
    // The attempt number drops messages meant for an earlier recording.
    _statusSlot = std::make_shared<const VoiceInputService::StatusFunction>([this, alive, attempt](const QString &status) {
        if (!*alive || attempt != _attempt)
            return;
        _status = status;
        render();
    });
    // The slot is also kept in a member, so finish can later tell whether the service still holds
    // this very callback.
    _service->setOnStatus(_statusSlot);
}

void VoiceInputButton::startPoll()
{
    _timer = _clock.createTimer();
    connect(_timer.get(), &Timer::timeout, this, [this] { runDetached(poll()); });
    _timer->start(kPollMillis, true);
}

// May be called when no poll is running. An answer already on its way is not stopped here; raising
// _attempt is what makes it stale.
void VoiceInputButton::stopPoll()
{
    if (_timer)
        _timer->stop();
    _timer.reset();
}

// Opens the microphone for a new attempt. The draft is taken from the field before anything is
// dictated, so cancel has a text to go back to.
QCoro::Task<> VoiceInputButton::begin()
{
    const std::shared_ptr<bool> alive = _alive;
    // A local copy keeps the service alive across the wait even if the button is destroyed.
    const std::shared_ptr<VoiceInputService> service = _service;
    _preparing = true;
    _error.reset();
    _status.reset();
    _seconds = 0;
    const int attempt = ++_attempt;
    _draft.emplace(fieldText());
    _recognized.reset();
    _lastNotice.reset();
    installStatus(attempt);
    render();
    std::exception_ptr failure;
    try {
        co_await service->start();
        // The flags change only if this attempt is still the current one; a cancel during the wait
        // has raised the number.
        if (*alive && attempt == _attempt) {
            _recording = true;
            _saved = false;
            startPoll();
        } else {
            // Cancelled or removed while the microphone was being opened:
            // that cancel found nothing to stop, so the new recording is
            // stopped here rather than left running unseen.
            runDetached(cancelQuietly(service));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A superseded attempt leaves the flags and the error alone, as they now belong to the later
    // call.
    if (!*alive || attempt != _attempt)
        co_return;
    if (failure)
        _error = voiceErrorMessage(failure);
    _preparing = false;
    render();
}

// Reads the service state once per timer tick, updating the preview, time and level. It only reads
// _attempt, so an answer that arrives after finish or cancel is dropped.
QCoro::Task<> VoiceInputButton::poll()
{
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<VoiceInputService> service = _service;
    const int attempt = _attempt;
    ChannelValue state;
    try {
        state = co_await service->state();
    } catch (...) {
        // _recording and the timer stay as they are after a failed check, so the user can still
        // stop or cancel.
        if (*alive && attempt == _attempt) {
            _error = kPollFailed;
            render();
        }
        co_return;
    }
    if (!*alive || attempt != _attempt)
        co_return;
    const std::optional<QString> partial = text(state, "partial_text");
    // The partial text is shown in the field only if the draft agrees to a preview; with no
    // preview the field is left untouched.
    if (partial && !partial->isEmpty() && _draft) {
        if (const std::optional<QString> shown = _draft->preview(fieldText(), *partial))
            writeField(*shown);
    }
    _seconds = int(number(state, "seconds"));
    // The level is scaled to the range 0 to 1 and clamped: 16384 becomes about 0.5, which render
    // shows as 50.
    _level = std::clamp(number(state, "level") / 32767.0, 0.0, 1.0);
    const bool recordingNow = isTrue(state, "recording");
    if (recordingNow) {
        if (const std::optional<QString> label = text(state, "input_label"))
            _status = QStringLiteral("Микрофон: ") + *label;
    } else {
        // The service has stopped by itself. If it reports the recording ready, the next press
        // recognizes it; the reason replaces the microphone name as the status, or clears it when
        // absent.
        _recording = false;
        _saved = isTrue(state, "ready");
        _status = text(state, "reason");
        stopPoll();
    }
    render();
    // Announced only at the end of a recording, so the microphone name reported at each tick does
    // not raise notices.
    if (!recordingNow)
        notify();
}

// Stops the recording, or takes the saved one, and merges its text into the field. On failure it
// asks the service whether the recording is kept, so that the press can be repeated.
QCoro::Task<> VoiceInputButton::finish()
{
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<VoiceInputService> service = _service;
    stopPoll();
    // Raised after the poll timer is stopped, so a state answer still on its way cannot set
    // _recording or rewrite the field during recognition.
    const int attempt = ++_attempt;
    _recording = false;
    _saved = false;
    _recognizing = true;
    _error.reset();
    installStatus(attempt);
    // A local copy, because a later attempt may replace _statusSlot while this one waits.
    const VoiceInputService::StatusSlot slot = _statusSlot;
    render();
    std::exception_ptr failure;
    try {
        const std::optional<QString> result = co_await service->stopAndTranscribe();
        if (*alive && attempt == _attempt && result) {
            // Thrown to the handler below, so silence takes the same path as a service failure,
            // including the check for a kept recording.
            if (result->trimmed().isEmpty())
                throw FormatError(QStringLiteral("empty text"), kNoSpeech);
            // The draft can be missing here: a cancel that was not confirmed drops it but leaves
            // _recording set. Finishing then starts again from the field's current text.
            DictationDraft &draft = _draft ? *_draft : _draft.emplace(fieldText());
            const std::optional<QString> merged = draft.finish(fieldText(), *result);
            // No merged text means the field must not be overwritten. The recognized text is kept
            // for the details dialog, where it can be copied.
            if (!merged) {
                _recognized = *result;
                _status = kManualEdit;
            } else {
                writeField(*merged);
                _status.reset();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled outside the catch block because co_await is not allowed inside one.
    if (failure) {
        bool ready = false;
        try {
            // If this question fails too, ready stays false and the recording is not offered
            // again.
            const ChannelValue state = co_await service->state();
            ready = isTrue(state, "ready");
        } catch (...) {
        }
        if (*alive && attempt == _attempt) {
            _error = voiceErrorMessage(failure);
            _saved = ready;
            if (ready)
                _status = kKeptOnComputer;
        }
    }
    // The callback is removed only if it is still this attempt's own; a newer attempt may have
    // installed another during the wait.
    if (service->onStatus() == slot)
        service->setOnStatus(nullptr);
    if (*alive && attempt == _attempt) {
        _recognizing = false;
        render();
    }
}

// Restores the draft at once and then waits, for a limited time, for the service to confirm that
// the microphone has stopped.
QCoro::Task<> VoiceInputButton::cancel()
{
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<VoiceInputService> service = _service;
    // Raised before the first wait, so begin, poll and finish still under way cannot write into
    // the field once it is restored.
    ++_attempt;
    stopPoll();
    if (_draft) {
        const QString current = fieldText();
        const QString restored = _draft->cancel(current);
        // Written only if the text differs, since writing it would also move the user's cursor.
        if (restored != current)
            writeField(restored);
        _draft.reset();
    }
    auto wait = std::make_shared<detail::VoiceCancelWait>();
    const SignalWait ended(wait.get(), &detail::VoiceCancelWait::finished);
    std::unique_ptr<Timer> limit = _clock.createTimer();
    detail::VoiceCancelWait *waitPointer = wait.get();
    // The time limit ends the wait as unconfirmed. The service call is not aborted by it; its
    // later answer is ignored by end.
    connect(limit.get(), &Timer::timeout, waitPointer, [waitPointer] { waitPointer->end(false); });
    limit->start(kCancelLimitMillis, false);
    runDetached(cancelInto(service, wait));
    // cancelInto may run to its end before it ever suspends. The signal has then already been
    // emitted, and waiting for it would last forever.
    if (!wait->ended)
        co_await ended;
    limit->stop();
    if (!*alive)
        co_return;
    // The flags are cleared only on a confirmed stop. Otherwise they keep the previous state, as
    // the microphone may still be running.
    if (wait->confirmed) {
        _recording = false;
        _preparing = false;
        _saved = false;
        _recognizing = false;
        _status = kCancelled;
    } else {
        _error = kCancelUnconfirmed;
    }
    render();
}

// Success changes nothing on the button; only a failure is shown. A call from the details dialog
// also raises a notice, because the dialog is already closed by then.
QCoro::Task<> VoiceInputButton::openMicrophoneSettings(bool fromDetails)
{
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<VoiceInputService> service = _service;
    try {
        co_await service->openMicrophoneSettings();
    } catch (...) {
        if (*alive) {
            _error = fromDetails ? kDetailsSettingsFailed : kSettingsFailed;
            render();
            if (fromDetails)
                notify();
        }
    }
}

QString VoiceInputButton::detailsText() const
{
    QStringList lines;
    if (_recognized)
        lines << *_recognized;
    if (_recording)
        lines << QStringLiteral("Идёт запись: ") + minutesAndSeconds(_seconds);
    if (_recognizing)
        lines << QStringLiteral("Распознаём запись…");
    if (_saved)
        lines << QStringLiteral("Запись сохранена для распознавания.");
    if (_status)
        lines << *_status;
    if (_error)
        lines << *_error;
    // The usage hint appears only when there is no state, status or error to report.
    if (!_recording && !_saved && !_recognizing && !_status && !_error)
        lines << QStringLiteral("Нажмите микрофон, чтобы записать голос. Повторное нажатие остановит запись и "
                                "распознает её в черновик.");
    return lines.join(QLatin1Char('\n'));
}

// The dialog shows a snapshot: its text and its choice of buttons are fixed on opening and do not
// follow later changes.
void VoiceInputButton::openDetails()
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("voice-input-details"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Голосовой ввод"));
    auto *column = new QVBoxLayout(dialog);
    auto *body = new QPlainTextEdit(dialog);
    body->setObjectName(QStringLiteral("voice-details-text"));
    body->setReadOnly(true);
    body->setPlainText(detailsText());
    column->addWidget(body);
    auto *row = new QHBoxLayout;
    const auto addAction = [&](const char *name, const QString &label) {
        auto *button = new QPushButton(label, dialog);
        button->setObjectName(QString::fromLatin1(name));
        row->addWidget(button);
        return button;
    };
    if (_recognized) {
        // Copied by value, because a new recording clears _recognized while the dialog may still
        // be open.
        const QString recognized = *_recognized;
        connect(addAction("voice-details-copy", QStringLiteral("Копировать текст")), &QPushButton::clicked, dialog,
                [recognized] { QApplication::clipboard()->setText(recognized); });
    }
    if (busy()) {
        connect(addAction("voice-details-cancel", QStringLiteral("Отменить запись")), &QPushButton::clicked, this,
                [this, dialog] {
                    dialog->close();
                    const std::shared_ptr<bool> alive = _alive;
                    // The pointer and the flag are passed as parameters, not captured: captures
                    // live in the temporary lambda, which is gone once the coroutine suspends,
                    // while parameters are kept in its frame.
                    runDetached([](VoiceInputButton *self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
                        co_await self->cancel();
                        if (*alive)
                            self->notify();
                    }(this, alive));
                });
    }
    if (_error) {
        connect(addAction("voice-details-settings", QStringLiteral("Настройки микрофона")), &QPushButton::clicked,
                this, [this, dialog] {
                    dialog->close();
                    runDetached(openMicrophoneSettings(true));
                });
    }
    connect(addAction("voice-details-close", QStringLiteral("Закрыть")), &QPushButton::clicked, dialog,
            &QDialog::close);
    column->addLayout(row);
    // Returns at once, so recording, polling and recognition go on behind the dialog.
    dialog->open();
}

// Redraws the whole button from the flags, so callers change the state first and then call this.
// Recording outranks saved, which outranks preparing and recognizing.
void VoiceInputButton::render()
{
    const AppearanceTheme *theme = appearanceThemeOf(this);
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    const QColor errorColor = theme ? theme->scheme.error : QColor(0xFFBA1A1A);
    if (_options.inlineForm) {
        renderInline(ink, errorColor);
        return;
    }

    QString label = kRecordLabel;
    QString icon = QStringLiteral("mic");
    // The enabled option decides only the idle case; the branches below override it, in line with
    // the checks in press.
    bool pressable = _options.enabled;
    if (_recording) {
        label = QStringLiteral("Остановить и распознать");
        icon = QStringLiteral("stop-circle");
        pressable = true;
    } else if (_saved) {
        label = QStringLiteral("Распознать запись");
        pressable = true;
    } else if (_preparing) {
        label = _options.compact ? kRecordLabel : QStringLiteral("Включаем микрофон…");
        pressable = false;
    } else if (_recognizing) {
        label = QStringLiteral("Распознаём на устройстве…");
        icon = QStringLiteral("hourglass");
        pressable = false;
    }
    _main->setIcon(homeIcon(icon, _recording ? errorColor : ink));
    if (_options.compact) {
        _main->setText(QString());
        // Without a visible label the compact form tells its meaning by the tooltip; the full form
        // clears the tooltip to avoid saying it twice.
        _main->setToolTip(label);
    } else {
        _main->setText(label);
        _main->setToolTip(QString());
    }
    _main->setAccessibleName(label);
    _main->setEnabled(pressable);

    _settings->setIcon(homeIcon(QStringLiteral("settings"), ink));
    // The way to the microphone settings is offered only while an error is shown.
    _settings->setVisible(_error.has_value());
    _cancel->setVisible(busy());
    setSurface(_cancel, Qt::transparent, 6, ink);
    setToolPadding(_cancel, QSize(11, 3));

    QString recordingText = QStringLiteral("Запись ") + minutesAndSeconds(_seconds);
    if (!_options.compact)
        recordingText += QStringLiteral(" · до 5 минут · паузы не завершают запись");
    _recordingLine->setText(recordingText);
    _recordingLine->setVisible(_recording);
    _levelBar->setValue(int(_level * 100));
    _levelBar->setVisible(_recording);
    _progress->setVisible(_recognizing);
    _statusLine->setText(_status.value_or(QString()));
    _statusLine->setVisible(_status.has_value());
    setSkin(_errorLine, QStringLiteral("error"));
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
}

// One line for the inline form, with an error ahead of the state. The time is given in plain
// seconds, so 65 stays 65 and does not become 1:05.
QString VoiceInputButton::inlineText() const
{
    if (_error)
        return *_error;
    if (_preparing)
        return _status.value_or(QStringLiteral("Подготавливаем голос…"));
    if (_recording)
        return QStringLiteral("Запись %1 с: остановить и распознать").arg(_seconds);
    if (_saved)
        return QStringLiteral("Распознать сохранённую запись");
    if (_recognizing)
        return QStringLiteral("Распознаём запись…");
    return QStringLiteral("Записать голосом; удерживайте для подробностей");
}

void VoiceInputButton::renderInline(const QColor &ink, const QColor &errorColor)
{
    QString icon = QStringLiteral("mic");
    if (_recording)
        icon = QStringLiteral("stop-circle");
    else if (_preparing || _recognizing)
        icon = QStringLiteral("hourglass");
    // An error colours the icon as a recording does, since the inline form has no error line.
    _main->setIcon(homeIcon(icon, _recording || _error ? errorColor : ink));
    _main->setText(QString());
    const QString text = inlineText();
    _main->setToolTip(text);
    _main->setAccessibleName(text);
    const bool idle = !_recording && !_saved;
    // Matches press: enabled for a running or saved recording, disabled while preparing or
    // recognizing, and otherwise as the option says.
    _main->setEnabled(!_preparing && !_recognizing && !(idle && !_options.enabled));
    // Hidden at each redraw; in this form the tooltip text, the notices and the details dialog
    // carry what these widgets would show.
    for (QWidget *part : {static_cast<QWidget *>(_settings), static_cast<QWidget *>(_cancel),
                          static_cast<QWidget *>(_recordingLine), static_cast<QWidget *>(_levelBar),
                          static_cast<QWidget *>(_progress), static_cast<QWidget *>(_statusLine),
                          static_cast<QWidget *>(_errorLine)})
        part->setVisible(false);
}

} // namespace quillon
