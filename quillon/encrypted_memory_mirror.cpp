/*
 * Moves signed memory packets both ways between the local owner channel and the relay's store, one
 * bounded pass at a time. A call of sync, from outside or from the timer, takes the current
 * session and starts a pass that checks status, uploads this device's events, downloads the
 * store's pages and checks the binding again. Local calls and store requests go through _local and
 * _remote, which call _guard before and after their await, so a closed mirror or a changed session
 * stops the pass at its next step. The offset and cursor live in the object and carry unfinished
 * work over to the next pass.
 */
#include "encrypted_memory_mirror.h"

#include "async.h"
#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "json_at.h"
#include "local_owner_signer.h"
#include "memory_json.h"
#include "relay_client.h"
#include "service_connections/store.h"
#include "strict_json.h"

namespace quillon {

namespace {

const QString kBadPath = QStringLiteral("Некорректный адрес памяти");
const QString kInsecure = QStringLiteral("Для памяти нужен защищённый сервер");
const QString kUnavailable = QStringLiteral("Хранилище памяти недоступно");
const QString kTooLarge = QStringLiteral("Ответ хранилища памяти слишком большой");
const QString kBadReply = QStringLiteral("Некорректный ответ памяти");
const QString kPaused = QStringLiteral("Синхронизация памяти приостановлена");
const QString kNoMemory = QStringLiteral("Память недоступна");
const QString kBinding = QStringLiteral("Изменилась привязка памяти");
const QString kBadQueue = QStringLiteral("Некорректная очередь памяти");
const QString kBadPacket = QStringLiteral("Некорректный пакет памяти");
const QString kSource = QStringLiteral("Изменился источник пакета памяти");
const QString kUnconfirmed = QStringLiteral("Не подтверждена запись памяти");

constexpr qint64 kConnectMs = 5'000;
constexpr qint64 kStepMs = 8'000;

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

const TextPattern kDigits(QStringLiteral("[0-9]+"));

// The event inside a packet's body: Base64 of either alphabet, padded,
// strict UTF-8 JSON.
Json decodedEvent(const Json &packet)
{
    // Both at and get_ref throw when body is absent or not a string, and not as FormatError, so
    // _upload tests isMemoryPacket before it calls this.
    const std::string &body = packet.at("body").get_ref<const std::string &>();
    QByteArrayView text(body.data(), qsizetype(body.size()));
    QByteArray standard;
    // The URL alphabet is mapped to the standard one, so "ab-_" becomes "ab+/". The buffer is
    // declared outside this block because text goes on pointing into it.
    if (text.indexOf('-') >= 0 || text.indexOf('_') >= 0) {
        standard = text.toByteArray();
        standard.replace('-', '+').replace('_', '/');
        text = standard;
    }
    const QByteArray bytes = fromBase64(text);
    return parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                           std::size_t(bytes.size()));
}

// The GET query holds exactly "network" (the session's) and "after" (digits).
bool pageQueryAllowed(const QUrl &reference, const QString &network)
{
    if (!reference.hasQuery())
        return false;
    // The split comes before decoding, so an encoded ampersand (%26) stays inside its value.
    // "network=a&after=5" gives the two pairs required; one more parameter gives three and is
    // refused.
    const QStringList pairs = reference.query(QUrl::FullyEncoded).split(u'&');
    if (pairs.size() != 2)
        return false;
    std::optional<QString> seenNetwork;
    std::optional<QString> seenAfter;
    for (const QString &pair : pairs) {
        const qsizetype equals = pair.indexOf(u'=');
        if (equals < 0)
            return false;
        QByteArray raw = pair.mid(equals + 1).toLatin1();
        // A plus means a space here and must be replaced before percent-decoding, which may itself
        // produce a real plus: "a+b%2Bc" becomes "a b+c".
        raw.replace('+', ' ');
        const QString value = QUrl::fromPercentEncoding(raw);
        const QString key = QUrl::fromPercentEncoding(pair.left(equals).toLatin1());
        // A repeated key fails its "not seen yet" test and falls to the refusal below, as an
        // unknown key does.
        if (key == QLatin1String("network") && !seenNetwork)
            seenNetwork = value;
        else if (key == QLatin1String("after") && !seenAfter)
            seenAfter = value;
        else
            return false;
    }
    return seenNetwork == network && seenAfter && kDigits.matches(*seenAfter);
}

bool memoryTransportAllowed(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    const QString host = url.host().toLower();
    return scheme == QLatin1String("http")
           && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1"));
}

} // namespace

QString MemoryMirrorSession::identity() const
{
    // A JSON array keeps the borders between the members: "a","bc" and "ab","c" give different
    // texts, where plain joining would make them equal.
    Json list = Json::array();
    list.push_back(scope.toStdString());
    list.push_back(network.toStdString());
    list.push_back(device.toStdString());
    list.push_back(base.toString().toStdString());
    return QString::fromStdString(plainJsonText(list));
}

void boundMemoryResponse(RelayRequest &request, bool post)
{
    request.maxBody = post ? kMemoryPostReplyMaxBytes : kMemoryReplyMaxBytes;
    request.bodyTooLarge = kTooLarge;
}

QCoro::Task<Json> memoryMirrorHttp(Clock &clock, MemoryMirrorSession session, QString path, std::optional<Json> body)
{
    const QUrl reference(path, QUrl::StrictMode);
    // The path must be relative to the session's server and spell the events path exactly.
    // "//host/api/memory/v1/events" is refused because it names a server of its own.
    if (!reference.isValid() || !reference.scheme().isEmpty() || !reference.authority().isEmpty() || path.startsWith(QLatin1String("//"))
        || !reference.fragment().isEmpty() || reference.path(QUrl::FullyEncoded) != QLatin1String(kMemoryEventsPath))
        refuse(kBadPath);
    // A POST may carry no query at all, while a GET without a valid one is refused.
    if (body ? reference.hasQuery() : !pageQueryAllowed(reference, session.network))
        refuse(kBadPath);
    QUrl url;
    try {
        url = relayUrl(session.base, path);
    } catch (const UserError &) {
        refuse(kBadPath);
    }
    // Tested on the resolved address, since the scheme and host come from the session's base, and
    // before the token is put into a request.
    if (!memoryTransportAllowed(url))
        refuse(kInsecure);

    RelayRequest request;
    request.method = body ? QByteArray("POST") : QByteArray("GET");
    request.url = url;
    request.bearer = session.token;
    if (body)
        request.jsonBody = QByteArray::fromStdString(plainJsonText(*body));
    // With redirects off, a 3xx reply ends as a status other than 200 below, and the bearer token
    // is not carried on to another address.
    request.followRedirects = false;
    request.timeouts = RelayTimeouts{kConnectMs, kStepMs, kStepMs};
    boundMemoryResponse(request, body.has_value());
    // Copied now because request is moved into the exchange on the next line.
    const qint64 cap = request.maxBody;
    QCoro::Task<RelayReply> exchange = relayExchange(clock, std::move(request));
    const RelayReply reply = co_await std::move(exchange);
    if (reply.status != 200)
        throw UserError(kUnavailable);
    if (reply.body.size() > cap)
        throw UserError(kTooLarge);
    // Read where it lies: the strict reader refuses text that is not UTF-8.
    Json value;
    try {
        value = parseStrictJson(std::string_view(reply.body.constData(), std::size_t(reply.body.size())), std::size_t(cap));
    } catch (const FormatError &) {
        refuse(kBadReply);
    }
    if (!value.is_object())
        refuse(kBadReply);
    co_return std::move(value);
}

// ---- the mirror ---------------------------------------------------------------

EncryptedMemoryMirror::EncryptedMemoryMirror(std::shared_ptr<NativeOwnerChannel> signer, SessionFunction session,
                                             std::function<bool()> mayRun, std::function<void()> changed,
                                             Clock &clock)
    : _signer(std::move(signer)), _session(std::move(session)), _mayRun(std::move(mayRun)),
      _changed(std::move(changed)), _clock(clock)
{
}

EncryptedMemoryMirror::~EncryptedMemoryMirror() { _dropTimer(); }

bool EncryptedMemoryMirror::timerActive() const { return _timer && _timer->isActive(); }

// Leaves _timer empty, so timerActive turns false and a later sync with a session makes a new
// timer.
void EncryptedMemoryMirror::_dropTimer()
{
    if (!_timer)
        return;
    _timer->stop();
    // It may be the timer whose tick is running.
    _timer.release()->deleteLater();
}

// Without a stored identity the next pass counts as one for a new session and reads both
// directions from 0.
void EncryptedMemoryMirror::_resetCursors()
{
    _cursorIdentity.reset();
    _agent.reset();
    _outboxOffset = 0;
    _nextCursor = 0;
}

// Final, as nothing clears _closed. A running pass is not cut off here: its next _guard throws,
// and sync then skips the _changed call.
void EncryptedMemoryMirror::close()
{
    _closed = true;
    _dropTimer();
}

QCoro::Task<> EncryptedMemoryMirror::sync()
{
    if (_closed)
        co_return;
    // Keeps the mirror alive across the await below even if its owner lets go of it meanwhile.
    const std::shared_ptr<EncryptedMemoryMirror> self = shared_from_this();
    const std::optional<MemoryMirrorSession> session = _session ? _session() : std::nullopt;
    const std::optional<QString> identity = session ? std::optional<QString>(session->identity()) : std::nullopt;
    // This stands before the _running test so that a call made during a pass can still invalidate
    // it. If the pass began at generation 3 and the session changes, the count becomes 4 and the
    // next _guard throws, even if the old session has returned by then.
    if (identity != _seenIdentity) {
        _seenIdentity = identity;
        ++_generation;
    }
    if (!session) {
        _dropTimer();
        _resetCursors();
        co_return;
    }
    // Set up before the run conditions are tested, so a tick can later start the pass that _mayRun
    // refuses now.
    if (!_timer) {
        _timer = _clock.createTimer();
        // The mirror owns the timer; a strong pointer in the callback would close a cycle and keep
        // both alive.
        const std::weak_ptr<EncryptedMemoryMirror> weak = self;
        QObject::connect(_timer.get(), &Timer::timeout, _timer.get(), [weak] {
            if (const std::shared_ptr<EncryptedMemoryMirror> mirror = weak.lock())
                runDetached(mirror->sync());
        });
        _timer->start(kPeriodMs, true);
    }
    // One pass at a time: a second caller returns at once and does not wait for the running one.
    // Nothing suspends between this test and setting _running.
    if (_running || !_mayRun || !_mayRun())
        co_return;
    _running = true;
    _passGeneration = _generation;
    _lastFailure.reset();
    try {
        QCoro::Task<> pass = _pass(*session);
        co_await std::move(pass);
    } catch (const UserError &e) {
        _lastFailure = e.text();
    } catch (const std::exception &e) {
        _lastFailure = QString::fromUtf8(e.what());
    }
    // Cleared before the callback, so a sync called from _changed can start a new pass. The
    // callback also runs after a failed pass.
    _running = false;
    if (!_closed && _changed)
        _changed();
}

void EncryptedMemoryMirror::_guard(const MemoryMirrorSession &session) const
{
    if (_closed || _passGeneration != _generation)
        throw UserError(kPaused);
    // The session is asked for again because it may have changed without a sync having raised the
    // generation yet. The token is not compared, so renewing it does not stop a pass.
    const std::optional<MemoryMirrorSession> current = _session ? _session() : std::nullopt;
    // The members identity() is made of, compared as they are, the address
    // without writing it out: a guard runs twice for every packet the pass moves.
    const bool same = current && current->scope == session.scope && current->network == session.network
                      && current->device == session.device && current->base == session.base;
    if (!same || !_mayRun || !_mayRun())
        throw UserError(kPaused);
}

QCoro::Task<Json> EncryptedMemoryMirror::_local(MemoryMirrorSession session, QString op, Json extra)
{
    _guard(session);
    Json request = Json::object();
    request["op"] = op.toStdString();
    request["network"] = session.network.toStdString();
    for (auto &&[key, value] : extra.items())
        request[key] = std::move(value);
    // This copy holds the channel while the call is pending.
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    QCoro::Task<Json> asking = signer->sessionCall(std::move(request));
    Json reply = co_await std::move(asking);
    _guard(session);
    // Anything but a literal true counts as a refusal.
    if (jsonAt(reply, "allowed") != true)
        throw UserError(kNoMemory);
    co_return std::move(reply);
}

QCoro::Task<Json> EncryptedMemoryMirror::_remote(MemoryMirrorSession session, QString path, std::optional<Json> body)
{
    _guard(session);
    QCoro::Task<Json> exchange = memoryMirrorHttp(_clock, session, std::move(path), std::move(body));
    Json reply = co_await std::move(exchange);
    // A reply that arrives after the session changed is dropped here, though a POST may already
    // have reached the store.
    _guard(session);
    co_return std::move(reply);
}

QCoro::Task<> EncryptedMemoryMirror::_pass(MemoryMirrorSession session)
{
    _heldBack = false;
    _guard(session);
    const QString identity = session.identity();
    // Offsets belong to one session, so another identity starts from zero before anything is
    // requested.
    if (_cursorIdentity != identity) {
        _resetCursors();
        _cursorIdentity = identity;
    }

    Json statusRequest = Json::object();
    statusRequest["op"] = "status";
    const std::shared_ptr<NativeOwnerChannel> signer = _signer;
    // Asked without _local, because this request names no network and its reply is not tested for
    // "allowed".
    QCoro::Task<Json> asking = signer->sessionCall(std::move(statusRequest));
    const Json status = co_await std::move(asking);
    _guard(session);
    bool listed = false;
    const Json &networks = jsonAt(status, "networks");
    if (networks.is_array())
        for (const Json &entry : networks)
            listed = listed || jsonTextIs(entry, session.network);
    // Ends the pass quietly: lastFailure stays empty when the runtime does not serve this device,
    // network or protocol.
    if (jsonAt(status, "memory_protocol") != 1 || !jsonTextIs(jsonAt(status, "device"), session.device) || !listed)
        co_return;

    QCoro::Task<Json> reading = _local(session, QStringLiteral("memory.status"), Json::object());
    const Json memory = co_await std::move(reading);
    if (jsonAt(memory, "initialized") != true)
        co_return;
    const Json &agent = jsonAt(memory, "agent");
    const std::optional<qint64> count = jsonInteger(jsonAt(memory, "count"));
    if (!jsonTextIs(jsonAt(memory, "network"), session.network) || !agent.is_string() || agent.get<std::string>().empty()
        || !count || *count < 0 || *count > kMaxEvents)
        refuse(kBinding);
    const QString agentText = QString::fromStdString(agent.get<std::string>());
    // An offset beyond the count means the queue is no longer the one it was measured in. With
    // offset 12 and count 9, both directions start again from 0, as they do for a new agent.
    if (_agent != agentText || _outboxOffset > *count) {
        _agent = agentText;
        _outboxOffset = 0;
        _nextCursor = 0;
    }

    QCoro::Task<> uploading = _upload(session);
    co_await std::move(uploading);
    QCoro::Task<> downloading = _download(session);
    co_await std::move(downloading);

    QCoro::Task<Json> checking = _local(session, QStringLiteral("memory.status"), Json::object());
    const Json after = co_await std::move(checking);
    // The agent may have changed while packets were moving. The pass then fails, and the next one
    // finds the other agent and resets the offsets.
    if (!jsonTextIs(jsonAt(after, "network"), session.network) || !_agent || !jsonTextIs(jsonAt(after, "agent"), *_agent))
        refuse(kBinding);
    // Thrown last, so a withheld packet does not keep the other uploads or the download from
    // finishing.
    if (_heldBack)
        throw MemoryRecordHeldBack();
}

// The session reference stays valid because _pass, whose parameter it is, waits for this task.
QCoro::Task<> EncryptedMemoryMirror::_upload(const MemoryMirrorSession &session)
{
    // At most 4 pages of 6 items, so 24 in one pass; the rest waits for the next pass at the
    // stored offset.
    for (int page = 0; page < kPagesPerDirection; ++page) {
        Json extra = Json::object();
        extra["offset"] = _outboxOffset;
        QCoro::Task<Json> asking = _local(session, QStringLiteral("memory.outbox"), std::move(extra));
        const Json reply = co_await std::move(asking);
        const Json &items = jsonAt(reply, "items");
        const std::optional<qint64> next = jsonInteger(jsonAt(reply, "next_offset"));
        const Json &done = jsonAt(reply, "done");
        // The next offset must count exactly the items given: offset 6 with 4 items must yield 10.
        // An empty page must also say it is done, or the loop would ask again without advancing.
        if (!items.is_array() || items.size() > kOutboxPageItems || !next
            || *next != _outboxOffset + qint64(items.size()) || *next > kMaxEvents || !done.is_boolean()
            || (items.empty() && done != true))
            refuse(kBadQueue);
        for (const Json &item : items) {
            if (!isMemoryPacket(item))
                refuse(kBadPacket);
            Json event;
            try {
                event = decodedEvent(item);
            } catch (const FormatError &) {
                refuse(kSource);
            }
            const Json &header = jsonAt(event, "header");
            const Json &author = jsonAt(header, "author");
            if (!header.is_object() || !jsonTextIs(jsonAt(header, "network"), session.network) || !_agent
                || !jsonTextIs(jsonAt(header, "agent"), *_agent) || !author.is_string())
                refuse(kSource);
            // Other devices' events are passed over but still count in the offset.
            if (author.get_ref<const std::string &>() != session.device.toStdString())
                continue;
            // Posted, it would stop every other device's reading at it; the
            // rest of this device's events still go.
            if (!memoryRecordTravels(item, session.network)) {
                _heldBack = true;
                continue;
            }
            QCoro::Task<Json> posting = _remote(session, QString::fromLatin1(kMemoryEventsPath), std::optional<Json>(item));
            const Json echo = co_await std::move(posting);
            const Json &stored = jsonAt(echo, "packet");
            // The store must echo the same body and signature before the packet counts as written;
            // the echo's other fields are not compared.
            if (!isMemoryPacket(stored) || stored.at("body") != item.at("body")
                || stored.at("signature") != item.at("signature"))
                refuse(kUnconfirmed);
        }
        // Moves only after the whole page went through. A failure at the third item leaves the
        // offset alone, and the next pass posts the page again from its first item.
        _outboxOffset = *next;
        if (done == true)
            break;
    }
}

QCoro::Task<> EncryptedMemoryMirror::_download(const MemoryMirrorSession &session)
{
    for (int page = 0; page < kPagesPerDirection; ++page) {
        // The network is percent-encoded so that "a&b" travels as "a%26b" and still passes as one
        // value in pageQueryAllowed.
        const QString path = QLatin1String(kMemoryEventsPath) + QStringLiteral("?network=")
                             + QString::fromLatin1(QUrl::toPercentEncoding(session.network))
                             + QStringLiteral("&after=") + QString::number(_nextCursor);
        QCoro::Task<Json> reading = _remote(session, path, std::nullopt);
        Json reply = co_await std::move(reading);
        // The whole page is checked before anything of it is applied.
        MemoryStorePage read = readMemoryStorePage(std::move(reply), session.network, _nextCursor, kStorePageItems);
        if (read.end)
            co_return;
        for (Json &packet : read.packets) {
            Json extra = Json::object();
            extra["signed"] = std::move(packet);
            QCoro::Task<Json> applying = _local(session, QStringLiteral("memory.apply"), std::move(extra));
            // The reply's content is not needed: _local has already thrown if the runtime did not
            // allow the packet.
            co_await std::move(applying);
        }
        // Advances after the last packet is applied, so a page that broke off halfway is read and
        // applied again from its start.
        _nextCursor = read.next;
    }
}

} // namespace quillon
