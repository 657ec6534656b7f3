// The usage store of a profile: loading and saving a "token-usage-v1.json" of
// 10,000 rows, against a bare parse and write of the same file.
//
//   bench_network_usage_store [rounds]              times, in this process
//   bench_network_usage_store --callgrind [rounds]  instructions, under callgrind
//
// "load": from acquiring the profile's usage queue to its rows being taken;
// "save": the write when the queue closes (one row was left running, so the
// load changed it and the close must write). "bare parse": the file read and
// parsed by the same strict reader; "bare write": the parsed value written
// back by the same atomic write. The load's longest step on the event loop
// (one event delivered, or the acquire itself) is held to a frame's 16 ms.

#include "bench_rig.h"
#include "instruction_phases.h"

#include "../../tests/network/link_rig.h"

#include "atomic_file.h"
#include "crypto.h"
#include "strict_json.h"
#include "usage_accounting.h"
#include "window_lifecycle.h"

#include <QApplication>
#include <QDir>

#include <ctime>

using namespace zelvora::bench;
using quillon::Json;

namespace {

// The check after each load wants exactly this many rows, so store() must give every row its own
// id. It hashes the numbers 0 to 9,999 for that.
constexpr int kRows = 10'000;
// Ratios of a measured median phase to its bare counterpart are judged in printRatio. The combined
// load and save is held to the load's limit, the looser of the two.
constexpr double kLoadLimit = 1.5;
constexpr double kSaveLimit = 1.3;
constexpr double kStepLimitMs = 16.0;

// CPU time of the calling thread only: work done on other threads and time spent waiting do not
// count. Two readings are subtracted, so both must come from the same thread.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Times each event the loop delivers (the outermost delivery only) while
// `timing` is set: the longest is the longest step the loop could not
// answer a frame in. Its CPU time on the loop's thread beside it, which a
// busy machine does not stretch.
class StepTimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool timing = false;
    double longestMs = 0;
    double longestCpuMs = 0;

    bool notify(QObject *receiver, QEvent *event) override
    {
        // An event handler can deliver further events before it returns. Those are already inside
        // the outer measurement, so they pass straight through and are not counted as steps of
        // their own.
        if (!timing || _depth > 0)
            return QApplication::notify(receiver, event);
        ++_depth;
        QElapsedTimer clock;
        clock.start();
        const double cpu = threadCpuMs();
        const bool result = QApplication::notify(receiver, event);
        // Both readings are taken before the depth drops, so the step covers the whole delivery
        // with everything nested in it.
        note(double(clock.nsecsElapsed()) / 1e6, threadCpuMs() - cpu);
        --_depth;
        return result;
    }
    // Also called by main() for work that runs outside any event delivery. The two maxima are kept
    // apart, so the longest wall time and the longest CPU time may come from different steps.
    void note(double wallMs, double cpuMs)
    {
        longestMs = std::max(longestMs, wallMs);
        longestCpuMs = std::max(longestCpuMs, cpuMs);
    }

private:
    // Above zero while a timed delivery is running.
    int _depth = 0;
};

// Derives one row's token counts from its number, so every run gets the same store. For seed
// 1,000: input 8,000, cached 2,666, output 1,200, reasoning 300, total 9,200. Cached and reasoning
// are shares of input and output, so the total does not add them again.
Json counts(qint64 seed)
{
    // The remainder is taken before the addition. With seeds up to 9,999 the product stays at or
    // below 69,993, so input never wraps here, while output does wrap every 4,000.
    const qint64 input = 1'000 + seed * 7 % 90'000;
    const qint64 cached = input / 3;
    const qint64 output = 200 + seed * 13 % 4'000;
    const qint64 reasoning = output / 4;
    return Json{{"input_tokens", input},   {"cached_input_tokens", cached}, {"cache_write_input_tokens", 0},
                {"output_tokens", output}, {"reasoning_output_tokens", reasoning}, {"total_tokens", input + output}};
}

Json store()
{
    Json rows = Json::object();
    for (int i = 0; i < kRows; ++i) {
        const std::string id = quillon::resourceHash(QByteArray::number(i)).toStdString();
        // Five turns in a row share a thread: rows 0 to 4 are in thread-0, and row 9,999 is in
        // thread-1999.
        const std::string thread = "thread-" + std::to_string(i / 5);
        const std::string turn = "turn-" + std::to_string(i);
        Json row = Json::object();
        row["request_id"] = id;
        row["revision"] = 2;
        // Rows start a minute apart and last 30 seconds each, so their times rise with the row
        // number and do not overlap.
        row["started_at"] = 1'760'000'000.0 + i * 60;
        row["ended_at"] = 1'760'000'030.0 + i * 60;
        // The last row is still running, so loading changes it and closing writes the store.
        row["status"] = i == kRows - 1 ? "running" : "completed";
        row["operation"] = i % 3 == 0 ? "household" : "coding";
        row["_category_version"] = 2;
        row["ai_account"] = Json{{"state", "observed"}, {"kind", "chatgpt"}, {"id", "acct-1"}, {"label", "owner@example.test"}};
        row["_ai_binding_origin"] = true;
        row["model"] = "gpt-5-codex";
        row["provider"] = "openai";
        row["quality"] = "reported";
        row["counts"] = counts(i);
        row["max_step_input_tokens"] = 1'000 + i % 5'000;
        row["mixed_models"] = false;
        row["segments"] = 1;
        row["_scope"] = "http://127.0.0.1:9/|net-1|dev-1";
        row["_thread"] = thread;
        row["_turn"] = turn;
        // A single part under the key "thread:turn", with the same counts and largest input as the
        // row itself, so the row and its parts agree.
        row["_parts"] = Json{{thread + ":" + turn, {{"thread", thread}, {"turn", turn}, {"quality", "reported"},
                                                    {"counts", counts(i)}, {"max_input", 1'000 + i % 5'000}}}};
        row["_ack"] = 1;
        rows[id] = std::move(row);
    }
    return Json{{"schema", 1}, {"scope", "http://127.0.0.1:9/|net-1|dev-1"}, {"device", "dev-1"}, {"rows", std::move(rows)}};
}

} // namespace

// The same rounds under callgrind (this program with --phases), as
// instructions of every thread.
int countedRounds(int rounds)
{
    // The measured rounds run through countPhases, and the result maps each phase name to one
    // count per round. Without a result there is nothing to print, and the program exits with 2.
    const auto phases = countPhases({QStringLiteral("--phases"), QString::number(rounds)});
    if (!phases)
        return 2;
    // A phase that was never counted gives an empty list instead of an exception.
    const auto of = [&](const char *name) { return phases->count(name) ? phases->at(name) : std::vector<double>(); };
    std::vector<double> both, bareBoth;
    // Sums are made round by round, up to the shorter list, so a load is only ever added to the
    // save of its own round.
    for (std::size_t i = 0; i < of("load").size() && i < of("save").size(); ++i)
        both.push_back(of("load")[i] + of("save")[i]);
    for (std::size_t i = 0; i < of("bare parse").size() && i < of("bare write").size(); ++i)
        bareBoth.push_back(of("bare parse")[i] + of("bare write")[i]);
    // Takes its own copy, so the tables show millions while the ratios below still work on the raw
    // counts.
    const auto millions = [](std::vector<double> values) {
        for (double &value : values)
            value /= 1e6;
        return values;
    };
    std::printf("usage store: %d rows, instructions under callgrind (millions, all threads)\n", kRows);
    std::printf("%-34s %6s %10s %10s %10s\n", "row", "runs", "median M", "p99 M", "max M");
    const auto row = [&](const char *name, const std::vector<double> &values) {
        const Stats s = statsOf(millions(values));
        std::printf("%-34s %6zu %10.1f %10.1f %10.1f\n", name, s.count, s.median, s.p99, s.max);
    };
    row("load (acquire to rows taken)", of("load"));
    row("bare read and strict parse", of("bare parse"));
    row("save (on close)", of("save"));
    row("bare dump and atomic write", of("bare write"));
    printRatio("load / bare parse", of("load"), of("bare parse"), kLoadLimit);
    printRatio("save / bare write", of("save"), of("bare write"), kSaveLimit);
    printRatio("load + save / bare parse + write", both, bareBoth, kLoadLimit);
    return 0;
}

int main(int argc, char **argv)
{
    // Qt reads this variable while the application object is built, so it has to be set before
    // that. A platform chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    StepTimingApplication app(argc, argv);
    quillon::followWindowLifecycle();
    QStringList args = app.arguments().mid(1);
    const bool counted = args.value(0) == QLatin1String("--callgrind");
    const bool phases = args.value(0) == QLatin1String("--phases");
    if (counted || phases)
        args.removeFirst();
    // Text that is not a number converts to 0 and becomes one round. Without an argument the
    // counted runs do 3 rounds, as callgrind is slow, and the timed ones 15.
    const int rounds = args.isEmpty() ? (counted || phases ? 3 : 15) : std::max(1, args[0].toInt());
    if (counted)
        return countedRounds(rounds);

    zelvora::test::TempHome home;
    quillon::NetworkLink::useDeviceStore(std::make_shared<quillon::MemoryDeviceStore>());
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    quillon::TestClock clock;
    quillon::BrennikController controller(profile, clock);
    quillon::NetworkLink link(controller, QUrl(QStringLiteral("http://127.0.0.1:9/")), false);

    const QString path = QDir(profile).filePath(quillon::UsageAccounting::kFile);
    // Serialized once, before any timing: every round starts from these same bytes, and the check
    // after the save compares against them.
    const QByteArray original = QByteArray::fromStdString(store().dump());
    // The bare write gets a file of its own, so it never touches the store the usage queue reads.
    const QString barePath = home.file(QStringLiteral("bare.json"));

    std::vector<double> load, save, both, bareParse, bareWrite, bareBoth, longestStep, longestStepCpu;
    for (int round = -1; round < rounds; ++round) { // round -1 warms up
        // The save of the previous round changed this file. Without the fresh copy the next load
        // would find no running row, and its close would have nothing to write.
        zelvora::test::writeFile(path, original);
        // Counted under callgrind from the second round on: the first loads the code.
        const auto phase = [&](const char *name) {
            return std::make_unique<InstructionPhase>(phases && round >= 0 ? name : nullptr);
        };
        // The application object lives through all rounds, so its maxima start again for each one.
        app.longestMs = app.longestCpuMs = 0;
        QElapsedTimer clock;
        clock.start();
        auto loading = phase("load");
        const double acquireCpu = threadCpuMs();
        quillon::UsageAccounting *usage = quillon::UsageAccounting::acquire(link);
        // acquire() is called directly and not through an event, so notify() does not see it. It
        // blocks the loop all the same, and is noted by hand as one step.
        app.note(double(clock.nsecsElapsed()) / 1e6, threadCpuMs() - acquireCpu);
        // Timing is on only while the loop runs for the load. Events delivered later, during the
        // save or the clean-up, do not count towards the longest step.
        app.timing = true;
        runUntil([&] { return usage->loaded(); }, 600'000);
        app.timing = false;
        // The phase ends before the clock is read, so the checks below belong to neither figure.
        loading.reset();
        const double loaded = msSince(clock, 0);
        // The wait can also end with the load unfinished, and a store that was refused or cut
        // short would look fast. Such a round stops the benchmark instead of being reported.
        if (!usage->loaded() || usage->rows().size() != std::size_t(kRows)) {
            std::fprintf(stderr, "the queue took %zu rows\n", std::size_t(usage->rows().size()));
            return 2;
        }
        // The clock keeps running from the load; the save is measured from this offset on it.
        const qint64 saveStart = clock.nsecsElapsed();
        auto saving = phase("save");
        // The pointer is not used after this call, since the queue may be gone.
        usage->release();
        saving.reset();
        const double saved = msSince(clock, saveStart);
        // Objects given to deleteLater() wait for an event loop, and none is running here. They
        // are destroyed now, outside the timed part and before the next round acquires the queue
        // again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QByteArray written = zelvora::test::readFile(path);
        // The generated store holds no "unknown" anywhere, so finding it shows that the file was
        // rewritten with the change the load made to the running row.
        if (written == original || !written.contains("\"unknown\"")) {
            std::fprintf(stderr, "the close did not write the store\n");
            return 2;
        }

        // The bare pass gets the same bytes as the load, and they are written before its clock
        // offset is taken.
        zelvora::test::writeFile(barePath, original);
        const qint64 parseStart = clock.nsecsElapsed();
        auto parsing = phase("bare parse");
        const std::optional<QByteArray> bytes = quillon::readFileNoLinks(barePath, quillon::UsageAccounting::kMaxStoreBytes);
        const Json parsed = quillon::parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())),
                                                     std::size_t(quillon::UsageAccounting::kMaxStoreBytes));
        parsing.reset();
        const double parsedMs = msSince(clock, parseStart);
        const qint64 writeStart = clock.nsecsElapsed();
        auto writing = phase("bare write");
        quillon::AtomicWriteOptions options;
        options.root = home.path();
        // The dump to text is inside the measured part, as the save has to turn its rows into text
        // too.
        quillon::writeFileAtomically(barePath, QByteArray::fromStdString(parsed.dump()), options);
        writing.reset();
        const double writtenMs = msSince(clock, writeStart);
        // The warm-up round goes through all the checks, but its times are dropped.
        if (round < 0)
            continue;
        load.push_back(loaded);
        save.push_back(saved);
        both.push_back(loaded + saved);
        bareParse.push_back(parsedMs);
        bareWrite.push_back(writtenMs);
        bareBoth.push_back(parsedMs + writtenMs);
        longestStep.push_back(app.longestMs);
        longestStepCpu.push_back(app.longestCpuMs);
    }
    // Under --phases the instruction counts are what matters, and countedRounds() prints them;
    // wall times under callgrind would mean nothing.
    if (phases)
        return 0;

    std::printf("usage store: %d rows, %.1f MB of JSON\n", kRows, double(original.size()) / 1e6);
    printHeader();
    printRow("load (acquire to rows taken)", load);
    printRow("bare read and strict parse", bareParse);
    printRow("save (on close)", save);
    printRow("bare dump and atomic write", bareWrite);
    printRow("load + save", both);
    printRow("bare parse + write", bareBoth);
    printRow("load's longest step on the loop", longestStep);
    printRow("  its CPU time on the loop", longestStepCpu);
    printRatio("load / bare parse", load, bareParse, kLoadLimit);
    printRatio("save / bare write", save, bareWrite, kSaveLimit);
    printRatio("load + save / bare parse + write", both, bareBoth, kLoadLimit);
    // The worst round decides here, not the median, and it is judged by wall time. A missed limit
    // is only printed; the exit code stays 0.
    const double step = statsOf(longestStep).max;
    std::printf("%-34s %.2f ms at most (limit %.0f ms): %s\n", "load's longest step on the loop", step, kStepLimitMs,
                step <= kStepLimitMs ? "holds" : "MISSED");
    quillon::NetworkLink::useDeviceStore({});
    return 0;
}
