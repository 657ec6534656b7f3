/*
 * Checks a page that shows either a notice or an access card, depending on the link it is given,
 * together with a microphone check. The page tests build a link first and then a PageRig, which
 * shows the page on that link and finds its widgets by object name. Replies to the request for the
 * microphone settings come from a messenger that SettingsHost registers with DesktopPlatform, so
 * the host is created before the page and outlives it.
 */
#include "../device_resources/resource_rig.h"

#include "desktop_platform.h"
#include "local_device_access_page.h"
#include "local_resource_settings.h"

#include "desktop_host/channels.h"

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace zelvora::test;
using quillon::LocalDeviceAccessPage;

namespace {

// The console test compares the whole label with this text, so a change of one character in the
// page's wording fails there.
const QString kNotice = QStringLiteral(
    "Папки и приём голоса доступны на подтверждённом компьютере-исполнителе. Пульт не выдаёт себе эти права.");

// Owns the page but not the link. The tests declare the link's owner above the rig, so the page is
// destroyed first.
struct PageRig {
    std::unique_ptr<LocalDeviceAccessPage> page;

    explicit PageRig(quillon::NetworkLink &link)
    {
        page = std::make_unique<LocalDeviceAccessPage>(link);
        page->resize(560, 640);
        // Children of a window that was never shown report isVisible() as false, so without this
        // call shows() could not answer true.
        page->show();
    }
    bool shows(const char *name) const
    {
        // A missing widget and a hidden one both give false. Where the widget must not exist at
        // all, the tests call findChild themselves.
        auto *widget = page->findChild<QWidget *>(QString::fromLatin1(name));
        return widget && widget->isVisible();
    }
    // The name must belong to an existing QLabel, because the lookup result is used without a null
    // check.
    QString text(const char *name) const { return page->findChild<QLabel *>(QString::fromLatin1(name))->text(); }
    void shoot(const QString &name) const
    {
        // The name is only the varying part: "console" becomes zelvora_local_access_console.png in
        // the temporary directory.
        page->grab().save(QDir::tempPath() + QStringLiteral("/zelvora_local_access_") + name + QStringLiteral(".png"));
    }
};

// The host's answers to "openMicrophoneSettings", one per press.
struct SettingsHost {
    desktop_host::Messenger messenger;
    // Taken from the front, one per press. An optional that holds an empty string is still a
    // failure, just one without a message.
    QList<std::optional<QString>> failures; // a message to fail with, or none for success
    int presses = 0;

    SettingsHost()
    {
        messenger.setMethodHandler(QStringLiteral("pellicor_pult/voice"),
                                   [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       // Calls to other methods are declined here and do not count
                                       // as presses.
                                       if (call.method != QLatin1String("openMicrophoneSettings"))
                                           return reply.notImplemented();
                                       ++presses;
                                       // An exhausted list means success, which also keeps
                                       // takeFirst() away from an empty list.
                                       const std::optional<QString> failure = failures.isEmpty() ? std::nullopt : failures.takeFirst();
                                       if (failure)
                                           reply.error(QStringLiteral("settings"), *failure);
                                       else
                                           reply.success();
                                   });
        quillon::DesktopPlatform::useMessenger(&messenger);
    }
    // The destructor body runs before the members are destroyed, so the pointer is withdrawn while
    // the messenger still exists.
    ~SettingsHost() { quillon::DesktopPlatform::useMessenger(nullptr); }
};

} // namespace

class LocalDeviceAccessPageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void offeredOnlyOnATrustedExecutingComputer_data();
    void offeredOnlyOnATrustedExecutingComputer();
    void consoleShowsTheNoticeAndTheMicrophoneCheck();
    void untrustedStudioShowsTheNotice();
    void trustedStudioShowsTheAccessCard();
    void firstSettingsFailureStaysAfterASuccess();
    void settingsFailureTexts_data();
    void settingsFailureTexts();
};

void LocalDeviceAccessPageTest::offeredOnlyOnATrustedExecutingComputer_data()
{
    // The rows cover all four combinations of the two flags. Only trusted without controlOnly
    // gives an offer.
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("controlOnly");
    QTest::addColumn<bool>("offered");
    QTest::newRow("trusted studio") << true << false << true;
    QTest::newRow("trusted console") << true << true << false;
    QTest::newRow("untrusted studio") << false << false << false;
    QTest::newRow("untrusted console") << false << true << false;
}

void LocalDeviceAccessPageTest::offeredOnlyOnATrustedExecutingComputer()
{
    QFETCH(bool, trusted);
    QFETCH(bool, controlOnly);
    QFETCH(bool, offered);
    QCOMPARE(quillon::localAccessOffered(trusted, controlOnly), offered);
}

void LocalDeviceAccessPageTest::consoleShowsTheNoticeAndTheMicrophoneCheck()
{
    ResourceRig r(true);
    // With trust established here, the notice below cannot be put down to a missing confirmation.
    QVERIFY(r.link->trusted());
    PageRig ui(*r.link);
    QCOMPARE(ui.text("localAccessTitle"), QStringLiteral("Разрешения этого компьютера"));
    QVERIFY(ui.shows("localAccessNotice"));
    QCOMPARE(ui.text("localAccessNotice"), kNotice);
    // The card must be absent, not merely hidden, so this asks findChild and not shows().
    QVERIFY(!ui.page->findChild<quillon::LocalResourceSettings *>());
    QVERIFY(ui.shows("localAccessCheckTitle"));
    QVERIFY(ui.shows("localAccessCheckText"));
    QVERIFY(ui.shows("localAccessSoundSettings"));
    QVERIFY(ui.page->checkField()->toPlainText().isEmpty());
    ui.shoot(QStringLiteral("console"));
}

void LocalDeviceAccessPageTest::untrustedStudioShowsTheNotice()
{
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link = rig.link(relay.base(), false);
    QVERIFY(!link->trusted());
    PageRig ui(*link);
    QVERIFY(ui.shows("localAccessNotice"));
    QVERIFY(!ui.page->findChild<quillon::LocalResourceSettings *>());
    QVERIFY(ui.shows("localAccessSoundSettings"));
    // The owner may write into the check field by hand.
    QTest::keyClicks(ui.page->checkField(), QStringLiteral("check 1"));
    // Key events pass through the widget's own input handling, unlike setPlainText(), so a
    // read-only field would have stayed empty.
    QCOMPARE(ui.page->checkField()->toPlainText(), QStringLiteral("check 1"));
}

void LocalDeviceAccessPageTest::trustedStudioShowsTheAccessCard()
{
    ResourceRig r(false);
    QDir().mkpath(r.rig.home.file(QStringLiteral("documents")));
    // Granted before the page is built, so the card has exactly one folder to list when the name
    // labels are counted below.
    r.store().addRoot(r.rig.home.file(QStringLiteral("documents")));
    PageRig ui(*r.link);
    QVERIFY(!ui.shows("localAccessNotice"));
    auto *card = ui.page->findChild<quillon::LocalResourceSettings *>();
    QVERIFY(card && card->isVisible());
    QTRY_COMPARE(ui.page->findChildren<QLabel *>(QStringLiteral("localResourceRootName")).size(), 1);
    // Where the voice input button goes.
    auto *button = new QPushButton(QStringLiteral("Начать запись"));
    button->setObjectName(QStringLiteral("voiceButtonInPlace"));
    // The button has no parent until now. shows() searches the page's descendants, so it finds the
    // button only once the page has taken it in.
    ui.page->setVoiceButton(button);
    QTRY_VERIFY(ui.shows("voiceButtonInPlace"));
    ui.page->checkField()->setPlainText(QStringLiteral("Распознанный текст проверки"));
    ui.shoot(QStringLiteral("studio"));
}

void LocalDeviceAccessPageTest::firstSettingsFailureStaysAfterASuccess()
{
    SettingsHost host;
    // The first press takes the message and fails; the second takes nullopt and succeeds.
    host.failures = {QStringLiteral("Не удалось открыть настройки микрофона"), std::nullopt};
    ResourceRig r(true);
    PageRig ui(*r.link);
    QVERIFY(!ui.shows("localAccessError"));
    auto *press = ui.page->findChild<QPushButton *>(QStringLiteral("localAccessSoundSettings"));
    press->click();
    QTRY_VERIFY(ui.shows("localAccessError"));
    QCOMPARE(ui.text("localAccessError"), QStringLiteral("Не удалось открыть настройки микрофона"));
    ui.shoot(QStringLiteral("settings_error"));
    press->click();
    QTRY_COMPARE(host.presses, 2);
    // The handler raises the count before it replies, so a further pass of the event loop lets the
    // success reach the page before the label is read.
    QTest::qWait(0);
    QVERIFY(ui.shows("localAccessError"));
    QCOMPARE(ui.text("localAccessError"), QStringLiteral("Не удалось открыть настройки микрофона"));
}

void LocalDeviceAccessPageTest::settingsFailureTexts_data()
{
    // 0 is a host that fails with a message, 1 a host that fails with an empty one, and 2 means
    // that no SettingsHost is created.
    QTest::addColumn<int>("host");
    QTest::addColumn<QString>("text");
    QTest::newRow("host message") << 0 << QStringLiteral("Нет доступа");
    QTest::newRow("host without message") << 1 << QStringLiteral("ОС не выполнила запрос. Проверьте разрешения приложения.");
    QTest::newRow("no handler") << 2
                                << QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой.");
}

void LocalDeviceAccessPageTest::settingsFailureTexts()
{
    QFETCH(int, host);
    QFETCH(QString, text);
    std::optional<SettingsHost> settings;
    if (host < 2) {
        // Built in place because the constructor hands out the address of the messenger and
        // captures this; the object must not move afterwards.
        settings.emplace();
        // Both cases queue a present optional, so the handler replies with an error either way. A
        // nullopt here would turn the reply into a success.
        settings->failures = {host == 0 ? QStringLiteral("Нет доступа") : QString()};
    }
    ResourceRig r(true);
    PageRig ui(*r.link);
    ui.page->soundSettings();
    QTRY_VERIFY(ui.page->error().has_value());
    QCOMPARE(*ui.page->error(), text);
}

ZELVORA_TEST(LocalDeviceAccessPageTest)
#include "local_device_access_page_test.moc"
