#include "coach_helpers.h"
#include "home_on_road.h"

#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "course.h"
#include "desktop_onboarding_page.h"
#include "idle_work.h"
#include "network.h"
#include "progress.h"
#include "request_cards.h"
#include "workspace.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

namespace {

bool hasLine(const road::Road &road, const Json &wanted)
{
    const std::vector<Json> lines = road.recorded();
    return std::any_of(lines.begin(), lines.end(), [&](const Json &line) { return line == wanted; });
}

bool hasAnswerCard(CoachHome *home)
{
    const std::vector<ConversationMessageCard *> cards = home->messageCards();
    return std::any_of(cards.begin(), cards.end(), [](ConversationMessageCard *card) { return card->kind() != QStringLiteral("user"); });
}

const Json kApproval = {{"id", 41},
                        {"method", "item/commandExecution/requestApproval"},
                        {"params",
                         {{"threadId", "thr-1"},
                          {"turnId", "turn-1"},
                          {"itemId", "cmd-1"},
                          {"command", "ls -la"},
                          {"cwd", "/tmp"},
                          {"reason", "Посмотреть файлы проекта"}}}};

} // namespace

// The home screen over a controller that talks to the stand-in engine.
class EngineHomeTest : public QObject {
    Q_OBJECT
private slots:
    void taskFromTheComposerAndAnApproval();
    void activationStates();
    void signInWithoutABrowser();
    void phaseDotFollowsTheConnection();
    void activationFinish_data();
    void activationFinish();
    void idleWorkWaitsForTheFirstFrame();
};

void EngineHomeTest::taskFromTheComposerAndAnApproval()
{
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    road::Road road;
    Json script = Json::array({
        Json{{"await", "turn/start"}},
        Json{{"write", {{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}}}}},
        Json{{"write",
              {{"method", "item/agentMessage/delta"},
               {"params", {{"threadId", "thr-1"}, {"turnId", "turn-1"}, {"itemId", "msg-1"}, {"delta", "Смотрю файлы и готовлю страницу"}}}}}},
        Json{{"write", kApproval}},
        Json{{"await", "#reply"}},
    });
    Json answers = road::signedInAnswers();
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    road.scenario(Json{{"answers", answers}, {"script", script}});
    QVERIFY(road::failureOf(road.controller->createProject(QStringLiteral("Сайт пекарни"))).isEmpty());
    road.connect();
    QVERIFY(road.controller->connected() && road.controller->authenticated());

    coachtest::HomeOnRoad opened(road);
    auto &app = opened.app;
    CoachHome *home = app->home();
    QVERIFY(shown<QLabel>(home, QStringLiteral("conversationStatus")));

    auto *field = shown<QPlainTextEdit>(home, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Make a page for the bakery"));
    QCOMPARE(home->input()->toPlainText(), QStringLiteral("Make a page for the bakery"));
    click(home, QStringLiteral("composer-send"));

    // The task went out, the text left the composer, the answer streams in.
    QTRY_COMPARE(road.requests("turn/start").size(), std::size_t(1));
    QVERIFY(road.requests("turn/start")[0].dump().find("Make a page for the bakery") != std::string::npos);
    QTRY_VERIFY(road.controller->busy());
    QTRY_COMPARE(home->input()->toPlainText(), QString());
    QTRY_VERIFY(shown<QToolButton>(home, QStringLiteral("stopTask")));
    QTRY_VERIFY(hasAnswerCard(home));
    QTRY_VERIFY(home->requestCard());
    coachtest::shot(app.get(), QStringLiteral("home-running-task-approval"));
    QCOMPARE(home->messageCards().at(0)->kind(), QStringLiteral("user"));

    click(home->requestCard(), QStringLiteral("request-accept"));
    QTRY_VERIFY(hasLine(road, Json{{"id", 41}, {"result", {{"decision", "accept"}}}}));
    QCOMPARE(road.controller->phase(), QStringLiteral("Ответ отправлен Codex"));
    QTRY_VERIFY(!home->requestCard());
    QCOMPARE(shown<QLabel>(home, QStringLiteral("phaseLabel"))->text(), QStringLiteral("Ответ отправлен Codex"));
    coachtest::shot(app.get(), QStringLiteral("home-running-task"));
    app.reset();
    qunsetenv("BRENNIK_RELAY_URL");
}

void EngineHomeTest::activationStates()
{
    road::Road road;
    int completions = 0;
    bool failCompletion = true;
    DesktopActivation screen(*road.controller, [&]() -> QCoro::Task<> {
        ++completions;
        if (failCompletion)
            throw UserError(QStringLiteral("Сначала подключите устройство к своей сети"));
        co_return;
    });
    screen.resize(800, 700);
    screen.show();
    QCOMPARE(shown<QLabel>(&screen, QStringLiteral("activationHeadline"))->text(), QStringLiteral("Осталось подключить ваш AI"));
    QCOMPARE(shown<QLabel>(&screen, QStringLiteral("activationStatus"))->text(),
             QStringLiteral("Встроенный компонент пока не подключён"));
    QVERIFY(shown<QPushButton>(&screen, QStringLiteral("activationConnect")));
    QVERIFY(!shown<QPushButton>(&screen, QStringLiteral("activationOpen")));
    coachtest::shot(&screen, QStringLiteral("activation-not-connected"));

    // Connected, not signed in.
    road.scenario(Json{{"answers", [] {
                            Json answers = road::signedInAnswers();
                            answers["account/read"] = Json::array(
                                {{{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}}});
                            return answers;
                        }()}});
    road.connect();
    QVERIFY(road.controller->connected() && !road.controller->authenticated());
    QCOMPARE(shown<QLabel>(&screen, QStringLiteral("activationStatus"))->text(), QStringLiteral("Встроенный компонент запущен"));
    QVERIFY(!shown<QPushButton>(&screen, QStringLiteral("activationConnect")));
    QCOMPARE(shown<QPushButton>(&screen, QStringLiteral("activationSignIn"))->text(), QStringLiteral("Войти в AI через браузер"));
    QVERIFY(shown<QPushButton>(&screen, QStringLiteral("activationCheck")));
    road.controller->disconnect();

    // Connected and signed in: the conversation can be opened.
    road::Road ready;
    ready.scenario(Json{{"answers", road::signedInAnswers()}});
    ready.connect();
    DesktopActivation done(*ready.controller, [&]() -> QCoro::Task<> {
        ++completions;
        if (failCompletion)
            throw UserError(QStringLiteral("Сначала подключите устройство к своей сети"));
        co_return;
    });
    done.resize(800, 700);
    done.show();
    QCOMPARE(shown<QLabel>(&done, QStringLiteral("activationHeadline"))->text(), QStringLiteral("Помощник подключён"));
    QVERIFY(shown<QLabel>(&done, QStringLiteral("activationReady")));
    click(&done, QStringLiteral("activationOpen"));
    QTRY_VERIFY(!done.busy());
    QCOMPARE(completions, 1);
    // The failure's own text is not shown.
    QCOMPARE(shown<QLabel>(&done, QStringLiteral("activationError"))->text(), DesktopActivation::kActionFailed);
    coachtest::shot(&done, QStringLiteral("activation-ready-failed"));
    failCompletion = false;
    click(&done, QStringLiteral("activationOpen"));
    QTRY_COMPARE(completions, 2);
    QTRY_VERIFY(!done.busy());
    QVERIFY(!shown<QLabel>(&done, QStringLiteral("activationError")));
}

// A computer where no browser opens: the screen names the cause, offers the
// sign-in address to open by hand or copy, and the sign-in by code.
void EngineHomeTest::signInWithoutABrowser()
{
    road::Road road;
    const std::string authUrl =
        "https://auth.openai.com/oauth/authorize?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback";
    Json answers = road::signedInAnswers();
    answers["account/read"] = Json::array({{{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}}});
    answers["account/logout"] = Json::array({{{"result", Json::object()}}, {{"result", Json::object()}}});
    answers["account/login/cancel"] = Json::array({{{"result", Json::object()}}});
    answers["account/login/start"] = Json::array(
        {{{"result", {{"loginId", "login-1"}, {"authUrl", authUrl}}}},
         {{"result",
           {{"loginId", "login-2"}, {"userCode", "ABCD-1234"}, {"verificationUrl", BrennikController::kDeviceLoginPage.toStdString()}}}}});
    road.scenario(Json{{"answers", answers}});
    road.connect();
    QStringList tried;
    // What the desktop channel answers when no browser could be started.
    DesktopActivation screen(
        *road.controller, []() -> QCoro::Task<> { co_return; },
        [&tried](QString address) -> QCoro::Task<> {
            tried << address;
            throw UserError(QStringLiteral("Windows could not open target"));
            co_return;
        });
    screen.resize(800, 900);
    screen.show();
    QVERIFY(!shown<QWidget>(&screen, QStringLiteral("activationManualLogin")));
    QVERIFY(shown<QPushButton>(&screen, QStringLiteral("activationCodeSignIn")));

    click(&screen, QStringLiteral("activationSignIn"));
    QTRY_VERIFY(!screen.busy());
    QCOMPARE(tried.size(), 1);
    const QString address = road.controller->browserLoginUrl().value_or(QString());
    QCOMPARE(tried.front(), address);
    // The cause stands with the address it names, not among the failures.
    QVERIFY(!screen.errorText());
    QCOMPARE(shown<QLabel>(&screen, QStringLiteral("activationBrowserUnavailable"))->text(),
             DesktopActivation::kBrowserUnavailable);
    QCOMPARE(shown<QTextEdit>(&screen, QStringLiteral("activationLoginAddress"))->toPlainText(), address);
    QCOMPARE(screen.unopenedLoginAddress().value_or(QString()), address);
    click(&screen, QStringLiteral("activationCopyAddress"));
    QCOMPARE(QGuiApplication::clipboard()->text(), address);
    // Still the other ways to finish: the check, and the code.
    QVERIFY(shown<QPushButton>(&screen, QStringLiteral("activationCheck")));
    coachtest::shot(&screen, QStringLiteral("activation-no-browser"));

    click(&screen, QStringLiteral("activationCodeSignIn"));
    QTRY_VERIFY(!screen.busy());
    QVERIFY(!screen.errorText());
    JSON_COMPARE(road.requests("account/login/start").back()["params"], (Json{{"type", "chatgptDeviceCode"}}));
    const QString code = shown<QLabel>(&screen, QStringLiteral("activationCode"))->text();
    QVERIFY2(code.contains(QStringLiteral("ABCD-1234")) && code.contains(BrennikController::kDeviceLoginPage), qPrintable(code));
    // The browser sign-in was given up for the code: its address goes.
    QVERIFY(!road.controller->browserLoginUrl());
    QVERIFY(!shown<QWidget>(&screen, QStringLiteral("activationManualLogin")));
    coachtest::shot(&screen, QStringLiteral("activation-code-sign-in"));
}

void EngineHomeTest::phaseDotFollowsTheConnection()
{
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    road::Road road;
    coachtest::HomeOnRoad opened(road);
    auto &app = opened.app;
    auto dot = [&] {
        auto *icon = shown<QLabel>(app->home(), QStringLiteral("phaseIcon"));
        return icon ? icon->pixmap().toImage().pixelColor(8, 8) : QColor();
    };
    const QColor green(0xFF2E9D5B);
    auto phaseText = [&] { return shown<QLabel>(app->home(), QStringLiteral("phaseLabel"))->text(); };
    QVERIFY(dot().isValid());
    QVERIFY2(dot() != green, "never connected");
    QCOMPARE(phaseText(), road.controller->phase());
    QVERIFY(!road.controller->error());

    // No engine anywhere: the search finds nothing, and the screen says so
    // without speaking of a lost link or showing green.
    const QByteArray path = qgetenv("PATH");
    const char *hints[] = {"BRENNIK_CODEX_BIN", "BRENNIK_CODEX_RUNTIME_DIR", "BRENNIK_DATA_DIR"};
    std::vector<std::optional<QByteArray>> saved;
    for (const char *hint : hints) {
        saved.push_back(qEnvironmentVariableIsSet(hint) ? std::optional<QByteArray>(qgetenv(hint)) : std::nullopt);
        qunsetenv(hint);
    }
    qputenv("PATH", road.home.file(QStringLiteral("no-programs")).toUtf8());
    QCOMPARE(road::failureOf(road.controller->connect()), QString());
    qputenv("PATH", path);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            qputenv(hints[i], *saved[i]);
    }
    QVERIFY(!road.controller->connected());
    const QString missing = QStringLiteral("Движок Codex отсутствует в установке. Переустановите настольный клиент.");
    QCOMPARE(road.controller->error().value_or(QString()), missing);
    QTRY_COMPARE(phaseText(), QStringLiteral("Codex не подключён. Повторяем подключение"));
    QTRY_VERIFY(shown<QFrame>(app->home(), QStringLiteral("errorBanner")));
    QCOMPARE(shown<QLabel>(app->home(), QStringLiteral("errorBannerText"))->toolTip(), missing);
    QVERIFY2(dot() != green, "failed connection");
    coachtest::shot(app.get(), QStringLiteral("home-engine-failed"));

    road.scenario(Json{{"answers", road::signedInAnswers()}});
    road.connect();
    QVERIFY(road.controller->connected());
    QTRY_COMPARE(dot(), green);
    app.reset();
    qunsetenv("BRENNIK_RELAY_URL");
}

void EngineHomeTest::activationFinish_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("failure");
    auto choice = [](const char *mode, bool complete, bool fullAccess) {
        const Json stored = {{"schema", 1},          {"language", "ru"},          {"mode", mode},
                             {"activation_complete", complete}, {"full_access", fullAccess}, {"native_bootstrap_required", false}};
        return QByteArray::fromStdString(stored.dump());
    };
    const QByteArray pending = choice("assistant", false, true);
    const QByteArray console = choice("control", true, false);
    QTest::newRow("engine not ready") << false << pending << CoachApp::kConnectFirst;
    QTest::newRow("console choice meanwhile") << true << console << CoachApp::kModeChanged;
    QTest::newRow("device not in the network") << true << pending << CoachApp::kDeviceFirst;
}

void EngineHomeTest::activationFinish()
{
    QFETCH(bool, connected);
    QFETCH(QByteArray, stored);
    QFETCH(QString, failure);
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    road::Road road;
    if (connected) {
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        road.connect();
    }
    const QString file = road.home.dataDir() + QStringLiteral("/desktop-startup.json");
    zelvora::test::writeFile(file, stored);
    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(road.home.dataDir() + "/brennik"));
    CoachApp app(DesktopStartupStore(road.home.dataDir()), appearance.get(), *road.controller, Course{}, progress);
    NetworkLink link(*road.controller, QUrl(QStringLiteral("http://127.0.0.1:9")));
    QCOMPARE(road::failureOf(app.finishActivation(&link)), failure);
    // Nothing is saved by a failed finish.
    QCOMPARE(zelvora::test::readFile(file), stored);
    qunsetenv("BRENNIK_RELAY_URL");
}

// The window's making holds the idle-class work (a connect's package
// hashing); its first frame lets it go.
void EngineHomeTest::idleWorkWaitsForTheFirstFrame()
{
    road::Road road;
    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(road.home.dataDir() + QStringLiteral("/brennik")));
    QVERIFY(!idleWorkHeld());
    CoachApp app(std::nullopt, appearance.get(), *road.controller, Course{}, progress);
    QVERIFY(idleWorkHeld());
    app.resize(1100, 760);
    app.show();
    QTRY_VERIFY(!idleWorkHeld());
}

ZELVORA_TEST(EngineHomeTest)
#include "engine_home_test.moc"
