#pragma once

// The page "Защищённая память": the memory's state on this device, its
// notes with search, adding and deleting, the exchange with the network's
// store, and the ways to the access and shared chat pages. It owns its
// notes controller and disposes it when it goes away.

#include "portable_memory.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class MemoryNoteCard;

// The title of a note: its first line with words, without a heading marker
// of one to six "#"; fence lines are skipped. "Без заголовка" when none.
QString noteTitle(const QString &text);

// The status line beside the memory's lock while it is initialized.
QString memoryStatusLine(std::size_t notes, bool error, const QString &phase, bool pendingChanges, bool memoryReady,
                         bool readOnly);

// The note's text, absent counting as empty, other values as their JSON text.
QString noteText(const MemoryNote &note);
QString noteEventId(const MemoryNote &note);

// Newest first, those whose text contains the query, case ignored.
std::vector<MemoryNote> visibleNotes(const std::vector<MemoryNote> &notes, const QString &query);

class PortableMemoryPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollMs = 3000;
    static constexpr int kEditorLimit = 4000;

    explicit PortableMemoryPage(std::unique_ptr<PortableMemoryController> controller, QWidget *parent = nullptr);
    ~PortableMemoryPage() override;

    PortableMemoryController &controller() const { return *_controller; }
    const QString &query() const { return _query; }
    std::vector<MemoryNote> visible() const { return visibleNotes(_controller->notes(), _query); }
    bool polling() const;
    bool accessOpen() const { return bool(_access); }

    // Every failure is swallowed: the controller shows its own error.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    void start(std::function<QCoro::Task<>()> action);
    void startPoll();
    // One poll tick, as the timer runs it.
    void refresh();
    QCoro::Task<> save();
    QCoro::Task<> remove(MemoryNote note);
    QCoro::Task<> openAccess();
    void openShared();
    void applicationStateChanged(Qt::ApplicationState state);

Q_SIGNALS:
    void pageRequested(QWidget *page);

protected:
    void changeEvent(QEvent *event) override;

private:
    void build();
    void redraw();
    void redrawNotes();
    void paintIcons();
    void limitEditor();
    bool shown() const { return !_disposed; }

    std::unique_ptr<PortableMemoryController> _controller;
    QTimer *_poll = nullptr;
    QString _query;
    bool _disposed = false;
    QPointer<QWidget> _access;

    QToolButton *_accessButton = nullptr;
    QToolButton *_reload = nullptr;
    QPushButton *_sharedTile = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_error = nullptr;
    QWidget *_ready = nullptr;
    QLabel *_lock = nullptr;
    QLabel *_status = nullptr;
    QToolButton *_sync = nullptr;
    QPlainTextEdit *_editor = nullptr;
    QPushButton *_add = nullptr;
    QPushButton *_create = nullptr;
    QPushButton *_receive = nullptr;
    QLineEdit *_search = nullptr;
    QAction *_searchIcon = nullptr;
    QLabel *_empty = nullptr;
    QVBoxLayout *_cards = nullptr;
    std::map<QString, QPointer<MemoryNoteCard>> _cardsById;
    QString _editorText;
};

} // namespace quillon
