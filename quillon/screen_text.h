#pragma once

// Small helpers the home screen's parts share for skinned colours and
// plain-text labels.

#include "appearance_theme.h"

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace quillon {

// A colour of the default look, as the palette in force shows it.
inline QColor look(const QWidget *widget, QRgb color) { return skinColor(widget, QColor::fromRgba(color)); }

inline QString colorName(const QColor &color) { return color.name(QColor::HexArgb); }

// A wrapping label that never reads its text as markup; of a label class of
// one's own (the home's HomeText) where named.
template <typename Label = QLabel>
Label *textLabel(const QString &text, QWidget *parent, const QString &name = {})
{
    auto *label = new Label(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

} // namespace quillon
