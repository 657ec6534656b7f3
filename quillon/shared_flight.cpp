#include "shared_flight.h"

#include "async.h"

namespace quillon {

QCoro::Task<> SharedFlight::fly(std::shared_ptr<SharedFlight> flight, QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (...) {
        flight->_failure = std::current_exception();
    }
    flight->_done = true;
    Q_EMIT flight->finished();
}

std::shared_ptr<SharedFlight> SharedFlight::launch(QCoro::Task<> work)
{
    auto flight = std::make_shared<SharedFlight>();
    // fly never fails: the outcome stays with the flight.
    runDetached(fly(flight, std::move(work)));
    return flight;
}

QCoro::Task<> SharedFlight::wait(std::shared_ptr<SharedFlight> flight)
{
    if (!flight->_done) {
        const SignalWait ended(flight.get(), &SharedFlight::finished);
        if (!flight->_done)
            co_await ended;
    }
    if (flight->_failure)
        std::rethrow_exception(flight->_failure);
}

} // namespace quillon
