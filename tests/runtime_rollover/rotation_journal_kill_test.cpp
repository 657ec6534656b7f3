#include "rotation_world.h"

#include "damaged_copies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace rotation_world;

namespace {

// The journal writes of a whole move, in order: a run (creating, prepared),
// the staging of the first request (first_attempting, first_started,
// first_completed) and a run to the end (relay_attempting, relay_committed,
// native_attempting, native_committed, activated).
constexpr int kJournalWrites = 10;

// What a process killed while the sibling of a save was being written leaves
// in it: nothing yet, a part, all but the last byte, or all of it (killed
// after the sync, before the rename).
QByteArray leftBehind(const QByteArray &save, const QString &form)
{
    if (form == QLatin1String("empty"))
        return {};
    if (form == QLatin1String("half"))
        return save.left(save.size() / 2);
    if (form == QLatin1String("all but one byte"))
        return save.left(save.size() - 1);
    return save;
}

// Drives the move on from whatever the profile holds, as the link and the
// controller would: the phase it ends in, or "uncertain".
std::string resume(World &world, const std::shared_ptr<ProviderSessionRotation> &rotation)
{
    // The phase as the object reads it: it settles an interrupted save first.
    const auto phase = [&rotation] {
        const std::optional<Json> state = rotation->read();
        return state ? (*state)["phase"].get<std::string>() : std::string();
    };
    try {
        std::string now = phase();
        if (now.empty() || now == "creating" || now == "prepared")
            awaitTask(rotation->run(plan()));
        now = phase();
        if ((now == "prepared" || now.rfind("first_", 0) == 0) && !awaitTask(world.stage(rotation)))
            return world.phase();
        awaitTask(rotation->run(plan()));
    } catch (const RotationUncertain &) {
        return "uncertain";
    }
    return world.phase();
}

} // namespace

class RotationJournalKillTest : public QObject {
    Q_OBJECT
private slots:
    void killedAtEachJournalWrite_data()
    {
        QTest::addColumn<int>("write");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("ends");
        const char *phases[kJournalWrites] = {"creating",         "prepared",         "first_attempting", "first_started",
                                              "first_completed",  "relay_attempting", "relay_committed",  "native_attempting",
                                              "native_committed", "activated"};
        for (int write = 1; write <= kJournalWrites; ++write) {
            for (const char *form : {"empty", "half", "all but one byte", "whole"}) {
                const bool whole = QLatin1String(form) == QLatin1String("whole");
                QString ends = QStringLiteral("activated");
                // A whole "creating" is taken as said, and a thread may exist.
                if (write == 1 && whole)
                    ends = QStringLiteral("uncertain");
                // The thread was made; the state file still says "creating".
                if (write == 2 && !whole)
                    ends = QStringLiteral("uncertain");
                // Recorded before the engine was asked: the first task is never
                // started a second time, so it waits for the controller.
                if (write == 3 && whole)
                    ends = QStringLiteral("first_attempting");
                QTest::addRow("%s, %s", phases[write - 1], form) << write << QString::fromLatin1(form) << ends;
            }
        }
    }
    void killedAtEachJournalWrite()
    {
        QFETCH(int, write);
        QFETCH(QString, form);
        QFETCH(QString, ends);
        zelvora::test::TempHome home;
        World world(home.path());
        const QString sibling = world.file() + QStringLiteral(".tmp");
        world.killAtWrite = write;
        bool stopped = false;
        try {
            resume(world, world.rotation());
        } catch (const quillon::FormatError &error) {
            stopped = error.text() == QStringLiteral("Изменилась рабочая область");
        }
        QVERIFY(stopped);
        QCOMPARE(world.journalWrites, write);
        QVERIFY(!world.killedSave.isEmpty());
        const QByteArray before = QFile::exists(world.file()) ? zelvora::test::readFile(world.file()) : QByteArray();
        const QByteArray torn = leftBehind(world.killedSave, form);
        zelvora::test::writeFile(sibling, torn);

        // A fresh object on the same profile.
        world.killAtWrite = 0;
        auto resumed = world.rotation();
        QCOMPARE(QString::fromStdString(resume(world, resumed)), ends);

        // Nothing whose outcome was unknown went out twice: one thread, one
        // first task, one commit; only the owner step is repeated, word for
        // word, when its answer may have been lost.
        QVERIFY(world.threadsCreated <= 1);
        QVERIFY(world.turnsStarted <= 1);
        QVERIFY(world.posts <= 1);
        QVERIFY(world.ownerCalls <= 2);
        if (world.ownerCalls == 2)
            QCOMPARE(quillon::canonicalJsonText(world.ownerRequests[0]), quillon::canonicalJsonText(world.ownerRequests[1]));
        QCOMPARE(world.ownerCalls == 2, write == 9 && form != QLatin1String("whole"));
        if (ends == QLatin1String("activated")) {
            QCOMPARE(world.threadsCreated, 1);
            QCOMPARE(world.turnsStarted, 1);
            QCOMPARE(world.posts, 1);
            // The project is bound to the new thread again, here on this
            // device, when the kill came after the binding and before its record.
            QCOMPARE(world.activations, write == kJournalWrites && form != QLatin1String("whole") ? 2 : 1);
        }
        QVERIFY(!QFile::exists(sibling));

        // A torn save is kept aside, byte for byte; a whole one became the state.
        const QFileInfo info(world.file());
        const QStringList kept = quillon::damagedCopies(info.absolutePath(), info.completeBaseName());
        if (form == QLatin1String("whole")) {
            QVERIFY(kept.isEmpty());
        } else {
            QCOMPARE(kept.size(), 1);
            QCOMPARE(zelvora::test::readFile(QDir(info.absolutePath()).filePath(kept.front())), torn);
            if (ends == QLatin1String("uncertain"))
                QCOMPARE(zelvora::test::readFile(world.file()), before);
        }
    }

    // The refusals of the sibling stay: what is whole but foreign, and what
    // is not a file, is a doubt and is left as it is.
    void siblingsThatAreNotTornSaves_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a link") << QStringLiteral("link");
        QTest::newRow("another rotation's save") << QStringLiteral("other request");
        QTest::newRow("larger than any save") << QStringLiteral("too large");
    }
    void siblingsThatAreNotTornSaves()
    {
        QFETCH(QString, kind);
        zelvora::test::TempHome home;
        World world(home.path());
        awaitTask(world.rotation()->run(plan()));
        const QByteArray state = zelvora::test::readFile(world.file());
        const QString sibling = world.file() + QStringLiteral(".tmp");
        if (kind == QLatin1String("link")) {
            zelvora::test::writeFile(home.path() + QStringLiteral("/elsewhere"), "{");
            QVERIFY(QFile::link(home.path() + QStringLiteral("/elsewhere"), sibling));
        } else if (kind == QLatin1String("other request")) {
            Json other = world.state();
            other["request_id"] = "rotate-other";
            zelvora::test::writeFile(sibling, QByteArray::fromStdString(other.dump()));
        } else {
            zelvora::test::writeFile(sibling, QByteArray(ProviderSessionRotation::kMaxStateBytes + 1, '{'));
        }
        auto rotation = world.rotation();
        QVERIFY(throwsUncertain([&] { rotation->read(); }));
        QVERIFY(rotation->hasUncertainRouting());
        QVERIFY(QFileInfo(sibling).exists() || QFileInfo(sibling).isSymLink());
        QCOMPARE(zelvora::test::readFile(world.file()), state);
        const QFileInfo info(world.file());
        QVERIFY(quillon::damagedCopies(info.absolutePath(), info.completeBaseName()).isEmpty());
    }
};

ZELVORA_TEST(RotationJournalKillTest)

#include "rotation_journal_kill_test.moc"
