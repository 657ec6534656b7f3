#pragma once

// The speech-recognition service that may run on this computer: a small
// HTTP service on the loopback address, outside this program.

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quillon {

class Clock;

// BRENNIK_ASR_URL as a URI; unset: http://127.0.0.1:18741/.
QUrl recognizerBase();
// Only plain HTTP to this computer: the audio and the token stay here.
bool recognizerBaseAccepted(const QUrl &base);

// The file named by BRENNIK_ASR_TOKEN_FILE; none when the variable is unset.
std::optional<QString> recognizerTokenFile();
// The file's content without surrounding white space, read afresh each time.
QString readRecognizerToken(const QString &file);

class LocalRecognizer {
public:
    static constexpr qint64 kHealthConnectMs = 2'000;
    static constexpr qint64 kHealthHeadMs = 3'000;
    static constexpr qint64 kTranscribeConnectMs = 5'000;
    static constexpr qint64 kTranscribeWholeMs = 240'000;

    LocalRecognizer(Clock &clock, QUrl base) : _clock(clock), _base(std::move(base)) {}

    // True only for 200 with {"ok": true, "local": true}; never fails.
    QCoro::Task<bool> healthy();
    // The transcript of the audio file ("" when the reply has no text);
    // fails on any status but 200.
    QCoro::Task<QString> transcribe(QString audioFile, QString token);

private:
    Clock &_clock;
    QUrl _base;
};

} // namespace quillon
