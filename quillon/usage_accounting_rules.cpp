/*
 * Holds the rules by which token counts, session logs and stored rows are judged; the functions
 * keep no state between calls. Counts go through usageCounts, and _difference ends there too, so
 * parseUsageAudit can subtract running totals and get either a consistent set or nothing. The row
 * functions compare revision, _ack and _refused to tell which rows are still to be sent and which
 * may be pruned. The store functions check what was loaded and write the text that is read back
 * later.
 */
#include "usage_accounting.h"

#include "crypto.h"
#include "strict_json.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <vector>

namespace quillon {

namespace {

// The limit also keeps the sums in usageCounts far from overflow: two counts at the limit add up
// to 2,000,000,000,000, well inside a qint64.
constexpr qint64 kMaxCount = 1'000'000'000'000;

// A count is looked up under key first and under camel only if that is missing; results use key.
struct CountField {
    const char *key;
    const char *camel;
};
constexpr std::array<CountField, 6> kCountFields{{
    {"input_tokens", "inputTokens"},
    {"cached_input_tokens", "cachedInputTokens"},
    {"cache_write_input_tokens", "cacheWriteInputTokens"},
    {"output_tokens", "outputTokens"},
    {"reasoning_output_tokens", "reasoningOutputTokens"},
    {"total_tokens", "totalTokens"},
}};

// Throws if the value is not a string, so callers test is_string() first.
QString text(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

// Lower case with every run of white space folded into one blank.
QString folded(const QString &input)
{
    const QString lower = input.toLower();
    QString out;
    out.reserve(lower.size());
    bool blank = false;
    for (const QChar c : lower) {
        if (c.isSpace()) {
            if (!blank)
                out += u' ';
            blank = true;
        } else {
            out += c;
            blank = false;
        }
    }
    return out;
}

} // namespace

// Returns the six counts as integers under their key names, or nothing if one is unusable or they
// contradict each other. Its own output passes again unchanged.
std::optional<Json> usageCounts(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    Json counts = Json::object();
    for (const CountField &field : kCountFields) {
        auto found = value.find(field.key);
        if (found == value.end())
            found = value.find(field.camel);
        if (found == value.end()) {
            // Only the cache write count may be absent and then counts as 0; any other gap rejects
            // the whole set.
            if (std::string_view(field.key) != "cache_write_input_tokens")
                return std::nullopt;
            counts[field.key] = 0;
            continue;
        }
        if (!found->is_number_integer())
            return std::nullopt;
        // Unsigned values are compared as unsigned, because one above the qint64 range would turn
        // negative in get<qint64>().
        if (found->is_number_unsigned()) {
            if (found->get<std::uint64_t>() > std::uint64_t(kMaxCount))
                return std::nullopt;
        } else if (found->get<qint64>() < 0 || found->get<qint64>() > kMaxCount) {
            return std::nullopt;
        }
        counts[field.key] = found->get<qint64>();
    }
    const qint64 input = counts["input_tokens"];
    const qint64 cached = counts["cached_input_tokens"];
    const qint64 cacheWrite = counts["cache_write_input_tokens"];
    const qint64 output = counts["output_tokens"];
    const qint64 reasoning = counts["reasoning_output_tokens"];
    const qint64 total = counts["total_tokens"];
    // Cached and cache write tokens are parts of the input, and reasoning is part of the output.
    // Input 100 with cached 60 and cache write 30 passes, with cache write 50 it fails (110 >
    // 100); with output 20 the total must be exactly 120.
    if (input < cached + cacheWrite || output < reasoning || total != input + output)
        return std::nullopt;
    return counts;
}

Json _zero()
{
    Json counts = Json::object();
    for (const CountField &field : kCountFields)
        counts[field.key] = 0;
    return counts;
}

// Subtracts b from a, field by field; both must be objects. A running total that fell, say 50
// after 80, gives -30, which usageCounts rejects, so the caller gets nothing instead of a negative
// count.
std::optional<Json> _difference(const Json &a, const Json &b)
{
    Json difference = Json::object();
    for (const CountField &field : kCountFields) {
        const Json left = a.value(field.key, Json());
        const Json right = b.value(field.key, Json());
        if (!left.is_number_integer() || !right.is_number_integer())
            return std::nullopt;
        difference[field.key] = left.get<qint64>() - right.get<qint64>();
    }
    return usageCounts(difference);
}

QString UsageAccounting::_safeModel(const QString &value)
{
    static const TextPattern safe(QStringLiteral("[A-Za-z0-9_.:/-]*"));
    // A name that is too long or does not match becomes empty as a whole; it is not shortened into
    // a different name.
    if (value.size() > 160 || !safe.matches(value))
        return QString();
    return value;
}

// Looks for word stems, with the verb before its object and a limited gap between them: "исправь
// баг" is coding, while "баг исправь" gives no signal.
std::optional<QString> _usageCategorySignal(const QString &input)
{
    static const QRegularExpression coding(QStringLiteral(
        "(сдела|созда|добав|доработ|улучш|исправ|пофикс|передела|разработ|обнов|измен|почин|реализ|внедр|верн).{0,100}"
        "(приложен|программ|сайт|сервис|утилит|интерфейс|кнопк|панел|виджет|функцион|функци|баг|ошибк|код|модул|релиз|"
        "сборк)|кодинг|программирован|рефактор|пофикс|(?:исправ|почин).{0,50}(микрофон|доступ|связь)|"
        "\\b(api|flutter|javascript|typescript|python|sql|docker|git|debug|frontend|backend)\\b"));
    static const QRegularExpression household(QStringLiteral(
        "(подготов|напиш|состав|оформ|перевед|перевод|найд|рассчит|покаж|подбер|закаж|купи).{0,80}"
        "(договор|документ|письм|рецепт|покуп|поездк|бюджет|накладн|счёт|invoice|расписан)|бытовуха"));
    // The patterns are written in lower case, and a dot does not match a line break, so without
    // folding a phrase in capitals or spread over two lines would be missed.
    const QString subject = folded(input);
    // Coding is tested first and wins when both fit: "напиши договор на python" matches both
    // patterns and is coding.
    if (coding.match(subject).hasMatch())
        return QStringLiteral("coding");
    if (household.match(subject).hasMatch())
        return QStringLiteral("household");
    return std::nullopt;
}

// One source file among many is enough for coding; an empty list is household. The ending must
// close the name, so main.py counts and main.py.txt does not.
QString usageOperation(const QStringList &files)
{
    static const QRegularExpression source(QStringLiteral("\\.(dart|py|js|ts|tsx|jsx|html|css|go|rs|cpp|cs)\\z"),
                                           QRegularExpression::CaseInsensitiveOption);
    for (const QString &file : files) {
        if (source.match(file).hasMatch())
            return QStringLiteral("coding");
    }
    return QStringLiteral("household");
}

// The last message with a signal decides, and messages without one change nothing: coding, none,
// household ends as household. The files count only if no message has a signal.
QString usageConversationOperation(const QStringList &messages, const QStringList &files)
{
    std::optional<QString> decided;
    for (const QString &message : messages) {
        if (const std::optional<QString> signal = _usageCategorySignal(message))
            decided = signal;
    }
    return decided ? *decided : usageOperation(files);
}

// Gives an observed account only for a chatgpt type with a well-formed email. Everything else is
// unknown, with the kind added if it is one of the four listed here.
Json usageAIAccount(const Json &account)
{
    Json unknown = Json::object();
    unknown["state"] = "unknown";
    if (!account.is_object())
        return unknown;
    const Json type = account.value("type", Json());
    std::optional<std::string> kind;
    if (type.is_string()) {
        const std::string value = type.get<std::string>();
        if (value == "chatgpt" || value == "apiKey" || value == "amazonBedrock" || value == "gcp")
            kind = value;
    }
    static const TextPattern address(QStringLiteral("[A-Za-z0-9._+\\-]{1,64}@[A-Za-z0-9.\\-]{1,190}"));
    const Json email = account.value("email", Json());
    if (kind == "chatgpt" && email.is_string()) {
        const QString trimmed = text(email).trimmed();
        if (address.matches(trimmed)) {
            // Lower case first, so the same mailbox typed with capitals gives the same id.
            const QString lower = trimmed.toLower();
            const qsizetype at = lower.indexOf(u'@');
            const QString local = lower.left(at);
            const QString domain = lower.mid(at + 1);
            Json observed = Json::object();
            observed["state"] = "observed";
            observed["kind"] = "chatgpt";
            observed["id"] = resourceHash(QStringLiteral("chatgpt:").toUtf8() + lower.toUtf8()).toStdString();
            // The label shows at most two characters of the local part, so "reader" becomes
            // "re***", and the domain is cut at 85 characters.
            observed["label"] = QString(local.left(2) + QStringLiteral("***@") + domain.left(85)).toStdString();
            return observed;
        }
    }
    if (kind)
        unknown["kind"] = *kind;
    return unknown;
}

// Returns nothing, not an empty string, when a message holds no words of the user, so
// parseUsageAudit leaves the carried category alone.
std::optional<QString> _usageUserText(const Json &payload)
{
    if (!payload.is_object() || payload.value("type", Json()) != "message" || payload.value("role", Json()) != "user")
        return std::nullopt;
    const Json content = payload.value("content", Json());
    if (!content.is_array())
        return std::nullopt;
    static const std::array<QLatin1StringView, 4> context{
        QLatin1StringView("# AGENTS.md instructions"), QLatin1StringView("<environment_context>"),
        QLatin1StringView("<permissions instructions>"), QLatin1StringView("<collaboration_mode>")};
    QStringList taken;
    for (const Json &item : content) {
        if (!item.is_object())
            continue;
        const Json type = item.value("type", Json());
        if (type != "input_text" && type != "text")
            continue;
        const Json value = item.value("text", Json());
        if (!value.is_string())
            continue;
        const QString words = text(value);
        qsizetype first = 0;
        while (first < words.size() && words.at(first).isSpace())
            ++first;
        const QStringView lead = QStringView(words).mid(first);
        // An item is dropped whole if it begins with a marker after leading white space; a marker
        // further inside the text does not matter.
        if (std::any_of(context.begin(), context.end(), [&](QLatin1StringView marker) { return lead.startsWith(marker); }))
            continue;
        taken.push_back(words);
    }
    if (taken.isEmpty())
        return std::nullopt;
    return taken.join(u'\n');
}

// Walks the log once in order and works out what the target turn used from the running totals of
// the thread. If the lines begin after the turn's task_started, no counts are gathered and the
// result is empty.
std::optional<UsageAudit> parseUsageAudit(const std::vector<QByteArray> &lines, const QString &target)
{
    static const std::array<QByteArrayView, 8> words{
        QByteArrayView("\"token_count\""),    QByteArrayView("\"task_started\""),
        QByteArrayView("\"task_complete\""),  QByteArrayView("\"task_interrupted\""),
        QByteArrayView("\"turn_context\""),   QByteArrayView("\"spawn_agent\""),
        QByteArrayView("\"send_input\""),     QByteArrayView("\"turn_aborted\"")};
    const std::string wanted = target.toStdString();
    std::optional<std::string> current;
    std::optional<Json> previousTotal;
    std::optional<Json> baseline;
    std::optional<Json> turnCounts;
    qint64 largestStep = 0;
    std::optional<QString> model;
    bool mixed = false, started = false, partial = false, children = false, finished = false;
    std::optional<QString> status;
    std::optional<QString> carried;
    std::optional<QString> turnCategory;
    // Holds from the target's task_started until the next task_started; the end of the turn does
    // not clear it, so a count logged just after the end still belongs to the turn.
    const auto onTarget = [&] { return current && *current == wanted; };

    for (const QByteArray &line : lines) {
        // A plain search for words spares parsing the lines that cannot matter; the type checks
        // below still decide.
        const bool known = std::any_of(words.begin(), words.end(), [&](QByteArrayView word) { return line.contains(word); })
                           || (line.contains("\"response_item\"") && line.contains("\"user\""));
        if (!known)
            continue;
        Json entry;
        try {
            entry = Json::parse(line.constData(), line.constData() + line.size());
        } catch (const std::exception &) {
            // A broken count line inside the turn means a step may be missing, so the result can
            // only be partial.
            if (line.contains("\"token_count\"") && onTarget())
                partial = true;
            continue;
        }
        if (!entry.is_object() || !entry.contains("payload") || !entry["payload"].is_object())
            continue;
        const Json &payload = entry["payload"];
        const Json type = entry.value("type", Json());
        if (type == "turn_context") {
            // Matched by its own turn_id and not by current, so it counts wherever it stands in
            // the log. After two different names the later one is kept and mixed is set.
            if (payload.value("turn_id", Json()) == Json(wanted) && payload.value("model", Json()).is_string()) {
                const QString named = text(payload["model"]);
                if (model && *model != named)
                    mixed = true;
                model = named;
            }
            continue;
        }
        if (type == "response_item") {
            if (const std::optional<QString> userWords = _usageUserText(payload)) {
                std::optional<QString> category = _usageCategorySignal(*userWords);
                // A message without a signal takes over the category of the one before, even from
                // an earlier turn: "go on" after a coding request is coding.
                if (!category)
                    category = carried;
                carried = category;
                if (onTarget())
                    turnCategory = category;
            }
            if (onTarget() && payload.value("type", Json()) == "function_call") {
                const Json name = payload.value("name", Json());
                if (name == "spawn_agent" || name == "send_input" || name == "resume_agent")
                    children = true;
            }
            continue;
        }
        if (type != "event_msg")
            continue;
        const Json kind = payload.value("type", Json());
        if (kind == "task_started") {
            const Json turn = payload.value("turn_id", Json());
            current = turn.is_string() ? std::optional<std::string>(turn.get<std::string>()) : std::nullopt;
            if (onTarget()) {
                started = true;
                // The last total before the turn is what earlier turns used. It is empty if no
                // usable count came before in these lines.
                baseline = previousTotal;
            }
        } else if (kind == "token_count") {
            const Json info = payload.value("info", Json());
            if (!info.is_object())
                continue;
            const std::optional<Json> total = usageCounts(info.value("total_token_usage", Json()));
            const std::optional<Json> last = usageCounts(info.value("last_token_usage", Json()));
            // The same total repeated without a last step adds nothing and loses nothing, so it
            // does not make the turn partial.
            if (total && !last && previousTotal && *total == *previousTotal)
                continue;
            if (!total || !last) {
                if (onTarget())
                    partial = true;
                continue;
            }
            if (onTarget()) {
                // Without an earlier total the start is worked back from the first step: total
                // 1000 and last 200 give a baseline of 800, so the turn stands at 200, and at 700
                // once the total reaches 1500.
                if (!baseline && started)
                    baseline = _difference(*total, *last);
                if (baseline) {
                    // Totals are cumulative, so each new difference replaces the one before. If
                    // one cannot be formed, the last good counts stay and the turn is partial.
                    if (const std::optional<Json> counts = _difference(*total, *baseline))
                        turnCounts = counts;
                    else
                        partial = true;
                }
                largestStep = std::max(largestStep, (*last)["input_tokens"].get<qint64>());
            }
            // Updated for every turn, not just the target, because the target's baseline comes
            // from the turns before it.
            previousTotal = total;
        } else if (kind == "task_complete" || kind == "task_interrupted" || kind == "turn_aborted") {
            if (payload.value("turn_id", Json()) == Json(wanted)) {
                finished = true;
                status = kind == "task_complete" ? QStringLiteral("completed") : QStringLiteral("interrupted");
            }
        }
    }
    if (!turnCounts)
        return std::nullopt;
    UsageAudit audit;
    audit.counts = *turnCounts;
    // Even with complete counts of its own, a turn that called on other agents is only partial.
    audit.quality = started && !partial && !children ? QStringLiteral("reported") : QStringLiteral("partial");
    audit.maxStepInputTokens = largestStep;
    audit.model = model;
    audit.mixedModels = mixed;
    audit.finished = finished;
    audit.status = status;
    audit.children = children;
    audit.baseline = baseline ? *baseline : Json();
    audit.operation = turnCategory;
    return audit;
}

// Compares resolved paths folder by folder, so that a sibling whose name merely starts like the
// home does not pass: with home /h/.codex, /h/.codex/sessions/a.jsonl is accepted and
// /h/.codex-old/sessions/a.jsonl is not.
bool usageLogInsideEngineHome(const QString &path, const QString &engineHome)
{
    if (!path.endsWith(QStringLiteral(".jsonl")))
        return false;
    const QFileInfo given(path);
    // A log that is itself a link is turned down here; links among its folders are resolved below
    // and judged by where they lead.
    if (given.isSymLink() || !given.isFile())
        return false;
    const QString home = QFileInfo(engineHome).canonicalFilePath();
    const QString resolved = given.canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist; an empty home would have no
    // parts and match any log.
    if (home.isEmpty() || resolved.isEmpty())
        return false;
    const QStringList homeParts = home.split(u'/', Qt::SkipEmptyParts);
    const QStringList logParts = resolved.split(u'/', Qt::SkipEmptyParts);
    // home, the sessions folder, then at least the file itself.
    if (logParts.size() < homeParts.size() + 2)
        return false;
    for (qsizetype i = 0; i < homeParts.size(); ++i) {
        if (logParts.at(i) != homeParts.at(i))
            return false;
    }
    const QString folder = logParts.at(homeParts.size());
    return folder == QStringLiteral("sessions") || folder == QStringLiteral("archived_sessions");
}

// These answers concern what was sent, so the same rows would meet them again; the relay code
// splits the batch on them and leaves rows pending on other failures.
bool usageIngestRefusedForContent(int status) { return status == 400 || status == 413 || status == 422; }

namespace {

// A missing number reads as 0, so a row without _ack counts as never acknowledged.
qint64 rowInteger(const Json &row, const char *key)
{
    const auto found = row.find(key);
    return found != row.end() && found->is_number_integer() ? found->get<qint64>() : 0;
}

// The mark lapses by itself: once the row's revision passes the refused one, this is false and the
// row may be sent again.
bool setAsideAtRevision(const Json &row)
{
    const auto refused = row.find("_refused");
    return refused != row.end() && refused->is_object() && rowInteger(*refused, "revision") >= rowInteger(row, "revision");
}

bool lowercaseHex64(const std::string &text)
{
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

using RowVector = Json::object_t::Container;

// Gives direct access to the members, kept as a vector in insertion order. A lookup by key
// therefore scans, and an erase shifts the members behind it.
RowVector &rowVector(Json &rows) { return static_cast<RowVector &>(rows.get_ref<Json::object_t &>()); }

} // namespace

bool usageRowPending(const Json &row)
{
    return row.is_object() && rowInteger(row, "_ack") < rowInteger(row, "revision") && !setAsideAtRevision(row);
}

// Tells whether a row may be pruned; a running one may not. At revision 5 and refused at 5, a row
// with _ack 2 is settled and one with _ack 0 is not.
bool usageRowSettled(const Json &row)
{
    if (!row.is_object() || row.value("status", Json()) == "running")
        return false;
    const qint64 ack = rowInteger(row, "_ack");
    // A row set aside that the relay never acknowledged at any revision
    // exists nowhere else: it stays.
    return ack >= rowInteger(row, "revision") || (ack >= 1 && setAsideAtRevision(row));
}

bool usageStoreReadable(const Json &stored)
{
    if (!stored.is_object())
        return false;
    // Found, not read with value(): that would copy every row.
    const auto schema = stored.find("schema");
    const auto rows = stored.find("rows");
    return schema != stored.end() && schema->is_number_integer() && *schema == Json(1) && rows != stored.end()
           && rows->is_object();
}

// Checks a loaded row and fills in a missing or null _parts. Nothing is written until all checks
// have passed, so a rejected row stays as it was.
bool usageKeepStoredRow(Json &row)
{
    if (!row.is_object())
        return false;
    // One pass over the members: a lookup per key would scan them all again.
    const Json *id = nullptr, *scope = nullptr, *thread = nullptr, *turn = nullptr, *status = nullptr, *revision = nullptr,
               *ack = nullptr;
    Json *parts = nullptr;
    for (auto &[key, value] : rowVector(row)) {
        const std::string_view name = key;
        if (name == "request_id")
            id = &value;
        else if (name == "_scope")
            scope = &value;
        else if (name == "_thread")
            thread = &value;
        else if (name == "_turn")
            turn = &value;
        else if (name == "status")
            status = &value;
        else if (name == "revision")
            revision = &value;
        else if (name == "_ack")
            ack = &value;
        else if (name == "_parts")
            parts = &value;
    }
    const auto text = [](const Json *value) { return value && value->is_string(); };
    if (!text(id) || !lowercaseHex64(id->get_ref<const std::string &>()) || !text(scope) || !text(thread) || !text(turn)
        || !text(status))
        return false;
    // Revisions start at 1, so an _ack of 0 is always behind and the row is pending unless set
    // aside.
    if (!revision || !revision->is_number_integer() || revision->get<qint64>() < 1)
        return false;
    if (ack && !ack->is_number_integer())
        return false;
    if (parts && !parts->is_object() && !parts->is_null())
        return false;
    // Adding a member may move the others and leave the pointers above dangling, so this comes
    // after their last use.
    if (!parts)
        row["_parts"] = Json::object();
    else if (parts->is_null())
        *parts = Json::object();
    return true;
}

// Works on a copy and leaves the given value alone; usageKeepStoredRow changes the row in place.
std::optional<Json> usageStoredRow(const Json &value)
{
    Json row = value;
    if (!usageKeepStoredRow(row))
        return std::nullopt;
    return row;
}

// Removes settled rows from the front of the store until cap is met. Other rows stay even above
// it: of 12 rows with a cap of 10, the first two settled ones go, but if just one is settled, 11
// remain.
void usagePruneRows(Json &rows, std::size_t cap)
{
    if (std::size_t(rows.size()) <= cap)
        return;
    std::size_t excess = rows.size() - cap;
    RowVector &from = rowVector(rows);
    // Most saves prune nothing: the rows are moved only when some go.
    std::vector<bool> leaving(from.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < from.size() && excess > 0; ++i) {
        if (usageRowSettled(from[i].second)) {
            leaving[i] = true;
            any = true;
            --excess;
        }
    }
    if (!any)
        return;
    // One pass: erasing keys one by one moves every later row each time.
    Json kept = Json::object();
    RowVector &into = rowVector(kept);
    into.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        // Appending to the vector skips the search for an equal key; the keys come from one object
        // and are already distinct. The order of the remaining rows is kept.
        if (!leaving[i])
            into.emplace_back(from[i].first, std::move(from[i].second));
    }
    rows = std::move(kept);
}

// Schema 1 and an object under rows are what usageStoreReadable asks for, so a change here must be
// made there too. dump() throws on a string that is not valid UTF-8.
std::string usageStoreText(const Json &scope, const Json &device, const Json &rows)
{
    // The envelope around the rows as a copy of the whole store would write
    // it, without that copy.
    std::string text = "{\"schema\":1,\"scope\":";
    text += scope.dump();
    text += ",\"device\":";
    text += device.dump();
    text += ",\"rows\":";
    text += rows.dump();
    text += '}';
    return text;
}

} // namespace quillon
