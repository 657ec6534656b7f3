/*
 * Shows the chat list with its search field, refresh button, progress bar, error line and note,
 * and runs the actions passed in by the owner. A click travels from the delegate through pressed()
 * to openRow() or readRow(), which wrap the owner's callback and hand it to run(). run() lets one
 * action through at a time, holds _busy meanwhile and keeps a failure for display. redraw() then
 * brings the widgets in line with the fields. The shared _alive flag tells a waiting run() whether
 * the sidebar still exists.
 */
#include "conversation_sidebar.h"

#include "appearance_theme.h"
#include "home_text.h"
#include "async.h"
#include "chat_list_delegate.h"
#include "chat_list_model.h"
#include "codex_bridge.h"
#include "home_icons.h"
#include "skin_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace quillon {

namespace {

bool hasText(const Json &row, const char *key)
{
    if (!row.is_object())
        return false;
    const auto it = row.find(key);
    return it != row.end() && it->is_string();
}

// A list view that redraws a changed row in place: the list's own answer
// to a change lays every row out again and redraws all in sight, which is
// needed only when a row's height changed.
class ChatListView : public QListView {
public:
    using QListView::QListView;

protected:
    // The rows lie on the sidebar's own background: the look's rule for
    // lists fills their viewport, again whenever the look is polished.
    bool event(QEvent *event) override
    {
        // The base class handles the event first, so the look has set its colours before they are
        // cleared. The palette goes to the viewport, not to the view, whose own change could bring
        // the event back here.
        const bool done = QListView::event(event);
        const QEvent::Type type = event->type();
        if (type == QEvent::Polish || type == QEvent::StyleChange || type == QEvent::PaletteChange) {
            QPalette clear = palette();
            clear.setBrush(QPalette::Base, Qt::transparent);
            clear.setBrush(QPalette::Window, Qt::transparent);
            viewport()->setPalette(clear);
            viewport()->setAutoFillBackground(false);
            viewport()->setAttribute(Qt::WA_StyledBackground, false);
            setAttribute(Qt::WA_StyledBackground, false);
        }
        return done;
    }

    void dataChanged(const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) override
    {
        // Whether rows take presses changes how each is drawn, not its size.
        if (roles == QList<int>{ChatListModel::EnabledRole}) {
            viewport()->update();
            return;
        }
        if (!sameHeights(from, to)) {
            QListView::dataChanged(from, to, roles);
            return;
        }
        // Going past QListView's own answer keeps the layout as it is, and a range of a single row
        // makes the base class repaint just that row.
        for (int row = from.row(); row <= to.row(); ++row)
            QAbstractItemView::dataChanged(model()->index(row, 0), model()->index(row, 0), roles);
    }

private:
    // Compares the height each row has on screen with the one the delegate wants at the same
    // width. A row without a valid rectangle, such as one not laid out yet, counts as changed, so
    // the full layout runs.
    bool sameHeights(const QModelIndex &from, const QModelIndex &to) const
    {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        for (int row = from.row(); row <= to.row(); ++row) {
            const QModelIndex index = model()->index(row, 0);
            const QRect shown = visualRect(index);
            if (!shown.isValid())
                return false;
            option.rect = shown;
            if (itemDelegateForIndex(index)->sizeHint(option, index).height() != shown.height())
                return false;
        }
        return true;
    }
};

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

ConversationSidebar::ConversationSidebar(std::vector<Json> rows, std::optional<QString> selectedId,
                                         bool switchingAllowed, ConversationSidebarActions actions, QWidget *parent)
    : QWidget(parent), _switchingAllowed(switchingAllowed), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("conversation-sidebar"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    auto *header = new QHBoxLayout;
    auto *title = new HomeText(QStringLiteral("Чаты"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    _refresh = new QToolButton(this);
    _refresh->setObjectName(QStringLiteral("sidebar-refresh"));
    _refresh->setToolTip(QStringLiteral("Обновить список чатов"));
    _refresh->setAutoRaise(true);
    header->addWidget(title, 1);
    header->addWidget(_refresh);
    column->addLayout(header);

    _searchField = new QLineEdit(this);
    _searchField->setObjectName(QStringLiteral("sidebar-chat-search"));
    _searchField->setPlaceholderText(QStringLiteral("Найти чат или папку"));
    column->addWidget(_searchField);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("sidebar-progress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);

    _errorLine = new QLabel(this);
    _errorLine->setObjectName(QStringLiteral("sidebar-error"));
    _errorLine->setWordWrap(true);
    // Failure text is shown as it is; with automatic detection, markup in it would be rendered.
    _errorLine->setTextFormat(Qt::PlainText);
    column->addWidget(_errorLine);
    _conflictRead = new QPushButton(QStringLiteral("Открыть переписку"), this);
    _conflictRead->setObjectName(QStringLiteral("writer-conflict-read"));
    column->addWidget(_conflictRead);

    // Shown while a task runs or the engine connects, so in many a first frame.
    _note = new HomeText(this);
    _note->setObjectName(QStringLiteral("sidebar-note"));
    _note->setWordWrap(true);
    column->addWidget(_note);

    _model = new ChatListModel(this);
    _model->setRows(std::move(rows), std::move(selectedId), true);
    _list = new ChatListView(this);
    _list->setObjectName(QStringLiteral("sidebar-chat-list"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A row's height follows its width (a name of two lines); a long list
    // is laid out in steps, the rows in sight first.
    _list->setResizeMode(QListView::Adjust);
    _list->setLayoutMode(QListView::Batched);
    _list->setBatchSize(100);
    // hover() needs moves without a pressed button, which Qt sends only with tracking on.
    _list->setMouseTracking(true);
    _list->viewport()->setCursor(Qt::PointingHandCursor);
    _delegate = new ChatListDelegate(_list);
    _list->setItemDelegate(_delegate);
    _list->setModel(_model);
    _list->viewport()->installEventFilter(this);
    column->addWidget(_list, 1);

    _empty = new HomeText(this);
    _empty->setObjectName(QStringLiteral("sidebar-empty"));
    _empty->setWordWrap(true);
    _empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(_empty);

    connect(_refresh, &QToolButton::clicked, this, [this] { runDetached(refreshList()); });
    connect(_searchField, &QLineEdit::textChanged, this, [this](const QString &value) {
        _model->setSearch(value);
        redraw();
    });
    connect(_delegate, &ChatListDelegate::areaClicked, this,
            [this](const QModelIndex &index, const QString &area, const QRect &) { pressed(index, area); });
    connect(_conflictRead, &QPushButton::clicked, this, [this] {
        if (_conflict)
            runDetached(readRow(*_conflict));
    });
    // The callback uses the delegate, the list and the labels, so it is set up after they exist.
    followAppearance(this, [this] {
        restyleRows();
        redraw();
    });
}

// run() holds its own reference to the flag and can read it after the sidebar is gone.
ConversationSidebar::~ConversationSidebar()
{
    *_alive = false;
}

void ConversationSidebar::setRows(std::vector<Json> rows, std::optional<QString> selectedId, bool switchingAllowed,
                                  const QString &blockedNote)
{
    // Compared before the move empties rows. Equal rows leave the model alone, so a change of the
    // note or of switching costs one redraw(), and no change at all costs nothing.
    const bool sameRows = rows == _model->rows() && selectedId == _model->selectedId();
    if (sameRows && switchingAllowed == _switchingAllowed && blockedNote == _blockedNote)
        return;
    _switchingAllowed = switchingAllowed;
    _blockedNote = blockedNote;
    // Rows that arrive during an action stay disabled until run() ends it and calls redraw().
    if (!sameRows)
        _model->setRows(std::move(rows), std::move(selectedId), !_busy);
    redraw();
}

QString ConversationSidebar::noteText() const
{
    return _blockedNote.isEmpty() ? QStringLiteral("Переключение станет доступно после завершения задачи или подключения.")
                                  : _blockedNote;
}

std::vector<Json> ConversationSidebar::shownRows() const
{
    return _model->shownRows();
}

// The actions are named locals: temporaries inside a co_await expression are
// not reliably destroyed once by this compiler.
QCoro::Task<> ConversationSidebar::openRow(Json row)
{
    const auto open = _actions.open;
    // The lambda captures the callback and the row by value and not this, so it does not depend on
    // the sidebar. Without a callback it returns false, which run() takes as neither opened nor
    // failed.
    std::function<QCoro::Task<bool>()> action = [open, row]() -> QCoro::Task<bool> {
        bool done = false;
        if (open)
            done = co_await open(row);
        co_return done;
    };
    std::optional<Json> conflictCandidate;
    // After a writer conflict, a row with a text vscode_id gets the button for reading it; for
    // others the error stands alone.
    if (hasText(row, "vscode_id"))
        conflictCandidate = row;
    co_await run(std::move(action), false, std::move(conflictCandidate));
}

QCoro::Task<> ConversationSidebar::readRow(Json row)
{
    const auto read = _actions.read;
    std::function<QCoro::Task<bool>()> action = [read, row]() -> QCoro::Task<bool> {
        bool done = false;
        if (read)
            done = co_await read(row);
        co_return done;
    };
    // true lets reading start while switching is blocked, which openRow() and refreshList()
    // cannot.
    co_await run(std::move(action), true, std::nullopt);
}

QCoro::Task<> ConversationSidebar::refreshList()
{
    const auto refresh = _actions.refresh;
    std::function<QCoro::Task<bool>()> action = [refresh]() -> QCoro::Task<bool> {
        if (refresh)
            co_await refresh();
        // false keeps run() from calling afterOpen, as a refreshed list opens nothing.
        co_return false;
    };
    co_await run(std::move(action), false, std::nullopt);
}

// Takes action by value because a lambda coroutine reads its captures from the closure itself,
// which must live in this frame until the wait is over.
QCoro::Task<> ConversationSidebar::run(std::function<QCoro::Task<bool>()> action, bool reading,
                                       std::optional<Json> conflictCandidate)
{
    // A second request is dropped, not queued. _busy is set before the first wait, so two quick
    // clicks cannot both pass.
    if (_busy || (!reading && !_switchingAllowed))
        co_return;
    _busy = true;
    _error.reset();
    _conflict.reset();
    redraw();
    // Copied before the wait, since afterwards the member may be gone with the sidebar.
    const std::shared_ptr<bool> alive = _alive;
    bool opened = false;
    std::optional<QString> failure;
    bool conflict = false;
    try {
        opened = co_await action();
    } catch (const ThreadWriterConflict &) {
        failure = currentFailureText();
        conflict = true;
    } catch (...) {
        failure = currentFailureText();
    }
    if (!*alive)
        co_return;
    // afterOpen may itself delete the sidebar, hence the second look at the flag before _error and
    // _busy are touched.
    if (opened && _actions.afterOpen)
        _actions.afterOpen();
    if (!*alive)
        co_return;
    if (failure) {
        _error = failure;
        // With _conflict set, redraw() shows the button that opens the same chat for reading.
        if (conflict && conflictCandidate)
            _conflict = conflictCandidate;
    }
    _busy = false;
    redraw();
}

// The rows' colours and the room between their parts, from the theme and
// the style in force.
void ConversationSidebar::restyleRows()
{
    const AppearanceTheme *theme = appearanceThemeOf(this);
    const QColor onSurface = theme ? theme->scheme.onSurface : palette().color(QPalette::WindowText);
    const ChatRowLook look{skinColor(this, QColor(defaultLook::darkInk)), skinColor(this, QColor(defaultLook::mutedText)),
                           skinColor(this, QColor(defaultLook::paleGreen)), withAlpha(onSurface, 0.08)};
    int spacing = style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, this);
    // A negative metric means that the style sets spacing by pairs of controls, so the combined
    // value is asked for; that may be negative too, and max() turns it into 0.
    if (spacing < 0)
        spacing = style()->combinedLayoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType, Qt::Horizontal,
                                                 nullptr, this);
    if (look == _delegate->look() && std::max(spacing, 0) == _delegate->spacing())
        return;
    _delegate->setLook(look);
    _delegate->setSpacing(std::max(spacing, 0));
    _list->viewport()->update();
}

void ConversationSidebar::pressed(const QModelIndex &index, const QString &area)
{
    if (!index.isValid() || !_model->enabled())
        return;
    const Json row = _model->rowAt(index.row());
    // Reading history works with switching blocked, opening does not. While an action runs the
    // model is disabled and both are ignored.
    if (area == QLatin1String("history"))
        runDetached(readRow(row));
    else if (area == QLatin1String("open") && _switchingAllowed)
        runDetached(openRow(row));
}

void ConversationSidebar::hover(const QPoint &point)
{
    const QModelIndex index = _list->indexAt(point);
    const QString area = index.isValid() ? _delegate->areaAt(_list->visualRect(index), index, point) : QString();
    if (index == _delegate->hoveredIndex() && area == _delegate->hoveredArea())
        return;
    const QModelIndex before = _delegate->hoveredIndex();
    const bool raisedBefore = _delegate->hoveredArea() == QLatin1String("history");
    _delegate->setHovered(index, area);
    // A repaint is asked for where the history area is left or entered: from history on row 3 to
    // history on row 4 both rows, from one open area to another none.
    if (raisedBefore && before.isValid())
        _list->update(before);
    if (area == QLatin1String("history"))
        _list->update(index);
}

bool ConversationSidebar::eventFilter(QObject *watched, QEvent *event)
{
    // A scroll area gets its mouse events on the viewport. Leaving it passes a point outside the
    // rows, which clears the hover, and the base call returns false, so the list still handles the
    // events.
    if (watched == _list->viewport()) {
        if (event->type() == QEvent::MouseMove)
            hover(static_cast<QMouseEvent *>(event)->position().toPoint());
        else if (event->type() == QEvent::Leave)
            hover(QPoint(-1, -1));
    }
    return QWidget::eventFilter(watched, event);
}

// Derives what is shown from the fields and the model alone, so it can be called again at no harm
// after any change. A new value of _busy, _error or _conflict is not visible until it runs.
void ConversationSidebar::redraw()
{
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    const QColor muted = skinColor(this, QColor(defaultLook::mutedText));

    _refresh->setIcon(homeIcon(QStringLiteral("refresh"), ink));
    _refresh->setEnabled(_switchingAllowed && !_busy);
    _progress->setVisible(_busy);
    _errorLine->setText(_error.value_or(QString()));
    setForeground(_errorLine, skinErrorColor(this));
    _errorLine->setVisible(_error.has_value());
    _conflictRead->setVisible(_error.has_value() && _conflict.has_value());
    _conflictRead->setEnabled(!_busy);
    _note->setText(noteText());
    _note->setVisible(!_switchingAllowed);
    setForeground(_note, muted);

    _model->setEnabled(!_busy);
    // The list and the empty text take turns. No rows with a search typed in means no match,
    // without one no chats at all.
    const bool anyShown = _model->rowCount() > 0;
    _list->setVisible(anyShown);
    _empty->setVisible(!anyShown);
    _empty->setText(_model->search().isEmpty()
                        ? QStringLiteral("Чатов пока нет. Подключите помощника и обновите список.")
                        : QStringLiteral("Чаты не найдены"));
    setForeground(_empty, muted);
}

} // namespace quillon
