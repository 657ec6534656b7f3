// What keeping a streamed answer on disk costs while it streams.
//
//   bench_stream_save [rounds]
//
// For stores of a few sizes (projects, messages per project, bytes per
// message), streams pieces into the open chat's answer through the
// controller's event handler and prints, per store: the time of one save of
// the whole store (median, p99, max), and the time the controller takes for
// a stream of pieces with the answer kept in the stream journal as it
// streams, against the same stream with the whole store saved once a second
// instead. The loop is the app's one event loop: a save's time is time the
// window does not draw.

#include "clock.h"
#include "json_types.h"
#include "workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using quillon::Json;

namespace {

struct Row {
    int projects;
    int messages;
    int bytes;
};

Json environment(const Row &row)
{
    Json projects = Json::array();
    const std::string text(std::size_t(row.bytes), 'a');
    for (int p = 0; p < row.projects; ++p) {
        quillon::BrennikProject project(QStringLiteral("p-%1").arg(p), QStringLiteral("Проект %1").arg(p));
        project.threadId = QStringLiteral("thr-%1").arg(p);
        for (int m = 0; m < row.messages; ++m)
            project.messages.push_back(Json{{"role", m % 2 ? "assistant" : "user"}, {"text", text}, {"provider_thread_id", "x"}});
        projects.push_back(project.toJson());
    }
    return Json{{"schema", 2}, {"projectRoots", Json::array()}, {"selectedId", "p-0"}, {"model", nullptr}, {"projects", projects}};
}

double percentile(std::vector<double> values, double at)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(at * double(values.size())))];
}

Json delta(int index)
{
    return Json{{"method", "item/agentMessage/delta"},
                {"params", {{"threadId", "thr-0"}, {"turnId", "turn-1"}, {"itemId", "msg-1"},
                            {"delta", "Часть ответа номер " + std::to_string(index) + ". "}}}};
}

// The controller's time for each of `pieces` deltas, 20 ms of the clock
// apart (50 a second, as an answer streams): with the answer kept as the
// controller keeps it, or with the whole store saved once an interval instead.
std::vector<double> streamMillis(const QString &profile, quillon::TestClock &clock, int pieces, bool wholeStore)
{
    quillon::BrennikController controller(profile, clock);
    QCoro::waitFor(controller.load(false));
    controller._event(Json{{"method", "turn/started"}, {"params", {{"threadId", "thr-0"}, {"turn", {{"id", "turn-1"}}}}}});
    const int perInterval = int(quillon::BrennikController::kStreamSaveMs / 20);
    std::vector<double> spent;
    for (int i = 0; i < pieces; ++i) {
        QElapsedTimer timer;
        timer.start();
        controller._event(delta(i));
        if (wholeStore && (i + 1) % perInterval == 0)
            QCoro::waitFor(controller.save());
        clock.advance(20);
        spent.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    controller.dispose();
    return spent;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 30;
    const std::vector<Row> rows = {{1, 20, 400}, {10, 100, 1000}, {40, 100, 2000}};
    std::printf("%-22s %10s %10s %10s %14s\n", "store", "save med", "save p99", "save max", "store bytes");
    for (const Row &row : rows) {
        QTemporaryDir folder;
        const QString profile = folder.path() + QStringLiteral("/studio");
        QDir().mkpath(profile);
        const QByteArray stored = QByteArray::fromStdString(environment(row).dump());
        QFile file(profile + QStringLiteral("/environment.json"));
        file.open(QIODevice::WriteOnly);
        file.write(stored);
        file.close();
        quillon::TestClock clock;
        quillon::BrennikController controller(profile, clock);
        QCoro::waitFor(controller.load(false));
        std::vector<double> saves;
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer timer;
            timer.start();
            QCoro::waitFor(controller.save());
            saves.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        controller.dispose();
        char name[64];
        std::snprintf(name, sizeof name, "%dx%dx%dB", row.projects, row.messages, row.bytes);
        std::printf("%-22s %8.2fms %8.2fms %8.2fms %14lld\n", name, percentile(saves, 0.5), percentile(saves, 0.99),
                    percentile(saves, 1.0), (long long)stored.size());
        const int pieces = 500;
        // The stream lasts pieces * 20 ms: the share of it the loop spends,
        // and the longest the window waits for one piece.
        const double span = pieces * 20.0;
        for (const bool whole : {false, true}) {
            std::vector<double> totals;
            std::vector<double> stalls;
            for (int run = 0; run < 3; ++run) {
                const std::vector<double> spent = streamMillis(profile, clock, pieces, whole);
                double total = 0;
                for (double piece : spent)
                    total += piece;
                totals.push_back(total);
                stalls.push_back(percentile(spent, 1.0));
            }
            std::printf("%-22s %-28s %5.1f%% of the loop, longest piece %7.2f ms (medians of 3 streams of %d pieces)\n",
                        "", whole ? "whole store once a second:" : "stream journal:", 100 * percentile(totals, 0.5) / span,
                        percentile(stalls, 0.5), pieces);
        }
    }
    return 0;
}
