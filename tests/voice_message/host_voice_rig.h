#pragma once

#include "await_task.h"
#include "clock.h"
#include "desktop_platform.h"
#include "test_support.h"

#include "desktop_host/voice_channel.h"
#include "platform/voice_recorder.h"

#include <QFile>
#include <QObject>
#include <QStringList>

#include <memory>

namespace zelvora::test {

// The host side of the microphone in the test's process: the host's voice
// channel on its messenger, over a recorder that takes its samples from a
// file and its time from the test clock (or over the arecord stand-in).
struct HostVoiceRig {
    TempHome home;
    quillon::TestClock clock;
    QString source = home.file(QStringLiteral("source.wav"));
    desktop_host::Messenger messenger;
    std::unique_ptr<desktop_host::VoiceChannel> channel;
    QStringList calls;
    platform::VoiceRecorder *recorder = nullptr; // owned by the channel

    explicit HostVoiceRig(bool arecord = false)
    {
        QByteArray wav = platform::voiceWavHeader(quint32(90 * platform::kVoiceBytesPerSecond));
        for (int i = 0; i < 90 * platform::kVoiceSampleRate; ++i) {
            const qint16 sample = qint16((i % 64) * 256 - 8192);
            wav.append(char(sample & 0xFF));
            wav.append(char((sample >> 8) & 0xFF));
        }
        writeFile(source, wav);
        std::unique_ptr<platform::VoiceRecorder> recorder;
        if (arecord)
            recorder = std::make_unique<platform::ArecordVoiceRecorder>(quillon::systemClock(), peerPath(QStringLiteral("arecord")));
        else
            recorder = std::make_unique<platform::FileVoiceRecorder>(source, clock);
        this->recorder = recorder.get();
        channel = std::make_unique<desktop_host::VoiceChannel>(std::move(recorder), home.path());
        messenger.setMethodHandler(QString::fromLatin1(desktop_host::kVoiceChannel),
                                   [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       calls.push_back(call.method);
                                       channel->handle(call, reply);
                                   });
        quillon::DesktopPlatform::useMessenger(&messenger);
    }
    ~HostVoiceRig()
    {
        quillon::DesktopPlatform::useMessenger(nullptr);
        messenger.shutdown();
        channel->reset();
    }

    QString recording() const { return channel->temporaryPath(); }
    int count(const QString &method) const { return int(calls.count(method)); }
};

} // namespace zelvora::test
