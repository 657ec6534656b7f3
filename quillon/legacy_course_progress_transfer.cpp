/*
 * Moves the course progress out of and into the application as JSON text, through two dialogs
 * opened from the shell. Export shows a read-only snapshot that can be copied; import hands the
 * pasted text to the controller and, once it is accepted, resets the shell's selection and redraws
 * it. Both methods return right after show(), without waiting for the user, so the button handlers
 * do their work later and capture what they need.
 */
#include "legacy_course.h"
#include "legacy_course_parts.h"

#include "appearance_theme.h"
#include "design.h"
#include "skin_style.h"
#include "errors.h"
#include "exercises/exercises.h"
#include "home_icons.h"
#include "progress.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quillon {

using legacy_course_parts::css;
using legacy_course_parts::fitLines;
using legacy_course_parts::limitLength;
using legacy_course_parts::courseDialog;

// The text is produced once, when the dialog opens. Progress made while it stays open does not
// appear in it, and the copy button puts this same string on the clipboard, so what is shown and
// what is copied agree.
QDialog *BrennikShell::exportProgress()
{
    const QString text = QString::fromStdString(_controller.progress().toJson().dump(2));
    QDialog *dialog = courseDialog(this, QStringLiteral("courseExportDialog"), QStringLiteral("Перенос прогресса"), 620);
    // Closing the dialog destroys it with its children, the timer included, so a caller must not
    // keep the returned pointer past that moment without guarding it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(courseLabel(QStringLiteral("Скопируйте JSON в файл и сохраните его вне приложения. Он содержит "
                                                 "ваши заметки и отметки практики."),
                                  dialog));
    auto *json = new QPlainTextEdit(text, dialog);
    json->setObjectName(QStringLiteral("courseExportJson"));
    json->setReadOnly(true);
    json->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(json, 1);
    QLabel *copied = courseLabel(QStringLiteral("JSON скопирован"), dialog, QStringLiteral("courseExportCopied"));
    copied->hide();
    column->addWidget(copied);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), dialog);
    close->setObjectName(QStringLiteral("courseExportClose"));
    close->setProperty("skin", QStringLiteral("text"));
    auto *copy = new QPushButton(QStringLiteral("Скопировать JSON"), dialog);
    copy->setObjectName(QStringLiteral("courseExportCopy"));
    buttons->addWidget(close);
    buttons->addWidget(copy);
    column->addLayout(buttons);
    // A child of the dialog, so it cannot fire at a deleted label. Starting a running timer
    // restarts it: a second copy keeps the confirmation visible for the full interval counted from
    // the last click.
    auto *hide = new QTimer(dialog);
    hide->setSingleShot(true);
    hide->setInterval(kCopiedMillis);
    connect(hide, &QTimer::timeout, copied, &QLabel::hide);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    connect(copy, &QPushButton::clicked, dialog, [text, copied, hide] {
        QGuiApplication::clipboard()->setText(text);
        copied->show();
        hide->start();
    });
    dialog->resize(620, 520);
    dialog->show();
    return dialog;
}

// Nothing is replaced until the apply button is pressed, and cancelling leaves the progress as it
// was. The dialog is returned while still open, so its return says nothing about whether an import
// took place.
QDialog *BrennikShell::importProgress()
{
    QDialog *dialog = courseDialog(this, QStringLiteral("courseImportDialog"), QStringLiteral("Восстановить прогресс"), 620);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(courseLabel(QStringLiteral("Вставьте экспортированный JSON. После проверки он заменит текущие "
                                                 "отметки и заметки. Повреждённый файл не изменит прогресс."),
                                  dialog));
    column->addWidget(courseLabel(QStringLiteral("JSON прогресса"), dialog, {}, 1.0, true));
    auto *field = new QPlainTextEdit(dialog);
    field->setObjectName(QStringLiteral("courseImportText"));
    fitLines(field, 5, 12);
    // Runs on each change of the text, pasting included, so the limit is applied before the apply
    // button reads the field.
    connect(field, &QPlainTextEdit::textChanged, field, [field] { limitLength(field, kMaxImportLength); });
    column->addWidget(field);
    QLabel *error = courseLabel(QString(), dialog, QStringLiteral("courseImportError"));
    followAppearance(error, [error] {
        setForeground(error, courseColor(error, defaultLook::orangeAccent));
    });
    column->addWidget(error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"), dialog);
    cancel->setObjectName(QStringLiteral("courseImportCancel"));
    cancel->setProperty("skin", QStringLiteral("text"));
    auto *apply = new QPushButton(QStringLiteral("Заменить прогресс"), dialog);
    apply->setObjectName(QStringLiteral("courseImportApply"));
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Lets the handler notice that the shell has gone and stop before touching its members.
    QPointer<BrennikShell> self(this);
    connect(apply, &QPushButton::clicked, dialog, [self, dialog, field, error] {
        if (!self)
            return;
        // A refusal arrives as UserError. The dialog then stays open with the pasted text intact
        // so it can be corrected, and the return skips the shell reset below. The next refusal
        // overwrites this message.
        try {
            self->_controller.importProgress(field->toPlainText());
        } catch (const UserError &refused) {
            error->setText(refused.text());
            return;
        }
        // The old selection and generation belong to the progress that was just replaced. Both are
        // changed before showBody() and refresh(), so the redraw already works with the new
        // values.
        self->_selected = -1;
        ++self->_generation;
        self->showBody();
        self->refresh();
        // Accepting comes last, as it emits finished, which starts the delayed deletion of the
        // dialog.
        dialog->accept();
    });
    // The field with its text goes a moment after the dialog has closed.
    connect(dialog, &QDialog::finished, dialog, [dialog] { QTimer::singleShot(kReleaseMillis, dialog, &QObject::deleteLater); });
    // The width is fixed first and the height follows from the content, since the dialog has no
    // stretching field as the export dialog does.
    dialog->resize(620, dialog->sizeHint().height());
    dialog->show();
    return dialog;
}

} // namespace quillon
