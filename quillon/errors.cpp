/*
 * Builds the exceptions that carry a sentence for the user, and picks that sentence back out of a
 * stored exception.
 */
#include "errors.h"

namespace quillon {

UserError::UserError(const QString &text) : std::runtime_error(text.toStdString()), _text(text) {}

FormatError::FormatError(const QString &detail)
    : UserError(QStringLiteral("Некорректный формат данных")), _detail(detail) {}

FormatError::FormatError(const QString &detail, const QString &userText) : UserError(userText), _detail(detail) {}

QString formatTextOr(const std::exception_ptr &failure, const QString &fallback)
{
    try {
        // `failure` must hold an exception: rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(failure);
    } catch (const FormatError &e) {
        return e.text();
    } catch (...) {
        return fallback;
    }
}

} // namespace quillon
