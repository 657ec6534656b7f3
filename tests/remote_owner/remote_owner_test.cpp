/*
 * Checks how a device answers the services commands of a paired console. A request travels as put
 * frames with its parts, a run that executes it, get frames that fetch the result and a finish
 * that releases it; the tests repeat, damage or cut short this chain at different points. They
 * compare the reported states, the signed result inside them and the operations the browser host
 * ran. A refusal can show at three levels: as a plain state detail, as the signed error of a step,
 * or as an error in the body of a completed run.
 */
#include "remote_owner_rig.h"

#include "json_compare.h"
#include "json_metatype.h"

#include <QTest>

using namespace remote_owner_test;
using quillon::ServiceOwnerBridge;

namespace {

// Arrives as the plain detail of a state, with no signed result around it.
const std::string kRefused = "Защищённый запрос сервисов не подтверждён";
// The signed error of a run whose request carries an epoch other than the current one.
const std::string kRestarted = "ПК перезапустился или запрос изменился. Обновите список";
// The signed error for a transfer id the device does not hold, because it was not opened or was
// already finished.
const std::string kStale = "Передача устарела. Обновите состояние; подтверждение не повторялось";

// A host with two paired consoles, both granted unless told otherwise.
struct Scene {
    // Declared before the host, so the relay is there when the link starts and is destroyed after
    // it.
    RelayStandIn relay;
    trust_fixtures::KeyPair ownerKey;
    OwnerConsole console{"console-1", {}, {}};
    OwnerConsole other{"console-2", {}, {}};
    std::unique_ptr<HostDevice> host;

    explicit Scene(bool granted = true)
    {
        Json state = Json::object();
        state["devices_by_token"][kHostToken] = profileAccount("host-1");
        relay.setState(state);
        relay.setRoutes(hostRoutes());
        Json keys = Json::object();
        keys[console.device] = console.key.publicKey();
        keys[other.device] = other.key.publicKey();
        // The host connects while it is being built, so the relay's accounts and routes are set
        // before. The owner process learns both keys even when `granted` is false; what is absent
        // then is the grants record.
        host = std::make_unique<HostDevice>(relay, keys);
        // Both consoles date their commands by the host's clock, so advancing it keeps the sides
        // together. The lambda holds `this`, so a Scene has to stay where it was built.
        console.now = other.now = [this] { return host->now(); };
        host->pair(console, ownerKey);
        host->pair(other, ownerKey);
        if (granted)
            host->writeGrants(keys);
    }

    // The restart epoch as the console learns it.
    Json epoch()
    {
        // An overview is accepted with an empty epoch, which is how a console gets the epoch that
        // other operations have to send.
        const Json body = host->request(console, "overview", Json::object(), Json(""));
        return body["epoch"];
    }
};

// The error of a step's signed result; null when it has none.
Json errorOf(const StepAnswer &answer)
{
    // An empty text means that the step went through; null means that there was no signed object
    // to read.
    return answer.result.is_object() ? answer.result.value("error", Json()) : Json();
}

// The query key is present even when its value is null, because a list request without the key is
// refused.
Json listArgs(const Json &connection, const char *resource, Json query = Json())
{
    Json args = Json::object();
    args["connection"] = connection["id"];
    args["revision"] = connection["revision"];
    args["resource"] = resource;
    args["query"] = std::move(query);
    return args;
}

// A command text of exactly this many characters.
Json commandText(qsizetype characters)
{
    // For 12,000 characters: the head has 41 and the closing quote and brace add 2, so the loop
    // starts at 43 and appends 11,957 letters. In UTF-8 that text takes 23,957 bytes.
    const std::string head = R"({"action":"services.owner.remote","pad":")";
    std::string text = head;
    // Two-byte characters, so the count is of characters and not of bytes.
    for (qsizetype count = qsizetype(head.size()) + 2; count < characters; ++count)
        text += "ж";
    text += "\"}";
    Json frame = Json::object();
    frame["text"] = text;
    return frame;
}

} // namespace

// Qt Test runs the slots in the order declared and calls recognisesCommands once for each row of
// its _data slot. The other tests build a Scene of their own, so grants, transfers and connections
// do not carry over.
class RemoteOwnerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void recognisesCommands_data();
    void recognisesCommands();
    void otherFramesStayOrdinary();
    void refusesUnverifiedCommands();
    void answersWithSignedResults();
    void checksParts();
    void limitsOpenTransfers();
    void runsOnce();
    void splitsResults();
    void checksTheEpoch();
    void dropsTransfers();
    void dispatchRefusals();
    void withdrawnGrantStopsTheLease();
    void proposals();
};

void RemoteOwnerTest::recognisesCommands_data()
{
    QTest::addColumn<Json>("frame");
    QTest::addColumn<bool>("command");
    // The limit lies between this row and the next. This text is 23,955 bytes long, so a limit of
    // 12,000 counted in bytes would turn it away.
    QTest::newRow("11,999 characters") << commandText(11'999) << true;
    QTest::newRow("12,000 characters") << commandText(12'000) << false;
    // Lacks its closing brace: the action name in the text does not count unless the whole text
    // parses.
    QTest::newRow("not JSON") << Json{{"text", "{\"action\":\"services.owner.remote\""}} << false;
    QTest::newRow("another action") << Json{{"text", R"({"action":"file.list"})"}} << false;
    // Holds the right action, but as a JSON object and not as a string that contains JSON.
    QTest::newRow("text not a text") << Json{{"text", Json{{"action", "services.owner.remote"}}}} << false;
    QTest::newRow("a list") << Json{{"text", R"(["services.owner.remote"])"}} << false;
}

void RemoteOwnerTest::recognisesCommands()
{
    QFETCH(Json, frame);
    QFETCH(bool, command);
    // The check is static and looks at the frame alone, so the rows need no host, key or pairing.
    QCOMPARE(ServiceOwnerBridge::isFrame(frame), command);
}

void RemoteOwnerTest::otherFramesStayOrdinary()
{
    Scene scene;
    // Neither text is a services command: the first is one character too long, the second is the
    // bare action name and not a JSON object.
    for (const Json &text : {commandText(12'000)["text"], Json("services.owner.remote")}) {
        // The frame is built as a proper put and given its new text afterwards, so the text alone
        // decides which way it goes.
        Json frame = scene.console.command(putFrame(newTransfer(), 0, 1, std::string(64, 'a'), "YQ=="));
        frame["text"] = text;
        const std::vector<Json> states = scene.host->deliver(frame);
        QCOMPARE(states.size(), std::size_t(1));
        JSON_COMPARE(states[0]["state"], Json("failed"));
        // A failure with a different detail shows that the frame was not answered as a refused
        // services command.
        QVERIFY(states[0]["detail"] != kRefused);
    }
    // Nor was the owner process asked to check the frame.
    QVERIFY(!scene.host->owner.ops().contains(QStringLiteral("desktop.open")));
}

void RemoteOwnerTest::refusesUnverifiedCommands()
{
    // Starts with pairings but without grants. Each step below breaks one condition while the ones
    // before it are repaired, so a refusal can be put down to that condition.
    Scene scene(false);
    // A refusal is a single state with no "accepted" before it, so the checks have to end before
    // anything is acknowledged. QFAIL returns from the lambda only, so the later cases still run
    // after a failed one.
    const auto refused = [&](const char *row) {
        const StepAnswer answer = scene.host->step(scene.console, stageFrame("run", newTransfer()));
        if (answer.states.size() != 1 || answer.state != "failed" || answer.detail != kRefused)
            QFAIL(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(row), QString::fromStdString(Json(answer.states).dump()))));
    };
    refused("no grants record");
    Json keys = Json::object();
    // console-1 is listed here, but with the key of console-2.
    keys[scene.console.device] = scene.other.key.publicKey();
    scene.host->writeGrants(keys);
    refused("another key");
    keys[scene.console.device] = scene.console.key.publicKey();
    scene.host->writeGrants(keys);
    // The grants are right from here on; what changes is the owner process's answer. The keys are
    // repeated because switchOwner replaces the whole member.
    scene.host->switchOwner("desktop_open", Json{{"keys", Json{{"console-1", scene.console.key.publicKey()}}}, {"allowed", false}});
    refused("owner process refuses");
    // The owner process allows the command but reports an intent that differs from the text the
    // console sent.
    scene.host->switchOwner("desktop_open", Json{{"keys", Json{{"console-1", scene.console.key.publicKey()}}},
                                                 {"intent", Json{{"value", "{}"}}}});
    refused("intent changed");
    scene.host->switchOwner("desktop_open", Json{{"keys", Json{{"console-1", scene.other.key.publicKey()}}}});
    refused("signature of another key");
    // The same console, once everything holds, is heard.
    scene.host->switchOwner("desktop_open", Json{{"keys", Json{{"console-1", scene.console.key.publicKey()}}}});
    // The transfer id is new, so kStale is the expected end: the command passed the checks, was
    // accepted and then failed because no such transfer was open.
    const StepAnswer heard = scene.host->step(scene.console, stageFrame("run", newTransfer()));
    QCOMPARE(heard.states.size(), std::size_t(2));
    JSON_COMPARE(heard.states[0]["state"], Json("accepted"));
    JSON_COMPARE(errorOf(heard), Json(kStale));
}

void RemoteOwnerTest::answersWithSignedResults()
{
    Scene scene;
    const std::string tx = newTransfer();
    const QByteArray body = requestBody("overview", Json::object(), Json(""));
    const Json frame = scene.console.command(putsOf(tx, body)[0]);
    const StepAnswer answer = answerOf(scene.host->deliver(frame), QString::fromStdString(scene.host->key));

    QCOMPARE(answer.states.size(), std::size_t(2));
    Json accepted = Json::object();
    accepted["type"] = "job_state";
    accepted["job_id"] = frame["job_id"];
    accepted["state"] = "accepted";
    accepted["detail"] = "";
    accepted["response_kind"] = "resource-result-v1";
    JSON_COMPARE(answer.states[0], accepted);
    Json done = accepted;
    done["state"] = "completed";
    done["detail"] = answer.detail;
    JSON_COMPARE(answer.states[1], done);
    // The detail is JSON text with a single member, so nothing may be added beside the signed
    // result.
    const Json detail = Json::parse(answer.detail);
    QCOMPARE(detail.size(), std::size_t(1));
    QVERIFY(answer.verified);

    // The hash covers intent and security together in their goJson form. It ties the answer to
    // this command: a change in either would give another hash.
    Json pair = Json::object();
    pair["intent"] = Json::parse(frame["text"].get<std::string>());
    pair["security"] = frame["security"];
    Json expected = Json::object();
    expected["version"] = 1;
    expected["kind"] = "resource-result";
    expected["network"] = "net-1";
    expected["sender"] = "host-1";
    expected["target"] = "console-1";
    expected["id"] = frame["command_id"];
    expected["request_sha256"] = quillon::resourceHash(QByteArray::fromStdString(quillon::goJson(pair))).toStdString();
    expected["state"] = "completed";
    expected["result"] = Json{{"received", true}};
    expected["error"] = "";
    // Taken from the rig's clock, which this test does not advance between the answer and the
    // comparison.
    expected["issued"] = scene.host->now();
    // The keys in their signed order, too.
    QCOMPARE(QString::fromStdString(answer.result.dump()), QString::fromStdString(expected.dump()));

    // The whole request comes back as the result body.
    const Json overview = scene.host->request(scene.console, "overview", Json::object(), Json("stale"));
    JSON_COMPARE(overview["ok"], Json(true));
    JSON_COMPARE(overview["result"]["owner_view_protocol"], Json(39));
    // The epoch "stale" sent with the request does not matter to an overview, and the current one
    // comes back.
    JSON_COMPARE(overview["epoch"], Json(scene.host->bridge().epoch().toStdString()));
}

void RemoteOwnerTest::checksParts()
{
    Scene scene;
    HostDevice &host = *scene.host;
    const std::string tx = newTransfer();
    // Trailing spaces do not change what the JSON means, but they push the body past the 3,072
    // bytes of one part, so two puts are needed.
    const QByteArray body = requestBody("overview", Json::object(), Json("")) + QByteArray(4000, ' ');
    const std::vector<Json> puts = putsOf(tx, body);
    QCOMPARE(puts.size(), std::size_t(2));

    const auto error = [&](const Json &step) { return errorOf(host.step(scene.console, step)); };
    JSON_COMPARE(error(puts[0]), Json(""));
    // The same part sent again is accepted, so a console can repeat a put whose answer it did not
    // get.
    JSON_COMPARE(error(puts[0]), Json(""));
    // Other data at an index that is already filled is refused. The first version stays in place,
    // or the run at the end of this test could not complete.
    Json changed = puts[0];
    changed["data"] = quillon::toBase64(QByteArray(3072, 'x')).toStdString();
    JSON_COMPARE(error(changed), Json("Повреждена часть запроса"));

    // Part 1 is still missing. The run reports "unknown" in the outer state and in the signed
    // result alike.
    const StepAnswer early = host.step(scene.console, stageFrame("run", tx));
    QCOMPARE(early.state, std::string("unknown"));
    JSON_COMPARE(errorOf(early), Json("Запрос получен не полностью"));
    JSON_COMPARE(early.result["state"], Json("unknown"));
    // There is no result to release yet, so finish is refused, and the transfer stays open for the
    // steps below.
    const StepAnswer finish = host.step(scene.console, stageFrame("finish", tx));
    QCOMPARE(finish.state, std::string("failed"));
    JSON_COMPARE(errorOf(finish), Json("Неподдерживаемая команда сервисов"));

    struct Row {
        const char *name;
        Json frame;
        const char *error;
    };
    // Each row changes one thing in puts[1], the part still missing. The unchanged part is
    // accepted after the rows, so a refused frame must not use up its place.
    Json countTooHigh = puts[1];
    countTooHigh["count"] = 33;
    Json indexAtCount = puts[1];
    // Indexes start at 0, so with a count of 2 the last valid one is 1.
    indexAtCount["index"] = 2;
    Json longData = puts[1];
    // A full part of 3,072 bytes makes 4,096 base64 characters (3,072 / 3 * 4), so this is one
    // character more than a full part needs.
    longData["data"] = std::string(4097, 'A');
    Json extraKey = puts[1];
    extraKey["note"] = 1;
    Json shortTx = puts[1];
    shortTx["tx"] = tx.substr(1);
    Json fraction = puts[1];
    // Equal to 1 in value but stored as a floating-point number, so the check is on the JSON type
    // as well as the range.
    fraction["index"] = 1.0;
    const std::vector<Row> rows = {
        {"count 33", countTooHigh, "Неверная часть запроса"},
        {"index equal to count", indexAtCount, "Неверная часть запроса"},
        {"data of 4,097 characters", longData, "Неверная часть запроса"},
        {"an extra key", extraKey, "Неверная часть запроса"},
        {"an index that is no integer", fraction, "Неверная часть запроса"},
        {"a short transfer id", shortTx, "Неверный ID передачи"},
    };
    for (const Row &row : rows) {
        const StepAnswer answer = host.step(scene.console, row.frame);
        QVERIFY2(answer.state == "failed" && errorOf(answer) == row.error, row.name);
    }
    JSON_COMPARE(error(puts[1]), Json(""));
    const StepAnswer ran = host.step(scene.console, stageFrame("run", tx));
    QCOMPARE(ran.state, std::string("completed"));
    QCOMPARE(ran.result["result"]["parts"].get<int>(), 1);
}

void RemoteOwnerTest::limitsOpenTransfers()
{
    Scene scene;
    const QByteArray body = requestBody("overview", Json::object(), Json("")) + QByteArray(4000, ' ');
    for (int open = 0; open < 8; ++open) {
        // Only the first of two parts is sent, so each transfer stays incomplete and keeps its
        // place.
        const StepAnswer answer = scene.host->step(scene.console, putsOf(newTransfer(), body)[0]);
        QCOMPARE(answer.state, std::string("completed"));
    }
    QCOMPARE(scene.host->bridge().openTransfers(), std::size_t(8));
    const StepAnswer ninth = scene.host->step(scene.console, putsOf(newTransfer(), body)[0]);
    QCOMPARE(ninth.state, std::string("failed"));
    // The refusal is signed, since the command itself was verified and it is the queue that has no
    // room.
    QVERIFY(ninth.verified);
    JSON_COMPARE(errorOf(ninth), Json("Очередь сервисов заполнена"));
}

void RemoteOwnerTest::runsOnce()
{
    Scene scene;
    HostDevice &host = *scene.host;
    const Json connection = host.signedIn(Json::array({"mail.read"}));
    // "hold" keeps mail.list from finishing in the browser host, which leaves time to send a
    // second run while the first is under way.
    host.browser.setControl(Json{{"items", Json::array({Json{{"subject", "Счёт"}}})}, {"hold", Json::array({"mail.list"})}});
    const Json epoch = scene.epoch();
    const std::string tx = newTransfer();
    for (const Json &put : putsOf(tx, requestBody("list", listArgs(connection, "mail"), epoch)))
        QCOMPARE(host.step(scene.console, put).state, std::string("completed"));

    // The run is started without waiting for its end. The callback gathers its states meanwhile,
    // and `first` receives the outcome that is awaited further down.
    auto states = std::make_shared<std::vector<Json>>();
    Outcome<bool> first;
    auto running = captureVoid(host.link->resourceService().receive(scene.console.command(stageFrame("run", tx)),
                                                                    [states](const Json &m) { states->push_back(m); }),
                               &first);
    QVERIFY(waitUntil([&] { return host.executed().contains(QStringLiteral("mail.list")); }, 20'000));
    // A second command for the same transfer. The first run has no outcome yet, so the answer is
    // "unknown" and nothing is started again.
    const StepAnswer second = host.step(scene.console, stageFrame("run", tx));
    QCOMPARE(second.state, std::string("unknown"));
    JSON_COMPARE(errorOf(second), Json("Результат выполнения неизвестен"));

    // The same items without "hold" let the first run go on to its end.
    host.browser.setControl(Json{{"items", Json::array({Json{{"subject", "Счёт"}}})}});
    finish(first);
    const StepAnswer done = answerOf(*states, QString::fromStdString(host.key));
    QCOMPARE(done.state, std::string("completed"));
    const Json summary = done.result["result"];
    // Running a finished transfer again gives back the summary it already has. Three run commands
    // were sent by now, and the count below has to show one execution.
    const StepAnswer again = host.step(scene.console, stageFrame("run", tx));
    QCOMPARE(again.state, std::string("completed"));
    for (const char *key : {"size", "sha", "parts", "epoch"})
        JSON_COMPARE(again.result["result"][key], summary[key]);
    QCOMPARE(host.executed().count(QStringLiteral("mail.list")), 1);

    const StepAnswer part = host.step(scene.console, getFrame(tx, 0));
    const Json body = Json::parse(quillon::fromBase64(QByteArray::fromStdString(part.result["result"]["data"].get<std::string>())).toStdString());
    JSON_COMPARE(body["ok"], Json(true));
    const Json items = Json::array({Json{{"subject", "Счёт"}}});
    JSON_COMPARE(body["result"]["items"], items);
}

void RemoteOwnerTest::splitsResults()
{
    Scene scene;
    HostDevice &host = *scene.host;
    const Json connection = host.signedIn(Json::array({"mail.read"}));
    const Json epoch = scene.epoch();
    // The result body grows with the listed subject one byte for one byte.
    const auto listed = [&](std::size_t pad) {
        host.browser.setControl(Json{{"items", Json::array({Json{{"subject", std::string(pad, 'p')}}})}});
        const std::string tx = newTransfer();
        for (const Json &put : putsOf(tx, requestBody("list", listArgs(connection, "mail"), epoch)))
            host.step(scene.console, put);
        return std::make_pair(tx, host.step(scene.console, stageFrame("run", tx)).result["result"]);
    };
    // One measured size gives the rest by arithmetic. If 100 letters made a body of 400 bytes,
    // 2,772 letters would make exactly 3,072 and 2,773 would make 3,073. This works only while
    // everything else in the body keeps its length.
    const qint64 base = listed(100).second["size"].get<qint64>();
    const auto [exact, one] = listed(std::size_t(100 + 3072 - base));
    QCOMPARE(one["size"].get<qint64>(), qint64(3072));
    QCOMPARE(one["parts"].get<int>(), 1);
    // With one part, 0 is the only valid index, so both the next index and a negative one are
    // refused.
    JSON_COMPARE(errorOf(host.step(scene.console, getFrame(exact, 1))), Json("Неверная часть ответа"));
    JSON_COMPARE(errorOf(host.step(scene.console, getFrame(exact, -1))), Json("Неверная часть ответа"));
    const auto [over, two] = listed(std::size_t(100 + 3073 - base));
    QCOMPARE(two["size"].get<qint64>(), qint64(3073));
    QCOMPARE(two["parts"].get<int>(), 2);
    const StepAnswer last = host.step(scene.console, getFrame(over, 1));
    // The 3,073 bytes split into a full part of 3,072 and this last one of 1.
    QCOMPARE(quillon::fromBase64(QByteArray::fromStdString(last.result["result"]["data"].get<std::string>())).size(), 1);

    const Json released = Json{{"released", true}};
    JSON_COMPARE(host.step(scene.console, stageFrame("finish", over)).result["result"], released);
    // The release drops the result with its transfer, so a part that was there before can no
    // longer be fetched.
    const StepAnswer gone = host.step(scene.console, getFrame(over, 0));
    QCOMPARE(gone.state, std::string("failed"));
    JSON_COMPARE(errorOf(gone), Json(kStale));
}

void RemoteOwnerTest::checksTheEpoch()
{
    Scene scene;
    HostDevice &host = *scene.host;
    const Json connection = host.signedIn(Json::array({"mail.read"}));
    const std::string tx = newTransfer();
    // The epoch is inside the request body, so the puts go through and the mismatch comes to light
    // at the run.
    for (const Json &put : putsOf(tx, requestBody("list", listArgs(connection, "mail"), Json("an-old-epoch"))))
        host.step(scene.console, put);
    const StepAnswer run = host.step(scene.console, stageFrame("run", tx));
    QCOMPARE(run.state, std::string("unknown"));
    JSON_COMPARE(errorOf(run), Json(kRestarted));
    // The refusal comes before the connection is opened in the browser host, so an outdated
    // request has no effect there.
    QVERIFY(!host.executed().contains(QStringLiteral("open")));
    // An overview needs no epoch.
    const Json overview = host.request(scene.console, "overview", Json::object(), Json("an-old-epoch"));
    JSON_COMPARE(overview["ok"], Json(true));
}

void RemoteOwnerTest::dropsTransfers()
{
    Scene scene;
    HostDevice &host = *scene.host;
    const QByteArray body = requestBody("overview", Json::object(), Json("")) + QByteArray(4000, ' ');
    const std::string old = newTransfer();
    host.step(scene.console, putsOf(old, body)[0]);
    // The link's own timers run on the way, as they would over three minutes.
    for (int second = 0; second < 181; second += 5) {
        host.rig.clock.advance(5'000);
        QTest::qWait(10);
    }
    // Commands are checked through the owner binding, so the test waits until the link has one
    // before it goes on.
    QVERIFY(waitUntil([&] { return host.link->serviceNativeOwner() != nullptr; }, 15'000));
    JSON_COMPARE(errorOf(host.step(scene.console, putsOf(newTransfer(), body)[0])), Json(""));
    // One and not two: the transfer opened before the wait is gone.
    QCOMPARE(host.bridge().openTransfers(), std::size_t(1));
    // The part opens a new transfer under the old id. Part 0 was dropped with the first one, so
    // the run finds the request incomplete.
    JSON_COMPARE(errorOf(host.step(scene.console, putsOf(old, body)[1])), Json(""));
    JSON_COMPARE(errorOf(host.step(scene.console, stageFrame("run", old))), Json("Запрос получен не полностью"));

    QCOMPARE(host.bridge().openTransfers(), std::size_t(2));
    awaitTask(host.link->logout());
    // Signing out drops both open transfers, although neither has reached its age limit.
    QCOMPARE(host.bridge().openTransfers(), std::size_t(0));
}

void RemoteOwnerTest::dispatchRefusals()
{
    Scene scene;
    HostDevice &host = *scene.host;
    const Json connection = host.signedIn(Json::array({"mail.read", "files.read"}));
    const Json epoch = scene.epoch();
    // Gives null on success. Since request throws when the run itself is not completed, each error
    // seen here came in the body of a completed run, unlike an epoch mismatch.
    const auto error = [&](const OwnerConsole &console, const std::string &operation, const Json &args) {
        const Json body = host.request(console, operation, args, epoch);
        return body.value("ok", false) ? Json() : body["error"];
    };
    Json withoutQuery = listArgs(connection, "mail");
    withoutQuery.erase("query");
    Json wrongRevision = listArgs(connection, "mail");
    wrongRevision["revision"] = connection["revision"].get<int>() + 1;
    Json oldProtocol = listArgs(connection, "mail");
    oldProtocol["view_protocol"] = 38;
    // Asks for the next step of a view that has not been opened, with a current protocol and
    // revision so that nothing else is at fault.
    const Json unopened = Json{{"connection", connection["id"]}, {"revision", connection["revision"]}, {"resource", "mail"},
                               {"action", "scan.next"}, {"params", Json::object()}, {"view_protocol", 39}};
    struct Row {
        const char *operation;
        Json args;
        const char *error;
    };
    // The rows go from the shape of a request (operation, argument names, view protocol) to its
    // resource and revision, and then to things that must already exist, a view or a draft.
    const std::vector<Row> rows = {
        {"overview", Json{{"view_protocol", 39}}, "Недопустимое действие owner-пульта"},
        {"list", withoutQuery, "Недопустимое действие owner-пульта"},
        {"send", Json::object(), "Недопустимое действие owner-пульта"},
        {"list", oldProtocol, "Обновите пульт для просмотра последствий действия"},
        {"list", listArgs(connection, "files", Json("счёт")), "Неверный ресурс"},
        {"list", listArgs(connection, "photos"), "Неверный ресурс"},
        {"list", wrongRevision, "Подключение изменилось. Обновите список"},
        {"extended", unopened, "Просмотр изменился. Откройте сервис заново"},
        {"confirm", Json{{"proposal_id", "absent-0001"}, {"digest", "d"}}, "Черновик не найден"},
    };
    for (const Row &row : rows) {
        const Json found = error(scene.console, row.operation, row.args);
        QVERIFY2(found == row.error, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(row.operation), QString::fromStdString(found.dump()))));
    }

    // A listing gives the console the view its reads need, until another
    // console lists the same connection.
    host.browser.setControl(Json{{"items", Json::array({Json{{"subject", "Отчёт"}, {"ref", "m-1"}}})}});
    // A list with a query runs mail.search, and one without, as console-2 sends below, runs
    // mail.list. The counts at the end are 1 each, so the refused list rows above did not reach
    // the executor.
    const Json listed = host.request(scene.console, "list", listArgs(connection, "mail", Json("отчёт")), epoch);
    JSON_COMPARE(listed["result"]["items"][0]["subject"], Json("Отчёт"));
    Json read = Json{{"connection", connection["id"]}, {"revision", connection["revision"]}, {"resource", "mail"}, {"ref", "m-1"}};
    JSON_COMPARE(host.request(scene.console, "read", read, epoch)["result"]["text"], Json("Текст m-1"));
    host.request(scene.other, "list", listArgs(connection, "mail"), epoch);
    // The listing by console-2 took over the view of this connection, so the reference console-1
    // could read a moment ago is no longer accepted from it.
    JSON_COMPARE(error(scene.console, "read", read), Json("Выбор устарел. Получите новый список"));
    JSON_COMPARE(host.request(scene.other, "read", read, epoch)["result"]["ref"], Json("m-1"));
    QCOMPARE(host.executed().count(QStringLiteral("mail.search")), 1);
    QCOMPARE(host.executed().count(QStringLiteral("mail.list")), 1);
}

void RemoteOwnerTest::withdrawnGrantStopsTheLease()
{
    Scene scene;
    HostDevice &host = *scene.host;
    const Json connection = host.signedIn(Json::array({"mail.read"}));
    const Json epoch = scene.epoch();
    const std::string tx = newTransfer();
    for (const Json &put : putsOf(tx, requestBody("list", listArgs(connection, "mail"), epoch)))
        host.step(scene.console, put);
    // Holding issue_lease opens a gap after the command was accepted and before the lease can be
    // used; the grants change inside that gap.
    host.browser.setControl(Json{{"hold", Json::array({"issue_lease"})}});
    auto states = std::make_shared<std::vector<Json>>();
    Outcome<bool> run;
    auto running = captureVoid(host.link->resourceService().receive(scene.console.command(stageFrame("run", tx)),
                                                                    [states](const Json &m) { states->push_back(m); }),
                               &run);
    const auto leasing = [&] {
        for (const Json &event : host.browser.events("connections"))
            if (event["operation"] == "issue_lease")
                return true;
        return false;
    };
    QVERIFY(waitUntil(leasing, 20'000));
    // The grants change while the host issues the lease.
    Json keys = Json::object();
    // console-1 keeps its place and its key. What differs is the revision and the missing
    // console-2, so a changed record is enough to stop the run, even if the asking console is
    // still in it.
    keys[scene.console.device] = scene.console.key.publicKey();
    host.writeGrants(keys, 2);
    host.browser.setControl(Json::object());
    finish(run);
    const StepAnswer answer = answerOf(*states, QString::fromStdString(host.key));
    // Signed under a grant that changed, the answer does not go out.
    QCOMPARE(answer.state, std::string("unknown"));
    QCOMPARE(answer.detail, kRefused);
    // The check is repeated after the lease arrives, so the connection was not opened with it.
    QVERIFY(!host.executed().contains(QStringLiteral("open")));
    QStringList actions;
    for (const Json &event : host.browser.events("connections"))
        actions << QString::fromStdString(event["operation"].get<std::string>());
    // From the last issue_lease on, a stop is all that may follow: the lease came too late to be
    // used and is given up.
    QCOMPARE(actions.mid(actions.lastIndexOf(QStringLiteral("issue_lease"))),
             QStringList({QStringLiteral("issue_lease"), QStringLiteral("stop")}));
    // The session does not keep the lease either, so a later request cannot pick it up.
    QVERIFY(!host.session()->leaseOf(QString::fromStdString(connection["id"].get<std::string>())));
}

void RemoteOwnerTest::proposals()
{
    Scene scene;
    HostDevice &host = *scene.host;
    // The two connections differ in the mail.draft right, which decides whether a console may
    // prepare a message.
    const Json readOnly = host.signedIn(Json::array({"mail.read"}), "Только чтение");
    const Json drafting = host.signedIn(Json::array({"mail.read", "mail.draft"}), "Черновики");
    const Json epoch = scene.epoch();
    const Json mail = Json{{"to", "ivan@example.com"}, {"subject", "Встреча"}, {"text", "Завтра в десять"}};
    const auto draftArgs = [&](const Json &connection, const char *id) {
        return Json{{"connection", connection["id"]}, {"revision", connection["revision"]}, {"request_id", id},
                    {"operation", "mail.send"}, {"payload", mail}};
    };
    const Json refused = host.request(scene.console, "draft", draftArgs(readOnly, "owner-draft-0001"), epoch);
    JSON_COMPARE(refused["error"], Json("Подготовка не разрешена на ПК"));
    // A refused draft leaves nothing in the store.
    JSON_COMPARE(awaitTask(host.data()->read())["drafts"], Json::object());

    const Json stored = host.request(scene.console, "draft", draftArgs(drafting, "owner-draft-0002"), epoch);
    // The request_id chosen by the console becomes the id of the draft, and later operations name
    // it as proposal_id.
    JSON_COMPARE(stored["result"]["id"], Json("owner-draft-0002"));
    JSON_COMPARE(stored["result"]["assistant"], Json(false));
    // This draft is written straight into the service data and not through a console. Its kind,
    // files.manage, is passed apart from the files.move operation in the payload.
    Json managed = Json{{"operation", "files.move"}, {"payload", Json{{"from", "a"}, {"to", "b"}}}};
    awaitTask(host.data()->draft(QString::fromStdString(drafting["id"].get<std::string>()),
                                 QStringLiteral("owner-manage-0003"), managed, false, QStringLiteral("files.manage")));

    // The proposal exists, so the refusal is about the value: a digest given as a number is not
    // accepted. The next request does the same with a text for "reconcile".
    const Json numeric = host.request(scene.console, "confirm", Json{{"proposal_id", "owner-draft-0002"}, {"digest", 5}}, epoch);
    JSON_COMPARE(numeric["error"], Json("Неверное подтверждение"));
    const Json yes = host.request(scene.console, "check", Json{{"proposal_id", "owner-draft-0002"}, {"reconcile", "yes"}}, epoch);
    JSON_COMPARE(yes["error"], Json("Неверный запрос результата"));
    // The draft is found, but its kind is closed to this console protocol, so even discarding it
    // is refused.
    const Json hidden = host.request(scene.console, "discard", Json{{"proposal_id", "owner-manage-0003"}}, epoch);
    JSON_COMPARE(hidden["error"], Json("Обновите пульт: это действие требует полного просмотра файлов и последствий"));

    const Json overview = host.request(scene.console, "overview", Json::object(), epoch)["result"];
    // Both stored drafts are still there: the refused confirm, check and discard removed neither.
    QCOMPARE(overview["drafts"].size(), std::size_t(2));
    JSON_COMPARE(overview["drafts"][0]["title"], Json("Встреча"));
    JSON_COMPARE(overview["drafts"][0]["receipt_verified"], Json());
    // A mail draft is titled by its subject. The managed one gets a general title, and its
    // operation is shown as files.manage and not as the files.move of its payload.
    JSON_COMPARE(overview["drafts"][1]["title"], Json("Действие с сервисом"));
    JSON_COMPARE(overview["drafts"][1]["operation"], Json("files.manage"));
    QCOMPARE(overview["accounts"].size(), std::size_t(2));
    // Json keeps its members in the order they were added, so collecting the keys shows the order
    // in which the overview was written.
    Json keys = Json::array();
    for (const auto &[key, value] : overview.items())
        keys.push_back(key);
    const Json order = Json::array({"owner_view_protocol", "accounts", "grants", "drafts", "epoch"});
    JSON_COMPARE(keys, order);
}

// The test class with Q_OBJECT is declared in a source file, so the moc output has to be included
// at the end of that same file; without it the class would have no meta-object and the program
// would not link.
ZELVORA_TEST(RemoteOwnerTest)
#include "remote_owner_test.moc"
