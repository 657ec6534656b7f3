#include "remote_wake_requests.h"

#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "remote_wake.h"
#include "strict_json.h"

namespace quillon {

namespace {

[[noreturn]] void refuse(const char *text)
{
    const QString sentence = QString::fromUtf8(text);
    throw FormatError(sentence, sentence);
}

std::string utf8(const QString &text) { return text.toStdString(); }

bool listed(const Json &items, const std::string &id)
{
    for (const Json &item : items)
        if (item.is_string() && item.get<std::string>() == id)
            return true;
    return false;
}

Json listRecord(const Json &items)
{
    Json record = Json::object();
    record["items"] = items;
    return record;
}

} // namespace

FrozenWakeRequests::FrozenWakeRequests(VaultWakeJournal journal, const Clock &clock)
    : _journal(std::move(journal)), _clock(clock)
{
}

QString FrozenWakeRequests::key(const QString &requestId)
{
    return QStringLiteral("frozen-") + wakeDigest(Json(utf8(requestId)));
}

QString FrozenWakeRequests::chunkId(const QString &requestId, const QString &digest, int index)
{
    Json parts = Json::array();
    parts.push_back(utf8(requestId));
    parts.push_back(utf8(digest));
    return QStringLiteral("payload-") + wakeDigest(parts) + u'-' + QString::number(index);
}

QCoro::Task<Json> FrozenWakeRequests::_pendingList()
{
    QCoro::Task<std::optional<Json>> reading = _journal.read(QString::fromLatin1(kPendingId));
    const std::optional<Json> record = co_await std::move(reading);
    if (!record)
        co_return Json::array();
    const Json items = record->value("items", Json());
    if (!items.is_array())
        refuse("Очередь сохранённых запросов требует проверки");
    co_return items;
}

QCoro::Task<> FrozenWakeRequests::freeze(QString requestId, QString target, Json task)
{
    const std::string text = wakeJsonText(task);
    if (text.size() > kMaxTaskBytes)
        refuse("Поручение слишком большое для безопасного сохранения");
    const QString digest = wakeDigest(task);
    const QByteArray bytes = QByteArray::fromStdString(text);

    const qint64 now = _clock.wallMillis();
    Json header = Json::object();
    header["id"] = utf8(requestId);
    header["target"] = utf8(target);
    header["digest"] = utf8(digest);
    header["count"] = qint64((bytes.size() + qint64(kChunkBytes) - 1) / qint64(kChunkBytes));
    header["size"] = qint64(bytes.size());
    header["phase"] = "writing";
    header["created"] = now;
    header["expires"] = now + kLifetimeMs;

    const QString headerId = key(requestId);
    QCoro::Task<std::optional<Json>> claiming = _journal.claim(headerId, header);
    const std::optional<Json> existing = co_await std::move(claiming);
    if (existing) {
        if (existing->value("target", Json()) != header["target"] || existing->value("digest", Json()) != header["digest"])
            refuse("Исходное поручение изменилось");
        if (existing->value("phase", Json()) != "writing")
            co_return;
        header = *existing;
    }

    QCoro::Task<Json> listing = _pendingList();
    Json items = co_await std::move(listing);
    if (!listed(items, utf8(requestId))) {
        if (items.size() >= kMaxPending)
            refuse("Сначала проверьте ранее сохранённые поручения");
        items.push_back(utf8(requestId));
        QCoro::Task<> noting = _journal.write(QString::fromLatin1(kPendingId), listRecord(items));
        co_await std::move(noting);
    }

    const int count = int(header["count"].get<qint64>());
    for (int i = 0; i < count; ++i) {
        Json chunk = Json::object();
        chunk["data"] = utf8(toBase64(bytes.mid(qsizetype(i) * qsizetype(kChunkBytes), qsizetype(kChunkBytes))));
        QCoro::Task<> storing = _journal.write(chunkId(requestId, digest, i), chunk);
        co_await std::move(storing);
    }

    header["phase"] = "frozen";
    QCoro::Task<> settling = _journal.write(headerId, header);
    co_await std::move(settling);
}

QCoro::Task<std::vector<Json>> FrozenWakeRequests::pending()
{
    QCoro::Task<Json> listing = _pendingList();
    const Json items = co_await std::move(listing);
    if (items.size() > kMaxPending)
        refuse("Очередь сохранённых запросов требует проверки");
    std::vector<Json> headers;
    for (const Json &item : items) {
        if (!item.is_string())
            refuse("Запись сохранённого запроса недоступна");
        const QString id = QString::fromStdString(item.get<std::string>());
        QCoro::Task<std::optional<Json>> reading = _journal.read(key(id));
        const std::optional<Json> header = co_await std::move(reading);
        if (!header || header->value("id", Json()) != item)
            refuse("Запись сохранённого запроса недоступна");
        headers.push_back(*header);
    }
    co_return headers;
}

QCoro::Task<> FrozenWakeRequests::phase(QString requestId, QString phase, bool resolved)
{
    QCoro::Task<std::optional<Json>> reading = _journal.read(key(requestId));
    const std::optional<Json> header = co_await std::move(reading);
    if (!header)
        refuse("Не найдено исходное поручение");
    Json next = *header;
    next["phase"] = utf8(phase);
    QCoro::Task<> writing = _journal.write(key(requestId), next);
    co_await std::move(writing);
    if (!resolved)
        co_return;
    QCoro::Task<Json> listing = _pendingList();
    const Json items = co_await std::move(listing);
    Json kept = Json::array();
    bool removed = false;
    for (const Json &item : items) {
        if (!removed && item.is_string() && item.get<std::string>() == utf8(requestId)) {
            removed = true;
            continue;
        }
        kept.push_back(item);
    }
    QCoro::Task<> noting = _journal.write(QString::fromLatin1(kPendingId), listRecord(kept));
    co_await std::move(noting);
}

QCoro::Task<Json> FrozenWakeRequests::request(QString requestId)
{
    QCoro::Task<std::optional<Json>> reading = _journal.read(key(requestId));
    const std::optional<Json> header = co_await std::move(reading);
    const Json count = header ? header->value("count", Json()) : Json();
    const Json digest = header ? header->value("digest", Json()) : Json();
    if (!header || header->value("id", Json()) != utf8(requestId) || header->value("phase", Json()) == "writing"
        || !count.is_number_integer() || count.get<qint64>() < 1 || count.get<qint64>() > 128 || !digest.is_string())
        refuse("Исходное поручение сохранено не полностью; повтор не запускается");

    QByteArray bytes;
    const QString digestText = QString::fromStdString(digest.get<std::string>());
    for (qint64 i = 0; i < count.get<qint64>(); ++i) {
        QCoro::Task<std::optional<Json>> fetching = _journal.read(chunkId(requestId, digestText, int(i)));
        const std::optional<Json> chunk = co_await std::move(fetching);
        if (!chunk || !chunk->contains("data") || !(*chunk)["data"].is_string())
            refuse("Часть исходного поручения недоступна");
        bytes += fromBase64(QByteArray::fromStdString((*chunk)["data"].get<std::string>()));
        if (std::size_t(bytes.size()) > kMaxTaskBytes)
            refuse("Сохранённое поручение повреждено");
    }
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (!isValidUtf8(text))
        throw FormatError(QStringLiteral("saved task is not UTF-8"));
    const Json task = parseStrictJson(text, kMaxTaskBytes + 1);
    const Json size = header->value("size", Json());
    if (!task.is_object() || !size.is_number_integer() || size.get<qint64>() != bytes.size()
        || wakeDigest(task) != digestText)
        refuse("Контрольная сумма поручения не совпала");
    co_return task;
}

} // namespace quillon
