/*
 * Creates word-wrapped labels and empties layouts so that they can be filled again.
 */
#include "phone_controls_widgets.h"

#include <QLabel>
#include <QLayout>
#include <QWidget>

#include <algorithm>

namespace quillon::phone_page {

QLabel *line(const QString &text, QWidget *parent, const char *name, bool small)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    if (small) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        label->setFont(font);
    }
    return label;
}

void clearLayout(QLayout *layout, const std::vector<QWidget *> &keep)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        // takeAt hands the item to this loop, which must delete it. Deleting the item of a widget
        // leaves the widget alone, so kept widgets stay children of their parent and merely lose
        // their place, while a nested layout is its own item and goes with the delete.
        if (QWidget *widget = item->widget()) {
            // Out of the tree at once, deleted once its own signals are over.
            if (std::find(keep.begin(), keep.end(), widget) == keep.end()) {
                widget->hide();
                widget->setParent(nullptr);
                widget->deleteLater();
            }
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner, keep);
        }
        delete item;
    }
}

} // namespace quillon::phone_page
