#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace quillon {

// Where the recognition kit lies and which model file it must hold.
struct NativeAsrSetup {
    QString supportFolder;  // the per-user application-support folder
    QString modelAsset;     // the model file the installation ships
    qint64 modelBytes = 0;  // its pinned length
    QString modelSha256;    // its pinned digest, lowercase hex
    QString libraryPath;    // the recognition library
};

inline constexpr qint64 kMaxAsrFileBytes = 19'201'024;
inline constexpr qint64 kMaxAsrDataBytes = 19'200'000;
inline constexpr qint64 kMinAsrDataBytes = 3'200;
inline constexpr int kAsrOutputCapacity = 65'536;

// The library beside the running program.
QString asrLibraryPath();

// The float samples (value / 32768) of a 16 kHz mono PCM16 WAV file.
// Throws FormatError with the owner's sentence.
std::vector<float> asrPcm(const QByteArray &bytes);

// One recognition through the library: the trimmed, non-empty text. A
// library or function that cannot be found throws platform::SpeechLibraryError;
// everything else is a FormatError with the owner's sentence. Blocks: run
// it off the event loop.
QString asrInfer(const QString &libraryPath, const QString &modelPath, const std::vector<float> &samples);

// Local speech recognition: a verified copy of the shipped model in the
// support folder, and one background worker per recognition.
class NativeAsr {
public:
    explicit NativeAsr(NativeAsrSetup setup);

    // The process's recogniser, over the installation (or what
    // useSharedSetup gave it).
    static NativeAsr &shared();
    static NativeAsrSetup installedSetup();
    // Tests: replaces the process's recogniser with one over this setup.
    static void useSharedSetup(NativeAsrSetup setup);

    // The model copy's path. Made once and reused; a failure is forgotten,
    // so the next call tries again. Runs on the event loop.
    QCoro::Task<QString> prepare();
    QCoro::Task<QString> transcribe(QString file);
    // Asks the library to give up whatever recognition it runs; never fails.
    void cancel();

    const NativeAsrSetup &setup() const { return _setup; }

private:
    QString prepareCopy() const;

    NativeAsrSetup _setup;
    std::optional<QString> _prepared;
};

} // namespace quillon
