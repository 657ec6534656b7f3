#include "large_record_rows.h"
#include "memory_rig.h"

#include "json_metatype.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// An entry for the scenario's "replies" list: the named op gets this reply in place of the
// runtime's own answer. The rows below leave times at 1.
Json scripted(const char *op, const Json &reply, int times = 1)
{
    Json entry = Json::object();
    entry["op"] = op;
    entry["reply"] = reply;
    entry["times"] = times;
    return entry;
}

// A relay route that answers GET with exactly this body. Nothing is derived from the items, so a
// row can pair them with a next_cursor or a network that does not fit them.
Json page(const Json &items, qint64 next, const char *network = "net-1")
{
    Json body = Json::object();
    body["network"] = network;
    body["items"] = items;
    body["next_cursor"] = next;
    Json r = Json::object();
    r["method"] = "GET";
    r["path"] = "/api/memory/v1/events";
    r["body"] = body;
    return r;
}

// Takes any cursor as it is, 0 and out of order included, which the rows for broken pages depend
// on.
Json record(qint64 cursor, const Json &packet) { return Json{{"cursor", cursor}, {"packet", packet}}; }

// With times at 1 this route serves a single request, and the plain GET route listed after it
// takes the following ones. The delay leaves a test time to act while the page is still awaited.
Json delayedPage(int delayMs)
{
    Json r = memoryRoute("GET");
    r["delay_ms"] = delayMs;
    r["times"] = 1;
    return r;
}

} // namespace

// Each test builds its own MemoryRig, so no cursor, log or count carries over to another test or
// data row.
class MirrorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void passUploadsOwnPacketsAndSkipsOthers()
    {
        MemoryRig rig;
        rig.start();
        rig.append("own-1");
        // The foreign packet lies between two own ones, so the pass has to step over it and cannot
        // simply stop there.
        rig.apply(memoryPacket("dev-2", "other-1"));
        rig.append("own-2");
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()), QString());
        // Only this device's packets are posted; the offset moves past all three.
        QCOMPARE(rig.requests(QStringLiteral("POST")).size(), 2);
        const Json stored = rig.stored();
        QCOMPARE(stored.size(), std::size_t(2));
        QCOMPARE(rig.mirror->outboxOffset(), qint64(3));
        // The download takes the two back (a repeat is harmless) and ends at cursor 2.
        QCOMPARE(rig.mirror->nextCursor(), qint64(2));
        // One apply is the rig's own call for other-1 above, the other two are the mirror handing
        // back own-1 and own-2 from the relay.
        QCOMPARE(rig.count(QStringLiteral("memory.apply")), 1 + 2);
        // One notice for the whole pass, however many packets went up or came down.
        QCOMPARE(rig.mirrorChanges, 1);
        QVERIFY(rig.mirror->timerActive());

        // The next pass posts nothing again and reads from cursor 2.
        rig.relay.clearLog();
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.requests(QStringLiteral("POST")), QStringList());
        QCOMPARE(rig.requests(QStringLiteral("GET")),
                 QStringList{QStringLiteral("GET /api/memory/v1/events?network=net-1&after=2")});
    }

    // Each row spoils one thing. The rows down to "other network" serve a bad page while the owner
    // answers normally; the rest keep the plain GET route and script one owner reply. The expected
    // text pins down which check must turn the data away.
    void brokenPagesApplyNothing_data()
    {
        QTest::addColumn<Json>("routes");
        QTest::addColumn<Json>("replies");
        QTest::addColumn<QString>("failure");
        const Json one = memoryPacket("dev-2", "x-1");
        const Json two = memoryPacket("dev-2", "x-2");
        // The last record is at 1 but next_cursor says 2. A mirror that followed it would ask for
        // after=2 next and miss a record at 2.
        QTest::newRow("next cursor beyond the last")
            << Json::array({page(Json::array({record(1, one)}), 2)}) << Json::array() << QStringLiteral("Изменился курсор памяти");
        // With no items the cursor has to stay where the request began, here 0; taking 3 would
        // jump over records 1 to 3.
        QTest::newRow("empty page moves the cursor")
            << Json::array({page(Json::array(), 3)}) << Json::array() << QStringLiteral("Изменился курсор памяти");
        // next_cursor is 1, the same as the last item's cursor, so only the falling order 2, 1 can
        // fail the page.
        QTest::newRow("out of order")
            << Json::array({page(Json::array({record(2, one), record(1, two)}), 1)}) << Json::array()
            << QStringLiteral("Нарушен порядок памяти");
        // Reading begins after 0, so 1 is the lowest cursor a record can have.
        QTest::newRow("cursor zero")
            << Json::array({page(Json::array({record(0, one)}), 0)}) << Json::array() << QStringLiteral("Нарушен порядок памяти");
        // 9'007'199'254'740'992 is 2^53, where a double can no longer tell neighbouring integers
        // apart. next_cursor, one less, differs from the last record as well, yet the order
        // failure is expected: records are checked before next_cursor.
        QTest::newRow("cursor beyond 2^53")
            << Json::array({page(Json::array({record(1, one), record(9'007'199'254'740'992, two)}), 9'007'199'254'740'991)})
            << Json::array() << QStringLiteral("Нарушен порядок памяти");
        // The second record has a valid cursor and nothing else; it is reported with the same text
        // as a wrong order.
        QTest::newRow("record without packet")
            << Json::array({page(Json::array({record(1, one), Json{{"cursor", 2}}}), 2)}) << Json::array()
            << QStringLiteral("Нарушен порядок памяти");
        QTest::newRow("other network")
            << Json::array({page(Json::array({record(1, one)}), 1, "net-2")}) << Json::array()
            << QStringLiteral("Некорректная страница памяти");
        // The reply is allowed, initialized and for net-1, so the count is left as the reason to
        // refuse.
        QTest::newRow("count over the limit")
            << Json::array({memoryRoute("GET")})
            << Json::array({scripted("memory.status", Json{{"allowed", true}, {"initialized", true}, {"network", "net-1"},
                                                           {"agent", "agent-1"}, {"count", 10'001}})})
            << QStringLiteral("Изменилась привязка памяти");
        // The offset may grow only by the number of items received. None came, so going from 0 to
        // 1 would leave an outbox entry unsent.
        QTest::newRow("outbox offset skips")
            << Json::array({memoryRoute("GET")})
            << Json::array({scripted("memory.outbox", Json{{"allowed", true}, {"items", Json::array()}, {"next_offset", 1}, {"done", true}})})
            << QStringLiteral("Некорректная очередь памяти");
        // No items, the same offset and done false would have the mirror ask the same question
        // again without end, so the pass fails instead.
        QTest::newRow("empty outbox not done")
            << Json::array({memoryRoute("GET")})
            << Json::array({scripted("memory.outbox", Json{{"allowed", true}, {"items", Json::array()}, {"next_offset", 0}, {"done", false}})})
            << QStringLiteral("Некорректная очередь памяти");
        // One item and next_offset 1 agree, so the check of the packet itself is reached: its body
        // is a number where a string is needed.
        QTest::newRow("outbox item not a packet")
            << Json::array({memoryRoute("GET")})
            << Json::array({scripted("memory.outbox", Json{{"allowed", true}, {"items", Json::array({Json{{"body", 1}, {"signature", ""}}})},
                                                           {"next_offset", 1}, {"done", true}})})
            << QStringLiteral("Некорректный пакет памяти");
        // The packet is from this device but belongs to net-2; posting it would carry memory from
        // one network into another.
        QTest::newRow("outbox of another network")
            << Json::array({memoryRoute("GET")})
            << Json::array({scripted("memory.outbox", Json{{"allowed", true}, {"items", Json::array({memoryPacket("dev-1", "y", "net-2")})},
                                                           {"next_offset", 1}, {"done", true}})})
            << QStringLiteral("Изменился источник пакета памяти");
        // The reply has no items or offset at all, and the refusal must be reported rather than a
        // malformed queue.
        QTest::newRow("memory refused")
            << Json::array({memoryRoute("GET")})
            << Json::array({scripted("memory.outbox", Json{{"allowed", false}})}) << QStringLiteral("Память недоступна");
    }
    void brokenPagesApplyNothing()
    {
        QFETCH(Json, routes);
        QFETCH(Json, replies);
        QFETCH(QString, failure);
        MemoryRig rig(Json{{"replies", replies}});
        routes.push_back(memoryRoute("POST"));
        rig.relay.setRoutes(routes);
        rig.start();
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()), failure);
        // Zero also for rows whose first record is good, such as cursors 1 and 2^53: a page is
        // checked whole before its first record is applied.
        QCOMPARE(rig.count(QStringLiteral("memory.apply")), 0);
        QCOMPARE(rig.mirror->nextCursor(), qint64(0));
        // A failed pass still tells the link.
        QCOMPARE(rig.mirrorChanges, 1);
        QVERIFY(!rig.mirror->running());
    }

    void earlyEndsKeepTheCursors_data()
    {
        QTest::addColumn<Json>("scenario");
        QTest::newRow("memory protocol 2") << Json{{"status", Json{{"memory_protocol", 2}}}};
        QTest::newRow("other device") << Json{{"status", Json{{"device", "dev-9"}}}};
        QTest::newRow("network not listed") << Json{{"status", Json{{"networks", Json::array({"net-2"})}}}};
        QTest::newRow("not initialized") << Json{{"memory_initialized", false}};
    }
    // These ends are quiet: no failure is kept and the relay sees no request, but the link is
    // still told once, as after a full pass.
    void earlyEndsKeepTheCursors()
    {
        QFETCH(Json, scenario);
        MemoryRig rig(scenario);
        rig.start();
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()), QString());
        QCOMPARE(rig.relay.requests(), QStringList());
        QCOMPARE(rig.mirrorChanges, 1);
    }

    void newSessionDuringAPassStartsOver()
    {
        MemoryRig rig;
        Json state = Json::object();
        state["memory"]["net-1"] = Json::array({record(1, memoryPacket("dev-2", "z-1")), record(2, memoryPacket("dev-2", "z-2"))});
        rig.relay.setState(state);
        rig.start();
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.mirror->nextCursor(), qint64(2));

        // The page is on its way when the link names another session.
        Json routes = Json::array({delayedPage(400), memoryRoute("GET"), memoryRoute("POST")});
        rig.relay.setRoutes(routes);
        rig.relay.clearLog();
        Outcome<bool> pass;
        auto running = captureVoid(rig.mirror->sync(), &pass);
        // The request must be in the relay's log before the session changes, otherwise the change
        // would not fall inside the pass.
        QVERIFY(waitUntil([&] { return rig.relay.requests().size() == 1; }));
        QVERIFY(rig.mirror->running());
        const qint64 generation = rig.mirror->generation();
        // Only the scope changes. Base and network stay, so the new session still reads the same
        // relay and the same records.
        rig.mirrorSession->scope += QStringLiteral("-other");
        awaitTask(rig.mirror->sync()); // a notification during the pass
        // This sync starts no second pass beside the running one. It notices the new scope and
        // raises the generation by one, and the old pass then ends as paused instead of using its
        // page.
        QCOMPARE(rig.mirror->generation(), generation + 1);
        finish(pass);
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()), QStringLiteral("Синхронизация памяти приостановлена"));
        // Taken after the interrupted pass has ended, so the difference below counts only what the
        // new session applies.
        const int applies = rig.count(QStringLiteral("memory.apply"));

        // The next pass belongs to the new session: from cursor 0.
        awaitTask(rig.mirror->sync());
        // Since clearLog the GETs begin with after=2 from the interrupted pass, then after=0 from
        // the new one, which asks again with after=2 once it has taken both records.
        QCOMPARE(rig.requests(QStringLiteral("GET")).last(),
                 QStringLiteral("GET /api/memory/v1/events?network=net-1&after=2"));
        QCOMPARE(rig.requests(QStringLiteral("GET")).at(1),
                 QStringLiteral("GET /api/memory/v1/events?network=net-1&after=0"));
        // The runtime already holds both records from the first pass; starting from 0 hands them
        // over once more.
        QCOMPARE(rig.count(QStringLiteral("memory.apply")), applies + 2);
    }

    void pausedWhileTheLinkIsBusy()
    {
        MemoryRig rig;
        rig.start();
        rig.mayRun = false;
        // The pass is held back before its first owner request and the link hears nothing, but the
        // timer is armed so that a later tick can try again.
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.owner.ops(), QStringList());
        QVERIFY(rig.mirror->timerActive());
        QCOMPARE(rig.mirrorChanges, 0);
    }

    void timerFollowsTheSession()
    {
        MemoryRig rig;
        rig.start();
        // Kept so that the very same session can be given back after the reset.
        const std::optional<quillon::MemoryMirrorSession> session = rig.mirrorSession;
        rig.mirrorSession.reset();
        awaitTask(rig.mirror->sync());
        QVERIFY(!rig.mirror->timerActive());
        QCOMPARE(rig.owner.ops(), QStringList());

        rig.mirrorSession = session;
        rig.append("t-1");
        awaitTask(rig.mirror->sync());
        QVERIFY(rig.mirror->timerActive());
        QCOMPARE(rig.mirror->outboxOffset(), qint64(1));
        // A pass asks for status once, so statuses + 1 is the sign that the tick ran one more.
        const int statuses = rig.count(QStringLiteral("status"));
        // The 15 s tick runs a pass of its own.
        rig.clock.advance(quillon::EncryptedMemoryMirror::kPeriodMs);
        // Waiting for running() to fall as well keeps the reset further down from landing inside
        // this pass.
        QVERIFY(waitUntil([&] { return rig.count(QStringLiteral("status")) == statuses + 1 && !rig.mirror->running(); }));
        // Two passes make two notices, so the sync without a session told the link nothing. The
        // retrying compare allows for a notice that comes a moment later.
        QTRY_COMPARE(rig.mirrorChanges, 2);

        // The session goes: timer stopped, cursors forgotten.
        rig.mirrorSession.reset();
        awaitTask(rig.mirror->sync());
        QVERIFY(!rig.mirror->timerActive());
        QCOMPARE(rig.mirror->outboxOffset(), qint64(0));
        QCOMPARE(rig.mirror->nextCursor(), qint64(0));
        QVERIFY(!rig.mirror->agent());
    }

    // A record as large as an upload may make comes down with the rest; one
    // this device's runtime cannot take, or one no page can carry, fails the
    // pass where it stands, after what came before it, never ends the list there.
    void largeRecordsOnTheWayDown_data()
    {
        // Where no runtime takes the second record: its page came whole and is read again whole.
        largeRecordRows();
    }
    // The row's record sits between two small ones, so the events held afterwards show how far the
    // pass got.
    void largeRecordsOnTheWayDown()
    {
        QFETCH(Json, second);
        QFETCH(QString, failure);
        QFETCH(qint64, cursor);
        MemoryRig rig;
        // The mirror's own packet check has to accept the record first, so that a failure below is
        // not about its shape.
        QVERIFY(quillon::EncryptedMemoryMirror::_packet(second));
        Json state = Json::object();
        state["memory"]["net-1"] = Json::array({record(1, memoryPacket("dev-2", "small-1")), record(2, second),
                                                record(3, memoryPacket("dev-2", "small-3"))});
        rig.relay.setState(state);
        rig.start();
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()), failure);
        QCOMPARE(rig.mirror->nextCursor(), cursor);
        if (!failure.isEmpty()) {
            // A request too long for its line ends the owner transport.
            if (failure == QStringLiteral("Запрос слишком большой"))
                rig.reopenOwner();
            // small-3 is absent too: the mirror does not go round the record it failed on.
            QCOMPARE(heldEventIds(rig), QStringList{QStringLiteral("small-1")});
            return;
        }
        QCOMPARE(heldEventIds(rig),
                 (QStringList{QStringLiteral("small-1"), QStringLiteral("big-2"), QStringLiteral("small-3")}));
    }

    // An event of this device that could not travel is never posted: the
    // ones around it go, and the pass says why it stayed.
    void eventsThatCannotTravelStayHere()
    {
        MemoryRig rig;
        rig.start();
        // Leaves only the text open, because device and event id take up room in the packet as
        // well. big-4 further down is as long a name as big-2, so the same longest text holds for
        // it.
        const auto padded = [](const std::string &text) {
            return eventPacket("dev-1", "big-2", Json{{"kind", "fact"}, {"text", text}});
        };
        const std::size_t longest = longestTravellingText(padded);
        rig.append("own-1");
        rig.appendText("big-2", std::string(longest + 1, 'x'));
        rig.append("own-3");
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()),
                 QStringLiteral("Запись памяти слишком большая: другие устройства её не получат"));
        // big-2 takes no place in the store, so the download ends at 2, while the upload offset
        // passes all three and does not come back to it.
        QCOMPARE(rig.requests(QStringLiteral("POST")).size(), 2);
        QCOMPARE(rig.stored().size(), std::size_t(2));
        QCOMPARE(rig.mirror->outboxOffset(), qint64(3));
        QCOMPARE(rig.mirror->nextCursor(), qint64(2));
        QCOMPARE(heldEventIds(rig), (QStringList{QStringLiteral("own-1"), QStringLiteral("big-2"), QStringLiteral("own-3")}));

        // The largest that travels goes up as any other (and is the packet
        // the rule was asked about).
        rig.appendText("big-4", std::string(longest, 'x'));
        awaitTask(rig.mirror->sync());
        // big-2 already lies behind the offset, so this pass meets only big-4 and the earlier
        // failure text is gone.
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()), QString());
        QCOMPARE(rig.stored().size(), std::size_t(3));
        const Json largest = eventPacket("dev-1", "big-4", Json{{"kind", "fact"}, {"text", std::string(longest, 'x')}});
        // Index 2 is the third stored record, after own-1 and own-3.
        JSON_COMPARE(rig.stored()[2]["packet"], largest);

        // The rule is the runtime's own line: the apply request of the
        // largest fits it, that of the one left out does not.
        const auto applyOf = [](const Json &packet) {
            return Json{{"op", "memory.apply"}, {"network", "net-1"}, {"signed", packet}};
        };
        QVERIFY(rig.call(applyOf(largest)).value("allowed", false));
        // Kept for last, since a request too long for its line ends the owner transport and no
        // further call could use it.
        QCOMPARE(failureOf(rig.channel->sessionCall(applyOf(padded(std::string(longest + 1, 'x'))))),
                 QStringLiteral("Запрос слишком большой"));
    }

    void closeEndsEverything()
    {
        MemoryRig rig;
        rig.relay.setRoutes(Json::array({delayedPage(400), memoryRoute("GET"), memoryRoute("POST")}));
        rig.start();
        Outcome<bool> pass;
        auto running = captureVoid(rig.mirror->sync(), &pass);
        // close() has to fall while the page is awaited, so the test first waits for the GET to be
        // logged.
        QVERIFY(waitUntil([&] { return rig.relay.requests().size() == 1; }));
        rig.mirror->close();
        QVERIFY(!rig.mirror->timerActive());
        // The pass still has to finish on its own after close(). It ends as paused and, unlike
        // other failed passes, without a notice.
        finish(pass);
        QCOMPARE(rig.mirror->lastFailure().value_or(QString()), QStringLiteral("Синхронизация памяти приостановлена"));
        QCOMPARE(rig.mirrorChanges, 0);
        // A sync after close() must leave everything as it is: the same ops, the one relay request
        // and no notice.
        const QStringList ops = rig.owner.ops();
        awaitTask(rig.mirror->sync());
        QCOMPARE(rig.owner.ops(), ops);
        QCOMPARE(rig.relay.requests().size(), 1);
        QCOMPARE(rig.mirrorChanges, 0);
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output is included after it.
ZELVORA_TEST(MirrorTest)
#include "mirror_test.moc"
