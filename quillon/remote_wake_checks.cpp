/*
 * Reads typed values out of JSON, giving none or an empty text on a wrong type: optionalText
 * builds on isText and textOf on optionalText, so they share one test, while refuse turns a text
 * into an exception.
 */
#include "remote_wake_checks.h"

#include "errors.h"

namespace quillon::wake_checks {

const QString kChanged = QStringLiteral("Аккаунт или устройство изменились");

void refuse(const QString &text)
{
    throw FormatError(text, text);
}

QString textOf(const Json &object, const char *key)
{
    return optionalText(object, key).value_or(QString());
}

std::optional<QString> optionalText(const Json &object, const char *key)
{
    if (!isText(object, key))
        return std::nullopt;
    return QString::fromStdString(object[key].get<std::string>());
}

bool isText(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) && object[key].is_string();
}

std::optional<qint64> integerOf(const Json &object, const char *key)
{
    // A number such as 5.0 is no integer here and gives none.
    if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer())
        return std::nullopt;
    return object[key].get<qint64>();
}

} // namespace quillon::wake_checks
