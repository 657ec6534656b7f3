/*
 * Checks how a device's identity is made, kept and used: a vault turns a profile file in a folder
 * plus a seed in a key-value store into an alias, and signs, verifies and saves state under that
 * alias. Stores that watch, delay or count calls show the order of the steps and how often they
 * run. Further tests cover the exclusive section, inside one process and between two, and the same
 * vault working over a message channel. Failures are compared by their exact text in many places,
 * so rewording a message in the vault means changing it here too.
 */
#include "test_support.h"

#include "trust_fixtures.h"

#include "clock.h"
#include "strict_json.h"

#include "desktop_host/channels.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace quillon;
using namespace trust_fixtures;

namespace {

const QString kServer = QStringLiteral("https://relay.example.test");

// Sees every value written, so a test can look at the profile file at the
// moment the seed is stored.
class WatchedStore final : public OSDeviceStore {
public:
    // Runs before the value reaches the inner store, so the callback sees the files as they are
    // while the seed is not stored yet. May stay empty.
    std::function<void(const QString &key)> onWrite;
    MemoryDeviceStore inner;

    QCoro::Task<std::optional<QString>> read(const QString &key) override { co_return co_await inner.read(key); }
    QCoro::Task<> write(const QString &key, const QString &value) override
    {
        if (onWrite)
            onWrite(key);
        co_await inner.write(key, value);
    }
};

// Answers each read only when the test clock has moved on.
class SlowStore final : public OSDeviceStore {
public:
    explicit SlowStore(Clock &clock) : _clock(clock) {}
    MemoryDeviceStore inner;
    // Counted on entry, before the wait, so a read that is still sleeping is included.
    int reads = 0;

    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        ++reads;
        // No read can finish until a test advances the clock by 100. Writes do not wait, so one
        // advance is enough to carry a single seed read through to the end.
        co_await _clock.sleep(100);
        co_return co_await inner.read(key);
    }
    QCoro::Task<> write(const QString &key, const QString &value) override { co_await inner.write(key, value); }

private:
    // Held by reference: the clock must outlive the store and any vault that shares it, so tests
    // declare the clock first.
    Clock &_clock;
};

Json readProfile(const QString &folder)
{
    return Json::parse(zelvora::test::readFile(folder + QStringLiteral("/installation-profile.json")).toStdString());
}

// Puts the bytes down as given, without parsing them, so a test can plant broken JSON or a chosen
// member order.
void writeProfile(const QString &folder, const QByteArray &text)
{
    zelvora::test::writeFile(folder + QStringLiteral("/installation-profile.json"), text);
}

QString aliasFor(const QString &id) { return deviceKeyAlias(kServer + u'|' + id); }

// 26 letters and 6 digits make 32 characters, the length and alphabet that a profile id must have.
const char kFixedId[] = "abcdefghijklmnopqrstuvwxyz012345";

} // namespace

// Tests that build a vault each use a temporary home of their own. The alias is remembered per
// folder and server for the life of the process, so a shared folder would let one test answer for
// another.
class DeviceVaultTest : public QObject {
    Q_OBJECT
private slots:
    // The steps must run in this order: profile with phase "creating", then the seed, then phase
    // "ready". A stop between them leaves a "creating" profile, which a later run may still
    // complete.
    void firstUseWritesProfileAndSeed()
    {
        zelvora::test::TempHome home;
        const QString folder = home.path();
        auto store = std::make_shared<WatchedStore>();
        std::optional<Json> profileAtSeedWrite;
        store->onWrite = [&](const QString &key) {
            // Other keys pass by unnoticed; only the seed write takes the snapshot of the profile.
            if (key.endsWith(QStringLiteral(".seed")))
                profileAtSeedWrite = readProfile(folder);
        };
        DeviceVault vault(folder, kServer, store);
        const QString alias = run(vault.alias());

        QVERIFY(profileAtSeedWrite.has_value());
        COMPARE_JSON(profileAtSeedWrite->at("phase"), Json("creating"));
        const Json profile = readProfile(folder);
        // A fresh profile holds just id and phase, with id first.
        QCOMPARE(profile.size(), std::size_t(2));
        QVERIFY(profile.begin().key() == "id");
        COMPARE_JSON(profile.at("phase"), Json("ready"));
        const QString id = QString::fromStdString(profile.at("id").get<std::string>());
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{32}$")).match(id).hasMatch());
        QCOMPARE(alias, aliasFor(id));
        // The id is settled before the seed is written and does not change when the phase does.
        // Otherwise the seed would lie under an alias that nobody computes again.
        COMPARE_JSON(profileAtSeedWrite->at("id"), profile.at("id"));

        const QString seed = store->inner.values().value(alias + QStringLiteral(".seed"));
        // 32 bytes in base64 without padding: ten groups of 3 bytes give 40 characters and the
        // last 2 bytes give 3 more, so 43.
        QCOMPARE(seed.size(), 43);
        QCOMPARE(fromBase64Url(seed.toLatin1()).size(), 32);
        // Written through a sibling that is gone; ".new" belongs to another part of the app.
        QVERIFY(!QFile::exists(folder + QStringLiteral("/installation-profile.json.tmp")));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/installation-profile.json.new")));

        // Another vault of the same folder and server takes the alias computed
        // once per process and does not read the file again.
        writeProfile(folder, "not json at all");
        DeviceVault again(folder, kServer, store);
        QCOMPARE(run(again.alias()), alias);
        // Both vaults derive the public key from the one seed in the shared store, so the keys
        // agree although the profile file is now unreadable.
        QCOMPARE(run(again.publicKey()), run(vault.publicKey()));
        // The public key is also 32 bytes but is written with padding: 43 characters and one "="
        // make 44.
        QCOMPARE(run(vault.publicKey()).size(), 44);
    }

    // Two vaults ask for the same alias while the seed read is still waiting on the clock. The
    // second must join the computation in progress: starting its own would give two reads, and
    // could store a second seed over the first.
    void aliasIsComputedOnce()
    {
        zelvora::test::TempHome home;
        TestClock clock;
        auto store = std::make_shared<SlowStore>(clock);
        DeviceVault first(home.path(), kServer, store);
        DeviceVault second(home.path(), kServer, store);
        auto a = first.alias();
        auto b = second.alias();
        clock.advance(100);
        const QString alias = run(std::move(a));
        QCOMPARE(run(std::move(b)), alias);
        QCOMPARE(store->reads, 1);
        // The one write is the seed; both callers get the alias that belongs to it.
        QCOMPARE(store->inner.writes(), 1);
    }

    void staleSiblingDoesNotStopTheRewrite()
    {
        zelvora::test::TempHome home;
        // Left by a crash in the middle of an earlier rewrite.
        zelvora::test::writeFile(home.file(QStringLiteral("installation-profile.json.tmp")), "{\"id\":");
        // The phase "creating" matters here: it lets the vault make the missing seed and then
        // rewrite the profile as "ready", which is the step that meets the leftover sibling.
        writeProfile(home.path(), QByteArray("{\"id\":\"") + kFixedId + "\",\"phase\":\"creating\"}");
        DeviceVault vault(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        QCOMPARE(run(vault.alias()), aliasFor(QString::fromLatin1(kFixedId)));
        COMPARE_JSON(readProfile(home.path()), (Json{{"id", kFixedId}, {"phase", "ready"}}));
        // The half-written text is replaced and the sibling is gone afterwards, so it cannot be
        // mistaken for the profile.
        QVERIFY(!QFile::exists(home.file(QStringLiteral("installation-profile.json.tmp"))));
    }

    void profileRewriteKeepsOrderAndMembers()
    {
        zelvora::test::TempHome home;
        writeProfile(home.path(), QByteArray("{\"phase\":\"creating\",\"note\":{\"a\":1},\"id\":\"") + kFixedId + "\"}");
        auto store = std::make_shared<MemoryDeviceStore>();
        DeviceVault vault(home.path(), kServer, store);
        QCOMPARE(run(vault.alias()), aliasFor(QString::fromLatin1(kFixedId)));
        // The file starts as phase, note, id and ends as id, phase, note: the two known members
        // come first and unknown ones follow with their content kept. Comparing bytes also fixes
        // the spacing and the order.
        const QByteArray expected = QByteArray("{\"id\":\"") + kFixedId + "\",\"phase\":\"ready\",\"note\":{\"a\":1}}";
        QCOMPARE(zelvora::test::readFile(home.file(QStringLiteral("installation-profile.json"))), expected);
    }

    // Only "creating" permits a new seed. Any other phase, even an unknown one such as "done",
    // counts as a device that already had its seed.
    void readyProfileWithoutSeedNeedsRecovery_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("makesSeed");
        QTest::newRow("ready") << "ready" << false;
        QTest::newRow("other phase") << "done" << false;
        QTest::newRow("creating") << "creating" << true;
    }

    void readyProfileWithoutSeedNeedsRecovery()
    {
        QFETCH(QString, phase);
        QFETCH(bool, makesSeed);
        zelvora::test::TempHome home;
        writeProfile(home.path(), QByteArray("{\"id\":\"") + kFixedId + "\",\"phase\":\"" + phase.toUtf8() + "\"}");
        // An empty store stands for the lost seed. Making a new one for a finished profile would
        // put a different public key under the same alias.
        auto store = std::make_shared<MemoryDeviceStore>();
        DeviceVault vault(home.path(), kServer, store);
        // Gives an empty string when the task succeeds, so one call serves both kinds of row.
        const QString failure = failureOf(vault.alias());
        if (makesSeed) {
            QVERIFY(failure.isEmpty());
            QVERIFY(store->values().contains(aliasFor(QString::fromLatin1(kFixedId)) + QStringLiteral(".seed")));
            COMPARE_JSON(readProfile(home.path()).at("phase"), Json("ready"));
        } else {
            QCOMPARE(failure, QStringLiteral("Защищённый ключ устройства недоступен. Требуется восстановление владельцем"));
            // The refusal changes nothing: no seed is stored and the phase stays as it was, so a
            // seed that comes back later still fits the profile.
            QCOMPARE(store->writes(), 0);
            COMPARE_JSON(readProfile(home.path()).at("phase"), Json(phase.toStdString()));
        }
    }

    // The word "format" is no message but a marker for rows where the text cannot be read as a
    // JSON object. Those must fail with the format error type, while an object with a bad id gives
    // the fixed message.
    void refusedProfiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        const QString bad = QStringLiteral("Некорректный профиль установки");
        QTest::newRow("no id") << QByteArray("{\"phase\":\"creating\"}") << bad;
        QTest::newRow("numeric id") << QByteArray("{\"id\":12,\"phase\":\"creating\"}") << bad;
        // 26 letters and 5 digits make 31 characters, one short of the required 32.
        QTest::newRow("31 characters") << QByteArray("{\"id\":\"abcdefghijklmnopqrstuvwxyz01234\",\"phase\":\"creating\"}") << bad;
        QTest::newRow("padding") << QByteArray("{\"id\":\"abcdefghijklmnopqrstuvwxyz0123=\",\"phase\":\"creating\"}") << bad;
        QTest::newRow("not an object") << QByteArray("[1]") << QStringLiteral("format");
        QTest::newRow("not json") << QByteArray("{") << QStringLiteral("format");
    }

    void refusedProfiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        zelvora::test::TempHome home;
        writeProfile(home.path(), content);
        auto store = std::make_shared<MemoryDeviceStore>();
        DeviceVault vault(home.path(), kServer, store);
        if (expected == QStringLiteral("format"))
            QVERIFY(failsWithFormatError(vault.alias()));
        else
            QCOMPARE(failureOf(vault.alias()), expected);
        // The profile is judged before a seed is made, so a refused one leaves the store
        // untouched.
        QCOMPARE(store->writes(), 0);

        // A failed computation is not kept: a mended profile works next time.
        writeProfile(home.path(), QByteArray("{\"id\":\"") + kFixedId + "\",\"phase\":\"creating\"}");
        QCOMPARE(run(vault.alias()), aliasFor(QString::fromLatin1(kFixedId)));
    }

    void profileThatIsNoRegularFile_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("folder") << false;
        QTest::newRow("symbolic link") << true;
    }

    // A folder and a symbolic link get the same refusal, whatever they hold or point to.
    void profileThatIsNoRegularFile()
    {
        QFETCH(bool, link);
        zelvora::test::TempHome home;
        const QString path = home.file(QStringLiteral("installation-profile.json"));
        if (link) {
            const QString real = home.file(QStringLiteral("elsewhere.json"));
            // The link's target is a valid profile that would be accepted in its own right, so the
            // link itself is the only reason for the refusal.
            zelvora::test::writeFile(real, QByteArray("{\"id\":\"") + kFixedId + "\",\"phase\":\"creating\"}");
            QVERIFY(QFile::link(real, path));
        } else {
            QVERIFY(QDir().mkpath(path));
        }
        auto store = std::make_shared<MemoryDeviceStore>();
        DeviceVault vault(home.path(), kServer, store);
        QCOMPARE(failureOf(vault.alias()), QStringLiteral("Профиль устройства требует проверки"));
    }

    // Takes one vault through a short seed, a good seed and a missing seed. Each defect has its
    // own message, apart from the recovery message for a finished profile without a seed.
    void seedDefects()
    {
        zelvora::test::TempHome home;
        writeProfile(home.path(), QByteArray("{\"id\":\"") + kFixedId + "\",\"phase\":\"ready\"}");
        const QString seedKey = aliasFor(QString::fromLatin1(kFixedId)) + QStringLiteral(".seed");
        auto store = std::make_shared<MemoryDeviceStore>();
        // 31 bytes in valid base64, so the text decodes and only the length is wrong.
        run(store->write(seedKey, toBase64Url(QByteArray(31, 'x'))));
        DeviceVault vault(home.path(), kServer, store);
        QCOMPARE(failureOf(vault.alias()), QStringLiteral("Защищённый ключ повреждён"));

        // The random text for 32 bytes has the form of a stored seed, so it serves as one. The
        // same vault then succeeds, as the earlier failure was not remembered.
        run(store->write(seedKey, deviceRandom(32)));
        QCOMPARE(run(vault.alias()), aliasFor(QString::fromLatin1(kFixedId)));
        // The alias is already known at this point, so the calls below get past it and fail on the
        // seed. This shows that the vault fetches the seed from the store for each use and does
        // not keep it along with the alias.
        store->remove(seedKey);
        QCOMPARE(failureOf(vault.publicKey()), QStringLiteral("Ключ устройства недоступен"));
        QCOMPARE(failureOf(vault.sign(Json::object())), QStringLiteral("Ключ устройства недоступен"));
    }

    // Length without padding: every 3 bytes give 4 characters, 1 byte left over gives 2 and 2
    // bytes give 3. So 16 bytes give 20 + 2 = 22, 24 give 32, and 32 give 40 + 3 = 43.
    void deviceRandomLengths_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("length");
        QTest::newRow("16") << 16 << 22;
        QTest::newRow("24") << 24 << 32;
        QTest::newRow("32") << 32 << 43;
    }

    void deviceRandomLengths()
    {
        QFETCH(int, count);
        QFETCH(int, length);
        const QString text = deviceRandom(count);
        QCOMPARE(text.size(), length);
        // The URL form of base64 uses "-" and "_" in place of "+" and "/", and the padding is
        // dropped.
        QVERIFY(!text.contains(u'=') && !text.contains(u'+') && !text.contains(u'/'));
        QCOMPARE(fromBase64Url(text.toLatin1()).size(), count);
        // Two draws of at least 16 random bytes coincide with a chance too small to matter.
        QVERIFY(deviceRandom(count) != text);
    }

    void signedRecordCarriesTheGoJsonText()
    {
        zelvora::test::TempHome home;
        DeviceVault vault(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        Json value = Json::object();
        value["b"] = "<tag> & more";
        value["a"] = Json::array({1, 2.5, true, nullptr});
        const Json record = run(vault.sign(value));
        QCOMPARE(record.size(), std::size_t(2));
        QVERIFY(record.begin().key() == "body");
        const QByteArray body = fromBase64(QByteArray::fromStdString(record.at("body").get<std::string>()));
        const QByteArray expected("{\"b\":\"\\u003ctag\\u003e \\u0026 more\",\"a\":[1,2.5,true,null]}");
        QCOMPARE(body, expected);
        // An Ed25519 signature has 64 bytes: 21 groups of 3 give 84 characters, and the last byte
        // with its padding gives 4 more, so 88.
        QCOMPARE(record.at("signature").get<std::string>().size(), std::size_t(88));
        const QString key = run(vault.publicKey());
        QVERIFY(run(vault.verify(record, key)));
    }

    // Has a second implementation check the signature, so an error shared by the vault's own sign
    // and verify would still show.
    void signatureVerifiesWithOpenssl()
    {
        zelvora::test::TempHome home;
        DeviceVault vault(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        const Json record = run(vault.sign(Json{{"kind", "check"}, {"text", "a<b>&c"}}));
        const QByteArray publicKey = fromBase64(run(vault.publicKey()).toLatin1());
        // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the 32 bytes.
        const QByteArray der = QByteArray::fromHex("302a300506032b6570032100") + publicKey;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        zelvora::test::writeFile(dir.filePath(QStringLiteral("pub.pem")),
                                 "-----BEGIN PUBLIC KEY-----\n" + der.toBase64() + "\n-----END PUBLIC KEY-----\n");
        const QByteArray body = fromBase64(QByteArray::fromStdString(record.at("body").get<std::string>()));
        zelvora::test::writeFile(dir.filePath(QStringLiteral("body")), body);
        zelvora::test::writeFile(dir.filePath(QStringLiteral("sig")),
                                 fromBase64(QByteArray::fromStdString(record.at("signature").get<std::string>())));
        // One added space is enough: the signature covers each byte of the body, even where the
        // JSON value stays the same.
        zelvora::test::writeFile(dir.filePath(QStringLiteral("other")), body + ' ');

        // Returns openssl's exit code, or -1 when it does not start, does not finish in 30 seconds
        // or crashes. The file names are relative to the temporary folder, which is the working
        // directory. Ed25519 signs the whole message and not a digest, hence "-rawin".
        const auto openssl = [&](const QString &input) {
            QProcess process;
            process.setWorkingDirectory(dir.path());
            process.start(QStringLiteral("openssl"), {QStringLiteral("pkeyutl"), QStringLiteral("-verify"),
                                                      QStringLiteral("-pubin"), QStringLiteral("-inkey"),
                                                      QStringLiteral("pub.pem"), QStringLiteral("-rawin"),
                                                      QStringLiteral("-in"), input, QStringLiteral("-sigfile"),
                                                      QStringLiteral("sig")});
            if (!process.waitForFinished(30000))
                return -1;
            return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        };
        // The true body passes first, which shows that openssl runs and accepts this key and
        // signature; only then does the refusal of the altered body say something about the
        // signature.
        QCOMPARE(openssl(QStringLiteral("body")), 0);
        QVERIFY(openssl(QStringLiteral("other")) != 0);
    }

    void verifyRefusesDefects_data()
    {
        QTest::addColumn<QString>("defect");
        for (const char *name : {"short signature", "body is a number", "no signature", "signature not base64",
                                 "body changed", "other key", "short key", "extra padding"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    // Each row spoils one thing in a good record or in its key. The check must answer false for
    // all of them, also for a missing member or a wrong type, and not throw.
    void verifyRefusesDefects()
    {
        QFETCH(QString, defect);
        const KeyPair signer;
        const KeyPair other;
        Json record = signedRecord(signer.seed, Json{{"x", 1}});
        std::string key = signer.publicKey();
        const QByteArray signature = fromBase64(QByteArray::fromStdString(record.at("signature").get<std::string>()));
        // The length rows cut one byte: 63 of 64 for the signature, 31 of 32 for the key. The
        // "extra padding" row is about strict decoding: the 7 bytes of the body already end in
        // "==", and two more signs must not be ignored.
        if (defect == QStringLiteral("short signature"))
            record["signature"] = toBase64(signature.left(63)).toStdString();
        else if (defect == QStringLiteral("body is a number"))
            record["body"] = 12;
        else if (defect == QStringLiteral("no signature"))
            record.erase("signature");
        else if (defect == QStringLiteral("signature not base64"))
            record["signature"] = "!" + record.at("signature").get<std::string>().substr(1);
        else if (defect == QStringLiteral("body changed"))
            record["body"] = toBase64(QByteArray("{\"x\":2}")).toStdString();
        else if (defect == QStringLiteral("other key"))
            key = other.publicKey();
        else if (defect == QStringLiteral("short key"))
            key = toBase64(fromBase64(QByteArray::fromStdString(key)).left(31)).toStdString();
        else if (defect == QStringLiteral("extra padding"))
            record["body"] = record.at("body").get<std::string>() + "==";
        // The same record without a defect passes, so the refusal below comes from the defect
        // alone.
        QVERIFY(verifySignedRecord(signedRecord(signer.seed, Json{{"x", 1}}), QString::fromStdString(signer.publicKey())));
        QVERIFY(!verifySignedRecord(record, QString::fromStdString(key)));
    }

    void bodyWithTwoTextsJoinedByNulIsRefused()
    {
        // Signed as it stands, so only the reader can tell the two readings apart.
        const KeyPair signer;
        // The length is given because the text holds a NUL: 7 + 1 + 7 = 15 bytes. Without it the
        // array would end at the NUL and contain just the first object.
        const QByteArray bytes("{\"x\":1}\0{\"x\":2}", 15);
        const Json record = {{"body", toBase64(bytes).toStdString()},
                             {"signature", toBase64(ed25519Sign(signer.seed, bytes)).toStdString()}};
        // The signature is valid for all 15 bytes, so verifying alone does not settle what a body
        // means. Decoding must refuse it as a separate step.
        QVERIFY(verifySignedRecord(record, QString::fromStdString(signer.publicKey())));
        bool refused = false;
        try {
            decodeRecordBody(record.at("body"));
        } catch (const FormatError &) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void stateRoundTrip()
    {
        zelvora::test::TempHome home;
        auto store = std::make_shared<MemoryDeviceStore>();
        DeviceVault vault(home.path(), kServer, store);
        // A state that was never saved reads as an empty object, the same as one saved empty.
        COMPARE_JSON(run(vault.state()), Json::object());
        run(vault.save(Json::object()));
        COMPARE_JSON(run(vault.state()), Json::object());

        Json state = Json::object();
        state["zeta"] = "<kept as is>";
        // One number is a float and the other an integer with the same value, so the text must
        // keep 5.0 apart from 5.
        state["alpha"] = Json{{"n", 5.0}, {"m", 5}};
        run(vault.save(state));
        const QString alias = run(vault.alias());
        // Plain JSON text, no signature escaping, members in their order.
        const QString expected = QStringLiteral("{\"zeta\":\"<kept as is>\",\"alpha\":{\"n\":5.0,\"m\":5}}");
        QCOMPARE(store->values().value(alias + QStringLiteral(".state")), expected);
        const Json back = run(vault.state());
        COMPARE_JSON(back, state);
        // Comparing by value could take 5 for 5.0, so the type is checked as well.
        QVERIFY(back.at("alpha").at("n").is_number_float());

        // Written past the vault: valid JSON, but an array where an object is required.
        run(store->write(alias + QStringLiteral(".state"), QStringLiteral("[1,2]")));
        QVERIFY(failsWithFormatError(vault.state()));
    }

    // While "pending" is present, ending the login is refused and the session stays. Without it
    // only "session" is removed and the other members survive.
    void endLoginKeepsSessionWhilePending()
    {
        zelvora::test::TempHome home;
        DeviceVault vault(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        run(vault.save(Json{{"session", {{"token", "t"}}}, {"pending", {{"step", 1}}}, {"other", 1}}));
        QCOMPARE(failureOf(vault.endLogin()), QStringLiteral("Сначала проверьте результат обновления входа"));
        QVERIFY(run(vault.state()).contains("session"));

        run(vault.save(Json{{"session", {{"token", "t"}}}, {"other", 1}}));
        run(vault.endLogin());
        COMPARE_JSON(run(vault.state()), (Json{{"other", 1}}));
    }
};

class VaultExclusiveTest : public QObject {
    Q_OBJECT
private slots:
    // Two vaults of one folder share one queue, so the second action may not begin until the first
    // has ended, even though the first is suspended and the event loop is free.
    void sectionsRunOneAfterAnother()
    {
        zelvora::test::TempHome home;
        TestClock clock;
        auto store = std::make_shared<MemoryDeviceStore>();
        DeviceVault first(home.path(), kServer, store);
        // The queue must therefore go by the folder itself, not by the vault object or the text of
        // the path.
        DeviceVault second(home.path() + QStringLiteral("/."), kServer, store); // same folder, other spelling
        QStringList order;
        auto a = first.exclusive([&]() -> QCoro::Task<int> {
            order << QStringLiteral("a-in");
            co_await clock.sleep(1000);
            order << QStringLiteral("a-out");
            co_return 1;
        });
        auto b = second.exclusive([&]() -> QCoro::Task<int> {
            order << QStringLiteral("b-in");
            co_await clock.sleep(1000);
            order << QStringLiteral("b-out");
            co_return 2;
        });
        // Gives the second action its chance to enter; it must still be waiting after this and
        // after 999 of the 1000 milliseconds.
        QCoreApplication::processEvents();
        clock.advance(999);
        QCOMPARE(order, QStringList{"a-in"});
        clock.advance(1);
        // The second action may enter a few events after the first leaves, so the order is polled.
        // Its own sleep starts only then and needs another 1000.
        QTRY_COMPARE(order, (QStringList{"a-in", "a-out", "b-in"}));
        clock.advance(1000);
        QCOMPARE(run(std::move(a)), 1);
        QCOMPARE(run(std::move(b)), 2);
        QCOMPARE(order, (QStringList{"a-in", "a-out", "b-in", "b-out"}));
        // The lock file stays after the sections end, so its presence does not mean that someone
        // is inside.
        QVERIFY(QFileInfo(home.file(QStringLiteral(".remembered-session.lock"))).isFile());
    }

    void failingActionReleasesTheSection()
    {
        zelvora::test::TempHome home;
        DeviceVault vault(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        const auto failure = failureOf(vault.exclusive([]() -> QCoro::Task<> {
            throw UserError(QStringLiteral("сбой действия"));
            // Never reached, but it makes the lambda a coroutine. The error then travels through
            // the returned task, as with a real action, and is not thrown by the call itself.
            co_return;
        }));
        QCOMPARE(failure, QStringLiteral("сбой действия"));
        bool ran = false;
        // Would not run if the failed action had kept the section.
        run(vault.exclusive([&]() -> QCoro::Task<> {
            ran = true;
            co_return;
        }));
        QVERIFY(ran);
        QVERIFY(QFileInfo(home.file(QStringLiteral(".remembered-session.lock"))).isFile());
    }

    void lockPathThatIsNoFile()
    {
        zelvora::test::TempHome home;
        // A folder in the place of the lock file: the lock cannot be taken, and the action must
        // not start without it.
        QVERIFY(QDir().mkpath(home.file(QStringLiteral(".remembered-session.lock"))));
        DeviceVault vault(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        bool ran = false;
        QCOMPARE(failureOf(vault.exclusive([&]() -> QCoro::Task<> {
                     ran = true;
                     co_return;
                 })),
                 QStringLiteral("Блокировка профиля требует проверки"));
        QVERIFY(!ran);
        // The failed entry does not block the chain.
        QVERIFY(QDir().rmdir(home.file(QStringLiteral(".remembered-session.lock"))));
        run(vault.exclusive([&]() -> QCoro::Task<> {
            ran = true;
            co_return;
        }));
        QVERIFY(ran);
    }

    // Inside one process a second caller waits its turn, but against another process the entry
    // fails straight away. That needs a real second process, which holds the section of the same
    // folder.
    void secondProcessFailsAtOnce()
    {
        zelvora::test::TempHome home;
        QProcess holder;
        holder.start(zelvora::test::peerPath(QStringLiteral("vault_lock")), {home.path()});
        QVERIFY(holder.waitForStarted());
        QByteArray said;
        // The output may arrive in pieces, so it is collected until the word is complete. The wait
        // also ends if the helper dies, and the next check tells the two cases apart.
        QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("inside")
                                     || holder.state() != QProcess::Running,
                                 30000);
        QCOMPARE(holder.state(), QProcess::Running);

        DeviceVault vault(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        bool ran = false;
        const auto failure = failureOf(vault.exclusive([&]() -> QCoro::Task<> {
            ran = true;
            co_return;
        }));
        QVERIFY2(failure.contains(QStringLiteral(".remembered-session.lock")), qPrintable(failure));
        QVERIFY(!ran);

        // The newline lets the helper leave. Waiting for its exit makes sure that the lock is free
        // before the vault tries again.
        holder.write("\n");
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
        run(vault.exclusive([&]() -> QCoro::Task<> {
            ran = true;
            co_return;
        }));
        QVERIFY(ran);
    }
};

// The store over the host's channel, answered by a handler that speaks the
// channel's protocol the way the host does.
class DeviceStoreChannelTest : public QObject {
    Q_OBJECT

    struct Host {
        // The handler captures this object and the stores are built on the messenger, so the host
        // must stay in place and outlive them.
        desktop_host::Messenger messenger;
        QHash<QString, QString> files;
        // Holds the calls in order of arrival, refused ones included, since they are logged before
        // any check.
        QList<desktop_host::MethodCall> calls;
        bool readsFail = false;

        Host()
        {
            using desktop_host::ChannelValue;
            messenger.setMethodHandler(QString::fromLatin1(OSDeviceStore::kChannel),
                                       [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                calls << call;
                // Keys consist of a fixed prefix, 64 lowercase hex digits and one of two endings.
                // The rule is applied before the method is looked at, so a bad key gets the same
                // error for reading and writing.
                static const QRegularExpression keyRule(
                    QStringLiteral("^pellicor-device-v1-[a-f0-9]{64}\\.(seed|state)$"));
                if (!call.arguments.isMap())
                    return reply.error(QStringLiteral("invalid_vault_request"), QStringLiteral("Некорректный запрос хранилища"));
                const ChannelValue *key = call.arguments.find(QStringLiteral("key"));
                if (key == nullptr || !key->isText() || !keyRule.match(key->text()).hasMatch())
                    return reply.error(QStringLiteral("invalid_vault_key"), QStringLiteral("Недопустимый ключ хранилища"));
                if (call.method == QStringLiteral("read")) {
                    // Comes after the key check, so a bad key is still reported as such when reads
                    // fail.
                    if (readsFail)
                        return reply.error(QStringLiteral("device_vault_unavailable"),
                                           QStringLiteral("Защищённое хранилище устройства недоступно"));
                    const auto found = files.constFind(key->text());
                    // A missing key is a success without a value, not an error. The vault depends
                    // on this to tell "no seed yet" from "store unavailable".
                    return found == files.constEnd() ? reply.success() : reply.success(ChannelValue(*found));
                }
                if (call.method == QStringLiteral("write")) {
                    const ChannelValue *value = call.arguments.find(QStringLiteral("value"));
                    if (value == nullptr || !value->isText())
                        return reply.error(QStringLiteral("device_vault_unavailable"),
                                           QStringLiteral("Не удалось сохранить защищённую сессию"));
                    files.insert(key->text(), value->text());
                    return reply.success();
                }
                reply.notImplemented();
            });
        }
    };

private slots:
    void vaultWorksOverTheChannel()
    {
        zelvora::test::TempHome home;
        Host host;
        auto store = std::make_shared<OSDeviceStore>(host.messenger);
        DeviceVault vault(home.path(), kServer, store);
        const QString alias = run(vault.alias());
        QVERIFY(host.files.contains(alias + QStringLiteral(".seed")));
        // The first alias costs two calls: a read that finds no seed and the write of the new one.
        // They are counted before the steps below add more.
        QCOMPARE(host.calls.size(), 2);
        QCOMPARE(host.calls.at(0).method, QStringLiteral("read"));
        QCOMPARE(host.calls.at(0).arguments,
                 desktop_host::ChannelValue(desktop_host::ChannelValue::Map{
                     {QStringLiteral("key"), desktop_host::ChannelValue(alias + QStringLiteral(".seed"))}}));
        QCOMPARE(host.calls.at(1).method, QStringLiteral("write"));
        // Looks into the logged call, so it is used up before further calls are appended to the
        // log. The order is fixed too: key, then value.
        const desktop_host::ChannelValue::Map &written = host.calls.at(1).arguments.map();
        QCOMPARE(written.size(), std::size_t(2));
        QCOMPARE(written.at(0).key, QStringLiteral("key"));
        QCOMPARE(written.at(1).key, QStringLiteral("value"));

        // A letter outside ASCII shows that text survives the way through the channel and back.
        run(vault.save(Json{{"x", "ж"}}));
        COMPARE_JSON(run(vault.state()), (Json{{"x", "ж"}}));
        const Json record = run(vault.sign(Json{{"a", 1}}));
        QVERIFY(run(vault.verify(record, run(vault.publicKey()))));
        // The key is well formed but was never written, so the answer is an empty result and no
        // exception.
        QVERIFY(!run(store->read(deviceKeyAlias(QStringLiteral("never")) + QStringLiteral(".state"))));
    }

    void hostErrorsReachTheCallerUnchanged_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("readsFail");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const QString good = deviceKeyAlias(QStringLiteral("ns")) + QStringLiteral(".state");
        QTest::newRow("unavailable") << good << true << "device_vault_unavailable"
                                     << "Защищённое хранилище устройства недоступно";
        // In capitals the prefix, the hex digits and the ending all break the key rule.
        QTest::newRow("bad key") << good.toUpper() << false << "invalid_vault_key" << "Недопустимый ключ хранилища";
    }

    void hostErrorsReachTheCallerUnchanged()
    {
        QFETCH(QString, key);
        QFETCH(bool, readsFail);
        QFETCH(QString, code);
        QFETCH(QString, message);
        Host host;
        host.readsFail = readsFail;
        OSDeviceStore store(host.messenger);
        try {
            run(store.read(key));
            // Reached only if no exception came; a read that quietly returns a value or nothing
            // counts as a failure here.
            QFAIL("read succeeded");
        } catch (const desktop_host::ChannelException &e) {
            QCOMPARE(e.code(), code);
            QCOMPARE(e.message(), message);
        }
        // The in-memory store answers a bad key the same way.
        if (!readsFail) {
            // Only the bad key row gets here, since the failing reads are a switch of the channel
            // host.
            MemoryDeviceStore memory;
            try {
                run(memory.write(key, QStringLiteral("v")));
                QFAIL("write succeeded");
            } catch (const desktop_host::ChannelException &e) {
                QCOMPARE(e.code(), code);
                QCOMPARE(e.message(), message);
            }
        }
    }

    void vaultPassesHostFailureOn()
    {
        zelvora::test::TempHome home;
        Host host;
        host.readsFail = true;
        DeviceVault vault(home.path(), kServer, std::make_shared<OSDeviceStore>(host.messenger));
        try {
            run(vault.alias());
            QFAIL("alias succeeded");
        } catch (const desktop_host::ChannelException &e) {
            QCOMPARE(e.code(), QStringLiteral("device_vault_unavailable"));
        }
        // Profile written before the failure stays; the next call starts afresh.
        COMPARE_JSON(readProfile(home.path()).at("phase"), Json("creating"));
        // The same vault tries again and finds its own "creating" profile without a seed, the one
        // state in which it may make one. Had the phase been set to "ready" too early, this call
        // would end in the recovery message.
        host.readsFail = false;
        QVERIFY(!run(vault.alias()).isEmpty());
        COMPARE_JSON(readProfile(home.path()).at("phase"), Json("ready"));
    }
};

// The classes with Q_OBJECT are defined in this source file, so the generated moc code is included
// at its end, after their definitions.
ZELVORA_TEST(DeviceVaultTest)
ZELVORA_TEST(VaultExclusiveTest)
ZELVORA_TEST(DeviceStoreChannelTest)
#include "device_vault_test.moc"
