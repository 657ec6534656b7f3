/*
 * Turns connection facts and the host's JSON view into two answers: whether a job may be sent, and
 * whether the chat list may switch. Both functions are chains of early returns, so the order of
 * the checks decides which reason is shown when several apply. They keep no state and read flags
 * from the view through jsonTrue, which makes a missing or wrongly typed flag count as false.
 */
#include "phone_readiness.h"

namespace quillon {

namespace {

PhoneReadiness value(const char *state, const char *title, const char *detail, bool canSend = false)
{
    return PhoneReadiness{QString::fromUtf8(state), QString::fromUtf8(title), QString::fromUtf8(detail), canSend};
}

} // namespace

bool jsonTrue(const Json &map, const char *key)
{
    // The order matters: indexing a const object by an absent key is undefined, so contains() has
    // to come first. A number 1 or a string "true" does not pass.
    return map.is_object() && map.contains(key) && map[key] == true;
}

PhoneReadiness phoneReadiness(bool uploading, bool selectionMatches, bool controlPending, bool sending,
                              bool hasRefreshProblem, bool trusted, const Json &view)
{
    if (!trusted)
        return value("approval", "Нужно подтверждение", "Устройство вошло в аккаунт, но ещё не подтверждено в сети.");
    if (hasRefreshProblem)
        return value("unknown", "Нет связи",
                     "Состояние Codex не подтверждено. Переподключаемся; результат текущей задачи неизвестен.");
    // A view that is not an object also ends here, which keeps the view.value() call further down
    // from throwing.
    if (!jsonTrue(view, "online"))
        return value("offline", "ПК не в сети", "Компьютер недоступен. Отправка поручений пока невозможна.");
    if (controlPending || !selectionMatches)
        return value("selection", "Выберите чат", "Выберите рабочий разговор на подключённом устройстве.");
    if (!jsonTrue(view, "codex_connected"))
        return value("disconnected", "Codex отключён",
                     "Компьютер доступен, но Codex не подключён или не выполнен вход в AI.");
    // Tested before "busy", so a host that is working but has an open request shows "waiting". A
    // missing or non-array value counts as no requests.
    const Json requests = view.value("requests", Json::array());
    if (requests.is_array() && !requests.empty())
        return value("waiting", "Нужен ответ", "Codex ждёт вашего ответа или разрешения.");
    if (jsonTrue(view, "busy"))
        return value("working", "Codex работает", "Codex выполняет задачу. Новое поручение пока отправлять нельзя.");
    if (sending || uploading)
        return value("sending", "Отправляем", "Подготавливаем файлы или отправляем поручение.");
    // The single result with canSend set; the others rely on the default false of value().
    return value("ready", "Codex готов",
                 "Компьютер и Codex доступны. Можно отправить поручение; права проверяются при отправке.", true);
}

std::optional<QString> phoneSwitchingBlocked(const PhoneSwitchFacts &facts, const Json &view)
{
    if (!facts.hostChosen)
        return QStringLiteral("Компьютер не выбран: чаты появятся, когда в сети будет подключённый компьютер.");
    if (!jsonTrue(view, "online"))
        return QStringLiteral("Компьютер не в сети: чаты можно будет открыть, когда он подключится.");
    if (facts.sending)
        return QStringLiteral("Переключение станет доступно, когда поручение будет отправлено.");
    if (facts.uploading)
        return QStringLiteral("Переключение станет доступно, когда файл загрузится.");
    if (facts.controlPending)
        return QStringLiteral("Переключение станет доступно, когда компьютер откроет выбранную папку.");
    if (jsonTrue(view, "busy"))
        return QStringLiteral("Переключение станет доступно после завершения задачи или подключения.");
    // The flag must be present and true; a view that lacks it blocks switching even when the host
    // is online and idle.
    if (!jsonTrue(view, "project_selection"))
        return QStringLiteral("Этот компьютер не переключает папки по команде пульта: обновите на нём Зельвору.");
    return std::nullopt;
}

} // namespace quillon
