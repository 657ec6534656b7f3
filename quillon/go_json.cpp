#include "go_json.h"

#include "canonical_json.h"
#include "compact_json.h"

#include <cmath>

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

const CompactJsonStyle kStyle{true, goNumberText};

} // namespace

std::string goJson(const Json &value)
{
    std::string out;
    writeCompactJson(out, value, kStyle);
    return out;
}

} // namespace quillon
