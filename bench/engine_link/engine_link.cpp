// Pushes 100,000 notification lines of about 1 KB through the engine link
// from the stand-in engine, then reads a thread of the history size cap page
// by page. Prints lines per second, the read time beside its floor in the
// same run and the ratio it is held to, and how long 1 MiB of bare line feeds
// holds the loop. The floor is what the read cannot do without: the same
// round trips, one after another as each cursor comes from the page before
// (made by a bare client over the same stand-in answering empty pages), and a
// bare parse of the same reply lines.

#include "../network/bench_rig.h"

#include "codex_bridge.h"
#include "codex_history.h"
#include "engine_lines.h"
#include "json_types.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using quillon::Json;

namespace {

constexpr long kLines = 100'000;

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

QString fakeEngine() { return QStringLiteral(ZELVORA_PEERS_DIR "/peer_fake_engine"); }

void writeScenario(const QString &path, const Json &scenario)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the scenario");
    const std::string text = scenario.dump();
    file.write(text.data(), qint64(text.size()));
}

// Runs the loop, asleep while nothing comes, until the flag is set: the
// timed overload of processEvents never sleeps, and a loop that spins takes
// a core the stand-in needs and counts as the read's own CPU.
void waitUntil(const bool &done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

template <typename T>
T runToEnd(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    auto runner = [](QCoro::Task<T> t, std::optional<T> *v, std::exception_ptr *f, bool *d) -> QCoro::Task<> {
        try {
            *v = co_await std::move(t);
        } catch (...) {
            *f = std::current_exception();
        }
        *d = true;
    }(std::move(task), &value, &failure, &done);
    waitUntil(done);
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

void runVoid(QCoro::Task<> task)
{
    bool done = false;
    std::exception_ptr failure;
    auto runner = [](QCoro::Task<> t, std::exception_ptr *f, bool *d) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            *f = std::current_exception();
        }
        *d = true;
    }(std::move(task), &failure, &done);
    waitUntil(done);
    if (failure)
        std::rethrow_exception(failure);
}

void notificationFlood(const QTemporaryDir &dir)
{
    const Json notification = {{"method", "item/agentMessage/delta"},
                               {"params", {{"threadId", "bench-thread"}, {"turnId", "bench-turn"}, {"itemId", "msg"}, {"delta", std::string(900, 'x')}}}};
    const Json scenario = {{"answers", {{"initialize", Json::array({{{"result", Json::object()}}})}}},
                           {"script", Json::array({{{"await", "initialized"}}, {{"flood", {{"count", kLines}, {"message", notification}}}}})}};
    writeScenario(dir.filePath(QStringLiteral("flood.json")), scenario);
    qputenv("FAKE_ENGINE_SCENARIO", dir.filePath(QStringLiteral("flood.json")).toUtf8());

    quillon::CodexBridge bridge;
    long received = 0;
    auto subscription = bridge.subscribe([&](const Json &) { ++received; });
    runVoid(bridge.start(fakeEngine(), dir.path()));
    QElapsedTimer clock;
    clock.start();
    while (received < kLines)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    std::printf("notification lines: %ld of %zu bytes in %.3f s: %.0f lines/s\n", received,
                notification.dump().size() + 1, seconds, double(received) / seconds);
    bridge.close();
}

struct Spent {
    double wall = 0;
    double cpu = 0; // this process's
};

// The same requests to the stand-in on the given scenario, one at a time,
// each reply line read whole and parsed, and nothing else.
Spent bareClientRead(const QString &scenario, std::size_t itemPages)
{
    QProcess engine;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_ENGINE_SCENARIO"), scenario);
    engine.setProcessEnvironment(environment);
    engine.start(fakeEngine(), {});
    if (!engine.waitForStarted())
        qFatal("the stand-in engine did not start");
    QByteArray buffer;
    long id = 0;
    const auto ask = [&](const Json &request) {
        const std::string line = request.dump() + "\n";
        engine.write(line.data(), qint64(line.size()));
        qsizetype scanned = 0; // no line feed before this
        for (;;) {
            const qsizetype end = buffer.indexOf('\n', scanned);
            scanned = buffer.size();
            if (end >= 0) {
                std::optional<Json> reply = quillon::parseEngineLine(std::string_view(buffer.constData(), std::size_t(end)));
                buffer.remove(0, end + 1);
                if (!reply)
                    qFatal("a reply line did not parse");
                return std::move(*reply);
            }
            if (!engine.waitForReadyRead(30'000))
                qFatal("the stand-in engine did not answer");
            buffer += engine.readAllStandardOutput();
        }
    };
    ask(Json{{"id", ++id}, {"method", "initialize"}, {"params", Json::object()}});
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSeconds();
    ask(Json{{"id", ++id}, {"method", "thread/read"}, {"params", {{"threadId", "bench-thread"}}}});
    ask(Json{{"id", ++id}, {"method", "thread/turns/list"}, {"params", {{"threadId", "bench-thread"}}}});
    std::size_t answered = 0;
    Json cursor;
    do {
        Json params = {{"threadId", "bench-thread"}, {"limit", quillon::kHistoryPageLimit}};
        if (!cursor.is_null())
            params["cursor"] = cursor;
        const Json reply = ask(Json{{"id", ++id}, {"method", "thread/items/list"}, {"params", params}});
        cursor = reply["result"]["nextCursor"];
        ++answered;
    } while (!cursor.is_null());
    const Spent spent{double(clock.nsecsElapsed()) / 1e9, cpuSeconds() - cpuBefore};
    engine.closeWriteChannel();
    engine.waitForFinished();
    if (answered != itemPages)
        qFatal("the bare client read another number of pages");
    return spent;
}

// Each line parsed and nothing else; a function of its own, so that a
// profiler can count it alone (callgrind's --toggle-collect=*bareParse*, as
// *runToEnd* counts the read).
[[gnu::noinline]] std::size_t bareParse(const std::vector<std::string> &lines)
{
    std::size_t parsed = 0;
    for (const std::string &line : lines)
        parsed += quillon::parseEngineLine(line).has_value();
    return parsed;
}

double median(std::vector<double> values) { return zelvora::bench::statsOf(std::move(values)).median; }

void capRead(const QTemporaryDir &dir, int rounds)
{
    // Items of ~1 KB, 32 to a page, just under the 32 MiB cap of kept records.
    const std::string text(960, 'y');
    Json pages = Json::array();
    std::int64_t size = 0;
    int item = 0;
    bool full = false;
    while (!full) {
        Json data = Json::array();
        for (int i = 0; i < quillon::kHistoryPageLimit; ++i) {
            const std::string id = "item-" + std::to_string(item++);
            const Json record = {{"id", id}, {"type", "agentMessage"}, {"phase", nullptr}, {"text", text}};
            const auto length = std::int64_t(record.dump().size());
            if (size + length > quillon::kHistoryMaxBytes) {
                full = true;
                break;
            }
            size += length;
            data.push_back({{"turnId", "turn-1"}, {"item", {{"type", "agentMessage"}, {"id", id}, {"text", text}, {"phase", nullptr}}}});
        }
        pages.push_back({{"result", {{"data", data}, {"nextCursor", "cursor-" + std::to_string(pages.size())}}}});
    }
    pages.back()["result"]["nextCursor"] = nullptr;
    const auto scenarioOf = [](const Json &itemPages) {
        return Json{
            {"answers",
             {{"initialize", Json::array({{{"result", Json::object()}}})},
              {"thread/read", Json::array({{{"result", {{"thread", {{"id", "bench-thread"}, {"cwd", "/w"}, {"path", "/h/bench-thread.jsonl"}, {"status", "idle"}}}}}}})},
              {"thread/turns/list", Json::array({{{"result", {{"data", Json::array({{{"id", "turn-1"}, {"status", "completed"}}})}, {"nextCursor", nullptr}}}}})},
              {"thread/items/list", itemPages}}}};
    };
    // The same pages with nothing on them: the same cursors, one after another.
    Json emptyPages = pages;
    for (Json &page : emptyPages)
        page["result"]["data"] = Json::array();
    const QString fullScenario = dir.filePath(QStringLiteral("read.json"));
    const QString emptyScenario = dir.filePath(QStringLiteral("empty.json"));
    writeScenario(fullScenario, scenarioOf(pages));
    writeScenario(emptyScenario, scenarioOf(emptyPages));
    qputenv("FAKE_ENGINE_SCENARIO", fullScenario.toUtf8());

    // The read and its round trips in turns, the first side alternating,
    // so that a machine that slows down or speeds up meanwhile moves both.
    std::vector<double> reads, cpus, boundsTrips;
    std::size_t itemsRead = 0;
    const auto readOnce = [&] {
        quillon::CodexBridge bridge;
        runVoid(bridge.start(fakeEngine(), dir.path()));
        quillon::CodexBridge *link = &bridge;
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = cpuSeconds();
        const quillon::EngineReadingRequest request = [link](const QString &m, const Json &p, quillon::EngineResultReader reader) {
            return link->request(m, p, std::move(reader));
        };
        const Json history = runToEnd(quillon::readPagedProviderHistory([] { return true; }, request, QStringLiteral("bench-thread")));
        reads.push_back(double(clock.nsecsElapsed()) / 1e9);
        cpus.push_back(cpuSeconds() - cpuBefore);
        itemsRead = history["turns"][0]["items"].size();
        bridge.close();
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0)
            readOnce();
        boundsTrips.push_back(bareClientRead(emptyScenario, pages.size()).wall);
        if (round % 2 != 0)
            readOnce();
    }
    const double seconds = median(reads);
    const double cpu = median(cpus);
    std::printf("history read: %zu items, %lld bytes of kept records, %zu item pages; %d rounds, in %.3f s (median; "
                "least %.3f, most %.3f)\n",
                itemsRead, static_cast<long long>(size), pages.size(), rounds, seconds,
                *std::min_element(reads.begin(), reads.end()), *std::max_element(reads.begin(), reads.end()));

    // The floor: the same replies as lines of the link, parsed and nothing else.
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        lines.push_back(Json{{"id", i + 3}, {"result", pages[i]["result"]}}.dump());
        bytes += lines.back().size();
    }
    double floor = 1e9;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer parse;
        parse.start();
        if (bareParse(lines) != lines.size())
            qFatal("a reply line did not parse");
        floor = std::min(floor, double(parse.nsecsElapsed()) / 1e9);
    }
    const double parse = floor;
    const Spent trips{median(boundsTrips), 0};
    const Spent client = bareClientRead(fullScenario, pages.size());
    const double bound = trips.wall + parse;
    const double ratio = seconds / bound;
    std::printf("round by round, read / (its round's round trips + bare parse):");
    for (std::size_t i = 0; i < reads.size(); ++i)
        std::printf(" %.2fx", reads[i] / (boundsTrips[i] + parse));
    std::printf("\n");
    std::printf("bare parse of the same %zu reply lines (%.1f MiB): %.3f s\n", lines.size(), double(bytes) / 1048576.0, parse);
    std::printf("the same %zu round trips with empty pages (a bare client): %.3f s (median)\n", pages.size() + 2, trips.wall);
    std::printf("history read / (round trips + bare parse, %.3f s), medians: %.2fx (limit 1.5x): %s; under 1 s: %s\n", bound, ratio,
                ratio <= 1.5 ? "holds" : "MISSED", seconds < 1.0 ? "holds" : "MISSED");
    std::printf("history read, this process's CPU: %.3f s, %.2fx the bare parse\n", cpu, cpu / parse);
    std::printf("bare client over the same stand-in (the same %zu round trips, each reply parsed): %.3f s; read / client: %.2fx\n",
                pages.size() + 2, client.wall, seconds / client.wall);
    // The client's own CPU holds its parse and the pipe's reads; the rest of
    // its wall time is the stand-in answering, one page after another.
    std::printf("bare client, this process's CPU: %.3f s, %.2fx the bare parse; read CPU / client CPU: %.2fx\n", client.cpu,
                client.cpu / parse, cpu / client.cpu);
}

void lineFeedFlood()
{
    // 1 MiB of bare line feeds read in 64 KiB chunks, as the link reads a pipe.
    quillon::EngineLineReader reader;
    const QByteArray chunk(65536, '\n');
    qint64 longest = 0;
    QElapsedTimer clock;
    clock.start();
    std::size_t lines = 0;
    for (int i = 0; i < 16; ++i) {
        QElapsedTimer one;
        one.start();
        lines += reader.feed(chunk).size();
        longest = std::max(longest, one.nsecsElapsed());
    }
    std::printf("1 MiB of line feeds: %zu lines, %.3f ms in all, %.3f ms for the slowest 64 KiB chunk\n", lines,
                double(clock.nsecsElapsed()) / 1e6, double(longest) / 1e6);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qunsetenv("FAKE_ENGINE_RECORD");
    // "read" runs the history read alone (for a profiler), [rounds] times.
    const bool readOnly = argc > 1 && qstrcmp(argv[1], "read") == 0;
    const int rounds = readOnly && argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!readOnly)
        notificationFlood(dir);
    capRead(dir, rounds);
    if (!readOnly)
        lineFeedFlood();
    return 0;
}
