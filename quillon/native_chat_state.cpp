/*
 * Maps a task-chat state record to the flags and the Russian status lines shown to the user.
 * Defaults are chosen from phase and outcome first, and stop information then overrides them, so
 * the order of the assignments decides which text wins.
 */
#include "native_chat_state.h"

namespace quillon {

namespace {

// A missing key or a value of another type reads as an empty string, so comparisons fail quietly
// and nothing throws.
QString textAt(const Json &state, const char *key)
{
    const auto found = state.find(key);
    return found != state.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

bool isTrue(const Json &state, const char *key)
{
    const auto found = state.find(key);
    return found != state.end() && found->is_boolean() && found->get<bool>();
}

} // namespace

NativeChatView nativeChatView(const Json &state)
{
    const QString phase = textAt(state, "phase");
    const QString outcome = textAt(state, "state");
    const QString code = textAt(state, "code");
    const bool terminal = phase == QLatin1String("terminal");
    // The owner stopped the task's text: an interruption, not a failure.
    const bool stopped = terminal && code == QLatin1String("task_text_stopped");
    const bool pending = isTrue(state, "pending");

    NativeChatView view;
    if (terminal)
        view.outcome = stopped ? QStringLiteral("interrupted") : outcome;
    view.busy = phase == QLatin1String("starting");
    view.uncertain = phase == QLatin1String("recovery_required");

    if (view.busy)
        view.phase = QStringLiteral("Помощник работает");
    else if (view.uncertain)
        view.phase = QStringLiteral("Восстанавливаем состояние задачи");
    else if (outcome == QLatin1String("completed"))
        view.phase = QStringLiteral("Помощник завершил задачу");
    else
        view.phase = QStringLiteral("Задача завершилась с ошибкой");
    // Replaces the working or recovery text only while the request is still pending.
    if (isTrue(state, "stop_requested") && pending)
        view.phase = QStringLiteral("Останавливаем задачу…");
    if (stopped)
        view.phase = QStringLiteral("Задача остановлена");

    if (view.uncertain)
        view.error = QStringLiteral("Результат ещё не подтверждён. Повторная отправка заблокирована");
    else if (outcome == QLatin1String("failed"))
        view.error = QStringLiteral("Не удалось выполнить задачу: ") + code;
    // A stopped task may also carry the state "failed", which has just set an error. Clearing it
    // leaves outcome "interrupted", the stopped phase line and no failure text.
    if (stopped)
        view.error.reset();
    const QString stopError = textAt(state, "stop_error");
    if (!stopError.isEmpty() && pending)
        view.error = QStringLiteral("Остановка ещё не подтверждена: ") + stopError;
    return view;
}

} // namespace quillon
