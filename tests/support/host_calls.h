#pragma once

#include "desktop_host/channels.h"
#include "desktop_platform.h"

#include <QStringList>

namespace zelvora::test {

// Catches the desktop platform's calls for the length of a test and answers
// each with success.
struct HostCalls {
    desktop_host::Messenger messenger;
    QStringList methods;
    QStringList arguments;
    HostCalls()
    {
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"),
                                   [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       methods << call.method;
                                       arguments << (call.arguments.isText() ? call.arguments.text() : QString());
                                       reply.success();
                                   });
        quillon::DesktopPlatform::useMessenger(&messenger);
    }
    ~HostCalls() { quillon::DesktopPlatform::useMessenger(nullptr); }
    HostCalls(const HostCalls &) = delete;
    HostCalls &operator=(const HostCalls &) = delete;
};

} // namespace zelvora::test
