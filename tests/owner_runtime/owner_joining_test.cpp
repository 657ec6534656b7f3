#include "../device_vault/trust_fixtures.h"
#include "await_task.h"
#include "owner_runtime_stand_in.h"
#include "test_support.h"

#include "clock.h"
#include "device_vault.h"
#include "native_credential_vault.h"
#include "owner_transport.h"

#include <QDir>
#include <QFile>
#include <QThread>

using namespace quillon;
using zelvora::test::awaitTask;
using zelvora::test::OwnerRuntimeStandIn;

namespace {

const QString kServer = QStringLiteral("https://relay.example.test/brennik/");
const QString kDevice = QStringLiteral("device-1");
const QString kNetwork = QStringLiteral("network-1");
const QString kJoiningFailed = QStringLiteral("Привязка аккаунта не подтверждена. Исходные ключи сохранены");

template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    zelvora::test::Outcome<T> out;
    auto runner = zelvora::test::capture(std::move(task), &out);
    QDeadlineTimer deadline(60'000);
    while (!out.done && !deadline.hasExpired())
        zelvora::test::waitForEvents(50);
    if (!out.done)
        return QStringLiteral("<unfinished>");
    return out.failure ? zelvora::test::failureText(out.failure) : QString();
}

// A device that paired with host-1 on network-1 and holds the owner's grant,
// with the owner runtime stand-in installed beside it and no owner profile.
struct JoiningRig {
    zelvora::test::TempHome home;
    OwnerRuntimeStandIn owner{home.path()};
    DeviceVault vault{home.file(QStringLiteral("app")), kServer, std::make_shared<MemoryDeviceStore>()};
    trust_fixtures::KeyPair ownerKeys;
    trust_fixtures::KeyPair hostKeys;
    std::string deviceKey;

    JoiningRig()
    {
        QDir().mkpath(home.file(QStringLiteral("app")));
        deviceKey = awaitTask(vault.publicKey()).toStdString();
        trust_fixtures::GrantTerms terms;
        terms.subject = kDevice.toStdString();
        terms.subjectKey = deviceKey;
        terms.network = kNetwork.toStdString();
        terms.notBefore = systemClock().unixSeconds() - 10;
        terms.expires = systemClock().unixSeconds() + 3600;
        const Json grant = trust_fixtures::signedRecord(ownerKeys.seed, trust_fixtures::grantBody(terms));
        Json state = awaitTask(vault.state());
        state["peer_grants"]["network-1|host-1"] = trust_fixtures::responseBody(
            "0123456789abcdef0123456789abcdef", terms, ownerKeys, hostKeys.publicKey(), grant);
        awaitTask(vault.save(state));
    }

    std::unique_ptr<PlatformOwnerTransport> platform;
    // The platform object is gone as soon as the call returned: the start
    // must not need it while its runs wait.
    QCoro::Task<std::shared_ptr<ProcessOwnerTransport>> open(std::function<bool()> guard = [] { return true; })
    {
        PlatformOwnerTransport platform(owner.paths(), owner.manifestPath(), systemClock());
        return platform.open(kDevice, vault, std::move(guard), kNetwork);
    }
    Json state() { return awaitTask(vault.state()); }
    QStringList modes() const
    {
        QStringList found;
        for (const Json &entry : owner.log())
            if (entry.contains("args"))
                found << QString::fromStdString(entry["mode"].get<std::string>());
        return found;
    }
    Json joiningFrame() const
    {
        for (const Json &entry : owner.log())
            if (entry["mode"] == "joining" && entry.contains("line"))
                return Json::parse(entry["line"].get<std::string>());
        return Json();
    }
};

// True once the stand-in that logged its start has ended (an ended child
// stays a zombie until the event loop reaps it).
bool standInEnded(const OwnerRuntimeStandIn &owner)
{
    // Read whole lines only: the stand-in may be writing its first one.
    const QByteArray log = zelvora::test::readFile(owner.logPath());
    if (!log.contains('\n'))
        return false;
    const Json start = Json::parse(log.left(log.indexOf('\n')).toStdString());
    QFile stat(QStringLiteral("/proc/%1/stat").arg(start.at("pid").get<qint64>()));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).startsWith('Z');
}

} // namespace

class OwnerJoiningTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The first start on a device: capabilities, the joining run fed with the
    // new owner keys and the pairing grant, then the protected start.
    void firstStartJoinsWithTheGrant()
    {
        JoiningRig rig;
        auto transport = awaitTask(rig.open());
        QCOMPARE(awaitTask(transport->call(Json{{"op", "status"}})).value("session_protocol", 0), 1);
        awaitTask(PlatformOwnerTransport::close(transport));
        QCOMPARE(rig.modes(), (QStringList{"capabilities", "joining", "describe", "protected-session"}));

        const Json frame = rig.joiningFrame();
        const Json &enrollment = frame.at("enrollment");
        const Json grant = rig.state()["peer_grants"]["network-1|host-1"];
        QCOMPARE(QString::fromStdString(enrollment.dump()),
                 QString::fromStdString(Json{{"version", 1},
                                             {"network", "network-1"},
                                             {"peer", "host-1"},
                                             {"owner_key", rig.ownerKeys.publicKey()},
                                             {"peer_key", rig.hostKeys.publicKey()},
                                             {"grant", grant["grant"]}}
                                            .dump()));

        // The keys handed over are the stored ones, and the protected start
        // gets them again as its first line.
        const Json state = rig.state();
        const Json record = state["native_owner_credentials_v1"]["device-1"];
        const Json setup = state["native_owner_setup_v1"]["device-1"];
        QVERIFY(frame["setup"]["credentials"] == record["credentials"]);
        QVERIFY(frame["setup"]["network"] == setup["network"]);
        QVERIFY(frame["setup"]["device"] == "device-1");
        QCOMPARE(record["reference"]["device_key"].get<std::string>(), rig.deviceKey);
        const QStringList lines = rig.owner.lines();
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[1], QString::fromStdString(Json{{"owner", record["credentials"]["owner"]},
                                                       {"device", record["credentials"]["device"]},
                                                       {"journal", record["credentials"]["journal"]}}
                                                      .dump()));

        // The next start finds the profile and starts protected at once.
        auto again = awaitTask(rig.open());
        awaitTask(PlatformOwnerTransport::close(again));
        QCOMPARE(rig.modes().mid(4), (QStringList{"describe", "protected-session"}));
    }

    // Refusals named by the receipt reach the owner as they are; every other
    // failure of the joining run gives the general text, and the stored setup
    // stays for the next attempt.
    void joiningRunFailures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected");
        QTest::newRow("profile permissions")
            << R"({"receipt":{"initialized":false,"code":"owner_profile_permissions"}})"
            << "Каталог памяти требует закрытых прав доступа";
        QTest::newRow("profile path") << R"({"receipt":{"initialized":false,"code":"owner_profile_path"}})"
                                      << "Не подтверждён каталог локальной памяти";
        QTest::newRow("profile pending") << R"({"receipt":{"initialized":false,"code":"owner_profile_pending"}})"
                                         << "Незавершённая подготовка памяти требует проверки";
        QTest::newRow("other refusal code") << R"({"receipt":{"initialized":false,"code":"disk_full"}})"
                                            << "Подготовка защищённого профиля отклонена";
        QTest::newRow("refusal with exit 1")
            << R"({"joining_exit":1,"receipt":{"initialized":false,"code":"owner_profile_path"}})"
            << kJoiningFailed;
        QTest::newRow("exit 1") << R"({"joining_exit":1})" << kJoiningFailed;
        QTest::newRow("execution authorized")
            << R"({"receipt":{"initialized":true,"execution_authorized":true,"network":"network-1","peer":"host-1","reference":{}}})"
            << kJoiningFailed;
        QTest::newRow("not an object") << R"({"receipt":[1]})" << kJoiningFailed;
    }
    void joiningRunFailures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        JoiningRig rig;
        rig.owner.setScenario(Json::parse(scenario.toStdString()));
        QCOMPARE(failureOf(rig.open()), expected);
        QCOMPARE(rig.modes(), (QStringList{"capabilities", "joining"}));
        const Json setup = rig.state()["native_owner_setup_v1"]["device-1"];
        QVERIFY(setup.is_object());

        // A later attempt hands the same keys over again.
        const Json first = rig.joiningFrame();
        QFile::remove(rig.owner.logPath());
        // A failed run may have left a profile behind; a runtime that failed
        // before making it is what is retried here.
        QDir(rig.owner.profile()).removeRecursively();
        rig.owner.setScenario(Json::object());
        auto transport = awaitTask(rig.open());
        awaitTask(PlatformOwnerTransport::close(transport));
        QVERIFY(rig.joiningFrame()["setup"] == first["setup"]);
    }

    void capabilitiesRefused_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("exit 1") << R"({"exit":1})";
        QTest::newRow("protocol 2") << R"({"capabilities":{"account_joining_setup_protocol":2}})";
        QTest::newRow("too large") << QString::fromStdString(
            Json{{"capabilities", Json{{"pad", std::string(4'100, 'x')}, {"account_joining_setup_protocol", 1}}}}.dump());
    }
    void capabilitiesRefused()
    {
        QFETCH(QString, scenario);
        JoiningRig rig;
        rig.owner.setScenario(Json::parse(scenario.toStdString()));
        QCOMPARE(failureOf(rig.open()), QStringLiteral("Обновите модуль привязки аккаунта"));
        QCOMPARE(rig.modes(), QStringList{"capabilities"});
        QVERIFY(!rig.state().contains("native_owner_setup_v1"));
    }

    // A device profile with a pending replacement is not used for joining,
    // nor for handing the keys to a protected start.
    void pendingDeviceProfileIsRefused()
    {
        JoiningRig rig;
        const QString pending = rig.home.file(QStringLiteral("app/installation-profile.json.new"));
        zelvora::test::writeFile(pending, "{}");
        QCOMPARE(failureOf(rig.open()), QStringLiteral("Нужен существующий профиль устройства"));
        QCOMPARE(rig.modes(), QStringList{"capabilities"});
        QFile::remove(pending);
        QVERIFY(!rig.state().contains("native_owner_setup_v1"));

        auto transport = awaitTask(rig.open());
        awaitTask(PlatformOwnerTransport::close(transport));
        QFile::remove(rig.owner.logPath());
        zelvora::test::writeFile(pending, "{}");
        QCOMPARE(failureOf(rig.open()), QStringLiteral("Нужен существующий профиль устройства"));
        QCOMPARE(rig.modes(), QStringList{"describe"});
    }

    // A one-shot run of a program that has ended before the event loop saw
    // it start: its exit code and output are still read.
    void programEndedBeforeItsStartWasSeen_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no output") << QByteArray() << 0;
        QTest::newRow("no line feed") << QByteArray("{\"account_joining_setup_protocol\":1}") << 0;
        QTest::newRow("exit 3") << QByteArray("x") << 3;
    }
    void programEndedBeforeItsStartWasSeen()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        owner.setScenario(Json{{"capabilities_raw", output.toStdString()}, {"exit", exitCode}});
        zelvora::test::Outcome<OwnerRun> out;
        QStringList arguments{QStringLiteral("--setup-capabilities")};
        auto runner = zelvora::test::capture(
            runOwnerProgram(owner.program(), arguments, std::nullopt, kOwnerReceiptMaxBytes, systemClock()), &out);
        QDeadlineTimer ended(20'000);
        while (!standInEnded(owner) && !ended.hasExpired())
            QThread::yieldCurrentThread();
        QVERIFY(standInEnded(owner));
        QDeadlineTimer deadline(20'000);
        while (!out.done && !deadline.hasExpired())
            zelvora::test::waitForEvents(50);
        QVERIFY(out.done);
        QCOMPARE(out.failure ? zelvora::test::failureText(out.failure) : QString(), QString());
        QCOMPARE(out.value->exitCode, exitCode);
        QCOMPARE(out.value->output, output);
        QVERIFY(!out.value->oversize);
    }

    // The first start goes on after a capabilities run that printed its
    // answer without a line feed.
    void capabilitiesWithoutLineFeed()
    {
        JoiningRig rig;
        rig.owner.setScenario(Json{{"capabilities_raw", Json{{"account_joining_setup_protocol", 1}}.dump()}});
        auto transport = awaitTask(rig.open());
        awaitTask(PlatformOwnerTransport::close(transport));
        QCOMPARE(rig.modes(), (QStringList{"capabilities", "joining", "describe", "protected-session"}));
    }

    // The caller's guard is asked before each step: a refusal before the
    // joining run asks to wait, one from the run on fails the run.
    void guardStopsTheJoining_data()
    {
        QTest::addColumn<int>("allowed");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<bool>("setupStored");
        const QString wait = QStringLiteral("Дождитесь завершения текущей операции");
        QTest::newRow("before anything") << 0 << wait << QStringList() << false;
        QTest::newRow("after capabilities") << 1 << wait << QStringList{"capabilities"} << false;
        QTest::newRow("after preparing") << 2 << wait << QStringList{"capabilities"} << true;
        QTest::newRow("before the run") << 3 << kJoiningFailed << QStringList{"capabilities"} << true;
        QTest::newRow("after the run") << 4 << kJoiningFailed << QStringList{"capabilities", "joining"} << true;
    }
    void guardStopsTheJoining()
    {
        QFETCH(int, allowed);
        QFETCH(QString, expected);
        QFETCH(QStringList, modes);
        QFETCH(bool, setupStored);
        JoiningRig rig;
        auto asked = std::make_shared<int>(0);
        QCOMPARE(failureOf(rig.open([asked, allowed] { return (*asked)++ < allowed; })), expected);
        QCOMPARE(rig.modes(), modes);
        QCOMPARE(rig.state().contains("native_owner_setup_v1"), setupStored);
    }

    // The program is checked before anything runs or any key is made.
    void programSwappedAfterPinningIsRefused()
    {
        JoiningRig rig;
        QFile file(rig.owner.program());
        QVERIFY(file.open(QIODevice::Append));
        file.write("!");
        file.close();
        QCOMPARE(failureOf(rig.open()), QStringLiteral("Не подтверждён локальный компонент"));
        QVERIFY(rig.owner.log().empty());
        QVERIFY(!rig.state().contains("native_owner_setup_v1"));
    }
};

ZELVORA_TEST(OwnerJoiningTest)
#include "owner_joining_test.moc"
