#include "coach_helpers.h"
#include "home_on_road.h"

#include "../workspace/road_support.h"

#include "json_metatype.h"

#include "coach_app.h"
#include "workspace.h"

#include <QAbstractButton>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

namespace {

const QString kNotice = QStringLiteral("История пока не обновилась. Сохранённая переписка доступна; повторим автоматически.");

// The first chat of a fresh home, bound to engine thread "thr-1", with the
// messages given.
Json firstChat(const Json &messages)
{
    BrennikProject project(QStringLiteral("project-1"), CoachHome::kFirstProjectName);
    project.threadId = QStringLiteral("thr-1");
    for (const Json &message : messages)
        project.messages.push_back(message);
    return Json{{"schema", 2},
                {"projectRoots", Json::array()},
                {"selectedId", "project-1"},
                {"model", nullptr},
                {"projects", Json::array({project.toJson()})}};
}

Json storedTurn()
{
    return Json::array({{{"id", "t1"},
                         {"status", "completed"},
                         {"items", Json::array({{{"type", "userMessage"},
                                                 {"id", "u1"},
                                                 {"content", Json::array({{{"type", "text"}, {"text", "Сделай сайт"}}})}},
                                                {{"type", "agentMessage"}, {"id", "a1"}, {"text", "Готово"}}})}}});
}

// The engine's session log of the thread, which the history reader finds.
QString writeSessionLog(const road::Road &road)
{
    const QString folder = road.home.file(QStringLiteral(".codex/sessions/2026/12/15"));
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/rollout-2026-12-15T03-38-08-thr-1.jsonl");
    zelvora::test::writeFile(path, QByteArray::fromStdString(
                                       Json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}.dump() + "\n"));
    return path;
}

// A signed-in engine whose history reader gives these turns of the thread.
Json readingAnswers(const road::Road &road, const QString &log, const Json &turns)
{
    Json answers = road::signedInAnswers();
    const std::string folder = road.controller->projectDirectory()->toStdString();
    const Json brief = {{"result", {{"thread", {{"id", "thr-1"}, {"cwd", folder}, {"path", log.toStdString()}}}}}};
    const Json full = {{"result", {{"thread", {{"id", "thr-1"}, {"cwd", folder}, {"turns", turns}}}}}};
    answers["thread/read"] = Json::array({brief, brief, full});
    answers["thread/turns/list"] = Json::array({{{"error", {{"code", -32601}, {"message", "unknown method"}}}}});
    return answers;
}

// Where a control stands in the window.
QRect placeOf(const QWidget *widget) { return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size()); }

} // namespace

// Lines that appear by themselves on the home screen, while the owner is
// about to click something under them.
class NoticePlaceTest : public QObject {
    Q_OBJECT
private slots:
    void init() { qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9"); }
    void cleanup()
    {
        qunsetenv("BRENNIK_RELAY_URL");
        qunsetenv("BRENNIK_CODEX_BIN");
    }

    // The open chat's history refresh fails after the engine was connected
    // from the home's own card: a chat with nothing stored has nothing the
    // notice could speak of; a chat with messages shows it, and in both the
    // sidebar's buttons and the composer stay where they were.
    void failedHistoryRefreshMovesNothing_data()
    {
        QTest::addColumn<Json>("stored");
        QTest::addColumn<Json>("engineTurns");
        QTest::addColumn<bool>("banner");
        QTest::newRow("empty first chat") << Json::array() << Json::array() << false;
        QTest::newRow("chat with messages")
            << Json::array({{{"role", "user"}, {"text", "Сделай сайт"}, {"provider_thread_id", "thr-1"}},
                            {{"role", "assistant"}, {"text", "Готово"}, {"provider_thread_id", "thr-1"}}})
            << storedTurn() << true;
    }
    void failedHistoryRefreshMovesNothing()
    {
        QFETCH(Json, stored);
        QFETCH(Json, engineTurns);
        QFETCH(bool, banner);
        road::Road road(firstChat(stored));
        QDir().mkpath(*road.controller->projectDirectory());
        const QString log = writeSessionLog(road);
        road.scenario(Json{{"answers", readingAnswers(road, log, engineTurns)}});
        qputenv("BRENNIK_CODEX_BIN", road.engine().toUtf8());

        coachtest::HomeOnRoad opened(road);
        CoachHome *home = opened.home();
        QWidget *window = opened.app.get();
        click(home, QStringLiteral("connectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(road.controller->connected() && road.controller->authenticated(), 15000);
        // The first refresh read the engine's history.
        QTRY_VERIFY(!road.requests("thread/read").empty());
        QTRY_VERIFY(!road.controller->historyRefreshing());
        QTRY_COMPARE(road.controller->project()->messages.size(), stored.size());
        QTRY_VERIFY(!shown<QFrame>(home, QStringLiteral("connectionCard")));
        QVERIFY(!shown<QFrame>(home, QStringLiteral("errorBanner")));

        auto *folder = shown<QAbstractButton>(home, QStringLiteral("sidebar-open-directory"));
        auto *idea = shown<QAbstractButton>(home, QStringLiteral("sidebar-new-project"));
        auto *composer = shown<QPlainTextEdit>(home, QStringLiteral("composer-input"));
        QVERIFY(folder && idea && composer);
        QCOMPARE(folder->text(), QStringLiteral("Подключить папку"));
        // The layout has settled once two looks agree.
        std::vector<QRect> before;
        const auto settled = [&] {
            const std::vector<QRect> now{placeOf(folder), placeOf(idea), placeOf(composer)};
            const bool same = now == before;
            before = now;
            return same;
        };
        QTRY_VERIFY(settled());
        coachtest::shot(window, QStringLiteral("home-before-history-notice"));

        // The next refresh fails.
        Json failing = readingAnswers(road, log, engineTurns);
        failing["thread/read"] = Json::array({{{"error", {{"code", -1}, {"message", "no rollout found for thread id thr-1"}}}}});
        road.scenario(Json{{"answers", failing}});
        const std::size_t reads = road.requests("thread/read").size();
        road.clock.advance(BrennikController::kHistoryRefreshMs);
        QTRY_VERIFY(road.requests("thread/read").size() > reads);
        QTRY_VERIFY(!road.controller->historyRefreshing());
        if (banner) {
            QTRY_VERIFY(shown<QFrame>(home, QStringLiteral("errorBanner")));
            QCOMPARE(road.controller->error().value_or(QString()), kNotice);
            QTRY_COMPARE(shown<QLabel>(home, QStringLiteral("errorBannerText"))->text(), kNotice);
            // It floats over the messages, clear of the sidebar.
            const QRect over = placeOf(shown<QFrame>(home, QStringLiteral("errorBanner")));
            QVERIFY(!over.intersects(placeOf(folder)) && !over.intersects(placeOf(idea)));
            QVERIFY(!over.intersects(placeOf(composer)));
        } else {
            QVERIFY(!road.controller->historyError());
            QCOMPARE(road.controller->error(), std::nullopt);
            QVERIFY(!shown<QFrame>(home, QStringLiteral("errorBanner")));
        }
        QCOMPARE(road.controller->project()->messages.size(), stored.size());
        QCOMPARE((std::vector<QRect>{placeOf(folder), placeOf(idea), placeOf(composer)}), before);
        coachtest::shot(window, banner ? QStringLiteral("home-history-notice") : QStringLiteral("home-empty-chat-no-notice"));
    }
};

ZELVORA_TEST(NoticePlaceTest)
#include "notice_place_test.moc"
