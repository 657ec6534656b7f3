/*
 * Checks that a console posts a follow-up, or the answer to a question card, once, whatever
 * becomes of the reply. A delivery leaves a record in the device vault; a later call, even from a
 * new link on the same profile, finds it and asks the relay for the status instead of posting
 * again. The Console fixture signs in, stores a host's grant and reads back those records and the
 * relay's log, which the tests compare with each other. Routes are set and the log cleared before
 * a delivery, and restart() does both after its own sign-in.
 */
#include "link_rig.h"

#include "../device_vault/trust_fixtures.h"

#include "question_sets.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::NetworkLink;

namespace {

// Names the same job as target() and question(); the three have to change together.
const QString kJob = QStringLiteral("/api/jobs/job-1");

// The host's follow-up target as the console screen hands it over.
Json target()
{
    // These ids return in the expected values: job and turn make up the request id
    // "followup-v1:job-1:turn-1:1", and host-1 is the host whose grant Console stores under
    // "net-1|host-1".
    Json t = Json::object();
    t["job_id"] = "job-1";
    t["project_id"] = "project-1";
    t["conversation_id"] = "conversation-1";
    t["native_thread_id"] = "thread-1";
    t["turn_id"] = "turn-1";
    t["host_id"] = "host-1";
    return t;
}

// An attachment as the link takes it, told apart by one character: image('a') is "screen-a.png"
// with an id of 40 and a sha256 of 64 letters "a".
Json image(char digit)
{
    Json i = Json::object();
    i["id"] = std::string(40, digit);
    // The explicit std::string matters: a literal plus a char would be pointer arithmetic, not
    // joined text.
    i["name"] = std::string("screen-") + digit + ".png";
    i["size"] = 2048;
    i["sha256"] = std::string(64, digit);
    return i;
}

// The question card of the host's job.
Json question()
{
    Json questions = Json::array();
    Json colour = Json::object();
    colour["id"] = "colour";
    colour["question"] = "Какого цвета кнопка?";
    colour["options"] = Json::array({Json{{"label", "Синяя"}}, Json{{"label", "Красная"}}});
    questions.push_back(colour);
    Json q = Json::object();
    q["job_id"] = "job-1";
    q["id"] = "request-7";
    q["questions"] = questions;
    // Computed with the library's own functions from the questions above, so the card counts as
    // current. A card whose hash does not fit its questions is refused as stale, which
    // answerCardMustBeComplete relies on.
    q["question_set_hash"] = quillon::questionDigest(quillon::questionSet(questions)).toStdString();
    q["turn_id"] = "turn-1";
    q["project_id"] = "project-1";
    q["conversation_id"] = "conversation-1";
    q["native_thread_id"] = "thread-1";
    return q;
}

// Keyed by the question's id. The default is the first option's label; tests pass the second one,
// "Красная", to give a different answer to the same card.
Json answers(const char *text = "Синяя")
{
    Json a = Json::object();
    a["colour"] = text;
    return a;
}

// "forwarded" is the state that counts as delivered; "queued" on a POST ends the call with an
// unconfirmed failure.
Json stateReply(const char *state)
{
    Json reply = Json::object();
    reply["state"] = state;
    return reply;
}

// How the first delivery ends before the console stops.
enum class FirstReply { Refused, TimedOut, NotForwarded };

// Starts from a 200 reply with "queued", which is the NotForwarded case as it stands, and changes
// it for the other two: Refused becomes a 503 with a detail text, TimedOut a good reply held back
// so long that the link gives up first.
Json deliveryRoute(const char *method, const QString &pattern, FirstReply first)
{
    Json r = route(QString::fromLatin1(method), QString(), 200, stateReply("queued"));
    // The route is matched by "pattern", so the empty path that route() was given must go.
    r.erase("path");
    r["pattern"] = pattern.toStdString();
    if (first == FirstReply::Refused) {
        r["status"] = 503;
        r["body"] = Json{{"detail", "Сервер занят"}};
    } else if (first == FirstReply::TimedOut) {
        r["body"] = stateReply("forwarded");
        r["delay_ms"] = 60'000;
    }
    return r;
}

// A console signed in to net-1 as dev-1, paired with host-1 under the
// owner's grant, on a profile that later consoles reuse.
struct Console {
    // The rig and relay come before the link so that they outlive it when the members are
    // destroyed in reverse order.
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;
    trust_fixtures::KeyPair owner;
    trust_fixtures::KeyPair host;

    // Signs in first, because the grant is made out to the public key in the link's vault and
    // there is no link before start(). The grant is then written straight into the vault, with no
    // pairing exchange through the relay.
    Console()
    {
        relay.setRoutes(accountRoutes());
        start();
        trust_fixtures::GrantTerms terms;
        terms.subject = "dev-1";
        terms.subjectKey = awaitTask(link->deviceVault().publicKey()).toStdString();
        // Valid from 10 s before the test clock's present to 3600 s after it, so the 20 s step in
        // deliver() stays well inside.
        terms.notBefore = rig.clock.unixSeconds() - 10;
        terms.expires = rig.clock.unixSeconds() + 3600;
        const Json grant = trust_fixtures::signedRecord(owner.seed, trust_fixtures::grantBody(terms));
        // The whole state is read, extended and saved again, which keeps what the sign-in has
        // already stored there.
        Json s = state();
        s["peer_grants"]["net-1|host-1"] = trust_fixtures::responseBody("0123456789abcdef0123456789abcdef", terms,
                                                                        owner, host.publicKey(), grant);
        awaitTask(link->deviceVault().save(s));
    }

    // A fresh console object on the same profile, as after a restart.
    void start()
    {
        // The old link is disposed of and destroyed before the next one opens the same profile, so
        // two never work on it at once.
        if (link)
            link->dispose();
        link.reset();
        link = rig.link(relay.base(), true);
        // Set before the sign-in so that it applies from the link's first call. The value is far
        // below the 20'000 by which deliver() moves the clock.
        link->setCallTimeouts(1'000, 1'000);
        awaitTask(link->adoptIdentity(signInResult()));
    }
    // The sign-in runs on the account routes, which the given ones may lack, so the routes are set
    // twice. Clearing the log last leaves in it what the test does afterwards, not the sign-in's
    // requests.
    void restart(const Json &routes)
    {
        relay.setRoutes(accountRoutes());
        start();
        relay.setRoutes(routes);
        relay.clearLog();
    }

    // Returns a copy read anew at each call: take it again after a delivery, and save it for a
    // change to last.
    Json state() { return awaitTask(link->deviceVault().state()); }
    Json followUpRecord()
    {
        // The key holds the relay's address, the account's ids and the job, so the record of net-1
        // can still be found after a sign-in to net-2. A key that is absent gives null.
        const std::string key = relay.base().toString().toStdString() + "|net-1|dev-1|dev-1|job-1";
        return state()["follow_up_attempts"].value(key, Json());
    }
    Json answerRecord()
    {
        // Looks the record up without knowing its key, which works because a test is expected to
        // leave exactly one. None or several give null, so a stray second record makes the test
        // fail.
        const Json journal = state().value("question_replies", Json::object());
        return journal.size() == 1 ? journal.begin().value() : Json();
    }

    // The bodies of the requests with this "METHOD path".
    std::vector<Json> bodies(const QString &request)
    {
        // Results keep the order of the log. Bodies are parsed for matching entries alone, and
        // parse() throws on an empty one, so ask for requests that carry JSON.
        std::vector<Json> found;
        for (const Json &entry : relay.log()) {
            const QString seen = QString::fromStdString(entry["method"].get<std::string>()) + u' '
                                 + QString::fromStdString(entry["path"].get<std::string>());
            if (seen == request)
                found.push_back(Json::parse(entry["body"].get<std::string>()));
        }
        return found;
    }
    // Leaves out the link's other traffic, so that a test can compare the whole list and catch one
    // request too many.
    QStringList jobRequests() { return relay.requests().filter(QStringLiteral(" /api/jobs")); }

    // Runs the delivery until its end; a first reply that never comes is
    // given up on the test clock's time-out.
    QString deliver(QCoro::Task<> task, FirstReply first, const QString &path)
    {
        // The task is started here and writes its end into out, while the waits below run the
        // event loop it needs. The result is the failure's text or a marker in angle brackets, so
        // a leading "<" tells the caller that the link reported no failure.
        Outcome<bool> out;
        auto runner = captureVoid(std::move(task), &out);
        if (first == FirstReply::TimedOut) {
            // The link's own posts may come first: the clock moves for the delivery's.
            if (!waitUntil([&] { return out.done || relay.requests().contains(QStringLiteral("POST ") + path); }))
                return QStringLiteral("<no post>");
            // Let the request reach its send before the clock moves.
            QTest::qWait(100);
            // Far past the call time-out of 1'000 set in start(), so the pending POST is given up
            // without waiting for its reply.
            rig.clock.advance(20'000);
        }
        if (!waitUntil([&] { return out.done; }, 20'000))
            return QStringLiteral("<not finished>");
        return out.failure ? failureText(out.failure) : QStringLiteral("<no failure>");
    }
};

// Routes of a job the console's relay lists on host-1, whose view asks for
// no signature of its own.
Json answerRoutes()
{
    // The card from question() names no host; the job list is what ties job-1 to host-1, whose
    // grant the console holds.
    Json routes = Json::array();
    Json jobs = Json::object();
    jobs["items"] = Json::array({Json{{"id", "job-1"}, {"host_id", "host-1"}}});
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/jobs"), 200, jobs));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/hosts/host-1/view"), 200, Json::object()));
    return routes;
}

} // namespace

// Allows FirstReply as a test data column. The macro specializes a Qt template, so it must stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(FirstReply)
#include "json_metatype.h"

class ConsoleFollowUpsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void followUpIsPostedOnceAcrossRestarts_data();
    void followUpIsPostedOnceAcrossRestarts();
    void followUpsOfOneJobCountUp();
    void differentFollowUpWaitsForThePendingOne();
    void followUpNeedsTheDevice();
    void accountChangeDuringTheDelivery();
    void twoCallsMeetOneRecord();
    void answerIsPostedOnceAcrossRestarts_data();
    void answerIsPostedOnceAcrossRestarts();
    void answerCardMustBeComplete_data();
    void answerCardMustBeComplete();
};

// "stored" is the record's state after the first console: a refusal or a lost reply leaves it
// "pending", while a reply that was read moves it to "queued". An empty "failure" accepts whatever
// error text the time-out gives.
void ConsoleFollowUpsTest::followUpIsPostedOnceAcrossRestarts_data()
{
    QTest::addColumn<FirstReply>("first");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("stored");
    QTest::newRow("relay refuses") << FirstReply::Refused << QStringLiteral("Сервер занят") << QStringLiteral("pending");
    QTest::newRow("reply lost") << FirstReply::TimedOut << QString() << QStringLiteral("pending");
    QTest::newRow("not forwarded")
        << FirstReply::NotForwarded << QStringLiteral("Передача дополнения не подтверждена. Повтор запрещён.")
        << QStringLiteral("queued");
}

// Runs one delivery that ends badly, compares the request with the stored record, then repeats the
// same call from a new console and expects a status query in place of a second POST.
void ConsoleFollowUpsTest::followUpIsPostedOnceAcrossRestarts()
{
    QFETCH(FirstReply, first);
    QFETCH(QString, failure);
    QFETCH(QString, stored);
    Console c;
    Json routes = Json::array({deliveryRoute("POST", kJob + QStringLiteral("/follow-up"), first)});
    c.relay.setRoutes(routes);
    c.relay.clearLog();
    const QString text = QStringLiteral("Сделай кнопку синей");
    const QString got =
        c.deliver(c.link->sendFollowUp(target(), text, Json::array()), first, kJob + QStringLiteral("/follow-up"));
    if (failure.isEmpty())
        QVERIFY2(got != QStringLiteral("<no failure>") && !got.startsWith(u'<'), qPrintable(got));
    else
        QCOMPARE(got, failure);

    // One POST, signed for host-1, and its record as it went out.
    const std::vector<Json> posts = c.bodies(QStringLiteral("POST /api/jobs/job-1/follow-up"));
    QCOMPARE(posts.size(), std::size_t(1));
    const Json &post = posts.front();
    // Made of job, turn and a sequence number that starts at 1 for the job's first follow-up.
    JSON_COMPARE(post["request_id"], Json("followup-v1:job-1:turn-1:1"));
    JSON_COMPARE(post["host_id"], Json("host-1"));
    JSON_COMPARE(post["attachments"], Json::array());
    QVERIFY(post["security"].is_string());
    // The signed envelope travels as a string of JSON inside the JSON body, hence the second
    // parse.
    const Json envelope = Json::parse(post["security"].get<std::string>());
    QVERIFY(envelope.contains("request") && envelope.contains("payload"));
    const std::string commandId = post["command_id"].get<std::string>();
    QVERIFY(QString::fromStdString(commandId).startsWith(QStringLiteral("followup-")));
    // The prefix "followup-" has 9 characters and 24 follow it, 33 in all.
    QCOMPARE(commandId.size(), std::size_t(9 + 24));
    Json record = c.followUpRecord();
    JSON_COMPARE(record["state"], Json(stored.toStdString()));
    JSON_COMPARE(record["sequence"], Json(1));
    // The record keeps the payload without its signature, so that field is taken out before the
    // two are compared.
    Json unsigned_ = post;
    unsigned_.erase("security");
    JSON_COMPARE(record["payload"], unsigned_);

    // A fresh console resending the same follow-up only asks for its status.
    const QString status = QStringLiteral("GET /api/jobs/job-1/follow-ups/") + QString::fromStdString(commandId);
    // mid(4) cuts "GET " off and leaves the path. The POST route is offered as well, so that a
    // wrong second POST would be answered and show up in the list of requests.
    Json reading = Json::array(
        {route(QStringLiteral("GET"), status.mid(4), 200, stateReply("forwarded")),
         deliveryRoute("POST", kJob + QStringLiteral("/follow-up"), FirstReply::NotForwarded)});
    c.restart(reading);
    QCOMPARE(failureOf(c.link->sendFollowUp(target(), text, Json::array())), QStringLiteral("<no failure>"));
    // The whole list is compared: one status query and nothing else.
    QCOMPARE(c.jobRequests(), QStringList{status});
    JSON_COMPARE(c.followUpRecord()["state"], Json("forwarded"));
}

// A confirmed follow-up no longer holds the job. The same text sent again after it is a new
// follow-up with the next number, not a resend that just asks for the status.
void ConsoleFollowUpsTest::followUpsOfOneJobCountUp()
{
    Console c;
    Json routes = Json::array({route(QStringLiteral("POST"), kJob + QStringLiteral("/follow-up"), 200,
                                     stateReply("forwarded"))});
    c.relay.setRoutes(routes);
    c.relay.clearLog();
    QCOMPARE(failureOf(c.link->sendFollowUp(target(), QStringLiteral("Первое"), Json::array())),
             QStringLiteral("<no failure>"));
    // Clears the log, so posts[0] below is the second follow-up with number 2, and two posts are
    // expected although three were sent.
    c.restart(routes);
    QCOMPARE(failureOf(c.link->sendFollowUp(target(), QStringLiteral("Первое"), Json::array())),
             QStringLiteral("<no failure>"));
    const Json images = Json::array({image('a'), image('b')});
    // The text may be empty when there are images.
    QCOMPARE(failureOf(c.link->sendFollowUp(target(), QString(), images)), QStringLiteral("<no failure>"));

    const std::vector<Json> posts = c.bodies(QStringLiteral("POST /api/jobs/job-1/follow-up"));
    QCOMPARE(posts.size(), std::size_t(2));
    JSON_COMPARE(posts[0]["request_id"], Json("followup-v1:job-1:turn-1:2"));
    JSON_COMPARE(posts[0]["attachments"], Json::array());
    // With attachments the request id ends in a digest of the image list, so the same number with
    // other images gives another id. "attachments" carries the bare ids, while the manifest
    // carries the full records.
    const std::string digest = quillon::questionDigest(images).toStdString();
    JSON_COMPARE(posts[1]["request_id"], Json("followup-v1:job-1:turn-1:3:" + digest));
    JSON_COMPARE(posts[1]["attachments"], Json::array({std::string(40, 'a'), std::string(40, 'b')}));
    JSON_COMPARE(posts[1]["attachment_manifest"], images);
    JSON_COMPARE(posts[1]["sequence"], Json(3));
    QVERIFY(posts[0]["command_id"] != posts[1]["command_id"]);
    JSON_COMPARE(c.followUpRecord()["sequence"], Json(3));
}

// The refused POST leaves its record pending, and until that is settled the job takes no other
// follow-up. The same text with an image added counts as another one too.
void ConsoleFollowUpsTest::differentFollowUpWaitsForThePendingOne()
{
    Console c;
    c.relay.setRoutes(Json::array({deliveryRoute("POST", kJob + QStringLiteral("/follow-up"), FirstReply::Refused)}));
    QCOMPARE(failureOf(c.link->sendFollowUp(target(), QStringLiteral("Первое"), Json::array())),
             QStringLiteral("Сервер занят"));
    c.relay.clearLog();
    const QString refusal = QStringLiteral("Предыдущее дополнение не подтверждено. Проверьте задачу.");
    QCOMPARE(failureOf(c.link->sendFollowUp(target(), QStringLiteral("Другое"), Json::array())), refusal);
    QCOMPARE(failureOf(c.link->sendFollowUp(target(), QStringLiteral("Первое"), Json::array({image('c')}))), refusal);
    // Both refusals were decided on the stored record, before anything was sent to the relay.
    QVERIFY(c.jobRequests().isEmpty());
    JSON_COMPARE(c.followUpRecord()["payload"]["text"], Json("Первое"));
}

// The link has never signed in and no relay is started, so both refusals have to come from local
// checks, not from a failed connection.
void ConsoleFollowUpsTest::followUpNeedsTheDevice()
{
    LinkRig rig;
    const auto link = rig.link(QUrl(QStringLiteral("http://127.0.0.1:9/")), true);
    QCOMPARE(failureOf(link->sendFollowUp(target(), QStringLiteral("Дальше"), Json::array())),
             QStringLiteral("Нет локального ключа для дополнения"));
    QCOMPARE(failureOf(link->answerQuestion(QStringLiteral("job-1"), question(), answers())),
             QStringLiteral("Нужен подключённый локальный модуль"));
}

// Changes the account while a follow-up and an answer wait for the relay. Both calls must fail,
// and the reply meant for the old account must not touch its records.
void ConsoleFollowUpsTest::accountChangeDuringTheDelivery()
{
    Console c;
    Json routes = answerRoutes();
    for (Json &r : routes)
        r["delay_ms"] = 200;
    for (const char *path : {"/follow-up", "/question-reply"}) {
        Json post = deliveryRoute("POST", kJob + QString::fromLatin1(path), FirstReply::NotForwarded);
        // Holds both replies back long enough for the logout and the new sign-in to happen in
        // between.
        post["delay_ms"] = 3'000;
        routes.push_back(post);
    }
    for (const Json &r : accountRoutes())
        routes.push_back(r);
    c.relay.setRoutes(routes);
    c.relay.clearLog();

    Outcome<bool> followUp;
    auto sending = captureVoid(c.link->sendFollowUp(target(), QStringLiteral("Дальше"), Json::array()), &followUp);
    Outcome<bool> answer;
    auto answering = captureVoid(c.link->answerQuestion(QStringLiteral("job-1"), question(), answers()), &answer);
    QVERIFY(waitUntil([&] {
        const QStringList seen = c.relay.requests();
        return seen.contains(QStringLiteral("POST /api/jobs/job-1/follow-up"))
               && seen.contains(QStringLiteral("POST /api/jobs/job-1/question-reply"));
    }));
    // The owner signs in to another network while both wait for the relay.
    awaitTask(c.link->logout());
    // The network id is changed both in the relay's first account route and in the sign-in result,
    // so that the two agree on net-2.
    Json other = accountRoutes();
    other[0]["body"]["network_id"] = "net-2";
    c.relay.setRoutes(other);
    Json result = signInResult("token-fedcba9876543210");
    result["network_id"] = "net-2";
    awaitTask(c.link->adoptIdentity(result));
    QCOMPARE(c.link->networkId().value_or(QString()), QStringLiteral("net-2"));
    QVERIFY(waitUntil([&] { return followUp.done && answer.done; }, 10'000));
    QVERIFY(followUp.failure && answer.failure);
    QCOMPARE(failureText(followUp.failure), QStringLiteral("Аккаунт изменился"));
    QCOMPARE(failureText(answer.failure), QStringLiteral("Аккаунт изменился"));
    // The records of the old account stay as they were written.
    JSON_COMPARE(c.followUpRecord()["state"], Json("pending"));
    // Still "pending", not "queued" as the late reply would have made it.
    JSON_COMPARE(c.answerRecord()["state"], Json("pending"));
}

// Starts two equal follow-ups and two different answers with no wait in between. In each pair the
// first call posts, and the second meets its record and asks for the status.
void ConsoleFollowUpsTest::twoCallsMeetOneRecord()
{
    Console c;
    Json routes = answerRoutes();
    for (const char *path : {"/follow-up", "/question-reply"}) {
        Json post = route(QStringLiteral("POST"), kJob + QString::fromLatin1(path), 200, stateReply("forwarded"));
        // Keeps the first POST unanswered while the second call comes upon its record.
        post["delay_ms"] = 300;
        routes.push_back(post);
    }
    Json statusRoute = route(QStringLiteral("GET"), QString(), 200, stateReply("forwarded"));
    // The command ids are not known before the calls, so one pattern covers the status paths of
    // both kinds.
    statusRoute.erase("path");
    statusRoute["pattern"] = "/api/jobs/job-1/(follow-ups|question-replies)/[A-Za-z0-9_-]+";
    routes.push_back(statusRoute);
    c.relay.setRoutes(routes);
    c.relay.clearLog();

    Outcome<bool> first;
    Outcome<bool> second;
    Outcome<bool> answer;
    Outcome<bool> again;
    auto a = captureVoid(c.link->sendFollowUp(target(), QStringLiteral("Дальше"), Json::array()), &first);
    auto b = captureVoid(c.link->sendFollowUp(target(), QStringLiteral("Дальше"), Json::array()), &second);
    auto d = captureVoid(c.link->answerQuestion(QStringLiteral("job-1"), question(), answers()), &answer);
    auto e = captureVoid(c.link->answerQuestion(QStringLiteral("job-1"), question(), answers("Красная")), &again);
    QVERIFY(waitUntil([&] { return first.done && second.done && answer.done && again.done; }, 10'000));
    QVERIFY(!first.failure && !second.failure && !answer.failure && !again.failure);

    const std::vector<Json> posts = c.bodies(QStringLiteral("POST /api/jobs/job-1/follow-up"));
    QCOMPARE(posts.size(), std::size_t(1));
    const std::vector<Json> replies = c.bodies(QStringLiteral("POST /api/jobs/job-1/question-reply"));
    QCOMPARE(replies.size(), std::size_t(1));
    // The first answer stands. The call with "Красная" ends without a failure, yet its text is
    // never posted.
    JSON_COMPARE(replies.front()["question_answer"]["answers_json"], Json(R"({"colour":{"answers":["Синяя"]}})"));
    const QStringList jobs = c.jobRequests();
    QVERIFY(jobs.contains(QStringLiteral("GET /api/jobs/job-1/follow-ups/")
                          + QString::fromStdString(posts.front()["command_id"].get<std::string>())));
    QVERIFY(jobs.contains(QStringLiteral("GET /api/jobs/job-1/question-replies/")
                          + QString::fromStdString(replies.front()["command_id"].get<std::string>())));
    // One POST for the follow-up and one for the answer, counted over all job requests.
    QCOMPARE(jobs.filter(QStringLiteral("POST ")).size(), 2);
}

void ConsoleFollowUpsTest::answerIsPostedOnceAcrossRestarts_data()
{
    QTest::addColumn<FirstReply>("first");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("stored");
    QTest::newRow("relay refuses") << FirstReply::Refused << QStringLiteral("Сервер занят") << QStringLiteral("pending");
    QTest::newRow("reply lost") << FirstReply::TimedOut << QString() << QStringLiteral("pending");
    QTest::newRow("not forwarded")
        << FirstReply::NotForwarded << QStringLiteral("Доставка ответа не подтверждена. Не повторяйте отправку.")
        << QStringLiteral("queued");
}

// The same course as for a follow-up, with two differences: the card's own id serves as the
// request id, and the repeated call brings another answer, which must not replace the first.
void ConsoleFollowUpsTest::answerIsPostedOnceAcrossRestarts()
{
    QFETCH(FirstReply, first);
    QFETCH(QString, failure);
    QFETCH(QString, stored);
    Console c;
    // The answer needs the job list and the host's view besides its own POST route, unlike a
    // follow-up, whose target already names the host.
    Json routes = answerRoutes();
    routes.push_back(deliveryRoute("POST", kJob + QStringLiteral("/question-reply"), first));
    c.relay.setRoutes(routes);
    c.relay.clearLog();
    const QString got = c.deliver(c.link->answerQuestion(QStringLiteral("job-1"), question(), answers()), first,
                                  kJob + QStringLiteral("/question-reply"));
    if (failure.isEmpty())
        QVERIFY2(got != QStringLiteral("<no failure>") && !got.startsWith(u'<'), qPrintable(got));
    else
        QCOMPARE(got, failure);

    const std::vector<Json> posts = c.bodies(QStringLiteral("POST /api/jobs/job-1/question-reply"));
    QCOMPARE(posts.size(), std::size_t(1));
    const Json &post = posts.front();
    JSON_COMPARE(post["request_id"], Json("request-7"));
    JSON_COMPARE(post["native_thread_id"], Json("thread-1"));
    const Json reply = post["question_answer"];
    JSON_COMPARE(reply["version"], Json(1));
    JSON_COMPARE(reply["turn_id"], Json("turn-1"));
    JSON_COMPARE(reply["question_set_hash"], question()["question_set_hash"]);
    // The answers are a string of JSON and are compared as text, so spacing and key order count as
    // well.
    JSON_COMPARE(reply["answers_json"], Json(R"({"colour":{"answers":["Синяя"]}})"));
    const std::string commandId = post["command_id"].get<std::string>();
    QVERIFY(QString::fromStdString(commandId).startsWith(QStringLiteral("answer-")));
    // The prefix "answer-" has 7 characters and 24 follow it, 31 in all.
    QCOMPARE(commandId.size(), std::size_t(7 + 24));
    const Json record = c.answerRecord();
    JSON_COMPARE(record["command_id"], Json(commandId));
    JSON_COMPARE(record["job_id"], Json("job-1"));
    // Where a follow-up's record holds the payload, this one holds a digest of the whole posted
    // body, signature included.
    JSON_COMPARE(record["payload_hash"], Json(quillon::questionDigest(post).toStdString()));
    JSON_COMPARE(record["state"], Json(stored.toStdString()));

    // A fresh console answering again, even otherwise, only reads the first
    // delivery's status.
    const QString status = QStringLiteral("GET /api/jobs/job-1/question-replies/") + QString::fromStdString(commandId);
    Json reading = answerRoutes();
    reading.push_back(route(QStringLiteral("GET"), status.mid(4), 200, stateReply("forwarded")));
    reading.push_back(deliveryRoute("POST", kJob + QStringLiteral("/question-reply"), FirstReply::NotForwarded));
    c.restart(reading);
    QCOMPARE(failureOf(c.link->answerQuestion(QStringLiteral("job-1"), question(), answers("Красная"))),
             QStringLiteral("<no failure>"));
    // Not even the job list is read again, though its route is offered: the stored record is
    // enough to find the delivery.
    QCOMPARE(c.jobRequests(), QStringList{status});
    JSON_COMPARE(c.answerRecord()["state"], Json("forwarded"));
    // An unchanged command id shows that the other answer neither replaced the record nor opened a
    // new one.
    JSON_COMPARE(c.answerRecord()["command_id"], Json(commandId));
}

// Each of the first three rows spoils one thing in a valid card: a field missing, a field null, a
// hash of other questions. The last leaves the card whole but asks for job-2, while the card
// belongs to job-1.
void ConsoleFollowUpsTest::answerCardMustBeComplete_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<Json>("card");
    QTest::addColumn<QString>("failure");
    const QString stale = QStringLiteral("Обновите карточку вопроса");
    Json noThread = question();
    noThread.erase("native_thread_id");
    Json nullProject = question();
    nullProject["project_id"] = nullptr;
    Json otherSet = question();
    otherSet["question_set_hash"] = std::string(64, '0');
    QTest::newRow("no thread") << QStringLiteral("job-1") << noThread << stale;
    QTest::newRow("null project") << QStringLiteral("job-1") << nullProject << stale;
    QTest::newRow("other question set") << QStringLiteral("job-1") << otherSet << stale;
    QTest::newRow("other job") << QStringLiteral("job-2") << question() << QStringLiteral("Задача вопроса уже изменилась");
}

void ConsoleFollowUpsTest::answerCardMustBeComplete()
{
    QFETCH(QString, job);
    QFETCH(Json, card);
    QFETCH(QString, failure);
    Console c;
    c.relay.clearLog();
    QCOMPARE(failureOf(c.link->answerQuestion(job, card, answers())), failure);
    // The refusal must come before a record is written: a leftover one would make a later valid
    // answer look already sent.
    QVERIFY(!c.state().contains("question_replies"));
    QVERIFY(c.jobRequests().isEmpty());
}

ZELVORA_TEST(ConsoleFollowUpsTest)

#include "console_followups_test.moc"
