// The console screen at rest and on a change, over the relay stand-in: 10
// hosts, 200 chats in the sidebar and a conversation of 1,000 messages.
//
//   bench_network_console_refresh [passes] [changes]
//
// "rest": the CPU time of the process over one 2 s refresh pass (the pass,
// its redraw and paint, with the link's own threads), and that as a share of
// one core over the 2 s. "change": a message added to the host's snapshot,
// from the start of the pass that fetches it, and from the moment the pass
// holds the new snapshot, to the end of the first frame that shows it.

#include "../frame_application.h"
#include "bench_rig.h"

#include "../../tests/network/link_rig.h"

#include "async.h"
#include "window_lifecycle.h"
#include "workspace_panels.h"
#include "phone_controls_page.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>

#include <ctime>
#include <map>

using namespace zelvora::bench;
using zelvora::test::RelayStandIn;
using quillon::Json;

namespace {

constexpr int kHosts = 10;
constexpr int kChats = 200;
constexpr int kMessages = 1000;

std::string prose(std::size_t bytes, std::size_t seed)
{
    static const char *words[] = {"страница", "кнопка", "проект", "result", "index.html", "файл", "стиль", "check"};
    std::string text;
    while (text.size() < bytes) {
        text += words[(seed + text.size() / 7) % 8];
        text += ' ';
    }
    return text;
}

Json devices()
{
    Json list = Json::array({Json{{"id", "dev-1"}, {"name", "Пульт"}, {"kind", "phone"}, {"trusted", true}, {"online", true}}});
    for (int i = 0; i < kHosts; ++i)
        list.push_back(Json{{"id", "host-" + std::to_string(i)}, {"name", "Компьютер " + std::to_string(i)},
                            {"kind", "host"}, {"trusted", true}, {"online", true}});
    return list;
}

Json hostView(int messages)
{
    Json view = Json::parse(R"({
        "online": true, "codex_connected": true, "busy": false, "selected_id": "proj-0",
        "project_selection": true, "full_access": true, "relay_full_access": true,
        "follow_up_protocol": 1, "follow_up_images_protocol": 1, "question_reply_protocol": 2,
        "file_transfer": true, "chat_attachments": true, "requests": [],
        "relay_model_selection": true, "thread_id": "thread-0001", "host_id": "host-0"})");
    Json projects = Json::array();
    for (int i = 0; i < kChats; ++i)
        projects.push_back(Json{{"id", "proj-" + std::to_string(i)}, {"name", "Чат о проекте " + std::to_string(i)},
                                {"directory", "/work/project-" + std::to_string(i)}});
    view["projects"] = projects;
    Json list = Json::array();
    for (int i = 0; i < messages; ++i) {
        const bool user = i % 2 == 0;
        Json message{{"role", user ? "user" : "assistant"}, {"text", prose(user ? 120 : 600, std::size_t(i))}};
        if (!user)
            message["phase"] = "final_answer";
        list.push_back(std::move(message));
    }
    view["messages"] = list;
    return view;
}

std::size_t listed(const Json &view)
{
    const auto found = view.find("messages");
    return found != view.end() && found->is_array() ? found->size() : 0;
}

Json route(const char *method, const char *pattern, int status, const Json &body)
{
    return Json{{"method", method}, {"pattern", pattern}, {"status", status}, {"body", body}};
}

Json routes(int messages)
{
    Json all = Json::array();
    all.push_back(route("GET", "/api/conversations/current", 404, Json{{"detail", "Нет"}}));
    all.push_back(route("GET", "/api/hosts/host-[0-9]+/view", 200, hostView(messages)));
    all.push_back(route("GET", "/api/conversations/resolve\\?.*", 404, Json{{"detail", "Нет"}}));
    all.push_back(route("GET", "/api/network/health.*", 200, Json{{"observed", false}}));
    all.push_back(route("GET", "/api/vscode-history/catalog.*", 200, Json{{"protocol", 1}, {"items", Json::array()}}));
    all.push_back(route("GET", "/api/jobs", 200, Json::array()));
    for (Json r : zelvora::test::accountRoutes()) {
        if (r.value("path", "") == "/api/devices")
            r["body"] = devices();
        all.push_back(r);
    }
    return all;
}

// Named on its own, so a profiler can count this alone (valgrind --tool=callgrind
// --collect-atstart=no --toggle-collect='*restPass*').
[[gnu::noinline]] double restPass(const std::function<void()> &pass, const std::function<void()> &settle)
{
    const double before = cpuMs();
    pass();
    settle();
    return cpuMs() - before;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    FrameApplication app(argc, argv);
    quillon::followWindowLifecycle();
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int changes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    zelvora::test::TempHome home;
    quillon::NetworkLink::useDeviceStore(std::make_shared<quillon::MemoryDeviceStore>());
    RelayStandIn relay;
    relay.setRoutes(routes(kMessages));
    const QString profile = home.dataDir() + QStringLiteral("/console");
    QDir().mkpath(profile);
    quillon::TestClock clock;
    quillon::BrennikController controller(profile, clock);
    quillon::NetworkLink link(controller, relay.base(), true);
    link.setCallTimeouts(600'000, 600'000);
    runToEnd(link.adoptIdentity(zelvora::test::signInResult()));

    quillon::PhoneControls page(link, 0, [] {}, [] {});
    page.resize(1000, 700);
    page.show();
    quillon::PhoneControlsState &state = page.state();
    const auto cards = [&] { return page.findChildren<quillon::ConversationMessageCard *>(QStringLiteral("phoneMessageCard")).size(); };
    const auto settle = [&] {
        runUntil([&] { return !state.refreshing; }, 120'000);
        runUntil([] { return false; }, 50); // the redraw and its paint
    };
    // One pass as the console's timer starts it.
    const auto pass = [&] {
        clock.advance(quillon::PhoneControlsState::kRefreshMs);
        if (!state.refreshing)
            quillon::runDetached(state.refresh());
    };
    settle();
    runToEnd(state.refresh());
    settle();
    if (cards() != kMessages) {
        std::fprintf(stderr, "the console shows %lld messages, not %d\n", (long long)cards(), kMessages);
        return 2;
    }

    std::vector<double> rest;
    int restFrames = 0;
    std::map<QString, int> painted;
    app.onFrame = [&] { ++restFrames; };
    app.onPaint = [&](QObject *receiver) {
        if (qEnvironmentVariableIsSet("BENCH_LIST_PAINTS"))
            ++painted[QString::fromLatin1(receiver->metaObject()->className()) + u' ' + receiver->objectName()];
    };
    relay.clearLog();
    for (int i = 0; i < passes; ++i) {
        rest.push_back(restPass(pass, settle));
        relay.clearLog();
    }
    app.onFrame = nullptr;
    app.onPaint = nullptr;
    for (const auto &[name, count] : painted)
        std::printf("  painted at rest: %s x %d\n", qPrintable(name), count);

    std::vector<double> latency, adoption;
    int shown = kMessages;
    for (int i = 0; i < changes; ++i) {
        const int expected = kMessages + i + 1;
        relay.setRoutes(routes(expected));
        relay.clearLog();
        QElapsedTimer wall;
        double adoptedAt = -1, framedAt = -1;
        // The snapshot is the console's once the pass holds it in its state;
        // looked at on every turn of the loop, so at the pass's next wait.
        QTimer watch;
        watch.setInterval(0);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (adoptedAt < 0 && listed(state.view) == std::size_t(expected))
                adoptedAt = double(wall.nsecsElapsed()) / 1e6;
        });
        app.onFrame = [&] {
            if (framedAt < 0 && cards() == expected)
                framedAt = double(wall.nsecsElapsed()) / 1e6;
        };
        wall.start();
        watch.start();
        pass();
        runUntil([&] { return framedAt >= 0; }, 120'000);
        watch.stop();
        app.onFrame = nullptr;
        settle();
        if (framedAt < 0 || adoptedAt < 0) {
            std::fprintf(stderr, "message %d never showed\n", expected);
            return 2;
        }
        latency.push_back(framedAt - adoptedAt);
        adoption.push_back(framedAt);
        shown = expected;
    }

    std::printf("console refresh: %d hosts, %d chats, %d messages (%d after the changes)\n", kHosts, kChats, kMessages, shown);
    printHeader();
    printRow("rest: CPU ms of one 2 s pass", rest);
    std::vector<double> share;
    for (double ms : rest)
        share.push_back(ms / double(quillon::PhoneControlsState::kRefreshMs) * 100.0);
    printRow("rest: % of one core", share);
    printRow("change: pass start to frame, ms", adoption);
    printRow("change: snapshot held to frame, ms", latency);
    const double restShare = statsOf(share).median;
    const double framesPerMinute = double(restFrames) / (double(passes) * double(quillon::PhoneControlsState::kRefreshMs) / 60'000.0);
    std::printf("%-34s %.1f frames a minute with nothing new (floor 0): %s\n", "rest, painted", framesPerMinute,
                restFrames == 0 ? "holds" : "MISSED");
    const double changeMax = statsOf(latency).max;
    std::printf("%-34s %.2f %% of one core (limit 5 %%): %s\n", "rest, median", restShare, restShare < 5.0 ? "holds" : "MISSED");
    std::printf("%-34s %.1f ms (limit 100 ms): %s\n", "change on screen, max", changeMax, changeMax < 100.0 ? "holds" : "MISSED");
    page.state().dispose();
    quillon::NetworkLink::useDeviceStore({});
    return 0;
}
