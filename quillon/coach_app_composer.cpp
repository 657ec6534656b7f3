/*
 * Connects the composer to the controller, sends new tasks and offers an interrupted task back
 * above the input field. The composer is given callbacks: one reads the controller's state, and
 * its send comes back into submit, which checks the conditions, makes a project if none is
 * selected and passes the text on. The build step has to run before refreshInterrupted, which puts
 * its card into the slot made there. Typed and returned tasks share one input document, so both go
 * through the same checks.
 */
#include "coach_app.h"

#include "async.h"
#include "desktop_composer.h"
#include "desktop_platform.h"
#include "errors.h"
#include "home_cards.h"
#include "interrupted_task_card.h"

#include <QFileInfo>
#include <QPointer>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quillon {

// Under the messages: the card of an interrupted task, then the composer.
void CoachHome::buildComposer(QVBoxLayout *column, QWidget *pane)
{
    DesktopComposerActions actions;
    BrennikController *c = &_controller;
    // Values are copied at each call, so a kept state goes stale. The plain controller pointer
    // means the controller must outlive these callbacks.
    actions.state = [c] {
        ComposerControllerState state;
        state.busy = c->busy();
        state.uncertain = c->uncertain();
        state.switchingProject = c->switchingProject();
        state.connected = c->connected();
        state.authenticated = c->authenticated();
        state.selectedId = c->selectedId();
        state.activeTurnId = c->activeTurnId();
        state.profileDirectory = c->profileDirectory();
        state.executionThread = c->executionThread();
        state.nativeChatConfigured = c->nativeChatConfigured();
        return state;
    };
    actions.chooseFile = []() -> QCoro::Task<std::optional<ChosenFile>> {
        const std::optional<QString> path = co_await DesktopPlatform::chooseFile();
        // A missing path and an empty one both count as no choice.
        if (!path || path->isEmpty())
            co_return std::nullopt;
        co_return ChosenFile{*path, QFileInfo(*path).fileName()};
    };
    // The send callback may be called once the screen is gone; it then answers false.
    QPointer<CoachHome> self(this);
    actions.submit = [self](bool fullAccess, std::vector<ChatAttachment> attachments) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        co_return co_await self->submit(fullAccess, std::move(attachments));
    };
    actions.followUp = [c](std::vector<ChatAttachment> attachments, QString commandId, QString text, QString thread,
                           QString turn) {
        return c->followUp(std::move(attachments), std::move(commandId), std::move(text), std::move(thread),
                           std::move(turn));
    };
    // Added before the composer so that the card sits above it.
    _interruptedSlot = new QVBoxLayout;
    column->addLayout(_interruptedSlot);
    _composer = new DesktopComposer(_input, std::move(actions), pane);
    column->addWidget(_composer);
}

QCoro::Task<bool> CoachHome::submit(bool fullAccess, std::vector<ChatAttachment> attachments)
{
    // This local copy of the flag outlives the screen, so it can be read after each wait before
    // any member is touched.
    const std::shared_ptr<bool> alive = _alive;
    BrennikController &c = _controller;
    // Every press either leaves or says in the composer why it cannot.
    if (_input->toPlainText().trimmed().isEmpty() && attachments.empty())
        throw UserError(DesktopComposer::kEmptyTask);
    if (c.busy())
        throw UserError(c.sendBlocker().value_or(QString()));
    if (!c.selectedId()) {
        co_await c.createProject(kFirstProjectName);
        if (!*alive)
            co_return false;
    }
    if (!taskSendReady(c.connected(), c.authenticated(), c.nativeChatConfigured()))
        throw UserError(kConnectToSend);
    // Taken after the possible wait for a new project, so edits made meanwhile are sent too.
    const QString text = _input->toPlainText();
    // A learning project's first message carries the example's task.
    std::optional<QString> taskContext;
    if (const BrennikProject *project = c.project(); project && project->messages.empty()) {
        if (const LearningExample *example = lesson(c))
            taskContext = example->prompt;
    }
    const bool started = co_await c.send(text, std::move(attachments), fullAccess, false, std::move(taskContext));
    if (!*alive)
        co_return false;
    if (!started) {
        // A refusal of this send takes precedence over the general error; with neither, the result
        // is a plain false and the text stays.
        if (const std::optional<QString> why = c.sendRefusal() ? c.sendRefusal() : c.error())
            throw UserError(*why);
        co_return false;
    }
    // If "sort" was sent and the field now reads "sort by date", the newer text is kept.
    if (_input->toPlainText() == text)
        _input->setPlainText(QString());
    co_return true;
}

void CoachHome::refreshInterrupted()
{
    const auto &task = _controller.interruptedTask();
    // A task of project A stays hidden while project B is selected or the controller is busy.
    const bool wanted = task && _controller.selectedId() == task->projectId && !_controller.busy();
    if (!wanted) {
        if (_interruptedCard) {
            _interruptedCard->hide();
            _interruptedCard->deleteLater();
        }
        return;
    }
    // Repeated refreshes keep the existing card, so its signals are connected once.
    if (_interruptedCard)
        return;
    _interruptedCard = new InterruptedTaskCard(this);
    _interruptedSlot->addWidget(_interruptedCard);
    connect(_interruptedCard, &InterruptedTaskCard::checkRequested, this, [this] {
        QPointer<CoachHome> self(this);
        runDetached(_controller.checkInterruptedTask(), [self](const QString &failure) {
            if (self)
                self->showSnack(failure);
        });
    });
    connect(_interruptedCard, &InterruptedTaskCard::resendRequested, this, [this] {
        // Read again on the press, as the task may have gone since the card was made.
        const auto &interrupted = _controller.interruptedTask();
        if (!interrupted)
            return;
        // Back into the composer only: the owner sends it, nothing goes by itself.
        if (!_input->toPlainText().trimmed().isEmpty() && _input->toPlainText() != interrupted->prompt) {
            showSnack(QStringLiteral("В поле уже есть текст. Очистите его, чтобы вернуть прерванное задание"));
            return;
        }
        // Reached only when the field is blank or already holds this very prompt.
        _input->setPlainText(interrupted->prompt);
        if (auto *field = findChild<QWidget *>(QStringLiteral("composer-input")))
            field->setFocus();
    });
    connect(_interruptedCard, &InterruptedTaskCard::dismissed, this, [this] { _controller.dismissInterruptedTask(); });
}

} // namespace quillon
