/*
 * Sends named requests over the voice channel and turns each reply into a value or an exception.
 * The public operations share call(), and start() runs cancel() first so that this recorder's
 * earlier recording is gone before a new one begins. Whether a recording is this recorder's own is
 * noted only after the host has answered, and only if a shared life flag says the object still
 * exists.
 */
#include "desktop_recorder.h"

#include "errors.h"

namespace quillon {

namespace {

using desktop_host::ChannelResult;
using desktop_host::ChannelValue;

const QString kEmptyRecording = QStringLiteral("Запись пуста. Проверьте доступ к микрофону.");

ChannelValue mapOrEmpty(const ChannelValue &value)
{
    return value.isMap() ? value : ChannelValue(ChannelValue::Map{});
}

} // namespace

DesktopRecorder::DesktopRecorder(desktop_host::BinaryMessenger *messenger) : _messenger(messenger) {}

// Coroutines suspended in start() or cancel() hold their own reference to this flag, so they can
// still read false once the members are gone.
DesktopRecorder::~DesktopRecorder() { *_alive = false; }

QCoro::Task<ChannelValue> DesktopRecorder::call(QString method)
{
    if (!_messenger)
        throw desktop_host::ChannelException(ChannelResult::notImplemented());
    desktop_host::MethodCall request{std::move(method), ChannelValue()};
    QCoro::Task<ChannelResult> pending = _messenger->invoke(QString::fromLatin1(kVoiceChannelName), std::move(request));
    const ChannelResult result = co_await std::move(pending);
    co_return result.valueOrThrow();
}

QCoro::Task<> DesktopRecorder::start()
{
    const std::shared_ptr<bool> alive = _alive;
    co_await cancel();
    // A recorder destroyed during the wait must not go on to call(), which reads _messenger.
    if (!*alive)
        co_return;
    QCoro::Task<ChannelValue> pending = call(QStringLiteral("start"));
    co_await std::move(pending);
    if (*alive)
        _active = true;
}

QCoro::Task<QString> DesktopRecorder::stop()
{
    QCoro::Task<ChannelValue> pending = call(QStringLiteral("stop"));
    const ChannelValue reply = mapOrEmpty(co_await std::move(pending));
    const ChannelValue *ready = reply.find(QStringLiteral("ready"));
    // A missing, non-boolean or false "ready" is treated alike. A reply that is no map arrives
    // here as an empty map and fails the same way.
    if (!ready || !ready->isBool() || !ready->toBool())
        throw FormatError(QStringLiteral("stop reply without ready"), kEmptyRecording);
    const ChannelValue *path = reply.find(QStringLiteral("path"));
    // A ready reply without a text path gives an empty string, not an exception.
    co_return path && path->isText() ? path->text() : QString();
}

QCoro::Task<> DesktopRecorder::cancel()
{
    if (!_active)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    QCoro::Task<ChannelValue> pending = call(QStringLiteral("cancel"));
    // If the host refuses, the exception leaves _active true, so a later cancel() asks again.
    co_await std::move(pending);
    if (*alive)
        _active = false;
}

QCoro::Task<ChannelValue> DesktopRecorder::state()
{
    QCoro::Task<ChannelValue> pending = call(QStringLiteral("state"));
    const ChannelValue reply = co_await std::move(pending);
    co_return mapOrEmpty(reply);
}

QCoro::Task<> DesktopRecorder::openMicrophoneSettings()
{
    QCoro::Task<ChannelValue> pending = call(QStringLiteral("openMicrophoneSettings"));
    co_await std::move(pending);
}

} // namespace quillon
