#include "kestrune.h"

#include "platform/elevation.h"

namespace launchers {

int runKestrune(platform::ElevationSystem &system)
{
    bool sameUser = false;
    if (system.elevated()) {
        const std::optional<platform::UserId> asking = system.invokingUser();
        const std::optional<platform::UserId> desktop = system.desktopUser();
        sameUser = asking && desktop && *asking == *desktop;
    }
    if (!sameUser) {
        system.messageBox(kFullAccessCaption, kFullAccessText);
        return 5;
    }
    const std::optional<QString> own = system.ownPath();
    if (!own || own->isEmpty() || own->size() > 32'767)
        return 2;
    const qsizetype slash = own->lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return 2;
    const QString folder = own->left(slash).isEmpty() ? QStringLiteral("/") : own->left(slash);
    const QString target = own->left(slash) + QStringLiteral("/zelvora_network");
    if (!system.exists(target))
        return 2;
    if (!system.start(target, {}, folder)) {
        system.messageBox(kStartCaption, kStartText);
        return 3;
    }
    return 0;
}

} // namespace launchers
