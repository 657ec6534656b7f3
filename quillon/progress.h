#pragma once

#include "json_types.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace quillon {

// The learner's progress through the practice course.
struct CourseProgress {
    Json raw = Json::object();
    bool loaded = false;
};

// Keeps the progress in one folder ("<data>/brennik").
class ProgressStore {
public:
    explicit ProgressStore(const QString &folder) : _folder(folder) {}
    const QString &folder() const { return _folder; }
    // Never fails on damaged files: a fresh progress then.
    QCoro::Task<CourseProgress> load();

private:
    QString _folder;
};

class ProgressController : public QObject {
    Q_OBJECT
public:
    ProgressController(CourseProgress progress, ProgressStore store, QObject *parent = nullptr);
    const CourseProgress &progress() const { return _progress; }
    const ProgressStore &store() const { return _store; }
    void dispose() { _disposed = true; }
    bool disposed() const { return _disposed; }

Q_SIGNALS:
    void changed();

private:
    CourseProgress _progress;
    ProgressStore _store;
    bool _disposed = false;
};

} // namespace quillon
