#pragma once

#include "json_types.h"

#include <qcoro/qcorotask.h>

namespace quillon {

// Reads this computer's wake and power capabilities. This installation has
// no reader for them yet: an inspection fails with a clear text.
class NativeWakeInspector {
public:
    QCoro::Task<Json> inspect() const;
};

} // namespace quillon
