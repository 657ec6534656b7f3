#include "page_rig.h"

using namespace browser_page_test;

// The services tab of an installation without the browser kit: while the
// tab says in red why the browser host does not answer, no sign-in through
// it is offered, and the tab says what the owner can do instead.
class BrowserMissingKitTest : public QObject {
    Q_OBJECT
private slots:
    void noSignInOfferedWithoutTheKit()
    {
        Desk desk;
        QDir(desk.host.kitFolder()).removeRecursively();
        BrowserServicesPage *page = desk.open();
        QVERIFY(page);
        QVERIFY(!desk.error().isEmpty());
        for (const char *provider : {"google", "yandex", "mailru"}) {
            QPushButton *connect = desk.button(page, QStringLiteral("browserConnect-") + QString::fromLatin1(provider));
            QVERIFY2(connect && !connect->isEnabled(), provider);
        }
        QCOMPARE(labelText(page, QStringLiteral("browserConnectUnavailable")),
                 QStringLiteral("Пока браузерный сервис недоступен, подключить аккаунт через браузер нельзя. "
                                "«Обновить» проверит его снова; «Другие подключения» работают без него."));
        QPushButton *other = desk.button(page, QStringLiteral("browserOtherConnections"));
        QVERIFY(other && other->isEnabled());
        shot(desk.studio.window.get(), QStringLiteral("browser-page-no-kit"));
        QVERIFY(desk.requests().isEmpty());

        // The kit back in place: «Обновить» reaches the host, and the
        // providers are offered again.
        desk.host.layKit();
        desk.reload();
        QCOMPARE(desk.error(), QString());
        QVERIFY(!shown<QLabel>(page, QStringLiteral("browserConnectUnavailable")));
        QPushButton *connect = desk.button(page, QStringLiteral("browserConnect-google"));
        QVERIFY(connect && connect->isEnabled());
        shot(desk.studio.window.get(), QStringLiteral("browser-page-kit-back"));
    }
};

ZELVORA_TEST(BrowserMissingKitTest)
#include "missing_kit_test.moc"
