#pragma once

#include "desktop_host/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace quillon {

// One call on a named channel of the host through the messenger the app was
// started with. The host's error, or "not implemented" when nothing serves
// the channel (or no messenger was given), is thrown as ChannelException.
QCoro::Task<desktop_host::ChannelValue> callHostChannel(QString channel, QString method,
                                                        desktop_host::ChannelValue argument = {});

} // namespace quillon
