#pragma once

#include "desktop_onboarding_page.h"
#include "desktop_paths.h"
#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace desktop_host {
class Messenger;
}

namespace quillon {

class AppearanceController;
class BackgroundNode;
class BrennikController;
class Clock;
class CoachApp;
class NativeTurnGuard;
class NetworkLink;
class ProgressController;

// The app logic's start, called by the host through data/app.so: schedules
// the start-up on the event loop and returns.
int appMain(desktop_host::Messenger &messenger, QWidget &content, const QStringList &arguments);

// Whether the studio connects the engine on its own: BRENNIK_AUTOCONNECT
// "1" yes, "0" no, otherwise only when the engine runtime folder exists.
bool autoconnectWanted(const QProcessEnvironment &environment, const QString &programFolder);

// Everything the start-up takes from the process, so tests can stand in.
struct StartupOptions {
    Clock *clock = nullptr;             // null: the system clock
    QString programPath;                // the running host program; empty: this process's
    std::optional<QProcessEnvironment> environment; // none: the process environment
    std::optional<QString> applicationSupportFolder; // none: the platform's
    std::function<void(int)> exitProcess;            // empty: end the process
    std::function<void(const QString &)> writeError; // empty: one line on standard error
    qint64 loadTimeoutMs = 20'000;
    // How long the start-up waits for the opening screen's first frame; a
    // window that is not exposed (minimised, off screen) is not waited for longer.
    qint64 openingFrameLimitMs = 500;
    // The host's owner-runtime "paths" call; empty: no host tells where the
    // owner runtime is. Its manifest ships beside the program.
    std::function<QCoro::Task<std::optional<Json>>()> ownerRuntimePaths;
    // The practice course's asset; none: the one compiled into the app.
    std::optional<QString> courseAsset;
};

// The start-up of one process: run mode, locks, start-up choice, turn
// journal, controller and the root screen, or the recovery screen.
class AppStartup : public QObject {
    Q_OBJECT
public:
    enum class Mode { Unknown, MessagingSettings, Console, BackgroundNode, Studio };

    AppStartup(QWidget &content, QStringList arguments, StartupOptions options = {}, QObject *parent = nullptr);
    ~AppStartup() override;

    // One pass; completes when the mode's root is shown (a background node:
    // when the node has started) or the recovery screen is.
    QCoro::Task<> main();
    // The recovery screen's button: disposes the failed pass's controller,
    // releases the profile and installation locks and starts again.
    QCoro::Task<> retry();

    Mode mode() const { return _mode; }
    bool recoveryShown() const { return _recoveryShown; }
    const QString &failureText() const { return _failureText; }
    QWidget *screen() const;
    BrennikController *controller() const;
    NativeTurnGuard *journal() const { return _journal.get(); }
    bool journalUnavailable() const { return _journalUnavailable; }
    BackgroundNode *node() const;
    NetworkLink *link() const;
    DesktopFirstRun *firstRun() const;
    CoachApp *coachApp() const;
    AppearanceController *appearance() const;
    bool activationPending() const { return _activationPending; }
    bool uncertain() const { return _uncertain; }
    QString dataFolder() const { return _dataFolder; }
    QString profileFolder() const { return _profile.folder(); }
    bool holdsInstallationLock() const { return _installation.isHeld(); }
    bool holdsProfileLock() const { return _profile.isHeld(); }
    bool holdsSetupEntryLock() const { return _setupEntry.isHeld(); }
    // The engine connection and the project refresh that this pass started.
    bool autoconnectStarted() const { return _autoconnectStarted; }
    bool projectRefreshStarted() const { return _projectRefreshStarted; }

    static const QString kOpening;
    static const QString kBothModes;
    static const QString kPendingNode;
    static const QString kUncertainPhase;
    static const QString kUncertainError;
    static const QString kRecoveryTitle;
    static const QString kRecoveryText;
    static const QString kRetry;
    static const QString kDetails;
    static const QString kNodeBlocked;

Q_SIGNALS:
    void firstRunChosen();

private:
    QCoro::Task<> steps();
    // The steps of one pass, in their order.
    void takeInstallation();
    void openDataFolder();
    void showMessagingSettings();
    QCoro::Task<> readStartupChoice();
    void openProfile();
    void holdForReconciliation();
    void showConsole();
    QCoro::Task<> startBackgroundNode();
    QCoro::Task<> showStudio();
    QCoro::Task<DesktopStartupChoice> runFirstRun();
    QCoro::Task<> loadController(bool startScheduler);
    void installJournalHooks();
    void showScreen(QWidget *screen, const QString &title);
    void showOpening();
    QCoro::Task<> openingDrawn();
    void showRecovery(const QString &details);
    void finishNode();
    void startAutoconnect();
    void startProjectRefresh();
    void fail(const QString &text);
    void resetPass();

    QWidget &_content;
    QStringList _arguments;
    StartupOptions _options;
    Clock &_clock;
    QProcessEnvironment _environment;

    // Process-wide slots, kept across a retry until released.
    InstallationOwnership _installation;
    ProfileOwnership _setupEntry;
    ProfileOwnership _profile;

    // One pass.
    Mode _mode = Mode::Unknown;
    bool _backgroundNode = false;
    bool _console = false;
    bool _activationPending = false;
    bool _journalUnavailable = false;
    bool _uncertain = false;
    bool _recoveryShown = false;
    bool _autoconnectStarted = false;
    bool _projectRefreshStarted = false;
    QString _failureText;
    QString _dataFolder;
    std::optional<DesktopStartupStore> _store;
    std::optional<DesktopStartupChoice> _choice;
    std::optional<DesktopStartupChoice> _firstRunChoice;
    std::unique_ptr<NativeTurnGuard> _journal;
    QPointer<AppearanceController> _appearance;
    QPointer<BrennikController> _controller;
    QPointer<NetworkLink> _link;
    QPointer<BackgroundNode> _node;
    QPointer<ProgressController> _progress;
    QPointer<DesktopFirstRun> _firstRun;
    QPointer<CoachApp> _coachApp;
    QPointer<QWidget> _screen;
};

} // namespace quillon
