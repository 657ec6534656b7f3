#include "desktop_recorder.h"

#include "errors.h"
#include "host_channel.h"

namespace quillon {

namespace {

using desktop_host::ChannelValue;

QCoro::Task<ChannelValue> voiceCall(QString method)
{
    QCoro::Task<ChannelValue> calling = callHostChannel(QString::fromLatin1(DesktopRecorder::kChannel), std::move(method));
    co_return co_await std::move(calling);
}

} // namespace

QCoro::Task<> DesktopRecorder::start()
{
    QCoro::Task<> cancelling = cancel();
    co_await std::move(cancelling);
    QCoro::Task<ChannelValue> starting = voiceCall(QStringLiteral("start"));
    co_await std::move(starting);
    _active = true;
}

QCoro::Task<QString> DesktopRecorder::stop()
{
    QCoro::Task<ChannelValue> stopping = voiceCall(QStringLiteral("stop"));
    const ChannelValue reply = co_await std::move(stopping);
    const ChannelValue *ready = reply.find(QStringLiteral("ready"));
    const ChannelValue *path = reply.find(QStringLiteral("path"));
    if (!ready || !ready->isBool() || !ready->toBool() || !path || !path->isText() || path->text().isEmpty()) {
        const QString empty = QStringLiteral("Запись пуста. Проверьте доступ к микрофону.");
        throw FormatError(QStringLiteral("recording not ready"), empty);
    }
    co_return path->text();
}

QCoro::Task<> DesktopRecorder::cancel()
{
    if (!_active)
        co_return;
    QCoro::Task<ChannelValue> cancelling = voiceCall(QStringLiteral("cancel"));
    co_await std::move(cancelling);
    _active = false;
}

QCoro::Task<ChannelValue::Map> DesktopRecorder::state()
{
    QCoro::Task<ChannelValue> asking = voiceCall(QStringLiteral("state"));
    const ChannelValue reply = co_await std::move(asking);
    co_return reply.isMap() ? reply.map() : ChannelValue::Map();
}

QCoro::Task<> DesktopRecorder::openMicrophoneSettings()
{
    QCoro::Task<ChannelValue> opening = voiceCall(QStringLiteral("openMicrophoneSettings"));
    co_await std::move(opening);
}

} // namespace quillon
