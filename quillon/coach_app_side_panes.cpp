/*
 * Builds the project sidebar and the drawer that shows another one while the window is not wide.
 * makeSidebar gives the sidebar its state and its actions as callbacks: some go to the controller,
 * others back to this screen. openDrawer creates the drawer on demand and closeDrawer discards it
 * whole, so the next opening starts with a new sidebar.
 */
#include "coach_app.h"

#include "project_sidebar.h"

#include <QFrame>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

namespace quillon {

// The callbacks hold the controller by bare pointer, so it must outlive the sidebar's use of them.
// The screen is held by QPointer, and its callbacks do nothing once it has gone.
ProjectSidebar *CoachHome::makeSidebar(QWidget *parent, bool inDrawer)
{
    ProjectSidebarActions actions;
    BrennikController *c = &_controller;
    // Collects the state anew on each call, so the sidebar has to ask again to see a change.
    actions.state = [c] {
        ProjectSidebarState state;
        state.busy = c->busy();
        state.switchingProject = c->switchingProject();
        state.connecting = c->connecting();
        state.connected = c->connected();
        state.authenticated = c->authenticated();
        state.selectedId = c->selectedId();
        for (const BrennikProject &project : c->projects())
            state.projectRows.push_back(projectSidebarRow(project));
        state.vscodeChats = c->vscodeChats();
        return state;
    };
    actions.selectProject = [c](QString id) { return c->selectProject(std::move(id)); };
    actions.createProject = [c](QString name) { return c->createProject(std::move(name)); };
    actions.addProjectRoot = [c](QString path) { return c->addProjectRoot(std::move(path)); };
    actions.openDirectory = [c](QString path) { return c->openDirectory(std::move(path)); };
    // disconnect is a plain call; the co_return makes this lambda the coroutine that the action
    // has to be.
    actions.disconnect = [c]() -> QCoro::Task<> {
        c->disconnect();
        co_return;
    };
    QPointer<CoachHome> self(this);
    actions.settings = [self]() -> QCoro::Task<> {
        if (self)
            co_await self->settings();
    };
    actions.guard = [self](std::function<QCoro::Task<>()> action) -> QCoro::Task<> {
        if (self)
            co_await self->guard(std::move(action));
    };
    actions.showWorkspaceTab = [self] {
        if (self)
            self->setTab(0);
    };
    // The drawer's sidebar alone gets this action; for the other one it stays unset.
    if (inDrawer) {
        actions.closeDrawer = [self] {
            if (self)
                self->closeDrawer();
        };
    }
    // Editor chats: refresh, continue, and the full history whose continue
    // goes through this sidebar's own open.
    auto made = std::make_shared<QPointer<ProjectSidebar>>();
    actions.refreshVscodeChats = [c] { return c->refreshVscodeChats(); };
    actions.continueVscodeChat = [c](QString id, QString directory) {
        return c->continueVscodeChat(std::move(id), true, std::move(directory));
    };
    // The actions must exist before the sidebar that they refer to. `made` is therefore captured
    // empty and filled after construction; the shared pointer lets the lambdas see the later
    // value.
    actions.readVscodeChat = [self, made](Json row) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        std::function<QCoro::Task<bool>(Json)> continueChat = [made](Json chat) -> QCoro::Task<bool> {
            if (!*made)
                co_return false;
            co_return co_await (*made)->openSidebarChat(std::move(chat));
        };
        co_return co_await self->readVscodeChat(std::move(row), std::move(continueChat));
    };
    actions.publishSnapshot = [self] {
        if (self && self->_network)
            self->_network->publish();
    };
    auto *sidebar = new ProjectSidebar(_input, &_chatInputs, std::move(actions), parent);
    *made = sidebar;
    return sidebar;
}

QCoro::Task<> CoachHome::newProject()
{
    // One name dialog for the whole screen: the sidebar's.
    QPointer<ProjectSidebar> sidebar = _sidebar;
    if (sidebar)
        co_await sidebar->newProject();
}

void CoachHome::openDrawer()
{
    if (_wide)
        return;
    if (!_drawer) {
        _drawer = new QFrame(this);
        _drawer->setObjectName(QStringLiteral("sidebarDrawer"));
        _drawer->setProperty("skin", QStringLiteral("drawer"));
        _drawer->setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(_drawer);
        layout->setContentsMargins(0, 0, 0, 0);
        _drawerSidebar = makeSidebar(_drawer, true);
        layout->addWidget(_drawerSidebar);
    }
    // Leaves at least 40 pixels of the screen uncovered: a width of 300 gives a drawer of 260, a
    // width of 800 gives 320.
    _drawer->setGeometry(0, 0, qMin(320, width() - 40), height());
    _drawer->show();
    _drawer->raise();
    _drawerSidebar->refresh();
}

// The drawer's own sidebar can call this through its action, so the deletion is deferred. The
// pointers are cleared at once, which lets openDrawer build anew before the old drawer is gone.
void CoachHome::closeDrawer()
{
    if (!_drawer)
        return;
    _drawer->hide();
    _drawer->deleteLater();
    _drawer = nullptr;
    _drawerSidebar = nullptr;
}

} // namespace quillon
