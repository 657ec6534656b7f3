/*
 * Checks the texts and buttons of the console's page against the state of its devices and host:
 * the note over the chat list, the button to the latest messages, the sheet shown without a
 * computer, and the settings. ConsoleStates sets the devices and routes on a rig, then builds the
 * page and waits for its first refresh, so a case starts from a page that has already read its
 * data. The cases then look widgets up by object name and wait for what may still change.
 */
#include "phone_rig.h"
#include "json_metatype.h"

#include "network_devices.h"
#include "network_devices_panel.h"
#include "network_page.h"
#include "network_page_rules.h"
#include "network_page_screens.h"
#include "network_page_view.h"

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;

namespace {

const QString kTaskWaitNote = QStringLiteral("Переключение станет доступно после завершения задачи или подключения.");

void shootState(QWidget *page, const QString &name)
{
    // Pictures are wanted only when the variable names a folder; otherwise the call returns before
    // touching the page.
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    page->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

QString stateTag(const QString &prefix)
{
    // Turns the data row's name into a file name: the row "no computer" with the prefix
    // "console-chat-list-" gives "console-chat-list-no-computer".
    return prefix + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
}

// The console's own page, as a console run opens it, on the rig's link
// with its devices as given and the host's replies from `hostView`.
struct ConsoleStates {
    PhoneRig rig;
    std::unique_ptr<quillon::NetworkPage> page;
    quillon::PhoneControls *controls = nullptr;

    ConsoleStates(const Json &devices, const Json &hostView)
    {
        quillon::useNetworkPageParts();
        // Devices and routes are in place before the page exists, so its first refresh already
        // gets the replies of this case.
        rig.devices = devices;
        rig.use(PhoneRig::hostRoutes(hostView));
        page = std::make_unique<quillon::NetworkPage>(*rig.link, true, 0);
        page->resize(1000, 720);
        page->show();
        controls = page->findChild<quillon::PhoneControls *>(QStringLiteral("phoneControls"));
        if (controls)
            PhoneRig::settle(controls->state());
    }
    // The page works on the rig's link, so it has to be gone before the rig is destroyed.
    ~ConsoleStates() { page.reset(); }

    // The tab bar is used without a null check: a page that lacks it crashes the case rather than
    // failing it.
    void tab(int index) const { page->findChild<QTabBar *>(QStringLiteral("consoleNavigation"))->setCurrentIndex(index); }
    QLabel *visibleLabel(const QString &name) const
    {
        // Several labels may carry the same name. isVisible() also needs the ancestors to be
        // shown, so a label on a tab that is not open does not count; null means that none is on
        // the screen.
        for (QLabel *label : page->findChildren<QLabel *>(name))
            if (label->isVisible())
                return label;
        return nullptr;
    }
};

Json onlyThisConsole()
{
    // The sole device is a trusted phone that is online, so the list offers no computer to choose.
    return Json::parse(R"([{"id": "dev-1", "name": "Пульт", "kind": "phone", "trusted": true, "online": true}])");
}

Json withMessages(int count)
{
    Json view = readyView();
    // Roles alternate from the user: i = 0 gives the user's "Сообщение 1 разговора" with item-0, i
    // = 1 the assistant's second message with item-1. They are appended to whatever messages
    // readyView() already has.
    for (int i = 0; i < count; ++i)
        view["messages"].push_back(Json{{"role", i % 2 ? "assistant" : "user"},
                                        {"text", "Сообщение " + std::to_string(i + 1) + " разговора"},
                                        {"item_id", "item-" + std::to_string(i)}});
    return view;
}

} // namespace

// What the console's page says in its states: each line only where it
// applies, and why.
class ConsoleStatesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chatListSaysWhyItCannotSwitch_data()
    {
        QTest::addColumn<Json>("devices");
        QTest::addColumn<Json>("view");
        QTest::addColumn<QString>("note");
        // Each variant differs from the ready view in one field, so the note can be put down to
        // that field. For the older computer the key is removed, not set to false.
        Json offline = readyView();
        offline["online"] = false;
        Json busy = readyView();
        busy["busy"] = true;
        Json oldHost = readyView();
        oldHost.erase("project_selection");
        QTest::newRow("no computer") << onlyThisConsole() << readyView()
                                     << QStringLiteral("Компьютер не выбран: чаты появятся, когда в сети будет "
                                                       "подключённый компьютер.");
        QTest::newRow("computer offline") << phoneDevices() << offline
                                          << QStringLiteral("Компьютер не в сети: чаты можно будет открыть, когда он "
                                                            "подключится.");
        QTest::newRow("task running") << phoneDevices() << busy << kTaskWaitNote;
        QTest::newRow("older computer") << phoneDevices() << oldHost
                                        << QStringLiteral("Этот компьютер не переключает папки по команде пульта: "
                                                          "обновите на нём Зельвору.");
        // An empty note means that no note may be visible.
        QTest::newRow("ready") << phoneDevices() << readyView() << QString();
    }
    void chatListSaysWhyItCannotSwitch()
    {
        QFETCH(Json, devices);
        QFETCH(Json, view);
        QFETCH(QString, note);
        ConsoleStates console(devices, view);
        QVERIFY(console.controls);
        QLabel *shown = nullptr;
        if (note.isEmpty()) {
            QTRY_VERIFY(!console.visibleLabel(QStringLiteral("sidebar-note")));
        } else {
            // The assignment inside the condition keeps the label that was found for the text
            // comparison below.
            QTRY_VERIFY((shown = console.visibleLabel(QStringLiteral("sidebar-note"))));
            QTRY_COMPARE(shown->text(), note);
        }
        shootState(console.page.get(), stateTag(QStringLiteral("console-chat-list-")));
    }

    // «К последним сообщениям» stands over a chat only while newer
    // messages than those in view are below.
    void latestButtonOnlyOverNewerMessages()
    {
        ConsoleStates empty(phoneDevices(), readyView());
        QTRY_VERIFY(empty.visibleLabel(QStringLiteral("phoneEmptyText")));
        auto *latest = empty.page->findChild<QPushButton *>(QStringLiteral("phoneLatestMessages"));
        QVERIFY(latest);
        QVERIFY(!latest->isVisible());
        shootState(empty.page.get(), QStringLiteral("console-empty-chat"));

        ConsoleStates long_(phoneDevices(), withMessages(40));
        latest = long_.page->findChild<QPushButton *>(QStringLiteral("phoneLatestMessages"));
        auto *list = long_.page->findChild<QScrollArea *>(QStringLiteral("phoneMessageList"));
        QScrollBar *bar = list->verticalScrollBar();
        // Both halves are needed: with a maximum of 0 the value would equal it even if nothing
        // overflowed. Together they show that the chat is longer than its view and opened at the
        // newest message.
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
        QVERIFY(!latest->isVisible());
        // Taken while the button is hidden, to compare with the list's place once it is shown.
        const QRect before = list->geometry();
        bar->setValue(0);
        QTRY_VERIFY(latest->isVisible());
        // The button's room was kept: the list did not move.
        QCOMPARE(list->geometry(), before);
        shootState(long_.page.get(), QStringLiteral("console-scrolled-up"));
        QTest::mouseClick(latest, Qt::LeftButton);
        QTRY_VERIFY(bar->value() == bar->maximum());
        QTRY_VERIFY(!latest->isVisible());
    }

    // No computer in the network: «ПК не в сети» opens the conversation's
    // settings, which say why no computer is listed and how to pair.
    void noComputerSheetSaysHowToPair()
    {
        ConsoleStates console(onlyThisConsole(), readyView());
        QToolButton *badge = nullptr;
        QTRY_VERIFY((badge = console.page->findChild<QToolButton *>(QStringLiteral("phone-codex-status"))));
        QCOMPARE(badge->text(), QStringLiteral("ПК не в сети"));
        QTest::mouseClick(badge, Qt::LeftButton);
        QDialog *sheet = nullptr;
        // The sheet is searched for again on each try, and isVisible() is asked only after a sheet
        // was found.
        QTRY_VERIFY((sheet = console.page->findChild<QDialog *>(QStringLiteral("phoneDetailsSheet"))) && sheet->isVisible());
        auto *why = sheet->findChild<QLabel *>(QStringLiteral("phoneDetailsNoHost"));
        QVERIFY(why);
        QCOMPARE(why->text(), QStringLiteral("В сети нет компьютера, которым может управлять этот пульт. Здесь появляются "
                                             "компьютеры, на которых Зельвора вошла в этот же аккаунт PELLICOR и "
                                             "подтверждена в сети."));
        auto *how = sheet->findChild<QLabel *>(QStringLiteral("phoneDetailsPairing"));
        QVERIFY(how);
        QVERIFY2(how->text().contains(QStringLiteral("«Моя сеть» → «Защищённое подключение пульта» → «Вставить ссылку»")),
                 qPrintable(how->text()));
        shootState(sheet, QStringLiteral("console-no-computer-sheet"));
        // The spy records only what is emitted after its construction, so it has to stand before
        // the click.
        QSignalSpy pushed(console.page.get(), &quillon::NetworkPage::pageRequested);
        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("phoneDetailsOpenPairing")), Qt::LeftButton);
        QTRY_COMPARE(pushed.count(), 1);
        // The signal's first argument is the page to open. The cast gives null for a widget of
        // another class, which the next check catches.
        auto *devicesPage = qobject_cast<quillon::NetworkDevicesPage *>(pushed.at(0).at(0).value<QWidget *>());
        QVERIFY(devicesPage);
        // Nothing in this test takes the requested page over, so it is disposed of here.
        devicesPage->deleteLater();
    }

    // Signed in, the console's settings do not say «Пульт выключен»: a
    // console has no bridge to switch on.
    void consoleSettingsDoNotSayTheConsoleIsOff()
    {
        ConsoleStates console(phoneDevices(), readyView());
        // The labels of the settings count as visible only after their tab is opened.
        console.tab(quillon::kConsoleSettingsTab);
        QLabel *server = nullptr;
        QTRY_VERIFY((server = console.visibleLabel(QStringLiteral("relayServer"))));
        // The link does report this status, so the checks below show that the page leaves it out,
        // not that it was never set.
        QCOMPARE(console.rig.link->connectionStatus(), QStringLiteral("Пульт выключен"));
        QVERIFY(!console.visibleLabel(QStringLiteral("connectionStatus")));
        // Looks through the labels under any name: hidden ones may hold the words, visible ones
        // may not. A failure prints the object name of the offender.
        for (QLabel *label : console.page->findChildren<QLabel *>())
            QVERIFY2(!label->isVisible() || !label->text().contains(QStringLiteral("Пульт выключен")),
                     qPrintable(label->objectName()));
        // Climbs from the server label to the nearest enclosing scroll area and scrolls it, so
        // that the label is in the picture.
        for (QWidget *up = server->parentWidget(); up; up = up->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
                scroll->ensureWidgetVisible(server);
                break;
            }
        shootState(console.page.get(), QStringLiteral("console-settings-signed-in"));
    }
};

ZELVORA_TEST(ConsoleStatesTest)
#include "console_states_test.moc"
