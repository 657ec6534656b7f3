/*
 * Controls a peer process through its standard input and output while the code under test talks to
 * the same peer over loopback HTTP at base(). Setters and log queries both go through send(),
 * which writes one JSON line and blocks until one line comes back, so a setter has been answered
 * by the time it returns.
 */
#pragma once

#include "json_types.h"
#include "peer_process.h"
#include "test_support.h"

#include <QProcess>
#include <QUrl>

#include <stdexcept>

namespace zelvora::test {

// The speech-recognition stand-in of tests/peers/speech_service.
class SpeechStandIn {
public:
    SpeechStandIn()
    {
        _port = startPeer(_process, peerPath(QStringLiteral("speech_service")), QStringList(), "speech");
    }
    ~SpeechStandIn()
    {
        stopPeer(_process);
    }
    SpeechStandIn(const SpeechStandIn &) = delete;
    SpeechStandIn &operator=(const SpeechStandIn &) = delete;

    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_port)); }

    void setHealth(const quillon::Json &answer) { command("health", "answer", answer); }
    void setToken(const QString &token) { command("token", "token", token.toStdString()); }
    void addAnswers(const quillon::Json &answers) { command("transcribe", "answers", answers); }
    quillon::Json log()
    {
        quillon::Json c = quillon::Json::object();
        c["op"] = "log";
        return send(c)["log"];
    }
    // The logged requests to one path.
    std::vector<quillon::Json> requestsTo(const std::string &path)
    {
        // Matches keep the order of the log; the result is empty when no entry has this path.
        std::vector<quillon::Json> found;
        for (const quillon::Json &entry : log())
            if (entry["path"] == path)
                found.push_back(entry);
        return found;
    }

private:
    void command(const char *op, const char *key, const quillon::Json &value)
    {
        quillon::Json c = quillon::Json::object();
        c["op"] = op;
        c[key] = value;
        send(c);
    }
    // Replies carry no identifier that is checked here: they pair with commands only because each
    // call reads its line before the next one writes.
    quillon::Json send(const quillon::Json &command)
    {
        _process.write(QByteArray::fromStdString(command.dump() + "\n"));
        _process.waitForBytesWritten(10'000);
        // A wakeup may bring only part of a line, so the wait repeats until a newline is there.
        // The ten seconds apply to each wait, not to the whole reply.
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(10'000))
                throw std::runtime_error("speech stand-in did not answer");
        }
        quillon::Json reply = quillon::Json::parse(_process.readLine().toStdString());
        // An error reply becomes an exception here, so the setters report a refused command
        // although they ignore the returned value.
        if (reply.contains("error"))
            throw std::runtime_error("speech stand-in: " + reply["error"].dump());
        return reply;
    }

    QProcess _process;
    quint16 _port = 0;
};

} // namespace zelvora::test
