/*
 * Turns untrusted JSON text into a value, or refuses it with FormatError, and then reads members
 * out of the result under type and range checks. A text first passes the byte checks, then goes to
 * the fast reader; if that yields nothing, the event parser drives StrictBuilder, which grows the
 * tree in place and stops at the first breach. RecordReader works on a finished object that it
 * only refers to. Its getters share one lookup and one failure path, so each error names the
 * member at fault.
 */
#include "strict_json.h"

#include "errors.h"
#include "json_fast_reader.h"

#include <simdjson.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillon {

bool isValidUtf8(std::string_view bytes)
{
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

namespace {

// Builds the value from the parser's events, refusing what the DOM parser of
// the library would let through or silently change.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // In these handlers put returns the address of the placed value; it is never null, so it
    // converts to true and the parser goes on.
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }

    // 18446744073709551616, one past the unsigned 64-bit limit, arrives here with neither point
    // nor exponent in `raw` and is refused, while 1.0 and 1e3 pass and stay floating point.
    bool number_float(number_float_t value, const string_t &raw)
    {
        // The lexer turns an integer too big for 64 bits into a double (an
        // overflowing double it refuses itself).
        if (raw.find_first_of(".eE") == string_t::npos)
            return fail("integer out of range: " + raw);
        return put(Json(value));
    }

    bool string(string_t &value) { return put(Json(std::move(value))); }
    bool binary(binary_t &) { return fail("binary value"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The key waits in _key until its value arrives. A container is placed in its parent as soon
    // as it opens, before its own first key comes, so a nested key cannot overwrite one still in
    // use.
    bool key(string_t &key)
    {
        if (isRepeated(_open.back(), key))
            return fail("duplicate key \"" + key + '"');
        _key = std::move(key);
        return true;
    }

    // Returning false ends the parse; the library's message is kept for parseByEvents to throw.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error)
    {
        return fail(error.what());
    }

    Json &root() { return _root; }
    const std::string &error() const { return _error; }

private:
    // Objects up to this many members are searched member by member; a
    // bigger one gets a set of its keys, so no object is quadratic.
    static constexpr std::size_t kScannedMembers = 16;

    // `value` points into the tree being built. It stays valid because a parent gets no new member
    // while a child is open, so the storage holding that child does not move.
    struct Open {
        Json *value;
        std::unique_ptr<std::unordered_set<std::string>> keys; // objects past kScannedMembers only
    };

    // Must run before the member is appended. Keys 1 to 16 are compared with the members so far;
    // at key 17 there are 16 members, so the set is filled from them and then takes the new key.
    // From then on the set alone answers: insert reports false in `second` for a key it already
    // holds.
    static bool isRepeated(Open &open, const string_t &key)
    {
        const auto &members = static_cast<const Json::object_t::Container &>(open.value->get_ref<const Json::object_t &>());
        if (open.keys)
            return !open.keys->insert(key).second;
        if (members.size() < kScannedMembers) {
            for (const auto &member : members) {
                if (member.first == key)
                    return true;
            }
            return false;
        }
        open.keys = std::make_unique<std::unordered_set<std::string>>();
        open.keys->reserve(members.size() * 2);
        for (const auto &member : members)
            open.keys->insert(member.first);
        return !open.keys->insert(key).second;
    }

    // Places a finished scalar or a still empty container: as the root when nothing is open, else
    // at the end of the innermost open container. The returned address holds only until that
    // parent is appended to again.
    Json *put(Json &&value)
    {
        if (_open.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Json &parent = *_open.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // Keys are already known to be new: append without the map's linear
        // search, which would make a large object quadratic.
        auto &members = static_cast<Json::object_t::Container &>(parent.get_ref<Json::object_t &>());
        // Calls the underlying vector's emplace_back, not the map's own, which would look for the
        // key first.
        members.emplace_back(std::move(_key), std::move(value));
        return &members.back().second;
    }

    // Depth is counted before the push: with 512 containers open, one more is refused. Scalars
    // inside the deepest one do not count.
    bool open(Json &&container)
    {
        if (_open.size() >= kMaxJsonDepth)
            return fail("nesting deeper than " + std::to_string(kMaxJsonDepth));
        Json *placed = put(std::move(container));
        _open.push_back(Open{placed, {}});
        return true;
    }

    bool close()
    {
        _open.pop_back();
        return true;
    }

    // Returns false so that a handler can report and stop the parser in one statement. The first
    // message wins, as it names the original cause.
    bool fail(std::string message)
    {
        if (_error.empty())
            _error = std::move(message);
        return false;
    }

    Json _root;
    // The containers not yet closed, innermost last; empty before the root is placed and again
    // once a root container has closed.
    std::vector<Open> _open;
    std::string _key;
    std::string _error;
};

// The length is passed along because a string_view need not end in a NUL.
QString keyName(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// The size is compared first because that reads none of the text, so an oversized one is turned
// away before the scans that walk through it.
void checkText(std::string_view text, std::size_t maxBytes)
{
    if (text.size() > maxBytes)
        throw FormatError(QStringLiteral("JSON text of %1 bytes exceeds %2").arg(text.size()).arg(maxBytes));
    if (!isValidUtf8(text))
        throw FormatError(QStringLiteral("JSON text is not well-formed UTF-8"));
    // The library would skip it silently; our texts never carry one.
    if (text.starts_with("\xEF\xBB\xBF"))
        throw FormatError(QStringLiteral("JSON text starts with a byte order mark"));
    // The library's lexer takes a NUL byte for the end of input, so
    // "{...}\0{...}" would read as its first half. No JSON text holds a raw
    // NUL (inside a text it must be escaped), wherever it stands.
    if (text.find('\0') != std::string_view::npos)
        throw FormatError(QStringLiteral("JSON text holds a NUL byte"));
}

Json parseByEvents(std::string_view text)
{
    StrictBuilder builder;
    // The last two arguments make the parser insist on the end of input after the value and refuse
    // comments.
    const bool parsed = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                        Json::input_format_t::json, true, false);
    if (!parsed)
        throw FormatError(QString::fromStdString(builder.error()));
    // root() returns an lvalue reference, so without the move the whole tree would be copied.
    return std::move(builder.root());
}

} // namespace

Json parseStrictJson(std::string_view text, std::size_t maxBytes)
{
    checkText(text, maxBytes);
    // An empty result is not yet a refusal: the event parser then reads the text again and either
    // builds the value or supplies the error message.
    if (std::optional<Json> fast = readJsonFast(text))
        return std::move(*fast);
    return parseByEvents(text);
}

Json parseStrictPaddedJson(std::string_view text, std::size_t maxBytes)
{
    checkText(text, maxBytes);
    // Passes on the caller's promise of readable bytes after the text. The byte checks and the
    // fallback stay within the text itself.
    if (std::optional<Json> fast = readJsonFast(text, true))
        return std::move(*fast);
    return parseByEvents(text);
}

Json parseStrictJsonByEvents(std::string_view text, std::size_t maxBytes)
{
    checkText(text, maxBytes);
    return parseByEvents(text);
}

// anchoredPattern groups the pattern before anchoring it, so both ends bind every alternative:
// "a|b" accepts "a" but not "ab". The pattern as given is kept for error messages. A bad one
// throws std::invalid_argument, not FormatError, since the mistake lies in the code and not in the
// data.
TextPattern::TextPattern(const QString &pattern)
    : _pattern(pattern), _re(QRegularExpression::anchoredPattern(pattern))
{
    if (!_re.isValid())
        throw std::invalid_argument("invalid text pattern: " + pattern.toStdString());
}

bool TextPattern::matches(const QString &text) const
{
    return _re.match(text).hasMatch();
}

// The object check is made once here, so the lookups below can take it for granted.
RecordReader::RecordReader(const Json &record) : _record(record)
{
    if (!record.is_object())
        throw FormatError(QStringLiteral("record is not an object"));
}

void RecordReader::requireExactKeys(std::initializer_list<std::string_view> keys) const
{
    requireExactKeys(keys, {});
}

// Missing members are reported before unexpected ones: with `a` and `b` required, a record holding
// `a` and `c` fails on `b`. Optional members may be absent, and no value's type is looked at.
void RecordReader::requireExactKeys(std::initializer_list<std::string_view> required,
                                    std::initializer_list<std::string_view> optional) const
{
    for (std::string_view key : required) {
        if (!find(key))
            fail(key, QStringLiteral("missing"));
    }
    const auto listed = [](std::initializer_list<std::string_view> keys, std::string_view key) {
        for (std::string_view candidate : keys) {
            if (candidate == key)
                return true;
        }
        return false;
    };
    for (auto member = _record.begin(); member != _record.end(); ++member) {
        const std::string &key = member.key();
        if (!listed(required, key) && !listed(optional, key))
            fail(key, QStringLiteral("unexpected member"));
    }
}

bool RecordReader::has(std::string_view key) const
{
    return find(key) != nullptr;
}

bool RecordReader::isNull(std::string_view key) const
{
    const Json *found = find(key);
    return found && found->is_null();
}

// Base of the required getters. Null counts as present here, so it is the getter's own type check
// that refuses it.
const Json &RecordReader::value(std::string_view key) const
{
    const Json *found = find(key);
    if (!found)
        fail(key, QStringLiteral("missing"));
    return *found;
}

qint64 RecordReader::integer(std::string_view key, qint64 min, qint64 max) const
{
    const Json &found = value(key);
    if (!found.is_number_integer())
        fail(key, QStringLiteral("not an integer"));
    bool inRange;
    // Unsigned values are compared as unsigned, since 18446744073709551615 read as signed would
    // turn into -1. The bounds are cast only once known not to be negative: for -5..10, a stored 7
    // passes because 7 <= 10 and a negative minimum needs no test. A negative maximum rules out
    // every unsigned value.
    if (found.is_number_unsigned()) {
        const auto number = found.get<Json::number_unsigned_t>();
        inRange = max >= 0 && number <= quint64(max) && (min < 0 || number >= quint64(min));
    } else {
        const auto number = found.get<Json::number_integer_t>();
        inRange = number >= min && number <= max;
    }
    if (!inRange)
        fail(key, QStringLiteral("integer outside %1..%2").arg(min).arg(max));
    // The range check has shown that the value fits qint64, so the conversion loses nothing.
    return found.get<qint64>();
}

double RecordReader::real(std::string_view key) const
{
    const Json &found = value(key);
    if (!found.is_number_float())
        fail(key, QStringLiteral("not a real number"));
    const double number = found.get<double>();
    // Matters for a Json built in code, which can hold NaN or infinity.
    if (!std::isfinite(number))
        fail(key, QStringLiteral("not a finite number"));
    return number;
}

double RecordReader::number(std::string_view key) const
{
    const Json &found = value(key);
    if (!found.is_number())
        fail(key, QStringLiteral("not a number"));
    // An integer beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
    const double number = found.get<double>();
    if (!std::isfinite(number))
        fail(key, QStringLiteral("not a finite number"));
    return number;
}

QString RecordReader::text(std::string_view key, qsizetype maxChars) const
{
    return readText(key, value(key), maxChars, nullptr);
}

QString RecordReader::text(std::string_view key, qsizetype maxChars, const TextPattern &pattern) const
{
    return readText(key, value(key), maxChars, &pattern);
}

bool RecordReader::boolean(std::string_view key) const
{
    const Json &found = value(key);
    if (!found.is_boolean())
        fail(key, QStringLiteral("not a boolean"));
    return found.get<bool>();
}

// Returns a reference into the record, not a copy, so it lasts no longer than the record does.
const Json &RecordReader::object(std::string_view key) const
{
    const Json &found = value(key);
    if (!found.is_object())
        fail(key, QStringLiteral("not an object"));
    return found;
}

const Json &RecordReader::array(std::string_view key, std::size_t maxItems) const
{
    const Json &found = value(key);
    if (!found.is_array())
        fail(key, QStringLiteral("not a list"));
    // Checked before the list is handed out, so a caller's loop over it is bounded by maxItems.
    if (found.size() > maxItems)
        fail(key, QStringLiteral("list of %1 items exceeds %2").arg(found.size()).arg(maxItems));
    return found;
}

// Like the other optional getters, forgives only absence and null: a value of the wrong type or
// out of range still throws.
std::optional<qint64> RecordReader::optionalInteger(std::string_view key, qint64 min, qint64 max) const
{
    if (!present(key))
        return std::nullopt;
    return integer(key, min, max);
}

std::optional<double> RecordReader::optionalReal(std::string_view key) const
{
    if (!present(key))
        return std::nullopt;
    return real(key);
}

std::optional<double> RecordReader::optionalNumber(std::string_view key) const
{
    if (!present(key))
        return std::nullopt;
    return number(key);
}

std::optional<QString> RecordReader::optionalText(std::string_view key, qsizetype maxChars) const
{
    // The found value goes straight to readText, which saves a second lookup.
    const Json *found = present(key);
    if (!found)
        return std::nullopt;
    return readText(key, *found, maxChars, nullptr);
}

std::optional<QString> RecordReader::optionalText(std::string_view key, qsizetype maxChars,
                                                  const TextPattern &pattern) const
{
    const Json *found = present(key);
    if (!found)
        return std::nullopt;
    return readText(key, *found, maxChars, &pattern);
}

std::optional<bool> RecordReader::optionalBoolean(std::string_view key) const
{
    if (!present(key))
        return std::nullopt;
    return boolean(key);
}

// Null stands for an absent member or a JSON null; otherwise the pointer leads into the record.
const Json *RecordReader::optionalObject(std::string_view key) const
{
    if (!present(key))
        return nullptr;
    return &object(key);
}

const Json *RecordReader::optionalArray(std::string_view key, std::size_t maxItems) const
{
    if (!present(key))
        return nullptr;
    return &array(key, maxItems);
}

// The search runs through the members one after another, so its cost grows with the size of the
// record.
const Json *RecordReader::find(std::string_view key) const
{
    const auto found = _record.find(key);
    return found == _record.end() ? nullptr : &*found;
}

const Json *RecordReader::present(std::string_view key) const
{
    const Json *found = find(key);
    return found && !found->is_null() ? found : nullptr;
}

// Never returns. The getters rely on this: after a failed check they go on to use the value with
// no return of their own.
void RecordReader::fail(std::string_view key, const QString &problem) const
{
    throw FormatError(u'"' + keyName(key) + QStringLiteral("\": ") + problem);
}

// The checks build on each other: type, encoding, length, pattern. The length is that of the
// converted text, so an emoji outside the basic plane takes four bytes but counts as two. The
// pattern comes last and so runs only on text within the limit.
QString RecordReader::readText(std::string_view key, const Json &value, qsizetype maxChars,
                               const TextPattern *pattern) const
{
    if (!value.is_string())
        fail(key, QStringLiteral("not a text"));
    const auto &bytes = value.get_ref<const Json::string_t &>();
    // A Json built in code may hold any bytes; never let a replacement
    // character stand in for them.
    if (!isValidUtf8(bytes))
        fail(key, QStringLiteral("text is not well-formed UTF-8"));
    const QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    if (text.size() > maxChars)
        fail(key, QStringLiteral("text of %1 characters exceeds %2").arg(text.size()).arg(maxChars));
    if (pattern && !pattern->matches(text))
        fail(key, QStringLiteral("text does not match %1").arg(pattern->pattern()));
    return text;
}

} // namespace quillon
