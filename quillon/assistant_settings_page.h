#pragma once

#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quillon {

class AccountControls;
class BrennikController;
class ModelControls;

// What the page reads of the controller and of itself.
struct AssistantSettingsInputs {
    bool connected = false;
    bool signedIn = false;
    bool controllerBusy = false;
    bool connecting = false;
    bool pageBusy = false;
    bool canConfirmAccount = false;
    QString offeredEmail;
    bool modelsOffered = false; // at least one model that is not hidden
    std::optional<QString> pageError;
    std::optional<QString> controllerError;
};

// What the page shows for those inputs.
struct AssistantSettingsView {
    QString title;
    QString connectText;
    bool connectEnabled = false;
    bool signInShown = false;
    bool signInConfirms = false; // "Использовать …" rather than the browser sign-in
    QString signInText;
    bool signInEnabled = false;
    bool checkShown = false;
    bool checkEnabled = false;
    bool disconnectShown = false;
    bool disconnectEnabled = false;
    bool taskLine = false;
    bool modelCard = false;
    bool modelsEnabled = false;
    bool pathEnabled = false;
    bool quotaRefresh = false;
    std::optional<QString> error;
};

AssistantSettingsView assistantSettingsView(const AssistantSettingsInputs &in);
// The engine program given by hand: the trimmed field, none when blank.
std::optional<QString> assistantEnginePath(const QString &fieldText);
// Fails with "Нужен HTTPS-адрес" for any address that is not https.
void requireHttpsAddress(const QString &address);
// Whether a model list offers at least one model that is not hidden.
bool offersVisibleModel(const std::vector<Json> &models);

// "Помощник": the engine of this computer on one page. It holds no setting
// of its own; every button is one controller operation run one at a time,
// and the last failure stays shown until the next action starts.
class AssistantSettings : public QWidget {
    Q_OBJECT
public:
    // The provider's page on installing the command-line engine.
    static const QString kInstallGuide;

    explicit AssistantSettings(BrennikController &controller, QWidget *parent = nullptr);
    ~AssistantSettings() override;

    BrennikController *c() const;
    bool busy() const { return _busy; }
    const std::optional<QString> &error() const { return _error; }
    QLineEdit *binary() const { return _binary; }

    // The page action every button goes through.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    // Opens an https address in the system browser.
    static QCoro::Task<> open(QString address);

Q_SIGNALS:
    // The host pushes the page on its navigation stack.
    void pageRequested(QWidget *page);

private:
    void build();
    void addNeighbourLinks(QWidget *content, QVBoxLayout *column);
    QFrame *connectionCard(QWidget *content);
    QFrame *modelCard(QWidget *content);
    QFrame *manualPathCard(QWidget *content);
    void connectActions();
    void redraw();
    void rebuildQuota();
    AssistantSettingsInputs inputs() const;
    void start(std::function<QCoro::Task<>()> action);
    QCoro::Task<> connectEngine();
    QCoro::Task<> signIn(bool confirm);

    QPointer<BrennikController> _controller;
    bool _busy = false;
    std::optional<QString> _error;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    Json _shownQuota;
    bool _shownRefresh = false;
    bool _shownEngine = false;
    bool _shownKey = false;

    QVBoxLayout *_quotaPlace = nullptr;
    QWidget *_quota = nullptr;
    AccountControls *_account = nullptr;
    QLabel *_statusIcon = nullptr;
    QLabel *_title = nullptr;
    QLabel *_phase = nullptr;
    QPushButton *_connect = nullptr;
    QPushButton *_signIn = nullptr;
    QPushButton *_check = nullptr;
    QPushButton *_disconnect = nullptr;
    QLabel *_taskLine = nullptr;
    QWidget *_modelCard = nullptr;
    ModelControls *_models = nullptr;
    QWidget *_manualBody = nullptr;
    QLineEdit *_binary = nullptr;
    QPushButton *_guide = nullptr;
    QLabel *_errorLine = nullptr;
};

} // namespace quillon
