#include "row_list_view.h"

#include "appearance_theme.h"
#include "row_areas.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QToolButton>

namespace quillon {

int styleSpacing(const QWidget *widget)
{
    const QStyle *style = widget ? widget->style() : nullptr;
    const int spacing = style ? style->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, widget) : -1;
    return spacing >= 0 ? spacing : 6;
}

int styleMargin(const QWidget *widget)
{
    const QStyle *style = widget ? widget->style() : nullptr;
    const int margin = style ? style->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, widget) : -1;
    return margin >= 0 ? margin : 9;
}

int rowWidthOf(const QStyleOptionViewItem &option)
{
    if (const auto *rows = qobject_cast<const RowListView *>(option.widget))
        return rows->rowWidth();
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

RowLook rowLook(const QWidget *view)
{
    RowLook look;
    if (const AppearanceTheme *theme = appearanceThemeOf(view)) {
        look.card = theme->card;
        look.cardBorder = theme->scheme.outlineVariant;
        look.text = theme->bodyText;
        look.accent = theme->scheme.primary;
        return look;
    }
    const QPalette &p = view->palette();
    look.card = p.color(QPalette::AlternateBase);
    look.cardBorder = p.color(QPalette::Mid);
    look.text = p.color(QPalette::WindowText);
    look.accent = p.color(QPalette::Highlight);
    return look;
}

namespace {

// A pattern's own face: an exposed way to fill in its style option.
class PatternTool : public QToolButton {
public:
    using QToolButton::QToolButton;
    using QToolButton::initStyleOption;
};

template <typename Button>
Button *pattern(QWidget *view, const QString &name)
{
    // Made here alone under this name, so the name tells its kind.
    for (QObject *child : view->children())
        if (child->isWidgetType() && child->objectName() == name)
            return static_cast<Button *>(child);
    auto *button = new Button(view);
    button->setObjectName(name);
    button->hide();
    button->setAttribute(Qt::WA_DontShowOnScreen);
    return button;
}

QStyle::State stateOf(ButtonState state)
{
    QStyle::State flags = QStyle::State_Raised;
    if (state.enabled)
        flags |= QStyle::State_Enabled;
    if (state.enabled && state.hovered)
        flags |= QStyle::State_MouseOver;
    return flags;
}

} // namespace

QPushButton *patternButton(QWidget *view, const QString &skin)
{
    const QString name = QStringLiteral("rowPattern-") + skin;
    auto *button = pattern<QPushButton>(view, name);
    if (button->property("skin").toString() != skin)
        button->setProperty("skin", skin);
    return button;
}

QToolButton *patternToolButton(QWidget *view, const QString &name)
{
    return pattern<PatternTool>(view, QStringLiteral("rowPattern-") + name);
}

int labelHeight(QWidget *view, const QFont &font, const QString &text)
{
    auto *label = pattern<QLabel>(view, QStringLiteral("rowPattern-label"));
    if (label->font() != font)
        label->setFont(font);
    if (label->text() != text)
        label->setText(text);
    return label->sizeHint().height();
}

void paintPushButton(QPainter *painter, QPushButton *pattern, const QRect &rect, const QString &text, ButtonState state)
{
    pattern->ensurePolished();
    QStyleOptionButton option;
    option.initFrom(pattern);
    option.state = stateOf(state);
    option.rect = rect;
    option.text = text;
    // The style draws the text in the painter's font, as a button's own painter has it.
    painter->save();
    painter->setFont(pattern->font());
    pattern->style()->drawControl(QStyle::CE_PushButton, &option, painter, pattern);
    painter->restore();
}

void paintToolButton(QPainter *painter, QToolButton *pattern, const QRect &rect, ButtonState state)
{
    pattern->ensurePolished();
    QStyleOptionToolButton option;
    static_cast<PatternTool *>(pattern)->initStyleOption(&option);
    option.rect = rect;
    option.state = stateOf(state) | QStyle::State_AutoRaise;
    option.activeSubControls = QStyle::SC_None;
    painter->save();
    painter->setFont(pattern->font());
    pattern->style()->drawComplexControl(QStyle::CC_ToolButton, &option, painter, pattern);
    painter->restore();
}

RowListView::RowListView(QWidget *parent) : QListView(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    // The rows paint their own cards on the page behind them: neither the
    // view nor its viewport paints a background of its own.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_NoSystemBackground);
}

void RowListView::setFitted(bool fitted)
{
    _fitted = fitted;
    _fittedHeight = -1;
    if (!fitted)
        setMinimumHeight(0);
    setVerticalScrollBarPolicy(fitted ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    // A fitted list is as tall as its rows at its width, as a word-wrapped label is.
    QSizePolicy policy(QSizePolicy::Preferred, fitted ? QSizePolicy::Preferred : QSizePolicy::Expanding);
    policy.setHeightForWidth(fitted);
    setSizePolicy(policy);
    updateGeometry();
}

QString RowListView::hoveredArea(const QModelIndex &index) const
{
    return _hoveredIndex.isValid() && _hoveredIndex == index ? _hoveredArea : QString();
}

int RowListView::rowsHeight() const
{
    const QAbstractItemModel *m = model();
    if (!m)
        return 0;
    int height = 0;
    const int rows = m->rowCount(rootIndex());
    for (int row = 0; row < rows; ++row)
        height += sizeHintForIndex(m->index(row, 0, rootIndex())).height() + 2 * spacing();
    return height;
}

int RowListView::heightForWidth(int width) const
{
    _measuring = std::max(1, width - 2 * frameWidth());
    const int height = rowsHeight() + 2 * frameWidth();
    _measuring = 0;
    return height;
}

QSize RowListView::sizeHint() const
{
    const QSize base = QListView::sizeHint();
    if (_fitted)
        return QSize(base.width(), minimumSizeHint().height());
    // A scrolling list asks for no more height than its least: a page with
    // room to spare stretches it.
    return QSize(base.width(), QListView::minimumSizeHint().height());
}

QSize RowListView::minimumSizeHint() const
{
    if (!_fitted)
        return QListView::minimumSizeHint();
    // Not laid out yet: the rows at the width of a line of text, as a
    // word-wrapped label measures itself.
    const int width = isVisible() ? this->width() : fontMetrics().averageCharWidth() * 80;
    return QSize(QListView::minimumSizeHint().width(), heightForWidth(width));
}

void RowListView::updateGeometries()
{
    QListView::updateGeometries();
    // Rows that came, went or grew change the height the page gives the list.
    if (_fitted) {
        const int height = rowsHeight() + 2 * frameWidth();
        if (height != _fittedHeight) {
            _fittedHeight = height;
            // A page taller than its window squeezes what may shrink: the
            // rows' height is the least the list takes, as a label's text is.
            setMinimumHeight(height);
        }
    }
}

void RowListView::relayoutIfResized(int first, int last)
{
    // A row drawn at another height moves the rows below it.
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model()->index(row, 0, rootIndex());
        if (sizeHintForIndex(index).height() != visualRect(index).height()) {
            scheduleDelayedItemsLayout();
            return;
        }
    }
}

void RowListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    relayoutIfResized(topLeft.row(), bottomRight.row());
}

bool RowListView::viewportEvent(QEvent *event)
{
    // A row's own widget that grew or shrank asks its parent, the viewport,
    // to lay out again: its row takes the widget's new height.
    if (event->type() == QEvent::LayoutRequest && model())
        relayoutIfResized(0, model()->rowCount(rootIndex()) - 1);
    return QListView::viewportEvent(event);
}

bool RowListView::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    // A row that holds a widget of its own would give that widget the focus
    // on every press of the row: the row's areas answer their presses first.
    const auto type = event ? event->type() : QEvent::None;
    const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease
                       || type == QEvent::MouseButtonDblClick;
    if (press && index.isValid() && indexWidget(index)) {
        QAbstractItemDelegate *delegate = itemDelegateForIndex(index);
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect = visualRect(index);
        return delegate && delegate->editorEvent(event, model(), option, index);
    }
    return QListView::edit(index, trigger, event);
}

void RowListView::hover(const QPoint &point)
{
    const QModelIndex index = indexAt(point);
    QString area;
    if (const auto *delegate = qobject_cast<const RowAreaDelegate *>(itemDelegateForIndex(index)))
        area = delegate->areaAt(visualRect(index), index, point);
    if (QPersistentModelIndex(index) != _hoveredIndex || area != _hoveredArea) {
        if (_hoveredIndex.isValid())
            viewport()->update(visualRect(_hoveredIndex));
        _hoveredIndex = index;
        _hoveredArea = area;
        if (index.isValid())
            viewport()->update(visualRect(index));
    }
    const bool hand = index.isValid() && _handOver.contains(area);
    const Qt::CursorShape shape = hand ? Qt::PointingHandCursor : Qt::ArrowCursor;
    if (viewport()->cursor().shape() != shape)
        viewport()->setCursor(shape);
}

void RowListView::mouseMoveEvent(QMouseEvent *event)
{
    hover(event->position().toPoint());
    QListView::mouseMoveEvent(event);
}

void RowListView::focusInEvent(QFocusEvent *event)
{
    const Qt::FocusReason reason = event->reason();
    _keyboardFocus = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    QListView::focusInEvent(event);
}

void RowListView::keyPressEvent(QKeyEvent *event)
{
    if (!_keyboardFocus) {
        _keyboardFocus = true;
        if (currentIndex().isValid())
            viewport()->update(visualRect(currentIndex()));
    }
    QListView::keyPressEvent(event);
}

void RowListView::leaveEvent(QEvent *event)
{
    if (_hoveredIndex.isValid())
        viewport()->update(visualRect(_hoveredIndex));
    _hoveredIndex = QPersistentModelIndex();
    _hoveredArea.clear();
    QListView::leaveEvent(event);
}

} // namespace quillon
