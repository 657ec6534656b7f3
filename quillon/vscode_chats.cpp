/*
 * Lists VS Code chats from two sources, the snapshot handed in and a catalog loaded on demand, and
 * filters them by the search text. Changes to the snapshot, catalog, error or search end in
 * redraw(), which recomputes the merged list and passes the matching chats to the model. While the
 * widget is shown a timer reloads the catalog; a shared alive flag tells a suspended load whether
 * the widget still exists. Choosing a chat builds a history reader and hands it out through
 * pageRequested.
 */
#include "vscode_chats.h"

#include "appearance_theme.h"
#include "async.h"
#include "clock.h"
#include "errors.h"
#include "home_icons.h"
#include "json_members.h"
#include "row_list_view.h"
#include "shown_polling.h"
#include "vscode_chats_delegate.h"
#include "skin_style.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>


namespace quillon {

namespace {

// Plain text keeps markup in a value from being interpreted. The font is scaled from the inherited
// one, so 10 points become 8.5.
QLabel *smallLabel(const QString &text, QWidget *parent, const QString &name)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

} // namespace

VscodeChats::VscodeChats(Json snapshot, LoadCatalog loadCatalog, OpenHistory openHistory, ContinueChat continueChat,
                         std::function<void()> onContinued, Clock &clock, QWidget *parent)
    : QWidget(parent), _snapshot(std::move(snapshot)), _loadCatalog(std::move(loadCatalog)),
      _openHistory(std::move(openHistory)), _continueChat(std::move(continueChat)),
      _onContinued(std::move(onContinued)), _clock(clock)
{
    setObjectName(QStringLiteral("vscode-chats"));
    auto *column = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Чаты Codex в VS Code"), this);
    title->setObjectName(QStringLiteral("vscode-chats-title"));
    QFont large = title->font();
    large.setBold(true);
    large.setPointSizeF(large.pointSizeF() * 1.4);
    title->setFont(large);
    column->addWidget(title);
    auto *intro = new QLabel(
        QStringLiteral("Выберите чат, чтобы прочитать всю переписку. Продолжение работы доступно отдельной кнопкой."), this);
    intro->setWordWrap(true);
    column->addWidget(intro);
    _checked = smallLabel(QString(), this, QStringLiteral("vscode-chats-checked"));
    column->addWidget(_checked);

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("vscode-chats-search"));
    _search->setAccessibleName(QStringLiteral("Поиск чатов"));
    _search->setToolTip(QStringLiteral("Поиск чатов"));
    _search->setPlaceholderText(QStringLiteral("Название или текст переписки"));
    _search->addAction(homeIcon(QStringLiteral("read"), palette().color(QPalette::Text), 18), QLineEdit::LeadingPosition);
    _clear = new QToolButton(_search);
    _clear->setObjectName(QStringLiteral("vscode-chats-clear"));
    _clear->setToolTip(QStringLiteral("Очистить поиск"));
    _clear->setIcon(homeIcon(QStringLiteral("close"), palette().color(QPalette::Text), 16));
    _clear->setAutoRaise(true);
    _clear->setCursor(Qt::ArrowCursor);
    // The layout sits on the line edit itself, and its stretch pushes the clear button to the
    // right edge inside the field.
    auto *searchRow = new QHBoxLayout(_search);
    searchRow->setContentsMargins(0, 0, 4, 0);
    searchRow->addStretch(1);
    searchRow->addWidget(_clear);
    column->addWidget(_search);

    auto *errorRow = new QHBoxLayout;
    _errorLine = new QLabel(this);
    _errorLine->setObjectName(QStringLiteral("vscode-chats-error"));
    _errorLine->setWordWrap(true);
    _retry = new QPushButton(QStringLiteral("Повторить"), this);
    _retry->setObjectName(QStringLiteral("vscode-chats-retry"));
    _retry->setProperty("skin", QStringLiteral("text"));
    errorRow->addWidget(_errorLine, 1);
    errorRow->addWidget(_retry);
    column->addLayout(errorRow);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("vscode-chats-progress"));
    // An empty range makes Qt draw a busy indicator, as the load reports no amount of progress.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);
    _warning = new QLabel(this);
    _warning->setObjectName(QStringLiteral("vscode-chats-warning"));
    _warning->setWordWrap(true);
    _warning->setTextFormat(Qt::PlainText);
    setSkin(_warning, QStringLiteral("error"));
    column->addWidget(_warning);
    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("vscode-chats-empty"));
    _empty->setWordWrap(true);
    _empty->setAlignment(Qt::AlignCenter);
    column->addWidget(_empty);

    _shownChats = new VscodeChatsModel(this);
    _list = new RowListView(this);
    _list->setObjectName(QStringLiteral("vscode-chats-list"));
    _list->setHandOver({QString()});
    // A view does not own its delegate, so the list is made its parent to have it deleted with the
    // list.
    _list->setItemDelegate(new VscodeChatsDelegate(_list));
    _list->setModel(_shownChats);
    column->addWidget(_list, 1);
    connect(_list, &QAbstractItemView::clicked, this, [this](const QModelIndex &index) { openChat(_shownChats->source(index)); });
    // The keyboard's Enter opens the focused chat.
    connect(_list, &QAbstractItemView::activated, this, [this](const QModelIndex &index) { openChat(_shownChats->source(index)); });

    // Filtering works on the chats already held; typing does not reload the catalog.
    connect(_search, &QLineEdit::textChanged, this, [this] { redraw(); });
    connect(_clear, &QToolButton::clicked, this, [this] { _search->clear(); });
    connect(_retry, &QPushButton::clicked, this, [this] { runDetached(refreshCatalog()); });
    // The muted colour is computed in redraw(), so it must run again on a theme change. The
    // viewport needs its own update because unchanged chats cause the model to announce nothing,
    // and the cards would keep their old colours.
    followAppearance(this, [this] {
        redraw();
        _list->viewport()->update();
    });

    // Without a loader there is no timer, and the list shows the snapshot's chats alone.
    if (_loadCatalog) {
        _timer = _clock.createTimer();
        connect(_timer.get(), &Timer::timeout, this, [this] { runDetached(refreshCatalog()); });
        // The catalog is read while the list is in view: at once on being shown, then on the timer.
        pollWhileShown(this, [this](bool shown) {
            if (!shown) {
                _timer->stop();
                return;
            }
            _timer->start(kCatalogRefreshMs, true);
            runDetached(refreshCatalog());
        });
    }
    redraw();
}

// Clearing the flag tells a refreshCatalog() still waiting for its answer to leave the members
// alone, and dropping the timer prevents further refreshes.
VscodeChats::~VscodeChats()
{
    *_alive = false;
    _timer.reset();
}

// Replaces the snapshot only: the loaded catalog and its last error stay until the next refresh.
void VscodeChats::setSnapshot(Json snapshot)
{
    _snapshot = std::move(snapshot);
    redraw();
}

QCoro::Task<> VscodeChats::refreshCatalog()
{
    // One load runs at a time. A timer tick, a retry or a new showing during a slow load is
    // dropped, not queued.
    if (_refreshing || !_loadCatalog)
        co_return;
    _refreshing = true;
    redraw();
    // The coroutine holds its own reference to the flag, so it can be read after the widget has
    // been destroyed.
    const std::shared_ptr<bool> alive = _alive;
    try {
        // Copied into the frame so that the callable outlives the await even if the widget, and
        // its member, do not.
        LoadCatalog load = _loadCatalog;
        const Json list = co_await load();
        if (!*alive)
            co_return;
        // The old catalog is cleared only once an answer has arrived, so a failed load leaves the
        // previous chats listed beside the error. An answer that is not an array counts as an
        // empty catalog.
        _catalog.clear();
        if (list.is_array()) {
            for (const Json &entry : list)
                _catalog.push_back(entry);
        }
        _error.reset();
    } catch (...) {
        if (*alive)
            _error = QStringLiteral("Не удалось обновить полный каталог. Повторите подключение.");
    }
    // Also needed after the catch block: a load can fail after the widget has gone, and
    // _refreshing must not be touched then.
    if (!*alive)
        co_return;
    _refreshing = false;
    redraw();
}

std::vector<Json> VscodeChats::merged() const
{
    return mergedVscodeChats(jsonAt(_snapshot, "vscode_chats"), _catalog);
}

// Applies the same filter as redraw(); the two must change together, or this result will differ
// from the rows on screen.
std::vector<Json> VscodeChats::shown() const
{
    std::vector<Json> matching;
    for (const Json &entry : merged()) {
        if (vscodeChatMatches(entry, _search->text()))
            matching.push_back(entry);
    }
    return matching;
}

void VscodeChats::openChat(const Json &entry)
{
    // Stays empty when no continue operation was supplied, and is passed to the reader in that
    // state.
    VscodeHistoryReader::ContinueOperation continuer;
    if (_continueChat) {
        QPointer<VscodeChats> self(this);
        ContinueChat operation = _continueChat;
        // This lambda is a coroutine, so its captures live in the closure and not in the coroutine
        // frame: whoever calls it must keep the closure alive until the task ends.
        continuer = [self, operation](Json chat) -> QCoro::Task<bool> {
            // Continuing is refused once the list has been destroyed or is no longer visible,
            // which includes a hidden parent. The check runs when the chat is continued, not when
            // it is opened.
            if (!self || !self->isVisible())
                throw UserError(QStringLiteral("Источник чата изменился. Откройте его заново."));
            co_return co_await operation(std::move(chat));
        };
    }
    // No parent is passed here, so placing and owning the page falls to whoever handles
    // pageRequested. finished is connected before the page is handed out, so an early end is not
    // missed.
    auto *reader = new VscodeHistoryReader(entry, _openHistory, continuer, _clock);
    QPointer<VscodeChats> self(this);
    connect(reader, &VscodeHistoryReader::finished, this, [self](bool continued) {
        if (continued && self && self->isVisible() && self->_onContinued)
            self->_onContinued();
    });
    Q_EMIT pageRequested(reader);
}

void VscodeChats::redraw()
{
    const QColor muted = skinColor(this, QColor(defaultLook::mutedText));

    const Json &checkedAt = jsonAt(_snapshot, "vscode_checked_at");
    _checked->setText(QStringLiteral("Данные проверены: ") + chatTime(checkedAt));
    _checked->setVisible(!checkedAt.is_null());
    setForeground(_checked, muted);
    // A search of spaces alone counts as empty here, so it shows no clear button.
    _clear->setVisible(!_search->text().trimmed().isEmpty());
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    _retry->setVisible(_error.has_value());
    _progress->setVisible(_refreshing);
    // This warning comes with the snapshot and is independent of _error, which belongs to the
    // catalog load; both can be visible at once.
    const Json &warning = jsonAt(_snapshot, "vscode_error");
    _warning->setText(vscodeText(warning));
    _warning->setVisible(!warning.is_null());

    const std::vector<Json> all = merged();
    std::vector<Json> matching;
    for (const Json &entry : all) {
        if (vscodeChatMatches(entry, _search->text()))
            matching.push_back(entry);
    }
    // An empty list has two explanations: no chats at all, or, say, five chats of which none
    // matches the search. When something matches, the old text stays in the label, but the label
    // is hidden.
    if (all.empty())
        _empty->setText(QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список."));
    else if (matching.empty())
        _empty->setText(QStringLiteral("По этому запросу чатов нет."));
    _empty->setVisible(matching.empty());

    // The chats are the model's rows: the same chats say nothing, and a
    // changed one redraws its own card.
    _shownChats->setChats(matching);
}

} // namespace quillon
