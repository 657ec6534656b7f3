#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quillon {

class BrowserServices;

// Binds the page to one connection, one resource and the connection's
// revision as the page was opened. Every command but "stop" is refused once
// the connection is gone or changed, needs the host's extended actions, and
// reads run under an owner lease of the driver's own task binding.
struct AdvancedDriver {
    using Invoke = std::function<QCoro::Task<Json>(QString command, Json args)>;

    QString resource;
    Invoke invoke;
    std::function<void()> ensureCurrent;

    static AdvancedDriver local(std::shared_ptr<BrowserServices> services, QString connectionId, QString resource,
                                qint64 revision);
};

// The texts the driver refuses with.
namespace advanced_text {
inline const QString changed = QStringLiteral("Подключение изменилось. Откройте его заново");
inline const QString incompatible = QStringLiteral("Нужно совместимое обновление браузерной службы");
inline const QString leaseGone = QStringLiteral("Поручение изменилось. Откройте сервис заново");
inline const QString unsupported = QStringLiteral("Действие не поддерживается");
} // namespace advanced_text

} // namespace quillon
