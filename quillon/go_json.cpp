#include "go_json.h"

#include "canonical_json.h"
#include "compact_json.h"
#include "errors.h"
#include "strict_json.h"

#include <cmath>
#include <string_view>

namespace quillon {

namespace {

// strconv.AppendFloat(f, fmt, -1, 64) with the format encoding/json picks.
std::string goNumberText(double value)
{
    const double magnitude = std::fabs(value);
    if (magnitude == 0)
        return std::signbit(value) ? "-0" : "0";
    const ShortestDecimal decimal = shortestDecimal(value);
    const std::string &digits = decimal.digits;
    const int count = int(digits.size());
    const int exponent = decimal.exponent;
    std::string text = decimal.negative ? "-" : "";
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        text += digits[0];
        if (count > 1) {
            text += '.';
            text += digits.substr(1);
        }
        // Go writes e+21 and e-07, and encoding/json trims e-07 to e-7; as
        // the exponent here is at least 21 or at most -7, both come out as
        // the plain decimal exponent.
        text += exponent < 0 ? "e-" : "e+";
        text += std::to_string(std::abs(exponent));
    } else if (exponent >= count - 1) {
        text += digits;
        text.append(std::size_t(exponent - count + 1), '0');
    } else if (exponent >= 0) {
        text += digits.substr(0, std::size_t(exponent + 1));
        text += '.';
        text += digits.substr(std::size_t(exponent + 1));
    } else {
        text += "0.";
        text.append(std::size_t(-exponent - 1), '0');
        text += digits;
    }
    return text;
}

void writeText(std::string &out, const std::string &text)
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
        // These occur only inside texts, so replacing them here is the same
        // as replacing them in the finished text.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80'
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

const CompactJsonStyle kStyle{writeText, goNumberText};

} // namespace

std::string goJson(const Json &value)
{
    std::string out;
    writeCompactJson(out, value, kStyle);
    return out;
}

} // namespace quillon
