#pragma once

#include <QObject>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>

namespace quillon {

// One run of an operation that several callers may wait for together.
class SharedFlight : public QObject {
    Q_OBJECT
public:
    bool done() const { return _done; }
    // Runs the work; its outcome is kept for every waiter.
    static std::shared_ptr<SharedFlight> launch(QCoro::Task<> work);
    // Completes when the run has ended, with its failure.
    static QCoro::Task<> wait(std::shared_ptr<SharedFlight> flight);

Q_SIGNALS:
    void finished();

private:
    static QCoro::Task<> fly(std::shared_ptr<SharedFlight> flight, QCoro::Task<> work);
    bool _done = false;
    std::exception_ptr _failure;
};

} // namespace quillon
