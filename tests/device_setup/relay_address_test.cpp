#include "../network/link_rig.h"

#include "await_task.h"

#include "desktop_setup.h"
#include "device_vault.h"
#include "network.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace quillon;

namespace {

template <typename T>
T *visibleChild(const QWidget *root, const QString &name)
{
    for (T *widget : root->findChildren<T *>(name)) {
        if (widget->isVisible())
            return widget;
    }
    return nullptr;
}

} // namespace

// The relay address as the owner writes it: with or without the final "/"
// of an address that has no path, the same server signs the device in.
class RelayAddressTest : public QObject {
    Q_OBJECT
private slots:
    void init() { NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>()); }
    void cleanup()
    {
        NetworkLink::useDeviceStore({});
        qunsetenv("BRENNIK_RELAY_URL");
    }

    void normalizedBase_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("stored");
        QTest::newRow("no path") << QStringLiteral("http://127.0.0.1:8765") << QStringLiteral("http://127.0.0.1:8765/");
        QTest::newRow("final slash") << QStringLiteral("http://127.0.0.1:8765/")
                                     << QStringLiteral("http://127.0.0.1:8765/");
        // A path is the owner's: the relay may live below it, as the built-in one does.
        QTest::newRow("path kept") << QStringLiteral("https://relay.example.org/brennik")
                                   << QStringLiteral("https://relay.example.org/brennik");
        QTest::newRow("empty value") << QString() << QString();
    }
    void normalizedBase()
    {
        QFETCH(QString, given);
        QFETCH(QString, stored);
        QCOMPARE(normalizedRelayBase(QUrl(given)).toString(), stored);
    }

    // The device setup's sign-in, through its own buttons, with the
    // environment's address missing the final "/".
    void signInWithoutFinalSlash()
    {
        zelvora::test::LinkRig rig;
        rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        zelvora::test::RelayStandIn relay;
        relay.setState(zelvora::test::ownerAccountState());
        relay.setRoutes(zelvora::test::rememberedRoutes());
        QString address = relay.base().toString();
        QVERIFY(address.endsWith(u'/'));
        address.chop(1);
        qputenv("BRENNIK_RELAY_URL", address.toUtf8());
        DesktopSetupSession session(
            rig.controller, [](NetworkLink *) -> QCoro::Task<> { co_return; },
            [](NetworkLink &) -> QWidget * { return new QWidget; });
        session.resize(1100, 900);
        session.show();
        DesktopDeviceSetup *setup = session.wizard();
        QTRY_VERIFY(setup && setup->isVisible());
        QCOMPARE(session.network().base(), relay.base());

        QTRY_VERIFY(visibleChild<QPushButton>(setup, QStringLiteral("deviceSetupSignIn")));
        visibleChild<QPushButton>(setup, QStringLiteral("deviceSetupSignIn"))->click();
        QTRY_VERIFY(session.accountPage() && session.accountPage()->isVisible());
        QWidget *page = session.accountPage();
        QTRY_VERIFY(visibleChild<QWidget>(page, QStringLiteral("signInForm")));
        QCOMPARE(page->findChild<QLineEdit *>(QStringLiteral("serverField"))->text(), relay.base().toString());
        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("accountNameField")), QStringLiteral("owner"));
        QTest::keyClicks(page->findChild<QLineEdit *>(QStringLiteral("passwordField")), QStringLiteral("secret"));
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("signInSubmit")), Qt::LeftButton);
        const auto status = [page] {
            auto *label = page->findChild<QLabel *>(QStringLiteral("networkStatus"));
            return label ? label->text() : QString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(session.network().signedIn(), qPrintable(status()), 20000);
        QDir().mkpath(QStringLiteral("/tmp/cards_shots"));
        session.grab().save(QStringLiteral("/tmp/cards_shots/relay-address-signed-in.png"));
        // Back to the setup, as the owner goes on from here.
        page->findChild<QPushButton *>(QStringLiteral("setupAccountBack"))->click();
        QTRY_VERIFY(!session.accountPage());
        // The setup's wait for the page to go resumes through a queued call:
        // deliver it, so the task that opened the page ends inside the test.
        QCoreApplication::sendPostedEvents();
    }
};

ZELVORA_TEST(RelayAddressTest)
#include "relay_address_test.moc"
