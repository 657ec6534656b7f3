#pragma once

#include "file_exchange.h"
#include "json_types.h"
#include "question_sets.h"
#include "remote_wake_client.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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
    std::function<void(Json questions, QuestionSubmit submit, QString done, QString label)> showQuestions;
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

// The words for a send whose delivery is unconfirmed: which one, what it
// holds back and, away from the details sheet, where to settle it.
QString unsettledSendNote(const QString &text, bool inDetails = false);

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

namespace phone_page {

// A text member of a map, if it is one.
std::optional<QString> textOf(const Json &map, const char *key);
// An array member of a view, empty where it is missing or not an array;
// the view's own, not a copy, so it lives as long as the view is unchanged.
const Json &listOf(const Json &view, const char *key);
std::vector<Json> vectorOf(const Json &list);

} // namespace phone_page

// The one job of the host and folder that the console may stop, follow up
// or answer; none when there is no such job or more than one.
std::optional<Json> stoppablePhoneJob(const std::vector<Json> &jobs, const std::optional<QString> &chosenHost,
                                      const std::optional<QString> &projectId);

} // namespace quillon
