#include "notes_rig.h"

#include "strict_json.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// A null preview leaves the member out, which is a different case from an empty string; the
// catalog test covers both.
Json chat(const std::string &id, const Json &preview = "Чат", const char *mode = "shared", bool readOnly = false)
{
    Json entry = Json::object();
    entry["id"] = id;
    if (!preview.is_null())
        entry["preview"] = preview;
    entry["mode"] = mode;
    entry["read_only"] = readOnly;
    return entry;
}

// Ids run from chat-0 to chat-(count - 1), so scripted replies for a one-chat catalog have to name
// chat-0.
Json manyChats(int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(chat("chat-" + std::to_string(i)));
    return list;
}

Json catalogScenario(const Json &conversations, int page = 50)
{
    Json scenario = scenarioWith("conversations", conversations);
    scenario["catalog_page"] = page;
    return scenario;
}

QString modeOf(const quillon::SharedMemoryController &shared, std::size_t index)
{
    return QString::fromStdString(shared.chats()[index]["sharing"]["mode"].get<std::string>());
}

} // namespace

class SharedMemoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void catalogListsValidChats()
    {
        // Four of these seven entries are valid. An id may have 95 characters after "chat-" but
        // not 96, may not contain a space and must start with that prefix. A missing or empty
        // preview does not drop the chat; it gets a default title.
        const Json conversations = Json::array({chat("chat-" + std::string(95, 'a')), chat("chat-" + std::string(96, 'b')),
                                                chat("chat-with space"), chat("other-1"), chat("chat-new", nullptr),
                                                chat("chat-empty", ""), chat("chat-private", "Личный", "private")});
        NotesRig rig(catalogScenario(conversations, 2));
        const auto shared = rig.shared();
        // Before the first load nothing is known about the chats, so the controller starts out
        // read-only.
        QVERIFY(shared->readOnly());
        awaitTask(shared->load());
        QVERIFY(shared->error() == std::nullopt);
        QVERIFY(!shared->readOnly() && !shared->busy());
        QCOMPARE(shared->chats().size(), std::size_t(4));
        JSON_COMPARE(shared->chats()[0]["id"], Json("chat-" + std::string(95, 'a')));
        JSON_COMPARE(shared->chats()[1]["preview"], Json("Новый чат"));
        JSON_COMPARE(shared->chats()[2]["preview"], Json("Новый чат"));
        JSON_COMPARE(shared->chats()[3]["preview"], Json("Личный"));
        // One sharing read per valid chat, after the status check.
        QCOMPARE(rig.count(QStringLiteral("memory.sharing.get")), 4);
        QCOMPARE(rig.owner.ops().first(), QStringLiteral("status"));
        // Seven entries in pages of two arrive as 2 + 2 + 2 + 1, hence four requests. Entries that
        // are dropped still take up room in a page.
        QCOMPARE(rig.count(QStringLiteral("memory.conversations")), 4);
        JSON_COMPARE(rig.requestsOf(QStringLiteral("status"))[0], (Json{{"op", "status"}}));
    }

    // An empty failure text marks a row whose load must succeed. The limits come in pairs, the
    // last accepted size and the first refused one: 256 and 257 chats, 64 and 65 pages.
    void catalogSizeIsBounded_data()
    {
        QTest::addColumn<Json>("scenario");
        QTest::addColumn<QString>("failure");
        QTest::newRow("256 chats") << catalogScenario(manyChats(256)) << QString();
        QTest::newRow("257 chats") << catalogScenario(manyChats(257)) << QStringLiteral("Каталог слишком большой для текущей версии");
        QTest::newRow("64 pages") << catalogScenario(manyChats(64), 1) << QString();
        QTest::newRow("65 pages") << catalogScenario(manyChats(65), 1) << QStringLiteral("Часть каталога недоступна");
        Json oldRuntime = catalogScenario(manyChats(1));
        oldRuntime["status"] = Json{{"shared_memory_protocol", 2}};
        QTest::newRow("no shared memory protocol") << oldRuntime
                                                   << QStringLiteral("Обновите приложение и службу памяти для управления чатами.");
        Json noItems = catalogScenario(manyChats(1));
        // The reply is allowed, from the right network and marked done, but a missing list is not
        // taken for an empty catalog.
        noItems["replies"] = Json::array({scriptedReply("memory.conversations", Json{{"allowed", true}, {"network", "net-1"}, {"done", true}})});
        QTest::newRow("no items") << noItems << QStringLiteral("Каталог чатов не подтверждён");
        Json stuck = catalogScenario(manyChats(1));
        // The page is not the last, yet its next offset is the one just asked for. Following it
        // would ask for the same page again, so the load stops.
        stuck["replies"] = Json::array({scriptedReply("memory.conversations", Json{{"allowed", true}, {"network", "net-1"}, {"items", Json::array()}, {"done", false}, {"next_offset", 0}})});
        QTest::newRow("page does not advance") << stuck << QStringLiteral("Часть каталога недоступна");
        Json otherNetwork = catalogScenario(manyChats(1));
        otherNetwork["replies"] = Json::array({scriptedReply("memory.conversations", Json{{"allowed", true}, {"network", "net-2"}, {"items", Json::array()}, {"done", true}})});
        QTest::newRow("another network") << otherNetwork << QStringLiteral("Настройки памяти недоступны");
        Json badRecord = catalogScenario(manyChats(1));
        // The record matches the chat and the hash has 64 characters; the capitals alone make it
        // invalid. One such record fails the whole load.
        badRecord["replies"] = Json::array({scriptedReply("memory.sharing.get", Json{{"allowed", true}, {"network", "net-1"}, {"sharing", Json{{"version", 1}, {"conversation", "chat-0"}, {"mode", "shared"}, {"policy_hash", std::string(64, 'A')}}}})});
        QTest::newRow("policy hash in capitals") << badRecord << QStringLiteral("Настройки памяти не подтверждены");
        Json closed = catalogScenario(manyChats(1));
        closed["replies"] = Json::array({Json{{"op", "memory.conversations"}, {"exit", 3}}});
        // The transport's own refusal is a format error and shows as it is.
        QTest::newRow("runtime gone") << closed << QStringLiteral("Результат требует проверки");
    }
    void catalogSizeIsBounded()
    {
        QFETCH(Json, scenario);
        QFETCH(QString, failure);
        NotesRig rig(scenario);
        const auto shared = rig.shared();
        awaitTask(shared->load());
        if (failure.isEmpty()) {
            QVERIFY(shared->error() == std::nullopt);
            QVERIFY(!shared->chats().empty());
            return;
        }
        // A failed load leaves no partial list. With 65 one-chat pages, chats had already arrived
        // before the limit was hit, and still none is shown.
        QCOMPARE(shared->error().value_or(QString()), failure);
        QVERIFY(shared->chats().empty());
        QVERIFY(shared->readOnly());
    }

    void sharingIsSwitchedAndConfirmed()
    {
        NotesRig rig(catalogScenario(Json::array({chat("chat-a"), chat("chat-b", "Б", "excluded")})));
        const auto shared = rig.shared();
        awaitTask(shared->load());
        // Copied before the change, because the list is read again afterwards and the record may
        // then carry another hash.
        const Json hash = shared->chats()[0]["sharing"]["policy_hash"];
        awaitTask(shared->setSharing(QStringLiteral("chat-a"), false));
        QVERIFY(shared->error() == std::nullopt);
        QCOMPARE(modeOf(*shared, 0), QStringLiteral("excluded"));
        const Json change = rig.requestsOf(QStringLiteral("memory.sharing.set"))[0];
        JSON_COMPARE(change["op"], Json("memory.sharing.set"));
        JSON_COMPARE(change["conversation"], Json("chat-a"));
        // The command carries the wanted mode as its key and, as its value, the hash of the policy
        // that was on screen, which ties the change to the state it was based on.
        JSON_COMPARE(change["key"], Json("excluded"));
        JSON_COMPARE(change["value"], hash);
        const QString eventId = QString::fromStdString(change["event_id"].get<std::string>());
        QVERIFY(quillon::TextPattern(QStringLiteral("sharing-[0-9a-f]{40}")).matches(eventId));
        // The whole list is read again after a confirmed change.
        QCOMPARE(rig.count(QStringLiteral("memory.conversations")), 2);
        // This is the opposite direction, from excluded to shared. The chat keeps its place in the
        // list after the reread.
        awaitTask(shared->setSharing(QStringLiteral("chat-b"), true));
        QCOMPARE(modeOf(*shared, 1), QStringLiteral("shared"));
        // Unknown chats send nothing.
        awaitTask(shared->setSharing(QStringLiteral("chat-z"), true));
        QCOMPARE(rig.count(QStringLiteral("memory.sharing.set")), 2);
    }

    // In the second row chat-a itself could be changed, but a read-only mark on the other chat
    // blocks changes for the whole list.
    void nothingIsSentWhereChangesAreNotAllowed_data()
    {
        QTest::addColumn<Json>("conversations");
        QTest::addColumn<QString>("id");
        QTest::newRow("private chat") << Json::array({chat("chat-p", "П", "private")}) << QStringLiteral("chat-p");
        QTest::newRow("one read-only reply") << Json::array({chat("chat-a"), chat("chat-r", "Р", "shared", true)})
                                             << QStringLiteral("chat-a");
    }
    void nothingIsSentWhereChangesAreNotAllowed()
    {
        QFETCH(Json, conversations);
        QFETCH(QString, id);
        NotesRig rig(catalogScenario(conversations));
        const auto shared = rig.shared();
        awaitTask(shared->load());
        // All chats are listed, the private one too, so the missing command below is not due to an
        // unknown id.
        QCOMPARE(shared->chats().size(), std::size_t(conversations.size()));
        awaitTask(shared->setSharing(id, false));
        QCOMPARE(rig.count(QStringLiteral("memory.sharing.set")), 0);
        QVERIFY(shared->error() == std::nullopt);
    }

    void unconfirmedChangeBlocksUntilALoad()
    {
        Json scenario = catalogScenario(Json::array({chat("chat-a", "А", "excluded")}));
        Json excluded = Json::object();
        excluded["version"] = 1;
        excluded["conversation"] = "chat-a";
        excluded["mode"] = "excluded";
        excluded["policy_hash"] = std::string(64, 'e');
        scenario["replies"] = Json::array({scriptedReply("memory.sharing.set", Json{{"allowed", true}, {"network", "net-1"}, {"sharing", excluded}})});
        NotesRig rig(scenario);
        const auto shared = rig.shared();
        awaitTask(shared->load());
        awaitTask(shared->setSharing(QStringLiteral("chat-a"), true));
        QVERIFY(shared->unconfirmed());
        QCOMPARE(shared->error().value_or(QString()),
                 QStringLiteral("Результат изменения не подтверждён. Обновите список: повторной команды не будет."));
        // No reread and no second command.
        QCOMPARE(rig.count(QStringLiteral("memory.conversations")), 1);
        // While a result is unconfirmed, a repeated call returns without sending, so the count
        // stays at one.
        awaitTask(shared->setSharing(QStringLiteral("chat-a"), true));
        QCOMPARE(rig.count(QStringLiteral("memory.sharing.set")), 1);
        // A fresh load replaces the doubtful state with what the runtime reports and allows
        // changes again.
        awaitTask(shared->load());
        QVERIFY(!shared->unconfirmed());
        awaitTask(shared->setSharing(QStringLiteral("chat-a"), true));
        QCOMPARE(rig.count(QStringLiteral("memory.sharing.set")), 2);
        QCOMPARE(modeOf(*shared, 0), QStringLiteral("shared"));
        const std::vector<Json> changes = rig.requestsOf(QStringLiteral("memory.sharing.set"));
        // The second attempt is a new command with its own event id, not a replay of the first.
        QVERIFY(changes[1]["event_id"] != changes[0]["event_id"]);
    }

    void scopeChangeMakesItStale()
    {
        NotesRig rig(catalogScenario(Json::array({chat("chat-a")})));
        const auto shared = rig.shared();
        awaitTask(shared->load());
        // The controller asks for the scope through a function that reads this member, so the
        // assignment takes effect at its next check.
        rig.currentScope = QStringLiteral("base|net-1|dev-2");
        awaitTask(shared->load());
        QCOMPARE(shared->error().value_or(QString()), QStringLiteral("Аккаунт изменился. Откройте память заново."));
        QVERIFY(shared->stale());
        // The list read under the old scope stays in place; the stale flag and the error tell the
        // page not to rely on it.
        QCOMPARE(shared->chats().size(), std::size_t(1));
        // A change during a wait is not confirmed and not repeated.
        rig.currentScope = rig.scope;
        const auto second = rig.shared();
        awaitTask(second->load());
        // A QCoro task starts running when it is called and is held here instead of awaited. The
        // scope therefore disappears after the change has begun and before its result is handled.
        QCoro::Task<> changing = second->setSharing(QStringLiteral("chat-a"), false);
        rig.currentScope = std::nullopt;
        awaitTask(std::move(changing));
        // The command may have reached the runtime before the scope went away, so the change is
        // reported as unconfirmed, not as failed.
        QVERIFY(second->unconfirmed() && second->stale());
    }
};

ZELVORA_TEST(SharedMemoryTest)
#include "shared_memory_test.moc"
