#include "codex_history.h"
#include "toolkit_errors.h"

#include "async.h"
#include "engine_lines.h"
#include "errors.h"
#include "json_at.h"
#include "json_dump_size.h"
#include "json_fast_visit.h"
#include "strict_json.h"
#include "visible_messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quillon {

namespace {

[[noreturn]] void fail(const char16_t *text)
{
    const QString sentence = QString::fromUtf16(text);
    throw FormatError(sentence, sentence);
}

// The file system's own refusal, named by the path it concerns.
[[noreturn]] void fileSystemFailure(const QString &path, int error)
{
    throw UserError(path + QStringLiteral(": ") + systemErrorWording(error));
}

// The path with every link resolved; a missing part fails with the system's error.
QString resolvedPath(const QString &path)
{
    char *real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real)
        fileSystemFailure(path, errno);
    const QString result = QFile::decodeName(real);
    std::free(real);
    return result;
}

bool isNonEmptyText(const Json &value) { return value.is_string() && !value.get_ref<const std::string &>().empty(); }

bool isTurnStatus(const Json &status)
{
    if (!status.is_string())
        return false;
    const std::string &s = status.get_ref<const std::string &>();
    return s == "completed" || s == "failed" || s == "interrupted" || s == "inProgress";
}

// Whether the value is this text (compared without making a value of it).
bool equalsText(const Json *value, std::string_view text)
{
    return value && value->is_string() && value->get_ref<const std::string &>() == text;
}

// An object's member in place, or nothing: its few members compared as they
// are, with no key made for the search.
Json *memberOf(Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    for (auto &member : static_cast<Json::object_t::Container &>(object.get_ref<Json::object_t &>())) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

// The items a read has taken, by turn and item id: a flat table of hashes
// over one buffer of keys. A set of strings would make a node and a key for
// each of a long history's tens of thousands of items.
class TakenItems {
public:
    // False when the turn already has an item of this id.
    bool insert(std::size_t turn, std::string_view id)
    {
        if ((_used + 1) * 2 > _slots.size())
            grow();
        const std::uint64_t hash = hashOf(turn, id);
        for (std::size_t at = hash & (_slots.size() - 1);; at = (at + 1) & (_slots.size() - 1)) {
            Slot &slot = _slots[at];
            if (slot.key == 0) {
                _keys.push_back(Key{turn, _text.size(), id.size()});
                _text.append(id);
                slot = Slot{hash, _keys.size()};
                ++_used;
                return true;
            }
            if (slot.hash == hash) {
                const Key &key = _keys[slot.key - 1];
                if (key.turn == turn && std::string_view(_text).substr(key.start, key.size) == id)
                    return false;
            }
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t key = 0; // one past its index in _keys; 0: empty
    };
    struct Key {
        std::size_t turn, start, size;
    };

    static std::uint64_t hashOf(std::size_t turn, std::string_view id)
    {
        return std::hash<std::string_view>()(id) ^ (std::uint64_t(turn) * 0x9E3779B97F4A7C15ULL);
    }

    void grow()
    {
        std::vector<Slot> old = std::move(_slots);
        _slots.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
        for (const Slot &slot : old) {
            if (slot.key == 0)
                continue;
            std::size_t at = slot.hash & (_slots.size() - 1);
            while (_slots[at].key != 0)
                at = (at + 1) & (_slots.size() - 1);
            _slots[at] = slot;
        }
    }

    std::vector<Slot> _slots;
    std::vector<Key> _keys;
    std::string _text;
    std::size_t _used = 0;
};

// One whole-thread read: the state the two listings share.
class PagedRead : public std::enable_shared_from_this<PagedRead> {
public:
    PagedRead(CurrentCheck current, EngineRequest request, QString threadId)
        : _current(std::move(current)), _request(std::move(request)), _threadId(std::move(threadId))
    {
    }
    PagedRead(CurrentCheck current, EngineReadingRequest request, QString threadId)
        : _current(std::move(current)), _reading(std::move(request)), _threadId(std::move(threadId))
    {
        _request = [this](const QString &method, const Json &params) { return _reading(method, params, {}); };
    }

    QCoro::Task<Json> run()
    {
        // Parameters are built before each co_await: a braced list that lives
        // across a suspension trips the compiler.
        Json readParams = {{"threadId", _threadId.toStdString()}, {"includeTurns", false}};
        const Json reply = co_await send(QStringLiteral("thread/read"), std::move(readParams));
        const Json &thread = jsonAt(reply, "thread");
        if (!thread.is_object() || jsonAt(thread, "id") != Json(_threadId.toStdString()))
            fail(u"Не совпал исходный чат");

        Json turnParams = {{"threadId", _threadId.toStdString()},
                           {"limit", kHistoryPageLimit},
                           {"sortDirection", "asc"},
                           {"itemsView", "notLoaded"}};
        co_await listPages(QStringLiteral("thread/turns/list"), std::move(turnParams), &PagedRead::takeTurn);
        Json itemParams = {{"threadId", _threadId.toStdString()}, {"limit", kHistoryPageLimit}, {"sortDirection", "asc"}};
        co_await listPages(QStringLiteral("thread/items/list"), std::move(itemParams), &PagedRead::takeItem);
        if (!_current())
            fail(u"Изменился источник истории");

        Json turns = Json::array();
        for (Json &turn : _turns)
            turns.push_back(std::move(turn));
        co_return Json{{"id", _threadId.toStdString()},
                       {"cwd", jsonAt(thread, "cwd")},
                       {"path", jsonAt(thread, "path")},
                       {"status", jsonAt(thread, "status")},
                       {"turns", std::move(turns)}};
    }

private:
    using Handler = void (PagedRead::*)(Json &entry);

    // What the reader made of one item page where its line was parsed.
    struct PageOutcome {
        bool taken = false; // else the reply carries the page
        std::exception_ptr failure;
        Json cursor;
    };
    struct Ahead {
        std::string cursor;
        std::shared_ptr<PageOutcome> outcome;
        QCoro::Task<Json> reply;
    };

    QCoro::Task<Json> send(QString method, Json params, EngineResultReader reader = {})
    {
        if (!_current())
            fail(u"Изменился источник истории");
        Json reply;
        if (reader)
            reply = co_await _reading(method, params, std::move(reader));
        else
            reply = co_await _request(method, params);
        if (!_current())
            fail(u"Изменился источник истории");
        co_return reply;
    }

    QCoro::Task<> listPages(QString method, Json base, Handler handler)
    {
        std::unordered_set<std::string> seenCursors;
        std::optional<std::string> cursor;
        // Item pages are taken where their lines were parsed, when the
        // request can: their texts are then made once, as the records'.
        const bool inPlace = _reading && handler == &PagedRead::takeItem;
        const auto readerFor = [read = weak_from_this()](std::shared_ptr<PageOutcome> outcome) -> EngineResultReader {
            return [read, outcome](simdjson::dom::element result, std::string_view line) {
                const std::shared_ptr<PagedRead> self = read.lock();
                return self && self->takeItemsPage(result, line, *outcome);
            };
        };
        // The next page is asked for as soon as a page's cursor is read, so
        // the engine makes it while this page's items are taken. Only a
        // cursor that the loop below would follow is asked for ahead, and
        // within the same count of pages: the pages asked for ahead and not
        // yet taken by the loop count as its own.
        // A cursor the loop follows: a text, and none it followed before.
        const auto followable = [&seenCursors](const Json &next) {
            return isNonEmptyText(next) && !seenCursors.count(next.get_ref<const std::string &>());
        };
        if (inPlace) {
            _askAhead = [this, &method, &base, &followable, &readerFor](const Json &next) {
                if (!followable(next) || _pages + int(_ahead.size()) >= kHistoryMaxPageRequests || !_current())
                    return;
                const std::string &text = next.get_ref<const std::string &>();
                if (std::any_of(_ahead.begin(), _ahead.end(), [&text](const Ahead &each) { return each.cursor == text; }))
                    return;
                Json params = base;
                params["cursor"] = next;
                auto outcome = std::make_shared<PageOutcome>();
                try {
                    QCoro::Task<Json> reply = _reading(method, params, readerFor(outcome));
                    _ahead.push_back(Ahead{text, outcome, std::move(reply)});
                } catch (...) {
                    // Asked again the usual way, which gives the refusal.
                }
            };
        }
        const auto stopAsking = qScopeGuard([this] {
            _askAhead = nullptr;
            _ahead.clear();
        });
        for (;;) {
            if (++_pages > kHistoryMaxPageRequests)
                fail(u"Слишком много страниц истории");
            std::shared_ptr<PageOutcome> outcome;
            Json reply;
            if (!_ahead.empty() && cursor && _ahead.front().cursor == *cursor) {
                Ahead ahead = std::move(_ahead.front());
                _ahead.pop_front();
                outcome = std::move(ahead.outcome);
                reply = co_await std::move(ahead.reply);
                if (!_current())
                    fail(u"Изменился источник истории");
            } else {
                _ahead.clear();
                Json params = base;
                if (cursor)
                    params["cursor"] = *cursor;
                EngineResultReader reader;
                if (inPlace) {
                    outcome = std::make_shared<PageOutcome>();
                    reader = readerFor(outcome);
                }
                reply = co_await send(method, std::move(params), std::move(reader));
            }
            Json next;
            if (outcome && outcome->taken) {
                if (outcome->failure)
                    std::rethrow_exception(outcome->failure);
                next = std::move(outcome->cursor);
            } else {
                if (!jsonAt(reply, "data").is_array() || reply["data"].size() > std::size_t(kHistoryPageLimit))
                    fail(u"Повреждена страница истории");
                Json &data = reply["data"];
                for (const Json &entry : data) {
                    if (!entry.is_object())
                        fail(u"Повреждена запись истории");
                }
                // The page is this read's own: kept texts move out of it.
                for (Json &entry : data)
                    (this->*handler)(entry);
                next = std::move(reply["nextCursor"]);
            }
            if (next.is_null())
                co_return;
            if (!followable(next))
                fail(u"Повторилась страница истории");
            cursor = next.get<std::string>();
            seenCursors.insert(*cursor);
        }
    }

    // An item page where its line was parsed. Declined (false) where the
    // page itself is broken: the usual way words that refusal. A refusal of
    // an item is kept for the read to give once the reply is back.
    bool takeItemsPage(simdjson::dom::element result, std::string_view line, PageOutcome &outcome)
    {
        // A page asked for ahead of one that failed: the read is over.
        if (_stopped) {
            const QString sentence = QStringLiteral("Чтение истории прервано");
            outcome.taken = true;
            outcome.failure = std::make_exception_ptr(FormatError(sentence, sentence));
            return true;
        }
        simdjson::dom::object page;
        if (result.get_object().get(page) != simdjson::SUCCESS)
            return false;
        simdjson::dom::array data;
        bool hasData = false;
        std::optional<simdjson::dom::element> next;
        for (const simdjson::dom::key_value_pair member : page) {
            if (member.key == "data") {
                if (member.value.get_array().get(data) != simdjson::SUCCESS)
                    return false;
                hasData = true;
            } else if (member.key == "nextCursor") {
                next = member.value;
            }
        }
        if (!hasData || data.size() > std::size_t(kHistoryPageLimit))
            return false;
        for (const simdjson::dom::element entry : data) {
            if (!entry.is_object())
                return false;
        }
        outcome.taken = true;
        outcome.cursor = next ? buildJsonFast(*next) : Json();
        // Only the newest page asked for asks for the next: an older one's
        // answer may come before the loop has taken it.
        if (_askAhead && (_ahead.empty() || _ahead.back().outcome.get() == &outcome))
            _askAhead(outcome.cursor);
        // With no escape anywhere in the line, no text has a byte that its
        // dump escapes: each is its bytes between two quotes.
        const bool plainTexts = line.find('\\') == std::string_view::npos;
        try {
            for (const simdjson::dom::element entry : data)
                takeItemIn(entry.get_object().value_unsafe(), plainTexts);
        } catch (...) {
            outcome.failure = std::current_exception();
            _stopped = true;
        }
        return true;
    }

    // takeItem over the parsed line: the same checks in the same order, and
    // only the kept members made into values.
    void takeItemIn(simdjson::dom::object entry, bool plainTexts)
    {
        using simdjson::dom::element;
        std::optional<element> turnId, item;
        for (const simdjson::dom::key_value_pair member : entry) {
            if (member.key == "turnId")
                turnId = member.value;
            else if (member.key == "item")
                item = member.value;
        }
        const auto textOf = [](const std::optional<element> &value, std::string_view &text) {
            return value && value->get_string().get(text) == simdjson::SUCCESS;
        };
        std::string_view turnText;
        const auto turn = textOf(turnId, turnText) ? _turnIndex.find(std::string(turnText)) : _turnIndex.end();
        simdjson::dom::object fields;
        const bool isObject = item && item->get_object().get(fields) == simdjson::SUCCESS;
        std::optional<element> id, type, phase, text, content;
        if (isObject) {
            for (const simdjson::dom::key_value_pair member : fields) {
                if (member.key == "id")
                    id = member.value;
                else if (member.key == "type")
                    type = member.value;
                else if (member.key == "phase")
                    phase = member.value;
                else if (member.key == "text")
                    text = member.value;
                else if (member.key == "content")
                    content = member.value;
            }
        }
        std::string_view idText;
        if (turn == _turnIndex.end() || !isObject || !textOf(id, idText) || idText.empty())
            fail(u"Не совпала запись шага истории");
        if (!_taken.insert(turn->second, idText))
            fail(u"Не совпала запись шага истории");

        std::string_view typeText;
        const bool typed = textOf(type, typeText);
        const bool user = typed && typeText == "userMessage";
        Json third;
        if (!user) {
            if (!typed || typeText != "agentMessage")
                return;
            third = phase ? buildJsonFast(*phase) : Json();
            if (!isVisiblePhase(third))
                return;
        } else if (content) {
            third = buildJsonFast(*content);
        }
        Json textValue = !user && text ? buildJsonFast(*text) : Json();
        std::optional<std::size_t> size;
        if (plainTexts) {
            // Each member adds its key, quotes, colon and value and then a
            // comma or the closing brace.
            const auto valueSize = [](const Json &value) {
                return value.is_string() ? value.get_ref<const std::string &>().size() + 2 : dumpedSize(value);
            };
            std::size_t total = 1 + (2 + 4 + idText.size() + 2) + (4 + 4 + typeText.size() + 2);
            if (user)
                total += 7 + 4 + valueSize(third);
            else
                total += (5 + 4 + valueSize(third)) + (4 + 4 + valueSize(textValue));
            size = total;
        }
        keep(turn->second, Json::object(), user, Json(std::string(idText)), Json(std::string(typeText)), std::move(third),
             std::move(textValue), size);
    }

    void takeTurn(Json &entry)
    {
        const Json &id = jsonAt(entry, "id");
        const Json &status = jsonAt(entry, "status");
        if (!isNonEmptyText(id) || _turnIndex.count(id.get<std::string>()) || !isTurnStatus(status))
            fail(u"Неоднозначный шаг истории");
        _turnIndex.emplace(id.get<std::string>(), _turns.size());
        _turns.push_back(Json{{"id", id}, {"status", status}, {"items", Json::array()}});
        _turnItems.clear();
    }

    void takeItem(Json &entry)
    {
        Json *turnId = memberOf(entry, "turnId");
        Json *item = memberOf(entry, "item");
        const auto turn = turnId && turnId->is_string() ? _turnIndex.find(turnId->get_ref<const std::string &>())
                                                        : _turnIndex.end();
        Json *id = item ? memberOf(*item, "id") : nullptr;
        if (turn == _turnIndex.end() || !id || !isNonEmptyText(*id))
            fail(u"Не совпала запись шага истории");
        if (!_taken.insert(turn->second, id->get_ref<const std::string &>()))
            fail(u"Не совпала запись шага истории");

        const Json *type = memberOf(*item, "type");
        const bool user = equalsText(type, "userMessage");
        const Json *phase = memberOf(*item, "phase");
        if (!user && !(equalsText(type, "agentMessage") && isVisiblePhase(phase ? *phase : Json())))
            return;
        // The page is this read's own: the record is the item itself, its
        // kept members moved into their order and the rest let go, so no
        // record is made and no item is freed.
        const auto take = [item](const char *key) {
            Json *found = memberOf(*item, key);
            return found ? std::move(*found) : Json();
        };
        Json kept[3] = {std::move(*id), take("type"), take(user ? "content" : "phase")};
        Json text = user ? Json() : take("text");
        keep(turn->second, std::move(*item), user, std::move(kept[0]), std::move(kept[1]), std::move(kept[2]), std::move(text));
    }

    // Keeps one visible item as its record, built in the room of `record` (an
    // object): id, type, then content, or phase and text.
    // `size` is its dumped size where the caller counted it.
    void keep(std::size_t turn, Json record, bool user, Json id, Json type, Json third, Json text,
              std::optional<std::size_t> size = std::nullopt)
    {
        auto &members = static_cast<Json::object_t::Container &>(record.get_ref<Json::object_t &>());
        members.clear();
        members.reserve(user ? 3 : 4);
        members.emplace_back("id", std::move(id));
        members.emplace_back("type", std::move(type));
        if (user) {
            members.emplace_back("content", std::move(third));
        } else {
            members.emplace_back("phase", std::move(third));
            members.emplace_back("text", std::move(text));
        }
        _size += std::int64_t(size ? *size : dumpedSize(record));
        if (_size > kHistoryMaxBytes)
            fail(u"История превышает размер защищённой копии");
        itemsOf(turn).push_back(std::move(record));
    }

    // The items list of a turn, found once.
    Json &itemsOf(std::size_t turn)
    {
        if (_turnItems.size() != _turns.size()) {
            _turnItems.clear();
            for (Json &each : _turns)
                _turnItems.push_back(&each["items"]);
        }
        return *_turnItems[turn];
    }

    CurrentCheck _current;
    EngineRequest _request;
    EngineReadingRequest _reading; // set when item pages can be taken in place
    QString _threadId;
    std::function<void(const Json &cursor)> _askAhead; // set while item pages are listed in place
    std::deque<Ahead> _ahead; // asked for ahead, in order, not yet taken by the loop
    bool _stopped = false; // an item page failed: pages asked for ahead are not taken
    int _pages = 0;
    std::vector<Json> _turns;
    std::vector<Json *> _turnItems; // each turn's "items", inside its object
    std::unordered_map<std::string, std::size_t> _turnIndex;
    TakenItems _taken;
    std::int64_t _size = 0;
};

// Size and modification time of a log, as the revision text gives them.
QString revisionOf(const QString &logPath)
{
    namespace fs = std::filesystem;
    const fs::path path(QFile::encodeName(logPath).toStdString());
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error)
        fileSystemFailure(logPath, error.value());
    const auto written = fs::last_write_time(path, error);
    if (error)
        fileSystemFailure(logPath, error.value());
    const auto modified = std::chrono::file_clock::to_sys(written);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(modified.time_since_epoch()).count();
    return logPath + QLatin1Char(':') + QString::number(qulonglong(size)) + QLatin1Char(':')
        + QString::number(qlonglong(micros));
}

// The payload type of the last task event in an engine log ("" when none).
QString lastTaskEvent(const QString &logPath)
{
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(logPath + QStringLiteral(": ") + fileErrorWording(file.error()));
    QString last;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        const std::string_view view(line.constData(), std::size_t(line.size()));
        if (!isValidUtf8(view))
            throw FormatError(QStringLiteral("engine log is not UTF-8"));
        if (!line.contains("task_started") && !line.contains("task_complete") && !line.contains("turn_aborted"))
            continue;
        Json event;
        try {
            event = parseStrictJson(view, std::size_t(kMaxEngineLineBytes));
        } catch (const FormatError &) {
            throw FormatError(QStringLiteral("engine log line is not JSON"));
        }
        if (!event.is_object() || jsonAt(event, "type") != "event_msg")
            continue;
        const Json &type = jsonAt(jsonAt(event, "payload"), "type");
        if (type == "task_started" || type == "task_complete" || type == "turn_aborted")
            last = QString::fromStdString(type.get<std::string>());
    }
    return last;
}

Json visibleItem(const Json &item)
{
    const Json &type = jsonAt(item, "type");
    if (type == "agentMessage" && isVisiblePhase(jsonAt(item, "phase"))) {
        return Json{{"id", jsonAt(item, "id")}, {"type", type}, {"text", jsonAt(item, "text")}, {"phase", jsonAt(item, "phase")}};
    }
    if (type == "userMessage") {
        Json content = Json::array();
        const Json &entries = jsonAt(item, "content");
        if (entries.is_array()) {
            for (const Json &entry : entries) {
                if (entry.is_object() && jsonAt(entry, "type") == "text")
                    content.push_back(Json{{"type", "text"}, {"text", jsonAt(entry, "text")}});
            }
        }
        return Json{{"id", jsonAt(item, "id")}, {"type", type}, {"content", std::move(content)}};
    }
    return {};
}

QCoro::Task<Json> readVisibleThreadOver(CodexBridge &bridge, QString threadId, std::optional<QString> previousRevision)
{
    const std::string id = threadId.toStdString();
    Json readParams = {{"threadId", id}, {"includeTurns", false}};
    Json reply = co_await bridge.request(QStringLiteral("thread/read"), std::move(readParams));
    Json first = reply.contains("thread") ? reply["thread"] : Json::object();
    if (!first.is_object())
        throw FormatError(QStringLiteral("thread/read gave no thread map"));
    if (jsonAt(first, "id") != Json(id))
        fail(u"Изменился исходный разговор");

    const QString home = resolvedPath(codexHomeFolder());
    const Json &pathValue = jsonAt(first, "path");
    if (!pathValue.is_string())
        fail(u"Исходный журнал истории недоступен");
    const QString logPath = QString::fromStdString(pathValue.get<std::string>());
    if (!logPath.endsWith(threadId + QStringLiteral(".jsonl")) || QFileInfo(logPath).isSymLink())
        fail(u"Исходный журнал истории недоступен");
    const QString resolved = resolvedPath(logPath);
    if (!resolved.startsWith(home + QStringLiteral("/sessions/"))
        && !resolved.startsWith(home + QStringLiteral("/archived_sessions/")))
        fail(u"Исходный журнал вне профиля Codex");

    const QString firstLook = revisionOf(resolved);
    if (previousRevision && *previousRevision == firstLook)
        co_return Json{{"id", id}, {"cwd", jsonAt(first, "cwd")}, {"unchanged", true}};

    Json history;
    try {
        CodexBridge *link = &bridge;
        EngineReadingRequest request = [link](const QString &m, const Json &p, EngineResultReader reader) {
            return link->request(m, p, std::move(reader));
        };
        history = co_await readPagedProviderHistory([] { return true; }, std::move(request), threadId);
    } catch (const RpcFailure &failure) {
        // The paged listings serve only threads loaded in this reader; the
        // engine names one it has not loaded yet, and the full read serves it.
        if (failure.code() != -32601 && !failure.message().startsWith(QLatin1String("thread not loaded")))
            throw;
        history = Json();
    }
    if (history.is_null()) {
        // An engine without the paged listings: one full read instead.
        Json fullParams = {{"threadId", id}, {"includeTurns", true}};
        Json full = co_await bridge.request(QStringLiteral("thread/read"), std::move(fullParams));
        Json thread = full.contains("thread") ? full["thread"] : Json::object();
        if (!thread.is_object() || jsonAt(thread, "id") != Json(id) || jsonAt(thread, "cwd") != jsonAt(first, "cwd"))
            fail(u"Изменился исходный разговор");
        history = std::move(thread);
    } else if (jsonAt(history, "cwd") != jsonAt(first, "cwd") || jsonAt(history, "path") != jsonAt(first, "path")) {
        fail(u"Изменился источник страниц истории");
    }

    const QString lastEvent = lastTaskEvent(resolved);
    const QString secondLook = revisionOf(resolved);

    Json record = {{"id", jsonAt(history, "id")}, {"cwd", jsonAt(history, "cwd")}, {"status", jsonAt(history, "status")}};
    if (firstLook == secondLook)
        record["history_revision"] = firstLook.toStdString();
    Json turns = Json::array();
    const Json &sourceTurns = jsonAt(history, "turns");
    if (sourceTurns.is_array()) {
        for (std::size_t i = 0; i < sourceTurns.size(); ++i) {
            const Json &turn = sourceTurns[i];
            if (!turn.is_object())
                continue;
            const bool last = i + 1 == sourceTurns.size();
            Json items = Json::array();
            const Json &sourceItems = jsonAt(turn, "items");
            if (sourceItems.is_array()) {
                for (const Json &item : sourceItems) {
                    Json shaped = item.is_object() ? visibleItem(item) : Json();
                    if (!shaped.is_null())
                        items.push_back(std::move(shaped));
                }
            }
            turns.push_back(Json{{"id", jsonAt(turn, "id")},
                                 {"status", last && lastEvent == QLatin1String("task_started") ? Json("inProgress")
                                                                                                : jsonAt(turn, "status")},
                                 {"items", std::move(items)}});
        }
    }
    record["turns"] = std::move(turns);
    co_return record;
}

// The text form of a catalog member: "" when absent.
std::string textForm(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

QCoro::Task<Json> readHistoryCatalogOver(CodexBridge &bridge, QString excludedFolder)
{
    Json entries = Json::array();
    std::unordered_set<std::string> taken;
    for (const bool archived : {false, true}) {
        std::unordered_set<std::string> cursors;
        std::optional<std::string> cursor;
        for (;;) {
            Json params = {{"limit", kCatalogPageLimit}, {"sourceKinds", Json::array({"vscode"})}, {"archived", archived}};
            if (cursor)
                params["cursor"] = *cursor;
            const Json reply = co_await bridge.request(QStringLiteral("thread/list"), std::move(params));
            const Json &data = jsonAt(reply, "data");
            if (!data.is_array())
                fail(u"Каталог Codex недоступен");
            for (const Json &thread : data) {
                const Json &id = jsonAt(thread, "id");
                if (!thread.is_object() || !id.is_string() || !taken.insert(id.get<std::string>()).second)
                    continue;
                const QString cwd = QString::fromStdString(textForm(jsonAt(thread, "cwd")));
                if (!excludedFolder.isEmpty()
                    && (cwd == excludedFolder || cwd.startsWith(excludedFolder + QLatin1Char('/'))))
                    continue;
                entries.push_back(Json{{"id", id},
                                       {"cwd", cwd.toStdString()},
                                       {"name", jsonAt(thread, "name")},
                                       {"preview", textForm(jsonAt(thread, "preview"))},
                                       {"updatedAt", jsonAt(thread, "updatedAt")},
                                       {"_archived", archived}});
            }
            const Json &next = jsonAt(reply, "nextCursor");
            if (next.is_null())
                break;
            if (!next.is_string() || !cursors.insert(next.get<std::string>()).second
                || cursors.size() > std::size_t(kCatalogMaxCursors))
                fail(u"Неверная страница каталога");
            cursor = next.get<std::string>();
        }
    }
    co_return entries;
}

// Runs one reading in a worker thread of its own, with its own event loop and
// engine process; only the finished result crosses back.
QCoro::Task<Json> inWorker(std::function<QCoro::Task<Json>()> job)
{
    std::function<QCoro::Task<Json>()> body = std::move(job);
    auto outcome = std::make_shared<std::pair<Json, std::exception_ptr>>();
    auto thread = std::make_unique<QThread>();
    auto *context = new QObject;
    context->moveToThread(thread.get());
    QObject::connect(thread.get(), &QThread::finished, context, &QObject::deleteLater);
    QMetaObject::invokeMethod(
        context,
        [body = std::move(body), outcome] {
            runDetached([](std::function<QCoro::Task<Json>()> work, std::shared_ptr<std::pair<Json, std::exception_ptr>> out) -> QCoro::Task<> {
                try {
                    out->first = co_await work();
                } catch (...) {
                    out->second = std::current_exception();
                }
                QThread::currentThread()->quit();
            }(body, outcome));
        },
        Qt::QueuedConnection);
    co_await startAndAwait(*thread);
    if (outcome->second)
        std::rethrow_exception(outcome->second);
    co_return std::move(outcome->first);
}

QCoro::Task<Json> withLink(QString enginePath, QString profileFolder, bool experimental,
                           std::function<QCoro::Task<Json>(CodexBridge &)> read)
{
    auto bridge = std::make_unique<CodexBridge>();
    bridge->experimentalApi = experimental;
    Json result;
    try {
        co_await bridge->start(enginePath, profileFolder);
        result = co_await read(*bridge);
    } catch (...) {
        bridge->close();
        bridge.release()->deleteLater();
        throw;
    }
    bridge->close();
    bridge.release()->deleteLater();
    co_return result;
}

} // namespace

QCoro::Task<Json> readPagedProviderHistory(CurrentCheck current, EngineRequest request, QString threadId)
{
    auto read = std::make_shared<PagedRead>(std::move(current), std::move(request), std::move(threadId));
    return [](std::shared_ptr<PagedRead> owned) -> QCoro::Task<Json> { co_return co_await owned->run(); }(std::move(read));
}

QCoro::Task<Json> readPagedProviderHistory(CurrentCheck current, EngineReadingRequest request, QString threadId)
{
    auto read = std::make_shared<PagedRead>(std::move(current), std::move(request), std::move(threadId));
    return [](std::shared_ptr<PagedRead> owned) -> QCoro::Task<Json> { co_return co_await owned->run(); }(std::move(read));
}

QString codexHomeFolder()
{
    const QString codexHome = qEnvironmentVariable("CODEX_HOME");
    if (qEnvironmentVariableIsSet("CODEX_HOME"))
        return codexHome;
    const QString home = qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : qEnvironmentVariable("USERPROFILE");
    return home + QStringLiteral("/.codex");
}

// Plain functions, not coroutines: a coroutine parameter captured by a lambda
// is destroyed twice by this compiler.
QCoro::Task<Json> readNativeVisibleThread(QString enginePath, QString profileFolder, QString threadId,
                                          std::optional<QString> previousRevision)
{
    return inWorker([=]() {
        return withLink(enginePath, profileFolder, true, [=](CodexBridge &bridge) {
            return readVisibleThreadOver(bridge, threadId, previousRevision);
        });
    });
}

QCoro::Task<Json> readNativeHistoryCatalog(QString enginePath, QString profileFolder, QString excludedFolder)
{
    return inWorker([=]() {
        return withLink(enginePath, profileFolder, false,
                        [=](CodexBridge &bridge) { return readHistoryCatalogOver(bridge, excludedFolder); });
    });
}

} // namespace quillon
