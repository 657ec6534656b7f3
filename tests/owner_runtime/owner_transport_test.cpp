#include "await_task.h"
#include "owner_runtime_stand_in.h"
#include "sigpipe_disposition.h"
#include "test_support.h"

#include "clock.h"
#include "device_vault.h"
#include "local_owner_signer.h"
#include "owner_transport.h"

#include <QDir>
#include <QFile>

using namespace quillon;
using zelvora::test::awaitTask;
using zelvora::test::OwnerRuntimeStandIn;

namespace {

const QString kServer = QStringLiteral("https://relay.example.test/brennik/");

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

// {"op":"echo","pad":"x…"} of exactly `bytes` bytes of JSON text.
Json echoOf(qsizetype bytes)
{
    Json request = Json::object();
    request["op"] = "echo";
    request["pad"] = std::string(std::size_t(bytes - 22), 'x');
    return request;
}

Json scripted(const char *op, Json entry)
{
    entry["op"] = op;
    return Json{{"replies", Json::array({entry})}};
}

QCoro::Task<std::shared_ptr<ProcessOwnerTransport>> openPlain(const OwnerRuntimeStandIn &owner, Clock &clock = systemClock())
{
    QDir().mkpath(owner.profile());
    return ProcessOwnerTransport::open(owner.program(), owner.digest(), owner.profile(), std::nullopt, clock);
}

void waitUntil(const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(20'000);
    while (!condition() && !deadline.hasExpired())
        zelvora::test::waitForEvents(20);
}

} // namespace

class OwnerTransportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every refusal of the pinned check, before anything is started.
    void pinnedCheck_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("expected");
        QTest::newRow("linked folder") << "link" << "Не подтверждён локальный компонент";
        QTest::newRow("swapped after pinning") << "swap" << "Не подтверждён локальный компонент";
        QTest::newRow("malformed digest") << "digest" << "Нет закреплённого компонента";
        QTest::newRow("other file name") << "file" << "Неверный компонент";
        QTest::newRow("no platform entry") << "platform" << "Нет компонента для этой платформы";
    }
    void pinnedCheck()
    {
        QFETCH(QString, situation);
        QFETCH(QString, expected);
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        QDir().mkpath(owner.profile());
        QString artifact = owner.program();
        if (situation == QLatin1String("link")) {
            QVERIFY(QFile::link(home.file(QStringLiteral("install/data")), home.file(QStringLiteral("linked"))));
            artifact = home.file(QStringLiteral("linked/owner-runtime/sorrelind"));
        } else if (situation == QLatin1String("swap")) {
            QFile file(owner.program());
            QVERIFY(file.open(QIODevice::Append));
            file.write("!");
        } else if (situation == QLatin1String("digest")) {
            owner.writeManifest(owner.digest().toUpper());
        } else if (situation == QLatin1String("file")) {
            // A pinned digest the program does not have: the name is refused
            // first (an unreadable program proves nothing to root).
            owner.writeManifest(QString(64, u'0'), QStringLiteral("sorrelind-next"));
            QFile::setPermissions(owner.program(), QFile::WriteOwner);
        } else if (situation == QLatin1String("platform")) {
            zelvora::test::writeFile(owner.manifestPath(), R"({"schema":1,"platforms":{"windows-amd64":{}}})");
        }
        MemoryDeviceStore *memory = new MemoryDeviceStore;
        DeviceVault vault(home.file(QStringLiteral("app")), kServer, std::shared_ptr<OSDeviceStore>(memory));
        PlatformOwnerTransport platform(owner.paths(artifact), owner.manifestPath(), systemClock());
        QCOMPARE(failureOf(platform.open(QStringLiteral("device-1"), vault, [] { return true; },
                                         QStringLiteral("network-1"))),
                 expected);
        QVERIFY(owner.log().empty());
    }

    void pathsRefused()
    {
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        DeviceVault vault(home.file(QStringLiteral("app")), kServer, std::make_shared<MemoryDeviceStore>());
        OwnerRuntimePaths none = []() -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; };
        OwnerRuntimePaths protocol2 = []() -> QCoro::Task<std::optional<Json>> {
            co_return Json{{"protocol", 2}, {"platform", "linux-amd64"}, {"artifact", "/x"}, {"profile", "/y"}};
        };
        for (const OwnerRuntimePaths &paths : {none, protocol2}) {
            PlatformOwnerTransport platform(paths, owner.manifestPath(), systemClock());
            QCOMPARE(failureOf(platform.open(QStringLiteral("device-1"), vault, [] { return true; },
                                             QStringLiteral("network-1"))),
                     QStringLiteral("Локальный модуль недоступен"));
        }
    }

    void plainStartSpeaksJsonLines()
    {
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        QDir().mkpath(owner.profile());
        DeviceVault vault(home.file(QStringLiteral("app")), kServer, std::make_shared<MemoryDeviceStore>());
        PlatformOwnerTransport platform(owner.paths(), owner.manifestPath(), systemClock());
        auto transport = awaitTask(platform.open(QStringLiteral("device-1"), vault, [] { return true; },
                                                 QStringLiteral("network-1")));
        const Json reply = awaitTask(transport->call(Json{{"op", "status"}}));
        QCOMPARE(reply.value("session_protocol", 0), 1);
        awaitTask(PlatformOwnerTransport::close(transport));
        const std::vector<Json> log = owner.log();
        QVERIFY(log.front()["args"] == Json::array({"--directory", owner.profile().toStdString()}));
        QCOMPARE(owner.lines(), QStringList{R"({"op":"status"})"});
    }

    void requestLimit()
    {
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        auto transport = awaitTask(openPlain(owner));
        const Json largest = echoOf(kOwnerRequestMaxBytes);
        QCOMPARE(qsizetype(largest.dump().size()), kOwnerRequestMaxBytes);
        QCOMPARE(awaitTask(transport->call(largest))["echo"].get<qsizetype>(), kOwnerRequestMaxBytes - 22);
        QCOMPARE(failureOf(transport->call(echoOf(kOwnerRequestMaxBytes + 1))), QStringLiteral("Запрос слишком большой"));
        QVERIFY(transport->closed());
        QCOMPARE(failureOf(transport->call(Json{{"op", "status"}})), QStringLiteral("Локальный модуль закрыт"));
        QCOMPARE(owner.lines().size(), 1);
    }

    void badReplies_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("expected");
        QTest::newRow("largest reply") << R"({"size":524288})" << "";
        QTest::newRow("one byte more") << R"({"size":524289})" << "Ответ слишком большой";
        QTest::newRow("a list") << R"({"raw":"[1,2]"})" << "Некорректный ответ локального модуля";
        QTest::newRow("not JSON") << R"({"raw":"nope"})" << "Некорректный ответ локального модуля";
        QTest::newRow("repeated key") << QString::fromStdString(Json{{"raw", "{\"a\":1,\"a\":2}"}}.dump()) << "Некорректный ответ локального модуля";
        QTest::newRow("process ends") << R"({"exit":3})" << "Результат требует проверки";
    }
    void badReplies()
    {
        QFETCH(QString, entry);
        QFETCH(QString, expected);
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        owner.setScenario(scripted("echo", Json::parse(entry.toStdString())));
        auto transport = awaitTask(openPlain(owner));
        QCOMPARE(failureOf(transport->call(echoOf(30))), expected);
        QCOMPARE(transport->closed(), !expected.isEmpty());
        if (!expected.isEmpty())
            QCOMPARE(failureOf(transport->call(Json{{"op", "status"}})), QStringLiteral("Локальный модуль закрыт"));
    }

    // A request written to a runtime that no longer reads is refused as one
    // whose runtime ended; the program lives on (it ignores SIGPIPE, as here).
    void writeToAGoneRuntimeIsRefused_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("exits") << "exit";
        QTest::newRow("stops reading") << "close";
    }
    void writeToAGoneRuntimeIsRefused()
    {
        QFETCH(QString, input);
        const zelvora::test::SigpipeDisposition asTheProgramRuns(SIG_IGN);
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        owner.setScenario(Json{{"session_input", input.toStdString()}});
        auto transport = awaitTask(openPlain(owner));
        // More than a pipe holds, so its writing meets the reader's end.
        QCOMPARE(failureOf(transport->call(echoOf(200'000))), QStringLiteral("Результат требует проверки"));
        QCOMPARE(failureOf(transport->call(echoOf(100))), QStringLiteral("Локальный модуль закрыт"));
        awaitTask(transport->close());
    }

    // The second line waits for the first request's end: here the first one
    // fails, and the second is never written.
    void oneRequestAtATime()
    {
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        owner.setScenario(scripted("echo", Json{{"delay_ms", 200}, {"exit", 0}}));
        auto transport = awaitTask(openPlain(owner));
        QCoro::Task<Json> first = transport->call(echoOf(30));
        QCoro::Task<Json> second = transport->call(Json{{"op", "status"}});
        QCOMPARE(failureOf(std::move(first)), QStringLiteral("Результат требует проверки"));
        QCOMPARE(failureOf(std::move(second)), QStringLiteral("Локальный модуль закрыт"));
        QCOMPARE(owner.ops(), QStringList{QStringLiteral("echo")});
    }

    void closeLetsTheRunningRequestFinish()
    {
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        owner.setScenario(scripted("status", Json{{"delay_ms", 200}, {"reply", Json{{"late", true}}}}));
        auto transport = awaitTask(openPlain(owner));
        QCoro::Task<Json> running = transport->call(Json{{"op", "status"}});
        QCoro::Task<> closing = transport->close();
        QCoro::Task<Json> after = transport->call(Json{{"op", "status"}});
        QVERIFY(awaitTask(std::move(running)) == (Json{{"late", true}}));
        awaitTask(std::move(closing));
        QCOMPARE(failureOf(std::move(after)), QStringLiteral("Локальный модуль закрыт"));
    }

    void replyTimeOutClosesTheTransport()
    {
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        owner.setScenario(scripted("status", Json{{"delay_ms", 3000}}));
        TestClock clock;
        auto transport = awaitTask(openPlain(owner, clock));
        zelvora::test::Outcome<Json> out;
        auto runner = zelvora::test::capture(transport->call(Json{{"op", "status"}}), &out);
        waitUntil([&] { return owner.ops().size() == 1; });
        clock.advance(kOwnerReplyTimeoutMs - 1);
        QVERIFY(!out.done);
        clock.advance(1);
        waitUntil([&] { return out.done; });
        QCOMPARE(zelvora::test::failureText(out.failure), QStringLiteral("Локальный модуль не ответил вовремя"));
        QVERIFY(transport->closed());
    }

    void signerAttachChecksTheOwnerProcess_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("matching") << "" << "";
        QTest::newRow("other device") << "device" << "Не подтверждена локальная привязка устройства";
        QTest::newRow("other key") << "device_key" << "Не подтверждена локальная привязка устройства";
        QTest::newRow("network missing") << "networks" << "Не подтверждена локальная привязка устройства";
        QTest::newRow("no signature admission") << "admission" << "Не подтверждена локальная привязка устройства";
    }
    void signerAttachChecksTheOwnerProcess()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        QDir().mkpath(home.file(QStringLiteral("app")));
        DeviceVault vault(home.file(QStringLiteral("app")), kServer, std::make_shared<MemoryDeviceStore>());
        Json status{{"device", "device-1"}, {"device_key", awaitTask(vault.publicKey()).toStdString()},
                    {"networks", Json::array({"network-9", "network-1"})}};
        if (!change.isEmpty())
            status[change.toStdString()] = change == QLatin1String("networks") ? Json::array({"network-9"}) : Json("x");
        owner.setScenario(Json{{"status", status}});
        auto transport = awaitTask(openPlain(owner));
        std::optional<QString> scope = QStringLiteral("scope-1");
        auto scopeOf = [&scope] { return scope; };
        QCOMPARE(failureOf(LocalOwnerPeerSigner::attach(scopeOf, QStringLiteral("device-1"), transport,
                                                        QStringLiteral("network-1"), QStringLiteral("scope-1"), vault)),
                 expected);
        scope = QStringLiteral("scope-2");
        QCOMPARE(failureOf(LocalOwnerPeerSigner::attach(scopeOf, QStringLiteral("device-1"), transport,
                                                        QStringLiteral("network-1"), QStringLiteral("scope-1"), vault)),
                 QStringLiteral("Изменился аккаунт"));
    }

    // The owner process acted, but the caller's scope moved meanwhile.
    void sessionCallDropsAReplyAfterTheScopeMoved()
    {
        zelvora::test::TempHome home;
        OwnerRuntimeStandIn owner(home.path());
        owner.setScenario(scripted("echo", Json{{"delay_ms", 200}, {"reply", Json{{"done", true}}}}));
        DeviceVault vault(home.file(QStringLiteral("app")), kServer, std::make_shared<MemoryDeviceStore>());
        auto transport = awaitTask(openPlain(owner));
        std::optional<QString> scope = QStringLiteral("scope-1");
        LocalOwnerPeerSigner signer(vault, [&scope] { return scope; }, transport, QStringLiteral("scope-1"));
        QCOMPARE(awaitTask(signer.sessionCall(Json{{"op", "status"}})).value("session_protocol", 0), 1);
        zelvora::test::Outcome<Json> out;
        auto runner = zelvora::test::capture(signer.sessionCall(echoOf(30)), &out);
        waitUntil([&] { return owner.ops().size() == 2; });
        scope = QStringLiteral("scope-2");
        waitUntil([&] { return out.done; });
        QCOMPARE(zelvora::test::failureText(out.failure), QStringLiteral("Изменился аккаунт"));
        QCOMPARE(failureOf(signer.sessionCall(Json{{"op", "status"}})), QStringLiteral("Изменился аккаунт"));
        QCOMPARE(owner.ops().size(), 2);
    }
};

ZELVORA_TEST(OwnerTransportTest)
#include "owner_transport_test.moc"
