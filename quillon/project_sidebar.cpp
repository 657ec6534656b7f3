#include "project_sidebar.h"

#include "appearance_theme.h"
#include "home_text.h"
#include "async.h"
#include "chat_titles.h"
#include "home_icons.h"
#include "workspace.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>


namespace quillon {

namespace {

Json optionalText(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json();
}

QString rowText(const Json &row, const char *key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

QDialog *makeDialog(QWidget *parent, const QString &name, const QString &title)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_WindowPropagation);
    auto *column = new QVBoxLayout(dialog);
    auto *heading = new QLabel(title, dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    fitDialogToTitle(dialog);
    return dialog;
}

QPushButton *addButtons(QDialog *dialog, const QString &cancelName, const QString &okText, const QString &okName)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"), dialog);
    cancel->setObjectName(cancelName);
    cancel->setProperty("skin", QStringLiteral("text"));
    auto *ok = new QPushButton(okText, dialog);
    ok->setObjectName(okName);
    ok->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(ok);
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return ok;
}


// Opens the dialog over its one text field; the field's trimmed text once it
// is accepted, none when it is cancelled, left empty or gone.
QCoro::Task<std::optional<QString>> acceptedText(QDialog *dialog, QLineEdit *field)
{
    QPointer<QDialog> guardDialog(dialog);
    dialog->open();
    field->setFocus();
    SignalWait finished(dialog, &QDialog::finished);
    co_await finished;
    const int result = guardDialog ? guardDialog->result() : int(QDialog::Rejected);
    const QString text = guardDialog ? field->text().trimmed() : QString();
    if (guardDialog)
        guardDialog->deleteLater();
    if (result != QDialog::Accepted || text.isEmpty())
        co_return std::nullopt;
    co_return text;
}

} // namespace

Json projectSidebarRow(const BrennikProject &project)
{
    // Each key once, in one allocation with room for the label the list
    // adds: a row is made for every project on every refresh.
    Json row = Json::object();
    auto &members = row.get_ref<Json::object_t &>();
    members.reserve(6);
    members.emplace_back("id", project.id.toStdString());
    members.emplace_back("name", project.name.toStdString());
    members.emplace_back("title", (project.title ? *project.title : project.name).toStdString());
    members.emplace_back("directory", optionalText(project.directory));
    members.emplace_back("thread_id", optionalText(project.threadId));
    return row;
}

ProjectSidebar::ProjectSidebar(QTextDocument *input, ChatInputs *chatInputs, ProjectSidebarActions actions,
                               QWidget *parent)
    : QWidget(parent), _input(input), _chatInputs(chatInputs), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("project-sidebar"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);
    _newProject = new QPushButton(QStringLiteral("Новая идея"), this);
    _newProject->setObjectName(QStringLiteral("sidebar-new-project"));
    _openDirectory = new QPushButton(QStringLiteral("Подключить папку"), this);
    _openDirectory->setObjectName(QStringLiteral("sidebar-open-directory"));
    _openDirectory->setProperty("skin", QStringLiteral("outlined"));
    column->addWidget(_newProject);
    column->addWidget(_openDirectory);

    ConversationSidebarActions chatActions;
    chatActions.open = [this](Json row) { return openSidebarChat(std::move(row)); };
    chatActions.refresh = _actions.refreshVscodeChats;
    chatActions.read = _actions.readVscodeChat;
    chatActions.afterOpen = [this] {
        if (_actions.closeDrawer)
            _actions.closeDrawer();
    };
    _chats = new ConversationSidebar({}, std::nullopt, false, std::move(chatActions), this);
    column->addWidget(_chats, 1);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto *statusRow = new QHBoxLayout;
    _statusIcon = new QLabel(this);
    _statusIcon->setObjectName(QStringLiteral("sidebar-status-icon"));
    _status = new HomeText(this);
    _status->setObjectName(QStringLiteral("sidebar-status"));
    statusRow->addWidget(_statusIcon);
    statusRow->addWidget(_status, 1);
    column->addLayout(statusRow);
    _disconnect = new QPushButton(QStringLiteral("Отключить"), this);
    _disconnect->setObjectName(QStringLiteral("sidebar-disconnect"));
    _disconnect->setProperty("skin", QStringLiteral("text"));
    _settings = new QPushButton(QStringLiteral("Настройки помощника"), this);
    _settings->setObjectName(QStringLiteral("sidebar-settings"));
    _settings->setProperty("skin", QStringLiteral("text"));
    column->addWidget(_disconnect);
    column->addWidget(_settings);

    connect(_newProject, &QPushButton::clicked, this, [this] { runDetached(newProject()); });
    connect(_openDirectory, &QPushButton::clicked, this, [this] { runDetached(openExistingDirectory()); });
    connect(_disconnect, &QPushButton::clicked, this, [this] {
        if (_actions.disconnect)
            runDetached(_actions.disconnect());
    });
    connect(_settings, &QPushButton::clicked, this, [this] {
        if (_actions.guard && _actions.settings)
            runDetached(_actions.guard(_actions.settings));
    });
    followAppearance(this, [this] { refresh(); }, FirstRestyle::AtChange);
}

ProjectSidebar::~ProjectSidebar()
{
    *_alive = false;
}

ProjectSidebarState ProjectSidebar::state() const
{
    return _actions.state ? _actions.state() : ProjectSidebarState{};
}

void ProjectSidebar::refresh()
{
    ProjectSidebarState s = state();
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    _newProject->setIcon(homeIcon(QStringLiteral("plus"), ink));
    _newProject->setEnabled(!s.busy);
    _openDirectory->setIcon(homeIcon(QStringLiteral("folder"), ink));
    _openDirectory->setEnabled(!s.busy && !s.switchingProject);
    _chats->setRows(sidebarConversations(std::move(s.projectRows), s.vscodeChats), s.selectedId,
                    !s.busy && !s.switchingProject && !s.connecting);
    _statusIcon->setPixmap(homeIcon(s.connected ? QStringLiteral("link") : QStringLiteral("link-off"),
                                    s.connected ? QColor(0xFF2E7D32) : QColor(0xFF9E9E9E), 18)
                               .pixmap(18, 18));
    _statusIcon->setProperty("connected", s.connected);
    _status->setText(s.connected && s.authenticated ? QStringLiteral("Codex на связи")
                                                    : QStringLiteral("Связь не установлена"));
    _disconnect->setVisible(s.connected);
    _disconnect->setEnabled(!s.busy);
}

QCoro::Task<bool> ProjectSidebar::openSidebarChat(Json row)
{
    const ProjectSidebarState before = state();
    if (before.busy || before.switchingProject)
        co_return false;
    const std::optional<QString> notedId = before.selectedId;
    const QString notedText = _input->toPlainText();
    const std::shared_ptr<bool> alive = _alive;
    const auto vscode = row.find("vscode_id");
    if (vscode == row.end() || !vscode->is_string()) {
        if (const auto select = _actions.selectProject)
            co_await select(rowText(row, "id"));
    } else {
        const QString vscodeId = QString::fromStdString(vscode->get<std::string>());
        const QString directory = rowText(row, "directory");
        QDialog *dialog = makeDialog(this, QStringLiteral("open-source-chat-dialog"), QStringLiteral("Открыть исходный чат?"));
        auto *text = new QLabel(QStringLiteral("Зельвора продолжит прежний разговор и сможет работать в папке:\n") + directory,
                                dialog);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        dialog->layout()->addWidget(text);
        QPushButton *open = addButtons(dialog, QStringLiteral("open-source-chat-cancel"), QStringLiteral("Открыть чат"),
                                       QStringLiteral("open-source-chat-confirm"));
        connect(open, &QPushButton::clicked, dialog, &QDialog::accept);
        QPointer<QDialog> guardDialog(dialog);
        dialog->open();
        SignalWait finished(dialog, &QDialog::finished);
        co_await finished;
        const int result = guardDialog ? guardDialog->result() : int(QDialog::Rejected);
        if (guardDialog)
            guardDialog->deleteLater();
        if (!*alive || result != QDialog::Accepted)
            co_return false;
        if (const auto continueChat = _actions.continueVscodeChat)
            co_await continueChat(vscodeId, directory);
    }
    if (!*alive)
        co_return false;
    (*_chatInputs)[notedId] = notedText;
    if (_actions.showWorkspaceTab)
        _actions.showWorkspaceTab();
    const std::optional<QString> now = state().selectedId;
    const auto remembered = _chatInputs->find(now);
    _input->setPlainText(remembered == _chatInputs->end() ? QString() : remembered->second);
    refresh();
    if (_actions.publishSnapshot)
        _actions.publishSnapshot();
    co_return true;
}

QCoro::Task<> ProjectSidebar::newProject()
{
    QDialog *dialog = makeDialog(this, QStringLiteral("new-project-dialog"), QStringLiteral("Как назовём вашу идею?"));
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("new-project-name"));
    field->setPlaceholderText(QStringLiteral("Например: расписание моей команды"));
    field->setMaxLength(80);
    dialog->layout()->addWidget(field);
    QPushButton *create = addButtons(dialog, QStringLiteral("new-project-cancel"), QStringLiteral("Создать проект"),
                                     QStringLiteral("new-project-create"));
    connect(create, &QPushButton::clicked, dialog, [dialog, field] {
        if (!field->text().trimmed().isEmpty())
            dialog->accept();
    });
    connect(field, &QLineEdit::returnPressed, create, &QPushButton::click);
    const std::shared_ptr<bool> alive = _alive;
    const std::optional<QString> typed = co_await acceptedText(dialog, field);
    // The sidebar may be gone with its dialog: look at nothing of it first.
    if (!*alive || !typed)
        co_return;
    const auto guard = _actions.guard;
    if (!guard)
        co_return;
    const QString name = *typed;
    std::function<QCoro::Task<>()> action = [this, alive, name, create = _actions.createProject]() -> QCoro::Task<> {
        if (create)
            co_await create(name);
        if (!*alive)
            co_return;
        if (_actions.showWorkspaceTab)
            _actions.showWorkspaceTab();
        _input->setPlainText(QString());
    };
    co_await guard(std::move(action));
}

QCoro::Task<> ProjectSidebar::openExistingDirectory()
{
    QDialog *dialog = makeDialog(this, QStringLiteral("open-directory-dialog"), QStringLiteral("Подключить существующий проект"));
    auto *label = new QLabel(QStringLiteral("Полный путь к папке на компьютере"), dialog);
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("open-directory-path"));
    field->setAccessibleName(label->text());
    dialog->layout()->addWidget(label);
    dialog->layout()->addWidget(field);
    QPushButton *connectButton = addButtons(dialog, QStringLiteral("open-directory-cancel"), QStringLiteral("Подключить"),
                                            QStringLiteral("open-directory-connect"));
    connect(connectButton, &QPushButton::clicked, dialog, &QDialog::accept);
    const std::shared_ptr<bool> alive = _alive;
    const std::optional<QString> typed = co_await acceptedText(dialog, field);
    // The sidebar may be gone with its dialog: look at nothing of it first.
    if (!*alive || !typed)
        co_return;
    const auto guard = _actions.guard;
    if (!guard)
        co_return;
    const QString path = *typed;
    std::function<QCoro::Task<>()> action = [this, alive, path, addRoot = _actions.addProjectRoot,
                                              open = _actions.openDirectory]() -> QCoro::Task<> {
        if (addRoot)
            co_await addRoot(path);
        if (!*alive)
            co_return;
        if (open)
            co_await open(path);
        if (!*alive)
            co_return;
        if (_actions.showWorkspaceTab)
            _actions.showWorkspaceTab();
        _input->setPlainText(QString());
    };
    co_await guard(std::move(action));
}

} // namespace quillon
