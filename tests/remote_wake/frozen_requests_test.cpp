/*
 * Checks how FrozenWakeRequests keeps a task in the device vault: a header record per id, the
 * task's text cut into base64 chunks, and one list record of pending ids. The tests call freeze,
 * request, pending and phase, then read or overwrite the raw records through the journal to see
 * what was really stored. Where a test calls requests() several times, each call builds a new
 * object over the same vault, so what one call left for the next must have come from storage.
 * Refusals are compared by their user text, which frozenFailure extracts.
 */
#include "../network/link_rig.h"
#include "../support/await_task.h"
#include "../support/json_metatype.h"
#include "../support/test_support.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "remote_wake.h"
#include "remote_wake_requests.h"

#include <QDir>
#include <QTest>

using namespace zelvora::test;
using quillon::FrozenWakeRequests;
using quillon::Json;
using quillon::VaultWakeJournal;

namespace {

// Members are built from top to bottom: profile is derived from home, and the vault is made in the
// constructor body, once its folder exists and the store is set. Destruction runs the other way,
// so the vault goes before the store pointer, the clock and the home folder.
struct FrozenRig {
    TempHome home;
    quillon::TestClock clock;
    std::shared_ptr<quillon::MemoryDeviceStore> store = std::make_shared<quillon::MemoryDeviceStore>();
    QString profile = home.dataDir() + QStringLiteral("/control");
    std::unique_ptr<quillon::DeviceVault> vault;

    FrozenRig()
    {
        QDir().mkpath(profile);
        vault = std::make_unique<quillon::DeviceVault>(profile, QStringLiteral("http://127.0.0.1:1/"), store);
    }
    VaultWakeJournal journal() const
    {
        // The part before the first bar is the same address the vault is opened with.
        return VaultWakeJournal(*vault, QStringLiteral("http://127.0.0.1:1/|net-1|console-1"));
    }
    FrozenWakeRequests requests() const { return FrozenWakeRequests(journal(), clock); }
    std::optional<Json> record(const QString &id) const { return awaitTask(journal().read(id)); }
};

// A task whose compact JSON text is exactly `bytes` bytes long.
Json taskOfSize(std::size_t bytes)
{
    Json task = Json::object();
    task["text"] = "";
    // The frame is the length of {"text":""}, 11 bytes, and an 'x' needs no escaping, so for 8,192
    // bytes the filler is 8,181 long. bytes must not be below 11, or the unsigned subtraction
    // wraps round.
    const std::size_t frame = quillon::wakeJsonText(task).size();
    task["text"] = std::string(bytes - frame, 'x');
    return task;
}

// Pads the number with zeros to ten digits: 7 gives "request-0000000007".
QString idOf(int n) { return QStringLiteral("request-%1").arg(n, 10, 10, QLatin1Char('0')); }

QStringList keysOf(const Json &object)
{
    // Json iterates in insertion order here, so the result shows the stored order of the keys as
    // well as their names.
    QStringList keys;
    for (const auto &[key, value] : object.items())
        keys << QString::fromStdString(key);
    return keys;
}

const QStringList kHeaderKeys = {"id", "target", "digest", "count", "size", "phase", "created", "expires"};

// Turns a refusal into text that can be compared: a UserError gives its message, a task that ends
// normally gives an empty string. Another type of exception is not caught here and goes on to the
// caller.
template <typename T>
QString frozenFailure(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return QString();
}

} // namespace

class FrozenRequestsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chunks_data();
    void chunks();
    void tooLargeLeavesNoRecord();
    void listHoldsAtMost64();
    void sameIdOtherTask();
    void settledTaskIsNotListedAgain();
    void damagedChunk();
    void phases();
};

void FrozenRequestsTest::chunks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("lastChunk");
    // The rows sit on the chunk limits: 8,192 bytes just fill one chunk, 8,193 leave a single byte
    // for a second, and 1 MiB is 128 full chunks, the largest size accepted, as
    // tooLargeLeavesNoRecord refuses one byte more.
    QTest::newRow("8,192 bytes") << 8192 << 1 << 8192;
    QTest::newRow("8,193 bytes") << 8193 << 2 << 1;
    QTest::newRow("1 MiB") << 1'048'576 << 128 << 8192;
}

void FrozenRequestsTest::chunks()
{
    QFETCH(int, size);
    QFETCH(int, count);
    QFETCH(int, lastChunk);
    FrozenRig r;
    const Json task = taskOfSize(std::size_t(size));
    const QString id = idOf(1);
    awaitTask(r.requests().freeze(id, QStringLiteral("host-1"), task));
    const Json header = *r.record(FrozenWakeRequests::key(id));
    QCOMPARE(keysOf(header), kHeaderKeys);
    QCOMPARE(header["count"].get<int>(), count);
    QCOMPARE(header["size"].get<int>(), size);
    JSON_COMPARE(header["phase"], Json("frozen"));
    // The test clock isn't moved between freeze and this line, so the times can be compared
    // exactly; the record lasts 300,000 ms, or five minutes.
    QCOMPARE(header["created"].get<qint64>(), r.clock.wallMillis());
    QCOMPARE(header["expires"].get<qint64>(), r.clock.wallMillis() + 300'000);
    const QString digest = quillon::wakeDigest(task);
    QCOMPARE(QString::fromStdString(header["digest"].get<std::string>()), digest);
    // Chunks are numbered from 0, so count - 1 is the last one and an id with count must have no
    // record. The digest is part of the chunk id, which ties the chunks to the content of one
    // task.
    const Json last = *r.record(FrozenWakeRequests::chunkId(id, digest, count - 1));
    QCOMPARE(quillon::fromBase64(QByteArray::fromStdString(last["data"].get<std::string>())).size(), lastChunk);
    QVERIFY(!r.record(FrozenWakeRequests::chunkId(id, digest, count)));
    // Comparing the dumps, not the values, also proves that the keys come back in their order.
    QCOMPARE(awaitTask(r.requests().request(id)).dump(), task.dump());
    const std::vector<Json> listed = awaitTask(r.requests().pending());
    QCOMPARE(listed.size(), std::size_t(1));
    QCOMPARE(listed[0].dump(), header.dump());
}

void FrozenRequestsTest::tooLargeLeavesNoRecord()
{
    FrozenRig r;
    // Counting writes shows more than the missing header does: the size is refused before anything
    // at all reaches the store.
    const int before = r.store->writes();
    QCOMPARE(frozenFailure(r.requests().freeze(idOf(1), QStringLiteral("host-1"), taskOfSize(1'048'577))),
             QStringLiteral("Поручение слишком большое для безопасного сохранения"));
    QCOMPARE(r.store->writes(), before);
    QVERIFY(!r.record(FrozenWakeRequests::key(idOf(1))));
}

void FrozenRequestsTest::listHoldsAtMost64()
{
    FrozenRig r;
    FrozenWakeRequests requests = r.requests();
    // Ids 0 to 63 fill the list to its limit, each with a different task.
    for (int i = 0; i < 64; ++i) {
        Json task = Json::object();
        task["n"] = i;
        awaitTask(requests.freeze(idOf(i), QStringLiteral("host-1"), task));
    }
    // A listed id frozen again does not count against the limit.
    Json again = Json::object();
    again["n"] = 3;
    awaitTask(requests.freeze(idOf(3), QStringLiteral("host-1"), again));

    Json extra = Json::object();
    extra["n"] = 64;
    QCOMPARE(frozenFailure(requests.freeze(idOf(64), QStringLiteral("host-1"), extra)),
             QStringLiteral("Сначала проверьте ранее сохранённые поручения"));
    // The header is written before the limit is checked, so the refused 65th task leaves one
    // behind in the "writing" phase. It isn't in the pending list, and request refuses to rebuild
    // a task from it.
    JSON_COMPARE((*r.record(FrozenWakeRequests::key(idOf(64))))["phase"], Json("writing"));
    const std::vector<Json> listed = awaitTask(requests.pending());
    QCOMPARE(listed.size(), std::size_t(64));
    JSON_COMPARE(listed.front()["id"], Json(idOf(0).toStdString()));
    JSON_COMPARE(listed.back()["id"], Json(idOf(63).toStdString()));
    QCOMPARE(frozenFailure(requests.request(idOf(64))),
             QStringLiteral("Исходное поручение сохранено не полностью; повтор не запускается"));

    // Once one is settled there is room: the claimed header is completed.
    awaitTask(requests.phase(idOf(0), QStringLiteral("submitted"), true));
    awaitTask(requests.freeze(idOf(64), QStringLiteral("host-1"), extra));
    QCOMPARE(awaitTask(requests.request(idOf(64))).dump(), extra.dump());
    JSON_COMPARE(awaitTask(requests.pending()).back()["id"], Json(idOf(64).toStdString()));
}

void FrozenRequestsTest::sameIdOtherTask()
{
    FrozenRig r;
    FrozenWakeRequests requests = r.requests();
    const Json task = Json::parse(R"({"text": "первое"})");
    awaitTask(requests.freeze(idOf(1), QStringLiteral("host-1"), task));
    const QString changed = QStringLiteral("Исходное поручение изменилось");
    // An id is bound to both the content and the target device: changing either one gives the same
    // refusal.
    QCOMPARE(frozenFailure(requests.freeze(idOf(1), QStringLiteral("host-1"), Json::parse(R"({"text": "второе"})"))), changed);
    QCOMPARE(frozenFailure(requests.freeze(idOf(1), QStringLiteral("host-2"), task)), changed);
    // The same fields in another order are another task.
    QCOMPARE(frozenFailure(requests.freeze(idOf(2), QStringLiteral("host-1"), Json::parse(R"({"a": 1, "b": 2})"))), QString());
    QCOMPARE(frozenFailure(requests.freeze(idOf(2), QStringLiteral("host-1"), Json::parse(R"({"b": 2, "a": 1})"))), changed);
    // The refused attempts left the first task intact, and freezing it again unchanged is
    // accepted, so a caller may repeat a freeze.
    QCOMPARE(awaitTask(requests.request(idOf(1))).dump(), task.dump());
    QCOMPARE(frozenFailure(requests.freeze(idOf(1), QStringLiteral("host-1"), task)), QString());
}

void FrozenRequestsTest::settledTaskIsNotListedAgain()
{
    FrozenRig r;
    FrozenWakeRequests requests = r.requests();
    const Json task = Json::parse(R"({"text": "задача"})");
    awaitTask(requests.freeze(idOf(1), QStringLiteral("host-1"), task));
    awaitTask(requests.phase(idOf(1), QStringLiteral("cancelled"), true));
    QVERIFY(awaitTask(requests.pending()).empty());
    // Freezing a settled task again reports no error, but it neither lists the task nor resets its
    // phase, so a late repeat can't bring a cancelled task back.
    awaitTask(requests.freeze(idOf(1), QStringLiteral("host-1"), task));
    QVERIFY(awaitTask(requests.pending()).empty());
    JSON_COMPARE((*r.record(FrozenWakeRequests::key(idOf(1))))["phase"], Json("cancelled"));
}

void FrozenRequestsTest::damagedChunk()
{
    FrozenRig r;
    FrozenWakeRequests requests = r.requests();
    // 9,000 bytes make two chunks, of 8,192 and 808 bytes, so there is a chunk with index 1 to
    // damage.
    const Json task = taskOfSize(9000);
    awaitTask(requests.freeze(idOf(1), QStringLiteral("host-1"), task));
    const QString digest = quillon::wakeDigest(task);
    const QString second = FrozenWakeRequests::chunkId(idOf(1), digest, 1);
    Json chunk = *r.record(second);
    QByteArray bytes = quillon::fromBase64(QByteArray::fromStdString(chunk["data"].get<std::string>()));
    // This byte was one of the filler 'x' characters. The length stays the same and the text is
    // still valid JSON, so the checksum is what reveals the change.
    bytes[0] = 'y';
    chunk["data"] = quillon::toBase64(bytes).toStdString();
    awaitTask(r.journal().write(second, chunk));
    QCOMPARE(frozenFailure(requests.request(idOf(1))), QStringLiteral("Контрольная сумма поручения не совпала"));

    // Data of the wrong type is reported as an unavailable chunk, before any checksum is compared.
    chunk["data"] = 5;
    awaitTask(r.journal().write(second, chunk));
    QCOMPARE(frozenFailure(requests.request(idOf(1))), QStringLiteral("Часть исходного поручения недоступна"));
}

void FrozenRequestsTest::phases()
{
    FrozenRig r;
    FrozenWakeRequests requests = r.requests();
    QCOMPARE(frozenFailure(requests.phase(idOf(9), QStringLiteral("unknown"))),
             QStringLiteral("Не найдено исходное поручение"));
    awaitTask(requests.freeze(idOf(1), QStringLiteral("host-1"), Json::parse(R"({"n": 1})")));
    awaitTask(requests.freeze(idOf(2), QStringLiteral("host-1"), Json::parse(R"({"n": 2})")));
    // Without the third argument the phase changes but the task stays on the list, unlike the
    // "cancelled" call further down.
    awaitTask(requests.phase(idOf(1), QStringLiteral("unknown")));
    std::vector<Json> listed = awaitTask(requests.pending());
    QCOMPARE(listed.size(), std::size_t(2));
    JSON_COMPARE(listed[0]["phase"], Json("unknown"));
    // The phase is replaced in place: the keys keep their order.
    QCOMPARE(keysOf(listed[0]), kHeaderKeys);
    awaitTask(requests.phase(idOf(1), QStringLiteral("cancelled"), true));
    listed = awaitTask(requests.pending());
    QCOMPARE(listed.size(), std::size_t(1));
    JSON_COMPARE(listed[0]["id"], Json(idOf(2).toStdString()));

    // A listed id without its header makes the whole list fail.
    Json list = *r.record(QString::fromLatin1(FrozenWakeRequests::kPendingId));
    list["items"].push_back(idOf(7).toStdString());
    awaitTask(r.journal().write(QString::fromLatin1(FrozenWakeRequests::kPendingId), list));
    QCOMPARE(frozenFailure(requests.pending()), QStringLiteral("Запись сохранённого запроса недоступна"));
}

ZELVORA_TEST(FrozenRequestsTest)
#include "frozen_requests_test.moc"
