/*
 * Exercises a LocalResourceStore on real temporary folders: which folders it lets a user grant,
 * where it keeps the grants, and what it lists from them. A test builds a fresh StoreRig, grants a
 * folder to get its id, then browses with that id and compares entries or failure codes. Refusals
 * arrive as quillon::UserError and are turned into text, so a test can compare an expected code
 * with an empty string for success. Nothing is shared between tests, but within one the grant must
 * come before the listing, since the id is created by it.
 */
#include "../network/link_rig.h"

#include "crypto.h"
#include "errors.h"
#include "local_resource_store.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::LocalResourceStore;

namespace {

// Turns a refusal into a comparable value: the UserError's text, or a null QString when the call
// returns normally. Qt compares null and empty strings as equal, so either spelling works as the
// expected success. Exceptions of other types pass through and fail the test.
QString failureOfCall(const std::function<void()> &call)
{
    try {
        call();
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return QString();
}

// Creates or truncates the file and fills it with the given number of bytes, so a listing's size
// field can be predicted. It must return void, because QVERIFY leaves the function with a plain
// return.
void touch(const QString &path, int bytes = 0)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
}

// Member order matters here: the paths are built from home, and store is built from profile, so
// home has to be declared first. The constructor body makes the two folders only after the store
// object exists.
struct StoreRig {
    TempHome home;
    QString profile = home.file(QStringLiteral("profile"));
    QString documents = home.file(QStringLiteral("documents"));
    LocalResourceStore store{profile, QStringLiteral("net-1"), QStringLiteral("dev-1")};
    StoreRig()
    {
        QDir().mkpath(profile);
        QDir().mkpath(documents);
    }
    // Grants the path and takes the id from the last entry, which relies on addRoot appending. Use
    // it for a path that is not granted yet; a repeated path adds no entry, so the last one could
    // belong to another folder.
    QString allow(const QString &path)
    {
        store.addRoot(path);
        return QString::fromStdString(store.settings()["roots"].back()["id"].get<std::string>());
    }
    // Sends all four keys every time, with empty strings for an unset path or cursor, so those
    // must count as the granted folder itself and the first page. Requests with keys left out are
    // covered by listValueRule.
    Json list(const QString &id, const QString &path = QString(), const QString &after = QString(), int limit = 20)
    {
        Json value = Json::object();
        value["resource"] = id.toStdString();
        value["path"] = path.toStdString();
        value["after"] = after.toStdString();
        value["limit"] = limit;
        return store.browse(QStringLiteral("file.list"), value);
    }
};

// Keeps the order of the page, so comparisons against it check sorting as well as content.
QStringList names(const Json &page)
{
    QStringList out;
    for (const Json &entry : page["entries"])
        out << QString::fromStdString(entry["name"].get<std::string>());
    return out;
}

} // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the slot of the same name without that ending. Renaming one of such a pair means
// renaming both.
class LocalResourceStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void missingSettingsAreAllOff();
    void folderPerIdentity();
    void linkedSettingsAreRefused();
    void addRootRefusals_data();
    void addRootRefusals();
    void addRootKeepsOnePathAndSixteenAtMost();
    void addRootStoresTheLinkTarget();
    void listingPages();
    void hiddenLinkedAndLongNamesStayOut();
    void relativePathRule_data();
    void relativePathRule();
    void linksOnTheWayAreRefused();
    void listValueRule_data();
    void listValueRule();
};

void LocalResourceStoreTest::missingSettingsAreAllOff()
{
    StoreRig rig;
    const Json settings = rig.store.settings();
    JSON_COMPARE(settings, Json::parse(R"({"voice_messages": false, "roots": []})"));
    // The settings read back hold only voice_messages and roots, so the other flags here are
    // absent keys, and an absent flag must read as off.
    for (const char *flag : {"voice_messages", "power_network_enabled", "power_shutdown_enabled", "wake_enabled",
                             "wake_mediator", "wake_diagnostics"})
        QVERIFY(!quillon::accessFlag(settings, flag));
    Json truthy = Json::object();
    // Only a JSON true switches a flag on; the number 1 must not be taken as consent.
    truthy["voice_messages"] = 1;
    QVERIFY(!quillon::accessFlag(truthy, "voice_messages"));
}

void LocalResourceStoreTest::folderPerIdentity()
{
    StoreRig rig;
    QCOMPARE(rig.store.root(), rig.profile + QStringLiteral("/device-resources/")
                                   + quillon::resourceHash(QByteArrayLiteral("net-1/dev-1")));
    QCOMPARE(rig.store.config(), rig.store.root() + QStringLiteral("/access.json"));
    rig.store.addRoot(rig.documents);
    // Both stores share the profile folder and differ from the rig's in one part of the identity,
    // which shows that network and device each enter the hashed folder name.
    const LocalResourceStore otherNetwork(rig.profile, QStringLiteral("net-2"), QStringLiteral("dev-1"));
    const LocalResourceStore otherDevice(rig.profile, QStringLiteral("net-1"), QStringLiteral("dev-2"));
    QVERIFY(otherNetwork.root() != rig.store.root());
    QVERIFY(otherDevice.root() != rig.store.root());
    QCOMPARE(otherNetwork.settings()["roots"].size(), std::size_t(0));
    QCOMPARE(rig.store.settings()["roots"].size(), std::size_t(1));
    // A finished save must leave no .new sibling beside the settings file.
    QVERIFY(!QFile::exists(rig.store.config() + QStringLiteral(".new")));
}

void LocalResourceStoreTest::linkedSettingsAreRefused()
{
    StoreRig rig;
    // No grant has been saved yet, so the store's folder is made by hand; the link could not be
    // created without it.
    QDir().mkpath(rig.store.root());
    const QString elsewhere = rig.home.file(QStringLiteral("planted.json"));
    // The link's target holds well-formed settings, so the refusal can only come from the file
    // being a link, not from its content.
    writeFile(elsewhere, R"({"voice_messages": true, "roots": []})");
    QVERIFY(QFile::link(elsewhere, rig.store.config()));
    QCOMPARE(failureOfCall([&] { rig.store.settings(); }), QStringLiteral("unsafe_config"));

    StoreRig damaged;
    QDir().mkpath(damaged.store.root());
    // Valid JSON but an array instead of an object. Reading must fail without replacing the file
    // by defaults, which the byte comparison below confirms.
    writeFile(damaged.store.config(), "[1, 2]");
    QVERIFY(!failureOfCall([&] { damaged.store.settings(); }).isEmpty());
    QCOMPARE(readFile(damaged.store.config()), QByteArray("[1, 2]"));
}

void LocalResourceStoreTest::addRootRefusals_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("failure");
    const QString separate = QStringLiteral("Выберите отдельную папку документов");
    const QString profile = QStringLiteral("Выберите папку документов, отдельно от профиля приложения");
    QTest::newRow("hidden folder") << "hidden" << separate;
    QTest::newRow("file-system root") << "root" << separate;
    QTest::newRow("etc") << "etc" << separate;
    QTest::newRow("the profile") << "profile" << profile;
    // Granting a parent would expose the profile through the listing, so containment is checked in
    // both directions: the folder may neither lie inside the profile nor hold it.
    QTest::newRow("a parent of the profile") << "parent" << profile;
    QTest::newRow("inside the profile") << "inside" << profile;
    QTest::newRow("a documents folder") << "documents" << QString();
}

void LocalResourceStoreTest::addRootRefusals()
{
    QFETCH(QString, which);
    QFETCH(QString, failure);
    StoreRig rig;
    QString path;
    if (which == "hidden") {
        path = rig.home.file(QStringLiteral(".hidden"));
        QDir().mkpath(path);
    } else if (which == "root") {
        path = QStringLiteral("/");
    } else if (which == "etc") {
        path = QStringLiteral("/etc");
    } else if (which == "profile") {
        path = rig.profile;
    } else if (which == "parent") {
        path = rig.home.path();
    } else if (which == "inside") {
        path = rig.profile + QStringLiteral("/projects");
        QDir().mkpath(path);
    } else {
        // Any unrecognised value lands here, so a new row with its own kind of path needs a branch
        // above, or it silently tests the plain documents folder.
        path = rig.documents;
    }
    QCOMPARE(failureOfCall([&] { rig.store.addRoot(path); }), failure);
    // A refused folder must leave no trace in the settings: one entry after success, none after a
    // failure.
    QCOMPARE(rig.store.settings()["roots"].size(), std::size_t(failure.isEmpty() ? 1 : 0));
}

void LocalResourceStoreTest::addRootKeepsOnePathAndSixteenAtMost()
{
    StoreRig rig;
    rig.store.addRoot(rig.documents);
    // The trailing slash spells the same folder differently; the paths are compared after
    // normalising, so the count stays at one.
    rig.store.addRoot(rig.documents + QStringLiteral("/"));
    QCOMPARE(rig.store.settings()["roots"].size(), std::size_t(1));
    const Json entry = rig.store.settings()["roots"][0];
    QCOMPARE(entry.size(), std::size_t(3));
    static const quillon::TextPattern id(QStringLiteral("[A-Za-z0-9_-]{24}"));
    QVERIFY(id.matches(QString::fromStdString(entry["id"].get<std::string>())));
    QCOMPARE(QString::fromStdString(entry["path"].get<std::string>()), QFileInfo(rig.documents).canonicalFilePath());
    JSON_COMPARE(entry["name"], Json("documents"));
    // Adds fifteen folders to the documents folder already granted, which reaches the limit of
    // sixteen exactly.
    for (int i = 1; i < 16; ++i) {
        const QString folder = rig.home.file(QStringLiteral("folder-%1").arg(i));
        QDir().mkpath(folder);
        rig.store.addRoot(folder);
    }
    QCOMPARE(rig.store.settings()["roots"].size(), std::size_t(16));
    // Taken at the full limit, so the comparison at the end proves the refused seventeenth folder
    // did not alter the file by a single byte.
    const QByteArray before = readFile(rig.store.config());
    const QString seventeenth = rig.home.file(QStringLiteral("folder-17"));
    QDir().mkpath(seventeenth);
    QCOMPARE(failureOfCall([&] { rig.store.addRoot(seventeenth); }), QStringLiteral("Разрешено до16 папок"));
    QCOMPARE(readFile(rig.store.config()), before);
}

void LocalResourceStoreTest::addRootStoresTheLinkTarget()
{
    StoreRig rig;
    const QString link = rig.home.file(QStringLiteral("shortcut"));
    QVERIFY(QFile::link(rig.documents, link));
    // The stored path is the resolved target, not the link, so repointing the link later does not
    // move the grant.
    rig.store.addRoot(link);
    QCOMPARE(QString::fromStdString(rig.store.settings()["roots"][0]["path"].get<std::string>()),
             QFileInfo(rig.documents).canonicalFilePath());
}

void LocalResourceStoreTest::listingPages()
{
    StoreRig rig;
    // File number i gets i bytes and a two-digit name, so name order equals number order and
    // file-03.txt must report size 3. With file-24.txt removed and sub added, 25 entries remain:
    // 20 on the first page and 5 on the second.
    for (int i = 0; i < 25; ++i)
        touch(rig.documents + QStringLiteral("/file-%1.txt").arg(i, 2, 10, QLatin1Char('0')), i);
    QDir().mkpath(rig.documents + QStringLiteral("/sub"));
    QFile::remove(rig.documents + QStringLiteral("/file-24.txt"));
    const QString id = rig.allow(rig.documents);

    const Json resources = rig.store.browse(QStringLiteral("file.resources"), Json::object());
    JSON_COMPARE(resources["roots"][0]["id"], Json(id.toStdString()));
    JSON_COMPARE(resources["roots"][0]["name"], Json("documents"));
    JSON_COMPARE(resources["read_only"], Json(true));

    const Json first = rig.list(id);
    QCOMPARE(first["entries"].size(), std::size_t(20));
    QCOMPARE(names(first).front(), QStringLiteral("file-00.txt"));
    // The cursor is the last name shown, and the next page starts strictly after it: passing
    // file-19.txt yields file-20.txt first. A null cursor marks the last page.
    JSON_COMPARE(first["next"], Json("file-19.txt"));
    JSON_COMPARE(first["entries"][3], Json::parse(R"({"name": "file-03.txt", "directory": false, "size": 3})"));
    const Json second = rig.list(id, QString(), QStringLiteral("file-19.txt"));
    QCOMPARE(names(second), QStringList({"file-20.txt", "file-21.txt", "file-22.txt", "file-23.txt", "sub"}));
    QVERIFY(second["next"].is_null());
    JSON_COMPARE(second["entries"][4]["directory"], Json(true));
    JSON_COMPARE(second["read_only"], Json(true));

    touch(rig.documents + QStringLiteral("/sub/inner.txt"), 7);
    QCOMPARE(names(rig.list(id, QStringLiteral("sub//"))), QStringList({"inner.txt"}));
    // The page is exactly full with one entry, the smallest limit allowed.
    QCOMPARE(names(rig.list(id, QStringLiteral("sub"), QString(), 1)), QStringList({"inner.txt"}));
}

void LocalResourceStoreTest::hiddenLinkedAndLongNamesStayOut()
{
    StoreRig rig;
    touch(rig.documents + QStringLiteral("/.secret"));
    // The two lengths sit on either side of the limit: a name of 180 characters is listed, one of
    // 181 is left out. Both are ASCII, so the test does not tell characters from bytes.
    touch(rig.documents + u'/' + QString(180, u'a'));
    touch(rig.documents + u'/' + QString(181, u'b'));
    const QString outside = rig.home.file(QStringLiteral("outside"));
    QDir().mkpath(outside);
    touch(outside + QStringLiteral("/passwords.txt"));
    QVERIFY(QFile::link(outside, rig.documents + QStringLiteral("/folder-link")));
    // Links to files are left out just like links to folders, even though the granted folder
    // itself contains them.
    QVERIFY(QFile::link(outside + QStringLiteral("/passwords.txt"), rig.documents + QStringLiteral("/file-link")));
    const QString id = rig.allow(rig.documents);
    QCOMPARE(names(rig.list(id)), QStringList({QString(180, u'a')}));
}

void LocalResourceStoreTest::relativePathRule_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("a folder") << QStringLiteral("sub") << true;
    QTest::newRow("doubled and trailing slashes") << QStringLiteral("sub//deeper/") << true;
    QTest::newRow("dot-dot segment") << QStringLiteral("sub/../..") << false;
    QTest::newRow("dot segment") << QStringLiteral("./sub") << false;
    QTest::newRow("hidden segment") << QStringLiteral("sub/.git") << false;
    QTest::newRow("leading slash") << QStringLiteral("/etc") << false;
    QTest::newRow("colon") << QStringLiteral("C:") << false;
    QTest::newRow("backslash") << QStringLiteral("sub\\deeper") << false;
    // The NUL is appended as a QChar so that it becomes part of the string's length instead of
    // ending a literal.
    QTest::newRow("NUL") << QStringLiteral("sub") + QChar(u'\0') << false;
    QTest::newRow("1000 characters") << QString(1000, u'x') << true;
    QTest::newRow("1001 characters") << QString(1001, u'x') << false;
}

void LocalResourceStoreTest::relativePathRule()
{
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    StoreRig rig;
    QDir().mkpath(rig.documents + QStringLiteral("/sub/deeper"));
    QDir().mkpath(rig.documents + u'/' + QString(200, u'x'));
    const QString id = rig.allow(rig.documents);
    const QString failure = failureOfCall([&] { rig.list(id, path); });
    // The path of 1000 characters passes the syntax rule but names no existing folder, so it fails
    // one step later with directory_link_denied. That code is accepted for this row alone; at 1001
    // characters the syntax rule itself refuses.
    if (accepted)
        QVERIFY2(failure.isEmpty() || (path.size() == 1000 && failure == "directory_link_denied"), qPrintable(failure));
    else
        QCOMPARE(failure, QStringLiteral("invalid_relative_path"));
}

void LocalResourceStoreTest::linksOnTheWayAreRefused()
{
    StoreRig rig;
    const QString outside = rig.home.file(QStringLiteral("outside"));
    QDir().mkpath(outside + QStringLiteral("/inner"));
    QDir().mkpath(rig.documents + QStringLiteral("/real"));
    QVERIFY(QFile::link(outside, rig.documents + QStringLiteral("/jump")));
    const QString id = rig.allow(rig.documents);
    QCOMPARE(failureOfCall([&] { rig.list(id, QStringLiteral("jump")); }), QStringLiteral("directory_link_denied"));
    // A missing folder gets the same code as a link, so the caller cannot tell the two apart.
    QCOMPARE(failureOfCall([&] { rig.list(id, QStringLiteral("missing")); }), QStringLiteral("directory_link_denied"));
    QCOMPARE(failureOfCall([&] { rig.list(id, QStringLiteral("real")); }), QString());

    // The allowed folder itself replaced by a link.
    QVERIFY(QDir(rig.documents).removeRecursively());
    QVERIFY(QFile::link(outside, rig.documents));
    // The id is still granted, but the stored path now resolves elsewhere, so the root is checked
    // again at listing time and not only when it is added.
    QCOMPARE(failureOfCall([&] { rig.list(id); }), QStringLiteral("root_changed"));
}

void LocalResourceStoreTest::listValueRule_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("failure");
    QTest::newRow("defaults") << R"({"resource": "@"})" << QString();
    QTest::newRow("other key") << R"({"resource": "@", "recursive": true})" << "unsupported_file_action";
    QTest::newRow("unknown folder") << R"({"resource": "nope"})" << "local_root_not_granted";
    QTest::newRow("limit 0") << R"({"resource": "@", "limit": 0})" << "invalid_page";
    QTest::newRow("limit 21") << R"({"resource": "@", "limit": 21})" << "invalid_page";
    // The parser keeps 5.0 as a real number, so a whole value within range is still refused unless
    // it is written as an integer.
    QTest::newRow("limit as real") << R"({"resource": "@", "limit": 5.0})" << "invalid_page";
    QTest::newRow("after as number") << R"({"resource": "@", "after": 3})" << "invalid_page";
    QTest::newRow("path as number") << R"({"resource": "@", "path": 3})" << "invalid_relative_path";
}

void LocalResourceStoreTest::listValueRule()
{
    QFETCH(QString, value);
    QFETCH(QString, failure);
    StoreRig rig;
    const QString id = rig.allow(rig.documents);
    // The id is random per grant, so rows carry @ as its placeholder. Ids use only letters,
    // digits, underscore and hyphen, so inserting one cannot break the JSON.
    Json parsed = Json::parse(value.replace(u'@', id).toStdString());
    QCOMPARE(failureOfCall([&] { rig.store.browse(QStringLiteral("file.list"), parsed); }), failure);
    // Every row, including those with a bad folder or limit, must give the same code here: an
    // unknown action is reported ahead of any fault in its value.
    QCOMPARE(failureOfCall([&] { rig.store.browse(QStringLiteral("file.read"), parsed); }),
             QStringLiteral("unsupported_file_action"));
}

// The class with Q_OBJECT is defined in a .cpp file, so the .moc include below has to stay, after
// the class definition, for its meta-object code to be built.
ZELVORA_TEST(LocalResourceStoreTest)
#include "local_resource_store_test.moc"
