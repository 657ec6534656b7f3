#pragma once

// A column of cards drawn by one view: each row of the model gives its card
// (row_card.h) in the role kRowCardRole; the delegate paints it in the
// theme's colours and answers presses on its buttons and switches. The view
// is as tall as its cards, so the page around it scrolls as one.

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

private:
    // The rows' heights follow their content: the layout asks again.
    void contentChanged();
    void showPageBehind();

    RowCardDelegate *_delegate = nullptr;
    std::optional<QPoint> _pointer;
    int _laidOutWidth = -1;
};

} // namespace quillon
