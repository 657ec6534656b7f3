#pragma once

#include <QDialog>
#include <QString>

namespace quillon {

// A confirmation shown without blocking the loop: the title, the text and
// two buttons, "dialogCancel" and "dialogConfirm". Accepted on confirm;
// deletes itself when closed.
QDialog *confirmDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                       const QString &confirm, const QString &cancel = QStringLiteral("Отмена"));

// A notice with one closing button "dialogConfirm".
QDialog *noticeDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                      const QString &close = QStringLiteral("Понятно"));

} // namespace quillon
