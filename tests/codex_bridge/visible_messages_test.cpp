/*
 * Checks which messages of a turn history are picked as visible and how each gets its stable id,
 * the digest of a compact JSON array of turn id, item type and item id. The id cases compare with
 * hand-written bytes, so a change in escaping or separators shows as another digest. The selection
 * cases build histories from the small item builders and hand them to the terminal and the pending
 * selector, which split turns by status.
 */
#include "crypto.h"
#include "engine_fixture.h"
#include "test_support.h"
#include "visible_messages.h"

#include <QObject>
#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

QString digestOf(const QByteArray &text) { return quillon::resourceHash(text); }

Json user(const std::string &id, Json content) { return Json{{"type", "userMessage"}, {"id", id}, {"content", std::move(content)}}; }
// A null phase is not a discarded value, so the default still puts "phase": null into the item. A
// test that needs the key absent has to erase it afterwards.
Json agent(const std::string &id, const std::string &text, Json phase = nullptr)
{
    Json item = {{"type", "agentMessage"}, {"id", id}, {"text", text}};
    if (!phase.is_discarded())
        item["phase"] = std::move(phase);
    return item;
}
Json textEntry(const std::string &text) { return Json{{"type", "text"}, {"text", text}}; }

} // namespace

class VisibleMessagesTest : public QObject {
    Q_OBJECT
private slots:
    void idIsDigestOfCompactTriple_data();
    void idIsDigestOfCompactTriple();
    void identityPair();
    void terminalSelection();
    void pendingSelectionCarriesPhase();
    void missingTurnIdFailsOnlyWhenSelected();
    void sameIdWhateverTheReadPath();
};

void VisibleMessagesTest::idIsDigestOfCompactTriple_data()
{
    QTest::addColumn<QString>("turn");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QByteArray>("hashed");
    QTest::newRow("plain") << "T" << "userMessage" << "I" << QByteArray(R"(["T","userMessage","I"])");
    QTest::newRow("quote and backslash") << "a\"b\\c" << "agentMessage" << "i" << QByteArray(R"(["a\"b\\c","agentMessage","i"])");
    QTest::newRow("control characters") << QStringLiteral("x\n\t\r\b\f\x01y") << "t" << "i"
                                        << QByteArray(R"(["x\n\t\r\b\f\u0001y","t","i"])");
    QTest::newRow("non-ascii unescaped") << QStringLiteral("ход-1") << "t" << QStringLiteral("€") << QByteArray("[\"ход-1\",\"t\",\"€\"]");
    // A writer that also escaped the slash, 0x7f or the angle brackets would change the hashed
    // bytes and so the id.
    QTest::newRow("slash and delete unescaped") << "a/b\x7f" << "t" << "<>" << QByteArray("[\"a/b\x7f\",\"t\",\"<>\"]");
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << "t" << "i" << QByteArray(R"(["\ud800","t","i"])");
}

void VisibleMessagesTest::idIsDigestOfCompactTriple()
{
    QFETCH(QString, turn);
    QFETCH(QString, type);
    QFETCH(QString, item);
    QFETCH(QByteArray, hashed);
    QCOMPARE(quillon::visibleMessageId(turn, type, item), digestOf(hashed));
    // toStdString() cannot carry a lone surrogate into UTF-8, so that row checks the QString
    // overload alone.
    if (!turn.contains(QChar(0xd800)))
        QCOMPARE(quillon::visibleMessageId(Json(turn.toStdString()), Json(type.toStdString()), Json(item.toStdString())), digestOf(hashed));
}

void VisibleMessagesTest::identityPair()
{
    // The two keys come together or not at all: an empty turn id, a null type or a numeric item id
    // gives an empty object, not an error.
    JSON_COMPARE(quillon::nativeMessageIdentity("T", "userMessage", "I"),
                 (Json{{"native_turn_id", "T"}, {"archive_item_id", digestOf(R"(["T","userMessage","I"])").toStdString()}}));
    JSON_COMPARE(quillon::nativeMessageIdentity("", "userMessage", "I"), Json::object());
    JSON_COMPARE(quillon::nativeMessageIdentity("T", nullptr, "I"), Json::object());
    JSON_COMPARE(quillon::nativeMessageIdentity("T", "userMessage", 5), Json::object());
    // A type that is not text is hashed as its JSON value.
    QCOMPARE(quillon::visibleMessageId(Json("T"), Json(), Json("I")), digestOf(R"(["T",null,"I"])"));
}

void VisibleMessagesTest::terminalSelection()
{
    // Three of the eight items in t1 survive. The second user u1 repeats an id already taken, a0
    // has no text, a1 is in the analysis phase, c1 is another type, and the bare string is passed
    // over without an error. The agent u1 stays because the type is part of the id. t2 is
    // unfinished and t3 has no items.
    const Json history = {
        {"turns",
         Json::array({{{"id", "t1"},
                       {"status", "completed"},
                       {"items", Json::array({user("u1", Json::array({textEntry("A"), {{"type", "image"}, {"url", "x"}}, textEntry("B")})),
                                              user("u1", Json::array({textEntry("repeat")})),
                                              agent("u1", "same id, other type"),
                                              agent("a0", ""),
                                              agent("a1", "thinking", "analysis"),
                                              {{"type", "commandExecution"}, {"id", "c1"}},
                                              "not a map",
                                              agent("a2", "Готово", "final_answer")})}},
                      {{"id", "t2"}, {"status", "inProgress"}, {"items", Json::array({agent("p1", "идёт")})}},
                      {{"id", "t3"}, {"status", "interrupted"}}})}};
    const Json messages = quillon::terminalVisibleMessages(history);
    const auto id = [](const char *turn, const char *type, const char *item) {
        return quillon::visibleMessageId(QString::fromLatin1(turn), QString::fromLatin1(type), QString::fromLatin1(item)).toStdString();
    };
    // The texts around the image are joined by one newline, giving A\nB, and messages keep their
    // history order.
    JSON_COMPARE(messages, Json::array({{{"item_id", id("t1", "userMessage", "u1")}, {"role", "user"}, {"text", "A\nB"}},
                                        {{"item_id", id("t1", "agentMessage", "u1")}, {"role", "assistant"}, {"text", "same id, other type"}},
                                        {{"item_id", id("t1", "agentMessage", "a2")}, {"role", "assistant"}, {"text", "Готово"}}}));
}

void VisibleMessagesTest::pendingSelectionCarriesPhase()
{
    Json noPhase = agent("a2", "без фазы");
    noPhase.erase("phase");
    // t2 has no status and still counts as pending, while the completed t1 is left out, which
    // leaves u, a1 and a2.
    const Json history = {{"turns",
                           Json::array({{{"id", "t1"}, {"status", "completed"}, {"items", Json::array({agent("a0", "old")})}},
                                        {{"id", "t2"},
                                         {"items", Json::array({user("u", Json::array({textEntry("вопрос")})), agent("a1", "пишу", "commentary"), noPhase})}}})}};
    const Json pending = quillon::pendingVisibleMessages(history);
    QCOMPARE(pending.size(), std::size_t(3));
    // Readers must test for the key: a user message and an agent item without a phase come out
    // without one, not with null.
    QVERIFY(!pending[0].contains("phase"));
    JSON_COMPARE(pending[1]["phase"], Json("commentary"));
    QVERIFY(!pending[2].contains("phase"));
    QVERIFY(!quillon::terminalVisibleMessages(history)[0].contains("phase"));
}

void VisibleMessagesTest::missingTurnIdFailsOnlyWhenSelected()
{
    // The turn without an id is in progress, so the terminal selection passes it by before an id
    // is needed. The failed t1 counts as finished.
    const Json history = {{"turns",
                           Json::array({{{"id", "t1"}, {"status", "failed"}, {"items", Json::array({agent("a", "x")})}},
                                        {{"status", "inProgress"}, {"items", Json::array({agent("b", "y")})}}})}};
    QCOMPARE(quillon::terminalVisibleMessages(history).size(), std::size_t(1));
    QVERIFY_THROWS_EXCEPTION(quillon::UserError, quillon::pendingVisibleMessages(history));
    // The macro above checks the exception type alone, so the call is repeated to compare the
    // text.
    try {
        quillon::pendingVisibleMessages(history);
    } catch (const quillon::UserError &e) {
        QCOMPARE(e.text(), QStringLiteral("Нет стабильного ID шага истории"));
    }
    JSON_COMPARE(quillon::terminalVisibleMessages(Json::object()), Json::array());
}

void VisibleMessagesTest::sameIdWhateverTheReadPath()
{
    // The paged record keeps "phase" before "text", the full read has more keys:
    // only the turn id, the type and the item id enter the id.
    const Json paged = {{"turns", Json::array({{{"id", "t"}, {"status", "completed"}, {"items", Json::array({{{"id", "i"}, {"type", "agentMessage"}, {"phase", nullptr}, {"text", "x"}}})}}})}};
    // Whole messages are compared, so memoryCitation must not reach the result, and a missing
    // phase must count the same as a null one.
    const Json full = {{"turns", Json::array({{{"id", "t"}, {"status", "completed"}, {"items", Json::array({{{"type", "agentMessage"}, {"id", "i"}, {"text", "x"}, {"memoryCitation", nullptr}}})}}})}};
    JSON_COMPARE(quillon::terminalVisibleMessages(paged), quillon::terminalVisibleMessages(full));
}

ZELVORA_TEST(VisibleMessagesTest)
#include "visible_messages_test.moc"
