#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace quillon {

// A dialog named and titled, with the title again as its bold heading at the
// top of `column`, the dialog's own layout.
QDialog *titledDialog(QWidget *parent, const QString &name, const QString &title, int minimumWidth,
                      QVBoxLayout **column);

// A confirmation shown without blocking the loop: the title, the text and
// two buttons, "dialogCancel" and "dialogConfirm". Accepted on confirm;
// deletes itself when closed.
QDialog *confirmDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                       const QString &confirm, const QString &cancel = QStringLiteral("Отмена"));

// A closing row added to the dialog's column: a stretch and a plain
// "dialogCancel" that rejects; the caller adds its own buttons after it.
QHBoxLayout *cancelRow(QDialog *dialog, const QString &cancel = QStringLiteral("Отмена"));

// The closing row of a form dialog, added to the dialog's column: a text
// button "dialogCancel" that rejects and the button "dialogConfirm", which is
// given back for the caller to connect.
QPushButton *dialogButtons(QDialog *dialog, const QString &confirm, const QString &cancel = QStringLiteral("Отмена"));

// Asks the owner in a message box without blocking the loop; true only when
// the confirming button was pressed.
QCoro::Task<bool> askOwner(QPointer<QWidget> parent, QString title, QString text, QString confirm,
                           QString back = QStringLiteral("Назад"));

// A notice with one closing button "dialogConfirm".
QDialog *noticeDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                      const QString &close = QStringLiteral("Понятно"));

} // namespace quillon
