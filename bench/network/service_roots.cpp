// The providers' trust: what the system's roots cost a studio process, on
// and off the event loop, against the home's first frame, and the first
// provider call of a turn with the roots looked up as the TLS layer needs
// them against the same call with the roots preloaded whole (as before).
//
//   bench_network_service_roots [rounds]              times, each row in fresh processes
//   bench_network_service_roots --callgrind [rounds]  instructions, under callgrind
//
// Rows, each in a process of its own:
//   "home first frame"   the studio's home drawn from an empty store over the
//                        stand-in engine, from building it to the end of its
//                        first frame (the opening screen drawn before, as the
//                        program does, so the fonts are loaded);
//   "roots, looked up"   the preload (the TLS layer started on its thread)
//                        and the provider configuration made on the loop,
//                        after a file's SHA-256, as in a studio;
//   "roots, read whole"  the same with an anchor beside the system's roots,
//                        which reads them all, as every preload did before;
//   "first call, ..."    one GET with that configuration to a TLS stand-in
//                        whose root lies in the system's folder, once the
//                        preload has ended.
// The roots calls run with a copy of the system's certificate folder plus the
// stand-in's root in place of the real folder (a mount namespace of their
// own, `unshare -rm`), so both ways verify the same chain against the same
// store; verification stays on.

#include "../engine_answers.h"
#include "../frame_application.h"
#include "bench_rig.h"
#include "instruction_phases.h"

#include "../../tests/support/relay_stand_in.h"
#include "../../tests/support/test_support.h"

#include "appearance_theme.h"
#include "clock.h"
#include "coach_app.h"
#include "crypto.h"
#include "course.h"
#include "http_exchange.h"
#include "main.h"
#include "opening_screen.h"
#include "progress.h"
#include "service_connections/service_tls.h"
#include "workspace.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVBoxLayout>

using namespace zelvora::bench;
using quillon::Json;

namespace {

constexpr double kRootsLimit = 0.25; // of the home's first frame
constexpr double kCallLimit = 1.0;   // of the first call with the roots preloaded whole

void writeJson(const QString &path, const Json &value) { zelvora::test::writeFile(path, QByteArray::fromStdString(value.dump())); }

// The studio's home from an empty store: one chat without messages.
int frameRow(FrameApplication &app)
{
    drawOpening(app, runUntil);
    zelvora::test::TempHome home;
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    writeJson(profile + QStringLiteral("/environment.json"),
              Json{{"schema", 2},
                   {"selectedId", "p-0"},
                   {"projects", Json::array({{{"id", "p-0"}, {"name", "Проект"}, {"threadId", "thr-0"}, {"title", "Чат"},
                                              {"messages", Json::array()}}})}});
    const Json answers = signedInEngineAnswers();
    writeJson(home.file(QStringLiteral("scenario.json")), Json{{"answers", answers}});
    qputenv("FAKE_ENGINE_SCENARIO", home.file(QStringLiteral("scenario.json")).toUtf8());
    quillon::BrennikController controller(profile);
    runToEnd(controller.load(false));
    runToEnd(controller.connect(zelvora::test::peerPath(QStringLiteral("fake_engine"))));
    if (!controller.connected()) {
        std::fprintf(stderr, "the stand-in engine did not connect\n");
        return 2;
    }
    auto appearance = quillon::AppearanceController::memory();
    quillon::ProgressController progress(quillon::Progress{}, quillon::ProgressStore(home.file(QStringLiteral("progress"))));
    bool framed = false;
    std::unique_ptr<InstructionPhase> phase;
    QElapsedTimer clock;
    double ms = 0;
    app.onFrame = [&] {
        if (framed)
            return;
        framed = true;
        ms = msSince(clock, 0);
        phase->end();
    };
    phase = std::make_unique<InstructionPhase>("home first frame");
    clock.start();
    auto studio = std::make_unique<quillon::CoachApp>(std::nullopt, appearance.get(), controller, quillon::Course{}, progress);
    studio->resize(1320, 860);
    studio->show();
    runUntil([&] { return framed; }, 600'000);
    app.onFrame = nullptr;
    std::printf("{\"ms\": %.2f}\n", ms);
    studio.reset();
    controller.dispose();
    return framed ? 0 : 2;
}

// The preload, the configuration on the loop and one first call; with an
// anchor the roots are read whole.
int rootsRow(quint16 port, const QString &anchor)
{
    if (!anchor.isEmpty())
        quillon::addServiceTrustAnchors(QSslCertificate::fromPath(anchor));
    // An installed studio starts the service agent, and so this preload, only
    // once its engine link is up, and the link only once the engine's package
    // has been verified with SHA-256: the crypto layer's own start (its
    // providers) is behind it by then, and is not the roots' to pay.
    if (!quillon::fileDigest(QCoreApplication::applicationFilePath()))
        return 2;
    QElapsedTimer clock;
    clock.start();
    std::optional<InstructionPhase> preloading(std::in_place, "preload");
    quillon::preloadServiceTrust();
    // Until the preload's thread has ended: a read whole is waited for by the
    // configuration, the TLS layer's start alone by a new reader (which then
    // has nothing to read).
    if (!anchor.isEmpty())
        (void)quillon::serviceTlsConfiguration();
    else
        quillon::useServiceSystemRoots([] { return QSslConfiguration::systemCaCertificates(); });
    preloading->end();
    const double preloadMs = msSince(clock, 0);
    const qint64 configurationStart = clock.nsecsElapsed();
    std::optional<InstructionPhase> configuring(std::in_place, "configuration");
    quillon::HttpRequest request;
    request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port));
    request.tls = quillon::serviceTlsConfiguration();
    configuring->end();
    const double configurationMs = msSince(clock, configurationStart);
    const qsizetype listed = request.tls->caCertificates().size();
    quillon::HttpLimits limits;
    limits.wholeMs = 600'000;
    const qint64 callStart = clock.nsecsElapsed();
    std::optional<InstructionPhase> calling(std::in_place, "first call");
    const quillon::HttpReply reply = runToEnd(quillon::httpExchange(quillon::systemClock(), std::move(request), limits));
    calling->end();
    const double callMs = msSince(clock, callStart);
    std::printf("{\"preload_ms\": %.2f, \"configuration_ms\": %.3f, \"call_ms\": %.2f, \"status\": %d, \"listed\": %d}\n",
                preloadMs, configurationMs, callMs, reply.status, int(listed));
    return reply.status == 200 ? 0 : 2;
}

// A copy of the system's certificate folder with the stand-in's root added,
// and the command that runs a program with it in place of the real one.
struct SystemFolder {
    QString folder;
    QStringList prefix;
};

std::optional<SystemFolder> systemFolderWith(const QString &root, const QString &work)
{
    const QString folder = work + QStringLiteral("/certs");
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("/etc/ssl/certs"), folder});
    if (!copy.waitForFinished(60'000) || copy.exitCode() != 0)
        return std::nullopt;
    QFile::copy(root, folder + QStringLiteral("/zelvora-bench-root.pem"));
    QProcess rehash;
    rehash.start(QStringLiteral("openssl"), {QStringLiteral("rehash"), folder});
    rehash.waitForFinished(60'000);
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        return std::nullopt;
    QStringList prefix{unshare, QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                       QStringLiteral("mount --bind \"$0\" /etc/ssl/certs && shift && exec \"$@\""), folder,
                       QStringLiteral("-")};
    QProcess probe;
    probe.start(prefix.first(), prefix.mid(1) + QStringList{QStringLiteral("true")});
    if (!probe.waitForFinished(60'000) || probe.exitCode() != 0)
        return std::nullopt;
    return SystemFolder{folder, prefix};
}

Json runChild(const QStringList &command)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(command.first(), command.mid(1));
    child.waitForFinished(-1);
    const QByteArray last = child.readAllStandardOutput().trimmed().split('\n').last();
    try {
        return child.exitCode() == 0 ? Json::parse(last.toStdString()) : Json();
    } catch (...) {
        return Json();
    }
}

int table(int rounds, bool counted)
{
    QTemporaryDir work;
    const auto certificates = zelvora::test::TestCertificates::make(work.filePath(QStringLiteral("server")));
    const std::optional<SystemFolder> system = systemFolderWith(certificates.caCertificate, work.path());
    if (!system) {
        std::fprintf(stderr, "this machine cannot put a folder in place of the system's certificates (unshare -rm)\n");
        return 2;
    }
    zelvora::test::RelayStandIn server(certificates);
    server.setRoutes(Json::array({Json{{"method", "GET"}, {"path", "/"}, {"status", 200}, {"body", {{"ok", true}}}}}));
    const QString self = QCoreApplication::applicationFilePath();
    const QString port = QString::number(server.port());
    const QStringList lookedUp{QStringLiteral("--child"), QStringLiteral("roots"), port};
    const QStringList readWhole = lookedUp + QStringList{certificates.caCertificate};
    const QStringList frame{QStringLiteral("--child"), QStringLiteral("frame")};

    std::map<std::string, std::vector<double>> rows;
    const auto add = [&](const std::string &name, double value) { rows[name].push_back(value); };
    for (int round = 0; round < rounds; ++round) {
        if (counted) {
            const auto count = [&](const QStringList &arguments, const QStringList &prefix, const std::string &suffix) {
                const auto phases = countPhases(arguments, prefix);
                if (!phases)
                    return false;
                for (const auto &[name, values] : *phases) {
                    for (const double value : values)
                        add(name + suffix, value / 1e6);
                }
                return true;
            };
            if (!count(frame, {}, "") || !count(lookedUp, system->prefix, ", looked up")
                || !count(readWhole, system->prefix, ", read whole"))
                return 2;
            continue;
        }
        const Json drawn = runChild(QStringList{self} + frame);
        const Json looked = runChild(system->prefix + QStringList{self} + lookedUp);
        const Json whole = runChild(system->prefix + QStringList{self} + readWhole);
        if (drawn.is_null() || looked.is_null() || whole.is_null()) {
            std::fprintf(stderr, "a row did not run to its end\n");
            return 2;
        }
        add("home first frame", drawn["ms"].get<double>());
        for (const auto &[suffix, result] : {std::pair{", looked up", looked}, std::pair{", read whole", whole}}) {
            add(std::string("preload") + suffix, result["preload_ms"].get<double>());
            add(std::string("configuration") + suffix, result["configuration_ms"].get<double>());
            add(std::string("first call") + suffix, result["call_ms"].get<double>());
        }
    }
    const auto of = [&](const std::string &name) { return rows.count(name) ? rows.at(name) : std::vector<double>(); };
    const auto sum = [](const std::vector<double> &a, const std::vector<double> &b) {
        std::vector<double> both;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            both.push_back(a[i] + b[i]);
        return both;
    };
    const std::vector<double> lookedCost = sum(of("preload, looked up"), of("configuration, looked up"));
    const std::vector<double> wholeCost = sum(of("preload, read whole"), of("configuration, read whole"));
    const char *unit = counted ? "M instr" : "ms";
    std::printf("providers' trust: %s, each row in fresh processes\n", counted ? "instructions under callgrind (millions, all threads)"
                                                                              : "wall time");
    std::printf("%-44s %6s %12s %12s %12s  (%s)\n", "row", "runs", "median", "p99", "max", unit);
    const auto row = [&](const char *name, const std::vector<double> &values) {
        const Stats s = statsOf(values);
        std::printf("%-44s %6zu %12.2f %12.2f %12.2f\n", name, s.count, s.median, s.p99, s.max);
    };
    // "name: a / b = r (limit)" of two rows' medians.
    const auto ratio = [](const char *name, const std::vector<double> &a, const std::vector<double> &b, double limit) {
        const double r = statsOf(b).median > 0 ? statsOf(a).median / statsOf(b).median : 0;
        std::printf("%-44s %.2fx of the median (limit %.2fx): %s\n", name, r, limit, r <= limit ? "holds" : "MISSED");
    };
    row("home first frame", of("home first frame"));
    row("roots, looked up: preload (off the loop)", of("preload, looked up"));
    row("roots, looked up: configuration (loop)", of("configuration, looked up"));
    row("roots, read whole: preload (off the loop)", of("preload, read whole"));
    row("roots, read whole: configuration (loop)", of("configuration, read whole"));
    row("first call, roots looked up", of("first call, looked up"));
    row("first call, roots preloaded whole", of("first call, read whole"));
    ratio("roots looked up / home first frame", lookedCost, of("home first frame"), kRootsLimit);
    std::printf("%-44s %.2fx of the median (what every preload cost before)\n", "read whole / home first frame",
                statsOf(of("home first frame")).median > 0 ? statsOf(wholeCost).median / statsOf(of("home first frame")).median : 0);
    ratio("first call: looked up / preloaded whole", of("first call, looked up"), of("first call, read whole"), kCallLimit);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    FrameApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--child") && args.value(1) == QLatin1String("frame"))
        return frameRow(app);
    if (args.value(0) == QLatin1String("--child") && args.value(1) == QLatin1String("roots"))
        return rootsRow(quint16(args.value(2).toUInt()), args.value(3));
    const bool counted = args.value(0) == QLatin1String("--callgrind");
    const int rounds = std::max(1, args.value(counted ? 1 : 0, QStringLiteral("%1").arg(counted ? 2 : 9)).toInt());
    return table(rounds, counted);
}
