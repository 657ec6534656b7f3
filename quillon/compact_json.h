#pragma once

#include "json_types.h"

#include <string>

namespace quillon {

// How one compact writer lays out the two things its forms differ in.
struct CompactJsonStyle {
    // Appends the quoted, escaped text; throws FormatError when it is not
    // well-formed UTF-8.
    void (*text)(std::string &out, const std::string &text);
    // The text of a finite real number before ".0" is added to a bare integer form.
    std::string (*number)(double finiteValue);
};

// Appends the value without any whitespace, members in the object's own
// order. Integers in plain decimal; a real number whose text has neither a
// decimal point nor an exponent gets ".0". Throws FormatError for a number
// that is not finite and for binary or discarded values.
void writeCompactJson(std::string &out, const Json &value, const CompactJsonStyle &style);

} // namespace quillon
