#pragma once

#include "strict_json.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace zelvora::peers {

// The control channel of a stand-in on its standard streams: one JSON command
// per line in, one JSON answer per line out ({"error": ...} when the command
// fails); the end of the input ends the program.
inline void serveControlLines(QCoreApplication &app, QObject *context,
                              std::function<quillon::Json(const quillon::Json &)> control)
{
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(input, &QSocketNotifier::activated, context, [&app, pending, control = std::move(control)] {
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending->append(buffer, got);
        qsizetype end;
        while ((end = pending->indexOf('\n')) >= 0) {
            const QByteArray line = pending->left(end);
            pending->remove(0, end + 1);
            quillon::Json reply;
            try {
                reply = control(quillon::Json::parse(line.toStdString()));
            } catch (const std::exception &e) {
                reply = quillon::Json::object();
                reply["error"] = e.what();
            }
            const std::string text = reply.dump() + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    });
}

} // namespace zelvora::peers
