/*
 * Drives the device setup wizard from the first-run choice to the home screen, and checks its
 * view, status and message functions on tables of rows. The long tests prepare a data folder, an
 * engine and a relay, point the environment at them and only then build the start-up. They then
 * click through real widgets found by object name: account, permissions, engine. Device stores and
 * environment variables belong to the whole process, so they are reset around each test. Two
 * smaller tests build a setup session directly, to check its refusals and who destroys its network
 * link.
 */
#include "../engine_real/loopback_engine.h"
#include "../network/link_rig.h"
#include "../workspace/road_support.h"

#include "await_task.h"
#include "host_calls.h"

#include "clock.h"
#include "coach_app.h"
#include "desktop_onboarding_page.h"
#include "desktop_setup.h"
#include "device_vault.h"
#include "local_resource_settings.h"
#include "main.h"
#include "resource_message.h"
#include "network.h"
#include "workspace.h"

#include <QAbstractItemView>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

const QString kShots = QStringLiteral("/tmp/cards_shots");

// Leaves a picture of the window for a person to look at. The results of making the folder and
// saving are not checked, so a picture that can't be written does not fail a test.
void shoot(QWidget *window, const QString &name)
{
    QDir().mkpath(kShots);
    window->grab().save(kShots + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Finds the first descendant with this object name that is on screen, passing over hidden ones
// that share the name. It gives null when there is none, so callers wait for the widget with
// QTRY_VERIFY or already know that the step shows it.
template <typename T>
T *shownChild(const QWidget *root, const QString &name)
{
    for (T *widget : root->findChildren<T *>(name)) {
        if (widget->isVisibleTo(root->window()) && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// The placeholder for a missing label makes a comparison fail with a readable value where a null
// pointer would crash. Visibility is not looked at.
QString labelText(const QWidget *root, const QString &name)
{
    const auto *label = root->findChild<QLabel *>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

// A window, a program folder that carries the engine runtime and a start-up
// of this process on the test's data folder.
struct StudioRig {
    zelvora::test::TempHome &home;
    QString program;
    // Owns the windows that the start-ups refer to, so a start-up has to be destroyed before its
    // window. The pointers keep the widgets in place when the vector grows.
    std::vector<std::unique_ptr<QWidget>> windows;

    explicit StudioRig(zelvora::test::TempHome &home) : home(home)
    {
        program = home.file(QStringLiteral("install/zelvora_network"));
        zelvora::test::writeFile(program, "program");
        QDir().mkpath(home.file(QStringLiteral("install/data/codex-runtime")));
    }
    // Each call is a new start on the same data folder, which is how a test plays a restart. The
    // environment is copied here, so variables for the engine and the relay must be set before the
    // call. The autoconnect variable is taken out so that the shell running the tests can't decide
    // the outcome, and the exit handler does nothing, so an exit asked for through it does not end
    // the test process.
    std::unique_ptr<AppStartup> make()
    {
        windows.push_back(std::make_unique<QWidget>());
        windows.back()->resize(900, 720);
        windows.back()->show();
        StartupOptions options;
        options.programPath = program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("BRENNIK_AUTOCONNECT"));
        options.environment = environment;
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        options.exitProcess = [](int) {};
        return std::make_unique<AppStartup>(*windows.back(), QStringList{}, options);
    }
};

// The README's trial command: the relay stand-in as a loopback server with
// one account, started the way an owner starts it.
struct TrialRelay {
    // The fields below are filled from the script's output and hold good only after start()
    // returned true.
    QProcess process;
    QUrl base;
    QString account;
    QString password;

    bool start()
    {
        // Listening on port 0 makes the system pick a free port. The probe is closed before the
        // script starts, because the script has to listen on that port itself.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        const quint16 port = probe.serverPort();
        probe.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZELVORA_BUILD_DIR"), zelvora::test::buildPath(QString()));
        process.setProcessEnvironment(environment);
        process.start(zelvora::test::sourcePath(QStringLiteral("scripts/relay-stand-in")),
                      {QStringLiteral("--port"), QString::number(port)});
        // Reads lines until the password appears, so the address and the account have to be
        // printed before it. Lines with other beginnings are skipped. The 60 seconds apply to each
        // wait for output and not to the whole start; a script that ends early makes the wait
        // fail.
        while (password.isEmpty()) {
            if (!process.canReadLine() && !process.waitForReadyRead(60000))
                return false;
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            // The numbers given to mid() are the lengths of the prefixes: 18 for the address, 9
            // for the account, 10 for the password. A changed prefix needs its number changed too.
            if (line.startsWith(QLatin1String("BRENNIK_RELAY_URL=")))
                base = QUrl(line.mid(18));
            else if (line.startsWith(QLatin1String("account: ")))
                account = line.mid(9);
            else if (line.startsWith(QLatin1String("password: ")))
                password = line.mid(10);
        }
        // The printed address must carry the port that was asked for. If no address was read,
        // port() is -1 and the start counts as failed.
        return base.port() == port && !account.isEmpty();
    }
    ~TrialRelay()
    {
        // Asks the script to end, gives it 5 seconds, then kills it. The last wait lets the killed
        // process finish before the QProcess member is destroyed.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
};

} // namespace

class DeviceSetupTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each test and before each data row, so a device identity stored by
    // one does not reach the next.
    void init() { NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>()); }
    // Runs after a failed check as well. The check macros return from the test at once, so a reset
    // at the end of a test body would be skipped.
    void cleanup()
    {
        NetworkLink::useDeviceStore({});
        qunsetenv("BRENNIK_RELAY_URL");
        qunsetenv("BRENNIK_CODEX_BIN");
    }
    void viewFollowsStepAndReadiness_data();
    void viewFollowsStepAndReadiness();
    void statusText_data();
    void statusText();
    void newcomerFirstRunThenAutoconnect();
    void connectedDeviceIsCountedInTheNetwork();
    void finishRefusedWhileTheDeviceIsNotReady();
    void sessionWithoutHandOverDisposesItsLink();
    void resourceMessages_data();
    void resourceMessages();
    void engineStepSaysWhatApplies_data();
    void engineStepSaysWhatApplies();
};

void DeviceSetupTest::viewFollowsStepAndReadiness_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<int>("view");
    QTest::addColumn<QString>("title");
    // The views travel through the data table as int, which spares the enum a meta-type
    // declaration; the test casts its result the same way.
    const auto account = static_cast<int>(DeviceSetupView::Account);
    const auto permissions = static_cast<int>(DeviceSetupView::Permissions);
    const auto engine = static_cast<int>(DeviceSetupView::Engine);
    const QString first = QStringLiteral("1 из 3 · Аккаунт и устройство");
    const QString second = QStringLiteral("2 из 3 · Разрешения компьютера");
    QTest::newRow("start, not ready") << 0 << false << account << first;
    QTest::newRow("start, ready") << 0 << true << account << first;
    QTest::newRow("permissions, ready") << 1 << true << permissions << second;
    // The step is kept; its title stays over the account content.
    QTest::newRow("permissions, dropped") << 1 << false << account << second;
    // The empty title means that the title is not compared in this row.
    QTest::newRow("engine, ready") << 2 << true << engine << QString();
    // deviceSetupTitle gives the second title for step 2 as well. The title "3 из 3 · Ваш AI" is
    // checked on the wizard itself, in the newcomer test.
    QTest::newRow("engine, bridge dropped") << 2 << false << account << second;
}

void DeviceSetupTest::viewFollowsStepAndReadiness()
{
    QFETCH(int, step);
    QFETCH(bool, ready);
    QFETCH(int, view);
    QFETCH(QString, title);
    QCOMPARE(static_cast<int>(deviceSetupView(step, ready)), view);
    if (!title.isEmpty())
        QCOMPARE(deviceSetupTitle(step), title);
}

void DeviceSetupTest::statusText_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("bridge");
    QTest::addColumn<QString>("text");
    // The rows turn the flags on from left to right, and each text names the first one still
    // missing: signed in and trusted but without a bridge reads "Восстанавливаем связь".
    QTest::newRow("signed out") << false << false << false << QStringLiteral("Вход ещё не выполнен");
    QTest::newRow("untrusted") << true << false << false << QStringLiteral("Устройство ожидает подтверждения");
    QTest::newRow("no bridge") << true << true << false << QStringLiteral("Восстанавливаем связь");
    QTest::newRow("ready") << true << true << true << QStringLiteral("Устройство подключено к вашей сети");
}

void DeviceSetupTest::statusText()
{
    QFETCH(bool, signedIn);
    QFETCH(bool, trusted);
    QFETCH(bool, bridge);
    QFETCH(QString, text);
    QCOMPARE(deviceSetupStatusText(signedIn, trusted, bridge), text);
}

// A newcomer on a fresh data folder: the first-run choice, the device setup
// against the relay, the activation with the real engine, and on the next
// start the home screen with the engine connected without a click.
void DeviceSetupTest::newcomerFirstRunThenAutoconnect()
{
    zelvora::test::TempHome home;
    // The engine and the relay come first, and their variables are set before rig.make() copies
    // the environment.
    LoopbackEngine engine(home, Json::array());
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    qputenv("BRENNIK_CODEX_BIN", realengine::enginePath().toUtf8());
    TrialRelay relay;
    QVERIFY2(relay.start(), "scripts/relay-stand-in did not start");
    qputenv("BRENNIK_RELAY_URL", relay.base.toString().toUtf8());
    StudioRig rig(home);
    {
        // The block ends the first start-up before its window is destroyed and before the second
        // start reads the same data folder.
        auto startup = rig.make();
        QWidget *window = rig.windows.back().get();
        // main() waits for the first-run choice, so its task is kept and awaited only after the
        // submit click. Awaiting it here would wait for a click that comes later.
        auto pass = startup->main();
        QTRY_VERIFY(startup->firstRun());
        DesktopFirstRun *wizard = startup->firstRun();
        wizard->findChild<QPushButton *>(QStringLiteral("firstRunContinue"))->click();
        auto *assistant = wizard->findChild<QRadioButton *>(QStringLiteral("firstRunAssistant"));
        QCOMPARE(assistant->text(), QStringLiteral("Настроить помощника на этом компьютере"));
        assistant->click();
        QVERIFY(!wizard->consoleChosen());
        shoot(window, QStringLiteral("1-first-run"));
        wizard->findChild<QPushButton *>(QStringLiteral("firstRunSubmit"))->click();
        zelvora::test::awaitTask(std::move(pass));
        // With the activation still open, nothing may connect by itself. The second start below
        // expects the opposite of both flags.
        QVERIFY(startup->activationPending());
        QVERIFY(!startup->autoconnectStarted());

        CoachApp *app = startup->coachApp();
        // The setup session and the home screen exclude each other: before the activation there is
        // a session and no home, after the restart a home and no session.
        QVERIFY(app && app->setupSession() && !app->home());
        DesktopSetupSession *session = app->setupSession();
        DesktopDeviceSetup *setup = session->wizard();
        QTRY_VERIFY(setup && setup->isVisible());
        QCOMPARE(labelText(setup, QStringLiteral("deviceSetupTitle")), QStringLiteral("1 из 3 · Аккаунт и устройство"));
        QTRY_COMPARE(labelText(setup, QStringLiteral("deviceSetupStatus")), QStringLiteral("Вход ещё не выполнен"));
        // Only the account step is reachable before the device is ready.
        QVERIFY(!shownChild<QPushButton>(setup, QStringLiteral("deviceSetupToPermissions")));
        shoot(window, QStringLiteral("2-device-setup"));

        // The account page opens above the wizard; the owner signs in there.
        shownChild<QPushButton>(setup, QStringLiteral("deviceSetupSignIn"))->click();
        QTRY_VERIFY(session->accountPage() && session->accountPage()->isVisible());
        // The wizard stays busy for as long as the account page is open above it, and is free
        // again once Back has closed the page.
        QVERIFY(setup->busy());
        NetworkLink &link = session->network();
        // The address from the environment reached the session's link, so the sign-in below goes
        // to the trial relay.
        QCOMPARE(link.base(), relay.base);
        // The account that the trial command printed, typed into the form.
        QWidget *page = session->accountPage();
        QTRY_VERIFY(shownChild<QWidget>(page, QStringLiteral("signInForm")));
        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("accountNameField")), relay.account);
        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("passwordField")), relay.password);
        shoot(window, QStringLiteral("2b-sign-in"));
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("signInSubmit")), Qt::LeftButton);
        // Signing in and the bridge are waited for separately, so a failure tells which of the two
        // did not come.
        QTRY_VERIFY_WITH_TIMEOUT(link.signedIn(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(link.bridgeReady(), 15000);
        session->accountPage()->findChild<QPushButton *>(QStringLiteral("setupAccountBack"))->click();
        // The page goes away after the click, not necessarily during it. From here on `page` must
        // not be used.
        QTRY_VERIFY(!session->accountPage());
        QTRY_VERIFY(!setup->busy());
        // In the rows of statusText this sentence stands for signed in, trusted and bridge ready
        // together, so it also shows that the device is trusted.
        QCOMPARE(labelText(setup, QStringLiteral("deviceSetupStatus")), QStringLiteral("Устройство подключено к вашей сети"));
        shoot(window, QStringLiteral("3-device-ready"));

        shownChild<QPushButton>(setup, QStringLiteral("deviceSetupToPermissions"))->click();
        QCOMPARE(setup->view(), DeviceSetupView::Permissions);
        QVERIFY(setup->permissions());
        QTRY_VERIFY(setup->permissions()->isVisible());
        QCOMPARE(labelText(setup, QStringLiteral("deviceSetupTitle")), QStringLiteral("2 из 3 · Разрешения компьютера"));
        shoot(window, QStringLiteral("4-permissions"));
        shownChild<QPushButton>(setup, QStringLiteral("deviceSetupToEngine"))->click();
        QCOMPARE(setup->view(), DeviceSetupView::Engine);
        QCOMPARE(labelText(setup, QStringLiteral("deviceSetupTitle")), QStringLiteral("3 из 3 · Ваш AI"));
        // The activation is destroyed once the home screen is open, while this test still looks at
        // it. The guarded pointer turns null then, which the checks below rely on.
        QPointer<DesktopActivation> activation = app->activation();
        QVERIFY(activation && activation->isVisible());
        // Never connected on its own while the activation is pending.
        QVERIFY(!startup->controller()->connected());
        shoot(window, QStringLiteral("5-activation"));
        activation->findChild<QPushButton *>(QStringLiteral("activationConnect"))->click();
        // The long limit leaves room for a real engine process to start and sign in.
        QTRY_VERIFY_WITH_TIMEOUT(startup->controller()->connected() && startup->controller()->authenticated(), 60000);
        QTRY_VERIFY(!activation->busy());
        shoot(window, QStringLiteral("6-activation-connected"));
        activation->findChild<QPushButton *>(QStringLiteral("activationOpen"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(app->home(), 30000);
        // An activation that is already gone counts as success. One that is still there must show
        // no error, and its text becomes the failure message.
        QVERIFY2(!activation || !activation->errorText(),
                 qPrintable(activation ? activation->errorText().value_or(QString()) : QString()));
        // The home screen took the session's link over.
        QCOMPARE(app->home()->network(), &link);
        QVERIFY(session->handedOver());
        QTRY_VERIFY(!activation);
        QVERIFY(app->home()->isVisible());
        shoot(window, QStringLiteral("7-home"));
        // The file is compared byte for byte, so the order of the fields, the missing spaces and
        // the missing line end are all part of what is expected.
        const QByteArray choice = zelvora::test::readFile(home.dataDir() + QStringLiteral("/desktop-startup.json"));
        QCOMPARE(choice, QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,)"
                                    R"("full_access":false,"native_bootstrap_required":false})"));
    }
    // The first start-up ended with the block above, so its window can go. The next make() then
    // adds the only window, the one that back() returns for the last picture.
    rig.windows.clear();

    auto second = rig.make();
    // No first-run choice stands in the way this time, so main() can be awaited directly.
    zelvora::test::awaitTask(second->main());
    QVERIFY(!second->activationPending());
    QVERIFY(second->autoconnectStarted());
    QVERIFY(second->coachApp()->home() && !second->coachApp()->setupSession());
    QTRY_VERIFY_WITH_TIMEOUT(second->controller()->connected() && second->controller()->authenticated(), 60000);
    shoot(rig.windows.back().get(), QStringLiteral("8-restart-home"));
}

// Step 1 says this computer is connected to the network; "Моя сеть", opened
// from the same step, counts it among the network's devices.
void DeviceSetupTest::connectedDeviceIsCountedInTheNetwork()
{
    zelvora::test::TempHome home;
    TrialRelay relay;
    QVERIFY2(relay.start(), "scripts/relay-stand-in did not start");
    qputenv("BRENNIK_RELAY_URL", relay.base.toString().toUtf8());
    StudioRig rig(home);
    auto startup = rig.make();
    QWidget *window = rig.windows.back().get();
    auto pass = startup->main();
    QTRY_VERIFY(startup->firstRun());
    DesktopFirstRun *wizard = startup->firstRun();
    wizard->findChild<QPushButton *>(QStringLiteral("firstRunContinue"))->click();
    wizard->findChild<QRadioButton *>(QStringLiteral("firstRunAssistant"))->click();
    wizard->findChild<QPushButton *>(QStringLiteral("firstRunSubmit"))->click();
    zelvora::test::awaitTask(std::move(pass));
    DesktopSetupSession *session = startup->coachApp()->setupSession();
    QVERIFY(session);
    DesktopDeviceSetup *setup = session->wizard();
    QTRY_VERIFY(setup && setup->isVisible());
    QTest::mouseClick(shownChild<QPushButton>(setup, QStringLiteral("deviceSetupSignIn")), Qt::LeftButton);
    // The page is tested first because shownChild searches below it and can't take a null root.
    QTRY_VERIFY(session->accountPage() && shownChild<QWidget>(session->accountPage(), QStringLiteral("signInForm")));
    QWidget *page = session->accountPage();
    QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("accountNameField")), relay.account);
    QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("passwordField")), relay.password);
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("signInSubmit")), Qt::LeftButton);
    NetworkLink &link = session->network();
    QTRY_VERIFY_WITH_TIMEOUT(link.signedIn() && link.bridgeReady(), 20000);
    session->accountPage()->findChild<QPushButton *>(QStringLiteral("setupAccountBack"))->click();
    QTRY_VERIFY(!session->accountPage() && !setup->busy());
    QCOMPARE(labelText(setup, QStringLiteral("deviceSetupStatus")), QStringLiteral("Устройство подключено к вашей сети"));

    // "Аккаунт и подключение устройства" opens "Моя сеть" over the step.
    QTest::mouseClick(shownChild<QPushButton>(setup, QStringLiteral("deviceSetupAccount")), Qt::LeftButton);
    QTRY_VERIFY(session->accountPage() && session->accountPage()->isVisible());
    // This is a new page; the one used for signing in was closed, and the old pointer must not be
    // followed.
    page = session->accountPage();
    QLabel *summary = nullptr;
    // The assignment inside the check repeats the search on each try and leaves the found label
    // for the next line. The inner parentheses mark it as intended.
    QTRY_VERIFY((summary = shownChild<QLabel>(page, QStringLiteral("networkSummary"))));
    // The one device counted here is this computer, the same one that the wizard has just called
    // connected.
    QTRY_COMPARE(summary->text(), QStringLiteral("Аккаунт: owner\n1 устройств"));
    // The device cards are the rows of the shown list of known devices.
    QStringList cards;
    // Lists that share the object name but are hidden on the page are passed over. The rows are
    // read from the model, so a card scrolled out of sight counts too.
    for (QAbstractItemView *list : page->findChildren<QAbstractItemView *>(QStringLiteral("knownDevices")))
        if (list->isVisibleTo(page))
            for (int row = 0; row < list->model()->rowCount(); ++row)
                cards << list->model()->index(row, 0).data().toString();
    // On failure the message shows the cards that were found, joined with a bar.
    QVERIFY2(cards.contains(QStringLiteral("Мой компьютер · это устройство")), qPrintable(cards.join(u'|')));
    shoot(window, QStringLiteral("device-setup-network-count"));
    session->accountPage()->findChild<QPushButton *>(QStringLiteral("setupAccountBack"))->click();
    QTRY_VERIFY(!session->accountPage());
}

void DeviceSetupTest::finishRefusedWhileTheDeviceIsNotReady()
{
    zelvora::test::LinkRig rig;
    zelvora::test::RelayStandIn relay;
    relay.setRoutes(zelvora::test::accountRoutes(false));
    qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
    // The counters show how far the session got: `activated` counts runs of the activation,
    // `homes` counts home screens built.
    int activated = 0;
    int homes = 0;
    DesktopSetupSession session(
        rig.controller,
        [&activated](NetworkLink *) -> QCoro::Task<> {
            ++activated;
            co_return;
        },
        [&homes](NetworkLink &) -> QWidget * {
            ++homes;
            return new QWidget;
        });
    session.show();
    DesktopDeviceSetup *setup = session.wizard();
    // Signed in, but the device still waits for the owner's approval.
    zelvora::test::awaitTask(session.network().adoptIdentity(zelvora::test::signInResult("token-0123456789abcdef", false)));
    QTRY_COMPARE(labelText(setup, QStringLiteral("deviceSetupStatus")), QStringLiteral("Устройство ожидает подтверждения"));
    // The step moves to 2, but the view stays on the account, as in the "engine, bridge dropped"
    // row.
    setup->setStep(2);
    QCOMPARE(setup->view(), DeviceSetupView::Account);
    QCOMPARE(zelvora::test::failureOf(setup->finishEngineStep()), DesktopDeviceSetup::kDeviceCheck);
    // The wizard refused before the activation callback was reached.
    QCOMPARE(activated, 0);
    // The activation went through but the device is not ready: the session stays.
    QCOMPARE(zelvora::test::failureOf(session.finish()), DesktopDeviceSetup::kDeviceCheck);
    // Session and wizard refuse at different points. The session ran the activation once and then
    // failed on the device check, before it built a home screen, so these counts are 1 and 0.
    QCOMPARE(activated, 1);
    QCOMPARE(homes, 0);
    QVERIFY(!session.handedOver() && session.wizard());
}

void DeviceSetupTest::sessionWithoutHandOverDisposesItsLink()
{
    zelvora::test::LinkRig rig;
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9/");
    // Turns null when the link is destroyed, which makes its end visible outside the block.
    QPointer<NetworkLink> link;
    {
        // Neither callback matters here: the session is never finished, so it still owns its link
        // when the block ends and has to destroy it.
        DesktopSetupSession session(
            rig.controller, [](NetworkLink *) -> QCoro::Task<> { co_return; },
            [](NetworkLink &) -> QWidget * { return nullptr; });
        link = &session.network();
        QVERIFY(link);
    }
    QVERIFY(!link);
}

void DeviceSetupTest::resourceMessages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("code after a prefix")
        << QStringLiteral("отказ: voice_messages_not_granted")
        << QStringLiteral("На этом компьютере выключен приём голоса. Включите его в разделе «Файлы → Доступ к этому "
                          "компьютеру».");
    // The text names root_changed first, yet the message is the one for peer_not_enrolled: the
    // order of the table decides, not the order in the text.
    QTest::newRow("first code of the table wins")
        << QStringLiteral("root_changed peer_not_enrolled")
        << QStringLiteral("Устройства ещё не связаны защищённым кодом. Выполните первую привязку на принимающем "
                          "компьютере.");
    // A text without a known code comes back unchanged.
    QTest::newRow("no code") << QStringLiteral("Папка не найдена") << QStringLiteral("Папка не найдена");
}

void DeviceSetupTest::resourceMessages()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    QCOMPARE(resourceMessage(std::make_exception_ptr(FormatError(text, text))), message);
}

void DeviceSetupTest::engineStepSaysWhatApplies_data()
{
    QTest::addColumn<bool>("apiKey");
    QTest::newRow("browser sign-in, no browser opens") << false;
    QTest::newRow("engine signed in with an API key") << true;
}

// Step 3 of the device setup reached through its own buttons, on a computer
// where no browser opens: the sentence that names the sign-in address
// stands above it and the whole address is in sight; and an engine signed
// in with an API key is not sent to a password page.
void DeviceSetupTest::engineStepSaysWhatApplies()
{
    QFETCH(bool, apiKey);
    zelvora::test::TempHome home;
    zelvora::test::HostCalls host;
    // Each attempt to open a browser fails, which brings up the address on the page. The host also
    // records the calls, and they are counted below.
    host.failures.insert(QStringLiteral("openUrl"), QStringLiteral("open_failed"));
    zelvora::test::RelayStandIn relay;
    Json state = zelvora::test::ownerAccountState();
    state["bridge_ready"] = true;
    relay.setState(state);
    relay.setRoutes(zelvora::test::rememberedRoutes());
    qputenv("BRENNIK_RELAY_URL", relay.base().toString().toUtf8());
    // A long address with many parameters, so that a field too narrow or too low for it shows up
    // in the size checks at the end.
    const std::string authUrl = "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
                                "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile%20email"
                                "%20offline_access&code_challenge=Kx3v9Q2mZl8hJ0pYtR4sWc7aNfB1uE6dGiHoLkMqPzS"
                                "&code_challenge_method=S256&state=q8Zr2VxY5nT0bWcL";
    Json answers = road::signedInAnswers();
    // The two rows differ in this reply: an account of type apiKey, or no account at all. Both say
    // that OpenAI sign-in is required, so only the account tells the page which case it has.
    answers["account/read"] = apiKey ? Json::array({{{"result", {{"account", {{"type", "apiKey"}}}, {"requiresOpenaiAuth", true}}}}})
                                     : Json::array({{{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}}});
    answers["account/logout"] = Json::array({{{"result", Json::object()}}});
    answers["account/login/start"] = Json::array({{{"result", {{"loginId", "login-1"}, {"authUrl", authUrl}}}}});
    const QString scenario = home.file(QStringLiteral("scenario.json"));
    zelvora::test::writeFile(scenario, QByteArray::fromStdString(Json{{"answers", answers}}.dump()));
    qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
    // The scripted engine takes the real one's place. The scenario and this path are set before
    // rig.make() copies the environment.
    qputenv("BRENNIK_CODEX_BIN", zelvora::test::peerPath(QStringLiteral("fake_engine")).toUtf8());
    // cleanup() does not reset this variable. The guard does, also when a check returns early or
    // the API key row ends before the others.
    const auto restore = qScopeGuard([] { qunsetenv("FAKE_ENGINE_SCENARIO"); });

    StudioRig rig(home);
    auto startup = rig.make();
    QWidget *window = rig.windows.back().get();
    auto pass = startup->main();
    QTRY_VERIFY(startup->firstRun());
    DesktopFirstRun *wizard = startup->firstRun();
    wizard->findChild<QPushButton *>(QStringLiteral("firstRunContinue"))->click();
    wizard->findChild<QRadioButton *>(QStringLiteral("firstRunAssistant"))->click();
    wizard->findChild<QPushButton *>(QStringLiteral("firstRunSubmit"))->click();
    zelvora::test::awaitTask(std::move(pass));
    CoachApp *app = startup->coachApp();
    QVERIFY(app && app->setupSession());
    DesktopSetupSession *session = app->setupSession();
    DesktopDeviceSetup *setup = session->wizard();
    QTRY_VERIFY(setup && setup->isVisible());

    // Step 1: the owner signs in on the account page above the wizard.
    QTRY_VERIFY(shownChild<QPushButton>(setup, QStringLiteral("deviceSetupSignIn")));
    shownChild<QPushButton>(setup, QStringLiteral("deviceSetupSignIn"))->click();
    QTRY_VERIFY(session->accountPage() && session->accountPage()->isVisible());
    QWidget *page = session->accountPage();
    QTRY_VERIFY(shownChild<QWidget>(page, QStringLiteral("signInForm")));
    QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("accountNameField")), QStringLiteral("owner"));
    QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("passwordField")), QStringLiteral("secret"));
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("signInSubmit")), Qt::LeftButton);
    NetworkLink &link = session->network();
    QTRY_VERIFY_WITH_TIMEOUT(link.signedIn() && link.trusted() && link.bridgeReady(), 20000);
    session->accountPage()->findChild<QPushButton *>(QStringLiteral("setupAccountBack"))->click();
    QTRY_VERIFY(!session->accountPage());

    // Steps 2 and 3.
    QTRY_VERIFY(shownChild<QPushButton>(setup, QStringLiteral("deviceSetupToPermissions")));
    shownChild<QPushButton>(setup, QStringLiteral("deviceSetupToPermissions"))->click();
    QTRY_VERIFY(shownChild<QPushButton>(setup, QStringLiteral("deviceSetupToEngine")));
    shownChild<QPushButton>(setup, QStringLiteral("deviceSetupToEngine"))->click();
    QPointer<DesktopActivation> activation = app->activation();
    QVERIFY(activation);
    QTRY_VERIFY(activation->isVisible());
    // Both rows begin with the text about the browser sign-in; the API key text is expected only
    // after the engine has connected and reported its account.
    QCOMPARE(labelText(activation, QStringLiteral("activationAbout")), DesktopActivation::kAboutBrowserSignIn);
    // The link's bridge may have started the same connection first.
    BrennikController *controller = startup->controller();
    QTRY_VERIFY(controller->connected() || controller->connecting()
                || shownChild<QPushButton>(activation, QStringLiteral("activationConnect")));
    // The button is pressed only if it is shown and enabled. Otherwise a connection is already
    // under way, and the wait below covers both cases.
    if (auto *connect = shownChild<QPushButton>(activation, QStringLiteral("activationConnect")); connect && connect->isEnabled())
        connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(controller->connected() && !activation->busy(), 15000);

    if (apiKey) {
        // An API key needs no sign-in step: the engine counts as authenticated, the text changes
        // to the one for keys, and the way on is offered at once. The rest of the test concerns
        // the browser sign-in, so this row stops here.
        QTRY_VERIFY(startup->controller()->authenticated());
        QTRY_COMPARE(labelText(activation, QStringLiteral("activationAbout")), DesktopActivation::kAboutApiKey);
        QVERIFY(!labelText(activation, QStringLiteral("activationAbout")).contains(QStringLiteral("Пароль")));
        QVERIFY(shownChild<QPushButton>(activation, QStringLiteral("activationOpen")));
        shoot(window, QStringLiteral("setup-engine-api-key"));
        return;
    }

    QTRY_VERIFY(shownChild<QPushButton>(activation, QStringLiteral("activationSignIn")));
    shownChild<QPushButton>(activation, QStringLiteral("activationSignIn"))->click();
    // Waiting for the address as well as for the idle state makes sure that the failed attempt to
    // open the browser has been dealt with.
    QTRY_VERIFY(!activation->busy() && activation->unopenedLoginAddress());
    // Exactly one host call was made, so the page did not try the browser a second time.
    QCOMPARE(host.methods, QStringList{QStringLiteral("openUrl")});
    const QString address = startup->controller()->browserLoginUrl().value_or(QString());
    QCOMPARE(*activation->unopenedLoginAddress(), address);
    // The red sentence, wherever it is drawn, and the address it names.
    QLabel *sentence = nullptr;
    // Searched by its text, so the check does not depend on the label's object name or its place
    // in the layout.
    for (QLabel *label : activation->findChildren<QLabel *>())
        if (label->isVisible() && label->text() == DesktopActivation::kBrowserUnavailable)
            sentence = label;
    QWidget *shownAddress = shownChild<QWidget>(activation, QStringLiteral("activationLoginAddress"));
    QVERIFY(sentence && shownAddress);
    // The positions below mean something only once the layout has given the address a width.
    QTRY_VERIFY(shownAddress->width() > 0);
    // Both rectangles are mapped to the window, since the widgets may have different parents.
    // bottom() is the last row inside a rectangle: a sentence at 100 with height 20 ends at 119,
    // so an address that starts at 120 passes and one at 119 overlaps.
    const QRect said(sentence->mapTo(window, QPoint(0, 0)), sentence->size());
    const QRect where(shownAddress->mapTo(window, QPoint(0, 0)), shownAddress->size());
    QVERIFY2(said.bottom() < where.top(), "the address stands below the sentence that names it");
    // Whole: all its text inside the widget's own area, none cut at the edge.
    if (auto *edit = qobject_cast<QTextEdit *>(shownAddress)) {
        QCOMPARE(edit->toPlainText(), address);
        // The laid-out text has to fit the viewport without scrolling. The document's size is
        // fractional and the viewport's is in whole pixels, hence the allowance of one pixel.
        QTRY_VERIFY(edit->document()->size().height() <= edit->viewport()->height() + 1);
        QVERIFY(edit->document()->size().width() <= edit->viewport()->width() + 1);
        QVERIFY(edit->document()->lineCount() >= 1);
    } else {
        // A label is measured as one line: the full width of the address has to fit its contents
        // area.
        auto *label = qobject_cast<QLabel *>(shownAddress);
        QVERIFY(label);
        QCOMPARE(label->text(), address);
        QVERIFY2(label->fontMetrics().horizontalAdvance(address) <= label->contentsRect().width(),
                 "the address is cut at the right edge of its column");
    }
    // Inside the column the window shows.
    QVERIFY(where.right() <= window->width());
    // The failures' line at the foot stays empty: this is no failure.
    QVERIFY(!activation->errorText());
    shoot(window, QStringLiteral("setup-engine-no-browser"));
}

ZELVORA_TEST(DeviceSetupTest)
#include "device_setup_test.moc"
