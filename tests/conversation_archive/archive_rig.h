#pragma once

#include "../network/link_rig.h"

#include "conversation_archive_sync.h"

#include <QStringList>

namespace archive {

using quillon::Json;

// A thread history with one finished turn of `count` assistant messages,
// "Сообщение 0" ... in order, and one unfinished turn the archive skips.
inline Json history(int count, const std::string &longText = {}, int longAt = -1)
{
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
        Json item = Json::object();
        item["id"] = "item-" + std::to_string(i);
        item["type"] = "agentMessage";
        item["text"] = i == longAt ? longText : "Сообщение " + std::to_string(i);
        items.push_back(item);
    }
    Json done = Json::object();
    done["id"] = "turn-1";
    done["status"] = "completed";
    done["items"] = items;
    Json running = Json::object();
    running["id"] = "turn-2";
    running["status"] = "inProgress";
    running["items"] = Json::array({Json{{"id", "late"}, {"type", "agentMessage"}, {"text", "ещё пишется"}}});
    Json thread = Json::object();
    thread["id"] = "thread-1";
    thread["turns"] = Json::array({done, running});
    return thread;
}

inline Json archiveRoute(int status = 200, const Json &body = Json{{"id", "archive-1"}})
{
    return zelvora::test::route(QStringLiteral("POST"), QString(quillon::ConversationArchiveSync::kArchivePath), status,
                                body);
}

// Routes whose archive post is answered only after this delay.
inline Json slowArchiveRoutes(int delayMs)
{
    Json slow = archiveRoute();
    slow["delay_ms"] = delayMs;
    return Json::array({slow});
}

// The archive posts the stand-in received, as JSON bodies.
inline std::vector<Json> archivePosts(zelvora::test::RelayStandIn &relay)
{
    std::vector<Json> posts;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/conversations/archive")
            posts.push_back(Json::parse(entry.value("body", "")));
    }
    return posts;
}

// A sync over the link's relay call and a history held by the test.
struct SyncRig {
    zelvora::test::LinkRig &rig;
    std::unique_ptr<quillon::NetworkLink> link;
    Json thread;
    bool current = true;
    int notices = 0;
    int reads = 0;
    std::unique_ptr<quillon::ConversationArchiveSync> sync;

    SyncRig(zelvora::test::LinkRig &r, const QUrl &base, Json history) : rig(r), link(r.link(base)), thread(std::move(history))
    {
        quillon::NetworkLink *raw = link.get();
        sync = std::make_unique<quillon::ConversationArchiveSync>(
            [raw](QString path, Json body) { return raw->call(std::move(path), std::move(body)); },
            [this](QString, QString, QString) { return read(); }, [this] { ++notices; },
            [this](const QString &, const QString &, const QString &) { return current; }, rig.clock);
    }

    QCoro::Task<Json> read()
    {
        ++reads;
        // A copy: GCC 12 moves a member named in co_return.
        Json copy = thread;
        co_return copy;
    }

    QCoro::Task<> tick(const QString &revision = QStringLiteral("turn-1|2"), const QString &title = QString())
    {
        return sync->tick(QStringLiteral("http://relay|net-1"), QStringLiteral("proj-1"), QStringLiteral("thread-1"),
                          title, QStringLiteral("gpt-x"), QStringLiteral("high"), revision);
    }
};

} // namespace archive
