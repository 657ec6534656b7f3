#pragma once

#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace quillon {

// Where a full-history page reads one editor chat from: the relay mirror of
// a host, or this computer's own engine.
struct VscodeHistorySource {
    QString id;                                   // the scroll-back scope
    std::function<bool()> valid;                  // still the link's account state
    std::function<QCoro::Task<Json>()> summary;   // a conversation state
    std::function<QCoro::Task<Json>(QString path)> fetch; // one archive page
    std::function<QCoro::Task<>(bool force)> prepare;     // empty: nothing to load
    QPointer<QObject> link;                       // notifies with changed()

    // A fixed list of visible messages ({"item_id", "role", "text"},
    // "pending" for an unfinished turn) answered as archive pages.
    static VscodeHistorySource local(QString conversationId, Json messages, std::function<bool()> valid, QObject *link);
};

constexpr int kLocalPageMessages = 40;
constexpr qint64 kLocalPageBytes = 6'291'456;

// The messages with "sequence" 1, 2, ... in list order.
Json sequencedHistory(const Json &messages);
// The conversation state of a local source.
Json localHistorySummary(const QString &conversationId, const Json &sequenced);
// The archive page a local source gives for a request path; only its query is read.
Json localHistoryPage(const QString &conversationId, const Json &sequenced, const QString &path);

} // namespace quillon
