/*
 * Shows this computer's editor chats in a VscodeChats view and lets the user refresh them or
 * continue one. Signals from the controller, the link and the button lead to redraw(), which
 * either passes a new snapshot to the present view or replaces the view when its key has changed.
 * The view's callbacks lead back to NetworkLink for the catalog and history, and to the controller
 * for continuing a chat after a confirmation dialog. They hold QPointers because they can resume
 * after the tab or link is gone.
 */
#include "network_vscode_tab.h"

#include "async.h"
#include "errors.h"
#include "network.h"
#include "vscode_chats.h"
#include "workspace.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

Json textOrNull(const std::optional<QString> &value) { return value ? Json(value->toStdString()) : Json(); }

// A chat that is not an object, or has no directory or a null one, gives an empty string; a value
// of another type gives its JSON text.
QString directoryOf(const Json &chat)
{
    const auto it = chat.is_object() ? chat.find("directory") : chat.end();
    if (it == chat.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

// "Открыть чат" answers true; anything else false.
QCoro::Task<bool> confirmContinue(QWidget *parent, QString folder)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("continue-source-chat-dialog"));
    dialog->setWindowTitle(QStringLiteral("Продолжить исходный чат?"));
    auto *column = new QVBoxLayout(dialog);
    auto *heading = new QLabel(QStringLiteral("Продолжить исходный чат?"), dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    auto *text = new QLabel(
        QStringLiteral("Разговор откроется с прежним контекстом. Зельвора сможет работать в папке:\n") + folder, dialog);
    // Folder names are data: as plain text, a name containing "<b>" is shown literally instead of
    // being read as markup.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    column->addWidget(text);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"), dialog);
    cancel->setObjectName(QStringLiteral("continue-source-chat-cancel"));
    cancel->setProperty("skin", QStringLiteral("text"));
    auto *open = new QPushButton(QStringLiteral("Открыть чат"), dialog);
    open->setObjectName(QStringLiteral("continue-source-chat-confirm"));
    row->addWidget(cancel);
    row->addWidget(open);
    column->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(open, &QPushButton::clicked, dialog, &QDialog::accept);
    // The parent may be destroyed while the question is open and take the dialog with it. The
    // guard then turns null and the answer is false.
    QPointer<QDialog> guard(dialog);
    // open() returns at once and leaves the event loop running, so the answer has to be awaited
    // through finished.
    dialog->open();
    SignalWait finished(dialog, &QDialog::finished);
    co_await finished;
    const bool accepted = guard && guard->result() == QDialog::Accepted;
    // Closing only hides the dialog. Deletion is deferred because this code may be resuming from
    // inside the dialog's own signal.
    if (guard)
        guard->deleteLater();
    co_return accepted;
}

} // namespace

NetworkVscodeTab::NetworkVscodeTab(NetworkLink &link, QWidget *parent) : QWidget(parent), _link(link)
{
    setObjectName(QStringLiteral("network-vscode-tab"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _refresh = new QPushButton(QStringLiteral("Обновить чаты VS Code"), this);
    _refresh->setObjectName(QStringLiteral("network-vscode-refresh"));
    _column->addWidget(_refresh, 0, Qt::AlignLeft);
    connect(_refresh, &QPushButton::clicked, this, [this] {
        // The flag drops further clicks while a refresh runs, and redraw() disables the button
        // from it.
        if (_refreshing)
            return;
        _refreshing = true;
        redraw();
        QPointer<NetworkVscodeTab> self(this);
        QPointer<BrennikController> controller(&_link.controller());
        // The lambda captures nothing and takes its pointers as arguments. Arguments are stored in
        // the coroutine frame, whereas captures would vanish with the temporary lambda at the
        // first suspension.
        runDetached([](QPointer<NetworkVscodeTab> tab, QPointer<BrennikController> c) -> QCoro::Task<> {
            if (c)
                co_await c->refreshVscodeChats();
            if (tab) {
                tab->_refreshing = false;
                tab->redraw();
            }
        }(self, controller));
    });
    connect(&_link.controller(), &BrennikController::changed, this, [this] { redraw(); });
    connect(&_link, &NetworkLink::changed, this, [this] { redraw(); });
    redraw();
}

// Names the state the current view was built for. It covers what decides which callbacks the view
// receives, so a change of account, device, trust or ability to continue leads to a new view.
QString NetworkVscodeTab::key() const
{
    return QStringLiteral("vscode-own-") + _link.historyIdentity() + (canContinue() ? QStringLiteral("|continue") : QString());
}

bool NetworkVscodeTab::canContinue() const
{
    const BrennikController &c = _link.controller();
    return c.connected() && c.authenticated() && !c.confirmationRequired();
}

// Rebuilds the view only when needed, because changed signals may arrive often and a new widget
// would lose what the old one held.
void NetworkVscodeTab::redraw()
{
    const BrennikController &c = _link.controller();
    Json snapshot = Json::object();
    snapshot["vscode_chats"] = Json(c.vscodeChats());
    snapshot["vscode_error"] = textOrNull(c.vscodeError());
    snapshot["vscode_checked_at"] = textOrNull(c.vscodeCheckedAt());
    _refresh->setEnabled(!_refreshing);

    // With an unchanged key the existing callbacks still apply, so new data is enough.
    if (_chats && _key == key()) {
        _chats->setSnapshot(std::move(snapshot));
        return;
    }
    // Deleting null is harmless on the first pass. Afterwards the QPointer clears itself and the
    // layout drops the widget.
    delete _chats;
    _key = key();
    QPointer<NetworkLink> link(&_link);
    VscodeChats::LoadCatalog catalog;
    // Without sign-in, trust and a device ID the catalog callback stays empty. The device ID is
    // copied into it; a different ID changes the key and so replaces this callback.
    if (_link.signedIn() && _link.trusted() && _link.deviceId()) {
        const QString device = *_link.deviceId();
        catalog = [link, device]() -> QCoro::Task<Json> {
            if (!link)
                throw UserError(QStringLiteral("Изменился аккаунт"));
            co_return co_await link->vscodeCatalog(device);
        };
    }
    auto history = [link](Json chat) -> QCoro::Task<VscodeHistorySource> {
        if (!link)
            throw UserError(QStringLiteral("Изменился аккаунт"));
        co_return co_await link->vscodeHistory(std::move(chat));
    };
    VscodeChats::ContinueChat continueChat;
    // The callback stays empty when continuing is not possible. Once that changes, the key gains
    // or loses "|continue" and the view is rebuilt.
    if (canContinue()) {
        QPointer<NetworkVscodeTab> self(this);
        continueChat = [self, link](Json chat) -> QCoro::Task<bool> {
            const QString folder = directoryOf(chat);
            if (!self || !link)
                co_return false;
            const bool yes = co_await confirmContinue(self, folder);
            // The link can disappear while the dialog waits for an answer, so it is tested again
            // here, and once more after the chat has been continued.
            if (!yes || !link)
                co_return false;
            const Json &id = chat.contains("vscode_id") ? chat["vscode_id"] : chat["id"];
            const QString threadId =
                id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString::fromStdString(id.dump());
            co_await link->controller().continueVscodeChat(threadId, true, folder);
            if (link)
                link->publish();
            co_return true;
        };
    }
    QPointer<NetworkVscodeTab> self(this);
    _chats = new VscodeChats(std::move(snapshot), catalog, history, continueChat,
                             [self] {
                                 if (self)
                                     Q_EMIT self->continued();
                             },
                             _link.controller().clock(), this);
    connect(_chats, &VscodeChats::pageRequested, this, &NetworkVscodeTab::pageRequested);
    // Index 0 places the view above the refresh button, including after a rebuild, and stretch 1
    // gives it the spare height.
    _column->insertWidget(0, _chats, 1);
}

} // namespace quillon
