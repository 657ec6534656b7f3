// The task that the last close of the program cut off, as its chat shows it.
#include "workspace.h"

#include "errors.h"

#include <QPointer>

namespace quillon {

void BrennikController::noteInterruptedTask(const QString &threadId, const std::optional<QString> &turnId)
{
    const BrennikProject *selected = project();
    if (!selected || selected->threadId != threadId)
        return;
    InterruptedTask task{selected->id, threadId, turnId, QString()};
    for (auto it = selected->messages.rbegin(); it != selected->messages.rend(); ++it) {
        if (it->is_object() && it->value("role", Json()) == Json("user") && it->value("text", Json()).is_string()) {
            task.prompt = QString::fromStdString((*it)["text"].get<std::string>());
            break;
        }
    }
    _interrupted = std::move(task);
}

void BrennikController::dismissInterruptedTask()
{
    if (!_interrupted)
        return;
    _interrupted.reset();
    notifyListeners();
}

QCoro::Task<> BrennikController::checkInterruptedTask()
{
    if (!_interrupted)
        co_return;
    if (!_connected || !_authenticated)
        throw UserError(QStringLiteral("Подключите Codex, чтобы проверить прерванное задание"));
    const BrennikProject *selected = project();
    if (!selected || selected->id != _interrupted->projectId)
        throw UserError(QStringLiteral("Откройте чат прерванного задания"));
    if (_busy || _connecting || _switchingProject)
        throw UserError(QStringLiteral("Дождитесь окончания текущей работы Codex"));
    QPointer<BrennikController> self(this);
    const bool running = co_await _ensureThread();
    if (!self)
        co_return;
    if (running)
        _phase = QStringLiteral("Codex продолжает предыдущую задачу");
    else if (!journalPending())
        _phase = QStringLiteral("Проверено: история чата прочитана заново");
    notifyListeners();
}

} // namespace quillon
