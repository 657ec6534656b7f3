/*
 * Keeps one conversation in two stores, archive records by sequence number and a list of live
 * messages, and merges them on demand into one list. observe() joins each state's messages to the
 * live list and may start a fetch. fetch() asks for one page at a time, validatedPage() checks it
 * without changing anything, and accept() stores it and trims the archive. reset() raises the
 * generation, so a page asked for earlier is dropped when it arrives. Each change of the stores
 * clears the cached view, which messages() builds again.
 */
#include "conversation_scrollback.h"

#include "async.h"
#include "crypto.h"
#include "errors.h"
#include "json_members.h"
#include "question_sets.h"

#include <QPointer>
#include <QUrl>

#include <set>
#include <unordered_map>

namespace quillon {

namespace {

bool isNonEmptyText(const Json &value) { return value.is_string() && !value.get_ref<const std::string &>().empty(); }

bool isRole(const Json &role) { return role == Json("user") || role == Json("assistant"); }

bool isPhase(const Json &phase)
{
    return phase == Json("commentary") || phase == Json("partial_answer") || phase == Json("final_answer");
}

bool isPending(const Json &record) { return jsonAt(record, "pending") == Json(true); }

std::string textForm(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

qint64 costOf(const Json &record)
{
    // Two bytes for each UTF-16 unit of text and a flat 256 for the rest of the record: a text of
    // 1000 units costs 2256.
    return 2 * qint64(QString::fromStdString(textForm(jsonAt(record, "text"))).size()) + 256;
}

// "archive:<id>", "native:<role>:<item>" or "" for none.
std::string identityOf(const Json &record)
{
    if (isNonEmptyText(jsonAt(record, "archive_item_id")))
        return "archive:" + record["archive_item_id"].get<std::string>();
    if (isNonEmptyText(jsonAt(record, "itemId")))
        return "native:" + textForm(jsonAt(record, "role")) + ":" + record["itemId"].get<std::string>();
    return {};
}

std::string kindOf(const std::string &identity) { return identity.substr(0, identity.find(':')); }

// Two ids of the same kind settle the question either way. With ids of different kinds, or one
// missing, the signature of role and text decides.
bool sameMessage(const Json &a, const Json &b)
{
    const std::string left = identityOf(a);
    const std::string right = identityOf(b);
    if (!left.empty() && !right.empty()) {
        if (left == right)
            return true;
        if (kindOf(left) == kindOf(right))
            return false;
    }
    return jsonAt(a, "_signature") == jsonAt(b, "_signature");
}

struct PageFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const char *reason) { throw PageFailure(reason); }

} // namespace

const QString ConversationScrollback::kLoadFailed =
    QStringLiteral("Не удалось загрузить историю. Уже полученные сообщения сохранены на экране.");

ConversationScrollback::ConversationScrollback(ScopeReader scope, PageFetcher fetcher, QObject *parent)
    : QObject(parent), _scopeReader(std::move(scope)), _fetcher(std::move(fetcher))
{
}

ConversationScrollback::~ConversationScrollback() = default;

QString ConversationScrollback::signature(const Json &role, const Json &text)
{
    const Json pair = Json::array({role, text});
    return resourceHash(QByteArray::fromStdString(pair.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void ConversationScrollback::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void ConversationScrollback::reset()
{
    _scope.reset();
    _conversationId.reset();
    _error.reset();
    _archiveTotal = 0;
    // fetch() compares this number after its wait, so a page asked for before the reset cannot
    // enter the new state.
    ++_generation;
    _loading = false;
    _paging = false;
    _anchored = false;
    _following = true;
    _pendingRevision.reset();
    _refreshWanted = false;
    _archive.clear();
    _live.clear();
    _view.reset();
}

void ConversationScrollback::dispose()
{
    _disposed = true;
    reset();
    disconnect(this, nullptr, nullptr, nullptr);
}

void ConversationScrollback::observe(const std::optional<QString> &scope, const Json &state)
{
    if (_disposed)
        return;
    const Json &conversation = jsonAt(state, "conversation_id");
    if (!scope || !conversation.is_string()) {
        reset();
        return;
    }
    if (scope != _scope) {
        reset();
        _scope = scope;
        _conversationId = QString::fromStdString(conversation.get<std::string>());
    }
    _paging = jsonAt(state, "history_paging") == Json("before-v1");
    const Json &total = jsonAt(state, "archive_total");
    if (total.is_number_integer()) {
        const qint64 t = total.get<qint64>();
        if (t > _archiveTotal) {
            _archiveTotal = t;
        } else if (t < _archiveTotal && jsonAt(state, "history_mutable") == Json(true)) {
            // The total may shrink in a mutable history if nothing but pending records lie above
            // the new value. Going from 12 to 10 erases pending 11 and 12; if 11 is finished, the
            // total stays 12 and both remain.
            bool finishedAbove = false;
            for (auto it = _archive.upper_bound(t); it != _archive.end(); ++it)
                finishedAbove = finishedAbove || !isPending(it->second);
            if (!finishedAbove) {
                _archiveTotal = t;
                for (auto it = _archive.upper_bound(t); it != _archive.end();)
                    it = isPending(it->second) ? _archive.erase(it) : std::next(it);
            }
        }
    }
    const Json &revision = jsonAt(state, "history_pending_revision");
    if (revision.is_string() && QString::fromStdString(revision.get<std::string>()) != _pendingRevision) {
        _pendingRevision = QString::fromStdString(revision.get<std::string>());
        // A new revision asks for the newest page again, but not before the first page is in,
        // since that tail fetch reads the same page.
        _refreshWanted = _anchored;
    }

    std::vector<Json> incoming;
    const Json &messages = jsonAt(state, "messages");
    if (!(jsonAt(state, "cached_history") == Json(true) && _paging) && messages.is_array()) {
        for (const Json &message : messages) {
            if (!message.is_object() || !jsonAt(message, "text").is_string() || !isRole(jsonAt(message, "role")))
                continue;
            Json copy = message;
            copy["_signature"] = signature(message["role"], message["text"]).toStdString();
            incoming.push_back(std::move(copy));
        }
    }
    // Finds the longest end of the live list that equals the start of the incoming one. Live A, B,
    // C and incoming B, C, D overlap by 2, so B and C are renewed in place and D alone is
    // appended.
    const std::size_t limit = std::min(_live.size(), incoming.size());
    std::size_t overlap = 0;
    for (std::size_t k = limit; k > 0; --k) {
        bool all = true;
        for (std::size_t j = 0; j < k && all; ++j)
            all = sameMessage(_live[_live.size() - k + j], incoming[j]);
        if (all) {
            overlap = k;
            break;
        }
    }
    for (std::size_t j = 0; j < incoming.size(); ++j) {
        if (j < overlap) {
            // The newer record takes over the held history_key, so a message keeps its key from
            // state to state. Nothing is appended while j is below overlap, so counting from the
            // end still fits.
            Json &held = _live[_live.size() - overlap + j];
            incoming[j]["history_key"] = held["history_key"];
            held = std::move(incoming[j]);
            continue;
        }
        const std::string identity = identityOf(incoming[j]);
        incoming[j]["history_key"] = identity.empty() ? "temporary:" + std::to_string(_temporaryKeys++) : identity;
        _live.push_back(std::move(incoming[j]));
    }
    qint64 liveCost = 0;
    for (const Json &record : _live)
        liveCost += costOf(record);
    while (_live.size() >= 2 && liveCost > kLiveBudget) {
        liveCost -= costOf(_live.front());
        _live.erase(_live.begin());
    }
    _view.reset();

    if (!_paging || _loading)
        return;
    // The order matters: the tail page sets the window, newer pages then close the gap up to the
    // total, and a refresh is asked for when no gap is left.
    if (!_anchored)
        runDetached(latest());
    else if (_following && hasNewer())
        runDetached(newer());
    else if (_following && _refreshWanted)
        runDetached(fetch(QStringLiteral("refresh")));
}

QCoro::Task<> ConversationScrollback::older()
{
    return fetch(_anchored ? QStringLiteral("older") : QStringLiteral("tail"));
}

QCoro::Task<> ConversationScrollback::newer() { return fetch(QStringLiteral("newer")); }

QCoro::Task<> ConversationScrollback::latest() { return fetch(QStringLiteral("tail")); }

QCoro::Task<> ConversationScrollback::retry() { return fetch(_lastKind); }

bool ConversationScrollback::hasOlder() const
{
    if (!_paging)
        return false;
    if (!_anchored)
        return true;
    // No sequence is below 1, so a window that begins at 1 has nothing older; an empty anchored
    // archive also gives 1.
    return firstSequence().value_or(1) > 1;
}

bool ConversationScrollback::hasNewer() const
{
    return _paging && _anchored && lastSequence().value_or(0) < _archiveTotal;
}

std::optional<qint64> ConversationScrollback::firstSequence() const
{
    return _archive.empty() ? std::nullopt : std::optional<qint64>(_archive.begin()->first);
}

std::optional<qint64> ConversationScrollback::lastSequence() const
{
    return _archive.empty() ? std::nullopt : std::optional<qint64>(_archive.rbegin()->first);
}

bool ConversationScrollback::validFor(qint64 generation, const std::optional<QString> &scope) const
{
    // The reader is asked again because the outside scope can change before the next observe()
    // brings the change here.
    return !_disposed && _generation == generation && _scope == scope && _scopeReader && _scopeReader() == scope;
}

QCoro::Task<> ConversationScrollback::fetch(QString kind)
{
    if (_disposed || _loading || !_scope || !_conversationId || !_paging)
        co_return;
    if ((kind == QLatin1String("older") && !hasOlder()) || (kind == QLatin1String("newer") && !hasNewer()))
        co_return;
    const qint64 generation = _generation;
    const std::optional<QString> scope = _scope;
    // Remembered from before the request: while catching up, a page may end short of the total,
    // and accept() would otherwise turn following off.
    const bool continueFollowing = _following && kind == QLatin1String("newer");
    const bool before = kind != QLatin1String("newer");
    // Cursor 0 with "before" asks for the newest page. Tail and refresh both use it and differ in
    // accept(), where tail empties the archive first.
    qint64 cursor = 0;
    if (kind == QLatin1String("older"))
        cursor = firstSequence().value_or(0);
    else if (kind == QLatin1String("newer"))
        cursor = lastSequence().value_or(0);
    _lastKind = kind;
    // Cleared before the request, so a revision that comes during the wait can set it again and
    // lead to another refresh.
    if (kind == QLatin1String("tail") || kind == QLatin1String("refresh"))
        _refreshWanted = false;
    _loading = true;
    _error.reset();
    _view.reset();
    notify();

    const QString path = QStringLiteral("/api/conversations/") + QString::fromLatin1(QUrl::toPercentEncoding(*_conversationId))
                         + QStringLiteral("/messages?") + (before ? QStringLiteral("before") : QStringLiteral("after"))
                         + QLatin1Char('=') + QString::number(cursor) + QStringLiteral("&limit=")
                         + QString::number(kPageLimit);
    // The object may be deleted during the wait, so self must be tested before any member is read.
    QPointer<ConversationScrollback> self(this);
    Json reply;
    bool failed = false;
    try {
        PageFetcher fetcher = _fetcher;
        reply = co_await fetcher(path);
    } catch (...) {
        failed = true;
    }
    // A stale reply leaves without touching _loading or _error, since after a reset() these may
    // belong to a newer fetch.
    if (!self || !validFor(generation, scope))
        co_return;
    if (!failed) {
        try {
            std::vector<Json> records = validatedPage(reply, before, cursor);
            accept(std::move(records), reply["total"].get<qint64>(), kind, continueFollowing);
        } catch (const std::exception &) {
            failed = true;
        }
    }
    if (failed)
        _error = kLoadFailed;
    _loading = false;
    _view.reset();
    notify();
    if (failed || !validFor(generation, scope))
        co_return;
    // Catches up page by page: from 40 held to a total of 130, full pages reach 80, 120 and then
    // 130. An error stops the chain.
    if (kind == QLatin1String("newer") && _following && hasNewer()) {
        co_await newer();
        if (!self || !validFor(generation, scope) || _error)
            co_return;
    }
    if (_following && !hasNewer() && _refreshWanted)
        co_await fetch(QStringLiteral("refresh"));
}

std::vector<Json> ConversationScrollback::validatedPage(const Json &reply, bool before, qint64 cursor) const
{
    if (!reply.is_object() || jsonAt(reply, "conversation_id") != Json(_conversationId->toStdString())
        || !jsonAt(reply, "items").is_array() || !jsonAt(reply, "total").is_number_integer()
        || !jsonAt(reply, "has_more").is_boolean())
        refuse("Неподтверждённая страница истории");
    if (before && jsonAt(reply, "direction") != Json("backward"))
        refuse("Неподтверждённая страница истории");
    const Json &items = reply["items"];
    if (items.size() > kMaxPageItems)
        refuse("Слишком много сообщений в странице");
    std::vector<Json> records;
    qint64 previous = 0;
    for (const Json &item : items) {
        const Json &sequence = jsonAt(item, "sequence");
        // previous starts at 0, so the first sequence must be at least 1 and each next one
        // greater: 5, 6, 9 passes, 5, 5 is refused.
        if (!item.is_object() || !sequence.is_number_integer() || sequence.get<qint64>() <= previous
            || !jsonAt(item, "item_id").is_string() || !jsonAt(item, "text").is_string()
            || !isRole(jsonAt(item, "role")))
            refuse("Неверный порядок истории");
        previous = sequence.get<qint64>();
        if ((before && cursor > 0 && previous >= cursor) || (!before && previous <= cursor))
            refuse("Страница за пределами запроса");
        Json record = Json::object();
        record["sequence"] = previous;
        record["role"] = item["role"];
        record["text"] = item["text"];
        record["itemId"] = item["item_id"];
        record["archive_item_id"] = item["item_id"];
        record["history_key"] = "archive:" + item["item_id"].get<std::string>();
        if (jsonAt(item, "pending") == Json(true))
            record["pending"] = true;
        if (isPhase(jsonAt(item, "phase")))
            record["phase"] = item["phase"];
        record["_signature"] = signature(item["role"], item["text"]).toStdString();
        records.push_back(std::move(record));
    }
    // The page must name its own edge as the next cursor: for records 41 to 80 that is 41 going
    // back and 80 going forward. An empty page has no edge and must not promise more.
    const Json &next = jsonAt(reply, before ? "next_before" : "next_after");
    if (!next.is_number_integer())
        refuse("История не продвигается");
    if (!records.empty()) {
        const Json &edge = before ? records.front()["sequence"] : records.back()["sequence"];
        if (next != edge)
            refuse("История не продвигается");
    } else if (reply["has_more"] == Json(true)) {
        refuse("История не продвигается");
    }
    const qint64 total = reply["total"].get<qint64>();
    for (auto it = _archive.upper_bound(total); it != _archive.end(); ++it) {
        if (!isPending(it->second))
            refuse("Завершённая история неожиданно уменьшилась");
    }
    if (total < 0 || (records.empty() && total > 0) || (!records.empty() && previous > total))
        refuse("Неподтверждённые границы истории");
    std::set<std::string> ids;
    for (const Json &record : records) {
        if (!ids.insert(record["itemId"].get<std::string>()).second)
            refuse("Повтор идентификатора сообщения");
        // A finished record must come back with the same id and signature and must not turn
        // pending again; a pending one may be replaced.
        const auto held = _archive.find(record["sequence"].get<qint64>());
        if (held != _archive.end() && !isPending(held->second)
            && (held->second["itemId"] != record["itemId"] || held->second["_signature"] != record["_signature"]
                || isPending(record)))
            refuse("Сохранённое сообщение неожиданно изменилось");
    }
    return records;
}

void ConversationScrollback::accept(std::vector<Json> records, qint64 total, const QString &kind, bool continueFollowing)
{
    // A page without a phase for an item keeps the phase already held. This must run before the
    // tail branch clears the archive it is taken from.
    for (Json &record : records) {
        if (record.contains("phase"))
            continue;
        const auto held = _archive.find(record["sequence"].get<qint64>());
        if (held != _archive.end() && held->second["itemId"] == record["itemId"] && isPhase(jsonAt(held->second, "phase")))
            record["phase"] = held->second["phase"];
    }
    // A tail page replaces the window: with 1 to 40 held and 161 to 200 new, joining them would
    // leave a hole that firstSequence() and lastSequence() cannot show.
    if (kind == QLatin1String("tail"))
        _archive.clear();
    for (Json &record : records) {
        const qint64 sequence = record["sequence"].get<qint64>();
        _archive[sequence] = std::move(record);
    }
    _archiveTotal = std::max(_archiveTotal, total);
    _anchored = true;
    qint64 cost = 0;
    for (const auto &entry : _archive)
        cost += costOf(entry.second);
    // Trimming starts at the end away from the page just loaded, newest first after an older page.
    // One record stays whatever its cost.
    const bool newestFirst = kind == QLatin1String("older");
    while (_archive.size() >= 2 && cost > kArchiveBudget) {
        const auto victim = newestFirst ? std::prev(_archive.end()) : _archive.begin();
        cost -= costOf(victim->second);
        _archive.erase(victim);
    }
    // Once older pages have pushed the newest record out, the last held sequence is below the
    // total and following ends.
    _following = continueFollowing || _archive.empty() || _archive.rbegin()->first >= _archiveTotal;
}

const std::vector<Json> &ConversationScrollback::messages()
{
    // The returned reference holds until the view is cleared or built again, so a caller must not
    // keep it across observe(), reset() or a fetch.
    if (!_view)
        computeView();
    return *_view;
}

void ConversationScrollback::computeView()
{
    std::vector<Json> view;
    // Live messages belong after the newest record; put behind a window that ends earlier, they
    // would hide the gap.
    if (!_following) {
        for (const auto &entry : _archive)
            view.push_back(entry.second);
        _view = std::move(view);
        return;
    }
    if (_archive.empty()) {
        _view = _live;
        return;
    }
    std::vector<const Json *> archived;
    std::unordered_map<std::string, std::size_t> byIdentity;
    std::unordered_map<std::string, std::vector<std::size_t>> bySignature;
    for (const auto &entry : _archive) {
        byIdentity.emplace(identityOf(entry.second), archived.size());
        bySignature[textForm(jsonAt(entry.second, "_signature"))].push_back(archived.size());
        archived.push_back(&entry.second);
    }
    // c is the first archived position not yet in the view and moves forward only, which keeps the
    // archive order. held collects live messages until the next match. Archive A, B, C with live
    // B, X, C, Y gives A, B, X, C, Y.
    std::size_t c = 0;
    std::vector<Json> held;
    for (const Json &live : _live) {
        const std::string identity = identityOf(live);
        std::optional<std::size_t> q;
        if (const auto found = byIdentity.find(identity); !identity.empty() && found != byIdentity.end()) {
            q = found->second;
        } else if (identity.empty() || kindOf(identity) != "archive") {
            // A live message whose archive id is not in the window is another record even if role
            // and text agree, so signatures serve the other kinds alone.
            const auto positions = bySignature.find(textForm(jsonAt(live, "_signature")));
            if (positions != bySignature.end()) {
                for (std::size_t position : positions->second) {
                    // Equal texts pair up in order: with "ok" at positions 0 and 2, the first live
                    // "ok" takes 0, c becomes 1, and the second takes 2.
                    if (position >= c) {
                        q = position;
                        break;
                    }
                }
            }
        }
        if (!q || *q < c) {
            held.push_back(live);
            continue;
        }
        for (; c < *q; ++c)
            view.push_back(*archived[c]);
        for (Json &record : held)
            view.push_back(std::move(record));
        held.clear();
        const Json &stored = *archived[*q];
        Json merged = live;
        for (const auto &[key, value] : stored.items())
            merged[key] = value;
        // The merge replaced itemId by the archive's, so the live id is saved apart for the
        // questions that came with it.
        const Json questions = asyncQuestionMetadata(jsonAt(live, "questions"));
        if (questions.is_array() && !questions.empty() && jsonAt(live, "itemId").is_string())
            merged["question_item_id"] = live["itemId"];
        if (jsonAt(live, "phase").is_string())
            merged["phase"] = live["phase"];
        const bool streaming = jsonAt(live, "streaming") == Json(true);
        if (!streaming)
            merged["text"] = live["text"];
        merged["streaming"] = false;
        // A pending archive copy may be behind or ahead of the stream, so the longer text is
        // shown, the live one on a tie. With 120 units stored, a streaming text of 150 is shown
        // and goes on streaming; one of 90 gives way to the stored text and streaming becomes
        // false.
        if (isPending(stored)
            && QString::fromStdString(textForm(live["text"])).size() >= QString::fromStdString(textForm(stored["text"])).size()) {
            merged["text"] = live["text"];
            merged["streaming"] = streaming;
        }
        view.push_back(std::move(merged));
        c = *q + 1;
    }
    // Live messages still without a match end the list, after the rest of the archive.
    for (; c < archived.size(); ++c)
        view.push_back(*archived[c]);
    for (Json &record : held)
        view.push_back(std::move(record));
    _view = std::move(view);
}

} // namespace quillon
