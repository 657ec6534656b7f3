#include "wake_client_rig.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::RemoteWakeClient;
using quillon::WakeMode;
using quillon::WakeProof;
using quillon::WakeRoute;

namespace {

const QString kCommand = QStringLiteral("console-0123456789abcdef");

// host-1 verified through host-2, written as a power test leaves it.
struct Verified {
    WakeRoute route;
    WakeProof proof;
};

Verified writeVerified(ClientRig &c)
{
    Verified v;
    v.route = sampleRoute(QString::fromStdString(c.r.peer.publicKey()), QStringLiteral("bWVkaWF0b3Ita2V5"));
    c.resources->keys[v.route.mediator] = v.route.mediatorKey;
    v.proof.binding = v.route.binding();
    v.proof.testId = QStringLiteral("wake-") + quillon::wakeNonce();
    v.proof.mode = WakeMode::sleep;
    v.proof.checked = (c.r.rig.clock.wallMillis() - 1000) * 1000;
    v.proof.expires = v.proof.checked + WakeProof::kLifetimeSeconds * 1'000'000;
    awaitTask(c.journal().write(v.proof.testId, v.proof.verifiedRecord()));
    Json record = Json::object();
    record["route"] = quillon::_routeJson(v.route);
    record["proof"] = v.proof.toJson();
    record["proofs"]["sleep"] = v.proof.toJson();
    record["policy_generation"] = 1;
    record["stale"] = false;
    awaitTask(c.journal().write(quillon::_targetKey("target-", QStringLiteral("host-1")), record));
    awaitTask(c.journal().write(QStringLiteral("verified-targets-v2"), Json::parse(R"({"items": ["host-1"]})")));
    return v;
}

// The mediator and target of a route as the wake signal needs them.
void scriptSignal(ClientRig &c, const WakeRoute &route, bool *online)
{
    Json entry = Json::object();
    entry["profile"] = route.id.toStdString();
    entry["revision"] = route.revision.toStdString();
    c.resources->replace(quillon::power_action::routes, Json::object({{"profiles", Json::array({entry})}}));
    c.resources->replace(quillon::power_action::signal,
                         Json::parse(R"({"state": "signal_accepted", "signal_confirmed": true, "ready": false})"));
    c.resources->handlers[QStringLiteral("power.reserve")] = [&c](const ScriptedWakeResources::Call &call) {
        Json reply = Json::object();
        reply["reserved"] = true;
        reply["signal_id"] = call.payload["signal_id"];
        reply["expires"] = c.r.now() + 40;
        return reply;
    };
    const std::string configuration = route.configuration.toStdString();
    c.resources->handlers[QStringLiteral("power.probe")] = [online, configuration](const ScriptedWakeResources::Call &call) {
        if (!*online)
            throw quillon::FormatError(QStringLiteral("Устройство не в сети"), QStringLiteral("Устройство не в сети"));
        Json reply = Json::object();
        reply["protocol"] = 1;
        reply["boot"] = std::string(64, '1');
        reply["configuration"] = configuration;
        reply["nonce"] = call.payload["nonce"];
        reply["probe_completed"] = true;
        reply["ready"] = true;
        return reply;
    };
}

QCoro::Task<> deliver(std::vector<Json> *sent, QString id, Json task)
{
    Json entry = Json::object();
    entry["id"] = id.toStdString();
    entry["task"] = task;
    sent->push_back(entry);
    co_return;
}

Json consoleTask(const char *text)
{
    Json task = Json::object();
    task["route"] = "/api/commands";
    task["body"]["command_id"] = kCommand.toStdString();
    task["body"]["text"] = text;
    return task;
}

} // namespace

class WakeClientTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sharingCountsHolders();
    void prepareRefusesBeforeAnyRequest();
    void prepareChoosesAmtAndStopsAtAnUnknownOutcome();
    void prepareWithoutAMediatorIsAKnownFailure();
    void automaticSetupLooksAtFourAndResumes();
    void automaticTimeoutIsBlockedAndUncertain();
    void executeGuardsAndSavedTasks();
    void repeatAfterExpiryKeepsTheSettledHeader();
    void reconcileNeedsAState();
    void powerButton();
    void linkAcquiresOnceTrustIsReady();
};

void WakeClientTest::sharingCountsHolders()
{
    ClientRig c;
    RemoteWakeClient &first = c.acquire();
    RemoteWakeClient &second = RemoteWakeClient::acquire(*c.r.link);
    QCOMPARE(&first, &second);
    QCOMPARE(first.refCount(), 2);
    first.release();
    QVERIFY(!first.disposed());
    first.release();
    QVERIFY(first.disposed());
    QVERIFY(!first.valid(first.scope()));
    first.release();
    QCOMPARE(first.refCount(), 0);
    RemoteWakeClient &third = RemoteWakeClient::acquire(*c.r.link);
    QVERIFY(&third != &first);
    QCOMPARE(third.refCount(), 1);
    // The account guard answers the client's busy flag.
    QVERIFY(!c.r.link->accountChangeBlocked());
    third.busy = true;
    QVERIFY(c.r.link->accountChangeBlocked());
    third.busy = false;
    third.release();
}

void WakeClientTest::prepareRefusesBeforeAnyRequest()
{
    ClientRig c;
    c.devices.push_back(hostEntry("host-1", true));
    RemoteWakeClient &client = c.acquire();
    QCOMPARE(failureText(captureFailure(client.prepare(QStringLiteral("dev-1"), {}))),
             QStringLiteral("Откройте испытание с телефона или другого компьютера"));
    // An automatic run waits on the relay: a manual check meanwhile is refused.
    c.devices = Json::array({hostEntry("host-1", true)});
    c.serve();
    c.scriptTarget();
    Outcome<bool> automatic;
    auto running = captureVoid(client.configureAvailable(), &automatic);
    QVERIFY(client.configuring());
    QCOMPARE(failureText(captureFailure(client.prepare(QStringLiteral("host-1"), {}))),
             QStringLiteral("Автоматическая настройка ещё выполняется"));
    QCOMPARE(c.resources->calls.size(), std::size_t(0));
    c.drive(automatic);
    QVERIFY(!client.configuring());
    client.release();
}

void WakeClientTest::prepareChoosesAmtAndStopsAtAnUnknownOutcome()
{
    ClientRig c;
    c.devices = Json::array({hostEntry("host-1", false), hostEntry("host-2", true), hostEntry("host-3", true)});
    c.resources->keys[QStringLiteral("host-2")] = QStringLiteral("aG9zdC0y");
    c.resources->keys[QStringLiteral("host-3")] = QStringLiteral("aG9zdC0z");
    RemoteWakeClient &client = c.acquire();
    c.scriptTarget();
    Json listing = Json::object();
    listing["profiles"] = Json::array({c.profile("wol", std::string(64, 'a')), c.profile("amt", std::string(64, 'd'))});
    c.resources->replace(quillon::power_action::routes, listing);
    QStringList progress;
    Outcome<quillon::WakeCheckPlan> out;
    auto preparing = capture(client.prepare(QStringLiteral("host-1"), [&progress](QString t) { progress << t; }), &out);
    c.drive(out);
    QVERIFY2(!out.failure, qPrintable(outcomeText(out.failure)));
    QVERIFY(out.value->route.method == quillon::WakeMethod::amt);
    QCOMPARE(out.value->route.id, QString(64, u'd'));
    QCOMPARE(out.value->route.mediator, QStringLiteral("host-2"));
    QCOMPARE(out.value->route.mediatorKey, QStringLiteral("aG9zdC0y"));
    QCOMPARE(out.value->generation, qint64(1));
    QCOMPARE(progress.first(), QStringLiteral("Проверяем возможности компьютера"));
    QVERIFY(progress.contains(QStringLiteral("Ищем разрешённый способ включения")));

    // The first mediator's answer is unknown: the second is never asked.
    c.resources->calls.clear();
    c.resources->script[QStringLiteral("power.routes")].clear();
    c.resources->fail(quillon::power_action::routes,
                      std::make_exception_ptr(quillon::ResourceActionFailure(
                          QStringLiteral("Результат неизвестен. Автоматического повтора нет."), true)));
    Outcome<quillon::WakeCheckPlan> unknown;
    auto again = capture(client.prepare(QStringLiteral("host-1"), {}), &unknown);
    c.drive(unknown);
    QCOMPARE(outcomeText(unknown.failure), QStringLiteral("Результат неизвестен. Автоматического повтора нет."));
    QVERIFY(outcomeUncertain(unknown.failure));
    QCOMPARE(c.resources->of("power.routes").size(), std::size_t(1));
    QCOMPARE(c.resources->of("power.routes").front().device, QStringLiteral("host-2"));
    QCOMPARE(c.resources->count("power.configure"), 0);
    client.release();
}

void WakeClientTest::prepareWithoutAMediatorIsAKnownFailure()
{
    ClientRig c;
    RemoteWakeClient &client = c.acquire();
    c.scriptTarget();
    c.resources->replace(quillon::power_action::routes, Json::object());
    c.resources->replace(quillon::power_action::configure, Json::parse(R"({"configured": false})"));
    Outcome<quillon::WakeCheckPlan> out;
    auto preparing = capture(client.prepare(QStringLiteral("host-1"), {}), &out);
    c.drive(out);
    QCOMPARE(outcomeText(out.failure),
             QStringLiteral("Удалённый запуск сейчас недоступен: нет разрешённого работающего посредника в нужной "
                            "сети или настроенного аппаратного управления. Работа возможна, пока компьютер включён."));
    QVERIFY(!outcomeUncertain(out.failure));
    // Only this device was a candidate, asked in both passes.
    QCOMPARE(c.resources->of("power.routes").size(), std::size_t(1));
    QCOMPARE(c.resources->of("power.routes").front().device, QStringLiteral("dev-1"));
    QCOMPARE(c.resources->of("power.configure").size(), std::size_t(1));
    client.release();
}

void WakeClientTest::automaticSetupLooksAtFourAndResumes()
{
    ClientRig c;
    c.devices = Json::array();
    for (int i = 1; i <= 6; ++i) {
        const std::string id = "host-" + std::to_string(i);
        c.devices.push_back(hostEntry(id, true));
        c.resources->keys[QString::fromStdString(id)] = QStringLiteral("a2V5");
    }
    c.resources->keys[QStringLiteral("host-1")] = QString::fromStdString(c.r.peer.publicKey());
    // host-1 was being set up when the app stopped: the attempt resumes.
    const QString attempt = QStringLiteral("setup-") + quillon::wakeNonce();
    Json pending = Json::object();
    pending["attempt"] = attempt.toStdString();
    pending["binding"] = c.automaticBinding().toStdString();
    pending["phase"] = "pending";
    pending["target"] = "host-1";
    awaitTask(c.journal().write(quillon::_targetKey("automatic-route-", QStringLiteral("host-1")), pending));
    RemoteWakeClient &client = c.acquire();
    c.scriptTarget();
    Json listing = Json::object();
    listing["profiles"] = Json::array({c.profile("wol", std::string(64, 'a'))});
    c.resources->replace(quillon::power_action::routes, listing);
    c.r.relay.clearLog();

    Outcome<bool> out;
    auto running = captureVoid(client.configureAvailable(), &out);
    c.drive(out);
    QVERIFY2(!out.failure, qPrintable(outcomeText(out.failure)));
    const QStringList asked = c.r.relay.requests().filter(QStringLiteral("GET /api/wake-permission/"));
    for (const char *looked : {"host-1", "host-2", "host-3", "host-4"})
        QVERIFY(asked.contains(QStringLiteral("GET /api/wake-permission/") + QLatin1String(looked)));
    for (const char *skipped : {"host-5", "host-6"})
        QVERIFY(!asked.contains(QStringLiteral("GET /api/wake-permission/") + QLatin1String(skipped)));

    const auto setupId = [&attempt](int counter, const char *device, const char *action) -> QString {
        Json parts = Json::array({attempt.toStdString(), counter, device, action});
        return QStringLiteral("setup-") + quillon::wakeDigest(parts);
    };
    QCOMPARE(c.resources->of("power.inspect").front().commandId.value_or(QString()), setupId(0, "host-1", "power.inspect"));
    QCOMPARE(c.resources->of("power.offer").front().commandId.value_or(QString()), setupId(1, "host-1", "power.offer"));
    const Json configured = *c.record(quillon::_targetKey("automatic-route-", QStringLiteral("host-1")));
    JSON_COMPARE(configured["phase"], Json("configured"));
    JSON_COMPARE(configured["attempt"], Json(attempt.toStdString()));
    JSON_COMPARE(configured["physical_verified"], Json(false));
    JSON_COMPARE(configured["route"]["mediator"], Json("host-2"));

    // A second call within 30 s does nothing; a busy client neither.
    c.resources->calls.clear();
    auto soon = captureVoid(client.configureAvailable(), &out);
    QCOMPARE(c.resources->calls.size(), std::size_t(0));
    c.r.rig.clock.advance(31'000);
    client.busy = true;
    auto whileBusy = captureVoid(client.configureAvailable(), &out);
    QVERIFY(!client.configuring());
    client.busy = false;
    client.release();
}

void WakeClientTest::automaticTimeoutIsBlockedAndUncertain()
{
    ClientRig c;
    c.devices = Json::array({hostEntry("host-1", true)});
    auto stalling = std::make_shared<StallingResources>(c.resources);
    stalling->stalled = QStringLiteral("power.inspect");
    RemoteWakeClient &client = c.acquire(stalling);
    c.scriptTarget();
    Outcome<bool> out;
    auto running = captureVoid(client.configureAvailable(), &out);
    QVERIFY(waitUntil([&] { return stalling->stalls == 1; }, 10'000));
    c.r.rig.clock.advance(RemoteWakeClient::kRequestLimitMs);
    finish(out);
    const Json blocked = *c.record(quillon::_targetKey("automatic-route-", QStringLiteral("host-1")));
    JSON_COMPARE(blocked["phase"], Json("blocked"));
    JSON_COMPARE(blocked["uncertain"], Json(true));
    JSON_COMPARE(blocked["reason"], Json("Настройка пути не подтверждена"));
    // An uncertain record is never tried again; the power button shows its reason.
    c.r.rig.clock.advance(31'000);
    auto later = captureVoid(client.configureAvailable(), &out);
    finish(out);
    QCOMPARE(stalling->stalls, 1);
    QCOMPARE(failureText(captureFailure(client.tryConfiguredWake(QStringLiteral("host-1"), {}))),
             QStringLiteral("Настройка пути не подтверждена"));
    client.release();
    stalling->release();
}

void WakeClientTest::executeGuardsAndSavedTasks()
{
    ClientRig c;
    {
        RemoteWakeClient &client = c.acquire();
        const auto submit = [](QString, Json) -> QCoro::Task<> { co_return; };
        QCOMPARE(failureText(captureFailure(client.execute(QStringLiteral("host-1"), kCommand, consoleTask("a"), submit, {}))),
                 QStringLiteral("Сначала проверьте удалённый запуск этого компьютера"));
        QVERIFY(!client.busy);
        QVERIFY(awaitTask(quillon::FrozenWakeRequests(c.journal(), c.r.rig.clock).pending()).empty());
        client.release();
    }
    const Verified v = writeVerified(c);
    RemoteWakeClient &client = c.acquire();
    QVERIFY(client.canWake(QStringLiteral("host-1")));
    QVERIFY(client.modesFor(QStringLiteral("host-1")) == std::set<WakeMode>({WakeMode::sleep}));
    bool online = false;
    scriptSignal(c, v.route, &online);
    std::vector<Json> sent;
    const RemoteWakeClient::Submit submit = [&sent](QString id, Json task) { return deliver(&sent, id, task); };
    Outcome<bool> out;
    auto running = captureVoid(client.execute(QStringLiteral("host-1"), kCommand, consoleTask("проверь"), submit, {}), &out);
    c.drive(out, 2'000);
    QCOMPARE(outcomeText(out.failure), QStringLiteral("Компьютер не подтвердил готовность. Поручение не отправлено."));
    QVERIFY(sent.empty());
    QVERIFY(!client.busy);
    QCOMPARE(client.pendingFor(QStringLiteral("host-1")).size(), std::size_t(1));
    JSON_COMPARE(client.pendingFor(QStringLiteral("host-1")).front()["phase"], Json("unknown"));
    QCOMPARE(failureText(captureFailure(client.guardNormal(QStringLiteral("host-1")))),
             QStringLiteral("Есть сохранённое поручение этому компьютеру. Сначала проверьте его доставку или отмените ожидание"));
    QCOMPARE(awaitTask(client.savedText(kCommand)), QStringLiteral("проверь"));

    // The hand-over was never attempted: the wait may be cancelled.
    JSON_COMPARE((*c.record(kCommand))["phase"], Json("wake_attempted"));
    awaitTask(client.cancelWaiting(kCommand));
    QVERIFY(client.pendingFor(QStringLiteral("host-1")).empty());
    awaitTask(client.guardNormal(QStringLiteral("host-1")));
    JSON_COMPARE((*c.record(kCommand))["phase"], Json("cancelled"));

    // After the hand-over was attempted the cancel is refused and nothing changes.
    const QString other = QStringLiteral("console-fedcba9876543210");
    awaitTask(quillon::FrozenWakeRequests(c.journal(), c.r.rig.clock).freeze(other, QStringLiteral("host-1"), consoleTask("b")));
    awaitTask(c.journal().write(other, Json::parse(R"({"phase": "submit_attempted", "binding": "x"})")));
    QCOMPARE(failureText(captureFailure(client.cancelWaiting(other))),
             QStringLiteral("Отправка уже предпринималась. Сначала сверьте результат, повтор заблокирован"));
    JSON_COMPARE((*c.record(other))["phase"], Json("submit_attempted"));
    client.release();
}

void WakeClientTest::repeatAfterExpiryKeepsTheSettledHeader()
{
    ClientRig c;
    const Verified v = writeVerified(c);
    RemoteWakeClient &client = c.acquire();
    bool online = true;
    scriptSignal(c, v.route, &online);
    // The host answers the first probe only after the signal.
    online = false;
    c.resources->onCall = [&online](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.signal"))
            online = true;
    };
    std::vector<Json> sent;
    const RemoteWakeClient::Submit submit = [&sent](QString id, Json task) { return deliver(&sent, id, task); };
    Outcome<bool> out;
    auto running = captureVoid(client.execute(QStringLiteral("host-1"), kCommand, consoleTask("раз"), submit, {}), &out);
    c.drive(out, 2'000);
    QVERIFY2(!out.failure, qPrintable(outcomeText(out.failure)));
    QCOMPARE(sent.size(), std::size_t(1));
    QVERIFY(client.pendingFor(QStringLiteral("host-1")).empty());
    const QString header = quillon::FrozenWakeRequests::key(kCommand);
    JSON_COMPARE((*c.record(header))["phase"], Json("submitted"));

    // Within 300 s the repeat succeeds without sending.
    Outcome<bool> repeat;
    auto again = captureVoid(client.execute(QStringLiteral("host-1"), kCommand, consoleTask("раз"), submit, {}), &repeat);
    c.drive(repeat, 2'000);
    QVERIFY2(!repeat.failure, qPrintable(outcomeText(repeat.failure)));
    QCOMPARE(sent.size(), std::size_t(1));

    c.r.rig.clock.advance(301'000);
    Outcome<bool> late;
    auto expired = captureVoid(client.execute(QStringLiteral("host-1"), kCommand, consoleTask("раз"), submit, {}), &late);
    c.drive(late, 2'000);
    QCOMPARE(outcomeText(late.failure), QStringLiteral("Срок ожидания истёк. Отмените старое ожидание перед новым поручением"));
    JSON_COMPARE((*c.record(header))["phase"], Json("submitted"));
    QCOMPARE(sent.size(), std::size_t(1));
    client.release();
}

void WakeClientTest::reconcileNeedsAState()
{
    ClientRig c;
    RemoteWakeClient &client = c.acquire();
    awaitTask(quillon::FrozenWakeRequests(c.journal(), c.r.rig.clock).freeze(kCommand, QStringLiteral("host-1"), consoleTask("c")));
    awaitTask(quillon::FrozenWakeRequests(c.journal(), c.r.rig.clock).phase(kCommand, QStringLiteral("unknown")));
    awaitTask(c.journal().write(kCommand, Json::parse(R"({"phase": "submit_attempted", "binding": "x"})")));
    const auto status = [&c](const Json &reply) {
        Json state = c.r.relay.state();
        state["wake_tasks"][kCommand.toStdString()] = reply;
        c.r.relay.setState(state);
    };
    status(Json::parse(R"({"command_id": "console-0123456789abcdef", "host_id": "host-1"})"));
    QCOMPARE(failureText(captureFailure(client.reconcile(kCommand))),
             QStringLiteral("Доставка пока не подтверждена. Повторного выполнения нет"));
    JSON_COMPARE((*c.record(kCommand))["phase"], Json("submit_attempted"));
    status(Json::parse(R"({"command_id": "console-0123456789abcdef", "host_id": "host-9", "state": "done"})"));
    QCOMPARE(failureText(captureFailure(client.reconcile(kCommand))), QStringLiteral("Получен результат другого запроса"));
    status(Json::parse(R"({"command_id": "console-0123456789abcdef", "host_id": "host-1", "state": "unknown"})"));
    QCOMPARE(awaitTask(client.reconcile(kCommand)),
             QStringLiteral("Запрос принят. Состояние: unknown. Повторного выполнения не было."));
    JSON_COMPARE((*c.record(kCommand))["phase"], Json("submit_attempted"));
    status(Json::parse(R"({"command_id": "console-0123456789abcdef", "host_id": "host-1", "state": "completed"})"));
    QCOMPARE(awaitTask(client.reconcile(kCommand)),
             QStringLiteral("Запрос принят. Состояние: completed. Повторного выполнения не было."));
    JSON_COMPARE((*c.record(kCommand))["phase"], Json("submitted"));
    JSON_COMPARE((*c.record(quillon::FrozenWakeRequests::key(kCommand)))["phase"], Json("submitted"));
    QVERIFY(client.pendingFor(QStringLiteral("host-1")).empty());
    client.release();
}

void WakeClientTest::powerButton()
{
    ClientRig c;
    RemoteWakeClient &client = c.acquire();
    QCOMPARE(failureText(captureFailure(client.tryConfiguredWake(QStringLiteral("host-1"), {}))),
             QStringLiteral("Приложение ещё не нашло разрешённый путь включения"));
    QVERIFY(!client.busy);
    WakeRoute route = sampleRoute(QString::fromStdString(c.r.peer.publicKey()), QStringLiteral("bWVkaWF0b3Ita2V5"));
    c.resources->keys[route.mediator] = route.mediatorKey;
    Json automatic = Json::object();
    automatic["attempt"] = "setup-x";
    automatic["binding"] = "b";
    automatic["phase"] = "configured";
    automatic["target"] = "host-1";
    automatic["route"] = quillon::_routeJson(route);
    awaitTask(c.journal().write(quillon::_targetKey("automatic-route-", QStringLiteral("host-1")), automatic));
    bool online = false;
    scriptSignal(c, route, &online);
    QStringList progress;
    Outcome<quillon::WakeObservation> out;
    auto pressing = capture(client.tryConfiguredWake(QStringLiteral("host-1"), [&progress](QString t) { progress << t; }), &out);
    c.drive(out, 1'000);
    QCOMPARE(outcomeText(out.failure), QStringLiteral("Сигнал принят, но включение компьютера не подтверждено"));
    QCOMPARE(c.resources->count("power.probe"), 31);
    QCOMPARE(c.resources->count("power.signal"), 1);
    QCOMPARE(progress, QStringList({QStringLiteral("Сигнал отправлен. Ждём подключения компьютера")}));
    const Json record = *c.record(quillon::_targetKey("explicit-wake-", QStringLiteral("host-1")));
    JSON_COMPARE(record["phase"], Json("signal_accepted"));
    QVERIFY(QString::fromStdString(record["id"].get<std::string>()).startsWith(QStringLiteral("button-wake-")));

    // The next press re-uses the held signal and sends nothing new.
    online = true;
    Outcome<quillon::WakeObservation> second;
    auto again = capture(client.tryConfiguredWake(QStringLiteral("host-1"), {}), &second);
    c.drive(second, 1'000);
    QVERIFY2(!second.failure, qPrintable(outcomeText(second.failure)));
    QCOMPARE(c.resources->count("power.signal"), 1);
    JSON_COMPARE((*c.record(quillon::_targetKey("explicit-wake-", QStringLiteral("host-1"))))["phase"], Json("connected"));
    client.release();
}

void WakeClientTest::linkAcquiresOnceTrustIsReady()
{
    ClientRig c;
    c.serve();
    QVERIFY(!RemoteWakeClient::heldByLink(*c.r.link));
    Json routes = accountRoutes();
    routes.push_back(c.r.membershipRoute({}));
    c.r.relay.setRoutes(routes);
    c.r.link->publish();
    QVERIFY(waitUntil([&] { return RemoteWakeClient::heldByLink(*c.r.link) != nullptr; }, 10'000));
    QPointer<RemoteWakeClient> held = RemoteWakeClient::heldByLink(*c.r.link);
    QCOMPARE(held->refCount(), 1);
    c.r.link->publish();
    QTest::qWait(200);
    QCOMPARE(held->refCount(), 1);
    c.r.link->dispose();
    QVERIFY(!held || held->disposed());
}

ZELVORA_TEST(WakeClientTest)
#include "wake_client_test.moc"
