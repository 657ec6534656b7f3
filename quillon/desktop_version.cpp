/*
 * Joins the version and the decimal build number with a plus.
 */
#include "desktop_version.h"

namespace quillon {

QString desktopVersionText() { return kDesktopVersion + u'+' + QString::number(kDesktopBuild); }

} // namespace quillon
