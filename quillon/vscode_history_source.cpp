/*
 * Serves one chat's history from a fixed list of messages in memory. local() numbers the messages
 * once and shares that list between two callbacks: one gives the conversation state, the other
 * cuts out a page at a cursor. Sequences run from 1 without gaps, so a message's index is its
 * sequence minus one, and the paging arithmetic relies on that.
 */
#include "vscode_history_source.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

namespace quillon {

namespace {

// Wraps a value that is already known as a task, since the source's callbacks must return one. The
// parameter is by value so that the coroutine owns it.
QCoro::Task<Json> ready(Json value) { co_return value; }

} // namespace

Json sequencedHistory(const Json &messages)
{
    Json list = Json::array();
    if (!messages.is_array())
        return list;
    qint64 sequence = 0;
    for (const Json &message : messages) {
        Json copy = message;
        copy["sequence"] = ++sequence;
        list.push_back(std::move(copy));
    }
    return list;
}

Json localHistorySummary(const QString &conversationId, const Json &sequenced)
{
    // One message whose "pending" is exactly true is enough. The "messages" list stays empty
    // because the messages themselves come through localHistoryPage().
    bool pending = false;
    for (const Json &message : sequenced)
        pending = pending || (message.is_object() && message.value("pending", Json()) == Json(true));
    return Json{{"conversation_id", conversationId.toStdString()},
                {"history_paging", "before-v1"},
                {"history_state", "ready"},
                {"archive_total", sequenced.size()},
                {"history_mutable", true},
                {"history_pending_revision", "local"},
                {"history_has_pending", pending},
                {"cached_history", true},
                {"messages", Json::array()}};
}

Json localHistoryPage(const QString &conversationId, const Json &sequenced, const QString &path)
{
    const qsizetype mark = path.indexOf(QLatin1Char('?'));
    const QUrlQuery query(mark < 0 ? QString() : path.mid(mark + 1));
    const bool backward = query.hasQueryItem(QStringLiteral("before"));
    // A missing or unreadable number becomes 0: the newest page with "before", the oldest with
    // "after". If both keys are present, "before" wins.
    const qint64 cursor = query.queryItemValue(backward ? QStringLiteral("before") : QStringLiteral("after")).toLongLong();
    const qint64 n = qint64(sequenced.size());

    std::vector<const Json *> taken;
    qint64 bytes = 0;
    auto take = [&](const Json &message) {
        if (taken.size() >= std::size_t(kLocalPageMessages))
            return false;
        // Invalid UTF-8 is replaced while measuring, as a strict dump would throw.
        bytes += qint64(message.dump(-1, ' ', false, Json::error_handler_t::replace).size());
        // The first message is taken whatever its size; otherwise a single oversized one would
        // give an empty page and the reader could not get past it.
        if (!taken.empty() && bytes > kLocalPageBytes)
            return false;
        taken.push_back(&message);
        return true;
    };
    if (backward) {
        // Walks from the message just before the cursor towards the oldest. With 100 messages,
        // before=81 starts at index 79 and stops after index 40, which is sequences 80 down to 41.
        for (qint64 i = (cursor > 0 ? std::min(cursor - 1, n) : cursor == 0 ? n : 0) - 1; i >= 0 && take(sequenced[std::size_t(i)]); --i) {
        }
        // Collected newest first, but a page lists its messages oldest first.
        std::reverse(taken.begin(), taken.end());
    } else {
        for (qint64 i = std::max<qint64>(cursor, 0); i < n && take(sequenced[std::size_t(i)]); ++i) {
        }
    }
    Json items = Json::array();
    for (const Json *message : taken)
        items.push_back(*message);
    // The next cursor is the page's outer edge: before=81 above gives 41 and more to come, while
    // after=40 gives sequences 41 to 80 and the cursor 80. An empty backward page gives 1, which
    // ends the paging.
    qint64 next = backward ? 1 : cursor;
    if (!taken.empty())
        next = (backward ? taken.front() : taken.back())->value("sequence", qint64(0));

    Json reply = Json::object();
    reply["conversation_id"] = conversationId.toStdString();
    reply["total"] = n;
    reply["items"] = std::move(items);
    reply["has_more"] = backward ? next > 1 : next < n;
    if (backward) {
        reply["direction"] = "backward";
        reply["next_before"] = next;
    } else {
        reply["next_after"] = next;
    }
    return reply;
}

VscodeHistorySource VscodeHistorySource::local(QString conversationId, Json messages, std::function<bool()> valid,
                                               QObject *link)
{
    // Both callbacks hold this one immutable list, so it lives as long as either of them and the
    // summary always agrees with the pages.
    auto sequenced = std::make_shared<const Json>(sequencedHistory(messages));
    VscodeHistorySource source;
    source.id = QStringLiteral("local:") + conversationId;
    source.valid = std::move(valid);
    source.summary = [conversationId, sequenced] { return ready(localHistorySummary(conversationId, *sequenced)); };
    source.fetch = [conversationId, sequenced](QString path) {
        return ready(localHistoryPage(conversationId, *sequenced, path));
    };
    source.link = link;
    return source;
}

} // namespace quillon
