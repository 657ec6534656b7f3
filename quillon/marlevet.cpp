/*
 * Brings up the local browser host for one data folder and swaps it when the installed kit
 * changes. ensure joins concurrent calls for the same folder; the work checks the kit's manifest
 * and files, stages a verified copy named by the manifest digest, and asks a running host for its
 * status over loopback HTTP. If that host serves another kit, it is drained and shut down before
 * the new one starts, and it is started again if the new one fails. launcherSha256 and
 * launcherPath are static state that must be set, in that order, before the launcher is run.
 */
#include "marlevet.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "http_exchange.h"
#include "shared_flight.h"
#include "strict_json.h"
#include "toolkit_errors.h"
#include "update_manifest.h"

#include "platform/folders.h"
#include "platform/platform_words.h"
#include "platform/processes.h"
#include "platform/program_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace quillon {

// Set by _stage to the launcher inside the staged copy. _directory throws while it is empty, so
// staging has to come before protecting a folder.
std::optional<QString> Marlevet::launcherPath;
MarlevetTimings Marlevet::timings;
// When empty, kitFolder falls back to the folder of the running program.
QString Marlevet::installFolder;
// Called with the temporary folder after the copy and before its verification, so whatever it
// changes there is still checked.
std::function<void(const QString &)> Marlevet::stagingHook;
// Called by openLauncher after the digest check and before the process starts, for short runs and
// for the detached host alike.
std::function<void(const QString &, const QStringList &)> Marlevet::startHook;
// Digest that _run demands of the launcher. _ensure sets it from the installed manifest before the
// first run; while it is empty, openLauncher only requires that the file can be read.
std::optional<QString> Marlevet::launcherSha256;
// Flights still running, keyed by absolute data folder. _settle removes its own entry, on success
// and on failure, so a later ensure starts afresh.
std::map<QString, std::shared_ptr<SharedFlight>> Marlevet::_pending;

namespace {

namespace text {
// These are the texts meant for the user; the technical detail travels beside them as a separate
// argument of the exception.
const QString replaced = QStringLiteral("Файл компонента браузера подменён или отсутствует");
const QString manifestTooLarge = QStringLiteral("Слишком большой комплект браузера");
const QString kitDamaged = QStringLiteral("Комплект браузера повреждён");
const QString incompatible = QStringLiteral("Комплект браузера несовместим с этой версией");
const QString badFile = QStringLiteral("Недопустимый файл компонента браузера");
const QString incomplete = QStringLiteral("Компонент браузера неполный");
const QString fileDamaged = QStringLiteral("Комплект браузера повреждён. Данные аккаунтов не менялись");
const QString notProtected = QStringLiteral("Не удалось защитить данные браузера");
const QString protectedMoved = QStringLiteral("Путь компонента изменён");
const QString stagedMoved = QStringLiteral("Путь службы изменён");
const QString stagedChanged = QStringLiteral("Установленный компонент изменён");
const QString outputTooLarge = QStringLiteral("Слишком большой ответ запуска");
const QString runTimedOut = QStringLiteral("Запуск службы браузера не завершился вовремя");
const QString noKit = QStringLiteral("Для сервисов нужен полный комплект Зельворы для Linux со службой браузера");
const QString probeFailed = QStringLiteral("Не удалось проверить компонент браузера");
const QString mismatched = QStringLiteral("Компоненты службы не согласованы");
const QString noBrowser = QStringLiteral("Не найден поддерживаемый Chrome или Edge для Linux");
const QString wait = QStringLiteral("Дождитесь завершения работы сервиса");
const QString oldUnknown = QStringLiteral("Прежняя служба требует сверки");
const QString oldChanged = QStringLiteral("Прежний компонент изменён");
const QString drainRefused = QStringLiteral("Сервис занят, обновление отложено");
const QString stopRefused = QStringLiteral("Прежняя служба сохранена: остановка не подтверждена");
const QString stopUnfinished = QStringLiteral("Остановка службы не завершена. Повтор не выполнен");
const QString notReady = QStringLiteral("Новая служба браузера не подтвердила готовность");
const QString copyFailed = QStringLiteral("Не удалось подготовить копию службы браузера");
} // namespace text

// Files are hashed and copied in pieces of 1 MiB, so memory use does not grow with file size: a
// file of 2.5 MiB takes three reads.
constexpr qint64 kStreamChunk = 1 << 20;
const QString kManifestName = QStringLiteral("runtime.json");
const QString kConnectionName = QStringLiteral("local-connection.json");

// Takes the detail first and the user text second. FileError below is built the other way round,
// with the user text before the detail.
[[noreturn]] void refuse(const QString &detail, const QString &userText) { throw FormatError(detail, userText); }

QString launcherName() { return QStringLiteral("marlevet") + platform::kProgramSuffix; }

QString join(const QString &folder, const QString &relative) { return QDir(folder).filePath(relative); }

QString absolute(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Reached without any link: the fully resolved path is the path itself.
bool resolvesToItself(const QString &path)
{
    // canonicalFilePath gives an empty string for a path that does not exist, so a missing file
    // fails here just as a linked one does.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return !resolved.isEmpty() && resolved == absolute(path);
}

bool lowercaseDigest(const Json &value)
{
    // The type is tested before the text is taken, because get<std::string> throws on any other
    // JSON type.
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{64}"));
    return value.is_string() && pattern.matches(QString::fromStdString(value.get<std::string>()));
}

// The relative path rule of the manifest's file keys.
bool relativeKitPath(const std::string &key)
{
    // A leading slash would make QDir::filePath return the key itself and drop the kit folder in
    // front of it.
    if (key.empty() || key.front() == '/')
        return false;
    // Control characters, backslash, colon and percent are refused anywhere in the key; the test
    // works byte by byte, so UTF-8 letters above 0x7F pass.
    for (const char c : key) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == ':' || c == '%')
            return false;
    }
    // Empty segments catch doubled and trailing slashes. "lib/a.so" passes, while "lib//a.so",
    // "lib/" and "../a.so" are refused, so a joined path cannot climb out of the kit folder by its
    // text.
    for (const QString &segment : QString::fromStdString(key).split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

// Callers go on to look keys up with find, so an array or a bare number is refused even though it
// is valid JSON.
Json parseObject(const QByteArray &bytes, qint64 maxBytes, const QString &what)
{
    Json value = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), std::size_t(maxBytes));
    if (!value.is_object())
        refuse(what + QStringLiteral(" is not an object"), QStringLiteral("Некорректный формат данных"));
    return value;
}

// runtime.json is an envelope: "payload" holds the real manifest as Base64 and "sha256" its
// digest. The kit's identity is the hash of the decoded payload bytes, so spacing in the envelope
// does not change it. That digest later names the staged folder and is compared with what the host
// and the probe report. The raw envelope is kept as well, for copyKit to write out again.
KitManifest readManifest(const QString &folder)
{
    const QString path = join(folder, kManifestName);
    Marlevet::_regular(path);
    if (QFileInfo(path).size() > kKitManifestBytes)
        refuse(QStringLiteral("runtime.json too large"), text::manifestTooLarge);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("runtime.json unreadable"), text::replaced);
    KitManifest manifest;
    // Never more than the cap, should the file grow meanwhile.
    manifest.raw = file.read(kKitManifestBytes + 1);
    // One byte more than the cap was requested, which tells a file of exactly the cap, still
    // accepted, from a longer one.
    if (manifest.raw.size() > kKitManifestBytes)
        refuse(QStringLiteral("runtime.json too large"), text::manifestTooLarge);
    const Json outer = parseObject(manifest.raw, kKitManifestBytes, QStringLiteral("runtime.json"));
    const auto payload = outer.find("payload");
    if (payload == outer.end() || !payload->is_string())
        refuse(QStringLiteral("payload is not a text"), QStringLiteral("Некорректный формат данных"));
    const std::string &encoded = payload->get_ref<const std::string &>();
    const QByteArray bytes = fromBase64(QByteArrayView(encoded.data(), qsizetype(encoded.size())));
    manifest.digest = resourceHash(bytes);
    const auto sha = outer.find("sha256");
    // The digest is compared before the payload is parsed, so a damaged payload is reported as
    // damage and not as bad JSON.
    if (sha == outer.end() || !sha->is_string() || QString::fromStdString(sha->get<std::string>()) != manifest.digest)
        refuse(QStringLiteral("payload digest"), text::kitDamaged);
    manifest.body = parseObject(bytes, qint64(bytes.size()), QStringLiteral("payload"));

    const Json &body = manifest.body;
    // The integer test comes first because a JSON 1.0 would compare equal to 1; only a whole
    // number literal is accepted.
    const auto isOne = [&body](const char *key) {
        const auto found = body.find(key);
        return found != body.end() && found->is_number_integer() && *found == Json(1);
    };
    const auto isText = [&body](const char *key, QLatin1StringView expected) {
        const auto found = body.find(key);
        return found != body.end() && found->is_string()
            && found->get<std::string>() == std::string(expected.data(), std::size_t(expected.size()));
    };
    // The schema, platform, architecture and both protocol numbers must all match. A kit that
    // differs in one of them is called incompatible, not damaged.
    if (!isOne("schema") || !isText("platform", platform::kPlatformName) || !isText("arch", platform::kArchitectureName)
        || !isOne("runtime_protocol") || !isOne("mail_protocol"))
        refuse(QStringLiteral("kit version"), text::incompatible);
    const auto files = body.find("files");
    if (files == body.end() || !files->is_object() || files->size() > kKitMaxFiles || files->empty())
        refuse(QStringLiteral("kit files"), text::incompatible);
    // Each record is checked in full here, which is why verifyFiles and launcherDigest can use
    // at() and get() without testing again.
    for (auto entry = files->begin(); entry != files->end(); ++entry) {
        const Json &record = entry.value();
        if (!relativeKitPath(entry.key()) || !record.is_object())
            refuse(QString::fromStdString(entry.key()), text::badFile);
        const auto size = record.find("size");
        const auto sha256 = record.find("sha256");
        const auto executable = record.find("executable");
        // The parser stores non-negative numbers as unsigned, and those are compared as unsigned:
        // 18446744073709551615 read as qint64 would turn into -1 and slip under the upper limit.
        // The signed branch refuses negative sizes.
        const bool sizeOk = size != record.end() && size->is_number_integer()
            && (size->is_number_unsigned() ? size->get<quint64>() <= quint64(kKitMaxFileBytes)
                                           : size->get<qint64>() >= 0 && size->get<qint64>() <= kKitMaxFileBytes);
        if (!sizeOk || sha256 == record.end() || !lowercaseDigest(*sha256) || executable == record.end()
            || !executable->is_boolean())
            refuse(QString::fromStdString(entry.key()), text::badFile);
    }
    // launcherDigest looks this entry up with at(), which throws when it is missing, so its
    // presence is settled here.
    if (!files->contains(launcherName().toStdString()))
        refuse(QStringLiteral("no launcher"), text::incomplete);
    return manifest;
}

// Compares each listed file with its recorded size and SHA-256. It says nothing about extra files;
// verifyNothingElse covers those.
void verifyFiles(const QString &folder, const Json &files)
{
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        const QString path = join(folder, QString::fromStdString(entry.key()));
        Marlevet::_regular(path);
        const qint64 size = entry.value().at("size").get<qint64>();
        QFile file(path);
        // The size is compared first, so a file of the wrong length is refused without being
        // hashed.
        if (QFileInfo(path).size() != size || !file.open(QIODevice::ReadOnly))
            refuse(QString::fromStdString(entry.key()), text::fileDamaged);
        Sha256Stream digest;
        qint64 read = 0;
        while (!file.atEnd()) {
            const QByteArray chunk = file.read(kStreamChunk);
            // An empty chunk before the end means a failed read. Leaving the loop is enough, since
            // the byte count below then falls short and the file is refused.
            if (chunk.isEmpty())
                break;
            read += chunk.size();
            // A file that grows while it is being read is refused as soon as it passes the listed
            // size, instead of being read to its end.
            if (read > size)
                refuse(QString::fromStdString(entry.key()), text::fileDamaged);
            digest.add(chunk);
        }
        // The count is checked again because the file may have shrunk since its size was taken.
        if (read != size || toHex(digest.finish()) != QString::fromStdString(entry.value().at("sha256").get<std::string>()))
            refuse(QString::fromStdString(entry.key()), text::fileDamaged);
    }
}

// A copy the launcher runs from: the launcher's run path and Python's imports
// take what lies in its folder by name (a library beside the program, a
// module or cache that shadows a listed one), so nothing may lie there but
// the manifest, the listed files and the folders that lead to them.
void verifyNothingElse(const QString &folder, const Json &files)
{
    // The manifest does not list itself, so its name is added by hand.
    std::set<std::string> listedFiles{kManifestName.toStdString()};
    std::set<std::string> listedFolders;
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        const std::string &key = entry.key();
        listedFiles.insert(key);
        // Each slash ends one parent folder: the key "lib/python/os.py" adds "lib" and then
        // "lib/python". An empty folder that leads to no listed file is therefore refused.
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            listedFolders.insert(key.substr(0, slash));
    }
    const std::filesystem::path root(QFile::encodeName(folder).toStdString());
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(root, error);
    const std::filesystem::recursive_directory_iterator end;
    while (!error && walk != end) {
        const std::string relative = walk->path().lexically_relative(root).generic_string();
        // symlink_status does not follow links, so a link to a folder counts as a file here and is
        // refused unless its name is a listed file. The walk does not descend into linked folders
        // either.
        const bool isFolder = std::filesystem::is_directory(walk->symlink_status());
        if (!(isFolder ? listedFolders.contains(relative) : listedFiles.contains(relative)))
            refuse(QString::fromStdString(relative) + QStringLiteral(" is not listed"), text::fileDamaged);
        // The overload with an error code ends the loop instead of throwing, and the test below
        // turns the error into a refusal. A folder that could not be walked to its end thus never
        // passes as complete.
        walk.increment(error);
    }
    if (error)
        refuse(folder + QStringLiteral(": ") + QString::fromStdString(error.message()), text::fileDamaged);
}

// The folder of the staged copies is this user's alone before anything is
// copied into it: the host that protects it runs only from such a copy.
void makePrivate(const QString &folder)
{
    const std::optional<QString> own = platform::ensurePrivateFolder(folder);
    if (!own)
        throw FileError(FileError::Reason::Io, text::notProtected, folder);
    // The path handed back must be the one asked for; a different one means the folder was reached
    // through some other place.
    if (*own != absolute(folder))
        refuse(folder, text::protectedMoved);
}

// Copies content and then permissions, and throws on the first failure. A partly written target is
// left for _stageCopy to remove with the whole temporary folder.
void copyStream(const QString &from, const QString &to)
{
    QFile source(from);
    QFile target(to);
    if (!source.open(QIODevice::ReadOnly))
        throw FileError(FileError::Reason::Io, text::copyFailed, from + QStringLiteral(": ") + source.errorString());
    // NewOnly makes the open fail if the target already exists, so nothing that appeared in the
    // temporary folder is overwritten or written through.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw FileError(FileError::Reason::Io, text::copyFailed, to + QStringLiteral(": ") + target.errorString());
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kStreamChunk);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            throw FileError(FileError::Reason::Io, text::copyFailed, from + QStringLiteral(": ") + source.errorString());
        if (target.write(chunk) != chunk.size())
            throw FileError(FileError::Reason::Io, text::copyFailed, to + QStringLiteral(": ") + target.errorString());
    }
    // QFile buffers writes, so a full disk may show only here; in the destructor the error would
    // be lost.
    if (!target.flush())
        throw FileError(FileError::Reason::Io, text::copyFailed, to + QStringLiteral(": ") + target.errorString());
    // Kit files keep their executable bit: the launcher runs from the copy.
    target.setPermissions(source.permissions());
}

// Copies just the listed files, so extras lying in the installation do not reach the staged copy.
// The caller verifies the result afterwards.
void copyKit(const QString &kitFolder, const QString &temporary, const KitManifest &manifest)
{
    const Json &files = manifest.body.at("files");
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        const QString relative = QString::fromStdString(entry.key());
        const QString to = join(temporary, relative);
        if (!QDir().mkpath(QFileInfo(to).absolutePath()))
            throw FileError(FileError::Reason::Io, text::copyFailed, to);
        copyStream(join(kitFolder, relative), to);
    }
    // Written from the bytes read earlier and not copied from disk, so the copy carries exactly
    // the manifest whose digest names its folder, even if the installed one has changed since.
    QFile file(join(temporary, kManifestName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(manifest.raw) != manifest.raw.size()
        || !file.flush())
        throw FileError(FileError::Reason::Io, text::copyFailed, file.fileName() + QStringLiteral(": ") + file.errorString());
}

// The answer of one runtime API call, as the stop wait tells its cases apart.
struct RuntimeAnswer {
    // Gone means there is no connection file and Refused that nothing accepts connections on the
    // port; hostGone takes either as proof of a stopped host. Failed covers the rest, such as a
    // timeout, a status other than 200 or a reply that does not parse, and it proves nothing.
    enum class Kind { Reply, Gone, Refused, Failed };
    Kind kind = Kind::Failed;
    Json value;
};

// Where the running host listens on loopback and the bearer token it expects, as read from its
// connection file.
struct Connection {
    quint16 port = 0;
    QByteArray token;
};

// Gone when there is no connection file; nullopt when it fails a check.
std::optional<Connection> readConnection(const QString &folder, bool &gone)
{
    const QString path = join(folder, kConnectionName);
    // exists follows links and is false for a dangling one. The second test keeps such a link from
    // counting as gone; it then fails _regular and gives nullopt with gone still false.
    gone = !QFileInfo(path).exists() && !QFileInfo(path).isSymLink();
    if (gone)
        return std::nullopt;
    try {
        Marlevet::_regular(path);
        QFile file(path);
        if (QFileInfo(path).size() > kRuntimeConnectionBytes || !file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = file.read(kRuntimeConnectionBytes + 1);
        if (bytes.size() > kRuntimeConnectionBytes)
            return std::nullopt;
        const Json object = parseObject(bytes, kRuntimeConnectionBytes, QStringLiteral("connection file"));
        const auto port = object.find("port");
        const auto token = object.find("token");
        if (port == object.end() || !port->is_number_integer() || token == object.end() || !token->is_string())
            return std::nullopt;
        if (port->is_number_unsigned() ? port->get<quint64>() > 65535
                                       : port->get<qint64>() < 1 || port->get<qint64>() > 65535)
            return std::nullopt;
        return Connection{quint16(port->get<qint64>()), QByteArray::fromStdString(token->get<std::string>())};
    } catch (const std::exception &) {
        // A refusal from _regular or from the parser ends up here, so a malformed file counts as a
        // failed call and not as a stopped host.
        return std::nullopt;
    }
}

// Sends a POST when there is a body and a GET otherwise. The connection file is read anew on each
// call, so polling picks up the port and token of a newly started host.
QCoro::Task<RuntimeAnswer> callRuntime(QString folder, QString path, std::optional<Json> body)
{
    RuntimeAnswer answer;
    bool gone = false;
    const std::optional<Connection> connection = readConnection(folder, gone);
    if (!connection) {
        answer.kind = gone ? RuntimeAnswer::Kind::Gone : RuntimeAnswer::Kind::Failed;
        co_return answer;
    }
    const MarlevetTimings timings = Marlevet::timings;
    const QString address = QStringLiteral("http://127.0.0.1:") + QString::number(connection->port) + path;
    HttpRequest request;
    request.method = body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET");
    request.url = QUrl(address, QUrl::StrictMode);
    request.headers.emplace_back("Authorization", "Bearer " + connection->token);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        request.body = QByteArray::fromStdString(body->dump());
    }
    // The request goes to loopback and carries the token, so it must not be routed through a proxy
    // set for the application.
    request.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    HttpLimits limits;
    limits.connectMs = timings.apiConnect.count();
    limits.headMs = timings.apiResponse.count();
    limits.bodyMs = timings.apiResponse.count();
    limits.bodyPause = true;
    limits.bodyBytes = kRuntimeReplyBytes;
    QCoro::Task<HttpReply> exchange = httpExchange(systemClock(), std::move(request), limits);
    const HttpReply reply = co_await std::move(exchange);
    if (reply.outcome == HttpReply::Outcome::failed && reply.error == QNetworkReply::ConnectionRefusedError) {
        answer.kind = RuntimeAnswer::Kind::Refused;
        co_return answer;
    }
    // The kind is still Failed from its initial value, here and when the parse below throws.
    if (reply.outcome != HttpReply::Outcome::replied || reply.status != 200)
        co_return answer;
    try {
        answer.value = parseObject(reply.body, kRuntimeReplyBytes, QStringLiteral("runtime reply"));
        answer.kind = RuntimeAnswer::Kind::Reply;
    } catch (const std::exception &) {
    }
    co_return answer;
}

// A missing key or a value that is not a boolean counts as false, so the text "true" or the number
// 1 does not pass.
bool isTrue(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Staged copies live beside the data folder, not in it: for /home/u/app/browser the parent is
// /home/u/app/runtime/browser, and each kit gets a subfolder named by its digest.
QString stagedParent(const QString &browserDataFolder)
{
    return join(QFileInfo(absolute(browserDataFolder)).absolutePath(), QStringLiteral("runtime/browser"));
}

// The launcher's listed SHA-256 in a kit's manifest.
QString launcherDigest(const KitManifest &manifest)
{
    return QString::fromStdString(manifest.body.at("files").at(launcherName().toStdString()).at("sha256").get<std::string>());
}

// The launcher opened once and, when a digest is given, proved through that
// descriptor; the process then starts from the same descriptor.
std::unique_ptr<platform::ProgramFile> openLauncher(const QString &path, const std::optional<QString> &sha256,
                                                    const QStringList &arguments)
{
    auto program = std::make_unique<platform::ProgramFile>(path);
    const std::optional<QByteArray> bytes = program->readAll();
    // With no digest given, a launcher that can be read is enough. An unreadable one is refused in
    // both cases.
    if (!bytes || (sha256 && resourceHash(*bytes) != *sha256))
        refuse(path, text::replaced);
    if (Marlevet::startHook)
        Marlevet::startHook(path, arguments);
    return program;
}

// The detached host; its id lets a failed start be ended again.
qint64 startHost(const QString &copy, const QString &browserDataFolder, const QString &sha256)
{
    const QStringList arguments{QStringLiteral("--root"), absolute(browserDataFolder)};
    const std::unique_ptr<platform::ProgramFile> program = openLauncher(join(copy, launcherName()), sha256, arguments);
    QProcess process;
    process.setArguments(arguments);
    // The host outlives this process, so its three standard streams go to the null device and not
    // to pipes that would close with the application.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 processId = 0;
    if (!program->startDetached(process, &processId))
        throw UserError(QStringLiteral("Не удалось запустить службу браузера: ") + processErrorWording(process.error()));
    return processId;
}

// Asks the process to end, waits up to killGrace and then kills it. It returns without confirming
// the kill, so _ensure still calls hostGone before it reuses the folder.
QCoro::Task<> endHost(qint64 processId)
{
    // The id is still 0 when startHost threw before a process existed, and then there is nothing
    // to end.
    if (processId <= 0)
        co_return;
    platform::terminateProcess(processId);
    Clock &clock = systemClock();
    const qint64 deadline = clock.monotonicMillis() + Marlevet::timings.killGrace.count();
    // The pause is capped at 50 ms so that a quick exit is noticed soon: a poll interval of 200
    // gives 50, one of 20 stays 20.
    while (platform::processRunning(processId) && clock.monotonicMillis() < deadline)
        co_await clock.sleep(std::min<qint64>(Marlevet::timings.pollInterval.count(), 50));
    if (platform::processRunning(processId))
        platform::killProcess(processId);
}

// The host serves that kit: it reports the kit's digest and is not draining.
bool servesKit(const Json &status, const QString &digest)
{
    const auto found = status.find("runtime_digest");
    return found != status.end() && found->is_string() && QString::fromStdString(found->get<std::string>()) == digest
           && !isTrue(status, "draining");
}

// Gone only once its port refuses or its connection file is gone: a slow or
// failed reply may come from a host that still holds the folder.
QCoro::Task<bool> hostGone(QString folder)
{
    const QString statusPath = QStringLiteral("/api/runtime/status");
    Clock &clock = systemClock();
    const qint64 deadline = clock.monotonicMillis() + Marlevet::timings.stopLimit.count();
    while (true) {
        const RuntimeAnswer answer = co_await callRuntime(folder, statusPath, std::nullopt);
        if (answer.kind == RuntimeAnswer::Kind::Refused || answer.kind == RuntimeAnswer::Kind::Gone)
            co_return true;
        // The deadline is tested after the call, so the host is asked at least once even with a
        // limit of zero.
        if (clock.monotonicMillis() > deadline)
            co_return false;
        co_await clock.sleep(Marlevet::timings.pollInterval.count());
    }
}

} // namespace

// Looks in the application's assets first and then in data/marlevet. An empty string means neither
// folder exists, which _ensure reports as no kit.
QString Marlevet::kitFolder()
{
    const QString install = installFolder.isEmpty() ? platform::programFolder() : installFolder;
    const QString assets = install + QStringLiteral("/data/") + appAssetsFolderName() + QStringLiteral("/assets/marlevet");
    if (QFileInfo(assets).isDir())
        return assets;
    const QString beside = install + QStringLiteral("/data/marlevet");
    return QFileInfo(beside).isDir() ? beside : QString();
}

// Demands an existing plain file whose path contains no link at any level, since a linked parent
// folder also changes the resolved path.
void Marlevet::_regular(const QString &file)
{
    const QFileInfo info(file);
    if (!info.isFile() || !resolvesToItself(file))
        refuse(file, text::replaced);
}

QCoro::Task<KitManifest> Marlevet::_manifest(QString folder)
{
    co_return readManifest(folder);
}

// Hashing a whole kit would block the event loop, so it runs off it. The job refers to locals of
// this coroutine, which stay alive because the coroutine is suspended until the job is done.
QCoro::Task<> Marlevet::_verify(QString folder, Json files)
{
    const QString where = folder;
    const Json listed = std::move(files);
    std::function<void()> job = [&where, &listed] { verifyFiles(where, listed); };
    co_await runOffLoop(std::move(job));
}

// Used for staged copies, where an unlisted file is a reason to refuse. The installation is
// checked with _verify alone, so extra files there are tolerated.
QCoro::Task<> Marlevet::_verifyCopy(QString folder, Json files)
{
    const QString where = folder;
    const Json listed = std::move(files);
    std::function<void()> job = [&where, &listed] {
        verifyFiles(where, listed);
        verifyNothingElse(where, listed);
    };
    co_await runOffLoop(std::move(job));
}

// Has the staged launcher protect the folder by running it with --protect-directory. Any exit code
// but 0 is a failure, including the -1 that _run reports for a crash.
QCoro::Task<> Marlevet::_directory(QString folder)
{
    if (!launcherPath)
        throw FileError(FileError::Reason::Io, text::notProtected, QStringLiteral("no launcher"));
    const QString program = *launcherPath;
    QStringList arguments{QStringLiteral("--protect-directory"), absolute(folder)};
    const LauncherRun run = co_await _run(program, arguments);
    if (run.code != 0)
        throw FileError(FileError::Reason::Io, text::notProtected, QStringLiteral("exit code ") + QString::number(run.code));
    // Checked after the run, so a folder that was replaced by a link in the meantime is refused.
    if (!resolvesToItself(folder))
        refuse(folder, text::protectedMoved);
}

// Returns the folder of a verified copy of this kit, reusing one from an earlier run or making a
// new one. The folder name is the manifest digest, so kits of different versions lie side by side
// and the previous one stays available for going back.
QCoro::Task<QString> Marlevet::_stage(QString kitFolder, QString browserDataFolder, KitManifest manifest)
{
    const QString base = stagedParent(browserDataFolder);
    makePrivate(base);
    const QString target = join(base, manifest.digest);
    const Json files = manifest.body.at("files");
    if (QFileInfo(target).isDir()) {
        if (!resolvesToItself(target))
            refuse(target, text::stagedMoved);
        // The folder name alone proves nothing, so the manifest inside is read again and its
        // digest compared before the files are verified.
        const KitManifest staged = co_await _manifest(target);
        if (staged.digest != manifest.digest)
            refuse(target, text::stagedChanged);
        co_await _verifyCopy(target, files);
    } else {
        co_await _stageCopy(kitFolder, base, target, manifest);
    }
    // The launcher runs only from the verified copy, never from the
    // installation, whose files it would take by path after their check.
    launcherPath = join(target, launcherName());
    // This runs the launcher through launcherPath, so it has to follow the assignment above.
    co_await _directory(base);
    co_return target;
}

// A new copy: made in a temporary folder beside the target, verified there and
// renamed into place whole.
QCoro::Task<> Marlevet::_stageCopy(QString kitFolder, QString base, QString target, KitManifest manifest)
{
    const Json files = manifest.body.at("files");

    QTemporaryDir temporary(join(base, QStringLiteral(".browser34-XXXXXX")));
    if (!temporary.isValid())
        throw FileError(FileError::Reason::Io, text::copyFailed, temporary.errorString());
    // After the rename the folder is the staged copy under its new name, so automatic removal is
    // switched off and the failure branch cleans up instead.
    temporary.setAutoRemove(false);
    const QString folder = temporary.path();
    std::exception_ptr failure;
    try {
        const QString kit = kitFolder;
        const KitManifest &copied = manifest;
        std::function<void()> copy = [&kit, &folder, &copied] { copyKit(kit, folder, copied); };
        co_await runOffLoop(std::move(copy));
        if (stagingHook)
            stagingHook(folder);
        co_await _verifyCopy(folder, files);
        std::error_code error;
        // Source and target share the parent folder, so this is a plain rename and not a second
        // copy. An interrupted run leaves a folder with a temporary name, never a half-filled one
        // under the digest.
        std::filesystem::rename(folder.toStdString(), target.toStdString(), error);
        if (error)
            throw FileError(FileError::Reason::Io, text::copyFailed, QString::fromStdString(error.message()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Removes what was copied so far before the original error goes on to the caller.
        if (QFileInfo::exists(folder))
            QDir(folder).removeRecursively();
        std::rethrow_exception(failure);
    }
    co_return;
}

// Runs the launcher to its end and returns its exit code and standard output. A failed start, a
// timeout and too much output are thrown; a nonzero exit code is returned for the caller to judge.
QCoro::Task<LauncherRun> Marlevet::_run(QString program, QStringList arguments)
{
    // Taken as a copy, so a change to the static timings while this coroutine is suspended does
    // not affect a run already under way.
    const MarlevetTimings limits = timings;
    auto process = std::make_unique<QProcess>();
    QProcess *raw = process.get();
    raw->setStandardInputFile(QProcess::nullDevice());
    struct Streams {
        QByteArray out;
        QByteArray err;
        bool tooLarge = false;
    };
    // Shared with the read handlers, because the process and its handlers can outlive this
    // coroutine when a killed process is left to end by itself.
    auto streams = std::make_shared<Streams>();
    const auto take = [raw, streams](QProcess::ProcessChannel channel) {
        QByteArray &into = channel == QProcess::StandardOutput ? streams->out : streams->err;
        raw->setReadChannel(channel);
        const QByteArray chunk = raw->readAll();
        if (chunk.isEmpty())
            return;
        // The cap holds for each stream on its own. The chunk that would exceed it is dropped
        // whole, so the buffer never grows past the cap.
        if (into.size() + chunk.size() > kLauncherStreamBytes) {
            // That stream is read no further; the run fails once it has ended.
            streams->tooLarge = true;
            raw->closeReadChannel(channel);
            return;
        }
        into.append(chunk);
    };
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [take] { take(QProcess::StandardOutput); });
    QObject::connect(raw, &QProcess::readyReadStandardError, raw, [take] { take(QProcess::StandardError); });
    // Every event of the run restarts this timer, so one wait on it sees them all.
    QTimer wake;
    wake.setSingleShot(true);
    QTimer *wakeTimer = &wake;
    // A zero timer fires on the next turn of the event loop. A state change during start() is
    // therefore not missed: the wait below begins before the timer can fire.
    QObject::connect(raw, &QProcess::stateChanged, &wake, [wakeTimer] { wakeTimer->start(0); });
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&limit, &QTimer::timeout, &wake, [wakeTimer, &timedOut] {
        timedOut = true;
        wakeTimer->start(0);
    });

    const std::unique_ptr<platform::ProgramFile> launcher = openLauncher(program, launcherSha256, arguments);
    launcher->start(*raw, arguments);
    limit.start(int(limits.runLimit.count()));
    // The timer says only that something happened, so state and flag are tested again after each
    // wake. A change from starting to running, for example, leads to another wait.
    while (raw->state() != QProcess::NotRunning && !timedOut) {
        SignalWait woken(&wake, &QTimer::timeout);
        co_await woken;
    }
    limit.stop();
    // A launcher that never started has neither output nor exit code, so this case is settled
    // before either is looked at.
    if (raw->error() == QProcess::FailedToStart)
        throw UserError(QStringLiteral("Не удалось запустить службу браузера: ") + processErrorWording(raw->error()));
    if (raw->state() == QProcess::NotRunning) {
        // Output may still be buffered when the process ends, so both streams are emptied once
        // more before the size flag is judged.
        take(QProcess::StandardOutput);
        take(QProcess::StandardError);
    }

    if (timedOut || streams->tooLarge) {
        // After a timeout the process is still running: it is first asked to terminate and gets
        // killGrace to do so. After too much output it has normally ended already and this block
        // is skipped.
        if (raw->state() != QProcess::NotRunning) {
            raw->terminate();
            QTimer grace;
            grace.setSingleShot(true);
            bool graceOver = false;
            QObject::connect(&grace, &QTimer::timeout, &wake, [wakeTimer, &graceOver] {
                graceOver = true;
                wakeTimer->start(0);
            });
            grace.start(int(limits.killGrace.count()));
            while (raw->state() != QProcess::NotRunning && !graceOver) {
                SignalWait woken(&wake, &QTimer::timeout);
                co_await woken;
            }
            if (raw->state() != QProcess::NotRunning) {
                raw->kill();
                // Not waited for any longer: it is deleted when it ends.
                QObject::connect(raw, &QProcess::finished, raw, &QObject::deleteLater);
                // The wake timer belongs to this coroutine and is about to go, so the process must
                // no longer signal it.
                raw->disconnect(&wake);
                // Ownership passes to the deleteLater connection. Destroying a running QProcess
                // here would block the event loop until the process has ended.
                process.release();
            }
        }
        if (timedOut)
            refuse(program, text::runTimedOut);
        refuse(program, text::outputTooLarge);
    }
    LauncherRun run;
    // exitCode is meaningful only after a normal exit. A crash becomes -1, so callers need just
    // one test against 0.
    run.code = raw->exitStatus() == QProcess::NormalExit ? raw->exitCode() : -1;
    run.out = QString::fromUtf8(streams->out);
    co_return run;
}

// Folds each kind of failure into nullopt, which is enough for callers that need a positive
// answer. hostGone calls callRuntime directly because it must tell a refused port from a failed
// reply.
QCoro::Task<std::optional<Json>> Marlevet::_api(QString browserDataFolder, QString path, std::optional<Json> body)
{
    const RuntimeAnswer answer = co_await callRuntime(browserDataFolder, path, std::move(body));
    if (answer.kind != RuntimeAnswer::Kind::Reply)
        co_return std::nullopt;
    co_return answer.value;
}

// Polls until the host reports this digest and is not draining. An answer with another digest does
// not end the wait early; it is asked again until the limit runs out.
QCoro::Task<> Marlevet::_ready(QString browserDataFolder, QString digest)
{
    Clock &clock = systemClock();
    const qint64 deadline = clock.monotonicMillis() + timings.readyLimit.count();
    const QString statusPath = QStringLiteral("/api/runtime/status");
    while (clock.monotonicMillis() < deadline) {
        const std::optional<Json> status = co_await _api(browserDataFolder, statusPath);
        if (status && servesKit(*status, digest))
            co_return;
        co_await clock.sleep(timings.pollInterval.count());
    }
    refuse(digest, text::notReady);
}

// The order matters: everything that can be checked is checked while the old host still runs, so a
// bad kit, a failed probe or a missing browser leaves it untouched. Only then is the old host
// drained, stopped and replaced.
QCoro::Task<> Marlevet::_ensure(QString browserDataFolder)
{
    const QString folder = absolute(browserDataFolder);
    const QString kit = kitFolder();
    if (kit.isEmpty())
        refuse(QStringLiteral("no kit folder"), text::noKit);
    // An installation lays the launcher without a kit: no manifest at all is
    // no kit, while a manifest that is a link or does not match was tampered with.
    const QFileInfo manifestFile(join(kit, kManifestName));
    if (!manifestFile.exists() && !manifestFile.isSymLink())
        refuse(QStringLiteral("no kit manifest"), text::noKit);
    const KitManifest installed = co_await _manifest(kit);
    co_await _verify(kit, installed.body.at("files"));
    // Must be set before _stage, which runs the launcher through _run and relies on this digest.
    launcherSha256 = launcherDigest(installed);
    const QString staged = co_await _stage(kit, folder, installed);
    co_await _directory(folder);

    const QString statusPath = QStringLiteral("/api/runtime/status");
    const std::optional<Json> status = co_await _api(folder, statusPath);
    // The usual case: the host already serves this kit, so neither the probe nor a restart is
    // needed.
    if (status && servesKit(*status, installed.digest))
        co_return;

    // The staged launcher describes itself before anything is stopped. Its digest must equal the
    // installed manifest's, and it must report both isolation and an available browser.
    QStringList probeArguments{QStringLiteral("--probe")};
    const LauncherRun probe = co_await _run(join(staged, launcherName()), probeArguments);
    if (probe.code != 0)
        refuse(QStringLiteral("probe exit code ") + QString::number(probe.code), text::probeFailed);
    const QByteArray probeBytes = probe.out.toUtf8();
    const Json reply = parseObject(probeBytes, qint64(probeBytes.size()), QStringLiteral("probe"));
    const auto probeDigest = reply.find("runtime_digest");
    if (!isTrue(reply, "isolated") || probeDigest == reply.end() || !probeDigest->is_string()
        || QString::fromStdString(probeDigest->get<std::string>()) != installed.digest)
        refuse(QStringLiteral("probe"), text::mismatched);
    if (!isTrue(reply, "browser_available"))
        refuse(QStringLiteral("probe"), text::noBrowser);

    QString old;
    QString oldCopy;
    QString oldLauncher;
    // No status means no host gave a usable answer; the steps for stopping one are skipped and old
    // stays empty, which also rules out going back later.
    if (status) {
        if (isTrue(*status, "busy") || isTrue(*status, "draining"))
            refuse(QStringLiteral("host busy"), text::wait);
        const auto digest = status->find("runtime_digest");
        // The digest comes from the host's reply and becomes a folder name below, so anything
        // other than lowercase hex of a SHA-256 is refused before it is joined to a path.
        if (digest == status->end() || !lowercaseDigest(*digest))
            refuse(QStringLiteral("old digest"), text::oldUnknown);
        old = QString::fromStdString(digest->get<std::string>());
        oldCopy = join(stagedParent(folder), old);
        const KitManifest previous = co_await _manifest(oldCopy);
        if (previous.digest != old)
            refuse(oldCopy, text::oldChanged);
        // It runs again should the new host fail.
        co_await _verifyCopy(oldCopy, previous.body.at("files"));
        oldLauncher = launcherDigest(previous);

        Json digestBody = Json::object();
        // The digest goes along with drain, shutdown and resume, naming the host these requests
        // are meant for.
        digestBody["runtime_digest"] = old.toStdString();
        const std::optional<Json> request = digestBody;
        const QString drainPath = QStringLiteral("/api/runtime/drain");
        const std::optional<Json> drained = co_await _api(folder, drainPath, request);
        if (!drained || !isTrue(*drained, "draining"))
            refuse(QStringLiteral("drain"), text::drainRefused);
        const QString shutdownPath = QStringLiteral("/api/runtime/shutdown");
        const std::optional<Json> stopping = co_await _api(folder, shutdownPath, request);
        if (!stopping || !isTrue(*stopping, "stopping")) {
            const QString resumePath = QStringLiteral("/api/runtime/resume");
            // The drain has already taken effect, so the host is asked to take up work again. The
            // result is not looked at, since the update is refused either way.
            co_await _api(folder, resumePath, request);
            refuse(QStringLiteral("shutdown"), text::stopRefused);
        }
        // The host's promise to stop is not enough: the new one may start only once the port
        // refuses or the connection file is gone, as two hosts must not share a folder.
        if (!co_await hostGone(folder))
            refuse(QStringLiteral("old host still answers"), text::stopUnfinished);
    }

    qint64 started = 0;
    // The error is kept and handled after the try block, because C++ does not allow co_await
    // inside a catch handler.
    std::exception_ptr failure;
    try {
        started = startHost(staged, folder, launcherDigest(installed));
        co_await _ready(folder, installed.digest);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (!old.isEmpty()) {
        // A host that answers for another kit, or stays draining, failed as
        // much as one that never answers. One host per folder: the new one
        // goes first, and the old one comes back only once the folder is free.
        const std::optional<Json> answering = co_await _api(folder, statusPath);
        // The new host may have become ready just after the limit ran out. It is then left
        // running, although the caller still receives the timeout.
        if (!answering || !servesKit(*answering, installed.digest)) {
            co_await endHost(started);
            // If the folder is not confirmed free, the old host stays stopped, since starting it
            // could put two hosts on one folder.
            if (co_await hostGone(folder)) {
                startHost(oldCopy, folder, oldLauncher);
                co_await _ready(folder, old);
            }
        }
    }
    // Going back to the old host does not count as success: the caller still learns why the new
    // one failed.
    std::rethrow_exception(failure);
}

// Wraps _ensure so that the entry in _pending goes away on both outcomes. Without this, a failed
// attempt would be handed to later callers for the same folder.
QCoro::Task<> Marlevet::_settle(QString key, QString browserDataFolder)
{
    std::exception_ptr failure;
    try {
        co_await _ensure(browserDataFolder);
    } catch (...) {
        failure = std::current_exception();
    }
    _pending.erase(key);
    if (failure)
        std::rethrow_exception(failure);
}

// The entry point: the first call for a folder starts the work, and calls made while it runs wait
// for the same result, including its error.
QCoro::Task<> Marlevet::ensure(QString browserDataFolder)
{
    const QString key = QFileInfo(browserDataFolder).absoluteFilePath();
    std::shared_ptr<SharedFlight> flight;
    if (const auto found = _pending.find(key); found != _pending.end()) {
        flight = found->second;
    } else {
        flight = SharedFlight::launch(_settle(key, browserDataFolder));
        // The task may finish before launch returns, and _settle has then already erased its key.
        // Storing the flight anyway would leave a finished entry that nothing removes, and later
        // calls would get its old result.
        if (!flight->done())
            _pending[key] = flight;
    }
    co_await SharedFlight::wait(flight);
}

} // namespace quillon
