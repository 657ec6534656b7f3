#include "browser_tools.h"

#include "async.h"
#include "canonical_json.h"
#include "crypto.h"
#include "document_tools.h"
#include "errors.h"
#include "plain_path.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <set>

namespace quillon {

namespace {

namespace text {
const QString malformed = QStringLiteral("Некорректная установка браузерных инструментов");
const QString changed = QStringLiteral("Изменилась установка браузерных инструментов");
const QString badPath = QStringLiteral("Недопустимый путь браузерных инструментов");
const QString failed = QStringLiteral("Проверка браузерных инструментов не пройдена");
} // namespace text

[[noreturn]] void refuse(const QString &detail, const QString &sentence) { throw FormatError(detail, sentence); }

bool lowercaseDigest(const Json &value)
{
    return value.is_string() && isResourceHash(QString::fromStdString(value.get<std::string>()));
}

std::optional<QString> entryDigest(const QString &path, bool streamed)
{
    if (streamed)
        return quillon::fileDigest(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return resourceHash(bytes);
}

bool fileMatches(const QString &path, const Json &expected, bool streamed)
{
    if (!lowercaseDigest(expected))
        return false;
    const QFileInfo info(path);
    if (!info.isFile() || !reachedWithoutLinks(path))
        return false;
    const std::optional<QString> digest = entryDigest(path, streamed);
    return digest && *digest == QString::fromStdString(expected.get<std::string>());
}

bool isOne(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() && *found == Json(1);
}

bool absoluteText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string()
        && QDir::isAbsolutePath(QString::fromStdString(found->get<std::string>()));
}

} // namespace

const QStringList &browserToolFiles()
{
    static const QStringList files{QStringLiteral("entry.py"), QStringLiteral("host/__init__.py"),
                                   QStringLiteral("host/browser/__init__.py"), QStringLiteral("host/browser/core.py"),
                                   QStringLiteral("host/browser/cli.py"), QStringLiteral("host/browser/mcp.py")};
    return files;
}

QString bindingDigest(const Json &files)
{
    const std::string compact = canonicalJsonText(files);
    return resourceHash(QByteArray::fromStdString(compact));
}

bool hasExactFiles(const Json &files, const QStringList &expected)
{
    if (!files.is_object() || files.size() != std::size_t(expected.size()))
        return false;
    for (const QString &key : expected) {
        if (!files.contains(key.toStdString()))
            return false;
    }
    return true;
}

QString toolKitFailure(const QString &sentence, const QString &kitFolder)
{
    return sentence + QStringLiteral(". Папка комплекта: ") + QDir::toNativeSeparators(kitFolder);
}

bool filesMatch(const QString &copyFolder, const Json &files, const QString &python, const Json &pythonSha256,
                bool streamed)
{
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        if (!fileMatches(copyFolder + QLatin1Char('/') + QString::fromStdString(entry.key()), entry.value(), streamed))
            return false;
    }
    return fileMatches(python, pythonSha256, streamed);
}

std::optional<Json> _browserToolsConfig(const QString &profileFolder)
{
    const QString data = QFileInfo(QDir::cleanPath(QFileInfo(profileFolder).absoluteFilePath())).absolutePath();
    const QString file = data + QStringLiteral("/browser/mcp-binding.json");
    const QFileInfo info(file);
    if (!info.exists())
        return std::nullopt;
    if (!info.isFile() || info.size() > kBrowserBindingBytes)
        refuse(QStringLiteral("browser binding is no file or too long"), text::malformed);
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("browser binding unreadable"), text::malformed);
    const QByteArray bytes = source.read(kBrowserBindingBytes + 1);
    if (bytes.size() > kBrowserBindingBytes)
        refuse(QStringLiteral("browser binding grew"), text::malformed);
    Json binding;
    try {
        binding = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                  std::size_t(kBrowserBindingBytes));
    } catch (const FormatError &e) {
        refuse(e.detail(), text::malformed);
    }
    if (!binding.is_object())
        refuse(QStringLiteral("browser binding is no object"), text::malformed);
    const auto files = binding.find("files");
    if (!isOne(binding, "schema") || !binding.contains("digest") || !lowercaseDigest(binding["digest"])
        || !absoluteText(binding, "python") || files == binding.end() || !hasExactFiles(*files, browserToolFiles()))
        refuse(QStringLiteral("browser binding fields"), text::malformed);
    const QString digest = QString::fromStdString(binding["digest"].get<std::string>());
    if (bindingDigest(*files) != digest)
        refuse(QStringLiteral("browser binding digest"), text::changed);
    const QString copy = data + QStringLiteral("/runtime/browser-tools/") + digest;
    if (!QFileInfo::exists(copy))
        throw UserError(QStringLiteral("Не найдена копия браузерных инструментов: ") + copy);
    if (!reachedWithoutLinks(copy))
        refuse(copy, toolKitFailure(text::badPath, copy));
    const QString python = QString::fromStdString(binding["python"].get<std::string>());
    const Json pythonSha256 = binding.contains("python_sha256") ? binding["python_sha256"] : Json();
    if (!filesMatch(copy, *files, python, pythonSha256, false))
        refuse(QStringLiteral("browser tools files"), toolKitFailure(text::failed, copy));

    Json entry = Json::object();
    entry["command"] = python.toStdString();
    Json args = Json::array();
    const QStringList arguments{QStringLiteral("-I"), copy + QStringLiteral("/entry.py"), QStringLiteral("--root"),
                                data + QStringLiteral("/browser"), QStringLiteral("--requests"),
                                data + QStringLiteral("/browser/mcp-requests")};
    for (const QString &arg : arguments)
        args.push_back(arg.toStdString());
    entry["args"] = std::move(args);
    Json config = Json::object();
    config["mcp_servers"]["pellicor_browser"] = std::move(entry);
    return config;
}

std::optional<Json> browserToolsConfig(const QString &profileFolder)
{
    const std::optional<Json> browser = _browserToolsConfig(profileFolder);
    const std::optional<Json> documents = documentToolsConfig(profileFolder);
    if (!browser && !documents)
        return std::nullopt;
    Json servers = Json::object();
    for (const std::optional<Json> *part : {&browser, &documents}) {
        if (!*part)
            continue;
        for (const auto &[name, entry] : (**part).at("mcp_servers").items())
            servers[name] = entry;
    }
    Json config = Json::object();
    config["mcp_servers"] = std::move(servers);
    return config;
}

QCoro::Task<std::optional<Json>> loadBrowserToolsConfig(QString profileFolder)
{
    auto result = std::make_shared<std::optional<Json>>();
    std::function<void()> job = [result, profileFolder] { *result = browserToolsConfig(profileFolder); };
    co_await runOffLoop(std::move(job));
    co_return *result;
}

} // namespace quillon
