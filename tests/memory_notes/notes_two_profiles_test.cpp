#include "../memory_mirror/memory_device.h"

#include "encrypted_conversation.h"
#include "portable_memory.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// Keeps the controller's own order, so comparing the result with a list checks the order of the
// notes as well as their texts.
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
    void theLargestNoteTravelsAndALargerOneStays();
};

void NotesTwoProfilesTest::noteAndItsDeletionTravelBetweenDevices()
{
    RelayStandIn relay;
    serveTwoDevices(relay);
    // A link has to have its local owner signer to meet this condition, and both ready flags are
    // checked before a controller is asked for.
    TwoDevices devices(relay, [](NetworkLink &link) { return link._localOwnerSigner() != nullptr; });
    QVERIFY(devices.studioReady);
    QVERIFY(devices.consoleReady);
    MemoryDevice &studio = devices.studio;
    MemoryDevice &console = devices.console;

    // Each call makes a new controller of the link's scope.
    const std::unique_ptr<quillon::PortableMemoryController> a = studio.link->createMemoryController();
    const std::unique_ptr<quillon::PortableMemoryController> b = console.link->createMemoryController();
    QVERIFY(a && b);
    // The controller in a is still alive here, so a different address proves a separate object and
    // not reused memory.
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
    // The deletion shows in the local list before a sync. The console drops its copy after both
    // syncs below, studio first.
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

// Notes 1 (the largest an upload takes), 2 and 3 saved on one device are
// listed on the other after its sync. Note 4, one character larger, stays on
// the first device, whose page says so; note 5 after it arrives.
void NotesTwoProfilesTest::theLargestNoteTravelsAndALargerOneStays()
{
    RelayStandIn relay;
    serveTwoDevices(relay);
    TwoDevices devices(relay, [](NetworkLink &link) { return link._localOwnerSigner() != nullptr; });
    QVERIFY(devices.studioReady);
    QVERIFY(devices.consoleReady);
    MemoryDevice &studio = devices.studio;
    MemoryDevice &console = devices.console;
    const std::unique_ptr<quillon::PortableMemoryController> a = studio.link->createMemoryController();
    const std::unique_ptr<quillon::PortableMemoryController> b = console.link->createMemoryController();
    QVERIFY(a && b);

    // A note's event id is "note-" and 24 characters.
    const std::size_t longest = longestTravellingText([](const std::string &text) {
        // The trial packet has the author and id length of a real note (5 + 24 = 29 characters),
        // so the text length found leaves the room that the header takes.
        return eventPacket("studio-1", "note-" + std::string(24, 'A'), Json{{"kind", "working_memory"}, {"text", text}},
                           "notes");
    });
    // The filler is ASCII, one byte per character in UTF-8, so adding one character later adds
    // exactly one byte. Cyrillic filler would add two.
    const QString largest(qsizetype(longest), u'x');
    awaitTask(a->load());
    awaitTask(a->saveNote(largest));
    awaitTask(a->saveNote(QStringLiteral("Вторая заметка")));
    awaitTask(a->saveNote(QStringLiteral("Третья заметка")));
    awaitTask(a->sync());
    QVERIFY(a->error() == std::nullopt);
    awaitTask(b->load());
    awaitTask(b->sync());
    QVERIFY(b->error() == std::nullopt);
    QCOMPARE(noteTexts(*b), (QStringList{largest, QStringLiteral("Вторая заметка"), QStringLiteral("Третья заметка")}));

    const QString heldBack =
        QStringLiteral("Запись памяти слишком большая: другие устройства её не получат");
    awaitTask(a->saveNote(QString(qsizetype(longest + 1), u'x')));
    awaitTask(a->saveNote(QStringLiteral("Пятая заметка")));
    // The sync ends in failure because of note 4, yet note 5 is still sent, as the console's list
    // shows below. One note that is too large must not block those saved after it.
    QCOMPARE(failureOf(a->sync()), heldBack);
    QCOMPARE(a->error().value_or(QString()), heldBack);
    QCOMPARE(noteTexts(*a).size(), 5);
    awaitTask(b->sync());
    QVERIFY(b->error() == std::nullopt);
    QCOMPARE(b->phase(), QStringLiteral("synced"));
    QCOMPARE(noteTexts(*b), (QStringList{largest, QStringLiteral("Вторая заметка"), QStringLiteral("Третья заметка"),
                                         QStringLiteral("Пятая заметка")}));
    // Of the five notes saved on the studio, notes 1, 2, 3 and 5 make up these four entries.
    QCOMPARE(relay.state()["memory"]["net-1"].size(), std::size_t(4));

    a->dispose();
    b->dispose();
}

ZELVORA_TEST(NotesTwoProfilesTest)
#include "notes_two_profiles_test.moc"
