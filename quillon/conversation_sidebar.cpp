#include "conversation_sidebar.h"

#include "appearance_theme.h"
#include "async.h"
#include "codex_bridge.h"
#include "home_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace quillon {

namespace {

QString text(const Json &row, const char *key)
{
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

bool hasText(const Json &row, const char *key)
{
    if (!row.is_object())
        return false;
    const auto it = row.find(key);
    return it != row.end() && it->is_string();
}

bool isTrue(const Json &row, const char *key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_boolean() && it->get<bool>();
}

// Style sheets are parsed again on every set: only changes are set.
void setSheet(QWidget *widget, const QString &sheet)
{
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

// A tappable row of the list. Its chat icon is painted in the room its
// layout keeps for it: a label of its own in every row would be styled and
// laid out as well.
class SidebarRow : public QFrame {
public:
    std::function<void()> onTap;
    using QFrame::QFrame;

    void setIconPlace(QSpacerItem *place) { _iconPlace = place; }

    void setIcon(const QPixmap &icon)
    {
        _icon = icon;
        update();
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && isEnabled() && onTap)
            onTap();
        QFrame::mouseReleaseEvent(event);
    }

    void paintEvent(QPaintEvent *event) override
    {
        QFrame::paintEvent(event);
        if (_icon.isNull() || !_iconPlace)
            return;
        QPixmap shown = _icon;
        if (!isEnabled()) {
            QStyleOption option;
            option.initFrom(this);
            shown = style()->generatedIconPixmap(QIcon::Disabled, _icon, &option);
        }
        QPainter painter(this);
        painter.drawPixmap(_iconPlace->geometry().topLeft(), shown);
    }

private:
    QPixmap _icon;
    QSpacerItem *_iconPlace = nullptr;
};

// A one-line folder path cut in the middle to the width it is given, so it
// never pushes the row past the sidebar's edge.
class PathLabel : public QLabel {
public:
    PathLabel(const QString &path, QWidget *parent) : QLabel(parent), _path(path)
    {
        setTextFormat(Qt::PlainText);
        setToolTip(path);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(path);
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            elide();
    }

private:
    void elide()
    {
        const QString shown = fontMetrics().elidedText(_path, Qt::ElideMiddle, contentsRect().width());
        if (shown != text())
            setText(shown);
    }

    QString _path;
};

// A chat name of at most two lines of its own font, whatever font it gets later.
// A wrapped label lays its text out anew for every height it is asked, and
// the list asks each row many times while it settles: the answers are kept
// until the text or its look changes.
class RowLabel : public QLabel {
public:
    RowLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        // A name of three lines or more shows its first two whole, not the
        // middle of the text centred in the room of two.
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        fit();
    }

    int heightForWidth(int width) const override
    {
        keepFor(text());
        for (const auto &[known, height] : _heights) {
            if (known == width)
                return height;
        }
        const int height = QLabel::heightForWidth(width);
        if (_heights.size() >= kKeptHeights)
            _heights.erase(_heights.begin());
        _heights.emplace_back(width, height);
        return height;
    }

    QSize sizeHint() const override
    {
        keepFor(text());
        if (!_hint)
            _hint = QLabel::sizeHint();
        return *_hint;
    }

    QSize minimumSizeHint() const override
    {
        keepFor(text());
        if (!_minimum || _minimumPolicy != sizePolicy()) {
            _minimum = QLabel::minimumSizeHint();
            _minimumPolicy = sizePolicy();
        }
        return *_minimum;
    }

protected:
    bool event(QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
        case QEvent::Polish:
            forget();
            break;
        default:
            break;
        }
        return QLabel::event(event);
    }

    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange)
            fit();
    }

private:
    static constexpr std::size_t kKeptHeights = 4;

    void fit() { setMaximumHeight(fontMetrics().lineSpacing() * 2 + 2); }

    void forget() const
    {
        _heights.clear();
        _hint.reset();
        _minimum.reset();
    }

    void keepFor(const QString &shown) const
    {
        if (shown == _keptText)
            return;
        forget();
        _keptText = shown;
    }

    mutable std::vector<std::pair<int, int>> _heights;
    mutable std::optional<QSize> _hint;
    mutable std::optional<QSize> _minimum;
    mutable QSizePolicy _minimumPolicy;
    mutable QString _keptText;
};

constexpr int kRowIconSize = 18;

QPixmap rowIcon(const Json &row, const QColor &ink)
{
    const bool editor = isTrue(row, "from_vscode");
    return homeIcon(editor ? QStringLiteral("history") : QStringLiteral("bubble"), ink, kRowIconSize)
        .pixmap(kRowIconSize, kRowIconSize);
}

QString selectedSheet(const QString &name, QRgb background)
{
    return QStringLiteral("SidebarRow, QFrame#%1 { background: %2; border-radius: 10px; }")
        .arg(name, QColor::fromRgba(background).name(QColor::HexArgb));
}

} // namespace

ConversationSidebar::ConversationSidebar(std::vector<Json> rows, std::optional<QString> selectedId,
                                         bool switchingAllowed, ConversationSidebarActions actions, QWidget *parent)
    : QWidget(parent), _rows(std::move(rows)), _selectedId(std::move(selectedId)), _switchingAllowed(switchingAllowed),
      _actions(std::move(actions))
{
    setObjectName(QStringLiteral("conversation-sidebar"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Чаты"), this);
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
    _errorLine->setTextFormat(Qt::PlainText);
    column->addWidget(_errorLine);
    _conflictRead = new QPushButton(QStringLiteral("Открыть переписку"), this);
    _conflictRead->setObjectName(QStringLiteral("writer-conflict-read"));
    column->addWidget(_conflictRead);

    _note = new QLabel(this);
    _note->setObjectName(QStringLiteral("sidebar-note"));
    _note->setWordWrap(true);
    column->addWidget(_note);

    _list = new QScrollArea(this);
    _list->setObjectName(QStringLiteral("sidebar-chat-list"));
    _list->setWidgetResizable(true);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _listBody = new QWidget(_list);
    auto *listColumn = new QVBoxLayout(_listBody);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(2);
    _list->setWidget(_listBody);
    // The body, not the viewport: the body covers the viewport, which is then not painted.
    _listBody->installEventFilter(this);
    _list->installEventFilter(this);
    column->addWidget(_list, 1);

    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("sidebar-empty"));
    _empty->setWordWrap(true);
    _empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(_empty);

    connect(_refresh, &QToolButton::clicked, this, [this] { runDetached(refreshList()); });
    connect(_searchField, &QLineEdit::textChanged, this, [this](const QString &value) {
        _search = value;
        redraw();
    });
    connect(_conflictRead, &QPushButton::clicked, this, [this] {
        if (_conflict)
            runDetached(readRow(*_conflict));
    });
    followAppearance(this, [this] { redraw(); });
}

ConversationSidebar::~ConversationSidebar()
{
    *_alive = false;
}

void ConversationSidebar::setRows(std::vector<Json> rows, std::optional<QString> selectedId, bool switchingAllowed,
                                  const QString &blockedNote)
{
    if (rows == _rows && selectedId == _selectedId && switchingAllowed == _switchingAllowed
        && blockedNote == _blockedNote)
        return;
    _rows = std::move(rows);
    _selectedId = std::move(selectedId);
    _switchingAllowed = switchingAllowed;
    _blockedNote = blockedNote;
    redraw();
}

QString ConversationSidebar::noteText() const
{
    return _blockedNote.isEmpty() ? QStringLiteral("Переключение станет доступно после завершения задачи или подключения.")
                                  : _blockedNote;
}

std::vector<Json> ConversationSidebar::shownRows() const
{
    std::vector<Json> found;
    return rowsThrough(found);
}

const std::vector<Json> &ConversationSidebar::rowsThrough(std::vector<Json> &found) const
{
    const QString needle = _search.trimmed().toLower();
    if (needle.isEmpty())
        return _rows;
    for (const Json &row : _rows) {
        const QString haystack = (text(row, "label") + QLatin1Char(' ') + text(row, "directory")).toLower();
        if (haystack.contains(needle))
            found.push_back(row);
    }
    return found;
}

// The actions are named locals: temporaries inside a co_await expression are
// not reliably destroyed once by this compiler.
QCoro::Task<> ConversationSidebar::openRow(Json row)
{
    const auto open = _actions.open;
    std::function<QCoro::Task<bool>()> action = [open, row]() -> QCoro::Task<bool> {
        bool done = false;
        if (open)
            done = co_await open(row);
        co_return done;
    };
    std::optional<Json> conflictCandidate;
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
    co_await run(std::move(action), true, std::nullopt);
}

QCoro::Task<> ConversationSidebar::refreshList()
{
    const auto refresh = _actions.refresh;
    std::function<QCoro::Task<bool>()> action = [refresh]() -> QCoro::Task<bool> {
        if (refresh)
            co_await refresh();
        co_return false;
    };
    co_await run(std::move(action), false, std::nullopt);
}

QCoro::Task<> ConversationSidebar::run(std::function<QCoro::Task<bool>()> action, bool reading,
                                       std::optional<Json> conflictCandidate)
{
    if (_busy || (!reading && !_switchingAllowed))
        co_return;
    _busy = true;
    _error.reset();
    _conflict.reset();
    redraw();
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
    if (opened && _actions.afterOpen)
        _actions.afterOpen();
    if (!*alive)
        co_return;
    if (failure) {
        _error = failure;
        if (conflict && conflictCandidate)
            _conflict = conflictCandidate;
    }
    _busy = false;
    redraw();
}

ConversationSidebar::RowColors ConversationSidebar::rowColors() const
{
    return RowColors{skinColor(this, QColor(defaultLook::darkInk)).rgba(),
                     skinColor(this, QColor(defaultLook::mutedText)).rgba(),
                     skinColor(this, QColor(defaultLook::paleGreen)).rgba()};
}

// The text colours come from one sheet over the list; the icons and the
// selected row's background are set on the rows that show them.
void ConversationSidebar::recolorRows(const RowColors &colors)
{
    setSheet(_listBody, QStringLiteral("QLabel#sidebar-row-label { color: %1; } "
                                       "QLabel#sidebar-row-directory { color: %2; font-size: 11px; }")
                            .arg(QColor::fromRgba(colors.ink).name(QColor::HexArgb),
                                 QColor::fromRgba(colors.muted).name(QColor::HexArgb)));
    if (_rowColors && _rowColors->ink == colors.ink && _rowColors->selected == colors.selected) {
        _rowColors = colors;
        return;
    }
    const QColor ink = QColor::fromRgba(colors.ink);
    for (const DrawnRow &drawn : _drawn) {
        auto *item = static_cast<SidebarRow *>(drawn.widget);
        item->setIcon(rowIcon(drawn.row, ink));
        if (auto *check = item->findChild<QLabel *>(QStringLiteral("sidebar-row-check"), Qt::FindDirectChildrenOnly))
            check->setPixmap(homeIcon(QStringLiteral("check"), ink, 18).pixmap(18, 18));
        for (auto *history : item->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly))
            history->setIcon(homeIcon(QStringLiteral("read"), ink, 18));
        if (drawn.selected)
            setSheet(item, selectedSheet(item->objectName(), colors.selected));
    }
    _rowColors = colors;
}

QWidget *ConversationSidebar::makeRow(const Json &row, bool selected)
{
    const RowColors colors = _rowColors.value_or(rowColors());
    const QColor ink = QColor::fromRgba(colors.ink);
    const QString id = text(row, "id");
    auto *item = new SidebarRow(_listBody);
    item->setObjectName(QStringLiteral("sidebar-chat-") + id);
    item->setProperty("selected", selected);
    item->setEnabled(!_busy);
    item->setCursor(Qt::PointingHandCursor);
    if (selected)
        item->setStyleSheet(selectedSheet(item->objectName(), colors.selected));
    auto *line = new QHBoxLayout(item);
    line->setContentsMargins(8, 6, 6, 6);
    // A layout puts no spacing next to a spacer: the room holds it.
    auto *iconPlace =
        new QSpacerItem(kRowIconSize + line->spacing(), kRowIconSize, QSizePolicy::Fixed, QSizePolicy::Fixed);
    line->addSpacerItem(iconPlace);
    item->setIconPlace(iconPlace);
    item->setIcon(rowIcon(row, ink));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto *label = new RowLabel(text(row, "label"), item);
    label->setObjectName(QStringLiteral("sidebar-row-label"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    texts->addWidget(label);
    const QString directory = text(row, "directory");
    if (!directory.isEmpty()) {
        auto *folder = new PathLabel(directory, item);
        folder->setObjectName(QStringLiteral("sidebar-row-directory"));
        texts->addWidget(folder);
    }
    line->addLayout(texts, 1);
    if (selected) {
        auto *check = new QLabel(item);
        check->setObjectName(QStringLiteral("sidebar-row-check"));
        check->setPixmap(homeIcon(QStringLiteral("check"), ink, 18).pixmap(18, 18));
        line->addWidget(check);
    }
    if (hasText(row, "vscode_id")) {
        auto *history = new QToolButton(item);
        history->setObjectName(QStringLiteral("sidebar-history-") + id);
        history->setToolTip(QStringLiteral("Вся переписка"));
        history->setIcon(homeIcon(QStringLiteral("read"), ink, 18));
        history->setAutoRaise(true);
        history->setEnabled(!_busy);
        connect(history, &QToolButton::clicked, this, [this, row] { runDetached(readRow(row)); });
        line->addWidget(history);
    }
    item->onTap = [this, row] {
        if (_switchingAllowed)
            runDetached(openRow(row));
    };
    ++_rowsMade;
    return item;
}

// Rows whose content and state did not change keep their widgets; only
// changed rows are made again and the list is reordered only when needed.
bool ConversationSidebar::redrawRows()
{
    auto *column = static_cast<QVBoxLayout *>(_listBody->layout());
    std::vector<Json> found;
    const std::vector<Json> &shown = rowsThrough(found);
    const RowColors colors = rowColors();
    if (_rowColors != colors)
        recolorRows(colors);
    std::map<QString, DrawnRow> old;
    for (DrawnRow &drawn : _drawn) {
        const QString id = text(drawn.row, "id");
        if (old.contains(id)) {
            drawn.widget->hide();
            drawn.widget->deleteLater();
        } else {
            old.emplace(id, drawn);
        }
    }
    std::vector<DrawnRow> next;
    next.reserve(shown.size());
    // Rows once made stay made; the limit only grows.
    _rowLimit = std::max(_rowLimit, _drawn.size());
    _moreRows = shown.size() > _rowLimit;
    for (const Json &row : shown) {
        if (next.size() >= _rowLimit)
            break;
        const QString id = text(row, "id");
        const bool selected = _selectedId && id == *_selectedId;
        const bool enabled = !_busy;
        const auto found = old.find(id);
        if (found != old.end() && found->second.row == row && found->second.selected == selected
            && found->second.enabled == enabled) {
            next.push_back(found->second);
            old.erase(found);
            continue;
        }
        if (found != old.end()) {
            found->second.widget->hide();
            found->second.widget->deleteLater();
            old.erase(found);
        }
        next.push_back(DrawnRow{row, selected, enabled, makeRow(row, selected)});
    }
    for (auto &[id, drawn] : old) {
        drawn.widget->hide();
        drawn.widget->deleteLater();
    }
    // The layout holds the rows in order and a closing stretch.
    bool inOrder = column->count() == int(next.size()) + 1;
    for (std::size_t i = 0; inOrder && i < next.size(); ++i)
        inOrder = column->itemAt(int(i))->widget() == next[i].widget;
    if (!inOrder) {
        while (QLayoutItem *item = column->takeAt(0))
            delete item;
        for (const DrawnRow &drawn : next)
            column->addWidget(drawn.widget);
        column->addStretch(1);
    }
    _drawn = std::move(next);
    return !shown.empty();
}

// Made before the scroll area lays out its body: on the first show they are
// in the first frame.
void ConversationSidebar::fillHeight()
{
    const int height = _list->height();
    const int width = _list->width();
    const int spacing = _listBody->layout()->spacing();
    while (_moreRows && height > 0) {
        int filled = 0;
        for (const DrawnRow &drawn : _drawn) {
            QWidget *row = drawn.widget;
            row->ensurePolished();
            filled += (row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height()) + spacing;
        }
        if (filled >= height)
            break;
        // The rows made so far tell how high the next ones will be; before
        // any, a row of two lines. Never more than the rest of the height.
        const int rowHeight = _drawn.empty() ? 2 * (fontMetrics().lineSpacing() + 12) + spacing
                                             : std::max(1, filled / int(_drawn.size()));
        _rowLimit = _drawn.size() + std::size_t(std::max(1, (height - filled) / rowHeight));
        redrawRows();
    }
}

bool ConversationSidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize && watched == _list)
        fillHeight();
    if (event->type() == QEvent::Paint && watched == _listBody && _moreRows && !_growing) {
        _growing = true;
        QTimer::singleShot(0, this, [this] {
            _growing = false;
            _rowLimit += kRowsPerStep;
            redrawRows();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void ConversationSidebar::redraw()
{
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    const QColor muted = skinColor(this, QColor(defaultLook::mutedText));
    const AppearanceTheme *theme = appearanceThemeOf(this);
    const QColor errorColor = theme ? theme->scheme.error : QColor(0xFFBA1A1A);

    _refresh->setIcon(homeIcon(QStringLiteral("refresh"), ink));
    _refresh->setEnabled(_switchingAllowed && !_busy);
    _progress->setVisible(_busy);
    _errorLine->setText(_error.value_or(QString()));
    setSheet(_errorLine, QStringLiteral("color: %1;").arg(errorColor.name(QColor::HexArgb)));
    _errorLine->setVisible(_error.has_value());
    _conflictRead->setVisible(_error.has_value() && _conflict.has_value());
    _conflictRead->setEnabled(!_busy);
    _note->setText(noteText());
    _note->setVisible(!_switchingAllowed);
    setSheet(_note, QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));

    const bool anyShown = redrawRows();
    _list->setVisible(anyShown);
    _empty->setVisible(!anyShown);
    _empty->setText(_search.isEmpty()
                        ? QStringLiteral("Чатов пока нет. Подключите помощника и обновите список.")
                        : QStringLiteral("Чаты не найдены"));
    setSheet(_empty, QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
}

} // namespace quillon
