#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <string>

namespace zelvora::test {

// Starts a stand-in program and reads the "PORT <n>" line it prints first.
// The bounds only end a stand-in that hangs: an instrumented build on a
// loaded machine may take many seconds to start one.
inline quint16 startPeer(QProcess &process, const QString &program, const QStringList &arguments,
                         const std::string &name)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(60'000))
        throw std::runtime_error(name + " stand-in did not start");
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(60'000))
            throw std::runtime_error(name + " stand-in printed no port");
    }
    const QByteArray line = process.readLine().trimmed();
    if (!line.startsWith("PORT "))
        throw std::runtime_error(name + " stand-in: unexpected first line");
    return quint16(line.mid(5).toUInt());
}

// Closes its input and waits for its end; one that does not end is killed.
inline void stopPeer(QProcess &process)
{
    process.closeWriteChannel();
    if (!process.waitForFinished(5'000)) {
        process.kill();
        process.waitForFinished(5'000);
    }
}

} // namespace zelvora::test
