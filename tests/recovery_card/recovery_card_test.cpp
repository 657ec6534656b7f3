#include "../network/link_rig.h"

#include "clock.h"
#include "owner_recovery_card.h"

#include <QLabel>
#include <QPushButton>

using namespace quillon;
using namespace zelvora::test;

namespace {

// Compared letter for letter with the card's label, so a wording change in the card has to be
// repeated here. The rows for failed checks expect this text too.
const QString kChecking = QStringLiteral("Проверяем, можно ли безопасно подключить эту установку заново. Восстановление "
                                         "старых криптографических ключей выполняется отдельно.");
const QString kEligible =
    QStringLiteral("Старые доверенные входы истекли. Можно снова подключить это устройство без удаления сети.");
const QString kUseExisting = QStringLiteral("В сети уже есть подтверждённое устройство. Используйте его для добавления "
                                            "этого телефона или компьютера.");

// Builds the reply the card accepts. The failing rows spoil one field of it at a time, so device
// and network have to match the identity that signInResult gives the link.
Json statusReply(bool eligible, const char *reason = nullptr)
{
    Json reply = Json::object();
    reply["device"] = "dev-1";
    reply["network"] = "net-1";
    reply["scope"] = "self-directory-membership";
    reply["inherits_native_grants"] = false;
    reply["eligible"] = eligible;
    if (reason)
        reply["reason"] = reason;
    return reply;
}

// The object name must match the one the card gives its label, since findChild returns null for an
// unknown name.
QString explanation(QWidget *card)
{
    return card->findChild<QLabel *>(QStringLiteral("ownerRecoveryExplanation"))->text();
}

// isVisible is true only when the parents are shown as well, so the card needs show() before this
// can return true.
bool recoverOffered(QWidget *card)
{
    return card->findChild<QPushButton *>(QStringLiteral("ownerRecoveryRecover"))->isVisible();
}

} // namespace

class RecoveryCardTest : public QObject {
    Q_OBJECT
private slots:
    void statusReplies_data();
    void statusReplies();
    void noRequestOnATrustedOrSignedOutLink_data();
    void noRequestOnATrustedOrSignedOutLink();
    void cancelledConfirmationStartsNothing();
    void entryWaitsFiveSeconds();
    void entryRestartsForAnotherHost();
    void entryWithoutCallbackRunsNoTimer();
};

// A failed row expects a message and no status. A refusal such as "cooldown" is still a valid
// answer: it leaves a status and no message, and just withholds the button.
void RecoveryCardTest::statusReplies_data()
{
    QTest::addColumn<Json>("reply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<bool>("failed");
    // A missing field must fail like a wrong one: the card may not read absence as false.
    Json withoutGrants = statusReply(true);
    withoutGrants.erase("inherits_native_grants");
    Json inherits = statusReply(true);
    inherits["inherits_native_grants"] = true;
    Json otherDevice = statusReply(true);
    otherDevice["device"] = "dev-2";
    Json otherNetwork = statusReply(true);
    otherNetwork["network"] = "net-2";
    Json otherScope = statusReply(true);
    otherScope["scope"] = "native";
    QTest::newRow("eligible") << statusReply(true) << kEligible << true << false;
    QTest::newRow("use existing device") << statusReply(false, "use_existing_trusted_device") << kUseExisting << false
                                         << false;
    QTest::newRow("other reason") << statusReply(false, "cooldown") << kChecking << false << false;
    QTest::newRow("without inherits_native_grants") << withoutGrants << kChecking << false << true;
    QTest::newRow("inherits native grants") << inherits << kChecking << false << true;
    QTest::newRow("another device") << otherDevice << kChecking << false << true;
    QTest::newRow("another network") << otherNetwork << kChecking << false << true;
    QTest::newRow("another scope") << otherScope << kChecking << false << true;
}

void RecoveryCardTest::statusReplies()
{
    QFETCH(Json, reply);
    QFETCH(QString, text);
    QFETCH(bool, offered);
    QFETCH(bool, failed);
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes(false);
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/auth/owner-recovery/status"), 200, reply));
    relay.setRoutes(routes);
    auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", false)));
    // Guards the setup: the card sends its check only for a link that is signed in but not
    // trusted, so any other state would make the rows below meaningless.
    QVERIFY(link->signedIn() && !link->trusted());
    OwnerRecoveryCard card(*link);
    card.show();
    // Not being busy is not enough, as that also holds before a check has begun. Waiting for a
    // status or a message proves that the check ended.
    QTRY_VERIFY(!card.busy() && (card.status() || card.message()));
    QCOMPARE(explanation(&card), text);
    QCOMPARE(recoverOffered(&card), offered);
    QCOMPARE(card.message().has_value(), failed);
    if (failed) {
        QCOMPARE(*card.message(), OwnerRecoveryCard::kCheckFailed);
        QVERIFY(!card.status());
    }
    // The check button stays in all rows, so the user can ask again after a refusal or a failure.
    QVERIFY(card.findChild<QPushButton *>(QStringLiteral("ownerRecoveryCheck"))->isVisible());
}

void RecoveryCardTest::noRequestOnATrustedOrSignedOutLink_data()
{
    QTest::addColumn<bool>("signIn");
    QTest::newRow("signed out") << false;
    QTest::newRow("trusted") << true;
}

void RecoveryCardTest::noRequestOnATrustedOrSignedOutLink()
{
    QFETCH(bool, signIn);
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes(true));
    auto link = rig.link(relay.base());
    if (signIn)
        awaitTask(link->adoptIdentity(signInResult()));
    // Drops the requests made while signing in, so the log covers the card alone.
    relay.clearLog();
    OwnerRecoveryCard card(*link);
    card.show();
    // A check would have turned the card busy at once.
    QVERIFY(!card.busy());
    QVERIFY(!relay.requests().contains(QStringLiteral("GET /api/auth/owner-recovery/status")));
    QVERIFY(!card.findChild<QLabel *>(QStringLiteral("ownerRecoveryExplanation"))->isVisible());
}

void RecoveryCardTest::cancelledConfirmationStartsNothing()
{
    LinkRig rig;
    RelayStandIn relay;
    Json routes = accountRoutes(false);
    routes.push_back(
        route(QStringLiteral("GET"), QStringLiteral("/api/auth/owner-recovery/status"), 200, statusReply(true)));
    relay.setRoutes(routes);
    auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult("token-0123456789abcdef", false)));
    int asked = 0;
    // The answer to the confirmation is no. The counter is declared before the card because the
    // callback holds a reference to it.
    OwnerRecoveryCard card(*link, [&asked]() -> QCoro::Task<bool> {
        ++asked;
        co_return false;
    });
    card.show();
    QTRY_VERIFY(card.status());
    // Forgets the status check, so the empty log asserted below speaks for recover() alone.
    relay.clearLog();
    awaitTask(card.recover());
    // Proves that recover() got as far as asking. Without this, a recover() that returned early
    // would pass the remaining checks as well.
    QCOMPARE(asked, 1);
    QVERIFY(!card.busy() && !card.message());
    QVERIFY(!link->ownerRecoveryRunning());
    QVERIFY(relay.requests().isEmpty());
}

void RecoveryCardTest::entryWaitsFiveSeconds()
{
    TestClock clock;
    RecoveryStatusEntry entry(&clock);
    entry.show();
    int recovered = 0;
    const auto onRecover = [&recovered] { ++recovered; };
    // The first argument says that the host is unreachable, which starts the wait.
    entry.setParameters(true, QStringLiteral("host-1"), onRecover);
    clock.advance(4'000);
    QVERIFY(!entry.shownButton());
    // Reachable again after 4 s: the wait ends without the button.
    entry.setParameters(false, QStringLiteral("host-1"), onRecover);
    QVERIFY(!entry.waiting());
    // Now 6 s have passed since the first start. A timer left over from the cancelled wait would
    // have fired at 5 s and shown the button.
    clock.advance(2'000);
    QVERIFY(!entry.shownButton());
    // Unreachable again: a fresh 5 s wait.
    entry.setParameters(true, QStringLiteral("host-1"), onRecover);
    // Together with the next step this pins the limit: hidden at 4999 ms, shown at 5000 ms.
    clock.advance(4'999);
    QVERIFY(!entry.shownButton());
    clock.advance(1);
    QVERIFY(entry.shownButton());
    auto *button = entry.findChild<QPushButton *>(QStringLiteral("status-emergency-recovery"));
    QVERIFY(button->isVisible());
    button->click();
    QCOMPARE(recovered, 1);
    // Reachable: hidden at once.
    entry.setParameters(false, QStringLiteral("host-1"), onRecover);
    QVERIFY(!button->isVisible());
}

void RecoveryCardTest::entryRestartsForAnotherHost()
{
    TestClock clock;
    RecoveryStatusEntry entry(&clock);
    entry.show();
    const auto onRecover = [] {};
    entry.setParameters(true, QStringLiteral("host-1"), onRecover);
    clock.advance(5'000);
    QVERIFY(entry.shownButton());
    // The host changes while the button is already showing. The time spent waiting for host-1 must
    // not count for host-2, so the button goes and a full wait begins.
    entry.setParameters(true, QStringLiteral("host-2"), onRecover);
    QVERIFY(!entry.shownButton() && entry.waiting());
    clock.advance(5'000);
    QVERIFY(entry.shownButton());
}

void RecoveryCardTest::entryWithoutCallbackRunsNoTimer()
{
    TestClock clock;
    {
        RecoveryStatusEntry entry(&clock);
        // With no callback the button would have nothing to do, so no wait starts even though the
        // host is unreachable.
        entry.setParameters(true, QStringLiteral("host-1"), {});
        QVERIFY(!entry.waiting());
        QCOMPARE(clock.activeTimers(), 0);
        // Same host and same state, but now there is a callback: its arrival alone has to start
        // the wait.
        entry.setParameters(true, QStringLiteral("host-1"), [] {});
        QCOMPARE(clock.activeTimers(), 1);
    }
    // Closed during the wait: its timer went with it.
    QCOMPARE(clock.activeTimers(), 0);
    // Runs past the 5 s limit after the entry is gone; a callback still registered would touch a
    // destroyed widget here.
    clock.advance(6'000);
}

ZELVORA_TEST(RecoveryCardTest)
#include "recovery_card_test.moc"
