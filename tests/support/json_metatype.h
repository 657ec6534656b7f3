#pragma once

// Json in QTest data tables and signal spies, declared once for every file of
// a test program.

#include "json_types.h"

#include <QMetaType>

Q_DECLARE_METATYPE(quillon::Json)
