/*
 * Checks that the README's table of outside components agrees with the program, and that
 * scripts/check-installation reports correctly on installations laid out in temporary folders. One
 * side of the comparison comes from readmeTable(), which parses the Markdown; the other comes from
 * lookups(), which calls the program's own path functions or probes its readers with damaged
 * files. Setting names are matched separately, against the text of the sources and build files.
 * Paths on both sides are relative to the program folder or start with <data>, so they compare as
 * plain strings.
 */
#include "test_support.h"
#include "../desktop_host/channel_test_support.h"

#include "browser_tools.h"
#include "codex_discovery.h"
#include "desktop_host/owner_runtime_channel.h"
#include "desktop_updates.h"
#include "document_tools.h"
#include "marlevet.h"
#include "messaging_client.h"
#include "native_asr.h"
#include "owner_transport.h"
#include "platform/folders.h"
#include "service_connections/catalog.h"
#include "service_connections/configuration.h"
#include "service_connections/tool_binding.h"
#include "update_handoff.h"
#include "await_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QDirIterator>
#include <QRegularExpression>

#include <functional>

using namespace quillon;

namespace {

// Must equal the README line in full, since the search compares whole lines. A reworded heading
// gives an empty table, which everyComponentHasOneRow and settingsAreRead both fail on.
const QString kHeading = QStringLiteral("## What an installation holds and what it needs from outside");

// One parsed row. The paths come from the second cell; the third cell is divided at "build:" into
// environment variables before it and build settings after it. The fourth cell must exist but is
// not kept.
struct TableRow {
    QString component;
    QStringList paths;
    QStringList environment;
    QStringList build;
};

// Returns the texts between backticks that match the shape, in the order they stand in the cell.
// Prose around them is ignored, so a cell can explain a path without affecting the comparison.
QStringList backticked(const QString &cell, const QRegularExpression &shape)
{
    QStringList found;
    static const QRegularExpression ticks(QStringLiteral("`([^`]*)`"));
    for (auto match = ticks.globalMatch(cell); match.hasNext();) {
        const QString text = match.next().captured(1);
        if (shape.match(text).hasMatch())
            found << text;
    }
    return found;
}

// The README's table, row by row, as scripts/check-installation reads it.
std::vector<TableRow> readmeTable()
{
    const QStringList lines = QString::fromUtf8(zelvora::test::readFile(zelvora::test::sourcePath(QStringLiteral("README.md"))))
                                  .split(QLatin1Char('\n'));
    std::vector<TableRow> rows;
    const qsizetype start = lines.indexOf(kHeading);
    if (start < 0)
        return rows;
    // One character is enough, so any non-empty backticked text in the paths cell counts as a
    // path.
    static const QRegularExpression anything(QStringLiteral("."));
    // Anchored at both ends: a capital, then at least one capital, digit or underscore.
    // ZELVORA_ENGINE_DIR passes, while a file name or NAME=value does not.
    static const QRegularExpression setting(QStringLiteral("\\A[A-Z][A-Z0-9_]+\\z"));
    // The next second-level heading ends the section. A "### " heading does not, because its third
    // character is not a space.
    for (qsizetype i = start + 1; i < lines.size() && !lines[i].startsWith(QStringLiteral("## ")); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.startsWith(QLatin1Char('|')) || line.startsWith(QStringLiteral("|---")))
            continue;
        // Dropping the outer pipes first leaves exactly four pieces for "| a | b | c | d |"; with
        // them the split would give six. A pipe inside a cell raises the count, and the row is
        // then skipped.
        QStringList cells = line.mid(1, line.size() - 2).split(QLatin1Char('|'));
        if (cells.size() != 4 || cells[0].trimmed() == QLatin1String("Component"))
            continue;
        TableRow row;
        row.component = cells[0].trimmed().remove(QLatin1Char('`'));
        row.paths = backticked(cells[1], anything);
        // For "`AB_C`, build: `DE_F`" the environment gets AB_C and the build list DE_F. Without
        // "build:" the whole cell is environment.
        const qsizetype build = cells[2].indexOf(QStringLiteral("build:"));
        row.environment = backticked(build < 0 ? cells[2] : cells[2].left(build), setting);
        row.build = build < 0 ? QStringList() : backticked(cells[2].mid(build), setting);
        rows.push_back(row);
    }
    return rows;
}

// Turns a path under the program folder into the relative form the README uses.
QString installed(const QString &path) { return QDir(platform::programFolder()).relativeFilePath(path); }

// "<data>/<relative>" when the reader refuses a damaged file put there and
// reports nothing without it: the place it really reads.
QString readInData(const QString &relative, const std::function<void(const QString &)> &read)
{
    // A fresh home for each probe, so no file left by another reader can influence the result.
    zelvora::test::TempHome home;
    const QString data = home.dataDir();
    QDir().mkpath(data + QStringLiteral("/studio"));
    // The first call, with no file in place, must not throw. Otherwise a later exception would
    // prove nothing about the file, since the reader might fail for another reason.
    bool quietWithout = true;
    try {
        read(data);
    } catch (...) {
        quietWithout = false;
    }
    const QString file = data + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(file).absolutePath());
    // Not valid JSON, so a reader that opens this file has to refuse it. A reader that looks
    // elsewhere stays quiet, and refused remains false.
    zelvora::test::writeFile(file, "{ damaged");
    bool refused = false;
    try {
        read(data);
    } catch (...) {
        refused = true;
    }
    // Failure is returned as text, not raised: "not read: ..." can't equal the README's entry, so
    // the comparison fails with the path in its message.
    return quietWithout && refused ? QStringLiteral("<data>/") + relative : QStringLiteral("not read: ") + relative;
}

// Asks the channel's "paths" method, the same way a caller of the channel would, and takes the
// artifact entry. A failed call, a missing entry or one that is not text gives an empty string,
// which then differs from the README's path.
QString ownerRuntimeProgram()
{
    const desktop_host::OwnerRuntimeChannel channel(platform::programFolder(), QStringLiteral("/home/u/.local/share"));
    const desktop_host::ChannelResult result = host_test::callChannel(
        [&](const desktop_host::MethodCall &call, const desktop_host::Reply &reply) { channel.handle(call, reply); },
        QStringLiteral("paths"));
    const desktop_host::ChannelValue *artifact =
        result.isSuccess() ? result.value().find(QStringLiteral("artifact")) : nullptr;
    return artifact && artifact->isText() ? installed(artifact->text()) : QString();
}

// Finds both places the browser host kit may lie in by creating one candidate folder at a time and
// asking kitFolder() which it picks. The result keeps the order of the loop, and the README must
// list the two in that order.
QStringList marlevetKits()
{
    zelvora::test::TempHome home;
    const QString prefix = home.file(QStringLiteral("installation"));
    // A static setting shared by the whole process, so it is cleared again before returning;
    // otherwise later lookups would point into a deleted temporary folder.
    Marlevet::installFolder = prefix;
    QStringList kits;
    for (const QString &folder : {QStringLiteral("data/app_assets/assets/marlevet"), QStringLiteral("data/marlevet")}) {
        QDir().mkpath(prefix + QLatin1Char('/') + folder);
        kits << QDir(prefix).relativeFilePath(Marlevet::kitFolder()) + QStringLiteral("/runtime.json");
        // Removes the first candidate before the second is created, so the second answer can't be
        // the first folder again. After the second pass there is nothing left here to remove.
        QDir(prefix + QStringLiteral("/data/app_assets")).removeRecursively();
    }
    Marlevet::installFolder.clear();
    return kits;
}

// The manifest's place under each of the four roots, in the order data, assets, lib, program. The
// lists are compared element by element, so the README has to keep this order.
QStringList serviceToolManifests()
{
    zelvora::test::TempHome home;
    const ServiceToolRoots roots = ServiceToolRoots::standard(home.dataDir() + QStringLiteral("/studio"));
    const QString manifest = QStringLiteral("/service-tools/mcp-binding.json");
    // For a file at x/y under the data folder the relative path is x/y, and the added slash makes
    // it <data>/x/y.
    QStringList paths{QStringLiteral("<data>") + QDir(home.dataDir()).relativeFilePath(roots.data + manifest).prepend(QLatin1Char('/'))};
    for (const QString &root : {roots.assets, roots.lib, roots.program})
        paths << installed(root + manifest);
    return paths;
}

// Every text file of the program's own sources, once.
const QString &programSources()
{
    // Read on the first call and kept for the rest of the run, since each setting name is searched
    // in the same text. The order in which the folders are walked does not matter to a search.
    static const QString all = [] {
        QString text;
        for (const char *folder : {"quillon", "platform", "desktop_host", "launchers", "security"}) {
            QDirIterator walk(zelvora::test::sourcePath(QString::fromLatin1(folder)), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                              QDir::Files, QDirIterator::Subdirectories);
            while (walk.hasNext())
                text += QString::fromUtf8(zelvora::test::readFile(walk.next()));
        }
        return text;
    }();
    return all;
}

// CMakeLists.txt and the .cmake files directly in cmake, joined and kept after the first call.
// Subfolders of cmake are not searched, so a setting declared there would not be found.
const QString &buildFiles()
{
    static const QString all = [] {
        QString text = QString::fromUtf8(zelvora::test::readFile(zelvora::test::sourcePath(QStringLiteral("CMakeLists.txt"))));
        QDirIterator walk(zelvora::test::sourcePath(QStringLiteral("cmake")), {QStringLiteral("*.cmake")}, QDir::Files);
        while (walk.hasNext())
            text += QString::fromUtf8(zelvora::test::readFile(walk.next()));
        return text;
    }();
    return all;
}

// Whether the program reads this environment variable: by its name in the
// sources, or, for a provider's registration, by offering the provider.
bool readFromEnvironment(const QString &name)
{
    // The quotes are part of the search, so NAME does not match inside "NAME_MORE", and a mention
    // in a comment without quotes does not count.
    if (programSources().contains(QLatin1Char('"') + name + QLatin1Char('"')))
        return true;
    if (!name.endsWith(QStringLiteral("_CLIENT_ID")))
        return false;
    // A client ID's variable name may be put together at run time, so it need not stand in the
    // sources as a literal. Setting it and asking for the registrations shows whether the program
    // picks it up.
    const QByteArray key = name.toUtf8();
    qputenv(key.constData(), "client-id-for-a-test");
    const std::map<ServiceProvider, ServiceRegistration> registrations = serviceRegistrations();
    // Unset right after the call, so the made-up ID can't add a provider to a later check.
    qunsetenv(key.constData());
    return std::any_of(registrations.begin(), registrations.end(), [&](const auto &entry) {
        // Rebuilds the variable's name from the provider's: one named abc answers for
        // ZELVORA_ABC_CLIENT_ID. A provider present for another reason therefore does not count.
        return name == QStringLiteral("ZELVORA_") + providerName(entry.first).toUpper() + QStringLiteral("_CLIENT_ID");
    });
}

} // namespace

// The README's table of outside components names, for each, the places the
// program really looks and settings it really reads, so the two cannot drift.
class InstallationTableTest : public QObject {
    Q_OBJECT
private slots:
    void everyComponentHasOneRow();
    void pathsAreTheProgramsLookups_data();
    void pathsAreTheProgramsLookups();
    void settingsAreRead();
    void checkReportsWhatIsOnDisk_data();
    void checkReportsWhatIsOnDisk();
    void checkTakesTheGivenDataFolderAndBuild();
};

namespace {

// The component rows, by the start of their first cell, and the places the
// program's own lookups name.
std::vector<std::pair<QString, QStringList>> lookups()
{
    // No start here is a prefix of another, so a README row can match only one entry. An empty
    // list means that the row must have no backticked text in its paths cell. Each call repeats
    // the probes in new temporary homes.
    return {
        {QStringLiteral("Coding engine"),
         {installed(bundledRuntimeDirectory(platform::programFolder())) + QStringLiteral("/package.json")}},
        {QStringLiteral("Owner runtime"), {ownerRuntimeProgram(), installed(ownerManifestPath(platform::programFolder()))}},
        {QStringLiteral("Browser host"), marlevetKits()},
        {QStringLiteral("Browser tool kit"),
         {readInData(QStringLiteral("browser/mcp-binding.json"),
                     [](const QString &data) { _browserToolsConfig(data + QStringLiteral("/studio")); })}},
        {QStringLiteral("Document tool kit"),
         {readInData(QStringLiteral("documents/binding.json"), [](const QString &data) { documentBinding(data); })}},
        {QStringLiteral("Service-tools kit"), serviceToolManifests()},
        {QStringLiteral("Speech-recognition"),
         {installed(asrLibraryPath()), installed(NativeAsr::installedSetup().modelAsset)}},
        {QStringLiteral("Local messaging service"),
         {readInData(QStringLiteral("messaging/local-connection.json"), [](const QString &data) {
             // The request is awaited here, so its exception surfaces inside this lambda. The
             // reader signals an absent file by an exception too, and without this filter
             // readInData would take the first, fileless call for a failure.
             try {
                 zelvora::test::awaitTask(MessagingLocalApi(data + QStringLiteral("/messaging")).request(QStringLiteral("/api/status")));
             } catch (const FormatError &failure) {
                 // Not running is what an absent file means; anything else is a refusal of the file.
                 if (failure.text() == messaging_text::notRunning)
                     return;
                 // Passed on so that readInData counts it as the refusal of the damaged file.
                 throw;
             }
         })}},
        {QStringLiteral("Relay server"), {}},
        {QStringLiteral("Updater scripts"),
         {installed(runningInstallation().scriptsFolder + QLatin1Char('/') + desktopUpdaterScripts().front())}},
        {QStringLiteral("OAuth client registrations"), {}},
    };
}

} // namespace

void InstallationTableTest::everyComponentHasOneRow()
{
    const std::vector<TableRow> rows = readmeTable();
    QStringList components;
    for (const TableRow &row : rows)
        components << row.component;
    // Equal counts together with one match for each start make a one-to-one pairing: a README row
    // unknown to lookups() fails here, and a missing or repeated one fails in the loop below.
    QCOMPARE(qsizetype(rows.size()), qsizetype(lookups().size()));
    for (const auto &[start, paths] : lookups())
        QVERIFY2(components.filter(QRegularExpression(QStringLiteral("\\A") + QRegularExpression::escape(start))).size() == 1,
                 qPrintable(start));
}

void InstallationTableTest::pathsAreTheProgramsLookups_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("looked");
    const std::vector<TableRow> rows = readmeTable();
    for (const auto &[start, paths] : lookups()) {
        // Stays empty when no row matches. For components without paths that would still compare
        // equal, which is why everyComponentHasOneRow checks the rows separately.
        QStringList listed;
        for (const TableRow &row : rows) {
            if (row.component.startsWith(start))
                listed = row.paths;
        }
        QTest::newRow(qPrintable(start)) << listed << paths;
    }
}

void InstallationTableTest::pathsAreTheProgramsLookups()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, looked);
    // Order counts as well as content, so the README lists alternative places in the order the
    // lookups return them.
    QCOMPARE(listed, looked);
}

void InstallationTableTest::settingsAreRead()
{
    const std::vector<TableRow> rows = readmeTable();
    // With no rows the loop below would check nothing and pass.
    QVERIFY(!rows.empty());
    for (const TableRow &row : rows) {
        for (const QString &name : row.environment)
            QVERIFY2(readFromEnvironment(name), qPrintable(row.component + QStringLiteral(": ") + name));
        for (const QString &name : row.build) {
            // Matches set(NAME or option(NAME with nothing between the bracket and the name. The
            // name can go into the pattern unescaped, because readmeTable() lets through only
            // capitals, digits and underscores.
            const QRegularExpression set(QStringLiteral("\\b(set|option)\\(") + name + QStringLiteral("\\b"));
            QVERIFY2(set.match(buildFiles()).hasMatch(), qPrintable(row.component + QStringLiteral(": ") + name));
        }
    }
}

void InstallationTableTest::checkReportsWhatIsOnDisk_data()
{
    QTest::addColumn<QByteArray>("engine");
    QTest::addColumn<QByteArray>("owner");
    QTest::addColumn<QStringList>("lines");
    // The digest of the word "engine", which is the content both pinned files should have.
    const QByteArray pinned = QCryptographicHash::hash("engine", QCryptographicHash::Sha256).toHex();
    const QString engineLine = QStringLiteral("data/codex-runtime/package.json");
    const QString ownerLine = QStringLiteral("data/app_assets/assets/owner_runtime/manifest.json");
    QTest::newRow("as pinned") << QByteArray("engine") << pinned
                               << QStringList{engineLine + QStringLiteral(" present, 1 files match"),
                                              ownerLine + QStringLiteral(" present, digest matches")};
    // "engine!" no longer matches the digest pinned for codex. For the owner runtime it is the
    // manifest that changes: 64 letters a have the length of a SHA-256 digest in hex but not the
    // right value.
    QTest::newRow("changed") << QByteArray("engine!") << QByteArray(64, 'a')
                             << QStringList{engineLine + QStringLiteral(" wrong digest: codex"),
                                            ownerLine + QStringLiteral(" wrong digest: sorrelind")};
    // Empty values make the test leave out the files altogether.
    QTest::newRow("absent") << QByteArray() << QByteArray()
                            << QStringList{engineLine + QStringLiteral(" absent"), ownerLine + QStringLiteral(" absent")};
}

// scripts/check-installation on an installation laid out here.
void InstallationTableTest::checkReportsWhatIsOnDisk()
{
    QFETCH(QByteArray, engine);
    QFETCH(QByteArray, owner);
    QFETCH(QStringList, lines);
    zelvora::test::TempHome home;
    const QString prefix = home.file(QStringLiteral("installation"));
    zelvora::test::writeFile(prefix + QStringLiteral("/zelvora_network"), "");
    const QByteArray pinned = QCryptographicHash::hash("engine", QCryptographicHash::Sha256).toHex();
    if (!engine.isEmpty()) {
        zelvora::test::writeFile(prefix + QStringLiteral("/data/codex-runtime/codex"), engine);
        // The size 6 is the length of "engine". The manifest always pins that content, so the
        // engine column decides whether the file on disk agrees with it.
        zelvora::test::writeFile(prefix + QStringLiteral("/data/codex-runtime/package.json"),
                                 R"({"files": {"codex": {"sha256": ")" + pinned + R"(", "size": 6}}})");
    }
    if (!owner.isEmpty()) {
        // The program file holds "engine" whenever it is written; the owner column goes into the
        // manifest, so there the pinned digest varies and the file does not.
        zelvora::test::writeFile(prefix + QStringLiteral("/data/owner-runtime/sorrelind"), "engine");
        zelvora::test::writeFile(ownerManifestPath(prefix),
                                 R"({"schema": 1, "platforms": {"linux-amd64": {"file": "sorrelind", "sha256": ")" + owner
                                     + R"("}}})");
    }
    QProcess check;
    // Standard error is read together with the report, so a Python traceback appears in the
    // failure message.
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(QStringLiteral("python3"), {zelvora::test::sourcePath(QStringLiteral("scripts/check-installation")), prefix});
    QVERIFY(check.waitForFinished(30'000));
    // Wrong digests and absent files are reported in the text only; the script must still exit
    // with 0 in all three rows.
    QCOMPARE(check.exitCode(), 0);
    QStringList report;
    for (const QString &line : QString::fromUtf8(check.readAll()).split(QLatin1Char('\n')))
        report << line.simplified();
    for (const QString &line : lines)
        QVERIFY2(report.contains(line), qPrintable(line + QStringLiteral("\n") + report.join(QLatin1Char('\n'))));
}

// A trial's data folder and the build that made the installation: the
// <data> rows are read there, the browser kit and the speech model are
// checked against their manifest and pin, and the build settings show their
// values.
void InstallationTableTest::checkTakesTheGivenDataFolderAndBuild()
{
    zelvora::test::TempHome home;
    // The installation lies inside the build folder, with CMakeCache.txt one level above it.
    const QString prefix = home.file(QStringLiteral("build/dist"));
    const QString data = home.file(QStringLiteral("trial/studio/data"));
    zelvora::test::writeFile(prefix + QStringLiteral("/zelvora_network"), "");
    zelvora::test::writeFile(data + QStringLiteral("/browser/mcp-binding.json"), "{}");
    const QString model = home.file(QStringLiteral("models/ggml-base.bin"));
    zelvora::test::writeFile(model, "model");
    // One character more than the model file named in the build cache, so the first run must
    // report a wrong digest.
    zelvora::test::writeFile(prefix + QStringLiteral("/data/app_assets/assets/asr/ggml-base.bin"), "model?");
    // One setting with a value and one without, to cover both ways the report words a build
    // setting.
    zelvora::test::writeFile(home.file(QStringLiteral("build/CMakeCache.txt")),
                             "ZELVORA_ASR_MODEL_FILE:FILEPATH=" + model.toUtf8() + "\nZELVORA_ENGINE_DIR:PATH=\n");
    const QString kit = prefix + QStringLiteral("/data/marlevet");
    zelvora::test::writeFile(kit + QStringLiteral("/marlevet"), "launcher");
    const QByteArray launcher = QCryptographicHash::hash("launcher", QCryptographicHash::Sha256).toHex();
    // The size 8 is the length of "launcher", and the digest is that of the same word.
    const QByteArray payload = R"({"files": {"marlevet": {"size": 8, "sha256": ")" + launcher + R"("}}})";
    // The payload travels as Base64, but the outer digest is taken over the decoded bytes. Hashing
    // the encoded text instead would give a manifest that does not agree with itself.
    zelvora::test::writeFile(kit + QStringLiteral("/runtime.json"),
                             R"({"payload": ")" + payload.toBase64() + R"(", "sha256": ")"
                                 + QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex() + R"("})");
    // Runs the script on the current state of the folders, so it can be called again after they
    // change. QVERIFY returns from its function without a value, so the lambda only hands back the
    // report and the checks stay outside.
    const auto run = [&] {
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral("python3"), {zelvora::test::sourcePath(QStringLiteral("scripts/check-installation")),
                                                QStringLiteral("--data"), data, prefix});
        check.waitForFinished(30'000);
        QStringList report;
        for (const QString &line : QString::fromUtf8(check.readAll()).split(QLatin1Char('\n')))
            report << line.simplified();
        return report;
    };
    QStringList report = run();
    const QStringList expected{
        QStringLiteral("Data folder: ") + data,
        QStringLiteral("<data>/browser/mcp-binding.json present"),
        QStringLiteral("<data>/documents/binding.json absent"),
        QStringLiteral("data/marlevet/runtime.json present, 1 files match"),
        QStringLiteral("data/app_assets/assets/asr/ggml-base.bin wrong digest (pinned from ") + model + u')',
        QStringLiteral("ZELVORA_ASR_MODEL_FILE build setting: ") + model,
        QStringLiteral("ZELVORA_ENGINE_DIR build setting, empty"),
    };
    for (const QString &line : expected)
        QVERIFY2(report.contains(line), qPrintable(line + QStringLiteral("\n") + report.join(QLatin1Char('\n'))));

    // Swaps the two outcomes: the installed model now equals the pinned one, while the launcher
    // stops matching.
    zelvora::test::writeFile(prefix + QStringLiteral("/data/app_assets/assets/asr/ggml-base.bin"), "model");
    // Still eight bytes, so the size agrees with the manifest and only the digest can reveal the
    // change.
    zelvora::test::writeFile(kit + QStringLiteral("/marlevet"), "launcheR");
    report = run();
    for (const QString &line : {QStringLiteral("data/app_assets/assets/asr/ggml-base.bin present, digest matches"),
                                QStringLiteral("data/marlevet/runtime.json wrong digest: marlevet")})
        QVERIFY2(report.contains(line), qPrintable(line + QStringLiteral("\n") + report.join(QLatin1Char('\n'))));
}

ZELVORA_TEST(InstallationTableTest)
#include "installation_table_test.moc"
