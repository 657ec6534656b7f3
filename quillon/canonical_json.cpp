/*
 * Rebuilds a JSON value with its object members in a fixed order and writes it as compact text, so
 * the order in which members arrived no longer affects the bytes. canonicalJsonText runs the
 * recursive reordering first, then gives the result to the compact writer with a style that
 * carries ecmaNumberText. That function only arranges digits; shortestDecimal finds them.
 */
#include "canonical_json.h"

#include "compact_json.h"
#include "errors.h"
#include "strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon {

namespace {

// Expects well-formed UTF-8.
std::u16string utf16Of(std::string_view bytes)
{
    std::u16string units;
    units.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte alone decides how many bytes are read, with no check against the end, so
        // requireUtf8 must have passed the text first.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        // U+1F600 leaves 0xF600 after the subtraction, which gives the pair 0xD83D 0xDE00; its
        // first unit is below 0xE000.
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(char16_t(0xD800 + (point >> 10)));
            units.push_back(char16_t(0xDC00 + (point & 0x3FF)));
        } else {
            units.push_back(char16_t(point));
        }
        i += length;
    }
    return units;
}

void requireUtf8(const std::string &text)
{
    if (!isValidUtf8(text))
        throw FormatError(QStringLiteral("text is not well-formed UTF-8"));
}

// The ECMAScript Number::toString layout of the shortest digits.
std::string ecmaNumberText(double value)
{
    if (value == 0)
        return "0"; // also for -0
    const ShortestDecimal decimal = shortestDecimal(value);
    const std::string &digits = decimal.digits;
    const int k = int(digits.size());
    // n counts the digits before the decimal point; zero or less means zeros follow the point
    // first.
    const int n = decimal.exponent + 1;
    std::string text = decimal.negative ? "-" : "";
    // 1500 has digits "15" and n = 4, so two zeros are appended.
    if (k <= n && n <= 21) {
        text += digits;
        text.append(std::size_t(n - k), '0');
    } else if (0 < n && n <= 21) {
        // 12.5 has digits "125" and n = 2, so the point goes after "12".
        text += digits.substr(0, std::size_t(n));
        text += '.';
        text += digits.substr(std::size_t(n));
    } else if (-6 < n && n <= 0) {
        // 0.000001 has n = -5: five zeros, then the digit.
        text += "0.";
        text.append(std::size_t(-n), '0');
        text += digits;
    } else {
        // 1e21 has n = 22 and 1e-7 has n = -6, the first values past either limit.
        text += digits[0];
        if (k > 1) {
            text += '.';
            text += digits.substr(1);
        }
        const int e = n - 1;
        text += e < 0 ? "e-" : "e+";
        text += std::to_string(std::abs(e));
    }
    return text;
}

const CompactJsonStyle kStyle{false, ecmaNumberText};

} // namespace

ShortestDecimal shortestDecimal(double finiteValue)
{
    // Without a precision, the scientific form carries exactly the shortest
    // round-trip digits: "[-]d[.ddd]e[+-]xx".
    char buffer[64];
    // The longest finite result takes 24 characters, so the buffer suffices. The parsing below
    // relies on an 'e', which infinities and NaN would not give.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, finiteValue, std::chars_format::scientific);
    const std::string_view text(buffer, std::size_t(result.ptr - buffer));
    ShortestDecimal decimal;
    std::size_t i = 0;
    if (text[i] == '-') {
        decimal.negative = true;
        ++i;
    }
    const std::size_t e = text.find('e');
    for (; i < e; ++i) {
        if (text[i] != '.')
            decimal.digits += text[i];
    }
    std::string_view exponent = text.substr(e + 1);
    // from_chars accepts a minus but not a plus, and would leave the exponent at 0.
    if (exponent.front() == '+')
        exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
    return decimal;
}

Json canonicalJson(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        std::vector<std::pair<std::u16string, Json::const_iterator>> members;
        members.reserve(value.size());
        // Only keys and iterators are sorted, so no member value is copied until its final place
        // is known.
        for (auto member = value.begin(); member != value.end(); ++member) {
            requireUtf8(member.key());
            members.emplace_back(utf16Of(member.key()), member);
        }
        std::sort(members.begin(), members.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        Json sorted = Json::object();
        // Keys of one object are distinct: append without the map's linear search.
        auto &target = static_cast<Json::object_t::Container &>(sorted.get_ref<Json::object_t &>());
        target.reserve(members.size());
        for (const auto &[units, member] : members)
            target.emplace_back(member.key(), canonicalJson(member.value()));
        return sorted;
    }
    case Json::value_t::array: {
        Json list = Json::array();
        for (const Json &item : value)
            list.push_back(canonicalJson(item));
        return list;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        throw FormatError(QStringLiteral("value has no JSON text"));
    default:
        // Scalars are copied as they are; string values are not checked here, only keys.
        return value;
    }
}

std::string canonicalJsonText(const Json &value)
{
    std::string out;
    writeCompactJson(out, canonicalJson(value), kStyle);
    return out;
}

} // namespace quillon
