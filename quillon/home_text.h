#pragma once

#include <QLabel>
#include <QMargins>
#include <QTextLayout>

#include <array>
#include <optional>

namespace quillon {

// A label of the home that is only plain text. It is measured and drawn as
// a QLabel of the same text, font, alignment and margins is, pixel for
// pixel, but keeps what it measured: a layout pass asks a word-wrapped label
// its height for the same widths again and again, and a QLabel lays its text
// out anew for each question and once more to draw it. This one lays it out
// once per width and draws the lines it laid out last.
class HomeText : public QLabel {
    Q_OBJECT
public:
    explicit HomeText(QWidget *parent = nullptr);
    explicit HomeText(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;
    // Shows `text` cut at the right with an ellipsis to the label's width,
    // and cut anew when its width or font changes. Before the label has a
    // width of its own it shows the whole text.
    void setElidedText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The text's bounds as QFontMetrics::boundingRect gives them for a box
    // of this width at (0, 0); the layout then holds the lines of that width.
    QRectF bounds(qreal width) const;
    QSize sizeForWidth(int width) const;
    // Forgets what was measured when the text or the font changed.
    void follow() const;

    // What a label's measure depends on besides its text and font.
    struct Shape {
        QMargins contents;
        int margin = 0, indent = 0, frame = 0;
        Qt::Alignment alignment;
        bool wrap = false;
        QSize minimum;
        int maximumWidth = 0;
        bool operator==(const Shape &) const = default;
    };
    Shape shape() const;

    struct Measure {
        qreal width = -1;
        QRectF bounds;
    };
    mutable bool _stale = true;
    mutable Shape _measuredShape;
    mutable QString _measuredText;
    mutable QFont _measuredFont;
    mutable QTextLayout _layout;
    mutable qreal _laidOutWidth = -1;
    // Whether the layout holds the text's glyphs, shaped by an earlier pass.
    mutable bool _shaped = false;
    mutable QRectF _laidOutBounds;
    mutable std::array<Measure, 6> _measures;
    mutable std::size_t _nextMeasure = 0;
    mutable QSize _sizeHint;
    mutable QSize _minimumSizeHint;
    // What setElidedText shows, and the width it was cut for (none after a
    // change of font).
    void elide();
    std::optional<QString> _elided;
    int _elidedWidth = -1;
};

// A wrapping label of plain text (the home's textLabel).
HomeText *homeTextLabel(const QString &text, QWidget *parent, const QString &name = {});

} // namespace quillon
