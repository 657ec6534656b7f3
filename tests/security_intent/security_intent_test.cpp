/*
 * Follows a console's message on its way to a signed command. The message is first turned into an
 * intent with a fixed set of members; PeerSigner::prepare then checks this intent against the
 * grant stored in the vault and returns the payload together with the grant and a signed command.
 * A grant therefore has to be stored before prepare is called. Every test that needs keys or a
 * vault builds its own Console, with a memory store that counts writes and a test clock that fixes
 * the time limits.
 */
#include "test_support.h"

#include "../device_vault/trust_fixtures.h"

#include "chat_attachments.h"
#include "clock.h"
#include "peer_signer.h"
#include "question_sets.h"

#include <functional>

using namespace quillon;
using namespace trust_fixtures;

#include "json_metatype.h"

namespace {

const QString kServer = QStringLiteral("https://relay.example.test");

// The text of a format failure; any other failure comes back marked.
QString failureOfCall(const std::function<void()> &action)
{
    try {
        action();
    } catch (const FormatError &e) {
        // The bare text, so that callers can compare it directly; the branch below adds a prefix
        // that keeps another kind of failure from matching by chance.
        return e.text();
    } catch (const UserError &e) {
        return QStringLiteral("not a format failure: ") + e.text();
    }
    // Nothing was thrown: the empty string matches none of the texts the callers expect.
    return {};
}

// A console paired with host-1 of net-1 under a grant of the owner.
struct Console {
    // Members are built in the order of declaration, and this order matters: the vault takes the
    // home path and the store, and the signer takes the vault and the clock.
    zelvora::test::TempHome home;
    TestClock clock;
    std::shared_ptr<MemoryDeviceStore> store = std::make_shared<MemoryDeviceStore>();
    DeviceVault vault{home.path(), kServer, store};
    PeerSigner signer{vault, clock};
    KeyPair owner;
    KeyPair host;
    // The console's public key as the vault gives it. Grants name it as their subject key, and the
    // signature of a prepared command is checked against it.
    std::string ownKey;

    Console() { ownKey = run(vault.publicKey()).toStdString(); }

    qint64 now() const { return clock.unixSeconds(); }

    // Terms that allow the commands of these tests: in force since 100 seconds ago, for another
    // hour, at revision 3. Tests for refusals change one or two fields of this copy before storing
    // it.
    GrantTerms terms() const
    {
        GrantTerms t;
        t.subjectKey = ownKey;
        t.notBefore = now() - 100;
        t.expires = now() + 3600;
        t.revision = 3;
        return t;
    }

    // Signs the grant with the key pair passed in, while the response around it names the owner.
    // Passing another pair thus gives a grant whose signature does not fit the owner. The
    // parameter hides the member of the same name.
    Json storeGrant(const GrantTerms &t, const KeyPair &signer)
    {
        const Json grant = signedRecord(signer.seed, grantBody(t));
        Json state = run(vault.state());
        // The slot is fixed and does not follow the terms, so a grant made out for net-2 is still
        // found for net-1 and host-1 and has to be refused by its content.
        state["peer_grants"]["net-1|host-1"] = responseBody("0123456789abcdef0123456789abcdef", t, owner,
                                                            host.publicKey(), grant);
        run(vault.save(state));
        return grant;
    }

    // Network, sender and target come from here and not from the message; they match the slot that
    // storeGrant fills.
    Json intent(const Json &message) const
    {
        return securityIntent(message, QStringLiteral("net-1"), QStringLiteral("console-1"), QStringLiteral("host-1"));
    }
};

// Undoes the base64 of the payload member and parses the text inside.
Json decodedPayload(const Json &envelope)
{
    return Json::parse(fromBase64(QByteArray::fromStdString(envelope.at("payload").get<std::string>())).toStdString());
}

} // namespace

class SecurityIntentTest : public QObject {
    Q_OBJECT
private slots:
    void intentOfMessages_data()
    {
        QTest::addColumn<Json>("message");
        QTest::addColumn<Json>("intent");
        // Starts from the 18 members that an empty message gives and puts the changes over them,
        // so a row names just what differs from the defaults.
        const auto full = [](Json changes) {
            Json intent = Json::parse("{\"type\":\"command\",\"id\":\"\",\"network\":\"net-1\",\"sender\":\"console-1\","
                                      "\"target\":\"host-1\",\"project_id\":\"\",\"text\":\"\",\"action\":\"run\","
                                      "\"full_access\":false,\"attachments\":[],\"model\":\"\",\"effort\":\"\","
                                      "\"account_identity\":\"\",\"conversation_id\":\"\",\"native_thread_id\":\"\","
                                      "\"job_id\":\"\",\"request_id\":\"\",\"decision\":\"\"}");
            for (auto member = changes.begin(); member != changes.end(); ++member)
                intent[member.key()] = member.value();
            return intent;
        };
        QTest::newRow("empty message") << Json::object() << full(Json::object());
        // The id of an intent comes from command_id; the message's own id is ignored. A missing
        // type counts as command, and a command carries no job id, so job-1 disappears.
        QTest::newRow("no type keeps action, drops job")
            << Json{{"action", "select_project"}, {"job_id", "job-1"}, {"id", "ignored"}, {"command_id", "c-9"}}
            << full(Json{{"id", "c-9"}, {"action", "select_project"}});
        // Null counts as absent: the defaults command, run and empty text apply.
        QTest::newRow("null type and action") << Json{{"type", nullptr}, {"action", nullptr}, {"text", nullptr}}
                                              << full(Json::object());
        // For a stop the type decides the action, whatever the message says, and the job id is
        // kept.
        QTest::newRow("stop whatever its action")
            << Json{{"type", "stop"}, {"action", "run"}, {"job_id", "job-1"}}
            << full(Json{{"type", "stop"}, {"action", "stop"}, {"job_id", "job-1"}});
        QTest::newRow("approval") << Json{{"type", "approval"}, {"decision", "accept"}, {"request_id", "r"}}
                                  << full(Json{{"type", "approval"}, {"action", "approval"}, {"request_id", "r"},
                                               {"decision", "accept"}});
        // Building the intent neither converts nor checks these values: full_access stays the text
        // "yes" and model stays the number 5.
        QTest::newRow("values copied as they are")
            << Json{{"full_access", "yes"}, {"attachments", Json{{"a", 1}}}, {"model", 5}, {"text", "<b>"}}
            << full(Json{{"text", "<b>"}, {"full_access", "yes"}, {"attachments", Json{{"a", 1}}}, {"model", 5}});
        // Building the intent keeps an answer on a plain command as a nineteenth member; it is
        // prepare that refuses this combination.
        Json withAnswer = full(Json::object());
        withAnswer["question_answer"] = Json{{"x", 1}};
        QTest::newRow("question answer on a command: 19 keys") << Json{{"question_answer", Json{{"x", 1}}}}
                                                               << withAnswer;
        QTest::newRow("null question answer left out") << Json{{"question_answer", nullptr}} << full(Json::object());
    }

    void intentOfMessages()
    {
        QFETCH(Json, message);
        QFETCH(Json, intent);
        Console console;
        COMPARE_JSON(console.intent(message), intent);
    }

    // A follow-up travels as an ordinary run command. Its job id is emptied, and the link to the
    // earlier turn lives on in request_id, which spells out job, turn and sequence as job-1,
    // turn-1 and 1.
    void followUpIntent()
    {
        Console console;
        Json message = Json::object();
        message["type"] = "follow_up";
        message["command_id"] = "c-1";
        message["job_id"] = "job-1";
        message["turn_id"] = "turn-1";
        message["sequence"] = 1;
        message["request_id"] = "followup-v1:job-1:turn-1:1";
        message["text"] = "дальше";
        const Json intent = console.intent(message);
        COMPARE_JSON(intent.at("type"), Json("command"));
        COMPARE_JSON(intent.at("action"), Json("run"));
        COMPARE_JSON(intent.at("job_id"), Json(""));
        COMPARE_JSON(intent.at("request_id"), Json("followup-v1:job-1:turn-1:1"));
        COMPARE_JSON(intent.at("id"), Json("c-1"));
        QCOMPARE(intent.size(), std::size_t(18));

        // An overlong text is refused while the intent is being built, before any grant or
        // signature comes into play. The message says that the addition to the task is incorrect.
        message["text"] = std::string(40001, 'x');
        QCOMPARE(failureOfCall([&] { console.intent(message); }), QStringLiteral("Некорректное дополнение задачи"));
    }

    void actionTable_data()
    {
        QTest::addColumn<QString>("intentAction");
        QTest::addColumn<QString>("commandAction");
        QTest::newRow("run") << "run" << "agent.turn.start";
        QTest::newRow("select_project") << "select_project" << "agent.project.select";
        QTest::newRow("set_model") << "set_model" << "agent.model.set";
        QTest::newRow("account_switch") << "account_switch" << "account.session.switch";
        QTest::newRow("account_browser") << "account_browser" << "account.session.browser";
        QTest::newRow("account_cancel") << "account_cancel" << "account.session.cancel";
        QTest::newRow("account_confirm") << "account_confirm" << "account.session.confirm";
        QTest::newRow("stop") << "stop" << "agent.turn.stop";
        QTest::newRow("approval") << "approval" << "agent.approval.answer";
        // Approvals and answers to questions share one command action, so a grant that allows one
        // allows the other.
        QTest::newRow("question_answer") << "question_answer" << "agent.approval.answer";
        // An action outside the table gives an empty string, not an exception.
        QTest::newRow("unknown") << "delete" << "";
    }

    void actionTable()
    {
        QFETCH(QString, intentAction);
        QFETCH(QString, commandAction);
        // The namespace is needed because the fetched column of the same name hides the function
        // here.
        QCOMPARE(quillon::commandAction(intentAction), commandAction);
    }
};

// Checks what prepare returns for a stored grant, when it refuses, and that dispatch on a console
// takes no command.
class CommandEnvelopeTest : public QObject {
    Q_OBJECT
private slots:
    void envelopeOfACommand()
    {
        Console console;
        const Json grant = console.storeGrant(console.terms(), console.owner);
        const Json intent = console.intent(Json{{"command_id", "c-1"}, {"project_id", "p"}, {"text", "сделай <это> & то"}});
        // Taken after the grant is stored, since storing it saves the vault. Preparing a command
        // must not write anything.
        const int writes = console.store->writes();
        const Json envelope = run(console.signer.prepare(intent));
        QCOMPARE(console.store->writes(), writes);

        QVERIFY(envelope.begin().key() == "request");
        COMPARE_JSON(envelope.at("request").at("grant"), grant);
        const QByteArray payload = fromBase64(QByteArray::fromStdString(envelope.at("payload").get<std::string>()));
        // The payload is compared byte for byte, because the signed command carries a hash of
        // exactly these bytes.
        QCOMPARE(payload, QByteArray::fromStdString(goJson(intent)));
        // Angle brackets and the ampersand are written as unicode escapes while Cyrillic letters
        // stay as they are. Another way of escaping would give the same JSON value but a different
        // hash.
        QVERIFY(payload.contains("\\u003cэто\\u003e \\u0026"));

        const Json command = envelope.at("request").at("command");
        // The command is signed with the console's own key, whereas the grant beside it carries
        // the owner's signature.
        QVERIFY(verifySignedRecord(command, QString::fromStdString(console.ownKey)));
        Json expected = Json::object();
        expected["version"] = 1;
        expected["kind"] = "command";
        expected["network"] = "net-1";
        expected["id"] = "c-1";
        expected["subject"] = "console-1";
        expected["target"] = "host-1";
        expected["grant_id"] = "peer-console-1";
        // Taken from the stored grant, whose terms set revision 3.
        expected["grant_revision"] = 3;
        expected["action"] = "agent.turn.start";
        expected["resource"] = "ai-workspace";
        expected["epoch"] = 0;
        expected["issued"] = console.now();
        // A command lives for 45 seconds from the time it is issued, on the test clock.
        expected["expires"] = console.now() + 45;
        // Hashed over the decoded bytes, not over their base64 text.
        expected["payload_hash"] = toHex(sha256(payload)).toStdString();
        COMPARE_JSON(bodyOf(command), expected);
    }

    void questionAnswerPayload()
    {
        Console console;
        GrantTerms terms = console.terms();
        console.storeGrant(terms, console.owner);
        const Json set = questionSet(Json::parse("[{\"id\":\"q\",\"question\":\"Да?\"}]"));
        // The members are put in here in another order than the payload must show: version,
        // turn_id, question_set_hash, answers_json. Preparing the command has to arrange them,
        // which the comparison with head checks.
        Json answer = Json::object();
        answer["answers_json"] = questionAnswers(set, Json{{"q", "да"}});
        answer["question_set_hash"] = questionDigest(set).toStdString();
        answer["turn_id"] = "turn-1";
        answer["version"] = 1;
        const Json intent = console.intent(Json{{"type", "question_answer"}, {"job_id", "job-1"}, {"question_answer", answer}});
        const Json envelope = run(console.signer.prepare(intent));
        const QByteArray payload = fromBase64(QByteArray::fromStdString(envelope.at("payload").get<std::string>()));
        const QByteArray head = "{\"question_answer\":{\"version\":1,\"turn_id\":\"turn-1\",\"question_set_hash\":\""
                                + questionDigest(set).toUtf8() + "\",\"answers_json\":";
        QVERIFY2(payload.startsWith(head), payload.constData());
        const Json decoded = decodedPayload(envelope);
        QVERIFY(decoded.begin().key() == "question_answer");
        // The usual 18 members and the answer, which comes first.
        QCOMPARE(decoded.size(), std::size_t(19));
        COMPARE_JSON(bodyOf(envelope.at("request").at("command")).at("action"), Json("agent.approval.answer"));
        COMPARE_JSON(bodyOf(envelope.at("request").at("command")).at("payload_hash"),
                     Json(resourceHash(payload).toStdString()));
    }

    // The first column names the change that refusals() makes, the second the expected text. An
    // empty text means that prepare has to succeed, so the rows on the edge of a limit come in
    // pairs.
    void refusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        // Says that the command is not allowed for this console. Time, action, resource, subject,
        // key and network all share this text, so a row shows that the command was refused but not
        // by which check.
        const QString notAllowed = QStringLiteral("Команда не разрешена для этого пульта");
        // The grant must cover the whole life of the command: with 45 seconds left it ends
        // together with the command and passes, with 44 it would end a second earlier.
        QTest::newRow("grant expires in 45 s") << "expires 45" << QString();
        QTest::newRow("grant expires in 44 s") << "expires 44" << notAllowed;
        // The start is inclusive: a grant that begins at this very second is in force, one that
        // begins a second later is not.
        QTest::newRow("not before now") << "not before now" << QString();
        QTest::newRow("not before in a second") << "not before later" << notAllowed;
        QTest::newRow("stop without its action") << "stop not granted" << notAllowed;
        QTest::newRow("run without stop granted") << "run without stop" << QString();
        QTest::newRow("unknown action") << "unknown action" << notAllowed;
        QTest::newRow("no ai-workspace") << "resource" << notAllowed;
        QTest::newRow("grant of another console") << "subject" << notAllowed;
        QTest::newRow("grant of another key") << "subject key" << notAllowed;
        QTest::newRow("grant of another network") << "network" << notAllowed;
        // A bad signature has a text of its own, which says that the owner's permission is
        // damaged.
        QTest::newRow("grant signed by another key") << "signer" << "Разрешение владельца повреждено";
        QTest::newRow("no grant for the host") << "no grant" << "Пульт ещё не подключён по защищённому коду основного устройства";
        QTest::newRow("answer on a command") << "answer on command" << "Некорректный состав команды";
        QTest::newRow("key missing") << "key missing" << "Некорректный состав команды";
        QTest::newRow("answer version 2") << "answer version" << "Некорректный ответ на вопрос";
        QTest::newRow("answer with a fifth member") << "answer fifth" << "Некорректный ответ на вопрос";
        QTest::newRow("answer turn as number") << "answer turn" << "Некорректный ответ на вопрос";
        QTest::newRow("approval granted as answer") << "approval" << QString();
        // The shape of the grant is checked before what it allows.
        const QString decoder = QStringLiteral("Некорректный формат данных");
        // Both rows carry a second fault that would by itself give the notAllowed text: the
        // subject console-2, or a stop that is missing from the actions. Getting the decoder's
        // text instead shows which check comes first.
        QTest::newRow("actions not a list, another console") << "actions text" << decoder;
        QTest::newRow("resources not a list, stop not granted") << "resources text" << decoder;
    }

    // Applies the change of the row to the terms, the message or the finished intent, then stores
    // the grant and prepares. The order counts: terms have to be changed before they are signed,
    // or the signature would no longer fit them.
    void refusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        Console console;
        GrantTerms terms = console.terms();
        KeyPair signer = console.owner;
        Json message = Json{{"command_id", "c-1"}, {"text", "go"}};
        if (change == QStringLiteral("expires 45"))
            terms.expires = console.now() + 45;
        else if (change == QStringLiteral("expires 44"))
            terms.expires = console.now() + 44;
        else if (change == QStringLiteral("not before now"))
            terms.notBefore = console.now();
        else if (change == QStringLiteral("not before later"))
            terms.notBefore = console.now() + 1;
        else if (change == QStringLiteral("stop not granted") || change == QStringLiteral("run without stop"))
            terms.actions = Json::array({"agent.turn.start"});
        else if (change == QStringLiteral("resource"))
            terms.resources = Json::array({"files"});
        else if (change == QStringLiteral("subject"))
            terms.subject = "console-2";
        else if (change == QStringLiteral("subject key"))
            terms.subjectKey = KeyPair().publicKey();
        else if (change == QStringLiteral("network"))
            terms.network = "net-2";
        else if (change == QStringLiteral("signer"))
            signer = KeyPair();
        else if (change == QStringLiteral("actions text")) {
            // A plain string where a list is expected; the subject is changed as well to show that
            // the shape is looked at first.
            terms.actions = "agent.turn.start";
            terms.subject = "console-2";
        } else if (change == QStringLiteral("resources text")) {
            // The list of actions is valid but lacks the stop that this row sends, so the faulty
            // resources compete with a missing permission.
            terms.actions = Json::array({"agent.turn.start"});
            terms.resources = "ai-workspace";
        }
        if (change == QStringLiteral("stop not granted") || change == QStringLiteral("resources text"))
            message = Json{{"type", "stop"}, {"job_id", "job-1"}};
        else if (change == QStringLiteral("unknown action"))
            message["action"] = "delete";
        else if (change == QStringLiteral("answer on command"))
            message["question_answer"] = Json{{"version", 1}};
        else if (change == QStringLiteral("approval"))
            message = Json{{"type", "approval"}, {"decision", "accept"}};
        // A well-formed answer with four members. Each of the changes below spoils one thing: the
        // version, the number of members or the type of turn_id.
        Json answer = Json{{"version", 1}, {"turn_id", "t"}, {"question_set_hash", "h"}, {"answers_json", "{}"}};
        if (change == QStringLiteral("answer version"))
            answer["version"] = 2;
        else if (change == QStringLiteral("answer fifth"))
            answer["extra"] = 1;
        else if (change == QStringLiteral("answer turn"))
            answer["turn_id"] = 7;
        // The prefix picks the rows that spoil the answer itself. "answer on command" starts the
        // same way but must stay a plain command, so it is left out.
        if (change.startsWith(QStringLiteral("answer ")) && change != QStringLiteral("answer on command"))
            message = Json{{"type", "question_answer"}, {"question_answer", answer}};
        if (change != QStringLiteral("no grant"))
            console.storeGrant(terms, signer);
        Json intent = console.intent(message);
        // Removed from the finished intent, because building it would fill a missing decision with
        // an empty string and the fault would be gone.
        if (change == QStringLiteral("key missing"))
            intent.erase("decision");
        QCOMPARE(formatFailureOf(console.signer.prepare(intent)), failure);
    }

    // A console gives commands and does not carry them out. dispatch therefore refuses both the
    // good envelope that prepare has just made and a call without one, and leaves the store
    // unwritten.
    void hostRefusesEveryCommand()
    {
        Console console;
        console.storeGrant(console.terms(), console.owner);
        const Json intent = console.intent(Json{{"command_id", "c-1"}, {"text", "go"}});
        const Json envelope = run(console.signer.prepare(intent));
        const int writes = console.store->writes();
        for (const std::optional<QString> &security :
             {std::optional<QString>(QString::fromStdString(envelope.dump())), std::optional<QString>()}) {
            // The failure comes from the call itself, so it is caught without running a task.
            QCOMPARE(failureOfCall([&] { console.signer.dispatch(intent, security); }),
                     QStringLiteral("Этот пульт не является исполнителем AI-команд"));
        }
        QCOMPARE(console.store->writes(), writes);
    }
};

ZELVORA_TEST(SecurityIntentTest)
ZELVORA_TEST(CommandEnvelopeTest)
#include "security_intent_test.moc"
