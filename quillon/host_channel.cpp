/*
 * Makes one method call through the platform's messenger as a coroutine, suspending until the
 * result arrives and then returning its value or throwing.
 */
#include "host_channel.h"

#include "desktop_platform.h"

namespace quillon {

QCoro::Task<desktop_host::ChannelValue> callHostChannel(QString channel, QString method,
                                                        desktop_host::ChannelValue argument)
{
    using desktop_host::ChannelResult;
    desktop_host::BinaryMessenger *messenger = DesktopPlatform::messenger();
    // Thrown inside the coroutine, so the caller meets it on awaiting the task, not at the call.
    if (!messenger)
        throw desktop_host::ChannelException(ChannelResult::notImplemented());
    // Named values: GCC 12 destroys temporaries of a co_await operand twice.
    desktop_host::MethodCall request{std::move(method), std::move(argument)};
    QCoro::Task<ChannelResult> pending = messenger->invoke(std::move(channel), std::move(request));
    const ChannelResult result = co_await std::move(pending);
    co_return result.valueOrThrow();
}

} // namespace quillon
