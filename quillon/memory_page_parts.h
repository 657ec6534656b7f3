#pragma once

// Pieces the memory pages share: a label shown as written and their title bar.

#include <QString>

class QHBoxLayout;
class QLabel;
class QWidget;

namespace quillon {

// Texts of notes, chats and devices are shown as written, never as markup.
QLabel *plainLine(const QString &text, QWidget *parent, const char *name = nullptr);

struct PageBar {
    QWidget *bar;
    QHBoxLayout *row;
};

// The bar with the page's bold title; the caller adds its buttons to `row`
// and the bar to the page's layout.
PageBar memoryPageBar(QWidget *page, const QString &title, const char *titleName);

} // namespace quillon
