#include "page_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

QDialog *frame(QWidget *parent, const QString &name, const QString &title, const QString &text)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(420);
    auto *layout = new QVBoxLayout(dialog);
    auto *heading = new QLabel(title, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    heading->setWordWrap(true);
    layout->addWidget(heading);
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
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(row);
    return row;
}

} // namespace

QDialog *confirmDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                       const QString &confirm, const QString &cancel)
{
    QDialog *dialog = frame(parent, name, title, text);
    QHBoxLayout *row = buttonRow(dialog);
    auto *no = new QPushButton(cancel, dialog);
    no->setObjectName(QStringLiteral("dialogCancel"));
    no->setProperty("skin", QStringLiteral("text"));
    auto *yes = new QPushButton(confirm, dialog);
    yes->setObjectName(QStringLiteral("dialogConfirm"));
    yes->setDefault(true);
    row->addWidget(no);
    row->addWidget(yes);
    QObject::connect(no, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    return dialog;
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
