/*
 * Checks local speech recognition in three layers: asrPcm turning WAV bytes into float samples,
 * asrInfer calling the speech library, and NativeAsr joining them with a model copy kept on disk.
 * SpeechKit gives a library whose answers come from a script and whose calls land in a log, so a
 * test sets the script, runs the code, then reads the log. Refusals are compared by their exact
 * user-facing text, caught as FormatError. The model tests follow one path: shipped asset, .part
 * file, finished copy, whose path prepare() returns.
 */
#include "await_task.h"
#include "speech_kit.h"
#include "test_support.h"
#include "wav_builder.h"

#include "errors.h"
#include "native_asr.h"
#include "platform/speech_library.h"

#include <QFile>
#include <QFileInfo>

using namespace quillon;
using zelvora::test::awaitTask;
using zelvora::test::failureText;
using zelvora::test::SpeechKit;
using zelvora::test::TempHome;

namespace {

// The WAV refusals differ by cause: this one is for the RIFF/WAVE header and the file size,
// kBroken for a chunk that runs past the end, kWrongFormat for a missing or unsuitable fmt or data
// chunk.
const QString kNotWav = QStringLiteral("Нужна запись WAV до 10 минут");
const QString kBroken = QStringLiteral("Запись повреждена");
const QString kWrongFormat = QStringLiteral("Нужна запись mono PCM16 16 кГц");
const QString kNoSpeech = QStringLiteral("Речь не распознана. Запись сохранена");
const QString kDamagedKit = QStringLiteral("Комплект распознавания повреждён. Обновите приложение");

// An empty result means the bytes were accepted. Only FormatError becomes text; another exception
// type goes on to the test and fails it.
QString pcmFailure(const QByteArray &bytes)
{
    try {
        asrPcm(bytes);
    } catch (const FormatError &error) {
        return error.text();
    }
    return QString();
}

QString prepareFailure(NativeAsr &asr)
{
    try {
        awaitTask(asr.prepare());
    } catch (const FormatError &error) {
        return error.text();
    }
    return QString();
}

// 1600 samples at 16 kHz are 0.1 s, and at 4 bytes each they give the 6400-byte allocation
// expected in the log. 0.25 has an exact binary form, so it is logged as plain 0.25.
std::vector<float> tenthOfASecond() { return std::vector<float>(1600, 0.25f); }

} // namespace

class NativeAsrTest : public QObject {
    Q_OBJECT
private slots:
    void pcmRules_data()
    {
        using namespace wavtest;
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("samples");
        QTest::addColumn<QString>("failure");
        // The shortest accepted data is 3,200 bytes: 1600 samples of 2 bytes, or 0.1 s. The rows
        // after it separate the two rules, since 3198 is even but short and 4001 is long enough
        // but odd.
        QTest::newRow("data of exactly 3,200 bytes") << riff(fmt() + data(3200)) << 1600 << QString();
        QTest::newRow("data of 3,199 bytes") << riff(fmt() + data(3199)) << 0 << kWrongFormat;
        QTest::newRow("even data below 3,200 bytes") << riff(fmt() + data(3198)) << 0 << kWrongFormat;
        QTest::newRow("odd data above the minimum") << riff(fmt() + data(4001)) << 0 << kWrongFormat;
        QTest::newRow("LIST and JUNK before data")
            << riff(fmt() + chunk("LIST", QByteArray(10, 'x')) + chunk("JUNK", QByteArray(4, 'j')) + data(3200)) << 1600
            << QString();
        QTest::newRow("odd chunk followed by its pad byte")
            << riff(fmt() + chunk("LIST", QByteArray(3, 'x')) + data(3200)) << 1600 << QString();
        // A reader that skips the pad byte starts one byte late here. It sees the id "ata" plus
        // 0x80 and, from the bytes 0C 00 00 00, a size of 12, because 3200 is 80 0C 00 00 in
        // little-endian order. The zeros after that read as empty chunks, so no data chunk is
        // found and the format is refused.
        QTest::newRow("odd chunk without its pad byte")
            << riff(fmt() + chunk("LIST", QByteArray(3, 'x'), false) + data(3200)) << 0 << kWrongFormat;
        QTest::newRow("fewer than 8 bytes after the last chunk")
            << riff(fmt() + data(3200) + QByteArray(7, 'z')) << 1600 << QString();
        // mid(8, 14) drops the chunk header and the last two body bytes, so the bits-per-sample
        // field is gone; chunk() then writes a matching size of 14.
        QTest::newRow("fmt of 14 bytes") << riff(chunk("fmt ", fmt().mid(8, 14)) + data(3200)) << 0 << kWrongFormat;
        QTest::newRow("stereo") << riff(fmt(1, 2) + data(3200)) << 0 << kWrongFormat;
        QTest::newRow("44.1 kHz") << riff(fmt(1, 1, 44100) + data(3200)) << 0 << kWrongFormat;
        QTest::newRow("8-bit") << riff(fmt(1, 1, 16000, 8) + data(3200)) << 0 << kWrongFormat;
        QTest::newRow("float samples") << riff(fmt(3) + data(3200)) << 0 << kWrongFormat;
        // The last chunk of a kind counts, so the format can be judged only after the whole file
        // is walked. A check made at the first fmt would refuse this row.
        QTest::newRow("a later fmt replaces a wrong one") << riff(fmt(1, 2) + fmt() + data(3200)) << 1600 << QString();
        QTest::newRow("a later fmt replaces a right one") << riff(fmt() + fmt(1, 2) + data(3200)) << 0 << kWrongFormat;
        QTest::newRow("a later data replaces an earlier one") << riff(fmt() + data(3200) + data(6400)) << 3200
                                                              << QString();
        QTest::newRow("no data") << riff(fmt() + chunk("LIST", QByteArray(3200, 'x'))) << 0 << kWrongFormat;
        QTest::newRow("no fmt") << riff(data(3200)) << 0 << kWrongFormat;
        // The data header still promises 3200 bytes while 3199 are left. That is a damaged file
        // and not a wrong format, so the text differs from the short-data rows.
        QTest::newRow("chunk runs past the end") << riff(fmt() + data(3200)).chopped(1) << 0 << kBroken;
        QByteArray notRiff = riff(fmt() + data(3200));
        notRiff.replace(0, 4, "RIFX");
        QTest::newRow("not RIFF") << notRiff << 0 << kNotWav;
        QByteArray notWave = riff(fmt() + data(3200));
        notWave.replace(8, 4, "AVI ");
        QTest::newRow("not WAVE") << notWave << 0 << kNotWav;
        QTest::newRow("43 bytes") << riff(fmt()).append(QByteArray(3, '\0')) << 0 << kNotWav;
        // Ten minutes are 600 * 16000 * 2 = 19,200,000 bytes of samples. With 44 bytes of headers
        // and a 998-byte JUNK chunk the file reaches 19,201,042, and left() cuts it to the refused
        // length.
        QByteArray tooLarge = riff(fmt() + chunk("data", QByteArray(19'200'000, '\0')));
        tooLarge += chunk("JUNK", QByteArray(990, '\0'));
        QTest::newRow("19,201,025 bytes") << tooLarge.left(19'201'025).leftJustified(19'201'025, '\0') << 0 << kNotWav;
    }

    void pcmRules()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, samples);
        QFETCH(QString, failure);
        QCOMPARE(pcmFailure(bytes), failure);
        if (failure.isEmpty())
            QCOMPARE(int(asrPcm(bytes).size()), samples);
    }

    void pcmValues()
    {
        QVector<qint16> input(1600, 0);
        // Samples are divided by 32768, so the range runs from -1 to just below 1. QCOMPARE on
        // floats allows about one part in 100,000; dividing by 32767 would be off by about three,
        // so the last two checks would catch it.
        input[0] = -32768;
        input[1] = 16384;
        input[2] = -1;
        input[1599] = 32767;
        const std::vector<float> samples = asrPcm(wavtest::pcm(input));
        QCOMPARE(samples.size(), std::size_t(1600));
        QCOMPARE(samples[0], -1.0f);
        QCOMPARE(samples[1], 0.5f);
        QCOMPARE(samples[2], -1.0f / 32768.0f);
        QCOMPARE(samples[1599], 32767.0f / 32768.0f);
    }

    void libraryResults_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("failure");
        QTest::newRow("text, trimmed") << QByteArray("text=  Привет, мир \t") << QStringLiteral("Привет, мир") << QString();
        QTest::newRow("no bytes") << QByteArray() << QString() << kNoSpeech;
        QTest::newRow("only white space") << QByteArray("text=   \t ") << QString() << kNoSpeech;
        QTest::newRow("cancelled or timed out")
            << QByteArray("result=-4") << QString()
            << QStringLiteral("Распознавание отменено или превысило время ожидания. Запись сохранена");
        QTest::newRow("other negative result")
            << QByteArray("result=-7") << QString() << QStringLiteral("Локальное распознавание недоступно (-7). Запись сохранена");
        // The output buffer holds 65536 bytes, so a count of 65537 cannot be a length and must be
        // refused before that many bytes are read.
        QTest::newRow("count past the buffer")
            << QByteArray("text=abc\nresult=65537") << QString()
            << QStringLiteral("Локальное распознавание недоступно (65537). Запись сохранена");
        // 0xFF cannot occur in UTF-8, so the whole text is refused rather than shown with a
        // replacement character.
        QTest::newRow("invalid UTF-8") << QByteArray("hex=41ff42") << QString()
                                       << QStringLiteral("Распознанный текст повреждён. Запись сохранена");
        QTest::newRow("output allocation fails")
            << QByteArray("alloc_fail=65536") << QString() << QStringLiteral("Недостаточно памяти для распознавания");
    }

    void libraryResults()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, text);
        QFETCH(QString, failure);
        TempHome home;
        SpeechKit kit(home);
        kit.script(script);
        const QString model = kit.setup.modelAsset;
        QString got;
        QString failed;
        try {
            got = asrInfer(kit.setup.libraryPath, model, tenthOfASecond());
        } catch (const FormatError &error) {
            failed = error.text();
        }
        QCOMPARE(failed, failure);
        QCOMPARE(got, text);
        const QStringList log = kit.log();
        // Path with its zero byte, the samples, the output buffer.
        QCOMPARE(log.mid(0, 3), QStringList({QStringLiteral("alloc %1").arg(model.toUtf8().size() + 1),
                                             QStringLiteral("alloc 6400"), QStringLiteral("alloc 65536")}));
        // Three frees are expected in the failure rows too. When the output buffer could not be
        // made, its free is the one logged as null, so the count still holds.
        QCOMPARE(log.filter(QRegularExpression(QStringLiteral("^free"))).size(), 3);
        if (failure.contains(QStringLiteral("памяти"))) {
            QVERIFY(log.contains(QStringLiteral("free null")));
            QVERIFY(!kit.logHas(QStringLiteral("transcribe")));
        } else {
            QVERIFY(log.contains(QStringLiteral("transcribe model=%1 samples=1600 capacity=65536 first=0.25 last=0.25")
                                     .arg(model)));
        }
    }

    void missingLibraryIsTheLoadersError()
    {
        TempHome home;
        SpeechKit kit(home);
        bool loaderError = false;
        try {
            asrInfer(home.file(QStringLiteral("libpellicor_asr.so")), kit.setup.modelAsset, tenthOfASecond());
        } catch (const FormatError &) {
        } catch (const platform::SpeechLibraryError &) {
            loaderError = true;
        }
        QVERIFY(loaderError);
        kit.setup.libraryPath = home.file(QStringLiteral("libpellicor_asr.so"));
        NativeAsr asr(kit.setup);
        asr.cancel(); // nothing to stop, and no failure
    }

    void modelCopyIsWrittenOnceThroughPart()
    {
        TempHome home;
        SpeechKit kit(home);
        NativeAsr asr(kit.setup);
        QCOMPARE(awaitTask(asr.prepare()), kit.modelCopy());
        QCOMPARE(zelvora::test::readFile(kit.modelCopy()), zelvora::test::readFile(kit.setup.modelAsset));
        QVERIFY(!QFile::exists(kit.modelCopy() + QStringLiteral(".part")));
        // The prepared path is reused without another look at the asset.
        zelvora::test::writeFile(kit.setup.modelAsset, "damaged");
        QCOMPARE(awaitTask(asr.prepare()), kit.modelCopy());
        // A later run confirms its copy and needs no asset.
        QFile::remove(kit.setup.modelAsset);
        NativeAsr later(kit.setup);
        QCOMPARE(awaitTask(later.prepare()), kit.modelCopy());
    }

    void copyWithAnotherDigestIsReplaced()
    {
        TempHome home;
        SpeechKit kit(home);
        QDir().mkpath(QFileInfo(kit.modelCopy()).path());
        // The wrong copy has the model's length, so a size check cannot tell it apart and the
        // digest has to.
        zelvora::test::writeFile(kit.modelCopy(), QByteArray(int(zelvora::test::kTestModelBytes), 'x'));
        NativeAsr asr(kit.setup);
        QCOMPARE(awaitTask(asr.prepare()), kit.modelCopy());
        QCOMPARE(zelvora::test::readFile(kit.modelCopy()), zelvora::test::readFile(kit.setup.modelAsset));
    }

    void linksAreRefused()
    {
        TempHome home;
        SpeechKit kit(home);
        const QString folder = QFileInfo(kit.modelCopy()).path();
        const QString elsewhere = home.file(QStringLiteral("elsewhere"));
        QDir().mkpath(elsewhere);
        QDir().mkpath(kit.setup.supportFolder);
        // link() will not replace an existing name, so up to here just the support folder and the
        // link's target are made, not the folder itself.
        QVERIFY(QFile::link(elsewhere, folder));
        NativeAsr asr(kit.setup);
        QCOMPARE(prepareFailure(asr), QStringLiteral("Недопустимая папка распознавания"));
        // Removing a link leaves its target in place, so elsewhere can hold the target file of the
        // next two cases.
        QFile::remove(folder);

        QDir().mkpath(folder);
        const QString target = home.file(QStringLiteral("elsewhere/model.bin"));
        zelvora::test::writeFile(target, "other");
        QVERIFY(QFile::link(target, kit.modelCopy()));
        QCOMPARE(prepareFailure(asr), QStringLiteral("Недопустимая модель"));
        // The target must keep its bytes: writing through the linked name would have changed a
        // file outside the folder.
        QCOMPARE(zelvora::test::readFile(target), QByteArray("other"));
        QFile::remove(kit.modelCopy());

        // With the model name free again, preparation gets as far as the .part file, which has its
        // own message.
        QVERIFY(QFile::link(target, kit.modelCopy() + QStringLiteral(".part")));
        QCOMPARE(prepareFailure(asr), QStringLiteral("Недопустимый файл модели"));
        QCOMPARE(zelvora::test::readFile(target), QByteArray("other"));
        QVERIFY(!QFile::exists(kit.modelCopy()));
    }

    void missingOrWrongAssetIsADamagedKit()
    {
        TempHome home;
        SpeechKit kit(home);
        const QByteArray shipped = zelvora::test::readFile(kit.setup.modelAsset);
        QFile::remove(kit.setup.modelAsset);
        NativeAsr asr(kit.setup);
        QCOMPARE(prepareFailure(asr), kDamagedKit);
        QByteArray altered = shipped;
        // One flipped bit keeps the length, so the digest alone can tell that the asset is wrong.
        altered[100] = char(altered[100] ^ 1);
        zelvora::test::writeFile(kit.setup.modelAsset, altered);
        QCOMPARE(prepareFailure(asr), kDamagedKit);
        QVERIFY(!QFile::exists(kit.modelCopy()));
        // A failed preparation is forgotten: the next use tries again.
        zelvora::test::writeFile(kit.setup.modelAsset, shipped);
        QCOMPARE(prepareFailure(asr), QString());

        // An installation without a pinned model has no kit at all.
        NativeAsrSetup unpinned = kit.setup;
        unpinned.modelBytes = 0;
        unpinned.modelSha256.clear();
        // A fresh folder is needed because the support folder used above now holds a good copy.
        unpinned.supportFolder = home.file(QStringLiteral("other-support"));
        NativeAsr bare(unpinned);
        QCOMPARE(prepareFailure(bare), kDamagedKit);
    }

    void transcribeRefusesAnOversizedFileUnread()
    {
        TempHome home;
        SpeechKit kit(home);
        kit.script("text=никогда");
        NativeAsr asr(kit.setup);
        const QString file = home.file(QStringLiteral("qzr-big.wav"));
        QFile big(file);
        QVERIFY(big.open(QIODevice::WriteOnly));
        // resize() gives the length without writing samples. asrPcm answers this same length with
        // kNotWav, so the different text below shows that the size was refused earlier, before
        // parsing.
        QVERIFY(big.resize(19'201'025));
        big.close();
        QString failed;
        try {
            awaitTask(asr.transcribe(file));
        } catch (const FormatError &error) {
            failed = error.text();
        }
        QCOMPARE(failed, QStringLiteral("Запись слишком большая"));
        QVERIFY(!kit.logHas(QStringLiteral("alloc")));
    }

    void transcribeRunsTwoRecognitionsAtOnce()
    {
        TempHome home;
        SpeechKit kit(home);
        kit.script("text=два слова\ndelay_ms=150");
        NativeAsr asr(kit.setup);
        const QString file = home.file(QStringLiteral("qzr1.wav"));
        zelvora::test::writeFile(file, wavtest::riff(wavtest::fmt() + wavtest::data(3200)));
        zelvora::test::Outcome<QString> first;
        zelvora::test::Outcome<QString> second;
        // Both are started before either is waited for, and the scripted delay gives them time to
        // overlap.
        auto a = zelvora::test::capture(asr.transcribe(file), &first);
        auto b = zelvora::test::capture(asr.transcribe(file), &second);
        zelvora::test::finish(first);
        zelvora::test::finish(second);
        QCOMPARE(*first.value, QStringLiteral("два слова"));
        QCOMPARE(*second.value, QStringLiteral("два слова"));
        QCOMPARE(kit.log().filter(QStringLiteral("transcribe model=") + kit.modelCopy()).size(), 2);
    }

    void cancelReachesARunningRecognition()
    {
        TempHome home;
        SpeechKit kit(home);
        kit.script("wait_cancel=1\ntext=не дойдёт");
        NativeAsr asr(kit.setup);
        const QString file = home.file(QStringLiteral("qzr2.wav"));
        zelvora::test::writeFile(file, wavtest::riff(wavtest::fmt() + wavtest::data(3200)));
        zelvora::test::Outcome<QString> outcome;
        auto running = zelvora::test::capture(asr.transcribe(file), &outcome);
        // Cancelling earlier could find nothing to stop, so the test waits until the library has
        // been entered. The script then holds the call until cancel() arrives.
        QTRY_VERIFY_WITH_TIMEOUT(kit.logHas(QStringLiteral("transcribe")), 20000);
        QVERIFY(!outcome.done);
        asr.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.done, 20000);
        QCOMPARE(failureText(outcome.failure),
                 QStringLiteral("Распознавание отменено или превысило время ожидания. Запись сохранена"));
        QVERIFY(kit.log().contains(QStringLiteral("cancelled")));
    }
};

ZELVORA_TEST(NativeAsrTest)
#include "native_asr_test.moc"
