#pragma once

#include <QString>

namespace platform {
class ElevationSystem;
}

namespace launchers {

inline const QString kFullAccessCaption = QStringLiteral("Пелликор — полный доступ");
inline const QString kFullAccessText = QStringLiteral(
    "Полное управление требует подтверждения polkit того же пользователя Linux. Вход под другим администратором не "
    "используется. Выберите стандартную установку для обычной учётной записи.");
inline const QString kStartCaption = QStringLiteral("Пелликор");
inline const QString kStartText = QStringLiteral("Не удалось запустить клиент. Установка и пользовательские данные сохранены.");

// Starts zelvora_network from the starter's own folder with the starter's
// full rights, once they came from the user of the graphical session; the
// starter's own arguments are not passed on. Returns the exit code: 0
// started, 2 no own path or no program, 3 the start failed, 5 not elevated
// by the session's user.
int runKestrune(platform::ElevationSystem &system);

} // namespace launchers
