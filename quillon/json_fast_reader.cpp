#include "json_fast_reader.h"
#include "json_fast_visit.h"

#include "strict_json.h"

#include <simdjson.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace quillon {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A parser keeps the buffers of the biggest text it read: small texts reuse
// one per thread, a big one gets its own and gives its memory back.
constexpr std::size_t kReusedParserBytes = 64 * 1024;

// The event parse reads "-0" as a signed integer and "0" as an unsigned one;
// simdjson gives both as the same signed zero. A text that may hold a
// negative zero goes the slow way (a "-0," inside a text only costs time).
bool mayHoldNegativeZero(std::string_view text)
{
    const char *at = text.data();
    const char *end = at + text.size();
    while ((at = static_cast<const char *>(std::memchr(at, '-', std::size_t(end - at))))) {
        ++at;
        if (at == end || *at != '0')
            continue;
        const char *after = at + 1;
        if (after == end)
            return true;
        switch (*after) {
        case ',':
        case ']':
        case '}':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            return true;
        default:
            break;
        }
    }
    return false;
}

// A big text's parser frees blocks of megabytes. The C library then raises
// the size from which it maps blocks of their own, and later big temporary
// blocks (a save's texts) come from the heap and stay resident after they
// are freed: the size is kept at its first value instead.
void keepBigBlocksMapped()
{
#if defined(__GLIBC__)
    static std::once_flag kept;
    std::call_once(kept, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
}

// Builds the value as the strict event parse does, and stops (false) where
// that parse would refuse: nesting too deep or a key repeated in an object.
class Builder {
public:
    bool build(element value, Json &out, std::size_t depth)
    {
        switch (value.type()) {
        case element_type::ARRAY:
            return buildArray(value, out, depth);
        case element_type::OBJECT:
            return buildObject(value, out, depth);
        case element_type::INT64: {
            const std::int64_t number = value.get_int64().value_unsafe();
            // Every integer without a sign is unsigned to the event parse.
            if (number >= 0)
                out = Json(Json::number_unsigned_t(number));
            else
                out = Json(Json::number_integer_t(number));
            return true;
        }
        case element_type::UINT64:
            out = Json(Json::number_unsigned_t(value.get_uint64().value_unsafe()));
            return true;
        case element_type::DOUBLE:
            out = Json(Json::number_float_t(value.get_double().value_unsafe()));
            return true;
        case element_type::STRING: {
            const std::string_view text = value.get_string().value_unsafe();
            out = Json(Json::string_t(text));
            return true;
        }
        case element_type::BOOL:
            out = Json(value.get_bool().value_unsafe());
            return true;
        case element_type::NULL_VALUE:
            out = Json(nullptr);
            return true;
        }
        return false;
    }

private:
    // The same bound as the event parse: a small object is searched member
    // by member, a bigger one gets a set of its keys.
    static constexpr std::size_t kScannedMembers = 16;

    bool buildArray(element value, Json &out, std::size_t depth)
    {
        if (depth >= kMaxJsonDepth)
            return false;
        const simdjson::dom::array array = value.get_array().value_unsafe();
        out = Json::array();
        auto &items = out.get_ref<Json::array_t &>();
        items.reserve(array.size());
        for (const element item : array) {
            items.emplace_back();
            if (!build(item, items.back(), depth + 1))
                return false;
        }
        return true;
    }

    bool buildObject(element value, Json &out, std::size_t depth)
    {
        if (depth >= kMaxJsonDepth)
            return false;
        const simdjson::dom::object object = value.get_object().value_unsafe();
        out = Json::object();
        auto &members = static_cast<Json::object_t::Container &>(out.get_ref<Json::object_t &>());
        const std::size_t count = object.size();
        members.reserve(count);
        std::unordered_set<std::string_view> keys;
        if (count > kScannedMembers)
            keys.reserve(count * 2);
        for (const simdjson::dom::key_value_pair member : object) {
            if (count > kScannedMembers) {
                if (!keys.insert(member.key).second)
                    return false;
            } else {
                for (const auto &earlier : members) {
                    if (earlier.first == member.key)
                        return false;
                }
            }
            members.emplace_back(std::string(member.key), Json());
            if (!build(member.value, members.back().second, depth + 1))
                return false;
        }
        return true;
    }
};

// Whether the Builder would build the whole value: the nesting and every
// object's keys checked, nothing made.
bool buildable(element value, std::size_t depth)
{
    switch (value.type()) {
    case element_type::ARRAY: {
        if (depth >= kMaxJsonDepth)
            return false;
        const simdjson::dom::array array = value.get_array().value_unsafe();
        for (const element item : array) {
            if (!buildable(item, depth + 1))
                return false;
        }
        return true;
    }
    case element_type::OBJECT: {
        if (depth >= kMaxJsonDepth)
            return false;
        const simdjson::dom::object object = value.get_object().value_unsafe();
        // The same bound as the Builder's: a small object is searched key by
        // key, a bigger one gets a set of its keys.
        constexpr std::size_t kScanned = 16;
        const std::size_t count = object.size();
        if (count > kScanned) {
            std::unordered_set<std::string_view> keys;
            keys.reserve(count * 2);
            for (const simdjson::dom::key_value_pair member : object) {
                if (!keys.insert(member.key).second || !buildable(member.value, depth + 1))
                    return false;
            }
            return true;
        }
        struct Key {
            const char *data;
            std::size_t size;
        };
        Key scanned[kScanned]; // only the first `index` are set
        std::size_t index = 0;
        for (const simdjson::dom::key_value_pair member : object) {
            for (std::size_t earlier = 0; earlier < index; ++earlier) {
                if (std::string_view(scanned[earlier].data, scanned[earlier].size) == member.key)
                    return false;
            }
            scanned[index++] = Key{member.key.data(), member.key.size()};
            if (!buildable(member.value, depth + 1))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

static_assert(kJsonReadPadding >= simdjson::SIMDJSON_PADDING);

std::optional<Json> readWith(simdjson::dom::parser &parser, std::string_view text, bool padded)
{
    element root;
    if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    Json value;
    Builder builder;
    if (!builder.build(root, value, 0))
        return std::nullopt;
    return value;
}

} // namespace

bool visitJsonFast(std::string_view text, std::size_t maxBytes, const std::function<void(element)> &visit)
{
    // The strict reader's own checks of the text, as checkText makes them.
    if (text.size() > maxBytes || !isValidUtf8(text) || text.starts_with("\xEF\xBB\xBF")
        || text.find('\0') != std::string_view::npos || mayHoldNegativeZero(text))
        return false;
    const auto run = [&](simdjson::dom::parser &parser) {
        element root;
        if (parser.parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS || !buildable(root, 0))
            return false;
        visit(root);
        return true;
    };
    if (text.size() <= kReusedParserBytes) {
        // Its own parser: a visit may read another text the usual way.
        thread_local simdjson::dom::parser reused(kReusedParserBytes);
        return run(reused);
    }
    bool visited = false;
    {
        simdjson::dom::parser own(text.size());
        visited = run(own);
    }
    keepBigBlocksMapped();
    return visited;
}

Json buildJsonFast(element value)
{
    Json out;
    Builder builder;
    // Checked whole before the visit: the build cannot stop.
    builder.build(value, out, 0);
    return out;
}

std::optional<Json> readJsonFast(std::string_view text, bool padded)
{
    if (mayHoldNegativeZero(text))
        return std::nullopt;
    if (text.size() <= kReusedParserBytes) {
        thread_local simdjson::dom::parser reused(kReusedParserBytes);
        return readWith(reused, text, padded);
    }
    std::optional<Json> value;
    {
        simdjson::dom::parser own(text.size());
        value = readWith(own, text, padded);
    }
    keepBigBlocksMapped();
    return value;
}

} // namespace quillon
