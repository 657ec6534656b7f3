/*
 * Joins NetworkLink to editor-chat history from two places: the relay server and the local
 * controller. The lazily built VscodeHistorySync works through callbacks made here and is driven
 * by a timer, vscodeCatalog gathers the server's paged chat list, and vscodeHistory hands back a
 * source that reads one conversation. That source asks the server when the link is signed in,
 * trusted and has a host ID; otherwise it holds messages read from the controller. Account state
 * can change during an await, so the identity string is taken beforehand and compared afterwards,
 * and a mismatch ends the operation with an error.
 */
#include "network.h"

#include "archive_owner.h"
#include "async.h"
#include "clock.h"
#include "conversation_paths.h"
#include "errors.h"
#include "json_members.h"
#include "visible_messages.h"
#include "vscode_history_sync.h"
#include "workspace.h"

#include <QDateTime>
#include <QPointer>
#include <QUrl>

#include <memory>
#include <set>

namespace quillon {

namespace {

const QString kAccountChanged = QStringLiteral("Изменился аккаунт");
const QString kSourceChanged = QStringLiteral("Изменился источник истории");
constexpr qint64 kChatRefreshMs = 30'000;

// A missing value still fills its place in a joined string, so the fields after it keep their
// positions.
QString part(const std::optional<QString> &value) { return value ? *value : QStringLiteral("null"); }
QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Escapes separators too, so an ID such as "a&b" goes out as "a%26b" and cannot start a second
// query parameter. The encoded bytes are plain ASCII, which makes the Latin-1 conversion lossless.
QString query(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

// Null becomes an empty string and a value of another type becomes its JSON text, so a numeric ID
// 42 reads as "42".
QString textOf(const Json &value)
{
    if (value.is_null())
        return {};
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// Arguments are taken by value because the coroutine can outlive its caller's variables; a
// reference could dangle once it suspends. The link is tested before it is used, so a callback run
// after the link has gone raises an error the user can read.
QCoro::Task<Json> relayCall(QPointer<NetworkLink> link, QString path, std::optional<Json> body)
{
    if (!link || link->disposed())
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    QCoro::Task<Json> pending = link->call(std::move(path), std::move(body));
    co_return co_await std::move(pending);
}

QCoro::Task<Json> threadOf(QPointer<BrennikController> controller, QString threadId)
{
    if (!controller)
        throw UserError(kAccountChanged);
    QCoro::Task<Json> reading = controller->readVscodeThread(std::move(threadId));
    co_return co_await std::move(reading);
}

// The last editor-chat check is recent enough for the mirror.
bool checkedRecently(const std::optional<QString> &checkedAt, qint64 nowMillis)
{
    // A check that never happened, or a time that cannot be parsed, counts as stale and leads to a
    // refresh.
    if (!checkedAt)
        return false;
    const QDateTime at = QDateTime::fromString(*checkedAt, Qt::ISODateWithMs);
    if (!at.isValid())
        return false;
    const qint64 age = nowMillis - at.toMSecsSinceEpoch();
    // The upper bound is exclusive: 29,999 ms is recent, 30,000 ms is not. A negative age, as
    // after the clock is set back, also counts as stale; otherwise a future timestamp could hold
    // off refreshes for a long time.
    return age >= 0 && age < kChatRefreshMs;
}

} // namespace

// Yields a value only while history may be exchanged with the server, so callers treat an empty
// result as "do nothing now". A missing device ID does not withhold the scope; it is written as
// "null".
std::optional<QString> NetworkLink::_historyScope() const
{
    if (_disposed || _controlOnly || !_bridgeReady || !_signedIn || !_trusted || !_networkId)
        return std::nullopt;
    return _base.toString() + u'|' + *_networkId + u'|' + part(_deviceId);
}

// Unlike _historyScope(), this gives a string in every state, which lets signed-out code compare
// before and after an await. For base B, network n1, no device, signed in but not trusted, it is
// "B|n1|null|true|false". Since both flags are part of it, signing out or losing trust invalidates
// work in progress just as a new network does.
QString NetworkLink::historyIdentity() const
{
    return _base.toString() + u'|' + part(_networkId) + u'|' + part(_deviceId) + u'|' + flag(_signedIn) + u'|'
           + flag(_trusted);
}

VscodeHistorySync &NetworkLink::vscodeArchive()
{
    // Built on first use and kept. The callbacks hold QPointers instead of raw pointers because a
    // suspended task may call them after the link or controller is destroyed.
    if (!_vscodeArchive) {
        QPointer<NetworkLink> self(this);
        QPointer<BrennikController> controller(&_controller);
        auto call = [self](QString path, std::optional<Json> body) {
            return relayCall(self, std::move(path), std::move(body));
        };
        auto scope = [self]() -> std::optional<QString> {
            return self ? self->_historyScope() : std::nullopt;
        };
        // Hands out the address of the controller's own list, not a copy, so the pointer must not
        // be kept beyond the controller's life. Null tells the receiver that the controller is
        // gone.
        auto chats = [controller]() -> std::vector<Json> * {
            return controller ? &controller->_vscodeChatEntries() : nullptr;
        };
        auto read = [controller](QString threadId) { return threadOf(controller, std::move(threadId)); };
        // Ties the profile's archive to one server and network. The device ID is left out of the
        // owner string, so a changed device ID within the same network still names the same owner.
        // Both strings are built before the await, so nothing is read from the link after it.
        auto claim = [self]() -> QCoro::Task<> {
            if (!self || !self->_historyScope() || !self->_networkId)
                throw UserError(QStringLiteral("Нет привязки истории"));
            const QString profile = self->_controller.profileDirectory();
            const QString owner = self->_base.toString() + u'|' + *self->_networkId;
            co_await ensureArchiveOwner(profile, owner);
        };
        auto notify = [self] {
            if (self)
                self->notifyListeners();
        };
        auto refresh = [controller]() -> QCoro::Task<> {
            // Skips the controller's refresh when the last check is under 30 seconds old, so
            // frequent ticks do not each trigger one.
            if (!controller || checkedRecently(controller->vscodeCheckedAt(), controller->clock().wallMillis()))
                co_return;
            co_await controller->refreshVscodeChats();
        };
        _vscodeArchive = new VscodeHistorySync(call, scope, chats, read, claim, notify, refresh, clock(), this);
    }
    return *_vscodeArchive;
}

void NetworkLink::_startVscodeTicks()
{
    _vscodeTicks = clock().createTimer();
    connect(_vscodeTicks.get(), &Timer::timeout, this, [this] {
        // Until the bridge is ready a tick does nothing, and it does not create the archive
        // either. The tick runs detached because a timer slot cannot await it.
        if (!_disposed && _bridgeReady)
            runDetached(vscodeArchive().tick());
    });
    _vscodeTicks->start(kVscodeTickMs, true);
}

// Follows next_cursor from page to page and returns the items in server order. A failure on a
// later page throws away what was collected, so the caller gets the whole catalog or an error.
QCoro::Task<Json> NetworkLink::vscodeCatalog(QString hostId)
{
    QPointer<NetworkLink> self(this);
    const QString identity = historyIdentity();
    Json result = Json::array();
    std::set<QString> seen;
    std::optional<QString> cursor;
    while (true) {
        QString path = QStringLiteral("/api/vscode-history/catalog?host_id=") + query(hostId);
        if (cursor)
            path += QStringLiteral("&cursor=") + query(*cursor);
        std::optional<Json> noBody;
        const Json reply = co_await call(path, std::move(noBody));
        // The self test must come first: after the await the link may be destroyed, and the other
        // conditions read its members. A changed identity stops the walk, so pages of two accounts
        // never mix in one result.
        if (!self || _disposed || historyIdentity() != identity)
            throw FormatError(kAccountChanged, kAccountChanged);
        if (jsonAt(reply, "protocol") != Json(1))
            throw UserError(QStringLiteral("Обновите сервер полной истории"));
        const Json &items = jsonAt(reply, "items");
        // Null items count as an empty page, and its cursor is still followed; any other non-array
        // is an error.
        if (!items.is_null() && !items.is_array())
            throw FormatError(QStringLiteral("Некорректный каталог чатов VS Code"));
        if (items.is_array()) {
            for (const Json &item : items) {
                if (!item.is_object())
                    throw FormatError(QStringLiteral("Некорректный каталог чатов VS Code"));
                result.push_back(item);
            }
        }
        const Json &next = jsonAt(reply, "next_cursor");
        if (!next.is_string())
            break;
        const QString nextCursor = QString::fromStdString(next.get<std::string>());
        // A cursor seen before would make the loop endless. With cursors c1, c2, c1 the third
        // insert fails and the walk ends with an error.
        if (!seen.insert(nextCursor).second)
            throw UserError(QStringLiteral("Повтор страницы каталога"));
        cursor = nextCursor;
    }
    co_return result;
}

// Picks the history source for one chat. The chat's vscode_id takes precedence over its id, and a
// given host over this device's ID. The server branch returns closures that load on demand, while
// the local branch reads the thread at once.
QCoro::Task<VscodeHistorySource> NetworkLink::vscodeHistory(Json chat, std::optional<QString> host)
{
    QPointer<NetworkLink> self(this);
    const Json &named = jsonAt(chat, "vscode_id").is_null() ? jsonAt(chat, "id") : jsonAt(chat, "vscode_id");
    const QString chatId = textOf(named);
    const QString identity = historyIdentity();
    const std::optional<QString> hostId = host ? host : _deviceId;

    if (_signedIn && _trusted && hostId) {
        const QString path = QStringLiteral("/api/vscode-history/resolve?host_id=") + query(*hostId)
                             + QStringLiteral("&thread_id=") + query(chatId);
        std::optional<Json> noBody;
        const Json reply = co_await call(path, std::move(noBody));
        // The reply has to repeat both requested IDs as strings, so an answer about another thread
        // or host is refused. A chat ID given as the number 42 was turned into text above and must
        // come back as "42".
        if (!self || _disposed || historyIdentity() != identity || jsonAt(reply, "thread_id") != Json(chatId.toStdString())
            || jsonAt(reply, "host_id") != Json(hostId->toStdString()) || !jsonAt(reply, "conversation_id").is_string())
            throw UserError(kSourceChanged);
        const QString conversationId = QString::fromStdString(reply["conversation_id"].get<std::string>());
        auto accountValid = [self, identity] {
            return self && !self->_disposed && self->historyIdentity() == identity && self->_signedIn && self->_trusted;
        };
        // Shared by prepare, which records a failed load, and summary, which reports it. It is on
        // the heap because both closures run after this coroutine has returned.
        auto loadError = std::make_shared<std::optional<QString>>();
        VscodeHistorySource source;
        // With the identity in the ID, the same conversation seen under another account or trust
        // state counts as a different source.
        source.id = identity + u'|' + *hostId + u'|' + conversationId;
        source.valid = accountValid;
        source.link = this;
        source.summary = [self, accountValid, conversationId, loadError]() -> QCoro::Task<Json> {
            const QString summaryPath = conversationPath(conversationId);
            std::optional<Json> none;
            Json state = co_await relayCall(self, summaryPath, std::move(none));
            if (!accountValid())
                throw UserError(kAccountChanged);
            if (!state.is_object())
                state = Json::object();
            // An integer history_total replaces whatever archive_total the server sent.
            if (state.contains("history_total") && state["history_total"].is_number_integer())
                state["archive_total"] = state["history_total"];
            // The stored error is added to the state, but a history already marked "ready" keeps
            // that mark; other states turn into "error".
            if (*loadError) {
                state["history_error"] = loadError->value().toStdString();
                if (jsonAt(state, "history_state") != Json("ready"))
                    state["history_state"] = "error";
            }
            co_return state;
        };
        source.fetch = [self, accountValid, conversationId](QString pagePath) -> QCoro::Task<Json> {
            // Only page paths of this conversation pass, so one source cannot be used to read
            // another. The suffix added below starts with "&", which relies on the path already
            // having a query part.
            if (!accountValid() || !pagePath.startsWith(conversationPagePrefix(conversationId)))
                throw UserError(kSourceChanged);
            const QString full = pagePath + QStringLiteral("&include_pending=1");
            std::optional<Json> none;
            Json page = co_await relayCall(self, full, std::move(none));
            if (!accountValid())
                throw UserError(kAccountChanged);
            co_return page;
        };
        source.prepare = [self, accountValid, conversationId, loadError](bool force) -> QCoro::Task<> {
            if (!accountValid())
                throw UserError(kAccountChanged);
            Json body = Json::object();
            body["force"] = force;
            const QString loadPath = vscodeHistoryLoadPath(conversationId);
            std::optional<Json> payload(std::move(body));
            // A failed load is remembered instead of thrown, so prepare finishes and the next
            // summary carries the message. A later success clears it. An account change found
            // before the request is still thrown.
            try {
                co_await relayCall(self, loadPath, std::move(payload));
                loadError->reset();
            } catch (const UserError &error) {
                *loadError = QStringLiteral("Не удалось загрузить всю переписку: ") + error.text();
            } catch (const std::exception &error) {
                *loadError = QStringLiteral("Не удалось загрузить всю переписку: ") + QString::fromUtf8(error.what());
            }
        };
        co_return source;
    }

    if (_controlOnly)
        throw UserError(QStringLiteral("Войдите в свою сеть и подтвердите устройство"));
    QPointer<BrennikController> controller(&_controller);
    const Json thread = co_await threadOf(controller, chatId);
    if (!self || historyIdentity() != identity)
        throw FormatError(kAccountChanged, kAccountChanged);
    Json messages = terminalVisibleMessages(thread);
    // Pending messages follow the finished ones and are marked, so a reader can tell them apart.
    // The loop variable is a copy because it is modified and then moved.
    for (Json message : pendingVisibleMessages(thread)) {
        message["pending"] = true;
        messages.push_back(std::move(message));
    }
    // Sign-in is not required here, since local history can be read without it. The identity
    // contains both flags, so a change in either still invalidates the source.
    auto valid = [self, identity] { return self && !self->_disposed && self->historyIdentity() == identity; };
    co_return VscodeHistorySource::local(chatId, std::move(messages), valid, this);
}

} // namespace quillon
