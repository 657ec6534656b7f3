#pragma once

// The recognition kit as a test lays it out: the stand-in library, the test
// model as the installation's asset, and the stand-in's script and log.

#include "native_asr.h"
#include "test_support.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace zelvora::test {

inline constexpr qint64 kTestModelBytes = 6084;
inline constexpr char kTestModelSha256[] = "c392427a754a8722490df6a903f6508ce3660df29dd43333a9b53edfa0c3848f";

inline QString speechStandInLibrary() { return buildPath(QStringLiteral("peers/libpellicor_asr.so")); }

class SpeechKit {
public:
    // Lays the kit out in the home folder and points the stand-in at its
    // script and log there.
    explicit SpeechKit(const TempHome &home)
        : _script(home.file(QStringLiteral("asr-script.txt"))), _log(home.file(QStringLiteral("asr-log.txt")))
    {
        setup.supportFolder = home.file(QStringLiteral("support"));
        setup.modelAsset = home.file(QStringLiteral("install/data/app_assets/assets/asr/ggml-base.bin"));
        setup.modelBytes = kTestModelBytes;
        setup.modelSha256 = QString::fromLatin1(kTestModelSha256);
        setup.libraryPath = speechStandInLibrary();
        QDir().mkpath(QFileInfo(setup.modelAsset).path());
        QFile::copy(sourcePath(QStringLiteral("tests/peers/pellicor_asr/test-model.bin")), setup.modelAsset);
        qputenv("PELLICOR_ASR_SCRIPT", _script.toLocal8Bit());
        qputenv("PELLICOR_ASR_LOG", _log.toLocal8Bit());
        script(QByteArray());
    }
    ~SpeechKit()
    {
        qunsetenv("PELLICOR_ASR_SCRIPT");
        qunsetenv("PELLICOR_ASR_LOG");
    }
    SpeechKit(const SpeechKit &) = delete;
    SpeechKit &operator=(const SpeechKit &) = delete;

    // key=value lines for the next recognitions.
    void script(const QByteArray &lines) { writeFile(_script, lines); }
    QStringList log() const
    {
        QFile file(_log);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool logHas(const QString &prefix) const
    {
        for (const QString &line : log())
            if (line.startsWith(prefix))
                return true;
        return false;
    }
    QString modelCopy() const
    {
        return setup.supportFolder + QStringLiteral("/speech-runtime/") + setup.modelSha256 + QStringLiteral(".bin");
    }

    quillon::NativeAsrSetup setup;

private:
    QString _script;
    QString _log;
};

} // namespace zelvora::test
