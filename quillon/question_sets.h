#pragma once

#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

// Questions that travel between a host and its consoles: both sides must agree
// byte for byte on what was asked and what was answered, so every rule here is
// a pure function over JSON values.
namespace quillon {

constexpr int kMaxQuestions = 8;
constexpr int kMaxQuestionOptions = 16;
constexpr qsizetype kMaxQuestionIdChars = 160;
constexpr qsizetype kMaxQuestionChars = 8000;
constexpr qsizetype kMaxOptionLabelChars = 2000;
constexpr std::size_t kMaxQuestionSetBytes = 32768;
constexpr qsizetype kMaxAnswerBytes = 8000;
constexpr std::size_t kMaxAnswersBytes = 16000;

// Key-sorted compact JSON, the text every question digest is taken over.
// A value without a form in that encoding fails "Некорректный вопрос".
std::string questionCanonical(const Json &value);
// Lowercase hex SHA-256 of questionCanonical(value).
QString questionDigest(const Json &value);

// The validated set: a new list of copies of the question objects.
Json questionSet(const Json &value);

// `questions` a validated set; `answers` an object from question id to the
// owner's text. Returns the canonical answers text ("answers_json").
std::string questionAnswers(const Json &questions, const Json &answers);

// The questions attached to an assistant message; the empty list for any
// invalid input, never a failure.
Json asyncQuestionMetadata(const Json &value);
// The same questions as a question set with ids "question-0", "question-1" ...
Json normalizedAsyncQuestions(const Json &value);

// `payload` holds "answers": {id: {"answers": [text]}}.
QString clarificationText(const Json &questions, const Json &payload);

// The value when it is "commentary", "partial_answer" or "final_answer".
std::optional<std::string> visibleAssistantPhase(const Json &value);

// `previous` may be null (no stored message); `streaming` absent means none.
Json publicMessageMetadata(const Json &message, const Json &previous, std::optional<bool> streaming);

// Hands one answer set over to be sent; the answer form calls it once.
using QuestionSubmit = std::function<QCoro::Task<>(Json answers)>;

} // namespace quillon
