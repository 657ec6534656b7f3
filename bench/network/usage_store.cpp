// The usage store of a profile: loading and saving a "token-usage-v1.json" of
// 10,000 rows, against a bare parse and write of the same file.
//
//   bench_network_usage_store [rounds]
//
// "load": from acquiring the profile's usage queue to its rows being taken;
// "save": the write when the queue closes (one row was left running, so the
// load changed it and the close must write). "bare parse": the file read and
// parsed by the same strict reader; "bare write": the parsed value written
// back by the same atomic write.

#include "bench_rig.h"

#include "../../tests/network/link_rig.h"

#include "atomic_file.h"
#include "crypto.h"
#include "strict_json.h"
#include "usage_accounting.h"

#include <QApplication>
#include <QDir>

using namespace zelvora::bench;
using quillon::Json;

namespace {

constexpr int kRows = 10'000;

Json counts(qint64 seed)
{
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
        const std::string thread = "thread-" + std::to_string(i / 5);
        const std::string turn = "turn-" + std::to_string(i);
        Json row = Json::object();
        row["request_id"] = id;
        row["revision"] = 2;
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
        row["_parts"] = Json{{thread + ":" + turn, {{"thread", thread}, {"turn", turn}, {"quality", "reported"},
                                                    {"counts", counts(i)}, {"max_input", 1'000 + i % 5'000}}}};
        row["_ack"] = 1;
        rows[id] = std::move(row);
    }
    return Json{{"schema", 1}, {"scope", "http://127.0.0.1:9/|net-1|dev-1"}, {"device", "dev-1"}, {"rows", std::move(rows)}};
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    zelvora::test::TempHome home;
    quillon::NetworkLink::useDeviceStore(std::make_shared<quillon::MemoryDeviceStore>());
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    quillon::TestClock clock;
    quillon::BrennikController controller(profile, clock);
    quillon::NetworkLink link(controller, QUrl(QStringLiteral("http://127.0.0.1:9/")), false);

    const QString path = QDir(profile).filePath(quillon::UsageAccounting::kFile);
    const QByteArray original = QByteArray::fromStdString(store().dump());
    const QString barePath = home.file(QStringLiteral("bare.json"));

    std::vector<double> load, save, both, bareParse, bareWrite, bareBoth;
    for (int round = -1; round < rounds; ++round) { // round -1 warms up
        zelvora::test::writeFile(path, original);
        QElapsedTimer clock;
        clock.start();
        quillon::UsageAccounting *usage = quillon::UsageAccounting::acquire(link);
        runUntil([&] { return usage->loaded(); }, 600'000);
        const double loaded = msSince(clock, 0);
        if (!usage->loaded() || usage->rows().size() != std::size_t(kRows)) {
            std::fprintf(stderr, "the queue took %zu rows\n", std::size_t(usage->rows().size()));
            return 2;
        }
        const qint64 saveStart = clock.nsecsElapsed();
        usage->release();
        const double saved = msSince(clock, saveStart);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QByteArray written = zelvora::test::readFile(path);
        if (written == original || !written.contains("\"unknown\"")) {
            std::fprintf(stderr, "the close did not write the store\n");
            return 2;
        }

        zelvora::test::writeFile(barePath, original);
        const qint64 parseStart = clock.nsecsElapsed();
        const std::optional<QByteArray> bytes = quillon::readFileNoLinks(barePath, quillon::UsageAccounting::kMaxStoreBytes);
        const Json parsed = quillon::parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())),
                                                     std::size_t(quillon::UsageAccounting::kMaxStoreBytes));
        const double parsedMs = msSince(clock, parseStart);
        const qint64 writeStart = clock.nsecsElapsed();
        quillon::AtomicWriteOptions options;
        options.root = home.path();
        quillon::writeFileAtomically(barePath, QByteArray::fromStdString(parsed.dump()), options);
        const double writtenMs = msSince(clock, writeStart);
        if (round < 0)
            continue;
        load.push_back(loaded);
        save.push_back(saved);
        both.push_back(loaded + saved);
        bareParse.push_back(parsedMs);
        bareWrite.push_back(writtenMs);
        bareBoth.push_back(parsedMs + writtenMs);
    }

    std::printf("usage store: %d rows, %.1f MB of JSON\n", kRows, double(original.size()) / 1e6);
    printHeader();
    printRow("load (acquire to rows taken)", load);
    printRow("bare read and strict parse", bareParse);
    printRow("save (on close)", save);
    printRow("bare dump and atomic write", bareWrite);
    printRow("load + save", both);
    printRow("bare parse + write", bareBoth);
    printRatio("load / bare parse", load, bareParse, 2.0);
    printRatio("save / bare write", save, bareWrite, 2.0);
    printRatio("load + save / bare parse + write", both, bareBoth, 2.0);
    quillon::NetworkLink::useDeviceStore({});
    return 0;
}
