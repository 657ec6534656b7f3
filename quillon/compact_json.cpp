#include "compact_json.h"

#include "errors.h"

#include <cmath>

namespace quillon {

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
            style.text(out, member.key());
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
    case Json::value_t::string: style.text(out, value.get_ref<const Json::string_t &>()); break;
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

} // namespace quillon
