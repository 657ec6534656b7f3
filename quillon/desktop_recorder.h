#pragma once

#include "desktop_host/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace quillon {

inline constexpr char kVoiceChannelName[] = "pellicor_pult/voice";

// The app's client of the host's one microphone recorder. Several recorders
// share it; each cancels only a recording it started itself.
class DesktopRecorder {
public:
    // Without a messenger every call fails as not implemented.
    explicit DesktopRecorder(desktop_host::BinaryMessenger *messenger);
    ~DesktopRecorder();
    DesktopRecorder(const DesktopRecorder &) = delete;
    DesktopRecorder &operator=(const DesktopRecorder &) = delete;

    // True from this recorder's own successful "start" until its "cancel".
    bool active() const { return _active; }

    // Deletes this recorder's earlier recording first, then starts a new one.
    QCoro::Task<> start();
    // The saved recording's path; a reply without "ready" fails.
    QCoro::Task<QString> stop();
    QCoro::Task<> cancel();
    // The host's state map; an empty map when the reply is missing.
    QCoro::Task<desktop_host::ChannelValue> state();
    QCoro::Task<> openMicrophoneSettings();

private:
    QCoro::Task<desktop_host::ChannelValue> call(QString method);

    desktop_host::BinaryMessenger *_messenger;
    bool _active = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace quillon
