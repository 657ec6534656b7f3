#pragma once

#include "conversation_sidebar.h"
#include "json_types.h"

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QDialog;
class QLabel;
class QPushButton;
class QTextDocument;

namespace quillon {

struct BrennikProject;

// What the sidebar reads of the workspace controller.
struct ProjectSidebarState {
    bool busy = false;
    bool switchingProject = false;
    bool connecting = false;
    bool connected = false;
    bool authenticated = false;
    std::optional<QString> selectedId;
    std::vector<Json> projectRows; // projectSidebarRow of each project, in order
    std::vector<Json> vscodeChats;
};

// The row of one project for the chat list.
Json projectSidebarRow(const BrennikProject &project);

// The composer text each chat was left with, by chat id.
using ChatInputs = std::map<std::optional<QString>, QString>;

// What the sidebar asks of its screen and the controller.
struct ProjectSidebarActions {
    std::function<ProjectSidebarState()> state;
    std::function<QCoro::Task<>(QString projectId)> selectProject;
    // Continues an editor chat in the given folder (authorised).
    std::function<QCoro::Task<>(QString vscodeId, QString expectedDirectory)> continueVscodeChat;
    std::function<QCoro::Task<>(QString name)> createProject;
    std::function<QCoro::Task<>(QString path)> addProjectRoot;
    std::function<QCoro::Task<>(QString path)> openDirectory;
    std::function<QCoro::Task<>()> refreshVscodeChats;
    // The full-history page of an editor chat; true when it continued the chat.
    std::function<QCoro::Task<bool>(Json row)> readVscodeChat;
    std::function<QCoro::Task<>()> disconnect;
    std::function<QCoro::Task<>()> settings;
    // The screen's guard: runs the action and shows its failure; never fails.
    std::function<QCoro::Task<>(std::function<QCoro::Task<>()>)> guard;
    std::function<void()> showWorkspaceTab;
    std::function<void()> publishSnapshot;
    std::function<void()> closeDrawer;
};

// The left pane of the workspace: new project, connect folder, the chat
// list, and the engine connection. Its owner refreshes it once it is made.
class ProjectSidebar : public QWidget {
    Q_OBJECT
public:
    // `input` is the composer text; `chatInputs` lives with the screen.
    ProjectSidebar(QTextDocument *input, ChatInputs *chatInputs, ProjectSidebarActions actions,
                   QWidget *parent = nullptr);
    ~ProjectSidebar() override;

    void refresh();
    ConversationSidebar *chatList() const { return _chats; }

    QCoro::Task<bool> openSidebarChat(Json row);
    QCoro::Task<> newProject();
    QCoro::Task<> openExistingDirectory();

private:
    ProjectSidebarState state() const;

    QTextDocument *_input;
    ChatInputs *_chatInputs;
    ProjectSidebarActions _actions;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QPushButton *_newProject;
    QPushButton *_openDirectory;
    ConversationSidebar *_chats;
    QLabel *_statusIcon;
    QLabel *_status;
    QPushButton *_disconnect;
    QPushButton *_settings;
};

} // namespace quillon
