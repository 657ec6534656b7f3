#pragma once

// The small controls of the practice course's look. Every colour they draw
// is a colour of the default look passed through the palette in force.

#include "appearance_theme.h"
#include "json_types.h"

#include <QFrame>
#include <QLayout>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quillon {

// The course's theme: seeded from the ink with the ink as primary and white
// as surface, the warm page background, ink body text, "CourseSans".
AppearanceTheme courseTheme();

// A colour of the default look as the palette in force at the widget shows it.
QColor courseColor(const QWidget *context, QRgb color);

// A rounded box filled with the colour, with a hairline border and the given
// space around its content. The content is the child handed in, or what is
// added to body().
class Panel : public QFrame {
    Q_OBJECT
public:
    explicit Panel(QRgb colour, int padding = 20, QWidget *parent = nullptr);
    Panel(QWidget *child, QRgb colour, int padding = 20, QWidget *parent = nullptr);

    QVBoxLayout *body() const { return _body; }
    QRgb colour() const { return _colour; }
    void setColour(QRgb colour);
    // A fill that is not one of the default look's colours (the palette's
    // accent background); restyled with the theme by the callback.
    void setFill(std::function<QColor()> fill);

private:
    void restyle();

    QVBoxLayout *_body;
    QRgb _colour;
    std::function<QColor()> _fill;
};

// A bold heading with an optional muted line below it.
class SectionTitle : public QWidget {
    Q_OBJECT
public:
    explicit SectionTitle(const QString &title, const QString &subtitle = {}, QWidget *parent = nullptr);
    QLabel *title() const { return _title; }
    QLabel *subtitle() const { return _subtitle; }

private:
    QLabel *_title;
    QLabel *_subtitle = nullptr;
};

// A full-width rounded line of feedback: pale green with a ticked circle
// when positive, pale orange with a light bulb as a hint otherwise.
class FeedbackLine : public QFrame {
    Q_OBJECT
public:
    explicit FeedbackLine(const QString &text = {}, bool positive = false, QWidget *parent = nullptr);
    void set(const QString &text, bool positive);
    QString text() const;
    bool positive() const { return _positive; }

private:
    void restyle();

    QLabel *_icon;
    QLabel *_text;
    bool _positive = false;
};

// The course's outlined button with a small icon (a forward arrow unless
// another Material name is given).
QPushButton *action(const QString &label, std::function<void()> onPressed, const QString &icon = {},
                    QWidget *parent = nullptr);
// Gives a button an icon drawn in the button's text colour, following the palette.
void setCourseIcon(QPushButton *button, const QString &icon, QRgb colour = defaultLook::darkInk);

// One content card: "text", each of "paragraphs", each of "items" as a
// bullet, "code" as selectable text. Its title is not drawn here.
QWidget *contentCard(const Json &card, QWidget *parent = nullptr);

// A heading that shows or hides the content below it.
class ExpandableSection : public QFrame {
    Q_OBJECT
public:
    ExpandableSection(const QString &title, QWidget *content, QWidget *parent = nullptr);
    QToolButton *header() const { return _header; }
    QWidget *content() const { return _content; }
    bool expanded() const;
    void setExpanded(bool expanded);

private:
    QToolButton *_header;
    QWidget *_content;
};

// Lays its items out in rows, left to right, wrapping to a new row where
// the width ends.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent = nullptr, int horizontalGap = 8, int verticalGap = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    int arrange(const QRect &rect, bool apply) const;

    std::vector<QLayoutItem *> _items;
    int _horizontalGap;
    int _verticalGap;
};

// A wrapping label that never reads its text as markup; bold or scaled on request.
QLabel *courseLabel(const QString &text, QWidget *parent, const QString &name = {}, qreal scale = 1.0,
                    bool bold = false);

} // namespace quillon
