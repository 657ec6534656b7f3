/*
 * Builds the dialogs of the home screen: a text viewer, the model settings, the provider limits
 * and the reply to a chat's questions. Each one is shown with open(), which returns at once, so
 * results arrive later through signals, callbacks or detached tasks. The dialogs delete themselves
 * on closing, and the returned pointer is good only until then. Work that may finish later
 * therefore holds a QPointer to the dialog or the home screen and checks it before use.
 */
#include "coach_app.h"

#include "appearance_theme.h"
#include "async.h"
#include "model_controls.h"
#include "question_reply_form.h"
#include "question_sets.h"
#include "result_panel.h"
#include "usage_quota.h"

#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

// A dialog of the home screen that goes once it is closed.
QDialog *homeDialog(QWidget *parent, const QString &name, const QString &title)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // A dialog is a window of its own, and a window takes no font or palette set on its parent
    // widget unless this is on.
    dialog->setAttribute(Qt::WA_WindowPropagation);
    dialog->setWindowTitle(title);
    return dialog;
}

void addHeading(QVBoxLayout *layout, const QString &text, QWidget *dialog)
{
    auto *heading = new QLabel(text, dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
}

} // namespace

QDialog *CoachHome::details(const QString &title, const QString &text)
{
    QDialog *dialog = homeDialog(this, QStringLiteral("detailsDialog"), title);
    dialog->resize(640, 420);
    auto *layout = new QVBoxLayout(dialog);
    addHeading(layout, title, dialog);
    auto *body = new QPlainTextEdit(text, dialog);
    body->setObjectName(QStringLiteral("detailsText"));
    body->setReadOnly(true);
    layout->addWidget(body, 1);
    auto *ok = new QPushButton(QStringLiteral("Понятно"), dialog);
    ok->setObjectName(QStringLiteral("detailsClose"));
    layout->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    return dialog;
}

// The controls are filled from the controller at opening and again on each change it signals, so
// an open sheet follows a model list or busy state that changes under it. They are enabled only
// while connected and not busy.
QDialog *CoachHome::chatModelSettings()
{
    QDialog *sheet = homeDialog(this, QStringLiteral("modelSettingsSheet"), QStringLiteral("Модель"));
    auto *layout = new QVBoxLayout(sheet);
    auto *scroll = new QScrollArea(sheet);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    BrennikController *c = &_controller;
    QPointer<CoachHome> self(this);
    auto *controls = new ModelControls(
        c->pickerModels(), c->shownModel(), c->shownEffort(), c->connected() && !c->busy(),
        [self, c](const QString &model, const std::optional<QString> &effort) {
            if (!self)
                return;
            // Model and effort are captured by value: the references end with this callback, while
            // the detached task may still be running.
            runDetached(self->guard([c, model, effort]() { return c->setModelPreferences(model, effort); }));
        },
        scroll);
    scroll->setWidget(controls);
    layout->addWidget(scroll);
    fitDialogToTitle(sheet);
    // As tall as its controls, at most the window's height.
    QPointer<QWidget> frame(window());
    // Height follows width, since wrapped controls grow taller as the sheet narrows. With a width
    // of 480, margins of 12 and no frame, the controls get 456; if they need 700 there, 724 is
    // wanted. A window 600 high cuts that to 600 and the scroll area takes up the rest. The
    // sheet's own minimum height wins over both.
    const auto fit = [sheet, scroll, controls, frame] {
        const QMargins margins = sheet->layout()->contentsMargins();
        const int inner = sheet->width() - margins.left() - margins.right() - 2 * scroll->frameWidth();
        const int content = controls->hasHeightForWidth() ? controls->heightForWidth(inner) : controls->sizeHint().height();
        const int wanted = content + margins.top() + margins.bottom() + 2 * scroll->frameWidth();
        // With the window gone there is nothing to measure against, so the wanted height stands.
        const int tallest = frame ? frame->height() : wanted;
        sheet->resize(sheet->width(), std::max(std::min(wanted, tallest), sheet->minimumSizeHint().height()));
    };
    // The controls are the context object: the connection ends with them, and they go with the
    // sheet whose raw pointers `fit` holds.
    connect(c, &BrennikController::changed, controls, [c, controls, fit] {
        controls->setState(c->pickerModels(), c->shownModel(), c->shownEffort(), c->connected() && !c->busy());
        fit();
    });
    // The width is set before the first fit, which reads it to work out the height.
    sheet->resize(std::max(sheet->minimumWidth(), width() / 2), sheet->height());
    fit();
    sheet->open();
    return sheet;
}

// The summary is read once, at opening. A finished refresh closes the dialog instead of rewriting
// the label, so the new figures show at the next opening.
QDialog *CoachHome::openLimits()
{
    const QString title = QStringLiteral("Лимиты провайдера");
    QDialog *dialog = homeDialog(this, QStringLiteral("limitsDialog"), title);
    auto *layout = new QVBoxLayout(dialog);
    addHeading(layout, title, dialog);
    auto *summary = new QLabel(quotaSummary(_controller.quota()), dialog);
    summary->setObjectName(QStringLiteral("limitsSummary"));
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    summary->setWordWrap(true);
    layout->addWidget(summary);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *update = new QPushButton(QStringLiteral("Обновить"), dialog);
    update->setObjectName(QStringLiteral("limitsRefresh"));
    auto *close = new QPushButton(QStringLiteral("Закрыть"), dialog);
    close->setObjectName(QStringLiteral("limitsClose"));
    close->setProperty("skin", QStringLiteral("text"));
    buttons->addWidget(update);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    fitDialogToTitle(dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    BrennikController *c = &_controller;
    QPointer<QDialog> open(dialog);
    connect(update, &QPushButton::clicked, dialog, [c, open] {
        // The coroutine gets its values as parameters, which are copied into its frame; captures
        // would die with this temporary lambda at the first suspension. The dialog may be closed
        // during the wait, hence the check after it.
        runDetached([](BrennikController *c, QPointer<QDialog> open) -> QCoro::Task<> {
            co_await c->refreshQuota();
            if (open)
                open->accept();
        }(c, open));
    });
    dialog->open();
    return dialog;
}

QDialog *CoachHome::openProjectInfo() { return openProjectInfoSheet(*this); }

QDialog *CoachHome::answerQuestions(const Json &questions)
{
    // One normalized copy serves both the form and the later clarification text, so the answers
    // are matched to the very questions that were shown.
    const Json shown = normalizedAsyncQuestions(questions);
    QPointer<CoachHome> self(this);
    auto *dialog = new QuestionReplyDialog(
        shown,
        [self, shown](Json answers) -> QCoro::Task<> {
            if (!self)
                co_return;
            Json payload = Json::object();
            payload["answers"] = Json::object();
            // Each answer is wrapped in a list under its question's key: {"q1": "Yes"} becomes
            // {"answers": {"q1": {"answers": ["Yes"]}}}.
            for (auto it = answers.begin(); it != answers.end(); ++it)
                payload["answers"][it.key()] = Json{{"answers", Json::array({it.value()})}};
            const QString clarification = clarificationText(shown, payload);
            const QString current = self->_input->toPlainText();
            // Nothing is sent here: the text goes into the composer for the user to send. A draft
            // of only spaces is replaced; any other is kept as typed, with a blank line before the
            // addition.
            self->_input->setPlainText(current.trimmed().isEmpty() ? clarification
                                                                   : current + QStringLiteral("\n\n") + clarification);
            co_return;
        },
        kAnswerPrepared, QStringLiteral("Подготовить ответ"), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAttribute(Qt::WA_WindowPropagation);
    connect(dialog->form(), &QuestionReplyForm::delivered, this, [this](const QString &text) { showSnack(text); });
    dialog->open();
    return dialog;
}

} // namespace quillon
