#include "errors.h"

namespace quillon {

UserError::UserError(const QString &text) : std::runtime_error(text.toStdString()), _text(text) {}

FormatError::FormatError(const QString &detail)
    : UserError(QStringLiteral("Некорректный формат данных")), _detail(detail) {}

FormatError::FormatError(const QString &detail, const QString &userText) : UserError(userText), _detail(detail) {}

} // namespace quillon
