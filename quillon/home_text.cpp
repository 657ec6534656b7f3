/*
 * Measures and paints plain-text labels from one kept QTextLayout, and hands anything plainText
 * refuses, or a label with a pixmap, to QLabel. Size questions and painting first call follow,
 * which drops the kept results when text, font or shape has changed, and then reach bounds, which
 * breaks the text into lines for a width. The layout is shared mutable state holding the lines
 * broken last, so painting calls bounds for its own box before reading them. Elision sits on top
 * and works only by changing the label's text.
 */
#include "home_text.h"

#include "screen_text.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextOption>

#include <cmath>

namespace quillon {

namespace {

// What this label lays out itself: plain text, left to right, with none of
// the characters the toolkit's text drawing treats apart (mnemonics, tabs,
// length variants, trailing spaces). Anything else is left to QLabel.
bool plainText(const QLabel *label, const QString &text)
{
    if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
        return false;
    // The interaction flags must be QLabel's default; other flags allow selection or keyboard
    // focus, which only QLabel draws. An empty text also goes to QLabel.
    if (text.isEmpty() || label->buddy() || label->hasSelectedText() || label->textInteractionFlags() != Qt::LinksAccessibleByMouse
        || label->layoutDirection() != Qt::LeftToRight || label->alignment() & Qt::AlignJustify)
        return false;
    if (text.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : text) {
        if (c == u'&' || c == u'\t' || c == u'\r' || c == QChar(0x9c))
            return false;
        // One right-to-left character is enough to refuse the text, since follow fixes the
        // layout's direction to left to right.
        const QChar::Direction direction = c.direction();
        if (direction == QChar::DirR || direction == QChar::DirAL || direction == QChar::DirRLE
            || direction == QChar::DirRLO || direction == QChar::DirRLI)
            return false;
    }
    return true;
}

} // namespace

HomeText *homeTextLabel(const QString &text, QWidget *parent, const QString &name)
{
    return textLabel<HomeText>(text, parent, name);
}

HomeText::HomeText(QWidget *parent) : QLabel(parent) {}

HomeText::HomeText(const QString &text, QWidget *parent) : QLabel(text, parent) {}

HomeText::Shape HomeText::shape() const
{
    // The values fill Shape in the order its members are declared, so a member added there needs
    // its value here at the same place.
    return Shape{contentsMargins(), margin(),      indent(),      frameWidth(),
                 alignment(),       wordWrap(),    minimumSize(), maximumWidth()};
}

void HomeText::follow() const
{
    const Shape now = shape();
    // The label's properties are compared on each call because changeEvent marks only font and
    // style changes; a new margin, indent or wrap setting is noticed here.
    if (!_stale && _measuredText == text() && _measuredFont == font() && _measuredShape == now)
        return;
    _stale = false;
    _measuredShape = now;
    _measuredText = text();
    _measuredFont = font();
    QString shown = _measuredText;
    // QTextLayout breaks a line at the separator character, not at a newline.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    _layout.setText(shown);
    _layout.setFont(_measuredFont);
    // Without the cache, endLayout discards the shaped glyphs that bounds reuses for another
    // width.
    _layout.setCacheEnabled(true);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    // Lines are kept left aligned whatever the label's alignment is; paintEvent shifts each one,
    // so one layout serves every alignment.
    option.setAlignment(Qt::AlignLeft);
    _layout.setTextOption(option);
    _shaped = false;
    _laidOutWidth = -1;
    _measures = {};
    _nextMeasure = 0;
    _sizeHint = QSize();
    _minimumSizeHint = QSize();
}

QRectF HomeText::bounds(qreal width) const
{
    // The lines as the toolkit's text drawing makes them: each on a whole
    // pixel, a leading between them, wrapped only in a word-wrapping label
    // (whose lines alone depend on the width).
    const bool wrap = wordWrap();
    // Without wrapping, a single key stands for all widths, and the lines are broken once.
    const qreal key = wrap ? width : -2;
    if (_laidOutWidth == key)
        return _laidOutBounds;
    const qreal lineWidth = wrap ? qMax<qreal>(0, width) : 0x01000000;
    const qreal leading = QFontMetricsF(_measuredFont).leading();
    qreal height = 0;
    qreal widest = 0;
    if (_measuredText.isEmpty()) {
        _layout.clearLayout();
        height = QFontMetricsF(_measuredFont).height();
    } else {
        height = -leading;
        // Lines of another width from the glyphs already shaped: beginning a
        // layout shapes the whole text again, which costs more than breaking
        // it into lines. A toolkit that refuses lines outside a begun layout
        // gets one begun.
        QTextLine first;
        if (_shaped) {
            _layout.clearLayout();
            first = _layout.createLine();
        }
        if (!first.isValid()) {
            _layout.beginLayout();
            first = _layout.createLine();
        }
        for (QTextLine line = first; line.isValid(); line = _layout.createLine()) {
            line.setLineWidth(lineWidth);
            height = std::ceil(height + leading);
            line.setPosition(QPointF(0, height));
            height += line.ascent() + line.descent();
            widest = qMax(widest, line.naturalTextWidth());
        }
        _layout.endLayout();
        _shaped = true;
    }
    _laidOutWidth = key;
    _laidOutBounds = QRectF(0, 0, widest, height);
    return _laidOutBounds;
}

// Here w is the whole label's width, and a negative one asks for the natural size. Margins, frame
// and indent are taken off before measuring and added back to the result. A minimum width above 0
// replaces a negative w, which also skips the search for a narrower box below.
QSize HomeText::sizeForWidth(int w) const
{
    // QLabel's own measure of a text label, over the kept lines.
    if (minimumWidth() > 0)
        w = qMax(w, minimumWidth());
    const QMargins contents = contentsMargins();
    const int contentsWidth = contents.left() + contents.right();
    int hextra = 2 * margin();
    int vextra = hextra;
    const Qt::Alignment align = QStyle::visualAlignment(Qt::LeftToRight, alignment());
    int m = indent();
    // This is about twice the shift paintEvent applies: with an x 8 wide and a margin of 1, it is
    // 6 here and 3 there.
    if (m < 0 && frameWidth())
        m = fontMetrics().horizontalAdvance(u'x') - margin() * 2;
    if (m > 0) {
        if ((align & Qt::AlignLeft) || (align & Qt::AlignRight))
            hextra += m;
        if ((align & Qt::AlignTop) || (align & Qt::AlignBottom))
            vextra += m;
    }
    const bool wrap = wordWrap();
    const bool tryWidth = w < 0 && wrap;
    if (tryWidth)
        w = qMin(fontMetrics().averageCharWidth() * 80, maximumSize().width());
    else if (w < 0)
        w = 2000;
    w -= hextra + contentsWidth;
    // The box's offsets of a right or bottom alignment move the bounds by
    // fractions, which their whole-pixel rectangle keeps.
    auto measured = [this, align](int boxWidth) {
        // The measures form a ring, so a seventh width overwrites the first. A hit returns bounds
        // only and leaves the layout with whatever lines it holds.
        const std::size_t count = _measures.size();
        for (const Measure &known : _measures) {
            if (known.width == boxWidth)
                return known.bounds;
        }
        const QRectF lines = bounds(boxWidth);
        const qreal x = align & Qt::AlignRight ? boxWidth - lines.width() : 0;
        const qreal y = align & Qt::AlignBottom ? 2000 - lines.height() : 0;
        const QRectF placed(x, y, lines.width(), lines.height());
        _measures[_nextMeasure % count] = Measure{qreal(boxWidth), placed};
        ++_nextMeasure;
        return placed;
    };
    QRect br = measured(w).toAlignedRect();
    const int lineSpacing = fontMetrics().lineSpacing();
    if (tryWidth && br.height() < 4 * lineSpacing && br.width() > w / 2)
        br = measured(w / 2).toAlignedRect();
    if (tryWidth && br.height() < 2 * lineSpacing && br.width() > w / 4)
        br = measured(w / 4).toAlignedRect();
    const QSize contentsSize(br.width() + hextra, br.height() + vextra);
    return (contentsSize + QSize(contentsWidth, contents.top() + contents.bottom())).expandedTo(minimumSize());
}

QSize HomeText::minimumSizeHint() const
{
    if (!plainText(this, text()) || !pixmap().isNull())
        return QLabel::minimumSizeHint();
    follow();
    if (!_minimumSizeHint.isValid()) {
        ensurePolished();
        // Both hints are filled together, and sizeHint relies on this call to set its own.
        _sizeHint = sizeForWidth(-1);
        // The width comes from the narrowest box, where wrapped text breaks at every chance, and
        // the height from the widest, where it wraps least.
        QSize least(sizeForWidth(0).width(), sizeForWidth(QWIDGETSIZE_MAX).height());
        if (_sizeHint.height() < least.height())
            least.setHeight(_sizeHint.height());
        _minimumSizeHint = least;
    }
    return _minimumSizeHint;
}

QSize HomeText::sizeHint() const
{
    if (!plainText(this, text()) || !pixmap().isNull())
        return QLabel::sizeHint();
    follow();
    if (!_sizeHint.isValid())
        (void)minimumSizeHint();
    return _sizeHint;
}

int HomeText::heightForWidth(int width) const
{
    if (!plainText(this, text()) || !pixmap().isNull())
        return QLabel::heightForWidth(width);
    follow();
    return sizeForWidth(width).height();
}

void HomeText::paintEvent(QPaintEvent *event)
{
    if (!plainText(this, text()) || !pixmap().isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    follow();
    QPainter painter(this);
    drawFrame(&painter);
    if (_measuredText.isEmpty())
        return;
    // The box QLabel draws its text in.
    QRect box = contentsRect();
    box.adjust(margin(), margin(), -margin(), -margin());
    const Qt::Alignment align = QStyle::visualAlignment(Qt::LeftToRight, alignment());
    int m = indent();
    if (m < 0 && frameWidth())
        m = fontMetrics().horizontalAdvance(u'x') / 2 - margin();
    if (m > 0) {
        if (align & Qt::AlignLeft)
            box.setLeft(box.left() + m);
        else if (align & Qt::AlignRight)
            box.setRight(box.right() - m);
        if (align & Qt::AlignTop)
            box.setTop(box.top() + m);
        else if (align & Qt::AlignBottom)
            box.setBottom(box.bottom() - m);
    }
    const QRectF r(box);
    (void)bounds(r.width());
    // Drawing, the toolkit lays out lines only until they fill the box, and
    // places what it laid out.
    int shownLines = 0;
    qreal height = 0;
    qreal widest = 0;
    for (; shownLines < _layout.lineCount(); ++shownLines) {
        const QTextLine line = _layout.lineAt(shownLines);
        height = line.y() + line.ascent() + line.descent();
        widest = qMax(widest, line.naturalTextWidth());
        // The line that reaches the bottom edge still counts. In a box 30 high, lines ending at
        // 14.2, 30.2 and 46.2 give two shown lines, and centring uses 30.2.
        if (height >= r.height()) {
            ++shownLines;
            break;
        }
    }
    const QRectF lines(0, 0, widest, height);
    qreal yoff = 0;
    if (align & Qt::AlignBottom)
        yoff = r.height() - lines.height();
    else if (align & Qt::AlignVCenter)
        yoff = (r.height() - lines.height()) / 2;
    qreal xoff = 0;
    if (align & Qt::AlignRight)
        xoff = r.width() - lines.width();
    else if (align & Qt::AlignHCenter)
        xoff = (r.width() - lines.width()) / 2;
    const QRectF placed(r.x() + xoff, r.y() + yoff, lines.width(), lines.height());
    QStyleOption option;
    option.initFrom(this);
    painter.setPen(QPen(option.palette.brush(foregroundRole()), painter.pen().widthF()));
    if (!r.contains(placed))
        painter.setClipRect(r, Qt::IntersectClip);
    for (int i = 0; i < shownLines; ++i) {
        const QTextLine line = _layout.lineAt(i);
        qreal lineX = 0;
        if (align & Qt::AlignRight)
            lineX = r.width() - line.horizontalAdvance();
        else if (align & Qt::AlignHCenter)
            lineX = (r.width() - line.horizontalAdvance()) / 2;
        // Drawing adds the line's own y to this point, so the block's offset is the same for each
        // line while x is worked out per line.
        line.draw(&painter, QPointF(r.x() + lineX, r.y() + yoff));
    }
}

void HomeText::changeEvent(QEvent *event)
{
    // Marked before QLabel handles the event, so that a measure it sets off does not get the old
    // results.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        _stale = true;
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange && _elided) {
        _elidedWidth = -1;
        elide();
    }
}

void HomeText::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    if (_elided)
        elide();
}

void HomeText::setElidedText(const QString &text)
{
    // An unset optional differs from an empty string, so a first empty text is still applied.
    if (_elided == text)
        return;
    _elided = text;
    _elidedWidth = -1;
    elide();
}

void HomeText::elide()
{
    // A width the layout has not given yet would cut the text only to
    // cut it again once it has; nor is a cut made again for the same width.
    if (!testAttribute(Qt::WA_Resized)) {
        setText(*_elided);
        return;
    }
    // Widths under 80 count as 80: a label 50 wide gets the cut for 80, and shrinking further
    // makes no new one.
    const int width = qMax(80, this->width());
    if (width == _elidedWidth)
        return;
    // Stored before setText, which can lead the layout to resize the label and come back here.
    _elidedWidth = width;
    setText(fontMetrics().elidedText(*_elided, Qt::ElideRight, width));
}

} // namespace quillon
