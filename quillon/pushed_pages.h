#pragma once

#include <QString>

class QPushButton;
class QStackedWidget;
class QWidget;

namespace quillon {

// The object names a navigator gives a pushed page's holder and its back
// button; tests and hosts find them by these names.
struct PushedPageNames {
    QString holder;
    QString back;
};

// Shows `page` over the stack's current page, under a "Назад" button that
// goes back to that page (or to `home` when it has gone) and deletes the
// holder. A page whose "leaveRefused" property is true is not left.
// Returns the holder; its back button has the name `names.back`.
QWidget *pushPageOnto(QStackedWidget &stack, QWidget *page, const PushedPageNames &names, QWidget *home);

} // namespace quillon
