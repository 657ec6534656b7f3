/*
 * Checks the controller behind the notes page: reading, saving and deleting notes, syncing them
 * with a store, and ending when the account changes. load() reads the status and then the notes;
 * saving and deleting append events to the local log; sync() posts the outbox to the store and
 * then applies what the store sends back. NotesRig supplies the owner service and the relay and
 * counts their requests. The operations share the controller's state (busy, stale, phase, outbox
 * offset, store cursor), so a test has to call them in a fitting order, as a rule with load()
 * first.
 */
#include "../memory_mirror/large_record_rows.h"
#include "notes_rig.h"

#include "service_connections/store.h"

#include <QSignalSpy>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// The general texts that error() shows while the task itself fails with the precise reason. Sync
// failures that leave the phase at "sync" show kSyncFailed; one that ends with the phase at
// "restoring" shows kNotFinished.
const QString kNotFinished = QStringLiteral("Операция не завершена. Сохранённая локальная память остаётся доступна.");
const QString kSyncFailed = QStringLiteral("Не удалось синхронизировать. Изменения сохранены на устройстве.");

// Keeps the order of the list, so a comparison checks order as well as content. A note is a
// pointer to its record, hence (*note); get() throws if the text is of another type.
QStringList texts(const quillon::PortableMemoryController &notes)
{
    QStringList found;
    for (const quillon::MemoryNote &note : notes.notes())
        found << QString::fromStdString((*note)["payload"]["text"].get<std::string>());
    return found;
}

} // namespace

class NotesControllerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void statusDecidesHowNotesAreRead_data()
    {
        QTest::addColumn<Json>("overrides");
        QTest::addColumn<QString>("op");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("failure");
        // With no count to work from, the controller falls back to memory.read from offset 0.
        QTest::newRow("without note count: the whole log") << Json{{"note_count", nullptr}} << QStringLiteral("memory.read")
                                                           << qint64(0) << QString();
        // The read starts at the count minus 100, but not below zero: 250 gives 150, and 40 in the
        // next row gives 0.
        QTest::newRow("250 notes: the newest 100") << Json{{"note_count", 250}} << QStringLiteral("memory.notes")
                                                   << qint64(150) << QString();
        QTest::newRow("40 notes: all") << Json{{"note_count", 40}} << QStringLiteral("memory.notes") << qint64(0) << QString();
        // In the failing rows op and offset are not looked at, since no read of notes may follow.
        QTest::newRow("count too large") << Json{{"note_count", 100'001}} << QString() << qint64(-1)
                                         << QStringLiteral("Некорректное состояние памяти");
        // 4.0 is whole but stored as a floating-point number, and a count has to be an integer.
        QTest::newRow("count not an integer") << Json{{"note_count", 4.0}} << QString() << qint64(-1)
                                              << QStringLiteral("Некорректное состояние памяти");
        // Flags have to be real booleans: the text "true" ends in the same failure as a missing
        // flag.
        QTest::newRow("memory_ready as text") << Json{{"memory_ready", "true"}} << QString() << qint64(-1)
                                              << QStringLiteral("Обновите локальную службу памяти");
        QTest::newRow("read_only missing") << Json{{"read_only", nullptr}} << QString() << qint64(-1)
                                           << QStringLiteral("Обновите локальную службу памяти");
    }
    void statusDecidesHowNotesAreRead()
    {
        QFETCH(Json, overrides);
        QFETCH(QString, op);
        QFETCH(qint64, offset);
        QFETCH(QString, failure);
        NotesRig rig;
        rig.overrideStatus(overrides);
        auto &notes = rig.open();
        // An event of another conversation and kind: only the whole log lists it.
        rig.append("fact-1");
        if (failure.isEmpty()) {
            awaitTask(notes.load());
            QVERIFY(notes.loaded());
            QVERIFY(notes.error() == std::nullopt);
            const std::vector<Json> reads = rig.requestsOf(op);
            QCOMPARE(reads.size(), std::size_t(1));
            JSON_COMPARE(reads[0]["offset"], Json(offset));
            QCOMPARE(notes.notes().size(), std::size_t(op == QLatin1String("memory.read") ? 1 : 0));
            QCOMPARE(notes.phase(), QStringLiteral("local"));
        } else {
            QCOMPARE(failureOf(notes.load()), failure);
            QCOMPARE(notes.error().value_or(QString()), kNotFinished);
            QVERIFY(!notes.busy());
            // A bad status stops the load before either way of reading, so notes are not read on
            // the strength of a status in doubt.
            QCOMPARE(rig.count(QStringLiteral("memory.notes")) + rig.count(QStringLiteral("memory.read")), 0);
        }
    }

    void notesAreSavedAndDeleted()
    {
        NotesRig rig;
        auto &notes = rig.open();
        awaitTask(notes.load());
        QVERIFY(notes.initialized() && notes.memoryReady() && !notes.readOnly() && notes.deleteSupported());

        // Only spaces: nothing is appended.
        awaitTask(notes.saveNote(QStringLiteral("   \t ")));
        // The call ends without a failure: blank text is ignored, not refused.
        QCOMPARE(rig.count(QStringLiteral("memory.append")), 0);

        awaitTask(notes.saveNote(QStringLiteral("Первая заметка")));
        awaitTask(notes.saveNote(QStringLiteral("Вторая заметка")));
        QCOMPARE(texts(notes), (QStringList{QStringLiteral("Первая заметка"), QStringLiteral("Вторая заметка")}));
        // Saved notes are only on this device until a sync has succeeded, which both
        // pendingChanges() and the phase report.
        QVERIFY(notes.pendingChanges());
        QCOMPARE(notes.phase(), QStringLiteral("pending"));
        const Json saved = rig.requestsOf(QStringLiteral("memory.append"))[0];
        JSON_COMPARE(saved["conversation"], Json("notes"));
        JSON_COMPARE(saved["memory_payload"], (Json{{"kind", "working_memory"}, {"text", "Первая заметка"}}));
        QVERIFY(QString::fromStdString(saved["event_id"].get<std::string>()).startsWith(QStringLiteral("note-")));
        // The prefix "note-" has 5 characters and 24 more follow, 29 in all.
        QCOMPARE(saved["event_id"].get<std::string>().size(), std::size_t(5 + 24));

        const quillon::MemoryNote first = notes.notes()[0];
        awaitTask(notes.deleteNote(first));
        QCOMPARE(texts(notes), QStringList{QStringLiteral("Вторая заметка")});
        // Index 2, because the two saves came first: a deletion is one more append, in a
        // conversation of its own, and not a separate op.
        const Json deletion = rig.requestsOf(QStringLiteral("memory.append"))[2];
        JSON_COMPARE(deletion["conversation"], Json("note-deletions-v1"));
        QVERIFY(QString::fromStdString(deletion["event_id"].get<std::string>()).startsWith(QStringLiteral("note-delete-")));
        // The text of the payload is itself JSON and is compared as a string, so the order of its
        // members and the lack of spaces are part of the format. It names the note by author and
        // event id and pins its content with the hash of the UTF-8 text.
        const std::string expected = "{\"version\":1,\"author\":\"dev-1\",\"event_id\":\"" + saved["event_id"].get<std::string>()
                                     + "\",\"text_hash\":\""
                                     + quillon::resourceHash(QStringLiteral("Первая заметка").toUtf8()).toStdString() + "\"}";
        JSON_COMPARE(deletion["memory_payload"], (Json{{"kind", "working_memory"}, {"text", expected}}));
    }

    void failedSaveIsRetriedWithItsEventId()
    {
        // The first append is refused; the appends after it get the rig's ordinary answer.
        NotesRig rig(scenarioWith("replies", Json::array({scriptedReply("memory.append", Json{{"allowed", false}})})));
        auto &notes = rig.open();
        awaitTask(notes.load());
        QCOMPARE(failureOf(notes.saveNote(QStringLiteral("Купить хлеб"))), QStringLiteral("Защищённая память недоступна"));
        // A refused append sets the controller back to not initialized, which is why the test
        // loads again before the retry.
        QVERIFY(!notes.initialized());
        awaitTask(notes.load());
        awaitTask(notes.saveNote(QStringLiteral("Купить хлеб")));
        awaitTask(notes.saveNote(QStringLiteral("Купить молоко")));
        const std::vector<Json> appends = rig.requestsOf(QStringLiteral("memory.append"));
        QCOMPARE(appends.size(), std::size_t(3));
        // The retry of the same text reuses the id of the failed attempt. An append may reach the
        // log and still be reported as failed; with the same id the repeat can be recognised,
        // while a new id would make a second note. Another text gets a new id.
        JSON_COMPARE(appends[1]["event_id"], appends[0]["event_id"]);
        QVERIFY(appends[2]["event_id"] != appends[0]["event_id"]);
        QCOMPARE(texts(notes), (QStringList{QStringLiteral("Купить хлеб"), QStringLiteral("Купить молоко")}));
    }

    void deletionNeedsARecordOfTheCurrentList()
    {
        NotesRig rig;
        auto &notes = rig.open();
        awaitTask(notes.load());
        awaitTask(notes.saveNote(QStringLiteral("Старая")));
        const quillon::MemoryNote old = notes.notes()[0];
        // The reload makes new record objects with equal content, as the comparison shows. The
        // refusal that follows can therefore only come from identity: deleteNote() wants a pointer
        // held by the current list.
        awaitTask(notes.load());
        JSON_COMPARE(*notes.notes()[0], *old);
        QCOMPARE(failureOf(notes.deleteNote(old)), QStringLiteral("Обновите список заметок"));
        QCOMPARE(rig.count(QStringLiteral("memory.append")), 1);
        // A copy of a record is not one of the list's records either.
        QCOMPARE(failureOf(notes.deleteNote(std::make_shared<const Json>(*notes.notes()[0]))),
                 QStringLiteral("Обновите список заметок"));
        // The same content that was refused twice is accepted once the pointer comes from the list
        // itself.
        awaitTask(notes.deleteNote(notes.notes()[0]));
        QCOMPARE(notes.notes().size(), std::size_t(0));
    }

    void writesNeedAReadyWritableMemory_data()
    {
        QTest::addColumn<Json>("overrides");
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("failure");
        QTest::newRow("save on a read-only device") << Json{{"read_only", true}} << true << QStringLiteral("Запись в память пока недоступна");
        QTest::newRow("save before the memory is restored")
            << Json{{"memory_ready", false}} << true << QStringLiteral("Запись в память пока недоступна");
        // The memory stays ready and writable in this row, so only the protocol number can be the
        // reason for the refusal.
        QTest::newRow("delete without the deletion protocol")
            << Json{{"note_delete_protocol", 2}} << false << QStringLiteral("Удаление памяти пока недоступно");
    }
    void writesNeedAReadyWritableMemory()
    {
        QFETCH(Json, overrides);
        QFETCH(bool, save);
        QFETCH(QString, failure);
        NotesRig rig;
        auto &notes = rig.open();
        awaitTask(notes.load());
        // Saved under the ordinary status, before the override: the delete row needs a record, and
        // a read-only memory would refuse to make one.
        awaitTask(notes.saveNote(QStringLiteral("Есть")));
        rig.overrideStatus(overrides);
        awaitTask(notes.load());
        QCOMPARE(failureOf(save ? notes.saveNote(QStringLiteral("Ещё")) : notes.deleteNote(notes.notes()[0])), failure);
        // The one append is the preparing save; the refused write added none.
        QCOMPARE(rig.count(QStringLiteral("memory.append")), 1);
    }

    void memoryIsInitializedWhereAllowed()
    {
        // The memory does not exist yet, but this device may create it. load() succeeds all the
        // same, so loaded() and initialized() are separate facts, and sync() is refused on the
        // second.
        NotesRig rig(scenarioWith("memory_initialized", false));
        auto &notes = rig.open();
        awaitTask(notes.load());
        QVERIFY(notes.loaded() && !notes.initialized() && notes.canInitialize() && !notes.memoryReady());
        QCOMPARE(failureOf(notes.sync()), QStringLiteral("Память ещё не включена"));
        awaitTask(notes.initialize());
        // No load() is called in between: initialize() brings the flags up to date itself.
        QVERIFY(notes.initialized() && notes.memoryReady() && !notes.canInitialize());
        QCOMPARE(rig.count(QStringLiteral("memory.initialize")), 1);
        // Once it exists nobody makes it again here.
        QCOMPARE(failureOf(notes.initialize()), QStringLiteral("Получите память сети от доверенного устройства"));
        QCOMPARE(rig.count(QStringLiteral("memory.initialize")), 1);
    }

    void syncUploadsEverythingAndDownloadsToTheEnd()
    {
        NotesRig rig;
        auto &notes = rig.open();
        // A packet of another device waits in the store and one in the outbox.
        rig.apply(memoryPacket("dev-2", "other-1"));
        // The store already holds stored-1 under cursor 1, and the local log does not know it yet.
        // So the sync has something to do in both directions.
        const Json stored = memoryPacket("dev-3", "stored-1");
        Json seeded = Json::object();
        seeded["memory"]["net-1"] = Json::array({Json{{"cursor", 1}, {"packet", stored}}});
        rig.relay.setState(seeded);
        awaitTask(notes.load());
        awaitTask(notes.saveNote(QStringLiteral("Синхронная")));
        // Created after the load and the save, so it counts only the signals of the sync.
        QSignalSpy spy(&notes, &quillon::PortableMemoryController::changed);
        awaitTask(notes.sync());
        QVERIFY(notes.error() == std::nullopt);
        QVERIFY(!notes.pendingChanges());
        QCOMPARE(notes.phase(), QStringLiteral("synced"));
        QVERIFY(spy.count() >= 2);
        // Both outbox packets went up, whoever wrote them.
        QCOMPARE(rig.requests(QStringLiteral("POST")).size(), 2);
        // stored-1 was there before, and other-1 and the note have joined it.
        QCOMPARE(rig.stored().size(), std::size_t(3));
        // Two positions move apart from each other: the offset counts the 2 outbox entries passed,
        // and the cursor is the last one read from the store, 1 seeded record plus 2 uploads.
        QCOMPARE(notes.outboxOffset(), qint64(2));
        QCOMPARE(notes.nextCursor(), qint64(3));
        // One apply is the rig's own from the setup. The other three are the whole store, so this
        // device also gets its uploads back, and the runtime has to take them as repeats.
        QCOMPARE(rig.count(QStringLiteral("memory.apply")), 1 + 3);
        // The next sync goes on from where it stopped: only the packet that
        // came down into the runtime's log goes up again, as a repeat.
        rig.relay.clearLog();
        awaitTask(notes.sync());
        QCOMPARE(rig.requests(QStringLiteral("POST")).size(), 1);
        // Still three: the store recognises the repeated stored-1 and does not keep it twice.
        QCOMPARE(rig.stored().size(), std::size_t(3));
        QCOMPARE(rig.requests(QStringLiteral("GET")),
                 QStringList{QStringLiteral("GET /api/memory/v1/events?network=net-1&after=3")});
    }

    // The notes page's sync reads past a large record; one the runtime cannot
    // take, or one no page can carry, stops it after what came before it,
    // with a failure the owner sees, never as the end of the list.
    void largePacketsDuringTheSync_data()
    {
        // Where no runtime takes the second record: each record is applied as it comes; the page's cursor waits for all.
        largeRecordRows();
    }
    void largePacketsDuringTheSync()
    {
        QFETCH(Json, second);
        QFETCH(QString, failure);
        QFETCH(qint64, cursor);
        NotesRig rig;
        auto &notes = rig.open();
        // The record under test stands between two small ones: small-1 shows what is kept from
        // before it, and small-3 whether the sync got past it.
        Json seeded = Json::object();
        seeded["memory"]["net-1"] = Json::array({Json{{"cursor", 1}, {"packet", memoryPacket("dev-2", "small-1")}},
                                                 Json{{"cursor", 2}, {"packet", second}},
                                                 Json{{"cursor", 3}, {"packet", memoryPacket("dev-2", "small-3")}}});
        rig.relay.setState(seeded);
        awaitTask(notes.load());
        if (failure.isEmpty()) {
            awaitTask(notes.sync());
            QVERIFY(notes.error() == std::nullopt);
            QCOMPARE(notes.phase(), QStringLiteral("synced"));
            QCOMPARE(notes.nextCursor(), cursor);
            QCOMPARE(heldEventIds(rig),
                     (QStringList{QStringLiteral("small-1"), QStringLiteral("big-2"), QStringLiteral("small-3")}));
            return;
        }
        QCOMPARE(failureOf(notes.sync()), failure);
        QCOMPARE(notes.error().value_or(QString()), kSyncFailed);
        QCOMPARE(notes.phase(), QStringLiteral("sync"));
        QCOMPARE(notes.nextCursor(), cursor);
        // A request too long for its line ends the owner transport.
        if (failure == QStringLiteral("Запрос слишком большой"))
            rig.reopenOwner();
        // small-3 must be absent although it would fit by itself: applying it would pass over the
        // second record without a word. small-1 is held because records are applied one at a time
        // and are not taken back when a later one fails.
        QCOMPARE(heldEventIds(rig), QStringList{QStringLiteral("small-1")});
    }

    // A packet of the outbox that could not travel is never posted: the rest
    // of the sync goes on, and the page says why the change stays here.
    void packetsThatCannotTravelStayHere()
    {
        NotesRig rig;
        auto &notes = rig.open();
        // Uses the id that appendText() is given below, so that the length is measured on a packet
        // like the one that would be sent.
        const auto padded = [](const std::string &text) {
            return eventPacket("dev-1", "big-2", Json{{"kind", "fact"}, {"text", text}});
        };
        const std::size_t longest = longestTravellingText(padded);
        awaitTask(notes.load());
        awaitTask(notes.saveNote(QStringLiteral("Первая")));
        // One character past the longest text that still travels, placed between two notes so that
        // the sync has to go on after it.
        rig.appendText("big-2", std::string(longest + 1, 'x'));
        awaitTask(notes.saveNote(QStringLiteral("Третья")));
        const QString heldBack =
            QStringLiteral("Запись памяти слишком большая: другие устройства её не получат");
        // This failure is reported after a sync that otherwise ran to its end. That is why the
        // phase is "pending" and not "sync", and why error() gives the precise reason instead of a
        // general text.
        QCOMPARE(failureOf(notes.sync()), heldBack);
        QCOMPARE(notes.error().value_or(QString()), heldBack);
        QVERIFY(notes.pendingChanges());
        QCOMPARE(notes.phase(), QStringLiteral("pending"));
        // The two notes went up and came down again; the large event did not.
        QCOMPARE(rig.requests(QStringLiteral("POST")).size(), 2);
        QCOMPARE(rig.stored().size(), std::size_t(2));
        // The offset has passed all three outbox entries, the held back one included; the cursor
        // is 2 because only two records reached the store.
        QCOMPARE(notes.outboxOffset(), qint64(3));
        QCOMPARE(notes.nextCursor(), qint64(2));

        // The next sync of this page has nothing left to refuse.
        awaitTask(notes.sync());
        QVERIFY(notes.error() == std::nullopt);
        QCOMPARE(notes.phase(), QStringLiteral("synced"));
        // "synced" means here that the outbox offset is already past big-2, not that it arrived:
        // the store still holds two records.
        QCOMPARE(rig.stored().size(), std::size_t(2));
    }

    void syncFailuresKeepTheChanges_data()
    {
        QTest::addColumn<Json>("scenario");
        QTest::addColumn<Json>("routes");
        QTest::addColumn<QString>("failure");
        // The ordinary answers of the store, for the rows where the outbox is at fault.
        const Json plain = Json::array({memoryRoute("GET"), memoryRoute("POST")});
        Json echo = Json::object();
        echo["method"] = "POST";
        echo["path"] = "/api/memory/v1/events";
        // The answer to a POST carries the packet back. This one has another body and signature,
        // so the upload cannot count as confirmed.
        echo["body"] = Json{{"packet", Json{{"body", "b3RoZXI="}, {"signature", "x"}}}};
        Json page = Json::object();
        page["method"] = "GET";
        page["path"] = "/api/memory/v1/events";
        // The cursors run 2, 1 while next_cursor is 2, the higher of them, so only the order is
        // wrong.
        page["body"] = Json{{"network", "net-1"},
                            {"items", Json::array({Json{{"cursor", 2}, {"packet", memoryPacket("dev-2", "late-1")}},
                                                   Json{{"cursor", 1}, {"packet", memoryPacket("dev-2", "late-2")}}})},
                            {"next_cursor", 2}};
        Json moved = page;
        moved["body"]["items"] = Json::array();
        // With no items there is nothing to move past: going on from 4 could skip records this
        // device has not seen.
        moved["body"]["next_cursor"] = 4;
        // Each refused only at its last record, after good ones.
        Json beyond = page;
        // 9'007'199'254'740'992 is 2^53, one more than 2^53 - 1, the last integer that a number
        // held as a double can carry without ambiguity.
        beyond["body"]["items"] = Json::array({Json{{"cursor", 1}, {"packet", memoryPacket("dev-2", "late-1")}},
                                               Json{{"cursor", 9'007'199'254'740'992}, {"packet", memoryPacket("dev-2", "late-2")}}});
        beyond["body"]["next_cursor"] = 9'007'199'254'740'992;
        Json gap = page;
        gap["body"]["items"] = Json::array({Json{{"cursor", 1}, {"packet", memoryPacket("dev-2", "late-1")}},
                                               Json{{"cursor", 2}, {"packet", memoryPacket("dev-2", "late-2")}}});
        // The last item has cursor 2 but the page claims 3, so a record could be missing in
        // between. The two have to agree.
        gap["body"]["next_cursor"] = 3;
        // done is false and next_offset is the offset just asked for, so following it would ask
        // for the same page again without end.
        QTest::newRow("outbox page does not advance")
            << scenarioWith("replies", Json::array({scriptedReply("memory.outbox", Json{{"allowed", true}, {"items", Json::array()}, {"next_offset", 0}, {"done", false}})}))
            << plain << QStringLiteral("Повтор страницы очереди");
        // -1 lies before the start and is refused even though done is true and no further page
        // would be read.
        QTest::newRow("outbox page goes back")
            << scenarioWith("replies", Json::array({scriptedReply("memory.outbox", Json{{"allowed", true}, {"items", Json::array()}, {"next_offset", -1}, {"done", true}})}))
            << plain << QStringLiteral("Некорректная очередь памяти");
        QTest::newRow("outbox item not a map")
            << scenarioWith("replies", Json::array({scriptedReply("memory.outbox", Json{{"allowed", true}, {"items", Json::array({"x"})}, {"next_offset", 1}, {"done", true}})}))
            << plain << QStringLiteral("Некорректный пакет памяти");
        // The store rows replace the answer to one method and keep the ordinary route for the
        // other, so the fault lies on the side the row is named after.
        QTest::newRow("store echoes another packet") << Json::object() << Json::array({echo, memoryRoute("GET")})
                                                     << QStringLiteral("Хранилище вернуло другой пакет");
        QTest::newRow("store page out of order") << Json::object() << Json::array({memoryRoute("POST"), page})
                                                 << QStringLiteral("Нарушен порядок доставки памяти");
        QTest::newRow("empty store page moves the cursor") << Json::object() << Json::array({memoryRoute("POST"), moved})
                                                           << QStringLiteral("Изменился курсор памяти");
        QTest::newRow("store page cursor past the cap") << Json::object() << Json::array({memoryRoute("POST"), beyond})
                                                        << QStringLiteral("Некорректная копия памяти");
        QTest::newRow("store page ends before its next cursor") << Json::object() << Json::array({memoryRoute("POST"), gap})
                                                                << QStringLiteral("Изменился курсор памяти");
    }
    void syncFailuresKeepTheChanges()
    {
        QFETCH(Json, scenario);
        QFETCH(Json, routes);
        QFETCH(QString, failure);
        NotesRig rig(scenario);
        rig.relay.setRoutes(routes);
        auto &notes = rig.open();
        awaitTask(notes.load());
        awaitTask(notes.saveNote(QStringLiteral("Ждёт")));
        QCOMPARE(failureOf(notes.sync()), failure);
        // Changes stay pending until the whole sync has succeeded, so this also holds for the rows
        // that fail on a store page, after the upload.
        QVERIFY(notes.pendingChanges());
        QCOMPARE(notes.phase(), QStringLiteral("sync"));
        QCOMPARE(notes.error().value_or(QString()), kSyncFailed);
        QVERIFY(!notes.busy());
        // Nothing of a refused page reaches the runtime.
        QCOMPARE(rig.count(QStringLiteral("memory.apply")), 0);
        // With the cursor still at 0 the next sync asks for the same page again. This goes
        // together with checking a page as a whole before applying any of it: the rows whose last
        // record is bad would otherwise leave late-1 applied.
        QCOMPARE(notes.nextCursor(), qint64(0));
    }

    void syncThatLeavesMemoryUnrestoredFails()
    {
        NotesRig rig;
        auto &notes = rig.open();
        awaitTask(notes.load());
        awaitTask(notes.saveNote(QStringLiteral("Ждёт восстановления")));
        // Set only after the save, since saving needs a ready memory. The sync still does its
        // transfers, but the status it reads says the memory is not ready, and that turns it into
        // a failure.
        rig.overrideStatus(Json{{"memory_ready", false}});
        QCOMPARE(failureOf(notes.sync()), QStringLiteral("Восстановление памяти не завершено"));
        QVERIFY(notes.pendingChanges());
        // The last status read left the phase at restoring, so the general text shows.
        QCOMPARE(notes.phase(), QStringLiteral("restoring"));
        QCOMPARE(notes.error().value_or(QString()), kNotFinished);
        // The note went up all the same.
        QCOMPARE(rig.stored().size(), std::size_t(1));
    }

    void operationWhileBusyIsDropped()
    {
        NotesRig rig;
        auto &notes = rig.open();
        // load() runs up to its first wait before it returns, so busy() is already true while the
        // task is unfinished.
        QCoro::Task<> loading = notes.load();
        QVERIFY(notes.busy());
        // Both calls end without a failure and without doing their work. The counts below show
        // that they are dropped and not queued until the load is done.
        awaitTask(notes.sync());
        awaitTask(notes.saveNote(QStringLiteral("Пропущена")));
        awaitTask(std::move(loading));
        QVERIFY(!notes.busy());
        QVERIFY(notes.error() == std::nullopt);
        QCOMPARE(rig.count(QStringLiteral("memory.outbox")), 0);
        QCOMPARE(rig.count(QStringLiteral("memory.append")), 0);
        QCOMPARE(rig.count(QStringLiteral("memory.status")), 1);
    }

    void pollReadsNotesOnlyWhenTheStatusChanged()
    {
        NotesRig rig;
        auto &notes = rig.open();
        awaitTask(notes.load());
        const int reads = rig.count(QStringLiteral("memory.notes"));
        awaitTask(notes.refreshLocalIfChanged());
        // A poll costs one status request, and an unchanged status spares the read of the notes.
        QCOMPARE(rig.count(QStringLiteral("memory.notes")), reads);
        QCOMPARE(rig.count(QStringLiteral("memory.status")), 2);
        // Two polls at once share one refresh.
        rig.overrideStatus(Json{{"note_revision", 7}});
        // Both polls start before either is awaited, so they overlap. Together they add two status
        // requests, from 2 to 4, and one read of the notes; two separate refreshes would have read
        // the notes twice.
        QCoro::Task<> first = notes.refreshLocalIfChanged();
        QCoro::Task<> second = notes.refreshLocalIfChanged();
        awaitTask(std::move(first));
        awaitTask(std::move(second));
        QCOMPARE(rig.count(QStringLiteral("memory.status")), 4);
        QCOMPARE(rig.count(QStringLiteral("memory.notes")), reads + 1);
        // A failed poll says so and passes the failure on.
        rig.overrideStatus(Json{{"note_revision", 8}, {"memory_ready", "no"}});
        QCOMPARE(failureOf(notes.refreshLocalIfChanged()), QStringLiteral("Обновите локальную службу памяти"));
        QCOMPARE(notes.error().value_or(QString()), QStringLiteral("Не удалось обновить состояние памяти."));
    }

    void scopeChangeEndsTheController()
    {
        LinkRig links;
        // Declared before the rig and so destroyed after it: the raw pointer given to open() stays
        // valid for the rig's whole life.
        const std::unique_ptr<quillon::NetworkLink> link = links.link(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        // A link without a bound owner signer makes neither memory object.
        QVERIFY(!link->createMemoryController());
        QVERIFY(!link->encryptedConversation(QStringLiteral("catalog")));
        NotesRig rig;
        auto &notes = rig.open(link.get());
        awaitTask(notes.load());
        awaitTask(notes.saveNote(QStringLiteral("До смены")));
        QSignalSpy spy(&notes, &quillon::PortableMemoryController::changed);
        // A change that keeps the scope changes nothing.
        Q_EMIT link->changed();
        QCOMPARE(spy.count(), 0);
        // Only the device part changes while net-1 stays, and that is enough to end the
        // controller.
        rig.currentScope = QStringLiteral("base|net-1|dev-9");
        Q_EMIT link->changed();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(notes.error().value_or(QString()), QStringLiteral("Аккаунт изменился. Откройте память заново."));
        // The notes of the former account are dropped as soon as the link signals, without waiting
        // for the next call.
        QVERIFY(notes.stale() && notes.notes().empty() && !notes.loaded());
        const int requests = int(rig.owner.ops().size());
        QCOMPARE(failureOf(notes.load()), QStringLiteral("Изменился аккаунт памяти"));
        // Going back to the old scope does not help: once stale, the controller stays so, and the
        // calls below are refused without a request.
        rig.currentScope = rig.scope;
        QCOMPARE(failureOf(notes.sync()), QStringLiteral("Изменился аккаунт памяти"));
        QCOMPARE(failureOf(notes.loadAccess()), QStringLiteral("Изменился аккаунт памяти"));
        QCOMPARE(int(rig.owner.ops().size()), requests);
        // The later refusals leave this message in place and do not cover it with a general text.
        QCOMPARE(notes.error().value_or(QString()), QStringLiteral("Аккаунт изменился. Откройте память заново."));
    }

    void scopeChangeDuringARequestDropsItsReply()
    {
        NotesRig rig;
        auto &notes = rig.open();
        QCoro::Task<> loading = notes.load();
        // No scope at all counts as a change just as another scope does.
        rig.currentScope = std::nullopt;
        // No link signals anything here: the controller finds the change itself when it compares
        // the scope after the wait, and drops the reply.
        QCOMPARE(failureOf(std::move(loading)), QStringLiteral("Изменился аккаунт памяти"));
        QVERIFY(notes.stale() && !notes.loaded() && !notes.busy());
        // The owner saw another scope: the general text stays away.
        QVERIFY(notes.error() == std::nullopt);
    }

    void disposedControllerTellsNobody()
    {
        NotesRig rig;
        auto &notes = rig.open();
        awaitTask(notes.load());
        QSignalSpy spy(&notes, &quillon::PortableMemoryController::changed);
        QCoro::Task<> saving = notes.saveNote(QStringLiteral("После закрытия"));
        // Taken once saveNote() is under way, because its start may already emit changed; only
        // signals from dispose() onwards would raise the count.
        const int before = spy.count();
        notes.dispose();
        // The save under way ends with a failure and does not hang, though no signal tells of it.
        // The object can still be called after dispose(), but a new load() fails in the same way.
        QCOMPARE(failureOf(std::move(saving)), QStringLiteral("Изменился аккаунт памяти"));
        QCOMPARE(spy.count(), before);
        QVERIFY(notes.notes().empty());
        QCOMPARE(failureOf(notes.load()), QStringLiteral("Изменился аккаунт памяти"));
    }

    // The order of the members does not matter, but a third member makes it another packet. A body
    // that is not text does not match even an identical one, so two malformed packets are not
    // taken for the same.
    void packetsCompareByBodyAndSignature_data()
    {
        QTest::addColumn<Json>("a");
        QTest::addColumn<Json>("b");
        QTest::addColumn<bool>("same");
        const Json packet = Json{{"body", "Ym9keQ=="}, {"signature", "sig"}};
        QTest::newRow("equal") << packet << packet << true;
        QTest::newRow("members swapped") << packet << Json{{"signature", "sig"}, {"body", "Ym9keQ=="}} << true;
        QTest::newRow("other signature") << packet << Json{{"body", "Ym9keQ=="}, {"signature", "other"}} << false;
        QTest::newRow("third member") << Json{{"body", "Ym9keQ=="}, {"signature", "sig"}, {"x", 1}} << packet << false;
        QTest::newRow("body not text") << Json{{"body", 1}, {"signature", "sig"}} << Json{{"body", 1}, {"signature", "sig"}}
                                       << false;
        // A value that is not a map gives false and does not throw.
        QTest::newRow("not a map") << Json::array({1, 2}) << packet << false;
    }
    void packetsCompareByBodyAndSignature()
    {
        QFETCH(Json, a);
        QFETCH(Json, b);
        QFETCH(bool, same);
        // Called on the class itself, so these rows need neither a controller nor a rig.
        QCOMPARE(quillon::PortableMemoryController::_samePacket(a, b), same);
    }
};

ZELVORA_TEST(NotesControllerTest)
#include "notes_controller_test.moc"
