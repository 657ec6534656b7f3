#include "file_digests.h"

#include "crypto.h"
#include "idle_work.h"

#include "platform/thread_priority.h"

#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <system_error>
#include <thread>

namespace quillon {

// Each file is hashed whole by one thread, the largest first. The largest
// file sets the time: the others are hashed beside it on as few threads as
// it takes to end with it, and never on more than the machine has cores
// beside the event loop's. The threads are made for the work and lowered to
// the idle class before it, so the calling thread, which may be a pooled or
// long-lived one, keeps its own class.
std::vector<std::optional<QString>> filesSha256(const QStringList &paths)
{
    std::vector<std::optional<QString>> digests(std::size_t(paths.size()));
    std::vector<std::size_t> order(digests.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::vector<qint64> sizes;
    for (const QString &path : paths)
        sizes.push_back(std::max<qint64>(1, QFileInfo(path).size()));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    std::atomic<std::size_t> next{0};
    // The helpers give way to a screen's first frame between pieces; the
    // calling thread, in its own class, waits for no screen.
    const auto work = [&](bool helper) {
        const std::function<void()> beforeEachPiece = helper ? std::function<void()>(giveWayToIdleWorkHolds) : nullptr;
        for (std::size_t at = next++; at < order.size(); at = next++)
            digests[order[at]] = fileDigest(paths[qsizetype(order[at])], beforeEachPiece);
    };
    const qint64 total = std::accumulate(sizes.begin(), sizes.end(), qint64(0));
    const qint64 largest = sizes.empty() ? 1 : sizes[order.front()];
    const std::size_t enough = std::size_t((total + largest - 1) / largest);
    const std::size_t cores = std::size_t(std::max(1, QThread::idealThreadCount() - 1));
    const std::size_t workers = std::min({order.size(), enough, cores});
    std::vector<std::thread> helpers;
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            helpers.emplace_back([&] {
                platform::lowerThreadToIdle();
                work(true);
            });
        } catch (const std::system_error &) {
            break; // no thread to be had: the ones there take the rest
        }
    }
    if (helpers.empty())
        work(false); // not one: the calling thread hashes, in its own class
    for (std::thread &helper : helpers)
        helper.join();
    return digests;
}

} // namespace quillon
