#pragma once

#include "chat_attachments.h"
#include "course.h"
#include "desktop_onboarding_page.h"
#include "desktop_setup.h"
#include "json_types.h"
#include "network.h"
#include "project_sidebar.h"
#include "workspace.h"
#include "workspace_panels.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QHBoxLayout;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTextDocument;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class HomeText;

class AppearanceApp;
class AppearanceController;
class BrennikApp;
class BrennikController;
class CompactConnectionCard;
class ConnectionCard;
class ConversationList;
struct ConversationListItem;
class ConversationMessageCard;
class FlowStrip;
class LearningView;
class WelcomeCard;
class DesktopComposer;
class DesktopSetupSession;
class DesktopSharedConversation;
class ModelControls;

class ProgressController;
class RequestCard;
class UsageAccounting;
class UsageEntryButton;
class ResultPanel;

// The studio's home screen over the controller, the course and its progress.
// It owns the process's network link from its creation on: the handed-over
// one, or one it makes and restores itself.
class CoachHome : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;

    static constexpr int kWideWidth = 900;
    static constexpr int kTitleWidth = 650;
    static constexpr int kFullConnectionCardWidth = 700;
    static constexpr qint64 kSnackMillis = 4000;
    // Notifications are gathered into at most one update per frame.
    static constexpr qint64 kFrameMillis = 16;

    CoachHome(BrennikController &controller, const Course &course, ProgressController &progress,
              NetworkLink *sessionLink = nullptr, QWidget *parent = nullptr);
    ~CoachHome() override;
    void dispose();

    BrennikController &controller() const { return _controller; }
    BrennikController &c() const { return _controller; }
    NetworkLink *sessionLink() const { return _sessionLink; }
    NetworkLink *network() const { return _network; }
    UsageAccounting *usage() const { return _usage; }
    WorkspaceLayout &layout() { return _layout; }
    QTextDocument *input() const { return _input; }
    ChatInputs &chatInputs() { return _chatInputs; }
    int tab() const { return _tab; }
    void setTab(int tab);
    // The owner has tried the result of a learning project.
    bool tried() const { return _tried; }
    void setTried(bool tried);
    bool wide() const { return _wide; }
    bool disposed() const { return _disposed; }

    // Redraws the whole screen at once while shown.
    void refresh();
    // Gathers a notification of the controller, layout or link into the next
    // frame's update, which redraws only the parts that moved.
    void scheduleUpdate(const ControllerChange &change = ControllerChange{});
    // Runs the action; a failure goes to the snack bar while the screen is shown.
    QCoro::Task<> guard(Action action);
    // A dialog with the title, the text selectable and one "Понятно".
    QDialog *details(const QString &title, const QString &text);
    // The network page on one of its sections; its holder page, or nullptr
    // without a link.
    QWidget *openNetworkPage(int section);
    // A full page over the current one with a way back; its holder page.
    QWidget *pushPage(QWidget *page);
    // The practice course as a full page over the home screen, which stays
    // alive beneath it; the course's own back control closes it.
    BrennikApp *openCourse();
    // The open course page, or nullptr.
    BrennikApp *coursePage() const;
    // The network page on its first section, done once that page is closed.
    QCoro::Task<> settings();
    // Asks for a project name and creates the project.
    QCoro::Task<> newProject();
    // Editor chats (coach_app_vscode.cpp): the full history of one over the
    // current page, read through the network link; true when the chat was
    // continued from it with `continueChat`.
    QCoro::Task<bool> readVscodeChat(Json row, std::function<QCoro::Task<bool>(Json)> continueChat);

    // The composer's send of a new task: true when the controller took it.
    QCoro::Task<bool> submit(bool fullAccess, std::vector<ChatAttachment> attachments);
    QDialog *chatModelSettings();
    QDialog *openLimits();
    // The result panel in a sheet, for windows without the secondary pane.
    QDialog *openProjectInfo();
    // The answer form of the questions of one message.
    QDialog *answerQuestions(const Json &questions);
    void openDrawer();
    void closeDrawer();

    // The snack bar's text while one is shown.
    std::optional<QString> snackText() const;
    void showSnack(const QString &text);

    DesktopComposer *composer() const { return _composer; }
    ProjectSidebar *sidebar() const { return _sidebar; }
    WorkspacePanels *panels() const { return _panels; }
    // Made when the secondary pane is first shown; nullptr until then.
    ResultPanel *resultPanel() const { return _resultPanel; }
    RequestCard *requestCard() const { return _requestCard; }
    QWidget *drawer() const { return _drawer; }
    // Made when first asked for: the learning tab is hidden at the start.
    LearningView *learning();
    // nullptr until an empty chat first shows it.
    WelcomeCard *welcome() const { return _welcome; }
    FlowStrip *flow() const { return _flow; }
    ConnectionCard *connection() const { return _connection; }
    CompactConnectionCard *compactConnection() const { return _compactConnection; }
    // The message cards that are built now, in message order.
    std::vector<ConversationMessageCard *> messageCards() const;
    ConversationList *messageList() const { return _messageArea; }

    static const QString kFirstProjectName;
    static const QString kConnectToSend;
    static const QString kNoChatTitle;
    static const QString kAnswerPrepared;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void start();
    // The screen's areas, each in its own file.
    void buildTopBar(QVBoxLayout *page);
    // The banner, the stop button and the version strip are made when first
    // shown: the first frame of a screen without them pays for none.
    void buildBanner();
    void restyleBanner();
    void buildStop();
    void buildVersionStrip();
    QWidget *buildConversation(QWidget *parent);
    void buildComposer(QVBoxLayout *column, QWidget *pane);
    ProjectSidebar *makeSidebar(QWidget *parent, bool inDrawer);
    void applyWidth();
    void refreshBanner();
    void placeBanner();
    void refreshConversation();
    void runUpdate();
    // Messages before `first` are known to be as shown.
    void refreshMessages(std::size_t first);
    // The list's items of messages [from, to), keyed after those taken.
    std::vector<ConversationListItem> listItems(std::size_t from, std::size_t to);
    // The next older piece of a long chat, after the list's first frame.
    void listOlderLater();
    void listOlder();
    void showWelcome(bool shown);
    ConversationMessageCard *makeCard(const ConversationMessage &message, QWidget *parent);
    void refreshRequest();
    void refreshInterrupted();
    void refreshCards();
    void restyle();
    QString chatKey() const;

    BrennikController &_controller;
    Course _course;
    ProgressController &_progress;
    NetworkLink *_sessionLink;
    QPointer<BrennikController> _controllerAlive;
    QPointer<NetworkLink> _network;
    bool _madeLink = false;
    // The link's usage queue, held from start to dispose.
    UsageAccounting *_usage = nullptr;
    WorkspaceLayout _layout;
    QTextDocument *_input;
    ChatInputs _chatInputs;
    int _tab = 0;
    bool _tried = false;
    bool _wide = true;
    bool _disposed = false;
    bool _built = false; // the constructor has finished
    bool _refreshing = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    // Page frame.
    QStackedWidget *_navigator = nullptr;
    QWidget *_homePage = nullptr;
    QFrame *_topBar = nullptr;
    QLabel *_brand = nullptr;
    QLabel *_title = nullptr;
    QToolButton *_workspaceTab = nullptr;
    QToolButton *_learnTab = nullptr;
    QButtonGroup *_tabs = nullptr;
    QToolButton *_sharedChat = nullptr;
    QToolButton *_account = nullptr;
    QLabel *_versionInBar = nullptr;
    QToolButton *_settings = nullptr;
    QToolButton *_editorChats = nullptr;
    QFrame *_versionStrip = nullptr;
    QStackedWidget *_body = nullptr;
    QWidget *_workspaceBody = nullptr;
    QWidget *_learningBody = nullptr;
    LearningView *_learning = nullptr;
    QPointer<BrennikApp> _coursePage;
    ConnectionCard *_connection = nullptr;
    CompactConnectionCard *_compactConnection = nullptr;
    FlowStrip *_flow = nullptr;
    QFrame *_banner = nullptr;
    QLabel *_bannerText = nullptr;
    // The conversation pane the banner floats in, and its header.
    QWidget *_conversationPane = nullptr;
    WorkspacePanels *_panels = nullptr;
    ProjectSidebar *_sidebar = nullptr;
    QFrame *_drawer = nullptr;
    ProjectSidebar *_drawerSidebar = nullptr;
    QLabel *_snack = nullptr;
    std::unique_ptr<Timer> _snackTimer;

    // Conversation pane.
    HomeText *_chatTitle = nullptr;
    QHBoxLayout *_conversationHeader = nullptr;
    UsageEntryButton *_usageEntry = nullptr;
    WorkspacePanelActions *_paneActions = nullptr;
    QToolButton *_stop = nullptr;
    HomeText *_statusLine = nullptr;
    QLabel *_phaseIcon = nullptr;
    QLabel *_phaseLabel = nullptr;
    QPushButton *_modelChip = nullptr;
    QPushButton *_limitsChip = nullptr;
    ConversationWorkToggle *_workToggle = nullptr;
    QVBoxLayout *_requestSlot = nullptr;
    RequestCard *_requestCard = nullptr;
    QVBoxLayout *_interruptedSlot = nullptr;
    QPointer<class InterruptedTaskCard> _interruptedCard;
    Json _shownRequest;
    ConversationList *_messageArea = nullptr;
    QScrollArea *_welcomeArea = nullptr;
    WelcomeCard *_welcome = nullptr;
    // The chat and work fold the messages were last shown in.
    std::optional<QString> _shownChat;
    WorkState _shownWork;
    QSet<QString> _takenKeys;
    // The messages the whole list was last made from, while the list still
    // holds them as made: a refresh of everything finds them equal and
    // makes no item again (a long chat costs milliseconds per pass).
    std::optional<std::vector<Json>> _listedMessages;
    // A whole list was made for the shown chat. The copy above is taken from
    // the second whole pass on: the first frame of a long chat does not pay
    // for a copy that only later passes use.
    bool _listedWhole = false;
    // The first message the list holds: a long chat opens with its newest
    // messages, and the older ones come in pieces after the first frame.
    std::size_t _listedFrom = 0;
    bool _olderScheduled = false;
    // An older message took an identity a newer one had: the forward order
    // gives the older one the plain key, made again once all are listed.
    bool _olderKeysCollided = false;
    bool _hasWork = false;
    ConversationViewState _viewState;
    // Gathered notifications not yet drawn.
    std::optional<ControllerChange> _pending;
    QTimer *_frameTimer = nullptr;
    QElapsedTimer _sinceUpdate;
    DesktopComposer *_composer = nullptr;
    // The project details of the secondary pane.
    ResultPanel *_resultPanel = nullptr;

    // ==== The network's shared chat: a view around the whole page that
    // follows the conversation another computer hosts ====
public:
    DesktopSharedConversation *sharedConversation() const { return _shared; }

private:
    void wrapInSharedConversation(QVBoxLayout *outer);
    DesktopSharedConversation *_shared = nullptr;
};

// The studio root. It holds the start-up store only while the first
// activation is pending and the controller is not uncertain.
class CoachApp : public QWidget {
    Q_OBJECT
public:
    CoachApp(std::optional<DesktopStartupStore> store, AppearanceController *appearance,
             BrennikController &controller, Course course, ProgressController &progress,
             QWidget *parent = nullptr);
    ~CoachApp() override;

    static const QString kTitle;
    static const QString kConnectFirst;
    static const QString kModeChanged;
    static const QString kDeviceFirst;

    const std::optional<DesktopStartupStore> &store() const { return _store; }
    AppearanceController *appearance() const;
    BrennikController &controller() const { return _controller; }
    const Course &course() const { return _course; }
    ProgressController &progress() const { return _progress; }
    AppearanceApp *root() const { return _root; }
    // The home screen, none while the first activation is pending.
    CoachHome *home() const { return _home; }
    // The device-setup session, shown while the first activation is pending.
    DesktopSetupSession *setupSession() const { return _session; }
    // The session's activation screen once its wizard reached the last step.
    DesktopActivation *activation() const;

    // Ends the first activation: the choice is saved as activated. The
    // device-setup session hands in its link; shown without one (nullptr),
    // there is no device of a session to check.
    QCoro::Task<> finishActivation(NetworkLink *link);

private:
    void showHome();

    std::optional<DesktopStartupStore> _store;
    QPointer<AppearanceController> _appearance;
    BrennikController &_controller;
    Course _course;
    ProgressController &_progress;
    AppearanceApp *_root = nullptr;
    QPointer<CoachHome> _home;
    QPointer<DesktopSetupSession> _session;
};

} // namespace quillon
