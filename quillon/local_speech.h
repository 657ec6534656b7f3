#pragma once

#include <QObject>

#include <qcoro/qcorotask.h>

namespace quillon {

// The page's local speech output. The desktop speaks nothing, so this is
// the stop signal that keeps spoken output and recording apart: whatever
// would speak listens to changed() and falls silent when the generation moves.
class LocalSpeech : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    int generation() const { return _generation; }
    bool disposed() const { return _disposed; }

    QCoro::Task<> stop();
    void dispose();

Q_SIGNALS:
    void changed();

private:
    int _generation = 0;
    bool _disposed = false;
};

} // namespace quillon
