/*
 * Takes a process from launch to its root screen (studio, console, background node or messaging
 * settings), or to the recovery screen when a step throws. main() runs steps(), which takes the
 * installation lock, finds the data folder, settles the mode, locks the profile, loads the
 * controller and builds the root; an exception on the way ends in fail(). The flags _uncertain and
 * _activationPending, set early in a pass, decide what later steps may start by themselves.
 * Several coroutines check a QPointer to this after a wait, since the window may have gone
 * meanwhile. retry() clears the pass and runs main() again.
 */
#include "main.h"

#include "appearance_theme.h"
#include "async.h"
#include "background_writes.h"
#include "background_node.h"
#include "clock.h"
#include "coach_app.h"
#include "desktop_platform.h"
#include "device_vault.h"
#include "desktop_host/channels.h"
#include "codex_discovery.h"
#include "course.h"
#include "errors.h"
#include "messaging_settings.h"
#include "network_page.h"
#include "node_storage.h"
#include "opening_screen.h"
#include "owner_transport.h"
#include "platform/folders.h"
#include "progress.h"
#include "pushed_pages.h"
#include "window_lifecycle.h"
#include "workspace.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace quillon {

const QString AppStartup::kOpening = QStringLiteral("Открываем pellicor…");
const QString AppStartup::kBothModes = QStringLiteral("Выберите один режим: узел или пульт");
const QString AppStartup::kPendingNode = QStringLiteral(
    "Предыдущее задание не имеет подтверждённого результата. Запуск остановлен для сверки; повтор не выполнен.");
const QString AppStartup::kUncertainPhase = QStringLiteral("Требуется проверка предыдущего задания");
const QString AppStartup::kUncertainError =
    QStringLiteral("Приложение открыто. Результат предыдущего задания пока неизвестен. История и настройки "
                   "доступны; новые задания заблокированы до сверки.");
const QString AppStartup::kRecoveryTitle = QStringLiteral("Зельвора открыта в режиме восстановления");
const QString AppStartup::kRecoveryText = QStringLiteral("Не удалось завершить запуск. Сохранённые данные не сброшены.");
const QString AppStartup::kRetry = QStringLiteral("Повторить открытие");
const QString AppStartup::kDetails = QStringLiteral("Подробности");
const QString AppStartup::kNodeBlocked = QStringLiteral("PELLICOR node startup blocked: ");

namespace {

const QString kAppTitle = QStringLiteral("Зельвора");
const QString kSetupElsewhere = QStringLiteral("Настройка уже создана в другом окне");
const QString kLoadTimedOut = QStringLiteral("Профиль не загрузился за 20 секунд.");

// The text of the failure in flight, with a format failure's detail, which
// the owner needs to find the damaged record.
QString failureWithDetail()
{
    try {
        // Rethrows the current exception to sort it by type, so this may be called only from
        // inside a catch block; with none in flight the program would terminate.
        throw;
    } catch (const FormatError &e) {
        return e.detail().isEmpty() ? e.text() : e.text() + QStringLiteral(": ") + e.detail();
    } catch (...) {
        return currentFailureText();
    }
}

// Settles when the controller's load ends, or when the wait is given up.
class LoadWait : public QObject {
    Q_OBJECT
public:
    // Tells the two endings apart: runLoad() sets it before emitting settled, while the time limit
    // emits settled alone and leaves it false.
    bool done = false;
    std::exception_ptr failure;
Q_SIGNALS:
    void settled();
};

// Settles once the watched screen has painted a frame: after the paint
// event is through, not inside it, so nothing runs within a paint.
class FrameWait : public QObject {
    Q_OBJECT
public:
    explicit FrameWait(QWidget *screen)
    {
        _after.setSingleShot(true);
        connect(&_after, &QTimer::timeout, this, &FrameWait::settle);
        screen->installEventFilter(this);
    }
    bool done = false;
    void settle()
    {
        // Both the paint timer and the caller's time limit lead here; only the first of them emits
        // settled.
        if (done)
            return;
        done = true;
        Q_EMIT settled();
    }
Q_SIGNALS:
    void settled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A zero timer fires on a later turn of the loop, once the paint event has been delivered.
        if (event->type() == QEvent::Paint && !done)
            _after.start(0);
        return QObject::eventFilter(watched, event);
    }

private:
    QTimer _after;
};

// Runs detached, so a failure is stored for loadController() to rethrow. The shared pointer keeps
// the wait alive when loadController() has timed out and left while the load still goes on.
QCoro::Task<> runLoad(QPointer<BrennikController> controller, bool startScheduler, std::shared_ptr<LoadWait> wait)
{
    try {
        if (controller)
            co_await controller->load(startScheduler);
    } catch (...) {
        wait->failure = std::current_exception();
    }
    wait->done = true;
    Q_EMIT wait->settled();
}

void defaultExit(int code)
{
    // Writes already handed to the disk are made first: the end skips the
    // static destructors that would otherwise wait for them.
    waitForBackgroundWrites();
    // _Exit() does not flush the C streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    // The host's loop is not unwound: nothing of the app may run after this.
    std::_Exit(code);
}

void defaultWriteError(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// The start-up's first look at the folders; a failure here is not the
// start-up's and the owner sees the lists as they were.
QCoro::Task<> refreshProjectsQuietly(QPointer<BrennikController> controller)
{
    // The two refreshes have a try block each, so a failed project list does not keep the files
    // from being refreshed. The controller is checked again because it may be deleted during the
    // first wait.
    try {
        if (controller)
            co_await controller->refreshDirectoryProjects();
    } catch (...) {
    }
    try {
        if (controller)
            co_await controller->refreshFiles();
    } catch (...) {
    }
}

} // namespace

bool autoconnectWanted(const QProcessEnvironment &environment, const QString &programFolder)
{
    const QString value = environment.value(QStringLiteral("BRENNIK_AUTOCONNECT"));
    if (environment.contains(QStringLiteral("BRENNIK_AUTOCONNECT"))) {
        if (value == QLatin1String("1"))
            return true;
        if (value == QLatin1String("0"))
            return false;
    }
    // Reached when the variable is unset or holds something other than "1" or "0": a value of
    // "yes" leaves the decision to the folder, just as no value does.
    return QFileInfo(bundledRuntimeDirectory(programFolder)).isDir();
}

// The initialisers for _clock and _environment read the _options member, not the moved-from
// parameter, so _options must stay declared before both in the class. Callbacks left empty get the
// process defaults here, and later code calls them without checking.
AppStartup::AppStartup(QWidget &content, QStringList arguments, StartupOptions options, QObject *parent)
    : QObject(parent), _content(content), _arguments(std::move(arguments)), _options(std::move(options)),
      _clock(_options.clock ? *_options.clock : systemClock()),
      _environment(_options.environment.value_or(QProcessEnvironment::systemEnvironment()))
{
    if (_options.programPath.isEmpty())
        _options.programPath = QCoreApplication::applicationFilePath();
    if (!_options.exitProcess)
        _options.exitProcess = defaultExit;
    if (!_options.writeError)
        _options.writeError = defaultWriteError;
    // Every network link of the process finds the owner runtime through these.
    NetworkLink::useOwnerRuntime(_options.ownerRuntimePaths,
                                 ownerManifestPath(QFileInfo(_options.programPath).absolutePath()));
    // showScreen() adds to this layout without a check, so the content widget must have one from
    // here on.
    if (!_content.layout()) {
        auto *layout = new QVBoxLayout(&_content);
        layout->setContentsMargins(0, 0, 0, 0);
    }
}

// These accessors are defined here because turning a QPointer into a plain pointer needs the
// complete type, and the header only declares the classes. They return null before the object is
// made and again once it is deleted.
BrennikController *AppStartup::controller() const { return _controller; }
BackgroundNode *AppStartup::node() const { return _node; }
NetworkLink *AppStartup::link() const { return _link; }
CoachApp *AppStartup::coachApp() const { return _coachApp; }
AppearanceController *AppStartup::appearance() const { return _appearance; }
DesktopFirstRun *AppStartup::firstRun() const { return _firstRun; }
QWidget *AppStartup::screen() const { return _screen; }

AppStartup::~AppStartup()
{
    // The screens show the controller and the link, which are this object's
    // children: they go first, or they would outlive what they draw.
    delete _screen.data();
    // The link was built on the controller, so it is disposed first; both are deleted afterwards
    // as children of this object.
    if (_link)
        _link->dispose();
    if (_controller)
        _controller->dispose();
}

void AppStartup::showScreen(QWidget *screen, const QString &title)
{
    // Deferred, because the call may come from a signal of a widget on the old screen. An empty
    // title leaves the window's title as it is.
    if (_screen)
        _screen->deleteLater();
    _screen = screen;
    _content.layout()->addWidget(screen);
    if (!title.isEmpty())
        _content.window()->setWindowTitle(title);
}

void AppStartup::showOpening()
{
    showScreen(makeOpeningScreen(kOpening), {});
}

QCoro::Task<> AppStartup::openingDrawn()
{
    // A window that is not shown draws nothing to wait for.
    QPointer<QWidget> opening = _screen;
    if (!opening || !_content.window()->isVisible())
        co_return;
    auto wait = std::make_unique<FrameWait>(opening);
    std::unique_ptr<Timer> limit = _clock.createTimer();
    // The limit settles the same wait as a paint does, so a window that is visible but never
    // painted holds the start up for openingFrameLimitMs at most, 500 ms by default.
    connect(limit.get(), &Timer::timeout, wait.get(), &FrameWait::settle);
    limit->start(_options.openingFrameLimitMs, false);
    if (!wait->done)
        co_await qCoro(wait.get(), &FrameWait::settled);
}

// Builds the page by hand from plain widgets, with the failure text folded away behind a toggle. A
// first pass that fails in takeInstallation() comes here before openDataFolder() has run, so
// _appearance can still be null.
void AppStartup::showRecovery(const QString &details)
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("recoveryScreen"));
    auto *layout = new QVBoxLayout(page);
    layout->addStretch();
    auto *icon = new QLabel(page);
    icon->setPixmap(page->style()->standardIcon(QStyle::SP_BrowserReload).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto *title = new QLabel(kRecoveryTitle, page);
    title->setObjectName(QStringLiteral("recoveryTitle"));
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto *text = new QLabel(kRecoveryText, page);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *retryButton = new QPushButton(kRetry, page);
    retryButton->setObjectName(QStringLiteral("recoveryRetry"));
    layout->addWidget(retryButton, 0, Qt::AlignHCenter);
    auto *toggle = new QToolButton(page);
    toggle->setObjectName(QStringLiteral("recoveryDetailsToggle"));
    toggle->setText(kDetails);
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    layout->addWidget(toggle, 0, Qt::AlignHCenter);
    auto *detailText = new QLabel(details, page);
    detailText->setObjectName(QStringLiteral("recoveryDetails"));
    detailText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detailText->setWordWrap(true);
    detailText->setVisible(false);
    layout->addWidget(detailText);
    layout->addStretch();
    connect(toggle, &QToolButton::toggled, detailText, [toggle, detailText](bool open) {
        detailText->setVisible(open);
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    connect(retryButton, &QPushButton::clicked, this, [this, retryButton] {
        // Disabled at once, so a second click cannot start another retry beside this one while the
        // page waits to be deleted.
        retryButton->setEnabled(false);
        runDetached(retry());
    });
    showScreen(new AppearanceApp(_appearance, page, toolkitDefaultTheme(), kAppTitle), kAppTitle);
}

// Ends the objects of the failed pass, those that use the controller before the controller itself.
// Deletion is deferred, and each QPointer becomes null only when its object is really deleted. The
// locks are not touched here: retry() releases the profile and the installation, and fail() has
// already closed the setup entry.
void AppStartup::resetPass()
{
    if (_node)
        _node->deleteLater();
    if (_link) {
        _link->dispose();
        _link->deleteLater();
    }
    if (_controller) {
        _controller->dispose();
        _controller->deleteLater();
    }
    if (_progress)
        _progress->deleteLater();
    if (_appearance) {
        _appearance->dispose();
        _appearance->deleteLater();
    }
    // The controller's journal hooks hold this guard by plain pointer, so it is destroyed only
    // after the controller has been disposed.
    _journal.reset();
    _store.reset();
    _choice.reset();
    _firstRunChoice.reset();
    _mode = Mode::Unknown;
    _activationPending = _journalUnavailable = _uncertain = false;
    _recoveryShown = _autoconnectStarted = _projectRefreshStarted = false;
    _failureText.clear();
}

QCoro::Task<> AppStartup::retry()
{
    // Screens of the failed pass go before the objects they show (deferred:
    // the retry button itself is on the recovery screen).
    if (_screen) {
        _screen->hide();
        _screen->deleteLater();
        // Cleared by hand, since the deferred deletion would leave the pointer set and
        // showScreen() would handle the old screen once more.
        _screen = nullptr;
    }
    resetPass();
    _profile.close();
    // takeInstallation() returns early while the lock is held, so without this the new pass would
    // go on with the old lock instead of taking it afresh.
    _installation.close();
    co_await main();
}

void AppStartup::fail(const QString &text)
{
    // A failure during setup must not keep the entry locked while the recovery screen stands, or
    // another window could not run the setup.
    _setupEntry.close();
    _failureText = text;
    // A background node has nobody to press a retry button, so it reports one line and ends the
    // process. The return matters when a supplied exitProcess comes back to the caller.
    if (_backgroundNode) {
        _options.writeError(kNodeBlocked + text);
        _options.exitProcess(78);
        return;
    }
    _recoveryShown = true;
    showRecovery(text);
}

// Turns whatever steps() throws into one call of fail(). The text is taken inside the catch block
// because failureWithDetail() rethrows the exception in flight; self is checked afterwards because
// the startup may have been destroyed while steps() waited.
QCoro::Task<> AppStartup::main()
{
    QPointer<AppStartup> self(this);
    QString failure;
    bool failed = false;
    try {
        co_await steps();
    } catch (...) {
        failed = true;
        failure = failureWithDetail();
    }
    if (failed && self)
        fail(failure);
}

QCoro::Task<DesktopStartupChoice> AppStartup::runFirstRun()
{
    // A choice left from before would end the waiting loop below at once.
    _firstRunChoice.reset();
    QPointer<AppStartup> self(this);
    auto *wizard = new DesktopFirstRun([self](DesktopStartupChoice choice) -> QCoro::Task<> {
        // The work is in an inner lambda without captures that gets self and choice as parameters:
        // a coroutine's parameters are copied into its frame, while captures live in the lambda
        // object, which may be gone when the coroutine resumes.
        return [](QPointer<AppStartup> self, DesktopStartupChoice choice) -> QCoro::Task<> {
            if (!self || !self->_store)
                throw UserError(kSetupElsewhere);
            const std::optional<DesktopStartupChoice> existing = co_await self->_store->read();
            if (!self)
                co_return;
            // The store is read again just before saving, so a choice stored elsewhere while the
            // wizard was open is not overwritten. The error goes to the wizard, and runFirstRun()
            // goes on waiting.
            if (existing)
                throw UserError(kSetupElsewhere);
            co_await self->_store->save(choice);
            if (!self)
                co_return;
            // Set before the signal, because the waiting loop resumes on firstRunChosen and looks
            // at this value.
            self->_firstRunChoice = choice;
            Q_EMIT self->firstRunChosen();
        }(self, choice);
    });
    _firstRun = wizard;
    AppearanceTheme theme = courseSansTheme();
    showScreen(new AppearanceApp(_appearance, wizard, theme, kAppTitle), kAppTitle);
    while (!_firstRunChoice) {
        co_await qCoro(this, &AppStartup::firstRunChosen);
    }
    co_return DesktopStartupChoice(*_firstRunChoice); // a copy: QCoro moves from an lvalue it is given
}

void AppStartup::installJournalHooks()
{
    if (_journalUnavailable) {
        // With no readable journal nobody can tell whether a turn is open, so the controller is
        // told that one is pending and gets none of the other hooks.
        _controller->turnJournalPending = [] { return true; };
        return;
    }
    NativeTurnGuard *journal = _journal.get();
    if (!journal)
        return;
    _controller->turnJournalBegin = [journal](const QString &thread) { journal->begin(thread); };
    _controller->turnJournalStarted = [journal](const QString &thread, const QString &turn) {
        // A turn may be reported as started without a begin before it; the entry is then opened
        // here, so that bind has something to attach the turn to.
        if (!journal->pending())
            journal->begin(thread);
        journal->bind(thread, turn);
    };
    _controller->turnJournalBind = [journal](const QString &thread, const QString &turn) {
        journal->bind(thread, turn);
    };
    _controller->turnJournalComplete = [journal](const QString &thread, const QString &turn) {
        journal->complete(thread, turn);
    };
    _controller->turnJournalNotStarted = [journal](const QString &thread) { journal->notStarted(thread); };
    _controller->turnJournalPending = [journal] { return journal->pending(); };
}

// Starts the load detached and waits for it or for loadTimeoutMs, whichever comes first.
// Afterwards done tells which it was: false means the limit passed, true means the load ended and
// its stored failure, if there is one, is rethrown to steps().
QCoro::Task<> AppStartup::loadController(bool startScheduler)
{
    auto wait = std::make_shared<LoadWait>();
    runDetached(runLoad(_controller, startScheduler, wait));
    std::unique_ptr<Timer> limit;
    // A load that finishes without suspending has already emitted settled, and waiting for the
    // signal now would last until the limit.
    if (!wait->done) {
        limit = _clock.createTimer();
        connect(limit.get(), &Timer::timeout, wait.get(), &LoadWait::settled);
        limit->start(_options.loadTimeoutMs, false);
        co_await qCoro(wait.get(), &LoadWait::settled);
    }
    // A load past its limit goes on until the retry disposes the controller.
    if (!wait->done)
        throw UserError(kLoadTimedOut);
    if (wait->failure)
        std::rethrow_exception(wait->failure);
}

void AppStartup::startAutoconnect()
{
    if (!autoconnectWanted(_environment, QFileInfo(_options.programPath).absolutePath()))
        return;
    // Its failures are the controller's own state.
    _autoconnectStarted = true;
    runDetached(_controller->connect());
}

void AppStartup::startProjectRefresh()
{
    _projectRefreshStarted = true;
    QPointer<BrennikController> controller = _controller;
    runDetached(refreshProjectsQuietly(controller));
}

void AppStartup::finishNode()
{
    // Closed by hand, because the default exitProcess ends the process without running
    // destructors.
    if (_node)
        _node->close();
    _profile.close();
    _options.exitProcess(0);
}

// The order carries the rules: the installation lock comes before the data folder is used, the
// mode is known before the profile folder is picked, and the journal is examined before the
// controller loads.
QCoro::Task<> AppStartup::steps()
{
    QPointer<AppStartup> self(this);
    _recoveryShown = false;
    _failureText.clear();
    _backgroundNode = _arguments.contains(QStringLiteral("--background-node"));
    _console = _arguments.contains(QStringLiteral("--remote-ui"));
    if (!_backgroundNode) {
        showOpening();
        co_await openingDrawn();
        if (!self)
            co_return;
    }
    takeInstallation();
    // As _backgroundNode is already set, this error takes the background way out of fail(): a line
    // on standard error and exit code 78, not a recovery screen.
    if (_backgroundNode && _console)
        throw FormatError(QString(), kBothModes);
    openDataFolder();
    if (_arguments.contains(QStringLiteral("--messaging-settings"))) {
        showMessagingSettings();
        co_return;
    }
    // Only a start without a mode flag asks the stored choice, which may still turn _console on.
    if (!_backgroundNode && !_console) {
        co_await readStartupChoice();
        if (!self)
            co_return;
    }
    // True for a studio choice whose activation has not finished: control false and
    // activationComplete false. It is false for a console choice, and also when a mode flag was
    // given, since _choice is then empty.
    _activationPending = _choice && !_choice->control && !_choice->activationComplete;
    openProfile();
    if (_activationPending && !_uncertain) {
        // _store is set here: a pending activation needs a choice, and only readStartupChoice()
        // fills both. An uncertain profile is left as it is.
        co_await _store->initializePermissions(_profile.folder(), *_choice);
        if (!self)
            co_return;
    }
    // The scheduler stays off while an earlier task's outcome is unknown, so that it starts no new
    // work, and in the console.
    co_await loadController(!_uncertain && !_console);
    if (!self)
        co_return;
    if (_uncertain)
        holdForReconciliation();
    if (_console) {
        showConsole();
        co_return;
    }
    if (_backgroundNode) {
        co_await startBackgroundNode();
        co_return;
    }
    co_await showStudio();
}

void AppStartup::takeInstallation()
{
    if (_installation.isHeld())
        return;
    const QString program = QFileInfo(_options.programPath).canonicalFilePath();
    // The canonical path resolves symbolic links, so starts through different links take the same
    // lock. It is empty when the file does not exist, and then the path is used as given.
    _installation = InstallationOwnership::acquire(program.isEmpty() ? _options.programPath : program);
}

void AppStartup::openDataFolder()
{
    _dataFolder = desktopDataPath(_options.applicationSupportFolder.value_or(platform::applicationSupportFolder()),
                                  _environment);
    _appearance = new AppearanceController(_dataFolder, this);
    _appearance->load();
}

// Its own window only: no profile, journal or controller is made for it.
void AppStartup::showMessagingSettings()
{
    _mode = Mode::MessagingSettings;
    auto *page = new MessagingSettings(_dataFolder + QStringLiteral("/messaging"));
    showScreen(new AppearanceApp(_appearance, page, toolkitDefaultTheme(), kAppTitle), kAppTitle);
}

// The stored choice, else the one of the first-run wizard, which only the
// holder of the setup entry runs.
QCoro::Task<> AppStartup::readStartupChoice()
{
    QPointer<AppStartup> self(this);
    _store.emplace(_dataFolder);
    _choice = co_await _store->read();
    if (!self)
        co_return;
    if (!_choice) {
        _setupEntry = ProfileOwnership::acquire(_dataFolder + QStringLiteral("/setup-entry"));
        // Read once more under the lock: another window may have finished the setup between the
        // first read and the acquire, and then the wizard must not run.
        _choice = co_await _store->read();
        if (!self)
            co_return;
    }
    if (!_choice) {
        _choice = co_await runFirstRun();
        if (!self)
            co_return;
    }
    // Released once a choice exists; from here the profile lock guards the data.
    _setupEntry.close();
    _console = _choice->control;
}

// The profile's lock, its turn journal and its controller; whether the last
// task's outcome is unknown.
void AppStartup::openProfile()
{
    // Console and studio have folders of their own and so separate locks; a background node uses
    // the studio's folder and cannot hold it together with a studio.
    _profile = ProfileOwnership::acquire(_dataFolder + (_console ? QStringLiteral("/control") : QStringLiteral("/studio")));
    const QString profile = _profile.folder();
    if (!_console) {
        try {
            _journal = std::make_unique<NativeTurnGuard>(profile);
        } catch (...) {
            // A node has no screen on which to show the doubt, so it does not start without a
            // journal. The studio opens all the same and counts the last task as uncertain.
            if (_backgroundNode)
                throw;
            _journalUnavailable = true;
        }
    }
    if (_backgroundNode && _journal && _journal->pending())
        throw UserError(kPendingNode);
    _controller = new BrennikController(profile, _clock, this);
    // Installed before steps() loads the controller, so no turn begun during the load is missed by
    // the journal.
    if (!_console)
        installJournalHooks();
    // For a background node only powerTestId() can make this true, since a pending or unreadable
    // journal has already thrown above.
    _uncertain = _journalUnavailable || (_journal && _journal->pending()) || _controller->powerTestId().has_value();
}

void AppStartup::holdForReconciliation()
{
    _controller->setUncertain(true);
    _controller->setPhase(kUncertainPhase);
    _controller->setError(kUncertainError);
    const BrennikProject *selected = _controller->project();
    // The interrupted turn is shown only when it belongs to the selected project's thread;
    // otherwise the controller would mark a turn of another thread as active. With an unreadable
    // journal _journal is null, and just the phase and error are set.
    if (_journal && selected && selected->threadId && _journal->pendingThreadId() == selected->threadId) {
        _controller->setActiveTurnId(_journal->pendingTurnId());
        _controller->noteInterruptedTask(*selected->threadId, _journal->pendingTurnId());
    }
    _controller->notifyListeners();
}

void AppStartup::showConsole()
{
    _mode = Mode::Console;
    _link = new NetworkLink(*_controller, relayBaseAddress(), true, this);
    auto *page = new NetworkPage(*_link, true, 1);
    // The console's own navigator: the pages its tiles and controls open
    // go over the network page, each with its way back.
    auto *navigator = new QStackedWidget;
    navigator->setObjectName(QStringLiteral("consoleNavigator"));
    navigator->addWidget(page);
    connect(page, &NetworkPage::pageRequested, navigator, [navigator, page](QWidget *pushed) {
        pushPageOnto(*navigator, pushed, {QStringLiteral("consolePushedPage"), QStringLiteral("consolePushedPageBack")},
                     page);
    });
    // The navigator is shown as a whole, so pages pushed onto it later stay inside the same themed
    // root.
    showScreen(new AppearanceApp(_appearance, navigator, consoleBaseTheme(), QStringLiteral("pellicor")),
               QStringLiteral("pellicor"));
}

QCoro::Task<> AppStartup::startBackgroundNode()
{
    QPointer<AppStartup> self(this);
    _mode = Mode::BackgroundNode;
    _link = new NetworkLink(*_controller, relayBaseAddress(), false, this);
    NativeTurnGuard *journal = _journal.get();
    _node = new BackgroundNode(*_controller, *_link, [journal] { return journal && journal->pending(); }, _clock, this);
    auto *empty = new QWidget;
    empty->setObjectName(QStringLiteral("backgroundNodeView"));
    // The node has nothing to display; the empty widget merely gives the window a root that can be
    // found by its object name.
    empty->setFixedSize(0, 0);
    showScreen(empty, {});
    // Set before start(), so a node that finishes while it is still starting is heard.
    _node->onFinish = [self] {
        if (self)
            self->finishNode();
    };
    co_await _node->start();
}

// Without its course there is no home screen: a failure here ends the
// start on the recovery screen.
QCoro::Task<> AppStartup::showStudio()
{
    QPointer<AppStartup> self(this);
    const QString courseAsset = _options.courseAsset.value_or(Course::kAssetPath);
    Course course = co_await Course::load(courseAsset);
    if (!self)
        co_return;
    ProgressStore progressStore(_dataFolder + QStringLiteral("/brennik"));
    Progress progress = co_await progressStore.load();
    if (!self)
        co_return;
    // Set only after course and progress have loaded, so a failure in either leaves the mode
    // Unknown on the recovery screen.
    _mode = Mode::Studio;
    _progress = new ProgressController(std::move(progress), progressStore, this);
    // After a fresh first run with a studio choice, activation is pending: the engine is not
    // connected here, the project refresh starts, and the store goes to CoachApp. On a later start
    // with activation complete, the engine may connect and no store is handed over.
    if (!_activationPending)
        startAutoconnect();
    if (!_uncertain)
        startProjectRefresh();
    std::optional<DesktopStartupStore> handed;
    // The same condition under which steps() prepared the permissions, so CoachApp gets the store
    // only when that was done.
    if (_activationPending && !_uncertain)
        handed = _store;
    _coachApp = new CoachApp(std::move(handed), _appearance, *_controller, std::move(course), *_progress);
    showScreen(_coachApp, CoachApp::kTitle);
}

int appMain(desktop_host::Messenger &messenger, QWidget &content, const QStringList &arguments)
{
    // The app writes to the engine, the owner runtime and its helpers: one
    // that has ended fails that write alone (the host does the same).
    std::signal(SIGPIPE, SIG_IGN);
    DesktopPlatform::useMessenger(&messenger);
    followWindowLifecycle();
    // Set before the startup exists, and so before the first NetworkLink is made.
    NetworkLink::useDeviceStore(std::make_shared<OSDeviceStore>(messenger));
    StartupOptions options;
    options.ownerRuntimePaths = hostOwnerRuntimePaths(messenger);
    // Owned by the content widget, so closing that down destroys the startup and everything it has
    // as children.
    auto *startup = new AppStartup(content, arguments, std::move(options), &content);
    // Runs after this function has returned to the host's loop; with startup as context, the call
    // is dropped if the startup is destroyed first.
    QTimer::singleShot(0, startup, [startup] { runDetached(startup->main()); });
    return 0;
}

} // namespace quillon

#include "main.moc"
