#pragma once

#include <QLatin1StringView>

namespace platform {

// The fixed platform names this build sends, reads and pins where the
// Windows build uses its own ("windows", "windows-amd64", "windows/x64").
inline constexpr QLatin1StringView kPlatformName{"linux"};
inline constexpr QLatin1StringView kPlatformArchitecture{"linux-amd64"};
inline constexpr QLatin1StringView kPlatformTarget{"linux/x64"};
inline constexpr QLatin1StringView kArchitectureName{"x64"};
// Program files carry no suffix here (".exe" on Windows).
inline constexpr QLatin1StringView kProgramSuffix{""};
inline constexpr char kPathListSeparator = ':';

} // namespace platform
