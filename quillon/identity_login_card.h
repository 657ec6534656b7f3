#pragma once

#include "json_types.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillon {

class IdentityLogin;
class NetworkLink;

// The answers of the password dialog.
struct PasswordChangeAnswer {
    QString current;
    QString newPassword;
    QString repeated;
};

// The new password matches its repetition and has at least 10 UTF-16 units.
bool passwordChangeAcceptable(const PasswordChangeAnswer &answer);
// The body of POST /api/auth/password.
Json passwordChangeBody(const PasswordChangeAnswer &answer, const std::optional<QString> &validStepUp);

// "Быстрый вход" / "Способы входа в PELLICOR": browser sign-in flows with
// Google or a passkey, linking them, re-confirmation and the password change.
class IdentityLoginCard : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;
    // The current-password dialog of a linking flow: the text, or none.
    using AskPassword = std::function<QCoro::Task<std::optional<QString>>()>;
    // The password dialog; withCurrent: it asks for the current password.
    using AskPasswordChange = std::function<QCoro::Task<std::optional<PasswordChangeAnswer>>(bool withCurrent)>;

    static const QString kFlowFailed;
    static const QString kPasswordRule;
    static const QString kPasswordChanged;

    // login: the flow controller to use (tests); none: the card makes its own.
    explicit IdentityLoginCard(NetworkLink &link, std::unique_ptr<IdentityLogin> login = {},
                               AskPassword askPassword = {}, AskPasswordChange askPasswordChange = {},
                               QWidget *parent = nullptr);
    ~IdentityLoginCard() override;

    IdentityLogin &controller() const { return *_login; }
    const std::optional<QString> &errorText() const { return _error; }
    // The step-up grant of the link while it has not expired.
    std::optional<QString> validStepUp() const;

    QCoro::Task<> run(Action action);
    QCoro::Task<> begin(QString method);
    QCoro::Task<> passwordChange();
    void redraw();

private:
    QPointer<NetworkLink> _link;
    std::unique_ptr<IdentityLogin> _login;
    AskPassword _askPassword;
    AskPasswordChange _askPasswordChange;
    std::optional<QString> _error;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QLabel *_title = nullptr;
    QPushButton *_google = nullptr;
    QPushButton *_passkey = nullptr;
    QLabel *_googleHint = nullptr;
    QLabel *_status = nullptr;
    QLabel *_errorLine = nullptr;
    QPushButton *_confirmGoogle = nullptr;
    QPushButton *_confirmPasskey = nullptr;
    QPushButton *_password = nullptr;
    QLabel *_accountMethods = nullptr;
    QPushButton *_resume = nullptr;
    QPushButton *_cancel = nullptr;
    QProgressBar *_progress = nullptr;
};

} // namespace quillon
