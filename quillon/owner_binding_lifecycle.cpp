/*
 * Supplies the shared clock and the owner-visible failure text for the binding lifecycle. The
 * clock yields elapsed milliseconds, used for measuring the retry hold and not as a time of day.
 * Failure texts pass through an exact list, so an error with an unlisted text is replaced by one
 * general sentence before it can be shown.
 */
#include "owner_binding_lifecycle.h"

#include "errors.h"

#include <QElapsedTimer>
#include <QStringList>

namespace quillon {

const QString OwnerBindingLifecycleBase::kFallback = QStringLiteral("Не удалось подготовить локальный модуль памяти.");
const QString OwnerBindingLifecycleBase::kCloseFailed =
    QStringLiteral("Закрытие прежнего модуля не подтверждено. Память требует проверки.");

qint64 ownerBindingStopwatch()
{
    // The lambda runs once, at the first call, so that first reading is about 0 and later calls
    // share the same start.
    static QElapsedTimer stopwatch = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return stopwatch.elapsed();
}

QString OwnerBindingLifecycleBase::safeFailure(std::exception_ptr error)
{
    static const QStringList shown{
        QStringLiteral("Нет прежней защищённой привязки"),
        QStringLiteral("Каталог памяти требует закрытых прав доступа"),
        QStringLiteral("Не подтверждён каталог локальной памяти"),
        QStringLiteral("Незавершённая подготовка памяти требует проверки"),
        QStringLiteral("Подготовка защищённого профиля отклонена"),
        QStringLiteral("Защищённый профиль ещё не подготовлен"),
        QStringLiteral("Не подтверждено открытие защищённого профиля"),
        QStringLiteral("Не подтверждена локальная привязка устройства"),
        QStringLiteral("Нет результата"),
        QStringLiteral("Нет поддержки восстановления привязки памяти"),
        QStringLiteral("Нет поддержки привязки аккаунта"),
        QStringLiteral("Не подтверждён локальный компонент"),
        QStringLiteral("Источник памяти требует проверки"),
        QStringLiteral("Сохранённое подключение не совпало"),
        QStringLiteral("Сохранённая подпись владельца не подтверждена"),
        QStringLiteral("Сохранённое разрешение истекло или изменилось"),
        QStringLiteral("Нужен существующий профиль устройства"),
        QStringLiteral("Исходный профиль требует проверки"),
        QStringLiteral("Защищённое хранилище недоступно"),
        QStringLiteral("Исходный ключ устройства недоступен"),
        QStringLiteral("Локальный модуль недоступен"),
        QStringLiteral("Нет компонента для этой платформы"),
        QStringLiteral("Обновите локальный модуль памяти"),
    };
    // std::rethrow_exception must not be given a null pointer, so an absent error gets the
    // fallback here.
    if (!error)
        return kFallback;
    try {
        std::rethrow_exception(error);
    } catch (const FormatError &e) {
        // The whole text must match: a listed sentence with a detail added to it still gives the
        // fallback.
        return shown.contains(e.text()) ? e.text() : kFallback;
    } catch (...) {
    }
    return kFallback;
}

} // namespace quillon
