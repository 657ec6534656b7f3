/*
 * Shows the sign-in methods and turns clicks into calls of an IdentityLogin that the card owns.
 * begin() chooses between a quick sign-in and linking, passwordChange() sends its own request, and
 * both go through run(), which clears the old error, awaits the action and shows a failure.
 * redraw() derives the widgets' state afresh from the link, the controller and _error; the changed
 * signals of the first two call it. Dialogs and requests can outlast the card, so the coroutines
 * test the shared _alive flag before they use members after an await.
 */
#include "identity_login_card.h"
#include "skin_style.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "home_icons.h"
#include "identity_login.h"
#include "network.h"
#include "widget_action.h"
#include "workspace.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// Only a JSON true counts: a missing key, null, 1 or "true" give false. end() stands for not found
// also when the value is no object.
bool offered(const Json &methods, const char *key)
{
    const auto found = methods.is_object() ? methods.find(key) : methods.end();
    return found != methods.end() && found->is_boolean() && found->get<bool>();
}

// The field belongs to its parent and goes with it; what is typed is not shown in clear.
QLineEdit *hiddenField(QWidget *parent, const QString &name)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    return field;
}

// Gives no value when the dialog is cancelled. Accepting with the field left blank gives an empty
// string, which the caller treats as an answer.
QCoro::Task<std::optional<QString>> askCurrentPassword(QPointer<QWidget> parent)
{
    // Watched by a QPointer because the dialog deletes itself once closed.
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("identityPasswordDialog"));
    dialog->setWindowTitle(QStringLiteral("Привязать способ входа"));
    auto *form = new QFormLayout(dialog);
    QLineEdit *field = hiddenField(dialog, QStringLiteral("identityCurrentPassword"));
    form->addRow(QStringLiteral("Пароль текущего аккаунта PELLICOR"), field);
    auto *buttons = new QDialogButtonBox(dialog);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    buttons->addButton(QStringLiteral("Продолжить"), QDialogButtonBox::AcceptRole);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    std::optional<QString> answer;
    // Captures answer by reference: it lives in this coroutine's frame, which stays in place while
    // the dialog is awaited. The text is copied out while the field still exists.
    QObject::connect(dialog, &QDialog::accepted, dialog, [&answer, field] { answer = field->text(); });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, without a nested event loop; the coroutine sleeps until finished,
    // which comes for accepting and for rejecting alike.
    dialog->open();
    SignalWait finished(dialog.data(), &QDialog::finished);
    co_await finished;
    co_return answer;
}

// Asks for the old password only with withCurrent. The dialog does not judge what was typed;
// passwordChange() checks the answer after it has closed.
QCoro::Task<std::optional<PasswordChangeAnswer>> askNewPassword(QPointer<QWidget> parent, bool withCurrent)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("passwordChangeDialog"));
    dialog->setWindowTitle(QStringLiteral("Изменить пароль PELLICOR"));
    auto *form = new QFormLayout(dialog);
    // Stays null without the field, and the lambda below then reports an empty current password.
    QLineEdit *current = nullptr;
    if (withCurrent) {
        current = hiddenField(dialog, QStringLiteral("passwordCurrent"));
        form->addRow(QStringLiteral("Текущий пароль"), current);
    }
    QLineEdit *fresh = hiddenField(dialog, QStringLiteral("passwordNew"));
    form->addRow(QStringLiteral("Новый пароль, от 10 символов"), fresh);
    QLineEdit *repeated = hiddenField(dialog, QStringLiteral("passwordRepeat"));
    form->addRow(QStringLiteral("Повторите новый пароль"), repeated);
    form->addRow(new QLabel(QStringLiteral("Вход Codex и права устройств не изменятся."), dialog));
    auto *buttons = new QDialogButtonBox(dialog);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    buttons->addButton(QStringLiteral("Сохранить"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("passwordSave"));
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Remains empty unless the dialog is accepted, so that a cancel can be told from blank fields.
    std::optional<PasswordChangeAnswer> answer;
    QObject::connect(dialog, &QDialog::accepted, dialog, [&answer, current, fresh, repeated] {
        answer = PasswordChangeAnswer{current ? current->text() : QString(), fresh->text(), repeated->text()};
    });
    // The typed passwords go with the dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    SignalWait finished(dialog.data(), &QDialog::finished);
    co_await finished;
    co_return answer;
}

} // namespace

// Ten characters pass, nine do not. size() counts UTF-16 units, so a character outside the basic
// plane, such as most emoji, counts as two.
bool passwordChangeAcceptable(const PasswordChangeAnswer &answer)
{
    return answer.newPassword == answer.repeated && answer.newPassword.size() >= 10;
}

// Sends one proof of identity, never both: the step-up when there is one, otherwise the current
// password.
Json passwordChangeBody(const PasswordChangeAnswer &answer, const std::optional<QString> &validStepUp)
{
    Json body = Json::object();
    body["new_password"] = answer.newPassword.toStdString();
    if (validStepUp)
        body["step_up"] = validStepUp->toStdString();
    else
        body["current_password"] = answer.current.toStdString();
    return body;
}

const QString IdentityLoginCard::kFlowFailed = QStringLiteral("Вход не завершён. Проверьте результат или отмените запрос.");
const QString IdentityLoginCard::kPasswordRule =
    QStringLiteral("Пароли должны совпадать и содержать не менее 10 символов.");
const QString IdentityLoginCard::kPasswordChanged =
    QStringLiteral("Пароль PELLICOR изменён. Текущие подключения сохранены.");

// Missing collaborators get defaults: a controller of the card's own and the two dialogs above.
// The widgets are built once and hidden or shown by redraw().
IdentityLoginCard::IdentityLoginCard(NetworkLink &link, std::unique_ptr<IdentityLogin> login, AskPassword askPassword,
                                     AskPasswordChange askPasswordChange, QWidget *parent)
    : QWidget(parent), _link(&link), _login(std::move(login)), _askPassword(std::move(askPassword)),
      _askPasswordChange(std::move(askPasswordChange))
{
    setObjectName(QStringLiteral("identityLoginCard"));
    if (!_login)
        _login = std::make_unique<IdentityLogin>(link);
    // The default dialogs take the card as parent through a QPointer, which turns null if the card
    // is destroyed, where a bare pointer would dangle.
    QPointer<QWidget> self(this);
    if (!_askPassword)
        _askPassword = [self]() { return askCurrentPassword(self); };
    if (!_askPasswordChange)
        _askPasswordChange = [self](bool withCurrent) { return askNewPassword(self, withCurrent); };

    auto *layout = new QVBoxLayout(this);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("identityTitle"));
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    layout->addWidget(_title);
    // Each call appends to the layout, so the order of the calls below is the order on screen.
    const auto addButton = [this, layout](const QString &name, const QString &skin = {}) {
        auto *button = new QPushButton(this);
        button->setObjectName(name);
        if (!skin.isEmpty())
            button->setProperty("skin", skin);
        layout->addWidget(button, 0, Qt::AlignLeft);
        return button;
    };
    const auto addLine = [this, layout](const QString &name, const QString &text = {}) {
        auto *label = new QLabel(text, this);
        label->setObjectName(name);
        label->setWordWrap(true);
        layout->addWidget(label);
        return label;
    };
    _google = addButton(QStringLiteral("identityGoogle"));
    _google->setIcon(homeIcon(QStringLiteral("person"), QColor(0xFF183D3B), 18));
    _passkey = addButton(QStringLiteral("identityPasskey"));
    _passkey->setIcon(homeIcon(QStringLiteral("lock"), QColor(0xFF183D3B), 18));
    _googleHint = addLine(QStringLiteral("identityGoogleHint"),
                          QStringLiteral("Вход через Google ещё не настроен владельцем сервиса. Доступен вход по "
                                         "логину и паролю."));
    _status = addLine(QStringLiteral("identityStatus"));
    _errorLine = addLine(QStringLiteral("identityError"));
    setSkin(_errorLine, QStringLiteral("error"));
    _confirmGoogle = addButton(QStringLiteral("identityConfirmGoogle"), QStringLiteral("outlined"));
    _confirmGoogle->setText(QStringLiteral("Подтвердить вход через Google"));
    _confirmPasskey = addButton(QStringLiteral("identityConfirmPasskey"), QStringLiteral("outlined"));
    _confirmPasskey->setText(QStringLiteral("Подтвердить ключом доступа"));
    _password = addButton(QStringLiteral("identityPasswordChange"), QStringLiteral("outlined"));
    _password->setText(QStringLiteral("Изменить пароль PELLICOR"));
    _accountMethods = addLine(QStringLiteral("identityAccountMethods"));
    _resume = addButton(QStringLiteral("identityResume"), QStringLiteral("text"));
    _resume->setText(QStringLiteral("Проверить результат входа"));
    _cancel = addButton(QStringLiteral("identityCancel"), QStringLiteral("text"));
    _cancel->setText(QStringLiteral("Отменить вход"));
    _progress = new QProgressBar(this);
    // An empty range makes the bar a busy indicator without a percentage; the length of a flow is
    // not known.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    addLine(QString(), QStringLiteral("Google и ключ доступа подтверждают аккаунт. Управление устройствами требует "
                                      "отдельной привязки."));
    layout->addStretch();

    // A bare pointer for the lambdas: the card owns the controller, and the connections have the
    // card as context, so they end with it.
    IdentityLogin *controller = _login.get();
    connect(_google, &QPushButton::clicked, this, [this] { runDetached(begin(QStringLiteral("google"))); });
    connect(_passkey, &QPushButton::clicked, this, [this] { runDetached(begin(QStringLiteral("passkey"))); });
    // The last argument asks for re-confirmation of the account, not linking; a success stores the
    // step-up that validStepUp() later finds.
    connect(_confirmGoogle, &QPushButton::clicked, this, [this, controller] {
        runDetached(run([controller] { return controller->start(QStringLiteral("google"), false, std::nullopt, true); }));
    });
    connect(_confirmPasskey, &QPushButton::clicked, this, [this, controller] {
        runDetached(run([controller] { return controller->start(QStringLiteral("passkey"), false, std::nullopt, true); }));
    });
    connect(_password, &QPushButton::clicked, this, [this] { runDetached(passwordChange()); });
    connect(_resume, &QPushButton::clicked, this, [this, controller] { runDetached(run([controller] { return controller->resume(); })); });
    connect(_cancel, &QPushButton::clicked, this, [this, controller] { runDetached(run([controller] { return controller->cancel(); })); });
    // Both are needed: the controller tells of its flow and the loaded methods, the link of its
    // own state, such as being signed in.
    connect(controller, &IdentityLogin::changed, this, &IdentityLoginCard::redraw);
    connect(&link, &NetworkLink::changed, this, &IdentityLoginCard::redraw);
    // Draws the state before the methods are known; the end of refresh() signals changed and draws
    // again. The handler given to it ignores a failure, since the card works without the lists.
    redraw();
    runDetached(controller->refresh(), [](const QString &) {});
}

IdentityLoginCard::~IdentityLoginCard()
{
    *_alive = false;
    // Comes before the members and child widgets are destroyed, so that a late changed signal
    // cannot run redraw() on a card half taken down.
    disconnect(_login.get(), nullptr, this, nullptr);
    // Stops the polling but keeps the journal: a flow under way can be resumed by the next card.
    _login->dispose();
}

// Gives the step-up only while it can still be used; a step-up without an expiry counts as none.
std::optional<QString> IdentityLoginCard::validStepUp() const
{
    if (!_link || !_link->stepUp() || !_link->stepUpExpires())
        return std::nullopt;
    // Seconds, like the expiry. At 5000 ms now is 5.0: an expiry of 5.5 is valid, one of exactly
    // 5.0 is over.
    const double now = _link->controller().clock().wallMillis() / 1000.0;
    if (*_link->stepUpExpires() <= now)
        return std::nullopt;
    return _link->stepUp();
}

// Can be called at any time and in any state, as it sets texts, visibility and enabling from
// scratch and keeps nothing of its own between calls.
void IdentityLoginCard::redraw()
{
    const bool signedIn = _link && _link->signedIn();
    const bool blocked = _link && _link->accountChangeBlocked();
    const IdentityLogin &login = *_login;
    const Json &methods = login.methods();
    const bool google = offered(methods, "google");
    const bool passkey = offered(methods, "passkey");
    // An empty object means the methods have not been loaded or failed to load. The hint that
    // Google is not set up must wait for a real answer: {"google": false} shows it, {} does not.
    const bool known = methods.is_object() && !methods.empty();
    _title->setText(signedIn ? QStringLiteral("Способы входа в PELLICOR") : QStringLiteral("Быстрый вход"));
    _google->setVisible(google);
    _google->setText(signedIn ? QStringLiteral("Привязать Google") : QStringLiteral("Продолжить с Google"));
    // Linking or signing in is held back both by a running flow and by a link that blocks account
    // changes; start() would return without effect in either case.
    _google->setEnabled(!login.busy() && !blocked);
    _passkey->setVisible(passkey);
    _passkey->setText(signedIn ? QStringLiteral("Добавить ключ доступа") : QStringLiteral("Войти по ключу доступа"));
    _passkey->setEnabled(!login.busy() && !blocked);
    _googleHint->setVisible(known && !google);
    _status->setText(login.status().value_or(QString()));
    _status->setVisible(login.status().has_value());
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    _confirmGoogle->setVisible(signedIn && google);
    _confirmGoogle->setEnabled(!login.busy());
    _confirmPasskey->setVisible(signedIn && passkey);
    _confirmPasskey->setEnabled(!login.busy());
    _password->setVisible(signedIn);
    _password->setEnabled(!login.busy() && !blocked);
    const Json &account = login.account();
    // The controller keeps the last account it loaded, even past a sign-out, so being signed in is
    // tested as well.
    const bool accountKnown = signedIn && account.is_object() && !account.empty();
    if (accountKnown) {
        const bool linked = offered(account, "google_linked");
        const auto count = account.find("passkey_count");
        // A missing or non-integer count is shown as 0.
        const qint64 keys = count != account.end() && count->is_number_integer() ? count->get<qint64>() : 0;
        const QString google = linked ? QStringLiteral("привязан") : QStringLiteral("не привязан");
        // With Google linked and two keys the line reads "Google: привязан · Ключей доступа: 2".
        _accountMethods->setText(QStringLiteral("Google: %1 · Ключей доступа: %2").arg(google).arg(keys));
    }
    _accountMethods->setVisible(accountKnown);
    // Checking and cancelling belong to a started flow only.
    _resume->setVisible(login.flowPending());
    _resume->setEnabled(!login.busy());
    _cancel->setVisible(login.flowPending());
    // Stays enabled in a busy flow that waits for the browser, which is when the user needs it;
    // before the flow exists there is nothing to cancel.
    _cancel->setEnabled(!login.busy() || login.waiting());
    _progress->setVisible(login.busy());
    // Signed out with no method offered, nothing started and nothing to
    // report, the quick sign-in has nothing to show.
    const bool content = signedIn || google || passkey || known || login.status() || _error || login.flowPending()
                         || login.busy();
    // A card not yet placed shows with its place; shown now it would open
    // as a window of its own.
    if (parentWidget() || !content)
        setVisible(content);
}

// The common frame of the card's actions. The action is taken by value, so it lives as long as
// this coroutine and the caller's copy may go.
QCoro::Task<> IdentityLoginCard::run(Action action)
{
    _error.reset();
    redraw();
    // Without a value the coroutine leaves at once and touches no member; the flag is handed over
    // for exactly this case, a card destroyed during the action.
    const std::optional<bool> failed = co_await actionFailedWhileAlive(_alive, std::move(action));
    if (!failed)
        co_return;
    // The failure's own text is not shown, only this general line, whichever action failed.
    if (*failed)
        _error = kFlowFailed;
    redraw();
}

// Signed out, it starts a plain sign-in. Signed in, it links the method, which takes a proof of
// identity: a valid step-up if there is one, otherwise the current password.
QCoro::Task<> IdentityLoginCard::begin(QString method)
{
    IdentityLogin *controller = _login.get();
    // Actions are named first: this compiler mishandles a lambda inside co_await.
    if (!_link || !_link->signedIn()) {
        const Action quick = [controller, method] { return controller->start(method, false, std::nullopt, false); };
        co_await run(quick);
        co_return;
    }
    // No password is asked for: the controller adds the step-up to the request itself.
    if (validStepUp()) {
        const Action linking = [controller, method] { return controller->start(method, true, std::nullopt, false); };
        co_await run(linking);
        co_return;
    }
    // Copied into this frame, because _alive is itself a member and the card may be destroyed
    // while the dialog is open.
    const std::shared_ptr<bool> alive = _alive;
    AskPassword ask = _askPassword;
    const std::optional<QString> password = co_await ask();
    // The flag is read first, before any member is used. A cancelled dialog ends here quietly,
    // with no error shown.
    if (!*alive || !password)
        co_return;
    // The action owns its copy of the text, so it does not depend on the optional above.
    const QString typed = *password;
    const Action withPassword = [controller, method, typed] { return controller->start(method, true, typed, false); };
    co_await run(withPassword);
}

// Asks for the new password, checks it here and only then sends it. The outcome is written into
// the controller's status, so it appears in the same line as that of a flow.
QCoro::Task<> IdentityLoginCard::passwordChange()
{
    // Taken once, before the dialog, and used for both decisions: whether to ask for the current
    // password and what the body carries. Reading it again later could find it expired with no
    // current password asked for.
    const std::optional<QString> stepUp = validStepUp();
    const std::shared_ptr<bool> alive = _alive;
    AskPasswordChange ask = _askPasswordChange;
    const std::optional<PasswordChangeAnswer> answer = co_await ask(!stepUp.has_value());
    if (!*alive || !answer)
        co_return;
    // Refused before any request is made; the user has to open the dialog again.
    if (!passwordChangeAcceptable(*answer)) {
        _error = kPasswordRule;
        redraw();
        co_return;
    }
    // The request may outlive the card, its controller or the link, so it holds watched pointers
    // and not this.
    QPointer<NetworkLink> link = _link;
    QPointer<IdentityLogin> controller = _login.get();
    const Json body = passwordChangeBody(*answer, stepUp);
    // The outer lambda is no coroutine; it calls an inner one that captures nothing and gets its
    // values as parameters. Parameters are copied into the coroutine's frame, while captures stay
    // in the lambda object and would dangle once that is gone.
    const Action request = [link, controller, body]() -> QCoro::Task<> {
        return [](QPointer<NetworkLink> link, QPointer<IdentityLogin> controller, Json body) -> QCoro::Task<> {
            if (!link)
                throw UserError(kFlowFailed);
            const Json reply = co_await link->call(QStringLiteral("/api/auth/password"), body);
            const auto changed = reply.is_object() ? reply.find("changed") : reply.end();
            // Only an explicit "changed": true counts as success. Any other reply throws, so that
            // run() shows an error and no success status is set.
            if (changed == reply.end() || !changed->is_boolean() || !changed->get<bool>())
                throw FormatError(QStringLiteral("password change reply"), QStringLiteral("Изменение пароля не подтверждено"));
            // If the card went away meanwhile, the password is changed all the same; there is just
            // nobody left to tell.
            if (controller)
                controller->setStatus(kPasswordChanged);
        }(link, controller, body);
    };
    co_await run(request);
}

} // namespace quillon
