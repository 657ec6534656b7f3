/*
 * Builds the word-wrapped plain-text label and the title bar of the memory pages; the title is
 * itself such a label, and each widget belongs to its Qt parent.
 */
#include "memory_page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

namespace quillon {

QLabel *plainLine(const QString &text, QWidget *parent, const char *name)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    return label;
}

PageBar memoryPageBar(QWidget *page, const QString &title, const char *titleName)
{
    auto *bar = new QWidget(page);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 8, 8);
    QLabel *label = plainLine(title, bar, titleName);
    QFont big = label->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.25);
    label->setFont(big);
    // The stretch gives the title the spare width, so buttons appended later keep their own size.
    row->addWidget(label, 1);
    return {bar, row};
}

} // namespace quillon
