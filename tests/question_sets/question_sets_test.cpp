#include "test_support.h"

#include "../device_vault/trust_fixtures.h"

#include "crypto.h"
#include "errors.h"
#include "question_sets.h"

#include <cmath>
#include <functional>
#include <limits>

using namespace quillon;

#include "json_metatype.h"

namespace {

// The text of a format failure; any other failure comes back marked.
QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const FormatError &e) {
        return e.text();
    } catch (const UserError &e) {
        return QStringLiteral("not a format failure: ") + e.text();
    }
    return {};
}

Json question(const std::string &id, const std::string &text, Json options = nullptr)
{
    Json item = Json::object();
    item["id"] = id;
    item["question"] = text;
    if (!options.is_null())
        item["options"] = std::move(options);
    return item;
}

Json questions(int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(question("q" + std::to_string(i), "Вопрос?"));
    return list;
}

Json labels(int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(Json{{"label", "вариант " + std::to_string(i)}});
    return list;
}

} // namespace

class QuestionSetsTest : public QObject {
    Q_OBJECT
private slots:
    void canonicalText_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("nested members sorted") << Json::parse("{\"b\":{\"z\":1,\"a\":[true,null]},\"a\":\"x\"}")
                                              << QByteArray("{\"a\":\"x\",\"b\":{\"a\":[true,null],\"z\":1}}");
        QTest::newRow("only quote, backslash and controls escaped")
            << Json("<a href=\"/x\">\\\x01\n</a> ж")
            << QByteArray("\"<a href=\\\"/x\\\">\\\\\\u0001\\n</a> ж\"");
        QTest::newRow("real with fraction") << Json(2.5) << QByteArray("2.5");
        QTest::newRow("integral real") << Json(5.0) << QByteArray("5.0");
        QTest::newRow("integer") << Json(5) << QByteArray("5");
        QTest::newRow("large real") << Json(1e21) << QByteArray("1e+21");
        // UTF-16 order: a supplementary character sorts before U+E000.
        QTest::newRow("utf-16 key order") << Json::parse("{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}")
                                          << QByteArray("{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");
    }

    void canonicalText()
    {
        QFETCH(Json, value);
        QFETCH(QByteArray, text);
        QCOMPARE(QByteArray::fromStdString(questionCanonical(value)), text);
        QCOMPARE(questionDigest(value), resourceHash(text));
    }

    void digestOrder()
    {
        QCOMPARE(questionDigest(Json::parse("{\"a\":1,\"b\":[1,2]}")), questionDigest(Json::parse("{\"b\":[1,2],\"a\":1}")));
        QVERIFY(questionDigest(Json::parse("[1,2]")) != questionDigest(Json::parse("[2,1]")));
        QCOMPARE(questionDigest(Json::object()).size(), 64);
    }

    void valueWithoutCanonicalForm()
    {
        QCOMPARE(failureOf([] { questionCanonical(Json(std::numeric_limits<double>::infinity())); }),
                 QStringLiteral("Некорректный вопрос"));
        QCOMPARE(failureOf([] { questionCanonical(Json::binary({1, 2})); }), QStringLiteral("Некорректный вопрос"));
    }

    void questionSetRules_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("failure");
        const QString unavailable = QStringLiteral("Вопрос недоступен");
        const QString bad = QStringLiteral("Некорректный вопрос");
        const QString badOptions = QStringLiteral("Некорректные варианты ответа");
        QTest::newRow("one") << questions(1) << QString();
        QTest::newRow("eight") << questions(8) << QString();
        QTest::newRow("nine") << questions(9) << unavailable;
        QTest::newRow("empty") << Json::array() << unavailable;
        QTest::newRow("object") << Json{{"id", "q"}} << unavailable;
        QTest::newRow("item not an object") << Json::array({"q"}) << bad;
        Json duplicate = questions(2);
        duplicate[1]["id"] = "q0";
        QTest::newRow("same id twice") << duplicate << bad;
        QTest::newRow("id of 160") << Json::array({question(std::string(160, 'i'), "?")}) << QString();
        QTest::newRow("id of 161") << Json::array({question(std::string(161, 'i'), "?")}) << bad;
        QTest::newRow("empty id") << Json::array({question("", "?")}) << bad;
        QTest::newRow("numeric id") << Json::parse("[{\"id\":1,\"question\":\"?\"}]") << bad;
        QTest::newRow("no question") << Json::parse("[{\"id\":\"q\"}]") << bad;
        QTest::newRow("question of 8000") << Json::array({question("q", std::string(8000, 'x'))}) << QString();
        QTest::newRow("question of 8001") << Json::array({question("q", std::string(8001, 'x'))}) << bad;
        // Characters are UTF-16 code units: 8000 Cyrillic letters are 16000 bytes but fit.
        std::string cyrillic;
        for (int i = 0; i < 8000; ++i)
            cyrillic += "ж";
        QTest::newRow("8000 cyrillic characters") << Json::array({question("q", cyrillic)}) << QString();
        QTest::newRow("options as text") << Json::array({question("q", "?", "yes")}) << bad;
        QTest::newRow("null options") << Json::parse("[{\"id\":\"q\",\"question\":\"?\",\"options\":null}]") << QString();
        QTest::newRow("16 options") << Json::array({question("q", "?", labels(16))}) << QString();
        QTest::newRow("17 options") << Json::array({question("q", "?", labels(17))}) << badOptions;
        QTest::newRow("option without label") << Json::array({question("q", "?", Json::array({Json{{"text", "a"}}}))})
                                              << badOptions;
        QTest::newRow("option as text") << Json::array({question("q", "?", Json::array({"a"}))}) << badOptions;
        QTest::newRow("label of 2001")
            << Json::array({question("q", "?", Json::array({Json{{"label", std::string(2001, 'l')}}}))}) << badOptions;
        Json large = Json::array();
        for (int i = 0; i < 5; ++i)
            large.push_back(question("q" + std::to_string(i), std::string(7000, 'x')));
        QTest::newRow("over 32768 bytes") << large << QStringLiteral("Слишком большой вопрос");
    }

    void questionSetRules()
    {
        QFETCH(Json, value);
        QFETCH(QString, failure);
        QCOMPARE(failureOf([&] { questionSet(value); }), failure);
    }

    void questionSetKeepsOtherMembers()
    {
        const Json value = Json::parse(
            "[{\"question\":\"Какой?\",\"id\":\"q\",\"extra\":7,\"options\":[{\"label\":\"a\",\"description\":\"d\"}]}]");
        COMPARE_JSON(questionSet(value), value);
        const std::string expected = "[{\"extra\":7,\"id\":\"q\",\"options\":[{\"description\":\"d\",\"label\":\"a\"}],"
                                     "\"question\":\"Какой?\"}]";
        QCOMPARE(questionCanonical(value), expected);
    }

    void answers_data()
    {
        QTest::addColumn<Json>("answers");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("trimmed and sorted") << Json{{"q1", "  нет \n"}, {"q0", "да"}} << QString()
                                            << QByteArray("{\"q0\":{\"answers\":[\"да\"]},\"q1\":{\"answers\":[\"нет\"]}}");
        QTest::newRow("extra key") << Json{{"q0", "a"}, {"q1", "b"}, {"q2", "c"}}
                                   << QStringLiteral("Ответьте на все вопросы") << QByteArray();
        QTest::newRow("unknown key in place of one") << Json{{"q0", "a"}, {"x", "b"}}
                                                     << QStringLiteral("Ответьте на все вопросы") << QByteArray();
        QTest::newRow("missing") << Json{{"q0", "a"}} << QStringLiteral("Ответьте на все вопросы") << QByteArray();
        QTest::newRow("blank") << Json{{"q0", "a"}, {"q1", " \t "}} << QStringLiteral("Введите ответ на каждый вопрос")
                               << QByteArray();
        QTest::newRow("8000 bytes") << Json{{"q0", std::string(8000, 'a')}, {"q1", "b"}} << QString()
                                    << QByteArray::fromStdString("{\"q0\":{\"answers\":[\"" + std::string(8000, 'a')
                                                                  + "\"]},\"q1\":{\"answers\":[\"b\"]}}");
        QTest::newRow("8001 bytes") << Json{{"q0", std::string(8001, 'a')}, {"q1", "b"}}
                                    << QStringLiteral("Введите ответ на каждый вопрос") << QByteArray();
        QTest::newRow("over 16000 in all") << Json{{"q0", std::string(8000, 'a')}, {"q1", std::string(8000, 'b')}}
                                           << QStringLiteral("Ответ слишком длинный") << QByteArray();
    }

    void answers()
    {
        QFETCH(Json, answers);
        QFETCH(QString, failure);
        QFETCH(QByteArray, text);
        const Json set = questionSet(questions(2));
        std::string result;
        QCOMPARE(failureOf([&] { result = questionAnswers(set, answers); }), failure);
        QCOMPARE(QByteArray::fromStdString(result), text);
    }

    void asyncQuestions_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<Json>("metadata");
        QTest::newRow("titles with and without options")
            << Json::parse("[{\"title\":\" Первый? \",\"options\":[\"a\",\"b\"],\"other\":1},{\"title\":\"Второй\"}]")
            << Json::parse("[{\"title\":\" Первый? \",\"options\":[\"a\",\"b\"]},{\"title\":\"Второй\"}]");
        QTest::newRow("null options") << Json::parse("[{\"title\":\"T\",\"options\":null}]")
                                      << Json::parse("[{\"title\":\"T\"}]");
        QTest::newRow("one blank title") << Json::parse("[{\"title\":\"T\"},{\"title\":\"  \"}]") << Json::array();
        QTest::newRow("option not text") << Json::parse("[{\"title\":\"T\",\"options\":[{\"label\":\"a\"}]}]")
                                         << Json::array();
        QTest::newRow("options not a list") << Json::parse("[{\"title\":\"T\",\"options\":\"a\"}]") << Json::array();
        Json nine = Json::array();
        for (int i = 0; i < 9; ++i)
            nine.push_back(Json{{"title", "T"}});
        QTest::newRow("nine") << nine << Json::array();
        QTest::newRow("empty") << Json::array() << Json::array();
        QTest::newRow("not a list") << Json{{"title", "T"}} << Json::array();
    }

    void asyncQuestions()
    {
        QFETCH(Json, value);
        QFETCH(Json, metadata);
        COMPARE_JSON(asyncQuestionMetadata(value), metadata);
        if (metadata.empty())
            QCOMPARE(failureOf([&] { normalizedAsyncQuestions(value); }), QStringLiteral("Вопрос недоступен"));
    }

    void normalizedQuestions()
    {
        const Json set = normalizedAsyncQuestions(Json::parse("[{\"title\":\"Первый?\",\"options\":[\"a\",\"b\"]},{\"title\":\"Второй\"}]"));
        COMPARE_JSON(set, Json::parse("[{\"id\":\"question-0\",\"question\":\"Первый?\",\"options\":[{\"label\":\"a\"},"
                                      "{\"label\":\"b\"}]},{\"id\":\"question-1\",\"question\":\"Второй\",\"options\":[]}]"));
        COMPARE_JSON(questionSet(set), set);
    }

    void clarification()
    {
        const Json set = questionSet(Json::parse("[{\"id\":\"b\",\"question\":\"Куда?\"},{\"id\":\"a\",\"question\":\"Когда?\"}]"));
        const Json payload = Json{{"answers", Json::parse(questionAnswers(set, Json{{"a", "завтра"}, {"b", "домой"}}))}};
        QCOMPARE(clarificationText(set, payload), QStringLiteral("Куда?\nОтвет: домой\n\nКогда?\nОтвет: завтра"));
    }

    void visiblePhases_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("visible");
        for (const char *phase : {"commentary", "partial_answer", "final_answer"})
            QTest::newRow(phase) << Json(phase) << true;
        QTest::newRow("reasoning") << Json("reasoning") << false;
        QTest::newRow("null") << Json() << false;
        QTest::newRow("number") << Json(1) << false;
    }

    void visiblePhases()
    {
        QFETCH(Json, value);
        QFETCH(bool, visible);
        const std::optional<std::string> phase = visibleAssistantPhase(value);
        QCOMPARE(phase.has_value(), visible);
        if (visible)
            QVERIFY(*phase == value.get<std::string>());
    }

    void messageMetadata_data()
    {
        QTest::addColumn<Json>("message");
        QTest::addColumn<Json>("previous");
        QTest::addColumn<int>("streaming"); // -1 none, 0 false, 1 true
        QTest::addColumn<Json>("expected");
        const Json questionsNow = Json::parse("[{\"title\":\"Сейчас?\"}]");
        const Json stored = Json{{"phase", "commentary"}, {"questions", Json::parse("[{\"title\":\"Раньше?\",\"x\":1}]")}};
        QTest::newRow("previous phase and questions kept")
            << Json{{"type", "agentMessage"}} << stored << 0
            << Json::parse("{\"questions\":[{\"title\":\"Раньше?\"}],\"phase\":\"commentary\",\"streaming\":false}");
        QTest::newRow("hidden phase, nothing before") << Json{{"phase", "reasoning"}} << Json() << 0 << Json::object();
        QTest::newRow("streaming true always") << Json::object() << Json() << 1 << Json{{"streaming", true}};
        QTest::newRow("no streaming given") << Json{{"phase", "final_answer"}} << Json() << -1
                                            << Json{{"phase", "final_answer"}};
        QTest::newRow("own phase and questions first")
            << Json{{"phase", "final_answer"}, {"questions", questionsNow}} << stored << 1
            << Json{{"questions", questionsNow}, {"phase", "final_answer"}, {"streaming", true}};
        QTest::newRow("invalid own questions give an empty list")
            << Json{{"questions", "bad"}} << stored << -1
            << Json{{"questions", Json::array()}, {"phase", "commentary"}};
        QTest::newRow("false kept when previous streamed") << Json::object() << Json{{"streaming", true}} << 0
                                                           << Json{{"streaming", false}};
    }

    void messageMetadata()
    {
        QFETCH(Json, message);
        QFETCH(Json, previous);
        QFETCH(int, streaming);
        QFETCH(Json, expected);
        const std::optional<bool> flag = streaming < 0 ? std::nullopt : std::optional<bool>(streaming == 1);
        COMPARE_JSON(publicMessageMetadata(message, previous, flag), expected);
    }
};

ZELVORA_TEST(QuestionSetsTest)
#include "question_sets_test.moc"
