#include "compact_json.h"

#include "errors.h"
#include "strict_json.h"

#include <charconv>
#include <cmath>

namespace quillon {

namespace {

void writeText(std::string &out, const std::string &text, bool htmlSafe)
{
    if (!isValidUtf8(text))
        throw FormatError(QStringLiteral("text is not well-formed UTF-8"));
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else if (htmlSafe && (c == '<' || c == '>' || c == '&')) {
                // These occur only inside texts, so replacing them here is the
                // same as replacing them in the finished text.
                out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
            } else if (htmlSafe && c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80'
                       && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

} // namespace

void writeCompactJson(std::string &out, const Json &value, const CompactJsonStyle &style)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!first)
                out += ',';
            first = false;
            writeText(out, member.key(), style.htmlSafeText);
            out += ':';
            writeCompactJson(out, member.value(), style);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json &item : value) {
            if (!first)
                out += ',';
            first = false;
            writeCompactJson(out, item, style);
        }
        out += ']';
        break;
    }
    case Json::value_t::string: writeText(out, value.get_ref<const Json::string_t &>(), style.htmlSafeText); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<Json::number_integer_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<Json::number_unsigned_t>()); break;
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number))
            throw FormatError(QStringLiteral("number is not finite"));
        std::string text = style.number(number);
        if (text.find_first_of(".e") == std::string::npos)
            text += ".0";
        out += text;
        break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        throw FormatError(QStringLiteral("value has no JSON text"));
    }
}

namespace {

std::string shortestNumber(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace

std::string plainJsonText(const Json &value)
{
    std::string text;
    writeCompactJson(text, value, CompactJsonStyle{false, shortestNumber});
    return text;
}

} // namespace quillon
