/*
 * Checks how a conversation reader turns a listed entry into message text, and what makes it
 * refuse. A test builds a scenario as Json, hands it to NotesRig, takes a reader by conversation
 * id, and usually lists a page with metadata() before passing one of its entries to readMessage().
 * The requests the rig has counted show whether a refusal came before or after something was sent.
 * A reader keeps state between calls: a passed status check is remembered, and a change of account
 * scope ends it for good, so the order of calls inside a test matters.
 */
#include "notes_rig.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

// Describes a message by the sizes of its parts instead of its text, so the size test can ask for
// a megabyte of "a" without spelling it out.
Json message(const char *id, const Json &sizes)
{
    Json entry = Json::object();
    entry["id"] = id;
    entry["role"] = "assistant";
    entry["task_id"] = "task-1";
    entry["fill"] = "a";
    entry["sizes"] = sizes;
    return entry;
}

// Gives the whole text and how many parts it is read in: with parts at 3 the reader has to send
// three memory.message requests and join the replies.
Json textMessage(const char *id, const std::string &text, int parts, const char *role = "user")
{
    Json entry = Json::object();
    entry["id"] = id;
    entry["role"] = role;
    entry["task_id"] = "task-2";
    entry["text"] = text;
    entry["parts"] = parts;
    return entry;
}

// The scenario holds one conversation, so a test reaches the messages passed here through a reader
// of conv-1.
Json conversationScenario(const Json &messages)
{
    Json conversation = Json::object();
    conversation["id"] = "conv-1";
    conversation["preview"] = "Переписка";
    conversation["messages"] = messages;
    return scenarioWith("conversations", Json::array({conversation}));
}

// The entry of the message list with that id.
Json entryOf(const Json &page, const char *id)
{
    for (const Json &entry : page["messages"])
        if (entry["id"] == id)
            return entry;
    // An unknown id gives null instead of a failed test, so a misspelt id only shows later, in
    // what readMessage() makes of the null entry.
    return Json();
}

// Wraps one part in a reply whose other members suit a reader of conv-1, so a failure comes from
// the part or the task id. The task id sits on the reply beside the part, not within it, which is
// why it is an argument of its own.
Json partReply(const Json &part, const char *taskId = "task-2")
{
    Json reply = Json::object();
    reply["allowed"] = true;
    reply["network"] = "net-1";
    reply["conversation"] = "conv-1";
    reply["context_only"] = true;
    reply["execution_authorized"] = false;
    reply["task_id"] = taskId;
    reply["message"] = part;
    return reply;
}

} // namespace

class EncryptedConversationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messageIsReadPartByPart()
    {
        const std::string text = "Привет, это сообщение из нескольких частей";
        NotesRig rig(conversationScenario(Json::array({textMessage("m-1", text, 3)})));
        // The catalog has a reader of its own, and its name "catalog" is sent in the request where
        // other readers send a conversation id.
        const auto catalogReader = rig.reader(QStringLiteral("catalog"));
        const Json catalog = awaitTask(catalogReader->catalog(0));
        JSON_COMPARE(catalog["items"][0]["id"], Json("conv-1"));
        JSON_COMPARE(rig.requestsOf(QStringLiteral("memory.conversations"))[0],
                     (Json{{"op", "memory.conversations"}, {"network", "net-1"}, {"conversation", "catalog"}, {"offset", 0}}));

        const auto reader = rig.reader(QStringLiteral("conv-1"));
        const Json page = awaitTask(reader->metadata(0));
        Json entry = entryOf(page, "m-1");
        QCOMPARE(awaitTask(reader->readMessage(entry)), QString::fromStdString(text));
        const std::vector<Json> parts = rig.requestsOf(QStringLiteral("memory.message"));
        QCOMPARE(parts.size(), std::size_t(3));
        // Parts are asked for by index: offset 2 is the third part, not a byte position. The exact
        // comparison also fails if a further member slips into the request.
        JSON_COMPARE(parts[2], (Json{{"op", "memory.message"}, {"network", "net-1"}, {"conversation", "conv-1"}, {"key", "m-1"}, {"offset", 2}}));
        // Each reader checks the status once, before its first request.
        QCOMPARE(rig.count(QStringLiteral("status")), 2);
        QVERIFY(reader->protocolChecked());
    }

    // Qt Test runs the slot of the same name without _data once for each row. A row changes one
    // field of an otherwise valid entry, so the refusal can be put down to that field. Both 0 and
    // 1025 parts are refused, and neither 1.5 nor "1" is taken as a whole number.
    void entryNotRestoredSendsNothing_data()
    {
        QTest::addColumn<Json>("changes");
        QTest::newRow("no parts") << Json{{"parts", 0}};
        QTest::newRow("1025 parts") << Json{{"parts", 1025}};
        QTest::newRow("parts not an integer") << Json{{"parts", 1.5}};
        QTest::newRow("parts as text") << Json{{"parts", "1"}};
        QTest::newRow("not complete") << Json{{"complete", false}};
        QTest::newRow("complete as text") << Json{{"complete", "true"}};
    }
    void entryNotRestoredSendsNothing()
    {
        QFETCH(Json, changes);
        NotesRig rig(conversationScenario(Json::array({textMessage("m-1", "текст", 1)})));
        const auto reader = rig.reader(QStringLiteral("conv-1"));
        // Written by hand and not read from a page, because listing would send requests and the
        // check for an empty log below would fail. The hash covers the UTF-8 bytes of the text.
        Json entry = Json{{"id", "m-1"}, {"role", "user"}, {"complete", true}, {"parts", 1}, {"task_id", "task-2"},
                          {"text_hash", quillon::resourceHash(QStringLiteral("текст").toUtf8()).toStdString()}};
        for (const auto &[key, value] : changes.items())
            entry[key] = value;
        QCOMPARE(failureOf(reader->readMessage(entry)), QStringLiteral("Сообщение ещё не восстановлено"));
        // Not even the status request may go out: the entry is judged before the protocol check,
        // so protocolChecked() is still false.
        QVERIFY(rig.owner.ops().isEmpty());
        QVERIFY(!reader->protocolChecked());
    }

    // Reaching the limit exactly is allowed: 4 * 262'144 = 1'048'576 characters load, and one more
    // is refused.
    void messageSizeIsBounded()
    {
        NotesRig rig(conversationScenario(Json::array(
            {message("full", Json::array({262'144, 262'144, 262'144, 262'144})),
             message("over", Json::array({262'144, 262'144, 262'144, 262'144, 1, 5}))})));
        const auto reader = rig.reader(QStringLiteral("conv-1"));
        const Json page = awaitTask(reader->metadata(0));
        QCOMPARE(awaitTask(reader->readMessage(entryOf(page, "full"))).size(), qsizetype(1'048'576));
        QCOMPARE(failureOf(reader->readMessage(entryOf(page, "over"))), QStringLiteral("Сообщение превышает лимит"));
        const std::vector<Json> parts = rig.requestsOf(QStringLiteral("memory.message"));
        // Four requests belong to "full" and five to "over". The fifth part of "over" has size 1
        // and brings the total to 1'048'577, so reading stops there. The sixth part, at offset 5,
        // is not asked for, and the last request has offset 4.
        QCOMPARE(parts.size(), std::size_t(4 + 5));
        JSON_COMPARE(parts.back()["offset"], Json(4));
    }

    void partsMustMatchTheEntry_data()
    {
        QTest::addColumn<Json>("part");
        QTest::addColumn<QString>("taskId");
        QTest::addColumn<Json>("entryAfter");
        QTest::addColumn<QString>("failure");
        const QString changed = QStringLiteral("Изменились части сообщения");
        const std::string hash = quillon::resourceHash(QByteArray("один")).toStdString();
        // The rows start from this part. Its hash really is that of its text, so it passes when
        // the entry agrees with it.
        Json good = Json{{"id", "m-1"}, {"part", 0}, {"parts", 1}, {"role", "user"}, {"text_hash", hash}, {"text", "один"}};
        // An absent "after" and an empty one count as the same, whichever side leaves it out. A
        // null in the entryAfter column means that the entry gets no such member.
        QTest::newRow("after absent on the part, empty in the entry") << good << "task-2" << Json("") << QString();
        Json withEmpty = good;
        withEmpty["after"] = "";
        QTest::newRow("after empty on the part, absent in the entry") << withEmpty << "task-2" << Json() << QString();
        Json outOfOrder = good;
        // A message of one part is asked for at offset 0, so a part numbered 1 does not answer the
        // request.
        outOfOrder["part"] = 1;
        QTest::newRow("part out of order") << outOfOrder << "task-2" << Json() << changed;
        Json otherRole = good;
        otherRole["role"] = "assistant";
        QTest::newRow("another role") << otherRole << "task-2" << Json() << changed;
        QTest::newRow("another task") << good << "task-3" << Json() << changed;
        Json after = good;
        after["after"] = "m-0";
        QTest::newRow("after where the entry has none") << after << "task-2" << Json() << changed;
        Json otherId = good;
        otherId["id"] = "m-2";
        QTest::newRow("another id") << otherId << "task-2" << Json() << changed;
        Json noText = good;
        noText.erase("text");
        QTest::newRow("no text") << noText << "task-2" << Json() << changed;
        Json upper = good;
        // The test copies the part's hash into the entry, so both agree on the capitals. The
        // failure comes from the digest computed over the text, whose letters are lower case.
        upper["text_hash"] = QString::fromStdString(hash).toUpper().toStdString();
        QTest::newRow("digest in capitals") << upper << "task-2" << Json() << QStringLiteral("Не совпала целостность сообщения");
        Json otherText = good;
        // Entry and part again carry the same hash, but it belongs to "один"; only hashing the
        // received text shows the difference.
        otherText["text"] = "два";
        QTest::newRow("text of another digest") << otherText << "task-2" << Json() << QStringLiteral("Не совпала целостность сообщения");
    }
    void partsMustMatchTheEntry()
    {
        QFETCH(Json, part);
        QFETCH(QString, taskId);
        QFETCH(Json, entryAfter);
        QFETCH(QString, failure);
        NotesRig rig(scenarioWith("replies", Json::array({scriptedReply("memory.message", partReply(part, taskId.toUtf8().constData()))})));
        const auto reader = rig.reader(QStringLiteral("conv-1"));
        // The entry as the list gave it; an upper-case digest in both is still no match.
        Json entry = Json{{"id", "m-1"}, {"role", "user"}, {"complete", true}, {"parts", 1}, {"task_id", "task-2"},
                          {"text_hash", part["text_hash"]}};
        if (!entryAfter.is_null())
            entry["after"] = entryAfter;
        if (failure.isEmpty())
            QCOMPARE(awaitTask(reader->readMessage(entry)), QStringLiteral("один"));
        else
            QCOMPARE(failureOf(reader->readMessage(entry)), failure);
    }

    void repliesMustBeContextOnly_data()
    {
        QTest::addColumn<QString>("conversation");
        QTest::addColumn<QString>("op");
        QTest::addColumn<Json>("reply");
        QTest::addColumn<QString>("failure");
        // One base reply serves the catalog rows and the page rows; each copy below differs from
        // it in one member.
        Json context = Json{{"allowed", true}, {"network", "net-1"}, {"conversation", "conv-1"}, {"context_only", true},
                            {"execution_authorized", false}, {"messages", Json::array()}, {"done", true}, {"next_offset", 0}};
        Json noContext = context;
        noContext.erase("context_only");
        QTest::newRow("catalog without context_only") << "catalog" << "memory.conversations" << noContext
                                                      << QStringLiteral("Изменился аккаунт истории");
        Json otherNetwork = context;
        otherNetwork["network"] = "net-2";
        QTest::newRow("catalog of another network") << "catalog" << "memory.conversations" << otherNetwork
                                                    << QStringLiteral("Изменился аккаунт истории");
        // The same reply passes for the catalog and fails for a page: the catalog is not tied to
        // one conversation, while a page has to name the one its reader was made for.
        Json catalogOther = context;
        catalogOther["conversation"] = "conv-9";
        QTest::newRow("catalog names another conversation") << "catalog" << "memory.conversations" << catalogOther << QString();
        QTest::newRow("page of another conversation") << "conv-1" << "memory.conversation" << catalogOther
                                                      << QStringLiteral("Не совпала привязка контекста");
        Json authorising = context;
        authorising["execution_authorized"] = true;
        QTest::newRow("page authorising execution") << "conv-1" << "memory.conversation" << authorising
                                                    << QStringLiteral("Не совпала привязка контекста");
        Json refused = context;
        refused["allowed"] = "true";
        QTest::newRow("allowed as text") << "conv-1" << "memory.conversation" << refused
                                         << QStringLiteral("Операция защищённой переписки не подтверждена");
    }
    void repliesMustBeContextOnly()
    {
        QFETCH(QString, conversation);
        QFETCH(QString, op);
        QFETCH(Json, reply);
        QFETCH(QString, failure);
        NotesRig rig(scenarioWith("replies", Json::array({scriptedReply(op.toUtf8().constData(), reply)})));
        const auto reader = rig.reader(conversation);
        // A task can be moved but not copied, hence std::move when it is handed on below.
        QCoro::Task<Json> asking = conversation == QLatin1String("catalog") ? reader->catalog(0) : reader->metadata(0);
        if (failure.isEmpty())
            awaitTask(std::move(asking));
        else
            QCOMPARE(failureOf(std::move(asking)), failure);
    }

    void statusIsCheckedUntilItPasses()
    {
        Json scenario = conversationScenario(Json::array());
        // Two status replies that must both fail: the first names protocol 3, the second device
        // dev-2. Once they are used up, the third status request gets the rig's ordinary answer
        // and passes.
        scenario["replies"] = Json::array({scriptedReply("status", Json{{"device", "dev-1"}, {"conversation_protocol", 3}}),
                                           scriptedReply("status", Json{{"device", "dev-2"}, {"conversation_protocol", 1}})});
        NotesRig rig(scenario);
        const auto reader = rig.reader(QStringLiteral("conv-1"));
        QCOMPARE(failureOf(reader->metadata(0)), QStringLiteral("Обновите локальную службу переписки"));
        QCOMPARE(failureOf(reader->metadata(0)), QStringLiteral("Обновите локальную службу переписки"));
        QVERIFY(!reader->protocolChecked());
        QCOMPARE(rig.count(QStringLiteral("memory.conversation")), 0);
        awaitTask(reader->metadata(0));
        awaitTask(reader->metadata(0));
        // Two failed checks and one that passed make three; the fourth metadata() relies on the
        // remembered result. There are two page requests because the failed calls stopped before
        // asking for a page.
        QCOMPARE(rig.count(QStringLiteral("status")), 3);
        QCOMPARE(rig.count(QStringLiteral("memory.conversation")), 2);
    }

    void accountChangeDuringAWaitEndsTheReader()
    {
        NotesRig rig(conversationScenario(Json::array()));
        const auto reader = rig.reader(QStringLiteral("conv-1"));
        awaitTask(reader->metadata(0));
        // This request is still counted below, although its reply is not accepted once the scope
        // has changed during the wait.
        QCoro::Task<Json> asking = reader->metadata(0);
        rig.currentScope = QStringLiteral("base|net-2|dev-1");
        QCOMPARE(failureOf(std::move(asking)), QStringLiteral("Изменился аккаунт переписки"));
        QCOMPARE(rig.count(QStringLiteral("memory.conversation")), 2);
        rig.currentScope = rig.scope;
        // Going back to the old scope does not revive the reader: the change it saw is kept, and a
        // later call fails without sending its request.
        QVERIFY(!reader->validScope());
        QCOMPARE(failureOf(reader->catalog(0)), QStringLiteral("Изменился аккаунт переписки"));
        QCOMPARE(rig.count(QStringLiteral("memory.conversations")), 0);
        // A new reader of the same scope works.
        awaitTask(rig.reader(QStringLiteral("conv-1"))->metadata(0));
    }
};

// A class with Q_OBJECT declared in a .cpp file needs its .moc included after it, or the test does
// not link.
ZELVORA_TEST(EncryptedConversationTest)
#include "encrypted_conversation_test.moc"
