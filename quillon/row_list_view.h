#pragma once

#include <QColor>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStringList>
#include <QStyleOptionViewItem>

class QPainter;
class QPushButton;
class QToolButton;

namespace quillon {

// The colours a row's delegate paints with: the theme in force at the view,
// or its palette outside every themed root.
struct RowLook {
    QColor card;       // a card's fill
    QColor cardBorder; // and its edge
    QColor text;       // body text
    QColor accent;     // the focused card's ring
};
RowLook rowLook(const QWidget *view);

// A button that is never shown, the pattern by which the style measures
// and paints a row's button: the theme's rules for its kind and skin are
// those of a button of the page. It is the view's child, made once.
QPushButton *patternButton(QWidget *view, const QString &skin);
QToolButton *patternToolButton(QWidget *view, const QString &name);
// The height a label of the page takes for this text in this font.
int labelHeight(QWidget *view, const QFont &font, const QString &text);

// How a row's button is drawn: pressable, under the pointer.
struct ButtonState {
    bool enabled = true;
    bool hovered = false;
};
void paintPushButton(QPainter *painter, QPushButton *pattern, const QRect &rect, const QString &text, ButtonState state);
// A tool button as its pattern is set up (text, icon, menu), at the rect.
void paintToolButton(QPainter *painter, QToolButton *pattern, const QRect &rect, ButtonState state);

// The style's spacing between a page's parts and its margin inside a frame,
// which a delegate lays a row's parts out with as a layout of the page would.
int styleSpacing(const QWidget *widget);
int styleMargin(const QWidget *widget);

// The width a delegate lays its row out at: the row's width in the view (the
// width being measured, while a fitted view measures its height for one).
int rowWidthOf(const QStyleOptionViewItem &option);

// A list view of rows a delegate paints. It knows the area of a
// RowAreaDelegate's row under the pointer, for the row's hover form and a
// hand over what opens something; a row whose height changed is laid out
// again; a fitted view takes the height of its rows, for a list that stands
// in a page's own scrolling column.
class RowListView : public QListView {
    Q_OBJECT
public:
    explicit RowListView(QWidget *parent = nullptr);

    void setFitted(bool fitted);
    bool fitted() const { return _fitted; }
    // The areas (a name, or "" for the row itself) over which the pointer is a hand.
    void setHandOver(QStringList areas) { _handOver = std::move(areas); }

    const QPersistentModelIndex &hoveredIndex() const { return _hoveredIndex; }
    const QString &hoveredArea() const { return _hoveredArea; }
    // The area under the pointer when `index` is the row under it, else "".
    QString hoveredArea(const QModelIndex &index) const;

    // Whether the focused row shows its focus: once the keyboard has moved it,
    // not for the focus a window gives its first control or a click gives.
    bool showsFocus() const { return _keyboardFocus && hasFocus(); }

    // The width its rows are laid out at.
    int rowWidth() const { return _measuring > 0 ? _measuring : viewport()->width(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return _fitted; }
    int heightForWidth(int width) const override;

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void updateGeometries() override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void hover(const QPoint &point);
    int rowsHeight() const;
    // Lays the rows out again when one of them is drawn at another height.
    void relayoutIfResized(int first, int last);

    bool _fitted = false;
    QStringList _handOver;
    QPersistentModelIndex _hoveredIndex;
    QString _hoveredArea;
    mutable int _measuring = 0;
    bool _keyboardFocus = false;
    int _fittedHeight = -1;
};

} // namespace quillon
