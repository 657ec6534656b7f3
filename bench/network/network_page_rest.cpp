// The desktop's network page at rest, signed in, over the relay stand-in,
// against the same link without the page, each for the same wall time.
//
//   bench_network_network_page_rest [seconds per side] [section]
//
// Prints, for each side, the relay requests per minute, the process's CPU
// time as a share of one core, the frames painted a minute and the files
// opened (the program runs itself again under strace, which logs only the
// opening calls; without strace the opens are not counted); then the page's
// figures against the bare link's: requests and CPU held to 1.2x, and no
// frame and no open at rest beyond the link's own. A section other than the
// default opens that tab of the page ("0" the assistant, "1" my network, "4"
// files). BENCH_LIST_REQUESTS=1 also lists the requests, the timers and
// paints by receiver, and the paths opened.

#include "../frame_application.h"
#include "bench_rig.h"

#include "../../tests/network/link_rig.h"

#include "network_page.h"
#include "network_page_rules.h"
#include "network_page_screens.h"
#include "window_lifecycle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>

using namespace zelvora::bench;
using zelvora::test::RelayStandIn;
using quillon::Json;

namespace {

constexpr const char *kTraceLog = "ZELVORA_BENCH_OPENS_LOG";
constexpr const char *kMarkFolder = "/zelvora-bench-mark/";

// Also counts, while asked, the timer events of each receiver's class, so a
// figure that misses says what woke the loop.
class CountingApplication : public FrameApplication {
public:
    using FrameApplication::FrameApplication;
    bool counting = false;
    std::map<QString, int> counts;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (counting && (event->type() == QEvent::Timer || event->type() == QEvent::Paint))
            ++counts[QString::fromLatin1(event->type() == QEvent::Timer ? "timer " : "paint ")
                     + QString::fromLatin1(receiver->metaObject()->className()) + u' ' + receiver->objectName()];
        return FrameApplication::notify(receiver, event);
    }
};

// An open that fails, so the trace shows where a side's rest begins and ends.
void mark(const char *what)
{
    const QByteArray path = QByteArray(kMarkFolder) + what;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

struct Side {
    double requestsPerMinute = 0;
    double corePercent = 0;
    double framesPerMinute = 0;
    QStringList paths;
};

// One signed-in link over a fresh profile; with a page when asked.
Side measure(CountingApplication &app, RelayStandIn &relay, int seconds, bool withPage, int section)
{
    zelvora::test::TempHome home;
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    quillon::BrennikController controller(profile);
    quillon::NetworkLink link(controller, relay.base(), false);
    link.setCallTimeouts(600'000, 600'000);
    runToEnd(link.adoptIdentity(zelvora::test::signInResult()));
    std::unique_ptr<quillon::NetworkPage> page;
    if (withPage) {
        page = std::make_unique<quillon::NetworkPage>(link, false, section);
        page->resize(1100, 800);
        page->show();
    }
    // What opening costs is not rest: let the bridge come up (the link's
    // watchdog opens it within seconds) and the first reads end.
    runUntil([&] { return link.bridgeReady(); }, 60'000);
    if (!link.bridgeReady())
        std::fprintf(stderr, "the bridge did not come up: the rest holds its attempts\n");
    runUntil([] { return false; }, 3000);
    relay.clearLog();
    app.counts.clear();
    app.counting = qEnvironmentVariableIsSet("BENCH_LIST_REQUESTS");
    int frames = 0;
    app.onFrame = [&] { ++frames; };
    mark(withPage ? "page-begin" : "bare-begin");
    const double cpuBefore = cpuMs();
    QElapsedTimer wall;
    wall.start();
    runUntil([] { return false; }, qint64(seconds) * 1000);
    const double elapsedMs = double(wall.elapsed());
    Side side;
    side.corePercent = (cpuMs() - cpuBefore) / elapsedMs * 100.0;
    mark(withPage ? "page-end" : "bare-end");
    app.onFrame = nullptr;
    const QStringList requests = relay.requests();
    side.requestsPerMinute = double(requests.size()) * 60'000.0 / elapsedMs;
    side.framesPerMinute = double(frames) * 60'000.0 / elapsedMs;
    side.paths = requests;
    app.counting = false;
    for (const auto &[name, count] : app.counts)
        side.paths << QStringLiteral("%1 x %2").arg(name).arg(count);
    if (page)
        page->dispose();
    page.reset();
    runUntil([] { return false; }, 200);
    return side;
}

void printSide(const char *name, const Side &side)
{
    std::printf("%-28s %12.1f %12.2f %12.1f\n", name, side.requestsPerMinute, side.corePercent, side.framesPerMinute);
}

struct Opens {
    int calls = 0;
    int failed = 0;
    std::map<QString, int> paths;
};

// The opening calls the trace logged inside each side's rest, by side. A
// call that another thread interrupted is logged in two lines, the second
// "resumed" with its result.
std::map<QString, Opens> opensOf(const QString &log)
{
    std::map<QString, Opens> sides;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return sides;
    QString inside;
    std::map<QByteArray, QString> unfinished; // pid -> side of its open still running
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QByteArray pid = line.left(line.indexOf(' '));
        const bool failed = line.contains(" = -1 ");
        if (line.contains("resumed>")) {
            const auto found = unfinished.find(pid);
            if (found != unfinished.end()) {
                if (failed)
                    ++sides[found->second].failed;
                unfinished.erase(found);
            }
            continue;
        }
        const qsizetype mark = line.indexOf(kMarkFolder);
        if (mark >= 0) {
            const QString name = QString::fromLatin1(line.mid(mark + qstrlen(kMarkFolder)).split('"').value(0));
            inside = name.endsWith(QLatin1String("-begin")) ? name.section(u'-', 0, 0) : QString();
            continue;
        }
        if (inside.isEmpty() || !line.contains("open"))
            continue;
        Opens &opens = sides[inside];
        ++opens.calls;
        const qsizetype quote = line.indexOf('"');
        ++opens.paths[QString::fromUtf8(line.mid(quote + 1, line.indexOf('"', quote + 1) - quote - 1))];
        if (line.contains("<unfinished"))
            unfinished[pid] = inside;
        else if (failed)
            ++opens.failed;
    }
    return sides;
}

// The opens of the page's side that the link alone does not make. Each side
// has a profile of its own under the temporary folder, so paths are compared
// below it. A path the link opens too is opened on the link's own events,
// which vary between two windows of the same length as the requests do
// (held to 1.2x), and an event falls into a window or not as its period
// starts before or after either edge: up to a fifth more, and two, are the
// link's.
int opensBeyondTheLink(const Opens &paged, const Opens &bare)
{
    constexpr int kEdges = 2;
    constexpr double kLinkVariation = 1.2;
    const auto byPath = [](const Opens &opens) {
        static const QRegularExpression sideRoot(
            QStringLiteral("^%1/[^/]+").arg(QRegularExpression::escape(QDir::tempPath())));
        std::map<QString, int> counts;
        for (const auto &[path, count] : opens.paths)
            counts[QString(path).replace(sideRoot, QStringLiteral("<side>"))] += count;
        return counts;
    };
    const std::map<QString, int> link = byPath(bare);
    int own = 0;
    for (const auto &[path, count] : byPath(paged)) {
        const auto found = link.find(path);
        own += found == link.end() ? count
                                   : std::max(0, count - int(std::ceil(found->second * kLinkVariation)) - kEdges);
    }
    return own;
}

// Runs this program again under strace and prints its rows, then the opens.
int traced(int argc, char **argv, const QString &strace)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("opens.log"));
    QStringList arguments = {QStringLiteral("-f"),          QStringLiteral("-qq"),
                             QStringLiteral("--seccomp-bpf"), QStringLiteral("-e"),
                             QStringLiteral("trace=open,openat,openat2,creat"),
                             QStringLiteral("-e"),           QStringLiteral("signal=none"),
                             QStringLiteral("-o"),           log,
                             QStringLiteral("--"),           QCoreApplication::applicationFilePath()};
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kTraceLog), log);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(strace, arguments);
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "the traced run failed\n");
        return 2;
    }
    std::map<QString, Opens> sides = opensOf(log);
    const Opens &bare = sides[QStringLiteral("bare")];
    const Opens &paged = sides[QStringLiteral("page")];
    const int own = opensBeyondTheLink(paged, bare);
    std::printf("%-28s page %d (%d failed), link alone %d (%d failed); the page's own beyond the link's: %d (limit 0): %s\n",
                "files opened at rest", paged.calls, paged.failed, bare.calls, bare.failed, own, own == 0 ? "holds" : "MISSED");
    if (qEnvironmentVariableIsSet("BENCH_LIST_REQUESTS")) {
        for (const auto &[path, count] : paged.paths)
            std::printf("  page opened: %s x %d\n", qPrintable(path), count);
        for (const auto &[path, count] : bare.paths)
            std::printf("  bare opened: %s x %d\n", qPrintable(path), count);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet(kTraceLog)) {
        QCoreApplication probe(argc, argv);
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (!strace.isEmpty())
            return traced(argc, argv, strace);
        std::printf("strace is not installed: the files opened at rest are not counted\n");
    }
    CountingApplication app(argc, argv);
    quillon::followWindowLifecycle();
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const int section = argc > 2 ? std::atoi(argv[2]) : int(quillon::kNetworkSection);
    quillon::useNetworkPageParts();
    quillon::NetworkLink::useDeviceStore(std::make_shared<quillon::MemoryDeviceStore>());
    RelayStandIn relay;
    relay.setRoutes(zelvora::test::accountRoutes());
    // The relay answers the bridge's first frame, as the real one does: at
    // rest the bridge is up.
    relay.setState(Json{{"bridge_ready", true}});

    const Side bare = measure(app, relay, seconds, false, section);
    const Side paged = measure(app, relay, seconds, true, section);
    std::printf("network page at rest, signed in: %d s each, section %d\n", seconds, section);
    std::printf("%-28s %12s %12s %12s\n", "side", "requests/min", "% of a core", "frames/min");
    printSide("link alone (floor)", bare);
    printSide("link with the page", paged);
    const double requestRatio = paged.requestsPerMinute / std::max(bare.requestsPerMinute, 1.0);
    const double cpuRatio = paged.corePercent / std::max(bare.corePercent, 0.01);
    std::printf("%-28s %.2fx (limit 1.2x): %s\n", "requests, page / floor", requestRatio,
                requestRatio <= 1.2 ? "holds" : "MISSED");
    std::printf("%-28s %.2fx (limit 1.2x): %s\n", "CPU, page / floor", cpuRatio, cpuRatio <= 1.2 ? "holds" : "MISSED");
    std::printf("%-28s %.1f a minute (floor %.1f, limit 0): %s\n", "frames painted at rest", paged.framesPerMinute,
                bare.framesPerMinute, paged.framesPerMinute == 0 ? "holds" : "MISSED");
    if (qEnvironmentVariableIsSet("BENCH_LIST_REQUESTS")) {
        for (const QString &path : paged.paths)
            std::printf("  page: %s\n", qPrintable(path));
        for (const QString &path : bare.paths)
            std::printf("  bare: %s\n", qPrintable(path));
    }
    std::fflush(stdout);
    quillon::NetworkLink::useDeviceStore({});
    return 0;
}
