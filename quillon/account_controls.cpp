/*
 * Builds a card that shows which Codex account is signed in and lets the owner switch, confirm or
 * cancel a sign-in and spend a limit reset. It works locally on a BrennikController or remotely,
 * sending commands to a chosen host over a NetworkLink. Refreshes, repeated on a timer while the
 * card is shown, put what they read into members, and redraw derives the widgets' state from them.
 * act lets one action run at a time. A remote command is journaled on disk before it is sent, and
 * later refreshes follow it up until its result is known.
 */
#include "account_controls.h"
#include "skin_style.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "desktop_platform.h"
#include "errors.h"
#include "network.h"
#include "page_dialogs.h"
#include "relay_client.h"
#include "shown_polling.h"
#include "strict_json.h"
#include "usage_quota.h"
#include "workspace.h"

#include "desktop_host/channels.h"

#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// Checks and actions fail with different texts: a check can simply be repeated, while after a
// failed action the owner has to look at the result first.
const QString kRemoteCheckFailed = QStringLiteral("Не удалось проверить аккаунт. Повторите проверку связи.");
const QString kLocalCheckFailed = QStringLiteral("Не удалось проверить вход Codex. Проверьте подключение.");
const QString kCommandFailed = QStringLiteral("Действие аккаунта не выполнено. Проверьте связь и состояние хоста.");
const QString kRemoteActFailed = QStringLiteral("Действие не подтверждено. Проверьте результат; автоматически не повторяем.");
const QString kLocalActFailed = QStringLiteral("Вход не завершён. Откройте браузерный вход повторно или проверьте "
                                               "выбранный аккаунт. Если идёт задача, дождитесь её завершения.");

// Gives an empty string for a missing key, a value of another type or something that is no object,
// so callers can read replies from the network without testing their shape first.
QString textOf(const Json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// Strict: a missing key, the number 1 or the text "true" all count as false.
bool isTrue(const Json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

QLabel *line(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

} // namespace

// One fixed name per profile, so each new command replaces the record of the one before.
const QString AccountControls::kJournalFile = QStringLiteral("account-command.json");
const QString AccountControls::kBrowserChannel = QStringLiteral("pellicor_pult/account_browser");

// A command in one of these states may still take effect, so it blocks the next. "unknown" belongs
// here because its result is open. No state, an empty one and others such as "failed" or
// "rejected" do not block.
bool accountCommandPending(const std::optional<QString> &state)
{
    static const QStringList kPending{QStringLiteral("submitting"), QStringLiteral("queued"),
                                      QStringLiteral("accepted"), QStringLiteral("running"),
                                      QStringLiteral("unknown")};
    return state && kPending.contains(*state);
}

Json accountCommandBody(const QString &commandId, const QString &hostId, const QString &action,
                        const std::optional<QString> &creditId, const QString &identity)
{
    Json body = Json::object();
    body["command_id"] = commandId.toStdString();
    body["host_id"] = hostId.toStdString();
    // The presence of a credit decides what the command means: with one it is a limit reset and
    // text carries the credit's id, otherwise it is an account action with empty text.
    body["project_id"] = creditId ? "rate-limit-reset-v1" : "account-control-v1";
    body["action"] = action.toStdString();
    body["text"] = creditId ? creditId->toStdString() : std::string();
    body["full_access"] = false;
    // The identity ties the confirmation to the account that was on screen. A reset is also sent
    // as account_confirm, so it carries the identity too.
    if (action == QLatin1String("account_confirm"))
        body["account_identity"] = identity.toStdString();
    return body;
}

std::vector<Json> accountHosts(const std::vector<Json> &devices)
{
    std::vector<Json> hosts;
    for (const Json &device : devices) {
        // A device must state that it is trusted, while a missing "revoked" counts as not revoked.
        // The order of the devices is kept, which defaultAccountHost relies on.
        if (textOf(device, "kind") == QLatin1String("host") && isTrue(device, "trusted") && !isTrue(device, "revoked"))
            hosts.push_back(device);
    }
    return hosts;
}

// The first host that is online wins, otherwise the first of the list: with A offline and B online
// it is B, with both offline A. An empty list gives nothing.
std::optional<QString> defaultAccountHost(const std::vector<Json> &hosts)
{
    for (const Json &host : hosts) {
        if (isTrue(host, "online"))
            return textOf(host, "id");
    }
    if (hosts.empty())
        return std::nullopt;
    return textOf(hosts.front(), "id");
}

// The words are compared exactly, case included. One that is not known here gets the advice to
// check the limits instead of a claim about the result.
QString resetOutcomeText(const QString &outcome)
{
    if (outcome == QLatin1String("reset"))
        return QStringLiteral("Лимиты сброшены");
    if (outcome == QLatin1String("alreadyRedeemed"))
        return QStringLiteral("Этот сброс уже выполнен");
    if (outcome == QLatin1String("nothingToReset"))
        return QStringLiteral("Сейчас нечего сбрасывать");
    if (outcome == QLatin1String("noCredit"))
        return QStringLiteral("Доступных сбросов нет");
    return QStringLiteral("Проверьте состояние лимитов");
}

// The remote mode: the link is set, and its changes redraw the card without asking the host again.
AccountControls::AccountControls(NetworkLink &link, Confirm confirm, QWidget *parent)
    : QWidget(parent), _link(&link), _confirm(std::move(confirm))
{
    build();
    connect(&link, &NetworkLink::changed, this, &AccountControls::redraw);
}

// The local mode: the controller is set and the link is not, which journal() and nowMillis() test.
AccountControls::AccountControls(BrennikController &controller, Confirm confirm, QWidget *parent)
    : QWidget(parent), _controller(&controller), _confirm(std::move(confirm))
{
    build();
    connect(&controller, &BrennikController::changed, this, &AccountControls::redraw);
}

// Coroutines copy the shared flag before they wait, so a copy is still readable when the card is
// gone and tells them not to touch its members.
AccountControls::~AccountControls() { *_alive = false; }

// Both constructors call this once, after the link or controller is set, because the mode decides
// which widgets exist and which clock drives the timer.
void AccountControls::build()
{
    setObjectName(QStringLiteral("accountControls"));
    if (!_confirm) {
        // The fallback question holds the card weakly, because act copies the callable and that
        // copy can outlive the card.
        QPointer<QWidget> self(this);
        _confirm = [self](QString title, QString text, QString yes) {
            return askOwner(self, std::move(title), std::move(text), std::move(yes));
        };
    }
    auto *layout = new QVBoxLayout(this);
    auto *title = line(QStringLiteral("Аккаунт Codex"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    layout->addWidget(line(QStringLiteral("Подписка AI отдельно от аккаунта вашей сети PELLICOR."), this));
    if (remote()) {
        layout->addWidget(line(QStringLiteral("Устройство с Codex"), this));
        _hosts = new QComboBox(this);
        _hosts->setObjectName(QStringLiteral("accountHosts"));
        layout->addWidget(_hosts);
        // activated comes from the user's choice alone, so redraw can refill the box and set its
        // index without starting a host change. Choosing the selected host again does nothing.
        connect(_hosts, &QComboBox::activated, this, [this](int index) {
            const QString id = _hosts->itemData(index).toString();
            if (!id.isEmpty() && std::optional<QString>(id) != _selected)
                selectHost(id);
        });
    }
    const auto named = [this, layout](const QString &name, const QString &text = {}) {
        QLabel *label = line(text, this);
        label->setObjectName(name);
        layout->addWidget(label);
        return label;
    };
    _accountLine = named(QStringLiteral("accountLine"));
    _noControls = named(QStringLiteral("accountNoControls"), QStringLiteral("Для смены аккаунта обновите основной хост."));
    _notReady = named(QStringLiteral("accountHostNotReady"),
                      QStringLiteral("Хост недоступен или занят. Пульт и сохранённые данные остаются доступны."));
    _confirmation = named(QStringLiteral("accountConfirmation"),
                          QStringLiteral("Новый вход требует вашего подтверждения. Поручения пока не запускаются."));
    if (remote())
        layout->addWidget(line(QStringLiteral("Вход выполняется на этом телефоне по коду OpenAI. На компьютере ничего "
                                              "открывать не нужно."),
                               this));
    // Local sign-in in this computer's browser.
    _browserLogin = new QWidget(this);
    _browserLogin->setObjectName(QStringLiteral("accountBrowserLogin"));
    auto *browser = new QVBoxLayout(_browserLogin);
    browser->setContentsMargins(0, 0, 0, 0);
    browser->addWidget(line(QStringLiteral("В браузере выберите Google, Apple или вход по почте. Код устройства не нужен. "
                                           "Если открыт прежний аккаунт, смените его на странице OpenAI."),
                            _browserLogin));
    _openBrowser = new QPushButton(QStringLiteral("Открыть вход в браузере"), _browserLogin);
    _openBrowser->setObjectName(QStringLiteral("accountOpenBrowser"));
    browser->addWidget(_openBrowser, 0, Qt::AlignLeft);
    layout->addWidget(_browserLogin);
    // Device-code sign-in: the code is typed on the provider's page.
    _codeBlock = new QWidget(this);
    _codeBlock->setObjectName(QStringLiteral("accountCodeBlock"));
    auto *codeColumn = new QVBoxLayout(_codeBlock);
    codeColumn->setContentsMargins(0, 0, 0, 0);
    codeColumn->addWidget(line(QStringLiteral("1. Откройте вход и выберите нужный Google, Apple или другой аккаунт на "
                                              "странице OpenAI."),
                               _codeBlock));
    _code = line(QString(), _codeBlock);
    _code->setObjectName(QStringLiteral("accountDeviceCode"));
    _code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont big = _code->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    _code->setFont(big);
    codeColumn->addWidget(_code);
    auto *codeButtons = new QHBoxLayout;
    _openCode = new QPushButton(QStringLiteral("Открыть вход OpenAI"), _codeBlock);
    _openCode->setObjectName(QStringLiteral("accountOpenDeviceLogin"));
    _copyCode = new QPushButton(QStringLiteral("Копировать код"), _codeBlock);
    _copyCode->setObjectName(QStringLiteral("accountCopyCode"));
    codeButtons->addWidget(_openCode);
    codeButtons->addWidget(_copyCode);
    codeButtons->addStretch();
    codeColumn->addLayout(codeButtons);
    codeColumn->addWidget(line(QStringLiteral("2. Вернитесь сюда, проверьте адрес аккаунта и подтвердите выбор."),
                               _codeBlock));
    layout->addWidget(_codeBlock);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);
    _resetLine = named(QStringLiteral("accountResetLine"));
    _resetUnknown = named(QStringLiteral("accountResetUnknown"),
                          QStringLiteral("Результат прошлого сброса неизвестен. Повторная отправка заблокирована."));
    _outcome = named(QStringLiteral("accountResetOutcome"));
    _reset = new QPushButton(QStringLiteral("Сбросить лимиты"), this);
    _reset->setObjectName(QStringLiteral("accountReset"));
    layout->addWidget(_reset, 0, Qt::AlignLeft);
    _errorLine = named(QStringLiteral("accountError"));
    setSkin(_errorLine, QStringLiteral("error"));
    _pendingLine = named(QStringLiteral("accountPending"));
    if (remote())
        layout->addWidget(line(QStringLiteral("Если OpenAI отклоняет код устройства, разрешите этот способ входа в "
                                              "настройках безопасности ChatGPT."),
                               this));
    auto *row = new QHBoxLayout;
    const auto rowButton = [this, row](const QString &name, const QString &text) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(name);
        row->addWidget(button);
        return button;
    };
    _switch = rowButton(QStringLiteral("accountSwitch"), QStringLiteral("Войти в другой аккаунт"));
    _use = rowButton(QStringLiteral("accountUse"), QStringLiteral("Использовать этот аккаунт"));
    _cancel = rowButton(QStringLiteral("accountCancel"), QStringLiteral("Отменить вход"));
    _check = rowButton(QStringLiteral("accountCheck"), QStringLiteral("Проверить"));
    // Beside the button, so a check's answer moves nothing on the card.
    _checked = new QLabel(this);
    _checked->setObjectName(QStringLiteral("accountChecked"));
    _checked->setWordWrap(true);
    row->addWidget(_checked, 1);
    row->addStretch();
    layout->addLayout(row);
    layout->addStretch();

    connect(_switch, &QPushButton::clicked, this, [this] { runDetached(act(QStringLiteral("account_switch"))); });
    connect(_use, &QPushButton::clicked, this, [this] { runDetached(act(QStringLiteral("account_confirm"))); });
    connect(_cancel, &QPushButton::clicked, this, [this] { runDetached(act(QStringLiteral("account_cancel"))); });
    connect(_check, &QPushButton::clicked, this, [this] { runDetached(check()); });
    connect(_openBrowser, &QPushButton::clicked, this, [this] { runDetached(openLogin()); });
    connect(_openCode, &QPushButton::clicked, this, [this] { runDetached(openLogin()); });
    // The code is looked up at the click; if it has expired since the last redraw, the clipboard
    // keeps what it had.
    connect(_copyCode, &QPushButton::clicked, this, [this] {
        if (const std::optional<QString> code = deviceCode())
            QGuiApplication::clipboard()->setText(*code);
    });
    connect(_reset, &QPushButton::clicked, this, [this] {
        // Looked up again at the click, so a credit that is no longer available does not start a
        // command.
        const std::optional<QString> credit = resetCredit();
        if (credit)
            runDetached(act(QStringLiteral("account_confirm"), credit));
    });

    // The timer comes from the same clock that nowMillis() reads, so polling and expiry follow one
    // source of time.
    Clock &clock = remote() ? _link->controller().clock() : _controller->clock();
    _timer = clock.createTimer();
    // The handler is empty because refresh puts its failures on the card's error line itself.
    connect(_timer.get(), &Timer::timeout, this, [this] { runDetached(refresh(), [](const QString &) {}); });
    // Puts the widgets into a consistent state before the first answer arrives.
    redraw();
    // The account is read while the card is in view: at once on being shown, then on the timer.
    pollWhileShown(this, [this](bool shown) {
        if (!shown) {
            _timer->stop();
            return;
        }
        _timer->start(kRefreshMs, true);
        runDetached(refresh(), [](const QString &) {});
    });
}

// Wall time, because it is compared with expiry moments set elsewhere and shown as a time of day.
qint64 AccountControls::nowMillis() const
{
    if (_link)
        return _link->controller().clock().wallMillis();
    return _controller ? _controller->clock().wallMillis() : 0;
}

// Empty in local mode, where no command is journaled.
QString AccountControls::journal() const
{
    if (!_link)
        return {};
    return _link->controller().profileDirectory() + QLatin1Char('/') + kJournalFile;
}

// Replaces the journal as a whole through a sibling file, so a reader finds either the old record
// or the new one. The folder is made first, since a new profile may not have it yet.
void AccountControls::save(const Json &journal) const
{
    const QString path = this->journal();
    QDir().mkpath(QFileInfo(path).absolutePath());
    AtomicWriteOptions options;
    options.siblingSuffix = QStringLiteral(".tmp");
    writeFileAtomically(path, QByteArray::fromStdString(journal.dump()), options);
}

// Refused while an action runs or a command is pending, since the journal and the shown state
// belong to the host that was asked.
void AccountControls::selectHost(const QString &hostId)
{
    if (_busy || pending())
        return;
    _selected = hostId;
    // The old host's view goes at once. Until the new one answers, hostReady() is false and its
    // actions stay disabled, so nothing is decided on another host's account.
    _hostView = Json::object();
    redraw();
    runDetached(refresh(), [](const QString &) {});
}

// Gives both modes one shape: the controller's own state, or the "account" part of the host's last
// view. Before the first answer it is an empty object, which reads as not signed in.
Json AccountControls::accountView() const
{
    if (_controller)
        return _controller->publicAccountState();
    const auto account = _hostView.find("account");
    return account != _hostView.end() && account->is_object() ? *account : Json::object();
}

// A remote host has to announce that it can change accounts; one that says nothing is treated as
// too old for it.
bool AccountControls::controlsAvailable() const { return !remote() || isTrue(_hostView, "account_controls"); }

bool AccountControls::hostReady() const
{
    // An uncertain controller counts as not ready, like a busy one. In remote mode an empty view
    // is not ready either, because "online" is missing from it.
    if (_controller)
        return _controller->connected() && !_controller->busy() && !_controller->uncertain();
    return isTrue(_hostView, "online") && !isTrue(_hostView, "busy");
}

std::optional<QString> AccountControls::resetCredit() const
{
    const Json view = accountView();
    const auto reset = view.find("reset");
    if (reset == view.end() || !reset->is_object())
        return std::nullopt;
    // The current time is passed along, so the answer can change between two redraws without a new
    // view.
    return availableResetCredit(*reset, nowMillis());
}

// The code counts only together with an integer expiry, so a reply without one shows no code at
// all.
std::optional<QString> AccountControls::deviceCode() const
{
    const Json view = accountView();
    const QString code = textOf(view, "user_code");
    const auto expires = view.find("expires_at");
    if (code.isEmpty() || expires == view.end() || !expires->is_number_integer())
        return std::nullopt;
    // The expiry is in seconds and the clock in milliseconds. With expires_at 1000 the code holds
    // at 999999 ms, which is 999 s, and is gone at 1000000 ms.
    if (expires->get<qint64>() <= nowMillis() / 1000)
        return std::nullopt;
    return code;
}

QCoro::Task<> AccountControls::refresh()
{
    // An action in progress ends with its own refresh, so one in between is dropped, not queued.
    if (_busy)
        co_return;
    if (remote())
        co_await refreshRemote();
    else
        co_await refreshLocal();
}

// The check behind the button: the same refresh as the timer's, with a note before and after so
// the owner sees that it ran.
QCoro::Task<> AccountControls::check()
{
    if (_busy)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    _checkNote = QStringLiteral("Проверяем…");
    redraw();
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
    // The card may be closed while the answer is on its way; no member is touched in that case.
    if (!*alive)
        co_return;
    // A failed check speaks in the error line.
    _checkNote = _error ? std::nullopt : std::optional<QString>(checkedNote());
    redraw();
}

// Says what the check found, beginning with the reasons why nothing could be found out. Their
// order matters: without a connection or a host online, a false signed_in says nothing about the
// account, so it is looked at last.
QString AccountControls::checkedNote() const
{
    const QString at = QDateTime::fromMSecsSinceEpoch(nowMillis()).toLocalTime().toString(QStringLiteral("HH:mm"));
    const bool signedIn = isTrue(accountView(), "signed_in");
    QString found;
    if (_controller && !_controller->connected())
        found = QStringLiteral("Codex не подключён — подключите его, затем проверьте вход.");
    else if (remote() && !_selected)
        found = QStringLiteral("в сети нет компьютера с Codex.");
    else if (remote() && !isTrue(_hostView, "online"))
        found = QStringLiteral("компьютер не в сети, его вход Codex сейчас не проверить.");
    else if (signedIn)
        found = QStringLiteral("Codex вошёл в аккаунт.");
    else
        found = QStringLiteral("Codex не вошёл в аккаунт.");
    return QStringLiteral("Проверено в ") + at + QStringLiteral(": ") + found;
}

QCoro::Task<> AccountControls::refreshLocal()
{
    const std::shared_ptr<bool> alive = _alive;
    // The controller can go away separately from the card, so it is held weakly next to the alive
    // flag.
    QPointer<BrennikController> controller = _controller;
    std::optional<QString> error;
    // An engine that is not connected yet has no account to read: the card
    // shows the host as not ready, not a failed check.
    if (controller && !controller->connected()) {
        _error.reset();
        redraw();
        co_return;
    }
    try {
        if (controller)
            co_await controller->readAccount();
    } catch (...) {
        // Kept in a local until the alive flag is tested, since this point can be reached after
        // the card is gone.
        error = kLocalCheckFailed;
    }
    if (!*alive)
        co_return;
    // Assigned on success too, which clears the message of an earlier check.
    _error = error;
    redraw();
}

// Reads the host's view first, then the journal, and asks for the jobs only while the journaled
// command is pending. A link that is missing or not trusted leaves the card as it was.
QCoro::Task<> AccountControls::refreshRemote()
{
    QPointer<NetworkLink> link = _link;
    if (!link || !link->trusted())
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    try {
        const std::vector<Json> hosts = accountHosts(link->devices());
        // The default is chosen once. A later refresh keeps the selection even when another host
        // comes online.
        if (!_selected)
            _selected = defaultAccountHost(hosts);
        if (_selected) {
            const QString path = QStringLiteral("/api/hosts/%1/view").arg(*_selected);
            // The host is remembered with the question: if the selection changes before the answer
            // comes, the answer is dropped instead of being shown under the other host's name.
            const QString asked = *_selected;
            Json view = co_await link->call(path);
            if (!*alive)
                co_return;
            if (_selected == asked)
                _hostView = view.is_object() ? view : Json::object();
        }
        // The journal is read again on each refresh, so a command left pending by an earlier run
        // of the program is found and blocks new ones. Without a journal the state stays as it is.
        const std::optional<QByteArray> bytes = readFileNoLinks(journal(), 64 * 1024);
        if (bytes) {
            Json stored = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), 64 * 1024);
            // Ends in the handler below, so an unreadable journal shows up as a failed check and
            // not as "no command".
            if (!stored.is_object())
                throw FormatError(QStringLiteral("account journal"));
            _commandState = textOf(stored, "state");
            if (pending()) {
                const Json jobs = co_await link->call(QStringLiteral("/api/jobs"));
                if (!*alive)
                    co_return;
                // The list is accepted bare, under "items" or under "jobs", with "items" first; an
                // object with neither gives an empty list.
                const Json list = jobs.is_array() ? jobs : jobs.value("items", jobs.value("jobs", Json::array()));
                for (const Json &job : list) {
                    // The random command id ties a job to the journaled command. A job without a
                    // state is passed over, because an empty state would end the pending one.
                    if (textOf(job, "command_id") != textOf(stored, "command_id") || textOf(job, "state").isEmpty())
                        continue;
                    const QString state = textOf(job, "state");
                    _commandState = state;
                    // Written back to disk, so a finished command no longer counts as pending
                    // after a restart.
                    stored["state"] = state.toStdString();
                    if (state == QLatin1String("failed") || state == QLatin1String("rejected"))
                        _error = kCommandFailed;
                    save(stored);
                    break;
                }
            }
        }
    } catch (...) {
        if (!*alive)
            co_return;
        _error = kRemoteCheckFailed;
    }
    redraw();
}

// Runs one action from the question to the closing refresh. A credit makes it a limit reset
// whatever the action's name. Resets and switches are asked about first, while confirming or
// cancelling a sign-in starts at once.
QCoro::Task<> AccountControls::act(QString action, std::optional<QString> creditId)
{
    if (_busy || pending())
        co_return;
    // Host and identity are taken before the question, so the answer applies to what the owner saw
    // when it was asked.
    const std::optional<QString> host = _selected;
    const QString identity =
        _controller ? _controller->accountIdentity() : textOf(accountView(), "identity");
    const std::shared_ptr<bool> alive = _alive;
    // A copy of its own keeps the callable alive while the question is open, even if the card
    // goes.
    Confirm confirm = _confirm;
    if (creditId) {
        const bool yes = co_await confirm(
            QStringLiteral("Использовать сброс лимитов?"),
            QStringLiteral("Будет использован один доступный сброс для показанного аккаунта Codex. Платные кредиты не "
                           "покупаются. Продолжить?"),
            QStringLiteral("Использовать сброс"));
        if (!yes)
            co_return;
    } else if (action == QLatin1String("account_switch")) {
        const bool yes = co_await confirm(
            QStringLiteral("Сменить аккаунт Codex?"),
            QStringLiteral("Вы получите код входа. Откройте страницу OpenAI на этом телефоне, выберите нужный аккаунт и "
                           "введите код. Затем вернитесь сюда и подтвердите аккаунт. Чаты и файлы сохранятся."),
            QStringLiteral("Сменить аккаунт"));
        if (!yes)
            co_return;
    }
    // The question can stay open for long, so everything is tested again: the card, the chosen
    // host and whether another action began meanwhile. The alive flag comes first because the
    // other tests read members.
    if (!*alive || _selected != host || _busy || pending())
        co_return;
    // Set before the first wait of the action itself, which shuts out a second click and the
    // timer's refresh.
    _busy = true;
    _error.reset();
    redraw();
    std::optional<QString> failure;
    if (remote()) {
        try {
            // Thrown into the handler below, so a missing host ends like any other failure, with
            // the busy flag cleared.
            if (!host)
                throw UserError(kRemoteActFailed);
            co_await actRemote(action, creditId, identity, *host);
        } catch (const RelayFailure &refused) {
            // A refusal by the relay brings its own explanation, which says more than the general
            // text.
            failure = refused.detail();
        } catch (...) {
            failure = kRemoteActFailed;
        }
    } else {
        QPointer<BrennikController> controller = _controller;
        try {
            if (!controller)
                throw UserError(kLocalActFailed);
            if (creditId) {
                // Twenty random bytes name this one attempt.
                const QString commandId = toHex(secureRandom(20));
                co_await controller->consumeEarnedReset(commandId, *creditId, identity);
            } else {
                co_await controller->accountAction(action, controller->accountIdentity(), true);
                // The controller is tested again because it may have gone during the wait. A
                // switch that produced a browser address opens it at once; openLogin can open it
                // again later.
                if (controller && action == QLatin1String("account_switch") && controller->browserLoginUrl()) {
                    const QString address = BrennikController::browserLoginUri(*controller->browserLoginUrl()).toString();
                    co_await DesktopPlatform::openUrl(address);
                }
            }
        } catch (...) {
            failure = kLocalActFailed;
        }
    }
    if (!*alive)
        co_return;
    if (failure)
        _error = failure;
    // Cleared before the refresh, which would otherwise return without reading anything.
    _busy = false;
    redraw();
    co_await refresh();
}

// Sends one command and records how far it got. Errors pass on to act, which shows them; the state
// kept here decides whether another command may follow.
QCoro::Task<> AccountControls::actRemote(QString action, std::optional<QString> creditId, QString identity,
                                         QString host)
{
    const QString commandId = toHex(secureRandom(20));
    Json stored = Json::object();
    stored["command_id"] = commandId.toStdString();
    stored["host_id"] = host.toStdString();
    stored["action"] = action.toStdString();
    stored["state"] = "submitting";
    // On disk before anything goes out: an interrupted post is never repeated.
    save(stored);
    // Pending from here on, in memory as on disk, so the buttons are already locked while the
    // request is under way.
    _commandState = QStringLiteral("submitting");
    redraw();
    const std::shared_ptr<bool> alive = _alive;
    QPointer<NetworkLink> link = _link;
    const Json body = accountCommandBody(commandId, host, action, creditId, identity);
    try {
        const Json reply = co_await link->call(QStringLiteral("/api/commands"), body);
        // A reply without a state was still accepted, so the command counts as queued and stays
        // pending until a refresh learns more.
        const QString state = textOf(reply, "state").isEmpty() ? QStringLiteral("queued") : textOf(reply, "state");
        stored["state"] = state.toStdString();
        save(stored);
        if (*alive)
            _commandState = state;
    } catch (const RelayFailure &refused) {
        // With these statuses the relay has turned the command down, so it becomes "rejected" and
        // a new one is allowed. With another status, such as 500, it stays "submitting" and
        // therefore pending, because the command may have arrived all the same.
        static const QList<int> kFinal{400, 401, 403, 404, 409, 422, 429};
        if (kFinal.contains(refused.status())) {
            stored["state"] = "rejected";
            save(stored);
            if (*alive)
                _commandState = QStringLiteral("rejected");
        }
        throw;
    }
}

// Opens the sign-in page in one of two ways: the controller's browser address when there is one,
// otherwise a request to the platform's browser channel for the device-code page. Either can be
// repeated, as it sends no account command.
QCoro::Task<> AccountControls::openLogin()
{
    const std::shared_ptr<bool> alive = _alive;
    // Read before the first wait, because the handler below may run when the card no longer
    // exists.
    const bool local = !remote();
    std::optional<QString> error;
    try {
        if (_controller && _controller->browserLoginUrl()) {
            const QString address =
                BrennikController::browserLoginUri(*_controller->browserLoginUrl()).toString(QUrl::FullyEncoded);
            co_await DesktopPlatform::openUrl(address);
            co_return;
        }
        desktop_host::BinaryMessenger *messenger = DesktopPlatform::messenger();
        // A platform without a messenger is treated like one that does not know the call, so both
        // end in the instructions below.
        if (!messenger)
            throw desktop_host::ChannelException(desktop_host::ChannelResult::notImplemented());
        // Named values: GCC 12 destroys temporaries of a co_await operand twice.
        desktop_host::MethodCall request{QStringLiteral("openDeviceLogin"), desktop_host::ChannelValue()};
        QCoro::Task<desktop_host::ChannelResult> pending = messenger->invoke(kBrowserChannel, std::move(request));
        const desktop_host::ChannelResult result = co_await std::move(pending);
        const desktop_host::ChannelValue answer = result.valueOrThrow();
        // The page did open, but in the browser's usual session, where an earlier account may be
        // signed in. The error line is used for this advice although nothing failed.
        if (answer.isText() && answer.text() == QLatin1String("regular"))
            error = QStringLiteral("Браузер не поддерживает отдельный сеанс. На странице OpenAI проверьте аккаунт и при "
                                   "необходимости выберите другой.");
    } catch (...) {
        if (local) {
            error = QStringLiteral("Не удалось открыть браузер. Проверьте браузер по умолчанию и повторите открытие входа.");
        } else {
            // The owner has to type this address by hand, so the scheme up to "://" is cut off.
            const QString &address = BrennikController::kDeviceLoginPage;
            const QString page = address.mid(address.indexOf(QLatin1String("://")) + 3);
            error = QStringLiteral("Откройте ") + page
                + QStringLiteral(" в приватной вкладке браузера и введите показанный код.");
        }
    }
    if (!*alive || !error)
        co_return;
    _error = error;
    redraw();
}

// Works out everything from the current members and keeps no state of its own, so it can be called
// after any change, in any order. Each condition below has to cover both modes.
void AccountControls::redraw()
{
    const Json view = accountView();
    const bool isPending = pending();
    if (_hosts && _link) {
        const std::vector<Json> hosts = accountHosts(_link->devices());
        // Refilled each time because devices come and go. If the selected host is no longer
        // listed, findData gives -1 and the box shows no choice, while _selected stays.
        _hosts->clear();
        for (const Json &host : hosts)
            _hosts->addItem(textOf(host, "name"), textOf(host, "id"));
        if (_selected)
            _hosts->setCurrentIndex(_hosts->findData(*_selected));
        _hosts->setEnabled(!_busy && !isPending);
    }
    const QString email = textOf(view, "email");
    const QString plan = textOf(view, "plan");
    // An API key carries no address: the engine has nothing to confirm.
    const bool key = _controller && keySignedIn(_controller->account(), _controller->authenticated());
    _accountLine->setText(!email.isEmpty() ? email + QStringLiteral(" · ")
                                                 + (plan.isEmpty() ? QStringLiteral("план не указан") : plan)
                          : key ? QStringLiteral("Вход по API-ключу")
                                : QStringLiteral("Аккаунт не подтверждён"));
    const bool available = controlsAvailable();
    const bool ready = hostReady();
    const bool loginPending = isTrue(view, "login_pending");
    const bool confirmationRequired = isTrue(view, "confirmation_required");
    const std::optional<QString> code = deviceCode();
    const std::optional<QString> credit = resetCredit();
    // The last reset attempt as the host or controller reports it; without one, the empty object
    // makes both tests on it come out negative.
    const Json attempt = view.value("reset_attempt", Json::object());
    const bool resetUnknown = textOf(attempt, "state") == QLatin1String("unknown");
    // A remote host must state exactly protocol 1. A missing value compares as null and hides the
    // button, while local mode needs no such statement.
    const bool resetsSupported = !remote() || (_hostView.value("account_reset_protocol", Json()) == Json(1));
    _noControls->setVisible(!available);
    _notReady->setVisible(!ready);
    _confirmation->setVisible(confirmationRequired);
    _code->setText(code.value_or(QString()));
    // The block disappears on the first redraw after the code has expired, since deviceCode() then
    // gives nothing.
    _codeBlock->setVisible(code.has_value());
    _openCode->setEnabled(!_busy);
    _browserLogin->setVisible(_controller && _controller->browserLoginUrl().has_value());
    _openBrowser->setEnabled(!_busy);
    _resetLine->setText(credit ? QStringLiteral("Доступен сброс лимитов Codex")
                               : QStringLiteral("Доступный сброс лимитов не подтверждён"));
    _resetUnknown->setVisible(resetUnknown);
    const QString outcome = textOf(attempt, "outcome");
    _outcome->setText(outcome.isEmpty() ? QString() : resetOutcomeText(outcome));
    _outcome->setVisible(!outcome.isEmpty());
    _reset->setVisible(resetsSupported);
    // A reset spends something that does not come back, so it needs more than the other buttons: a
    // credit at hand, no sign-in under way, no account waiting for confirmation and no earlier
    // attempt with an unknown result.
    _reset->setEnabled(credit.has_value() && ready && !_busy && !isPending && !loginPending && !resetUnknown
                       && !confirmationRequired);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    _pendingLine->setText(QStringLiteral("Проверяем результат: %1. Повторная команда не отправляется.")
                              .arg(_commandState.value_or(QString())));
    _pendingLine->setVisible(isPending);
    // No second sign-in can start while one is pending; it has to be finished or cancelled first.
    _switch->setEnabled(available && ready && !_busy && !isPending && !loginPending);
    const bool canConfirm = !_controller || _controller->canConfirmAccount();
    // Offered once the sign-in is through: signed in, waiting for the owner's yes, and no code or
    // pending login left. In local mode the controller must agree as well; in remote mode the host
    // judges the command.
    _use->setVisible(confirmationRequired && isTrue(view, "signed_in") && canConfirm && !code && !loginPending);
    _use->setEnabled(ready && !_busy && !isPending);
    // Any trace of an unfinished sign-in is enough to offer the way out, including a login id that
    // the controller still holds without a code to show.
    _cancel->setVisible(code.has_value() || loginPending || (_controller && _controller->loginId().has_value()));
    _cancel->setEnabled(!_busy && !isPending);
    // Stays usable while a command is pending, because the refresh behind it is what finds the
    // command's result.
    _check->setEnabled(!_busy);
    _checked->setText(_checkNote.value_or(QString()));
    _checked->setVisible(_checkNote.has_value());
}

} // namespace quillon
