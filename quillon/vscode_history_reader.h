#pragma once

#include "json_types.h"
#include "conversation_scrollback.h"
#include "vscode_history_source.h"
#include "workspace_panels.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class Clock;
class ConversationScrollback;
class EarlierHistoryButton;
class Timer;

// The page that reads the whole history of one editor chat, page by page,
// newest at the bottom, and may continue the chat in the app.
class VscodeHistoryReader : public QWidget {
    Q_OBJECT
public:
    using OpenOperation = std::function<QCoro::Task<VscodeHistorySource>(Json entry)>;
    using ContinueOperation = std::function<QCoro::Task<bool>(Json entry)>;
    static constexpr qint64 kPollMs = 2000;
    static constexpr qint64 kCopiedMillis = 4000;
    static constexpr int kOlderDistance = 120;

    // Starts opening at once. An empty `continueChat` shows no continue button.
    VscodeHistoryReader(Json entry, OpenOperation open, ContinueOperation continueChat, Clock &clock,
                        QWidget *parent = nullptr);
    ~VscodeHistoryReader() override;

    QCoro::Task<> open(bool force);
    QCoro::Task<> poll();
    QCoro::Task<> continueChat();

    ConversationScrollback *model() const { return _model; }
    const std::optional<QString> &errorText() const { return _error; }
    const Json &summary() const { return _summary; }
    bool opening() const { return _opening; }

Q_SIGNALS:
    // Sent once when the page closes itself after a continue.
    void finished(bool continued);

private Q_SLOTS:
    void linkChanged();

private:
    bool sourceValid() const;
    void dropForAccountChange();
    void render();
    void renderList();
    void scrolled(int value);
    // Puts the list back at the reader's distance from its end.
    void place();
    QCoro::Task<> toNewest();

    Json _entry;
    OpenOperation _openOperation;
    ContinueOperation _continueOperation;
    Clock &_clock;
    std::optional<VscodeHistorySource> _source;
    QPointer<ConversationScrollback> _model;
    std::unique_ptr<Timer> _pollTimer;
    std::unique_ptr<Timer> _copiedTimer;
    Json _summary = Json::object();
    std::optional<QString> _error;
    bool _opening = true;
    bool _polling = false;
    bool _continuing = false;
    qint64 _openingGeneration = 0;
    QMetaObject::Connection _linkWatch;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    ConversationViewState _viewState;
    // How far above the end of the list the reader is: kept across pages
    // added above and layouts that settle later; 0 follows the newest.
    int _fromBottom = 0;
    bool _placing = false;

    QLabel *_title = nullptr;
    QToolButton *_reload = nullptr;
    QLabel *_status = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_pendingNote = nullptr;
    QPushButton *_stale = nullptr;
    QLabel *_errorLine = nullptr;
    QPushButton *_retry = nullptr;
    QScrollArea *_list = nullptr;
    QWidget *_listBody = nullptr;
    QVBoxLayout *_listColumn = nullptr;
    EarlierHistoryButton *_earlier = nullptr;
    QToolButton *_newest = nullptr;
    QPushButton *_later = nullptr;
    QPushButton *_continue = nullptr;
    QLabel *_copied = nullptr;
};

} // namespace quillon
