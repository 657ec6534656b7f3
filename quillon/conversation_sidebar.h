#pragma once

#include "json_types.h"

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListView;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quillon {

class ChatListDelegate;
class ChatListModel;

struct ConversationSidebarActions {
    // Opens the row's chat; true when it was opened.
    std::function<QCoro::Task<bool>(Json row)> open;
    std::function<QCoro::Task<>()> refresh;
    // Opens the full correspondence of an editor chat; true as for open.
    std::function<QCoro::Task<bool>(Json row)> read;
    // After an open or read that answered true.
    std::function<void()> afterOpen;
};

// The chat list: search, refresh, selection and the editor chats' history.
class ConversationSidebar : public QWidget {
    Q_OBJECT
public:
    ConversationSidebar(std::vector<Json> rows, std::optional<QString> selectedId, bool switchingAllowed,
                        ConversationSidebarActions actions, QWidget *parent = nullptr);
    ~ConversationSidebar() override;

    // `blockedNote` says why switching is not allowed; empty, the general
    // note that a task or a connection is awaited.
    void setRows(std::vector<Json> rows, std::optional<QString> selectedId, bool switchingAllowed,
                 const QString &blockedNote = {});
    QString noteText() const;

    // The rows the search lets through, in order.
    std::vector<Json> shownRows() const;
    bool busy() const { return _busy; }
    std::optional<QString> errorText() const { return _error; }
    const std::optional<Json> &conflictRow() const { return _conflict; }
    // The list of chats, its rows and how they are drawn.
    QListView *listView() const { return _list; }
    ChatListModel *model() const { return _model; }
    ChatListDelegate *delegate() const { return _delegate; }

    QCoro::Task<> openRow(Json row);
    QCoro::Task<> readRow(Json row);
    QCoro::Task<> refreshList();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> run(std::function<QCoro::Task<bool>()> action, bool reading, std::optional<Json> conflictCandidate);
    void redraw();
    void restyleRows();
    void pressed(const QModelIndex &index, const QString &area);
    void hover(const QPoint &point);

    bool _switchingAllowed;
    QString _blockedNote;
    ConversationSidebarActions _actions;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<Json> _conflict;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QToolButton *_refresh;
    QLineEdit *_searchField;
    QProgressBar *_progress;
    QLabel *_errorLine;
    QPushButton *_conflictRead;
    QLabel *_note;
    QListView *_list;
    ChatListModel *_model;
    ChatListDelegate *_delegate;
    QLabel *_empty;
};

} // namespace quillon
