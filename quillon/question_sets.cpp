#include "question_sets.h"

#include "canonical_json.h"
#include "crypto.h"
#include "errors.h"

#include <QStringList>

#include <set>

namespace quillon {

namespace {

[[noreturn]] void refuse(const char16_t *text)
{
    const QString sentence = QString::fromUtf16(text);
    throw FormatError(sentence, sentence);
}

qsizetype utf16Length(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).size();
}

bool isTextOfAtMost(const Json &value, qsizetype maxChars)
{
    return value.is_string() && utf16Length(value.get_ref<const std::string &>()) <= maxChars;
}

bool isBlank(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().isEmpty();
}

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool absentOrNull(const Json *value) { return value == nullptr || value->is_null(); }

} // namespace

std::string questionCanonical(const Json &value)
{
    try {
        return canonicalJsonText(value);
    } catch (const FormatError &) {
        refuse(u"Некорректный вопрос");
    }
}

QString questionDigest(const Json &value)
{
    return resourceHash(QByteArray::fromStdString(questionCanonical(value)));
}

Json questionSet(const Json &value)
{
    if (!value.is_array() || value.empty() || value.size() > std::size_t(kMaxQuestions))
        refuse(u"Вопрос недоступен");
    Json copies = Json::array();
    std::set<std::string> seen;
    for (const Json &item : value) {
        if (!item.is_object())
            refuse(u"Некорректный вопрос");
        const Json *id = member(item, "id");
        if (id == nullptr || !id->is_string())
            refuse(u"Некорректный вопрос");
        const std::string &idText = id->get_ref<const std::string &>();
        const qsizetype idLength = utf16Length(idText);
        if (idLength < 1 || idLength > kMaxQuestionIdChars || !seen.insert(idText).second)
            refuse(u"Некорректный вопрос");
        const Json *question = member(item, "question");
        if (question == nullptr || !isTextOfAtMost(*question, kMaxQuestionChars))
            refuse(u"Некорректный вопрос");
        const Json *options = member(item, "options");
        if (!absentOrNull(options) && !options->is_array())
            refuse(u"Некорректный вопрос");
        if (!absentOrNull(options)) {
            if (options->size() > std::size_t(kMaxQuestionOptions))
                refuse(u"Некорректные варианты ответа");
            for (const Json &option : *options) {
                const Json *label = member(option, "label");
                if (label == nullptr || !isTextOfAtMost(*label, kMaxOptionLabelChars))
                    refuse(u"Некорректные варианты ответа");
            }
        }
        copies.push_back(item);
    }
    if (questionCanonical(copies).size() > kMaxQuestionSetBytes)
        refuse(u"Слишком большой вопрос");
    return copies;
}

std::string questionAnswers(const Json &questions, const Json &answers)
{
    if (!questions.is_array() || !answers.is_object() || answers.size() != questions.size())
        refuse(u"Ответьте на все вопросы");
    for (const Json &question : questions) {
        const Json *id = member(question, "id");
        if (id == nullptr || !id->is_string() || !answers.contains(id->get_ref<const std::string &>()))
            refuse(u"Ответьте на все вопросы");
    }
    Json result = Json::object();
    for (const Json &question : questions) {
        const std::string &id = question.at("id").get_ref<const std::string &>();
        const Json &answer = answers.at(id);
        if (!answer.is_string())
            refuse(u"Введите ответ на каждый вопрос");
        const std::string &raw = answer.get_ref<const std::string &>();
        const QByteArray trimmed =
            QString::fromUtf8(raw.data(), qsizetype(raw.size())).trimmed().toUtf8();
        if (trimmed.isEmpty() || trimmed.size() > kMaxAnswerBytes)
            refuse(u"Введите ответ на каждый вопрос");
        result[id] = Json{{"answers", Json::array({trimmed.toStdString()})}};
    }
    std::string text = questionCanonical(result);
    if (text.size() > kMaxAnswersBytes)
        refuse(u"Ответ слишком длинный");
    return text;
}

Json asyncQuestionMetadata(const Json &value)
{
    const Json none = Json::array();
    if (!value.is_array() || value.empty() || value.size() > std::size_t(kMaxQuestions))
        return none;
    Json result = Json::array();
    for (const Json &item : value) {
        const Json *title = member(item, "title");
        if (title == nullptr || !isTextOfAtMost(*title, kMaxQuestionChars)
            || isBlank(title->get_ref<const std::string &>()))
            return none;
        Json entry = Json::object();
        entry["title"] = *title;
        const Json *options = member(item, "options");
        if (!absentOrNull(options)) {
            if (!options->is_array() || options->size() > std::size_t(kMaxQuestionOptions))
                return none;
            for (const Json &option : *options) {
                if (!isTextOfAtMost(option, kMaxOptionLabelChars))
                    return none;
            }
            entry["options"] = *options;
        }
        result.push_back(std::move(entry));
    }
    try {
        if (canonicalJsonText(result).size() > kMaxQuestionSetBytes)
            return none;
    } catch (const FormatError &) {
        return none;
    }
    return result;
}

Json normalizedAsyncQuestions(const Json &value)
{
    const Json metadata = asyncQuestionMetadata(value);
    if (metadata.empty())
        refuse(u"Вопрос недоступен");
    Json questions = Json::array();
    int index = 0;
    for (const Json &item : metadata) {
        Json options = Json::array();
        if (const Json *labels = member(item, "options")) {
            for (const Json &label : *labels)
                options.push_back(Json{{"label", label}});
        }
        questions.push_back(Json{{"id", "question-" + std::to_string(index++)},
                                 {"question", item.at("title")},
                                 {"options", std::move(options)}});
    }
    return questions;
}

QString clarificationText(const Json &questions, const Json &payload)
{
    const Json *answers = member(payload, "answers");
    QStringList blocks;
    for (const Json &question : questions) {
        const Json *id = member(question, "id");
        const Json *text = member(question, "question");
        const Json *entry = (id != nullptr && id->is_string() && answers != nullptr)
                                ? member(*answers, id->get_ref<const std::string &>().c_str())
                                : nullptr;
        const Json *list = entry != nullptr ? member(*entry, "answers") : nullptr;
        if (text == nullptr || !text->is_string() || list == nullptr || !list->is_array()
            || list->size() != 1 || !list->front().is_string())
            refuse(u"Ответьте на все вопросы");
        blocks << QString::fromStdString(text->get<std::string>()) + QStringLiteral("\nОтвет: ")
                      + QString::fromStdString(list->front().get<std::string>());
    }
    return blocks.join(QStringLiteral("\n\n"));
}

std::optional<std::string> visibleAssistantPhase(const Json &value)
{
    if (value.is_string()) {
        const std::string &phase = value.get_ref<const std::string &>();
        if (phase == "commentary" || phase == "partial_answer" || phase == "final_answer")
            return phase;
    }
    return std::nullopt;
}

Json publicMessageMetadata(const Json &message, const Json &previous, std::optional<bool> streaming)
{
    std::optional<std::string> phase;
    if (const Json *own = member(message, "phase"))
        phase = visibleAssistantPhase(*own);
    if (!phase) {
        if (const Json *earlier = member(previous, "phase"))
            phase = visibleAssistantPhase(*earlier);
    }
    Json result = Json::object();
    if (const Json *questions = member(message, "questions"))
        result["questions"] = asyncQuestionMetadata(*questions);
    else if (const Json *earlier = member(previous, "questions"))
        result["questions"] = asyncQuestionMetadata(*earlier);
    if (phase)
        result["phase"] = *phase;
    if (streaming) {
        if (*streaming || phase || member(previous, "streaming") != nullptr)
            result["streaming"] = *streaming;
    }
    return result;
}

} // namespace quillon
