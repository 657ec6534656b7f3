#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace quillon {

class Clock;
class DeviceVault;

// Checks a target's signed wake permission, fetched for `target`, and gives
// a copy of the permission itself ("result"). `targetPublicKey` is the
// target's power peer key; the vault only checks the signature. A disabled
// permission passes: callers decide what it means.
QCoro::Task<Json> verifyWakePermission(Json signedPermission, const DeviceVault &vault, QString targetPublicKey,
                                       QString network, QString target, const Clock &clock);

} // namespace quillon
