#pragma once

#include "row_areas.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QPersistentModelIndex>
#include <QPixmap>

namespace quillon {

// The colours a chat row is drawn in, from the theme in force.
struct ChatRowLook {
    QColor ink;      // names and icons
    QColor muted;    // folders
    QColor selected; // the open chat's background
    QColor hover;    // a button under the pointer
    bool operator==(const ChatRowLook &) const = default;
};

// Paints a row of the chat list (a ChatListModel's): the chat's icon, its
// name on at most two lines, its folder on one line cut in the middle, the
// open chat on its own background with a check, and an editor chat's button
// for its whole correspondence. The row is pressed as a whole ("open") or
// on that button ("history").
class ChatListDelegate : public RowAreaDelegate {
    Q_OBJECT
public:
    static constexpr int kIconSize = 18;
    // The room between two rows.
    static constexpr int kRowGap = 2;

    explicit ChatListDelegate(QObject *parent = nullptr);

    void setLook(const ChatRowLook &look);
    const ChatRowLook &look() const { return _look; }
    // The room between the parts of a row, as the style spaces a row's parts.
    void setSpacing(int spacing);

    int spacing() const { return _spacing; }

    // From now on, notes the rows it paints (for measures of the list).
    void watchPaints();
    // The rows painted since they were last taken.
    QList<QPersistentModelIndex> takePainted();
    // The area under the pointer, drawn raised; none when the pointer left.
    void setHovered(const QModelIndex &index, const QString &area);
    QPersistentModelIndex hoveredIndex() const { return _hoveredIndex; }
    QString hoveredArea() const { return _hoveredArea; }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    std::vector<RowArea> areas(const QRect &row, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // Where the parts of a row stand within its rectangle.
    struct Parts {
        QRect background;
        QRect icon;
        QRect label;
        QRect directory;
        QRect check;
        QRect history;
    };
    Parts partsOf(const QRect &row, const QFont &font, const QModelIndex &index) const;
    // The folder's line in the row's font, and the path as it shows in a width.
    static QFont directoryFont(const QFont &font);
    static QString directoryShown(const QFont &font, const QString &path, int width);

private:
    int labelHeight(const QFont &font, const QString &text, int width) const;
    enum Script { kLatin = 1, kGreek = 2, kCyrillic = 4 };
    int surelyOneLine(const QFont &font, const QString &text, int width) const;
    QSize historyButton() const;
    // An icon of the ink drawn for `drawn` pixels and shown at `shown`.
    const QPixmap &iconOf(const QString &name, int drawn, int shown) const;

    ChatRowLook _look;
    int _spacing = 6;
    bool _watchingPaints = false;
    mutable QList<QPersistentModelIndex> _painted;
    // Heights of names by width, for the font they were measured in.
    mutable QHash<QString, int> _heights;
    mutable int _heightsWidth = -1;
    mutable QFont _heightsFont;
    // The letters' widths in that font (below zero: not the font's own), and
    // the height of a name on one line by the scripts it is written in.
    mutable QHash<char16_t, qreal> _advances;
    mutable QHash<int, int> _oneLineHeights;
    mutable QHash<QString, QPixmap> _icons;
    mutable QIcon _readIcon;
    QPersistentModelIndex _hoveredIndex;
    QString _hoveredArea;
};

} // namespace quillon
