#include "../network/link_rig.h"

#include "identity_login.h"
#include "identity_login_card.h"
#include "network.h"

#include <QLabel>
#include <QPushButton>

using namespace quillon;
using namespace zelvora::test;

namespace {

// Filters the relay's log by method and path and returns the parsed bodies in log order. Callers
// compare parsed JSON, so spacing and key order in the sent text do not matter. An entry without a
// body counts as an empty object.
std::vector<Json> passwordRequests(RelayStandIn &relay)
{
    std::vector<Json> bodies;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/auth/password")
            bodies.push_back(Json::parse(entry.value("body", "{}")));
    }
    return bodies;
}

// Looks the child up by object name, at any depth. Qt reports a child as visible only while its
// ancestors are shown too, so the card itself must be shown first. A name that finds nothing also
// gives false, so a negated check passes for an absent widget as well as a hidden one.
bool shown(QWidget *card, const char *name)
{
    auto *widget = card->findChild<QWidget *>(QString::fromLatin1(name));
    return widget && widget->isVisible();
}

// A signed-in link on the stand-in, with its sign-in methods and the
// password route answering `reply`.
struct SignedIn {
    // Members are destroyed in reverse order, so the link goes before the relay it talks to and
    // the rig that made it.
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;

    // The routes are in place before the link is made, so requests made while signing in already
    // find their answers. adoptIdentity is awaited, which means the link is signed in by the time
    // the constructor returns. The account reply says Google is linked whatever the methods reply
    // offers; signedInShowsAccountMethods relies on the two differing.
    explicit SignedIn(const Json &passwordReply, const Json &methods = Json{{"google", true}, {"passkey", true}})
    {
        Json routes = accountRoutes();
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/auth/methods"), 200, methods));
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/auth/account"), 200,
                               Json{{"google_linked", true}}));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auth/password"), 200, passwordReply));
        relay.setRoutes(routes);
        link = rig.link(relay.base());
        awaitTask(link->adoptIdentity(signInResult()));
    }
};

} // namespace

// Qt Test runs a slot ending in _data first and then calls the slot of the same name once for each
// row it added.
class IdentityCardTest : public QObject {
    Q_OBJECT
private slots:
    void passwordRule_data();
    void passwordRule();
    void refusedPasswordSendsNothing_data();
    void refusedPasswordSendsNothing();
    void passwordWithStepUp();
    void passwordWithCurrentPassword();
    void unconfirmedChangeShowsTheGenericError();
    void signedOutWithoutMethods();
    void signedInShowsAccountMethods();
};

void IdentityCardTest::passwordRule_data()
{
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("repeated");
    QTest::addColumn<bool>("accepted");
    // These rows fix the boundary: nine equal characters are refused, ten are accepted, and ten
    // that differ only in the last one are refused.
    QTest::newRow("9 characters") << QStringLiteral("123456789") << QStringLiteral("123456789") << false;
    QTest::newRow("10 characters") << QStringLiteral("1234567890") << QStringLiteral("1234567890") << true;
    QTest::newRow("different") << QStringLiteral("1234567890") << QStringLiteral("1234567891") << false;
    // UTF-16 units: ten Cyrillic letters are ten.
    QTest::newRow("cyrillic") << QStringLiteral("пароль1234") << QStringLiteral("пароль1234") << true;
}

void IdentityCardTest::passwordRule()
{
    QFETCH(QString, fresh);
    QFETCH(QString, repeated);
    QFETCH(bool, accepted);
    // The current password is three characters long in each row, so the accepted rows also show
    // that the ten-character minimum applies to the new password alone.
    QCOMPARE(passwordChangeAcceptable(PasswordChangeAnswer{QStringLiteral("old"), fresh, repeated}), accepted);
}

void IdentityCardTest::refusedPasswordSendsNothing_data()
{
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("repeated");
    QTest::newRow("9 characters") << QStringLiteral("123456789") << QStringLiteral("123456789");
    QTest::newRow("different") << QStringLiteral("1234567890") << QStringLiteral("0987654321");
}

void IdentityCardTest::refusedPasswordSendsNothing()
{
    QFETCH(QString, fresh);
    QFETCH(QString, repeated);
    // The relay would confirm a change, so a refusal here can come only from the card's own check
    // of the answer.
    SignedIn signedIn(Json{{"changed", true}});
    IdentityLoginCard card(*signedIn.link, {}, {},
                           [fresh, repeated](bool) -> QCoro::Task<std::optional<PasswordChangeAnswer>> {
                               co_return PasswordChangeAnswer{QStringLiteral("old-password"), fresh, repeated};
                           });
    card.show();
    awaitTask(card.passwordChange());
    QVERIFY(card.errorText());
    QCOMPARE(*card.errorText(), QStringLiteral("Пароли должны совпадать и содержать не менее 10 символов."));
    QVERIFY(shown(&card, "identityError"));
    // The error text alone would not prove that the request was held back; the relay's log does.
    QVERIFY(passwordRequests(signedIn.relay).empty());
}

void IdentityCardTest::passwordWithStepUp()
{
    SignedIn signedIn(Json{{"changed", true}});
    // The rig's clock counts milliseconds and the grant's expiry is given in seconds, hence the
    // division. The expiry is taken from the rig's clock, not the system's, so the five seconds
    // left do not depend on how fast the test runs.
    const double now = signedIn.rig.clock.wallMillis() / 1000.0;
    signedIn.link->setStepUp(QStringLiteral("step-up-grant"), now + 5);
    // Optional, so that a callback that was never called differs from one called with false.
    std::optional<bool> askedCurrent;
    IdentityLoginCard card(*signedIn.link, {}, {},
                           [&askedCurrent](bool withCurrent) -> QCoro::Task<std::optional<PasswordChangeAnswer>> {
                               askedCurrent = withCurrent;
                               co_return PasswordChangeAnswer{QString(), QStringLiteral("новый-пароль"),
                                                              QStringLiteral("новый-пароль")};
                           });
    card.show();
    awaitTask(card.passwordChange());
    // With a live grant the card must not ask for the current password, and the body below must
    // carry step_up in place of current_password.
    QCOMPARE(askedCurrent, std::optional<bool>(false));
    const std::vector<Json> bodies = passwordRequests(signedIn.relay);
    QCOMPARE(bodies.size(), std::size_t(1));
    JSON_COMPARE(bodies[0], (Json{{"new_password", "новый-пароль"}, {"step_up", "step-up-grant"}}));
    QVERIFY(!card.errorText());
    QCOMPARE(card.controller().status(), std::optional<QString>(IdentityLoginCard::kPasswordChanged));
    // The controller's status is set once passwordChange() ends, but the label gets time to follow
    // through the event loop, so this check retries.
    QTRY_VERIFY(shown(&card, "identityStatus"));
}

void IdentityCardTest::passwordWithCurrentPassword()
{
    SignedIn signedIn(Json{{"changed", true}});
    // A grant that has run out counts as none.
    const double now = signedIn.rig.clock.wallMillis() / 1000.0;
    // One second in the past on the rig's clock. The callback must now be asked for the current
    // password, and the comparison of the whole body below proves that the stale grant is not sent
    // along.
    signedIn.link->setStepUp(QStringLiteral("step-up-grant"), now - 1);
    std::optional<bool> askedCurrent;
    IdentityLoginCard card(*signedIn.link, {}, {},
                           [&askedCurrent](bool withCurrent) -> QCoro::Task<std::optional<PasswordChangeAnswer>> {
                               askedCurrent = withCurrent;
                               co_return PasswordChangeAnswer{QStringLiteral("old-password"),
                                                              QStringLiteral("1234567890"),
                                                              QStringLiteral("1234567890")};
                           });
    card.show();
    awaitTask(card.passwordChange());
    QCOMPARE(askedCurrent, std::optional<bool>(true));
    const std::vector<Json> bodies = passwordRequests(signedIn.relay);
    QCOMPARE(bodies.size(), std::size_t(1));
    JSON_COMPARE(bodies[0], (Json{{"new_password", "1234567890"}, {"current_password", "old-password"}}));
}

void IdentityCardTest::unconfirmedChangeShowsTheGenericError()
{
    // The HTTP status is still 200; only the changed flag is false. The card must judge success by
    // the reply's content.
    SignedIn signedIn(Json{{"changed", false}});
    IdentityLoginCard card(*signedIn.link, {}, {}, [](bool) -> QCoro::Task<std::optional<PasswordChangeAnswer>> {
        co_return PasswordChangeAnswer{QStringLiteral("old-password"), QStringLiteral("1234567890"),
                                       QStringLiteral("1234567890")};
    });
    card.show();
    awaitTask(card.passwordChange());
    // One request shows that the answer passed the local check and that the error comes from the
    // reply.
    QCOMPARE(passwordRequests(signedIn.relay).size(), std::size_t(1));
    QCOMPARE(card.errorText(), std::optional<QString>(IdentityLoginCard::kFlowFailed));
    QVERIFY(card.controller().status() != std::optional<QString>(IdentityLoginCard::kPasswordChanged));
}

void IdentityCardTest::signedOutWithoutMethods()
{
    LinkRig rig;
    RelayStandIn relay;
    // An empty methods object stands for a relay that offers neither Google nor passkeys.
    relay.setRoutes(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/auth/methods"), 200, Json::object())}));
    auto link = rig.link(relay.base());
    IdentityLoginCard card(*link);
    card.show();
    // Waits until the card has finished reading the methods; the checks after it would otherwise
    // describe a card still loading.
    QTRY_VERIFY(!card.controller().busy());
    QCOMPARE(card.findChild<QLabel *>(QStringLiteral("identityTitle"))->text(), QStringLiteral("Быстрый вход"));
    QVERIFY(!shown(&card, "identityGoogle") && !shown(&card, "identityPasskey"));
    QVERIFY(!shown(&card, "identityGoogleHint"));
    QVERIFY(!shown(&card, "identityPasswordChange"));
    // Nothing was started: nothing to check or cancel, so once the methods
    // are read the card shows nothing.
    QTRY_VERIFY(!card.isVisible());
    // With the card hidden, isVisible() is false for every child. isVisibleTo(&card) asks whether
    // the button would appear if the card were shown, so it still tells whether the button itself
    // is hidden.
    QVERIFY(!card.findChild<QWidget *>(QStringLiteral("identityResume"))->isVisibleTo(&card));
    QVERIFY(!card.findChild<QWidget *>(QStringLiteral("identityCancel"))->isVisibleTo(&card));
}

void IdentityCardTest::signedInShowsAccountMethods()
{
    // The methods reply turns Google sign-in off while the account reply says Google is linked.
    // The account line must therefore report the link, while the Google button gives way to its
    // hint.
    SignedIn signedIn(Json{{"changed", true}}, Json{{"google", false}, {"passkey", true}});
    IdentityLoginCard card(*signedIn.link);
    card.resize(600, 600);
    card.show();
    QTRY_VERIFY(shown(&card, "identityAccountMethods"));
    QCOMPARE(card.findChild<QLabel *>(QStringLiteral("identityTitle"))->text(),
             QStringLiteral("Способы входа в PELLICOR"));
    // No passkey count in the reply: 0.
    QCOMPARE(card.findChild<QLabel *>(QStringLiteral("identityAccountMethods"))->text(),
             QStringLiteral("Google: привязан · Ключей доступа: 0"));
    QVERIFY(shown(&card, "identityGoogleHint"));
    QVERIFY(!shown(&card, "identityGoogle") && shown(&card, "identityPasskey"));
    QCOMPARE(card.findChild<QPushButton *>(QStringLiteral("identityPasskey"))->text(),
             QStringLiteral("Добавить ключ доступа"));
    QVERIFY(shown(&card, "identityPasswordChange") && shown(&card, "identityConfirmPasskey"));
    // The picture is for viewing only: neither call's result is checked, so failing to write it
    // does not fail the test.
    QDir().mkpath(QStringLiteral("/tmp/cards_shots"));
    card.grab().save(QStringLiteral("/tmp/cards_shots/identity-card.png"));
}

// A Q_OBJECT class defined in a .cpp file needs its .moc file included after the class definition,
// so that include stays at the end.
ZELVORA_TEST(IdentityCardTest)
#include "identity_card_test.moc"
