#pragma once

#include <QLatin1StringView>
#include <QString>

namespace quillon {

// The version and build of this client, as the update service compares them.
inline constexpr QLatin1StringView kDesktopVersion{"0.28.9"};
inline constexpr qint64 kDesktopBuild = 320;

// "0.28.9+320"
QString desktopVersionText();

} // namespace quillon
