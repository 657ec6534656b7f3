#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <vector>

namespace quillon {

// The offline practice course: its version, lessons and the raw asset.
struct Course {
    QString version;
    std::vector<Json> lessons;
    Json raw = Json::object();
    bool loaded = false;

    static QCoro::Task<Course> load();
};

} // namespace quillon
