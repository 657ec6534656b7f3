/*
 * Tests how Marlevet::_manifest reads runtime.json: an outer JSON object holding a base64 payload
 * and the digest of the decoded payload, whose body lists the kit's files. The helpers build a
 * sound body, a test changes one part of it, writes it into the home folder of a fresh Rig and
 * compares the failure text, where an empty text means the manifest was accepted. Several accepted
 * kits have no listed file on disk, so _manifest judges the list and not the files it names.
 */
#include "marlevet_rig.h"

#include "crypto.h"
#include "json_metatype.h"

#include <QDir>
#include <QFile>

using namespace marlevet_test;
using quillon::Json;
using quillon::Marlevet;
using zelvora::test::BrowserHostStandIn;

namespace {

const QString kIncompatible = QStringLiteral("Комплект браузера несовместим с этой версией");
// A bad path and a bad file record both give this text, so a test of one has to keep the other
// sound to know which rule refused it.
const QString kBadFile = QStringLiteral("Недопустимый файл компонента браузера");

// The parameters are Json rather than typed values so that a row can pass a wrong type, such as
// the text "1" for the size. The defaults form an acceptable record, and the digest need not match
// any real file.
Json record(Json size = 1, Json sha = std::string(64, 'a'), Json executable = false)
{
    Json file = Json::object();
    file["size"] = size;
    file["sha256"] = sha;
    file["executable"] = executable;
    return file;
}

// The launcher entry is there because a list without "marlevet" is refused with a text of its own,
// which would hide the rule under test.
Json filesWith(const std::string &key, const Json &value)
{
    Json files = Json::object();
    files["marlevet"] = record();
    files[key] = value;
    return files;
}

QString writePayload(const QString &folder, const Json &body)
{
    QDir().mkpath(folder);
    return BrowserHostStandIn::writeManifest(folder, QByteArray::fromStdString(body.dump()));
}

QString manifestFailure(const QString &folder) { return failureOf(Marlevet::_manifest(folder)); }

} // namespace



// Qt Test runs a slot ending in _data first and then its partner once per row, and QFETCH finds a
// column by name. Slot names, column names and column types therefore have to change together.
class KitManifestTest : public QObject {
    Q_OBJECT
private slots:
    void readsTheRecordOfAGoodKit();
    void manifestSizeIsCappedBeforeParsing();
    void fileCountBoundaries_data();
    void fileCountBoundaries();
    void fileRecordBoundaries_data();
    void fileRecordBoundaries();
    void relativePathRule_data();
    void relativePathRule();
    void payloadRefusals_data();
    void payloadRefusals();
    void outerRefusals_data();
    void outerRefusals();
};

void KitManifestTest::readsTheRecordOfAGoodKit()
{
    Rig rig;
    const QString digest = rig.host.layKit();
    const quillon::KitManifest manifest = zelvora::test::awaitTask(Marlevet::_manifest(rig.host.kitFolder()));
    QCOMPARE(manifest.digest, digest);
    QCOMPARE(manifest.raw, zelvora::test::readFile(rig.host.kitFolder() + QStringLiteral("/runtime.json")));
    QVERIFY(manifest.body["files"].contains("host/browser/entry.py"));
    QVERIFY(manifest.body["release"] == Json(1));
}

void KitManifestTest::manifestSizeIsCappedBeforeParsing()
{
    Rig rig;
    const QString folder = rig.home.file(QStringLiteral("kit"));
    const QString digest = writePayload(folder, BrowserHostStandIn::payload(filesWith("a", record())));
    const QString path = folder + QStringLiteral("/runtime.json");
    QByteArray bytes = zelvora::test::readFile(path);
    // Spaces after the JSON value are legal and lie outside the payload, so they change the length
    // but not the digest. A manifest of n bytes gets kKitManifestBytes - n spaces and lands
    // exactly on the cap, provided it began below it.
    bytes.append(QByteArray(quillon::kKitManifestBytes - bytes.size(), ' '));
    zelvora::test::writeFile(path, bytes);
    QCOMPARE(zelvora::test::awaitTask(Marlevet::_manifest(folder)).digest, digest);
    // One byte more is refused even though it would not parse either.
    zelvora::test::writeFile(path, bytes + "{");
    QCOMPARE(manifestFailure(folder), QStringLiteral("Слишком большой комплект браузера"));
}

void KitManifestTest::fileCountBoundaries_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("failure");
    // An empty list gets this text and not the one for a missing launcher, so the count is judged
    // before the launcher is looked for.
    QTest::newRow("none") << 0 << kIncompatible;
    QTest::newRow("one") << 1 << QString();
    QTest::newRow("5000") << 5000 << QString();
    QTest::newRow("5001") << 5001 << kIncompatible;
}

void KitManifestTest::fileCountBoundaries()
{
    QFETCH(int, count);
    QFETCH(QString, failure);
    Rig rig;
    Json files = Json::object();
    if (count > 0)
        files["marlevet"] = record();
    // Starts at 1 because the launcher counts as a file: for 5001 the loop adds file-1 to
    // file-5000, and "marlevet" makes 5001.
    for (int i = 1; i < count; ++i)
        files["lib/file-" + std::to_string(i)] = record();
    const QString folder = rig.home.file(QStringLiteral("kit"));
    writePayload(folder, BrowserHostStandIn::payload(files));
    QCOMPARE(manifestFailure(folder), failure);
}

void KitManifestTest::fileRecordBoundaries_data()
{
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("failure");
    // 314,572,800 is 300 * 1024 * 1024, and the limit is inclusive.
    QTest::newRow("largest size") << record(314'572'800) << QString();
    QTest::newRow("empty file") << record(0) << QString();
    QTest::newRow("one byte over") << record(314'572'801) << kBadFile;
    QTest::newRow("negative size") << record(-1) << kBadFile;
    // This equals 1 by value but is a floating-point number, so a range check without a type check
    // would let it through.
    QTest::newRow("size with a fraction") << record(1.0) << kBadFile;
    QTest::newRow("size as text") << record("1") << kBadFile;
    // 2^64 - 1 turns into -1 when forced into a signed 64-bit number, so this row covers sizes
    // beyond qint64.
    QTest::newRow("huge unsigned size") << record(Json(18'446'744'073'709'551'615ull)) << kBadFile;
    QTest::newRow("capital hex digest") << record(1, std::string(64, 'A')) << kBadFile;
    QTest::newRow("short digest") << record(1, std::string(63, 'a')) << kBadFile;
    // In many pattern engines $ also matches just before a final line feed, so 64 good characters
    // plus a line feed need their own row.
    QTest::newRow("digest with a line feed") << record(1, std::string(64, 'a') + "\n") << kBadFile;
    QTest::newRow("executable as text") << record(1, std::string(64, 'a'), "true") << kBadFile;
    QTest::newRow("not an object") << Json::array() << kBadFile;
    // The flag has no default: a record without it is refused, not read as false.
    Json missing = record();
    missing.erase("executable");
    QTest::newRow("no executable flag") << missing << kBadFile;
    Json extra = record();
    extra["mode"] = "0755";
    QTest::newRow("other keys ignored") << extra << QString();
}

void KitManifestTest::fileRecordBoundaries()
{
    QFETCH(Json, value);
    QFETCH(QString, failure);
    Rig rig;
    const QString folder = rig.home.file(QStringLiteral("kit"));
    writePayload(folder, BrowserHostStandIn::payload(filesWith("lib/data.bin", value)));
    QCOMPARE(manifestFailure(folder), failure);
}

void KitManifestTest::relativePathRule_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << "entry.py" << true;
    QTest::newRow("nested") << "host/browser/entry.py" << true;
    // A segment that merely begins with two dots is not "..", so searching the whole key for ".."
    // would refuse too much.
    QTest::newRow("dots inside a name") << "host/..hidden/a.b" << true;
    QTest::newRow("cyrillic") << "данные/файл.txt" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("leading slash") << "/etc/passwd" << false;
    QTest::newRow("two slashes") << "host//entry.py" << false;
    QTest::newRow("trailing slash") << "host/" << false;
    QTest::newRow("dot segment") << "host/./entry.py" << false;
    // "host" goes down one level and the two ".." go up two, so this path ends beside the kit
    // folder instead of inside it.
    QTest::newRow("dot-dot segment") << "host/../../escape" << false;
    QTest::newRow("only dot-dot") << ".." << false;
    QTest::newRow("backslash") << "host\\entry.py" << false;
    QTest::newRow("colon") << "C:entry.py" << false;
    QTest::newRow("percent") << "host%2fentry.py" << false;
    QTest::newRow("line feed") << "entry.py\n" << false;
    // Joined from parts because a C string ends at its first nul, and the row would then test
    // plain "entry".
    QTest::newRow("nul") << QStringLiteral("entry") + QChar(0) + QStringLiteral(".py") << false;
}

void KitManifestTest::relativePathRule()
{
    QFETCH(QString, key);
    QFETCH(bool, accepted);
    Rig rig;
    const QString folder = rig.home.file(QStringLiteral("kit"));
    writePayload(folder, BrowserHostStandIn::payload(filesWith(key.toStdString(), record())));
    QCOMPARE(manifestFailure(folder), accepted ? QString() : kBadFile);
}

void KitManifestTest::payloadRefusals_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("failure");
    QTest::newRow("schema 2") << "schema" << Json(2) << kIncompatible;
    QTest::newRow("schema 1.0") << "schema" << Json(1.0) << kIncompatible;
    QTest::newRow("windows kit") << "platform" << Json("windows") << kIncompatible;
    QTest::newRow("other architecture") << "arch" << Json("arm64") << kIncompatible;
    QTest::newRow("runtime protocol 2") << "runtime_protocol" << Json(2) << kIncompatible;
    QTest::newRow("mail protocol as text") << "mail_protocol" << Json("1") << kIncompatible;
    QTest::newRow("files as a list") << "files" << Json::array({"marlevet"}) << kIncompatible;
    // One entry keeps the file count valid, so the refusal comes from the missing launcher name.
    Json withoutLauncher = Json::object();
    withoutLauncher["marlevet.exe"] = record();
    QTest::newRow("no launcher") << "files" << withoutLauncher << QStringLiteral("Компонент браузера неполный");
    QTest::newRow("other keys ignored") << "vendor" << Json("any") << QString();
}

void KitManifestTest::payloadRefusals()
{
    QFETCH(QString, key);
    QFETCH(Json, value);
    QFETCH(QString, failure);
    Rig rig;
    Json body = BrowserHostStandIn::payload(filesWith("a", record()));
    // Replaces one field of a sound body, or adds it if absent, so a failure has a single cause.
    // For "files" the whole list goes, including the launcher entry from filesWith.
    body[key.toStdString()] = value;
    const QString folder = rig.home.file(QStringLiteral("kit"));
    writePayload(folder, body);
    QCOMPARE(manifestFailure(folder), failure);
}

void KitManifestTest::outerRefusals_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("failure");
    const QByteArray payload = QByteArray::fromStdString(BrowserHostStandIn::payload(filesWith("a", record())).dump());
    const QByteArray encoded = quillon::toBase64(payload).toLatin1();
    const QByteArray digest = quillon::resourceHash(payload).toLatin1();
    const QString damaged = QStringLiteral("Комплект браузера повреждён");
    QTest::newRow("capital hex digest") << QByteArray("{\"payload\":\"" + encoded + "\",\"sha256\":\"" + digest.toUpper() + "\"}")
                                        << damaged;
    QTest::newRow("digest of the base64 text")
        << QByteArray("{\"payload\":\"" + encoded + "\",\"sha256\":\"" + quillon::resourceHash(encoded).toLatin1() + "\"}")
        << damaged;
    QTest::newRow("no digest") << QByteArray("{\"payload\":\"" + encoded + "\"}") << damaged;
    QTest::newRow("other keys ignored")
        << QByteArray("{\"payload\":\"" + encoded + "\",\"sha256\":\"" + digest + "\",\"signed_by\":null}") << QString();
    const QString format = QStringLiteral("Некорректный формат данных");
    QTest::newRow("not JSON") << QByteArray("payload=1") << format;
    QTest::newRow("invalid UTF-8") << QByteArray("{\"payload\":\"\xff\"}") << format;
    QTest::newRow("a list") << QByteArray("[]") << format;
    // This text has no digest either, yet the format failure is expected, so the payload's type is
    // judged before the digest.
    QTest::newRow("payload not a text") << QByteArray("{\"payload\":{}}") << format;
    // The digest given below is right for "[1]", so the row passes the digest check and fails
    // because the decoded value is a list.
    const QByteArray notObject = quillon::toBase64("[1]").toLatin1();
    QTest::newRow("payload not an object")
        << QByteArray("{\"payload\":\"" + notObject + "\",\"sha256\":\"" + quillon::resourceHash("[1]").toLatin1() + "\"}")
        << format;
}

void KitManifestTest::outerRefusals()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, failure);
    Rig rig;
    const QString folder = rig.home.file(QStringLiteral("kit"));
    QDir().mkpath(folder);
    // Written raw, since writeManifest would wrap the bytes in a sound outer object and the broken
    // ones could not be tested.
    zelvora::test::writeFile(folder + QStringLiteral("/runtime.json"), text);
    QCOMPARE(manifestFailure(folder), failure);
}

// The Q_OBJECT class is declared in a .cpp file, so its moc output must be included after it, or
// the meta-object code is missing when linking.
ZELVORA_TEST(KitManifestTest)
#include "kit_manifest_test.moc"
