#include "test_support.h"

#include "errors.h"
#include "node_storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

using namespace quillon;

namespace {

const QByteArray kSettled = R"({"schema":1,"pending":false})";
const QString kPendingTurn = QStringLiteral(
    "Результат предыдущего задания неизвестен. Требуется сверка; автоматический повтор заблокирован.");
const QString kDamaged = QStringLiteral("Повреждён журнал восстановления узла");

QString journalPath(const zelvora::test::TempHome &home)
{
    return home.dataDir() + QStringLiteral("/studio/node-turn.json");
}

QString profile(const zelvora::test::TempHome &home)
{
    QDir().mkpath(home.dataDir() + QStringLiteral("/studio"));
    return home.dataDir() + QStringLiteral("/studio");
}

} // namespace

class TurnJournalTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void opensIdle_data();
    void opensIdle();
    void refusesDamaged_data();
    void refusesDamaged();
    void refusesLink();
    void beginWritesTheBegunForm();
    void secondBeginFails();
    void bindIgnoresOtherIds();
    void completeNeedsBothIds();
    void notStartedSettlesOnlyAnUnboundRecord();
    void extraKeysSurviveBind();
    void reopenedPendingKeepsIds();
    void writeRefusesLinkAndKeepsRecord();
    void writesReplaceTheFileWhole();
};

void TurnJournalTest::opensIdle_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("settled") << kSettled;
    QTest::newRow("settled with other keys") << QByteArray(R"({"schema":1,"pending":false,"thread_id":5})");
}

void TurnJournalTest::opensIdle()
{
    QFETCH(QByteArray, content);
    zelvora::test::TempHome home;
    const QString folder = profile(home);
    if (!content.isNull())
        zelvora::test::writeFile(journalPath(home), content);
    NativeTurnGuard journal(folder);
    QVERIFY(!journal.pending());
    QCOMPARE(journal.pendingThreadId(), std::nullopt);
    QCOMPARE(journal.pendingTurnId(), std::nullopt);
    QCOMPARE(QFileInfo::exists(journalPath(home)), !content.isNull());
}

void TurnJournalTest::refusesDamaged_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    QTest::newRow("pending without thread") << QByteArray(R"({"schema":1,"pending":true})") << kDamaged;
    QTest::newRow("thread not text") << QByteArray(R"({"schema":1,"pending":true,"thread_id":7})") << kDamaged;
    QTest::newRow("schema 2") << QByteArray(R"({"schema":2,"pending":false})") << kDamaged;
    QTest::newRow("schema missing") << QByteArray(R"({"pending":false})") << kDamaged;
    QTest::newRow("pending text") << QByteArray(R"({"schema":1,"pending":"true","thread_id":"t"})") << kDamaged;
    QTest::newRow("array") << QByteArray(R"([{"schema":1,"pending":false}])") << kDamaged;
    QTest::newRow("empty file") << QByteArray("") << QStringLiteral("Некорректный формат данных");
    QTest::newRow("cut short") << QByteArray(R"({"schema":1,"pending":tr)") << QStringLiteral("Некорректный формат данных");
}

void TurnJournalTest::refusesDamaged()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    zelvora::test::TempHome home;
    const QString folder = profile(home);
    zelvora::test::writeFile(journalPath(home), content);
    try {
        NativeTurnGuard journal(folder);
        QFAIL("opened a damaged journal");
    } catch (const UserError &e) {
        QCOMPARE(e.text(), message);
    }
    QCOMPARE(zelvora::test::readFile(journalPath(home)), content);
}

void TurnJournalTest::refusesLink()
{
    zelvora::test::TempHome home;
    const QString folder = profile(home);
    zelvora::test::writeFile(home.file(QStringLiteral("real.json")), kSettled);
    QVERIFY(QFile::link(home.file(QStringLiteral("real.json")), journalPath(home)));
    try {
        NativeTurnGuard journal(folder);
        QFAIL("opened a linked journal");
    } catch (const UserError &e) {
        QCOMPARE(e.text(), QStringLiteral("Небезопасный журнал узла"));
    }
}

void TurnJournalTest::beginWritesTheBegunForm()
{
    zelvora::test::TempHome home;
    NativeTurnGuard journal(profile(home));
    journal.begin(QStringLiteral("thread-ы1"));
    QCOMPARE(zelvora::test::readFile(journalPath(home)),
             QByteArray(R"({"schema":1,"pending":true,"thread_id":"thread-ы1","turn_id":null})"));
    QVERIFY(journal.pending());
    QCOMPARE(journal.pendingThreadId(), QStringLiteral("thread-ы1"));
    QCOMPARE(journal.pendingTurnId(), std::nullopt);
    QVERIFY(!QFileInfo::exists(journalPath(home) + QStringLiteral(".tmp")));
}

void TurnJournalTest::secondBeginFails()
{
    zelvora::test::TempHome home;
    NativeTurnGuard journal(profile(home));
    journal.begin(QStringLiteral("t1"));
    const QByteArray first = zelvora::test::readFile(journalPath(home));
    try {
        journal.begin(QStringLiteral("t2"));
        QFAIL("second begin accepted");
    } catch (const UserError &e) {
        QCOMPARE(e.text(), kPendingTurn);
    }
    QCOMPARE(zelvora::test::readFile(journalPath(home)), first);
    QCOMPARE(journal.pendingThreadId(), QStringLiteral("t1"));
}

void TurnJournalTest::bindIgnoresOtherIds()
{
    zelvora::test::TempHome home;
    NativeTurnGuard journal(profile(home));
    journal.bind(QStringLiteral("t1"), QStringLiteral("u1")); // idle: nothing
    QVERIFY(!QFileInfo::exists(journalPath(home)));
    journal.begin(QStringLiteral("t1"));
    const QByteArray begun = zelvora::test::readFile(journalPath(home));
    journal.bind(QStringLiteral("other"), QStringLiteral("u1"));
    QCOMPARE(zelvora::test::readFile(journalPath(home)), begun);
    journal.bind(QStringLiteral("t1"), QStringLiteral("u1"));
    const QByteArray bound = R"({"schema":1,"pending":true,"thread_id":"t1","turn_id":"u1"})";
    QCOMPARE(zelvora::test::readFile(journalPath(home)), bound);
    journal.bind(QStringLiteral("t1"), QStringLiteral("u2"));
    QCOMPARE(zelvora::test::readFile(journalPath(home)), bound);
    QCOMPARE(journal.pendingTurnId(), QStringLiteral("u1"));
    journal.bind(QStringLiteral("t1"), QStringLiteral("u1")); // same ids rewrite the same content
    QCOMPARE(zelvora::test::readFile(journalPath(home)), bound);
}

void TurnJournalTest::completeNeedsBothIds()
{
    zelvora::test::TempHome home;
    NativeTurnGuard journal(profile(home));
    journal.begin(QStringLiteral("t1"));
    journal.complete(QStringLiteral("t1"), QStringLiteral("u1")); // unbound: never settled
    QVERIFY(journal.pending());
    journal.bind(QStringLiteral("t1"), QStringLiteral("u1"));
    journal.complete(QStringLiteral("t1"), QStringLiteral("u2"));
    journal.complete(QStringLiteral("t2"), QStringLiteral("u1"));
    QVERIFY(journal.pending());
    journal.complete(QStringLiteral("t1"), QStringLiteral("u1"));
    QVERIFY(!journal.pending());
    QCOMPARE(zelvora::test::readFile(journalPath(home)), kSettled);
    journal.begin(QStringLiteral("t3"));
    QCOMPARE(journal.pendingThreadId(), QStringLiteral("t3"));
}

void TurnJournalTest::notStartedSettlesOnlyAnUnboundRecord()
{
    zelvora::test::TempHome home;
    NativeTurnGuard journal(profile(home));
    journal.begin(QStringLiteral("t1"));
    journal.notStarted(QStringLiteral("t2"));
    QVERIFY(journal.pending());
    journal.notStarted(QStringLiteral("t1"));
    QVERIFY(!journal.pending());
    QCOMPARE(zelvora::test::readFile(journalPath(home)), kSettled);
    // Once a turn is known only its end settles the record.
    journal.begin(QStringLiteral("t1"));
    journal.bind(QStringLiteral("t1"), QStringLiteral("u1"));
    journal.notStarted(QStringLiteral("t1"));
    QVERIFY(journal.pending());
    QCOMPARE(NativeTurnGuard(profile(home)).pendingTurnId(), QStringLiteral("u1"));
}

void TurnJournalTest::extraKeysSurviveBind()
{
    zelvora::test::TempHome home;
    const QString folder = profile(home);
    zelvora::test::writeFile(journalPath(home),
                             R"({"schema":1,"pending":true,"thread_id":"t1","turn_id":null,"origin":{"a":1}})");
    NativeTurnGuard journal(folder);
    journal.bind(QStringLiteral("t1"), QStringLiteral("u1"));
    QCOMPARE(zelvora::test::readFile(journalPath(home)),
             QByteArray(R"({"schema":1,"pending":true,"thread_id":"t1","turn_id":"u1","origin":{"a":1}})"));
}

void TurnJournalTest::reopenedPendingKeepsIds()
{
    zelvora::test::TempHome home;
    const QString folder = profile(home);
    {
        NativeTurnGuard journal(folder);
        journal.begin(QStringLiteral("t1"));
        journal.bind(QStringLiteral("t1"), QStringLiteral("u1"));
    }
    NativeTurnGuard reopened(folder);
    QVERIFY(reopened.pending());
    QCOMPARE(reopened.pendingThreadId(), QStringLiteral("t1"));
    QCOMPARE(reopened.pendingTurnId(), QStringLiteral("u1"));
    reopened.complete(QStringLiteral("t1"), QStringLiteral("u1"));
    QVERIFY(!NativeTurnGuard(folder).pending());
}

void TurnJournalTest::writeRefusesLinkAndKeepsRecord()
{
    zelvora::test::TempHome home;
    NativeTurnGuard journal(profile(home));
    journal.begin(QStringLiteral("t1"));
    QVERIFY(QFile::remove(journalPath(home)));
    zelvora::test::writeFile(home.file(QStringLiteral("victim.json")), "keep");
    QVERIFY(QFile::link(home.file(QStringLiteral("victim.json")), journalPath(home)));
    try {
        journal.bind(QStringLiteral("t1"), QStringLiteral("u1"));
        QFAIL("wrote through a link");
    } catch (const UserError &e) {
        QCOMPARE(e.text(), QStringLiteral("Небезопасный журнал узла"));
    }
    QCOMPARE(journal.pendingTurnId(), std::nullopt);
    QCOMPARE(zelvora::test::readFile(home.file(QStringLiteral("victim.json"))), QByteArray("keep"));
}

void TurnJournalTest::writesReplaceTheFileWhole()
{
    // A write in place would show through a second name of the old file; a
    // write through a sibling and a rename leaves the old file as it was.
    zelvora::test::TempHome home;
    NativeTurnGuard journal(profile(home));
    journal.begin(QStringLiteral("t1"));
    const QByteArray begun = zelvora::test::readFile(journalPath(home));
    const QString second = home.file(QStringLiteral("old-name.json"));
    QCOMPARE(::link(QFile::encodeName(journalPath(home)).constData(), QFile::encodeName(second).constData()), 0);
    journal.bind(QStringLiteral("t1"), QStringLiteral("u1"));
    QCOMPARE(zelvora::test::readFile(second), begun);
    QVERIFY(zelvora::test::readFile(journalPath(home)).contains("\"u1\""));
}

ZELVORA_TEST(TurnJournalTest)
#include "turn_journal_test.moc"
