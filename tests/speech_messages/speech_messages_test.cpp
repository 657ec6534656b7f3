/*
 * Feeds small chat lists through speechMessages and checks what comes out: the shape of one
 * message, how many are kept, when the speech marker is added and how a byte budget trims the
 * list. The helpers build the input, either from a role and a text or from a JSON array, and the
 * expected hash is worked out with the program's own hash function. The call takes the messages
 * oldest first, then an optional completed text, an optional completion id and the settled flag,
 * and the tests vary these to isolate one rule at a time.
 */
#include "crypto.h"
#include "speech_messages.h"
#include "test_support.h"

#include <QTest>

using quillon::Json;
using quillon::speechMessages;

namespace {

// A null text leaves the key out instead of storing a JSON null, so a message without text can be
// built too. Plain strings convert to Json on the way in.
Json message(const char *role, const Json &text)
{
    Json m = Json::object();
    m["role"] = role;
    if (!text.is_null())
        m["text"] = text;
    return m;
}

// Json::parse gives one array value while speechMessages takes a vector, so the elements are
// copied out in order.
std::vector<Json> parse(const QString &list)
{
    std::vector<Json> out;
    for (const Json &m : Json::parse(list.toStdString()))
        out.push_back(m);
    return out;
}

QString sha(const std::string &text) { return quillon::resourceHash(QByteArray::fromStdString(text)); }

} // namespace

class SpeechMessagesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest pairs shapes_data() with shapes() by name, and each row becomes one run of the test
    // function.
    void shapes_data();
    void shapes();
    void newestTwentyFive();
    void markerOnlyOnceSettled();
    void sizeBudget();
    void oversizedNewestStaysAlone();
};

// One input message and its output, with and without the settled reply "done".
void SpeechMessagesTest::shapes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("settled");
    QTest::addColumn<QString>("expected");
    // Computed, not written out, so the expected row follows resourceHash. It hashes the same text
    // that shapes() passes as the completed text.
    const QString doneSha = sha("done");
    QTest::newRow("absent text renders null")
        << QStringLiteral(R"({"role": "user"})") << true << QStringLiteral(R"({"role": "user", "text": "null"})");
    QTest::newRow("number text renders as text")
        << QStringLiteral(R"({"role": "user", "text": 5})") << true << QStringLiteral(R"({"role": "user", "text": "5"})");
    QTest::newRow("user with the completed text gets no marker")
        << QStringLiteral(R"({"role": "user", "text": "done", "itemId": "i1", "archive_item_id": "a1", "phase": "final_answer"})")
        << true << QStringLiteral(R"({"role": "user", "text": "done", "itemId": "i1", "archive_item_id": "a1"})");
    QTest::newRow("empty itemId left out, empty archive id kept")
        << QStringLiteral(R"({"role": "user", "text": "x", "itemId": "", "archive_item_id": ""})") << true
        << QStringLiteral(R"({"role": "user", "text": "x", "archive_item_id": ""})");
    QTest::newRow("non-text ids left out")
        << QStringLiteral(R"({"role": "user", "text": "x", "itemId": 3, "archive_item_id": null})") << true
        << QStringLiteral(R"({"role": "user", "text": "x"})");
    QTest::newRow("assistant settled with the completed text")
        << QStringLiteral(R"({"role": "assistant", "text": "done", "itemId": "i2", "phase": "final_answer", "streaming": false})")
        << true
        << QStringLiteral(R"({"role": "assistant", "text": "done", "itemId": "i2", "phase": "final_answer", "streaming": false,)"
                          R"( "speech_protocol": "reply-completion-v1", "speech": {"completion": "turn-9", "sha256": ")")
               + doneSha + QStringLiteral(R"("}})");
    QTest::newRow("assistant while busy")
        << QStringLiteral(R"({"role": "assistant", "text": "done", "streaming": true})") << false
        << QStringLiteral(R"({"role": "assistant", "text": "done", "streaming": true, "speech_protocol": "reply-completion-v1"})");
    // "done!" differs from "done" by one character, which is enough to lose the marker. The phase
    // "thinking" is dropped here, while "final_answer" is kept in the settled row.
    QTest::newRow("assistant with another text")
        << QStringLiteral(R"({"role": "assistant", "text": "done!", "phase": "thinking"})") << true
        << QStringLiteral(R"({"role": "assistant", "text": "done!", "speech_protocol": "reply-completion-v1"})");
    QTest::newRow("assistant questions kept")
        << QStringLiteral(R"({"role": "assistant", "text": "?", "questions": [{"title": "Цвет?", "options": ["Синий"]}]})")
        << true
        << QStringLiteral(R"({"role": "assistant", "text": "?", "questions": [{"title": "Цвет?", "options": ["Синий"]}],)"
                          R"( "speech_protocol": "reply-completion-v1"})");
    // One bad question spoils the whole set: the second has a blank title and no options, so the
    // first, accepted on its own in the row above, goes too and an empty list is left.
    QTest::newRow("assistant questions not a valid set")
        << QStringLiteral(R"({"role": "assistant", "text": "?", "questions": [{"title": "Цвет?", "options": ["Синий"]}, {"title": " "}]})")
        << true
        << QStringLiteral(R"({"role": "assistant", "text": "?", "questions": [],)"
                          R"( "speech_protocol": "reply-completion-v1"})");
}

void SpeechMessagesTest::shapes()
{
    QFETCH(QString, input);
    QFETCH(bool, settled);
    QFETCH(QString, expected);
    const Json out = speechMessages({Json::parse(input.toStdString())}, QStringLiteral("done"), QStringLiteral("turn-9"),
                                    settled);
    QCOMPARE(out.size(), std::size_t(1));
    // Both sides are compact dumps, so spaces in the expected literal do not count, while a
    // missing or extra key does.
    QCOMPARE(QString::fromStdString(out[0].dump()), QString::fromStdString(Json::parse(expected.toStdString()).dump()));
}

void SpeechMessagesTest::newestTwentyFive()
{
    std::vector<Json> messages;
    for (int i = 0; i < 30; ++i)
        messages.push_back(message("user", std::to_string(i)));
    // Thirty messages "0" to "29" go in; dropping the oldest five leaves "5" at the front and "29"
    // at the back.
    const Json out = speechMessages(messages, std::nullopt, std::nullopt, true);
    QCOMPARE(out.size(), std::size_t(25));
    QCOMPARE(out.front()["text"].get<std::string>(), std::string("5"));
    QCOMPARE(out.back()["text"].get<std::string>(), std::string("29"));
}

// Every assistant message with the completed text is marked, and only when
// marker, text and the settled controller are all there.
void SpeechMessagesTest::markerOnlyOnceSettled()
{
    const std::vector<Json> messages = parse(QStringLiteral(
        R"([{"role": "assistant", "text": "Готово"}, {"role": "user", "text": "Готово"}, {"role": "assistant", "text": "Готово"}])"));
    const auto marked = [](const Json &list) {
        int n = 0;
        for (const Json &m : list)
            n += m.contains("speech") ? 1 : 0;
        return n;
    };
    // Each of these three calls lacks one condition: the settled flag, then the completed text,
    // then the completion id. Any one missing gives zero marks.
    QCOMPARE(marked(speechMessages(messages, QStringLiteral("Готово"), QStringLiteral("t1"), false)), 0);
    QCOMPARE(marked(speechMessages(messages, std::nullopt, QStringLiteral("t1"), true)), 0);
    QCOMPARE(marked(speechMessages(messages, QStringLiteral("Готово"), std::nullopt, true)), 0);
    const Json settled = speechMessages(messages, QStringLiteral("Готово"), QStringLiteral("t1"), true);
    // Messages 0 and 2 are the assistant's; message 1 has the same text but the user's role, so
    // two marks are expected.
    QCOMPARE(marked(settled), 2);
    QCOMPARE(QString::fromStdString(settled[2]["speech"]["sha256"].get<std::string>()), sha("Готово"));
    QVERIFY(!settled[1].contains("speech_protocol"));
}

// The budget counts the brackets, each message's compact JSON and a separator.
void SpeechMessagesTest::sizeBudget()
{
    // Each message {"role":"user","text":"xxx…"} of exactly 2 MiB - 1 bytes
    // with its separator: three fit with the brackets only when the last
    // byte of the budget is not crossed.
    const std::size_t overhead = Json{{"role", "user"}, {"text", ""}}.dump().size();
    // With a budget B divisible by three, a message's JSON takes B/3 - 2 bytes and its separator
    // makes that B/3 - 1. Three of them give B - 3, and the two brackets bring the total to B - 1,
    // which fits.
    const std::size_t each = quillon::kSpeechMessageBytes / 3 - 1;
    // The overhead is the JSON around an empty text, and 'x' needs no escaping, so each letter
    // adds exactly one byte.
    const std::string fits(each - overhead - 1, 'x');
    std::vector<Json> three(3, message("user", fits));
    QCOMPARE(speechMessages(three, std::nullopt, std::nullopt, true).size(), std::size_t(3));

    // Two more bytes on the oldest message lift the total from B - 1 to B + 1, so that message is
    // dropped and the two newer ones stay.
    three.front() = message("user", fits + "xy");
    const Json trimmed = speechMessages(three, std::nullopt, std::nullopt, true);
    QCOMPARE(trimmed.size(), std::size_t(2));
    QCOMPARE(trimmed.dump().size() <= quillon::kSpeechMessageBytes, true);
}

void SpeechMessagesTest::oversizedNewestStaysAlone()
{
    // The text alone is ten bytes past the budget before its JSON is counted. The newest message
    // is still returned at full length, and the older one gives way.
    const std::string huge(quillon::kSpeechMessageBytes + 10, 'y');
    const Json out = speechMessages({message("user", "old"), message("assistant", huge)}, std::nullopt, std::nullopt, true);
    QCOMPARE(out.size(), std::size_t(1));
    QCOMPARE(out[0]["text"].get<std::string>().size(), huge.size());
}

ZELVORA_TEST(SpeechMessagesTest)
#include "speech_messages_test.moc"
