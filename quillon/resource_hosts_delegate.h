#pragma once

#include "row_areas.h"

#include <QColor>
#include <QPointer>

class QToolButton;

namespace quillon {

// Paints a host computer of the panel as its row: the computer's icon and
// name, the power button that opens its menu, the folders and voice
// buttons; under another computer's row stands its power control, a widget
// of the row's own. Areas: "power", "folders", "voice".
class ResourceHostsDelegate : public RowAreaDelegate {
    Q_OBJECT
public:
    // `view`: the list it paints; `folders`, `voice`: whether the rows
    // carry those buttons.
    ResourceHostsDelegate(QWidget *view, bool folders, bool voice);

    std::vector<RowArea> areas(const QRect &row, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // The tooltip of an area.
    static QString areaTip(const QString &area);

private:
    struct Places;
    Places placesOf(const QRect &row, const QModelIndex &index, const QWidget *view) const;
    void followInk(const QColor &ink) const;

    QPointer<QToolButton> _power;
    QPointer<QToolButton> _folders;
    QPointer<QToolButton> _voice;
    bool _withFolders;
    bool _withVoice;
    mutable QColor _ink;
};

} // namespace quillon
