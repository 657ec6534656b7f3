#pragma once

// What one card of a list shows, top to bottom, as a plain value: its lines
// of text, switches, dividers and rows of buttons. A model gives it for its
// row; the card delegate draws it and answers presses on its parts.

#include <QMetaType>
#include <QtGlobal>
#include <QString>
#include <QStringList>

#include <vector>

namespace quillon {

// The role in which a model of cards gives a row's card.
inline constexpr int kRowCardRole = Qt::UserRole + 1;

struct RowCardButton {
    QString name; // the part's name: what a press reports
    QString text;
    QString skin; // "filled", "outlined" or "text"
    bool enabled = true;
    bool operator==(const RowCardButton &) const = default;
};

struct RowCardLine {
    enum Kind { Text, Divider, Check, Buttons };
    Kind kind = Text;
    QString text;
    QString name; // a switch's part name; a text line's name for readers
    bool bold = false;
    qreal scale = 1.0; // of the font
    int indent = 0;    // from the card's left padding
    int gap = 6;       // above the line; none above the first
    bool checked = false;
    bool enabled = true;
    std::vector<RowCardButton> buttons; // left to right, wrapping where the width ends
    bool operator==(const RowCardLine &) const = default;

    static RowCardLine line(const QString &text, const QString &name = {}, int gap = 6);
    static RowCardLine title(const QString &text, qreal scale, const QString &name = {});
    static RowCardLine divider(int gap = 6);
    static RowCardLine check(const QString &name, const QString &text, bool checked, bool enabled, int gap = 6);
    static RowCardLine row(std::vector<RowCardButton> buttons, int gap = 6);
};

struct RowCard {
    int paddingTop = 12;
    int paddingSide = 16;
    int paddingBottom = 12;
    std::vector<RowCardLine> lines;
    bool operator==(const RowCard &) const = default;

    // The text of the line with this name, or an empty text.
    QString text(const QString &name) const;
    // The names of the card's buttons, in order.
    QStringList buttonNames() const;
    const RowCardButton *button(const QString &name) const;
};

} // namespace quillon

Q_DECLARE_METATYPE(quillon::RowCard)
