#pragma once

#include "json_types.h"

#include <string>

namespace quillon {

// How one compact writer lays out the two things its forms differ in.
struct CompactJsonStyle {
    // Texts always escape the quotation mark, the backslash, \b \t \n \f \r
    // and other controls as \u00xx (lowercase hex); with this set also "<",
    // ">", "&", U+2028 and U+2029 as \u003c \u003e \u0026 \u2028 \u2029.
    bool htmlSafeText = false;
    // The text of a finite real number before ".0" is added to a bare integer form.
    std::string (*number)(double finiteValue) = nullptr;
};

// Appends the value without any whitespace, members in the object's own
// order. Texts must be well-formed UTF-8 (else FormatError) and are written
// as UTF-8 apart from their escapes. Integers in plain decimal; a real number whose text has neither a
// decimal point nor an exponent gets ".0". Throws FormatError for a number
// that is not finite and for binary or discarded values.
void writeCompactJson(std::string &out, const Json &value, const CompactJsonStyle &style);

// Compact, members in their own order, texts escaping only what JSON needs
// (never "<", ">" or "&"): what record sizes and payload digests are taken over.
// FormatError for a text that is not well-formed UTF-8.
std::string plainJsonText(const Json &value);

} // namespace quillon
