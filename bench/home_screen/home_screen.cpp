// The studio's home screen at scale, over the stand-in engine.
//
//   bench_home_screen                 the whole table (each row in a fresh process)
//   bench_home_screen --row N M D R B [P [0]]  one row: N messages in the open chat,
//                                     M projects, D deltas of B bytes at R per second
//                                     to an answer that already holds P bytes (with 0:
//                                     the answer and its pieces without line breaks)
//   bench_home_screen --floor-stream D R B [P [0]]  the same pieces into a plain QTextEdit
//   bench_home_screen --floor         an empty window only
//   bench_home_screen --floor-text    a window with one line of text
//   bench_home_screen --floor-widgets C:N,...  a plain window of N visible widgets of each Qt class C
//   bench_home_screen --sidebar-scroll C S  the home of C chats, its chat list turned S times by the wheel
//   bench_home_screen --sidebar-refresh C   a chat list of C rows at rest, refreshed twice
//   bench_home_screen --cold ...      any of these in a process that drew nothing before
//   bench_home_screen --callgrind     the main thread's instructions from building the home
//                                     of an empty store to its first frame, under callgrind
//
// A row prints the time from building the screen to the end of its first frame, the
// time the store took to load (and its strict parse alone), the resident memory after that frame, and for each streamed delta the time from
// its arrival at the controller to the end of the first frame that shows it.
//
// The table holds each store row's way from the stored file to the drawn home
// against the home drawn from an empty store, and that home's first frame
// against a plain window of as many visible widgets of the same Qt classes
// without a style sheet (an empty window draws next to nothing, so it is
// shown but is no floor). Those figures are the median of three runs each.
//
// The program draws its opening screen before it builds any other, and that
// first text loads the process's fonts. Rows and floors do the same unless cold.

#include "../engine_answers.h"
#include "../frame_application.h"
#include "../network/instruction_phases.h"

#include "appearance_theme.h"
#include "chat_list_delegate.h"
#include "chat_list_model.h"
#include "coach_app.h"
#include "conversation_sidebar.h"
#include "course.h"
#include "json_types.h"
#include "main.h"
#include "opening_screen.h"
#include "progress.h"
#include "strict_json.h"
#include "visible_messages.h"
#include "window_lifecycle.h"
#include "workspace.h"
#include "workspace_panels.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QToolButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

using quillon::Json;
using zelvora::bench::drawOpening;
using zelvora::bench::FrameApplication;
using zelvora::bench::InstructionPhase;

namespace {

// The part of a row that callgrind counts: from building the home to the end
// of its first frame.
constexpr const char *kFirstFramePhase = "home first frame";
// Half of the 78.4 M instructions (millions) this row counted on commit
// 2afdd3c, where the home was drawn under one root style sheet of attribute
// rules and a sheet per coloured widget.
constexpr double kFirstFrameInstructionsLimit = 39.2;
// The home from a full store against the home from an empty one, and the
// home's first frame against a plain window of as many visible widgets.
constexpr double kStoreRatioLimit = 1.2;
constexpr double kWidgetsFloorLimit = 1.2;

QString fakeEngine() { return QStringLiteral(ZELVORA_PEERS_DIR "/peer_fake_engine"); }

double rssMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

void runUntil(const std::function<bool()> &done, qint64 timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

void runTask(QCoro::Task<> task)
{
    bool done = false;
    auto runner = [](QCoro::Task<> t, bool *d) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
        *d = true;
    }(std::move(task), &done);
    runUntil([&] { return done; }, 60'000);
}

void writeJson(const QString &path, const Json &value)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    const std::string text = value.dump();
    file.write(text.data(), qint64(text.size()));
}

std::string prose(std::size_t bytes, std::size_t seed)
{
    static const char *words[] = {"страница", "кнопка", "проект", "result", "index.html", "файл", "стиль", "check"};
    std::string text;
    std::size_t line = 0;
    while (text.size() < bytes) {
        const char *word = words[(seed + text.size() / 7) % 8];
        text += word;
        line += std::string(word).size();
        if (line > 160) {
            text += '\n';
            line = 0;
        } else {
            text += ' ';
        }
    }
    return text;
}

// Only ASCII, so the stored and the shown lengths agree.
// Without breaks, every piece goes on the one paragraph of the answer.
std::string asciiDelta(std::size_t bytes, int index, bool breaks = true)
{
    std::string text;
    while (text.size() < bytes)
        text += (breaks && text.size() % 90 == 89) ? "\n" : (index + text.size()) % 6 == 0 ? " " : "a";
    text.resize(bytes);
    return text;
}

Json environment(int messages, int projects, int prefixBytes, bool breaks)
{
    Json list = Json::array();
    for (int p = 0; p < projects; ++p) {
        Json project{{"id", "p-" + std::to_string(p)},
                     {"name", "Проект номер " + std::to_string(p)},
                     {"threadId", "thr-" + std::to_string(p)},
                     {"title", "Чат о проекте " + std::to_string(p)},
                     {"messages", Json::array()}};
        const int count = p == 0 ? messages : std::min(messages, 50);
        for (int i = 0; i < count; ++i) {
            const bool user = i % 2 == 0;
            Json message{{"role", user ? "user" : "assistant"},
                         {"text", prose(user ? 120 : 600, std::size_t(i))},
                         {"itemId", "item-" + std::to_string(i)}};
            if (!user)
                message["phase"] = i % 4 == 1 ? "commentary" : "final_answer";
            project["messages"].push_back(std::move(message));
        }
        if (p == 0 && prefixBytes > 0) {
            // Stored as a live answer is: with the identity and thread its first delta gave it.
            Json answer{{"role", "assistant"},
                        {"provider_thread_id", "thr-0"},
                        {"text", asciiDelta(std::size_t(prefixBytes), 0, breaks)},
                        {"itemId", "answer-bench"},
                        {"streaming", true}};
            answer.update(quillon::nativeMessageIdentity(Json("turn-bench"), Json("agentMessage"), Json("answer-bench")));
            project["messages"].push_back(std::move(answer));
        }
        list.push_back(std::move(project));
    }
    return Json{{"schema", 2}, {"selectedId", "p-0"}, {"projects", std::move(list)}};
}

Json signedInAnswers()
{
    Json answers = zelvora::bench::signedInEngineAnswers();
    answers["bench/go"] = Json::array({{{"result", Json::object()}}});
    return answers;
}

struct Stats {
    double median = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};

Stats statsOf(std::vector<double> values)
{
    Stats s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.p99 = values[std::min(values.size() - 1, std::size_t(double(values.size()) * 0.99))];
    s.max = values.back();
    return s;
}

// The text length the last built card shows, or -1.
qsizetype shownLength(quillon::CoachHome *home)
{
    const std::vector<quillon::ConversationMessageCard *> cards = home->messageCards();
    if (cards.empty() || !cards.back())
        return -1;
    // The text the widget was given: its document also holds the breaks of
    // the lines it holds apart.
    const auto *body = cards.back()->findChild<quillon::MessageText *>(QStringLiteral("message-text"));
    return body ? body->text().size() : -1;
}

// An empty window, or with `withText` one line of text: in a cold process
// the first text loads the fonts, which an empty window never does.
int floorRow(FrameApplication &app, bool withText)
{
    QElapsedTimer clock;
    bool framed = false;
    qint64 framedAt = 0;
    app.onFrame = [&] {
        if (!framed)
            framedAt = clock.nsecsElapsed();
        framed = true;
    };
    clock.start();
    QWidget window;
    window.resize(1320, 860);
    if (withText)
        new QLabel(QStringLiteral("Моя среда"), &window);
    window.show();
    runUntil([&] { return framed; }, 60'000);
    std::printf("{\"floor_ms\": %.1f, \"rss_mb\": %.1f}\n", double(framedAt) / 1e6, rssMegabytes());
    return 0;
}

// The Qt class a widget is made of: its own, or the nearest of its bases
// that is Qt's.
QString qtClassOf(const QWidget *widget)
{
    const QMetaObject *meta = widget->metaObject();
    while (meta && QByteArray(meta->className()).contains("::"))
        meta = meta->superClass();
    return meta ? QString::fromLatin1(meta->className()) : QStringLiteral("QWidget");
}

// The visible widgets of a window by Qt class, as "QLabel:40,QPushButton:12";
// the parts the toolkit makes inside a widget (a scroll area's viewport and
// bars) come with their widget and are not counted.
QString visibleWidgets(const QWidget *window)
{
    std::map<QString, int> counts;
    for (const QWidget *widget : window->findChildren<QWidget *>()) {
        if (widget->isVisible() && !widget->objectName().startsWith(QLatin1String("qt_")))
            ++counts[qtClassOf(widget)];
    }
    QStringList parts;
    for (const auto &[name, count] : counts)
        parts << name + QLatin1Char(':') + QString::number(count);
    return parts.join(QLatin1Char(','));
}

// A plain widget of a Qt class, as the toolkit draws it.
QWidget *plainWidget(const QString &name, QWidget *parent)
{
    if (name == QLatin1String("QLabel"))
        return new QLabel(QStringLiteral("Текст"), parent);
    if (name == QLatin1String("QPushButton"))
        return new QPushButton(QStringLiteral("Кнопка"), parent);
    if (name == QLatin1String("QToolButton"))
        return new QToolButton(parent);
    if (name == QLatin1String("QCheckBox"))
        return new QCheckBox(QStringLiteral("Выбор"), parent);
    if (name == QLatin1String("QLineEdit"))
        return new QLineEdit(parent);
    if (name == QLatin1String("QPlainTextEdit"))
        return new QPlainTextEdit(parent);
    if (name == QLatin1String("QTextEdit"))
        return new QTextEdit(parent);
    if (name == QLatin1String("QScrollArea") || name == QLatin1String("QAbstractScrollArea"))
        return new QScrollArea(parent);
    if (name == QLatin1String("QListView"))
        return new QListView(parent);
    if (name == QLatin1String("QScrollBar"))
        return new QScrollBar(parent);
    if (name == QLatin1String("QStackedWidget"))
        return new QStackedWidget(parent);
    if (name == QLatin1String("QFrame"))
        return new QFrame(parent);
    return new QWidget(parent);
}

// The floor of the home's first frame: a window of the home's size with as
// many visible widgets of each Qt class in one grid, and no style sheet.
int widgetsFloor(FrameApplication &app, const QString &counts)
{
    QElapsedTimer clock;
    bool framed = false;
    qint64 framedAt = 0;
    app.onFrame = [&] {
        if (!framed)
            framedAt = clock.nsecsElapsed();
        framed = true;
    };
    clock.start();
    QWidget window;
    window.resize(1320, 860);
    auto *grid = new QGridLayout(&window);
    int made = 0;
    for (const QString &kind : counts.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = kind.section(QLatin1Char(':'), 0, 0);
        const int count = kind.section(QLatin1Char(':'), 1, 1).toInt();
        for (int i = 0; i < count; ++i, ++made)
            grid->addWidget(plainWidget(name, &window), made / 16, made % 16);
    }
    window.show();
    runUntil([&] { return framed; }, 60'000);
    std::printf("{\"floor_ms\": %.1f, \"widgets\": %d, \"shown\": \"%s\", \"rss_mb\": %.1f}\n", double(framedAt) / 1e6,
                made, qPrintable(visibleWidgets(&window)), rssMegabytes());
    return 0;
}

int row(FrameApplication &app, int messages, int projects, int deltas, int rate, int deltaBytes, int prefixBytes,
        bool breaks)
{
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("LOCALAPPDATA", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    const QString profile = dir.filePath(QStringLiteral("data/studio"));
    QDir().mkpath(profile);
    writeJson(profile + QStringLiteral("/environment.json"), environment(messages, projects, prefixBytes, breaks));

    Json script = Json::array({Json{{"await", "bench/go"}}});
    const int pauseMs = rate > 0 ? 1000 / rate : 0;
    for (int i = 0; i < deltas; ++i) {
        script.push_back(Json{{"write",
                               {{"method", "item/agentMessage/delta"},
                                {"params",
                                 {{"threadId", "thr-0"},
                                  {"turnId", "turn-bench"},
                                  {"itemId", "answer-bench"},
                                  {"delta", asciiDelta(std::size_t(deltaBytes), i, breaks)}}}}}});
        if (pauseMs > 0)
            script.push_back(Json{{"sleepMs", pauseMs}});
    }
    script.push_back(Json{{"await", "never/comes"}});
    writeJson(dir.filePath(QStringLiteral("scenario.json")), Json{{"answers", signedInAnswers()}, {"script", script}});
    qputenv("FAKE_ENGINE_SCENARIO", dir.filePath(QStringLiteral("scenario.json")).toUtf8());
    qunsetenv("FAKE_ENGINE_RECORD");

    quillon::BrennikController controller(profile);
    QElapsedTimer loading;
    loading.start();
    runTask(controller.load(false));
    const double loadMs = double(loading.nsecsElapsed()) / 1e6;
    const QByteArray stored = [&] {
        QFile file(profile + QStringLiteral("/environment.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QElapsedTimer parsing;
    parsing.start();
    (void)quillon::parseStrictJson(std::string_view(stored.constData(), std::size_t(stored.size())), std::size_t(stored.size()));
    const double parseMs = double(parsing.nsecsElapsed()) / 1e6;
    runTask(controller.connect(fakeEngine()));
    if (!controller.connected()) {
        std::fprintf(stderr, "the stand-in engine did not connect\n");
        return 2;
    }

    // Arrival: connected before the screen, so it runs before the screen's redraw.
    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<std::size_t, qint64>> arrivals; // text length after the delta, arrival time
    std::size_t lastLength = std::size_t(prefixBytes);
    QObject::connect(&controller, &quillon::BrennikController::changed, [&] {
        const quillon::BrennikProject *project = controller.project();
        if (!project || project->messages.empty())
            return;
        const Json &last = project->messages.back();
        if (last.value("itemId", Json()) != Json("answer-bench"))
            return;
        const auto text = last.find("text");
        const std::size_t length = text != last.end() && text->is_string() ? text->get_ref<const std::string &>().size() : 0;
        if (length > lastLength) {
            arrivals.emplace_back(length, clock.nsecsElapsed());
            lastLength = length;
        }
    });

    auto appearance = quillon::AppearanceController::memory();
    quillon::ProgressController progress(quillon::Progress{}, quillon::ProgressStore(dir.filePath(QStringLiteral("progress"))));
    bool framed = false;
    qint64 framedAt = 0;
    std::size_t seen = 0;
    std::vector<double> latencies;
    quillon::CoachApp *appWidget = nullptr;
    std::optional<InstructionPhase> counted;
    app.onFrame = [&] {
        if (!framed) {
            framedAt = clock.nsecsElapsed();
            if (counted)
                counted->end();
        }
        framed = true;
        if (!appWidget || seen >= arrivals.size())
            return;
        const qsizetype shown = shownLength(appWidget->home());
        const qint64 now = clock.nsecsElapsed();
        while (seen < arrivals.size() && shown >= 0 && qsizetype(arrivals[seen].first) <= shown) {
            latencies.push_back(double(now - arrivals[seen].second) / 1e6);
            ++seen;
        }
    };

    if (zelvora::bench::underCallgrind())
        counted.emplace(kFirstFramePhase);
    const qint64 buildStart = clock.nsecsElapsed();
    auto studio = std::make_unique<quillon::CoachApp>(std::nullopt, appearance.get(), controller, quillon::Course{}, progress);
    appWidget = studio.get();
    studio->resize(1320, 860);
    studio->show();
    runUntil([&] { return framed; }, 600'000);
    const double firstFrameMs = double(framedAt - buildStart) / 1e6;
    const QString shownWidgets = visibleWidgets(studio.get());
    runUntil([] { return false; }, 300);
    const double rss = rssMegabytes();

    if (deltas > 0) {
        quillon::CodexBridge *bridge = controller.bridge();
        runTask([](quillon::CodexBridge *b) -> QCoro::Task<> { co_await b->request(QStringLiteral("bench/go")); }(bridge));
        const qint64 budget = qint64(deltas) * qMax(pauseMs, 1) * 20 + 600'000;
        runUntil([&] { return seen >= std::size_t(deltas); }, budget);
        runUntil([] { return false; }, 100);
    }
    const Stats s = statsOf(latencies);
    std::printf("{\"messages\": %d, \"projects\": %d, \"deltas\": %d, \"rate\": %d, \"delta_bytes\": %d, "
                "\"first_frame_ms\": %.1f, \"rss_mb\": %.1f, \"shown\": %zu, \"median_ms\": %.2f, "
                "\"p99_ms\": %.2f, \"max_ms\": %.2f, \"prefix_bytes\": %d, \"load_ms\": %.1f, \"parse_ms\": %.1f, "
                "\"store_mb\": %.2f, \"widgets\": \"%s\"}\n",
                messages, projects, deltas, rate, deltaBytes, firstFrameMs, rss, s.count, s.median, s.p99, s.max, prefixBytes,
                loadMs, parseMs, double(stored.size()) / 1048576.0, qPrintable(shownWidgets));
    std::fflush(stdout);
    studio.reset();
    controller.dispose();
    return 0;
}

// The floor of a stream: a plain QTextEdit of the window's size that holds
// the same answer and gets the same pieces at the same rate, each appended at
// its end; the time from the append to the end of the first frame after it.
int streamFloor(FrameApplication &app, int deltas, int rate, int deltaBytes, int prefixBytes, bool breaks)
{
    QTextEdit view;
    view.resize(1320, 860);
    view.setReadOnly(true);
    view.setPlainText(QString::fromStdString(asciiDelta(std::size_t(prefixBytes), 0, breaks)));
    bool framed = false;
    app.onFrame = [&] { framed = true; };
    view.show();
    runUntil([&] { return framed; }, 60'000);
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> pending;
    std::vector<double> latencies;
    app.onFrame = [&] {
        const qint64 now = clock.nsecsElapsed();
        for (const qint64 at : pending)
            latencies.push_back(double(now - at) / 1e6);
        pending.clear();
    };
    int sent = 0;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (sent >= deltas) {
            pace.stop();
            return;
        }
        pending.push_back(clock.nsecsElapsed());
        QTextCursor end(view.document());
        end.movePosition(QTextCursor::End);
        end.insertText(QString::fromStdString(asciiDelta(std::size_t(deltaBytes), sent, breaks)));
        ++sent;
    });
    pace.start(rate > 0 ? 1000 / rate : 0);
    runUntil([&] { return latencies.size() >= std::size_t(deltas); }, qint64(deltas) * 1000 + 60'000);
    app.onFrame = nullptr;
    const Stats s = statsOf(latencies);
    std::printf("{\"shown\": %zu, \"median_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f}\n", s.count, s.median, s.p99,
                s.max);
    return 0;
}

// Waits until the window has drawn no frame for `quietMs`, or `limitMs` passed.
void settleFrames(FrameApplication &app, int quietMs, qint64 limitMs)
{
    QElapsedTimer clock, sinceFrame;
    clock.start();
    sinceFrame.start();
    app.onFrame = [&] { sinceFrame.restart(); };
    runUntil([&] { return sinceFrame.elapsed() >= quietMs || clock.elapsed() >= limitMs; }, limitMs);
    app.onFrame = nullptr;
}

// The home of a store of `chats` chats, scrolled through its chat list by
// the wheel: the time from each turn of the wheel to the end of the frame
// that shows it.
int sidebarScrollRow(FrameApplication &app, int chats, int steps)
{
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    const QString profile = dir.filePath(QStringLiteral("data/studio"));
    QDir().mkpath(profile);
    writeJson(profile + QStringLiteral("/environment.json"), environment(0, chats, 0, true));
    quillon::BrennikController controller(profile);
    runTask(controller.load(false));
    auto appearance = quillon::AppearanceController::memory();
    quillon::ProgressController progress(quillon::Progress{}, quillon::ProgressStore(dir.filePath(QStringLiteral("progress"))));
    bool framed = false;
    app.onFrame = [&] { framed = true; };
    auto studio = std::make_unique<quillon::CoachApp>(std::nullopt, appearance.get(), controller, quillon::Course{}, progress);
    studio->resize(1320, 860);
    studio->show();
    runUntil([&] { return framed; }, 600'000);
    settleFrames(app, 500, 60'000);
    auto *list = studio->findChild<QAbstractScrollArea *>(QStringLiteral("sidebar-chat-list"));
    if (!list || !list->isVisible()) {
        std::fprintf(stderr, "the chat list is not shown\n");
        return 2;
    }
    QElapsedTimer clock;
    clock.start();
    std::vector<double> frames;
    int direction = -1;
    for (int step = 0; step < steps; ++step) {
        QScrollBar *bar = list->verticalScrollBar();
        if ((direction < 0 && bar->value() >= bar->maximum()) || (direction > 0 && bar->value() <= bar->minimum()))
            direction = -direction;
        framed = false;
        const QPoint at = list->viewport()->rect().center();
        const qint64 start = clock.nsecsElapsed();
        qint64 end = 0;
        app.onFrame = [&] {
            if (!framed)
                end = clock.nsecsElapsed();
            framed = true;
        };
        QWheelEvent wheel(QPointF(at), QPointF(list->viewport()->mapToGlobal(at)), QPoint(), QPoint(0, 120 * direction),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(list->viewport(), &wheel);
        runUntil([&] { return framed; }, 2'000);
        if (framed)
            frames.push_back(double(end - start) / 1e6);
    }
    app.onFrame = nullptr;
    const Stats s = statsOf(frames);
    std::printf("{\"chats\": %d, \"frames\": %zu, \"median_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f}\n", chats, s.count,
                s.median, s.p99, s.max);
    std::fflush(stdout);
    studio.reset();
    controller.dispose();
    return 0;
}

// A chat list of `chats` rows at rest in the home's sidebar size, refreshed
// with the same rows and then with one row in sight renamed: the rows the
// list paints for each.
int sidebarRefreshRow(FrameApplication &app, int chats)
{
    std::vector<Json> rows;
    for (int i = 0; i < chats; ++i)
        rows.push_back(Json{{"id", "p-" + std::to_string(i)},
                            {"label", "Чат о проекте " + std::to_string(i)},
                            {"directory", i % 3 == 0 ? Json("/home/owner/projects/site-" + std::to_string(i)) : Json()}});
    auto *sidebar = new quillon::ConversationSidebar(rows, QStringLiteral("p-0"), true, {});
    quillon::AppearanceApp root(nullptr, sidebar, quillon::studioBaseTheme(), QStringLiteral("Зельвора"));
    root.resize(320, 860);
    bool framed = false;
    app.onFrame = [&] { framed = true; };
    root.show();
    runUntil([&] { return framed; }, 60'000);
    settleFrames(app, 500, 60'000);
    quillon::ChatListDelegate *delegate = sidebar->delegate();
    delegate->watchPaints();
    const auto paintedRows = [&] {
        QSet<QString> ids;
        for (const QPersistentModelIndex &row : delegate->takePainted())
            ids.insert(row.data(quillon::ChatListModel::IdRole).toString());
        return int(ids.size());
    };
    sidebar->setRows(rows, QStringLiteral("p-0"), true);
    settleFrames(app, 300, 10'000);
    const int none = paintedRows();
    rows[7]["label"] = "Чат о проекте 7, новое имя";
    sidebar->setRows(rows, QStringLiteral("p-0"), true);
    settleFrames(app, 300, 10'000);
    const int one = paintedRows();
    std::printf("{\"rows\": %d, \"painted_none\": %d, \"painted_one\": %d}\n", chats, none, one);
    std::fflush(stdout);
    return 0;
}

Json runChild(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(-1);
    const QByteArray out = child.readAllStandardOutput().trimmed();
    const QByteArray last = out.split('\n').last();
    try {
        return Json::parse(last.toStdString());
    } catch (...) {
        std::fprintf(stderr, "row %s gave no result\n", qPrintable(arguments.join(QLatin1Char(' '))));
        return Json();
    }
}

// The run of three with the median of a figure (or of two figures summed).
Json medianRun(const QStringList &arguments, const char *figure, const char *plus = nullptr)
{
    std::vector<std::pair<double, Json>> runs;
    for (int i = 0; i < 3; ++i) {
        Json result = runChild(arguments);
        if (result.is_null())
            continue;
        const double value = result.value(figure, 0.0) + (plus ? result.value(plus, 0.0) : 0.0);
        runs.emplace_back(value, std::move(result));
    }
    if (runs.empty())
        return Json();
    std::sort(runs.begin(), runs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return runs[runs.size() / 2].second;
}

// The home of an empty store from its building to its first frame, in the
// main thread's instructions under callgrind (a load-free measure), against
// its limit; empty when valgrind is missing.
std::string firstFrameInstructionsLine()
{
    const auto phases = zelvora::bench::countPhases({QStringLiteral("--row"), QStringLiteral("0"), QStringLiteral("1"),
                                                     QStringLiteral("0"), QStringLiteral("50"), QStringLiteral("40")},
                                                    {}, true);
    if (!phases || phases->count(kFirstFramePhase) == 0 || phases->at(kFirstFramePhase).empty())
        return {};
    const double millions = phases->at(kFirstFramePhase).front() / 1e6;
    char line[256];
    std::snprintf(line, sizeof line,
                  "home's first frame, empty store, main-thread instructions under callgrind: %.1f M (limit %.1f M): %s",
                  millions, kFirstFrameInstructionsLimit, millions <= kFirstFrameInstructionsLimit ? "holds" : "MISSED");
    return line;
}

int table(const QStringList &only)
{
    const Json floor = medianRun({QStringLiteral("--floor")}, "floor_ms");
    std::printf("empty window: first frame %.1f ms, resident %.1f MB\n", floor.value("floor_ms", 0.0),
                floor.value("rss_mb", 0.0));
    const QString cold = QStringLiteral("--cold");
    const Json coldFloor = runChild({cold, QStringLiteral("--floor")});
    const Json coldText = runChild({cold, QStringLiteral("--floor-text")});
    const Json coldLong = runChild({cold, QStringLiteral("--row"), QStringLiteral("10000"), QStringLiteral("200"),
                                    QStringLiteral("0"), QStringLiteral("50"), QStringLiteral("40")});
    std::printf("cold, nothing drawn before: empty window %.1f ms, one label %.1f ms, N=10000 M=200 %.1f ms\n\n",
                coldFloor.value("floor_ms", 0.0), coldText.value("floor_ms", 0.0),
                coldLong.value("first_frame_ms", 0.0));
    struct Row {
        const char *name;
        int messages, projects, deltas, rate, bytes, prefix;
    };
    const std::vector<Row> rows = {
        {"N=0 M=1", 0, 1, 100, 50, 40, 0},
        {"N=1000 M=1", 1000, 1, 100, 50, 40, 0},
        {"N=10000 M=1", 10000, 1, 100, 50, 40, 0},
        {"N=0 M=200", 0, 200, 100, 50, 40, 0},
        {"N=1000 M=200", 1000, 200, 100, 50, 40, 0},
        {"N=10000 M=200", 10000, 200, 100, 50, 40, 0},
        // The stores alone, read from disk and drawn: 200 chats of 50 messages, one of 10,000.
        {"store 200x50", 50, 200, 0, 50, 40, 0},
        {"store 10000", 10000, 1, 0, 50, 40, 0},
        // Growing answers: to 1 KB in small pieces, to 80 KB at 2 KB a piece.
        {"1 KB answer", 50, 1, 40, 50, 25, 0},
        {"80 KB answer", 50, 1, 40, 50, 2048, 0},
        // The same pieces added to an answer of 1 KB and of 80 KB.
        {"at 1 KB", 50, 1, 40, 50, 100, 1024},
        {"at 80 KB", 50, 1, 40, 50, 100, 80 * 1024},
    };
    std::printf("%-14s %9s %9s %8s %8s %8s %8s %8s %8s\n", "row", "frame ms", "RSS MB", "shown", "med ms", "p99 ms", "max ms",
                "load ms", "parse ms");
    std::vector<std::string> storeLines;
    // The home drawn from an empty store: what the screen costs without data.
    const QStringList emptyHomeRow{QStringLiteral("--row"), QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("0"),
                                   QStringLiteral("50"), QStringLiteral("40")};
    const Json emptyHome = medianRun(emptyHomeRow, "load_ms", "first_frame_ms");
    const double emptyHomeMs = emptyHome.value("load_ms", 0.0) + emptyHome.value("first_frame_ms", 0.0);
    {
        // Its first frame against a plain window of the same visible widgets.
        const QString widgets = QString::fromStdString(emptyHome.value("widgets", std::string()));
        const Json plain = medianRun({QStringLiteral("--floor-widgets"), widgets}, "floor_ms");
        const double homeFrame = emptyHome.value("first_frame_ms", 0.0);
        const double plainFrame = plain.value("floor_ms", 0.0);
        char line[512];
        std::snprintf(line, sizeof line,
                      "home's first frame, empty store: %.1f ms; a plain window of the same %d visible widgets without a "
                      "style sheet: %.1f ms: %.1fx (limit %.1fx): %s",
                      homeFrame, plain.value("widgets", 0), plainFrame, homeFrame / std::max(plainFrame, 0.01),
                      kWidgetsFloorLimit,
                      homeFrame / std::max(plainFrame, 0.01) <= kWidgetsFloorLimit ? "holds" : "MISSED");
        storeLines.push_back(line);
        std::snprintf(line, sizeof line, "  the widgets: %s", qPrintable(widgets));
        storeLines.push_back(line);
    }
    // Streams at 50 pieces a second beside a plain QTextEdit fed the same
    // pieces in the same run: an answer in paragraphs, and one that is a
    // single ever longer paragraph (from empty, from 20 KB and from 80 KB on).
    // A piece added to a long paragraph costs no more than in the plain
    // view: within 1.0x of it.
    struct Stream {
        const char *name;
        int deltas, bytes, prefix;
        bool breaks;
        double limit;
    };
    const std::vector<Stream> streams = {
        {"paragraphs", 500, 40, 0, true, 1.2},
        {"one paragraph", 500, 40, 0, false, 1.2},
        {"one par. 20 KB", 250, 40, 20 * 1024, false, 1.0},
        {"one par. 80 KB", 150, 40, 80 * 1024, false, 1.0},
    };
    std::vector<std::string> streamLines;
    for (const Stream &r : streams) {
        if (!only.isEmpty() && !only.contains(QString::fromLatin1(r.name)))
            continue;
        const QString breaks = r.breaks ? QStringLiteral("1") : QStringLiteral("0");
        const Json shown = runChild({QStringLiteral("--row"), QStringLiteral("50"), QStringLiteral("1"), QString::number(r.deltas),
                                     QStringLiteral("50"), QString::number(r.bytes), QString::number(r.prefix), breaks});
        const Json plain = runChild({QStringLiteral("--floor-stream"), QString::number(r.deltas), QStringLiteral("50"),
                                     QString::number(r.bytes), QString::number(r.prefix), breaks});
        if (shown.is_null() || plain.is_null())
            continue;
        const double p99 = shown.value("p99_ms", 0.0);
        const double floorP99 = plain.value("p99_ms", 0.0);
        const double ratio = p99 / std::max(floorP99, 0.01);
        char line[256];
        std::snprintf(line, sizeof line, "stream, %-14s p99 %7.2f ms, plain QTextEdit %7.2f ms: %.2fx (limit %.1fx%s): %s",
                      r.name, p99, floorP99, ratio, r.limit, r.breaks ? ", and under 16 ms" : "",
                      ratio <= r.limit && (!r.breaks || p99 < 16.0) ? "holds" : "MISSED");
        streamLines.push_back(line);
    }
    for (const Row &r : rows) {
        if (!only.isEmpty() && !only.contains(QString::fromLatin1(r.name)))
            continue;
        const QStringList arguments{QStringLiteral("--row"), QString::number(r.messages), QString::number(r.projects),
                                    QString::number(r.deltas), QString::number(r.rate), QString::number(r.bytes),
                                    QString::number(r.prefix)};
        // A store row's way to the home is a median, as the empty store's is.
        const Json result = r.deltas == 0 ? medianRun(arguments, "load_ms", "first_frame_ms") : runChild(arguments);
        if (result.is_null())
            continue;
        std::printf("%-14s %9.1f %9.1f %5zu/%-3d %8.2f %8.2f %8.2f %8.1f %8.1f\n", r.name, result.value("first_frame_ms", 0.0),
                    result.value("rss_mb", 0.0), result.value("shown", std::size_t(0)), r.deltas,
                    result.value("median_ms", 0.0), result.value("p99_ms", 0.0), result.value("max_ms", 0.0),
                    result.value("load_ms", 0.0), result.value("parse_ms", 0.0));
        if (r.deltas == 0) {
            // The way from the stored file to the drawn home, against the
            // same way from an empty store.
            const double path = result.value("load_ms", 0.0) + result.value("first_frame_ms", 0.0);
            const double ratio = path / std::max(emptyHomeMs, 0.01);
            char line[256];
            std::snprintf(line, sizeof line,
                          "home from the store, %-14s load %6.1f ms + first frame %6.1f ms, the home from an empty store "
                          "%5.1f ms: %.1fx (limit 2x): %s",
                          r.name, result.value("load_ms", 0.0), result.value("first_frame_ms", 0.0), emptyHomeMs, ratio,
                          ratio <= 2.0 ? "holds" : "MISSED");
            storeLines.push_back(line);
            // The store's work is off the first frame's path: the first
            // frame alone against the empty store's.
            const double frame = result.value("first_frame_ms", 0.0);
            const double emptyFrame = emptyHome.value("first_frame_ms", 0.0);
            const double frameRatio = frame / std::max(emptyFrame, 0.01);
            std::snprintf(line, sizeof line,
                          "  its first frame %6.1f ms, the home's from an empty store %5.1f ms: %.2fx (limit %.1fx): %s",
                          frame, emptyFrame, frameRatio, kStoreRatioLimit,
                          frameRatio <= kStoreRatioLimit ? "holds" : "MISSED");
            storeLines.push_back(line);
            std::snprintf(line, sizeof line, "  the same against an empty window (%.1f ms): %.1fx", floor.value("floor_ms", 0.0),
                          path / std::max(floor.value("floor_ms", 0.0), 0.01));
            storeLines.push_back(line);
        }
        std::fflush(stdout);
    }
    if (only.isEmpty() || only.contains(QStringLiteral("callgrind"))) {
        const std::string counted = firstFrameInstructionsLine();
        if (!counted.empty())
            storeLines.push_back(counted);
    }
    // The chat list: frames while the wheel runs through 10,000 chats, and
    // the rows a refresh of a list at rest draws.
    std::vector<std::string> listLines;
    if (only.isEmpty() || only.contains(QStringLiteral("sidebar scroll"))) {
        const Json scroll = runChild({QStringLiteral("--sidebar-scroll"), QStringLiteral("10000"), QStringLiteral("400")});
        const double p99 = scroll.value("p99_ms", 0.0);
        char line[256];
        std::snprintf(line, sizeof line,
                      "chat sidebar with 10,000 chats: scrolling, frame p99 %.2f ms (median %.2f, max %.2f, %d frames) "
                      "(limit under 16 ms): %s",
                      p99, scroll.value("median_ms", 0.0), scroll.value("max_ms", 0.0), scroll.value("frames", 0),
                      !scroll.is_null() && scroll.value("frames", 0) > 0 && p99 < 16.0 ? "holds" : "MISSED");
        listLines.push_back(line);
    }
    if (only.isEmpty() || only.contains(QStringLiteral("sidebar refresh"))) {
        const Json refresh = runChild({QStringLiteral("--sidebar-refresh"), QStringLiteral("200")});
        const int none = refresh.value("painted_none", -1);
        const int one = refresh.value("painted_one", -1);
        char line[256];
        std::snprintf(line, sizeof line,
                      "a refresh of a 200-row list at rest repaints only the rows that changed: none changed, %d rows "
                      "painted (limit 0); one changed, %d rows painted (limit 1): %s",
                      none, one, none == 0 && one == 1 ? "holds" : "MISSED");
        listLines.push_back(line);
    }
    for (const std::string &line : storeLines)
        std::printf("%s\n", line.c_str());
    for (const std::string &line : listLines)
        std::printf("%s\n", line.c_str());
    for (const std::string &line : streamLines)
        std::printf("%s\n", line.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    FrameApplication app(argc, argv);
    quillon::followWindowLifecycle();
    QStringList args = app.arguments().mid(1);
    const bool cold = args.value(0) == QLatin1String("--cold");
    if (cold)
        args.removeFirst();
    const bool single = args.value(0) == QLatin1String("--floor") || args.value(0) == QLatin1String("--floor-text")
                        || args.value(0) == QLatin1String("--row") || args.value(0) == QLatin1String("--floor-stream")
                        || args.value(0) == QLatin1String("--floor-widgets")
                        || args.value(0) == QLatin1String("--sidebar-scroll")
                        || args.value(0) == QLatin1String("--sidebar-refresh");
    if (single && !cold)
        drawOpening(app, runUntil);
    if (args.value(0) == QLatin1String("--floor") || args.value(0) == QLatin1String("--floor-text"))
        return floorRow(app, args.value(0) == QLatin1String("--floor-text"));
    if (args.value(0) == QLatin1String("--floor-widgets"))
        return widgetsFloor(app, args.value(1));
    if (args.value(0) == QLatin1String("--row") && args.size() >= 6)
        return row(app, args[1].toInt(), args[2].toInt(), args[3].toInt(), args[4].toInt(), args[5].toInt(),
                   args.value(6).toInt(), args.value(7) != QLatin1String("0"));
    if (args.value(0) == QLatin1String("--floor-stream") && args.size() >= 4)
        return streamFloor(app, args[1].toInt(), args[2].toInt(), args[3].toInt(), args.value(4).toInt(),
                           args.value(5) != QLatin1String("0"));
    if (args.value(0) == QLatin1String("--callgrind")) {
        const std::string line = firstFrameInstructionsLine();
        std::printf("%s\n", line.empty() ? "no instruction count" : line.c_str());
        return line.empty() ? 1 : 0;
    }
    if (args.value(0) == QLatin1String("--sidebar-scroll"))
        return sidebarScrollRow(app, args.value(1).toInt(), args.value(2).toInt());
    if (args.value(0) == QLatin1String("--sidebar-refresh"))
        return sidebarRefreshRow(app, args.value(1).toInt());
    // Any other arguments name the rows to run ("N=0 M=1" ..., "callgrind").
    return table(args);
}
