/*
 * Checks the wake journal over a device vault held in memory: what its digest covers, which ids
 * and record sizes it takes, and how claims, conditional replacements and updates treat a record
 * already stored. Tests that store something build a rig of their own and open journals on that
 * rig's vault, so two journals meet in the vault and not in the journal objects. The calls are
 * coroutines: awaitTask gives a call's value, failureOf its failure text, and capture with finish
 * lets two calls overlap.
 */
#include "resource_rig.h"

#include "device_vault.h"
#include "remote_wake.h"
#include "remote_wake_vault.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::VaultWakeJournal;

namespace {

const QString kScope = QStringLiteral("http://127.0.0.1:1/|net-1|dev-1|local-power-v2");

// An object whose compact JSON text is exactly `bytes` UTF-8 bytes long.
Json recordOfSize(std::size_t bytes)
{
    // The frame is measured with an empty text: {"t":""} is 8 bytes, so a request for 100 bytes
    // adds 92 letters. An x needs no escape and takes one byte in UTF-8. `bytes` must be at least
    // the frame, or the unsigned subtraction wraps.
    Json record = Json::object();
    record["t"] = "";
    const std::size_t frame = record.dump().size();
    record["t"] = std::string(bytes - frame, 'x');
    return record;
}

} // namespace

class WakeJournalTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void digestIsOfThePlainText();
    void ids_data();
    void ids();
    void sizeLimit();
    void claimKeepsTheFirstRecord();
    void scopesAreSeparate();
    void replaceIfComparesWholeRecords();
    void updateSeesTheStoredRecord();
};

void WakeJournalTest::digestIsOfThePlainText()
{
    // The digest covers the JSON text, so a string is hashed with its quotes.
    QCOMPARE(quillon::wakeDigest(Json("a")), quillon::resourceHash(QByteArray("\"a\"")));
    const Json ordered = Json::parse(R"({"b": "<&>", "a": [1, true, null]})");
    // The parsed text has spaces and the expected one has none: the digest is taken from the
    // compact form, with <, & and > unescaped and the members in their given order.
    QCOMPARE(quillon::wakeDigest(ordered), quillon::resourceHash(QByteArray(R"({"b":"<&>","a":[1,true,null]})")));
    QVERIFY(quillon::wakeDigest(Json::parse(R"({"a": [1, true, null], "b": "<&>"})")) != quillon::wakeDigest(ordered));
}

void WakeJournalTest::ids_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    QTest::newRow("15 characters") << QString(15, u'a') << false;
    QTest::newRow("16 characters") << QString(16, u'a') << true;
    QTest::newRow("100 characters") << QString(100, u'a') << true;
    QTest::newRow("101 characters") << QString(101, u'a') << false;
    // This id and the next are 18 characters long, inside the 16 to 100 range, so the dot and the
    // space alone get them refused.
    QTest::newRow("a dot") << QStringLiteral("local-0000000.0000") << false;
    QTest::newRow("a space") << QStringLiteral("local-0000000 0000") << false;
}

void WakeJournalTest::ids()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    ResourceRig r;
    VaultWakeJournal journal(r.link->deviceVault(), kScope);
    const Json record = Json::parse(R"({"phase": "unknown"})");
    if (!valid) {
        // Reading checks the id as writing does: a bad id fails with the same code and is not
        // reported as an absent record.
        QCOMPARE(failureOf(journal.write(id, record)), QStringLiteral("wake_journal_id"));
        QCOMPARE(failureOf(journal.read(id)), QStringLiteral("wake_journal_id"));
        return;
    }
    awaitTask(journal.write(id, record));
    JSON_COMPARE(*awaitTask(journal.read(id)), record);
}

void WakeJournalTest::sizeLimit()
{
    ResourceRig r;
    VaultWakeJournal journal(r.link->deviceVault(), kScope);
    const QString id = QStringLiteral("record-0000000001");
    const Json largest = recordOfSize(VaultWakeJournal::kMaxRecordBytes);
    awaitTask(journal.write(id, largest));
    JSON_COMPARE(*awaitTask(journal.read(id)), largest);
    QCOMPARE(failureOf(journal.write(id, recordOfSize(VaultWakeJournal::kMaxRecordBytes + 1))),
             QStringLiteral("wake_journal_size"));
    // Cyrillic letters count two bytes each.
    Json cyrillic = Json::object();
    cyrillic["t"] = "";
    std::string text;
    // The text is built apart from the record, so the frame stays 8 bytes while the loop runs.
    // Halving the rest and adding one letter gives one or two bytes too many: with a limit of 100
    // it would be 47 letters, 94 bytes, 102 in total. A limit counted in characters would let this
    // record through.
    for (std::size_t i = 0; i < (VaultWakeJournal::kMaxRecordBytes - cyrillic.dump().size()) / 2 + 1; ++i)
        text += "ж";
    cyrillic["t"] = text;
    QCOMPARE(failureOf(journal.write(id, cyrillic)), QStringLiteral("wake_journal_size"));
    // Neither refused write touched the record stored before them.
    JSON_COMPARE(*awaitTask(journal.read(id)), largest);
}

void WakeJournalTest::claimKeepsTheFirstRecord()
{
    ResourceRig r;
    VaultWakeJournal journal(r.link->deviceVault(), kScope);
    const QString id = QStringLiteral("record-0000000002");
    QVERIFY(!awaitTask(journal.read(id)));
    const Json first = Json::parse(R"({"phase": "unknown", "n": 1})");
    // An empty result means that the slot was free and the claim took it; a later claim gets the
    // stored record back and writes nothing.
    QVERIFY(!awaitTask(journal.claim(id, first)));
    const std::optional<Json> again = awaitTask(journal.claim(id, Json::parse(R"({"phase": "other"})")));
    QVERIFY(again);
    JSON_COMPARE(*again, first);
    JSON_COMPARE(*awaitTask(journal.read(id)), first);
}

void WakeJournalTest::scopesAreSeparate()
{
    ResourceRig r;
    const QString id = QStringLiteral("record-0000000003");
    VaultWakeJournal one(r.link->deviceVault(), kScope);
    // This scope is kScope without its last part, so a journal that matched scopes by their
    // beginning would find the record here.
    VaultWakeJournal other(r.link->deviceVault(), QStringLiteral("http://127.0.0.1:1/|net-1|dev-1"));
    awaitTask(one.write(id, Json::parse(R"({"n": 1})")));
    QVERIFY(!awaitTask(other.read(id)));
    VaultWakeJournal same(r.link->deviceVault(), kScope);
    JSON_COMPARE(*awaitTask(same.read(id)), Json::parse(R"({"n": 1})"));

    // A stored text that is JSON but no object is corrupt, and stays as it is.
    quillon::MemoryDeviceStore &store = *r.rig.store;
    // A copy of the values, so the writes below do not disturb the iteration. The entry is found
    // by its compact text, which spares the test from knowing how the journal forms its keys.
    const auto before = store.values();
    for (auto it = before.begin(); it != before.end(); ++it)
        if (it.value() == QStringLiteral(R"({"n":1})"))
            awaitTask(store.write(it.key(), QStringLiteral("[1]")));
    QCOMPARE(failureOf(one.read(id)), QStringLiteral("wake_journal_corrupt"));
}

void WakeJournalTest::replaceIfComparesWholeRecords()
{
    ResourceRig r;
    VaultWakeJournal journal(r.link->deviceVault(), kScope);
    const Json first = Json::parse(R"({"generation": 1, "enabled": true})");
    const Json second = Json::parse(R"({"generation": 2, "enabled": false})");
    QVERIFY(awaitTask(journal.replaceIf(std::nullopt, first)));
    JSON_COMPARE(*awaitTask(journal.read(QString::fromLatin1(VaultWakeJournal::kOwnerPermissionId))), first);
    // Only an empty slot matches none.
    QVERIFY(!awaitTask(journal.replaceIf(std::nullopt, second)));
    // The same fields in another order are another record.
    QVERIFY(!awaitTask(journal.replaceIf(Json::parse(R"({"enabled": true, "generation": 1})"), second)));
    // Both refusals left the first record in place.
    JSON_COMPARE(*awaitTask(journal.read(QString::fromLatin1(VaultWakeJournal::kOwnerPermissionId))), first);
    QVERIFY(awaitTask(journal.replaceIf(first, second)));
    JSON_COMPARE(*awaitTask(journal.read(QString::fromLatin1(VaultWakeJournal::kOwnerPermissionId))), second);
}

void WakeJournalTest::updateSeesTheStoredRecord()
{
    ResourceRig r;
    VaultWakeJournal journal(r.link->deviceVault(), kScope);
    std::vector<std::optional<Json>> seen;
    // Stands in for a caller's change: it notes the record it was handed and returns the next
    // generation, or generation 1 when there is none.
    const auto bump = [&seen](const std::optional<Json> &current) {
        seen.push_back(current);
        Json next = Json::object();
        next["generation"] = current ? (*current)["generation"].get<int>() + 1 : 1;
        return next;
    };
    JSON_COMPARE(awaitTask(journal.update(bump)), Json::parse(R"({"generation": 1})"));
    JSON_COMPARE(awaitTask(journal.update(bump)), Json::parse(R"({"generation": 2})"));
    QCOMPARE(seen.size(), std::size_t(2));
    QVERIFY(!seen[0]);
    JSON_COMPARE(*seen[1], Json::parse(R"({"generation": 1})"));
    // Two updates started together run one after the other.
    Outcome<Json> one;
    Outcome<Json> two;
    // Both updates are started before either is waited for. If they read the record at the same
    // time, both would see generation 2 and return 3; one after the other they give 3 and 4.
    auto a = capture(journal.update(bump), &one);
    auto b = capture(journal.update(bump), &two);
    finish(one);
    finish(two);
    JSON_COMPARE(*one.value, Json::parse(R"({"generation": 3})"));
    JSON_COMPARE(*two.value, Json::parse(R"({"generation": 4})"));
    // Another scope has a record of its own.
    VaultWakeJournal other(r.link->deviceVault(), QStringLiteral("http://127.0.0.1:1/|net-1|dev-2"));
    JSON_COMPARE(awaitTask(other.update(bump)), Json::parse(R"({"generation": 1})"));
}

ZELVORA_TEST(WakeJournalTest)
#include "wake_journal_test.moc"
