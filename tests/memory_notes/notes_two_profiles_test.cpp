#include "../memory_mirror/memory_device.h"

#include "encrypted_conversation.h"
#include "portable_memory.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

QStringList noteTexts(const quillon::PortableMemoryController &notes)
{
    QStringList found;
    for (const quillon::MemoryNote &note : notes.notes())
        found << QString::fromStdString((*note)["payload"]["text"].get<std::string>());
    return found;
}

} // namespace

class NotesTwoProfilesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void noteAndItsDeletionTravelBetweenDevices();
};

void NotesTwoProfilesTest::noteAndItsDeletionTravelBetweenDevices()
{
    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-studio-0123456789abcdef"] = profileAccount("studio-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    relay.setRoutes(memoryDeviceRoutes());

    MemoryDevice studio(relay, "studio-1", "token-studio-0123456789abcdef", false);
    QVERIFY(studio.settle([&] { return studio.link->_localOwnerSigner() != nullptr; }));
    MemoryDevice console(relay, "console-1", "token-console-0123456789abcdef", true);
    QVERIFY(console.settle([&] { return console.link->_localOwnerSigner() != nullptr; }));
    NetworkLink::useOwnerRuntime({}, {});

    // Each call makes a new controller of the link's scope.
    const std::unique_ptr<quillon::PortableMemoryController> a = studio.link->createMemoryController();
    const std::unique_ptr<quillon::PortableMemoryController> b = console.link->createMemoryController();
    QVERIFY(a && b);
    QVERIFY(a != studio.link->createMemoryController());
    QCOMPARE(a->scope(), *studio.link->memoryScope());
    QCOMPARE(a->network(), QStringLiteral("net-1"));

    awaitTask(a->load());
    awaitTask(a->saveNote(QStringLiteral("Ключи от дачи — у соседа")));
    awaitTask(a->sync());
    QCOMPARE(a->phase(), QStringLiteral("synced"));

    awaitTask(b->load());
    awaitTask(b->sync());
    QCOMPARE(noteTexts(*b), QStringList{QStringLiteral("Ключи от дачи — у соседа")});
    JSON_COMPARE((*b->notes()[0])["header"]["author"], Json("studio-1"));

    awaitTask(a->deleteNote(a->notes()[0]));
    QVERIFY(a->notes().empty());
    awaitTask(a->sync());
    awaitTask(b->sync());
    QVERIFY(b->notes().empty());
    QVERIFY(!b->pendingChanges());

    // The conversation reader goes through the same signer.
    const std::shared_ptr<quillon::EncryptedConversation> catalog = console.link->encryptedConversation(QStringLiteral("catalog"));
    QVERIFY(catalog);
    QCOMPARE(catalog->device(), QStringLiteral("console-1"));
    const Json page = awaitTask(catalog->catalog(0));
    JSON_COMPARE(page["items"], Json::array());
    QVERIFY(catalog->validScope());

    a->dispose();
    b->dispose();
}

ZELVORA_TEST(NotesTwoProfilesTest)
#include "notes_two_profiles_test.moc"
