#pragma once

#include "channels.h"

#include <QString>

#include <deque>
#include <memory>

namespace platform {
class VoiceRecorder;
}

namespace desktop_host {

inline constexpr char kVoiceChannel[] = "pellicor_pult/voice";
inline constexpr qint64 kVoiceLimitMillis = 300000;
inline constexpr qint64 kMinVoiceFileBytes = 45;
inline constexpr qint64 kMaxVoiceFileBytes = 10485760;

// "pellicor_pult/voice": one recording at a time into a temporary WAV file
// that the app reads after "stop"; the file goes on "cancel", before the
// next recording and when the window goes (reset()). Calls are served one
// after another in the order they came.
class VoiceChannel {
public:
    // An empty folder means the system's temporary folder.
    explicit VoiceChannel(std::unique_ptr<platform::VoiceRecorder> recorder, QString temporaryFolder = {});
    ~VoiceChannel();
    VoiceChannel(const VoiceChannel &) = delete;
    VoiceChannel &operator=(const VoiceChannel &) = delete;

    void handle(const MethodCall &call, const Reply &reply);
    // Stops and closes any recording and deletes the temporary file.
    void reset();

    QString temporaryPath() const { return _temporaryPath; }

private:
    QCoro::Task<> drain();
    QCoro::Task<> serve(MethodCall call, Reply reply);
    QCoro::Task<> start(Reply reply);
    QCoro::Task<> stop(Reply reply);
    ChannelValue::Map stateMap() const;
    bool fileReady() const;

    std::unique_ptr<platform::VoiceRecorder> _recorder;
    QString _temporaryFolder;
    bool _saved = false;
    QString _temporaryPath;
    std::deque<std::pair<MethodCall, Reply>> _queue;
    bool _serving = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace desktop_host
