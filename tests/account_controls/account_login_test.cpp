/*
 * Checks how the account card starts a sign-in, either through a browser on this machine or with a
 * device code for a remote host. Platform scripts the desktop channels and records what reaches
 * them, road::Road supplies a local controller with scripted engine answers, and CodeConsole a
 * relay whose one host is waiting on a code. The messenger is set through a static call and so is
 * shared by the whole process; Platform installs it and takes it away again. The card is built
 * last in each test, so it is destroyed before the objects it works on.
 */
#include "../coach_app/coach_helpers.h"
#include "../network/link_rig.h"
// Both rigs bring their own JSON_COMPARE; this file uses neither.
#undef JSON_COMPARE
#include "../workspace/road_support.h"

#include "account_controls.h"
#include "account_rig.h"
#include "desktop_host/channels.h"
#include "desktop_platform.h"
#include "network.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

using namespace quillon;
using namespace zelvora::test;
using account_rig::button;
using account_rig::yes;

namespace {

// Expected word for word when openLogin() on a local controller gets no answer from the platform.
const QString kLocalFailure =
    QStringLiteral("Не удалось открыть браузер. Проверьте браузер по умолчанию и повторите открытие входа.");
// The remote counterpart: the user can still finish by hand, by typing the shown code on the named
// page.
const QString kRemoteFailure =
    QStringLiteral("Откройте auth.openai.com/codex/device в приватной вкладке браузера и введите показанный код.");
// Expected when the channel answers "regular", that is, when the call went through but without a
// separate session.
const QString kRegular = QStringLiteral(
    "Браузер не поддерживает отдельный сеанс. На странице OpenAI проверьте аккаунт и при необходимости выберите другой.");

// The platform's two channels as a test scripts them; without an answer
// for the sign-in channel it has no handler, as in the desktop host.
struct Platform {
    // DesktopPlatform holds this member's address and the handlers capture this, so a Platform
    // must stay where it was built and not be copied or moved.
    desktop_host::Messenger messenger;
    QStringList opened;
    QStringList browserCalls;
    explicit Platform(std::optional<QString> deviceLoginAnswer = std::nullopt)
    {
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"),
                                   [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       // A call whose argument is not text is recorded as an empty
                                       // string, so it still counts as an attempt to open
                                       // something.
                                       opened << (call.arguments.isText() ? call.arguments.text() : QString());
                                       reply.success();
                                   });
        if (deviceLoginAnswer) {
            // Copied into the lambda by value, since the constructor's parameter is gone by the
            // time the handler runs.
            const QString answer = *deviceLoginAnswer;
            messenger.setMethodHandler(AccountControls::kBrowserChannel,
                                       [this, answer](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                           browserCalls << call.method;
                                           reply.success(desktop_host::ChannelValue(answer));
                                       });
        }
        DesktopPlatform::useMessenger(&messenger);
    }
    // The destructor's body runs before the members are destroyed, so the pointer is cleared while
    // the messenger still exists.
    ~Platform() { DesktopPlatform::useMessenger(nullptr); }
};

// isVisibleTo() asks about the path up to root, so it also works on a card that is not on screen.
// A name that is not found gives false, just like a hidden widget, so a negative check depends on
// the name being spelled right.
bool visibleIn(QWidget *root, const char *name)
{
    QWidget *widget = root->findChild<QWidget *>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(root);
}

// A signed-out host with a login under way. expiresAt is in seconds, while the rig's clock counts
// milliseconds.
Json codeView(qint64 expiresAt)
{
    Json account = Json::object();
    account["signed_in"] = false;
    account["login_pending"] = true;
    account["user_code"] = "ABCD-1234";
    account["expires_at"] = expiresAt;
    Json view = Json::object();
    view["account_controls"] = true;
    view["online"] = true;
    view["busy"] = false;
    view["account_reset_protocol"] = 1;
    view["account"] = account;
    return view;
}

// A console signed in and trusted with one online host showing a device code.
struct CodeConsole {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;

    CodeConsole()
    {
        // Whole seconds, rounded down. The code then expires 600 seconds later by the rig's clock,
        // which lets a test outlast it without waiting.
        const qint64 now = rig.clock.wallMillis() / 1000;
        Json routes = Json::array();
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200,
                               Json::array({Json{{"id", "host-1"},
                                                 {"name", "host-1"},
                                                 {"kind", "host"},
                                                 {"trusted", true},
                                                 {"online", true}}})));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/hosts/host-1/view"), 200, codeView(now + 600)));
        for (const Json &r : accountRoutes())
            routes.push_back(r);
        relay.setRoutes(routes);
        link = rig.link(relay.base(), true);
        awaitTask(link->adoptIdentity(signInResult()));
        awaitTask(link->refresh());
    }
};

} // namespace

class AccountLoginTest : public QObject {
    Q_OBJECT
private slots:
    void localBrowserSignIn();
    void localCardWaitsForTheEngine();
    void openLoginFailures_data();
    void openLoginFailures();
    void deviceLoginAnswers_data();
    void deviceLoginAnswers();
    void deviceCodeBlock();
};

void AccountLoginTest::localBrowserSignIn()
{
    Platform platform;
    road::Road road;
    const std::string authUrl =
        "https://auth.openai.com/oauth/authorize?client_id=app&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback";
    Json answers = road::signedInAnswers();
    // A null account makes the engine signed out, while the answers not replaced here stay those
    // of a signed-in one.
    answers["account/read"] = Json::array({{{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}}});
    answers["account/logout"] = Json::array({{{"result", Json::object()}}});
    answers["account/login/start"] = Json::array({{{"result", {{"loginId", "login-1"}, {"authUrl", authUrl}}}}});
    // The scenario is set before connecting, so the engine's first account read already gets the
    // signed-out answer.
    road.scenario(Json{{"answers", answers}});
    road.connect();
    AccountControls card(*road.controller, yes());
    card.resize(640, 720);
    card.show();
    QVERIFY(!visibleIn(&card, "accountBrowserLogin"));
    QVERIFY(!visibleIn(&card, "accountCancel"));

    awaitTask(road.controller->login());
    // The controller has the address as soon as login() is done; the card draws it later, so the
    // next check polls.
    QVERIFY(road.controller->browserLoginUrl().has_value());
    QTRY_VERIFY(visibleIn(&card, "accountBrowserLogin"));
    QVERIFY(!visibleIn(&card, "accountCodeBlock"));
    // A login id alone keeps the cancel button.
    QVERIFY(visibleIn(&card, "accountCancel"));
    QPushButton *open = button(&card, "accountOpenBrowser");
    QCOMPARE(open->text(), QStringLiteral("Открыть вход в браузере"));
    QVERIFY(open->isEnabled());
    coachtest::shot(&card, QStringLiteral("account-browser-sign-in"));
    open->click();
    // The list must hold exactly one entry, so one click opens one page. The address is compared
    // whole, with its percent-encoded part untouched.
    QTRY_COMPARE(platform.opened, QStringList{QString::fromStdString(authUrl)});
    QVERIFY(platform.browserCalls.isEmpty());
}

// Before the engine is connected the card waits with the host's not-ready
// line; its first check is no failure.
void AccountLoginTest::localCardWaitsForTheEngine()
{
    Platform platform;
    road::Road road;
    AccountControls card(*road.controller, yes());
    card.resize(640, 720);
    card.show();
    // Road has not been connected yet, which is what puts the not-ready line up.
    QTRY_VERIFY(visibleIn(&card, "accountHostNotReady"));
    button(&card, "accountCheck")->click();
    // An absence cannot be polled for, so the event loop gets ten turns of 5 ms, about 50 ms in
    // all, for a late error to appear.
    for (int i = 0; i < 10; ++i)
        QTest::qWait(5);
    QVERIFY(!visibleIn(&card, "accountError"));
    QVERIFY(visibleIn(&card, "accountHostNotReady"));
    coachtest::shot(&card, QStringLiteral("account-waiting-for-engine"));

    // Connected, the check reads the account.
    road.scenario(Json{{"answers", road::signedInAnswers()}});
    road.connect();
    // The same button that changed nothing before now clears the not-ready line, without a new
    // card.
    button(&card, "accountCheck")->click();
    QTRY_VERIFY(!visibleIn(&card, "accountHostNotReady"));
    QVERIFY(!visibleIn(&card, "accountError"));
}

void AccountLoginTest::openLoginFailures_data()
{
    QTest::addColumn<bool>("remote");
    QTest::addColumn<bool>("withPlatform");
    QTest::addColumn<QString>("error");
    // Having no messenger and having one without a sign-in handler must end in the same text; only
    // local or remote decides which.
    QTest::newRow("local, no platform") << false << false << kLocalFailure;
    QTest::newRow("local, no handler") << false << true << kLocalFailure;
    QTest::newRow("remote, no platform") << true << false << kRemoteFailure;
    QTest::newRow("remote, no handler") << true << true << kRemoteFailure;
}

void AccountLoginTest::openLoginFailures()
{
    QFETCH(bool, remote);
    QFETCH(bool, withPlatform);
    QFETCH(QString, error);
    // Held by pointer so that it can be left out, and declared out here so that it outlives the
    // console and card in either branch.
    std::unique_ptr<Platform> platform = withPlatform ? std::make_unique<Platform>() : nullptr;
    if (remote) {
        CodeConsole console;
        AccountControls card(*console.link, yes());
        // openLogin() is called directly on a card that was never shown, so the result does not
        // hang on a button being visible or enabled.
        awaitTask(card.openLogin());
        QCOMPARE(card.errorText().value_or(QString()), error);
    } else {
        road::Road road;
        AccountControls card(*road.controller, yes());
        awaitTask(card.openLogin());
        QCOMPARE(card.errorText().value_or(QString()), error);
    }
    // A failed device login must not fall back on the general opening channel.
    if (platform)
        QVERIFY(platform->opened.isEmpty());
}

void AccountLoginTest::deviceLoginAnswers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("error");
    QTest::newRow("regular") << "regular" << kRegular;
    // The empty text is a marker read by the test body, not an error the card is expected to show.
    QTest::newRow("separate session") << "private" << "";
}

void AccountLoginTest::deviceLoginAnswers()
{
    QFETCH(QString, answer);
    QFETCH(QString, error);
    Platform platform(answer);
    road::Road road;
    AccountControls card(*road.controller, yes());
    awaitTask(card.openLogin());
    // Exactly one call, by method name, on the sign-in channel; the general opening channel stays
    // unused.
    QCOMPARE(platform.browserCalls, QStringList{QStringLiteral("openDeviceLogin")});
    QVERIFY(platform.opened.isEmpty());
    // With no expected text the test asks only that the notice about a regular session is missing;
    // any other error text is let through.
    if (error.isEmpty())
        QVERIFY(card.errorText() != kRegular);
    else
        QCOMPARE(card.errorText().value_or(QString()), error);
}

void AccountLoginTest::deviceCodeBlock()
{
    // Built without a sign-in answer, so the click on the login button further down has to end in
    // the remote failure text.
    Platform platform;
    CodeConsole console;
    AccountControls card(*console.link, yes());
    card.resize(640, 900);
    card.show();
    // The label is dereferenced on each poll, so it must exist from the start; only its text comes
    // later, with the host's view.
    QTRY_COMPARE(card.findChild<QLabel *>(QStringLiteral("accountDeviceCode"))->text(), QStringLiteral("ABCD-1234"));
    QVERIFY(visibleIn(&card, "accountCodeBlock"));
    auto *code = card.findChild<QLabel *>(QStringLiteral("accountDeviceCode"));
    QVERIFY(code->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Larger than the card's own font. This compares point sizes, and pointSizeF() is -1 for a
    // font sized in pixels.
    QVERIFY(code->font().pointSizeF() > card.font().pointSizeF());
    QCOMPARE(button(&card, "accountOpenDeviceLogin")->text(), QStringLiteral("Открыть вход OpenAI"));
    QVERIFY(button(&card, "accountOpenDeviceLogin")->isEnabled());
    QVERIFY(visibleIn(&card, "accountCancel"));
    // A console signs in by code, never in its own browser.
    QVERIFY(!visibleIn(&card, "accountBrowserLogin"));
    coachtest::shot(&card, QStringLiteral("account-device-code"));

    // Emptied first, so that the code can only have come from the click. It is read back at once,
    // so copying must finish within click().
    QGuiApplication::clipboard()->clear();
    button(&card, "accountCopyCode")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("ABCD-1234"));

    // On the console the separate browser session is never there.
    button(&card, "accountOpenDeviceLogin")->click();
    // Polled because the click only starts the attempt, and its error is set later.
    QTRY_COMPARE(card.errorText().value_or(QString()), kRemoteFailure);
    QVERIFY(platform.opened.isEmpty());

    // Once the code is void its block goes.
    console.rig.clock.setWallMillis(console.rig.clock.wallMillis() + 601'000);
    // The code had 600 seconds and the clock has moved on by 601, so it is at least one second
    // past its end. No new view comes from the relay; the redraw itself has to compare the expiry
    // with the clock.
    card.redraw();
    QVERIFY(!visibleIn(&card, "accountCodeBlock"));
}

ZELVORA_TEST(AccountLoginTest)
#include "account_login_test.moc"
