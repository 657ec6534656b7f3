/*
 * Tests the atomic save, the read that refuses symbolic links and the strict JSON check. The file
 * tests lay out a temporary home with files, links, folders or a pipe, call the library with the
 * data folder as root, and then look at what is left on disk. A save writes a sibling, named as
 * the target plus a suffix, and renames it over the target, so many checks cover both names.
 * Refusals come as FileError exceptions, which a helper turns into values that can be compared
 * with the expected reason.
 */
#include "test_support.h"

#include "quillon/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using quillon::AtomicWriteOptions;
using quillon::FileError;
using zelvora::test::readFile;
using zelvora::test::TempHome;
using zelvora::test::writeFile;

// Qt Test keeps column values in QVariant, so these types must be declared before a data slot uses
// them, and outside any namespace.
Q_DECLARE_METATYPE(FileError::Reason)
Q_DECLARE_METATYPE(std::optional<FileError::Reason>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// lstat does not follow links, so a dangling link counts as existing. A check that followed it
// would report nothing there and miss a leftover link.
bool exists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The target need not exist, since symlink only stores its text; the dangling layout relies on
// this. The function returns void because QVERIFY2 leaves it with a bare return on failure.
void makeLink(const QString &target, const QString &link)
{
    QVERIFY2(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0,
             qPrintable(link));
}

// Runs the save and returns the reason it was refused for, or nothing.
std::optional<FileError::Reason> refusal(const std::function<void()> &save)
{
    // Only FileError is caught. Another exception type passes through and fails the test instead
    // of being taken for a refusal.
    try {
        save();
    } catch (const FileError &e) {
        return e.reason();
    }
    return std::nullopt;
}

} // namespace

// Slots that touch the disk build their own TempHome, so no test depends on files left by another
// and each can be run alone.
class AtomicFileTest : public QObject {
    Q_OBJECT
private slots:
    void writesAndReplaces_data();
    void writesAndReplaces();
    void refusesLinks_data();
    void refusesLinks();
    void refusesPathsOutsideRoot_data();
    void refusesPathsOutsideRoot();
    void refusesMissingFolderAndNonFile();
    void oldFileSurvivesDeathBeforeRename();
    void keepsBackupOrDamagedCopy_data();
    void keepsBackupOrDamagedCopy();
    void exclusiveSiblingRefusesExisting();
    void staleSiblingIsReplaced();
    void appliesPermissions();
    void readsWithoutLinks_data();
    void readsWithoutLinks();
    void strictJsonPredicate_data();
    void strictJsonPredicate();
};

// The suffix is an option, so the same body runs with three values to show that the sibling named
// by the option is the one cleaned up.
void AtomicFileTest::writesAndReplaces_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("tmp") << QStringLiteral(".tmp");
    QTest::newRow("new") << QStringLiteral(".new");
    QTest::newRow("part") << QStringLiteral(".part");
}

void AtomicFileTest::writesAndReplaces()
{
    QFETCH(QString, suffix);
    TempHome home;
    // The folder is made beforehand because a save refuses a missing one, as
    // refusesMissingFolderAndNonFile checks.
    QDir().mkpath(home.dataDir() + QStringLiteral("/store"));
    const QString path = home.dataDir() + QStringLiteral("/store/state.json");
    AtomicWriteOptions options;
    options.root = home.dataDir();
    options.siblingSuffix = suffix;

    quillon::writeFileAtomically(path, QByteArray("{\"v\":1}"), options);
    QCOMPARE(readFile(path), QByteArray("{\"v\":1}"));
    // The length is given because the text holds zero bytes; without it the array would end at the
    // first one and contain just "a".
    const QByteArray withZeros("a\0b\0c", 5);
    quillon::writeFileAtomically(path, withZeros, options);
    QCOMPARE(readFile(path), withZeros);
    // Saving nothing must leave an empty file, not remove it; the folder listing below proves the
    // file is still there.
    quillon::writeFileAtomically(path, QByteArray(), options);
    QCOMPARE(readFile(path), QByteArray());
    QVERIFY(!exists(path + suffix));
    // Hidden and system entries are listed too, so a leftover under an unexpected name would also
    // show up.
    QCOMPARE(QDir(home.dataDir() + QStringLiteral("/store")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System | QDir::Hidden),
             QStringList{QStringLiteral("state.json")});
}

void AtomicFileTest::refusesLinks_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("link at the file") << QStringLiteral("file");
    QTest::newRow("dangling link at the file") << QStringLiteral("dangling");
    QTest::newRow("link at the parent folder") << QStringLiteral("parent");
    QTest::newRow("link at a folder further up") << QStringLiteral("grandparent");
    QTest::newRow("link at the sibling") << QStringLiteral("sibling");
}

void AtomicFileTest::refusesLinks()
{
    QFETCH(QString, layout);
    TempHome home;
    const QString root = home.dataDir();
    // The folder lies beside the root, so a link from the root to it leads out. Its state.json
    // acts as a witness that must keep its bytes.
    const QString outside = home.file(QStringLiteral("outside"));
    QDir().mkpath(outside);
    writeFile(outside + QStringLiteral("/state.json"), "outside");
    QString path;
    if (layout == QLatin1String("file")) {
        path = root + QStringLiteral("/state.json");
        makeLink(outside + QStringLiteral("/state.json"), path);
    } else if (layout == QLatin1String("dangling")) {
        path = root + QStringLiteral("/state.json");
        // created.json does not exist. A save that followed the link would create it outside the
        // root, which the check near the end would notice.
        makeLink(outside + QStringLiteral("/created.json"), path);
    } else if (layout == QLatin1String("parent")) {
        makeLink(outside, root + QStringLiteral("/store"));
        path = root + QStringLiteral("/store/state.json");
    } else if (layout == QLatin1String("grandparent")) {
        // The file's direct parent, inner, is a real folder and the link is one level higher, so
        // looking only at the direct parent would not find it.
        QDir().mkpath(outside + QStringLiteral("/inner"));
        makeLink(outside, root + QStringLiteral("/store"));
        path = root + QStringLiteral("/store/inner/state.json");
    } else {
        // The target itself is a regular file; only the name the save wants for its sibling, with
        // the default suffix .tmp, is a link. Writing through it would overwrite the outside file.
        path = root + QStringLiteral("/state.json");
        writeFile(path, "old");
        makeLink(outside + QStringLiteral("/state.json"), path + QStringLiteral(".tmp"));
    }
    AtomicWriteOptions options;
    options.root = root;

    QCOMPARE(refusal([&] { quillon::writeFileAtomically(path, "new", options); }),
             std::optional(FileError::Reason::SymbolicLink));
    // A read has no use for the sibling, so that layout is readable while the others are refused
    // just as the save is.
    QCOMPARE(refusal([&] { quillon::readFileNoLinks(path, 1024, root); }),
             layout == QLatin1String("sibling") ? std::nullopt : std::optional(FileError::Reason::SymbolicLink));
    QCOMPARE(readFile(outside + QStringLiteral("/state.json")), QByteArray("outside"));
    QVERIFY(!exists(outside + QStringLiteral("/created.json")));
    // A save that followed the parent link would put its sibling here, even if it failed later.
    QVERIFY(!exists(outside + QStringLiteral("/state.json.tmp")));
    if (layout == QLatin1String("sibling"))
        QCOMPARE(readFile(path), QByteArray("old"));
}

// The rows are relative to the temporary home, where the root is the folder "data".
// "data/../other" begins inside it and ends outside, while "data2" starts with the same letters
// but is another folder, so comparing bare text prefixes would let it in.
void AtomicFileTest::refusesPathsOutsideRoot_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("climbs out with ..") << QStringLiteral("data/../other/state.json");
    QTest::newRow("shares only a text prefix") << QStringLiteral("data2/state.json");
    QTest::newRow("is the root itself") << QStringLiteral("data");
    QTest::newRow("is above the root") << QStringLiteral("state.json");
}

void AtomicFileTest::refusesPathsOutsideRoot()
{
    QFETCH(QString, relative);
    TempHome home;
    // Both folders exist, so the refusal cannot be put down to a missing folder.
    QDir().mkpath(home.file(QStringLiteral("other")));
    QDir().mkpath(home.file(QStringLiteral("data2")));
    const QString path = home.file(relative);
    AtomicWriteOptions options;
    options.root = home.dataDir();
    QCOMPARE(refusal([&] { quillon::writeFileAtomically(path, "x", options); }),
             std::optional(FileError::Reason::OutsideRoot));
    QCOMPARE(refusal([&] { quillon::readFileNoLinks(path, 10, home.dataDir()); }),
             std::optional(FileError::Reason::OutsideRoot));
    QVERIFY(!exists(home.file(QStringLiteral("other/state.json"))));
    QVERIFY(!exists(home.file(QStringLiteral("data2/state.json"))));

    // Inside the root through "..", the path is fine.
    quillon::writeFileAtomically(home.file(QStringLiteral("data/sub/../state.json")), "in", options);
    // Nothing here creates data/sub, so the ".." has to be resolved in the path text; the file
    // system would fail on the absent folder. The file ends up directly in the root.
    QCOMPARE(readFile(home.dataDir() + QStringLiteral("/state.json")), QByteArray("in"));
}

void AtomicFileTest::refusesMissingFolderAndNonFile()
{
    TempHome home;
    AtomicWriteOptions options;
    options.root = home.dataDir();
    QCOMPARE(refusal([&] { quillon::writeFileAtomically(home.dataDir() + QStringLiteral("/none/state.json"), "x", options); }),
             std::optional(FileError::Reason::MissingFolder));
    // mkpath creates a folder under the file's own name, so the target exists but is not a regular
    // file.
    QDir().mkpath(home.dataDir() + QStringLiteral("/state.json"));
    QCOMPARE(refusal([&] { quillon::writeFileAtomically(home.dataDir() + QStringLiteral("/state.json"), "x", options); }),
             std::optional(FileError::Reason::NotRegularFile));
    // The refusal helper keeps only the reason, so this save is repeated by hand to look at the
    // message. Just its opening is fixed here.
    try {
        quillon::writeFileAtomically(home.dataDir() + QStringLiteral("/none/state.json"), "x", options);
        QFAIL("a save into a missing folder went through");
    } catch (const FileError &e) {
        QVERIFY(e.text().startsWith(QStringLiteral("Не удалось сохранить файл: ")));
    }
}

void AtomicFileTest::oldFileSurvivesDeathBeforeRename()
{
    TempHome home;
    const QString path = home.dataDir() + QStringLiteral("/state.json");
    writeFile(path, "old content");

    // The save has to die halfway, so it runs in a child process. The child leaves through _exit
    // on every path: no destructors run there, so it cannot remove the temporary home its parent
    // still needs, and it never returns into the test runner.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        AtomicWriteOptions options;
        options.root = home.dataDir();
        // The exit codes tell the outcomes apart: 42 means the hook was reached, 1 that the save
        // threw, 2 that it returned without the hook ending the process.
        options.beforeRename = [] { ::_exit(42); };
        try {
            quillon::writeFileAtomically(path, "new content", options);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(2);
    }
    int status = 0;
    // Blocks until the child has ended, so the files no longer change when they are read below.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 42);

    QCOMPARE(readFile(path), QByteArray("old content"));
    // The interrupted save got as far as its sibling.
    QCOMPARE(readFile(path + QStringLiteral(".tmp")), QByteArray("new content"));

    // exclusiveSibling keeps its default here, so the leftover sibling is no obstacle and the next
    // save goes through and clears it away.
    AtomicWriteOptions options;
    options.root = home.dataDir();
    quillon::writeFileAtomically(path, "next content", options);
    QCOMPARE(readFile(path), QByteArray("next content"));
    QVERIFY(!exists(path + QStringLiteral(".tmp")));
}

void AtomicFileTest::keepsBackupOrDamagedCopy_data()
{
    QTest::addColumn<std::optional<QByteArray>>("old");
    QTest::addColumn<bool>("customPredicate");
    QTest::addColumn<QString>("copiedTo"); // "backup", "damaged" or ""
    QTest::newRow("strict JSON goes to backup") << std::optional<QByteArray>("{\"a\":[1,2.5,\"ж\"]}") << false
                                                << QStringLiteral("backup");
    QTest::newRow("broken JSON goes to damaged") << std::optional<QByteArray>("{\"a\":") << false
                                                 << QStringLiteral("damaged");
    // Many parsers accept a repeated key and keep one value. The strict check does not, so such a
    // file is kept as damaged.
    QTest::newRow("duplicate key is damaged") << std::optional<QByteArray>("{\"a\":1,\"a\":2}") << false
                                              << QStringLiteral("damaged");
    // An empty file is an optional holding zero bytes and does get copied. The last row holds no
    // value at all: no file is written, so there is nothing to copy.
    QTest::newRow("empty old file is damaged") << std::optional<QByteArray>("") << false << QStringLiteral("damaged");
    QTest::newRow("caller's predicate accepts") << std::optional<QByteArray>("OK not json") << true
                                                << QStringLiteral("backup");
    // "{}" is valid JSON but lacks the "OK" prefix, so the row shows that a caller's predicate
    // takes the place of the strict check instead of adding to it.
    QTest::newRow("caller's predicate refuses") << std::optional<QByteArray>("{}") << true
                                                << QStringLiteral("damaged");
    QTest::newRow("no old file, no copy") << std::optional<QByteArray>() << false << QString();
}

void AtomicFileTest::keepsBackupOrDamagedCopy()
{
    QFETCH(std::optional<QByteArray>, old);
    QFETCH(bool, customPredicate);
    QFETCH(QString, copiedTo);
    TempHome home;
    const QString path = home.dataDir() + QStringLiteral("/environment.json");
    const QString backup = home.dataDir() + QStringLiteral("/environment.backup.json");
    const QString damaged = home.dataDir() + QStringLiteral("/environment.damaged.json");
    if (old)
        writeFile(path, *old);
    AtomicWriteOptions options;
    options.root = home.dataDir();
    options.backupPath = backup;
    options.damagedPath = damaged;
    if (customPredicate)
        options.isParsable = [](const QByteArray &bytes) { return bytes.startsWith("OK"); };

    quillon::writeFileAtomically(path, "{\"new\":true}", options);
    QCOMPARE(readFile(path), QByteArray("{\"new\":true}"));
    // With the next line this allows at most one copy: the old bytes go to the backup or to the
    // damaged file, never to both.
    QCOMPARE(exists(backup), copiedTo == QLatin1String("backup"));
    QCOMPARE(exists(damaged), copiedTo == QLatin1String("damaged"));
    // Only rows with an old file name a destination, so the optional holds a value whenever it is
    // dereferenced here.
    if (!copiedTo.isEmpty())
        QCOMPARE(readFile(copiedTo == QLatin1String("backup") ? backup : damaged), *old);
    // The copies must not leave siblings of their own behind either.
    QVERIFY(!exists(backup + QStringLiteral(".tmp")));
    QVERIFY(!exists(damaged + QStringLiteral(".tmp")));
}

void AtomicFileTest::exclusiveSiblingRefusesExisting()
{
    TempHome home;
    const QString path = home.dataDir() + QStringLiteral("/upload.bin");
    writeFile(path, "old");
    writeFile(path + QStringLiteral(".part"), "someone else's");
    AtomicWriteOptions options;
    options.root = home.dataDir();
    options.siblingSuffix = QStringLiteral(".part");
    // Makes an existing sibling a reason to refuse, where the default is to replace it. Neither
    // the target nor the foreign sibling may change on refusal.
    options.exclusiveSibling = true;

    QCOMPARE(refusal([&] { quillon::writeFileAtomically(path, "new", options); }),
             std::optional(FileError::Reason::SiblingExists));
    QCOMPARE(readFile(path), QByteArray("old"));
    QCOMPARE(readFile(path + QStringLiteral(".part")), QByteArray("someone else's"));

    // With the sibling gone the same options succeed, so its presence alone caused the refusal.
    QVERIFY(QFile::remove(path + QStringLiteral(".part")));
    quillon::writeFileAtomically(path, "new", options);
    QCOMPARE(readFile(path), QByteArray("new"));
    QVERIFY(!exists(path + QStringLiteral(".part")));
}

void AtomicFileTest::staleSiblingIsReplaced()
{
    TempHome home;
    const QString path = home.dataDir() + QStringLiteral("/state.json");
    // Longer than "fresh" on purpose: writing over it without cutting it short would leave the old
    // tail after the new five bytes.
    writeFile(path + QStringLiteral(".new"), "stale and longer than the new content");
    AtomicWriteOptions options;
    options.root = home.dataDir();
    options.siblingSuffix = QStringLiteral(".new");
    quillon::writeFileAtomically(path, "fresh", options);
    QCOMPARE(readFile(path), QByteArray("fresh"));
    QVERIFY(!exists(path + QStringLiteral(".new")));
}

void AtomicFileTest::appliesPermissions()
{
    TempHome home;
    const QString path = home.dataDir() + QStringLiteral("/secret.key");
    // A stale sibling with a looser mode must not lend it to the new file.
    writeFile(path + QStringLiteral(".tmp"), "stale");
    // The mode is set outright so that it does not depend on the umask of the process running the
    // test.
    QVERIFY(::chmod(QFile::encodeName(path + QStringLiteral(".tmp")).constData(), 0644) == 0);
    AtomicWriteOptions options;
    options.root = home.dataDir();
    options.permissions = 0600;
    quillon::writeFileAtomically(path, "key", options);
    struct stat info {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &info) == 0);
    // The mask drops the file type bits and keeps the permission bits: 0100600 for a regular file
    // becomes 0600. The suffix u keeps both sides unsigned for QCOMPARE.
    QCOMPARE(info.st_mode & 0777, 0600u);
}

void AtomicFileTest::readsWithoutLinks_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<std::optional<QByteArray>>("expected");
    QTest::addColumn<std::optional<FileError::Reason>>("refused");
    // Five bytes, the same as the test body writes. The cap is inclusive: a cap of 5 returns the
    // content and a cap of 4 is refused as too large.
    const std::optional<QByteArray> content("12345");
    QTest::newRow("regular file") << QStringLiteral("file") << qint64(100) << content
                                  << std::optional<FileError::Reason>();
    QTest::newRow("exactly at the cap") << QStringLiteral("file") << qint64(5) << content
                                        << std::optional<FileError::Reason>();
    QTest::newRow("one byte over the cap") << QStringLiteral("file") << qint64(4) << std::optional<QByteArray>()
                                           << std::optional(FileError::Reason::TooLarge);
    // An absent file is an ordinary outcome, not an error, so both the expected content and the
    // expected reason are empty. The same holds for an absent folder.
    QTest::newRow("absent file") << QStringLiteral("absent") << qint64(100) << std::optional<QByteArray>()
                                 << std::optional<FileError::Reason>();
    QTest::newRow("absent folder") << QStringLiteral("absent folder") << qint64(100) << std::optional<QByteArray>()
                                   << std::optional<FileError::Reason>();
    // Opening a pipe for reading normally blocks until a writer comes, so a read that did not
    // guard against this could hang here instead of failing.
    QTest::newRow("pipe in place of the file") << QStringLiteral("fifo") << qint64(100)
                                               << std::optional<QByteArray>()
                                               << std::optional(FileError::Reason::NotRegularFile);
    QTest::newRow("folder in place of the file") << QStringLiteral("folder") << qint64(100)
                                                 << std::optional<QByteArray>()
                                                 << std::optional(FileError::Reason::NotRegularFile);
}

void AtomicFileTest::readsWithoutLinks()
{
    QFETCH(QString, layout);
    QFETCH(qint64, cap);
    QFETCH(std::optional<QByteArray>, expected);
    QFETCH(std::optional<FileError::Reason>, refused);
    TempHome home;
    QString path = home.dataDir() + QStringLiteral("/state.json");
    // The "absent" layout matches none of the branches, so nothing is created at the path.
    if (layout == QLatin1String("file"))
        writeFile(path, "12345");
    else if (layout == QLatin1String("absent folder"))
        path = home.dataDir() + QStringLiteral("/none/state.json");
    else if (layout == QLatin1String("fifo"))
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    else if (layout == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));

    // Stays empty if the read throws. The two comparisons together tell content, absence and
    // refusal apart.
    std::optional<QByteArray> got;
    QCOMPARE(refusal([&] { got = quillon::readFileNoLinks(path, cap, home.dataDir()); }), refused);
    QCOMPARE(got, expected);
}

void AtomicFileTest::strictJsonPredicate_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("strict");
    QTest::newRow("object") << QByteArray("{\"a\":{\"b\":[1,2]},\"c\":\"ё\"}") << true;
    QTest::newRow("blanks around") << QByteArray(" \n[1]\n") << true;
    // Keys have to be unique within one object only, so repeating one in a neighbouring object is
    // fine.
    QTest::newRow("same key in sibling objects") << QByteArray("[{\"a\":1},{\"a\":2}]") << true;
    // The repeated key carries the same value both times and is still refused, and the check
    // reaches nested objects.
    QTest::newRow("nested duplicate key") << QByteArray("{\"x\":{\"a\":1,\"a\":1}}") << false;
    QTest::newRow("trailing text") << QByteArray("{} x") << false;
    QTest::newRow("two values") << QByteArray("{}{}") << false;
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{}") << false;
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte, which would lie between
    // 0x80 and 0xBF.
    QTest::newRow("invalid UTF-8") << QByteArray("[\"\xC3\x28\"]") << false;
    // Agrees with the backup test, where an empty old file is treated as damaged.
    QTest::newRow("empty") << QByteArray() << false;
}

void AtomicFileTest::strictJsonPredicate()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, strict);
    QCOMPARE(quillon::isStrictJsonText(text), strict);
}

ZELVORA_TEST(AtomicFileTest)
#include "atomic_file_test.moc"
