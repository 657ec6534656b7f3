#pragma once

#include "json_types.h"

#include <string>

namespace quillon {

// The value with the members of every object, at any depth, in ascending
// order of their keys compared as UTF-16 code units (so U+1F600 sorts before
// U+E000, unlike in byte order). Lists keep their order.
// Throws FormatError for a key that is not well-formed UTF-8 and for binary
// or discarded values.
Json canonicalJson(const Json &value);

// Compact text of canonicalJson(value), as digests are taken over: only the
// quotation mark, the backslash and controls below U+0020 are escaped (\b \t
// \n \f \r, others as \u00xx in lowercase hex); everything else is written as
// UTF-8. Integers in plain decimal; other numbers in the ECMAScript
// number-to-text form (1e+21, 1e-7, 0.000001; -0 gives 0), with ".0" added
// when that form has neither a decimal point nor an exponent.
// A lone surrogate cannot occur: texts are well-formed UTF-8 or refused.
// Throws FormatError for malformed UTF-8 and for a number that is not finite.
std::string canonicalJsonText(const Json &value);

// The shortest decimal digits that read back to a finite double (the closest
// such digits when several are equally short): value = ±d.ddd x 10^exponent.
// The writers lay these digits out each by their own rule.
struct ShortestDecimal {
    bool negative = false;
    std::string digits; // no leading zero except for the value 0 ("0")
    int exponent = 0;   // of the first digit
};
ShortestDecimal shortestDecimal(double finiteValue);

} // namespace quillon
