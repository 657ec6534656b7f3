#pragma once

#include <QString>

namespace quillon {

// Relay paths of one archived conversation whose id came from a relay reply.
// The id is one percent-encoded path segment, so an id such as "a/b" or
// "x?y=1" names that conversation and cannot move the request to another
// path or query. An empty id, "." and ".." are refused with
// "Некорректный идентификатор разговора".
QString conversationSegment(const QString &conversationId);
// "/api/conversations/<id>"
QString conversationPath(const QString &conversationId);
// "/api/conversations/<id>/messages?": the only page requests of that chat.
QString conversationPagePrefix(const QString &conversationId);
// "/api/vscode-history/<id>/load"
QString vscodeHistoryLoadPath(const QString &conversationId);

} // namespace quillon
