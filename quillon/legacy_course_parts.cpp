/*
 * Helpers shared by the course screens for label colours, reading lesson cards from JSON, and
 * sizing columns, text fields and dialogs. The colour helpers register a callback on the label
 * itself, so the colour is looked up again for each look. The JSON helpers check a value's type
 * before reading it and fall back instead of throwing.
 */
#include "legacy_course_parts.h"

#include "legacy_course.h"

#include "appearance_theme.h"
#include "design.h"
#include "skin_style.h"
#include "errors.h"
#include "exercises/exercises.h"
#include "home_icons.h"
#include "progress.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <algorithm>

namespace quillon {

namespace legacy_course_parts {

// Alpha comes first in this format: red with alpha 128 becomes "#80ff0000".
QString css(const QColor &color) { return color.name(QColor::HexArgb); }

void paintMuted(QLabel *label)
{
    followAppearance(label, [label] {
        setForeground(label, courseColor(label, defaultLook::mutedText));
    });
}

void paintOnAccent(QLabel *label)
{
    followAppearance(label, [label] {
        setForeground(label, skinOnAccent(label, QColor(Qt::white)));
    });
}

QLabel *iconTile(const QString &icon, QRgb colour, QRgb tile, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Leaves 8 pixels around the icon on each side, so a size of 24 gives a 40 by 40 tile.
    label->setFixedSize(size + 16, size + 16);
    label->setAlignment(Qt::AlignCenter);
    followAppearance(label, [label, icon, colour, tile, size] {
        label->setPixmap(materialIcon(icon, courseColor(label, colour), size).pixmap(size, size));
        setSurface(label, courseColor(label, tile), 10);
    });
    return label;
}

bool hasType(const Json &card, std::initializer_list<const char *> types)
{
    // A card with no "type", or with one that is not a string, matches nothing.
    const auto it = card.find("type");
    if (it == card.end() || !it->is_string())
        return false;
    const std::string &type = it->get_ref<const std::string &>();
    return std::any_of(types.begin(), types.end(), [&type](const char *t) { return type == t; });
}

QString cardTitle(const Json &card, const QString &fallback)
{
    // Only a missing or non-string title gives the fallback; an empty string is returned as it is.
    const auto it = card.find("title");
    return it != card.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

QString textOf(const Json &value)
{
    // Strings come back without quotes, and other values as their JSON text, so the number 3
    // becomes "3".
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// A column at most `widest` wide, centred in a scroll area.
void centreColumn(QScrollArea *area, QWidget *content, int widest, int padding)
{
    // With widest 800 and padding 24, a viewport of 1000 gives side margins of 100, while one of
    // 820 would give 10 and is raised to 24. The content must already have a layout.
    const int side = std::max(padding, (area->viewport()->width() - widest) / 2);
    content->layout()->setContentsMargins(side, padding, side, padding);
}

// A dialog's text field keeps to a number of lines.
void fitLines(QPlainTextEdit *field, int fewest, int most)
{
    // Measured with the field's current font, so a later font change needs another call.
    const int line = field->fontMetrics().lineSpacing();
    const int frame = 2 * field->frameWidth() + 16;
    field->setMinimumHeight(fewest * line + frame);
    field->setMaximumHeight(most * line + frame);
}

// Cuts a field's text to the limit without splitting a surrogate pair.
void limitLength(QPlainTextEdit *field, qsizetype limit)
{
    const QString text = field->toPlainText();
    if (text.size() <= limit)
        return;
    qsizetype keep = limit;
    // The limit counts UTF-16 units. With a limit of 5 and an emoji in units 4 and 5, the last
    // kept unit would be half a pair, so 4 units are kept.
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    // setPlainText() would otherwise emit textChanged and could call the edit handler again. It
    // also moves the cursor to the start, hence the move to the end below.
    const QSignalBlocker block(field);
    field->setPlainText(text.left(keep));
    QTextCursor cursor = field->textCursor();
    cursor.movePosition(QTextCursor::End);
    field->setTextCursor(cursor);
}

QDialog *courseDialog(QWidget *parent, const QString &name, const QString &title, int widest)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    // A dialog is a window and would not inherit its parent's font and palette changes without
    // this attribute.
    dialog->setAttribute(Qt::WA_WindowPropagation);
    dialog->setMaximumWidth(widest + 40);
    return dialog;
}

} // namespace legacy_course_parts

} // namespace quillon
