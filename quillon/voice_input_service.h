#pragma once

#include "desktop_host/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

// A voice service as the microphone button drives it: record, then stop and
// have the recording turned into text.
class VoiceInputService {
public:
    using StatusFunction = std::function<void(const QString &status)>;
    // Compared by identity: a caller removes only the function it installed.
    using StatusSlot = std::shared_ptr<const StatusFunction>;

    virtual ~VoiceInputService();

    virtual QCoro::Task<> start() = 0;
    // The recognised text, or none when the attempt was superseded.
    virtual QCoro::Task<std::optional<QString>> stopAndTranscribe() = 0;
    virtual QCoro::Task<> cancel() = 0;
    // The recorder's state map ("recording", "ready", "seconds", "level",
    // "reason", optionally "input_label" and "partial_text").
    virtual QCoro::Task<desktop_host::ChannelValue> state() = 0;
    virtual QCoro::Task<> openMicrophoneSettings() = 0;

    // Where a service may report progress; the desktop services never call it.
    virtual StatusSlot onStatus() const { return _onStatus; }
    virtual void setOnStatus(StatusSlot slot) { _onStatus = std::move(slot); }

private:
    StatusSlot _onStatus;
};

} // namespace quillon
