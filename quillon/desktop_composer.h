#pragma once

#include "chat_attachments.h"
#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTextDocument;
class QToolButton;
class QHBoxLayout;
class QScrollArea;

namespace quillon {

class DesktopVoiceService;
class LocalSpeech;
class SpeechAwareVoice;
class VoiceInputButton;

// What the composer reads of the workspace controller.
struct ComposerControllerState {
    bool busy = false;
    bool uncertain = false;
    bool switchingProject = false;
    bool connected = false;
    bool authenticated = false;
    std::optional<QString> selectedId;
    std::optional<QString> activeTurnId;
    QString profileDirectory;
    std::optional<QString> executionThread;
    bool nativeChatConfigured = false;
};

// Whether a new task can go anywhere: to the engine when it is connected and
// its account ready, else to the owner-admitted task chat. The send button
// and the home screen's submit step both ask this.
inline bool taskSendReady(bool connected, bool authenticated, bool nativeChatConfigured)
{
    return (connected && authenticated) || nativeChatConfigured;
}

// A file the owner picked: its full path and its own name.
struct ChosenFile {
    QString path;
    QString name;
};

// What the composer asks of its screen. Each runs on the UI loop.
struct DesktopComposerActions {
    std::function<ComposerControllerState()> state;
    // The file chooser; none on cancel.
    std::function<QCoro::Task<std::optional<ChosenFile>>()> chooseFile;
    // A new task: true when the controller took it.
    std::function<QCoro::Task<bool>(bool fullAccess, std::vector<ChatAttachment> attachments)> submit;
    // A follow-up to the running turn; fails when not confirmed.
    std::function<QCoro::Task<>(std::vector<ChatAttachment> attachments, QString commandId, QString text,
                                QString thread, QString turn)>
        followUp;
};

// The message composer at the foot of the conversation: text, attachments,
// full-access switch, dictation and one send button.
class DesktopComposer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxAttachments = 5;
    static constexpr qint64 kMaxAttachmentBytes = 26'214'400;
    static const QString kUnavailableVoiceText;
    static const QString kEmptyTask;

    // `input` is the screen's message text, shared with its submit step.
    DesktopComposer(QTextDocument *input, DesktopComposerActions actions, QWidget *parent = nullptr);
    ~DesktopComposer() override;

    // Redraws from the controller state; the screen calls it on every change.
    void refresh();

    QCoro::Task<> attach();
    QCoro::Task<> send();
    void toggle();

    // The attachment list of the current project key.
    std::vector<ChatAttachment> &attached();
    bool fullAccess() const { return _fullAccess; }
    bool attaching() const { return _attaching; }
    bool sending() const { return _sending; }
    std::optional<QString> error() const { return _error; }
    QString projectKey() const;
    VoiceInputButton *voiceButton() const { return _voiceButton; }

    static QString inputFileName();
    static QString attachmentsFolderName();
    static QString followUpsFolderName();
    // The journal file name of one turn of a project.
    static QString followUpJournalName(const QString &projectKey, const QString &thread, const QString &turn);

private:
    bool editable() const;
    void loadFullAccess();
    void setError(const std::optional<QString> &error);
    QCoro::Task<ChatAttachment> copyAttachment(const ChosenFile &file, const QString &profile);
    QCoro::Task<> sendFollowUp(const QString &key, const std::vector<ChatAttachment> &attachments,
                               const ComposerControllerState &state, const QString &text);
    void removeSent(const QString &key, const std::vector<ChatAttachment> &sent);
    void rebuildChips();

    QTextDocument *_input;
    DesktopComposerActions _actions;
    ComposerControllerState _state;
    bool _fullAccess = true;
    bool _attaching = false;
    bool _sending = false;
    std::optional<QString> _error;
    std::map<QString, std::vector<ChatAttachment>> _attachments;
    // Guards coroutines that resume after the composer is gone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QPlainTextEdit *_field;
    QLabel *_hint;
    QProgressBar *_progress;
    QScrollArea *_chipsArea = nullptr; // made for the first file attached
    QWidget *_chips = nullptr;
    QLabel *_errorLine;
    QToolButton *_attach;
    QToolButton *_access;
    QPushButton *_send;

    // Dictation: the services are made on first use and kept for the
    // composer's life; the control is made anew for each selected project.
    void refreshVoice(bool canEdit);
    std::shared_ptr<DesktopVoiceService> _voice;
    std::shared_ptr<LocalSpeech> _speech;
    std::shared_ptr<SpeechAwareVoice> _speechAwareVoice;
    QHBoxLayout *_controls;
    VoiceInputButton *_voiceButton = nullptr;
};

} // namespace quillon
