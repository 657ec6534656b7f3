#pragma once

#include "file_exchange.h"
#include "json_types.h"
#include "question_reply_form.h"
#include "remote_wake_client.h"

#include <QObject>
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
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class Clock;
class ConversationScrollback;
class LocalSpeech;
class NetworkLink;
class RemoteWakeClient;
class Timer;
class UsageAccounting;
class VoiceInputService;
class WorkspaceLayout;

// The console's state over one link: which host, folder and shared chat it
// follows, what the relay last said about them, and the operations that
// write to the host. Polls the relay every 2 s on the link's clock while it
// lives and polls (a page that shows it polls only while shown); every
// continuation after a wait checks that it still does.
class PhoneControlsState : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRefreshMs = 2'000;
    static constexpr qint64 kSideChecksMs = 10'000;
    static constexpr qint64 kOpenWaitMs = 45'000;
    static constexpr qint64 kOpenPollMs = 500;
    static constexpr qint64 kModelPollMs = 200;
    static constexpr int kModelPasses = 30;
    static constexpr int kMaxAttachments = 5;
    static constexpr qint64 kNoticeMs = 4'000;

    static const QString kSelectionFile; // "phone-selection.json"
    static const QString kAccessFile;    // "phone-access.json"

    // Without pollNow nothing is read until setPolling(true).
    explicit PhoneControlsState(NetworkLink &link, QObject *parent = nullptr, bool pollNow = true);
    ~PhoneControlsState() override;

    // Off: the 2 s timer stops. On again: one refresh at once, then the timer.
    void setPolling(bool on);
    bool polling() const;

    NetworkLink &link() const { return _link; }
    Clock &clock() const;

    // ---- selection and refresh ----
    QCoro::Task<> refresh();
    void changeHost(QString host);
    QCoro::Task<> chooseDirectory(QString projectId);
    QCoro::Task<bool> openSidebarChat(Json entry);
    // The chats tab's "open in a conversation" of an editor chat record.
    QCoro::Task<bool> openEditorChat(Json chat);
    // Near the oldest loaded message: the page before it.
    void historyScrolled(int fromTop);
    void setFullAccess(bool value);
    void rememberSelection();
    std::optional<QString> historyScope() const;
    QString _conversationKey() const;
    std::vector<Json> &attached();
    std::vector<Json> hosts() const;
    void setInForeground(bool resumed);

    // ---- writing to the host ----
    QCoro::Task<> send();
    QCoro::Task<> sendCurrentFollowUp();
    QCoro::Task<> chooseAttachment();
    QCoro::Task<> attachFile();
    QCoro::Task<> action(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> stopJob(QString jobId);
    QCoro::Task<> approve(QString jobId, QString requestId, QString decision);
    // Whether an approval of this job may still be answered.
    bool approvalOpen(const QString &jobId) const;

    // ---- answers, model and the saved task ----
    QCoro::Task<> answerMessageQuestions(Json message);
    QCoro::Task<> configureModel(QString model, std::optional<QString> effort);
    QCoro::Task<> viewSavedTask(QString taskId);
    QCoro::Task<> reconcileSavedTask(QString taskId);
    QCoro::Task<> cancelSavedTask(QString taskId);
    // A send whose outcome is unknown keeps its command id for a safe retry,
    // which also holds the account. Its text while that lasts; the check
    // looks for its command among the relay's jobs and, when found, lets it go.
    std::optional<QString> unsettledSend() const;
    QCoro::Task<> checkDelivery();
    // The owner's choice to stop waiting: the next send is a new command.
    void forgetUnsettledSend();

    // The composer text; the page mirrors its field into it.
    QString composer;
    void setComposer(const QString &text);

    // Fields of the state (the page and tests read them).
    std::optional<QString> chosenHost;
    std::optional<QString> projectId;
    std::optional<QString> chosenConversation;
    Json view = Json::object();
    std::vector<Json> jobs;
    int generation = 0;
    bool restoreDraft = false;
    bool hostDropped = false;
    std::optional<QString> rememberedSelection;
    std::map<QString, QString> drafts;
    bool refreshing = false;
    bool sending = false;
    bool controlPending = false;
    bool fullAccess = true;
    bool uploading = false;
    std::optional<QString> uploadStatus;
    std::map<QString, std::vector<Json>> attachments;
    std::optional<QString> controlCommandId;
    std::optional<QString> error;
    std::optional<QString> commandId;
    std::optional<QString> commandBody;
    QString commandText;
    std::optional<QString> commandConversation;
    // The last assignment posted that the host has neither taken nor
    // refused yet: what the owner wrote, and where, so that a refusal puts
    // it back and says why.
    struct SentAssignment {
        QString commandId;
        QString text;
        std::vector<Json> attachments;
        std::optional<QString> host;
        std::optional<QString> project;
        QString key;
    };
    std::optional<SentAssignment> awaitingHost;
    std::optional<QString> refreshProblem;
    std::optional<QString> selectionNotice;
    std::optional<QString> queueNotice;
    std::optional<QString> partialNotice;
    std::optional<QString> notice;
    std::optional<QString> wakeStatus;
    bool queueConfirmed = false;
    std::optional<Json> health;
    std::optional<qint64> healthCheckedAt;
    std::optional<qint64> knownRevision;
    std::optional<qint64> awaitedRevision;
    std::optional<QString> selectionRequestId;
    bool selecting = false;
    bool inForeground = true;
    std::vector<Json> catalog;
    std::optional<QString> catalogKey;
    std::optional<qint64> catalogCheckedAt;

    UsageAccounting *usage() const { return _usage; }
    RemoteWakeClient *remoteWake() const { return _remoteWake; }
    ConversationScrollback &scrollback() const { return *_scrollback; }
    WorkspaceLayout &layout() const { return *_layout; }
    LocalSpeech &speech();
    std::shared_ptr<VoiceInputService> voiceService();

    // The file dialog (the host program's chooser unless a test sets one).
    std::function<QCoro::Task<std::optional<FileChoice>>()> chooseFile;
    // Shows the answer form; the page puts it over itself.
    std::function<void(Json questions, QuestionReplyForm::Submit submit, QString done, QString label)> showQuestions;
    // Shows the saved assignment's text.
    std::function<void(QString text)> showSavedText;

    // Work in progress that the link's account guard reports.
    bool workInProgress() const;
    bool disposed() const { return _disposed; }
    void dispose();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> _refreshPass();
    QCoro::Task<bool> _followCurrentConversation(int start, std::optional<Json> &adopted);
    void _checkHostList();
    QCoro::Task<bool> _readChosenHost(std::optional<Json> adopted, bool &hostReached);
    QCoro::Task<std::optional<Json>> _askHostView(QString host);
    QCoro::Task<bool> _publishSelection(QString conversation);
    void _checkProject(const QString &host);
    void _restoreDraftOnce();
    QCoro::Task<bool> _refreshEditorChats(int start);
    QCoro::Task<bool> _checkHostHealth();
    QCoro::Task<bool> _readJobQueue();
    void _settleControlCommand();
    void _settleSentAssignment();
    QCoro::Task<> _sendPass();
    QCoro::Task<> _followUpPass();
    QCoro::Task<> _attachPass();
    QCoro::Task<> _modelPass(QString model, std::optional<QString> effort);
    QCoro::Task<> _chooseDirectory(QString projectId);
    QCoro::Task<> _postSelectProject(QString commandId, QString host, QString project);
    void _rebuild();
    void _readFiles();
    QString _newSelectionRequestId() const;
    QString _profile() const;

    NetworkLink &_link;
    UsageAccounting *_usage = nullptr;
    QPointer<RemoteWakeClient> _remoteWake;
    ConversationScrollback *_scrollback = nullptr;
    WorkspaceLayout *_layout = nullptr;
    std::shared_ptr<LocalSpeech> _speech;
    std::shared_ptr<VoiceInputService> _voice;
    std::optional<QString> _voiceHost;
    std::unique_ptr<Timer> _refreshTimer;
    std::unique_ptr<Timer> _noticeTimer;
    bool _disposed = false;
};

class ConversationSidebar;
class PhoneComposerPanel;
class PhoneTaskStop;
class VoiceInputButton;
class RecoveryStatusEntry;

// The words for a send whose delivery is unconfirmed: which one, what it
// holds back and, away from the details sheet, where to settle it.
QString unsettledSendNote(const QString &text, bool inDetails = false);

// The console's working page: the unconfirmed-device screen, or by section
// the conversation (0), the host's editor chats (1) or its files (2). Drawn
// afresh from the state whenever it changes; the composer, the stop button
// and the chat list keep their own state across redraws.
class PhoneControls : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int section READ section WRITE setSection)
public:
    static constexpr int kCompactHeight = 450;
    static constexpr int kWideWidth = 900;

    PhoneControls(NetworkLink &link, int section, std::function<void()> openNetworkSettings,
                  std::function<void()> showConversation, QWidget *parent = nullptr);
    ~PhoneControls() override;

    PhoneControlsState &state() const { return *_state; }
    int section() const { return _section; }
    void setSection(int section);
    bool compact() const;
    bool wide() const;
    // The drawer's width for a page width: 0.86 of it within 240..320.
    static int drawerWidth(int pageWidth);
    bool wakeFirst() const;
    bool sendAllowed() const;
    void openDrawer();
    QWidget *drawer() const { return _drawer; }
    // The sheets; each returns its dialog, already open.
    QWidget *details();
    QWidget *requestSheet();
    QString loadedHistoryText() const;

Q_SIGNALS:
    void pageRequested(QWidget *page);
    // For a host page that gave no callbacks of its own.
    void openNetworkSettingsRequested();
    void showConversationRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void redraw();
    void buildConversation();
    void buildStatusStrip(QWidget *main, QVBoxLayout *column);
    void buildMessageArea(QWidget *main, QVBoxLayout *column);
    void buildNoticeLines(QWidget *main, QVBoxLayout *column);
    void buildComposer(QWidget *main, QVBoxLayout *column);
    void buildSidebar();
    void redrawConversation();
    void redrawHeader();
    QString headerKey() const;
    void redrawMessages();
    // «К последним сообщениям» only while there are newer messages than
    // those in view.
    void showLatestWhenNeeded();
    void redrawComposer();
    void redrawChats();
    void redrawFiles();
    QWidget *unconfirmedScreen();
    QWidget *hostPicker(QWidget *parent);
    void pushPage(QWidget *page);
    // The devices page, whose pairing card takes the main device's link.
    void openPairing();

    NetworkLink &_link;
    int _section;
    std::function<void()> _openNetworkSettings;
    std::function<void()> _showConversation;
    PhoneControlsState *_state;
    bool _redrawing = false;

    QStackedWidget *_stack = nullptr;
    QWidget *_unconfirmed = nullptr;
    QWidget *_conversation = nullptr;
    QWidget *_chats = nullptr;
    QWidget *_files = nullptr;
    QString _chatsKey;
    QString _filesKey;

    // Conversation parts.
    QWidget *_header = nullptr;
    QVBoxLayout *_headerLayout = nullptr;
    QWidget *_powerSlot = nullptr;
    QString _powerKey;
    QProgressBar *_progress = nullptr;
    QLabel *_wakeLine = nullptr;
    QLabel *_fragment = nullptr;
    QScrollArea *_messageArea = nullptr;
    QLabel *_empty = nullptr;
    QPushButton *_newer = nullptr;
    QPushButton *_latest = nullptr;
    bool _fragmentShown = false;
    // The list shows its newest message and keeps it in view as it grows.
    bool _followNewest = true;
    QString _messagesKey;
    QString _headerKey;
    // The message list as shown: its widget, cards and their messages.
    QPointer<QWidget> _messageList;
    std::vector<QPointer<QWidget>> _messageCards;
    std::vector<Json> _shownMessages;
    QLabel *_selectionLine = nullptr;
    QPushButton *_errorLine = nullptr;
    // Under a refusal for want of pairing: where the pairing link goes in.
    QLabel *_pairingWhere = nullptr;
    QPushButton *_pairingOpen = nullptr;
    PhoneComposerPanel *_composerPanel = nullptr;
    QPushButton *_requests = nullptr;
    QPlainTextEdit *_composer = nullptr;
    QProgressBar *_uploadBar = nullptr;
    QLabel *_uploadLine = nullptr;
    QWidget *_chips = nullptr;
    QToolButton *_attach = nullptr;
    QToolButton *_access = nullptr;
    QToolButton *_followUp = nullptr;
    QToolButton *_send = nullptr;
    PhoneTaskStop *_stop = nullptr;
    VoiceInputButton *_voice = nullptr;
    QString _voiceKey;
    QWidget *_voiceSlot = nullptr;
    QWidget *_navigation = nullptr;
    ConversationSidebar *_sidebar = nullptr;
    QWidget *_drawer = nullptr;
    RecoveryStatusEntry *_recovery = nullptr;
    QLabel *_notice = nullptr;
};

// Ids in relay paths travel percent-encoded, query values as form components.
QString phonePathSegment(const QString &id);
QString phoneQueryValue(const QString &value);
// "/api/commands", or the conversation's own commands route.
QString phoneCommandRoute(const std::optional<QString> &conversation);
// The assignment's body fields, without "command_id", as posted.
Json phoneCommandFields(const std::optional<QString> &host, const std::optional<QString> &project,
                        const QString &text, const std::vector<Json> &attached, bool fullAccess, const Json &view);
// 24 secure random bytes as unpadded base64url.
QString phoneCommandId();

} // namespace quillon
