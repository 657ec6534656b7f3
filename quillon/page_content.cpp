/*
 * Builds page parts: a zero-margin column in a replaceable content widget, and word-wrapped
 * labels.
 */
#include "page_content.h"
#include "skin_style.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPalette>

namespace quillon {

QVBoxLayout *replacePageContent(QPointer<QWidget> &content, QWidget *page, QBoxLayout *into, int index)
{
    if (content) {
        // deleteLater() keeps the old widget alive until control returns to the event loop;
        // without hide() it would show beside its replacement.
        content->hide();
        content->deleteLater();
    }
    content = new QWidget(page);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    into->insertWidget(index, content);
    return column;
}

QLabel *wrappedLine(const QString &text, QWidget *parent, bool bold)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}

} // namespace quillon
