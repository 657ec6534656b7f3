/*
 * Tests a phone task sent to host-1 while it sleeps: the task is saved, the mediator is asked to
 * signal, probes wait for the host, and the command is then posted once or stays saved.
 * verifyRoute and scriptWake prepare a proven route and the wake replies, the relay's routes
 * supply the console's view, and a shared bool tells the probe handler whether the host is up.
 * Time is half simulated: the loops let Qt events run while moving the rig's clock forward by
 * hand. Each test acquires the wake client before sending and releases it at its end.
 */
#include "../remote_wake/wake_client_rig.h"
#include "phone_rig.h"
#include "real_host.h"

#include <QDir>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;
using quillon::WakeMode;
using quillon::WakeProof;
using quillon::WakeRoute;

namespace {

// host-1 with a power-tested route through a mediator, as a power test leaves it.
WakeRoute verifyRoute(ClientRig &c)
{
    const WakeRoute route = sampleRoute(QString::fromStdString(c.r.peer.publicKey()), QStringLiteral("bWVkaWF0b3Ita2V5"));
    c.resources->keys[route.mediator] = route.mediatorKey;
    WakeProof proof;
    proof.binding = route.binding();
    proof.testId = QStringLiteral("wake-") + quillon::wakeNonce();
    proof.mode = WakeMode::sleep;
    // Milliseconds become microseconds, one second back: a wall clock of 5'000 gives checked =
    // 4'000'000, and each second of the lifetime adds 1'000'000 to expires. Dated this way, the
    // proof cannot seem to come from the future.
    proof.checked = (c.r.rig.clock.wallMillis() - 1000) * 1000;
    proof.expires = proof.checked + WakeProof::kLifetimeSeconds * 1'000'000;
    // Three records go in: the proof under its test id, the target record that repeats route and
    // proof, and the index naming host-1. The target holds the same proof under both proof and
    // proofs.sleep, because its mode is sleep.
    awaitTask(c.journal().write(proof.testId, proof.verifiedRecord()));
    Json record = Json::object();
    record["route"] = quillon::_routeJson(route);
    record["proof"] = proof.toJson();
    record["proofs"]["sleep"] = proof.toJson();
    record["policy_generation"] = 1;
    record["stale"] = false;
    awaitTask(c.journal().write(quillon::_targetKey("target-", QStringLiteral("host-1")), record));
    awaitTask(c.journal().write(QStringLiteral("verified-targets-v2"), Json::parse(R"({"items": ["host-1"]})")));
    return route;
}

// The mediator signals; the host answers probes once `online` is set.
void scriptWake(ClientRig &c, const WakeRoute &route, bool *online)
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
        // The reply repeats the caller's signal id and sets an expiry ahead of the rig's clock,
        // not the real one, since the tests move the former.
        reply["signal_id"] = call.payload["signal_id"];
        reply["expires"] = c.r.now() + 40;
        return reply;
    };
    // Copied by value because the handler lives on after this function. online stays a pointer, so
    // each probe reads the caller's current flag, which must remain alive for as long as probes
    // can come.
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

Json sleepingView()
{
    Json view = readyView("host-1");
    view["online"] = false;
    return view;
}

Json served(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// The relay of a console whose host-1 sleeps and never wakes: its view, an
// empty queue, the wake permission and the saved tasks' status.
Json sleepingHostRoutes(const ClientRig &c)
{
    Json routes = Json::array();
    routes.push_back(jsonRoute("GET", "/api/conversations/current", 404, detail("Нет")));
    routes.push_back(jsonRoute("GET", "/api/hosts/host-1/view", 200, sleepingView()));
    // Patterns are regular expressions: the escaped question mark is a literal one, and .* takes
    // whatever query follows.
    routes.push_back(jsonRoute("GET", "/api/conversations/resolve\\?.*", 404, detail("Нет")));
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, Json::array()));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, c.devices));
    routes.push_back(served("GET", "/api/wake-task-status/.*", "wake_task_status"));
    for (const Json &entry : accountRoutes())
        routes.push_back(entry);
    routes.push_back(served("GET", "/api/wake-permission/.*", "wake_permission"));
    return routes;
}

// The posts that carried a command id, on whichever route.
int postsOf(RelayStandIn &relay, const QString &commandId)
{
    int count = 0;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") != "POST")
            continue;
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // is_object then rejects.
        const Json body = Json::parse(entry.value("body", std::string()), nullptr, false);
        // The conditional covers the whole && test, so a post adds 1 or 0. A missing command_id
        // reads as null and never equals the id string.
        count += body.is_object() && body.value("command_id", Json()) == commandId.toStdString() ? 1 : 0;
    }
    return count;
}

void shootWake(QWidget *page, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        page->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace

// Each test builds its own rig, so no journal or relay state passes between them. The slot ending
// in _data feeds rows to the slot of the same name, which Qt Test runs once per row.
class PhoneWakeSendTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sleepingHostGetsTheTaskAfterItsWake();
    void cancelledWaitDrawsANewId();
    void savedTaskIsSettledFromTheDetailsSheet_data();
    void savedTaskIsSettledFromTheDetailsSheet();
    void realHostGetsTheTaskAfterItsWake();
};

void PhoneWakeSendTest::sleepingHostGetsTheTaskAfterItsWake()
{
    ClientRig c;
    const WakeRoute wakeRoute = verifyRoute(c);
    quillon::RemoteWakeClient &client = c.acquire();
    bool online = false;
    scriptWake(c, wakeRoute, &online);
    // The host comes up once the mediator sent its signal.
    c.resources->onCall = [&online](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.signal"))
            online = true;
    };
    Json routes = Json::array();
    // Two routes share this path: this one answers a single 500, after which the empty list
    // further down takes over. That is what moves queueConfirmed from false after the first
    // refresh to true after settle, and the send button with it.
    routes.push_back(jsonRoute("GET", "/api/jobs", 500, detail("Сбой"), 1));
    routes.push_back(jsonRoute("GET", "/api/conversations/current", 404, detail("Нет")));
    routes.push_back(jsonRoute("GET", "/api/hosts/host-1/view", 200, sleepingView()));
    routes.push_back(jsonRoute("GET", "/api/conversations/resolve\\?.*", 404, detail("Нет")));
    routes.push_back(jsonRoute("GET", "/api/jobs", 200, Json::array()));
    routes.push_back(jsonRoute("POST", "/api/commands", 200, Json::object()));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, c.devices));
    for (const Json &entry : accountRoutes())
        routes.push_back(entry);
    Json permission = Json::object();
    permission["method"] = "GET";
    permission["pattern"] = "/api/wake-permission/.*";
    permission["action"] = "wake_permission";
    routes.push_back(permission);
    c.r.relay.setRoutes(routes);

    quillon::PhoneControls controls(*c.r.link, 0, {}, {});
    controls.resize(1000, 700);
    controls.show();
    quillon::PhoneControlsState &s = controls.state();
    QVERIFY(waitUntil([&] { return !s.refreshing && s.chosenHost; }, 20'000));
    auto *send = controls.findChild<QToolButton *>(QStringLiteral("phone-send"));
    QCOMPARE(send->text(), QStringLiteral("Выполнить задание после запуска устройства"));
    // The first pass could not read the queue: nothing may go out yet.
    QVERIFY(!s.queueConfirmed);
    QVERIFY(!send->isEnabled());
    PhoneRig::settle(s);
    QVERIFY(s.queueConfirmed);
    QVERIFY(send->isEnabled());
    QVERIFY(controls.findChild<QWidget *>(QStringLiteral("phonePowerStrip"))->isVisibleTo(&controls));

    controls.findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"))->insertPlainText(QStringLiteral("Собери отчёт"));
    c.r.relay.clearLog();
    QTest::mouseClick(send, Qt::LeftButton);
    QDeadlineTimer deadline(60'000);
    // Both conditions are needed: sending covers a send under way, and the composer, emptied once
    // the task is delivered, covers one that has not begun. Each turn gives Qt 30 ms of real time
    // and moves the rig's clock by 1'000, so ten turns take about 0.3 s and cover 10'000 on that
    // clock. The deadline runs in real time and ends the loop if the send hangs.
    while ((s.sending || !s.composer.isEmpty()) && !deadline.hasExpired()) {
        QTest::qWait(30);
        c.r.rig.clock.advance(1'000);
    }
    QVERIFY2(!s.sending && s.composer.isEmpty(), qPrintable(s.error.value_or(QStringLiteral("still sending"))));
    QCOMPARE(c.resources->count("power.signal"), 1);
    QStringList posted;
    for (const Json &entry : c.r.relay.log())
        if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/commands")
            posted << QString::fromStdString(Json::parse(entry["body"].get<std::string>())["command_id"].get<std::string>());
    QCOMPARE(posted.size(), 1);
    // The saved task was that very command, now handed over.
    const std::optional<Json> saved = c.record(posted[0]);
    QVERIFY(saved.has_value());
    // Handing over takes the task off the pending list but leaves its record readable.
    QVERIFY(client.pendingFor(QStringLiteral("host-1")).empty());
    client.release();
}

void PhoneWakeSendTest::cancelledWaitDrawsANewId()
{
    ClientRig c;
    const WakeRoute wakeRoute = verifyRoute(c);
    quillon::RemoteWakeClient &client = c.acquire();
    // The host never comes up: the task stays saved for it.
    bool online = false;
    scriptWake(c, wakeRoute, &online);
    c.r.relay.setRoutes(sleepingHostRoutes(c));

    quillon::PhoneControlsState state(*c.r.link);
    PhoneRig::settle(state);
    state.setComposer(QStringLiteral("Собери отчёт"));
    Outcome<bool> out;
    auto sending = captureVoid(state.send(), &out);
    // captureVoid only starts the send; drive carries it on until out has its outcome, so the wait
    // for a host that stays down can run out.
    c.drive(out, 2'000);
    QVERIFY(state.error.has_value());
    // Kept before the cancel clears commandId, to compare with the id of the second send.
    const QString first = state.commandId.value_or(QString());
    QVERIFY(!first.isEmpty());
    QCOMPARE(client.pendingFor(QStringLiteral("host-1")).size(), std::size_t(1));
    awaitTask(state.cancelSavedTask(first));
    QCOMPARE(state.error.value_or(QString()), QStringLiteral("Ожидание отменено. Само поручение не повторялось"));
    // With the id gone, the next send has to draw another. The composer is not filled again, so
    // that send relies on the text having survived the cancel.
    QVERIFY(!state.commandId);
    QVERIFY(client.pendingFor(QStringLiteral("host-1")).empty());
    Outcome<bool> again;
    auto resending = captureVoid(state.send(), &again);
    c.drive(again, 2'000);
    QVERIFY(state.commandId && *state.commandId != first);
    client.release();
}

void PhoneWakeSendTest::savedTaskIsSettledFromTheDetailsSheet_data()
{
    // An empty relayState means no wake_tasks entry is planted; settled says whether the press
    // takes the task off the pending list. For example, a relay state of unknown is shown to the
    // owner but leaves the task pending, while completed ends it.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("relayState");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("settled");
    QTest::newRow("check: completed") << "check" << "completed"
                                      << "Запрос принят. Состояние: completed. Повторного выполнения не было." << true;
    QTest::newRow("check: still unknown") << "check" << "unknown"
                                          << "Запрос принят. Состояние: unknown. Повторного выполнения не было." << false;
    QTest::newRow("check: no record") << "check" << ""
                                      << "Доставка пока не подтверждена. Повторного выполнения нет" << false;
    QTest::newRow("cancel") << "cancel" << "" << "Ожидание отменено. Само поручение не повторялось" << true;
}

// A task saved for a host that never came up is left "unknown"; the owner
// settles it from the console's details sheet.
void PhoneWakeSendTest::savedTaskIsSettledFromTheDetailsSheet()
{
    QFETCH(QString, button);
    QFETCH(QString, relayState);
    QFETCH(QString, shown);
    QFETCH(bool, settled);
    ClientRig c;
    const WakeRoute wakeRoute = verifyRoute(c);
    quillon::RemoteWakeClient &client = c.acquire();
    bool online = false;
    scriptWake(c, wakeRoute, &online);
    c.r.relay.setRoutes(sleepingHostRoutes(c));

    quillon::PhoneControls controls(*c.r.link, 0, {}, {});
    controls.resize(1000, 700);
    controls.show();
    quillon::PhoneControlsState &s = controls.state();
    QVERIFY(waitUntil([&] { return !s.refreshing && s.chosenHost; }, 20'000));
    PhoneRig::settle(s);
    controls.findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"))->insertPlainText(QStringLiteral("Собери отчёт"));
    QTest::mouseClick(controls.findChild<QToolButton *>(QStringLiteral("phone-send")), Qt::LeftButton);
    QDeadlineTimer deadline(60'000);
    // Only sending is watched, since an undelivered task need not empty the composer. The click
    // must therefore have set it before returning; if it had not, the loop would end at once and
    // the empty commandId would fail the check below.
    while (s.sending && !deadline.hasExpired()) {
        QTest::qWait(30);
        c.r.rig.clock.advance(2'000);
    }
    QVERIFY(!s.sending);
    const QString id = s.commandId.value_or(QString());
    QVERIFY(!id.isEmpty());
    QCOMPARE(client.pendingFor(QStringLiteral("host-1")).size(), std::size_t(1));
    JSON_COMPARE((*c.record(quillon::FrozenWakeRequests::key(id)))["phase"], Json("unknown"));
    if (!relayState.isEmpty()) {
        // The state is read, extended and written back whole, so what the relay already held is
        // kept. In the completed row this plants an entry under the task's id whose state is
        // completed, which the check then quotes.
        Json state = c.r.relay.state();
        state["wake_tasks"][id.toStdString()] =
            Json{{"command_id", id.toStdString()}, {"host_id", "host-1"}, {"state", relayState.toStdString()}};
        c.r.relay.setState(state);
    }

    // From the console screen to the details sheet and its saved-task row.
    // The last refresh may have drawn the header anew: its buttons are shown
    // by the layout a turn of the loop later.
    QToolButton *settings = nullptr;
    QVERIFY(waitUntil([&] {
        // Looked up on each turn, because a redrawn header brings a new button and an older
        // pointer could be stale.
        settings = controls.findChild<QToolButton *>(QStringLiteral("phoneConversationSettings"));
        return settings && settings->isVisibleTo(&controls);
    }));
    QTest::mouseClick(settings, Qt::LeftButton);
    QDialog *sheet = nullptr;
    QVERIFY(waitUntil([&] {
        sheet = controls.findChild<QDialog *>(QStringLiteral("phoneDetailsSheet"));
        return sheet && sheet->isVisible();
    }));
    QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("phoneSavedTask")));
    shootWake(sheet, QStringLiteral("phone-saved-task"));
    auto *press = sheet->findChild<QPushButton *>(QStringLiteral("phoneSavedTask-") + button);
    QVERIFY(press && press->isEnabled());
    // The failed send may have left an error; with it cleared, the wait below can end only on one
    // set after this point.
    s.error.reset();
    c.r.relay.clearLog();
    QTest::mouseClick(press, Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return s.error.has_value(); }, 20'000), "no answer");
    QCOMPARE(*s.error, shown);
    QCOMPARE(client.pendingFor(QStringLiteral("host-1")).empty(), settled);
    // Neither press sends the task again.
    QCOMPARE(postsOf(c.r.relay, id), 0);
    sheet->close();
    client.release();
}

// The same with the host a studio of its own: its bridge is closed while it
// sleeps, the test opens it again once the mediator has signalled, and the
// host answers the one command that reaches it.
void PhoneWakeSendTest::realHostGetsTheTaskAfterItsWake()
{
    ClientRig c;
    const WakeRoute wakeRoute = verifyRoute(c);
    quillon::RemoteWakeClient &client = c.acquire();
    bool online = false;
    scriptWake(c, wakeRoute, &online);
    c.resources->onCall = [&online](const ScriptedWakeResources::Call &call) {
        if (call.action == QLatin1String("power.signal"))
            online = true;
    };
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-host-0123456789abcdef"] = profileAccount("host-1");
    state["devices_by_token"]["token-0123456789abcdef"] = profileAccount("dev-1");
    c.r.relay.setState(state);
    Json devices = Json::array();
    devices.push_back(hostEntry("dev-1", true, "phone"));
    devices.push_back(hostEntry("host-1", false));
    Json routes = Json::array();
    // Must precede the /api/jobs.* pattern below, which would otherwise take the first request and
    // confirm the queue at once.
    routes.push_back(jsonRoute("GET", "/api/jobs", 500, detail("Сбой"), 1));
    routes.push_back(served("GET", "/api/me", "me"));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, devices));
    for (const char *pattern : {"/api/hosts/.*", "/api/conversations.*", "/api/commands", "/api/jobs.*", "/api/network/health.*"})
        routes.push_back(served("*", pattern, "phone"));
    routes.push_back(served("GET", "/api/wake-permission/.*", "wake_permission"));
    routes.push_back(served("GET", "/api/wake-task-status/.*", "wake_task_status"));
    // These two paths are already served above with this test's accounts and devices, so the stock
    // versions are left out.
    for (const Json &entry : accountRoutes())
        if (entry.value("path", "") != "/api/me" && entry.value("path", "") != "/api/devices")
            routes.push_back(entry);
    c.r.relay.setRoutes(routes);

    RealHost host;
    // The host has to connect once while awake: the relay then keeps its snapshot, which the
    // console shows later as the view of an offline host.
    QVERIFY(host.start(c.r.relay, "token-host-0123456789abcdef", "host-1"));
    // The host goes to sleep: its bridge closes, its last snapshot stays.
    awaitTask(host.link->disable());
    QVERIFY(waitUntil([&] { return c.r.relay.bridgeCount() == 0; }));

    quillon::PhoneControls controls(*c.r.link, 0, {}, {});
    controls.resize(1000, 700);
    controls.show();
    quillon::PhoneControlsState &s = controls.state();
    QVERIFY(waitUntil([&] { return !s.refreshing && s.chosenHost; }, 20'000));
    QCOMPARE(s.chosenHost, std::optional<QString>(QStringLiteral("host-1")));
    auto *send = controls.findChild<QToolButton *>(QStringLiteral("phone-send"));
    QCOMPARE(send->text(), QStringLiteral("Выполнить задание после запуска устройства"));
    QVERIFY(!s.queueConfirmed);
    QVERIFY(!send->isEnabled());
    PhoneRig::settle(s);
    QVERIFY(s.queueConfirmed);
    JSON_COMPARE(s.view["online"], Json(false));
    // The selected id comes from the snapshot taken before the sleep, while online already tells
    // of the closed bridge.
    JSON_COMPARE(s.view["selected_id"], Json(host.open.toStdString()));
    QVERIFY(send->isEnabled());
    QVERIFY(controls.findChild<QWidget *>(QStringLiteral("phonePowerStrip"))->isVisibleTo(&controls));
    shootWake(&controls, QStringLiteral("phone-offline-power-strip"));

    controls.findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"))->insertPlainText(QStringLiteral("Собери отчёт"));
    QTest::mouseClick(send, Qt::LeftButton);
    bool reopened = false;
    QDeadlineTimer deadline(60'000);
    // Until the task is posted once the host is up, and the send has ended.
    while ((s.sending || c.r.relay.state()["phone"]["jobs"].empty()) && !deadline.hasExpired()) {
        QTest::qWait(30);
        c.r.rig.clock.advance(1'000);
        // The flag from onCall is acted on here, outside the client's call, and reopened keeps the
        // bridge from being enabled again on later turns.
        if (online && !reopened) {
            reopened = true;
            awaitTask(host.link->enable());
        }
    }
    // The host may have answered by the time the loop ends, so its refusal is accepted here
    // alongside no error at all.
    QVERIFY2(!s.sending && (!s.error || *s.error == realHostRefusal()),
             qPrintable(s.error.value_or(QStringLiteral("still sending"))));
    QVERIFY(reopened);
    QCOMPARE(c.resources->count("power.signal"), 1);
    QVERIFY(client.pendingFor(QStringLiteral("host-1")).empty());

    // The relay's one job of the saved task, answered once by the host.
    Json job;
    QVERIFY2(waitUntil([&] {
        // One copy of the state serves the whole pass. job stays null until a failed entry turns
        // up, and null is what keeps the wait going.
        const Json relayState = c.r.relay.state();
        for (const Json &known : relayState["phone"]["jobs"])
            if (known.value("state", Json()) == "failed")
                job = known;
        return !job.is_null();
    }, 20'000), c.r.relay.state()["phone"]["jobs"].dump().c_str());
    const QString commandId = QString::fromStdString(job["command_id"].get<std::string>());
    QVERIFY(c.record(commandId).has_value());
    QCOMPARE(postsOf(c.r.relay, commandId), 1);
    JSON_COMPARE(job["command"]["text"], Json("Собери отчёт"));
    JSON_COMPARE(job["detail"], Json(realHostRefusal().toStdString()));
    QCOMPARE(int(jobStates(c.r.relay, job["id"]).size()), 1);
    // The host's refusal shows where the task was written, and its text is
    // back in the composer.
    QDeadlineTimer refused(30'000);
    while (s.composer != QStringLiteral("Собери отчёт") && !refused.hasExpired()) {
        QTest::qWait(30);
        // The clock moves only between refreshes, so time does not jump while one is under way,
        // yet the next one still comes due.
        if (!s.refreshing)
            c.r.rig.clock.advance(2'000);
    }
    QCOMPARE(s.composer, QStringLiteral("Собери отчёт"));
    QCOMPARE(s.error.value_or(QString()), realHostRefusal());
    // The reopened channel's own success clears the host's detail line, so
    // only the relay's record tells of the answer.
    QCOMPARE(int(c.r.relay.state()["phone"]["jobs"].size()), 1);
    client.release();
}

ZELVORA_TEST(PhoneWakeSendTest)
#include "wake_send_test.moc"
