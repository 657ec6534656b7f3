#pragma once

#include "json_types.h"

#include <QTest>

// Json has no test printer of its own: compared through its text.
#ifndef JSON_COMPARE
#define JSON_COMPARE(actual, expected)                                                                              \
    QCOMPARE(QString::fromStdString(::quillon::Json(actual).dump()), QString::fromStdString(::quillon::Json(expected).dump()))
#endif
