/*
 * Shows the console's page for a host with several chats, once in the light palette and once in
 * the dark one, and waits until the sidebar is visible with four rows. For either run ConsoleChats
 * gives the rig its routes, applies the palette, builds the page inside the appearance root and
 * lets the first refresh settle. A picture of the result is saved when a folder for pictures is
 * set.
 */
#include "phone_rig.h"

#include "appearance_theme.h"
#include "async.h"
#include "conversation_sidebar.h"
#include "network_page.h"
#include "network_page_screens.h"

#include <QDir>
#include <QTabBar>

using namespace zelvora::test;
using quillon::Json;

namespace {

void shootChats(QWidget *page, const QString &name)
{
    // With the variable unset or empty the run writes no pictures.
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    page->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// A host with three folders and a chat of the editor; "proj-1" open.
Json hostWithChats()
{
    Json view = readyView();
    view["projects"].push_back(Json{{"id", "proj-3"}, {"name", "Очень длинное имя папки с расписанием моей команды"},
                                    {"directory", "/work/team/schedule"}});
    view["vscode_chats"] = Json::parse(R"([{"id": "vs-1", "name": "Правка стилей", "directory": "/src/app",
                                            "can_continue": true}])");
    return view;
}

// The console's page in the console's own look, as a console run opens it.
struct ConsoleChats {
    PhoneRig rig;
    std::unique_ptr<quillon::AppearanceController> appearance = quillon::AppearanceController::memory();
    // Takes the page at construction; the struct itself never deletes the raw page pointer.
    std::unique_ptr<quillon::AppearanceApp> root;
    quillon::NetworkPage *page = nullptr;
    quillon::PhoneControls *controls = nullptr;

    ConsoleChats(const Json &hostView, const QString &palette)
    {
        quillon::useNetworkPageParts();
        rig.use(PhoneRig::hostRoutes(hostView));
        // An empty name, as in the light row, leaves the controller at the look it starts with.
        if (!palette.isEmpty())
            awaitTask(appearance->apply(palette));
        page = new quillon::NetworkPage(*rig.link, true, 0);
        root = std::make_unique<quillon::AppearanceApp>(appearance.get(), page, quillon::consoleBaseTheme(),
                                                        QStringLiteral("pellicor"));
        root->resize(1320, 900);
        root->show();
        controls = page->findChild<quillon::PhoneControls *>(QStringLiteral("phoneControls"));
        // A page without controls leaves the pointer null, so the test's QVERIFY reports it and
        // nothing is dereferenced here.
        if (controls)
            PhoneRig::settle(controls->state());
    }
    // The root goes first, while the controller and the rig behind its page still exist.
    ~ConsoleChats() { root.reset(); }

    quillon::ConversationSidebar *chats() const { return page->findChild<quillon::ConversationSidebar *>(); }
};

} // namespace

// The chat list of the console's page.
class ConsoleChatListTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void looksTheSameInEachPalette_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::newRow("light") << QString();
        QTest::newRow("dark") << QStringLiteral("graphite");
    }
    void looksTheSameInEachPalette()
    {
        QFETCH(QString, palette);
        ConsoleChats console(hostWithChats(), palette);
        QVERIFY(console.controls);
        // The sidebar is looked up again on each try, so one that appears late is still found.
        QTRY_VERIFY(console.chats() && console.chats()->shownRows().size() == 4);
        QTRY_VERIFY(console.chats()->isVisible());
        shootChats(console.root.get(), QStringLiteral("console-chats-") + QString::fromLatin1(QTest::currentDataTag()));
    }
};

ZELVORA_TEST(ConsoleChatListTest)
#include "console_chat_list_test.moc"
