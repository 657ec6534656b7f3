// The desktop's network page at rest, signed in, over the relay stand-in,
// against the same link without the page, each for the same wall time.
//
//   bench_network_network_page_rest [seconds per side] [section]
//
// Prints, for each side, the relay requests per minute and the process's CPU
// time as a share of one core; then the page's figures as a ratio of the bare
// link's (held to 1.2). A section other than the default opens that tab of
// the page ("0" the assistant, "1" my network, "4" files).

#include "bench_rig.h"

#include "../../tests/network/link_rig.h"

#include "network_page.h"
#include "network_page_rules.h"
#include "network_page_screens.h"
#include "window_lifecycle.h"

#include <QApplication>
#include <QDir>

#include <ctime>
#include <map>
#include <memory>

using namespace zelvora::bench;
using zelvora::test::RelayStandIn;
using quillon::Json;

namespace {

// Counts, while asked, the timer and paint events of each receiver's class,
// so a figure that misses says what woke the loop.
class CountingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool counting = false;
    std::map<QString, int> counts;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (counting && (event->type() == QEvent::Timer || event->type() == QEvent::Paint))
            ++counts[QString::fromLatin1(event->type() == QEvent::Timer ? "timer " : "paint ")
                     + QString::fromLatin1(receiver->metaObject()->className()) + u' ' + receiver->objectName()];
        return QApplication::notify(receiver, event);
    }
};

struct Side {
    double requestsPerMinute = 0;
    double corePercent = 0;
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
    // What opening costs is not rest: let the first reads end.
    runUntil([] { return false; }, 3000);
    relay.clearLog();
    app.counts.clear();
    app.counting = qEnvironmentVariableIsSet("BENCH_LIST_REQUESTS");
    const double cpuBefore = cpuMs();
    QElapsedTimer wall;
    wall.start();
    runUntil([] { return false; }, qint64(seconds) * 1000);
    const double elapsedMs = double(wall.elapsed());
    Side side;
    side.corePercent = (cpuMs() - cpuBefore) / elapsedMs * 100.0;
    const QStringList requests = relay.requests();
    side.requestsPerMinute = double(requests.size()) * 60'000.0 / elapsedMs;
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
    std::printf("%-28s %12.1f %12.2f\n", name, side.requestsPerMinute, side.corePercent);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    CountingApplication app(argc, argv);
    quillon::followWindowLifecycle();
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const int section = argc > 2 ? std::atoi(argv[2]) : int(quillon::kNetworkSection);
    quillon::useNetworkPageParts();
    quillon::NetworkLink::useDeviceStore(std::make_shared<quillon::MemoryDeviceStore>());
    RelayStandIn relay;
    relay.setRoutes(zelvora::test::accountRoutes());

    const Side bare = measure(app, relay, seconds, false, section);
    const Side paged = measure(app, relay, seconds, true, section);
    std::printf("network page at rest, signed in: %d s each, section %d\n", seconds, section);
    std::printf("%-28s %12s %12s\n", "side", "requests/min", "% of a core");
    printSide("link alone (floor)", bare);
    printSide("link with the page", paged);
    const double requestRatio = paged.requestsPerMinute / std::max(bare.requestsPerMinute, 1.0);
    const double cpuRatio = paged.corePercent / std::max(bare.corePercent, 0.01);
    std::printf("%-28s %.2fx (limit 1.2x): %s\n", "requests, page / floor", requestRatio,
                requestRatio <= 1.2 ? "holds" : "MISSED");
    std::printf("%-28s %.2fx (limit 1.2x): %s\n", "CPU, page / floor", cpuRatio, cpuRatio <= 1.2 ? "holds" : "MISSED");
    if (qEnvironmentVariableIsSet("BENCH_LIST_REQUESTS")) {
        for (const QString &path : paged.paths)
            std::printf("  page: %s\n", qPrintable(path));
        for (const QString &path : bare.paths)
            std::printf("  bare: %s\n", qPrintable(path));
    }
    quillon::NetworkLink::useDeviceStore({});
    return 0;
}
