/*
 * Builds the pairing card and drives the link's pairing from its three buttons. A pasted link goes
 * from paste() to receive(), which hands it to the network link and, if the account is signed in,
 * goes on to check(). The button operations on the link pass through run(), which admits one at a
 * time, marks the card busy and turns a failure into status text. pairingChanged() redraws the
 * card from the link, _busy and _status, so it must follow a change to them. A coroutine may
 * outlive the card and therefore rechecks _alive or a QPointer after waiting.
 */
#include "device_pairing.h"

#include "async.h"
#include "errors.h"
#include "network.h"
#include "pairing_runtime.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

const QString DevicePairingCard::kCancelled = QStringLiteral("Подключение отменено.");
const QString DevicePairingCard::kReadSignedIn = QStringLiteral("Код прочитан. Подключаем пульт…");
const QString DevicePairingCard::kReadSignedOut =
    QStringLiteral("Код прочитан. Войдите в аккаунт PELLICOR, чтобы продолжить.");

DevicePairingCard::DevicePairingCard(NetworkLink &link, AskLink askLink, QWidget *parent)
    : QWidget(parent), _link(&link), _askLink(std::move(askLink))
{
    setObjectName(QStringLiteral("devicePairingCard"));
    // The default dialog gets a QPointer, so if the card is deleted before the call the parent is
    // null instead of dangling.
    if (!_askLink) {
        QPointer<DevicePairingCard> self(this);
        _askLink = [self]() { return askPairingLink(self); };
    }
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Защищённое подключение пульта"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto *text = new QLabel(QStringLiteral("Один раз отсканируйте код с ранее подтверждённого компьютера. После "
                                           "обновления подключение сохранится. Если все устройства ждут "
                                           "подтверждения, нужен отдельный сценарий восстановления сети."),
                            this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *row = new QHBoxLayout;
    _paste = new QPushButton(QStringLiteral("Вставить ссылку"), this);
    _paste->setObjectName(QStringLiteral("pairingPaste"));
    _check = new QPushButton(QStringLiteral("Проверить подключение"), this);
    _check->setObjectName(QStringLiteral("pairingCheck"));
    _check->setProperty("skin", QStringLiteral("outlined"));
    _cancel = new QPushButton(QStringLiteral("Отменить подключение"), this);
    _cancel->setObjectName(QStringLiteral("pairingCancel"));
    _cancel->setProperty("skin", QStringLiteral("text"));
    row->addWidget(_paste);
    row->addWidget(_check);
    row->addWidget(_cancel);
    row->addStretch();
    layout->addLayout(row);
    _runtimeMessage = new QLabel(this);
    _runtimeMessage->setObjectName(QStringLiteral("pairingRuntimeMessage"));
    _runtimeMessage->setWordWrap(true);
    layout->addWidget(_runtimeMessage);
    _statusLine = new QLabel(this);
    _statusLine->setObjectName(QStringLiteral("pairingStatus"));
    _statusLine->setWordWrap(true);
    layout->addWidget(_statusLine);
    _progress = new QProgressBar(this);
    // Equal bounds of 0 make Qt show a moving busy indicator instead of a percentage.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);

    connect(_paste, &QPushButton::clicked, this, [this] { runDetached(paste()); });
    connect(_check, &QPushButton::clicked, this, [this] { runDetached(check()); });
    connect(_cancel, &QPushButton::clicked, this, [this] { runDetached(cancel()); });
    // Sets the first button states and hides the empty lines; the link's signal is connected only
    // in showEvent.
    pairingChanged();
}

// run() and paste() hold their own reference to the flag and stop touching members once it is
// false.
DevicePairingCard::~DevicePairingCard() { *_alive = false; }

void DevicePairingCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!_link)
        return;
    // Without the unique flag, repeated show events could stack connections and redraw several
    // times per change.
    connect(_link, &NetworkLink::changed, this, &DevicePairingCard::pairingChanged, Qt::UniqueConnection);
    // One step at once, outside run: the card does not turn busy for it.
    runDetached(_link->resumePairing(), [](const QString &) {});
    // Changes made while the card was hidden were not heard, so the state is read afresh.
    pairingChanged();
}

void DevicePairingCard::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (_link)
        disconnect(_link, &NetworkLink::changed, this, &DevicePairingCard::pairingChanged);
}

void DevicePairingCard::pairingChanged()
{
    // A link that is gone counts as signed out, which leaves the check button disabled; pasting
    // needs no sign-in.
    const bool signedIn = _link && _link->signedIn();
    _paste->setEnabled(!_busy);
    _check->setEnabled(!_busy && signedIn);
    _cancel->setEnabled(!_busy);
    std::optional<QString> message;
    if (_link && !_link->disposed())
        message = _link->pairing().message();
    _runtimeMessage->setText(message.value_or(QString()));
    _runtimeMessage->setVisible(message.has_value());
    _statusLine->setText(_status.value_or(QString()));
    _statusLine->setVisible(_status.has_value());
    _progress->setVisible(_busy);
}

// Runs one operation with the buttons disabled. A call made while busy returns without running it,
// and a failure ends up in _status instead of reaching the caller, so awaiting this does not tell
// whether the operation succeeded.
QCoro::Task<> DevicePairingCard::run(Operation operation)
{
    if (_busy)
        co_return;
    _busy = true;
    pairingChanged();
    const std::shared_ptr<bool> alive = _alive;
    std::optional<QString> failure;
    try {
        co_await operation();
    } catch (...) {
        failure = currentFailureText();
    }
    if (!*alive)
        co_return;
    // A success keeps the _status the operation set, or the earlier text if it set none.
    if (failure)
        _status = failure;
    _busy = false;
    pairingChanged();
}

QCoro::Task<> DevicePairingCard::paste()
{
    if (_busy)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    // The copy keeps the callable alive in this coroutine even if the card is deleted while the
    // owner is answering.
    AskLink ask = _askLink;
    const std::optional<QString> text = co_await ask();
    if (!*alive || !text || text->trimmed().isEmpty())
        co_return;
    co_await receive(text->trimmed());
}

QCoro::Task<> DevicePairingCard::receive(QString text)
{
    QPointer<DevicePairingCard> self(this);
    QPointer<NetworkLink> link = _link;
    // The outer lambda only starts the inner one, which captures nothing: its arguments are copied
    // into the coroutine, whereas captures would live in the closure and be lost with it during a
    // wait.
    const Operation accept = [self, link, text]() -> QCoro::Task<> {
        return [](QPointer<DevicePairingCard> self, QPointer<NetworkLink> link, QString text) -> QCoro::Task<> {
            if (!link)
                throw UserError(QStringLiteral("Сеть недоступна"));
            co_await link->acceptPairingLink(text);
            if (self && link)
                self->_status = link->signedIn() ? kReadSignedIn : kReadSignedOut;
        }(self, link, text);
    };
    co_await run(accept);
    // This comes after run has cleared _busy, since check() called inside the operation would
    // return at once.
    if (self && link && link->signedIn())
        co_await check();
}

QCoro::Task<> DevicePairingCard::check()
{
    QPointer<NetworkLink> link = _link;
    const Operation step = [link]() -> QCoro::Task<> {
        // Here a missing link is a quiet no-op, while receive and cancel report it as an error.
        if (!link)
            return []() -> QCoro::Task<> { co_return; }();
        return link->resumePairing();
    };
    co_await run(step);
}

QCoro::Task<> DevicePairingCard::cancel()
{
    QPointer<DevicePairingCard> self(this);
    QPointer<NetworkLink> link = _link;
    const Operation drop = [self, link]() -> QCoro::Task<> {
        return [](QPointer<DevicePairingCard> self, QPointer<NetworkLink> link) -> QCoro::Task<> {
            if (!link)
                throw UserError(QStringLiteral("Сеть недоступна"));
            co_await link->cancelPairing();
            if (self)
                self->_status = kCancelled;
        }(self, link);
    };
    co_await run(drop);
}

QCoro::Task<std::optional<QString>> DevicePairingCard::askPairingLink(QWidget *parent)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("pairingLinkDialog"));
    dialog->setWindowTitle(QStringLiteral("Подключить пульт"));
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QStringLiteral("Ссылка подключения с основного устройства"), dialog));
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("pairingLinkField"));
    // QLineEdit cuts input at 32767 characters by default, so a longer link would lose its end.
    field->setMaxLength(std::numeric_limits<int>::max());
    layout->addWidget(field);
    auto *buttons = new QDialogButtonBox(dialog);
    auto *cancel = buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("pairingLinkCancel"));
    auto *accept = buttons->addButton(QStringLiteral("Подключить"), QDialogButtonBox::AcceptRole);
    accept->setObjectName(QStringLiteral("pairingLinkAccept"));
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    std::optional<QString> answer;
    // The text is copied out on acceptance because the dialog deletes itself after closing; a
    // rejected dialog leaves the answer empty, which paste() ignores.
    QObject::connect(dialog, &QDialog::accepted, dialog, [&answer, field] { answer = field->text().trimmed(); });
    SignalWait finished(dialog.data(), &QDialog::finished);
    co_await finished;
    co_return answer;
}

} // namespace quillon
