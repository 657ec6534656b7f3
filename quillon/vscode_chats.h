#pragma once

#include "json_types.h"
#include "vscode_chats_model.h"
#include "vscode_history_reader.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace quillon {

class Clock;
class RowListView;
class Timer;

// The list of one computer's editor chats: the owner's snapshot merged with
// a full catalog loaded every 10 s, a search, and the history reader of a
// chat, from which the chat may be continued.
class VscodeChats : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kCatalogRefreshMs = 10'000;

    using LoadCatalog = std::function<QCoro::Task<Json>()>;
    using OpenHistory = VscodeHistoryReader::OpenOperation;
    using ContinueChat = VscodeHistoryReader::ContinueOperation;

    // `snapshot`: {"vscode_chats", "vscode_error", "vscode_checked_at"}.
    // Empty `loadCatalog`: no catalog; empty `continueChat`: read only.
    VscodeChats(Json snapshot, LoadCatalog loadCatalog, OpenHistory openHistory, ContinueChat continueChat,
                std::function<void()> onContinued, Clock &clock, QWidget *parent = nullptr);
    ~VscodeChats() override;

    void setSnapshot(Json snapshot);
    QCoro::Task<> refreshCatalog();
    // Pushes the history reader of the entry.
    void openChat(const Json &entry);

    std::vector<Json> merged() const;
    std::vector<Json> shown() const;
    const std::optional<QString> &errorText() const { return _error; }
    bool refreshing() const { return _refreshing; }

Q_SIGNALS:
    // The reader of a chat, for the owner to push as a full page.
    void pageRequested(QWidget *page);

private:
    void redraw();

    Json _snapshot;
    LoadCatalog _loadCatalog;
    OpenHistory _openHistory;
    ContinueChat _continueChat;
    std::function<void()> _onContinued;
    Clock &_clock;
    std::vector<Json> _catalog;
    bool _refreshing = false;
    std::optional<QString> _error;
    std::unique_ptr<Timer> _timer;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QLabel *_checked;
    QLineEdit *_search;
    QToolButton *_clear;
    QLabel *_errorLine;
    QPushButton *_retry;
    QProgressBar *_progress;
    QLabel *_warning;
    QLabel *_empty;
    VscodeChatsModel *_shownChats;
    RowListView *_list;
};

} // namespace quillon
