/*
 * Looks for the engine program on disk and checks it before handing out its path. The search goes
 * through an explicitly named program, the installation's package, a managed folder and at last
 * the public install places, and the first hit ends it. Having no package folder or no pin passes
 * the search on, while one that fails its check throws and stops it. The checks are plain blocking
 * functions that work from their arguments and the disk; the task-returning forms run them in a
 * thread of their own and bring the result or the exception back to the awaiting side.
 */
#include "codex_discovery.h"
#include "strict_json.h"

#include "async.h"

#include "codex_bridge.h"
#include "errors.h"
#include "file_digests.h"
#include "json_types.h"
#include "platform/folders.h"
#include "platform/platform_words.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>


#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

namespace quillon {

namespace {

// What the owner reads for any failure of the installation's package; the English detail of the
// check is dropped in findCodexNow.
const QString kPackageDamaged =
    QStringLiteral("Комплект Codex в установке повреждён или несовместим. Переустановите настольный клиент.");
const QString kManagedDamaged =
    QStringLiteral("Локальный движок Codex повреждён или несовместим. Восстановите закреплённую установку движка.");

const QString kEntrypoint = QStringLiteral("codex");

// Lowercase digits only, so a digest written in capitals is refused before it is ever compared.
const TextPattern &hexDigestPattern()
{
    static const TextPattern pattern(QStringLiteral("[0-9a-f]{64}"));
    return pattern;
}

QString joined(const QString &folder, const QString &name) { return folder + QLatin1Char('/') + name; }

// A path is canonical when resolving its links changes nothing.
bool isCanonical(const QString &path)
{
    // A missing path resolves to an empty text and so is not canonical. A link in a parent counts
    // too: with /opt/app linked to /srv/app, /opt/app/data resolves to /srv/app/data and is
    // refused.
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    return !resolved.isEmpty() && resolved == QDir::cleanPath(info.absoluteFilePath());
}

// isFile() follows links, so the link has to be ruled out separately.
bool isRegularFile(const QFileInfo &info) { return !info.isSymLink() && info.isFile(); }

// Gives an empty text when the member is absent, is not a string, or `object` is no object at all.
// Where absent and empty must differ, hasText is asked as well.
QString jsonText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

bool hasText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// The number must be written as an integer: 1 passes, while 1.0, "1" and true do not.
bool isIntegerOne(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() && it->get<qint64>() == 1;
}

Json readJsonFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FormatError(QStringLiteral("cannot read %1").arg(path));
    const QByteArray bytes = file.readAll();
    try {
        // The bytes must hold exactly one JSON value; anything but whitespace after it is a parse
        // error.
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const Json::exception &) {
        throw FormatError(QStringLiteral("unparsable %1").arg(path));
    }
}

template <typename T>
QCoro::Task<T> offLoop(std::function<T()> job)
{
    // Moved into a local so that the thread's lambda refers to this and not to the coroutine's
    // parameter.
    const std::function<T()> work = std::move(job);
    // The thread writes both of these through references into this frame, so they are read only
    // after the await below.
    std::optional<T> result;
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            result = work();
        } catch (...) {
            // An exception leaving the thread's function would end the program, so it is carried
            // over and thrown again on the awaiting side.
            failure = std::current_exception();
        }
    }));
    co_await startAndAwait(*thread);
    if (failure)
        std::rethrow_exception(failure);
    // Without a failure the result is set. For an optional T, a "none" from the job is itself the
    // stored value, so the dereference holds there too.
    co_return std::move(*result);
}

bool isReservedDeviceName(const QString &stem)
{
    static const TextPattern pattern(QStringLiteral("(?i)(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])"));
    return pattern.matches(stem);
}

} // namespace

QString bundledRuntimeDirectory(const QString &installFolder)
{
    return joined(joined(installFolder, QStringLiteral("data")), QStringLiteral("codex-runtime"));
}

// Keys the manifest must list at its top level. It may list more; the inventory comparison then
// proves that the listed files exist.
QSet<QString> runtimeRequirements()
{
    return {QStringLiteral("codex"), QStringLiteral("codex-code-mode-host"), QStringLiteral("rg")};
}

QString nativeArchitecture() { return QString(platform::kArchitectureName); }

bool safeRuntimeName(const QString &part)
{
    // An empty part, "." and ".." find no match, since the first character may not be a dot.
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-][A-Za-z0-9_.-]*"));
    if (!pattern.matches(part) || part.endsWith(QLatin1Char('.')))
        return false;
    // Windows reserves a device name with an extension too, so the part is cut at its first dot:
    // "nul.tar.gz" is judged as "nul" and refused.
    const qsizetype dot = part.indexOf(QLatin1Char('.'));
    return !isReservedDeviceName(dot < 0 ? part : part.left(dot));
}

// Checks run from cheap to costly: the root, the manifest, the names, the inventory, the sizes and
// finally the digests. Any defect throws FormatError; success gives the path of the entry program.
QString verifyCodexPackageNow(const QString &packageFolder)
{
    const QString folder = QDir::cleanPath(QFileInfo(packageFolder).absoluteFilePath());
    if (!isCanonical(folder))
        throw FormatError(QStringLiteral("Runtime root is not canonical"));
    const QString manifestPath = joined(folder, QStringLiteral("package.json"));
    if (!isRegularFile(QFileInfo(manifestPath)))
        throw FormatError(QStringLiteral("Runtime manifest missing or unsafe"));
    const Json manifest = readJsonFile(manifestPath);
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_object())
        throw FormatError(QStringLiteral("Runtime manifest is not an object with files"));
    const Json &files = manifest["files"];

    // The version only has to be a string here; its value is not compared, and an empty one
    // passes, unlike in findManagedCodexNow.
    const bool compatible = isIntegerOne(manifest, "schema")
        && jsonText(manifest, "kind") == QLatin1String("pellicor-codex-runtime") && hasText(manifest, "kind")
        && jsonText(manifest, "platform") == platform::kPlatformName
        && jsonText(manifest, "architecture") == nativeArchitecture()
        && jsonText(manifest, "entrypoint") == kEntrypoint && hasText(manifest, "version");
    bool complete = true;
    for (const QString &name : runtimeRequirements())
        complete = complete && files.contains(name.toStdString());
    if (!compatible || !complete)
        throw FormatError(QStringLiteral("Incomplete or incompatible runtime"));

    // Keys are later joined to the folder as paths, so each is checked part by part first. "a//b"
    // yields an empty part and "../x" yields "..", and both are refused.
    QSet<QString> listed;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        // The manifest cannot pin itself, and the walk below leaves it out as well. The whole key
        // is compared, so a package.json in a subfolder is an ordinary file.
        if (key == QLatin1String("package.json"))
            throw FormatError(QStringLiteral("Unsafe runtime filename"));
        for (const QString &part : key.split(QLatin1Char('/'))) {
            if (!safeRuntimeName(part))
                throw FormatError(QStringLiteral("Unsafe runtime filename"));
        }
        listed.insert(key);
    }

    QSet<QString> present;
    // Hidden brings in dot files, and System brings in broken links, pipes and devices, so that
    // extras of these kinds are seen and not passed over.
    QDirIterator walk(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo entry = walk.fileInfo();
        // Tested before isDir() and isFile(), which would answer for the link's target.
        if (entry.isSymLink())
            throw FormatError(QStringLiteral("Unsafe runtime entity"));
        // Folders have no entry in the manifest; what they hold is visited by the walk itself.
        if (entry.isDir())
            continue;
        if (!entry.isFile())
            throw FormatError(QStringLiteral("Unsafe runtime entity"));
        const QString relative = QDir(folder).relativeFilePath(entry.filePath());
        if (relative != QLatin1String("package.json"))
            present.insert(relative);
    }
    // Differs both ways: a listed file that is missing and a present file that is not listed are
    // each refused.
    if (present != listed)
        throw FormatError(QStringLiteral("Runtime inventory differs from manifest"));

    // The pins and lengths in the manifest's order up to the first defect;
    // the files before it are hashed all together, and a digest that differs
    // among them is the first defect, as it would be file by file.
    QStringList paths;
    // Grows in step with `paths`, so the pin at an index belongs to the path at the same index.
    QStringList pinned;
    std::optional<QString> defect;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const Json &pin = it.value();
        // Each type is tested before its value is read, so a malformed pin becomes a defect and
        // not a JSON exception.
        if (!pin.is_object() || !pin.contains("sha256") || !pin["sha256"].is_string()
            || !hexDigestPattern().matches(QString::fromStdString(pin["sha256"].get<std::string>()))
            || !pin.contains("size") || !pin["size"].is_number_integer() || !pin.contains("executable")
            || !pin["executable"].is_boolean()) {
            defect = QStringLiteral("Invalid runtime file pin");
            break;
        }
        const QString path = joined(folder, QString::fromStdString(it.key()));
        // A length that differs is refused before a byte is read.
        if (QFileInfo(path).size() != pin["size"].get<qint64>()) {
            // Noted and not thrown, because an earlier file may still prove to have a wrong
            // digest. With files a, b, c and a wrong size at c, a and b are hashed first, and c's
            // defect is thrown only if both match.
            defect = QStringLiteral("Runtime file damaged");
            break;
        }
        paths << path;
        pinned << QString::fromStdString(pin["sha256"].get<std::string>());
    }
    const std::vector<std::optional<QString>> digests = filesSha256(paths);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        // A file for which no digest came back counts as damaged.
        if (!digests[i] || *digests[i] != pinned[qsizetype(i)])
            throw FormatError(QStringLiteral("Runtime file damaged"));
    }
    if (defect)
        throw FormatError(*defect);
    return joined(folder, kEntrypoint);
}

std::optional<QString> findBundledCodexNow(const QString &installFolder)
{
    const QString folder = bundledRuntimeDirectory(installFolder);
    const QFileInfo info(folder);
    // exists() follows links and is false for a dangling one. The link test keeps that case from
    // passing as "no package" and sends it to the refusal below.
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (info.isSymLink() || !info.isDir())
        throw FormatError(QStringLiteral("Runtime root is unsafe"));
    return verifyCodexPackageNow(folder);
}

// The pin active.json names a digest, and the program lies at <folder>/<digest>/codex. No pin
// means no managed engine; every defect found after that is an RpcFailure with the same text.
std::optional<QString> findManagedCodexNow(const QString &managedFolder)
{
    const QString folder = QDir::cleanPath(QFileInfo(managedFolder).absoluteFilePath());
    const QString pinPath = joined(folder, QStringLiteral("active.json"));
    const QFileInfo pinInfo(pinPath);
    if (!pinInfo.exists() && !pinInfo.isSymLink())
        return std::nullopt;
    if (!isCanonical(folder) || !isRegularFile(pinInfo))
        throw RpcFailure(kManagedDamaged); // Runtime path is not regular
    Json pin;
    try {
        pin = readJsonFile(pinPath);
    } catch (const FormatError &) {
        throw RpcFailure(kManagedDamaged); // Invalid runtime pin
    }
    const QString sha = jsonText(pin, "sha256");
    // The pin's path must equal the digest plus the program name, so it cannot point elsewhere;
    // the path used below is built from the digest.
    const bool valid = pin.is_object() && isIntegerOne(pin, "schema")
        && jsonText(pin, "platform") == platform::kPlatformName && hexDigestPattern().matches(sha)
        && hasText(pin, "version") && !jsonText(pin, "version").isEmpty()
        && jsonText(pin, "executable") == sha + QLatin1Char('/') + kEntrypoint;
    if (!valid)
        throw RpcFailure(kManagedDamaged); // Invalid runtime pin
    const QString program = joined(joined(folder, sha), kEntrypoint);
    // The canonical test also refuses a missing program and a link in the digest's folder. Hashing
    // comes last, so it is reached only for a regular file, and a missing digest compares as
    // unequal.
    if (!isCanonical(program) || !isRegularFile(QFileInfo(program)) || filesSha256({program}).front() != sha)
        throw RpcFailure(kManagedDamaged); // Runtime checksum mismatch
    return program;
}

// Builds path texts in order of preference and does not look at the disk. Each usable PATH entry
// gives seven, one direct and three for each of two module folders, so two entries and a home
// folder give fifteen.
QStringList publicCodexCandidates(const QString &pathValue, const QString &homeFolder, bool arm64)
{
    const QString triple = arm64 ? QStringLiteral("aarch64") + QStringLiteral("-unknown-linux-musl")
                                 : QStringLiteral("x86_64") + QStringLiteral("-unknown-linux-musl");
    const QString package = arm64 ? QStringLiteral("codex-linux-arm64") : QStringLiteral("codex-linux-x64");
    const QString program = QStringLiteral("vendor/") + triple + QStringLiteral("/bin/codex");
    QStringList candidates;
    for (QString entry : pathValue.split(QLatin1Char(platform::kPathListSeparator))) {
        if (entry.startsWith(QLatin1Char('"')))
            entry.remove(0, 1);
        if (entry.endsWith(QLatin1Char('"')))
            entry.chop(1);
        // An empty entry would otherwise produce "/codex" at the file system's root.
        if (entry.isEmpty())
            continue;
        candidates << entry + QStringLiteral("/codex");
        // A global install keeps its packages in <prefix>/lib/node_modules beside
        // <prefix>/bin; a local one in node_modules of the folder itself.
        const QString moduleFolders[] = {entry + QStringLiteral("/../lib/node_modules"), entry + QStringLiteral("/node_modules")};
        for (const QString &modules : moduleFolders) {
            // Three layouts of the package: the platform package beside the main one, nested under
            // it, or the program inside the main package.
            candidates << modules + QStringLiteral("/@openai/") + package + QLatin1Char('/') + program
                       << modules + QStringLiteral("/@openai/codex/node_modules/@openai/") + package + QLatin1Char('/')
                    + program
                       << modules + QStringLiteral("/@openai/codex/") + program;
        }
    }
    if (!homeFolder.isEmpty())
        candidates << homeFolder + QStringLiteral("/.local/bin/codex");
    return candidates;
}

CodexSearchInputs CodexSearchInputs::current()
{
    CodexSearchInputs inputs;
    inputs.installFolder = platform::programFolder();
    inputs.environment = QProcessEnvironment::systemEnvironment();
    // Asks for the running machine's processor, not the one this program was built for.
    inputs.arm64 = QSysInfo::currentCpuArchitecture() == QLatin1String("arm64");
    return inputs;
}

std::optional<QString> findCodexNow(const CodexSearchInputs &inputs)
{
    const QProcessEnvironment &env = inputs.environment;
    if (env.contains(QStringLiteral("BRENNIK_CODEX_BIN"))) {
        const QString explicitProgram = env.value(QStringLiteral("BRENNIK_CODEX_BIN"));
        // A value that is no native program is not an error; the search simply goes on to the next
        // source.
        if (platform::isNativeExecutable(explicitProgram))
            return explicitProgram;
    }

    std::optional<QString> bundled;
    try {
        bundled = findBundledCodexNow(inputs.installFolder);
    } catch (const std::exception &) {
        throw RpcFailure(kPackageDamaged);
    }
    if (bundled)
        return bundled;

    QString managedFolder;
    // This variable wins merely by being set. Set but empty, it leaves the folder empty and the
    // managed step is skipped, without a look at BRENNIK_DATA_DIR.
    if (env.contains(QStringLiteral("BRENNIK_CODEX_RUNTIME_DIR")))
        managedFolder = env.value(QStringLiteral("BRENNIK_CODEX_RUNTIME_DIR"));
    else if (env.contains(QStringLiteral("BRENNIK_DATA_DIR")))
        managedFolder = env.value(QStringLiteral("BRENNIK_DATA_DIR")) + QStringLiteral("/runtime/codex");
    if (!managedFolder.isEmpty()) {
        try {
            if (std::optional<QString> managed = findManagedCodexNow(managedFolder))
                return managed;
        } catch (const RpcFailure &) {
            // Must stand before the general handler, which would catch this type as well.
            throw;
        } catch (const std::exception &) {
            throw RpcFailure(kManagedDamaged);
        }
    }

    const QString home = env.contains(QStringLiteral("HOME")) ? env.value(QStringLiteral("HOME")) : QString();
    for (const QString &candidate : publicCodexCandidates(env.value(QStringLiteral("PATH")), home, inputs.arm64)) {
        // Only a native program counts: the npm package's "codex" on PATH is
        // a script wrapper and is never started.
        if (platform::isNativeExecutable(candidate))
            return candidate;
    }
    return std::nullopt;
}

// The environment is read here, on the calling thread, before the worker starts.
QCoro::Task<std::optional<QString>> findCodex() { return findCodex(CodexSearchInputs::current()); }

// Plain wrappers, not coroutines: a coroutine parameter captured by a lambda
// is destroyed twice by this compiler.
QCoro::Task<std::optional<QString>> findCodex(CodexSearchInputs inputs)
{
    // The lambda owns its inputs, so the worker never reaches back into the caller's objects.
    return offLoop<std::optional<QString>>([inputs = std::move(inputs)] { return findCodexNow(inputs); });
}

QCoro::Task<std::optional<QString>> findBundledCodex(QString installFolder)
{
    return offLoop<std::optional<QString>>([installFolder] { return findBundledCodexNow(installFolder); });
}

QCoro::Task<QString> verifyCodexPackage(QString packageFolder)
{
    // A FormatError thrown in the worker comes out where the returned task is awaited.
    return offLoop<QString>([packageFolder] { return verifyCodexPackageNow(packageFolder); });
}

QCoro::Task<std::optional<QString>> findManagedCodex(QString folder)
{
    // Here a damaged pin or program comes out of the await as an RpcFailure, and "none" still
    // means that there is no pin.
    return offLoop<std::optional<QString>>([folder] { return findManagedCodexNow(folder); });
}

} // namespace quillon
