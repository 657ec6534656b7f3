#include "../network/link_rig.h"

#include "atomic_file.h"
#include "crypto.h"
#include "photo_archive.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::PhotoArchive;

namespace {

const QByteArray kPhoto = "\xFF\xD8\xFF photo bytes";

Json transfer(const std::string &id = "0123456789abcdef0123456789abcdef01234567")
{
    Json photo = Json::object();
    photo["originals"] = true;
    photo["taken"] = qint64(1'714'564'800'000); // 2024-05-01T12:00:00Z
    photo["media_id"] = 42;
    photo["batch"] = "0123456789abcdef0123456789abcdef";
    photo["original_name"] = "IMG_0042.JPG";
    photo["mime"] = "image/jpeg";
    photo["album"] = "Отпуск";
    Json t = Json::object();
    t["id"] = id;
    t["kind"] = "photo";
    t["sha256"] = quillon::resourceHash(kPhoto).toStdString();
    t["size"] = qint64(kPhoto.size());
    t["sender"] = "phone-1";
    t["host_id"] = "host-1";
    t["photo"] = photo;
    return t;
}

QString failureOfCall(const std::function<void()> &call)
{
    try {
        call();
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return QString();
}

} // namespace

class PhotoArchiveTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void filesByMonth_data();
    void filesByMonth();
    void metadataRules_data();
    void metadataRules();
    void recordAndRepeat();
    void samePhotoTwoTransfers();
    void conflictsAndChangedCopies();
};

void PhotoArchiveTest::filesByMonth_data()
{
    QTest::addColumn<qint64>("taken");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("original");
    QTest::newRow("May 2024") << qint64(1'714'564'800'000) << "image/jpeg" << "2024-05/@.jpg";
    QTest::newRow("unknown time") << qint64(0) << "image/png" << "Без_даты/@.png";
    QTest::newRow("the last moment allowed") << qint64(4'102'444'800'000) << "image/heic" << "2100-01/@.heic";
    QTest::newRow("new year by UTC") << qint64(1'704'072'600'000) << "image/x-adobe-dng" << "2024-01/@.dng";
    QTest::newRow("other image type") << qint64(0) << "image/tiff" << "Без_даты/@.image";
}

void PhotoArchiveTest::filesByMonth()
{
    QFETCH(qint64, taken);
    QFETCH(QString, mime);
    QFETCH(QString, original);
    TempHome home;
    const QString file = home.file(QStringLiteral("download.jpg"));
    writeFile(file, kPhoto);
    Json t = transfer();
    t["photo"]["taken"] = taken;
    t["photo"]["mime"] = mime.toStdString();
    const QString relative = QStringLiteral("originals/") + original.replace(u'@', quillon::resourceHash(kPhoto));
    const Json record = PhotoArchive(home.path()).ingest(file, t);
    JSON_COMPARE(record["original"], Json(relative.toStdString()));
    QCOMPARE(readFile(home.file(QStringLiteral("photo-library/") + relative)), kPhoto);
}

void PhotoArchiveTest::metadataRules_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("taken -1") << "taken" << "-1" << false;
    QTest::newRow("taken past 2100") << "taken" << "4102444800001" << false;
    QTest::newRow("taken 1.5") << "taken" << "1.5" << false;
    QTest::newRow("media_id 0") << "media_id" << "0" << false;
    QTest::newRow("upper-case batch") << "batch" << "\"0123456789ABCDEF0123456789abcdef\"" << false;
    QTest::newRow("empty name") << "original_name" << "\"\"" << false;
    QTest::newRow("181 characters") << "original_name" << QString("\"" + QString(181, u'n') + "\"") << false;
    QTest::newRow("180 characters") << "original_name" << QString("\"" + QString(180, u'n') + "\"") << true;
    QTest::newRow("slash in the name") << "original_name" << "\"a/b.jpg\"" << false;
    QTest::newRow("colon and question mark") << "original_name" << "\"a:b?.jpg\"" << true;
    QTest::newRow("video") << "mime" << "\"video/mp4\"" << false;
    QTest::newRow("bare image/") << "mime" << "\"image/\"" << false;
    QTest::newRow("not originals") << "originals" << "false" << false;
}

void PhotoArchiveTest::metadataRules()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(bool, accepted);
    TempHome home;
    const QString file = home.file(QStringLiteral("download.jpg"));
    writeFile(file, kPhoto);
    Json t = transfer();
    t["photo"][field.toStdString()] = Json::parse(value.toStdString());
    const QString failure = failureOfCall([&] { PhotoArchive(home.path()).ingest(file, t); });
    QCOMPARE(failure, accepted ? QString() : QStringLiteral("Недопустимые метаданные фототеки"));
    QCOMPARE(QDir(home.file(QStringLiteral("photo-library"))).exists(), accepted);
}

void PhotoArchiveTest::recordAndRepeat()
{
    TempHome home;
    const QString file = home.file(QStringLiteral("download.jpg"));
    writeFile(file, kPhoto);
    const Json t = transfer();
    const Json record = PhotoArchive(home.path()).ingest(file, t);
    const QString recordFile = home.file(QStringLiteral("photo-library/records/0123456789abcdef0123456789abcdef01234567.json"));
    const QByteArray stored = readFile(recordFile);
    std::vector<std::string> keys;
    for (const auto &[key, item] : record.items())
        keys.push_back(key);
    QVERIFY((keys == std::vector<std::string>{"schema", "transfer_id", "source_device", "host_id", "sha256", "size",
                                               "original", "source", "analysis", "grouping", "verified_original"}));
    QCOMPARE(stored, QByteArray::fromStdString(record.dump()));
    JSON_COMPARE(record["source"], t["photo"]);
    JSON_COMPARE(record["analysis"]["status"], Json("pending"));
    const Json again = PhotoArchive(home.path()).ingest(file, t);
    JSON_COMPARE(again, record);
    QCOMPARE(readFile(recordFile), stored);

    writeFile(file, "other bytes!");
    QCOMPARE(failureOfCall([&] { PhotoArchive(home.path()).ingest(file, t); }), QStringLiteral("Оригинал не прошёл проверку"));
}

void PhotoArchiveTest::samePhotoTwoTransfers()
{
    TempHome home;
    const QString file = home.file(QStringLiteral("download.jpg"));
    writeFile(file, kPhoto);
    PhotoArchive(home.path()).ingest(file, transfer());
    PhotoArchive(home.path()).ingest(file, transfer("1111111111111111111111111111111111111111"));
    QCOMPARE(QDir(home.file(QStringLiteral("photo-library/originals/2024-05"))).entryList(QDir::Files).size(), 1);
    QCOMPARE(QDir(home.file(QStringLiteral("photo-library/records"))).entryList(QDir::Files).size(), 2);
}

void PhotoArchiveTest::conflictsAndChangedCopies()
{
    TempHome home;
    const QString file = home.file(QStringLiteral("download.jpg"));
    writeFile(file, kPhoto);
    const Json first = PhotoArchive(home.path()).ingest(file, transfer());
    const QString recordFile = home.file(QStringLiteral("photo-library/records/0123456789abcdef0123456789abcdef01234567.json"));
    const QByteArray stored = readFile(recordFile);
    Json other = transfer();
    other["sender"] = "phone-2";
    QCOMPARE(failureOfCall([&] { PhotoArchive(home.path()).ingest(file, other); }), QStringLiteral("Конфликт журнала фото"));
    other = transfer();
    other["photo"]["album"] = "Другой";
    QCOMPARE(failureOfCall([&] { PhotoArchive(home.path()).ingest(file, other); }), QStringLiteral("Конфликт журнала фото"));
    QCOMPARE(readFile(recordFile), stored);

    const QString copy = home.file(QStringLiteral("photo-library/") + QString::fromStdString(first["original"].get<std::string>()));
    writeFile(copy, "tampered bytes");
    QCOMPARE(failureOfCall([&] { PhotoArchive(home.path()).ingest(file, transfer("2222222222222222222222222222222222222222")); }),
             QStringLiteral("Архив изменён; не перезаписываем"));
    QCOMPARE(readFile(copy), QByteArray("tampered bytes"));

    TempHome linked;
    const QString outside = linked.file(QStringLiteral("outside"));
    QDir().mkpath(outside);
    QDir().mkpath(linked.file(QStringLiteral("photo-library")));
    QVERIFY(QFile::link(outside, linked.file(QStringLiteral("photo-library/originals"))));
    writeFile(linked.file(QStringLiteral("download.jpg")), kPhoto);
    QCOMPARE(failureOfCall([&] { PhotoArchive(linked.path()).ingest(linked.file(QStringLiteral("download.jpg")), transfer()); }),
             QStringLiteral("Архив не должен содержать ссылки"));
    QCOMPARE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

ZELVORA_TEST(PhotoArchiveTest)
#include "photo_archive_test.moc"
