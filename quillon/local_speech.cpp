#include "local_speech.h"

namespace quillon {

QCoro::Task<> LocalSpeech::stop()
{
    ++_generation;
    if (!_disposed)
        Q_EMIT changed();
    co_return;
}

void LocalSpeech::dispose()
{
    _disposed = true;
    ++_generation;
    // No listener hears from a disposed notifier.
    disconnect(this, &LocalSpeech::changed, nullptr, nullptr);
}

} // namespace quillon
