#pragma once

#include "dictation_draft.h"
#include "voice_input_service.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QTimer;
class QToolButton;

namespace quillon {

class Clock;
class Timer;

struct VoiceInputButtonOptions {
    // A new recording may be started; a running or saved one can always be
    // finished or cancelled.
    bool enabled = true;
    // An icon button with a tooltip, the short cancel label, no hint.
    bool compact = false;
    // One icon button: its texts go to its tooltip and accessibility label,
    // to snack bars and to the details dialog instead of lines below it.
    bool inlineForm = false;
    // How the inline form shows a notice with one action; without it the
    // button shows its own bar at the foot of its window.
    std::function<void(const QString &text, const QString &action, std::function<void()> run)> snack;
    // What to say when recognition is unavailable; the button itself does
    // not use it.
    QString unavailableText;
};

namespace detail {
// The end of one service cancel, or of its time limit.
class VoiceCancelWait : public QObject {
    Q_OBJECT
public:
    bool ended = false;
    bool confirmed = false;
    void end(bool ok);
Q_SIGNALS:
    void finished();
};
} // namespace detail

// The microphone control beside a text field: one press records, the next
// stops, has it recognised and writes the text into the field.
class VoiceInputButton : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kPollMillis = 1000;
    static constexpr qint64 kCancelLimitMillis = 10000;
    static constexpr qint64 kLongPressMillis = 600;

    VoiceInputButton(QPlainTextEdit *field, std::shared_ptr<VoiceInputService> service,
                     VoiceInputButtonOptions options, Clock &clock, QWidget *parent = nullptr);
    ~VoiceInputButton() override;

    void setVoiceEnabled(bool enabled);

    // The press of the main button: begin, or finish a recording.
    void press();
    QCoro::Task<> begin();
    QCoro::Task<> finish();
    QCoro::Task<> cancel();
    QCoro::Task<> openMicrophoneSettings(bool fromDetails = false);
    void openDetails();

    bool preparing() const { return _preparing; }
    bool recording() const { return _recording; }
    bool saved() const { return _saved; }
    bool recognizing() const { return _recognizing; }
    int seconds() const { return _seconds; }
    double level() const { return _level; }
    std::optional<QString> error() const { return _error; }
    std::optional<QString> status() const { return _status; }
    std::optional<QString> recognized() const { return _recognized; }
    const std::optional<DictationDraft> &draft() const { return _draft; }

    // The text of the details dialog.
    QString detailsText() const;
    // The inline form's tooltip and accessibility text.
    QString inlineText() const;
    std::optional<QString> lastNotice() const { return _lastNotice; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool busy() const { return _preparing || _recording || _saved || _recognizing; }
    QCoro::Task<> poll();
    void startPoll();
    void stopPoll();
    void installStatus(int attempt);
    void writeField(const QString &text);
    QString fieldText() const;
    void render();
    void renderInline(const QColor &ink, const QColor &errorColor);
    void notify();
    void showOwnSnack(const QString &text, const QString &action, std::function<void()> run);
    QCoro::Task<> pressInline();

    QPointer<QPlainTextEdit> _field;
    std::shared_ptr<VoiceInputService> _service;
    VoiceInputButtonOptions _options;
    Clock &_clock;

    bool _preparing = false;
    bool _recording = false;
    bool _saved = false;
    bool _recognizing = false;
    int _seconds = 0;
    double _level = 0;
    int _attempt = 0;
    std::optional<QString> _error;
    std::optional<QString> _status;
    std::unique_ptr<Timer> _timer;
    std::optional<DictationDraft> _draft;
    std::optional<QString> _recognized;
    std::optional<QString> _lastNotice;
    VoiceInputService::StatusSlot _statusSlot;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QToolButton *_main;
    QToolButton *_settings;
    QToolButton *_cancel;
    QLabel *_recordingLine;
    QProgressBar *_levelBar;
    QProgressBar *_progress;
    QLabel *_statusLine;
    QLabel *_errorLine;
    QTimer *_longPress;
    bool _longPressed = false;
};

// The owner's sentence for a failure of recording or recognition.
QString voiceErrorMessage(std::exception_ptr failure);

} // namespace quillon
