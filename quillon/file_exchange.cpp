#include "file_exchange.h"
#include "toolkit_errors.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "desktop_platform.h"
#include "errors.h"
#include "network.h"
#include "photo_archive.h"
#include "http_exchange.h"
#include "relay_client.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <memory>

namespace quillon {

namespace {

constexpr qint64 kReadBuffer = 1'048'576;

const TextPattern &transferIdPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{40}"));
    return pattern;
}

// A reply that never came whole, as the relay client words it.
[[noreturn]] void unreplied(const HttpReply &reply)
{
    if (reply.outcome == HttpReply::Outcome::timedOut)
        throw RelayTransportError(RelayTransportError::Kind::Timeout, QStringLiteral("time-out"));
    if (reply.outcome == HttpReply::Outcome::unanswered)
        throw RelayTransportError(RelayTransportError::Kind::Unanswered, unansweredWording());
    throw RelayTransportError(RelayTransportError::Kind::Socket, networkErrorWording(reply.error));
}

QString textOf(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return QString();
    return QString::fromStdString(object[key].get<std::string>());
}

// A folder that must be itself all the way: no link in its place, and
// resolving to the path it was formed as.
void ensureOwnFolder(const QString &path, const QString &failure)
{
    if (QFileInfo(path).isSymLink())
        throw FileError(FileError::Reason::SymbolicLink, failure);
    if (!QDir().mkpath(path) || QFileInfo(path).canonicalFilePath() != path)
        throw FileError(FileError::Reason::SymbolicLink, failure);
}

} // namespace

bool safeTransferName(const QString &name)
{
    if (name.isEmpty() || name.size() > 180)
        return false;
    if (name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar ch : name) {
        const char16_t u = ch.unicode();
        if (u == u'\\' || u == u'/' || u <= 0x1F || u == 0x7F)
            return false;
        if (u == u'<' || u == u'>' || u == u':' || u == u'"' || u == u'|' || u == u'?' || u == u'*')
            return false;
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    static const TextPattern device(QStringLiteral("(CON|PRN|AUX|NUL|COM[1-9\u00B9\u00B2\u00B3]|LPT[1-9\u00B9\u00B2\u00B3])"));
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (!stem.isEmpty() && stem.back().isSpace())
        stem.chop(1);
    return !device.matches(stem.toUpper());
}

QString fileSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" Б");
    if (bytes >= 1'048'576)
        return QString::number(double(bytes) / 1'048'576.0, 'f', 1) + QStringLiteral(" МиБ");
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" КиБ");
}

QUrl FileExchange::uri(const QString &path) const
{
    const QUrl base = _link.base();
    const bool loopback = base.scheme() == QLatin1String("http")
                          && (base.host() == QLatin1String("127.0.0.1") || base.host() == QLatin1String("localhost"));
    if (base.scheme() != QLatin1String("https") && !loopback)
        throw FormatError(QStringLiteral("not https"), QStringLiteral("Нужен HTTPS"));
    return relayUrl(base, path);
}

QCoro::Task<Json> FileExchange::send(QString file, QString name, QString hostId, TransferProgress progress,
                                     std::optional<QString> direction, bool shared)
{
    QPointer<NetworkLink> link(&_link);
    if (!safeTransferName(name))
        throw FormatError(QStringLiteral("name"), QStringLiteral("Недопустимое имя файла"));
    const QFileInfo info(file);
    const qint64 length = info.isFile() ? info.size() : 0;
    if (length < 1 || length > kMaxFileBytes)
        throw FormatError(QStringLiteral("size"), QStringLiteral("Выберите непустой файл до 25 МиБ"));
    const std::optional<QString> digest = fileDigest(file);
    if (!digest)
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось прочитать файл"), file);

    Json announce = Json::object();
    if (!shared) {
        announce["host_id"] = hostId.toStdString();
        announce["direction"] = direction ? direction->toStdString()
                                          : std::string(_link.controlOnly() ? "to_host" : "to_phone");
    }
    announce["name"] = name.toStdString();
    announce["size"] = length;
    announce["sha256"] = digest->toStdString();
    QCoro::Task<Json> announcing = _link.call(shared ? QStringLiteral("/api/files/shared") : QStringLiteral("/api/transfers"), announce);
    const Json reply = co_await std::move(announcing);
    if (!link)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    const QString id = textOf(reply, "id");
    if (!transferIdPattern().matches(id))
        throw FormatError(QStringLiteral("transfer id"), QStringLiteral("Недопустимая передача"));

    auto body = std::make_unique<QFile>(file);
    if (!body->open(QIODevice::ReadOnly))
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось прочитать файл"), file);
    HttpRequest request;
    request.method = QByteArrayLiteral("PUT");
    request.url = uri(QStringLiteral("api/transfers/") + id + QStringLiteral("/content"));
    request.headers.emplace_back("Authorization", "Bearer " + _link.token().value_or(QString()).toUtf8());
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.headers.emplace_back("Content-Length", QByteArray::number(length));
    request.stream = std::move(body);
    HttpLimits limits;
    limits.connectMs = kConnectMs;
    limits.sendMs = kUploadMs;
    limits.headMs = kUploadReplyMs;
    limits.bodyMs = kUploadReplyMs;
    HttpExchange call(_link.controller().clock(), std::move(request), limits);
    const auto uploaded = [&](qint64 sent, qint64) {
        if (progress && sent > 0)
            progress(sent, length);
    };
    QObject::connect(&call, &HttpExchange::uploaded, &call, uploaded);
    QCoro::Task<HttpReply> waiting = call.finished();
    const HttpReply sent = co_await std::move(waiting);
    if (sent.outcome != HttpReply::Outcome::replied)
        unreplied(sent);
    const int status = sent.status;
    if (status != 200) {
        QString text;
        const QByteArray &bytes = sent.body;
        if (isValidUtf8(std::string_view(bytes.constData(), std::size_t(bytes.size()))))
            text = QString::fromUtf8(bytes);
        throw UserError(QStringLiteral("Не удалось отправить файл (") + QString::number(status) + QStringLiteral("): ")
                        + (text.size() < 500 ? text : QString()));
    }
    Json result = reply;
    result["name"] = name.toStdString();
    result["size"] = length;
    result["sha256"] = digest->toStdString();
    co_return result;
}

QCoro::Task<QString> FileExchange::fetch(Json record, QString folder, TransferProgress progress)
{
    const QString id = textOf(record, "id");
    const QString name = textOf(record, "name");
    if (!transferIdPattern().matches(id) || !safeTransferName(name))
        throw FormatError(QStringLiteral("transfer"), QStringLiteral("Недопустимая передача"));
    const Json sizeValue = record.value("size", Json());
    if (!sizeValue.is_number_integer() || sizeValue.get<qint64>() < 1 || sizeValue.get<qint64>() > kMaxFileBytes)
        throw FormatError(QStringLiteral("size"), QStringLiteral("Недопустимый размер"));
    const qint64 size = sizeValue.get<qint64>();
    const QString digest = textOf(record, "sha256");

    if (QFileInfo(folder).isSymLink())
        throw FileError(FileError::Reason::SymbolicLink, QStringLiteral("Каталог не должен быть ссылкой"));
    if (!QDir().mkpath(folder))
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось создать папку"), folder);
    if (QFileInfo(folder).isSymLink())
        throw FileError(FileError::Reason::SymbolicLink, QStringLiteral("Каталог не должен быть ссылкой"));
    const QString target = folder + u'/' + name;
    const QString partial = target + QStringLiteral(".part");
    if (QFileInfo(target).isSymLink() || QFileInfo(partial).isSymLink())
        throw FileError(FileError::Reason::SymbolicLink, QStringLiteral("Файл не должен быть ссылкой"));
    if (QFileInfo::exists(target)) {
        if (QFileInfo(target).size() == size && fileDigest(target) == digest)
            co_return target;
        throw FileError(FileError::Reason::SiblingExists,
                        QStringLiteral("Файл с таким именем уже существует. Он не перезаписан."));
    }

    auto output = std::make_unique<QFile>(partial);
    qint64 count = 0;
    // Hashed as it is written, so the check does not read the whole file back.
    Sha256Stream received;
    bool headChecked = false;
    std::exception_ptr failure;
    HttpRequest request;
    request.url = uri(QStringLiteral("api/transfers/") + id + QStringLiteral("/content"));
    request.headers.emplace_back("Authorization", "Bearer " + _link.token().value_or(QString()).toUtf8());
    // Unbounded by default: a loop busy elsewhere would let a whole download pile up here.
    request.readBufferBytes = kReadBuffer;
    HttpLimits limits;
    limits.connectMs = kConnectMs;
    limits.headMs = kIdleMs;
    limits.bodyMs = kIdleMs;
    limits.bodyPause = true;
    HttpExchange call(_link.controller().clock(), std::move(request), limits, HttpExchange::Body::streamed);
    const auto fail = [&](std::exception_ptr error) {
        if (!failure)
            failure = error;
        call.stop();
    };
    const auto checkHead = [&] {
        if (headChecked)
            return true;
        if (failure || !call.reply().headed())
            return false;
        headChecked = true;
        bool known = false;
        const qint64 announced = call.reply().header("Content-Length").trimmed().toLongLong(&known);
        if (call.reply().status != 200 || !known || announced != size) {
            fail(std::make_exception_ptr(UserError(QStringLiteral("Файл пока недоступен или размер не совпадает"))));
            return false;
        }
        if (!output->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fail(std::make_exception_ptr(
                FileError(FileError::Reason::Io, QStringLiteral("Не удалось сохранить файл"), partial)));
            return false;
        }
        return true;
    };
    const auto drain = [&] {
        if (!checkHead())
            return;
        while (!failure && call.bytesAvailable() > 0) {
            const QByteArray chunk = call.read(kReadBuffer);
            count += chunk.size();
            if (count > size) {
                fail(std::make_exception_ptr(
                    FormatError(QStringLiteral("too long"), QStringLiteral("Превышен размер файла"))));
                return;
            }
            if (output->write(chunk) != chunk.size()) {
                fail(std::make_exception_ptr(
                    FileError(FileError::Reason::Io, QStringLiteral("Не удалось сохранить файл"), partial)));
                return;
            }
            received.add(chunk);
            if (progress)
                progress(count, size);
        }
    };
    QObject::connect(&call, &HttpExchange::headArrived, &call, checkHead);
    QObject::connect(&call, &HttpExchange::readable, &call, drain);
    try {
        QCoro::Task<HttpReply> waiting = call.finished();
        const HttpReply reply = co_await std::move(waiting);
        if (!failure && reply.outcome == HttpReply::Outcome::replied)
            drain();
        if (failure)
            std::rethrow_exception(failure);
        if (reply.outcome != HttpReply::Outcome::replied)
            unreplied(reply);
        if (reply.status != 200 || !headChecked)
            throw UserError(QStringLiteral("Файл пока недоступен или размер не совпадает"));
        output->close();
        if (count != size || QFileInfo(partial).size() != size || toHex(received.finish()) != digest)
            throw FormatError(QStringLiteral("digest"), QStringLiteral("Проверка SHA-256 не пройдена"));
        if (!QFile::rename(partial, target))
            throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось сохранить файл"), target);
    } catch (...) {
        output->close();
        QFile::remove(partial);
        throw;
    }
    co_return target;
}

QCoro::Task<bool> FileExchange::saveOnPhone(Json record, TransferProgress progress)
{
    QPointer<NetworkLink> link(&_link);
    const QString id = textOf(record, "id");
    if (!transferIdPattern().matches(id))
        throw FormatError(QStringLiteral("transfer"), QStringLiteral("Недопустимая передача"));
    const QString profile = QFileInfo(_link.controller().profileDirectory()).canonicalFilePath();
    if (profile.isEmpty())
        throw FileError(FileError::Reason::MissingFolder, QStringLiteral("Небезопасная папка получения"));
    const QString received = profile + QStringLiteral("/received_files");
    const QString unsafe = QStringLiteral("Небезопасная папка получения");
    ensureOwnFolder(received, unsafe);
    const QString folder = received + u'/' + id;
    ensureOwnFolder(folder, unsafe);
    QCoro::Task<QString> fetching = fetch(record, folder, progress);
    const QString file = co_await std::move(fetching);
    if (!link)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    if (record.value("kind", Json()) == "photo")
        PhotoArchive(profile).ingest(file, record);
    Json receipt = Json::object();
    receipt["sha256"] = record.value("sha256", Json());
    const bool shared = record.value("shared", Json()) == true;
    QCoro::Task<Json> confirming = _link.call(
        (shared ? QStringLiteral("/api/files/shared/") : QStringLiteral("/api/transfers/")) + id + QStringLiteral("/receipt"),
        receipt);
    co_await std::move(confirming);
    co_return true;
}

QString FileExchange::chosenName(const QString &path)
{
    // Paths of this computer use "/"; those of the owner's Windows ones "\".
    const qsizetype last = std::max(path.lastIndexOf(u'\\'), path.lastIndexOf(u'/'));
    return path.mid(last + 1);
}

QCoro::Task<std::optional<FileChoice>> FileExchange::choose()
{
    QCoro::Task<std::optional<QString>> choosing = DesktopPlatform::chooseFile();
    const std::optional<QString> path = co_await std::move(choosing);
    if (!path || path->isEmpty())
        co_return std::nullopt;
    co_return FileChoice{*path, chosenName(*path)};
}

QCoro::Task<Json> FileExchange::sharedFiles()
{
    QCoro::Task<Json> listing = _link.call(QStringLiteral("/api/files/shared"));
    const Json reply = co_await std::move(listing);
    const Json items = reply.is_object() ? reply.value("items", Json()) : Json();
    if (items.is_null())
        co_return Json::array();
    if (!items.is_array())
        throw FormatError(QStringLiteral("shared list is not a list"), QStringLiteral("Сервер вернул список файлов в неверном виде"));
    co_return items;
}

QCoro::Task<> FileExchange::deleteTransfer(QString id)
{
    // The id comes from the relay's list and becomes part of the address.
    if (!transferIdPattern().matches(id))
        throw FormatError(QStringLiteral("transfer"), QStringLiteral("Недопустимая передача"));
    QCoro::Task<> deleting = _link.callDelete(QStringLiteral("/api/transfers/") + id);
    co_await std::move(deleting);
}

} // namespace quillon

