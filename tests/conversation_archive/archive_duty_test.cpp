/*
 * Runs the owner check of a network link against a prepared owner file and compares both its
 * verdict and the status text it leaves. Each row gives the file's content, whether publishing may
 * go on and the text expected when it may not.
 */
#include "../network/link_rig.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

// The history owner check of a publish: another network's profile, or an
// owner file that cannot be read, stops publishing with the owner's text.
class ArchiveDutyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ownerCheck_data();
    void ownerCheck();
};

void ArchiveDutyTest::ownerCheck_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<QString>("detail");
    QTest::newRow("no owner file") << QString() << true << QString();
    QTest::newRow("this network") << QStringLiteral("SAME") << true << QString();
    QTest::newRow("another network")
        << QStringLiteral("{\"schema\":1,\"scope\":\"http://other/|net-1\"}") << false
        << QStringLiteral("Этот локальный профиль принадлежит другой сети. Используйте отдельный профиль для другого аккаунта.");
    QTest::newRow("unreadable") << QStringLiteral("{oops") << false
                                << QStringLiteral("Не удалось проверить владельца локальной истории");
}

void ArchiveDutyTest::ownerCheck()
{
    QFETCH(QString, owner);
    QFETCH(bool, goesOn);
    QFETCH(QString, detail);
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    awaitTask(link->adoptIdentity(signInResult()));
    if (owner == QLatin1String("SAME"))
        owner = QStringLiteral("{\"schema\":1,\"scope\":\"") + relay.base().toString() + QStringLiteral("|net-1\"}");
    if (!owner.isEmpty())
        writeFile(rig.file(QStringLiteral("conversation-source-owner.json")), owner.toUtf8());
    // Taken before the check, because a check that passes must leave the status text untouched.
    const QString before = link->statusDetail();
    QCOMPARE(link->_archiveDuty(), goesOn);
    QCOMPARE(link->statusDetail(), goesOn ? before : detail);
}

ZELVORA_TEST(ArchiveDutyTest)
#include "archive_duty_test.moc"
