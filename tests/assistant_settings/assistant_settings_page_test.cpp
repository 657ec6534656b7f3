/*
 * Drives the AssistantSettings page as a user would, with its controller connected to a scripted
 * engine. A Road supplies the controller, a home folder and the engine; road.scenario sets the
 * engine's answers and has to come before the connect that uses them. Shown puts the page in a
 * window and finds its parts by object name, and tests click buttons and then wait for the
 * controller, the page's busy flag or the engine's request log to change. Where the platform is
 * asked to open an address, HostCalls records the request.
 */
#include "host_calls.h"
#include "../coach_app/coach_helpers.h"
#include "../workspace/road_support.h"

#include "account_controls.h"
#include "assistant_settings_page.h"
#include "automation_settings.h"
#include "browser_settings.h"
#include "desktop_host/channels.h"
#include "desktop_platform.h"
#include "messaging_settings.h"
#include "model_controls.h"
#include "network.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace quillon;
using coachtest::shown;
using road::Road;

namespace {

using zelvora::test::HostCalls;

// The page in a window of its own.
struct Shown {
    std::unique_ptr<AssistantSettings> page;
    // Events are processed once after showing, so that work the page queued while being built is
    // done before the first check.
    explicit Shown(BrennikController &controller) : page(std::make_unique<AssistantSettings>(controller))
    {
        page->resize(900, 1100);
        page->show();
        QCoreApplication::processEvents();
    }
    // Gives two ways in: page-> reaches the settings page itself, page. reaches the helpers of
    // this struct.
    AssistantSettings *operator->() const { return page.get(); }
    QPushButton *button(const char *name) const { return page->findChild<QPushButton *>(QString::fromLatin1(name)); }
    QLabel *label(const char *name) const { return page->findChild<QLabel *>(QString::fromLatin1(name)); }
    // Asks whether the widget would be seen if the page were, so the state of the window itself
    // does not matter. A widget that does not exist counts as not visible, and a negative check
    // therefore accepts both a hidden card and an absent one.
    bool visible(const char *name) const
    {
        QWidget *widget = page->findChild<QWidget *>(QString::fromLatin1(name));
        return widget && widget->isVisibleTo(page.get());
    }
    // The texts of the connection card's shown buttons, in row order.
    QStringList row() const
    {
        QStringList texts;
        // The order of the result comes from this list and not from positions on the screen.
        for (const char *name : {"assistantConnect", "assistantSignIn", "assistantCheck", "assistantDisconnect"}) {
            if (visible(name))
                texts << button(name)->text();
        }
        return texts;
    }
    // Clicks only while folded, so a second call does not fold the section up again.
    void unfoldManual() const
    {
        auto *toggle = page->findChild<QToolButton *>(QStringLiteral("assistantManualToggle"));
        if (!toggle->isChecked())
            toggle->click();
    }
    void shot(const QString &name) const { coachtest::shot(page.get(), name); }
};

// The signed-in answers with one change: account/read reports no account, so the engine connects
// but nobody is signed in.
Json signedOutAnswers()
{
    Json answers = road::signedInAnswers();
    answers["account/read"] = Json::array({{{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}}});
    return answers;
}

// The file gets its execute bit so that a refusal cannot be put down to a missing permission.
QString writeScript(const Road &road)
{
    const QString path = road.home.file(QStringLiteral("codex-wrapper.sh"));
    zelvora::test::writeFile(path, QByteArray("#!/bin/sh\nexec true\n"));
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

} // namespace

class AssistantSettingsPageTest : public QObject {
    Q_OBJECT
private slots:
    void notConnected();
    void guideOpensTheInstructions();
    void manualPathRefusals_data();
    void manualPathRefusals();
    void manualPathIsTrimmed();
    void confirmingTheOfferedAccount();
    void browserSignIn();
    void signedInWithModels();
    void runningTaskDisablesTheConnection();
    void neighbouringEntries();
    void closedPageIsLeftAlone();
};

void AssistantSettingsPageTest::notConnected()
{
    Road road;
    Shown page(*road.controller);
    QCOMPARE(page.label("assistantHeading")->text(), QStringLiteral("Помощник"));
    QCOMPARE(page.label("assistantLead")->text(), QStringLiteral("Подключение Codex и модель для ваших проектов."));
    QCOMPARE(page.label("assistantConnectionTitle")->text(), QStringLiteral("Нет подключения"));
    QCOMPARE(page.row(), QStringList{QStringLiteral("Подключить Codex")});
    QVERIFY(page.button("assistantConnect")->isEnabled());
    QVERIFY(!page.visible("assistantTaskLine"));
    QVERIFY(!page.visible("assistantModelCard"));
    // The quota and account cards stay in view without a connection, while the model card above is
    // hidden.
    QVERIFY(page.visible("quotaCard"));
    QVERIFY(page.visible("quotaRefresh"));
    QVERIFY(page.visible("accountControls"));
    // Folded until the owner opens it.
    QVERIFY(!page.visible("assistantPath"));
    page.unfoldManual();
    QVERIFY(page.visible("assistantPath"));
    QCOMPARE(page->binary()->placeholderText(), QStringLiteral("Оставьте пустым для автоматического поиска"));
    QVERIFY(!page.visible("assistantError"));
    page.shot(QStringLiteral("assistant-not-connected"));
}

void AssistantSettingsPageTest::guideOpensTheInstructions()
{
    // Takes the place of the platform and keeps the method names and arguments it is asked for.
    HostCalls host;
    Road road;
    Shown page(*road.controller);
    page.unfoldManual();
    page.button("assistantGuide")->click();
    // The request goes out asynchronously, so it is waited for and not read right after the click.
    QTRY_COMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
    QCOMPARE(host.arguments, QStringList{AssistantSettings::kInstallGuide});
    QTRY_VERIFY(!page->busy());
    QCOMPARE(page->error(), std::nullopt);

    // Without a platform the failure lands in the error line.
    DesktopPlatform::useMessenger(nullptr);
    page.button("assistantGuide")->click();
    QTRY_VERIFY(page->error().has_value());
    QVERIFY(page.visible("assistantError"));
    QVERIFY(!page->busy());

    // A non-https address is refused before the platform is asked.
    DesktopPlatform::useMessenger(&host.messenger);
    QString refusal;
    try {
        // Called directly and not through a button. The UserError comes out of the awaited task;
        // if nothing were thrown, refusal would stay empty and the comparison below would fail.
        zelvora::test::awaitTask(AssistantSettings::open(QStringLiteral("http://127.0.0.1:1455/")));
    } catch (const UserError &refused) {
        refusal = refused.text();
    }
    QCOMPARE(refusal, QStringLiteral("Нужен HTTPS-адрес"));
    // Still the one call from the first click: neither the attempt without a messenger nor the
    // refused address got this far.
    QCOMPARE(host.methods.size(), 1);
}

void AssistantSettingsPageTest::manualPathRefusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("script") << "script";
    QTest::newRow("missing file") << "missing";
    QTest::newRow("folder") << "folder";
}

// A script, a path with no file and a folder are all refused with the same message, and the page
// goes back to showing no connection.
void AssistantSettingsPageTest::manualPathRefusals()
{
    QFETCH(QString, kind);
    Road road;
    QString path;
    if (kind == QLatin1String("script"))
        path = writeScript(road);
    else if (kind == QLatin1String("missing"))
        path = road.home.file(QStringLiteral("no-such-codex"));
    else
        path = road.home.dataDir();
    Shown page(*road.controller);
    page.unfoldManual();
    page->binary()->setText(path);
    page.button("assistantConnect")->click();
    QTRY_VERIFY(!page->busy());
    QVERIFY(!road.controller->connected());
    // A refused path is still remembered by the controller, just as it was typed.
    QCOMPARE(road.controller->codexPath().value_or(QString()), path);
    QCOMPARE(page.label("assistantError")->text(),
             QStringLiteral("Укажите native codex.exe, а не codex.cmd или скрипт."));
    QVERIFY(page.visible("assistantError"));
    QCOMPARE(page.label("assistantConnectionTitle")->text(), QStringLiteral("Нет подключения"));
    if (kind == QLatin1String("script"))
        page.shot(QStringLiteral("assistant-refused-script"));
}

void AssistantSettingsPageTest::manualPathIsTrimmed()
{
    Road road;
    road.scenario(Json{{"answers", road::signedInAnswers()}});
    Shown page(*road.controller);
    page.unfoldManual();
    // Blanks and a tab around the path must be gone by the time the controller stores it, as the
    // comparison with road.engine() shows.
    page->binary()->setText(QStringLiteral("  ") + road.engine() + QStringLiteral(" \t"));
    page.button("assistantConnect")->click();
    QTRY_VERIFY(road.controller->connected());
    QTRY_VERIFY(!page->busy());
    QCOMPARE(road.controller->codexPath().value_or(QString()), road.engine());
    QCOMPARE(page.label("assistantConnectionTitle")->text(), QStringLiteral("Codex подключён"));
    QCOMPARE(page.row(), (QStringList{QStringLiteral("Переподключить"), QStringLiteral("Отключить")}));

    // Reconnect goes down and up again with the path from the field; a blank
    // field gives no path, so the path of this run's earlier connect stays.
    page->binary()->setText(QStringLiteral("   "));
    // Counted before the click, because connected() is already true at this point and proves
    // nothing by itself. One more initialize request is what shows that a new connection was made.
    const std::size_t starts = road.requests("initialize").size();
    page.button("assistantConnect")->click();
    QTRY_VERIFY(!page->busy());
    QTRY_VERIFY(road.controller->connected());
    QTRY_COMPARE(road.requests("initialize").size(), starts + 1);

    page.button("assistantDisconnect")->click();
    QTRY_VERIFY(!road.controller->connected());
    QCOMPARE(page.row(), QStringList{QStringLiteral("Подключить Codex")});
    QCOMPARE(page.label("assistantPhase")->text(), QStringLiteral("Связь закрыта. Проект остаётся на компьютере"));
}

void AssistantSettingsPageTest::confirmingTheOfferedAccount()
{
    Road road;
    // Has to be in the profile before the connect below, which is when the controller meets the
    // account on offer.
    zelvora::test::writeFile(road.profile + QStringLiteral("/account-switch.json"),
                             QByteArray("{\"confirmation_required\":true}"));
    Json answers = road::signedInAnswers();
    // The offered account has no email, so the sign-in button carries the general text and not an
    // address.
    answers["account/read"] = Json::array({{{"result", {{"account", {{"type", "chatgpt"}, {"planType", "plus"}}}}}}});
    road.scenario(Json{{"answers", answers}});
    road.connect();
    QVERIFY(road.controller->canConfirmAccount());
    Shown page(*road.controller);
    QCOMPARE(page.label("assistantConnectionTitle")->text(), QStringLiteral("Нужен вход в аккаунт"));
    QCOMPARE(page.row(), (QStringList{QStringLiteral("Переподключить"), QStringLiteral("Использовать выбранный аккаунт"),
                                      QStringLiteral("Я вошёл — проверить"), QStringLiteral("Отключить")}));
    page.shot(QStringLiteral("assistant-confirm-account"));

    // The account card's own first check may read too, at its own time.
    const std::size_t reads = road.requests("account/read").size();
    // This button reads the account again and leaves the offer open; the confirmation follows with
    // the next click.
    page.button("assistantCheck")->click();
    QTRY_VERIFY(road.requests("account/read").size() > reads);
    QTRY_VERIFY(!page->busy());

    // While an account is on offer this button confirms it, and no browser is involved. In
    // browserSignIn the same button opens the sign-in address.
    page.button("assistantSignIn")->click();
    QTRY_VERIFY(road.controller->authenticated());
    QTRY_COMPARE(page.label("assistantConnectionTitle")->text(), QStringLiteral("Codex подключён"));
    QCOMPARE(page->error(), std::nullopt);
}

void AssistantSettingsPageTest::browserSignIn()
{
    HostCalls host;
    Road road;
    // The redirect address inside is percent-encoded. The comparison with host.arguments below
    // therefore also shows that the address reaches the platform unchanged, neither decoded nor
    // encoded twice.
    const std::string authUrl =
        "https://auth.openai.com/oauth/authorize?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback";
    Json answers = signedOutAnswers();
    answers["account/logout"] = Json::array({{{"result", Json::object()}}});
    answers["account/login/start"] = Json::array({{{"result", {{"loginId", "login-1"}, {"authUrl", authUrl}}}}});
    road.scenario(Json{{"answers", answers}});
    road.connect();
    // Connected without being signed in is the state in which the page offers the browser.
    QVERIFY(road.controller->connected() && !road.controller->authenticated());
    Shown page(*road.controller);
    QCOMPARE(page.row(), (QStringList{QStringLiteral("Переподключить"), QStringLiteral("Войти через браузер"),
                                      QStringLiteral("Я вошёл — проверить"), QStringLiteral("Отключить")}));
    page.button("assistantSignIn")->click();
    QTRY_COMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
    QCOMPARE(host.arguments.front(), QString::fromStdString(authUrl));
    // The page is free again once the address is opened; it does not stay busy until the user has
    // finished in the browser.
    QTRY_VERIFY(!page->busy());
    QCOMPARE(page->error(), std::nullopt);
    // The engine account card offers the same browser sign-in again.
    QTRY_VERIFY(page.visible("accountBrowserLogin"));
    page.shot(QStringLiteral("assistant-browser-sign-in"));
}

void AssistantSettingsPageTest::signedInWithModels()
{
    Road road;
    Json answers = road::signedInAnswers();
    // 25 percent used is shown as 75 percent left, and 300 minutes as a window of 5 hours.
    answers["account/rateLimits/read"] = Json::array(
        {{{"result",
           {{"rateLimits", {{"limitId", "codex"}, {"primary", {{"usedPercent", 25}, {"windowDurationMins", 300}}}}}}}}});
    road.scenario(Json{{"answers", answers}});
    // The effort is kept in the chat's project.
    QCOMPARE(road::failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
    road.connect();
    QVERIFY(road.controller->authenticated());
    Shown page(*road.controller);
    QVERIFY(page.visible("assistantModelCard"));
    // The quota is read without any click, so the record is awaited first and then the label drawn
    // from it.
    QTRY_VERIFY(road.controller->quota().contains("buckets"));
    QTRY_VERIFY(shown<QLabel>(page.page.get(), QStringLiteral("quotaWindow")));
    QCOMPARE(shown<QLabel>(page.page.get(), QStringLiteral("quotaWindow"))->text(), QStringLiteral("5 ч.: осталось 75%"));
    auto *controls = page->findChild<ModelControls *>();
    QVERIFY(controls && controls->isEnabled());
    QComboBox *efforts = controls->effortSelector();
    QVERIFY(efforts->isEnabled());
    const int low = efforts->findData(QStringLiteral("low"));
    // findData gives -1 when the engine's model does not offer this effort.
    QVERIFY(low >= 0);
    efforts->setCurrentIndex(low);
    // Changing the index from code does not emit activated, which Qt keeps for a choice made by
    // the user, so the signal is sent by hand.
    Q_EMIT efforts->activated(low);
    QTRY_COMPARE(road.controller->effectiveEffort().value_or(QString()), QStringLiteral("low"));
    QTRY_VERIFY(!page->busy());
    QCOMPARE(page->error(), std::nullopt);
    page.shot(QStringLiteral("assistant-signed-in"));

    // The quota card's refresh reads the limits again. A reading started by
    // the controller itself may still be in flight and swallow one press.
    const std::size_t reads = road.requests("account/rateLimits/read").size();
    // Looks the button up anew for each press, so no pointer is kept if the card has been rebuilt
    // in between, and a button not on show is skipped.
    const auto pressRefresh = [&page] {
        if (auto *refresh = shown<QPushButton>(page.page.get(), QStringLiteral("quotaRefresh")))
            refresh->click();
    };
    // The comma expression presses and then compares on every poll, so a swallowed press is
    // followed by another. The extra parentheses keep it a single macro argument.
    QTRY_VERIFY_WITH_TIMEOUT((pressRefresh(), road.requests("account/rateLimits/read").size() > reads), 15000);
}

void AssistantSettingsPageTest::runningTaskDisablesTheConnection()
{
    Road road;
    Json answers = road::signedInAnswers();
    // The answer starts the turn and nothing in the scenario ends it, so the controller stays busy
    // for the rest of the test.
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    road.scenario(Json{{"answers", answers}});
    QCOMPARE(road::failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
    road.connect();
    QVERIFY(zelvora::test::awaitTask(road.controller->send(QStringLiteral("Сделай сайт"))));
    QVERIFY(road.controller->busy());
    // Built while the task is already running: the page has to start out disabled and cannot count
    // on seeing the change to busy.
    Shown page(*road.controller);
    page.unfoldManual();
    QVERIFY(page.visible("assistantTaskLine"));
    QCOMPARE(page.label("assistantTaskLine")->text(),
             QStringLiteral("Идёт задача. Подключение можно изменить после её завершения."));
    QVERIFY(!page.button("assistantConnect")->isEnabled());
    QVERIFY(!page.button("assistantDisconnect")->isEnabled());
    QVERIFY(!page->binary()->isEnabled());
    QVERIFY(!page->findChild<ModelControls *>()->modelSelector()->isEnabled());
    // Opening the guide does not touch the connection, so it stays available during a task.
    QVERIFY(page.button("assistantGuide")->isEnabled());
    page.shot(QStringLiteral("assistant-task-running"));
}

void AssistantSettingsPageTest::neighbouringEntries()
{
    Road road;
    Shown page(*road.controller);
    QWidget *pushed = nullptr;
    // The page does not open its neighbours itself but hands them over through this signal. Here
    // nobody else takes them, so the test deletes each one and clears the pointer before the next
    // click.
    QObject::connect(page.page.get(), &AssistantSettings::pageRequested, page.page.get(),
                     [&pushed](QWidget *next) { pushed = next; });
    auto *automations = page->findChild<AutomationSettingsLink *>();
    QVERIFY(automations && automations->isVisibleTo(page.page.get()));
    QTest::mouseClick(automations, Qt::LeftButton);
    // This page may arrive later than the click, so it is waited for; the messaging and browser
    // pages below are expected at once.
    QTRY_VERIFY(qobject_cast<AutomationSettings *>(pushed));
    delete pushed;
    pushed = nullptr;
    page.button("messagingSettingsLink")->click();
    auto *messaging = qobject_cast<MessagingSettings *>(pushed);
    QVERIFY(messaging);
    QCOMPARE(messaging->folder(), road.home.dataDir() + QStringLiteral("/messaging"));
    // The messaging page is disposed of before it is deleted; the other two pages are only
    // deleted.
    messaging->dispose();
    delete messaging;
    pushed = nullptr;
    page.button("browserSettingsLink")->click();
    auto *browser = qobject_cast<BrowserSettings *>(pushed);
    QVERIFY(browser);
    QCOMPARE(browser->folder(), road.home.dataDir() + QStringLiteral("/browser"));
    delete browser;
    QVERIFY(page.visible("desktopUpdatesCard"));
}

void AssistantSettingsPageTest::closedPageIsLeftAlone()
{
    Road road;
    Json answers = road::signedInAnswers();
    // The engine never answers: the connect stays in flight.
    answers["initialize"] = Json::array({{{"none", true}}});
    road.scenario(Json{{"answers", answers}});
    // Held directly and not through Shown, since the test has to destroy the page halfway. It is
    // not put on screen, and the button still takes the click.
    auto page = std::make_unique<AssistantSettings>(*road.controller);
    page->binary()->setText(road.engine());
    page->findChild<QPushButton *>(QStringLiteral("assistantConnect"))->click();
    QTRY_VERIFY(road.controller->connecting());
    QVERIFY(page->busy());
    // The page goes while its connect is pending. The disconnect below then ends that connect,
    // which gives whatever waited for it the chance to run without the page; touching the page
    // there would be a use after free.
    page.reset();
    road.controller->disconnect();
    QTRY_VERIFY(!road.controller->connecting());
}

ZELVORA_TEST(AssistantSettingsPageTest)
#include "assistant_settings_page_test.moc"
