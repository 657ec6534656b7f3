#pragma once

// A column of cards drawn by one view: each row of the model gives its card
// (row_card.h) in the role kRowCardRole; the delegate paints it in the
// theme's colours and answers presses on its buttons and switches. The view
// is as tall as its cards, so the page around it scrolls as one. The
// keyboard reaches every button and switch as it reaches push buttons: Tab
// and Backtab go from part to part, Space or Enter presses the one in focus.

#include "row_areas.h"
#include "row_card.h"

#include <QListView>

#include <optional>

namespace quillon {

class RowCardDelegate : public RowAreaDelegate {
    Q_OBJECT
public:
    using RowAreaDelegate::RowAreaDelegate;

    // Space between two cards.
    static constexpr int kCardGap = 10;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    std::vector<RowArea> areas(const QRect &row, const QModelIndex &index) const override;

    // The height of the row at this width of the view's viewport.
    int rowHeight(const QModelIndex &index, int width, const QWidget *view) const;
};

class RowCardList : public QListView {
    Q_OBJECT
public:
    explicit RowCardList(QWidget *parent = nullptr);

    RowCardDelegate *cardDelegate() const { return _delegate; }
    // Where the pointer stands over the viewport, or none.
    const std::optional<QPoint> &pointer() const { return _pointer; }
    // The part that the keyboard presses while the list has the focus: its
    // card's key and its name (empty for none).
    QString focusedKey() const;
    const QString &focusedPart() const { return _focusPart; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void setModel(QAbstractItemModel *model) override;

Q_SIGNALS:
    // A button or switch of the card with this key was pressed.
    void partPressed(const QString &key, const QString &part);

protected:
    bool event(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    struct Place {
        QPersistentModelIndex row;
        QString part;
    };
    // Every enabled part of every card, top to bottom.
    std::vector<Place> pressableParts() const;
    // To the next or the previous part; false past the last or the first.
    bool moveFocus(bool next);
    void focusPart(const QModelIndex &row, const QString &part);
    // The rows' heights follow their content: the layout asks again.
    void contentChanged();
    void showPageBehind();

    RowCardDelegate *_delegate = nullptr;
    std::optional<QPoint> _pointer;
    int _laidOutWidth = -1;
    QPersistentModelIndex _focusRow;
    QString _focusPart;
};

} // namespace quillon
