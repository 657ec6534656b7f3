/*
 * Exercises the device-side record that holds service accounts and action drafts, from key
 * derivation through validation to reading and writing. RecordRig puts a BrowserServiceData over
 * an in-memory store and a session whose scope can be switched, so a test can plant raw text under
 * the record's key and then call the public methods on it. Failures are compared by their user
 * text, and the store's write counter shows whether a refused call touched the record. The last
 * test uses the full Rig instead, because detailed calendar events depend on what a host reports
 * as its capabilities. Drafts are checked as they are made, and later steps work on the stored
 * entry.
 */
#include "services_rig.h"

#include "quillon/device_vault.h"
#include "quillon/service_connections/store.h"

using namespace services_test;
using quillon::BrowserServiceData;
using zelvora::test::awaitTask;

namespace {

const QString kDamaged = QStringLiteral("Защищённые подключения требуют проверки. Данные не сбрасывались");
const QString kFull = QStringLiteral("Место для черновиков заполнено. Уберите завершённые");
const QString kConnection = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kAttachments = QStringLiteral("Выберите до пяти проверенных вложений");
const QString kMinuteRule = QStringLiteral("Для события укажите время с точностью до минуты и интервал до 31 дня");

// A session over a folder without any host: the record never needs one
// unless a detailed event is drafted.
struct RecordRig {
    zelvora::test::TempHome home;
    // Shared with the scope function below, so assigning through this pointer changes what an
    // already acquired session sees as its owner.
    std::shared_ptr<QString> scopeNow = std::make_shared<QString>(kScope);
    quillon::MemoryDeviceStore store;
    std::shared_ptr<BrowserServiceSession> session = BrowserServiceSession::acquire(
        home.dataDir() + QStringLiteral("/browser"), kScope, [now = scopeNow]() -> std::optional<QString> { return *now; });
    // Declared last because members are built in declaration order and this one is constructed
    // from the store and the session.
    BrowserServiceData data{store, session};

    // Writes straight to the store and so skips the record's own checks, which is how a damaged
    // text gets in. It counts as one write, so later expectations on writes() start from 1.
    void put(const QByteArray &text) { awaitTask(store.write(data.key(), QString::fromUtf8(text))); }
    QString stored() const { return store.values().value(data.key()); }
};

// Rebuilds the id under which an account is filed: a hash of the scope, a bar and the connection
// id. The same connection therefore has another id under another scope.
QString entryKey(const QString &connectionId)
{
    return quillon::resourceHash((kScope + u'|' + connectionId).toUtf8());
}

// A valid record text whose proposal payload is padded to `size` bytes in all.
QByteArray recordOfSize(qsizetype size)
{
    Json record = Json::parse(R"({"schema":1,"accounts":{},"drafts":{"p1":{"id":"p1","connection":"c","state":"local",
        "broker":"b","task":"t","payload":{"text":""},"dispatched":false}}})");
    // Measured with an empty text, quotes included. Each 'x' is one byte that JSON leaves
    // unescaped, so adding size - bare of them lands exactly on size. The size must not be below
    // bare, since a negative difference would turn into a huge unsigned length.
    const qsizetype bare = qsizetype(quillon::plainJsonText(record).size());
    record["drafts"]["p1"]["payload"]["text"] = std::string(std::size_t(size - bare), 'x');
    return QByteArray::fromStdString(quillon::plainJsonText(record));
}

// The smallest letter that passes the checks. Rows that expect a refusal change one thing in it,
// so the failure can be put down to that change.
Json mail(const char *text = "Привет")
{
    Json payload = Json::object();
    payload["to"] = "friend@example.test";
    payload["subject"] = "Тема";
    payload["text"] = text;
    return payload;
}

// The plain form of an event, with a title and two times. The detailed form in the last test
// carries further fields and needs support from the host.
Json eventPayload(const char *start, const char *end, const char *title = "Встреча")
{
    Json payload = Json::object();
    payload["title"] = title;
    payload["start"] = start;
    payload["end"] = end;
    return payload;
}

// Makes ids of 32 characters by writing the index in base 16 and filling up with 'a' on the left:
// index 0 gives 31 times 'a' and then '0'. The few ids a test asks for differ from each other, so
// a repeat has to be made on purpose. A given first replaces the leading id.
Json attachments(int count, const char *first = nullptr)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('a')).toStdString());
    if (first)
        list[0] = first;
    return list;
}

} // namespace

// Every slot builds its own rig, so neither the store nor the write count carries over from one
// test or data row to the next.
class RecordTest : public QObject {
    Q_OBJECT
private slots:
    void keyAndIdsAreDerivedFromTheScope()
    {
        RecordRig rig;
        // Spells the key out by hand instead of asking the code for it. A change to the prefix,
        // the hashed text or the suffix would leave records already stored under the old key out
        // of reach, and this comparison would show it.
        QCOMPARE(rig.data.key(), QStringLiteral("pellicor-device-v1-")
                                     + quillon::resourceHash("browser-services33|" + kScope.toUtf8()) + QStringLiteral(".state"));
        QCOMPARE(rig.data.accountId(kConnection), entryKey(kConnection));
        const Json empty = awaitTask(rig.data.read());
        JSON_COMPARE(empty, Json::parse(R"({"schema":1,"accounts":{},"drafts":{}})"));
        // Reading an absent record yields the empty skeleton without storing it.
        QCOMPARE(rig.store.writes(), 0);
    }

    void damagedRecordsAreNeverWritten_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Valid on its own when filed under the key below, so the account rows fail for the one
        // thing they change.
        const QByteArray account = "{\"id\":\"" + kConnection.toUtf8() + "\",\"bound\":true,\"assistant\":false,\"revision\":1}";
        const QByteArray key = entryKey(kConnection).toUtf8();
        // A valid draft when filed under p1; the rows below derive their damaged versions from it.
        const QByteArray draft = R"({"id":"p1","connection":"c","state":"local","broker":"b","task":"t","payload":{},"dispatched":false})";
        QTest::newRow("fourth key") << QByteArray(R"({"schema":1,"accounts":{},"drafts":{},"extra":1})");
        QTest::newRow("schema 2") << QByteArray(R"({"schema":2,"accounts":{},"drafts":{}})");
        // Equal to 1 as a number, yet refused: the schema has to be an integer, not a real.
        QTest::newRow("schema real") << QByteArray(R"({"schema":1.0,"accounts":{},"drafts":{}})");
        QTest::newRow("accounts list") << QByteArray(R"({"schema":1,"accounts":[],"drafts":{}})");
        // A lenient JSON parser would keep one of the two keys and see a valid record, so the
        // repetition has to be caught while the text is being parsed.
        QTest::newRow("repeated key") << QByteArray(R"({"schema":1,"schema":1,"accounts":{},"drafts":{}})");
        QTest::newRow("not JSON") << QByteArray("{\"schema\":1,");
        // The account itself is intact, but its key is derived from another connection id. An
        // entry has to sit under the hash of its own id.
        QTest::newRow("account under another id")
            << "{\"schema\":1,\"accounts\":{\"" + entryKey(QStringLiteral("ffffffffffffffffffffffffffffffff")).toUtf8()
                   + "\":" + account + "},\"drafts\":{}}";
        // The replacement runs on a copy, because QByteArray::replace changes the array it is
        // called on.
        QTest::newRow("account revision text")
            << "{\"schema\":1,\"accounts\":{\"" + key + "\":" + QByteArray(account).replace("\"revision\":1", "\"revision\":\"1\"")
                   + "},\"drafts\":{}}";
        // The pattern "false}" occurs just once, at the end of the draft, so the operation is
        // appended as its last field.
        QTest::newRow("upload operation")
            << "{\"schema\":1,\"accounts\":{},\"drafts\":{\"p1\":"
                   + QByteArray(draft).replace("false}", "false,\"operation\":\"files.upload\"}") + "}}";
        // The draft says p1 while its key says p2; the two have to agree.
        QTest::newRow("proposal under another id") << "{\"schema\":1,\"accounts\":{},\"drafts\":{\"p2\":" + draft + "}}";
        // Puts the number 0 where the boolean false belongs.
        QTest::newRow("dispatched text")
            << "{\"schema\":1,\"accounts\":{},\"drafts\":{\"p1\":" + QByteArray(draft).replace("\"dispatched\":false", "\"dispatched\":0")
                   + "}}";
        // Correct in form and content, so its length is the sole reason for refusal. The test
        // after this one shows that a record one byte shorter is accepted.
        QTest::newRow("one byte too many") << recordOfSize(BrowserServiceData::kMaxRecordBytes + 1);
    }
    void damagedRecordsAreNeverWritten()
    {
        QFETCH(QByteArray, text);
        RecordRig rig;
        rig.put(text);
        const QString before = rig.stored();
        // A read and two kinds of change have to give the same answer. If a change took a damaged
        // record for an empty one, it would overwrite what the user still has.
        QCOMPARE(failureOf(rig.data.read()), kDamaged);
        QCOMPARE(failureOf(rig.data.retain(kConnection, true)), kDamaged);
        QCOMPARE(failureOf(rig.data.discard(QStringLiteral("p1"))), kDamaged);
        QCOMPARE(rig.stored(), before);
        // The single write is the one made by put. The count also catches a rewrite with identical
        // text, which the comparison above would miss.
        QCOMPARE(rig.store.writes(), 1);
    }

    void aFullRecordIsReadAndWrittenAndNothingMore()
    {
        RecordRig rig;
        const QByteArray full = recordOfSize(BrowserServiceData::kMaxRecordBytes);
        QCOMPARE(full.size(), BrowserServiceData::kMaxRecordBytes);
        rig.put(full);
        JSON_COMPARE(awaitTask(rig.data.read())["drafts"]["p1"]["state"], "local");
        // Leaves the record as it is. change writes even so, which is why the count goes from 1 to
        // 2.
        BrowserServiceData::Transform same = [](Json &) -> QCoro::Task<Json> { co_return Json(); };
        awaitTask(rig.data.change(same));
        QCOMPARE(rig.store.writes(), 2);
        // Reading, parsing and writing back has to reproduce the text byte for byte. At the size
        // limit even one added space would make the record too large.
        QCOMPARE(rig.stored().toUtf8(), full);
        // Adds one byte to a record that is already at the limit.
        BrowserServiceData::Transform grow = [](Json &record) -> QCoro::Task<Json> {
            record["drafts"]["p1"]["payload"]["text"] = record["drafts"]["p1"]["payload"]["text"].get<std::string>() + "y";
            co_return Json();
        };
        // Growth past the limit is reported as a full record and not as a damaged one, and it is
        // refused before the store is written.
        QCOMPARE(failureOf(rig.data.change(grow)), kFull);
        QCOMPARE(rig.store.writes(), 2);
        // The chain goes on after a failed change.
        awaitTask(rig.data.change(same));
        // This write also shows that the refused edit was dropped: had the extra byte stayed in
        // the record, the unchanged transform would have failed as well.
        QCOMPARE(rig.store.writes(), 3);
    }

    void concurrentRetainsAcrossObjectsAreChained()
    {
        RecordRig rig;
        // A second object over the same store and session, so the ordering cannot rest on state
        // held inside a single BrowserServiceData.
        BrowserServiceData other(rig.store, rig.session);
        zelvora::test::Outcome<Json> first, second;
        auto a = zelvora::test::capture(rig.data.retain(kConnection, true), &first);
        // Both calls are started before either is awaited. Without chaining, both could read the
        // empty record, and the later write would erase the earlier one and leave revision 1. The
        // missing assistant value means that the flag set by the first call is kept.
        auto b = zelvora::test::capture(other.retain(kConnection, std::nullopt, true, QStringLiteral("me@example.test")), &second);
        zelvora::test::finish(first);
        zelvora::test::finish(second);
        const Json entry = awaitTask(rig.data.read())["accounts"][entryKey(kConnection).toStdString()];
        // Revision 2 together with both the assistant flag and the address proves that the second
        // change was built on the result of the first.
        JSON_COMPARE(entry, Json::parse("{\"id\":\"" + kConnection.toStdString()
                                        + "\",\"bound\":true,\"assistant\":true,\"revision\":2,\"email\":\"me@example.test\"}"));
        const Json third = awaitTask(rig.data.retain(kConnection, false));
        // The address survives although this call does not pass one, and the revision goes up by
        // one again.
        JSON_COMPARE(third, Json::parse("{\"id\":\"" + kConnection.toStdString()
                                        + "\",\"bound\":true,\"assistant\":false,\"revision\":3,\"email\":\"me@example.test\"}"));
        QCOMPARE(failureOf(rig.data.retain(QStringLiteral("NOT-AN-ID"), true)), QStringLiteral("Неверный ID подключения"));
    }

    void draftsAreCheckedByKind_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Json>("payload");
        // An empty text means that the draft has to be accepted.
        QTest::addColumn<QString>("failure");
        const QString send = QStringLiteral("mail.send");
        const QString create = QStringLiteral("calendar.create");
        QTest::newRow("mail") << send << mail() << QString();
        // Five attachments are the most a letter may carry; the next row goes one over.
        QTest::newRow("mail, five attachments") << send << [] { Json p = mail(); p["attachments"] = attachments(5); return p; }() << QString();
        QTest::newRow("mail, six attachments") << send << [] { Json p = mail(); p["attachments"] = attachments(6); return p; }() << kAttachments;
        // Two entries are within the limit, so it is the repetition that is refused.
        QTest::newRow("mail, repeated attachment")
            << send << [] { Json p = mail(); p["attachments"] = attachments(2); p["attachments"][1] = p["attachments"][0]; return p; }()
            << kAttachments;
        // The length is right, but ids must use lower-case hex digits.
        QTest::newRow("mail, upper-case attachment")
            << send << [] { Json p = mail(); p["attachments"] = attachments(1, "0123456789ABCDEF0123456789abcdef"); return p; }()
            << kAttachments;
        // The set of fields is closed: an unknown one is refused rather than dropped without
        // notice.
        QTest::newRow("mail, extra field") << send << [] { Json p = mail(); p["cc"] = "x"; return p; }()
                                          << QStringLiteral("Проверьте поля письма");
        // 32 KiB is 32768 bytes, so this text is one byte over. The temporary string lives until
        // the end of the statement, and by then mail() has copied it into the payload.
        QTest::newRow("mail, over 32 KiB") << send << mail(std::string(32769, 'a').c_str())
                                           << QStringLiteral("Текст письма превышает 32 КиБ. Данные не обрезались");
        QTest::newRow("mail, bad address") << send << [] { Json p = mail(); p["to"] = "nobody"; return p; }()
                                           << QStringLiteral("Проверьте адрес, тему и текст письма");
        QTest::newRow("event") << create << eventPayload("2026-03-02T10:00:00+03:00", "2026-03-02T10:30:00+03:00") << QString();
        // The start is on a full minute but the end carries 15 seconds, and one such time is
        // enough for a refusal.
        QTest::newRow("event, seconds") << create << eventPayload("2026-03-02T10:00:00Z", "2026-03-02T10:30:15Z") << kMinuteRule;
        // March has 31 days, so 1 March to 1 April at the same hour is exactly the longest
        // interval allowed. The next row adds a minute and is refused.
        QTest::newRow("event, 31 days") << create << eventPayload("2026-03-01T10:00:00Z", "2026-04-01T10:00:00Z") << QString();
        QTest::newRow("event, 31 days and a minute")
            << create << eventPayload("2026-03-01T10:00:00Z", "2026-04-01T10:01:00Z") << kMinuteRule;
        QTest::newRow("event, two lines") << create << eventPayload("2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", "Вст\nреча")
                                          << QStringLiteral("Введите название события одной строкой");
        QTest::newRow("event, extra key") << create << [] { Json p = eventPayload("2026-03-02T10:00Z", "2026-03-02T11:00Z"); p["place"] = "x"; return p; }()
                                          << QStringLiteral("Проверьте название и время события");
        // The keys are out of alphabetical order at each level on purpose; the test body checks
        // that the stored payload comes out sorted.
        QTest::newRow("managed") << QStringLiteral("mail.manage") << Json::parse(R"({"payload":{"z":1,"a":{"y":2,"b":3}},"operation":"mail.move"})")
                                 << QString();
        // The inner operation has to belong to the same resource as the outer one: files.move
        // cannot travel inside mail.manage.
        QTest::newRow("managed, other resource") << QStringLiteral("mail.manage")
                                                 << Json::parse(R"({"operation":"files.move","payload":{}})")
                                                 << QStringLiteral("Проверьте предложение действия");
        QTest::newRow("managed, too large")
            << QStringLiteral("files.manage")
            << Json::parse("{\"operation\":\"files.copy\",\"payload\":{\"n\":\"" + std::string(48000, 'n') + "\"}}")
            << QStringLiteral("Проверьте предложение действия");
        // The payload would do for a letter, so the refusal comes from the operation alone.
        QTest::newRow("upload") << QStringLiteral("files.upload") << mail() << QStringLiteral("Это предложение не поддерживается");
    }
    void draftsAreCheckedByKind()
    {
        QFETCH(QString, operation);
        QFETCH(Json, payload);
        QFETCH(QString, failure);
        RecordRig rig;
        const Ended<Json> made = outcome(rig.data.draft(kConnection, QStringLiteral("p1"), payload, false, operation));
        QCOMPARE(made.failure, failure);
        // An accepted draft costs exactly one write and a refused one costs none.
        QCOMPARE(rig.store.writes(), failure.isEmpty() ? 1 : 0);
        if (!failure.isEmpty())
            return;
        // The value is present here: a mismatch has already left the test at the comparison above,
        // and rows that expect a failure have returned.
        const Json entry = *made.value;
        // The broker id follows from the scope, the connection and the draft id alone, with
        // nothing random in it, so making the same draft again gives the same id.
        const QString broker = QStringLiteral("ui32-") + quillon::resourceHash((kScope + u'|' + kConnection + QStringLiteral("|p1")).toUtf8());
        QCOMPARE(QString::fromStdString(entry["broker"].get<std::string>()), broker);
        // With no task passed in, one is derived from the broker id. The next test shows that a
        // given task is kept instead.
        QCOMPARE(QString::fromStdString(entry["task"].get<std::string>()), quillon::resourceHash(("owner|" + broker).toUtf8()));
        QStringList keys;
        for (auto it = entry.begin(); it != entry.end(); ++it)
            keys << QString::fromStdString(it.key());
        // Pins the order of the fields as well as their presence, since the entry is walked in its
        // stored order.
        QCOMPARE(keys.join(u','), QStringLiteral("id,connection,operation,payload,state,broker,task,dispatched,assistant,stage"));
        // Sorted keys give equal proposals equal text, whatever order the caller used.
        if (operation == QLatin1String("mail.manage"))
            QCOMPARE(entry["payload"].dump(), std::string(R"({"operation":"mail.move","payload":{"a":{"b":3,"y":2},"z":1}})"));
        // Holds for the row named exactly "event". Its start of 10:00 at +03:00 is 07:00 in UTC,
        // and the stored form adds seconds and milliseconds.
        if (qstrcmp(QTest::currentDataTag(), "event") == 0)
            JSON_COMPARE(entry["payload"]["start"], "2026-03-02T07:00:00.000Z");
        JSON_COMPARE(awaitTask(rig.data.getDraft(QStringLiteral("p1"))), entry);
    }

    void aRepeatedDraftIsTheStoredOneAndAnotherIsRefused()
    {
        RecordRig rig;
        const QString task = quillon::resourceHash("turn");
        const Json first = awaitTask(rig.data.draft(kConnection, QStringLiteral("p1"), mail(), true, QStringLiteral("mail.send"), task));
        QCOMPARE(QString::fromStdString(first["task"].get<std::string>()), task);
        JSON_COMPARE(first["assistant"], true);
        // Leaving out the operation and the task does not count as a difference: the stored entry
        // is returned with its original task.
        JSON_COMPARE(awaitTask(rig.data.draft(kConnection, QStringLiteral("p1"), mail(), true)), first);
        const QString other = QStringLiteral("Этот ID относится к другому письму");
        // A draft id is tied to its content and to who made it. Another text is refused here, and
        // the same text with another assistant flag is refused below.
        QCOMPARE(failureOf(rig.data.draft(kConnection, QStringLiteral("p1"), mail("Другой"), true)), other);
        QCOMPARE(failureOf(rig.data.draft(kConnection, QStringLiteral("p1"), mail(), false)), other);
        // The payload matches the stored draft, yet a malformed task is still refused, and with a
        // text of its own.
        QCOMPARE(failureOf(rig.data.draft(kConnection, QStringLiteral("p1"), mail(), true, QStringLiteral("mail.send"),
                                          QStringLiteral("not-a-binding"))),
                 QStringLiteral("Неверный контекст предложения"));
    }

    void onlySettledProposalsAreDiscarded()
    {
        RecordRig rig;
        awaitTask(rig.data.draft(kConnection, QStringLiteral("p1"), mail()));
        // In each of these states the action may still run or may already have run, so dropping
        // the draft would lose the only trace of it.
        for (const char *state : {"unknown", "prepared", "approved"}) {
            Json fields = Json::object();
            fields["state"] = state;
            awaitTask(rig.data.update(QStringLiteral("p1"), fields));
            QCOMPARE(failureOf(rig.data.discard(QStringLiteral("p1"))), QStringLiteral("Сначала проверьте неопределённый результат"));
        }
        // Fields given to update are merged into the entry: the state is replaced and the unknown
        // key is kept beside it.
        awaitTask(rig.data.update(QStringLiteral("p1"), Json::parse(R"({"state":"reviewed","extra":1})")));
        JSON_COMPARE(awaitTask(rig.data.getDraft(QStringLiteral("p1")))["extra"], 1);
        awaitTask(rig.data.discard(QStringLiteral("p1")));
        QCOMPARE(failureOf(rig.data.getDraft(QStringLiteral("p1"))), QStringLiteral("Черновик не найден"));
        QCOMPARE(failureOf(rig.data.update(QStringLiteral("p1"), Json::object())), QStringLiteral("Черновик не найден"));
        // Discarding a draft that is already gone succeeds, so the call can be repeated. Reading
        // or updating one fails, as shown above.
        awaitTask(rig.data.discard(QStringLiteral("p1")));
    }

    void anAccountChangeStopsTheRecord()
    {
        RecordRig rig;
        awaitTask(rig.data.retain(kConnection, true));
        *rig.scopeNow = kOtherScope;
        const QString changed = QStringLiteral("Аккаунт изменился. Откройте подключения заново");
        // The scope is checked for reads too, so the record of the former owner is not shown to
        // the next one.
        QCOMPARE(failureOf(rig.data.read()), changed);
        QCOMPARE(failureOf(rig.data.retain(kConnection, false)), changed);
        // The one write is the retain made before the scope changed.
        QCOMPARE(rig.store.writes(), 1);
    }

    void aDetailedEventNeedsTheDetailsProtocol()
    {
        Rig rig;
        quillon::MemoryDeviceStore store;
        // Time zone, attendees, recurrence, reminders and series scope are what make this the
        // detailed form.
        Json details = Json::parse(R"({"title":"Планёрка","start":"2026-03-02T09:00:00.000Z","end":"2026-03-02T10:00:00.000Z",
            "timezone":"UTC","attendees":[],"recurrence":{"frequency":"none","interval":1},"reminders":[],"series_scope":"single"})");
        // Protocol 1 is too old for detailed events. It has to be set before the session binds,
        // since the capabilities are fetched then.
        rig.control(Json::parse(R"({"capabilities":{"calendar_details_protocol":1}})"));
        {
            auto session = rig.acquire();
            BrowserServiceData data(store, session);
            QCOMPARE(failureOf(data.draft(kConnection, QStringLiteral("e1"), details, false, QStringLiteral("calendar.create"))),
                     QStringLiteral("Обновите службу для подробного календаря"));
            // The close has to finish before the next acquire. A live session for the same folder
            // and scope would be handed out again, along with the capabilities it has already
            // read.
            awaitTask(quillon::SharedFlight::wait(session->close()));
        }
        // An empty control puts the host back to its defaults, under which detailed events are
        // supported.
        rig.control(Json::object());
        auto session = rig.acquire();
        BrowserServiceData data(store, session);
        // With the host no longer in the way, the refusal now comes from the value itself.
        details["series_scope"] = "this";
        QCOMPARE(failureOf(data.draft(kConnection, QStringLiteral("e1"), details, false, QStringLiteral("calendar.create"))),
                 QStringLiteral("Проверьте параметры события"));
        details["series_scope"] = "series";
        const Json entry = awaitTask(data.draft(kConnection, QStringLiteral("e1"), details, false, QStringLiteral("calendar.create")));
        // The times are already in the stored form, so the payload has to come back unchanged.
        JSON_COMPARE(entry["payload"], details);
    }
};

ZELVORA_TEST(RecordTest)
#include "record_test.moc"
