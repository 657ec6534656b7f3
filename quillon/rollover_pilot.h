#pragma once

#include <QString>

namespace quillon {

// Whether the pilot file of the profile allows rotation work on the selected
// chat. Only read, never written by the system; any read or parse failure
// answers false.
bool runtimeRolloverPilotEnabled(const QString &device, bool manualPreparationOnly, const QString &project,
                                 const QString &profileFolder, const QString &scope, const QString &thread);

} // namespace quillon
