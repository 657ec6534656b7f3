#include "document_tools.h"

#include "browser_tools.h"
#include "errors.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillon {

namespace {

namespace text {
const QString malformed = QStringLiteral("Некорректная установка обработки документов");
const QString incomplete = QStringLiteral("Неполный комплект обработки документов");
const QString changed = QStringLiteral("Изменился комплект обработки документов");
const QString failed = QStringLiteral("Проверка обработки документов не пройдена");
} // namespace text

[[noreturn]] void refuse(const QString &detail, const QString &sentence) { throw FormatError(detail, sentence); }

} // namespace

const QStringList &documentToolFiles()
{
    static const QStringList files{
        QStringLiteral("entry.py"),
        QStringLiteral("host/__init__.py"),
        QStringLiteral("host/file_dispatch/__init__.py"),
        QStringLiteral("host/file_dispatch/core.py"),
        QStringLiteral("host/executor/__init__.py"),
        QStringLiteral("host/executor/files.py"),
        QStringLiteral("host/executor/protocol.py"),
        QStringLiteral("host/file_control.py"),
        QStringLiteral("host/photo_control.py"),
        QStringLiteral("host/documents/__init__.py"),
        QStringLiteral("host/documents/__main__.py"),
        QStringLiteral("host/documents/calculation.py"),
        QStringLiteral("host/documents/core.py"),
        QStringLiteral("host/documents/delivery.py"),
        QStringLiteral("host/documents/formats.py"),
        QStringLiteral("host/documents/mcp.py"),
        QStringLiteral("host/documents/office_worker.py"),
        QStringLiteral("host/documents/rpc.py"),
        QStringLiteral("host/documents/sandbox.py"),
        QStringLiteral("host/documents/saving.py"),
    };
    return files;
}

std::optional<Json> documentBinding(const QString &dataFolder)
{
    const QString file = dataFolder + QStringLiteral("/documents/binding.json");
    const QFileInfo info(file);
    if (!info.isFile())
        return std::nullopt;
    if (info.size() > kDocumentBindingBytes)
        refuse(QStringLiteral("document binding too long"), text::malformed);
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("document binding unreadable"), text::malformed);
    const QByteArray bytes = source.read(kDocumentBindingBytes + 1);
    if (bytes.size() > kDocumentBindingBytes)
        refuse(QStringLiteral("document binding grew"), text::malformed);
    Json binding;
    try {
        binding = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                  std::size_t(kDocumentBindingBytes));
    } catch (const FormatError &e) {
        refuse(e.detail(), text::incomplete);
    }
    if (!binding.is_object() || !binding.contains("files") || !binding["files"].is_object())
        refuse(QStringLiteral("document binding is no object"), text::incomplete);
    const Json &files = binding["files"];
    const auto digestValue = binding.find("digest");
    const auto python = binding.find("python");
    const auto schema = binding.find("schema");
    static const TextPattern digestPattern(QStringLiteral("[a-f0-9]{64}"));
    if (schema == binding.end() || !schema->is_number_integer() || *schema != Json(1) || digestValue == binding.end()
        || !digestValue->is_string() || !digestPattern.matches(QString::fromStdString(digestValue->get<std::string>()))
        || python == binding.end() || !python->is_string()
        || !QDir::isAbsolutePath(QString::fromStdString(python->get<std::string>()))
        || !hasExactFiles(files, documentToolFiles()))
        refuse(QStringLiteral("document binding fields"), text::incomplete);
    const QString digest = QString::fromStdString(digestValue->get<std::string>());
    if (bindingDigest(files) != digest)
        refuse(QStringLiteral("document binding digest"), text::changed);
    const QString copy = dataFolder + QStringLiteral("/runtime/document-tools/") + digest;
    const Json pythonSha256 = binding.contains("python_sha256") ? binding["python_sha256"] : Json();
    if (!filesMatch(copy, files, QString::fromStdString(python->get<std::string>()), pythonSha256, true))
        refuse(QStringLiteral("document tools files"), toolKitFailure(text::failed, copy));
    binding["entry"] = QString(copy + QStringLiteral("/entry.py")).toStdString();
    binding["root"] = QString(dataFolder + QStringLiteral("/documents")).toStdString();
    return binding;
}

std::optional<Json> documentToolsConfig(const QString &profileFolder)
{
    const std::optional<Json> binding = documentBinding(QFileInfo(profileFolder).path());
    if (!binding)
        return std::nullopt;
    Json entry = Json::object();
    entry["command"] = (*binding)["python"];
    Json args = Json::array();
    args.push_back("-I");
    args.push_back((*binding)["entry"]);
    args.push_back("--root");
    args.push_back((*binding)["root"]);
    args.push_back("--mcp");
    entry["args"] = std::move(args);
    Json config = Json::object();
    config["mcp_servers"]["pellicor_documents"] = std::move(entry);
    return config;
}

} // namespace quillon
