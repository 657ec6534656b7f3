/*
 * Checks the link that keeps the owner's memory runtime configured for the current session. A
 * first sync asks for status, then sends memory.runtime.configure with a key, the session's data
 * and a lease, and shows the result as a phase. The heartbeat repeats the check while the session
 * lasts; losing the session or calling close() sends memory.runtime.stop. The tests change
 * rig.runtimeSession or move the rig's clock, then compare the order of owner ops, the phase, the
 * key and the notices counted in runtimeChanges.
 */
#include "memory_rig.h"

#include "json_metatype.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

QString keyOf(const Json &request) { return QString::fromStdString(request["runtime"]["scope"].get<std::string>()); }

} // namespace

class RuntimeLinkTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Follows one runtime through its whole life: start, unchanged sync, new token, heartbeat, end
    // of session. The op list grows across the steps, so each check builds on those before it.
    void configuresOnceAndFollowsTheToken()
    {
        MemoryRig rig;
        rig.start();
        awaitTask(rig.runtime->sync());
        QCOMPARE(rig.runtime->phase(), QStringLiteral("connected"));
        // status has to come first, because its answer decides whether the runtime may be
        // configured at all.
        QCOMPARE(rig.owner.ops(), (QStringList{QStringLiteral("status"), QStringLiteral("memory.runtime.configure")}));
        const std::vector<Json> configures = rig.requestsOf(QStringLiteral("memory.runtime.configure"));
        const QString key = keyOf(configures[0]);
        QVERIFY(key.startsWith(QStringLiteral("memory-")));
        // "memory-" takes 7 characters, which leaves 24 for the part that tells one key from
        // another.
        QCOMPARE(key.size(), 31);
        QCOMPARE(rig.runtime->key().value_or(QString()), key);
        // The whole object is compared, so an added or missing field fails as well. The lease of
        // 30 s spans more than one 10 s heartbeat, so a single late beat does not end it.
        JSON_COMPARE(configures[0]["runtime"],
                     (Json{{"scope", key.toStdString()}, {"network", "net-1"}, {"device", "dev-1"},
                           {"origin", rig.relay.base().toString().toStdString()}, {"token", kMemoryToken},
                           {"lease_seconds", 30}}));
        QCOMPARE(rig.runtimeChanges, 1);
        QVERIFY(rig.runtime->heartbeatActive());

        // The same session and token queue nothing.
        awaitTask(rig.runtime->sync());
        QCOMPARE(rig.owner.ops().size(), 2);

        // A new token alone configures the running runtime again, same key.
        rig.runtimeSession->token = QStringLiteral("token-renewed-0123456789abcdef");
        awaitTask(rig.runtime->sync());
        const std::vector<Json> again = rig.requestsOf(QStringLiteral("memory.runtime.configure"));
        QCOMPARE(again.size(), std::size_t(2));
        QCOMPARE(keyOf(again[1]), key);
        JSON_COMPARE(again[1]["runtime"]["token"], Json("token-renewed-0123456789abcdef"));
        // mid(2) drops the first status and configure. With a key already held, the link asks
        // memory.runtime.status about the running runtime instead of the general status.
        QCOMPARE(rig.owner.ops().mid(2), (QStringList{QStringLiteral("memory.runtime.status"), QStringLiteral("memory.runtime.configure")}));

        // The heartbeat checks the runtime and renews the lease every 10 s.
        rig.clock.advance(quillon::MemoryRuntimeLink::kHeartbeatMs);
        QVERIFY(waitUntil([&] { return rig.requestsOf(QStringLiteral("memory.runtime.configure")).size() == 3; }));
        QCOMPARE(keyOf(rig.requestsOf(QStringLiteral("memory.runtime.configure"))[2]), key);

        // The session ends: the runtime is stopped and the heartbeat with it.
        QTRY_COMPARE(rig.runtimeChanges, 3);
        rig.runtimeSession.reset();
        awaitTask(rig.runtime->sync());
        QCOMPARE(rig.owner.ops().last(), QStringLiteral("memory.runtime.stop"));
        QCOMPARE(rig.runtime->phase(), QStringLiteral("stopped"));
        QVERIFY(!rig.runtime->key());
        QVERIFY(!rig.runtime->heartbeatActive());
        // Nothing runs, nothing changed: nothing queued.
        const int ops = int(rig.owner.ops().size());
        awaitTask(rig.runtime->sync());
        QCOMPARE(rig.owner.ops().size(), ops);
    }

    // Three syncs lead to a single status request: once the protocol does not fit, neither a new
    // token nor sync(true) makes the link ask again.
    void protocolTwoIsUnavailableForGood()
    {
        MemoryRig rig(Json{{"status", Json{{"memory_runtime_protocol", 2}}}});
        rig.start();
        awaitTask(rig.runtime->sync());
        QCOMPARE(rig.runtime->phase(), QStringLiteral("unavailable"));
        QVERIFY(rig.runtime->unavailable());
        QCOMPARE(rig.runtimeChanges, 1);
        rig.runtimeSession->token = QStringLiteral("token-renewed-0123456789abcdef");
        awaitTask(rig.runtime->sync());
        awaitTask(rig.runtime->sync(true));
        QCOMPARE(rig.owner.ops(), QStringList{QStringLiteral("status")});
        QCOMPARE(rig.runtime->phase(), QStringLiteral("unavailable"));
    }

    // The scenario reports the phase "failed" for the first configure only, so the retry can
    // connect.
    void failedRuntimeStartsAgainWithANewKey()
    {
        MemoryRig rig(Json{{"runtime_phases", Json::array({"failed"})}});
        rig.start();
        awaitTask(rig.runtime->sync());
        QCOMPARE(rig.runtime->phase(), QStringLiteral("failed"));
        // A failed runtime is stopped straight away and its key dropped, but the heartbeat stays
        // active, since that is what brings the retry.
        QCOMPARE(rig.owner.ops(), (QStringList{QStringLiteral("status"), QStringLiteral("memory.runtime.configure"),
                                               QStringLiteral("memory.runtime.stop")}));
        QVERIFY(!rig.runtime->key());
        QVERIFY(rig.runtime->heartbeatActive());
        const QString first = keyOf(rig.requestsOf(QStringLiteral("memory.runtime.configure"))[0]);

        rig.clock.advance(quillon::MemoryRuntimeLink::kHeartbeatMs);
        QVERIFY(waitUntil([&] { return rig.runtime->phase() == QLatin1String("connected"); }));
        const std::vector<Json> configures = rig.requestsOf(QStringLiteral("memory.runtime.configure"));
        QCOMPARE(configures.size(), std::size_t(2));
        // The retry must not reuse the key of the runtime that failed.
        QVERIFY(keyOf(configures[1]) != first);
        // The first three ops belong to the failed start. With no key held the retry begins like a
        // first start, with status and not memory.runtime.status.
        QCOMPARE(rig.owner.ops().mid(3), (QStringList{QStringLiteral("status"), QStringLiteral("memory.runtime.configure")}));
    }

    // Each row lets the exchange go wrong at one point, first in the status reply, then in the
    // configure reply.
    void failuresShowAsUnknown_data()
    {
        QTest::addColumn<Json>("scenario");
        QTest::newRow("another device") << Json{{"status", Json{{"device", "dev-9"}}}};
        // The device is the right one, so the absent version is what makes this reply unusable.
        QTest::newRow("status without version") << Json{{"replies", Json::array({Json{{"op", "status"}, {"reply", Json{{"device", "dev-1"}}}}})}};
        QTest::newRow("configure refused")
            << Json{{"replies", Json::array({Json{{"op", "memory.runtime.configure"}, {"reply", Json{{"allowed", false}}}}})}};
        // Allowed, connected and for net-1, but memory-x is not the key the link sent. Accepting
        // it would show some other runtime as this link's own.
        QTest::newRow("configure of another key")
            << Json{{"replies", Json::array({Json{{"op", "memory.runtime.configure"},
                                                  {"reply", Json{{"allowed", true}, {"runtime", Json{{"scope", "memory-x"}, {"network", "net-1"}, {"phase", "connected"}}}}}}})}};
    }
    void failuresShowAsUnknown()
    {
        QFETCH(Json, scenario);
        MemoryRig rig(scenario);
        rig.start();
        awaitTask(rig.runtime->sync());
        // These cases differ from "failed", which the runtime reports itself, and from
        // "unavailable", which is final.
        QCOMPARE(rig.runtime->phase(), QStringLiteral("unknown"));
        QCOMPARE(rig.runtimeChanges, 1);
    }

    void unansweredRequestTimesOut()
    {
        // The owner holds its answer for 1500 ms, while the rig's clock is moved by hand, so the
        // link's own limit is reached first.
        MemoryRig rig(Json{{"replies", Json::array({Json{{"op", "status"}, {"delay_ms", 1500}}})}});
        rig.start();
        Outcome<bool> out;
        auto running = captureVoid(rig.runtime->sync(), &out);
        // The clock may move only after the owner has seen the request; moved earlier, it would
        // not count against this call.
        QVERIFY(waitUntil([&] { return rig.owner.ops().size() == 1; }));
        rig.clock.advance(quillon::MemoryRuntimeLink::kCallMs);
        finish(out);
        QCOMPARE(rig.runtime->phase(), QStringLiteral("unknown"));
        // The call that timed out was status, before any configure, so no key is left behind.
        QVERIFY(!rig.runtime->key());
    }

    void closeStopsOnceWithoutTelling()
    {
        MemoryRig rig;
        rig.start();
        awaitTask(rig.runtime->sync());
        QCOMPARE(rig.runtime->phase(), QStringLiteral("connected"));
        const int changes = rig.runtimeChanges;
        // close() is a task of its own, and awaiting it gives the stop request time to reach the
        // owner.
        awaitTask(rig.runtime->close());
        QCOMPARE(rig.owner.ops().count(QStringLiteral("memory.runtime.stop")), 1);
        QCOMPARE(rig.runtime->phase(), QStringLiteral("stopped"));
        QVERIFY(!rig.runtime->heartbeatActive());
        // The phase did change to "stopped", but the link is not told about a change that close()
        // itself caused.
        QCOMPARE(rig.runtimeChanges, changes);
        // After close() even sync(true) does nothing: no second stop and no notice.
        awaitTask(rig.runtime->sync(true));
        QCOMPARE(rig.owner.ops().count(QStringLiteral("memory.runtime.stop")), 1);
        QCOMPARE(rig.runtimeChanges, changes);
    }
};

ZELVORA_TEST(RuntimeLinkTest)
#include "runtime_link_test.moc"
