/*
 * Tests the protected memory page alone over a notes rig, together with the entry that leads to
 * it. A page test usually takes the controller out of an opened rig, hands it to a page, pushes
 * that onto a stack and waits for the first load before clicking widgets found by object name.
 * Results are checked on three sides: the controller's state, the texts and visibility on the
 * page, and the requests the rig has counted. The rig is declared before the stack, so the page
 * and its controller are destroyed while the rig still exists.
 */
#include "pages_rig.h"

#include <QDialog>
#include <QLineEdit>

using namespace zelvora::test;
using quillon::Json;
using quillon::PortableMemoryPage;

namespace {

// The page's visible note cards, top to bottom, by event id.
QStringList noteCards(PortableMemoryPage *page)
{
    // findChildren() gives no screen order, so the cards are gathered first and sorted by
    // position. The editor has to be named as an exception because its object name starts with the
    // same prefix as the cards.
    QList<QWidget *> cards;
    for (QWidget *w : page->findChildren<QWidget *>())
        if (w->objectName().startsWith(QStringLiteral("memory-note-")) && w->objectName() != QStringLiteral("memory-note-editor")
            && w->isVisibleTo(page->window()))
            cards << w;
    // y() is relative to the parent widget, so this order holds for cards that share one parent.
    std::sort(cards.begin(), cards.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
    QStringList names;
    // Drops the 12 characters of "memory-note-", so "memory-note-big-1" gives "big-1".
    for (QWidget *w : cards)
        names << w->objectName().mid(12);
    return names;
}

// Types a note and returns once it is in the list and the exchange after it has ended. The page
// must be loaded beforehand, since success is measured as one note more than before the click.
void addNote(PortableMemoryPage *page, const QString &text)
{
    auto *editor = child<QPlainTextEdit>(page, QStringLiteral("memory-note-editor"));
    editor->setFocus();
    editor->setPlainText(text);
    const std::size_t before = page->controller().notes().size();
    QTest::mouseClick(child<QPushButton>(page, QStringLiteral("memoryAddNote")), Qt::LeftButton);
    QTRY_COMPARE(page->controller().notes().size(), before + 1);
    // The note joins the list before the work is over; without this wait a caller could read the
    // phase or the request counts too early.
    QTRY_VERIFY(!page->controller().busy());
}

QString idOf(const quillon::MemoryNote &note) { return quillon::noteEventId(note); }

} // namespace

// Qt Test runs each private slot as a test of its own, except that a slot ending in _data supplies
// the rows for the slot it is named after. No rig is shared between them.
class ProtectedMemoryPageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entryOpensOrExplains()
    {
        PageStack stack;
        int opened = 0;
        auto *entry = new quillon::OwnerMemoryEntry(QStringLiteral("Связь памяти установлена"), [&opened] { ++opened; });
        stack.push(entry);
        QTest::mouseClick(entry, Qt::LeftButton);
        QCOMPARE(opened, 1);
        QVERIFY(!stack.findChild<QDialog *>(QStringLiteral("ownerMemoryInfo")));

        // The empty second argument takes the action away, so the same click now has to explain
        // the state in a dialog and the counter has to stay at 1.
        entry->set(QStringLiteral("Локальный модуль памяти ещё не подключён"), {});
        QTest::mouseClick(entry, Qt::LeftButton);
        QCOMPARE(opened, 1);
        // A QPointer turns null when its object is destroyed, so the last check proves that the
        // dialog was deleted and not merely hidden.
        QPointer<QDialog> dialog = stack.findChild<QDialog *>(QStringLiteral("ownerMemoryInfo"));
        QVERIFY(dialog);
        // The dialog text is the entry's current label, a blank line and a fixed explanation.
        QCOMPARE(labelText(dialog, QStringLiteral("dialogText")),
                 QStringLiteral("Локальный модуль памяти ещё не подключён\n\nОбщий чат и подключение памяти проверяются "
                                "отдельно. Состояние памяти пока не подтверждено."));
        auto *ok = child<QPushButton>(dialog, QStringLiteral("dialogConfirm"));
        QCOMPARE(ok->text(), QStringLiteral("Понятно"));
        ok->click();
        QTRY_VERIFY(!dialog);
    }

    void notesAreAddedSearchedAndKeptOpen()
    {
        NotesRig rig;
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        quillon::PortableMemoryController &c = page->controller();
        QTRY_VERIFY(c.loaded() && !c.busy());
        QVERIFY(visibleIn(page, QStringLiteral("memoryReadyBlock")));
        QCOMPARE(labelText(page, QStringLiteral("memoryEmpty")), QStringLiteral("Заметок пока нет. Добавьте важный факт выше."));
        QVERIFY(visibleIn(page, QStringLiteral("memoryEmpty")));

        // A heading mark on the first line lets the checks below tell title from body: the title
        // becomes "Пароль от Wi-Fi", while the opened body keeps the "# " and the second line.
        addNote(page, QStringLiteral("# Пароль от Wi-Fi\nзвезда-42"));
        // Saved, then exchanged with the store; the editor is emptied.
        QVERIFY(child<QPlainTextEdit>(page, QStringLiteral("memory-note-editor"))->toPlainText().isEmpty());
        QCOMPARE(c.phase(), QStringLiteral("synced"));
        QCOMPARE(labelText(page, QStringLiteral("memoryStatus")), QStringLiteral("Синхронизировано"));
        // The status text alone could be wrong, so the store itself is asked whether something
        // arrived.
        QVERIFY(!rig.stored().empty());
        addNote(page, QStringLiteral("Ключи от ДАЧИ у соседа"));
        // The controller keeps notes in the order they were added, while the page shows the latest
        // on top. Index 0 is therefore the Wi-Fi note, which is the lower card.
        const QString wifi = idOf(c.notes()[0]);
        const QString keys = idOf(c.notes()[1]);
        QCOMPARE(noteCards(page), (QStringList{keys, wifi}));
        QVERIFY(!visibleIn(page, QStringLiteral("memoryEmpty")));
        QCOMPARE(child<QWidget>(page, QStringLiteral("memory-note-") + wifi)->findChild<quillon::ElidedLabel *>()->fullText(),
                 QStringLiteral("Пароль от Wi-Fi"));

        // Opened, it shows the whole text, and stays open across redraws.
        QWidget *card = child<QWidget>(page, QStringLiteral("memory-note-") + wifi);
        QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("memoryNoteHeader")), Qt::LeftButton);
        QVERIFY(visibleIn(page, QStringLiteral("memory-body-") + wifi));
        QCOMPARE(labelText(page, QStringLiteral("memory-body-") + wifi), QStringLiteral("# Пароль от Wi-Fi\nзвезда-42"));
        QVERIFY(visibleIn(card, QStringLiteral("memoryNoteDelete")));

        auto *search = child<QLineEdit>(page, QStringLiteral("memorySearch"));
        // Search ignores case for Cyrillic too: "дачи" finds "ДАЧИ".
        search->setText(QStringLiteral("дачи"));
        QCOMPARE(noteCards(page), QStringList{keys});
        // This word stands only in the second line of the note, so a match proves that the whole
        // text is searched and not just the title.
        search->setText(QStringLiteral("ЗВЕЗДА"));
        QCOMPARE(noteCards(page), QStringList{wifi});
        // The card was filtered out by the previous search and comes back still open, so its open
        // state must not depend on its being shown.
        QVERIFY(visibleIn(page, QStringLiteral("memory-body-") + wifi));
        // A search without results must not look like a memory that is not ready: the block and
        // the add button stay, so a note can still be written.
        search->setText(QStringLiteral("нет такого"));
        QVERIFY(noteCards(page).isEmpty());
        QVERIFY(visibleIn(page, QStringLiteral("memoryReadyBlock")));
        QVERIFY(visibleIn(page, QStringLiteral("memoryAddNote")));
        search->clear();
        QCOMPARE(noteCards(page), (QStringList{keys, wifi}));
        shot(page, QStringLiteral("protected-memory-notes"));
    }

    // The limit is inclusive and counted as QString::size() counts, in UTF-16 units and not in
    // UTF-8 bytes. A text of exactly that size stays whole, and one more letter is refused.
    void editorTakesAtMostTheLimit()
    {
        NotesRig rig;
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        QTRY_VERIFY(page->controller().loaded() && !page->controller().busy());
        auto *editor = child<QPlainTextEdit>(page, QStringLiteral("memory-note-editor"));
        editor->setPlainText(QString(PortableMemoryPage::kEditorLimit, u'а'));
        QCOMPARE(editor->toPlainText().size(), PortableMemoryPage::kEditorLimit);
        editor->setFocus();
        editor->insertPlainText(QStringLiteral("б"));
        // The whole text is compared, not only its size, because a new letter that pushed out an
        // old one would leave the size unchanged.
        QCOMPARE(editor->toPlainText(), QString(PortableMemoryPage::kEditorLimit, u'а'));
    }

    // Here the memory is ready but its list cannot be read, and the page must not claim that there
    // are no notes.
    void failedListShowsItsTexts()
    {
        Json scenario = Json::object();
        // The reply is allowed, but its items are a string where a list belongs, so the request
        // succeeds and reading it fails.
        scenario["replies"] = Json::array({scriptedReply("memory.notes", Json{{"allowed", true}, {"items", "x"}})});
        NotesRig rig(scenario);
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        quillon::PortableMemoryController &c = page->controller();
        // Waits for the error and not for loaded(), as this load is meant to fail.
        QTRY_VERIFY(c.error() && !c.busy());
        QVERIFY(c.memoryReady() && c.notes().empty());
        QCOMPARE(labelText(page, QStringLiteral("memoryEmpty")), QStringLiteral("Список заметок не загружен. Попробуйте обновить."));
        QCOMPARE(labelText(page, QStringLiteral("memoryStatus")), QStringLiteral("Заметки не загружены"));
        QVERIFY(visibleIn(page, QStringLiteral("memoryError")));
        QCOMPARE(labelText(page, QStringLiteral("memoryError")), *c.error());
        shot(page, QStringLiteral("protected-memory-failed-list"));
    }

    // A sync that leaves a record here, or meets a store that cannot hand
    // over its next record, is shown as such on the page, never as synced.
    void syncThatStopsAtARecordShowsWhy_data()
    {
        QTest::addColumn<bool>("ownTooLarge");
        QTest::addColumn<QString>("error");
        // In this row the device's own record is what cannot leave, and the message names that
        // cause; the other row gets the general failure text.
        QTest::newRow("an own record too large to travel")
            << true << QStringLiteral("Запись памяти слишком большая: другие устройства её не получат");
        QTest::newRow("a stored record no page carries")
            << false << QStringLiteral("Не удалось синхронизировать. Изменения сохранены на устройстве.");
    }
    // Runs once for each row. Both end in an error on the page, but from opposite directions: a
    // local record too large to send, or a stored one too large to be handed over.
    void syncThatStopsAtARecordShowsWhy()
    {
        QFETCH(bool, ownTooLarge);
        QFETCH(QString, error);
        NotesRig rig;
        Json stored = Json::array({Json{{"cursor", 1}, {"packet", memoryPacket("dev-2", "small-1")}}});
        if (!ownTooLarge) {
            // Padded up to the packet limit and placed between two small records. The sync takes
            // cursor 1, stops at cursor 2 and must not skip ahead to cursor 3.
            stored.push_back(Json{{"cursor", 2}, {"packet", paddedMemoryPacket("dev-2", "big-2", quillon::kMemoryPacketMaxChars)}});
            stored.push_back(Json{{"cursor", 3}, {"packet", memoryPacket("dev-2", "small-3")}});
        }
        Json seeded = Json::object();
        seeded["memory"]["net-1"] = stored;
        // Has to be set before takeNotes() opens the rig, so that the records are in the store
        // from the first exchange on.
        rig.relay.setState(seeded);
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        quillon::PortableMemoryController &c = page->controller();
        QTRY_VERIFY_WITH_TIMEOUT(c.loaded() && !c.busy(), 30'000);
        if (ownTooLarge) {
            // Builds the packet around a given text with the same device, id and kind as the
            // record below, so the measured length includes everything that surrounds the text.
            const auto padded = [](const std::string &text) {
                return eventPacket("dev-1", "big-1", Json{{"kind", "fact"}, {"text", text}});
            };
            // One character past the longest text that still travels, the smallest excess there
            // is. If 1000 were the longest, the record would get 1001.
            rig.appendText("big-1", std::string(longestTravellingText(padded) + 1, 'x'));
        }
        QTest::mouseClick(child<QToolButton>(page, QStringLiteral("memorySync")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(c.error() && !c.busy(), 30'000);
        QVERIFY(visibleIn(page, QStringLiteral("memoryError")));
        QCOMPARE(labelText(page, QStringLiteral("memoryError")), error);
        QVERIFY(labelText(page, QStringLiteral("memoryStatus")) != QStringLiteral("Синхронизировано"));
        // The record that could not be sent must still be held on the device, and a small record
        // that came before the oversized one must have been kept.
        QCOMPARE(heldEventIds(rig).first(), ownTooLarge ? QStringLiteral("big-1") : QStringLiteral("small-1"));
        // Telling in the second row, where "small-3" is in the store behind the oversized record:
        // finding it here would mean that the sync had passed over a gap.
        QVERIFY(!heldEventIds(rig).contains(QStringLiteral("small-3")));
        shot(page, ownTooLarge ? QStringLiteral("protected-memory-record-held-back")
                               : QStringLiteral("protected-memory-store-stops"));
    }

    // When the memory does not exist yet and this device may create it, the page offers creation
    // in place of receiving, and the notes block stays hidden until creation has succeeded.
    void newMemoryIsCreated()
    {
        NotesRig rig(scenarioWith("memory_initialized", false));
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        QTRY_VERIFY(page->controller().loaded() && !page->controller().busy());
        QVERIFY(!visibleIn(page, QStringLiteral("memoryReadyBlock")));
        QVERIFY(!visibleIn(page, QStringLiteral("memoryReceive")));
        QVERIFY(visibleIn(page, QStringLiteral("memoryInitialize")));
        QTest::mouseClick(child<QPushButton>(page, QStringLiteral("memoryInitialize")), Qt::LeftButton);
        QTRY_VERIFY(page->controller().initialized() && !page->controller().busy());
        QCOMPARE(rig.count(QStringLiteral("memory.initialize")), 1);
        QVERIFY(visibleIn(page, QStringLiteral("memoryReadyBlock")));
        QVERIFY(!visibleIn(page, QStringLiteral("memoryInitialize")));
    }

    void receivingOpensAccessAndThePollWaitsForIt()
    {
        NotesRig rig(scenarioWith("memory_initialized", false));
        // The same missing memory, but this device may not create it. That alone turns the offer
        // from creating into receiving.
        rig.overrideStatus(Json{{"can_initialize", false}});
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        // The receive button asks for its page through pageRequested, so the stack has to follow
        // the page for the access page to appear.
        stack.follow(page);
        QTRY_VERIFY(page->controller().loaded() && !page->controller().busy());
        QVERIFY(!visibleIn(page, QStringLiteral("memoryReadyBlock")));
        QVERIFY(!visibleIn(page, QStringLiteral("memoryInitialize")));
        QVERIFY(visibleIn(page, QStringLiteral("memoryReceive")));
        shot(page, QStringLiteral("protected-memory-receive"));

        QTest::mouseClick(child<QPushButton>(page, QStringLiteral("memoryReceive")), Qt::LeftButton);
        QVERIFY(stack.top<quillon::MemoryAccessPage>());
        QVERIFY(page->accessOpen());
        QTRY_VERIFY(rig.count(QStringLiteral("memory.access.status")) == 1 && !page->controller().busy());
        // Taken once the page is idle, so a status request still under way cannot be mistaken for
        // one caused by refresh().
        const int statuses = rig.count(QStringLiteral("memory.status"));
        page->refresh();
        // A request that must not happen cannot be waited for, so a short pause gives a wrong one
        // time to show up.
        QTest::qWait(50);
        QCOMPARE(rig.count(QStringLiteral("memory.status")), statuses);

        stack.back();
        QTRY_VERIFY(!page->accessOpen());
        // Closing the access page asks for the status once by itself. From a baseline of 3 the
        // count goes to 4 here and to 5 after the explicit refresh below.
        QTRY_COMPARE(rig.count(QStringLiteral("memory.status")), statuses + 1);
        QTRY_VERIFY(!page->controller().busy());
        // Back on top, the tick runs again.
        page->refresh();
        QTRY_COMPARE(rig.count(QStringLiteral("memory.status")), statuses + 2);
    }

    // Polling stops when the application is hidden, does not resume on merely becoming inactive,
    // and resumes on becoming active with one status request. The stops themselves send nothing.
    void pollFollowsTheAppState()
    {
        NotesRig rig;
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        QTRY_VERIFY(page->controller().loaded() && !page->controller().busy());
        QVERIFY(page->polling());
        const int statuses = rig.count(QStringLiteral("memory.status"));
        page->applicationStateChanged(Qt::ApplicationHidden);
        QVERIFY(!page->polling());
        page->applicationStateChanged(Qt::ApplicationInactive);
        QVERIFY(!page->polling());
        QCOMPARE(rig.count(QStringLiteral("memory.status")), statuses);
        page->applicationStateChanged(Qt::ApplicationActive);
        QVERIFY(page->polling());
        QTRY_COMPARE(rig.count(QStringLiteral("memory.status")), statuses + 1);
    }

    void dismissedDeletionDeletesNothing()
    {
        NotesRig rig;
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        QTRY_VERIFY(page->controller().loaded() && !page->controller().busy());
        addNote(page, QStringLiteral("Не удалять"));
        const QString id = idOf(page->controller().notes()[0]);
        QWidget *card = child<QWidget>(page, QStringLiteral("memory-note-") + id);
        QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("memoryNoteHeader")), Qt::LeftButton);
        // Read after the note was added, so only what the dialog leads to is counted.
        const int appends = rig.count(QStringLiteral("memory.append"));

        QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("memoryNoteDelete")), Qt::LeftButton);
        QPointer<QDialog> dialog = stack.findChild<QDialog *>(QStringLiteral("memoryDeleteDialog"));
        QVERIFY(dialog);
        QCOMPARE(labelText(dialog, QStringLiteral("dialogTitle")), QStringLiteral("Удалить заметку?"));
        shot(dialog, QStringLiteral("protected-memory-delete-dialog"));
        dialog->reject();
        // The rejected dialog must be gone before the second one opens, or the lookup by name
        // below could return the old one.
        QTRY_VERIFY(!dialog);
        QTest::qWait(50);
        QCOMPARE(rig.count(QStringLiteral("memory.append")), appends);
        QCOMPARE(page->controller().notes().size(), std::size_t(1));

        // Chosen, it deletes that very note and syncs.
        QTest::mouseClick(card->findChild<QPushButton *>(QStringLiteral("memoryNoteDelete")), Qt::LeftButton);
        dialog = stack.findChild<QDialog *>(QStringLiteral("memoryDeleteDialog"));
        QVERIFY(dialog);
        child<QPushButton>(dialog, QStringLiteral("dialogConfirm"))->click();
        QTRY_VERIFY(page->controller().notes().empty());
        QTRY_VERIFY(!page->controller().busy());
        // Deleting is itself written as one appended record, so the count rises by exactly one.
        QCOMPARE(rig.count(QStringLiteral("memory.append")), appends + 1);
        QCOMPARE(page->controller().phase(), QStringLiteral("synced"));
        // The cards are widgets and may lag behind the controller's list, so their removal is
        // waited for separately.
        QTRY_VERIFY(noteCards(page).isEmpty());
    }

    // takeNotes() hands the controller over to the page, so closing the page has to destroy it.
    // The deletion is deferred by back(), hence the wait.
    void closingDisposesTheController()
    {
        NotesRig rig;
        PageStack stack;
        auto *page = new PortableMemoryPage(takeNotes(rig));
        stack.push(page);
        QPointer<quillon::PortableMemoryController> c(&page->controller());
        QTRY_VERIFY(c->loaded() && !c->busy());
        stack.back();
        QTRY_VERIFY(!c);
    }
};

ZELVORA_TEST(ProtectedMemoryPageTest)
#include "protected_memory_test.moc"
