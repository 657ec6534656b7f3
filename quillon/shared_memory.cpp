#include "shared_memory.h"

#include "crypto.h"
#include "errors.h"
#include "memory_json.h"
#include "strict_json.h"

#include <QPointer>

#include <vector>

namespace quillon {

namespace {

const QString kUpdate = QStringLiteral("Обновите приложение и службу памяти для управления чатами.");
const QString kNoCatalog = QStringLiteral("Каталог чатов не подтверждён");
const QString kTooMany = QStringLiteral("Каталог слишком большой для текущей версии");
const QString kPartMissing = QStringLiteral("Часть каталога недоступна");
const QString kUnavailable = QStringLiteral("Настройки памяти недоступны");
const QString kNotConfirmed = QStringLiteral("Настройки памяти не подтверждены");
const QString kReopen = QStringLiteral("Аккаунт изменился. Откройте память заново.");
const QString kLoadFailed = QStringLiteral("Не удалось обновить настройки памяти");
const QString kChangeUnknown =
    QStringLiteral("Результат изменения не подтверждён. Обновите список: повторной команды не будет.");
const QString kNewChat = QStringLiteral("Новый чат");

const TextPattern kChatId(QStringLiteral("chat-[A-Za-z0-9_.-]{1,95}"));
const TextPattern kPolicyHash(QStringLiteral("[0-9a-f]{64}"));

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

bool modeKnown(const Json &mode)
{
    return mode == "shared" || mode == "excluded" || mode == "private";
}

QString textOf(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

} // namespace

SharedMemoryController::SharedMemoryController(MemoryScopeFunction currentScope, std::shared_ptr<BrokerMemory> broker,
                                               QString network, QString scope, QObject *parent)
    : QObject(parent), _currentScope(std::move(currentScope)), _broker(std::move(broker)),
      _network(std::move(network)), _scope(std::move(scope))
{
}

SharedMemoryController::~SharedMemoryController() = default;

void SharedMemoryController::_notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void SharedMemoryController::dispose()
{
    _disposed = true;
}

void SharedMemoryController::guard()
{
    if (!_disposed && !_stale && _currentScope && _currentScope() == _scope)
        return;
    _stale = true;
    refuse(kReopen);
}

Json SharedMemoryController::state(const Json &record, const QString &id)
{
    const Json hash = jsonMember(record, "policy_hash");
    if (!record.is_object() || jsonInteger(jsonMember(record, "version")) != 1
        || !jsonTextIs(jsonMember(record, "conversation"), id) || !modeKnown(jsonMember(record, "mode"))
        || !hash.is_string() || !kPolicyHash.matches(textOf(hash)))
        refuse(kNotConfirmed);
    return record;
}

QCoro::Task<Json> SharedMemoryController::call(QString op, Json extra)
{
    guard();
    QPointer<SharedMemoryController> self(this);
    Json request = memoryRequest(op, _network, extra);
    const std::shared_ptr<BrokerMemory> broker = _broker;
    QCoro::Task<Json> asking = broker->call(std::move(request));
    const Json reply = co_await std::move(asking);
    if (!self)
        refuse(kReopen);
    guard();
    if (jsonMember(reply, "allowed") != true || !jsonTextIs(jsonMember(reply, "network"), _network))
        refuse(kUnavailable);
    co_return reply;
}

QCoro::Task<> SharedMemoryController::load()
{
    if (_busy)
        co_return;
    QPointer<SharedMemoryController> self(this);
    _busy = true;
    _error.reset();
    _notify();
    std::optional<QString> failure;
    try {
        QCoro::Task<> loading = _load();
        co_await std::move(loading);
    } catch (const FormatError &e) {
        failure = e.text();
    } catch (...) {
        failure = kLoadFailed;
    }
    if (!self)
        co_return;
    if (failure && !_disposed)
        _error = failure;
    _busy = false;
    _notify();
}

QCoro::Task<> SharedMemoryController::_load()
{
    guard();
    QPointer<SharedMemoryController> self(this);
    Json statusRequest = Json::object();
    statusRequest["op"] = "status";
    const std::shared_ptr<BrokerMemory> broker = _broker;
    QCoro::Task<Json> asking = broker->call(std::move(statusRequest));
    const Json status = co_await std::move(asking);
    if (!self)
        refuse(kReopen);
    guard();
    if (jsonInteger(jsonMember(status, "shared_memory_protocol")) != 1)
        refuse(kUpdate);

    Json collected = Json::array();
    bool readOnly = false;
    qint64 offset = 0;
    bool done = false;
    for (int page = 0; page < kMaxCatalogPages && !done; ++page) {
        Json extra = Json::object();
        extra["offset"] = offset;
        QCoro::Task<Json> listing = call(QStringLiteral("memory.conversations"), std::move(extra));
        const Json reply = co_await std::move(listing);
        const Json items = jsonMember(reply, "items");
        if (!items.is_array())
            refuse(kNoCatalog);
        for (const Json &item : items) {
            const Json id = jsonMember(item, "id");
            if (!id.is_string() || !kChatId.matches(textOf(id)))
                continue;
            if (collected.size() >= kMaxChats)
                refuse(kTooMany);
            Json sharingExtra = Json::object();
            sharingExtra["conversation"] = id;
            QCoro::Task<Json> reading = call(QStringLiteral("memory.sharing.get"), std::move(sharingExtra));
            const Json sharing = co_await std::move(reading);
            Json chat = Json::object();
            chat["id"] = id;
            chat["sharing"] = state(jsonMember(sharing, "sharing"), textOf(id));
            if (jsonMember(sharing, "read_only") == true)
                readOnly = true;
            const Json preview = jsonMember(item, "preview");
            chat["preview"] = preview.is_string() && !preview.get<std::string>().empty() ? preview : Json(kNewChat.toStdString());
            // "id", "preview", "sharing" in this order.
            Json ordered = Json::object();
            ordered["id"] = chat["id"];
            ordered["preview"] = chat["preview"];
            ordered["sharing"] = chat["sharing"];
            collected.push_back(ordered);
        }
        if (jsonMember(reply, "done") == true) {
            done = true;
            break;
        }
        const std::optional<qint64> next = jsonInteger(jsonMember(reply, "next_offset"));
        if (!next || *next <= offset)
            refuse(kPartMissing);
        offset = *next;
    }
    if (!done)
        refuse(kPartMissing);
    guard();
    _chats = collected;
    _readOnly = readOnly;
    _unconfirmed = false;
}

QCoro::Task<> SharedMemoryController::setSharing(QString id, bool shared)
{
    if (_busy || _readOnly || _unconfirmed)
        co_return;
    Json current;
    for (const Json &chat : _chats)
        if (jsonTextIs(jsonMember(chat, "id"), id)) {
            current = chat;
            break;
        }
    if (current.is_null())
        co_return;
    Json record;
    try {
        record = state(jsonMember(current, "sharing"), id);
    } catch (const FormatError &) {
        co_return;
    }
    if (record["mode"] == "private")
        co_return;
    QPointer<SharedMemoryController> self(this);
    _busy = true;
    _error.reset();
    _notify();
    const char *wanted = shared ? "shared" : "excluded";
    try {
        Json extra = Json::object();
        extra["conversation"] = id.toStdString();
        extra["key"] = wanted;
        extra["value"] = record["policy_hash"];
        extra["event_id"] = "sharing-" + toHex(secureRandom(kEventIdBytes)).toStdString();
        QCoro::Task<Json> changing = call(QStringLiteral("memory.sharing.set"), std::move(extra));
        const Json reply = co_await std::move(changing);
        const Json confirmed = state(jsonMember(reply, "sharing"), id);
        if (confirmed["mode"] != wanted)
            refuse(kChangeUnknown);
        for (Json &chat : _chats)
            if (jsonTextIs(jsonMember(chat, "id"), id)) {
                chat["sharing"] = confirmed;
                break;
            }
    } catch (...) {
        if (!self)
            co_return;
        // The change is never sent again by itself: the owner rereads first.
        _unconfirmed = true;
        _error = kChangeUnknown;
    }
    if (!self)
        co_return;
    _busy = false;
    _notify();
    if (!_unconfirmed) {
        QCoro::Task<> reloading = load();
        co_await std::move(reloading);
    }
}

} // namespace quillon
