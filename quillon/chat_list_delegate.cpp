/*
 * Lays out, measures, paints and hit-tests the rows of the chat list. The rectangles come from
 * partsOf, which sizeHint, paint, areas and helpEvent all call, so what is drawn, pressed and
 * explained stays in agreement. Name heights, letter widths and finished icons are cached in
 * mutable members: setLook drops the icons, and labelHeight drops measures once the font or width
 * they were taken for changes. The setters only store state; asking the view to lay out or repaint
 * is left to the caller.
 */
#include "chat_list_delegate.h"

#include "chat_list_model.h"
#include "home_icons.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>

#include <utility>

namespace quillon {

namespace {

// A row's room around its parts.
constexpr int kLeft = 8;
constexpr int kTop = 6;
constexpr int kRight = 6;
constexpr int kBottom = 6;
constexpr int kSelectedRadius = 10;
// The history button: its icon and its square, as a tool button of the
// app's look draws them.
constexpr int kButtonIcon = 16;
constexpr int kButtonSize = 27;
constexpr int kButtonRadius = 8;
constexpr int kDirectoryPixels = 11;

// Shared by measuring and drawing: with different flags a name could wrap differently from the
// height reserved for it.
constexpr int kLabelFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

} // namespace

ChatListDelegate::ChatListDelegate(QObject *parent) : RowAreaDelegate(parent) {}

void ChatListDelegate::setLook(const ChatRowLook &look)
{
    if (look == _look)
        return;
    _look = look;
    // The cached icons are already coloured in the old ink, and their keys do not name a colour,
    // so they would be found again after the change.
    _icons.clear();
    _readIcon = QIcon();
}

void ChatListDelegate::setSpacing(int spacing)
{
    _spacing = spacing;
}

void ChatListDelegate::watchPaints()
{
    _watchingPaints = true;
    _painted.clear();
}

QList<QPersistentModelIndex> ChatListDelegate::takePainted()
{
    // Leaves an empty list behind, so the next call reports only later paints. A row painted twice
    // is listed twice.
    return std::exchange(_painted, {});
}

QFont ChatListDelegate::directoryFont(const QFont &font)
{
    QFont smaller = font;
    smaller.setPixelSize(kDirectoryPixels);
    return smaller;
}

QString ChatListDelegate::directoryShown(const QFont &font, const QString &path, int width)
{
    // Expects the row's font, not the smaller one, which is derived here. The caller must draw the
    // result in directoryFont, or the cut will not fit the width.
    return QFontMetrics(directoryFont(font)).elidedText(path, Qt::ElideMiddle, width);
}

QSize ChatListDelegate::historyButton() const
{
    return {kButtonSize, kButtonSize};
}

// A name shows at most two lines of its font; its measure is kept while the
// width and the font stay.
int ChatListDelegate::labelHeight(const QFont &font, const QString &text, int width) const
{
    // Letter widths and one-line heights depend on the font alone and survive a change of width.
    // This test must precede the block below, which overwrites _heightsFont.
    if (font != _heightsFont) {
        _advances.clear();
        _oneLineHeights.clear();
    }
    if (width != _heightsWidth || font != _heightsFont) {
        _heights.clear();
        _heightsWidth = width;
        _heightsFont = font;
    }
    const auto known = _heights.constFind(text);
    if (known != _heights.constEnd())
        return *known;
    const QFontMetrics metrics(font);
    const auto measured = [&](const QString &shown) {
        const int whole = metrics.boundingRect(QRect(0, 0, std::max(width, 1), 2000), kLabelFlags, shown).height();
        // With a line spacing of 17 the cap is 36, so a name that wraps to three lines, 51 high,
        // gets 36, while a single line keeps its own height.
        return std::min(whole, metrics.lineSpacing() * 2 + 2);
    };
    int height;
    // The result serves as both answer and key: zero means the name must be laid out, otherwise it
    // is the set of scripts.
    if (const int scripts = surelyOneLine(font, text, width)) {
        // A line is as high as the fonts its scripts are drawn in.
        auto line = _oneLineHeights.constFind(scripts);
        // One sample per combination is measured for a font. A name in Latin and Cyrillic has key
        // 1 | 4 = 5 and is measured as "xж".
        if (line == _oneLineHeights.constEnd()) {
            QString sample;
            if (scripts & kLatin)
                sample += u'x';
            if (scripts & kGreek)
                sample += u'λ';
            if (scripts & kCyrillic)
                sample += u'ж';
            line = _oneLineHeights.insert(scripts, measured(sample));
        }
        height = *line;
    } else {
        height = measured(text);
    }
    // Entries stay until the width or font changes, including those of names no longer in the
    // list.
    _heights.insert(text, height);
    return height;
}

// Laying a name out costs as much as drawing it, and most names fit their
// line with room to spare: the sum of their letters' widths, with room for
// what the font's pairs and ligatures may add, says so without the layout.
// A name of letters outside the font's plain ones, or close to the width,
// is laid out (none is returned; else the scripts the name is written in).
int ChatListDelegate::surelyOneLine(const QFont &font, const QString &text, int width) const
{
    // With extra spacing or changed capitals, the plain letter widths no longer add up to the
    // drawn width.
    if (text.isEmpty() || font.letterSpacing() != 0 || font.wordSpacing() != 0
        || font.capitalization() != QFont::MixedCase)
        return 0;
    const QFontMetricsF metrics(font);
    qreal sum = 0;
    int scripts = 0;
    for (const QChar ch : text) {
        const char16_t code = ch.unicode();
        // Latin, Greek and Cyrillic letters, digits and signs; no controls
        // and no marks that join the letter before them.
        if (code < 0x20 || (code >= 0x7f && code < 0xa0) || (code >= 0x300 && code < 0x370) || code >= 0x483
            || (code >= 0x374 && code < 0x386))
            return 0;
        // Digits, spaces and common signs count as Latin, so "Чат 2" yields Latin and Cyrillic
        // together.
        scripts |= code < 0x370 ? kLatin : code < 0x400 ? kGreek : kCyrillic;
        // The cache has no font in its key, so labelHeight must have cleared it for this font
        // before calling here. A letter the font lacks is stored as -1, which spares asking again
        // and sends the name to full layout, as another font would draw it.
        auto found = _advances.constFind(code);
        if (found == _advances.constEnd())
            found = _advances.insert(code, metrics.inFont(ch) ? metrics.horizontalAdvance(ch) : -1.0);
        if (*found < 0)
            return 0;
        sum += *found;
    }
    // A sum of 200 asks for about 212: a width of 215 passes, while 210 goes to full layout even
    // though the name may fit.
    return sum * 1.05 + 2 <= width ? scripts : 0;
}

ChatListDelegate::Parts ChatListDelegate::partsOf(const QRect &row, const QFont &font, const QModelIndex &index) const
{
    // Parts that a row lacks stay null rectangles. The painting and hit-testing code uses that as
    // the sign of absence, and a null rectangle contains no point.
    Parts parts;
    const bool selected = index.data(ChatListModel::SelectedRole).toBool();
    const bool history = index.data(ChatListModel::HistoryRole).toBool();
    const bool directory = !index.data(ChatListModel::DirectoryRole).toString().isEmpty();
    const QSize button = historyButton();
    // The name takes the width the icon, the check and the button leave.
    const int textLeft = row.left() + kLeft + kIconSize + _spacing;
    int textRight = row.right() - kRight;
    if (history)
        textRight -= button.width() + _spacing;
    if (selected)
        textRight -= kIconSize + _spacing;
    // QRect::right() is the last pixel inside, hence the + 1. For a row 300 wide at 0 with spacing
    // 6, the text starts at 32; with button and check it ends at 236, which leaves 205. A very
    // narrow row gives 0, not a negative width.
    const int textWidth = std::max(0, textRight - textLeft + 1);
    const int label = labelHeight(font, index.data().toString(), textWidth);
    const int folder = directory ? QFontMetrics(directoryFont(font)).height() : 0;
    int content = std::max(label + folder, kIconSize);
    if (history)
        content = std::max(content, button.height());
    // The height comes from the content and never from row.height(), which lets sizeHint pass a
    // rectangle of height 0. A one-line name of 17 without a folder, but with the button, gives 27
    // + 12 = 39.
    parts.background = QRect(row.left(), row.top(), row.width(), content + kTop + kBottom);
    const int top = row.top() + kTop;
    parts.icon = QRect(row.left() + kLeft, top, kIconSize, kIconSize);
    parts.label = QRect(textLeft, top, textWidth, label);
    if (directory)
        parts.directory = QRect(textLeft, top + label, textWidth, folder);
    // One past the last usable pixel, moving left as parts are placed. This must take off the same
    // amounts as textRight above, or the name would run under the button or the check.
    int right = row.right() - kRight + 1;
    if (history) {
        parts.history = QRect(right - button.width(), top + (content - button.height()) / 2, button.width(),
                              button.height());
        right -= button.width() + _spacing;
    }
    if (selected)
        parts.check = QRect(right - kIconSize, top + (content - kIconSize) / 2, kIconSize, kIconSize);
    return parts;
}

QSize ChatListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The height depends on the width because names wrap, so the viewport's width stands in when
    // the option has none. The cast requires that option.widget be an item view.
    const int width = option.rect.width() > 0 ? option.rect.width()
                      : option.widget                       ? static_cast<const QAbstractItemView *>(option.widget)
                                                    ->viewport()
                                                    ->width()
                                                            : 0;
    const Parts parts = partsOf(QRect(0, 0, width, 0), option.font, index);
    // The gap is added to the hint only, so the background painted by partsOf ends above it and
    // neighbouring rows stay apart.
    return {width, parts.background.height() + kRowGap};
}

void ChatListDelegate::setHovered(const QModelIndex &index, const QString &area)
{
    _hoveredIndex = index;
    _hoveredArea = area;
}

const QPixmap &ChatListDelegate::iconOf(const QString &name, int drawn, int shown) const
{
    // Both sizes are in the key, as in "check/18/18", so one icon can be kept in several sizes.
    // The returned reference points into the hash and holds only until the next insertion or
    // setLook.
    const QString key = name + QLatin1Char('/') + QString::number(drawn) + QLatin1Char('/') + QString::number(shown);
    auto found = _icons.find(key);
    if (found == _icons.end())
        found = _icons.insert(key, homeIcon(name, _look.ink, drawn).pixmap(shown, shown));
    return *found;
}

void ChatListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (_watchingPaints)
        _painted.append(QPersistentModelIndex(index));
    const Parts parts = partsOf(option.rect, option.font, index);
    const bool enabled = index.data(ChatListModel::EnabledRole).toBool();
    const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    // Icons of a disabled row go through the style's disabled effect on each paint, outside the
    // cache. The text keeps its usual colours.
    const auto shown = [&](const QPixmap &pixmap) {
        if (enabled)
            return pixmap;
        QStyleOption disabled;
        disabled.palette = option.palette;
        return style->generatedIconPixmap(QIcon::Disabled, pixmap, &disabled);
    };
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The open chat comes from the model's role, not from the view's own selection state in the
    // option.
    if (index.data(ChatListModel::SelectedRole).toBool()) {
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(parts.background), kSelectedRadius, kSelectedRadius);
        painter->fillPath(rounded, _look.selected);
    }
    const bool editor = index.data(ChatListModel::EditorRole).toBool();
    painter->drawPixmap(parts.icon.topLeft(), shown(iconOf(editor ? QStringLiteral("history") : QStringLiteral("bubble"),
                                                           kIconSize, kIconSize)));

    painter->setFont(option.font);
    painter->setPen(_look.ink);
    // The label is at most two lines high, so the clip keeps a third line of a long name off the
    // folder below. It is lifted again before the other parts are drawn.
    painter->setClipRect(parts.label);
    painter->drawText(parts.label, kLabelFlags, index.data().toString());
    painter->setClipping(false);
    if (!parts.directory.isNull()) {
        painter->setFont(directoryFont(option.font));
        painter->setPen(_look.muted);
        painter->drawText(parts.directory, Qt::AlignLeft | Qt::AlignVCenter,
                          directoryShown(option.font, index.data(ChatListModel::DirectoryRole).toString(),
                                         parts.directory.width()));
    }
    if (!parts.check.isNull())
        painter->drawPixmap(parts.check.topLeft(), shown(iconOf(QStringLiteral("check"), kIconSize, kIconSize)));
    if (!parts.history.isNull()) {
        // The area name must match the one areas() gives the button. A disabled row shows no
        // hover.
        if (enabled && _hoveredIndex == index && _hoveredArea == QLatin1String("history")) {
            QPainterPath rounded;
            rounded.addRoundedRect(QRectF(parts.history), kButtonRadius, kButtonRadius);
            painter->fillPath(rounded, _look.hover);
        }
        // (27 - 16) / 2 rounds down to 5, so the icon has 5 pixels on its left and top and 6 on
        // the other sides.
        const int inset = (kButtonSize - kButtonIcon) / 2;
        const QRect icon(parts.history.topLeft() + QPoint(inset, inset), QSize(kButtonIcon, kButtonIcon));
        // Drawn as a tool button draws its icon, in the icon's own disabled form.
        if (_readIcon.isNull())
            _readIcon = homeIcon(QStringLiteral("read"), _look.ink, kIconSize);
        painter->drawPixmap(icon.topLeft(),
                            _readIcon.pixmap(icon.size(), painter->device()->devicePixelRatioF(),
                                             enabled ? QIcon::Normal : QIcon::Disabled));
    }
    painter->restore();
}

std::vector<RowArea> ChatListDelegate::areas(const QRect &row, const QModelIndex &index) const
{
    // No style option arrives here, so the font is taken from the parent view. It must equal the
    // font used in painting, or the areas would not line up with the drawn parts.
    const QAbstractItemView *view = qobject_cast<const QAbstractItemView *>(parent());
    const QFont font = view ? view->font() : QApplication::font();
    const Parts parts = partsOf(row, font, index);
    const bool enabled = index.data(ChatListModel::EnabledRole).toBool();
    std::vector<RowArea> found;
    // The button lies inside the background, so it is listed first: a search that stops at the
    // first hit then finds it before the whole row.
    if (!parts.history.isNull())
        found.push_back(RowArea{QStringLiteral("history"), parts.history, enabled});
    found.push_back(RowArea{QStringLiteral("open"), parts.background, enabled});
    return found;
}

bool ChatListDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                 const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip)
        return RowAreaDelegate::helpEvent(event, view, option, index);
    const Parts parts = partsOf(option.rect, option.font, index);
    QString tip;
    if (parts.history.contains(event->pos()))
        tip = QStringLiteral("Вся переписка");
    else if (parts.directory.contains(event->pos()))
        tip = index.data(ChatListModel::DirectoryRole).toString();
    // Over the name or an icon there is nothing to explain, so a tip left from another part is
    // hidden and the event counts as handled.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // The rectangle is in viewport coordinates; Qt hides the tip once the pointer leaves it, so
    // moving between the button and the folder does not keep the wrong text.
    QToolTip::showText(event->globalPos(), tip, view->viewport(), parts.history.contains(event->pos()) ? parts.history
                                                                                                        : parts.directory);
    return true;
}

} // namespace quillon
