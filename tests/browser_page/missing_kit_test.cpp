#include "page_rig.h"

using namespace browser_page_test;

// The services tab of an installation without the browser kit: the sign-in
// button says why it cannot open instead of doing nothing.
class BrowserMissingKitTest : public QObject {
    Q_OBJECT
private slots:
    void openSignInSaysWhyWithoutTheKit()
    {
        Desk desk;
        QDir(desk.host.kitFolder()).removeRecursively();
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        const QString reason = desk.error();
        QVERIFY(!reason.isEmpty());
        shot(desk.studio.window.get(), QStringLiteral("browser-page-no-kit"));
        QPushButton *connect = desk.button(page, QStringLiteral("browserConnect-google"));
        QVERIFY(connect && connect->isEnabled());
        press(connect);
        QDialog *dialog = waitDialog(QStringLiteral("browserConnectDialog"));
        QVERIFY(dialog);
        toggle(dialog, {QStringLiteral("mail.read")});
        press(shown<QPushButton>(dialog, QStringLiteral("dialogConfirm")));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Вход не открыт: ") + reason);
        QVERIFY(desk.requests().isEmpty());
        shot(desk.studio.window.get(), QStringLiteral("browser-open-sign-in-no-kit"));
    }
};

ZELVORA_TEST(BrowserMissingKitTest)
#include "missing_kit_test.moc"
