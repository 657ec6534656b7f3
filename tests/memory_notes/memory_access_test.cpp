/*
 * Checks how the notes controller reads and changes which devices may share or receive memory.
 * loadAccess() fetches the peer list and the receive permission from the owner service.
 * setSharing() and allowReceive() then check the peer against that loaded list and are refused
 * without it. The tests compare the requests counted by NotesRig with the controller's state after
 * a call, and look at what a malformed reply leaves behind.
 */
#include "notes_rig.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// A null canShare leaves the member out, which is another case than false. The flags are Json and
// not bool, so that a row can also send "true" as text.
Json peer(const char *id, const Json &canReceive, const Json &canShare)
{
    Json record = Json::object();
    record["peer"] = id;
    record["can_receive"] = canReceive;
    if (!canShare.is_null())
        record["can_share"] = canShare;
    return record;
}

// dev-2 may do both and dev-3 neither, so one list serves accepted and refused changes alike.
Json twoPeers()
{
    return Json::array({peer("dev-2", true, true), peer("dev-3", false, false)});
}

} // namespace

class MemoryAccessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void accessIsReadAndChanged()
    {
        NotesRig rig(scenarioWith("memory_peers", twoPeers()));
        auto &notes = rig.open();
        awaitTask(notes.loadAccess());
        QVERIFY(notes.accessLoaded());
        QCOMPARE(notes.peers().size(), std::size_t(2));
        // The scenario sets no receive permission, and the state then reads "none", not an empty
        // map.
        JSON_COMPARE(notes.receive(), (Json{{"state", "none"}}));

        awaitTask(notes.setSharing(QStringLiteral("dev-2"), QStringLiteral("writer")));
        // No loadAccess() comes in between: setSharing() itself brings the peer list up to date.
        JSON_COMPARE(notes.peers()[0]["share_mode"], Json("writer"));
        const Json share = rig.requestsOf(QStringLiteral("memory.share.set"))[0];
        JSON_COMPARE(share, (Json{{"op", "memory.share.set"}, {"network", "net-1"}, {"peer", "dev-2"}, {"value", "writer"}}));

        // The second argument asks for write access: false is sent as "read_only", true as
        // "writer". No cancel comes between the two calls, so a pending permission does not block
        // a new request.
        awaitTask(notes.allowReceive(QStringLiteral("dev-2"), false));
        awaitTask(notes.allowReceive(QStringLiteral("dev-2"), true));
        const std::vector<Json> prepares = rig.requestsOf(QStringLiteral("memory.receive.prepare"));
        QCOMPARE(prepares.size(), std::size_t(2));
        JSON_COMPARE(prepares[0]["value"], Json("read_only"));
        JSON_COMPARE(prepares[1]["value"], Json("writer"));
        JSON_COMPARE(notes.receive()["state"], Json("pending"));

        // The cancel request names no peer, since receive() is one permission and not a list.
        // Afterwards it reads "cancelled", which is kept apart from "none".
        awaitTask(notes.cancelReceive());
        JSON_COMPARE(notes.receive()["state"], Json("cancelled"));
        JSON_COMPARE(rig.requestsOf(QStringLiteral("memory.receive.cancel"))[0],
                     (Json{{"op", "memory.receive.cancel"}, {"network", "net-1"}}));
    }

    void changesRefusedBeforeAnyRequest_data()
    {
        QTest::addColumn<bool>("loadFirst");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("failure");
        const QString noSharing = QStringLiteral("Передача памяти не разрешена на этом устройстве");
        const QString notConfirmed = QStringLiteral("Устройство не подтверждено локально");
        // dev-2 may share, so the peer is no reason to refuse; only the value is wrong, as
        // "writer" is the accepted word.
        QTest::newRow("sharing value write") << true << "share" << "dev-2" << "write" << noSharing;
        QTest::newRow("sharing before access is loaded") << false << "share" << "dev-2" << "writer" << noSharing;
        QTest::newRow("sharing to a peer without can_share") << true << "share" << "dev-3" << "read_only" << noSharing;
        QTest::newRow("sharing to a peer without the flag") << true << "share" << "dev-4" << "off" << noSharing;
        QTest::newRow("sharing to an unknown peer") << true << "share" << "dev-9" << "off" << noSharing;
        // The receive rows leave value empty because allowReceive() takes a flag instead.
        QTest::newRow("receive before access is loaded") << false << "receive" << "dev-2" << "" << notConfirmed;
        QTest::newRow("receive from a peer without can_receive") << true << "receive" << "dev-3" << "" << notConfirmed;
    }
    void changesRefusedBeforeAnyRequest()
    {
        QFETCH(bool, loadFirst);
        QFETCH(QString, operation);
        QFETCH(QString, peer);
        QFETCH(QString, value);
        QFETCH(QString, failure);
        Json peers = twoPeers();
        // The fetched variable peer hides the helper function of that name, so the call has to be
        // written with ::. The null makes a record without can_share.
        peers.push_back(::peer("dev-4", true, nullptr));
        NotesRig rig(scenarioWith("memory_peers", peers));
        auto &notes = rig.open();
        if (loadFirst)
            awaitTask(notes.loadAccess());
        // Counted after the optional load, so that the load's own request does not blur the
        // comparison.
        const int before = int(rig.owner.ops().size());
        QCOMPARE(failureOf(operation == QLatin1String("share") ? notes.setSharing(peer, value)
                                                              : notes.allowReceive(peer, false)),
                 failure);
        QCOMPARE(int(rig.owner.ops().size()), before);
        // The task fails with the precise reason, while error() holds one general text for the
        // owner.
        QCOMPARE(notes.error().value_or(QString()),
                 QStringLiteral("Операция не завершена. Сохранённая локальная память остаётся доступна."));
    }

    void malformedAccessReplies_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<QString>("failure");
        // Tells two kinds of failure apart. A reply that is wrong as a whole (refused, another
        // network, too many peers, receive not a map) clears what was loaded. A bad peer or an
        // unknown state inside a well-formed reply leaves the loaded state alone.
        QTest::addColumn<bool>("cleared");
        // The bound is tested from both sides: 129 peers, dev-0 to dev-128, are refused, and 128,
        // dev-0 to dev-127, load.
        Json many = Json::array();
        for (int i = 0; i < 129; ++i)
            many.push_back(peer(("dev-" + std::to_string(i)).c_str(), true, true));
        Json full = Json::array();
        for (int i = 0; i < 128; ++i)
            full.push_back(peer(("dev-" + std::to_string(i)).c_str(), true, true));
        const Json none = Json{{"state", "none"}};
        QTest::newRow("129 peers") << Json{{"allowed", true}, {"network", "net-1"}, {"peers", many}, {"receive", none}}
                                   << QStringLiteral("Разрешения памяти недоступны") << true;
        QTest::newRow("refused") << Json{{"allowed", false}} << QStringLiteral("Разрешения памяти недоступны") << true;
        QTest::newRow("another network") << Json{{"allowed", true}, {"network", "net-2"}, {"peers", Json::array()}, {"receive", none}}
                                         << QStringLiteral("Разрешения памяти недоступны") << true;
        QTest::newRow("receive not a map") << Json{{"allowed", true}, {"network", "net-1"}, {"peers", Json::array()}, {"receive", "none"}}
                                           << QStringLiteral("Разрешения памяти недоступны") << true;
        QTest::newRow("can_receive as text")
            << Json{{"allowed", true}, {"network", "net-1"}, {"peers", Json::array({peer("dev-2", "true", true)})}, {"receive", none}}
            << QStringLiteral("Некорректный список устройств") << false;
        QTest::newRow("peer id not text")
            << Json{{"allowed", true}, {"network", "net-1"}, {"peers", Json::array({Json{{"peer", 2}, {"can_receive", true}}})}, {"receive", none}}
            << QStringLiteral("Некорректный список устройств") << false;
        QTest::newRow("unknown receive state")
            << Json{{"allowed", true}, {"network", "net-1"}, {"peers", Json::array()}, {"receive", Json{{"state", "granted"}}}}
            << QStringLiteral("Некорректное разрешение памяти") << false;
        QTest::newRow("128 peers load") << Json{{"allowed", true}, {"network", "net-1"}, {"peers", full}, {"receive", none}}
                                        << QString() << false;
    }
    void malformedAccessReplies()
    {
        QFETCH(Json, reply);
        QFETCH(QString, failure);
        QFETCH(bool, cleared);
        Json scenario = scenarioWith("memory_peers", twoPeers());
        // This reply is meant for the second loadAccess(). The valid one is put in front of it
        // because scripted replies for an op are used in order, here once each.
        scenario["replies"] = Json::array({Json{{"op", "memory.access.status"}, {"reply", reply}, {"times", 1}}});
        // The first status is the stand-in's own, the second the scripted one.
        scenario["replies"].insert(scenario["replies"].begin(),
                                   Json{{"op", "memory.access.status"},
                                        {"reply", Json{{"allowed", true}, {"network", "net-1"}, {"peers", twoPeers()},
                                                       {"receive", Json{{"state", "pending"}}}}},
                                        {"times", 1}});
        NotesRig rig(scenario);
        auto &notes = rig.open();
        awaitTask(notes.loadAccess());
        QCOMPARE(notes.peers().size(), std::size_t(2));
        if (failure.isEmpty()) {
            // The new list replaces the old one and is not added to it: 2 + 128 would give 130.
            awaitTask(notes.loadAccess());
            QCOMPARE(notes.peers().size(), std::size_t(128));
            return;
        }
        QCOMPARE(failureOf(notes.loadAccess()), failure);
        if (cleared) {
            QVERIFY(!notes.accessLoaded());
            QVERIFY(notes.peers().empty());
            // The first reply left the state at "pending", so "none" here proves a reset, and
            // "pending" in the other branch proves that nothing was touched.
            JSON_COMPARE(notes.receive(), (Json{{"state", "none"}}));
        } else {
            // The state stays as the last valid reply left it.
            QVERIFY(notes.accessLoaded());
            QCOMPARE(notes.peers().size(), std::size_t(2));
            JSON_COMPARE(notes.receive()["state"], Json("pending"));
        }
    }
};

ZELVORA_TEST(MemoryAccessTest)
#include "memory_access_test.moc"
