#pragma once

#include <QPointer>
#include <QWidget>

class QBoxLayout;
class QLabel;
class QVBoxLayout;

namespace quillon {

// Puts a fresh, empty content widget in place of a page's old one (which may
// be in the middle of its own click, so it goes later) at `index` of `into`
// (-1: at the end), and gives its column.
QVBoxLayout *replacePageContent(QPointer<QWidget> &content, QWidget *page, QBoxLayout *into, int index = -1);

// A word-wrapped line of a page, bold when asked.
QLabel *wrappedLine(const QString &text, QWidget *parent, bool bold = false);

} // namespace quillon
