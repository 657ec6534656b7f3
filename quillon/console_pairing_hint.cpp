#include "console_pairing_hint.h"

namespace quillon {

QString consolePairingWhere()
{
    return QStringLiteral("Вставьте ссылку подключения с основного устройства: «Моя сеть» → «Защищённое подключение "
                          "пульта» → «Вставить ссылку».");
}

QString studioPairingWhere()
{
    return QStringLiteral("Пульт подключается один раз по ссылке подключения с основного устройства сети: основное "
                          "устройство показывает её QR-кодом или текстом, эта программа её не создаёт. На пульте "
                          "вставьте её в «Моя сеть» → «Защищённое подключение пульта» → «Вставить ссылку».");
}

bool isConsoleNotPaired(const QString &problem) { return problem.contains(QStringView(kConsoleNotPaired)); }

} // namespace quillon
