/*
 * Checks how a profile's history is bound to one network scope through an owner file. A claim
 * writes the record to a .tmp sibling and renames it into place; later claims compare their scope
 * with the record and fail with a UserError when it differs or cannot be relied on. The tests
 * prepare the folder by hand, run claims through claimFailure and then look at the files, since a
 * refusal must change nothing on disk.
 */
#include "archive_owner.h"

#include "await_task.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace zelvora::test;
using quillon::ensureArchiveOwner;

namespace {

const QString kScopeA = QStringLiteral("https://relay.example/brennik/|net-a");
// The byte-for-byte content of the owner file for kScopeA, so key order and spacing are checked
// too.
const QByteArray kRecordA = "{\"schema\":1,\"scope\":\"https://relay.example/brennik/|net-a\"}";
const QString kScopeB = QStringLiteral("https://relay.example/brennik/|net-b");

// Turns a claim into a comparable text: empty when it succeeds, the error text when it ends in a
// UserError. Other exceptions pass through.
QString claimFailure(const QString &profile, const QString &scope)
{
    try {
        awaitTask(ensureArchiveOwner(profile, scope));
    } catch (const quillon::UserError &e) {
        return e.text();
    }
    return QString();
}

} // namespace

class ArchiveOwnerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void claimWritesTheScopeOnce();
    void refusals_data();
    void refusals();
    void interruptedClaimResumes();
    void twoClaimsAtOnceWriteOnce();
};

void ArchiveOwnerTest::claimWritesTheScopeOnce()
{
    TempHome home;
    const QString profile = home.file(QStringLiteral("data/studio"));
    QCOMPARE(claimFailure(profile, kScopeA), QString());
    const QString file = profile + QStringLiteral("/conversation-source-owner.json");
    const QByteArray written = readFile(file);
    QCOMPARE(written, kRecordA);
    // Claiming again with the same scope succeeds and leaves the bytes alone, while another scope
    // is refused.
    QCOMPARE(claimFailure(profile, kScopeA), QString());
    QCOMPARE(claimFailure(profile, kScopeB), QStringLiteral("История принадлежит другой сети"));
    QCOMPARE(readFile(file), written);
    QVERIFY(!QFile::exists(file + QStringLiteral(".tmp")));
}

void ArchiveOwnerTest::refusals_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("failure");
    QTest::newRow("leftover sibling") << QStringLiteral("tmp") << QStringLiteral("Незавершённая привязка истории требует проверки");
    QTest::newRow("file is a link") << QStringLiteral("link") << QStringLiteral("Некорректная привязка истории");
    // The link check comes before the leftover check: this sibling exists too, yet the failure
    // names a bad binding, not an unfinished one.
    QTest::newRow("sibling is a link") << QStringLiteral("tmp-link") << QStringLiteral("Некорректная привязка истории");
    QTest::newRow("not a map") << QStringLiteral("list") << QStringLiteral("История принадлежит другой сети");
    // Valid JSON of the wrong shape counts as another network's record; only text that does not
    // parse gives the read failure.
    QTest::newRow("scope not a text") << QStringLiteral("number") << QStringLiteral("История принадлежит другой сети");
    QTest::newRow("not JSON") << QStringLiteral("garbage") << QStringLiteral("Не удалось проверить владельца локальной истории");
}

// Every refusal leaves what it found as it was.
void ArchiveOwnerTest::refusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, failure);
    TempHome home;
    const QString profile = home.file(QStringLiteral("studio"));
    QDir().mkpath(profile);
    const QString file = profile + QStringLiteral("/conversation-source-owner.json");
    const QString other = home.file(QStringLiteral("elsewhere.json"));
    // The link target holds the matching record, so the link cases are refused for being links and
    // not for their content.
    writeFile(other, kRecordA);
    if (setup == QLatin1String("tmp"))
        writeFile(file + QStringLiteral(".tmp"), "{\"schema\":1,\"sc");
    else if (setup == QLatin1String("link"))
        QVERIFY(QFile::link(other, file));
    else if (setup == QLatin1String("tmp-link"))
        QVERIFY(QFile::link(other, file + QStringLiteral(".tmp")));
    else if (setup == QLatin1String("list"))
        writeFile(file, "[1]");
    else if (setup == QLatin1String("number"))
        writeFile(file, "{\"schema\":1,\"scope\":5}");
    else
        writeFile(file, "{not json");
    // Hidden and system entries are listed too, so a stray temporary file of another name would
    // also show up as a difference.
    const QStringList before = QDir(profile).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(claimFailure(profile, kScopeA), failure);
    // A refusal must not clear the way for the next attempt, so the second claim fails alike.
    QCOMPARE(claimFailure(profile, kScopeA), failure);
    QCOMPARE(QDir(profile).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QCOMPARE(readFile(other), kRecordA);
}

// Stopped after the sibling was written, a fresh claim finds it and asks
// for a check; stopped after the rename, a fresh claim sees the binding.
void ArchiveOwnerTest::interruptedClaimResumes()
{
    TempHome home;
    const QString profile = home.file(QStringLiteral("studio"));
    QDir().mkpath(profile);
    const QString file = profile + QStringLiteral("/conversation-source-owner.json");
    const QByteArray record = kRecordA;
    // Even a complete record with the right scope is not moved into place while it sits in the
    // sibling; the claim refuses and creates no owner file.
    writeFile(file + QStringLiteral(".tmp"), record);
    QCOMPARE(claimFailure(profile, kScopeA), QStringLiteral("Незавершённая привязка истории требует проверки"));
    QVERIFY(!QFile::exists(file));

    QVERIFY(QFile::rename(file + QStringLiteral(".tmp"), file));
    QCOMPARE(claimFailure(profile, kScopeA), QString());
    QCOMPARE(claimFailure(profile, kScopeB), QStringLiteral("История принадлежит другой сети"));
    QCOMPARE(readFile(file), record);
}

void ArchiveOwnerTest::twoClaimsAtOnceWriteOnce()
{
    TempHome home;
    const QString profile = home.file(QStringLiteral("studio"));
    Outcome<bool> first;
    Outcome<bool> second;
    // Both claims start before either is waited for. The first one wins the binding, and the
    // second must already have failed when the first is finished, since it gets no wait of its
    // own.
    auto one = captureVoid(ensureArchiveOwner(profile, kScopeA), &first);
    auto two = captureVoid(ensureArchiveOwner(profile, kScopeB), &second);
    finish(first);
    QVERIFY(second.done);
    QCOMPARE(failureText(second.failure), QStringLiteral("История принадлежит другой сети"));
    QCOMPARE(readFile(profile + QStringLiteral("/conversation-source-owner.json")),
             kRecordA);
}

ZELVORA_TEST(ArchiveOwnerTest)
#include "archive_owner_test.moc"
