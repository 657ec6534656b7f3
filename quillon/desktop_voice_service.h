#pragma once

#include "desktop_recorder.h"
#include "voice_input_service.h"

#include <memory>

namespace quillon {

class LocalSpeech;
class NativeAsr;

// Dictation on this computer: the host records, NativeAsr recognises.
class DesktopVoiceService final : public VoiceInputService {
public:
    // No recogniser: the process's shared one, looked up at each use.
    explicit DesktopVoiceService(desktop_host::BinaryMessenger *messenger, NativeAsr *asr = nullptr);
    ~DesktopVoiceService() override;

    int generation() const { return _generation; }
    DesktopRecorder &recorder() { return _recorder; }

    QCoro::Task<> start() override;
    QCoro::Task<std::optional<QString>> stopAndTranscribe() override;
    QCoro::Task<> cancel() override;
    QCoro::Task<desktop_host::ChannelValue> state() override;
    QCoro::Task<> openMicrophoneSettings() override;

private:
    NativeAsr &asr() const;

    DesktopRecorder _recorder;
    NativeAsr *_asr;
    int _generation = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Silences the page's local speech before each recording, then delegates.
class SpeechAwareVoice final : public VoiceInputService {
public:
    SpeechAwareVoice(std::shared_ptr<DesktopVoiceService> voice, std::shared_ptr<LocalSpeech> speech);

    QCoro::Task<> start() override;
    QCoro::Task<std::optional<QString>> stopAndTranscribe() override;
    QCoro::Task<> cancel() override;
    QCoro::Task<desktop_host::ChannelValue> state() override;
    QCoro::Task<> openMicrophoneSettings() override;

    // The wrapped service's slot.
    StatusSlot onStatus() const override { return _voice->onStatus(); }
    void setOnStatus(StatusSlot slot) override { _voice->setOnStatus(std::move(slot)); }

private:
    std::shared_ptr<DesktopVoiceService> _voice;
    std::shared_ptr<LocalSpeech> _speech;
};

} // namespace quillon
