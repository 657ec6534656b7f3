#pragma once

#include "desktop_host/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace quillon {

// The app's client of the host's microphone recorder on "pellicor_pult/voice".
// Several of them (composer, console page, access page, voice-message dialog)
// share the host's one recorder; each cancels only a recording it started.
// Failures are the channel's errors as the host sends them.
class DesktopRecorder {
public:
    static constexpr char kChannel[] = "pellicor_pult/voice";

    // Cancels this recorder's earlier recording first, then starts one.
    QCoro::Task<> start();
    // The saved recording's file; "Запись пуста. Проверьте доступ к микрофону."
    // (a format error) when the host has no usable recording. The recording
    // stays on the host until cancel().
    QCoro::Task<QString> stop();
    // Deletes this recorder's recording on the host; nothing when it holds none.
    QCoro::Task<> cancel();
    QCoro::Task<desktop_host::ChannelValue::Map> state();
    QCoro::Task<> openMicrophoneSettings();

    // This recorder's own start succeeded and no cancel has succeeded since.
    bool active() const { return _active; }

private:
    bool _active = false;
};

} // namespace quillon
