/*
 * Keeps a queue of coroutine turns per key, where each turn links to the one before it and wakes
 * its waiters when it ends.
 */
#include "service_connections/record_turns.h"

#include <QCoreApplication>

#include <utility>

namespace quillon {

namespace {

// Resumes on the event loop, never inside the code that ended the turn.
void resumeOnLoop(std::coroutine_handle<> handle)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
    else
        handle.resume();
}

} // namespace

// The exchange makes this turn the last of its key and yields the former last, null for a free
// key.
RecordTurns::Turn::Turn(RecordTurns &turns, QString key)
    : _turns(turns), _key(std::move(key)), _link(std::make_shared<Link>()),
      _previous(std::exchange(turns._last[_key], _link))
{
}

RecordTurns::Turn::~Turn()
{
    // If a later turn has replaced the entry, it stays.
    const auto found = _turns._last.find(_key);
    if (found != _turns._last.end() && found->second == _link)
        _turns._last.erase(found);
    _link->done = true;
    auto waiters = std::move(_link->waiters);
    for (auto handle : waiters)
        resumeOnLoop(handle);
}

} // namespace quillon
