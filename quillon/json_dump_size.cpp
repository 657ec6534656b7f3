#include "json_dump_size.h"

#include "strict_json.h"

#include <string>

namespace quillon {

namespace {

std::size_t textSize(const std::string &text)
{
    // Malformed text: the library's own writer refuses it as it would.
    if (!isValidUtf8(text))
        return Json(text).dump().size();
    std::size_t size = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r')
            size += 2;
        else if (byte < 0x20)
            size += 6;
        else
            ++size;
    }
    return size;
}

template <typename T>
std::size_t digits(T value)
{
    std::size_t count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

} // namespace

std::size_t dumpedSize(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return 4;
    case Json::value_t::boolean:
        return value.get<bool>() ? 4 : 5;
    case Json::value_t::string:
        return textSize(value.get_ref<const std::string &>());
    case Json::value_t::number_unsigned:
        return digits(value.get<Json::number_unsigned_t>());
    case Json::value_t::number_integer: {
        const auto number = value.get<Json::number_integer_t>();
        if (number >= 0)
            return digits(static_cast<Json::number_unsigned_t>(number));
        // The magnitude of the smallest integer does not fit its own type.
        return 1 + digits(static_cast<Json::number_unsigned_t>(-(number + 1)) + 1);
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (const Json &item : value)
            size += dumpedSize(item) + 1;
        return value.empty() ? size : size - 1;
    }
    case Json::value_t::object: {
        std::size_t size = 2;
        for (auto member = value.begin(); member != value.end(); ++member)
            size += textSize(member.key()) + 1 + dumpedSize(member.value()) + 1;
        return value.empty() ? size : size - 1;
    }
    default:
        // Real numbers and the rest: their own short text.
        return value.dump().size();
    }
}

} // namespace quillon
