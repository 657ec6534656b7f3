#include "portable_memory.h"

#include "crypto.h"
#include "encrypted_memory_mirror.h"
#include "errors.h"
#include "local_owner_signer.h"
#include "memory_json.h"
#include "memory_store_page.h"
#include "network.h"
#include "service_connections/store.h"
#include "shared_flight.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>

namespace quillon {

namespace {

const QString kAccountChanged = QStringLiteral("Изменился аккаунт памяти");
const QString kReopen = QStringLiteral("Аккаунт изменился. Откройте память заново.");
const QString kUnavailable = QStringLiteral("Защищённая память недоступна");
const QString kSyncFailed = QStringLiteral("Не удалось синхронизировать. Изменения сохранены на устройстве.");
const QString kNotFinished = QStringLiteral("Операция не завершена. Сохранённая локальная память остаётся доступна.");
const QString kRefreshFailed = QStringLiteral("Не удалось обновить состояние памяти.");
const QString kUpdateService = QStringLiteral("Обновите локальную службу памяти");
const QString kBadState = QStringLiteral("Некорректное состояние памяти");
const QString kBadPage = QStringLiteral("Некорректная страница памяти");
const QString kSource = QStringLiteral("Изменился источник памяти");
const QString kPageRepeat = QStringLiteral("Повтор страницы памяти");
const QString kNoInitialize = QStringLiteral("Получите память сети от доверенного устройства");
const QString kNoWrite = QStringLiteral("Запись в память пока недоступна");
const QString kNoDelete = QStringLiteral("Удаление памяти пока недоступно");
const QString kRereadList = QStringLiteral("Обновите список заметок");
const QString kBadNote = QStringLiteral("Некорректная заметка");
const QString kNotEnabled = QStringLiteral("Память ещё не включена");
const QString kBadQueue = QStringLiteral("Некорректная очередь памяти");
const QString kBadPacket = QStringLiteral("Некорректный пакет памяти");
const QString kOtherPacket = QStringLiteral("Хранилище вернуло другой пакет");
const QString kQueueRepeat = QStringLiteral("Повтор страницы очереди");
const QString kBadCopy = QStringLiteral("Некорректная копия памяти");
const QString kDeliveryOrder = QStringLiteral("Нарушен порядок доставки памяти");
const QString kCursorMoved = QStringLiteral("Изменился курсор памяти");
const QString kNotRestored = QStringLiteral("Восстановление памяти не завершено");

const char kNotes[] = "notes";
const char kDeletions[] = "note-deletions-v1";
const char kWorkingMemory[] = "working_memory";
constexpr int kEventIdBytes = 18;

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

Json noReceive()
{
    Json receive = Json::object();
    receive["state"] = "none";
    return receive;
}

// Said as it is: the owner must know that one record will not reach the
// other devices, which no retry changes.
bool heldBack(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MemoryRecordHeldBack &) {
        return true;
    } catch (...) {
        return false;
    }
}

Json payloadOf(const QString &text)
{
    Json payload = Json::object();
    payload["kind"] = kWorkingMemory;
    payload["text"] = text.toStdString();
    return payload;
}

} // namespace

QCoro::Task<Json> BrokerMemory::call(Json request)
{
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    QCoro::Task<Json> asking = signer->sessionCall(std::move(request));
    co_return co_await std::move(asking);
}

Json memoryRequest(const QString &op, const QString &network, const Json &extra)
{
    Json request = Json::object();
    request["op"] = op.toStdString();
    request["network"] = network.toStdString();
    for (const auto &[key, value] : extra.items())
        request[key] = value;
    return request;
}

QString newNoteEventId() { return QStringLiteral("note-") + deviceRandom(kEventIdBytes); }

QString newNoteDeletionEventId() { return QStringLiteral("note-delete-") + deviceRandom(kEventIdBytes); }

std::string noteDeletionRequest(const QString &author, const QString &eventId, const QString &text)
{
    Json request = Json::object();
    request["version"] = 1;
    request["author"] = author.toStdString();
    request["event_id"] = eventId.toStdString();
    request["text_hash"] = resourceHash(text.toUtf8()).toStdString();
    return plainJsonText(request);
}

PortableMemoryController::PortableMemoryController(std::shared_ptr<BrokerMemory> broker, QString network,
                                                   QString scope, MemoryScopeFunction currentScope,
                                                   NetworkLink *link, MemoryRelayCall relayCall, QObject *parent)
    : QObject(parent), _broker(std::move(broker)), _network(std::move(network)), _scope(std::move(scope)),
      _currentScope(std::move(currentScope)), _relayCall(std::move(relayCall)), _receive(noReceive())
{
    if (link)
        _linkListener = connect(link, &NetworkLink::changed, this, &PortableMemoryController::_scopeChanged);
}

PortableMemoryController::~PortableMemoryController() = default;

void PortableMemoryController::_notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void PortableMemoryController::_clearAccess()
{
    _accessLoaded = false;
    _peers = Json::array();
    _receive = noReceive();
}

void PortableMemoryController::_guard()
{
    if (!_disposed && !_stale && _currentScope && _currentScope() == _scope)
        return;
    _stale = true;
    _stampText.reset();
    _canInitialize = false;
    _loaded = false;
    _memoryReady = false;
    _initialized = false;
    _notes.clear();
    _clearAccess();
    refuse(kAccountChanged);
}

void PortableMemoryController::_scopeChanged()
{
    if (_disposed || (_currentScope && _currentScope() == _scope))
        return;
    _stale = true;
    _stampText.reset();
    _loaded = false;
    _memoryReady = false;
    _initialized = false;
    _notes.clear();
    _clearAccess();
    _error = kReopen;
    _notify();
}

void PortableMemoryController::dispose()
{
    _disposed = true;
    QObject::disconnect(_linkListener);
    _notes.clear();
    _peers = Json::array();
    _receive = noReceive();
}

bool PortableMemoryController::_samePacket(const Json &a, const Json &b)
{
    if (!a.is_object() || a.size() != 2 || !b.is_object() || b.size() != 2)
        return false;
    const Json body = jsonMember(a, "body");
    const Json signature = jsonMember(a, "signature");
    return body.is_string() && signature.is_string() && jsonPresent(b, "body") == body
           && jsonPresent(b, "signature") == signature;
}

QString PortableMemoryController::_stamp(const Json &status)
{
    Json list = Json::array();
    list.push_back(jsonMember(status, "initialized"));
    list.push_back(jsonMember(status, "can_initialize"));
    list.push_back(jsonMember(status, "agent"));
    list.push_back(jsonPresent(status, "note_count") ? jsonMember(status, "note_count") : jsonMember(status, "count"));
    list.push_back(jsonMember(status, "note_revision"));
    list.push_back(jsonMember(status, "memory_ready"));
    list.push_back(jsonMember(status, "read_only"));
    return QString::fromStdString(plainJsonText(list));
}

// ---- the wrapper and the two doors --------------------------------------------

QCoro::Task<> PortableMemoryController::_run(std::function<QCoro::Task<>()> action)
{
    _guard();
    if (_busy)
        co_return;
    QPointer<PortableMemoryController> self(this);
    _busy = true;
    _error.reset();
    _notify();
    if (const std::shared_ptr<SharedFlight> refreshing = _refreshing) {
        try {
            co_await SharedFlight::wait(refreshing);
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    std::exception_ptr failure;
    try {
        _guard();
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || _disposed) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    if (failure) {
        if (_currentScope && _currentScope() == _scope)
            _error = heldBack(failure) ? MemoryRecordHeldBack().text()
                     : _phase == QLatin1String("sync") ? kSyncFailed
                                                       : kNotFinished;
        _busy = false;
        _notify();
        std::rethrow_exception(failure);
    }
    _busy = false;
    _notify();
}

QCoro::Task<Json> PortableMemoryController::_local(QString op, Json extra)
{
    _guard();
    QPointer<PortableMemoryController> self(this);
    Json request = Json::object();
    request["op"] = op.toStdString();
    request["network"] = _network.toStdString();
    for (auto &&[key, value] : extra.items())
        request[key] = std::move(value);
    const std::shared_ptr<BrokerMemory> broker = _broker;
    QCoro::Task<Json> asking = broker->call(std::move(request));
    Json reply = co_await std::move(asking);
    if (!self)
        refuse(kAccountChanged);
    _guard();
    if (jsonMember(reply, "allowed") != true) {
        _canInitialize = false;
        _loaded = false;
        _initialized = false;
        _stampText.reset();
        _notes.clear();
        refuse(kUnavailable);
    }
    co_return std::move(reply);
}

QCoro::Task<Json> PortableMemoryController::_remote(QString path, std::optional<Json> body)
{
    _guard();
    QPointer<PortableMemoryController> self(this);
    const MemoryRelayCall relayCall = _relayCall;
    QCoro::Task<Json> exchange = relayCall(std::move(path), std::move(body));
    Json reply = co_await std::move(exchange);
    if (!self)
        refuse(kAccountChanged);
    _guard();
    co_return std::move(reply);
}

// ---- status and notes ---------------------------------------------------------

QCoro::Task<> PortableMemoryController::_cache()
{
    QCoro::Task<Json> reading = _local(QStringLiteral("memory.status"), Json::object());
    const Json status = co_await std::move(reading);
    _loaded = true;
    _deleteSupported = jsonInteger(jsonMember(status, "note_delete_protocol")) == 1;
    _initialized = jsonMember(status, "initialized") == true;
    _canInitialize = jsonMember(status, "can_initialize") == true;
    if (!_initialized) {
        _stampText = _stamp(status);
        _memoryReady = false;
        _notes.clear();
        co_return;
    }
    const Json ready = jsonMember(status, "memory_ready");
    const Json readOnly = jsonMember(status, "read_only");
    if (!ready.is_boolean() || !readOnly.is_boolean())
        refuse(kUpdateService);
    _memoryReady = ready.get<bool>();
    _readOnly = readOnly.get<bool>();

    const bool notesOp = jsonPresent(status, "note_count").has_value();
    const QString op = notesOp ? QStringLiteral("memory.notes") : QStringLiteral("memory.read");
    const std::optional<qint64> number = jsonInteger(jsonMember(status, notesOp ? "note_count" : "count"));
    if (!number || *number < 0 || *number > kMaxOffset)
        refuse(kBadState);
    const std::optional<Json> agent = jsonPresent(status, "agent");

    std::vector<MemoryNote> collected;
    qint64 offset = std::max<qint64>(*number - kNewestNotes, 0);
    while (true) {
        Json extra = Json::object();
        extra["offset"] = offset;
        QCoro::Task<Json> paging = _local(op, std::move(extra));
        const Json page = co_await std::move(paging);
        const Json items = jsonMember(page, "items");
        const std::optional<qint64> next = jsonInteger(jsonMember(page, "next_offset"));
        if (!items.is_array() || items.size() > kPageItems || !next || *next < offset || *next > kMaxOffset)
            refuse(kBadPage);
        for (const Json &item : items) {
            const Json header = jsonMember(item, "header");
            const Json payload = jsonMember(item, "payload");
            bool fits = header.is_object() && payload.is_object() && jsonTextIs(jsonMember(header, "network"), _network)
                        && agent && jsonPresent(header, "agent") == agent;
            if (fits && notesOp)
                fits = jsonMember(header, "conversation") == kNotes && jsonMember(payload, "kind") == kWorkingMemory;
            if (!fits)
                refuse(kSource);
            collected.push_back(std::make_shared<const Json>(item));
        }
        if (jsonMember(page, "done") == true) {
            _guard();
            _notes = std::move(collected);
            _error.reset();
            _stampText = _stamp(status);
            _phase = !_memoryReady ? QStringLiteral("restoring")
                     : _pendingChanges ? QStringLiteral("pending")
                                       : QStringLiteral("local");
            _notify();
            co_return;
        }
        if (*next <= offset)
            refuse(kPageRepeat);
        offset = *next;
    }
}

QCoro::Task<> PortableMemoryController::refreshLocalIfChanged()
{
    _guard();
    if (_busy)
        co_return;
    if (!_refreshing) {
        _refreshing = SharedFlight::launch(_refreshLocal());
        // A refresh that ended before it was stored must not stay as the running one.
        if (_refreshing->done()) {
            const std::shared_ptr<SharedFlight> ended = std::exchange(_refreshing, nullptr);
            co_await SharedFlight::wait(ended);
            co_return;
        }
    }
    const std::shared_ptr<SharedFlight> refreshing = _refreshing;
    co_await SharedFlight::wait(refreshing);
}

QCoro::Task<> PortableMemoryController::_refreshLocal()
{
    QPointer<PortableMemoryController> self(this);
    bool different = false;
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> reading = _local(QStringLiteral("memory.status"), Json::object());
        const Json status = co_await std::move(reading);
        if (_stamp(status) != _stampText) {
            different = true;
            QCoro::Task<> caching = _cache();
            co_await std::move(caching);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    if (failure && !_disposed && !_stale && _currentScope && _currentScope() == _scope) {
        _error = kRefreshFailed;
        _notify();
    }
    _refreshing.reset();
    if (different)
        _notify();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> PortableMemoryController::load()
{
    return _run([this] { return _cache(); });
}

QCoro::Task<> PortableMemoryController::initialize()
{
    return _run([this] { return _initialize(); });
}

QCoro::Task<> PortableMemoryController::_initialize()
{
    if (!_canInitialize)
        refuse(kNoInitialize);
    QCoro::Task<Json> making = _local(QStringLiteral("memory.initialize"), Json::object());
    co_await std::move(making);
    QCoro::Task<> caching = _cache();
    co_await std::move(caching);
}

QCoro::Task<> PortableMemoryController::saveNote(QString text)
{
    return _run([this, text] { return _saveNote(text); });
}

QCoro::Task<> PortableMemoryController::_saveNote(QString text)
{
    if (!_initialized || !_memoryReady || _readOnly)
        refuse(kNoWrite);
    if (text.trimmed().isEmpty())
        co_return;
    // A failed save retried with the same text keeps its event id, so the
    // runtime never holds the note twice.
    if (_retryText != text || !_retryEventId) {
        _retryText = text;
        _retryEventId = newNoteEventId();
    }
    Json extra = Json::object();
    extra["conversation"] = kNotes;
    extra["event_id"] = _retryEventId->toStdString();
    extra["memory_payload"] = payloadOf(text);
    QCoro::Task<Json> appending = _local(QStringLiteral("memory.append"), std::move(extra));
    co_await std::move(appending);
    _pendingChanges = true;
    _retryEventId.reset();
    _retryText.reset();
    QCoro::Task<> caching = _cache();
    co_await std::move(caching);
}

QCoro::Task<> PortableMemoryController::deleteNote(MemoryNote note)
{
    return _run([this, note] { return _deleteNote(note); });
}

QCoro::Task<> PortableMemoryController::_deleteNote(MemoryNote note)
{
    if (!_initialized || !_memoryReady || _readOnly || !_deleteSupported)
        refuse(kNoDelete);
    if (!note || std::find(_notes.begin(), _notes.end(), note) == _notes.end())
        refuse(kRereadList);
    const Json header = jsonMember(*note, "header");
    const Json payload = jsonMember(*note, "payload");
    const Json author = jsonMember(header, "author");
    const Json eventId = jsonMember(header, "event_id");
    const Json text = jsonMember(payload, "text");
    if (!jsonTextIs(jsonMember(header, "network"), _network) || jsonMember(header, "conversation") != kNotes
        || !author.is_string() || !eventId.is_string() || jsonMember(payload, "kind") != kWorkingMemory
        || !text.is_string())
        refuse(kBadNote);
    const std::string request =
        noteDeletionRequest(QString::fromStdString(author.get<std::string>()),
                            QString::fromStdString(eventId.get<std::string>()), QString::fromStdString(text.get<std::string>()));
    auto known = _deletionIds.find(request);
    if (known == _deletionIds.end())
        known = _deletionIds.emplace(request, newNoteDeletionEventId()).first;
    Json extra = Json::object();
    extra["conversation"] = kDeletions;
    extra["event_id"] = known->second.toStdString();
    extra["memory_payload"] = payloadOf(QString::fromStdString(request));
    QCoro::Task<Json> appending = _local(QStringLiteral("memory.append"), std::move(extra));
    co_await std::move(appending);
    _pendingChanges = true;
    _deletionIds.erase(request);
    QCoro::Task<> caching = _cache();
    co_await std::move(caching);
}

// ---- the exchange with the store ----------------------------------------------

QCoro::Task<> PortableMemoryController::sync()
{
    return _run([this] { return _sync(); });
}

QCoro::Task<> PortableMemoryController::_sync()
{
    _heldBack = false;
    QCoro::Task<> first = _cache();
    co_await std::move(first);
    if (!_initialized)
        refuse(kNotEnabled);
    _phase = QStringLiteral("sync");
    _notify();
    QCoro::Task<> uploading = _upload();
    co_await std::move(uploading);
    QCoro::Task<> downloading = _download();
    co_await std::move(downloading);
    QCoro::Task<> last = _cache();
    co_await std::move(last);
    if (!_memoryReady)
        refuse(kNotRestored);
    if (_heldBack)
        throw MemoryRecordHeldBack();
    _pendingChanges = false;
    _phase = QStringLiteral("synced");
}

QCoro::Task<> PortableMemoryController::_upload()
{
    while (true) {
        Json extra = Json::object();
        extra["offset"] = _outboxOffset;
        QCoro::Task<Json> asking = _local(QStringLiteral("memory.outbox"), std::move(extra));
        const Json page = co_await std::move(asking);
        const Json items = jsonMember(page, "items");
        const std::optional<qint64> next = jsonInteger(jsonMember(page, "next_offset"));
        if (!items.is_array() || items.size() > kPageItems || !next || *next < _outboxOffset || *next > kMaxOffset)
            refuse(kBadQueue);
        // Every item goes up, whoever wrote it: the store echoes a repeat.
        for (const Json &item : items) {
            if (!item.is_object())
                refuse(kBadPacket);
            // Posted, it would stop every other device's reading at it; the
            // rest still goes, and the owner is told at the end.
            if (!memoryRecordTravels(item, _network)) {
                _heldBack = true;
                continue;
            }
            const Json copy = item;
            QCoro::Task<Json> posting = _remote(QString::fromLatin1(kMemoryEventsPath), copy);
            const Json echo = co_await std::move(posting);
            if (!_samePacket(jsonMember(echo, "packet"), item))
                refuse(kOtherPacket);
        }
        const bool done = jsonMember(page, "done") == true;
        if (!done && *next <= _outboxOffset)
            refuse(kQueueRepeat);
        _outboxOffset = *next;
        if (done)
            co_return;
    }
}

QCoro::Task<> PortableMemoryController::_download()
{
    while (true) {
        const QString path = QLatin1String(kMemoryEventsPath) + QStringLiteral("?network=")
                             + QString::fromLatin1(QUrl::toPercentEncoding(_network)) + QStringLiteral("&after=")
                             + QString::number(_nextCursor);
        QCoro::Task<Json> reading = _remote(path, std::nullopt);
        Json page = co_await std::move(reading);
        // The whole page is checked before anything of it is applied.
        MemoryStorePage read;
        try {
            read = readMemoryStorePage(std::move(page), _network, _nextCursor, kStorePageItems);
        } catch (const MemoryPageFault &fault) {
            switch (fault.kind()) {
            case MemoryPageFault::Kind::Malformed:
                refuse(kBadCopy);
            case MemoryPageFault::Kind::Order:
                refuse(kDeliveryOrder);
            case MemoryPageFault::Kind::CursorMoved:
                break;
            }
            refuse(kCursorMoved);
        }
        if (read.end)
            co_return;
        for (Json &packet : read.packets) {
            Json extra = Json::object();
            extra["signed"] = std::move(packet);
            QCoro::Task<Json> applying = _local(QStringLiteral("memory.apply"), std::move(extra));
            co_await std::move(applying);
        }
        _nextCursor = read.next;
    }
}

} // namespace quillon
