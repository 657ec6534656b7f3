#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace quillon {

// Every failure the owner may see carries its Russian sentence.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString &text);
    const QString &text() const noexcept { return _text; }

private:
    QString _text;
};

// An operation that did not finish within its time limit. Callers tell it
// from other failures: the outcome of what was waited for is not known.
class TimeoutFailure : public UserError {
public:
    using UserError::UserError;
};

// A stored or received record that deviates from its exact form. The detail
// names the deviation for diagnostics; callers map it to their own sentence.
class FormatError : public UserError {
public:
    explicit FormatError(const QString &detail);
    // A format refusal the owner sees with its own sentence.
    FormatError(const QString &detail, const QString &userText);
    const QString &detail() const noexcept { return _detail; }

private:
    QString _detail;
};

// A format failure's own sentence; the fallback for any other failure.
QString formatTextOr(const std::exception_ptr &failure, const QString &fallback);

} // namespace quillon
