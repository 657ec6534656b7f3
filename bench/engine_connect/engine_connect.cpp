// The engine's connect as the studio starts it, over the pinned engine of the
// tests (scripts/setup puts it in .deps/engine), offline against the model
// provider's stand-in.
//
//   bench_engine_connect [rounds] [home rounds]
//
// The engine's files are laid out as the installation's engine package (hard
// links, and package.json with their sizes and SHA-256) in a temporary
// installation, where this program runs itself again, so that the connect's
// own search finds the package and verifies it. Each round, the two sides in
// turn (the first side alternates):
//   floor:   sha256sum of the package's files, then a bare client of the
//            engine: spawn, initialize, account read, model list and the open
//            chat's thread start, each reply read whole;
//   connect: BrennikController::connect() on a studio profile with the same
//            chat open, from the call to a ready engine: the search and the
//            verification up to the engine's start, then the rest; and the
//            longest the event loop went without a turn meanwhile.
// Also the verification alone, and the home's first frame built right after
// the connect started, as the studio does, against the same home with no
// connect beside it.

#include "../frame_application.h"
#include "../network/bench_rig.h"

#include "appearance_theme.h"
#include "codex_bridge.h"
#include "codex_discovery.h"
#include "coach_app.h"
#include "course.h"
#include "engine_lines.h"
#include "json_types.h"
#include "progress.h"
#include "workspace.h"

#include "platform/platform_words.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace zelvora::bench;
using quillon::Json;

namespace {

const QString kEngineFolder =
    QStringLiteral(ZELVORA_SOURCE_DIR "/.deps/engine/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl");

// package path = path in the engine's platform folder, as the installation lays them out.
const std::vector<std::pair<QString, QString>> kPackageFiles = {
    {QStringLiteral("codex"), QStringLiteral("bin/codex")},
    {QStringLiteral("codex-code-mode-host"), QStringLiteral("bin/codex-code-mode-host")},
    {QStringLiteral("rg"), QStringLiteral("codex-path/rg")},
    {QStringLiteral("codex-resources/bwrap"), QStringLiteral("codex-resources/bwrap")},
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A hard link where the file system allows it, else a copy.
void place(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 && !QFile::copy(from, to))
        qFatal("cannot lay out %s", qPrintable(to));
}

QStringList packagePaths(const QString &runtime)
{
    QStringList paths;
    for (const auto &[name, source] : kPackageFiles)
        paths << runtime + u'/' + name;
    return paths;
}

// sha256sum of the package's files: its wall time, and its digests by path.
double sha256sum(const QStringList &paths, std::map<QString, QString> *digests = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    QProcess sum;
    sum.start(QStringLiteral("sha256sum"), paths);
    if (!sum.waitForFinished(-1) || sum.exitCode() != 0)
        qFatal("sha256sum failed");
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (digests) {
        for (const QByteArray &line : sum.readAllStandardOutput().split('\n')) {
            if (line.size() > 66)
                (*digests)[QString::fromLocal8Bit(line.mid(66))] = QString::fromLatin1(line.left(64));
        }
    }
    return ms;
}

// The engine's home for one side: its own state, the provider's stand-in only.
void engineHome(const QString &folder, const QByteArray &port)
{
    QDir().mkpath(folder);
    writeFile(folder + QStringLiteral("/config.toml"),
              "model = \"loopback-model\"\nmodel_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\n"
              "base_url = \"http://127.0.0.1:"
                  + port + "/v1\"\nwire_api = \"responses\"\nenv_key = \"LOOPBACK_PROVIDER_KEY\"\n");
    qputenv("CODEX_HOME", QFile::encodeName(folder));
}

struct Bare {
    double spawn = 0, initialize = 0, account = 0, models = 0, thread = 0, total = 0;
};

// The requests the controller makes, one at a time, each reply line read
// whole and parsed, and nothing else.
Bare bareClient(const QString &program, const QString &folder)
{
    Bare bare;
    QElapsedTimer clock;
    clock.start();
    double last = 0;
    const auto lap = [&] {
        const double now = double(clock.nsecsElapsed()) / 1e6;
        const double spent = now - last;
        last = now;
        return spent;
    };
    QProcess engine;
    engine.setProgram(program);
    engine.setArguments({QStringLiteral("app-server"), QStringLiteral("--listen"), QStringLiteral("stdio://")});
    engine.setWorkingDirectory(folder);
    engine.setStandardErrorFile(QProcess::nullDevice());
    engine.start();
    if (!engine.waitForStarted())
        qFatal("the engine did not start");
    bare.spawn = lap();
    QByteArray buffer;
    long id = 0;
    const auto send = [&](const Json &message) {
        const std::string line = message.dump() + "\n";
        engine.write(line.data(), qint64(line.size()));
    };
    const auto ask = [&](const char *method, const Json &params) {
        const long asked = ++id;
        send(Json{{"id", asked}, {"method", method}, {"params", params}});
        for (;;) {
            const qsizetype end = buffer.indexOf('\n');
            if (end >= 0) {
                const std::optional<Json> line = quillon::parseEngineLine(std::string_view(buffer.constData(), std::size_t(end)));
                buffer.remove(0, end + 1);
                if (line && line->value("id", Json()) == Json(asked)) {
                    if (!line->contains("result"))
                        qFatal("the engine refused %s: %s", method, line->dump().c_str());
                    return (*line)["result"];
                }
                continue; // a notification
            }
            if (!engine.waitForReadyRead(30'000))
                qFatal("the engine did not answer %s", method);
            buffer += engine.readAllStandardOutput();
        }
    };
    const Json client = {{"name", "ai_brennik"}, {"title", "Зельвора"}, {"version", "0.2.0"}};
    ask("initialize", Json{{"clientInfo", client}});
    send(Json{{"method", "initialized"}, {"params", Json::object()}});
    bare.initialize = lap();
    const Json account = ask("account/read", Json{{"refreshToken", false}});
    bare.account = lap();
    const bool authenticated = (account.contains("account") && !account["account"].is_null())
                               || account.value("requiresOpenaiAuth", Json()) == Json(false);
    if (authenticated)
        ask("model/list", Json::object());
    bare.models = lap();
    Json thread = {{"cwd", folder.toStdString()},
                   {"config", quillon::engineThreadConfig(Json(nullptr))},
                   {"sandbox", "workspace-write"},
                   {"approvalPolicy", "on-request"},
                   {"approvalsReviewer", "user"}};
    ask("thread/start", thread);
    bare.thread = lap();
    bare.total = last;
    engine.closeWriteChannel();
    if (!engine.waitForFinished(10'000)) {
        engine.kill();
        engine.waitForFinished();
    }
    return bare;
}

// A studio profile whose open chat is a folder of its own, with no thread yet.
struct Studio {
    std::unique_ptr<quillon::BrennikController> controller;
    QString folder;
};

Studio studio(const QString &root)
{
    Studio made;
    const QString profile = root + QStringLiteral("/data/studio");
    made.folder = root + QStringLiteral("/projects/site");
    QDir().mkpath(profile);
    QDir().mkpath(made.folder);
    made.controller = std::make_unique<quillon::BrennikController>(profile);
    runToEnd(made.controller->load(false));
    runToEnd(made.controller->addProjectRoot(root + QStringLiteral("/projects")));
    runToEnd(made.controller->openDirectory(made.folder));
    return made;
}

struct Connect {
    double search = 0; // to the engine's start: the search and the package's verification
    double total = 0;
    double longestTurn = 0; // the loop's longest time between two turns
};

// Watches the loop while a step runs: when the search has ended, and the
// longest gap between two turns of the loop.
class LoopWatch {
public:
    LoopWatch(const quillon::BrennikController &controller) : _controller(controller)
    {
        _tick.setTimerType(Qt::PreciseTimer);
        _tick.setInterval(1);
        QObject::connect(&_tick, &QTimer::timeout, [this] {
            const double now = double(_clock.nsecsElapsed()) / 1e6;
            longest = std::max(longest, now - _last);
            _last = now;
            if (searched < 0 && _controller.codexPath())
                searched = now;
        });
        _clock.start();
        _tick.start();
    }
    double longest = 0;
    double searched = -1;

private:
    const quillon::BrennikController &_controller;
    QTimer _tick;
    QElapsedTimer _clock;
    double _last = 0;
};

Connect connectOnce(const QString &root)
{
    Studio made = studio(root);
    quillon::BrennikController &controller = *made.controller;
    Connect connect;
    QElapsedTimer clock;
    clock.start();
    LoopWatch watch(controller);
    runToEnd(controller.connect());
    connect.total = double(clock.nsecsElapsed()) / 1e6;
    connect.search = watch.searched;
    connect.longestTurn = watch.longest;
    if (!controller.connected() || !controller.authenticated() || !controller.project() || !controller.project()->threadId) {
        std::fprintf(stderr, "the connect did not end with a ready engine and the chat's thread: %s\n",
                     qPrintable(controller.error().value_or(controller.phase())));
        std::exit(2);
    }
    controller.dispose();
    return connect;
}

// From the start of the home's building to the end of its first frame; with
// the connect started just before, as the studio's start does, and counted.
std::vector<double> connectStart; // the connect's start on the loop, to its first wait
// The loop's own CPU to the first frame: what the frame cost this thread,
// beside how long it waited for a core.
std::vector<double> loopCpuAlone, loopCpuBeside;

double loopCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double homeFrame(FrameApplication &app, const QString &root, bool withConnect)
{
    Studio made = studio(root);
    quillon::BrennikController &controller = *made.controller;
    auto appearance = quillon::AppearanceController::memory();
    quillon::ProgressController progress(quillon::Progress{}, quillon::ProgressStore(root + QStringLiteral("/progress")));
    bool framed = false;
    QElapsedTimer clock;
    double framedAt = 0;
    const double loopBefore = loopCpuMs();
    app.onFrame = [&] {
        if (!framed) {
            framedAt = double(clock.nsecsElapsed()) / 1e6;
            (withConnect ? loopCpuBeside : loopCpuAlone).push_back(loopCpuMs() - loopBefore);
        }
        framed = true;
    };
    bool connected = !withConnect;
    clock.start();
    // Started as the studio starts it, without waiting: it runs to its first wait right here.
    auto running = [](quillon::BrennikController *c, bool withConnect, bool *done) -> QCoro::Task<> {
        if (!withConnect)
            co_return;
        try {
            co_await c->connect();
        } catch (...) {
        }
        *done = true;
    }(&controller, withConnect, &connected);
    if (withConnect)
        connectStart.push_back(double(clock.nsecsElapsed()) / 1e6);
    auto home = std::make_unique<quillon::CoachApp>(std::nullopt, appearance.get(), controller, quillon::Course{}, progress);
    home->resize(1320, 860);
    home->show();
    runUntil([&] { return framed; }, 600'000);
    app.onFrame = nullptr;
    runUntil([&] { return connected; }, 600'000);
    home.reset();
    controller.dispose();
    return framedAt;
}

double median(std::vector<double> values) { return statsOf(std::move(values)).median; }

void row(const char *name, const std::vector<double> &values)
{
    const Stats s = statsOf(values);
    const double least = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    std::printf("%-44s %8.1f %8.1f %8.1f\n", name, least, s.median, s.max);
}

int inside(int argc, char **argv)
{
    FrameApplication app(argc, argv);
    const int rounds = std::max(0, std::atoi(argv[2]));
    const int homeRounds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 4 * rounds;
    const QString runtime = quillon::bundledRuntimeDirectory(QCoreApplication::applicationDirPath());
    const QString program = runtime + QStringLiteral("/codex");
    const QStringList paths = packagePaths(runtime);
    qunsetenv("BRENNIK_CODEX_BIN");
    qunsetenv("BRENNIK_CODEX_RUNTIME_DIR");
    qunsetenv("BRENNIK_DATA_DIR");
    qputenv("LOOPBACK_PROVIDER_KEY", "bench-only");
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("provider.json")),
              QByteArray::fromStdString(
                  Json{{"responses", Json::array({Json{{"output", Json::array({Json{{"type", "message"}, {"text", "ok"}}})}}})}}
                      .dump()));
    QProcess provider;
    provider.start(QStringLiteral(ZELVORA_PEERS_DIR "/peer_model_provider"), {dir.filePath(QStringLiteral("provider.json"))});
    if (!provider.waitForStarted() || !provider.waitForReadyRead(30'000))
        qFatal("the model provider's stand-in did not start");
    const QByteArray portLine = provider.readLine().trimmed();
    if (!portLine.startsWith("PORT "))
        qFatal("the model provider's stand-in named no port");
    const QByteArray port = portLine.mid(5);
    qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    QDir().mkpath(dir.filePath(QStringLiteral("home")));
    drawOpening(app, runUntil);

    std::vector<double> sums, bares, floors, connects, searches, turns, ratios, verifies;
    std::vector<double> spawn, initialize, account, models, thread;
    int side = 0;
    const auto next = [&] { return dir.filePath(QStringLiteral("side-%1").arg(++side)); };
    for (int round = 0; round < rounds; ++round) {
        double sum = 0;
        Bare bare;
        Connect connect;
        const auto floorSide = [&] {
            const QString root = next();
            engineHome(root + QStringLiteral("/codex-home"), port);
            QDir().mkpath(root + QStringLiteral("/projects/site"));
            sum = sha256sum(paths);
            bare = bareClient(program, root + QStringLiteral("/projects/site"));
        };
        const auto connectSide = [&] {
            const QString root = next();
            engineHome(root + QStringLiteral("/codex-home"), port);
            connect = connectOnce(root);
        };
        if (round % 2 == 0) {
            floorSide();
            connectSide();
        } else {
            connectSide();
            floorSide();
        }
        QElapsedTimer verify;
        verify.start();
        if (runToEnd(quillon::verifyCodexPackage(runtime)) != program)
            qFatal("the package did not verify");
        verifies.push_back(double(verify.nsecsElapsed()) / 1e6);
        sums.push_back(sum);
        bares.push_back(bare.total);
        floors.push_back(sum + bare.total);
        spawn.push_back(bare.spawn);
        initialize.push_back(bare.initialize);
        account.push_back(bare.account);
        models.push_back(bare.models);
        thread.push_back(bare.thread);
        connects.push_back(connect.total);
        searches.push_back(connect.search);
        turns.push_back(connect.longestTurn);
        ratios.push_back(connect.total / (sum + bare.total));
    }

    std::vector<double> homeAlone, homeBeside;
    // The process's first home loads what every later one finds ready (its
    // fonts' sizes, the style's pieces): drawn once, not counted, so that
    // neither side takes that alone.
    if (homeRounds > 0) {
        const QString root = next();
        engineHome(root + QStringLiteral("/codex-home"), port);
        homeFrame(app, root, false);
        loopCpuAlone.clear();
    }
    for (int round = 0; round < homeRounds; ++round) {
        for (int order = 0; order < 2; ++order) {
            const bool beside = (order == 0) == (round % 2 == 0);
            const QString root = next();
            engineHome(root + QStringLiteral("/codex-home"), port);
            (beside ? homeBeside : homeAlone).push_back(homeFrame(app, root, beside));
        }
    }
    provider.kill();
    provider.waitForFinished();

    qint64 bytes = 0;
    for (const QString &path : paths)
        bytes += QFileInfo(path).size();
    std::printf("engine connect: %d rounds, a package of %d files, %.1f MB; %d cores\n", rounds, int(paths.size()),
                double(bytes) / 1e6, QThread::idealThreadCount());
    std::printf("%-44s %8s %8s %8s\n", "row (ms)", "min", "median", "max");
    row("floor: sha256sum of the package's files", sums);
    row("floor: bare client, spawn", spawn);
    row("floor: bare client, initialize", initialize);
    row("floor: bare client, account read", account);
    row("floor: bare client, model list", models);
    row("floor: bare client, thread start", thread);
    row("floor: bare client, in all", bares);
    row("floor: sha256sum + bare client", floors);
    row("verification alone (off the loop)", verifies);
    row("connect: search and verification", searches);
    row("connect: to a ready engine", connects);
    row("connect: the loop's longest turn", turns);
    row("home's first frame, alone", homeAlone);
    row("home's first frame, the connect beside it", homeBeside);
    row("home: the loop's CPU to the frame, alone", loopCpuAlone);
    row("home: the loop's CPU, the connect beside it", loopCpuBeside);
    row("home: the connect's start, to its first wait", connectStart);
    if (!ratios.empty()) {
        const double ratioMedian = median(ratios);
        const double ratioLeast = *std::min_element(ratios.begin(), ratios.end());
        const double ratioMost = *std::max_element(ratios.begin(), ratios.end());
        std::printf("connect / floor, round by round: min %.2fx, median %.2fx, max %.2fx (limit 1.2x): %s\n", ratioLeast,
                    ratioMedian, ratioMost, ratioMedian <= 1.2 ? "holds" : "MISSED");
        // Hashing on the loop would hold it for a file's whole digest at least:
        // a quarter of the quickest verification alone is far below that.
        const double longest = statsOf(turns).max;
        const double limit = *std::min_element(verifies.begin(), verifies.end()) / 4;
        std::printf("the loop's longest turn during the connect: %.1f ms (limit %.0f ms, a quarter of the "
                    "verification): %s\n",
                    longest, limit, longest <= limit ? "holds" : "MISSED");
    }
    if (!homeAlone.empty() && !homeBeside.empty()) {
        const double homeRatio = median(homeBeside) / median(homeAlone);
        std::printf("home's first frame, with the connect / alone: %.2fx of the median (limit 1.1x): %s\n", homeRatio,
                    homeRatio <= 1.1 ? "holds" : "MISSED");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 2 && qstrcmp(argv[1], "--inside") == 0)
        return inside(argc, argv);
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 6;
    const int homeRounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 4 * rounds;
    if (!QFileInfo::exists(kEngineFolder + QStringLiteral("/bin/codex"))) {
        std::fprintf(stderr, "the pinned engine is missing: run scripts/setup\n");
        return 2;
    }
    // The installation: this program, and beside it data/codex-runtime.
    QTemporaryDir dir;
    const QString installed = dir.filePath(QStringLiteral("installation"));
    const QString self = installed + u'/' + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    place(QCoreApplication::applicationFilePath(), self);
    const QString runtime = quillon::bundledRuntimeDirectory(installed);
    for (const auto &[name, source] : kPackageFiles)
        place(kEngineFolder + u'/' + source, runtime + u'/' + name);
    // The pins come from sha256sum, whose run also brings the files into the page cache.
    std::map<QString, QString> digests;
    sha256sum(packagePaths(runtime), &digests);
    Json files = Json::object();
    for (const auto &[name, source] : kPackageFiles) {
        const QString path = runtime + u'/' + name;
        files[name.toStdString()] = Json{{"sha256", digests[path].toStdString()},
                                         {"size", QFileInfo(path).size()},
                                         {"executable", QFileInfo(path).isExecutable()}};
    }
    const Json manifest = {{"schema", 1},
                           {"kind", "pellicor-codex-runtime"},
                           {"platform", std::string(platform::kPlatformName.data(), platform::kPlatformName.size())},
                           {"architecture", quillon::nativeArchitecture().toStdString()},
                           {"entrypoint", "codex"},
                           {"version", "bench"},
                           {"files", files}};
    writeFile(runtime + QStringLiteral("/package.json"), QByteArray::fromStdString(manifest.dump(2)));
    QProcess inner;
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    inner.start(self, {QStringLiteral("--inside"), QString::number(rounds), QString::number(homeRounds)});
    if (!inner.waitForFinished(-1))
        return 2;
    return inner.exitStatus() == QProcess::NormalExit ? inner.exitCode() : 2;
}
