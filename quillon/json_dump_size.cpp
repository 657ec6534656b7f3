#include "json_dump_size.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon {

namespace {

// The extra bytes dump() writes for an ASCII byte: "\n" for the short
// escapes, "\u001f" for the other controls.
constexpr std::size_t escapeExtra(unsigned char byte)
{
    if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r')
        return 1;
    return byte < 0x20 ? 5 : 0;
}

// The length of the well-formed UTF-8 sequence of at least two bytes at `at`,
// or 0 (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t sequenceLength(const unsigned char *text, std::size_t at, std::size_t size)
{
    const unsigned char lead = text[at];
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (size - at < length || text[at + 1] < low || text[at + 1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (text[at + i] < 0x80 || text[at + i] > 0xbf)
            return 0;
    return length;
}

#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

// A block with no byte to escape and none past ASCII: most of a history's
// text goes by a block at a time. Compared as signed bytes, the controls and
// every byte past ASCII are both below a space.
inline __m128i markedIn(const unsigned char *bytes)
{
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    return _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                     _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
}

bool plainBlock(const unsigned char *bytes)
{
    return _mm_movemask_epi8(markedIn(bytes)) == 0;
}

// Four blocks at once, one test for them all.
bool plainQuad(const unsigned char *bytes)
{
    const __m128i marked = _mm_or_si128(_mm_or_si128(markedIn(bytes), markedIn(bytes + 16)),
                                        _mm_or_si128(markedIn(bytes + 32), markedIn(bytes + 48)));
    return _mm_movemask_epi8(marked) == 0;
}
#else
constexpr std::size_t kBlock = 8;

bool plainBlock(const unsigned char *bytes)
{
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    const bool control = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
    return (word & kHighs) == 0 && !control && !hasZero(word ^ (kOnes * '"')) && !hasZero(word ^ (kOnes * '\\'));
}
#endif

// One scan that counts and checks the text as UTF-8 together.
std::size_t textSize(const std::string &text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    std::size_t total = 2 + size;
    std::size_t at = 0;
    while (at < size) {
#if defined(__SSE2__)
        if (size - at >= 4 * kBlock && plainQuad(bytes + at)) {
            at += 4 * kBlock;
            continue;
        }
#endif
        if (size - at >= kBlock && plainBlock(bytes + at)) {
            at += kBlock;
            continue;
        }
        const unsigned char byte = bytes[at];
        if (byte < 0x80) {
            total += escapeExtra(byte);
            ++at;
            continue;
        }
        const std::size_t length = sequenceLength(bytes, at, size);
        // Malformed text: the library's own writer refuses it as it would.
        if (length == 0)
            return Json(text).dump().size();
        at += length;
    }
    return total;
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
