#include "dictation_draft.h"

namespace quillon {

QString DictationDraft::combined(const QString &base, const QString &text)
{
    qsizetype end = base.size();
    while (end > 0 && base.at(end - 1).isSpace())
        --end;
    const QString head = base.left(end);
    return head.isEmpty() ? text.trimmed() : head + QLatin1Char(' ') + text.trimmed();
}

std::optional<QString> DictationDraft::preview(const QString &current, const QString &partial)
{
    if (current != _rendered)
        _edited = true;
    if (_edited)
        return std::nullopt;
    _previewed = true;
    _rendered = combined(_initial, partial);
    return _rendered;
}

std::optional<QString> DictationDraft::finish(const QString &current, const QString &final)
{
    if (!_previewed)
        return combined(current, final);
    if (current != _rendered)
        _edited = true;
    if (_edited)
        return std::nullopt;
    return combined(_initial, final);
}

QString DictationDraft::cancel(const QString &current) const
{
    return _previewed && !_edited && current == _rendered ? _initial : current;
}

} // namespace quillon
