/*
 * Gives the channel tests a printable form of values and a way to start a call and watch its
 * outcome from ordinary, non-coroutine code. A test keeps the shared outcome from call() and spins
 * the event loop until done is set, while capture() fills it in.
 */
#pragma once

#include "desktop_host/channels.h"
#include "quillon/errors.h"

#include <QStringList>

#include <memory>
#include <optional>

// Lets QVariant hold the type, which the data columns need. The macro must stand outside any
// namespace.
Q_DECLARE_METATYPE(desktop_host::ChannelValue)

namespace channel_test {

// A readable form of a value for failure messages.
inline QString describe(const desktop_host::ChannelValue &value)
{
    using Type = desktop_host::ChannelValue::Type;
    switch (value.type()) {
    case Type::Null:
        return QStringLiteral("null");
    case Type::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::Int:
        return QString::number(value.toInt());
    case Type::Double:
        // The suffix separates 1.0, shown as 1d, from the integer 1. Seventeen significant digits
        // keep different finite doubles apart.
        return QString::number(value.toDouble(), 'g', 17) + QStringLiteral("d");
    case Type::Text:
        return QLatin1Char('"') + value.text() + QLatin1Char('"');
    case Type::Bytes:
        return QStringLiteral("bytes:") + QString::fromLatin1(value.bytes().toHex());
    case Type::List: {
        QStringList items;
        for (const auto &item : value.list())
            items << describe(item);
        return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case Type::Map: {
        QStringList items;
        for (const auto &entry : value.map())
            items << QLatin1Char('"') + entry.key + QStringLiteral("\":") + describe(entry.value);
        return QLatin1Char('{') + items.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    }
    return QString();
}

// Owned jointly by test and coroutine, so it survives whichever ends first. Read result only once
// done is true and failure is empty.
struct CallOutcome {
    bool done = false;
    desktop_host::ChannelResult result;
    QString failure;
};

// Awaits a call and keeps what came back, so a test can spin the loop until
// it is done without blocking inside the coroutine machinery.
inline QCoro::Task<> capture(QCoro::Task<desktop_host::ChannelResult> task, std::shared_ptr<CallOutcome> outcome)
{
    // An exception left uncaught here would skip the done flag, and the waiting test would only
    // see a timeout.
    try {
        outcome->result = co_await std::move(task);
    } catch (const std::exception &e) {
        outcome->failure = QString::fromUtf8(e.what());
    }
    outcome->done = true;
}

inline std::shared_ptr<CallOutcome> call(desktop_host::BinaryMessenger &messenger, const QString &channel,
                                         const QString &method, const desktop_host::ChannelValue &arguments = {})
{
    auto outcome = std::make_shared<CallOutcome>();
    // The local task object goes away on return, yet the coroutine carries on and reports through
    // outcome.
    [[maybe_unused]] auto task = capture(messenger.invoke(channel, {method, arguments}), outcome);
    return outcome;
}

} // namespace channel_test
