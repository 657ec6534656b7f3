#include "coach_helpers.h"
#include "home_on_road.h"

#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "course.h"
#include "desktop_host/channels.h"
#include "desktop_platform.h"
#include "home_cards.h"
#include "progress.h"
#include "result_panel.h"
#include "workspace.h"
#include "workspace_panels.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

#include "json_metatype.h"

namespace {

Json chat(const Json &extra = Json::object())
{
    Json project{{"id", "p-1"}, {"name", "Калькулятор"}, {"threadId", "th-1"}, {"title", ""},
                 {"messages", Json::array()}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        project[it.key()] = it.value();
    return Json{{"schema", 2}, {"selectedId", "p-1"}, {"projects", Json::array({project})}};
}

// A studio root over a loaded controller; the chat's folder may hold files.
struct PanelRig {
    zelvora::test::TempHome temp;
    TestClock clock;
    QString profile = temp.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<AppearanceController> appearance = AppearanceController::memory();
    std::unique_ptr<BrennikController> controller;
    std::unique_ptr<ProgressController> progress;
    std::unique_ptr<CoachApp> app;

    explicit PanelRig(const Json &environment, const std::map<QString, QByteArray> &files = {}, int width = 1200)
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        QDir().mkpath(profile);
        zelvora::test::writeFile(profile + QStringLiteral("/environment.json"),
                                 QByteArray::fromStdString(environment.dump()));
        for (const auto &[path, bytes] : files) {
            const QString full = profile + QStringLiteral("/projects/p-1/") + path;
            QDir().mkpath(QFileInfo(full).path());
            zelvora::test::writeFile(full, bytes);
        }
        controller = std::make_unique<BrennikController>(profile, clock);
        zelvora::test::awaitTask(controller->load(false));
        if (controller->project())
            zelvora::test::awaitTask(controller->refreshFiles());
        progress = std::make_unique<ProgressController>(Progress{}, ProgressStore(temp.dataDir() + "/brennik"));
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), *controller, Course{}, *progress);
        app->resize(width, 800);
        app->show();
        QCoreApplication::processEvents();
    }
    ~PanelRig()
    {
        app.reset();
        controller->dispose();
        qunsetenv("BRENNIK_RELAY_URL");
    }
    CoachHome *home() const { return app->home(); }
    QString folder() const { return profile + QStringLiteral("/projects/p-1"); }
};

QString failure(const std::function<void()> &action)
{
    try {
        action();
    } catch (...) {
        return zelvora::test::failureText(std::current_exception());
    }
    return QString();
}

} // namespace

class ResultPanelTest : public QObject {
    Q_OBJECT
private slots:
    void workRows_data()
    {
        QTest::addColumn<Json>("item");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("details");
        QTest::newRow("file change") << Json{{"type", "fileChange"}, {"changes", Json::array({{{"path", "a.js"}}})},
                                             {"status", "completed"}}
                                     << QStringLiteral("Изменение файлов")
                                     << QStringLiteral("[\n  {\n    \"path\": \"a.js\"\n  }\n]\n\ncompleted");
        QTest::newRow("tool") << Json{{"type", "mcpToolCall"}, {"tool", "search"}} << QStringLiteral("Вызов инструмента")
                              << QStringLiteral("search\n\n");
        QTest::newRow("exit code 0") << Json{{"type", "commandExecution"}, {"command", "ls"}, {"exitCode", 0},
                                             {"status", "completed"}, {"aggregatedOutput", "index.html\n"}}
                                     << QStringLiteral("Команда · 0") << QStringLiteral("ls\n\nindex.html\n");
        QTest::newRow("status only") << Json{{"type", "commandExecution"}, {"command", "npm test"}, {"status", "failed"}}
                                     << QStringLiteral("Команда · failed") << QStringLiteral("npm test\n\nfailed");
        QTest::newRow("running") << Json{{"type", "commandExecution"}, {"command", "ls"}}
                                 << QStringLiteral("Команда · в работе") << QStringLiteral("ls\n\n");
    }
    void workRows()
    {
        QFETCH(Json, item);
        QFETCH(QString, title);
        QFETCH(QString, details);
        QCOMPARE(workItemTitle(item), title);
        QCOMPARE(workItemDetails(item), details);
    }

    void webResultOnlyAtTheTop()
    {
        QVERIFY(hasWebResult({QStringLiteral("app.js"), QStringLiteral("index.html")}));
        QVERIFY(!hasWebResult({QStringLiteral("app/index.html")}));
        QVERIFY(!hasWebResult({}));
    }

    void projectFileRules()
    {
        zelvora::test::TempHome temp;
        const QString folder = temp.file(QStringLiteral("project"));
        QDir().mkpath(folder + QStringLiteral("/src"));
        zelvora::test::writeFile(folder + QStringLiteral("/exact.txt"), QByteArray(150'000, 'a'));
        zelvora::test::writeFile(folder + QStringLiteral("/over.txt"), QByteArray(150'001, 'a'));
        zelvora::test::writeFile(folder + QStringLiteral("/src/app.js"), QByteArray("привет"));
        zelvora::test::writeFile(folder + QStringLiteral("/bad.txt"), QByteArray("\xff\xfe"));
        zelvora::test::writeFile(temp.file(QStringLiteral("secret.txt")), QByteArray("ключ"));
        zelvora::test::writeFile(temp.file(QStringLiteral("big-secret.txt")), QByteArray(150'001, 'b'));
        QFile::link(temp.file(QStringLiteral("secret.txt")), folder + QStringLiteral("/out.txt"));
        QFile::link(temp.file(QStringLiteral("big-secret.txt")), folder + QStringLiteral("/big-out.txt"));

        QCOMPARE(readProjectFile(folder, QStringLiteral("exact.txt")).size(), 150'000);
        QCOMPARE(readProjectFile(folder, QStringLiteral("src/app.js")), QStringLiteral("привет"));
        const QString tooBig = QStringLiteral("Файл слишком большой для просмотра здесь");
        QVERIFY(failure([&] { readProjectFile(folder, QStringLiteral("over.txt")); }).endsWith(tooBig));
        // The size is refused before the link is looked at.
        QVERIFY(failure([&] { readProjectFile(folder, QStringLiteral("big-out.txt")); }).endsWith(tooBig));
        const QString outside = QStringLiteral("Файл вне проекта");
        QVERIFY(failure([&] { readProjectFile(folder, QStringLiteral("out.txt")); }).endsWith(outside));
        QVERIFY(failure([&] { readProjectFile(folder, QStringLiteral("../secret.txt")); }).endsWith(outside));
        QVERIFY(!failure([&] { readProjectFile(folder, QStringLiteral("missing.txt")); }).isEmpty());
        QVERIFY(!failure([&] { readProjectFile(folder, QStringLiteral("bad.txt")); }).isEmpty());
    }

    void addressRule_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("loopback") << "http://127.0.0.1:8123/" << true;
        QTest::newRow("https") << "https://example.org/" << true;
        QTest::newRow("localhost") << "http://localhost:8123/" << false;
        QTest::newRow("other http") << "http://example.org/" << false;
        QTest::newRow("file") << "file:///etc/hosts" << false;
    }
    void addressRule()
    {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        QStringList sent;
        desktop_host::Messenger messenger;
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"),
                                   [&sent](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       sent << call.method + QLatin1Char(' ') + call.arguments.text();
                                       reply.success();
                                   });
        DesktopPlatform::useMessenger(&messenger);
        const QString failed = road::failureOf(ResultPanel::openUrl(address));
        DesktopPlatform::useMessenger(nullptr);
        QCOMPARE(failed.isEmpty(), opened);
        if (!opened)
            QVERIFY(failed.endsWith(QStringLiteral("Неподдерживаемый адрес")));
        QCOMPARE(sent, opened ? QStringList{QStringLiteral("openUrl ") + address} : QStringList{});
    }

    // The secondary pane of a learning example's chat with its page built.
    void panelOfALearningChat()
    {
        const LearningExample &example = learningExamples().front();
        PanelRig rig(chat({{"exampleName", example.title.toStdString()}}),
                     {{QStringLiteral("index.html"), "<h1>Калькулятор</h1>"},
                      {QStringLiteral("app/main.js"), "console.log(1)"}});
        CoachHome *home = rig.home();
        // The pane starts hidden; the details button shows it.
        QVERIFY(!shown<ResultPanel>(home, QStringLiteral("resultPanel")));
        click(home, QStringLiteral("pane-details"));
        QTRY_VERIFY(shown<ResultPanel>(home, QStringLiteral("resultPanel")));
        ResultPanel *panel = home->resultPanel();
        QCOMPARE(shown<QLabel>(panel, QStringLiteral("resultState"))->text(), QStringLiteral("Есть что открыть"));
        QVERIFY(shown<QPushButton>(panel, QStringLiteral("resultOpen"))->isEnabled());
        // Not connected: no ready-made requests.
        for (int i = 0; i < 3; ++i)
            QVERIFY(!shown<QPushButton>(panel, QStringLiteral("quickAction%1").arg(i))->isEnabled());
        QCOMPARE(shown<QLabel>(panel, QStringLiteral("lessonHeading"))->text(),
                 QStringLiteral("Следующий шаг: попробуйте результат"));
        QCOMPARE(panel->findChildren<QLabel *>(QStringLiteral("lessonCheck")).size(), example.checks.size());
        QCOMPARE(panel->filesFold()->text(), QStringLiteral("Файлы · 2"));
        QCOMPARE(panel->workFold()->text(), QStringLiteral("Что делал Codex · 0"));
        QVERIFY(!shown<QPushButton>(panel, QStringLiteral("fileRow")));
        coachtest::shot(rig.app.get(), QStringLiteral("result-panel-lesson"));

        // "Открыть результат" starts the preview and hands its address to the host.
        QStringList sent;
        desktop_host::Messenger messenger;
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"),
                                   [&sent](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       sent << call.arguments.text();
                                       reply.success();
                                   });
        DesktopPlatform::useMessenger(&messenger);
        click(panel, QStringLiteral("resultOpen"));
        QTRY_COMPARE(sent.size(), 1);
        DesktopPlatform::useMessenger(nullptr);
        QVERIFY(rig.controller->previewUrl());
        QCOMPARE(sent.front(), *rig.controller->previewUrl());
        QVERIFY(sent.front().startsWith(QStringLiteral("http://127.0.0.1:")));

        click(panel, QStringLiteral("lessonTried"));
        QVERIFY(home->tried());
        QTRY_COMPARE(shown<QLabel>(panel, QStringLiteral("lessonHeading"))->text(),
                     QStringLiteral("Следующий шаг: измените под себя"));

        panel->filesFold()->click();
        QTRY_COMPARE(panel->findChildren<QPushButton *>(QStringLiteral("fileRow")).size(), 2);
        coachtest::shot(rig.app.get(), QStringLiteral("result-panel-files"));
        QPushButton *script = nullptr;
        for (QPushButton *row : panel->findChildren<QPushButton *>(QStringLiteral("fileRow")))
            if (row->text() == QStringLiteral("app/main.js"))
                script = row;
        QVERIFY(script);
        script->click();
        QDialog *viewer = nullptr;
        QTRY_VERIFY((viewer = coachtest::openDialog(QStringLiteral("detailsDialog"))));
        QCOMPARE(viewer->windowTitle(), QStringLiteral("app/main.js"));
        QCOMPARE(viewer->findChild<QPlainTextEdit *>(QStringLiteral("detailsText"))->toPlainText(),
                 QStringLiteral("console.log(1)"));
        viewer->close();

        // A new file shows after "Обновить список".
        zelvora::test::writeFile(rig.folder() + QStringLiteral("/style.css"), "body{}");
        click(panel, QStringLiteral("filesRefresh"));
        QTRY_COMPARE(panel->filesFold()->text(), QStringLiteral("Файлы · 3"));
        click(panel, QStringLiteral("projectFolder"));
        QTRY_VERIFY((viewer = coachtest::openDialog(QStringLiteral("detailsDialog"))));
        QCOMPARE(viewer->findChild<QPlainTextEdit *>(QStringLiteral("detailsText"))->toPlainText(),
                 *rig.controller->projectDirectory());
        viewer->close();
    }

    void panelWithoutAPage()
    {
        // A page in a sub-folder does not count; the lesson step waits for one.
        PanelRig rig(chat({{"exampleName", learningExamples().front().title.toStdString()}}),
                     {{QStringLiteral("app/index.html"), "<p>"}});
        CoachHome *home = rig.home();
        click(home, QStringLiteral("pane-details"));
        ResultPanel *panel = home->resultPanel();
        QTRY_COMPARE(shown<QLabel>(panel, QStringLiteral("resultState"))->text(),
                     QStringLiteral("Пока нет веб-приложения"));
        QVERIFY(!shown<QPushButton>(panel, QStringLiteral("lessonTried"))->isEnabled());
        // Opening the result asks the controller for its preview, which refuses.
        click(panel, QStringLiteral("resultOpen"));
        QTRY_COMPARE(home->snackText().value_or(QString()).endsWith(QStringLiteral("В проекте ещё нет index.html. "
                                                                                   "Попросите Codex создать веб-приложение.")),
                     true);
    }

    void panelWithoutAChat()
    {
        PanelRig rig(Json{{"schema", 2}, {"selectedId", nullptr}, {"projects", Json::array()}});
        CoachHome *home = rig.home();
        click(home, QStringLiteral("pane-details"));
        ResultPanel *panel = home->resultPanel();
        QTRY_VERIFY(shown<QPushButton>(panel, QStringLiteral("resultOpen")));
        QVERIFY(!shown<QPushButton>(panel, QStringLiteral("resultOpen"))->isEnabled());
        QVERIFY(!shown<QPushButton>(panel, QStringLiteral("quickAction0"))->isEnabled());
        QVERIFY(!shown<QWidget>(panel, QStringLiteral("lessonBlock")));
        panel->filesFold()->click();
        QTRY_VERIFY(shown<QPushButton>(panel, QStringLiteral("filesRefresh")));
        QVERIFY(shown<QPushButton>(panel, QStringLiteral("filesRefresh"))->isEnabled());
        QVERIFY(!shown<QPushButton>(panel, QStringLiteral("projectFolder")));
    }

    // Below the wide width the details button opens the panel as a sheet.
    void narrowWindowOpensTheInfoSheet()
    {
        PanelRig rig(chat(), {{QStringLiteral("index.html"), "<h1>Привет</h1>"}}, 800);
        CoachHome *home = rig.home();
        QVERIFY(!home->wide());
        QTRY_VERIFY(shown<QToolButton>(home, QStringLiteral("pane-details")));
        QCOMPARE(shown<QToolButton>(home, QStringLiteral("pane-details"))->toolTip(),
                 QStringLiteral("Развернуть сведения о проекте"));
        click(home, QStringLiteral("pane-details"));
        QDialog *sheet = nullptr;
        QTRY_VERIFY((sheet = coachtest::openDialog(QStringLiteral("projectInfoSheet"))));
        auto *panel = sheet->findChild<ResultPanel *>(QStringLiteral("resultPanel"));
        QVERIFY(panel);
        QCOMPARE(sheet->height(), qRound(rig.app->window()->height() * 0.8));
        QCOMPARE(shown<QLabel>(panel, QStringLiteral("resultState"))->text(), QStringLiteral("Есть что открыть"));
        // The sheet follows the controller.
        QFile::remove(rig.folder() + QStringLiteral("/index.html"));
        zelvora::test::awaitTask(rig.controller->refreshFiles());
        QTRY_COMPARE(shown<QLabel>(panel, QStringLiteral("resultState"))->text(),
                     QStringLiteral("Пока нет веб-приложения"));
        coachtest::shot(sheet, QStringLiteral("project-info-sheet"));
        sheet->close();
    }

    // Work rows come from the engine's items of the task; a quick action is
    // an ordinary send in review mode.
    void workRowsAndQuickActionsOverTheEngine()
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        road::Road road;
        Json script = Json::array({
            Json{{"await", "turn/start"}},
            Json{{"write", {{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}}}}},
            Json{{"write",
                  {{"method", "item/completed"},
                   {"params",
                    {{"threadId", "thr-1"},
                     {"turnId", "turn-1"},
                     {"item",
                      {{"type", "commandExecution"}, {"id", "cmd-1"}, {"command", "ls"}, {"exitCode", 0},
                       {"status", "completed"}, {"aggregatedOutput", "index.html"}}}}}}}},
            Json{{"write",
                  {{"method", "turn/completed"},
                   {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}}}},
        });
        Json answers = road::signedInAnswers();
        answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
        road.scenario(Json{{"answers", answers}, {"script", script}});
        QVERIFY(road::failureOf(road.controller->createProject(QStringLiteral("Сайт"))).isEmpty());
        road.connect();
        coachtest::HomeOnRoad opened(road, QSize(1200, 800));
        auto &app = opened.app;
        CoachHome *home = app->home();
        click(home, QStringLiteral("pane-details"));
        ResultPanel *panel = home->resultPanel();
        click(panel, QStringLiteral("quickAction1"));
        QTRY_COMPARE(road.requests("turn/start").size(), std::size_t(1));
        const Json start = road.requests("turn/start").front();
        QVERIFY(start.dump().find("Проверь текущий проект, ничего не меняя.") != std::string::npos);
        // Review mode: a read-only sandbox.
        QVERIFY(start.dump().find("readOnly") != std::string::npos);
        QTRY_COMPARE(panel->workFold()->text(), QStringLiteral("Что делал Codex · 1"));
        panel->workFold()->click();
        QTRY_VERIFY(shown<QPushButton>(panel, QStringLiteral("workRow")));
        QCOMPARE(shown<QPushButton>(panel, QStringLiteral("workRow"))->text(), QStringLiteral("Команда · 0"));
        QTRY_VERIFY(!road.controller->busy());
        coachtest::shot(app.get(), QStringLiteral("result-panel-work"));
        shown<QPushButton>(panel, QStringLiteral("workRow"))->click();
        QDialog *details = nullptr;
        QTRY_VERIFY((details = coachtest::openDialog(QStringLiteral("detailsDialog"))));
        QCOMPARE(details->windowTitle(), QStringLiteral("Фактическое действие Codex"));
        QCOMPARE(details->findChild<QPlainTextEdit *>(QStringLiteral("detailsText"))->toPlainText(),
                 QStringLiteral("ls\n\nindex.html"));
        details->close();
        app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }
};

ZELVORA_TEST(ResultPanelTest)
#include "result_panel_test.moc"
