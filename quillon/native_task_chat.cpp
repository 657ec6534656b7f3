/*
 * Runs one task chat through a NativeOwnerChannel: each operation builds a JSON request, awaits
 * the channel and checks the reply. submit first binds the chat's memory source and then sends the
 * input, while state and stop first read the runtime's status to learn whether the protocol is
 * offered. All three pass the task record through _validate and call guard again after each await,
 * because the account or chat can change while the coroutine is suspended. A reply that does not
 * match is refused with a FormatError.
 */
#include "native_task_chat.h"

#include "crypto.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "strict_json.h"

namespace quillon {

namespace {

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

const TextPattern &requestPattern()
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    return pattern;
}

bool isBool(const Json &record, const char *key) { return record.contains(key) && record[key].is_boolean(); }
bool isText(const Json &record, const char *key) { return record.contains(key) && record[key].is_string(); }
std::string textOf(const QString &text) { return text.toStdString(); }

// The text form of a request id as the record carries it.
std::optional<QString> idText(const Json &value)
{
    // A request id may come back as text or as an integer, so 42 and "42" both give "42" and
    // compare equal. Other types, null included, give nullopt.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    return std::nullopt;
}

} // namespace

NativeTaskChat::NativeTaskChat(std::shared_ptr<NativeOwnerChannel> signer, QString network, QString device,
                               QString project, QString thread, std::function<bool()> isCurrent)
    : _signer(std::move(signer)), _network(std::move(network)), _device(std::move(device)),
      _project(std::move(project)), _thread(std::move(thread)), _isCurrent(std::move(isCurrent))
{
}

void NativeTaskChat::guard() const
{
    // An empty callback counts as not current, so a chat built without one is refused here.
    if (!isCurrent())
        refuse(QStringLiteral("Изменился аккаунт или выбранный чат"));
}

Json NativeTaskChat::source() const
{
    Json source = Json::object();
    source["provider"] = "codex";
    source["project"] = textOf(_project);
    source["thread"] = textOf(_thread);
    return source;
}

bool NativeTaskChat::_sameSource(const Json &value) const
{
    return value.is_object() && value.value("provider", Json()) == "codex"
           && value.value("project", Json()) == textOf(_project) && value.value("thread", Json()) == textOf(_thread);
}

Json NativeTaskChat::_validate(const Json &record) const
{
    // A missing field reads as null, which equals neither true, false nor text, so absence is
    // refused like a wrong value. is_object comes first because value() needs an object.
    if (!record.is_object() || record.value("allowed", Json()) != true
        || record.value("network", Json()) != textOf(_network) || record.value("device", Json()) != textOf(_device)
        || !_sameSource(record.value("source", Json())) || !isBool(record, "configured") || !isBool(record, "required")
        || !isBool(record, "pending") || record.value("execution_authorized", Json()) != false)
        refuse(QStringLiteral("Не подтверждено состояние задачи"));
    const Json requestId = record.value("request_id", Json());
    if (requestId.is_null()) {
        // Without a request id the chat has no task to report, so the record must not claim to be
        // pending. It passes with only the checks so far; callers that expect a particular request
        // compare the id themselves.
        if (record["pending"] != false)
            refuse(QStringLiteral("Не определён исходный запрос"));
        return record;
    }
    const QString mismatch = QStringLiteral("Не совпало подтверждение задачи");
    static const TextPattern chatId(QStringLiteral("chat-[a-f0-9]{64}"));
    const std::optional<QString> id = idText(requestId);
    if (!id || !requestPattern().matches(*id) || !isText(record, "input"))
        refuse(mismatch);
    const std::string input = record["input"].get<std::string>();
    // The limit counts UTF-8 bytes, so 32,768 allows 16,384 two-byte Cyrillic letters. The hash is
    // recomputed from the returned input, which ties the two fields together.
    if (qsizetype(input.size()) > kMaxInputBytes || !isText(record, "input_hash")
        || record["input_hash"].get<std::string>() != resourceHash(QByteArray::fromStdString(input)).toStdString())
        refuse(mismatch);
    const std::optional<QString> chat = record.contains("id") ? idText(record["id"]) : std::nullopt;
    if (!chat || !chatId.matches(*chat))
        refuse(mismatch);
    const Json phase = record.value("phase", Json());
    const Json state = record.value("state", Json());
    // pending and phase must agree: pending false goes only with terminal. Phase starting with
    // pending false gives true != false and is refused, as is terminal with pending true.
    if ((phase != "starting" && phase != "terminal" && phase != "recovery_required")
        || (state != "unknown" && state != "completed" && state != "failed") || !isText(record, "code")
        || !isText(record, "text") || (record["pending"] == false) != (phase == "terminal"))
        refuse(mismatch);
    return record;
}

QCoro::Task<Json> NativeTaskChat::send(Json request)
{
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    Json reply = co_await signer->sessionCall(std::move(request));
    co_return reply;
}

QCoro::Task<Json> NativeTaskChat::submit(QString requestId, QString input)
{
    // Keeps the object alive for the whole coroutine, since members are read again after each
    // await. The chat must already be owned by a shared_ptr.
    const std::shared_ptr<NativeTaskChat> self = shared_from_this();
    guard();
    const QByteArray bytes = input.toUtf8();
    if (!requestPattern().matches(requestId) || bytes.isEmpty() || bytes.size() > kMaxInputBytes)
        refuse(QStringLiteral("Некорректный запрос"));
    Json ensure = Json::object();
    ensure["op"] = "memory.source.ensure";
    ensure["network"] = textOf(_network);
    ensure["source"] = source();
    const Json bound = co_await send(std::move(ensure));
    guard();
    if (bound.value("allowed", Json()) != true || bound.value("bound", Json()) != true
        || bound.value("network", Json()) != textOf(_network) || bound.value("device", Json()) != textOf(_device)
        || !_sameSource(bound.value("source", Json())))
        refuse(QStringLiteral("Не подтверждён текущий чат"));
    Json submission = Json::object();
    submission["request_id"] = textOf(requestId);
    submission["source"] = source();
    submission["input"] = bytes.toStdString();
    Json request = Json::object();
    request["op"] = "task.chat.submit";
    request["network"] = textOf(_network);
    request["task_submission"] = std::move(submission);
    const Json reply = co_await send(std::move(request));
    // The task has been sent by now, so a refusal from here on withholds the reply but does not
    // withdraw the task.
    guard();
    Json record = _validate(reply);
    // _validate shows only that the record is consistent in itself; this ties it to the request
    // just made. A record without a request id yields nullopt, which differs from requestId and is
    // refused.
    if (idText(record.value("request_id", Json())) != requestId
        || record.value("input_hash", Json()) != resourceHash(bytes).toStdString())
        refuse(QStringLiteral("Изменился исходный запрос"));
    co_return record;
}

QCoro::Task<std::optional<Json>> NativeTaskChat::state()
{
    const std::shared_ptr<NativeTaskChat> self = shared_from_this();
    guard();
    Json statusRequest = Json::object();
    statusRequest["op"] = "status";
    const Json status = co_await send(std::move(statusRequest));
    guard();
    if (status.value("device", Json()) != textOf(_device))
        refuse(QStringLiteral("Не подтверждено устройство"));
    // A missing or different protocol number is an expected case and yields nullopt, whereas a
    // wrong device is an error.
    if (status.value("native_task_chat_protocol", Json()) != 1)
        co_return std::nullopt;
    Json request = Json::object();
    request["op"] = "task.chat.state";
    request["network"] = textOf(_network);
    request["source"] = source();
    const Json reply = co_await send(std::move(request));
    guard();
    // Uninitialised memory means no chat only while admission is reported as off. With it on or
    // unreported, the same reply goes to _validate, which refuses it because allowed is not true.
    if (reply.is_object() && reply.value("allowed", Json()) == false
        && reply.value("code", Json()) == "memory_not_initialized"
        && status.value("native_task_admission_enabled", Json()) == false)
        co_return std::nullopt;
    co_return _validate(reply);
}

QCoro::Task<Json> NativeTaskChat::stop(QString key)
{
    const std::shared_ptr<NativeTaskChat> self = shared_from_this();
    guard();
    Json statusRequest = Json::object();
    statusRequest["op"] = "status";
    const Json status = co_await send(std::move(statusRequest));
    guard();
    if (status.value("device", Json()) != textOf(_device) || status.value("native_task_stop_protocol", Json()) != 1)
        refuse(QStringLiteral("Обновите компонент защищённой остановки"));
    Json request = Json::object();
    request["op"] = "task.chat.stop";
    request["network"] = textOf(_network);
    request["source"] = source();
    request["key"] = textOf(key);
    const Json reply = co_await send(std::move(request));
    guard();
    Json record = _validate(reply);
    // key must equal the request id in the record. The task may still be pending in it; only a
    // different request is refused.
    if (idText(record.value("request_id", Json())) != key)
        refuse(QStringLiteral("Изменилась задача для остановки"));
    co_return record;
}

} // namespace quillon
