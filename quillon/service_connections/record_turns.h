#pragma once

// Changes of one stored record take turns: each waits for the change queued
// before it on the same key, across every object of the process that holds
// that key.

#include <QString>

#include <coroutine>
#include <map>
#include <memory>
#include <vector>

namespace quillon {

class RecordTurns {
    struct Link {
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    // Queued on construction; `co_await earlier()` waits for the earlier turns. It
    // ends on every way out, also when the frame is destroyed while it waits;
    // the key's entry goes when no turn is queued after it.
    class Turn {
    public:
        Turn(RecordTurns &turns, QString key);
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        ~Turn();

        struct Wait {
            std::shared_ptr<Link> previous;
            bool await_ready() const noexcept { return !previous || previous->done; }
            void await_suspend(std::coroutine_handle<> handle) { previous->waiters.push_back(handle); }
            void await_resume() const noexcept {}
        };
        // For the turns queued before this one to end.
        Wait earlier() { return Wait{std::move(_previous)}; }

    private:
        RecordTurns &_turns;
        QString _key;
        std::shared_ptr<Link> _link;
        std::shared_ptr<Link> _previous;
    };

private:
    std::map<QString, std::shared_ptr<Link>> _last;
};

} // namespace quillon
