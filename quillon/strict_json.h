#pragma once

#include "json_types.h"

#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace quillon {

// Deeper nesting is refused: every JSON walk (copy, writers, readers) recurses,
// and a few hundred kilobytes of "[[[[" must not overflow the stack.
constexpr std::size_t kMaxJsonDepth = 512;

// Well-formed UTF-8 only: no overlong forms, no encoded surrogates, nothing
// above U+10FFFF, no truncated sequences.
bool isValidUtf8(std::string_view bytes);

// Exactly one JSON value of at most maxBytes bytes, with optional blanks
// around it; the text is read by its length, never up to a NUL. Refused with
// FormatError: a bigger text, malformed UTF-8, a byte order mark, comments,
// any byte after the value but blanks (a NUL byte included), a key repeated
// within one object (at any depth), nesting beyond kMaxJsonDepth, an integer
// that does not fit 64 bits and a number that overflows a double (both would
// otherwise come back silently changed).
Json parseStrictJson(std::string_view text, std::size_t maxBytes);
// The same for a text followed by at least kJsonReadPadding readable bytes
// (their content does not matter, they are not part of the text): a big
// text is then read where it lies, without a copy.
constexpr std::size_t kJsonReadPadding = 64;
Json parseStrictPaddedJson(std::string_view text, std::size_t maxBytes);
// The same read built value by value from the library's event parser alone:
// what the fast way through simdjson is held to, value and refusal alike.
Json parseStrictJsonByEvents(std::string_view text, std::size_t maxBytes);

// A pattern that must match the whole text; the anchors are added here so a
// caller cannot forget them. Without Unicode properties, \d and \w are ASCII.
// Compiling costs: keep patterns in static constants.
class TextPattern {
public:
    explicit TextPattern(const QString &pattern); // throws std::invalid_argument on a bad pattern
    bool matches(const QString &text) const;
    QString pattern() const { return _pattern; }

private:
    QString _pattern;
    QRegularExpression _re;
};

// Reads one JSON object member by member; every deviation throws FormatError
// whose detail names the key. Lengths of texts are counted in UTF-16 code
// units (QString::size()), which is what the system calls characters.
// "optional" getters return nothing for an absent member and for null.
// The reader refers to the record: keep the Json alive while reading.
class RecordReader {
public:
    explicit RecordReader(const Json &record); // throws unless an object
    RecordReader(Json &&) = delete;

    const Json &record() const { return _record; }

    // Exactly these keys, no others.
    void requireExactKeys(std::initializer_list<std::string_view> keys) const;
    // All of `required`, any of `optional`, no others.
    void requireExactKeys(std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional) const;

    bool has(std::string_view key) const;
    bool isNull(std::string_view key) const; // present and null
    const Json &value(std::string_view key) const; // present, of any type

    // A JSON integer in [min, max]; 5.0 and booleans are refused.
    qint64 integer(std::string_view key, qint64 min, qint64 max) const;
    // A number written with a fraction or exponent; an integer is refused.
    double real(std::string_view key) const;
    // Either kind of number.
    double number(std::string_view key) const;
    // Text of at most maxChars UTF-16 code units, optionally matching pattern.
    QString text(std::string_view key, qsizetype maxChars) const;
    QString text(std::string_view key, qsizetype maxChars, const TextPattern &pattern) const;
    bool boolean(std::string_view key) const;
    const Json &object(std::string_view key) const;
    const Json &array(std::string_view key, std::size_t maxItems) const;

    std::optional<qint64> optionalInteger(std::string_view key, qint64 min, qint64 max) const;
    std::optional<double> optionalReal(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    std::optional<QString> optionalText(std::string_view key, qsizetype maxChars) const;
    std::optional<QString> optionalText(std::string_view key, qsizetype maxChars,
                                        const TextPattern &pattern) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    const Json *optionalObject(std::string_view key) const;
    const Json *optionalArray(std::string_view key, std::size_t maxItems) const;

private:
    const Json *find(std::string_view key) const;
    const Json *present(std::string_view key) const; // absent or null -> nullptr
    [[noreturn]] void fail(std::string_view key, const QString &problem) const;
    QString readText(std::string_view key, const Json &value, qsizetype maxChars,
                     const TextPattern *pattern) const;

    const Json &_record;
};

} // namespace quillon
