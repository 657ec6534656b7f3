#include "amt_stub.h"
#include "host_rig.h"

#include "crypto.h"
#include "sigpipe_disposition.h"
#include "remote_wake_windows_amt.h"

#include <QTest>

#include <cstdio>

using namespace zelvora::test;
using quillon::Json;

namespace {

Json amtConfig(const std::string &password = "geheim-1")
{
    Json amt = Json::object();
    amt["endpoint"] = "https://192.168.1.30:16993/wsman";
    amt["certificate_sha256"] = std::string(64, 'd');
    amt["username"] = "admin";
    amt["password"] = password;
    return amt;
}

QString callFailure(quillon::WindowsAMTAdapter &adapter, const QString &operation, const Json &amt, qint64 deadline)
{
    return failureOf(adapter.call(operation, amt, deadline));
}

const QString kUnconfirmed = QStringLiteral("Результат AMT не подтверждён. Автоматического повтора нет.");
const QString kMissing = QStringLiteral("Проверенный компонент AMT отсутствует. Обновите приложение.");

} // namespace

class WakeAmtTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void thePinIsTheBuiltProgram();
    void replies_data();
    void replies();
    void aProgramThatEndedAtOnceIsUnconfirmed();
    void onlyTheShippedFileRuns();
    void aFileSwappedInAfterTheCheckNeverRuns();
    void theRequestIsBounded();
    void localConfiguration();
};

void WakeAmtTest::thePinIsTheBuiltProgram()
{
    const QString built = buildPath(QStringLiteral("bin/data/app_assets/assets/wake_runtime/brisolt"));
    QVERIFY(QFileInfo::exists(built));
    QCOMPARE(QString::fromLatin1(quillon::kPinnedBrisoltDigest), quillon::resourceHash(readFile(built)));
}

void WakeAmtTest::replies_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("expected");
    QTest::newRow("validated") << QByteArray("reply") << "validate" << QString();
    QTest::newRow("power on") << QByteArray("reply") << "power_on" << QString();
    QTest::newRow("third member") << QByteArray("third") << "validate" << kUnconfirmed;
    QTest::newRow("protocol as text") << QByteArray("text") << "validate" << kUnconfirmed;
    QTest::newRow("exit 1") << QByteArray("exit1") << "power_on" << kUnconfirmed;
    QTest::newRow("stderr flood") << QByteArray("flood") << "validate" << kUnconfirmed;
    QTest::newRow("hang") << QByteArray("hang") << "power_on" << kUnconfirmed;
    QTest::newRow("other operation") << QByteArray("reply") << "reset"
                                     << QStringLiteral("Защищённый адаптер AMT этой платформы недоступен");
}

void WakeAmtTest::replies()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, operation);
    QFETCH(QString, expected);
    StubInstall stub(mode.constData());
    quillon::WindowsAMTAdapter adapter;
    adapter.limitMs = 3'000;
    adapter.killGraceMs = 500;
    QCOMPARE(callFailure(adapter, operation, amtConfig(), 1'765'000'040),
             expected.isEmpty() ? QStringLiteral("<no failure>") : expected);
    if (operation != QLatin1String("reset")) {
        const Json sent = Json::parse(readFile(stub.log).trimmed().toStdString());
        JSON_COMPARE(sent["operation"], Json(operation.toStdString()));
        JSON_COMPARE(sent["amt"], amtConfig());
    }
}

// The request is written to a program that is gone or going: the app lives
// on (it ignores SIGPIPE, as here) and the power-on stays unconfirmed.
void WakeAmtTest::aProgramThatEndedAtOnceIsUnconfirmed()
{
    const SigpipeDisposition asTheProgramRuns(SIG_IGN);
    StubInstall stub("gone");
    quillon::WindowsAMTAdapter adapter;
    adapter.limitMs = 3'000;
    adapter.killGraceMs = 500;
    QCOMPARE(callFailure(adapter, QStringLiteral("power_on"), amtConfig(), 1'765'000'040), kUnconfirmed);
    QVERIFY(!stub.started());
}

void WakeAmtTest::onlyTheShippedFileRuns()
{
    StubInstall stub;
    quillon::WindowsAMTAdapter adapter;
    writeFile(stub.program, readFile(stub.program) + "x");
    QCOMPARE(callFailure(adapter, QStringLiteral("validate"), amtConfig(), 1), kMissing);
    QVERIFY(!stub.started());
    // The pinned bytes behind a link do not count either.
    const QString real = stub.dir.path() + QStringLiteral("/real-brisolt");
    QFile::remove(stub.program);
    QFile::copy(peerPath(QStringLiteral("brisolt_stub")), real);
    QFile::link(real, stub.program);
    QCOMPARE(callFailure(adapter, QStringLiteral("validate"), amtConfig(), 1), kMissing);
    QFile::remove(stub.program);
    QCOMPARE(callFailure(adapter, QStringLiteral("validate"), amtConfig(), 1), kMissing);
    QVERIFY(!stub.started());
}

// Another program renamed over the checked one between the check and the
// start: the checked bytes run and get the request; the other never starts.
void WakeAmtTest::aFileSwappedInAfterTheCheckNeverRuns()
{
    StubInstall stub;
    const QString taken = stub.dir.path() + QStringLiteral("/taken.log");
    const QString other = stub.dir.path() + QStringLiteral("/other");
    writeFile(other, "#!/bin/sh\ncat > '" + taken.toUtf8() + "'\n");
    QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    int swaps = 0;
    quillon::amtProgramSettings().checked = [&](const QString &path) {
        ++swaps;
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    };
    quillon::WindowsAMTAdapter adapter;
    adapter.limitMs = 3'000;
    QCOMPARE(callFailure(adapter, QStringLiteral("validate"), amtConfig("swap-secret"), 1'765'000'040),
             QStringLiteral("<no failure>"));
    QCOMPARE(swaps, 1);
    QVERIFY(!QFileInfo::exists(taken));
    QVERIFY(readFile(stub.log).contains("swap-secret"));
    QVERIFY(readFile(stub.program).startsWith("#!/bin/sh"));
}

void WakeAmtTest::theRequestIsBounded()
{
    StubInstall stub;
    quillon::WindowsAMTAdapter adapter;
    const auto sized = [](qsizetype bytes) {
        Json request = Json::object();
        request["operation"] = "validate";
        request["deadline"] = 1'765'000'040;
        request["amt"] = amtConfig("");
        const qsizetype base = qsizetype(request.dump().size());
        return amtConfig(std::string(std::size_t(bytes - base), 'p'));
    };
    QCOMPARE(callFailure(adapter, QStringLiteral("validate"), sized(4'097), 1'765'000'040),
             QStringLiteral("Настройка AMT слишком велика"));
    QVERIFY(!stub.started());
    QCOMPARE(callFailure(adapter, QStringLiteral("validate"), sized(4'096), 1'765'000'040), QStringLiteral("<no failure>"));
    QCOMPARE(readFile(stub.log).size(), 4'097); // the request and the stub's line feed
}

void WakeAmtTest::localConfiguration()
{
    HostRig rig;
    StubInstall stub;
    const QStringList allowed{QStringLiteral("con-1"), QStringLiteral("host-1"), QStringLiteral("con-1")};
    const Json first = awaitTask(rig.host->configureLocalAMT(QStringLiteral("tgt-1"), allowed, amtConfig()));
    JSON_COMPARE(first["configured"], Json(true));
    JSON_COMPARE(first["verified"], Json(false));
    const QString id = quillon::wakeDigest(Json::array({"net-1", "tgt-1", "amt"}));
    JSON_COMPARE(first["profile"], Json(id.toStdString()));
    quillon::VaultWakeJournal journal = rig.host->journal();
    const Json record = *awaitTask(journal.read(QStringLiteral("profile-") + id));
    QCOMPARE(record["allowed"].size(), std::size_t(2));
    JSON_COMPARE(record["amt"], amtConfig());
    const Json again = awaitTask(rig.host->configureLocalAMT(QStringLiteral("tgt-1"), allowed, amtConfig()));
    JSON_COMPARE(again["revision"], first["revision"]);
    const Json changed = awaitTask(rig.host->configureLocalAMT(QStringLiteral("tgt-1"), allowed, amtConfig("neues-2")));
    QVERIFY(changed["revision"] != first["revision"]);
    QCOMPARE((*awaitTask(journal.read(QStringLiteral("configured-profiles-v2"))))["items"].size(), std::size_t(1));
    // The console lists the AMT route it may use.
    const Json routes = awaitTask(rig.host->routes(rig.intent("con-1", "power.routes").first, Json::object()));
    JSON_COMPARE(routes["profiles"][0]["method"], Json("amt"));

    // An AMT profile takes the permission's configuration on its first
    // reservation, and its signal is one validated power-on.
    const QString signalId = QStringLiteral("signal-amt-0123456789");
    const auto [reserving, signedReserving] = rig.intent("con-1", "power.reserve");
    Json entry = routes["profiles"][0];
    awaitTask(rig.host->reserve(rig.reservePayload(entry, signalId, rig.permission()), reserving, signedReserving));
    JSON_COMPARE((*awaitTask(journal.read(QStringLiteral("profile-") + id)))["configuration"], Json(std::string(64, 'c')));
    QFile::remove(stub.log);
    const auto [signalling, signedSignal] = rig.intent("con-1", "power.signal", signalId);
    JSON_COMPARE(awaitTask(rig.host->signal(rig.signalPayload(entry), signalling, signedSignal))["signal_confirmed"], Json(true));
    const Json sent = Json::parse(readFile(stub.log).trimmed().toStdString());
    JSON_COMPARE(sent["operation"], Json("power_on"));
    JSON_COMPARE(sent["deadline"], signalling["expires"]);
    QVERIFY(rig.packets.empty());

    QFile::remove(stub.log);
    QStringList many;
    for (int i = 0; i < 33; ++i)
        many << QStringLiteral("con-1");
    QCOMPARE(failureOf(rig.host->configureLocalAMT(QStringLiteral("tgt-1"), many, amtConfig())),
             QStringLiteral("Разрешите этому компьютеру помогать пробуждать устройства"));
    QCOMPARE(failureOf(rig.host->configureLocalAMT(QStringLiteral("tgt-1"), QStringList(), amtConfig())),
             QStringLiteral("Разрешите этому компьютеру помогать пробуждать устройства"));
    QVERIFY(!stub.started());
}

ZELVORA_TEST(WakeAmtTest)
#include "wake_amt_test.moc"
