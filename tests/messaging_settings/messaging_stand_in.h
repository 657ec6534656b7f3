/*
 * Keeps a messaging peer running as a child process for the object's lifetime and controls it with
 * JSON, one line out and one line back per command. Setters and getters all go through command(),
 * and requests(), actions() and lastBody() are worked out from a fresh log(). The calls block
 * without running the event loop, so widgets on the same thread make no progress meanwhile.
 */
#pragma once

#include "json_types.h"
#include "peer_process.h"
#include "test_support.h"

#include <QProcess>
#include <QStringList>

#include <stdexcept>

// Two JSON values compared by their compact text, which a failure shows.
#define MESSAGING_JSON_COMPARE(actual, expected)                                                                 \
    QCOMPARE(QString::fromStdString(quillon::Json(actual).dump()), QString::fromStdString(quillon::Json(expected).dump()))

namespace zelvora::test {

// The messaging service stand-in of tests/peers/messaging on one folder,
// driven over its control lines.
class MessagingStandIn {
public:
    explicit MessagingStandIn(const QString &folder, const QString &token = QStringLiteral("stand-in-token"))
    {
        // The port is known once startPeer returns, so port() is valid for the whole life of a
        // constructed object.
        _port = startPeer(_process, peerPath(QStringLiteral("messaging")), {folder, QStringLiteral("--token"), token},
                          "messaging");
    }
    ~MessagingStandIn()
    {
        stopPeer(_process);
    }
    MessagingStandIn(const MessagingStandIn &) = delete;
    MessagingStandIn &operator=(const MessagingStandIn &) = delete;

    quint16 port() const { return _port; }

    void setRoutes(const quillon::Json &routes)
    {
        quillon::Json c = quillon::Json::object();
        c["op"] = "routes";
        c["routes"] = routes;
        command(c);
    }
    void setState(const quillon::Json &members)
    {
        quillon::Json c = quillon::Json::object();
        c["op"] = "state";
        c["state"] = members;
        command(c);
    }
    quillon::Json state()
    {
        quillon::Json c = quillon::Json::object();
        c["op"] = "get_state";
        // A reply without this member gives a null value here, not an exception.
        return command(c)["state"];
    }
    quillon::Json log()
    {
        quillon::Json c = quillon::Json::object();
        c["op"] = "log";
        return command(c)["log"];
    }
    // "METHOD path" of every logged request, in order.
    QStringList requests()
    {
        QStringList lines;
        // An entry with method GET and path /api/status becomes "GET /api/status", the form that
        // lastBody() expects as its argument.
        for (const quillon::Json &entry : log())
            lines << QString::fromStdString(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
        return lines;
    }
    // The logged requests that are not the page's status and outbox reads.
    QStringList actions()
    {
        QStringList lines;
        // The whole line must match, so "GET /api/outbox/s1" would still count as an action.
        for (const QString &line : requests())
            if (line != QLatin1String("GET /api/status") && line != QLatin1String("GET /api/outbox"))
                lines << line;
        return lines;
    }
    // The body of the last logged request to that method and path, parsed.
    quillon::Json lastBody(const QString &request)
    {
        const quillon::Json entries = log();
        // Walks backwards, so the newest of several equal requests wins.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (QString::fromStdString((*it)["method"].get<std::string>() + " " + (*it)["path"].get<std::string>())
                == request)
                return quillon::Json::parse((*it)["body"].get<std::string>());
        }
        throw std::runtime_error("no such request: " + request.toStdString());
    }
    void clearLog()
    {
        quillon::Json c = quillon::Json::object();
        c["op"] = "clear";
        command(c);
    }

private:
    quillon::Json command(const quillon::Json &command)
    {
        // An unindented dump holds no raw line breaks, so the added newline alone ends the
        // command.
        _process.write(QByteArray::fromStdString(command.dump() + "\n"));
        _process.waitForBytesWritten(10'000);
        // Output may arrive in pieces, so this waits until a full line is buffered. The ten
        // seconds apply to each wait, not to the whole answer.
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(10'000))
                throw std::runtime_error("messaging stand-in did not answer");
        }
        quillon::Json reply = quillon::Json::parse(_process.readLine().toStdString());
        // An error reply turns into an exception, so callers never have to check for one.
        if (reply.contains("error"))
            throw std::runtime_error("messaging stand-in: " + reply["error"].dump());
        return reply;
    }

    QProcess _process;
    quint16 _port = 0;
};

} // namespace zelvora::test
