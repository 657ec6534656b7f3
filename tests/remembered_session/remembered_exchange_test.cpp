/*
 * Runs whole login, bind and refresh exchanges of RememberedSession against a fake relay, then
 * checks three things: the calls sent, the session returned and the state left in the vault. Each
 * test builds one Profile, whose clock, store and relay outlive the short-lived session objects,
 * so a second run continues from what the first one stored. A full exchange sends begin, finish
 * and ack, while a pending record in the stored state tells how far it got. Tests stop an exchange
 * at a chosen state write, refuse a call, lose a reply or alter one, and then often run it again
 * to see how it resumes. A crash point or lost reply stays set in the shared store or relay, so it
 * is reset before a run that should go through.
 */
#include "await_task.h"
#include "test_support.h"

#include "fake_remembered_relay.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "remembered_session.h"

#include <QRegularExpression>

using namespace quillon;
using namespace remembered_test;
using zelvora::test::awaitTask;
using zelvora::test::failureText;

namespace {

// Has no trailing slash. The audience row of contextChecks relies on this, because there the relay
// answers with the same address plus a slash and must be refused.
const QString kServer = QStringLiteral("https://relay.example.test");

// One profile folder with its host store; each session() is a fresh object,
// as after a restart of the app.
struct Profile {
    // The order of members matters: clock is declared before relay because the relay is
    // constructed from it, and members are initialised in order of declaration.
    zelvora::test::TempHome home;
    TestClock clock;
    std::shared_ptr<CrashingStore> store = std::make_shared<CrashingStore>();
    std::shared_ptr<FakeRememberedRelay> relay = std::make_shared<FakeRememberedRelay>(clock, kServer);
    // Read through the lambda of session() at the moment of the check, so a test can change it at
    // any time before a call.
    bool mayChange = true;

    // Each call opens a new vault over the same folder and store, so whatever one vault saved is
    // what the next one reads.
    std::shared_ptr<DeviceVault> vault() { return std::make_shared<DeviceVault>(home.path(), kServer, store); }
    // The returned session holds a lambda that captures this and so must not outlive the profile.
    // In the helpers below it is a temporary, which lives until the end of the full expression, so
    // awaitTask() finishes the task while the session still exists.
    RememberedSession session()
    {
        return RememberedSession(vault(), [this] { return mayChange; }, clock);
    }
    RememberedHttp http() { return FakeRememberedRelay::http(relay); }
    Json state() { return awaitTask(vault()->state()); }
    void save(const Json &state) { awaitTask(vault()->save(state)); }

    Json login(const QString &password = QStringLiteral("secret-pass"))
    {
        return awaitTask(session().login(QStringLiteral("anna"), password, QStringLiteral("Рабочий ноутбук"),
                                         QStringLiteral("host"), http()));
    }
    std::optional<Json> restore() { return awaitTask(session().restore(http())); }
    Json migrate() { return awaitTask(session().migrate(plainSession(), http())); }

    // The expiry is relative to the test clock. With 100 the access token has 100 s left and
    // restore() renews it; with 211 restore() still returns the session as it is.
    Json storedSession(qint64 expiresIn) const
    {
        Json session = Json::object();
        session["token"] = "old-token";
        session["refresh_token"] = "old-refresh";
        session["device"] = Json{{"id", "device-7"}, {"trusted", true}};
        session["network_id"] = "network-3";
        session["username"] = "anna";
        session["remembered"] = true;
        session["authority_changed"] = false;
        session["access_expires"] = clock.unixSeconds() + expiresIn;
        return session;
    }
    // The older form of session that migrate() takes: a bearer token and a device, but no refresh
    // token and no expiry.
    static Json plainSession()
    {
        Json old = Json::object();
        old["token"] = "plain-bearer-token";
        old["device"] = Json{{"id", "device-7"}, {"name", "Ноутбук"}};
        old["network_id"] = "network-3";
        old["username"] = "anna";
        return old;
    }
    // Runs the exchange of the purpose once.
    void runPurpose(const QString &purpose)
    {
        // Any purpose other than login or bind means a renewal, which needs prepare() first: with
        // an empty vault restore() returns no session and sends nothing.
        if (purpose == QStringLiteral("login"))
            login();
        else if (purpose == QStringLiteral("bind"))
            migrate();
        else
            restore();
    }
    void prepare(const QString &purpose)
    {
        // Login and bind start from an empty vault; refresh needs a stored session that is due.
        // 100 s left lies below the 210 s at which a renewal starts, see
        // restoreAndMigrateUseTheStoredSession().
        if (purpose == QStringLiteral("refresh")) {
            Json state = Json::object();
            state["session"] = storedSession(100);
            save(state);
        }
    }
};

// Returns the failure text, or a null string when the action succeeds. The data tables use an
// empty failure column for success, so one comparison covers both outcomes.
template <typename F>
QString failureOf(F &&action)
{
    try {
        action();
    } catch (...) {
        return failureText(std::current_exception());
    }
    return {};
}

// Turns a RememberedError into its status and gives 0 when nothing is thrown. Other exceptions
// pass through and fail the test, so a transport failure can't be mistaken for a refusal.
template <typename F>
int statusOf(F &&action)
{
    try {
        action();
    } catch (const RememberedError &error) {
        return error.status();
    }
    return 0;
}

// Throws if the call has no request_id or if it isn't text, so a test can't go on with an empty
// id.
std::string requestIdOf(const RelayCall &call) { return call.body.at("request_id").get<std::string>(); }

// Keeps the order in which the object iterates its members. The comparisons with a QStringList
// therefore check the order of members on the wire as well as their presence.
QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto member = object.begin(); member != object.end(); ++member)
        keys << QString::fromStdString(member.key());
    return keys;
}

// The ways in which a test changes the context that the relay returns from begin. None still
// writes times of its own, to place the exchange at the widest accepted window.
enum class Spoil {
    None,
    Window61,
    IssuedAhead120,
    IssuedAhead121,
    ExpiredLong,
    ExpiresStillInTolerance,
    Audience,
    PublicKey,
    RequestId,
    ResultKeyHash,
    Purpose,
    Kind,
    RealVersion,
    NumericDevice,
    RealIssued,
    OtherDevice,
};

} // namespace

// The macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace that holds the enum.
Q_DECLARE_METATYPE(Spoil)

// JSON values compared by their text: member order and 5 against 5.0 count.
#define COMPARE_JSON(actual, expected)                                                             \
    do {                                                                                           \
        const std::string actualText_ = quillon::Json(actual).dump();                              \
        const std::string expectedText_ = quillon::Json(expected).dump();                          \
        QVERIFY2(actualText_ == expectedText_, (actualText_ + " != " + expectedText_).c_str());    \
    } while (false)

class RememberedExchangeTest : public QObject {
    Q_OBJECT
private slots:
    // The undisturbed path, with exact members for each call. The other tests lean on this
    // sequence when they name the steps that a resumed exchange still has to make.
    void loginRunsBeginFinishAck()
    {
        Profile profile;
        const Json session = profile.login();

        QCOMPARE(profile.relay->steps(), (std::vector<QString>{"begin", "finish", "ack"}));
        const RelayCall begin = profile.relay->calls.at(0);
        QCOMPARE(begin.path, QStringLiteral("/api/auth/remembered/login/begin"));
        // The begin carries the hash of the result key and not the key itself, which first appears
        // in the finish below.
        QCOMPARE(keysOf(begin.body), (QStringList{"request_id", "result_key_hash", "public_key", "auth_secret",
                                                  "device_name", "device_kind", "username", "password"}));
        const QString requestId = QString::fromStdString(requestIdOf(begin));
        // The anchors \A and \z match the very ends of the text, so a trailing newline would fail,
        // which $ would let through.
        QVERIFY(QRegularExpression(QStringLiteral("\\Aremember-[A-Za-z0-9_-]{32}\\z")).match(requestId).hasMatch());
        QCOMPARE(QString::fromStdString(begin.body.at("auth_secret").get<std::string>()).size(), 64);
        QCOMPARE(begin.body.at("public_key").get<std::string>(), awaitTask(profile.vault()->publicKey()).toStdString());
        QCOMPARE(begin.body.at("device_name").get<std::string>(), std::string("Рабочий ноутбук"));
        QCOMPARE(begin.body.at("device_kind").get<std::string>(), std::string("host"));
        QCOMPARE(begin.body.at("password").get<std::string>(), std::string("secret-pass"));

        const RelayCall finish = profile.relay->calls.at(1);
        QCOMPARE(finish.path, QStringLiteral("/api/auth/remembered/finish"));
        QCOMPARE(keysOf(finish.body), (QStringList{"request_id", "auth_secret", "proof", "result_key"}));
        // The size is checked after decoding, since 32 bytes take more characters than that in
        // base64url.
        QCOMPARE(fromBase64Url(QByteArray::fromStdString(finish.body.at("result_key").get<std::string>())).size(), 32);
        const RelayCall ack = profile.relay->calls.at(2);
        QCOMPARE(keysOf(ack.body), (QStringList{"request_id", "auth_secret", "proof_hash"}));
        // A login has no earlier token to show, so none of its three calls may carry a bearer;
        // bindSendsThePlainBearerOnlyWhereAsked() covers the exchange that has one.
        for (const RelayCall &call : profile.relay->calls)
            QVERIFY(!call.bearer);

        // The same session must appear in three places: what the relay committed, what login()
        // returned and what the vault stored. The comparison is by text, so a reordered member or
        // a changed number form would show.
        COMPARE_JSON(session, profile.relay->committed.at(0));
        const Json state = profile.state();
        QVERIFY(!state.contains("pending"));
        COMPARE_JSON(state.at("session"), session);
        // Joins every value in the host store and searches the whole text, so the password is
        // found under whichever key it might have been written.
        QVERIFY(!profile.store->inner.values().values().join(QString()).contains(QStringLiteral("secret-pass")));
    }

    // Rows that stand next to each other pin both sides of a limit: a window of 60 s passes and 61
    // s fails, 120 s ahead passes and 121 s fails, 119 s past expiry passes and 120 s fails. Clock
    // errors have texts of their own because the user can act on them.
    void contextChecks_data()
    {
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<Spoil>("spoil");
        QTest::addColumn<QString>("failure");
        const QString binding = QStringLiteral("Не совпала защищённая привязка входа");
        QTest::newRow("window of 60 s") << "login" << Spoil::None << QString();
        QTest::newRow("window of 61 s") << "login" << Spoil::Window61 << binding;
        QTest::newRow("issued 120 s ahead") << "login" << Spoil::IssuedAhead120 << QString();
        QTest::newRow("issued 121 s ahead")
            << "login" << Spoil::IssuedAhead121
            << QStringLiteral("Часы устройства отстают больше чем на две минуты. Включите автоматические дату и "
                              "время в настройках устройства.");
        QTest::newRow("expired 120 s ago")
            << "login" << Spoil::ExpiredLong
            << QStringLiteral("Проверка входа устарела или часы устройства спешат. Повторите подключение и "
                              "проверьте автоматические дату и время.");
        QTest::newRow("expired 119 s ago") << "login" << Spoil::ExpiresStillInTolerance << QString();
        QTest::newRow("audience")
            << "login" << Spoil::Audience
            << QStringLiteral("Не совпал адрес защищённого входа. Проверьте адрес сервера в настройках подключения.");
        QTest::newRow("public key")
            << "login" << Spoil::PublicKey
            << QStringLiteral("Сервер вернул другой ключ устройства. Требуется проверка защищённой привязки.");
        QTest::newRow("request id") << "login" << Spoil::RequestId << binding;
        QTest::newRow("result key hash") << "login" << Spoil::ResultKeyHash << binding;
        QTest::newRow("purpose") << "login" << Spoil::Purpose << binding;
        QTest::newRow("kind") << "login" << Spoil::Kind << binding;
        QTest::newRow("version 1.0") << "login" << Spoil::RealVersion << binding;
        QTest::newRow("device not text") << "login" << Spoil::NumericDevice << binding;
        QTest::newRow("issued not integer") << "login" << Spoil::RealIssued << binding;
        // A login sends no device id, so a foreign device can be told apart only in bind and
        // refresh, which start from a session of device-7.
        QTest::newRow("bind: other device") << "bind" << Spoil::OtherDevice << binding;
        QTest::newRow("refresh: other device") << "refresh" << Spoil::OtherDevice << binding;
        QTest::newRow("bind: own device") << "bind" << Spoil::None << QString();
    }

    // Each row changes the context in one way and runs the exchange once. A refusal must come
    // before the proof is sent, so the relay sees begin and nothing after it.
    void contextChecks()
    {
        QFETCH(QString, purpose);
        QFETCH(Spoil, spoil);
        QFETCH(QString, failure);
        Profile profile;
        profile.prepare(purpose);
        // The edits compute times from this one reading. The test clock isn't advanced here, so a
        // row that sits exactly on a limit can't slip over it during the run.
        const qint64 now = profile.clock.unixSeconds();
        profile.relay->editContext = [spoil, now](Json &context) {
            switch (spoil) {
            case Spoil::None:
                // From now - 20 to now + 40 makes a window of exactly 60 s with the present moment
                // inside it.
                context["issued"] = now - 20;
                context["expires"] = now + 40;
                break;
            case Spoil::Window61:
                context["expires"] = context["issued"].get<qint64>() + 61;
                break;
            case Spoil::IssuedAhead120:
            case Spoil::IssuedAhead121: {
                // For 121 the context runs from now + 121 to now + 151. Its window of 30 s is
                // within the limit, so the refusal can come only from the start time.
                const qint64 issued = now + (spoil == Spoil::IssuedAhead120 ? 120 : 121);
                context["issued"] = issued;
                context["expires"] = issued + 30;
                break;
            }
            case Spoil::ExpiredLong:
            case Spoil::ExpiresStillInTolerance: {
                // For 119 the context runs from now - 149 to now - 119, already expired but still
                // accepted; one second more is refused.
                const qint64 expires = now - (spoil == Spoil::ExpiredLong ? 120 : 119);
                context["issued"] = expires - 30;
                context["expires"] = expires;
                break;
            }
            case Spoil::Audience:
                context["audience"] = "https://relay.example.test/";
                break;
            case Spoil::PublicKey:
                // A key of 32 bytes in proper base64, so the row tests the comparison with the
                // device's own key and not the decoding.
                context["public_key"] = toBase64(QByteArray(32, 'k')).toStdString();
                break;
            case Spoil::RequestId:
                context["request_id"] = "remember-other";
                break;
            case Spoil::ResultKeyHash:
                context["result_key_hash"] = std::string(64, '0');
                break;
            case Spoil::Purpose:
                context["purpose"] = "bind";
                break;
            case Spoil::Kind:
                context["kind"] = "session";
                break;
            case Spoil::RealVersion:
                // Equal to 1 as a number but written as 1.0 in JSON. The proof signs text, so the
                // type of the number has to match too.
                context["version"] = 1.0;
                break;
            case Spoil::NumericDevice:
                context["device"] = 7;
                break;
            case Spoil::RealIssued:
                // Keeps the value and changes only the type: the same second, now a JSON real. A
                // check by value alone would accept it.
                context["issued"] = double(context["issued"].get<qint64>());
                break;
            case Spoil::OtherDevice:
                context["device"] = "device-8";
                break;
            }
        };
        const QString got = failureOf([&] { profile.runPurpose(purpose); });
        QCOMPARE(got, failure);
        if (failure.isEmpty()) {
            QCOMPARE(profile.relay->callsOf(QStringLiteral("finish")).size(), std::size_t(1));
            QVERIFY(!profile.state().contains("pending"));
        } else {
            // Nothing signed went out; the record waits in phase "begin".
            QCOMPARE(profile.relay->steps(), std::vector<QString>{"begin"});
            COMPARE_JSON(profile.state().at("pending").at("phase"), Json("begin"));
        }
    }

    // The relay adds a member that the client doesn't use, and it must still be the last one in
    // the signed body. A client that rebuilt the body from the members it knows would drop it or
    // move it.
    void signedContextKeepsTheServersMembers()
    {
        Profile profile;
        profile.login();
        const Json proof = profile.relay->callsOf(QStringLiteral("finish")).at(0).body.at("proof");
        const Json body = decodeRecordBody(proof.at("body"));
        QCOMPARE(keysOf(body).last(), QStringLiteral("server_note"));
        QVERIFY(verifySignedRecord(proof, awaitTask(profile.vault()->publicKey())));
    }

    // The number crashAt names the state write after which the app stops: 1 begin, 2 proof, 3
    // sent, 4 session, 5 record dropped. The last column lists the calls that the next start makes
    // on its own.
    void crashAfterEachJournalWrite_data()
    {
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<int>("crashAt");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("resumeSteps");
        const QString interrupted = QStringLiteral("Прерванный вход восстановлен. Войдите ещё раз");
        for (const QString &purpose : {QStringLiteral("login"), QStringLiteral("bind"), QStringLiteral("refresh")}) {
            const QByteArray p = purpose.toUtf8();
            const bool login = purpose == QStringLiteral("login");
            const bool refresh = purpose == QStringLiteral("refresh");
            // The password isn't in the record, so a login can't repeat its begin and must ask for
            // it again. Bind and refresh have what they need and run the whole exchange.
            QTest::addRow("%s: begin stored", p.constData())
                << purpose << 1
                << (login ? QStringLiteral("Начальный вход не подтверждён. Повторите вход с паролем") : QString())
                << (login ? QStringList{} : QStringList{"begin", "finish", "ack"});
            // The stored proof is enough to go on, so the relay must not see a second begin.
            QTest::addRow("%s: proof stored", p.constData()) << purpose << 2 << QString() << QStringList{"finish", "ack"};
            // The record says sent, though the finish never left. The next start can't tell the
            // two apart, so it asks for the result and then has the exchange cancelled by recover.
            // A refresh still has its old session and begins again at once; login and bind end
            // with a request to sign in.
            QTest::addRow("%s: sent stored", p.constData())
                << purpose << 3 << (refresh ? QString() : interrupted)
                << (refresh ? QStringList{"result", "recover", "begin", "finish", "ack"}
                            : QStringList{"result", "recover"});
            // The session is already in the vault and what remains is to confirm it to the relay.
            QTest::addRow("%s: session stored", p.constData()) << purpose << 4 << QString() << QStringList{"result", "ack"};
            QTest::addRow("%s: record dropped", p.constData()) << purpose << 5 << QString() << QStringList{};
        }
    }

    // The app stops right after a journal write; the next start (a new
    // object over the same profile) restores from the record.
    void crashAfterEachJournalWrite()
    {
        QFETCH(QString, purpose);
        QFETCH(int, crashAt);
        QFETCH(QString, failure);
        QFETCH(QStringList, resumeSteps);
        Profile profile;
        profile.prepare(purpose);
        // Preparing a refresh saves a state as well. Counting from zero after it keeps the numbers
        // of the table the same for all three purposes.
        profile.store->stateWrites = 0;
        profile.store->crashAtStateWrite = crashAt;
        QVERIFY_THROWS_EXCEPTION(Crash, profile.runPurpose(purpose));
        profile.store->crashAtStateWrite = -1;
        // Nothing went out after the write that the stop followed.
        const std::size_t before = profile.relay->calls.size();
        // Calls made before the stop, indexed by crashAt; index 0 isn't used. For crashAt 3 one
        // call has gone out, the begin, because the record turns to sent before the finish leaves.
        // For crashAt 4 it is two, begin and finish.
        const std::size_t sentBefore[] = {0, 0, 1, 1, 2, 3};
        QCOMPARE(before, sentBefore[crashAt]);

        std::optional<Json> session;
        const QString got = failureOf([&] { session = profile.restore(); });
        QCOMPARE(got, failure);
        QStringList resumed;
        for (std::size_t i = before; i < profile.relay->calls.size(); ++i)
            resumed << profile.relay->calls.at(i).step;
        QCOMPARE(resumed, resumeSteps);

        // Nothing whose outcome was unknown went out twice.
        for (const RelayCall &call : profile.relay->calls) {
            // Counted per request id, because a refresh stopped at write 3 continues with a second
            // exchange, whose own finish is legitimate.
            QVERIFY(profile.relay->count(QStringLiteral("finish"), requestIdOf(call)) <= 1);
            QVERIFY(profile.relay->count(QStringLiteral("ack"), requestIdOf(call)) <= 1);
        }
        const Json state = profile.state();
        if (failure.isEmpty()) {
            QVERIFY(session.has_value());
            // Takes the last commit, which is the one of the exchange that ended the run.
            COMPARE_JSON(*session, profile.relay->committed.back());
            COMPARE_JSON(state.at("session"), *session);
            QVERIFY(!state.contains("pending"));
        } else if (crashAt == 3) {
            // Recover has settled that the exchange did not take place, so its record is gone even
            // though the user gets a failure.
            QVERIFY(!state.contains("pending"));
        } else {
            COMPARE_JSON(state.at("pending").at("phase"), Json("begin"));
        }
    }

    // Stops after the session is stored and then makes the relay answer result with an empty
    // object. Login still returns the first session, which shows that it comes from the vault and
    // not from the reply. The new password starts no second exchange while the first one awaits
    // its ack.
    void adoptedSessionIsNotDecryptedAgain()
    {
        Profile profile;
        profile.store->crashAtStateWrite = 4;
        QVERIFY_THROWS_EXCEPTION(Crash, profile.login());
        profile.store->crashAtStateWrite = -1;
        profile.relay->overrides[QStringLiteral("result")] = Json::object();
        const Json session = profile.login(QStringLiteral("new-password"));
        COMPARE_JSON(session, profile.relay->committed.at(0));
        QCOMPARE(profile.relay->steps(), (std::vector<QString>{"begin", "finish", "result", "ack"}));
    }

    // The relay commits the session but its reply to finish is lost, so the record stays in phase
    // sent. The next login asks for that result instead of sending a new begin, and the password
    // typed the second time never leaves the device.
    void lostFinishReplyIsFetchedWithoutTheNewPassword()
    {
        Profile profile;
        profile.relay->lostReplies.insert(QStringLiteral("finish"));
        QVERIFY_THROWS_EXCEPTION(RememberedTransportError, profile.login());
        COMPARE_JSON(profile.state().at("pending").at("phase"), Json("sent"));
        profile.relay->lostReplies.clear();

        const Json session = profile.login(QStringLiteral("another-password"));
        COMPARE_JSON(session, profile.relay->committed.at(0));
        QCOMPARE(profile.relay->steps(), (std::vector<QString>{"begin", "finish", "result", "ack"}));
        for (const RelayCall &call : profile.relay->calls)
            QVERIFY(!call.body.contains("password") || call.body.at("password") == "secret-pass");
    }

    // An exchange refused at begin has signed nothing, so a new login may drop its record and take
    // a new request id. A refresh in the same position keeps its id, see beginRefusal().
    void loginDropsAnExchangeOnlyBegun()
    {
        Profile profile;
        // The refusal is used up by one begin, so the second login goes through without any reset.
        profile.relay->refusals[QStringLiteral("begin")].push_back({503, QStringLiteral("Service Unavailable")});
        QCOMPARE(statusOf([&] { profile.login(); }), 503);
        const std::string first = requestIdOf(profile.relay->calls.at(0));
        QCOMPARE(profile.state().at("pending").at("request").at("request_id").get<std::string>(), first);

        profile.login();
        const auto begins = profile.relay->callsOf(QStringLiteral("begin"));
        QCOMPARE(begins.size(), std::size_t(2));
        QVERIFY(requestIdOf(begins.at(1)) != first);
        QCOMPARE(profile.relay->count(QStringLiteral("begin"), first), 1);
    }

    // The listed 4xx statuses remove the pending record. With 400 or a 5xx status it stays, so the
    // next restore() can repeat the same request.
    void beginRefusal_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("dropped");
        for (int status : {401, 403, 404, 422, 429})
            QTest::addRow("%d drops the record", status) << status << true;
        for (int status : {400, 500, 502, 503})
            QTest::addRow("%d keeps it", status) << status << false;
    }

    // Tells the two cases apart by the request id of the second begin: the first id again means
    // that the record survived, another id means that a new exchange was started.
    void beginRefusal()
    {
        QFETCH(int, status);
        QFETCH(bool, dropped);
        Profile profile;
        profile.prepare(QStringLiteral("refresh"));
        profile.relay->refusals[QStringLiteral("begin")].push_back({status, QStringLiteral("Отказ")});
        QCOMPARE(statusOf([&] { profile.restore(); }), status);
        const std::string first = requestIdOf(profile.relay->calls.at(0));
        QCOMPARE(profile.state().contains("pending"), !dropped);

        profile.restore();
        const auto begins = profile.relay->callsOf(QStringLiteral("begin"));
        QCOMPARE(begins.size(), std::size_t(2));
        // A kept record is asked again under the same request id.
        QCOMPARE(requestIdOf(begins.at(1)) == first, !dropped);
        // Holds for a kept and for a dropped record: the secret of a refresh is the refresh token
        // of the stored session, which a refused begin leaves in place.
        COMPARE_JSON(begins.at(1).body.at("auth_secret"), Json("old-refresh"));
        COMPARE_JSON(begins.at(1).body.at("device_id"), Json("device-7"));
    }

    // Both purposes repeat a kept begin and learn that its time is over. A refresh can start anew
    // from the stored session, while a bind gives up and asks the user to connect again.
    void repeatedBeginThatExpired_data()
    {
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<QString>("failure");
        QTest::newRow("refresh starts afresh") << "refresh" << QString();
        QTest::newRow("bind fails") << "bind" << QStringLiteral("Начальная привязка истекла. Повторите подключение");
    }

    void repeatedBeginThatExpired()
    {
        QFETCH(QString, purpose);
        QFETCH(QString, failure);
        Profile profile;
        profile.prepare(purpose);
        profile.relay->refusals[QStringLiteral("begin")].push_back({500, QStringLiteral("Ошибка")});
        QVERIFY_THROWS_EXCEPTION(RememberedError, profile.runPurpose(purpose));
        const std::string first = requestIdOf(profile.relay->calls.at(0));
        const qint64 now = profile.clock.unixSeconds();
        // Ends the window at the present second, which a first begin would still accept within its
        // tolerance of clock error. A repeated one counts as expired. The edit applies to the
        // first id alone, so the fresh exchange of a refresh gets an ordinary context.
        profile.relay->editContext = [first, now](Json &context) {
            if (context.at("request_id") == first) {
                context["issued"] = now - 30;
                context["expires"] = now;
            }
        };
        QCOMPARE(failureOf([&] { profile.runPurpose(purpose); }), failure);
        QCOMPARE(profile.relay->count(QStringLiteral("finish"), first), 0);
        if (failure.isEmpty()) {
            QCOMPARE(profile.relay->committed.size(), std::size_t(1));
            COMPARE_JSON(profile.state().at("session"), profile.relay->committed.at(0));
        }
        // The expired record must go in both rows, or each later run would ask for the same dead
        // exchange again.
        QVERIFY(!profile.state().contains("pending"));
    }

    // A cancellation counts only if it names the proof that was stored. Here the request id is
    // right but the proof hash is 64 letters a, so the exchange stays in phase sent instead of
    // being dropped while its outcome is open.
    void notCommittedForAnotherProofIsNotAccepted()
    {
        Profile profile;
        profile.store->crashAtStateWrite = 3;
        QVERIFY_THROWS_EXCEPTION(Crash, profile.login());
        profile.store->crashAtStateWrite = -1;
        Json reply = Json::object();
        reply["phase"] = "not_committed";
        reply["request_id"] = requestIdOf(profile.relay->calls.at(0));
        reply["device_id"] = "device-7";
        reply["proof_hash"] = std::string(64, 'a');
        profile.relay->overrides[QStringLiteral("recover")] = reply;
        QCOMPARE(failureOf([&] { profile.restore(); }), QStringLiteral("Отмена входа не подтверждена"));
        COMPARE_JSON(profile.state().at("pending").at("phase"), Json("sent"));
    }

    // Members that begin with "reply " are changed in the outer answer to finish, the others in
    // the session that the answer carries. The three kinds of text separate a wrong envelope, a
    // result that can't be opened and a session of another identity.
    void resultOfAnotherExchangeIsRefused_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("failure");
        const QString result = QStringLiteral("Результат входа не подтверждён");
        const QString identity = QStringLiteral("Изменилась идентичность устройства");
        QTest::newRow("reply device") << "reply device_id" << result;
        QTest::newRow("reply proof hash") << "reply proof_hash" << result;
        QTest::newRow("encrypted result missing") << "reply encrypted_result" << result;
        QTest::newRow("wrong tag") << "reply tag" << QStringLiteral("Некорректный результат входа");
        QTest::newRow("session device") << "device" << identity;
        QTest::newRow("session network") << "network_id" << identity;
        QTest::newRow("not remembered") << "remembered" << identity;
        QTest::newRow("authority changed") << "authority_changed" << identity;
        QTest::newRow("no refresh token") << "refresh_token" << identity;
        QTest::newRow("no token") << "token" << identity;
    }

    // The finish has gone out in every row, so a refused result must leave the record in phase
    // sent, send no ack and store no session. The result can then still be asked for later.
    void resultOfAnotherExchangeIsRefused()
    {
        QFETCH(QString, member);
        QFETCH(QString, failure);
        Profile profile;
        if (member.startsWith(QStringLiteral("reply "))) {
            // Skips the six characters of "reply ", so "reply device_id" gives "device_id".
            const std::string key = member.mid(6).toStdString();
            profile.relay->editReply = [key](const QString &step, Json &reply) {
                if (step != QStringLiteral("finish"))
                    return;
                if (key == "encrypted_result") {
                    reply.erase(key);
                } else if (key == "tag") {
                    QByteArray sealed = fromBase64Url(QByteArray::fromStdString(reply.at("encrypted_result")));
                    // Flips the lowest bit of the last byte. The length and the encoding stay
                    // valid, so the failure has to come from opening the result.
                    sealed[sealed.size() - 1] = char(sealed.at(sealed.size() - 1) ^ 1);
                    reply["encrypted_result"] = toBase64Url(sealed).toStdString();
                } else {
                    reply[key] = key == "device_id" ? "device-8" : std::string(64, 'b');
                }
            };
        } else {
            const std::string key = member.toStdString();
            profile.relay->editSession = [key](Json &session) {
                if (key == "device")
                    session["device"]["id"] = "device-8";
                else if (key == "network_id")
                    session["network_id"] = "network-4";
                else if (key == "remembered")
                    session["remembered"] = false;
                else if (key == "authority_changed")
                    session["authority_changed"] = true;
                else
                    session.erase(key);
            };
        }
        QCOMPARE(failureOf([&] { profile.login(); }), failure);
        QCOMPARE(profile.relay->steps(), (std::vector<QString>{"begin", "finish"}));
        const Json state = profile.state();
        COMPARE_JSON(state.at("pending").at("phase"), Json("sent"));
        QVERIFY(!state.contains("session"));
    }

    // A begun exchange can be cancelled locally, which drops the record and keeps the stored
    // session. Once the finish may have reached the relay, cancelling is refused, since the relay
    // could already have committed a new session that the device would lose.
    void cancelBegin()
    {
        Profile profile;
        profile.prepare(QStringLiteral("refresh"));
        profile.relay->refusals[QStringLiteral("begin")].push_back({500, QStringLiteral("Ошибка")});
        QVERIFY_THROWS_EXCEPTION(RememberedError, profile.restore());
        awaitTask(profile.session().cancelBegin());
        QVERIFY(!profile.state().contains("pending"));
        QVERIFY(profile.state().contains("session"));

        // The profile still holds the session of the refresh; this login adds a pending record of
        // its own next to it.
        profile.relay->lostReplies.insert(QStringLiteral("finish"));
        QVERIFY_THROWS_EXCEPTION(RememberedTransportError, profile.login());
        QCOMPARE(failureOf([&] { awaitTask(profile.session().cancelBegin()); }),
                 QStringLiteral("Обновление уже отправлено; сначала проверьте его результат"));
        COMPARE_JSON(profile.state().at("pending").at("phase"), Json("sent"));
    }

    // Login and migrate change the account, so they ask the callback first and fail before any
    // call. A renewal keeps the account and doesn't depend on it.
    void accountChangeCheck()
    {
        Profile profile;
        profile.mayChange = false;
        QCOMPARE(failureOf([&] { profile.login(); }), QStringLiteral("Дождитесь завершения текущей операции"));
        QCOMPARE(failureOf([&] { profile.migrate(); }), QStringLiteral("Дождитесь завершения текущей операции"));
        QVERIFY(profile.relay->calls.empty());

        // A renewal goes on while a task runs.
        profile.prepare(QStringLiteral("refresh"));
        QVERIFY(profile.restore().has_value());
        QCOMPARE(profile.relay->steps(), (std::vector<QString>{"begin", "finish", "ack"}));
    }

    // The owner file ties the local profile to a server and a network, joined by a bar. A file
    // that can't be parsed is treated like one of another network, so damaged data can't let a
    // second account in.
    void ownerFileOfAnotherNetwork_data()
    {
        QTest::addColumn<QByteArray>("owner");
        QTest::addColumn<QString>("failure");
        const QString other = QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль");
        QTest::newRow("same network") << QByteArray("{\"schema\":1,\"scope\":\"https://relay.example.test|network-3\"}")
                                      << QString();
        QTest::newRow("other network")
            << QByteArray("{\"schema\":1,\"scope\":\"https://relay.example.test|network-4\"}") << other;
        QTest::newRow("unreadable") << QByteArray("{") << other;
    }

    // The owner file is written before the login starts. A mismatch has to stop the exchange
    // before the finish, so the relay never commits a session that this profile can't use.
    void ownerFileOfAnotherNetwork()
    {
        QFETCH(QByteArray, owner);
        QFETCH(QString, failure);
        Profile profile;
        zelvora::test::writeFile(profile.home.file(QStringLiteral("conversation-source-owner.json")), owner);
        QCOMPARE(failureOf([&] { profile.login(); }), failure);
        QCOMPARE(profile.relay->callsOf(QStringLiteral("finish")).size(), std::size_t(failure.isEmpty() ? 1 : 0));
    }

    // Goes through three states in one profile: no session, a session that is still good, and the
    // same session once it is due. The first two must make no calls.
    void restoreAndMigrateUseTheStoredSession()
    {
        Profile profile;
        QVERIFY(!profile.restore().has_value());
        QVERIFY(profile.relay->calls.empty());

        Json state = Json::object();
        // 211 s is one second more than the limit, so restore() and migrate() both return the
        // stored session unchanged.
        state["session"] = profile.storedSession(211);
        profile.save(state);
        COMPARE_JSON(*profile.restore(), state.at("session"));
        COMPARE_JSON(profile.migrate(), state.at("session"));
        QVERIFY(profile.relay->calls.empty());

        profile.clock.advance(1000); // now due: 210 s ahead
        const Json renewed = *profile.restore();
        COMPARE_JSON(renewed, profile.relay->committed.at(0));
        QCOMPARE(profile.relay->calls.at(0).path, QStringLiteral("/api/auth/remembered/refresh/begin"));
        // The stored device has an id but no name, and nothing here passes one to restore(). The
        // begin still has to carry a name and a kind, and these are the values expected.
        COMPARE_JSON(profile.relay->calls.at(0).body.at("device_name"), Json("Моё устройство"));
        COMPARE_JSON(profile.relay->calls.at(0).body.at("device_kind"), Json("phone"));
    }

    // Three runs yield six calls: the first stops after its begin, the second asks for the result,
    // recovers and fails, and the third runs a whole exchange. That way each kind of step appears
    // at least once.
    void bindSendsThePlainBearerOnlyWhereAsked()
    {
        Profile profile;
        profile.store->crashAtStateWrite = 3;
        QVERIFY_THROWS_EXCEPTION(Crash, profile.migrate());
        profile.store->crashAtStateWrite = -1;
        QCOMPARE(failureOf([&] { profile.migrate(); }),
                 QStringLiteral("Прерванный вход восстановлен. Войдите ещё раз"));
        const Json session = profile.migrate();
        COMPARE_JSON(session, profile.relay->committed.at(0));
        const std::vector<QString> steps = profile.relay->steps();
        QCOMPARE(steps, (std::vector<QString>{"begin", "result", "recover", "begin", "finish", "ack"}));
        for (const RelayCall &call : profile.relay->calls) {
            // Result and ack must go without the bearer, so the older token is shown to the relay
            // no more often than the exchange needs.
            const bool bearer = call.step == "begin" || call.step == "finish" || call.step == "recover";
            QCOMPARE(call.bearer, bearer ? std::optional<QString>(QStringLiteral("plain-bearer-token"))
                                         : std::optional<QString>());
        }
        COMPARE_JSON(profile.relay->calls.at(0).body.at("device_id"), Json("device-7"));
        QCOMPARE(profile.relay->calls.at(0).path, QStringLiteral("/api/auth/remembered/bind/begin"));
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included after it, as
// done below.
ZELVORA_TEST(RememberedExchangeTest)

#include "remembered_exchange_test.moc"
