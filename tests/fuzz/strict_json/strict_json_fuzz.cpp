// Fuzz target of the strict JSON reader. What it accepts holds no NUL byte,
// is well-formed UTF-8, and reads back equal from its own compact text; and
// the record reader's getters refuse, never crash, on whatever was accepted.

#include "quillon/errors.h"
#include "quillon/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using quillon::Json;

namespace {

constexpr std::size_t kLimit = 1 << 20;

void require(bool holds)
{
    if (!holds)
        std::abort();
}

void readMembers(const Json &record)
{
    const quillon::RecordReader reader(record);
    for (auto member = record.begin(); member != record.end(); ++member) {
        const std::string &key = member.key();
        const auto attempt = [](auto &&read) {
            try {
                read();
            } catch (const quillon::FormatError &) {
            }
        };
        attempt([&] { reader.integer(key, -1000, 1000); });
        attempt([&] { reader.real(key); });
        attempt([&] { reader.number(key); });
        attempt([&] { reader.text(key, 64); });
        attempt([&] { reader.boolean(key); });
        attempt([&] { reader.array(key, 4); });
        attempt([&] { reader.object(key); });
        attempt([&] { reader.optionalText(key, 8); });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Json value;
    try {
        value = quillon::parseStrictJson(text, kLimit);
    } catch (const quillon::FormatError &) {
        return 0;
    }
    require(text.find('\0') == std::string_view::npos);
    require(quillon::isValidUtf8(text));
    const std::string again = value.dump();
    Json back;
    try {
        back = quillon::parseStrictJson(again, again.size());
    } catch (const quillon::FormatError &) {
        std::abort();
    }
    require(back == value);
    if (value.is_object())
        readMembers(value);
    return 0;
}
