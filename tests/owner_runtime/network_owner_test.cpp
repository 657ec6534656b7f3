#include "../network/link_rig.h"
#include "owner_runtime_stand_in.h"

#include "encrypted_memory_mirror.h"
#include "local_owner_signer.h"
#include "native_account_owner.h"
#include "native_task_chat.h"

#include <QTest>

using namespace zelvora::test;
using quillon::BrennikController;
using quillon::Json;
using quillon::NetworkLink;

namespace {

const QString kDeferred = QStringLiteral("Подготовка памяти отложена до завершения текущей операции");
const QString kFallback = QStringLiteral("Не удалось подготовить локальный модуль памяти.");
const QString kNotBound = QStringLiteral("Не подтверждена локальная привязка устройства");

// A host link on a loaded studio profile, signed in at the relay stand-in,
// with the owner runtime stand-in installed as the host program offers it.
struct OwnerLink {
    LinkRig rig;
    RelayStandIn relay;
    OwnerRuntimeStandIn owner{rig.home.file(QStringLiteral("owner"))};
    std::unique_ptr<NetworkLink> link;
    std::string deviceKey;

    explicit OwnerLink(bool install = true, const QString &artifact = {})
    {
        relay.setRoutes(accountRoutes());
        // A profile the owner runtime already made: a plain start.
        QDir().mkpath(owner.profile());
        if (install)
            NetworkLink::useOwnerRuntime(owner.paths(artifact), owner.manifestPath());
        else
            NetworkLink::useOwnerRuntime({}, {});
        awaitTask(rig.controller.load(false));
        link = rig.link(relay.base());
        deviceKey = awaitTask(link->deviceVault().publicKey()).toStdString();
        owner.setScenario(Json{{"status", status()}});
    }
    ~OwnerLink()
    {
        closeLink();
        NetworkLink::useOwnerRuntime({}, {});
    }

    Json status() const
    {
        return Json{{"device", "dev-1"}, {"device_key", deviceKey}, {"networks", Json::array({"net-1"})},
                    {"native_task_chat_protocol", 1}, {"native_task_stop_protocol", 1}};
    }
    QString scope() const { return relay.base().toString() + QStringLiteral("|net-1|dev-1"); }
    void signIn() { awaitTask(link->adoptIdentity(signInResult())); }
    bool bound() const { return link && link->_localOwnerSigner() != nullptr; }
    void closeLink()
    {
        if (!link)
            return;
        link->dispose();
        QVERIFY(waitUntil([&] { return link->ownerBindingClosed(); }));
        link.reset();
    }
    // Owner processes started in session mode, and those whose input closed.
    int count(const char *member) const
    {
        int found = 0;
        for (const Json &entry : owner.log())
            if (entry.value("mode", Json()) == "session" && entry.contains(member))
                ++found;
        return found;
    }
    int starts() const { return count("args"); }
    int ends() const { return count("end"); }
    // Sources of the task-chat state reads, in order.
    QStringList stateReads() const
    {
        QStringList found;
        for (const QString &line : owner.lines()) {
            const Json request = Json::parse(line.toStdString(), nullptr, false);
            if (request.is_object() && request.value("op", Json()) == "task.chat.state")
                found << QString::fromStdString(request["source"]["project"].get<std::string>());
        }
        return found;
    }
};

// An engine stand-in that is signed in and starts turns it never ends.
Json engineAnswers()
{
    const Json thread = Json{{"thread", {{"id", "thr-1"}, {"turns", Json::array()}}}};
    const Json model = Json{{"model", "m-1"}, {"isDefault", true}, {"hidden", false},
                            {"defaultReasoningEffort", "medium"},
                            {"supportedReasoningEfforts", Json::array({{{"reasoningEffort", "medium"}}})}};
    Json answers = Json::object();
    answers["initialize"] = Json::array({{{"result", Json::object()}}});
    answers["account/read"] = Json::array({{{"result", {{"account", {{"type", "chatgpt"}, {"email", "o@example.test"}}}}}}});
    answers["model/list"] = Json::array({{{"result", {{"data", Json::array({model})}}}}});
    answers["account/rateLimits/read"] = Json::array({{{"result", Json::object()}}});
    answers["thread/start"] = Json::array({{{"result", thread}}});
    answers["thread/resume"] = Json::array({{{"result", thread}}});
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    return answers;
}

// A runtime that keeps account ownership and account memory for the relay.
Json accountScenario(const OwnerLink &rig)
{
    Json status = rig.status();
    status["account_owner_protocol"] = 1;
    status["account_memory_protocol"] = 1;
    return Json{{"status", status}, {"audience", rig.relay.base().toString().toStdString()}};
}

QString taskChatKey(const QString &scope, const QString &project, const QString &thread)
{
    return QString::fromStdString(Json::array({scope.toStdString(), project.toStdString(), thread.toStdString()}).dump());
}

} // namespace

class NetworkOwnerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bindsTheOwnerRuntimeForTheScope()
    {
        OwnerLink rig;
        QCOMPARE(rig.link->memoryAvailabilityLabel(), QStringLiteral("Войдите в аккаунт"));
        QVERIFY(!rig.link->ownerSessionCall);
        rig.signIn();
        QTRY_VERIFY(rig.bound());
        QCOMPARE(rig.link->_localOwnerSigner()->memoryScope(), rig.scope());
        // The bound signer is the one in force for every signed command.
        {
            const std::unique_ptr<quillon::PeerSigner> inForce = rig.link->_security();
            const auto *owner = dynamic_cast<const quillon::LocalOwnerPeerSigner *>(inForce.get());
            QVERIFY(owner);
            QVERIFY(owner->transport() == rig.link->_localOwnerSigner()->transport());
            QCOMPARE(owner->memoryScope(), rig.scope());
        }
        QCOMPARE(rig.link->serviceNativeOwner(), rig.link->_localOwnerSigner());
        QCOMPARE(rig.link->_serviceScope().value_or(QString()), rig.scope());
        // The memory runtime link configures the owner runtime's memory runtime.
        QTRY_COMPARE(rig.link->memoryAvailabilityLabel(), QStringLiteral("Связь памяти установлена"));
        QVERIFY(rig.link->memoryTransportWanted());
        QCOMPARE(rig.owner.ops().first(), QStringLiteral("status"));
        QCOMPARE(rig.starts(), 1);
        // The question check asks the owner runtime through the bound signer.
        QVERIFY(rig.link->ownerSessionCall);
        const Json status = awaitTask(rig.link->ownerSessionCall(Json{{"op", "status"}}));
        QVERIFY(status.value("device", Json()) == "dev-1");

        // Signing out takes the scope away: the owner process is closed.
        awaitTask(rig.link->logout());
        QTRY_COMPARE(rig.ends(), 1);
        QVERIFY(!rig.bound());
        QVERIFY(!dynamic_cast<quillon::LocalOwnerPeerSigner *>(rig.link->_security().get()));
        QVERIFY(!rig.link->serviceNativeOwner());
        QVERIFY(!rig.link->ownerSessionCall);
        QCOMPARE(rig.link->memoryAvailabilityLabel(), QStringLiteral("Войдите в аккаунт"));
        QCOMPARE(rig.starts(), 1);
        // The sign-out stopped the memory runtime once; the binding's memory objects went with it.
        QCOMPARE(rig.owner.ops().count(QStringLiteral("memory.runtime.stop")), 1);
        QVERIFY(!rig.link->memoryMirror() && !rig.link->memoryRuntime());
    }

    // The mirror exchanges packets only while the controller is quiet.
    void mirrorWaitsForAQuietController()
    {
        OwnerLink rig;
        rig.signIn();
        QTRY_VERIFY(rig.bound());
        QTRY_VERIFY(rig.link->memoryMirror() && !rig.link->memoryMirror()->running()
                    && rig.owner.ops().contains(QStringLiteral("memory.outbox")));
        const auto outboxReads = [&] { return rig.owner.ops().count(QStringLiteral("memory.outbox")); };
        const qsizetype before = outboxReads();
        rig.rig.controller.setUncertain(true);
        rig.link->notifyListeners();
        QTest::qWait(300);
        QCOMPARE(outboxReads(), before);
        QVERIFY(rig.link->memoryMirror()->timerActive());
        rig.rig.controller.setUncertain(false);
        rig.link->notifyListeners();
        QTRY_COMPARE(outboxReads(), before + 1);
    }

    void disposeClosesTheOwnerProcess()
    {
        OwnerLink rig;
        rig.signIn();
        QTRY_VERIFY(rig.bound());
        QTRY_VERIFY(rig.link->memoryMirror());
        rig.link->dispose();
        QVERIFY(!rig.link->serviceNativeOwner());
        QVERIFY(!rig.link->memoryMirror());
        QTRY_VERIFY(rig.link->ownerBindingClosed());
        QTRY_COMPARE(rig.ends(), 1);
    }

    void taskChatHookFollowsTheSelectedChat()
    {
        OwnerLink rig;
        BrennikController &controller = rig.rig.controller;
        awaitTask(controller.createProject(QStringLiteral("Первый")));
        awaitTask(controller.createProject(QStringLiteral("Второй")));
        const QString first = controller.projects()[0].id;
        const QString second = controller.projects()[1].id;
        awaitTask(controller.selectProject(first));
        QVERIFY(!controller.nativeChatSource || !controller.nativeChatSource());

        rig.signIn();
        QTRY_VERIFY(rig.bound());
        QVERIFY(controller.nativeChatSource);
        const std::shared_ptr<quillon::NativeTaskChat> chat = controller.nativeChatSource();
        QVERIFY(chat && chat->isCurrent());
        QCOMPARE(chat->project(), first);
        QCOMPARE(chat->thread(), QStringLiteral("logical-") + first);
        QCOMPARE(chat->network(), QStringLiteral("net-1"));
        QCOMPARE(chat->device(), QStringLiteral("dev-1"));
        QCOMPARE(rig.link->_nativeChatKey().value_or(QString()),
                 taskChatKey(rig.scope(), first, QStringLiteral("logical-") + first));
        // The same key keeps the same handle.
        QCOMPARE(controller.nativeChatSource(), chat);
        // The controller was asked once to resume this chat.
        QTRY_COMPARE(rig.stateReads(), QStringList{first});
        QTRY_VERIFY(!controller.nativeSubmitting());
        rig.link->notifyListeners();
        // No engine runs here: the host takes tasks through its task chat.
        QVERIFY(!controller.connected());
        QTRY_VERIFY(controller.nativeChatConfigured());
        JSON_COMPARE(rig.link->workstationSnapshot()["codex_connected"], Json(true));

        // Another project: a new handle, and one resume for it.
        awaitTask(controller.selectProject(second));
        QVERIFY(!chat->isCurrent());
        rig.link->notifyListeners();
        const std::shared_ptr<quillon::NativeTaskChat> other = controller.nativeChatSource();
        QVERIFY(other && other != chat && other->isCurrent());
        QCOMPARE(other->project(), second);
        QTRY_COMPARE_WITH_TIMEOUT(rig.stateReads(), (QStringList{first, second}), 20'000);

        // Back again: yet another handle, the old one is not kept.
        awaitTask(controller.selectProject(first));
        const std::shared_ptr<quillon::NativeTaskChat> again = controller.nativeChatSource();
        QVERIFY(again && again != chat && again->isCurrent());
        QVERIFY(!other->isCurrent());

        // Signed out, the chat is gone and its handles refuse.
        awaitTask(rig.link->logout());
        QVERIFY(!controller.nativeChatSource());
        QVERIFY(!again->isCurrent());
    }

    void taskThroughTheLinkResumesAfterARestart()
    {
        OwnerLink rig;
        BrennikController &controller = rig.rig.controller;
        rig.owner.setScenario(Json{{"status", rig.status()}, {"task_reads", 2}});
        awaitTask(controller.createProject(QStringLiteral("Отчёты")));
        rig.signIn();
        QTRY_VERIFY(rig.bound());
        // The first sync asks the controller to resume the chat: one read.
        QTRY_COMPARE(rig.stateReads().size(), 1);
        QTRY_VERIFY(!controller.nativeSubmitting());
        QVERIFY(awaitTask(controller.send(QStringLiteral("Собери отчёт"))));
        QVERIFY(controller.busy());
        const QString pending = controller.nativeRequestId().value_or(QString());
        QVERIFY(!pending.isEmpty());

        // The app ends mid-task; the next link picks the task up on its own.
        controller.dispose();
        rig.closeLink();
        QCOMPARE(rig.ends(), 1);
        quillon::BrennikController restarted(rig.rig.profile, rig.rig.clock);
        awaitTask(restarted.load(false));
        rig.link = std::make_unique<NetworkLink>(restarted, rig.relay.base());
        rig.signIn();
        QTRY_VERIFY(rig.link->_localOwnerSigner() != nullptr);
        QTRY_VERIFY(restarted.busy());
        QCOMPARE(restarted.nativeRequestId().value_or(QString()), pending);
        for (int i = 0; i < 4 && restarted.busy(); ++i) {
            rig.rig.clock.advance(BrennikController::kNativeChatPollMs);
            QTest::qWait(50);
        }
        QTRY_VERIFY(!restarted.busy());
        QStringList texts;
        for (const Json &message : restarted.project()->messages)
            texts << QString::fromStdString(message.value("text", std::string()));
        QCOMPARE(texts, (QStringList{QStringLiteral("Собери отчёт"), QStringLiteral("Готово: Собери отчёт")}));
        rig.closeLink();
        restarted.dispose();
    }

    void bindingFailures_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("replies");
        QTest::addColumn<bool>("install");
        QTest::addColumn<QString>("artifact");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("starts");
        QTest::newRow("another device") << QByteArray(R"({"device":"dev-2"})") << QByteArray("[]") << true
                                        << QString() << kNotBound << 1;
        QTest::newRow("network missing") << QByteArray(R"({"networks":["net-2"]})") << QByteArray("[]") << true
                                         << QString() << kNotBound << 1;
        QTest::newRow("owner error off the list") << QByteArray("{}") << QByteArray(R"([{"op":"status","exit":3}])")
                                                  << true << QString() << kFallback << 1;
        QTest::newRow("no host paths") << QByteArray("{}") << QByteArray("[]") << false << QString()
                                       << QStringLiteral("Локальный модуль недоступен") << 0;
        QTest::newRow("other program name") << QByteArray("{}") << QByteArray("[]") << true
                                            << QStringLiteral("/opt/owner/other") << kFallback << 0;
    }
    void bindingFailures()
    {
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, replies);
        QFETCH(bool, install);
        QFETCH(QString, artifact);
        QFETCH(QString, label);
        QFETCH(int, starts);
        OwnerLink rig(install, artifact);
        Json merged = rig.status();
        const Json changes = Json::parse(status.toStdString());
        for (const auto &[key, value] : changes.items())
            merged[key] = value;
        const Json scripted = Json::parse(replies.toStdString());
        rig.owner.setScenario(Json{{"status", merged}, {"replies", scripted}});
        rig.signIn();
        QTRY_COMPARE(rig.link->memoryAvailabilityLabel(), label);
        QVERIFY(!rig.bound());
        QVERIFY(!rig.rig.controller.nativeChatSource || !rig.rig.controller.nativeChatSource());
        QCOMPARE(rig.starts(), starts);
        // A failed attach leaves no owner process behind (one that exits
        // by itself logs no end).
        QTRY_COMPARE(rig.ends() + (scripted.empty() ? 0 : 1), starts);
    }

    void failedScopeIsRetriedFiveSecondsLater()
    {
        OwnerLink rig;
        Json other = rig.status();
        other["device"] = "dev-2";
        rig.owner.setScenario(Json{{"status", other}});
        rig.signIn();
        QTRY_COMPARE(rig.link->memoryAvailabilityLabel(), kNotBound);
        QTRY_COMPARE(rig.ends(), 1);
        rig.owner.setScenario(Json{{"status", rig.status()}});
        rig.rig.clock.advance(4'999);
        rig.link->notifyListeners();
        QVERIFY(waitUntil([&] { return !rig.link->ownerBindingRunning(); }));
        QCOMPARE(rig.starts(), 1);
        QCOMPARE(rig.link->memoryAvailabilityLabel(), kNotBound);
        rig.rig.clock.advance(1);
        rig.link->notifyListeners();
        QTRY_VERIFY(rig.bound());
        QCOMPARE(rig.starts(), 2);
        QTRY_COMPARE(rig.link->memoryAvailabilityLabel(), QStringLiteral("Связь памяти установлена"));
    }

    void nothingIsBoundWhileATaskRuns()
    {
        OwnerLink rig;
        BrennikController &controller = rig.rig.controller;
        // A session from before, and a task running on the engine.
        {
            NetworkLink::useOwnerRuntime({}, {});
            rig.signIn();
            rig.closeLink();
        }
        const Json answers = engineAnswers();
        const QString scenario = rig.rig.home.file(QStringLiteral("engine.json"));
        writeFile(scenario, QByteArray::fromStdString(Json{{"answers", answers}}.dump()));
        qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
        awaitTask(controller.createProject(QStringLiteral("Проект")));
        awaitTask(controller.connect(peerPath(QStringLiteral("fake_engine"))));
        qunsetenv("FAKE_ENGINE_SCENARIO");
        QVERIFY(awaitTask(controller.send(QStringLiteral("Долгая задача"))));
        QVERIFY(controller.busy());

        NetworkLink::useOwnerRuntime(rig.owner.paths(), rig.owner.manifestPath());
        rig.link = rig.rig.link(rig.relay.base());
        awaitTask(rig.link->restore());
        QVERIFY(rig.link->signedIn() && rig.link->trusted());
        rig.link->notifyListeners();
        QVERIFY(waitUntil([&] { return !rig.link->ownerBindingRunning(); }));
        QCOMPARE(rig.link->memoryAvailabilityLabel(), kDeferred);
        QCOMPARE(rig.starts(), 0);

        // Once the task has ended the binding is made.
        controller._event(Json{{"method", "turn/completed"},
                               {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}});
        QTRY_VERIFY(!controller.busy());
        rig.rig.clock.advance(NetworkLink::kChangeDebounceMs);
        QTRY_VERIFY(rig.bound());
        QCOMPARE(rig.starts(), 1);
        rig.closeLink();
        controller.dispose();
    }

    // Registration through a bound owner runtime: prepared, then committed
    // and activated after the relay's answer, or aborted on a refusal.
    void registrationBindsTheAccount_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("after");
        const QString s = QStringLiteral("status"), a = QStringLiteral("account.owner.status");
        QTest::newRow("registered") << 200
                                    << QStringList{s, a, QStringLiteral("account.owner.commit"),
                                                   QStringLiteral("account.owner.activate")};
        QTest::newRow("name taken") << 409 << QStringList{s, a, QStringLiteral("account.owner.abort")};
        QTest::newRow("refused") << 422 << QStringList{s, a, QStringLiteral("account.owner.abort")};
        QTest::newRow("relay failing") << 500 << QStringList{};
    }
    void registrationBindsTheAccount()
    {
        QFETCH(int, status);
        QFETCH(QStringList, after);
        OwnerLink rig;
        rig.owner.setScenario(accountScenario(rig));
        rig.signIn();
        QTRY_VERIFY(rig.bound());
        // With the bridge off the memory objects send nothing of their own.
        awaitTask(rig.link->disable());
        QTRY_VERIFY(!rig.link->memoryMirror()->running());
        Json routes = accountRoutes();
        const Json created = status == 200 ? Json{{"id", 7}, {"username", "fresh"}} : Json{{"detail", "Нельзя"}};
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/register"), status, created));
        rig.relay.setRoutes(routes);
        const qsizetype before = rig.owner.ops().size();
        const QString failure = failureOf(rig.link->registerAccount(QStringLiteral("Fresh"), QStringLiteral("pw")));
        QVERIFY2((failure == QStringLiteral("<no failure>")) == (status == 200), qPrintable(failure));
        const QStringList prepared = {QStringLiteral("status"), QStringLiteral("account.owner.status"),
                                      QStringLiteral("account.owner.prepare")};
        QCOMPARE(rig.owner.ops().mid(before), prepared + after);
        const Json account = Json::parse(readFile(rig.owner.profile() + QStringLiteral("/standin-account.json")).toStdString());
        const char *phase = status == 200 ? "completed" : status == 500 ? "prepared" : "aborted";
        JSON_COMPARE(account["phase"], Json(phase));
        JSON_COMPARE(account["name_hash"], Json(quillon::NativeAccountOwner::_hash(QStringLiteral("fresh")).toStdString()));
        if (status == 200)
            JSON_COMPARE(account["network"], Json("network-7"));
    }

    // A sign-in through a bound owner runtime finishes a prepared binding;
    // a result for another account is refused before anything is adopted.
    void signInFinishesThePreparedAccount()
    {
        OwnerLink rig;
        rig.rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
        rig.owner.setScenario(accountScenario(rig));
        rig.signIn();
        QTRY_VERIFY(rig.bound());
        // With the bridge off the memory objects send nothing of their own.
        awaitTask(rig.link->disable());
        QTRY_VERIFY(!rig.link->memoryMirror()->running());
        const QString token = rig.link->token().value_or(QString());
        Json account = ownerAccountState();
        account["account"]["username"] = "Owner";
        rig.relay.setState(account);
        Json routes = rememberedRoutes();
        for (const Json &r : accountRoutes())
            routes.push_back(r);
        rig.relay.setRoutes(routes);
        qsizetype before = rig.owner.ops().size();
        QCOMPARE(failureOf(rig.link->login(QStringLiteral("Owner"), QStringLiteral("secret"), QStringLiteral("ПК"))),
                 QStringLiteral("Некорректный аккаунт в результате входа"));
        QCOMPARE(rig.link->token().value_or(QString()), token);
        QVERIFY(!rig.owner.ops().mid(before).join(u' ').contains(QStringLiteral("account.owner")));

        // Prepared for "owner" (the relay's answer never came), then signed in as it.
        Json prepared = Json::object();
        prepared["phase"] = "prepared";
        prepared["name_hash"] = quillon::NativeAccountOwner::_hash(QStringLiteral("owner")).toStdString();
        prepared["request_id"] = "req-1";
        writeFile(rig.owner.profile() + QStringLiteral("/standin-account.json"),
                  QByteArray::fromStdString(prepared.dump()));
        Json relayAccount = ownerAccountState();
        relayAccount["account"]["network_id"] = "network-1";
        rig.relay.setState(relayAccount);
        before = rig.owner.ops().size();
        // The link is still signed in with another token: adopting refuses.
        QCOMPARE(failureOf(rig.link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("ПК"))),
                 QStringLiteral("Сначала выйдите из текущего аккаунта"));
        const QStringList ops = rig.owner.ops().mid(before);
        QVERIFY2(ops
                     == (QStringList{QStringLiteral("status"), QStringLiteral("account.owner.status"),
                                     QStringLiteral("account.owner.commit"), QStringLiteral("account.owner.activate")}),
                 qPrintable(ops.join(u' ')));
        const Json bound = Json::parse(readFile(rig.owner.profile() + QStringLiteral("/standin-account.json")).toStdString());
        JSON_COMPARE(bound["network"], Json("network-1"));
    }


    // A chat moved to a fresh engine thread gives its next task to the
    // owner-admitted task chat; where that declines, the engine path refuses
    // the moved chat as before.
    void movedChatGoesThroughTheTaskChat_data()
    {
        QTest::addColumn<bool>("configured");
        QTest::newRow("task chat takes it") << true;
        QTest::newRow("task chat declines") << false;
    }
    void movedChatGoesThroughTheTaskChat()
    {
        QFETCH(bool, configured);
        OwnerLink rig;
        rig.owner.setScenario(Json{{"status", rig.status()}, {"task_reads", 2}, {"configured", configured}});
        awaitTask(rig.rig.controller.createProject(QStringLiteral("Отчёты")));
        rig.closeLink();
        rig.rig.controller.dispose();
        // The chat as a finished move leaves it.
        const QString environment = rig.rig.profile + QStringLiteral("/environment.json");
        Json state = Json::parse(readFile(environment).toStdString());
        Json &moved = state["projects"][0];
        moved["threadId"] = "thr-2";
        moved["logicalThreadId"] = "thr-1";
        moved["retiredThreads"] = Json::array({"thr-1"});
        moved["runtimeEpoch"] = 1;
        writeFile(environment, QByteArray::fromStdString(state.dump()));

        quillon::BrennikController controller(rig.rig.profile, rig.rig.clock);
        awaitTask(controller.load(false));
        QCOMPARE(controller.project()->runtimeEpoch, qint64(1));
        if (!configured) {
            const QString scenario = rig.rig.home.file(QStringLiteral("engine.json"));
            Json answers = engineAnswers();
            answers["thread/resume"][0]["result"]["thread"]["id"] = "thr-2";
            writeFile(scenario, QByteArray::fromStdString(Json{{"answers", answers}}.dump()));
            qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
            awaitTask(controller.connect(peerPath(QStringLiteral("fake_engine"))));
            qunsetenv("FAKE_ENGINE_SCENARIO");
        }
        rig.link = std::make_unique<NetworkLink>(controller, rig.relay.base());
        rig.signIn();
        QTRY_VERIFY(rig.bound());
        QTRY_VERIFY(!controller.nativeSubmitting());
        const std::shared_ptr<quillon::NativeTaskChat> chat =
            controller.nativeChatSource ? controller.nativeChatSource() : nullptr;
        QVERIFY(chat);
        QCOMPARE(chat->thread(), QStringLiteral("thr-2"));
        if (!configured) {
            QVERIFY(!awaitTask(controller.send(QStringLiteral("Следующая"))));
            QCOMPARE(controller.error().value_or(QString()), QStringLiteral("Чат перенесён, а его задачи ещё не подключены. Задача не отправлена"));
            QVERIFY(!rig.owner.ops().contains(QStringLiteral("task.chat.submit")));
            rig.closeLink();
            controller.dispose();
            return;
        }
        QVERIFY(awaitTask(controller.send(QStringLiteral("Следующая"))));
        QVERIFY(rig.owner.ops().contains(QStringLiteral("task.chat.submit")));
        for (int i = 0; i < 4 && controller.busy(); ++i) {
            rig.rig.clock.advance(BrennikController::kNativeChatPollMs);
            QTest::qWait(50);
        }
        QTRY_VERIFY(!controller.busy());
        QVERIFY(!controller.error());
        QVERIFY(controller.project()->messages.back().value("text", Json()) == "Готово: Следующая");
        rig.closeLink();
        controller.dispose();
    }

};

ZELVORA_TEST(NetworkOwnerTest)
#include "network_owner_test.moc"
