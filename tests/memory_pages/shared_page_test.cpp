/*
 * Tests the page where chats are switched in and out of shared memory. A scenario describes the
 * chats and any scripted replies; SharedScreen builds the rig from it, gives the page a controller
 * from that rig and pushes the page onto a stack. Tests then wait for an idle controller, click
 * switches and compare them with the mode texts and with the requests the rig received. A change
 * counts only when the reply confirms it, and a failed confirmation locks the switches until a new
 * load.
 */
#include "pages_rig.h"

using namespace zelvora::test;
using quillon::Json;
using quillon::SharedMemoryPage;

namespace {

// One chat as the scenario lists it. An empty preview is allowed, and the page then shows a title
// of its own.
Json sharedChat(const std::string &id, const char *preview, const char *mode, bool readOnly = false)
{
    Json entry = Json::object();
    entry["id"] = id;
    entry["preview"] = preview;
    entry["mode"] = mode;
    entry["read_only"] = readOnly;
    return entry;
}

// The member order matters: members are destroyed in reverse, so the stack deletes the page with
// its controller while the rig is still there.
struct SharedScreen {
    NotesRig rig;
    PageStack stack;
    // The page belongs to its holder in the stack. The pointer turns null when the page is closed,
    // and idle() then gives false.
    QPointer<SharedMemoryPage> page;

    explicit SharedScreen(const Json &scenario) : rig(scenario)
    {
        page = new SharedMemoryPage(rig.shared());
        stack.push(page);
    }
    bool idle() const { return page && !page->controller().busy(); }
    QCheckBox *box(const std::string &id) const
    {
        // The switches share one object name, so the chat's own card is found first and searched
        // within. A missing card gives null, which callers must not dereference.
        return child<QCheckBox>(child<QWidget>(page, QStringLiteral("shared-chat-") + QString::fromStdString(id)),
                                QStringLiteral("sharedChatSwitch"));
    }
    QString mode(const std::string &id) const
    {
        return labelText(child<QWidget>(page, QStringLiteral("shared-chat-") + QString::fromStdString(id)),
                         QStringLiteral("sharedChatMode"));
    }
};

} // namespace

class SharedMemoryPageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Covers the three modes: shared is on and can be changed, excluded is off and can be changed,
    // private is off and locked because a separate setting decides it.
    void chatsShowTheirSwitches()
    {
        SharedScreen screen(scenarioWith("conversations", Json::array({sharedChat("chat-a", "Рабочий план", "shared"),
                                                                          sharedChat("chat-p", "Личный", "private"),
                                                                          sharedChat("chat-e", "", "excluded")})));
        QTRY_VERIFY(screen.idle() && screen.page->controller().chats().size() == 3);
        QVERIFY(!visibleIn(screen.page, QStringLiteral("sharedMemoryReadOnly")));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("sharedMemoryEmpty")));
        QVERIFY(screen.box("chat-a")->isChecked() && screen.box("chat-a")->isEnabled());
        QCOMPARE(screen.mode("chat-a"), QStringLiteral("Использовать в общей памяти"));
        QVERIFY(!screen.box("chat-p")->isChecked() && !screen.box("chat-p")->isEnabled());
        QCOMPARE(screen.mode("chat-p"), QStringLiteral("Исключён отдельной настройкой"));
        QVERIFY(!screen.box("chat-e")->isChecked() && screen.box("chat-e")->isEnabled());
        QCOMPARE(screen.mode("chat-e"), QStringLiteral("Не использовать в общей памяти"));
        // This chat was given an empty preview, so the title falls back to "Новый чат".
        QCOMPARE(child<quillon::ElidedLabel>(child<QWidget>(screen.page, QStringLiteral("shared-chat-chat-e")),
                                             QStringLiteral("sharedChatTitle"))
                     ->fullText(),
                 QStringLiteral("Новый чат"));
        shot(screen.page, QStringLiteral("shared-memory-chats"));

        screen.box("chat-e")->click();
        QTRY_COMPARE(screen.rig.count(QStringLiteral("memory.sharing.set")), 1);
        // The request is counted before its reply has been handled, so the switch and its text are
        // read only once the page is idle.
        QTRY_VERIFY(screen.idle());
        // The request carries the mode being asked for: "chat-e" was excluded, so the click sends
        // "shared".
        JSON_COMPARE(screen.rig.requestsOf(QStringLiteral("memory.sharing.set"))[0]["key"], Json("shared"));
        QCOMPARE(screen.mode("chat-e"), QStringLiteral("Использовать в общей памяти"));
        QVERIFY(screen.box("chat-e")->isChecked());
    }

    // A single read-only entry locks the whole page: "chat-b" is not marked itself, yet its switch
    // is disabled along with that of "chat-a".
    void readOnlyDeviceChangesNothing()
    {
        SharedScreen screen(scenarioWith("conversations", Json::array({sharedChat("chat-a", "А", "shared", true),
                                                                          sharedChat("chat-b", "Б", "excluded")})));
        QTRY_VERIFY(screen.idle() && screen.page->controller().chats().size() == 2);
        QVERIFY(visibleIn(screen.page, QStringLiteral("sharedMemoryReadOnly")));
        QVERIFY(!screen.box("chat-a")->isEnabled());
        QVERIFY(!screen.box("chat-b")->isEnabled());
    }

    void noChatsIsSaidOnlyAfterTheLoad()
    {
        Json reply = Json{{"allowed", true}, {"network", "net-1"}, {"items", Json::array()}, {"done", true}};
        Json slow = scriptedReply("memory.conversations", reply);
        // Holds the reply back for 400 ms, so the loading state is still there when the checks
        // right after construction look at it.
        slow["delay_ms"] = 400;
        Json scenario = Json::object();
        scenario["replies"] = Json::array({slow});
        SharedScreen screen(scenario);
        QVERIFY(screen.page->controller().busy());
        // An empty list means nothing before the reply, so until then only the progress is shown.
        QVERIFY(!visibleIn(screen.page, QStringLiteral("sharedMemoryEmpty")));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("sharedMemoryReadOnly")));
        QVERIFY(visibleIn(screen.page, QStringLiteral("sharedMemoryProgress")));
        QTRY_VERIFY(screen.idle());
        QVERIFY(visibleIn(screen.page, QStringLiteral("sharedMemoryEmpty")));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("sharedMemoryProgress")));
    }

    void unconfirmedChangeDisablesEverySwitchUntilALoad()
    {
        Json scenario = scenarioWith("conversations", Json::array({sharedChat("chat-a", "А", "excluded"),
                                                                   sharedChat("chat-b", "Б", "shared")}));
        Json excluded = Json::object();
        excluded["version"] = 1;
        excluded["conversation"] = "chat-a";
        // The click asks for "shared", but the scripted reply reports "excluded". The reply is
        // allowed and still does not confirm the change, which is what makes it unconfirmed.
        excluded["mode"] = "excluded";
        excluded["policy_hash"] = std::string(64, 'e');
        scenario["replies"] = Json::array({scriptedReply("memory.sharing.set", Json{{"allowed", true}, {"network", "net-1"}, {"sharing", excluded}})});
        SharedScreen screen(scenario);
        QTRY_VERIFY(screen.idle() && screen.page->controller().chats().size() == 2);
        screen.box("chat-a")->click();
        QTRY_VERIFY(screen.idle() && screen.page->controller().unconfirmed());
        QVERIFY(!screen.box("chat-a")->isEnabled());
        // The lock covers "chat-b" too, although its own mode was never in question.
        QVERIFY(!screen.box("chat-b")->isEnabled());
        // The switch goes back to the last known mode and does not keep the position it was
        // clicked into.
        QVERIFY(!screen.box("chat-a")->isChecked());
        QVERIFY(visibleIn(screen.page, QStringLiteral("sharedMemoryError")));
        shot(screen.page, QStringLiteral("shared-memory-unconfirmed"));

        QTest::mouseClick(child<QToolButton>(screen.page, QStringLiteral("sharedMemoryReload")), Qt::LeftButton);
        QTRY_VERIFY(screen.idle() && !screen.page->controller().unconfirmed());
        QVERIFY(screen.box("chat-a")->isEnabled());
        QVERIFY(screen.box("chat-b")->isEnabled());
        // Still one request: reloading reads the chats again and does not repeat the unconfirmed
        // change.
        QCOMPARE(screen.rig.count(QStringLiteral("memory.sharing.set")), 1);
    }

    void closingDisposesTheController()
    {
        SharedScreen screen(scenarioWith("conversations", Json::array({sharedChat("chat-a", "А", "shared")})));
        // Watches the controller separately from the page, so the checks below cover the end of
        // both.
        QPointer<quillon::SharedMemoryController> controller(&screen.page->controller());
        QTRY_VERIFY(screen.idle());
        screen.stack.back();
        QTRY_VERIFY(!controller);
        QVERIFY(!screen.page);
    }
};

ZELVORA_TEST(SharedMemoryPageTest)
#include "shared_page_test.moc"
