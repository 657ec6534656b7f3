#include "conversation_paths.h"

#include "errors.h"

#include <QUrl>

namespace quillon {

QString conversationSegment(const QString &conversationId)
{
    // URLs decode an encoded dot again, so "." and ".." would still be dot
    // segments that move the request up the path: they are no conversation.
    if (conversationId.isEmpty() || conversationId == QLatin1String(".") || conversationId == QLatin1String(".."))
        throw UserError(QStringLiteral("Некорректный идентификатор разговора"));
    return QString::fromLatin1(QUrl::toPercentEncoding(conversationId));
}

QString conversationPath(const QString &conversationId)
{
    return QStringLiteral("/api/conversations/") + conversationSegment(conversationId);
}

QString conversationPagePrefix(const QString &conversationId)
{
    return conversationPath(conversationId) + QStringLiteral("/messages?");
}

QString vscodeHistoryLoadPath(const QString &conversationId)
{
    return QStringLiteral("/api/vscode-history/") + conversationSegment(conversationId) + QStringLiteral("/load");
}

} // namespace quillon
