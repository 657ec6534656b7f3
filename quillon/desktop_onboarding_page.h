#pragma once

#include "desktop_onboarding.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTextEdit;

namespace quillon {

// The first-run wizard. onChoice is start-up's callback; while it fails the
// wizard stays on screen with its error.
class DesktopFirstRun : public QWidget {
    Q_OBJECT
public:
    using ChoiceCallback = std::function<QCoro::Task<>(DesktopStartupChoice)>;

    explicit DesktopFirstRun(ChoiceCallback onChoice, QWidget *parent = nullptr);

    // The main button: the chosen use and the full-access box become the
    // choice handed to start-up.
    QCoro::Task<> submit(bool console, bool fullAccess);
    bool busy() const { return _busy; }
    const std::optional<QString> &errorText() const { return _error; }
    void dispose() { _disposed = true; }

    int step() const { return _step; }
    bool consoleChosen() const { return _console; }
    bool fullAccessChosen() const { return _fullAccess; }
    void setStep(int step);
    void chooseConsole(bool console);

    static const QString kSaveFailed;
    static const QString kTitle;
    static const QString kVersionLabel;

private:
    void build();
    void refresh();

    ChoiceCallback _onChoice;
    int _step = 0;
    bool _console = false;
    bool _fullAccess = false;
    bool _busy = false;
    bool _disposed = false;
    std::optional<QString> _error;

    QWidget *_languageStep = nullptr;
    QWidget *_useStep = nullptr;
    QRadioButton *_assistantOption = nullptr;
    QRadioButton *_consoleOption = nullptr;
    QWidget *_consoleNotes = nullptr;
    QWidget *_assistantNotes = nullptr;
    QCheckBox *_fullAccessBox = nullptr;
    QLabel *_errorLine = nullptr;
    QPushButton *_submit = nullptr;
    QPushButton *_back = nullptr;
};

class BrennikController;

// The last step of the first activation: connect the engine and its
// account, then open the conversation (onComplete).
class DesktopActivation : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;
    using OpenUrl = std::function<QCoro::Task<>(QString)>;

    // openUrl: how a login address is opened; empty: DesktopPlatform::openUrl.
    DesktopActivation(BrennikController &controller, Action onComplete, OpenUrl openUrl = {},
                      QWidget *parent = nullptr);
    ~DesktopActivation() override;

    bool busy() const { return _busy; }
    const std::optional<QString> &errorText() const { return _error; }
    void refresh();

    // Each button's action, run as the screen runs it.
    QCoro::Task<> connectEngine();
    QCoro::Task<> signIn();
    QCoro::Task<> checkAccount();
    QCoro::Task<> complete();
    // The engine's sign-in by a code entered on any device.
    QCoro::Task<> signInWithCode();

    // The browser sign-in's address when no browser could be opened for it.
    const std::optional<QString> &unopenedLoginAddress() const { return _unopenedAddress; }

    static const QString kTitle;
    static const QString kActionFailed;
    static const QString kBrowserUnavailable;
    // What the screen says of the engine's account and its sign-in: in the
    // provider's browser page, or none needed for an API key.
    static const QString kAboutBrowserSignIn;
    static const QString kAboutApiKey;

private:
    QCoro::Task<> run(Action action);

    BrennikController &_controller;
    Action _onComplete;
    OpenUrl _openUrl;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<QString> _unopenedAddress;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QLabel *_headline;
    QLabel *_about;
    QLabel *_statusIcon;
    QLabel *_statusText;
    QLabel *_connectFailed;
    QPushButton *_connect;
    QPushButton *_signIn;
    QPushButton *_check;
    QWidget *_manualLogin;
    QTextEdit *_manualAddress;
    QPushButton *_codeSignIn;
    QLabel *_codeText;
    QLabel *_ready;
    QPushButton *_open;
    QLabel *_errorLine;
    QLabel *_troubleText;
};

} // namespace quillon
