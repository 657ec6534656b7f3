/*
 * Exercises ConnectionStore over an in-memory vault: which stored texts it refuses, how
 * transactions of one scope queue, and how accounts are added, opened to the assistant and
 * disconnected. A test either puts a record's text under the store's key or builds the record
 * through `retain`, then compares returned records, the exact failure text and the vault's log of
 * writes. Stores opened from one Bench share its vault and clock, which is how two of them can
 * compete for the same record. Time moves when a test advances the clock, so expiry and the order
 * of waiting coroutines are under its control.
 */
#include "test_support.h"

#include "store_fixtures.h"

#include "crypto.h"

using namespace quillon;
using namespace store_fixtures;

namespace {

// Failures are compared by their whole text, so these must match the store's wording letter for
// letter. The first is due for a record that fails strict reading, the second for a store that is
// closed or whose scope is no longer the one in force.
const QString kDamagedText = QStringLiteral("Хранилище подключений требует проверки");
const QString kChangedText = QStringLiteral("Аккаунт или доверие изменились. Откройте подключения заново");

// An account record as a sign-in stores it.
Json storedAccount(const QString &provider, const QString &identity, const QStringList &capabilities, qint64 expires)
{
    // Members are added in the order a sign-in writes them, the order that
    // accountLimitAndSigningInAgain checks key by key. Records are compared as text, so a member
    // moved here changes the outcome of a comparison.
    Json account = Json::object();
    // The id is derived, not chosen: "yandex" and "owner-1" give the hash of "yandex|owner-1",
    // which strictReading computes again to address this account.
    account["id"] = resourceHash((provider + u'|' + identity).toUtf8()).toStdString();
    account["provider"] = provider.toStdString();
    account["identity"] = identity.toStdString();
    account["label"] = "Почта";
    account["email"] = "owner@example.test";
    account["authorization_mode"] = "oauth";
    account["token"] = "access";
    account["refresh"] = "refresh";
    account["expires"] = expires;
    account["capabilities"] = Json::array();
    for (const QString &name : capabilities)
        account["capabilities"].push_back(name.toStdString());
    // 1 is the lowest revision that reading accepts; the "revision 0" row expects a damaged
    // record.
    account["revision"] = 1;
    account["refresh_pending"] = false;
    account["assistant_allowed"] = false;
    return account;
}

// Each account is filed under its own id, so key and id agree unless a row breaks that on purpose.
// Two accounts with the same provider and identity would share one entry, the later replacing the
// earlier.
Json recordWith(const std::vector<Json> &accounts, const QString &scope = kScope)
{
    Json record = Json::object();
    record["schema"] = 1;
    record["scope"] = scope.toStdString();
    record["accounts"] = Json::object();
    for (const Json &account : accounts)
        record["accounts"][account.at("id").get<std::string>()] = account;
    record["drafts"] = Json::object();
    return record;
}

// Gives the text as the store itself writes it: sizeLimit puts such a text in the vault and
// expects the rewritten one to be identical.
QString textOf(const Json &record) { return QString::fromStdString(plainJsonText(record)); }

// The null a change returns when its result does not matter. It does not prevent the write: a
// transaction whose change leaves the record alone still stores it, as
// firstTransactionWritesTheEmptyRecord shows.
Json nothingChanges() { return Json(); }

} // namespace

// Each slot makes its own Bench, so no vault, clock or scope carries over from one test or data
// row to the next. Qt Test pairs a slot with the one named `_data`, which fills the rows that
// QFETCH reads by column name.
class ConnectionStoreTest : public QObject {
    Q_OBJECT
private slots:
    // The key is a fixed prefix, the hash of the prefixed scope and a fixed ending. Changing one
    // of these would leave records already stored under the old key unreachable.
    void keyNamesTheScope()
    {
        Bench bench;
        const auto store = bench.open();
        const QString expected = QStringLiteral("pellicor-device-v1-")
                                 + resourceHash(QString(QStringLiteral("service-connections-v1|") + kScope).toUtf8()) + QStringLiteral(".state");
        QCOMPARE(store->key(), expected);
        // 19 characters of prefix, 64 of hash and 6 of ending make 89.
        QCOMPARE(store->key().size(), 89);
        QVERIFY(isDeviceStoreKey(store->key()));
        // One more character in the scope gives another key, so records of different scopes do not
        // share an entry. The scope in force is still kScope here, so the key comes from the
        // store's own scope.
        QVERIFY(bench.open(kScope + u'x')->key() != store->key());
    }

    // Reading an empty vault gives empty lists and must not create the record. The first
    // transaction does, even with a change that touches nothing, and the comparison fixes the
    // member order as well as the content.
    void firstTransactionWritesTheEmptyRecord()
    {
        Bench bench;
        const auto store = bench.open();
        QVERIFY(await(store->accounts()).empty());
        QVERIFY(await(store->drafts()).empty());
        QCOMPARE(bench.vault.log.size(), 0);
        ConnectionStore::Change change = [](Json &) -> QCoro::Task<Json> { co_return nothingChanges(); };
        await(store->transaction(std::move(change)));
        QCOMPARE(bench.vault.log,
                 QStringList({QStringLiteral("{\"schema\":1,\"scope\":\"") + kScope
                              + QStringLiteral("\",\"accounts\":{},\"drafts\":{}}")}));
    }

    // Rows start from one valid record and alter a single aspect, with `damaged` telling whether
    // reading must refuse the result. Texts that a Json value cannot express are written out by
    // hand near the end.
    void strictReading_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("damaged");
        const qint64 expires = 1'900'000'000'000;
        const Json yandex = storedAccount("yandex", "owner-1", {"mail.read", "mail.send"}, expires);
        const Json good = recordWith({yandex});
        const std::string key = yandex.at("id").get<std::string>();
        // Works on a copy of `good`, so alterations do not add up from row to row. The record is
        // turned into text at once, and the test reads it back from the vault in that form.
        const auto row = [&](const char *name, const std::function<void(Json &)> &change, bool damaged) {
            Json record = good;
            change(record);
            QTest::newRow(name) << textOf(record) << damaged;
        };
        row("as stored", [](Json &) {}, false);
        row("fifth member", [](Json &r) { r["extra"] = 1; }, true);
        row("schema 2", [](Json &r) { r["schema"] = 2; }, true);
        // Equal to 1 in value but not an integer: the type of the schema number counts too.
        row("schema 1.0", [](Json &r) { r["schema"] = 1.0; }, true);
        row("another scope", [](Json &r) { r["scope"] = "https://relay.example.test|network-2|device-1"; }, true);
        row("accounts a list", [](Json &r) { r["accounts"] = Json::array(); }, true);
        // The valid record already holds the yandex account, so 20 more make 21, one over the
        // limit. The next row adds 19 and lands on exactly 20, which is accepted.
        row("21 accounts", [&](Json &r) {
            for (int i = 0; i < 20; ++i) {
                const Json extra = storedAccount("google", QStringLiteral("other-%1").arg(i), {}, expires);
                r["accounts"][extra.at("id").get<std::string>()] = extra;
            }
        }, true);
        row("20 accounts", [&](Json &r) {
            for (int i = 0; i < 19; ++i) {
                const Json extra = storedAccount("google", QStringLiteral("other-%1").arg(i), {}, expires);
                r["accounts"][extra.at("id").get<std::string>()] = extra;
            }
        }, false);
        // As long as a real hash, so the length cannot give it away; what is wrong is that it
        // differs from the key it is filed under.
        row("id unlike its key", [&](Json &r) { r["accounts"][key]["id"] = std::string(64, 'a'); }, true);
        row("unknown provider", [&](Json &r) { r["accounts"][key]["provider"] = "vk"; }, true);
        // The name is a capability, but not one offered for yandex: the list is checked against
        // the account's provider.
        row("calendar.read for yandex", [&](Json &r) { r["accounts"][key]["capabilities"].push_back("calendar.read"); }, true);
        row("capability not text", [&](Json &r) { r["accounts"][key]["capabilities"].push_back(1); }, true);
        row("revision 0", [&](Json &r) { r["accounts"][key]["revision"] = 0; }, true);
        row("revision text", [&](Json &r) { r["accounts"][key]["revision"] = "1"; }, true);
        row("missing refresh_pending", [&](Json &r) { r["accounts"][key].erase("refresh_pending"); }, true);
        row("empty identity", [&](Json &r) { r["accounts"][key]["identity"] = ""; }, true);
        row("expires real", [&](Json &r) { r["accounts"][key]["expires"] = 1.5; }, true);
        row("token missing", [&](Json &r) { r["accounts"][key].erase("token"); }, true);
        // Null and absent are accepted for this member while a text is not. Compare
        // refresh_pending and token, whose absence damages the record.
        row("assistant_allowed text", [&](Json &r) { r["accounts"][key]["assistant_allowed"] = "yes"; }, true);
        row("assistant_allowed null", [&](Json &r) { r["accounts"][key]["assistant_allowed"] = nullptr; }, false);
        row("assistant_allowed absent", [&](Json &r) { r["accounts"][key].erase("assistant_allowed"); }, false);
        row("unknown mode", [&](Json &r) { r["accounts"][key]["authorization_mode"] = "password"; }, true);
        // The refresh is emptied as well, because that is the form this mode takes in the accepted
        // google row below. What remains wrong is the provider.
        row("google_android on yandex", [&](Json &r) {
            r["accounts"][key]["authorization_mode"] = "google_android";
            r["accounts"][key]["refresh"] = "";
        }, true);
        // Accounts tolerate members the reader does not know, unlike the record itself, where a
        // fifth member is refused.
        row("unknown member in an account", [&](Json &r) { r["accounts"][key]["colour"] = "green"; }, false);
        // Drafts are not checked when the record is read, so a malformed one does not block access
        // to the accounts. Code that uses a draft cannot rely on its shape.
        row("drafts of any shape", [](Json &r) {
            r["drafts"]["a"] = 5;
            r["drafts"]["b"] = Json::array({1, "x"});
            r["drafts"]["c"] = Json::object({{"state", 7}});
        }, false);
        // A cut-off text and a repeated key cannot be built from a Json value, so they bypass
        // `row`. The repeated key carries the same value twice and would go unnoticed by a parser
        // that keeps one of them.
        QTest::newRow("not JSON") << QStringLiteral("{\"schema\":1,") << true;
        QTest::newRow("repeated key") << QString(QStringLiteral("{\"schema\":1,\"schema\":1,\"scope\":\"") + kScope
                                                 + QStringLiteral("\",\"accounts\":{},\"drafts\":{}}"))
                                      << true;
        QTest::newRow("a list") << QStringLiteral("[]") << true;

        // This mode is accepted with an empty refresh but not with an empty email. An oauth
        // account may lack the email, as those in assistantPermission do. The first row has
        // already taken its text when the email is cleared, so it is not affected.
        Json android = storedAccount("google", "android-1", {"mail.read"}, expires);
        android["authorization_mode"] = "google_android";
        android["refresh"] = "";
        QTest::newRow("google_android without refresh") << textOf(recordWith({android})) << false;
        android["email"] = "";
        QTest::newRow("google_android without email") << textOf(recordWith({android})) << true;
    }
    void strictReading()
    {
        QFETCH(QString, text);
        QFETCH(bool, damaged);
        Bench bench;
        const auto store = bench.open();
        // `put` does not log, so the log checked at the end holds nothing but what the store
        // wrote.
        bench.vault.put(store->key(), text);
        // The id of the account in the valid record, so a damaged row cannot pass merely because
        // the account is missing.
        const QString account = resourceHash("yandex|owner-1");
        const QString expected = damaged ? kDamagedText : QString();

        const auto revoke = [](Json) -> QCoro::Task<std::optional<bool>> { co_return true; };
        const auto provider = [](Json, Json) -> QCoro::Task<Json> { co_return nothingChanges(); };
        ConnectionStore::Change change = [](Json &) -> QCoro::Task<Json> { co_return nothingChanges(); };
        // These three need no particular account or draft, so they must succeed on a good record,
        // where `expected` is empty, and fail on a damaged one.
        QCOMPARE(failureOf(store->accounts()), expected);
        QCOMPARE(failureOf(store->drafts()), expected);
        QCOMPARE(failureOf(store->transaction(change)), expected);
        // The outcome of these calls on a good record would depend on its accounts and drafts. On
        // a damaged one they must stop at reading with the same text, before looking for "x" or
        // calling the provider.
        if (damaged) {
            QCOMPARE(failureOf(store->assistantAccount(account)), expected);
            QCOMPARE(failureOf(store->assistantProposal(account, QStringLiteral("request-1"))), expected);
            QCOMPARE(failureOf(store->retain(ServiceProvider::google, "new", "", "", "token", "", bench.later(), {})),
                     expected);
            QCOMPARE(failureOf(store->setAssistantAllowed(account, true)), expected);
            QCOMPARE(failureOf(store->disconnectReviewed(account, revoke)), expected);
            QCOMPARE(failureOf(store->draft(account, "mail.send", Json::object())), expected);
            QCOMPARE(failureOf(store->discard("x")), expected);
            QCOMPARE(failureOf(store->acknowledgeUnknown("x", "d")), expected);
            QCOMPARE(failureOf(store->resolve("x", "d", provider)), expected);
            QCOMPARE(failureOf(store->dispatch("x", "d", provider)), expected);
            // Nothing repairs or replaces it.
            QCOMPARE(bench.vault.text(store->key()), std::optional<QString>(text));
            QVERIFY(bench.vault.log.isEmpty());
        }
    }

    void sizeLimit()
    {
        Bench bench;
        const auto store = bench.open();
        // Padded to exactly the limit, with two-byte letters so bytes are counted, not characters.
        Json record = recordWith({});
        // The empty member goes in first, so its name, quotes and braces are already counted when
        // the remaining room is measured.
        record["drafts"]["pad"] = Json::object({{"text", ""}});
        const qsizetype room = ConnectionStore::kMaxRecordBytes - qsizetype(plainJsonText(record).size());
        // U+0436 takes two bytes in UTF-8, and an odd byte is filled with an "x": a room of 7
        // gives three letters and one "x", 3 * 2 + 1 = 7. The check below confirms the total on
        // the finished text.
        record["drafts"]["pad"]["text"] = QString(QString(room / 2, QChar(0x0436)) + QString(room % 2, u'x')).toStdString();
        const QString full = textOf(record);
        QCOMPARE(full.toUtf8().size(), ConnectionStore::kMaxRecordBytes);
        bench.vault.put(store->key(), full);

        ConnectionStore::Change keep = [](Json &) -> QCoro::Task<Json> { co_return nothingChanges(); };
        // A record of exactly the limit can be both read and written, and comes back byte for byte
        // the same.
        await(store->transaction(keep));
        QCOMPARE(bench.vault.log, QStringList({full}));

        // One byte over the limit is refused before the vault is written: the stored text stays
        // the full one, and the log still has the single entry from `keep`.
        ConnectionStore::Change grow = [](Json &r) -> QCoro::Task<Json> {
            r["drafts"]["pad"]["text"] = r["drafts"]["pad"]["text"].get<std::string>() + "x";
            co_return nothingChanges();
        };
        QCOMPARE(failureOf(store->transaction(grow)), QStringLiteral("Хранилище подключений заполнено"));
        QCOMPARE(bench.vault.text(store->key()), std::optional<QString>(full));
        QCOMPARE(bench.vault.log.size(), 1);

        // The same extra byte, this time already in the vault. The failure comes from reading and
        // has another text: "заполнено" means a change would not fit, "переполнено" that the
        // stored record is too large.
        record["drafts"]["pad"]["text"] = record["drafts"]["pad"]["text"].get<std::string>() + "x";
        bench.vault.put(store->key(), textOf(record));
        QCOMPARE(failureOf(store->accounts()), QStringLiteral("Хранилище подключений переполнено"));
        QCOMPARE(failureOf(store->transaction(keep)), QStringLiteral("Хранилище подключений переполнено"));
    }

    // The two stores are separate objects over one vault and scope, so the queue must be shared
    // between them, not kept inside each. Without it the second would read before the first wrote,
    // and one of the changes would be lost.
    void transactionsOfOneScopeRunInOrder()
    {
        Bench bench;
        const auto first = bench.open();
        const auto second = bench.open();
        QStringList order;
        QString seen;
        ConnectionStore::Change slow = [&](Json &r) -> QCoro::Task<Json> {
            order << QStringLiteral("first starts");
            // Suspends inside the change while the transaction is open, which gives the second one
            // a chance to cut in.
            co_await bench.clock.sleep(100);
            r["drafts"]["mark"] = "first";
            order << QStringLiteral("first ends");
            co_return Json("one");
        };
        ConnectionStore::Change quick = [&](Json &r) -> QCoro::Task<Json> {
            order << QStringLiteral("second starts");
            // Reads the mark the first change leaves. An empty `seen` would mean that the second
            // worked on a record read before the first was stored.
            seen = QString::fromStdString(r["drafts"].value("mark", std::string()));
            co_return Json("two");
        };
        // `capture` reports through these pointers, so the outcomes have to outlive both running
        // tasks.
        zelvora::test::Outcome<Json> one, two;
        auto runOne = zelvora::test::capture(first->transaction(slow), &one);
        auto runTwo = zelvora::test::capture(second->transaction(quick), &two);
        // Lets pending work run before the order is checked; a second transaction that did not
        // wait would have shown up by now.
        QCoreApplication::processEvents();
        QCOMPARE(order, QStringList({"first starts"}));
        bench.clock.advance(100);
        zelvora::test::finish(one);
        zelvora::test::finish(two);
        QCOMPARE(order, QStringList({"first starts", "first ends", "second starts"}));
        QCOMPARE(seen, QStringLiteral("first"));
        QCOMPARE_JSON(*one.value, Json("one"));
        QCOMPARE_JSON(*two.value, Json("two"));
        QCOMPARE(bench.vault.log.size(), 2);
    }

    // A transaction can fail inside its change, before a write is tried, or in the vault's write
    // afterwards. The lock has to be released on both paths, or the next transaction of the scope
    // would wait forever.
    void failingTransactionReleasesTheLock_data()
    {
        QTest::addColumn<bool>("inWrite");
        QTest::newRow("change fails") << false;
        QTest::newRow("vault write fails") << true;
    }
    void failingTransactionReleasesTheLock()
    {
        QFETCH(bool, inWrite);
        Bench bench;
        const auto first = bench.open();
        const auto second = bench.open();
        if (inWrite)
            bench.vault.failWrite = 1;
        ConnectionStore::Change failing = [&](Json &r) -> QCoro::Task<Json> {
            co_await bench.clock.sleep(100);
            // Altered before the failure, so that a change leaking into the vault or into the next
            // transaction would show in what the second one reads.
            r["drafts"]["mark"] = "first";
            if (!inWrite)
                throw UserError(QStringLiteral("сбой"));
            co_return nothingChanges();
        };
        ConnectionStore::Change reading = [](Json &r) -> QCoro::Task<Json> { co_return r["drafts"]; };
        zelvora::test::Outcome<Json> one, two;
        auto runOne = zelvora::test::capture(first->transaction(failing), &one);
        auto runTwo = zelvora::test::capture(second->transaction(reading), &two);
        bench.clock.advance(100);
        // Waits for the second transaction, which can finish only if the failed first one let go
        // of the lock.
        zelvora::test::finish(two);
        QVERIFY(one.done && one.failure);
        QCOMPARE(zelvora::test::failureText(one.failure), inWrite ? QStringLiteral("запись не удалась") : QStringLiteral("сбой"));
        // The drafts are empty, so the mark was dropped with the failed transaction. The one log
        // entry is the second's write: a write that fails is thrown out before it is logged.
        QCOMPARE_JSON(*two.value, Json::object());
        QCOMPARE(bench.vault.log.size(), 1);
    }

    // A store can become invalid while its transaction waits in the queue, so a check made on
    // entry is not enough. It has to be repeated once the lock is gained, before the change runs.
    void waitingTransactionSeesCloseOrScopeChange_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("closed") << true;
        QTest::newRow("scope changed") << false;
    }
    void waitingTransactionSeesCloseOrScopeChange()
    {
        QFETCH(bool, close);
        Bench bench;
        const auto first = bench.open();
        QString secondScope = kScope;
        // Built by hand, not with `bench.open`, to give it a scope source of its own: changing it
        // invalidates this store while the first goes on working.
        ConnectionStore second(bench.vault, kScope, [&]() -> std::optional<QString> { return secondScope; },
                               bench.clock);
        ConnectionStore::Change slow = [&](Json &) -> QCoro::Task<Json> {
            co_await bench.clock.sleep(100);
            co_return nothingChanges();
        };
        bool ran = false;
        ConnectionStore::Change waiting = [&](Json &) -> QCoro::Task<Json> {
            ran = true;
            co_return nothingChanges();
        };
        zelvora::test::Outcome<Json> one, two;
        auto runOne = zelvora::test::capture(first->transaction(slow), &one);
        auto runTwo = zelvora::test::capture(second.transaction(waiting), &two);
        if (close)
            second.close();
        else
            secondScope = QStringLiteral("https://relay.example.test|network-2|device-1");
        // Frees the first transaction, whose end hands the lock to the second. The single log
        // entry below is the first's write, so the second neither ran its change nor stored
        // anything.
        bench.clock.advance(100);
        zelvora::test::finish(one);
        QVERIFY(two.done && two.failure);
        QCOMPARE(zelvora::test::failureText(two.failure), kChangedText);
        QVERIFY(!ran);
        QCOMPARE(bench.vault.log.size(), 1);
        // A store that saw another scope never serves again, even when the scope comes back.
        secondScope = kScope;
        QCOMPARE(failureOf(second.accounts()), kChangedText);
    }

    // Opening does not fail on a wrong scope; the refusal comes with the first call. It is the
    // same for a store opened without a scope, for one whose scope is not in force and for a
    // closed one.
    void scopeGuards()
    {
        Bench bench;
        QCOMPARE(failureOf(bench.open(QString())->accounts()), kChangedText);
        bench.current.clear();
        QCOMPARE(failureOf(bench.open()->accounts()), kChangedText);
        bench.current = kScope;
        // A new store is needed after the scope is restored, because one that has seen another
        // scope keeps refusing.
        const auto store = bench.open();
        store->close();
        QVERIFY(store->closed());
        QCOMPARE(failureOf(store->accounts()), kChangedText);
    }

    // The limit applies to new identities. One that is already on record, even disconnected, is
    // updated in place and keeps its id and position.
    void accountLimitAndSigningInAgain()
    {
        Bench bench;
        const auto store = bench.open();
        const QStringList mail = texts({"mail.send", "mail.read"});
        QStringList ids;
        for (int i = 0; i < ConnectionStore::kMaxAccounts; ++i)
            ids << await(store->retain(ServiceProvider::yandex, QStringLiteral("owner-%1").arg(i), "Я", "me@ya.test",
                                       "token", "refresh", bench.later(), mail));
        QCOMPARE(ids.first(), serviceAccountId(ServiceProvider::yandex, QStringLiteral("owner-0")));
        QCOMPARE(ids.first(), resourceHash("yandex|owner-0"));
        QCOMPARE(failureOf(store->retain(ServiceProvider::yandex, "owner-new", "", "", "token", "", bench.later(), mail)),
                 QStringLiteral("Достигнут лимит подключений"));

        // A disconnected identity still signs in: it has its place already.
        const auto manual = [](Json) -> QCoro::Task<std::optional<bool>> { co_return std::nullopt; };
        // Two kinds of earlier state for the sign-ins below: account 3 is disconnected and carries
        // a revocation status, account 5 is open to the assistant. Each step raises the revision
        // from 1 to 2.
        await(store->disconnectReviewed(ids[3], manual));
        await(store->setAssistantAllowed(ids[5], true));
        for (int index : {3, 5}) {
            const QString id = await(store->retain(ServiceProvider::yandex, QStringLiteral("owner-%1").arg(index),
                                                    "Снова", "me@ya.test", "token2", "refresh2", bench.later(), mail));
            QCOMPARE(id, ids[index]);
        }
        const std::vector<Json> accounts = await(store->accounts());
        QCOMPARE(accounts.size(), std::size_t(20));
        QCOMPARE(str(accounts[3].at("id")), ids[3]);
        QCOMPARE(str(accounts[5].at("id")), ids[5]);
        for (int index : {3, 5}) {
            // 1 at the first sign-in, 2 after the disconnect or the permission, 3 after signing in
            // again.
            QCOMPARE_JSON(accounts[index].at("revision"), Json(3));
            // Signing in again withdraws the assistant's access: account 5 had it and must be
            // allowed anew. The revocation status of account 3 goes too, since it described the
            // previous tokens.
            QCOMPARE_JSON(accounts[index].at("assistant_allowed"), Json(false));
            QCOMPARE_JSON(accounts[index].at("label"), Json("Снова"));
            QVERIFY(!accounts[index].contains("revocation_status"));
        }
        QCOMPARE_JSON(accounts[4].at("revision"), Json(1));
        // Sorted, and the form a sign-in writes.
        const Json stored = bench.vault.record(store->key()).at("accounts").at(ids[0].toStdString());
        // The capabilities were passed as send, then read; they are stored sorted, whatever the
        // caller's order.
        QCOMPARE_JSON(stored.at("capabilities"), Json::array({"mail.read", "mail.send"}));
        std::vector<std::string> keys;
        for (auto member = stored.begin(); member != stored.end(); ++member)
            keys.push_back(member.key());
        QCOMPARE(keys, (std::vector<std::string>{"id", "provider", "identity", "label", "email", "authorization_mode",
                                                  "token", "refresh", "expires", "capabilities", "revision",
                                                  "refresh_pending", "assistant_allowed"}));
    }

    // The first row sits on the edge of what is accepted: token and refresh of 16384 characters
    // and an expiry one millisecond ahead. The others each spoil one thing.
    void retainRefusesUnconfirmedInput_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<qint64>("expiresIn");
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<bool>("accepted");
        const QStringList mail = texts({"mail.read"});
        QTest::newRow("usable") << "id" << "a@b.test" << QString(16'384, u't') << QString(16'384, u'r') << qint64(1)
                                << mail << true;
        // An expiry equal to the present moment already counts as expired; it must lie strictly
        // ahead.
        QTest::newRow("expired") << "id" << "" << "t" << "" << qint64(0) << mail << false;
        QTest::newRow("long token") << "id" << "" << QString(16'385, u't') << "" << qint64(1000) << mail << false;
        QTest::newRow("long refresh") << "id" << "" << "t" << QString(16'385, u'r') << qint64(1000) << mail << false;
        QTest::newRow("empty token") << "id" << "" << "" << "r" << qint64(1000) << mail << false;
        QTest::newRow("line feed in token") << "id" << "" << "t\nx" << "" << qint64(1000) << mail << false;
        QTest::newRow("carriage return in refresh") << "id" << "" << "t" << "r\r" << qint64(1000) << mail << false;
        QTest::newRow("tab in email") << "id" << "a\t@b.test" << "t" << "" << qint64(1000) << mail << false;
        QTest::newRow("empty identity") << "" << "" << "t" << "" << qint64(1000) << mail << false;
        QTest::newRow("identity of 513") << QString(513, u'i') << "" << "t" << "" << qint64(1000) << mail << false;
        // The test signs in with yandex, which does not offer the calendar.
        QTest::newRow("capability not offered") << "id" << "" << "t" << "" << qint64(1000)
                                                << texts({"calendar.read"}) << false;
    }
    void retainRefusesUnconfirmedInput()
    {
        QFETCH(QString, identity);
        QFETCH(QString, email);
        QFETCH(QString, token);
        QFETCH(QString, refresh);
        QFETCH(qint64, expiresIn);
        QFETCH(QStringList, capabilities);
        QFETCH(bool, accepted);
        Bench bench;
        const auto store = bench.open();
        const QString failure = failureOf(store->retain(ServiceProvider::yandex, identity, "label", email, token,
                                                        refresh, bench.later(expiresIn), capabilities));
        // The refusal has one text whatever the cause, so this comparison cannot tell which check
        // rejected a row. That is why a row should have a single fault.
        QCOMPARE(failure, accepted ? QString() : QStringLiteral("Не подтверждён аккаунт или права сервиса"));
    }

    void accountsHideTokensAndAssistantAccess()
    {
        Bench bench;
        const auto store = bench.open();
        const QString id = await(store->retain(ServiceProvider::google, "g-1", "Gmail", "g@example.test", "secret-token",
                                               "secret-refresh", bench.later(), texts({"mail.read", "mail.draft"})));
        for (const Json &account : await(store->accounts())) {
            QVERIFY(!account.contains("token"));
            QVERIFY(!account.contains("refresh"));
        }
        const QString refused = QStringLiteral("Доступ помощника к этому аккаунту не разрешён");
        QCOMPARE(failureOf(store->assistantAccount(id)), refused);
        await(store->setAssistantAllowed(id, true));
        // The sign-in made revision 1 and the permission 2, so 2 is the current one. A caller that
        // still holds 1 is refused below, even though access is allowed.
        const Json allowed = await(store->assistantAccount(id, QStringLiteral("mail.read"), qint64(2)));
        QVERIFY(!allowed.contains("token"));
        QCOMPARE(failureOf(store->assistantAccount(id, QStringLiteral("mail.send"))), refused);
        QCOMPARE(failureOf(store->assistantAccount(id, std::nullopt, qint64(1))), refused);
        // An account that does not exist gets the same refusal as one that is not allowed, so the
        // answer does not reveal which it is.
        QCOMPARE(failureOf(store->assistantAccount(resourceHash("google|other"))), refused);
    }

    void assistantPermission()
    {
        Bench bench;
        const auto store = bench.open();
        const QString withRefresh = await(store->retain(ServiceProvider::google, "a", "", "", "t", "refresh",
                                                        bench.later(1000), texts({"mail.read"})));
        const QString withoutRefresh = await(
            store->retain(ServiceProvider::google, "b", "", "", "t", "", bench.later(1000), texts({"mail.read"})));
        // Brings both accounts exactly to their expiry. The one with a refresh token still counts
        // as connected, the other does not.
        bench.clock.advance(1000);
        const QString refused = QStringLiteral("Сначала подключите этот аккаунт");
        QCOMPARE(failureOf(store->setAssistantAllowed(withoutRefresh, true)), refused);
        // Withdrawing needs no usable token, but it does need an account on record.
        QCOMPARE(failureOf(store->setAssistantAllowed(resourceHash("google|nobody"), false)), refused);
        await(store->setAssistantAllowed(withRefresh, true));
        // Allowing twice is not a second change: the revision is expected to be 2, not 3. In the
        // same way, withdrawing what was never granted leaves the other account at 1.
        await(store->setAssistantAllowed(withRefresh, true));
        // Withdrawing needs no usable token.
        await(store->setAssistantAllowed(withoutRefresh, false));
        const std::vector<Json> accounts = await(store->accounts());
        QCOMPARE_JSON(accounts[0].at("revision"), Json(2));
        QCOMPARE_JSON(accounts[0].at("assistant_allowed"), Json(true));
        QCOMPARE_JSON(accounts[1].at("revision"), Json(1));
    }

    void disconnectRecordsTheRevocation_data()
    {
        QTest::addColumn<int>("answer"); // 1 revoked, 0 not confirmed, -1 nothing to revoke, 2 fails
        QTest::addColumn<QString>("status");
        QTest::newRow("revoked") << 1 << "revoked";
        QTest::newRow("not confirmed") << 0 << "unknown";
        QTest::newRow("nothing to revoke") << -1 << "manual";
        QTest::newRow("revocation fails") << 2 << "unknown";
    }
    // The disconnect has two stages: it disables the account on record, then asks the provider.
    // The local part holds whatever the provider answers, and a revocation that throws gives
    // "unknown" instead of failing the call.
    void disconnectRecordsTheRevocation()
    {
        QFETCH(int, answer);
        QFETCH(QString, status);
        Bench bench;
        const auto store = bench.open();
        const QString id = await(store->retain(ServiceProvider::microsoft, "m-1", "Outlook", "m@example.test", "tok",
                                               "ref", bench.later(), texts({"mail.read"})));
        await(store->setAssistantAllowed(id, true));
        Json handed;
        Json storedDuringRevoke;
        ConnectionStore::Revoke revoke = [&](Json account) -> QCoro::Task<std::optional<bool>> {
            // The callback is handed the account with its tokens, which it needs for the
            // revocation, while the stored copy read on the next line has already lost them.
            handed = account;
            storedDuringRevoke = bench.vault.record(store->key()).at("accounts").at(id.toStdString());
            if (answer == 2)
                throw UserError(QStringLiteral("сеть недоступна"));
            // 1 gives true, 0 gives false and -1 an empty optional, which ends as "manual"; 2 has
            // already thrown above.
            co_return answer < 0 ? std::nullopt : std::optional<bool>(answer == 1);
        };
        const Json result = await(store->disconnectReviewed(id, revoke));
        QCOMPARE_JSON(result, Json::object({{"local_disabled", true}, {"provider_status", status.toStdString()}}));
        QCOMPARE_JSON(handed.at("token"), Json("tok"));
        QCOMPARE_JSON(handed.at("refresh"), Json("ref"));
        // Disabled on record before the provider was asked.
        QCOMPARE_JSON(storedDuringRevoke.at("token"), Json(""));
        // "unknown" is stored before the answer arrives, so a run that stops in between does not
        // leave a claim that the access was revoked.
        QCOMPARE_JSON(storedDuringRevoke.at("revocation_status"), Json("unknown"));
        const Json account = bench.vault.record(store->key()).at("accounts").at(id.toStdString());
        QCOMPARE_JSON(account.at("capabilities"), Json::array());
        QCOMPARE_JSON(account.at("token"), Json(""));
        QCOMPARE_JSON(account.at("refresh"), Json(""));
        QCOMPARE_JSON(account.at("expires"), Json(0));
        // 1 from the sign-in, 2 from the permission, 3 from the disable. Recording the provider's
        // answer does not raise it again.
        QCOMPARE_JSON(account.at("revision"), Json(3));
        QCOMPARE_JSON(account.at("assistant_allowed"), Json(false));
        QCOMPARE_JSON(account.at("revocation_status"), Json(status.toStdString()));
        // A disconnected account stays in the list and keeps its place under the limit.
        QCOMPARE(await(store->accounts()).size(), std::size_t(1));
        QCOMPARE(failureOf(store->disconnectReviewed(resourceHash("microsoft|none"), revoke)),
                 QStringLiteral("Подключение не найдено"));
    }

    // The provider must not be asked until the disable is stored. Otherwise the tokens could be
    // revoked while the record still showed a working account.
    void disconnectWhoseDisableIsNotStoredRevokesNothing()
    {
        Bench bench;
        const auto store = bench.open();
        const QString id = await(store->retain(ServiceProvider::google, "g", "", "", "tok", "", bench.later(), {}));
        // Counted from the writes `retain` has made, so the next one fails: the write that
        // disables the account.
        bench.vault.failWrite = bench.vault.writeCalls + 1;
        bool called = false;
        ConnectionStore::Revoke revoke = [&](Json) -> QCoro::Task<std::optional<bool>> {
            called = true;
            co_return true;
        };
        QCOMPARE(failureOf(store->disconnectReviewed(id, revoke)), QStringLiteral("запись не удалась"));
        QVERIFY(!called);
        // The failing write throws before it stores, so the account keeps its token and the
        // disconnect can be tried again.
        QCOMPARE_JSON(bench.vault.record(store->key()).at("accounts").at(id.toStdString()).at("token"), Json("tok"));
    }
};

// The class is declared with Q_OBJECT in a .cpp file, so its moc output has to be included here,
// after the class.
ZELVORA_TEST(ConnectionStoreTest)
#include "store_test.moc"
