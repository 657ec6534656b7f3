#include "service_connections/tool_binding.h"

#include "async.h"
#include "canonical_json.h"
#include "crypto.h"
#include "errors.h"
#include "plain_path.h"
#include "platform/elevation.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/platform_words.h"
#include "platform/program_file.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

namespace text {
const QString damaged = QStringLiteral("Повреждена установка инструментов сервисов");
const QString incompatible = QStringLiteral("Некорректный или несовместимый компонент сервисов");
const QString changed = QStringLiteral("Изменился комплект инструментов сервисов");
const QString failed = QStringLiteral("Проверка инструментов сервисов не пройдена");
} // namespace text

[[noreturn]] void refuse(const QString &detail, const QString &sentence) { throw FormatError(detail, sentence); }

bool lowercaseDigest(const Json &value)
{
    return value.is_string() && isResourceHash(QString::fromStdString(value.get<std::string>()));
}

bool isInteger(const Json &object, const char *key, qint64 expected)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() && found->get<qint64>() == expected;
}

// A regular file reached without links whose whole content hashes to `expected`.
bool fileMatches(const QString &path, const QString &expected)
{
    const QFileInfo info(path);
    if (!info.isFile() || !reachedWithoutLinks(path))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    return resourceHash(bytes) == expected;
}

QString textOf(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

// The kit's entry read once through its descriptor: its bytes when they hash
// to `expected`.
std::optional<QByteArray> entryBytes(const QString &path, const QString &expected)
{
    if (!QFileInfo(path).isFile() || !reachedWithoutLinks(path))
        return std::nullopt;
    const platform::ProgramFile file(path);
    std::optional<QByteArray> bytes = file.readAll();
    if (!bytes || resourceHash(*bytes) != expected)
        return std::nullopt;
    return bytes;
}

bool readOnlyCopyMatches(const QString &path, const QString &expected)
{
    const platform::ProgramFile file(path);
    if (!file.readOnlyAndOurs())
        return false;
    const std::optional<QByteArray> bytes = file.readAll();
    return bytes && resourceHash(*bytes) == expected;
}

// The copy the engine runs: written into a folder that only this user can
// write, made read-only, and only then hashed. An earlier sound copy stays.
QString verifiedCopy(const QByteArray &bytes, const QString &expected, const QString &copies, const QString &digest,
                     const QString &fileName, bool program)
{
    const std::optional<QString> own = copies.isEmpty() || !QDir::isAbsolutePath(copies)
                                           ? std::nullopt
                                           : platform::ensurePrivateFolder(copies + QLatin1Char('/') + digest);
    if (!own)
        refuse(QStringLiteral("service tools copy folder"), text::failed);
    const QString target = *own + QLatin1Char('/') + fileName;
    if (readOnlyCopyMatches(target, expected))
        return target;
    const QString temporary = target + QStringLiteral(".") + toHex(secureRandom(8)) + QStringLiteral(".tmp");
    const QByteArray temporaryPath = QFile::encodeName(temporary);
    const int fd = ::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        refuse(QStringLiteral("service tools copy"), text::failed);
    const bool written = platform::writeAll(fd, bytes) && ::fsync(fd) == 0 && ::fchmod(fd, program ? 0500 : 0400) == 0;
    ::close(fd);
    if (!written || !readOnlyCopyMatches(temporary, expected)
        || ::rename(temporaryPath.constData(), QFile::encodeName(target).constData()) != 0) {
        ::unlink(temporaryPath.constData());
        refuse(QStringLiteral("service tools copy"), text::failed);
    }
    platform::syncFolder(*own);
    return target;
}

} // namespace

ServiceToolRoots ServiceToolRoots::standard(const QString &profileFolder)
{
    ServiceToolRoots roots;
    roots.data = QFileInfo(QDir::cleanPath(QFileInfo(profileFolder).absoluteFilePath())).absolutePath();
    const QString program = platform::programFolder();
    roots.assets = program + QStringLiteral("/data/app_assets/assets/local-tools");
    roots.lib = program + QStringLiteral("/lib/local-tools");
    roots.program = program + QStringLiteral("/data/local-tools");
    roots.elevated = platform::isElevated();
    return roots;
}

QString ServiceToolRoots::standardCopies()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/zelvora-network-service-tools");
}

ServiceToolBinding::ServiceToolBinding(bool programForm, QString entryPath, QString runPath, QString interpreterPath)
    : _programForm(programForm), _entryPath(std::move(entryPath)), _runPath(std::move(runPath)),
      _interpreterPath(std::move(interpreterPath))
{
}

std::optional<ServiceToolBinding> ServiceToolBinding::_check(const QString &root, const QString &copies)
{
    const QString manifest = root + QStringLiteral("/service-tools/mcp-binding.json");
    const QFileInfo info(manifest);
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (!info.isFile() || info.size() > kServiceBindingBytes || !reachedWithoutLinks(manifest))
        refuse(QStringLiteral("service tools manifest is no plain file"), text::damaged);
    QFile source(manifest);
    if (!source.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("service tools manifest unreadable"), text::damaged);
    const QByteArray bytes = source.read(kServiceBindingBytes + 1);
    if (bytes.size() > kServiceBindingBytes)
        refuse(QStringLiteral("service tools manifest grew"), text::damaged);
    const Json binding = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                         std::size_t(kServiceBindingBytes));
    if (!binding.is_object() || !binding.contains("digest") || !lowercaseDigest(binding["digest"])
        || !binding.contains("files") || !binding["files"].is_object() || binding["files"].size() != 1)
        refuse(QStringLiteral("service tools manifest digest or files"), text::damaged);

    bool programForm = false;
    QString fileName;
    QString python;
    QString pythonSha256;
    if (isInteger(binding, "schema", 2)) {
        // The Windows program form is refused here: only a native program
        // made for this platform runs.
        if (binding.size() != 4 || binding.value("platform", Json()) != Json(std::string(platform::kPlatformName.data(), platform::kPlatformName.size())))
            refuse(QStringLiteral("service tools program form"), text::incompatible);
        programForm = true;
        fileName = QStringLiteral("mcp");
    } else {
        if (!isInteger(binding, "schema", 1) || binding.size() != 5 || !binding.contains("python")
            || !binding["python"].is_string() || !QDir::isAbsolutePath(textOf(binding["python"]))
            || !binding.contains("python_sha256") || !lowercaseDigest(binding["python_sha256"]))
            refuse(QStringLiteral("service tools script form"), text::incompatible);
        fileName = QStringLiteral("mcp.py");
        python = textOf(binding["python"]);
        pythonSha256 = textOf(binding["python_sha256"]);
    }
    const Json &files = binding["files"];
    const std::string key = fileName.toStdString();
    if (!files.contains(key) || !lowercaseDigest(files[key]))
        refuse(QStringLiteral("service tools files member"), text::incompatible);
    const QString digest = textOf(binding["digest"]);
    if (resourceHash(QByteArray::fromStdString(canonicalJsonText(files))) != digest)
        refuse(QStringLiteral("service tools digest"), text::changed);

    const QString entry = root + QStringLiteral("/runtime/service-tools/") + digest + QLatin1Char('/') + fileName;
    const std::optional<QByteArray> entryContent = entryBytes(entry, textOf(files[key]));
    if (!entryContent || (programForm && !platform::isNativeExecutable(entry)))
        refuse(QStringLiteral("service tools program"), text::failed);
    if (!programForm && !fileMatches(python, pythonSha256))
        refuse(QStringLiteral("service tools interpreter"), text::failed);
    const QString copy = verifiedCopy(*entryContent, textOf(files[key]), copies, digest, fileName, programForm);
    if (programForm && !platform::isNativeExecutable(copy))
        refuse(QStringLiteral("service tools program copy"), text::failed);
    return ServiceToolBinding(programForm, QDir::cleanPath(QFileInfo(entry).absoluteFilePath()), copy, python);
}

std::optional<ServiceToolBinding> ServiceToolBinding::_load(const ServiceToolRoots &roots)
{
    const std::optional<ServiceToolBinding> data = roots.elevated ? std::nullopt : _check(roots.data, roots.copies);
    if (std::optional<ServiceToolBinding> assets = _check(roots.assets, roots.copies))
        return assets;
    if (data)
        return data;
    if (std::optional<ServiceToolBinding> lib = _check(roots.lib, roots.copies))
        return lib;
    return _check(roots.program, roots.copies);
}

QCoro::Task<std::optional<ServiceToolBinding>> ServiceToolBinding::load(ServiceToolRoots roots)
{
    auto result = std::make_shared<std::optional<ServiceToolBinding>>();
    std::function<void()> job = [result, roots] { *result = _load(roots); };
    co_await runOffLoop(std::move(job));
    co_return *result;
}

QCoro::Task<std::optional<ServiceToolBinding>> ServiceToolBinding::load(QString profileFolder)
{
    co_return co_await load(ServiceToolRoots::standard(profileFolder));
}

Json ServiceToolBinding::config(const QString &endpointAddress, const QString &lease) const
{
    Json entry = Json::object();
    Json args = Json::array();
    if (_programForm) {
        entry["command"] = _runPath.toStdString();
    } else {
        entry["command"] = _interpreterPath.toStdString();
        args.push_back("-I");
        args.push_back(_runPath.toStdString());
    }
    entry["args"] = std::move(args);
    Json env = Json::object();
    env["ZELVORA_SERVICE_ENDPOINT"] = endpointAddress.toStdString();
    env["ZELVORA_SERVICE_LEASE"] = lease.toStdString();
    entry["env"] = std::move(env);
    entry["tool_timeout_sec"] = 60;
    return entry;
}

} // namespace quillon
