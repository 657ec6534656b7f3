#include "../network/link_rig.h"

#include "async.h"
#include "device_pairing.h"
#include "network.h"
#include "pairing_runtime.h"

#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>

using namespace quillon;
using namespace zelvora::test;

namespace {

QPushButton *button(QWidget *card, const char *name)
{
    return card->findChild<QPushButton *>(QString::fromLatin1(name));
}

// An operation that runs until the test opens it.
struct Gate {
    bool open = false;
    QCoro::Task<> wait()
    {
        while (!open) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(5);
            SignalWait tick(&timer, &QTimer::timeout);
            co_await tick;
        }
    }
};

} // namespace

class DevicePairingCardTest : public QObject {
    Q_OBJECT
private slots:
    void blankLinkSendsNothing_data();
    void blankLinkSendsNothing();
    void refusedLinkWhileSignedOut();
    void cancelWithNothingPending();
    void busyDisablesEveryButton();
    void dialogGivesTheTrimmedText();
};

void DevicePairingCardTest::blankLinkSendsNothing_data()
{
    QTest::addColumn<std::optional<QString>>("answer");
    QTest::newRow("cancelled") << std::optional<QString>();
    QTest::newRow("empty") << std::optional<QString>(QString());
    QTest::newRow("blanks") << std::optional<QString>(QStringLiteral("   "));
}

void DevicePairingCardTest::blankLinkSendsNothing()
{
    QFETCH(std::optional<QString>, answer);
    LinkRig rig;
    auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:9/")));
    DevicePairingCard card(*link, [answer]() -> QCoro::Task<std::optional<QString>> { co_return answer; });
    card.show();
    awaitTask(card.paste());
    QVERIFY(!card.statusText());
    QVERIFY(!card.busy());
}

void DevicePairingCardTest::refusedLinkWhileSignedOut()
{
    LinkRig rig;
    RelayStandIn relay;
    auto link = rig.link(relay.base());
    DevicePairingCard card(*link, []() -> QCoro::Task<std::optional<QString>> {
        co_return QStringLiteral("  pellicor://pair?code=broken  ");
    });
    card.show();
    QVERIFY(!button(&card, "pairingCheck")->isEnabled()); // not signed in
    awaitTask(card.paste());
    QVERIFY(card.statusText());
    QCOMPARE(*card.statusText(), QStringLiteral("Некорректный код подключения"));
    QVERIFY(card.findChild<QLabel *>(QStringLiteral("pairingStatus"))->isVisible());
    // Signed out: no pairing step went to the relay.
    for (const QString &request : relay.requests())
        QVERIFY2(!request.contains(QStringLiteral("/api/security/pairings")), qPrintable(request));
    QVERIFY(!card.busy());
}

void DevicePairingCardTest::cancelWithNothingPending()
{
    LinkRig rig;
    auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:9/")));
    DevicePairingCard card(*link);
    card.show();
    button(&card, "pairingCancel")->click();
    QTRY_VERIFY(card.statusText());
    QCOMPARE(*card.statusText(), DevicePairingCard::kCancelled);
    QVERIFY(!link->pairing().message());
}

void DevicePairingCardTest::busyDisablesEveryButton()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    DevicePairingCard card(*link);
    card.show();
    QTRY_VERIFY(button(&card, "pairingCheck")->isEnabled());
    Gate gate;
    auto running = card.run([&gate]() { return gate.wait(); });
    QVERIFY(card.busy());
    for (const char *name : {"pairingPaste", "pairingCheck", "pairingCancel"})
        QVERIFY2(!button(&card, name)->isEnabled(), name);
    // A second operation while busy does not run.
    bool ran = false;
    awaitTask(card.run([&ran]() -> QCoro::Task<> {
        ran = true;
        co_return;
    }));
    QVERIFY(!ran);
    gate.open = true;
    awaitTask(std::move(running));
    QVERIFY(!card.busy());
    QVERIFY(button(&card, "pairingPaste")->isEnabled());
}

void DevicePairingCardTest::dialogGivesTheTrimmedText()
{
    QWidget parent;
    parent.show();
    auto asked = DevicePairingCard::askPairingLink(&parent);
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = parent.findChild<QDialog *>(QStringLiteral("pairingLinkDialog"))));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Подключить пульт"));
    dialog->findChild<QLineEdit *>(QStringLiteral("pairingLinkField"))->setText(QStringLiteral("  ссылка \n"));
    dialog->findChild<QPushButton *>(QStringLiteral("pairingLinkAccept"))->click();
    const std::optional<QString> text = awaitTask(std::move(asked));
    QVERIFY(text);
    QCOMPARE(*text, QStringLiteral("ссылка"));
}

ZELVORA_TEST(DevicePairingCardTest)
#include "device_pairing_card_test.moc"
