// A 25 MiB file between two profiles through the relay stand-in, against
// curl's PUT and GET of the same bytes to the same stand-in.
//
//   bench_network_file_exchange [rounds]
//
// Each round sends the file from one profile, fetches it into the other,
// then uploads and downloads it with curl; the rows are the four steps, the
// app's and curl's round trips and their ratio, and the growth of this
// process's peak resident memory over each of the app's round trips.

#include "bench_rig.h"

#include "../../tests/network/link_rig.h"

#include "crypto.h"
#include "file_exchange.h"
#include "window_lifecycle.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>

using namespace zelvora::bench;
using zelvora::test::RelayStandIn;
using quillon::Json;

namespace {

Json exchangeRoutes()
{
    Json routes = zelvora::test::accountRoutes();
    routes.push_back(Json{{"method", "POST"}, {"path", "/api/transfers"}, {"action", "transfer_announce"}});
    routes.push_back(Json{{"method", "*"}, {"pattern", "/api/transfers/[a-f0-9]{40}/content"}, {"action", "transfer_content"}});
    routes.push_back(Json{{"method", "DELETE"}, {"pattern", "/api/transfers/[a-f0-9]{40}"}, {"action", "transfer_delete"}});
    return routes;
}

// One profile of its own with a console link signed in with `token`.
struct Profile {
    QString folder;
    quillon::TestClock clock;
    quillon::BrennikController controller;
    std::unique_ptr<quillon::NetworkLink> link;

    Profile(const QString &path, const QUrl &base, const char *token)
        : folder((QDir().mkpath(path), path)), controller(path, clock)
    {
        link = std::make_unique<quillon::NetworkLink>(controller, base, true);
        runToEnd(link->adoptIdentity(zelvora::test::signInResult(token)));
    }
};

double curl(const QStringList &arguments)
{
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("--fail")} + arguments);
    if (!process.waitForFinished(600'000) || process.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", process.readAllStandardError().constData());
        std::exit(2);
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quillon::followWindowLifecycle();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;

    zelvora::test::TempHome home;
    auto store = std::make_shared<quillon::MemoryDeviceStore>();
    quillon::NetworkLink::useDeviceStore(store);
    RelayStandIn relay;
    relay.setRoutes(exchangeRoutes());
    Profile sender(home.dataDir() + QStringLiteral("/sender"), relay.base(), "token-sender-0123456789");
    Profile receiver(home.dataDir() + QStringLiteral("/receiver"), relay.base(), "token-receiver-0123456789");

    const QString file = home.file(QStringLiteral("payload.bin"));
    {
        QByteArray bytes(int(quillon::FileExchange::kMaxFileBytes), Qt::Uninitialized);
        QRandomGenerator generator(68);
        generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        zelvora::test::writeFile(file, bytes);
    }
    const QString folder = home.file(QStringLiteral("received"));
    const QString curlCopy = home.file(QStringLiteral("curl.bin"));
    const QByteArray bearer = "Authorization: Bearer token-sender-0123456789";

    std::vector<double> appSend, appFetch, appBoth, curlPut, curlGet, curlBoth, sendGrowth, fetchGrowth;
    for (int round = -1; round < rounds; ++round) { // round -1 warms both up
        relay.clearLog();
        quillon::FileExchange exchange(*sender.link);
        quillon::FileExchange receiving(*receiver.link);

        resetPeak();
        const double before = rssMegabytes();
        QElapsedTimer clock;
        clock.start();
        const Json record = runToEnd(exchange.send(file, QStringLiteral("отчёт.bin"), QStringLiteral("dev-2"), {}));
        const double sent = msSince(clock, 0);
        const double sendGrown = peakMegabytes() - before;
        resetPeak();
        const double beforeFetch = rssMegabytes();
        const qint64 fetchStart = clock.nsecsElapsed();
        const QString target = runToEnd(receiving.fetch(record, folder));
        const double fetched = msSince(clock, fetchStart);
        const double fetchGrown = peakMegabytes() - beforeFetch;
        if (quillon::fileDigest(target) != quillon::fileDigest(file)) {
            std::fprintf(stderr, "the fetched file differs\n");
            return 2;
        }
        QFile::remove(target);
        runToEnd(exchange.deleteTransfer(QString::fromStdString(record["id"].get<std::string>())));

        // curl's turn: a transfer announced the same way, its content moved by curl.
        relay.clearLog();
        Json announce{{"host_id", "dev-2"}, {"direction", "to_host"}, {"name", "curl.bin"},
                      {"size", quillon::FileExchange::kMaxFileBytes}, {"sha256", record["sha256"]}};
        const Json curlRecord = runToEnd(sender.link->call(QStringLiteral("/api/transfers"), announce));
        const QString id = QString::fromStdString(curlRecord["id"].get<std::string>());
        const QString url = relay.base().toString() + QStringLiteral("api/transfers/") + id + QStringLiteral("/content");
        const double put = curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"), QString::fromLatin1(bearer),
                                 QStringLiteral("-H"), QStringLiteral("Content-Type: application/octet-stream"),
                                 QStringLiteral("-H"), QStringLiteral("Expect:"),
                                 QStringLiteral("-T"), file, url});
        const double get = curl({QStringLiteral("-o"), curlCopy, QStringLiteral("-H"), QString::fromLatin1(bearer), url});
        if (QFileInfo(curlCopy).size() != quillon::FileExchange::kMaxFileBytes) {
            std::fprintf(stderr, "curl fetched a different size\n");
            return 2;
        }
        QFile::remove(curlCopy);
        runToEnd(exchange.deleteTransfer(id));
        if (round < 0)
            continue;
        appSend.push_back(sent);
        appFetch.push_back(fetched);
        appBoth.push_back(sent + fetched);
        curlPut.push_back(put);
        curlGet.push_back(get);
        curlBoth.push_back(put + get);
        sendGrowth.push_back(sendGrown);
        fetchGrowth.push_back(fetchGrown);
    }

    std::printf("file exchange, 25 MiB through the relay stand-in (RSS MB: this process after the runs)\n");
    printHeader();
    printRow("app send (digest, announce, PUT)", appSend);
    printRow("curl PUT", curlPut);
    printRow("app fetch (GET hashed as written)", appFetch);
    printRow("curl GET", curlGet);
    printRow("app send + fetch", appBoth);
    printRow("curl PUT + GET", curlBoth);
    for (const auto &[name, values] : {std::pair{"peak RSS growth MB, app send", &sendGrowth},
                                       std::pair{"peak RSS growth MB, app fetch", &fetchGrowth}}) {
        const Stats g = statsOf(*values);
        std::printf("%-34s %6zu %10.2f %10.2f %10.2f   (limit 10 MiB): %s\n", name, g.count, g.median, g.p99, g.max,
                    g.max < 10.0 ? "holds" : "MISSED");
    }
    printRatio("app / curl, round trip", appBoth, curlBoth, 1.3);
    quillon::NetworkLink::useDeviceStore({});
    return 0;
}
