#pragma once

#include "desktop_host/channels.h"
#include "desktop_platform.h"

#include <QMap>
#include <QStringList>

#include <deque>
#include <map>

namespace zelvora::test {

// Catches the desktop platform's calls for the length of a test and answers
// each with success: with the next scripted answer of its method when one
// is queued (a chosen path for chooseFile and chooseDocumentDestination, a
// null value for a cancelled dialog), else with nothing.
struct HostCalls {
    desktop_host::Messenger messenger;
    QStringList methods;
    QStringList arguments;
    std::map<QString, std::deque<desktop_host::ChannelValue>> answers;
    // Methods that fail with this channel error code.
    QMap<QString, QString> failures;
    HostCalls()
    {
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"),
                                   [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       methods << call.method;
                                       arguments << (call.arguments.isText() ? call.arguments.text() : QString());
                                       if (failures.contains(call.method)) {
                                           reply.error(failures.value(call.method), QStringLiteral("scripted failure"));
                                           return;
                                       }
                                       auto queued = answers.find(call.method);
                                       if (queued != answers.end() && !queued->second.empty()) {
                                           const desktop_host::ChannelValue value = queued->second.front();
                                           queued->second.pop_front();
                                           reply.success(value);
                                           return;
                                       }
                                       reply.success();
                                   });
        quillon::DesktopPlatform::useMessenger(&messenger);
    }
    ~HostCalls() { quillon::DesktopPlatform::useMessenger(nullptr); }
    HostCalls(const HostCalls &) = delete;
    HostCalls &operator=(const HostCalls &) = delete;

    void answer(const QString &method, desktop_host::ChannelValue value) { answers[method].push_back(std::move(value)); }
};

} // namespace zelvora::test
