#include "background_writes.h"

#include "async.h"

#include <QtGlobal>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillon {

namespace {

void runReported(const std::function<void()> &write)
{
    try {
        write();
    } catch (...) {
        qWarning("a background write failed: %s", qPrintable(currentFailureText()));
    }
}

// The thread is made at the first write and lives to the program's end: its
// owner is a static, so the program's exit waits for the writes still queued.
class BackgroundWriter {
public:
    ~BackgroundWriter()
    {
        {
            std::lock_guard lock(_mutex);
            _closing = true;
        }
        _wake.notify_all();
        if (_thread.joinable())
            _thread.join();
    }

    void add(std::function<void()> write)
    {
        std::unique_lock lock(_mutex);
        if (!_closing && !_thread.joinable()) {
            try {
                _thread = std::thread([this] { run(); });
            } catch (const std::system_error &) {
            }
        }
        if (_closing || !_thread.joinable()) {
            // Past the end, or no thread to be had: the write is made here
            // rather than lost.
            lock.unlock();
            runReported(write);
            return;
        }
        _queue.push_back(std::move(write));
        ++_handedOver;
        lock.unlock();
        _wake.notify_one();
    }

    void wait()
    {
        std::unique_lock lock(_mutex);
        const std::uint64_t target = _handedOver;
        _idle.wait(lock, [&] { return _made >= target; });
    }

private:
    void run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [&] { return !_queue.empty() || _closing; });
            if (_queue.empty())
                return; // closing, and nothing left
            std::function<void()> write = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            runReported(write);
            write = nullptr;
            lock.lock();
            ++_made;
            _idle.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::function<void()>> _queue;
    std::uint64_t _handedOver = 0;
    std::uint64_t _made = 0;
    bool _closing = false;
    std::thread _thread;
};

BackgroundWriter &writer()
{
    static BackgroundWriter instance;
    return instance;
}

} // namespace

void writeInBackground(std::function<void()> write) { writer().add(std::move(write)); }

void waitForBackgroundWrites() { writer().wait(); }

} // namespace quillon
