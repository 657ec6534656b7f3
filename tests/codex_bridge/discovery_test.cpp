/*
 * Checks the search for an engine program against throwaway folder trees built on disk for each
 * test. The fixture writers lay out a valid package or a managed folder, the tests then damage one
 * thing or set one variable, and awaitTask runs the coroutine under test to its result. Together
 * the cases fix the order of sources: the program named by the environment, the bundled package,
 * the managed folder, then the PATH folders and the home folder. They also separate two outcomes:
 * an absent source gives an empty result and the search goes on, while a damaged package or pin
 * throws.
 */
#include "codex_bridge.h"
#include "codex_discovery.h"
#include "crypto.h"
#include "engine_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace zelvora::test;
using quillon::Json;

namespace {

// Tells the user that the bundled package is damaged or incompatible and that the desktop client
// should be reinstalled. The tests compare the whole text, so a change of wording must be made
// here as well.
const QString kPackageMessage =
    QStringLiteral("Комплект Codex в установке повреждён или несовместим. Переустановите настольный клиент.");
// The counterpart for the managed folder: the local engine is damaged or incompatible, and its
// pinned installation should be restored.
const QString kManagedMessage =
    QStringLiteral("Локальный движок Codex повреждён или несовместим. Восстановите закреплённую установку движка.");

// The engine has to be a real native binary, because the search passes over scripts. Bytes are
// returned instead of a path so that they can be copied to many places and hashed.
QByteArray nativeProgram() { return readFile(peerPath(QStringLiteral("fake_engine"))); }

// Creates missing parent folders first, so callers can name nested paths such as
// resources/notes.txt directly.
void writeExecutable(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFile(path, bytes);
    // Comes after the write because permissions can only be set on a file that exists. The set
    // replaces the old permissions: the owner may read, write and run, nobody else gets access.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A package that passes every check: the three programs and one nested file.
Json writePackage(const QString &folder)
{
    // Only codex holds native code. The other two programs are plain text of 12 and 14 bytes,
    // which is enough because they are checked by size and digest, not by format. The order here
    // is also the order in which the manifest gets its entries, and two of the defect cases depend
    // on it.
    const std::pair<QString, QByteArray> files[] = {{"codex", nativeProgram()},
                                                    {"codex-code-mode-host", "host program"},
                                                    {"rg", "search program"},
                                                    {"resources/notes.txt", "notes"}};
    Json manifest = {{"schema", 1}, {"kind", "pellicor-codex-runtime"}, {"platform", "linux"},
                     {"architecture", "x64"}, {"entrypoint", "codex"}, {"version", "0.169.0"}, {"files", Json::object()}};
    for (const auto &[name, bytes] : files) {
        // This also makes notes.txt executable although its entry says false. The package still
        // has to pass, so an extra execute permission is no defect.
        writeExecutable(folder + QLatin1Char('/') + name, bytes);
        // Digest and size come from the bytes in memory, so they describe what was meant to be
        // written. Tests that later overwrite a file leave this entry stale on purpose.
        manifest["files"][name.toStdString()] = {{"sha256", quillon::resourceHash(bytes).toStdString()},
                                                 {"size", bytes.size()},
                                                 {"executable", name != QLatin1String("resources/notes.txt")}};
    }
    writeFile(folder + QStringLiteral("/package.json"), QByteArray::fromStdString(manifest.dump()));
    // Returned so that a test can edit single fields and store the result with saveManifest.
    return manifest;
}

// Replaces package.json with the edited manifest. Digests and sizes are not recomputed, so entries
// stay exactly as the test left them.
void saveManifest(const QString &folder, const Json &manifest)
{
    writeFile(folder + QStringLiteral("/package.json"), QByteArray::fromStdString(manifest.dump()));
}

// Rethrows the stored exception to get its type back. A failure of another kind gets the prefix
// "other: ", so it cannot match an expected detail and its text shows up in the test log. The
// pointer must not be null, since rethrowing a null pointer is undefined.
QString detailOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const quillon::FormatError &e) {
        return e.detail();
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
}

// Hands the exception out as a value so that the caller can first check that there was one. A null
// result means the package was accepted.
std::exception_ptr verifyFailure(const QString &folder)
{
    try {
        awaitTask(quillon::verifyCodexPackage(folder));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Writes a managed folder with a pin of the given program; returns its digest.
QString writeManaged(const QString &folder, const QByteArray &program)
{
    // The digest does double duty: it names the subfolder that holds the program and is the value
    // the pin records. The executable path in the pin is relative to the managed folder and always
    // uses a forward slash.
    const QString sha = quillon::resourceHash(program);
    writeExecutable(folder + QLatin1Char('/') + sha + QStringLiteral("/codex"), program);
    const Json pin = {{"schema", 1}, {"platform", "linux"}, {"sha256", sha.toStdString()},
                      {"version", "0.169.0"}, {"executable", QString(sha + QStringLiteral("/codex")).toStdString()}};
    writeFile(folder + QStringLiteral("/active.json"), QByteArray::fromStdString(pin.dump()));
    return sha;
}

// Gives an existing but empty install folder, so there is no bundled package until a test writes
// one. HOME points into the temporary tree, and tests add the further variables they need.
quillon::CodexSearchInputs inputsIn(const TempHome &home)
{
    quillon::CodexSearchInputs inputs;
    inputs.installFolder = home.file(QStringLiteral("install"));
    QDir().mkpath(inputs.installFolder);
    inputs.environment.insert(QStringLiteral("HOME"), home.path());
    return inputs;
}

std::optional<QString> search(const quillon::CodexSearchInputs &inputs) { return awaitTask(quillon::findCodex(inputs)); }

// Returns the message of the failure the user would see. An empty search result also ends in "no
// failure", so a test that expects a message fails both when an engine is found and when none is.
QString searchFailure(const quillon::CodexSearchInputs &inputs)
{
    try {
        search(inputs);
    } catch (const quillon::RpcFailure &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it
// supplies rows to the slot of the same name, which runs once per row. A new test must be declared
// here or it is never run.
class DiscoveryTest : public QObject {
    Q_OBJECT
private slots:
    void validPackageGivesItsProgram();
    void packageDefects_data();
    void packageDefects();
    void safeNames_data();
    void safeNames();
    void explicitProgramWinsWhenNative();
    void damagedPackageStopsTheSearch_data();
    void damagedPackageStopsTheSearch();
    void managedEngine_data();
    void managedEngine();
    void managedFolderFromDataDir();
    void publicCandidates();
    void npmWrapperOnPathIsPassedOver();
    void nothingFoundIsNone();
};

void DiscoveryTest::validPackageGivesItsProgram()
{
    TempHome home;
    const QString install = home.file(QStringLiteral("install"));
    const QString package = quillon::bundledRuntimeDirectory(install);
    QCOMPARE(package, install + QStringLiteral("/data/codex-runtime"));
    // Nothing has been written yet, so a missing package folder must give an empty result and not
    // an exception.
    QVERIFY(!awaitTask(quillon::findBundledCodex(install)));
    writePackage(package);
    QDir().mkpath(package + QStringLiteral("/empty/inner")); // empty folders are allowed
    QCOMPARE(awaitTask(quillon::findBundledCodex(install)), std::optional<QString>(package + QStringLiteral("/codex")));
    QCOMPARE(quillon::runtimeRequirements(), (QSet<QString>{"codex", "codex-code-mode-host", "rg"}));
    // Together with the fixed "x64" in writePackage this ties the package tests to an x64 machine;
    // elsewhere the valid package would not match.
    QCOMPARE(quillon::nativeArchitecture(), QStringLiteral("x64"));
}

// The first column selects the branch in packageDefects, the second is the exact detail expected.
// A misspelt defect matches no branch, leaves the package whole and so fails the test instead of
// passing unnoticed.
void DiscoveryTest::packageDefects_data()
{
    QTest::addColumn<QString>("defect");
    QTest::addColumn<QString>("detail");
    QTest::newRow("extra file") << "extra" << "Runtime inventory differs from manifest";
    QTest::newRow("missing file") << "missing" << "Runtime inventory differs from manifest";
    QTest::newRow("digest differs, size same") << "digest" << "Runtime file damaged";
    QTest::newRow("size differs") << "size" << "Runtime file damaged";
    QTest::newRow("other platform") << "platform" << "Incomplete or incompatible runtime";
    QTest::newRow("schema as float") << "schema" << "Incomplete or incompatible runtime";
    QTest::newRow("requirement missing") << "requirement" << "Incomplete or incompatible runtime";
    QTest::newRow("reserved name") << "reserved" << "Unsafe runtime filename";
    QTest::newRow("manifest lists itself") << "self" << "Unsafe runtime filename";
    QTest::newRow("link inside") << "link" << "Unsafe runtime entity";
    QTest::newRow("size as text") << "pin" << "Invalid runtime file pin";
    // Files are hashed together: the first defect in the manifest's order still decides.
    QTest::newRow("digest differs before a bad pin") << "digest-then-pin" << "Runtime file damaged";
    QTest::newRow("bad pin before a digest that differs") << "pin-then-digest" << "Invalid runtime file pin";
    QTest::newRow("manifest is a link") << "manifest-link" << "Runtime manifest missing or unsafe";
    QTest::newRow("folder reached through a link") << "root-link" << "Runtime root is not canonical";
}

void DiscoveryTest::packageDefects()
{
    QFETCH(QString, defect);
    QFETCH(QString, detail);
    TempHome home;
    QString folder = home.file(QStringLiteral("package"));
    Json manifest = writePackage(folder);
    if (defect == QLatin1String("extra")) {
        writeFile(folder + QStringLiteral("/stray.dll"), "x");
    } else if (defect == QLatin1String("missing")) {
        QFile::remove(folder + QStringLiteral("/resources/notes.txt"));
    } else if (defect == QLatin1String("digest")) {
        // Same 14 bytes in length as "search program", only the last letter differs, so the size
        // check cannot catch it and the digest must.
        writeFile(folder + QStringLiteral("/rg"), "search progran");
    } else if (defect == QLatin1String("size")) {
        // One byte longer, 15 against the recorded 14.
        writeFile(folder + QStringLiteral("/rg"), "search program!");
    } else if (defect == QLatin1String("platform")) {
        manifest["platform"] = "windows";
        saveManifest(folder, manifest);
    } else if (defect == QLatin1String("schema")) {
        // Equal to 1 in value but saved as 1.0, so the check has to look at the number's type and
        // not just compare.
        manifest["schema"] = 1.0;
        saveManifest(folder, manifest);
    } else if (defect == QLatin1String("requirement")) {
        manifest["files"].erase("rg");
        // The file goes together with its entry, so folder and manifest still agree and only the
        // missing required program can be the cause.
        QFile::remove(folder + QStringLiteral("/rg"));
        saveManifest(folder, manifest);
    } else if (defect == QLatin1String("reserved")) {
        // No such file is created, yet the expected detail is about the name. The name check
        // therefore has to come before folder and manifest are compared.
        manifest["files"]["CON.txt"] = {{"sha256", std::string(64, '0')}, {"size", 0}, {"executable", false}};
        saveManifest(folder, manifest);
    } else if (defect == QLatin1String("self")) {
        manifest["files"]["package.json"] = {{"sha256", std::string(64, '0')}, {"size", 0}, {"executable", false}};
        saveManifest(folder, manifest);
    } else if (defect == QLatin1String("link")) {
        // The link is also absent from the manifest, but it must be reported as a link and not as
        // a difference in the inventory.
        QFile::link(folder + QStringLiteral("/rg"), folder + QStringLiteral("/rg-link"));
    } else if (defect == QLatin1String("pin")) {
        // The right number in the wrong type: 14 is the true size, but as text it is refused.
        manifest["files"]["rg"]["size"] = "14";
        saveManifest(folder, manifest);
    } else if (defect == QLatin1String("digest-then-pin")) {
        // rg comes before resources/notes.txt in the manifest, so its damage is reported although
        // the later entry has a bad pin. This needs the insertion order to be kept: sorted by
        // name, "resources" would come before "rg" and the other detail would win.
        writeFile(folder + QStringLiteral("/rg"), "search progran");
        manifest["files"]["resources/notes.txt"]["executable"] = "no";
        saveManifest(folder, manifest);
    } else if (defect == QLatin1String("pin-then-digest")) {
        // The reverse case: codex-code-mode-host is listed before rg, so its malformed digest
        // decides even though rg is damaged too.
        manifest["files"]["codex-code-mode-host"]["sha256"] = "not a digest";
        saveManifest(folder, manifest);
        writeFile(folder + QStringLiteral("/rg"), "search progran");
    } else if (defect == QLatin1String("manifest-link")) {
        // The manifest keeps its content and only moves out of the folder, so the link standing in
        // its place is the sole defect.
        QFile::rename(folder + QStringLiteral("/package.json"), home.file(QStringLiteral("manifest.json")));
        QFile::link(home.file(QStringLiteral("manifest.json")), folder + QStringLiteral("/package.json"));
    } else if (defect == QLatin1String("root-link")) {
        QFile::link(folder, home.file(QStringLiteral("package-link")));
        // The package itself stays intact; only the path handed to the check changes.
        folder = home.file(QStringLiteral("package-link"));
    }
    const std::exception_ptr failure = verifyFailure(folder);
    QVERIFY(failure);
    QCOMPARE(detailOf(failure), detail);
}

// Windows reserves device names whatever their case and even with an extension, so CON.txt and
// com1 are refused. The numbered ones run from 1 to 9, which leaves com0 free, and AUX takes no
// number, which leaves aux1.txt free. The remaining refusals concern dots at either end, blanks
// and empty names.
void DiscoveryTest::safeNames_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<bool>("safe");
    QTest::newRow("CON.txt") << "CON.txt" << false;
    QTest::newRow("com1") << "com1" << false;
    QTest::newRow("lpt9.log") << "lpt9.log" << false;
    QTest::newRow("trailing dot") << "name." << false;
    QTest::newRow("leading dot") << ".hidden" << false;
    QTest::newRow("two dots") << ".." << false;
    QTest::newRow("blank") << "a b" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("aux1.txt") << "aux1.txt" << true;
    QTest::newRow("file.tar.gz") << "file.tar.gz" << true;
    QTest::newRow("com0") << "com0" << true;
    QTest::newRow("codex-code-mode-host") << "codex-code-mode-host" << true;
}

void DiscoveryTest::safeNames()
{
    QFETCH(QString, part);
    QFETCH(bool, safe);
    QCOMPARE(quillon::safeRuntimeName(part), safe);
}

void DiscoveryTest::explicitProgramWinsWhenNative()
{
    TempHome home;
    auto inputs = inputsIn(home);
    // A valid package is in place from the start, so the first comparison shows that the named
    // program goes before it and the later ones show where the search falls back to.
    writePackage(quillon::bundledRuntimeDirectory(inputs.installFolder));
    const QString program = home.file(QStringLiteral("chosen/codex"));
    writeExecutable(program, nativeProgram());
    inputs.environment.insert(QStringLiteral("BRENNIK_CODEX_BIN"), program);
    QCOMPARE(search(inputs), std::optional<QString>(program));

    const QString script = home.file(QStringLiteral("chosen/codex.sh"));
    writeExecutable(script, "#!/bin/sh\nexec true\n");
    // A script, a folder and a path that does not exist. None of them is an error: an unusable
    // value is passed over and the bundled package is found.
    for (const QString &unusable : {script, home.file(QStringLiteral("chosen")), home.file(QStringLiteral("missing"))}) {
        inputs.environment.insert(QStringLiteral("BRENNIK_CODEX_BIN"), unusable);
        QCOMPARE(search(inputs),
                 std::optional<QString>(quillon::bundledRuntimeDirectory(inputs.installFolder) + QStringLiteral("/codex")));
    }
}

void DiscoveryTest::damagedPackageStopsTheSearch_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("digest differs, size same") << "digest";
    QTest::newRow("package folder is a link") << "link";
    QTest::newRow("manifest unparsable") << "unparsable";
}

void DiscoveryTest::damagedPackageStopsTheSearch()
{
    QFETCH(QString, damage);
    TempHome home;
    auto inputs = inputsIn(home);
    const QString package = quillon::bundledRuntimeDirectory(inputs.installFolder);
    if (damage == QLatin1String("link")) {
        writePackage(home.file(QStringLiteral("elsewhere")));
        // The link is to be created as data/codex-runtime, so its parent folder has to exist
        // first.
        QDir().mkpath(inputs.installFolder + QStringLiteral("/data"));
        QFile::link(home.file(QStringLiteral("elsewhere")), package);
    } else {
        writePackage(package);
        if (damage == QLatin1String("digest"))
            writeFile(package + QStringLiteral("/rg"), "search progran");
        else
            writeFile(package + QStringLiteral("/package.json"), "{not json");
    }
    // Both later sources hold a usable engine; neither may be tried.
    const QString managed = home.file(QStringLiteral("managed"));
    writeManaged(managed, nativeProgram());
    inputs.environment.insert(QStringLiteral("BRENNIK_CODEX_RUNTIME_DIR"), managed);
    writeExecutable(home.file(QStringLiteral("bin/codex")), nativeProgram());
    inputs.environment.insert(QStringLiteral("PATH"), home.file(QStringLiteral("bin")));
    // The three kinds of damage end in the same message. "no failure" here would mean that the
    // search had moved on to the managed folder or PATH.
    QCOMPARE(searchFailure(inputs), kPackageMessage);
}

void DiscoveryTest::managedEngine_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("ok");
    QTest::newRow("valid pin") << "" << true;
    QTest::newRow("backslash in executable") << "backslash" << false;
    QTest::newRow("empty version") << "version" << false;
    QTest::newRow("other platform") << "platform" << false;
    QTest::newRow("program changed") << "program" << false;
    QTest::newRow("pin is a link") << "pin-link" << false;
}

void DiscoveryTest::managedEngine()
{
    QFETCH(QString, change);
    QFETCH(bool, ok);
    TempHome home;
    const QString folder = home.file(QStringLiteral("managed"));
    const QString sha = writeManaged(folder, nativeProgram());
    const QString pinPath = folder + QStringLiteral("/active.json");
    Json pin = Json::parse(readFile(pinPath).toStdString());
    if (change == QLatin1String("backslash"))
        pin["executable"] = QString(sha + QStringLiteral("\\codex")).toStdString();
    else if (change == QLatin1String("version"))
        pin["version"] = "";
    else if (change == QLatin1String("platform"))
        pin["platform"] = "win32";
    // Written back for every row, so the valid row also goes through the parse and dump and
    // differs from the others only in the missing change.
    writeFile(pinPath, QByteArray::fromStdString(pin.dump()));
    if (change == QLatin1String("program"))
        writeExecutable(folder + QLatin1Char('/') + sha + QStringLiteral("/codex"), nativeProgram() + "x");
    if (change == QLatin1String("pin-link")) {
        // The pin's content stays valid; being reached through a link is what makes it
        // unacceptable.
        QFile::rename(pinPath, home.file(QStringLiteral("pin.json")));
        QFile::link(home.file(QStringLiteral("pin.json")), pinPath);
    }
    if (ok) {
        QCOMPARE(awaitTask(quillon::findManagedCodex(folder)),
                 std::optional<QString>(folder + QLatin1Char('/') + sha + QStringLiteral("/codex")));
        return;
    }
    // Stays empty if no exception comes, so a defect that is accepted, or treated as "no engine
    // here", fails the comparison below.
    QString message;
    try {
        awaitTask(quillon::findManagedCodex(folder));
    } catch (const quillon::RpcFailure &e) {
        message = e.message();
    }
    QCOMPARE(message, kManagedMessage);
}

void DiscoveryTest::managedFolderFromDataDir()
{
    TempHome home;
    auto inputs = inputsIn(home);
    const QString data = home.file(QStringLiteral("brennik-data"));
    // The data folder variable names a parent, and the managed folder is expected at runtime/codex
    // below it.
    const QString sha = writeManaged(data + QStringLiteral("/runtime/codex"), nativeProgram());
    writeExecutable(home.file(QStringLiteral("bin/codex")), nativeProgram());
    inputs.environment.insert(QStringLiteral("PATH"), home.file(QStringLiteral("bin")));
    // Without either variable the managed folder is not looked at.
    QCOMPARE(search(inputs), std::optional<QString>(home.file(QStringLiteral("bin/codex"))));
    inputs.environment.insert(QStringLiteral("BRENNIK_DATA_DIR"), data);
    // The engine in PATH is still there, so this also shows that a managed engine goes before it.
    QCOMPARE(search(inputs), std::optional<QString>(data + QStringLiteral("/runtime/codex/") + sha + QStringLiteral("/codex")));
    // A folder without active.json counts as no managed engine, unlike a pin that is present but
    // wrong.
    QVERIFY(!awaitTask(quillon::findManagedCodex(home.file(QStringLiteral("no-pin")))));
}

void DiscoveryTest::publicCandidates()
{
    // Quotes around an entry are removed, and both the quoted empty entry and the gap between the
    // two colons are dropped. Two folders remain with seven candidates each, and the home folder
    // adds one: 2 * 7 + 1 = 15. Index 7 is therefore the first candidate of /usr/bin.
    const QStringList x64 = quillon::publicCodexCandidates(QStringLiteral("\"/opt/node/bin\":\"\"::/usr/bin"),
                                                           QStringLiteral("/home/u"), false);
    const QString triple = QStringLiteral("vendor/x86_64-unknown-linux-musl/bin/codex");
    // Per folder the plain codex comes first, then the npm layouts under ../lib/node_modules, then
    // those under node_modules in the folder itself. The ".." stays in the text, since candidates
    // are compared as written.
    const QStringList expected = {
        "/opt/node/bin/codex",
        "/opt/node/bin/../lib/node_modules/@openai/codex-linux-x64/" + triple,
        "/opt/node/bin/../lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/" + triple,
        "/opt/node/bin/../lib/node_modules/@openai/codex/" + triple,
        "/opt/node/bin/node_modules/@openai/codex-linux-x64/" + triple,
        "/opt/node/bin/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/" + triple,
        "/opt/node/bin/node_modules/@openai/codex/" + triple,
    };
    QCOMPARE(x64.mid(0, 7), expected);
    QCOMPARE(x64.size(), 15);
    QCOMPARE(x64.at(7), QStringLiteral("/usr/bin/codex"));
    QCOMPARE(x64.last(), QStringLiteral("/home/u/.local/bin/codex"));

    // An empty home folder adds no candidate, so one PATH entry gives exactly seven. The last
    // argument switches the package name and the triple to arm64.
    const QStringList arm = quillon::publicCodexCandidates(QStringLiteral("/n"), QString(), true);
    QCOMPARE(arm.size(), 7);
    QCOMPARE(arm.at(1), QStringLiteral("/n/../lib/node_modules/@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/codex"));
}

void DiscoveryTest::npmWrapperOnPathIsPassedOver()
{
    // The layout of a global npm install: <prefix>/bin/codex is a link to the
    // package's codex.js, the native program lies in the platform package.
    TempHome home;
    auto inputs = inputsIn(home);
    const QString prefix = home.file(QStringLiteral("prefix"));
    writeExecutable(prefix + QStringLiteral("/lib/node_modules/@openai/codex/bin/codex.js"), "#!/usr/bin/env node\n");
    // The folder is needed for more than the link: the native path below runs through bin/..,
    // which can only be resolved if bin exists.
    QDir().mkpath(prefix + QStringLiteral("/bin"));
    QFile::link(prefix + QStringLiteral("/lib/node_modules/@openai/codex/bin/codex.js"), prefix + QStringLiteral("/bin/codex"));
    const QString native =
        prefix + QStringLiteral("/bin/../lib/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex");
    writeExecutable(native, nativeProgram());
    // The first entry does not exist and must be skipped without an error. In the second,
    // bin/codex leads to a script, so the search goes on to the next candidate of the same folder.
    inputs.environment.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent:") + prefix + QStringLiteral("/bin"));
    QCOMPARE(search(inputs), std::optional<QString>(native));
}

void DiscoveryTest::nothingFoundIsNone()
{
    TempHome home;
    auto inputs = inputsIn(home);
    // This folder is never created, so PATH offers nothing and the result is empty, not a failure.
    inputs.environment.insert(QStringLiteral("PATH"), home.file(QStringLiteral("empty")));
    QVERIFY(!search(inputs));
    writeExecutable(home.file(QStringLiteral(".local/bin/codex")), nativeProgram());
    // With the same inputs, the program under the home folder is now found as the last resort.
    QCOMPARE(search(inputs), std::optional<QString>(home.file(QStringLiteral(".local/bin/codex"))));
}

// The Q_OBJECT class is defined in this source file, so the moc output has to be included here,
// after the class.
ZELVORA_TEST(DiscoveryTest)
#include "discovery_test.moc"
