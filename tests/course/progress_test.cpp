#include "test_support.h"

#include "async.h"
#include "damaged_copies.h"
#include "errors.h"
#include "progress.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>

#include <qcoro/qcorotask.h>

#include "await_task.h"

#include <memory>
#include <vector>

using namespace quillon;

namespace {

const QString kSaveFailed = QStringLiteral("Не удалось сохранить прогресс: ");

// A record that passes the reader, with one member changed by the row.
QByteArray recordWith(const std::function<void(Json &)> &edit)
{
    Json record = Json::object();
    record["schema"] = 1;
    record["courseVersion"] = "2.0.0";
    record["exercises"] = Json::array({"L01"});
    record["checks"] = Json::object();
    record["challenges"] = Json::array();
    record["notes"] = Json::object();
    record["lastLesson"] = "L02";
    record["os"] = "Windows";
    record["evidenceKind"] = "self_report";
    edit(record);
    return QByteArray::fromStdString(record.dump());
}

Json noteOf(const QString &text)
{
    Json notes = Json::object();
    notes["L01"] = text.toStdString();
    return notes;
}

// Holds a save at its turn until the test opens it.
class Gate : public QObject {
    Q_OBJECT
public:
    bool open = false;
    void release()
    {
        open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

QCoro::Task<> passGate(QPointer<Gate> gate)
{
    if (!gate || gate->open)
        co_return;
    SignalWait opened(gate.data(), &Gate::opened);
    co_await opened;
}

// One gate per save, in the order the saves take their turn.
struct Gates {
    std::vector<std::unique_ptr<Gate>> gates;
    int calls = 0;

    explicit Gates(ProgressStore &store, int count)
    {
        for (int i = 0; i < count; ++i)
            gates.push_back(std::make_unique<Gate>());
        store.setBeforeWrite([this] {
            const int index = calls++;
            QPointer<Gate> gate = index < int(gates.size()) ? gates[std::size_t(index)].get() : nullptr;
            return passGate(gate);
        });
    }
};

struct Folder {
    zelvora::test::TempHome home;
    QString brennik = home.dataDir() + QStringLiteral("/brennik");
    QString file(const QString &name) const { return brennik + u'/' + name; }
    QByteArray read(const QString &name) const { return zelvora::test::readFile(file(name)); }
    bool has(const QString &name) const { return QFileInfo::exists(file(name)); }
    void write(const QString &name, const QByteArray &bytes) const
    {
        QDir().mkpath(brennik);
        zelvora::test::writeFile(file(name), bytes);
    }
};

QByteArray encoded(const Progress &progress)
{
    return QByteArray::fromStdString(progress.toJson().dump());
}

} // namespace

class ProgressTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void writtenInTheFilesOrder();
    void firstStartAndTheFirstSaves();
    void unsupportedFileIsKeptAsDamaged_data();
    void unsupportedFileIsKeptAsDamaged();
    void eachDamageKeepsItsOwnCopy();
    void loadFallsBackWithoutWriting();
    void quickChangesReportTheLatestSave_data();
    void quickChangesReportTheLatestSave();
    void failedSaveIsShownAndRetried_data();
    void failedSaveIsShownAndRetried();
    void importProgress();
    void completed_data();
    void completed();
};

void ProgressTest::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");   // empty: the record is read
    QTest::addColumn<QByteArray>("checks"); // as written back, when read

    const QString unsupported = QStringLiteral("Неподдерживаемая версия прогресса");
    const QString format = QStringLiteral("Некорректный формат прогресса");
    const QString badChecks = QStringLiteral("Некорректные условия проверки");
    const QString badNote = QStringLiteral("Некорректная заметка");
    const QString badLessons = QStringLiteral("Некорректный список занятий");
    const QString surrogatePair = QString::fromUtf8("😀");

    QTest::newRow("repeated positions collapse")
        << recordWith([](Json &r) { r["checks"] = Json::parse(R"({"L01":[0,0,3]})"); }) << QString()
        << QByteArray(R"({"L01":[0,3]})");
    QTest::newRow("positions sorted, empty list kept")
        << recordWith([](Json &r) { r["checks"] = Json::parse(R"({"L04":[9,2],"L02":[]})"); }) << QString()
        << QByteArray(R"({"L04":[2,9],"L02":[]})");
    QTest::newRow("unknown keys, no evidenceKind")
        << recordWith([](Json &r) {
               r.erase("evidenceKind");
               r["later"] = Json::parse(R"({"x":[1]})");
           })
        << QString() << QByteArray("{}");
    QTest::newRow("evidenceKind of another kind")
        << recordWith([](Json &r) { r["evidenceKind"] = 7; }) << QString() << QByteArray("{}");
    QTest::newRow("note of 10000 units")
        << recordWith([](Json &r) { r["notes"] = noteOf(QString(10'000, u'я')); }) << QString() << QByteArray("{}");
    QTest::newRow("note of 10000 units in surrogate pairs")
        << recordWith([&](Json &r) { r["notes"] = noteOf(surrogatePair.repeated(5'000)); }) << QString()
        << QByteArray("{}");

    QTest::newRow("not JSON") << QByteArray("{\"schema\":") << QStringLiteral("Некорректный формат данных")
                              << QByteArray();
    QTest::newRow("bare array") << QByteArray("[]") << unsupported << QByteArray();
    QTest::newRow("schema 2") << recordWith([](Json &r) { r["schema"] = 2; }) << unsupported << QByteArray();
    QTest::newRow("schema as text") << recordWith([](Json &r) { r["schema"] = "1"; }) << unsupported << QByteArray();
    QTest::newRow("course version 2.0.1")
        << recordWith([](Json &r) { r["courseVersion"] = "2.0.1"; }) << unsupported << QByteArray();
    QTest::newRow("no course version")
        << recordWith([](Json &r) { r.erase("courseVersion"); }) << unsupported << QByteArray();

    QTest::newRow("lastLesson L00") << recordWith([](Json &r) { r["lastLesson"] = "L00"; }) << format << QByteArray();
    QTest::newRow("lastLesson with a line feed")
        << recordWith([](Json &r) { r["lastLesson"] = "L01\n"; }) << format << QByteArray();
    QTest::newRow("os Android") << recordWith([](Json &r) { r["os"] = "Android"; }) << format << QByteArray();
    QTest::newRow("checks an array") << recordWith([](Json &r) { r["checks"] = Json::array(); }) << format
                                     << QByteArray();
    QTest::newRow("no notes") << recordWith([](Json &r) { r.erase("notes"); }) << format << QByteArray();

    QTest::newRow("check position 10")
        << recordWith([](Json &r) { r["checks"] = Json::parse(R"({"L01":[0,10]})"); }) << badChecks << QByteArray();
    QTest::newRow("check position -1")
        << recordWith([](Json &r) { r["checks"] = Json::parse(R"({"L01":[-1]})"); }) << badChecks << QByteArray();
    QTest::newRow("check position 1.0")
        << recordWith([](Json &r) { r["checks"] = Json::parse(R"({"L01":[1.0]})"); }) << badChecks << QByteArray();
    QTest::newRow("checks of L09")
        << recordWith([](Json &r) { r["checks"] = Json::parse(R"({"L09":[1]})"); }) << badChecks << QByteArray();
    QTest::newRow("checks not a list")
        << recordWith([](Json &r) { r["checks"] = Json::parse(R"({"L01":1})"); }) << badChecks << QByteArray();

    QTest::newRow("note of 10001 units")
        << recordWith([](Json &r) { r["notes"] = noteOf(QString(10'001, u'я')); }) << badNote << QByteArray();
    QTest::newRow("note of 10001 units with a surrogate pair")
        << recordWith([&](Json &r) { r["notes"] = noteOf(surrogatePair.repeated(5'000) + u'a'); }) << badNote
        << QByteArray();
    QTest::newRow("note of l01")
        << recordWith([](Json &r) { r["notes"] = Json::parse(R"({"l01":"x"})"); }) << badNote << QByteArray();
    QTest::newRow("note a number")
        << recordWith([](Json &r) { r["notes"] = Json::parse(R"({"L01":5})"); }) << badNote << QByteArray();

    QTest::newRow("exercise L09")
        << recordWith([](Json &r) { r["exercises"] = Json::array({"L01", "L09"}); }) << badLessons << QByteArray();
    QTest::newRow("exercise l01")
        << recordWith([](Json &r) { r["exercises"] = Json::array({"l01"}); }) << badLessons << QByteArray();
    QTest::newRow("challenge a number")
        << recordWith([](Json &r) { r["challenges"] = Json::array({1}); }) << badLessons << QByteArray();
    QTest::newRow("no challenges") << recordWith([](Json &r) { r.erase("challenges"); }) << badLessons
                                   << QByteArray();

    // The tests run in their order: the first failing one names the fault.
    QTest::newRow("checks named before lessons")
        << recordWith([](Json &r) {
               r["exercises"] = Json::array({"L09"});
               r["checks"] = Json::parse(R"({"L01":[10]})");
           })
        << badChecks << QByteArray();
    QTest::newRow("format named before checks")
        << recordWith([](Json &r) {
               r["os"] = "BeOS";
               r["checks"] = Json::parse(R"({"L01":[10]})");
           })
        << format << QByteArray();
}

void ProgressTest::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QFETCH(QByteArray, checks);
    if (!error.isEmpty()) {
        try {
            Progress::parse(QString::fromUtf8(text));
            QFAIL("the record was read");
        } catch (const FormatError &e) {
            QCOMPARE(e.text(), error);
        }
        return;
    }
    const Progress progress = Progress::parse(QString::fromUtf8(text));
    const Json written = progress.toJson();
    QCOMPARE(QByteArray::fromStdString(written["checks"].dump()), checks);
    QVERIFY(written["evidenceKind"] == Json("self_report"));
    QCOMPARE(progress.lastLesson, QStringLiteral("L02"));
    QCOMPARE(progress.os, QStringLiteral("Windows"));
    // What is written reads back as the same record.
    QVERIFY(Progress::parse(encoded(progress)).toJson() == written);
}

void ProgressTest::writtenInTheFilesOrder()
{
    Progress progress;
    progress.exercises.insert(QStringLiteral("L03"));
    progress.exercises.insert(QStringLiteral("L01"));
    progress.exercises.insert(QStringLiteral("L03"));
    progress.checks[QStringLiteral("L05")].insert(4);
    progress.checks[QStringLiteral("L05")].insert(1);
    progress.checks[QStringLiteral("L02")];
    progress.challenges.insert(QStringLiteral("L08"));
    progress.challenges.insert(QStringLiteral("L02"));
    progress.notes[QStringLiteral("L07")] = QStringLiteral("готово \"в кавычках\"");
    progress.notes[QStringLiteral("L01")] = QString();
    progress.lastLesson = QStringLiteral("L05");
    progress.os = QStringLiteral("macOS");
    QCOMPARE(QString::fromUtf8(encoded(progress)),
             QStringLiteral(R"({"schema":1,"courseVersion":"2.0.0","exercises":["L01","L03"],)"
                            R"("checks":{"L05":[1,4],"L02":[]},"challenges":["L02","L08"],)"
                            R"("notes":{"L07":"готово \"в кавычках\"","L01":""},"lastLesson":"L05","os":"macOS",)"
                            R"("evidenceKind":"self_report"})"));
}

void ProgressTest::firstStartAndTheFirstSaves()
{
    Folder folder;
    ProgressStore store(folder.brennik);
    const Progress loaded = zelvora::test::awaitTask(store.load());
    QCOMPARE(loaded.lastLesson, QStringLiteral("L01"));
    QCOMPARE(loaded.os, QStringLiteral("Linux"));
    QVERIFY(loaded.exercises.empty() && loaded.checks.empty() && loaded.challenges.empty() && loaded.notes.empty());
    QVERIFY(!QFileInfo::exists(folder.brennik)); // loading writes nothing

    ProgressController controller(loaded, store);
    QSignalSpy notified(&controller, &ProgressController::changed);
    controller.change([](Progress &p) { p.exercises.insert(QStringLiteral("L01")); });
    QVERIFY(controller.saving());
    QCOMPARE(controller.revision(), 1);
    QCOMPARE(notified.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
    QCOMPARE(notified.size(), 2);
    QVERIFY(!controller.saveError());
    const QByteArray first = folder.read(QStringLiteral("progress.json"));
    QCOMPARE(first, QByteArray(R"({"schema":1,"courseVersion":"2.0.0","exercises":["L01"],"checks":{},)"
                               R"("challenges":[],"notes":{},"lastLesson":"L01","os":"Linux",)"
                               R"("evidenceKind":"self_report"})"));
    QVERIFY(!folder.has(QStringLiteral("progress.backup.json")));
    QVERIFY(!folder.has(QStringLiteral("progress.tmp")));

    controller.change([](Progress &p) { p.notes[QStringLiteral("L01")] = QStringLiteral("заметка"); });
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
    QCOMPARE(folder.read(QStringLiteral("progress.backup.json")), first);
    QCOMPARE(folder.read(QStringLiteral("progress.json")), encoded(controller.progress()));
    QVERIFY(damagedCopies(folder.brennik, QStringLiteral("progress")).isEmpty());
    QCOMPARE(controller.revision(), 2);

    // A fresh start reads what was saved.
    ProgressStore again(folder.brennik);
    QVERIFY(zelvora::test::awaitTask(again.load()) == controller.progress());
}

void ProgressTest::unsupportedFileIsKeptAsDamaged_data()
{
    QTest::addColumn<bool>("withBackup");
    QTest::newRow("backup loaded") << true;
    QTest::newRow("defaults loaded") << false;
}

void ProgressTest::unsupportedFileIsKeptAsDamaged()
{
    QFETCH(bool, withBackup);
    Folder folder;
    const QByteArray future = recordWith([](Json &r) { r["schema"] = 2; });
    folder.write(QStringLiteral("progress.json"), future);
    const QByteArray backup = recordWith([](Json &r) { r["lastLesson"] = "L03"; });
    if (withBackup)
        folder.write(QStringLiteral("progress.backup.json"), backup);

    ProgressStore store(folder.brennik);
    const Progress loaded = zelvora::test::awaitTask(store.load());
    QCOMPARE(loaded.lastLesson, withBackup ? QStringLiteral("L03") : QStringLiteral("L01"));
    QCOMPARE(folder.read(QStringLiteral("progress.json")), future);
    QVERIFY(damagedCopies(folder.brennik, QStringLiteral("progress")).isEmpty());

    ProgressController controller(loaded, store);
    controller.change([](Progress &p) { p.os = QStringLiteral("macOS"); });
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
    QVERIFY(!controller.saveError());
    QCOMPARE(damagedCopies(folder.brennik, QStringLiteral("progress")), QStringList{QStringLiteral("progress.damaged-1.json")});
    QCOMPARE(folder.read(QStringLiteral("progress.damaged-1.json")), future);
    QCOMPARE(folder.read(QStringLiteral("progress.json")), encoded(controller.progress()));
    // The backup keeps the last valid record; a damaged one never lands there.
    QCOMPARE(folder.has(QStringLiteral("progress.backup.json")), withBackup);
    if (withBackup)
        QCOMPARE(folder.read(QStringLiteral("progress.backup.json")), backup);
}

void ProgressTest::eachDamageKeepsItsOwnCopy()
{
    Folder folder;
    ProgressStore store(folder.brennik);
    ProgressController controller(Progress{}, store);
    const auto damaged = [](int damage) -> QByteArray { return QByteArray("{\"schema\":") + QByteArray::number(damage); };
    for (int damage = 1; damage <= kKeptDamagedCopies + 2; ++damage) {
        folder.write(QStringLiteral("progress.json"), damaged(damage));
        controller.change([damage](Progress &p) { p.notes[QStringLiteral("L01")] = QString::number(damage); });
        QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
        QVERIFY(!controller.saveError());
    }
    // The newest few, each with its own bytes; the oldest went first.
    const QStringList copies = damagedCopies(folder.brennik, QStringLiteral("progress"));
    QCOMPARE(copies.size(), kKeptDamagedCopies);
    for (int i = 0; i < kKeptDamagedCopies; ++i) {
        QCOMPARE(copies[i], QStringLiteral("progress.damaged-%1.json").arg(i + 3));
        QCOMPARE(folder.read(copies[i]), damaged(i + 3));
    }
    QVERIFY(!folder.has(QStringLiteral("progress.backup.json")));
}

void ProgressTest::loadFallsBackWithoutWriting()
{
    Folder folder;
    folder.write(QStringLiteral("progress.json"), "{\"schema\":1");
    folder.write(QStringLiteral("progress.backup.json"), "[]");
    ProgressStore store(folder.brennik);
    QVERIFY(zelvora::test::awaitTask(store.load()) == Progress{});
    QCOMPARE(QDir(folder.brennik).entryList(QDir::Files | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("progress.backup.json"), QStringLiteral("progress.json")}));
    QCOMPARE(folder.read(QStringLiteral("progress.json")), QByteArray("{\"schema\":1"));

    // A folder in place of the record: the backup is read.
    QFile::remove(folder.file(QStringLiteral("progress.json")));
    QDir().mkpath(folder.file(QStringLiteral("progress.json")));
    folder.write(QStringLiteral("progress.backup.json"), recordWith([](Json &r) { r["os"] = "macOS"; }));
    QCOMPARE(zelvora::test::awaitTask(store.load()).os, QStringLiteral("macOS"));
}

void ProgressTest::quickChangesReportTheLatestSave_data()
{
    QTest::addColumn<bool>("firstFails");
    QTest::newRow("both succeed") << false;
    QTest::newRow("only the first fails") << true;
}

void ProgressTest::quickChangesReportTheLatestSave()
{
    QFETCH(bool, firstFails);
    Folder folder;
    ProgressStore store(folder.brennik);
    Gates gates(store, 2);
    ProgressController controller(Progress{}, store);
    QStringList errorsSeen;
    connect(&controller, &ProgressController::changed, &controller, [&] {
        if (controller.saveError())
            errorsSeen << *controller.saveError();
    });

    controller.change([](Progress &p) { p.exercises.insert(QStringLiteral("L01")); });
    const QByteArray firstText = encoded(controller.progress());
    controller.change([](Progress &p) { p.exercises.insert(QStringLiteral("L02")); });
    const QByteArray secondText = encoded(controller.progress());
    QCOMPARE(controller.revision(), 2);
    QTRY_COMPARE(gates.calls, 1);
    QVERIFY(controller.saving());

    if (firstFails)
        QVERIFY(QDir().mkpath(folder.file(QStringLiteral("progress.tmp"))));
    gates.gates[0]->release();
    // The second save takes its turn only after the first has ended.
    QTRY_COMPARE(gates.calls, 2);
    QVERIFY(controller.saving());
    QVERIFY(!controller.saveError());
    if (firstFails) {
        QVERIFY(!folder.has(QStringLiteral("progress.json")));
        QVERIFY(QDir().rmdir(folder.file(QStringLiteral("progress.tmp"))));
    } else {
        QCOMPARE(folder.read(QStringLiteral("progress.json")), firstText);
    }

    gates.gates[1]->release();
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
    QVERIFY(!controller.saveError());
    QVERIFY(errorsSeen.isEmpty());
    QCOMPARE(folder.read(QStringLiteral("progress.json")), secondText);
    QCOMPARE(folder.has(QStringLiteral("progress.backup.json")), !firstFails);
    if (!firstFails)
        QCOMPARE(folder.read(QStringLiteral("progress.backup.json")), firstText);
}

void ProgressTest::failedSaveIsShownAndRetried_data()
{
    QTest::addColumn<QString>("blocker"); // a path made into the wrong kind of thing
    QTest::addColumn<bool>("asFolder");
    QTest::addColumn<QString>("reason");
    QTest::newRow("temporary file a folder") << QStringLiteral("brennik/progress.tmp") << true
                                             << QStringLiteral("не удалось записать файл progress.tmp");
    QTest::newRow("backup a folder") << QStringLiteral("brennik/progress.backup.json") << true
                                     << QStringLiteral("не удалось записать файл progress.backup.json");
    QTest::newRow("brennik a file") << QStringLiteral("brennik") << false
                                    << QStringLiteral("не удалось создать папку brennik");
}

void ProgressTest::failedSaveIsShownAndRetried()
{
    QFETCH(QString, blocker);
    QFETCH(bool, asFolder);
    QFETCH(QString, reason);
    Folder folder;
    const QByteArray old = recordWith([](Json &) {});
    if (asFolder)
        folder.write(QStringLiteral("progress.json"), old);
    const QString blocking = folder.home.dataDir() + u'/' + blocker;
    if (asFolder)
        QVERIFY(QDir().mkpath(blocking));
    else
        zelvora::test::writeFile(blocking, "not a folder");

    ProgressStore store(folder.brennik);
    ProgressController controller(zelvora::test::awaitTask(store.load()), store);
    controller.change([](Progress &p) { p.challenges.insert(QStringLiteral("L04")); });
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
    QVERIFY(controller.saveError());
    QCOMPARE(*controller.saveError(), kSaveFailed + reason);
    QVERIFY(controller.progress().challenges.contains(QStringLiteral("L04"))); // kept in memory
    if (asFolder)
        QCOMPARE(folder.read(QStringLiteral("progress.json")), old);

    // The error stays until a later save succeeds, which writes the whole record.
    if (asFolder)
        QVERIFY(QDir(blocking).removeRecursively());
    else
        QVERIFY(QFile::remove(blocking));
    controller.change([](Progress &p) { p.lastLesson = QStringLiteral("L04"); });
    QVERIFY(controller.saveError());
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
    QVERIFY(!controller.saveError());
    const Progress saved = Progress::parse(folder.read(QStringLiteral("progress.json")));
    QVERIFY(saved.challenges.contains(QStringLiteral("L04")));
    QCOMPARE(saved.lastLesson, QStringLiteral("L04"));
}

void ProgressTest::importProgress()
{
    Folder folder;
    ProgressStore store(folder.brennik);
    ProgressController controller(Progress{}, store);
    QSignalSpy notified(&controller, &ProgressController::changed);
    try {
        controller.importProgress(QString::fromUtf8(recordWith([](Json &r) { r["exercises"] = Json::array({"L9"}); })));
        QFAIL("a refused text was taken");
    } catch (const FormatError &e) {
        QCOMPARE(e.text(), QStringLiteral("Некорректный список занятий"));
    }
    QVERIFY(controller.progress() == Progress{});
    QCOMPARE(controller.revision(), 0);
    QVERIFY(!controller.saving());
    QCOMPARE(notified.size(), 0);
    QVERIFY(!QFileInfo::exists(folder.brennik));

    const QByteArray text = recordWith([](Json &r) {
        r["notes"] = noteOf(QStringLiteral("перенесено"));
        r["foreign"] = true;
    });
    controller.importProgress(QString::fromUtf8(text));
    QCOMPARE(controller.progress().notes.find(QStringLiteral("L01")) ? *controller.progress().notes.find(QStringLiteral("L01")) : QString(),
             QStringLiteral("перенесено"));
    QCOMPARE(controller.revision(), 1);
    QVERIFY(controller.saving());
    QTRY_VERIFY_WITH_TIMEOUT(!controller.saving(), 60000);
    QCOMPARE(folder.read(QStringLiteral("progress.json")), encoded(Progress::parse(text)));
}

void ProgressTest::completed_data()
{
    QTest::addColumn<bool>("exercise");
    QTest::addColumn<bool>("challenge");
    QTest::addColumn<QList<int>>("ticked");
    QTest::addColumn<int>("checkCount");
    QTest::addColumn<bool>("expected");
    QTest::newRow("all done") << true << true << QList<int>{0, 1, 2} << 3 << true;
    QTest::newRow("a check missing") << true << true << QList<int>{0, 2} << 3 << false;
    QTest::newRow("extra ticks do not matter") << true << true << QList<int>{0, 1, 2, 7} << 3 << true;
    QTest::newRow("no checks to tick") << true << true << QList<int>{} << 0 << true;
    QTest::newRow("trainer missing") << false << true << QList<int>{0} << 1 << false;
    QTest::newRow("independent task missing") << true << false << QList<int>{0} << 1 << false;
}

void ProgressTest::completed()
{
    QFETCH(bool, exercise);
    QFETCH(bool, challenge);
    QFETCH(QList<int>, ticked);
    QFETCH(int, checkCount);
    QFETCH(bool, expected);
    Progress progress;
    const QString id = QStringLiteral("L06");
    if (exercise)
        progress.exercises.insert(id);
    if (challenge)
        progress.challenges.insert(id);
    if (!ticked.isEmpty()) {
        for (int position : ticked)
            progress.checks[id].insert(position);
    }
    // Marks of another lesson count for nothing here.
    progress.checks[QStringLiteral("L05")].insert(0);
    Folder folder;
    ProgressController controller(progress, ProgressStore(folder.brennik));
    QCOMPARE(controller.completed(id, checkCount), expected);
    QVERIFY(!controller.completed(QStringLiteral("L05"), 1));
}

ZELVORA_TEST(ProgressTest)
#include "progress_test.moc"
