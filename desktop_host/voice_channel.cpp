#include "voice_channel.h"

#include "platform/voice_recorder.h"
#include "quillon/async.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>

namespace desktop_host {

namespace {

const QString kMicrophone = QStringLiteral("microphone");

QString readyReason(bool ready)
{
    return ready ? QStringLiteral("Запись завершена. Можно распознать.")
                 : QStringLiteral("Запись до пяти минут. Нажмите микрофон для распознавания.");
}

} // namespace

VoiceChannel::VoiceChannel(std::unique_ptr<platform::VoiceRecorder> recorder, QString temporaryFolder)
    : _recorder(std::move(recorder)), _temporaryFolder(std::move(temporaryFolder))
{
}

VoiceChannel::~VoiceChannel()
{
    *_alive = false;
    reset();
}

void VoiceChannel::handle(const MethodCall &call, const Reply &reply)
{
    _queue.emplace_back(call, reply);
    if (!_serving)
        quillon::runDetached(drain());
}

QCoro::Task<> VoiceChannel::drain()
{
    const std::shared_ptr<bool> alive = _alive;
    _serving = true;
    while (*alive && !_queue.empty()) {
        auto [call, reply] = std::move(_queue.front());
        _queue.pop_front();
        co_await serve(std::move(call), std::move(reply));
    }
    if (*alive)
        _serving = false;
}

QCoro::Task<> VoiceChannel::serve(MethodCall call, Reply reply)
{
    const QString &method = call.method;
    if (method == QLatin1String("start")) {
        co_await start(reply);
    } else if (method == QLatin1String("stop")) {
        co_await stop(reply);
    } else if (method == QLatin1String("cancel")) {
        reset();
        reply.success();
    } else if (method == QLatin1String("state")) {
        reply.success(stateMap());
    } else if (method == QLatin1String("openMicrophoneSettings")) {
        // This desktop has no settings page of its own for the microphone.
        reply.error(QStringLiteral("settings"), QStringLiteral("Не удалось открыть настройки микрофона системы"));
    } else {
        reply.notImplemented();
    }
}

void VoiceChannel::reset()
{
    if (_recorder && _recorder->isOpen())
        _recorder->close();
    _saved = false;
    if (!_temporaryPath.isEmpty()) {
        QFile::remove(_temporaryPath);
        _temporaryPath.clear();
    }
}

QCoro::Task<> VoiceChannel::start(Reply reply)
{
    if (_recorder->isOpen()) {
        reply.error(QStringLiteral("voice_busy"),
                    QStringLiteral("Микрофон занят другой записью Зельворы. Завершите или отмените её."));
        co_return;
    }
    reset();
    const QString folder = _temporaryFolder.isEmpty() ? QDir::tempPath() : _temporaryFolder;
    QTemporaryFile file(folder + QStringLiteral("/qzrXXXXXX.tmp"));
    file.setAutoRemove(false);
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !file.open()) {
        reply.error(kMicrophone, QStringLiteral("Не удалось создать временную запись"));
        co_return;
    }
    _temporaryPath = QFileInfo(file.fileName()).absoluteFilePath();
    file.close();

    const std::shared_ptr<bool> alive = _alive;
    const platform::VoiceRecorder::BeginResult result = co_await _recorder->begin(kVoiceLimitMillis);
    if (!*alive) {
        reply.error(kMicrophone, QStringLiteral("Микрофон недоступен. Проверьте в настройках звука системы, что микрофон подключён и включён."));
        co_return;
    }
    switch (result) {
    case platform::VoiceRecorder::BeginResult::Recording:
        reply.success();
        co_return;
    case platform::VoiceRecorder::BeginResult::DeviceUnavailable:
        reset();
        reply.error(kMicrophone, QStringLiteral("Микрофон недоступен. Проверьте в настройках звука системы, что микрофон подключён и включён."));
        co_return;
    case platform::VoiceRecorder::BeginResult::FormatRefused:
        reset();
        reply.error(kMicrophone, QStringLiteral("Не удалось начать запись PCM16. Проверьте выбранный микрофон."));
        co_return;
    }
}

QCoro::Task<> VoiceChannel::stop(Reply reply)
{
    if (!_recorder->isOpen()) {
        reply.error(kMicrophone, QStringLiteral("Запись не начата"));
        co_return;
    }
    if (!_saved) {
        const std::shared_ptr<bool> alive = _alive;
        const bool saved = co_await _recorder->save(_temporaryPath);
        if (!*alive || !saved || !_recorder->isOpen()) {
            reply.error(kMicrophone, QStringLiteral("Не удалось сохранить запись"));
            co_return;
        }
        _saved = true;
    }
    ChannelValue::Map map = stateMap();
    map.push_back({QStringLiteral("path"), _temporaryPath});
    reply.success(std::move(map));
}

bool VoiceChannel::fileReady() const
{
    const QFileInfo info(_temporaryPath);
    return info.isFile() && info.size() >= kMinVoiceFileBytes && info.size() <= kMaxVoiceFileBytes;
}

ChannelValue::Map VoiceChannel::stateMap() const
{
    const bool open = _recorder && _recorder->isOpen();
    const bool recording = open && !_saved && _recorder->isRecording();
    const std::optional<qint64> position = open ? _recorder->positionMillis() : std::nullopt;
    bool ready = open && !recording && position && *position > 0;
    if (_saved)
        ready = fileReady();
    const qint64 seconds = position ? std::clamp<qint64>(*position / 1000, 0, kVoiceLimitMillis / 1000) : 0;
    return {{QStringLiteral("recording"), recording},
            {QStringLiteral("ready"), ready},
            {QStringLiteral("seconds"), seconds},
            {QStringLiteral("level"), 0},
            {QStringLiteral("reason"), readyReason(ready)}};
}

} // namespace desktop_host
