#include "remote_wake_native.h"

#include "errors.h"

namespace quillon {

QCoro::Task<Json> NativeWakeInspector::inspect() const
{
    const QString text = QStringLiteral("Проверка удалённого запуска на этом устройстве не настроена");
    throw FormatError(text, text);
    co_return Json::object();
}

} // namespace quillon
