#pragma once

#include "json_types.h"

#include <string>

namespace quillon {

// The text every signature of the system is taken over, as Go's JSON encoder
// writes it: compact, members in the map's own (insertion) order, never
// sorted. Texts escape the quotation mark and backslash, \b \t \n \f \r,
// other controls as \u00xx (lowercase hex), and "<", ">", "&", U+2028, U+2029
// as \u003c \u003e \u0026 \u2028 \u2029; the solidus and other non-ASCII
// characters are written as UTF-8. Integers in plain decimal. A real number
// takes Go's shortest form (exponent form below 1e-6 and from 1e21: 1e-7,
// 1e+21; -0 stays -0) and ".0" when that form has neither a decimal point nor
// an exponent, so 1.0 stays 1.0.
// A lone surrogate cannot occur: texts are well-formed UTF-8 or refused.
// Throws FormatError for malformed UTF-8 and for a number that is not finite.
std::string goJson(const Json &value);

} // namespace quillon
