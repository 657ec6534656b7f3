// The transfer steps of a console's request: put, run, get and finish.

#include "service_connections/remote_owner.h"

#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "network.h"
#include "strict_json.h"
#include "workspace.h"

namespace quillon {

namespace {

const QString kBadPart = QStringLiteral("Неверная часть запроса");
const QString kDamagedPart = QStringLiteral("Повреждена часть запроса");
const QString kStale = QStringLiteral("Передача устарела. Обновите состояние; подтверждение не повторялось");
const QString kRestarted = QStringLiteral("ПК перезапустился или запрос изменился. Обновите список");

// Being noreturn, it can end a coroutine branch that has no value to return, as at the bottom of
// _frame().
[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

// A value that is not text gives false instead of a type error, so a missing member read as null
// can be passed in directly.
bool matches(const Json &value, const TextPattern &pattern)
{
    return value.is_string() && pattern.matches(QString::fromStdString(value.get<std::string>()));
}

const TextPattern &transferPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{32}"));
    return pattern;
}

const TextPattern &shaPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{64}"));
    return pattern;
}

// True when the value is a whole number from low to high, both included. A range with high below
// low holds nothing, which is how an index into zero parts is refused.
bool integerIn(const Json &value, qint64 low, qint64 high)
{
    if (!value.is_number_integer() || high < low)
        return false;
    // Unsigned values are compared as quint64 before any narrowing: 18446744073709551615 read as
    // qint64 would become -1. The signs of high and low are tested first, because casting a
    // negative bound would turn it into a huge number.
    if (value.is_number_unsigned())
        return high >= 0 && value.get<quint64>() <= quint64(high) && (low <= 0 || value.get<quint64>() >= quint64(low));
    const qint64 number = value.get<qint64>();
    return number >= low && number <= high;
}

// Equal size plus the presence of each listed name means the object has exactly these members,
// provided the list itself has no repeats. Callers can then use operator[] without inserting a
// null.
bool keysAre(const Json &frame, std::initializer_list<const char *> keys)
{
    if (!frame.is_object() || frame.size() != keys.size())
        return false;
    for (const char *key : keys) {
        if (!frame.contains(key))
            return false;
    }
    return true;
}

// Division rounded up: kPartBytes bytes make 1 part, kPartBytes + 1 make 2, and 0 bytes make 0.
qint64 partsOf(qsizetype size) { return (size + ServiceOwnerBridge::kPartBytes - 1) / ServiceOwnerBridge::kPartBytes; }

} // namespace

// Removes transfers whose time ran out or which began in another context. It runs at the start of
// each frame, so no timer is needed; a transfer whose expiry equals the current moment still
// lives. It dereferences _link, so the caller must check that first.
void ServiceOwnerBridge::_dropExpired()
{
    const qint64 now = _link->controller().clock().monotonicMillis();
    const std::optional<QString> context = _contextNow();
    for (auto it = _transfers.begin(); it != _transfers.end();) {
        if (it->second->expires < now || it->second->context != context)
            it = _transfers.erase(it);
        else
            ++it;
    }
}

// Entry point for one frame: it checks the link and the transfer ID, then routes by stage. The
// console sends its body with put, executes it with run, reads the answer with get and releases it
// with finish. put comes before the lookup because its first part creates the transfer.
QCoro::Task<Json> ServiceOwnerBridge::_frame(QString sender, QString key, qint64 revision, Json frame)
{
    if (!_link)
        refuse(QStringLiteral("Аккаунт или сеть изменились"));
    _dropExpired();
    if (!frame.is_object() || !matches(frame.value("tx", Json()), transferPattern()))
        refuse(QStringLiteral("Неверный ID передачи"));
    const QString transfer = QString::fromStdString(frame["tx"].get<std::string>());
    const Json stage = frame.value("stage", Json());
    if (stage == "put") {
        QCoro::Task<Json> putting = _put(sender, key, revision, frame);
        co_return co_await std::move(putting);
    }
    // An ID that does not exist and one that belongs to another sender, key or revision get the
    // same answer.
    const auto found = _transfers.find(transfer);
    if (found == _transfers.end() || found->second->sender != sender || found->second->key != key
        || found->second->revision != revision)
        refuse(kStale);
    // A shared copy keeps the buffer alive while _run() is suspended, even if another frame erases
    // the map entry meanwhile.
    const std::shared_ptr<_OwnerBuffer> buffer = found->second;
    // Two members can only be tx and stage here, since both were already matched. Without a stored
    // result, finish falls through to the refusal at the end, so a running transfer cannot be
    // released this way.
    if (stage == "finish" && frame.size() == 2 && buffer->result) {
        _transfers.erase(found);
        Json released = Json::object();
        released["released"] = true;
        co_return released;
    }
    if (stage == "run" && frame.size() == 2) {
        QCoro::Task<Json> running = _run(buffer, sender, key, revision, transfer);
        co_return co_await std::move(running);
    }
    // Reading does not consume anything: the same index can be asked for again until finish or
    // expiry.
    if (stage == "get" && keysAre(frame, {"stage", "tx", "index"}) && frame["index"].is_number_integer()
        && buffer->result) {
        const QByteArray &result = *buffer->result;
        // With a result of 3 parts the index may be 0 to 2. Index 2 starts at 2 * kPartBytes, and
        // mid() returns just the bytes left when the last part is short.
        if (!integerIn(frame["index"], 0, partsOf(result.size()) - 1))
            refuse(QStringLiteral("Неверная часть ответа"));
        const qsizetype offset = qsizetype(frame["index"].get<qint64>()) * kPartBytes;
        Json part = Json::object();
        part["data"] = toBase64(result.mid(offset, kPartBytes)).toStdString();
        co_return part;
    }
    refuse(QStringLiteral("Неподдерживаемая команда сервисов"));
}

// Stores one part of the request body. The first part to arrive, whatever its index, creates the
// buffer and fixes sender, key, revision, hash and count for the rest.
QCoro::Task<Json> ServiceOwnerBridge::_put(QString sender, QString key, qint64 revision, Json frame)
{
    // The order matters: keysAre() proves the members exist before they are read, and count is
    // checked before it bounds index. For count 4, index may be 0 to 3.
    const bool formed = keysAre(frame, {"stage", "tx", "index", "count", "sha", "data"})
                        && integerIn(frame["count"], 1, kMaxParts) && frame["index"].is_number_integer()
                        && integerIn(frame["index"], 0, qint64(frame["count"].get<qint64>()) - 1)
                        && matches(frame["sha"], shaPattern()) && frame["data"].is_string()
                        && frame["data"].get_ref<const std::string &>().size() <= std::size_t(kMaxDataChars);
    if (!formed)
        refuse(kBadPart);
    const QString transfer = QString::fromStdString(frame["tx"].get<std::string>());
    const QString sha = QString::fromStdString(frame["sha"].get<std::string>());
    const int count = int(frame["count"].get<qint64>());
    const int index = int(frame["index"].get<qint64>());
    auto found = _transfers.find(transfer);
    if (found == _transfers.end()) {
        // The limit applies to new transfers; parts of one already begun are still accepted when
        // the queue is full.
        if (_transfers.size() >= kMaxTransfers)
            refuse(QStringLiteral("Очередь сервисов заполнена"));
        auto buffer = std::make_shared<_OwnerBuffer>();
        buffer->sender = sender;
        buffer->context = context();
        buffer->key = key;
        buffer->sha = sha;
        buffer->revision = revision;
        buffer->count = count;
        // Set once, at the first part. Later parts do not extend it, so the whole upload and the
        // start of the run share one kTransferMs.
        buffer->expires = _link->controller().clock().monotonicMillis() + kTransferMs;
        found = _transfers.emplace(transfer, std::move(buffer)).first;
    }
    _OwnerBuffer &buffer = *found->second;
    // Once the operation has started, further parts are refused as well, even identical ones.
    if (buffer.sender != sender || buffer.key != key || buffer.revision != revision || buffer.sha != sha
        || buffer.count != count || buffer.ran)
        refuse(QStringLiteral("Передача изменилась"));
    const std::string &data = frame["data"].get_ref<const std::string &>();
    QByteArray bytes;
    try {
        bytes = fromBase64(QByteArrayView(data.data(), qsizetype(data.size())));
    } catch (const FormatError &) {
        refuse(kDamagedPart);
    }
    if (bytes.isEmpty() || bytes.size() > kPartBytes)
        refuse(kDamagedPart);
    const auto earlier = buffer.parts.find(index);
    // A part sent again with the same text is accepted, so a console that lost the reply can
    // repeat it. Different data for the same index is refused rather than overwriting the first.
    if (earlier != buffer.parts.end() && toBase64(earlier->second).toStdString() != data)
        refuse(kDamagedPart);
    buffer.parts[index] = bytes;
    Json received = Json::object();
    received["received"] = true;
    co_return received;
}

// Executes the assembled request at most once per buffer and returns a description of the stored
// result. A repeated run after completion skips the execution and describes the same bytes again.
QCoro::Task<Json> ServiceOwnerBridge::_run(std::shared_ptr<_OwnerBuffer> buffer, QString sender, QString key,
                                           qint64 revision, QString transfer)
{
    QPointer<ServiceOwnerBridge> self(this);
    // Started but without a result: the operation is still under way, or it ended after the link
    // was lost. Running it again could repeat its effect, so the console is told the outcome is
    // unknown.
    if (buffer->ran && !buffer->result)
        refuse(QStringLiteral("Результат выполнения неизвестен"));
    if (!buffer->ran) {
        // _put() keeps one entry per index and admits only indexes below count, so an equal number
        // means none is missing.
        if (int(buffer->parts.size()) != buffer->count)
            refuse(QStringLiteral("Запрос получен не полностью"));
        QByteArray body;
        for (const auto &[index, part] : buffer->parts)
            body += part;
        // The size is tested before the hash is computed. The hash was declared with the first
        // part, so a body joined wrongly or altered on the way does not reach the parser.
        if (body.size() > kMaxBodyBytes || resourceHash(body) != buffer->sha)
            refuse(QStringLiteral("Не совпала целостность запроса"));
        Json request;
        try {
            request = parseStrictJson(std::string_view(body.constData(), std::size_t(body.size())), std::size_t(kMaxBodyBytes));
        } catch (const FormatError &) {
            refuse(kRestarted);
        }
        const bool formed = keysAre(request, {"operation", "args", "epoch"}) && request["operation"].is_string()
                            && request["args"].is_object();
        if (!formed)
            refuse(kRestarted);
        const QString operation = QString::fromStdString(request["operation"].get<std::string>());
        // An overview may come with any epoch, and its reply carries the current one. Other
        // operations must name the current epoch, so a request prepared before it changed is not
        // executed.
        if (operation != QLatin1String("overview") && request["epoch"] != _epoch.toStdString())
            refuse(kRestarted);

        // Must be set before the await below: while _dispatch() is suspended, a second run or a
        // late put sees it and is refused. Earlier refusals leave it false, so the run can be
        // tried again.
        buffer->ran = true;
        Json outcome = Json::object();
        try {
            QCoro::Task<Json> dispatching = _dispatch(sender, key, revision, transfer, operation, request["args"]);
            Json reply = co_await std::move(dispatching);
            outcome["ok"] = true;
            outcome["result"] = std::move(reply);
        } catch (...) {
            // A failed operation becomes a stored result with ok false, fetched through get like a
            // success, instead of an error thrown out of this coroutine.
            outcome = Json::object();
            outcome["ok"] = false;
            outcome["error"] = formatTextOr(std::current_exception(), QStringLiteral("Сервис не подтвердил результат")).toStdString();
        }
        // The bridge may have been destroyed during the await, so self is tested before any member
        // is touched. Leaving here keeps ran set without a result, and a later run gets the
        // "unknown" refusal.
        if (!self || !_link)
            refuse(QStringLiteral("Аккаунт или сеть изменились"));
        outcome["epoch"] = _epoch.toStdString();
        QByteArray encoded = QByteArray::fromStdString(outcome.dump());
        // An oversized answer is replaced whole by a short error; cutting it would give the
        // console broken JSON.
        if (encoded.size() > kMaxBodyBytes) {
            Json large = Json::object();
            large["ok"] = false;
            large["error"] = "Результат больше допустимого. Данные не обрезались";
            large["epoch"] = _epoch.toStdString();
            encoded = QByteArray::fromStdString(large.dump());
        }
        // From here get, finish and a repeated run work from the stored bytes. The request parts
        // are no longer needed, and the expiry starts anew to leave a full kTransferMs for
        // fetching.
        buffer->result = encoded;
        buffer->parts.clear();
        buffer->expires = _link->controller().clock().monotonicMillis() + kTransferMs;
    }
    const QByteArray &result = *buffer->result;
    Json reply = Json::object();
    // The console needs these to fetch and check the answer: how many indexes to ask for, and the
    // length and hash of the joined bytes.
    reply["size"] = result.size();
    reply["sha"] = resourceHash(result).toStdString();
    reply["parts"] = partsOf(result.size());
    reply["epoch"] = _epoch.toStdString();
    co_return reply;
}

} // namespace quillon
