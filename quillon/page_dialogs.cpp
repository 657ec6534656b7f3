/*
 * Builds dialogs from shared pieces: a titled column first, then a text, then a row of buttons
 * after a stretch. The ready-made notice and confirmation are shown with open(), so their callers
 * go on running and learn the outcome from the dialog's signals. askOwner instead suspends its
 * coroutine until a message box finishes and gives the answer as a bool.
 */
#include "page_dialogs.h"

#include "async.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

QDialog *frame(QWidget *parent, const QString &name, const QString &title, const QString &text)
{
    QVBoxLayout *layout = nullptr;
    QDialog *dialog = titledDialog(parent, name, title, 420, &layout);
    // Closing deletes the dialog, so a caller that keeps the pointer from confirmDialog or
    // noticeDialog needs a QPointer or must drop it by then.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *body = new QLabel(text, dialog);
    body->setObjectName(QStringLiteral("dialogText"));
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(body);
    return dialog;
}

QHBoxLayout *buttonRow(QDialog *dialog)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    // The cast holds because titledDialog installs a QVBoxLayout as the dialog's layout; a dialog
    // with another kind of layout, or none, must not be passed in here or through cancelRow and
    // dialogButtons.
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(row);
    return row;
}

QPushButton *cancelButton(QDialog *dialog, QHBoxLayout *row, const QString &cancel)
{
    auto *no = new QPushButton(cancel, dialog);
    no->setObjectName(QStringLiteral("dialogCancel"));
    QObject::connect(no, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(no);
    return no;
}

} // namespace

QDialog *titledDialog(QWidget *parent, const QString &name, const QString &title, int minimumWidth,
                      QVBoxLayout **column)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(minimumWidth);
    auto *layout = new QVBoxLayout(dialog);
    auto *heading = new QLabel(title, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    *column = layout;
    return dialog;
}

QHBoxLayout *cancelRow(QDialog *dialog, const QString &cancel)
{
    QHBoxLayout *row = buttonRow(dialog);
    cancelButton(dialog, row, cancel);
    return row;
}

QPushButton *dialogButtons(QDialog *dialog, const QString &confirm, const QString &cancel)
{
    QHBoxLayout *row = buttonRow(dialog);
    cancelButton(dialog, row, cancel)->setProperty("skin", QStringLiteral("text"));
    // Only the name and text are set here; until the caller connects it, a click on this button
    // leaves the dialog open.
    auto *yes = new QPushButton(confirm, dialog);
    yes->setObjectName(QStringLiteral("dialogConfirm"));
    row->addWidget(yes);
    return yes;
}

QDialog *confirmDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                       const QString &confirm, const QString &cancel)
{
    QDialog *dialog = frame(parent, name, title, text);
    QPushButton *yes = dialogButtons(dialog, confirm, cancel);
    yes->setDefault(true);
    QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    return dialog;
}

QCoro::Task<bool> askOwner(QPointer<QWidget> parent, QString title, QString text, QString confirm, QString back)
{
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setWindowTitle(title);
    box->setText(text);
    box->addButton(back, QMessageBox::RejectRole);
    QPushButton *yes = box->addButton(confirm, QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Lives in the coroutine frame, and the lambda writes it through a reference while the
    // function is suspended. It stays false unless the clicked button is yes, so the back button
    // and Escape both answer no.
    bool confirmed = false;
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [&confirmed, yes](QAbstractButton *clicked) { confirmed = clicked == yes; });
    box->open();
    // The wait is set up before control goes back to the event loop, where the click that ends the
    // box is handled.
    SignalWait finished(box.data(), &QMessageBox::finished);
    co_await finished;
    co_return confirmed;
}

QDialog *noticeDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                      const QString &close)
{
    QDialog *dialog = frame(parent, name, title, text);
    auto *ok = new QPushButton(close, dialog);
    ok->setObjectName(QStringLiteral("dialogConfirm"));
    buttonRow(dialog)->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    return dialog;
}

} // namespace quillon
