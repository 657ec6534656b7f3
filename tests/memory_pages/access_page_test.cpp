/*
 * Runs a real MemoryAccessPage against a scripted rig and checks which blocks it shows and which
 * requests it sends. A test describes peers and status as JSON, builds an AccessScreen from them,
 * waits for settled(), then clicks widgets found by object name. What the user sees is read back
 * from labels and visibility, and what was asked for from the rig's list of requests. Results of a
 * click come later through the event loop, so the tests wait for them with the QTRY macros.
 */
#include "pages_rig.h"

#include <QMenu>

using namespace zelvora::test;
using quillon::Json;
using quillon::MemoryAccessPage;

namespace {

// The extra members are written last, so one that repeats a name set here, such as can_share, wins
// over the argument. The default empty object adds nothing.
Json accessPeer(const char *id, bool canReceive, bool canShare, const Json &extra = Json::object())
{
    Json record = Json::object();
    record["peer"] = id;
    record["can_receive"] = canReceive;
    record["can_share"] = canShare;
    for (const auto &[key, value] : extra.items())
        record[key] = value;
    return record;
}

// The access page over a loaded controller, pushed on the stack.
struct AccessScreen {
    NotesRig rig;
    PageStack stack;
    std::unique_ptr<quillon::PortableMemoryController> notes;
    // Turns null by itself once the page is destroyed, so a test can see that the page has gone.
    QPointer<MemoryAccessPage> page;

    explicit AccessScreen(const Json &scenario, const Json &status = Json::object()) : rig(scenario)
    {
        if (!status.empty())
            rig.overrideStatus(status);
        notes = takeNotes(rig);
        awaitTask(notes->load());
        page = new MemoryAccessPage(*notes);
        stack.push(page);
    }
    ~AccessScreen()
    {
        // The page was built on a reference to the controller, so it goes first. Left to the
        // members, notes would be destroyed before stack, and a page still alive would refer to a
        // dead controller. If the page has already closed, data() is null and the delete does
        // nothing.
        delete page.data();
        notes->dispose();
    }
    // A loaded status alone is not enough: a call still running could change the page between two
    // checks.
    bool settled() const { return notes->accessLoaded() && !notes->busy(); }
    QWidget *tile(const QString &name) const { return child<QWidget>(page, name); }
};

} // namespace

class MemoryAccessPageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The receiving block is expected for none, expired and cancelled. A pending permission swaps
    // it for the waiting block, and received and revoked show neither.
    void blocksFollowTheReceiveState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("receiving");
        QTest::addColumn<bool>("pending");
        QTest::newRow("none") << "none" << true << false;
        QTest::newRow("expired") << "expired" << true << false;
        QTest::newRow("cancelled") << "cancelled" << true << false;
        QTest::newRow("pending") << "pending" << false << true;
        QTest::newRow("received") << "received" << false << false;
        QTest::newRow("revoked") << "revoked" << false << false;
    }
    void blocksFollowTheReceiveState()
    {
        QFETCH(QString, state);
        QFETCH(bool, receiving);
        QFETCH(bool, pending);
        Json reply = Json::object();
        reply["allowed"] = true;
        reply["network"] = "net-1";
        reply["peers"] = Json::array({accessPeer("dev-2", true, false)});
        reply["receive"] = Json{{"state", state.toStdString()}};
        Json scenario = Json::object();
        scenario["replies"] = Json::array({scriptedReply("memory.access.status", reply, 50)});
        AccessScreen screen(scenario);
        QTRY_VERIFY(screen.settled());
        QVERIFY(!screen.page->isSource());
        QCOMPARE(visibleIn(screen.page, QStringLiteral("memoryAccessReceiving")), receiving);
        QCOMPARE(visibleIn(screen.page, QStringLiteral("memoryAccessPending")), pending);
        // The expected text comes from the function whose wording the page rules test pins, so
        // this checks that the page passes its state on. The source flag is false because
        // isSource() was just found false.
        QCOMPARE(labelText(screen.page, QStringLiteral("memoryAccessStatus")),
                 quillon::memoryAccessStatus(true, state, false));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("memoryAccessSource")));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("memoryAccessUnloaded")));
        // A tile added to a shown page is shown by the next pass of the loop.
        if (receiving)
            QTRY_VERIFY(visibleIn(screen.page, QStringLiteral("memory-source-dev-2")));
        if (pending) {
            QCOMPARE(labelText(screen.page, QStringLiteral("memoryAccessStatus")),
                     QStringLiteral("Разрешение выдано. Ожидаем защищённое соединение."));
            shot(screen.page, QStringLiteral("memory-access-pending"));
        }
    }

    // Asks the same peer twice, with the writer box clear and then ticked. It cancels in between
    // because the receiving block is hidden while a permission is pending.
    void switchChoosesTheRightToAdd()
    {
        AccessScreen screen(scenarioWith("memory_peers", Json::array({accessPeer("dev-2", true, false)})));
        QTRY_VERIFY(screen.settled());
        QVERIFY(visibleIn(screen.page, QStringLiteral("memoryAccessReceiving")));
        QVERIFY(!screen.page->receiveAsWriter());
        QTest::mouseClick(child<QPushButton>(screen.tile(QStringLiteral("memory-source-dev-2")),
                                             QStringLiteral("memoryAllowReceive")),
                          Qt::LeftButton);
        QTRY_COMPARE(screen.page->receiveState(), QStringLiteral("pending"));
        // The state can change before the call has finished, so idleness is awaited separately
        // before the blocks are checked.
        QTRY_VERIFY(!screen.notes->busy());
        QVERIFY(!visibleIn(screen.page, QStringLiteral("memoryAccessReceiving")));
        QVERIFY(visibleIn(screen.page, QStringLiteral("memoryAccessPending")));

        QTest::mouseClick(child<QPushButton>(screen.page, QStringLiteral("memoryAccessCancel")), Qt::LeftButton);
        QTRY_COMPARE(screen.page->receiveState(), QStringLiteral("cancelled"));
        QTRY_VERIFY(!screen.notes->busy());
        QVERIFY(visibleIn(screen.page, QStringLiteral("memoryAccessReceiving")));
        child<QCheckBox>(screen.page, QStringLiteral("memoryAccessWriter"))->click();
        QVERIFY(screen.page->receiveAsWriter());
        QTest::mouseClick(child<QPushButton>(screen.tile(QStringLiteral("memory-source-dev-2")),
                                             QStringLiteral("memoryAllowReceive")),
                          Qt::LeftButton);
        // The rig keeps the requests of the whole test, so the count is two and not one: index 0
        // is the click before the cancel, index 1 the click after it.
        QTRY_COMPARE(screen.rig.requestsOf(QStringLiteral("memory.receive.prepare")).size(), std::size_t(2));
        const std::vector<Json> prepares = screen.rig.requestsOf(QStringLiteral("memory.receive.prepare"));
        JSON_COMPARE(prepares[0]["value"], Json("read_only"));
        JSON_COMPARE(prepares[1]["value"], Json("writer"));
        JSON_COMPARE(prepares[1]["peer"], Json("dev-2"));
    }

    void sourceShowsItsRecipientsOnly()
    {
        // dev-2 can also receive, yet the receiving block must stay hidden on a source. For dev-3
        // the mode mirror is not a listed one and delivery_state is absent, so its line falls back
        // to sharing switched off and a key not passed yet.
        Json peers = Json::array({accessPeer("dev-2", true, true, Json{{"share_mode", "writer"}, {"delivery_state", "delivered"}}),
                                  accessPeer("dev-3", false, true, Json{{"share_mode", "mirror"}})});
        AccessScreen screen(scenarioWith("memory_peers", peers), Json{{"can_initialize", true}});
        QTRY_VERIFY(screen.settled());
        QVERIFY(screen.page->isSource());
        QCOMPARE(labelText(screen.page, QStringLiteral("memoryAccessStatus")),
                 QStringLiteral("Память этой сети уже хранится на этом устройстве. Выберите получателя ниже."));
        QVERIFY(!visibleIn(screen.page, QStringLiteral("memoryAccessReceiving")));
        QVERIFY(visibleIn(screen.page, QStringLiteral("memoryAccessSource")));
        QCOMPARE(labelText(screen.page, QStringLiteral("memoryAccessWriteLine")),
                 QStringLiteral("Запись заметок на этом устройстве разрешена"));
        QVERIFY(visibleIn(screen.page, QStringLiteral("memoryAccessSharing")));
        QCOMPARE(labelText(screen.tile(QStringLiteral("memory-recipient-dev-2")), QStringLiteral("memoryRecipientState")),
                 QStringLiteral("Разрешено чтение и запись · Ключ доставлен"));
        QCOMPARE(labelText(screen.tile(QStringLiteral("memory-recipient-dev-3")), QStringLiteral("memoryRecipientState")),
                 QStringLiteral("Передача выключена · Ключ ещё не передан"));
        shot(screen.page, QStringLiteral("memory-access-source"));

        // The menu's choice is what is asked for.
        auto *menu = child<QToolButton>(screen.tile(QStringLiteral("memory-recipient-dev-3")),
                                        QStringLiteral("memoryRecipientMenu"))
                         ->menu();
        QCOMPARE(menu->actions().size(), 3);
        menu->findChild<QAction *>(QStringLiteral("share-off"))->trigger();
        // dev-3 already reads as switched off, but its stored mode was mirror, so choosing off
        // must still send a request.
        QTRY_COMPARE(screen.rig.requestsOf(QStringLiteral("memory.share.set")).size(), std::size_t(1));
        JSON_COMPARE(screen.rig.requestsOf(QStringLiteral("memory.share.set"))[0]["value"], Json("off"));
        JSON_COMPARE(screen.rig.requestsOf(QStringLiteral("memory.share.set"))[0]["peer"], Json("dev-3"));
        QTRY_VERIFY(!screen.notes->busy());

        // "К заметкам" goes back.
        QTest::mouseClick(child<QPushButton>(screen.page, QStringLiteral("memoryAccessToNotes")), Qt::LeftButton);
        // The pointer turning null proves that going back destroys the page and does not just hide
        // it.
        QTRY_VERIFY(!screen.page);
    }

    // Counts are relative to the reads made while opening, whose number is not tested here.
    // Returning to the active state must read at once, giving reads + 1, and the explicit refresh
    // then gives reads + 2.
    void pollFollowsTheAppState()
    {
        AccessScreen screen(Json::object());
        QTRY_VERIFY(screen.settled());
        QVERIFY(screen.page->polling());
        const int reads = screen.rig.count(QStringLiteral("memory.access.status"));
        screen.page->applicationStateChanged(Qt::ApplicationHidden);
        QVERIFY(!screen.page->polling());
        screen.page->applicationStateChanged(Qt::ApplicationActive);
        QVERIFY(screen.page->polling());
        QTRY_COMPARE(screen.rig.count(QStringLiteral("memory.access.status")), reads + 1);
        QTRY_VERIFY(!screen.notes->busy());
        screen.page->refresh();
        QTRY_COMPARE(screen.rig.count(QStringLiteral("memory.access.status")), reads + 2);
    }
};

// A Q_OBJECT class defined in a .cpp file needs its generated .moc included after the class, as
// done below.
ZELVORA_TEST(MemoryAccessPageTest)
#include "access_page_test.moc"
