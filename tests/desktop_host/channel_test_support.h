#pragma once

#include "desktop_host/channels.h"

#include <QMetaType>

#include <qcoro/qcorotask.h>

Q_DECLARE_METATYPE(desktop_host::ChannelValue)

namespace host_test {

// One call through a messenger with one handler, awaited on the event loop.
template <typename Handler>
desktop_host::ChannelResult callChannel(Handler &&handler, const QString &method, desktop_host::ChannelValue argument = {})
{
    desktop_host::Messenger messenger;
    messenger.setMethodHandler(QStringLiteral("test"),
                               [&handler](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                   handler(call, reply);
                               });
    return QCoro::waitFor(messenger.invoke(QStringLiteral("test"), desktop_host::MethodCall{method, std::move(argument)}));
}

} // namespace host_test
