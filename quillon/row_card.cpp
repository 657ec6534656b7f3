/*
 * Builds the lines of a card through small factories and finds its parts by name. The factories
 * start from a default line and set what their kind needs, so other fields keep the header's
 * defaults; text() and button() walk the lines in order and take the first match.
 */
#include "row_card.h"

#include <QStringList>

namespace quillon {

RowCardLine RowCardLine::line(const QString &text, const QString &name, int gap)
{
    RowCardLine made;
    made.text = text;
    made.name = name;
    made.gap = gap;
    return made;
}

RowCardLine RowCardLine::title(const QString &text, qreal scale, const QString &name)
{
    RowCardLine made = line(text, name);
    made.bold = true;
    made.scale = scale;
    return made;
}

RowCardLine RowCardLine::divider(int gap)
{
    RowCardLine made;
    made.kind = Divider;
    made.gap = gap;
    return made;
}

RowCardLine RowCardLine::check(const QString &name, const QString &text, bool checked, bool enabled, int gap)
{
    RowCardLine made = line(text, name, gap);
    made.kind = Check;
    made.checked = checked;
    made.enabled = enabled;
    return made;
}

RowCardLine RowCardLine::row(std::vector<RowCardButton> buttons, int gap)
{
    RowCardLine made;
    made.kind = Buttons;
    made.gap = gap;
    made.buttons = std::move(buttons);
    return made;
}

// Lines built without a name have an empty one, so asking for an empty name gives the first such
// line's text.
QString RowCard::text(const QString &name) const
{
    for (const RowCardLine &line : lines) {
        if (line.name == name)
            return line.text;
    }
    return {};
}

QStringList RowCard::buttonNames() const
{
    QStringList names;
    for (const RowCardLine &line : lines) {
        for (const RowCardButton &button : line.buttons)
            names << button.name;
    }
    return names;
}

// The pointer leads into this card's own lines: it goes stale when the card is destroyed or its
// lines change.
const RowCardButton *RowCard::button(const QString &name) const
{
    for (const RowCardLine &line : lines) {
        for (const RowCardButton &button : line.buttons) {
            if (button.name == name)
                return &button;
        }
    }
    return nullptr;
}

} // namespace quillon
