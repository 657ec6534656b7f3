/*
 * Records through the host and turns the recording into text, dropping a result that a later start
 * or cancel has outdated. Both raise a generation number, which stopAndTranscribe compares after
 * its waits; a shared flag tells it whether the service still exists. The second class stops local
 * speech before a start and forwards the rest.
 */
#include "desktop_voice_service.h"

#include "local_speech.h"
#include "native_asr.h"

namespace quillon {

using desktop_host::ChannelValue;

VoiceInputService::~VoiceInputService() = default;

DesktopVoiceService::DesktopVoiceService(desktop_host::BinaryMessenger *messenger, NativeAsr *asr)
    : _recorder(messenger), _asr(asr)
{
}

// A suspended stopAndTranscribe holds its own reference to the flag, so it can read it after the
// service is gone.
DesktopVoiceService::~DesktopVoiceService() { *_alive = false; }

NativeAsr &DesktopVoiceService::asr() const { return _asr ? *_asr : NativeAsr::shared(); }

QCoro::Task<> DesktopVoiceService::start()
{
    ++_generation;
    co_await _recorder.start();
}

QCoro::Task<std::optional<QString>> DesktopVoiceService::stopAndTranscribe()
{
    const std::shared_ptr<bool> alive = _alive;
    // Taken before the first wait: if it is 1 here, a cancel during recognition makes it 2 and the
    // text is dropped.
    const int generation = _generation;
    const QString file = co_await _recorder.stop();
    if (!*alive)
        co_return std::nullopt;
    QCoro::Task<QString> recognition = asr().transcribe(file);
    const QString text = co_await std::move(recognition);
    // A cancel or a new start came in meanwhile: the recording is theirs.
    if (!*alive || generation != _generation)
        co_return std::nullopt;
    // Reached only with an unchanged generation; otherwise this could cancel a newer recording.
    co_await _recorder.cancel();
    co_return text;
}

QCoro::Task<> DesktopVoiceService::cancel()
{
    asr().cancel();
    ++_generation;
    co_await _recorder.cancel();
}

QCoro::Task<ChannelValue> DesktopVoiceService::state() { return _recorder.state(); }

QCoro::Task<> DesktopVoiceService::openMicrophoneSettings() { return _recorder.openMicrophoneSettings(); }

SpeechAwareVoice::SpeechAwareVoice(std::shared_ptr<DesktopVoiceService> voice, std::shared_ptr<LocalSpeech> speech)
    : _voice(std::move(voice)), _speech(std::move(speech))
{
}

QCoro::Task<> SpeechAwareVoice::start()
{
    // Awaited first, so recording begins only once the speech stop has finished; if that throws,
    // nothing is recorded.
    co_await _speech->stop();
    co_await _voice->start();
}

QCoro::Task<std::optional<QString>> SpeechAwareVoice::stopAndTranscribe() { return _voice->stopAndTranscribe(); }
QCoro::Task<> SpeechAwareVoice::cancel() { return _voice->cancel(); }
QCoro::Task<ChannelValue> SpeechAwareVoice::state() { return _voice->state(); }
QCoro::Task<> SpeechAwareVoice::openMicrophoneSettings() { return _voice->openMicrophoneSettings(); }

} // namespace quillon
