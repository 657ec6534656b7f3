/*
 * Walks from a device's network page into the memory pages and back, clicking real widgets while
 * links talk to a test relay. A test seeds the relay with two known tokens, waits until each
 * device's link has an owner signer, and clears the owner runtime afterwards. A DeviceScreen then
 * puts the network page in a page stack, where requested pages land on top and are read back by
 * type. The second test runs two such screens against one relay, so a note or its deletion can
 * reach the other device through the relay's store.
 */
#include "../memory_mirror/memory_device.h"
#include "pages_rig.h"

#include "network_page.h"
#include "network_page_rules.h"
#include "network_page_screens.h"

#include <QDialog>
#include <QScrollArea>

using namespace zelvora::test;
using quillon::Json;

namespace {

// The tokens and profile ids here have to match those passed to MemoryDevice in the tests, since
// the relay finds a device's account by its token: "token-laptop-0123456789abcdef" gives the
// account of "laptop-1".
Json twoDeviceRelayState()
{
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-studio-0123456789abcdef"] = profileAccount("studio-1");
    state["devices_by_token"]["token-laptop-0123456789abcdef"] = profileAccount("laptop-1");
    return state;
}

// The network page of a device in its own stack, on its network tab.
struct DeviceScreen {
    PageStack stack;
    // Not owned here: push() reparents the page into a holder inside the stack, so it is deleted
    // together with the stack.
    quillon::NetworkPage *network = nullptr;

    explicit DeviceScreen(quillon::NetworkLink &link)
    {
        quillon::useNetworkPageParts();
        network = new quillon::NetworkPage(link, false, quillon::kNetworkSection);
        stack.push(network);
        // Without this connection a click on the entry would leave the network page on top, and
        // openMemory() would return null because top() looks for a page of another type.
        stack.follow(network);
    }
    quillon::OwnerMemoryEntry *entry() const
    {
        return network->findChild<quillon::OwnerMemoryEntry *>(QStringLiteral("ownerMemoryEntry"));
    }
    // The entry scrolled into view and clicked.
    void click(QWidget *target)
    {
        // The target must not be null, because its size is read for the click point. A page
        // without a scroll area is clicked as it stands.
        auto *scroll = network->findChild<QScrollArea *>();
        if (scroll)
            scroll->ensureWidgetVisible(target);
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(target->width() / 2, target->height() / 2));
    }
    // Reads the top page straight after the click, without waiting, so the entry has to request
    // its page within the click itself. Gives null when some other page is on top, which is why
    // callers verify the result.
    quillon::PortableMemoryPage *openMemory()
    {
        click(entry());
        return stack.top<quillon::PortableMemoryPage>();
    }
};

} // namespace

class MemoryPagesWayTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void networkPageOpensThePages();
    void noteAndItsDeletionReachTheOtherDevice();
};

// Goes down each way from the network page and comes back: memory, then access and shared chats
// from there, then the saved history. After each back() the page underneath must be the very
// object that was left, not a new one.
void MemoryPagesWayTest::networkPageOpensThePages()
{
    RelayStandIn relay;
    relay.setState(twoDeviceRelayState());
    relay.setRoutes(memoryDeviceRoutes());
    MemoryDevice studio(relay, "studio-1", "token-studio-0123456789abcdef", false);
    DeviceScreen screen(*studio.link);
    quillon::OwnerMemoryEntry *entry = screen.entry();
    QVERIFY(entry);
    QVERIFY(studio.settle([&] { return studio.link->_localOwnerSigner() != nullptr; }));
    // Cleared only after the link has its signer; the checks below then show that a link already
    // bound keeps its memory entry working.
    quillon::NetworkLink::useOwnerRuntime({}, {});
    // The label follows the link; with a signer bound the entry opens the page.
    QTRY_VERIFY(entry->opens());
    QCOMPARE(entry->label(), studio.link->memoryAvailabilityLabel());
    QVERIFY(entry->isVisibleTo(screen.network->window()));
    QVERIFY(visibleIn(screen.network, QStringLiteral("encryptedHistoryTile")));
    shot(screen.network, QStringLiteral("network-page-memory-entry"));

    quillon::PortableMemoryPage *page = screen.openMemory();
    QVERIFY(page);
    QTRY_VERIFY(page->controller().loaded() && !page->controller().busy());
    // Ties the opened page to this device: its controller must work on the same scope that the
    // link reports.
    QCOMPARE(page->controller().scope(), *studio.link->memoryScope());
    shot(page, QStringLiteral("protected-memory-from-network-page"));

    // Its ways on: the access page, then the shared chats.
    QTest::mouseClick(child<QToolButton>(page, QStringLiteral("memoryAccessButton")), Qt::LeftButton);
    auto *access = screen.stack.top<quillon::MemoryAccessPage>();
    QVERIFY(access);
    // Access data is loaded through the memory page's own controller, so the wait is on that page
    // and not on the access page.
    QTRY_VERIFY(page->controller().accessLoaded() && !page->controller().busy());
    shot(access, QStringLiteral("memory-access-from-network-page"));
    screen.stack.back();
    QTRY_VERIFY(screen.stack.top<quillon::PortableMemoryPage>() == page);
    // back() only schedules the deletion of the holder, so the access page can outlive the call
    // for a moment and the closed state is waited for.
    QTRY_VERIFY(!page->accessOpen() && !page->controller().busy());
    QTest::mouseClick(child<QPushButton>(page, QStringLiteral("sharedMemoryTile")), Qt::LeftButton);
    auto *shared = screen.stack.top<quillon::SharedMemoryPage>();
    QVERIFY(shared);
    QTRY_VERIFY(!shared->controller().busy() && !shared->controller().readOnly());
    shot(shared, QStringLiteral("shared-memory-from-network-page"));
    // Two steps, as the stack holds network, memory and shared pages. The first back() makes the
    // memory holder current at once, so the second one finds that holder's button.
    screen.stack.back();
    screen.stack.back();
    QTRY_VERIFY(screen.stack.top<quillon::NetworkPage>() == screen.network);

    // The saved history of this device.
    screen.click(child<QPushButton>(screen.network, QStringLiteral("encryptedHistoryTile")));
    auto *history = screen.stack.top<quillon::EncryptedHistoryPage>();
    QVERIFY(history);
    QTRY_VERIFY(!history->busy());
    QCOMPARE(labelText(history, QStringLiteral("historyEmpty")), QStringLiteral("Сохранённых переписок пока нет"));
    shot(history, QStringLiteral("history-from-network-page"));
    screen.stack.back();
}

namespace {

// The visible note card of that text, or none.
QWidget *cardOf(quillon::PortableMemoryPage *page, const QString &text)
{
    // Finds the note by its text in the controller, then its card by event id, so a note that is
    // known but not yet drawn gives null and callers can poll. With two notes of equal text only
    // the first is looked at.
    for (const quillon::MemoryNote &note : page->controller().notes())
        if (quillon::noteText(note) == text) {
            QWidget *card = child<QWidget>(page, QStringLiteral("memory-note-") + quillon::noteEventId(note));
            return card && card->isVisibleTo(page->window()) ? card : nullptr;
        }
    return nullptr;
}

// Both halves are needed: not being busy says nothing about whether a list was ever loaded.
bool idle(quillon::PortableMemoryPage *page) { return page->controller().loaded() && !page->controller().busy(); }

} // namespace

void MemoryPagesWayTest::noteAndItsDeletionReachTheOtherDevice()
{
    RelayStandIn relay;
    relay.setState(twoDeviceRelayState());
    relay.setRoutes(memoryDeviceRoutes());
    MemoryDevice studio(relay, "studio-1", "token-studio-0123456789abcdef", false);
    QVERIFY(studio.settle([&] { return studio.link->_localOwnerSigner() != nullptr; }));
    MemoryDevice laptop(relay, "laptop-1", "token-laptop-0123456789abcdef", false);
    QVERIFY(laptop.settle([&] { return laptop.link->_localOwnerSigner() != nullptr; }));
    // The call names no link, so it comes after both devices have their signers.
    quillon::NetworkLink::useOwnerRuntime({}, {});

    DeviceScreen a(*studio.link);
    DeviceScreen b(*laptop.link);
    QTRY_VERIFY(a.entry()->opens() && b.entry()->opens());
    quillon::PortableMemoryPage *pageA = a.openMemory();
    quillon::PortableMemoryPage *pageB = b.openMemory();
    QVERIFY(pageA && pageB);
    // The exchanges between the two devices get 30 seconds in place of the 5 that QTRY_VERIFY
    // allows by default.
    QTRY_VERIFY_WITH_TIMEOUT(idle(pageA) && idle(pageB), 30'000);

    // Typed on A and added: saved and sent to the network's store.
    const QString text = QStringLiteral("Ключи от дачи — у соседа в третьей квартире");
    auto *editor = child<QPlainTextEdit>(pageA, QStringLiteral("memory-note-editor"));
    editor->setFocus();
    editor->setPlainText(text);
    QTest::mouseClick(child<QPushButton>(pageA, QStringLiteral("memoryAddNote")), Qt::LeftButton);
    // The card alone would not be enough, because the phase checked next is meaningful only once
    // the exchange after saving has ended.
    QTRY_VERIFY_WITH_TIMEOUT(cardOf(pageA, text) && idle(pageA), 30'000);
    QCOMPARE(pageA->controller().phase(), QStringLiteral("synced"));
    // Shows that B has not received the note yet, so its later appearance comes from B's own steps
    // below.
    QVERIFY(!cardOf(pageB, text));

    // B's poll, then its sync, bring it there.
    pageB->refresh();
    // The poll is left to finish first, so that the sync button is pressed on an idle page.
    QTRY_VERIFY_WITH_TIMEOUT(idle(pageB), 30'000);
    QTest::mouseClick(child<QToolButton>(pageB, QStringLiteral("memorySync")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(cardOf(pageB, text) && idle(pageB), 30'000);
    QCOMPARE(cardOf(pageB, text)->findChild<quillon::ElidedLabel *>(QStringLiteral("memoryNoteTitle"))->fullText(), text);
    shot(pageB, QStringLiteral("two-profiles-note-on-b"));

    // Deleted on A through its dialog, then gone from B after the same steps.
    QWidget *card = cardOf(pageA, text);
    // The header click opens the card; the delete button is then pressed inside the opened card.
    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("memoryNoteHeader")), Qt::LeftButton);
    QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("memoryNoteDelete")), Qt::LeftButton);
    // Looked up right after the click, so the dialog must be open by then without having blocked
    // the click, and must be a descendant of the stack.
    auto *dialog = a.stack.findChild<QDialog *>(QStringLiteral("memoryDeleteDialog"));
    QVERIFY(dialog);
    child<QPushButton>(dialog, QStringLiteral("dialogConfirm"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(pageA->controller().notes().empty() && idle(pageA), 30'000);
    QCOMPARE(pageA->controller().phase(), QStringLiteral("synced"));
    QTRY_VERIFY(!cardOf(pageA, text));
    // Deleting on A does not touch what B already holds; B keeps its card until it syncs.
    QVERIFY(cardOf(pageB, text));
    pageB->refresh();
    QTRY_VERIFY_WITH_TIMEOUT(idle(pageB), 30'000);
    QTest::mouseClick(child<QToolButton>(pageB, QStringLiteral("memorySync")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(pageB->controller().notes().empty() && idle(pageB), 30'000);
    QVERIFY(!cardOf(pageB, text));
    QCOMPARE(labelText(pageB, QStringLiteral("memoryEmpty")), QStringLiteral("Заметок пока нет. Добавьте важный факт выше."));
    shot(pageB, QStringLiteral("two-profiles-deleted-on-b"));

    a.stack.back();
    b.stack.back();
}

ZELVORA_TEST(MemoryPagesWayTest)
#include "pages_way_test.moc"
