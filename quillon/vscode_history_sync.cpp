/*
 * Copies editor chats to the relay in passes that tick() starts one at a time. A pass reports the
 * catalog if it changed, asks for work, and for each requested chat gets a ticket, uploads the
 * messages in batches and closes with a finish. The scope read at the start of a pass goes with
 * it: when the scope changes or the object is disposed or deleted, the checks between requests
 * throw Abandoned and the pass unwinds into tick(), which swallows it. Callbacks are copied into
 * locals before they are awaited, because the object may be deleted meanwhile.
 */
#include "vscode_history_sync.h"

#include "clock.h"
#include "errors.h"
#include "json_members.h"
#include "strict_json.h"
#include "visible_messages.h"

#include <QPointer>

#include <set>

namespace quillon {

const QString VscodeHistorySync::kCatalogPath = QStringLiteral("/api/vscode-history/catalog");
const QString VscodeHistorySync::kWorkPath = QStringLiteral("/api/vscode-history/work");

namespace {

// The value as text: a text as it is, anything else as its JSON.
std::string textForm(const Json &value)
{
    // Null gives an empty text, not the word "null", so a chat with a null name gets the default
    // title.
    if (value.is_null())
        return {};
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::size_t codePoints(const std::string &utf8)
{
    std::size_t count = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "Чат" is 6 bytes but 3
    // code points.
    for (const unsigned char byte : utf8)
        count += (byte & 0xC0) != 0x80;
    return count;
}

const TextPattern &conversationIdPattern()
{
    // Built on first use and then shared. pass() tests an id with it before the id becomes part of
    // a request path.
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{32}"));
    return pattern;
}

QString historyPath(const QString &conversationId, const char *step)
{
    return QStringLiteral("/api/vscode-history/") + conversationId + u'/' + QLatin1String(step);
}

// The ticket's keys first, in the reply's order.
Json withTicket(const Json &ticket)
{
    Json body = Json::object();
    if (ticket.is_object()) {
        for (auto it = ticket.begin(); it != ticket.end(); ++it)
            body[it.key()] = it.value();
    }
    return body;
}

} // namespace

Json vscodeCatalogEntry(const Json &chat)
{
    Json entry = Json::object();
    entry["thread_id"] = jsonAt(chat, "id");
    const Json &project = jsonAt(chat, "project_id");
    entry["project_id"] = project;
    const std::string name = textForm(jsonAt(chat, "name"));
    // Trimming only decides whether the name is blank; a name that is kept goes out with its
    // spaces.
    entry["title"] = QString::fromStdString(name).trimmed().isEmpty() ? std::string("Чат VS Code") : name;
    entry["archived"] = jsonAt(chat, "archived") == Json(true);
    // Sent as text whatever its type, so the number 17 and the text "17" give the same revision.
    entry["native_revision"] = textForm(jsonAt(chat, "updated_at"));
    return entry;
}

VscodeHistorySync::VscodeHistorySync(RelayCall relay, ScopeReader scope, ChatsReader chats, ThreadReader readThread,
                                     Operation claimOwner, Notice notify, Operation refreshChats, Clock &clock,
                                     QObject *parent)
    : QObject(parent), call(std::move(relay)), _scope(std::move(scope)), _chats(std::move(chats)),
      _readThread(std::move(readThread)), _claimOwner(std::move(claimOwner)), _notify(std::move(notify)),
      _refreshChats(std::move(refreshChats)), _clock(clock)
{
}

VscodeHistorySync::~VscodeHistorySync() { _disposed = true; }

void VscodeHistorySync::dispose() { _disposed = true; }

// True only while the scope reader still gives the very scope the pass began with; a disposed sync
// or an absent scope counts as over.
bool VscodeHistorySync::current(const QString &scope) const
{
    if (_disposed || !_scope)
        return false;
    const std::optional<QString> now = _scope();
    return now && *now == scope;
}

void VscodeHistorySync::check(const QString &scope) const
{
    if (!current(scope))
        throw Abandoned{};
}

QCoro::Task<> VscodeHistorySync::tick()
{
    if (_disposed || _running || !_scope)
        co_return;
    const std::optional<QString> scope = _scope();
    if (!scope)
        co_return;
    const qint64 now = _clock.monotonicMillis();
    // The spacing runs from the start of a pass, not its end: after a start at 10000 the next may
    // begin at 13000, or at the first tick after the pass ends if it takes longer.
    if (_nextPassAt && now < *_nextPassAt)
        co_return;
    _running = true;
    // Set before the pass runs, so a failing pass is also held to the spacing.
    _nextPassAt = now + kPassSpacingMs;
    QPointer<VscodeHistorySync> self(this);
    try {
        co_await pass(*scope);
    } catch (...) {
        // A failed pass is not shown; the next tick starts over.
    }
    // The object may have been deleted during the pass; no member may be touched then.
    if (!self)
        co_return;
    // Reached after a failure too, since the catch lets nothing out; otherwise one failed pass
    // would block all later ones.
    _running = false;
    if (current(*scope) && _notify)
        _notify();
}

QCoro::Task<> VscodeHistorySync::pass(QString scope)
{
    QPointer<VscodeHistorySync> self(this);
    // Goes through the guarded pointer, so it can be called after an await even when the object is
    // gone.
    auto checkScope = [self, scope] {
        if (!self)
            throw Abandoned{};
        self->check(scope);
    };
    if (Operation claim = _claimOwner)
        co_await claim();
    checkScope();
    // Runs before the catalog is built, so that the catalog is taken from the refreshed list.
    if (Operation refresh = _refreshChats)
        co_await refresh();
    checkScope();

    Json catalog = Json::array();
    if (std::vector<Json> *chats = _chats ? _chats() : nullptr) {
        for (const Json &chat : *chats)
            catalog.push_back(vscodeCatalogEntry(chat));
    }
    // The scope is part of the key, so a new scope gets the catalog again even when the chats are
    // the same.
    const QString key = scope + u'|' + QString::fromStdString(catalog.dump());
    if (_catalogKey != key) {
        // Sent in pages of 100: 250 chats make requests of 100, 100 and 50. An empty catalog sends
        // nothing.
        for (std::size_t start = 0; start < catalog.size(); start += kCatalogPage) {
            Json items = Json::array();
            for (std::size_t i = start; i < std::min(catalog.size(), start + kCatalogPage); ++i)
                items.push_back(catalog[i]);
            Json body = Json::object();
            body["items"] = std::move(items);
            RelayCall relay = call;
            std::optional<Json> payload(std::move(body));
            const Json reply = co_await relay(kCatalogPath, std::move(payload));
            checkScope();
            if (jsonAt(reply, "protocol") != Json(1))
                throw UserError(QStringLiteral("Обновите сервер истории"));
            const Json &answered = jsonAt(reply, "items");
            // The list is asked for again after the await, as the earlier pointer may no longer
            // hold.
            std::vector<Json> *chats = _chats ? _chats() : nullptr;
            if (answered.is_array() && chats) {
                for (const Json &item : answered) {
                    if (!item.is_object())
                        continue;
                    for (Json &chat : *chats) {
                        if (!chat.is_object() || jsonAt(chat, "id") != jsonAt(item, "id"))
                            continue;
                        // Writes into the controller's own entry, not into the catalog copy.
                        chat["conversation_id"] = jsonAt(item, "conversation_id");
                        if (jsonAt(item, "retired_runtime") == Json(true))
                            chat["retired_runtime"] = true;
                        break;
                    }
                }
            }
        }
        // Stored only after the last page was accepted; a failure in between makes the next pass
        // send the whole catalog again.
        _catalogKey = key;
    }

    checkScope();
    RelayCall relay = call;
    std::optional<Json> noBody;
    const Json work = co_await relay(kWorkPath, std::move(noBody));
    checkScope();
    // Another protocol ends the pass quietly here, while in the catalog reply it is an error.
    if (jsonAt(work, "protocol") != Json(1))
        co_return;
    const Json &items = jsonAt(work, "items");
    if (!items.is_array())
        co_return;
    for (const Json &item : items) {
        checkScope();
        const Json &conversation = jsonAt(item, "conversation_id");
        // An item with a malformed id is skipped before anything is begun for it.
        if (!conversation.is_string()
            || !conversationIdPattern().matches(QString::fromStdString(conversation.get<std::string>())))
            continue;
        const QString conversationId = QString::fromStdString(conversation.get<std::string>());
        Json begin = Json::object();
        begin["generation"] = jsonAt(item, "generation");
        const QString beginPath = historyPath(conversationId, "begin");
        std::optional<Json> beginBody(std::move(begin));
        const Json ticketReply = co_await relay(beginPath, std::move(beginBody));
        checkScope();
        const Json ticket = ticketReply.is_object() ? ticketReply : Json::object();

        const Json &threadId = jsonAt(item, "thread_id");
        bool listed = false;
        if (std::vector<Json> *chats = _chats ? _chats() : nullptr) {
            for (const Json &chat : *chats)
                listed = listed || (!threadId.is_null() && jsonAt(chat, "id") == threadId);
        }
        // The chat is not in the controller's list, so there is nothing to read: the begun upload
        // is closed as failed with a count of 0, and the pass goes on to the next item.
        if (!listed) {
            Json finish = withTicket(ticket);
            finish["expected"] = 0;
            finish["failed"] = true;
            const QString finishPath = historyPath(conversationId, "finish");
            std::optional<Json> finishBody(std::move(finish));
            co_await relay(finishPath, std::move(finishBody));
            continue;
        }
        // upload() fills this in once it has read the thread, so a later failure still reports the
        // real count; before that the count sent is 0.
        std::optional<qint64> expected;
        std::exception_ptr failure;
        try {
            if (!threadId.is_string())
                throw UserError(QStringLiteral("Некорректный ID исходного чата"));
            const QString thread = QString::fromStdString(threadId.get<std::string>());
            co_await upload(scope, conversationId, thread, ticket, &expected);
        } catch (const Abandoned &) {
            // The scope is over, so no failed finish is sent for it.
            throw;
        } catch (...) {
            // Kept for after the handler, because co_await is not allowed inside a catch block.
            failure = std::current_exception();
        }
        if (failure) {
            if (self && self->current(scope)) {
                Json finish = withTicket(ticket);
                finish["expected"] = expected.value_or(0);
                finish["failed"] = true;
                const QString finishPath = historyPath(conversationId, "finish");
                std::optional<Json> finishBody(std::move(finish));
                co_await relay(finishPath, std::move(finishBody));
            }
            // Ends the pass, unlike an unlisted chat; the remaining items wait for a later one.
            std::rethrow_exception(failure);
        }
    }
}

// Reads the thread once, then sends the finished messages, the pending ones and a finish with the
// count of both. Any problem is thrown to pass(), which reports the failure.
QCoro::Task<> VscodeHistorySync::upload(QString scope, QString conversationId, QString threadId, Json ticket,
                                        std::optional<qint64> *expected)
{
    QPointer<VscodeHistorySync> self(this);
    ThreadReader reader = _readThread;
    const Json thread = co_await reader(threadId);
    if (!self)
        throw Abandoned{};
    check(scope);
    const Json terminal = terminalVisibleMessages(thread);
    const Json pending = pendingVisibleMessages(thread);
    *expected = qint64(terminal.size() + pending.size());
    // One set covers both selections, so an id may not appear in the finished and the pending
    // messages either.
    std::set<std::string> ids;
    for (const Json *selection : {&terminal, &pending}) {
        for (const Json &message : *selection) {
            if (!ids.insert(jsonAt(message, "item_id").dump()).second)
                throw UserError(QStringLiteral("Неоднозначные ID исходной истории"));
        }
    }

    Json empty = withTicket(ticket);
    empty["messages"] = Json::array();
    // The size count starts from the ticket with an empty message list; each message then adds its
    // own JSON.
    const std::size_t baseBytes = empty.dump().size();
    for (const bool unfinished : {false, true}) {
        const Json &selection = unfinished ? pending : terminal;
        Json batch = Json::array();
        std::size_t batchBytes = baseBytes;
        // Offsets start at 0 again for the pending messages, which are numbered apart from the
        // finished ones.
        qint64 offset = 0;
        for (const Json &message : selection) {
            const std::size_t bytes = message.dump().size();
            if (codePoints(textForm(jsonAt(message, "text"))) > kMessageCodePoints || bytes > kBatchBytes)
                throw UserError(QStringLiteral("Сообщение превышает размер архива; укороченная копия не создаётся"));
            // One more byte for the comma before every message but the first: from a base of 100,
            // messages of 50 and 60 bytes give 150 and then 211.
            const std::size_t grown = batchBytes + bytes + (batch.empty() ? 0 : 1);
            // Sends what is collected before adding the message that would not fit. By count
            // alone, 90 messages go out as 40, 40 and 10 at offsets 0, 40 and 80.
            if (batch.size() >= kBatchMessages || grown > kBatchBytes) {
                co_await sendBatch(scope, conversationId, ticket, unfinished, &offset, &batch);
                batchBytes = baseBytes;
            }
            // sendBatch() returns without an error when the scope is over, so the loop has to find
            // that out itself.
            if (!self)
                throw Abandoned{};
            check(scope);
            batchBytes += bytes + (batch.empty() ? 0 : 1);
            batch.push_back(message);
        }
        // Sends the remainder; an empty selection makes no request.
        co_await sendBatch(scope, conversationId, ticket, unfinished, &offset, &batch);
    }
    // Without this check a last batch dropped for its scope would be followed by a finish that
    // claims success.
    if (!self)
        throw Abandoned{};
    check(scope);
    Json finish = withTicket(ticket);
    finish["expected"] = **expected;
    finish["failed"] = false;
    RelayCall relay = call;
    const QString finishPath = historyPath(conversationId, "finish");
    std::optional<Json> finishBody(std::move(finish));
    co_await relay(finishPath, std::move(finishBody));
}

// Works on the caller's offset and batch, which outlive the call because upload() awaits it
// directly. Both change only after the relay has accepted the batch, and no member is used after
// that await.
QCoro::Task<> VscodeHistorySync::sendBatch(QString scope, QString conversationId, const Json &ticket, bool pending,
                                           qint64 *offset, Json *batch)
{
    if (batch->empty() || !current(scope))
        co_return;
    Json body = withTicket(ticket);
    body["pending"] = pending;
    body["offset"] = *offset;
    body["messages"] = *batch;
    const qint64 sent = qint64(batch->size());
    RelayCall relay = call;
    const QString batchPath = historyPath(conversationId, "batch");
    std::optional<Json> batchBody(std::move(body));
    co_await relay(batchPath, std::move(batchBody));
    *offset += sent;
    *batch = Json::array();
}

} // namespace quillon
