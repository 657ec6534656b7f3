/*
 * Tests that a partly streamed answer outlives the engine that was writing it. One test feeds
 * keepCutOffAnswers a stored chat, a rebuilt one and the engine's turns, and compares the merged
 * order. The other runs a controller against a scripted engine and a clock moved by hand. The
 * script halts at an await until the controller sends that request, so a quota refresh in the test
 * lets the next group of deltas out. What reached the disk is judged by loading a second
 * controller on the same profile.
 */
#include "road_support.h"

#include "async.h"
#include "cut_off_answers.h"
#include "json_metatype.h"
#include "visible_messages.h"

#include <QDir>
#include <QFileInfo>

using namespace quillon;
using road::Road;

namespace cutoff {

// Takes the identity keys from nativeMessageIdentity itself, with the item kind chosen by role, so
// the tables match messages the way the controller stores them. A null item leaves the message
// without turn and item ids.
Json message(const char *role, const char *text, const char *turn, const char *item, bool cutOff = false)
{
    Json result = Json{{"role", role}, {"text", text}, {"provider_thread_id", "thr-1"}};
    if (item) {
        result["itemId"] = item;
        const Json identity = nativeMessageIdentity(Json(turn), Json(std::string(role) == "user" ? "userMessage" : "agentMessage"),
                                                    Json(item));
        for (const auto &[key, value] : identity.items())
            result[key] = value;
    }
    if (cutOff)
        result[kCutOffKey] = true;
    return result;
}

Json turn(const char *id, const char *status) { return Json{{"id", id}, {"status", status}}; }

// Each message as its text, with "*" behind a cut-off one.
QStringList shown(const std::vector<Json> &messages)
{
    QStringList texts;
    for (const Json &entry : messages)
        texts << QString::fromStdString(entry.value("text", std::string())) + (isCutOffAnswer(entry) ? QStringLiteral("*") : QString());
    return texts;
}

QByteArray stored(const Road &road) { return zelvora::test::readFile(road.profile + QStringLiteral("/environment.json")); }

// The chat's last message as a start on the profile would read it now.
Json onDisk(const Road &road)
{
    // A separate clock and controller, so nothing in the running controller's memory can answer.
    // The load also takes in the stream journal, which is why text absent from environment.json
    // can show up here. A null Json stands for no project or an empty chat.
    TestClock clock;
    BrennikController reread(road.profile, clock);
    zelvora::test::awaitTask(reread.load(false));
    return reread.project() && !reread.project()->messages.empty() ? reread.project()->messages.back() : Json();
}

QString textOf(const Json &message) { return QString::fromStdString(message.value("text", std::string())); }

// A script step in which the engine streams one piece of an answer. Pieces with the same item id
// grow one message; another id begins the next one.
Json delta(const std::string &text, const char *item = "msg-1")
{
    return Json{{"write",
                 {{"method", "item/agentMessage/delta"},
                  {"params", {{"threadId", "thr-1"}, {"turnId", "turn-1"}, {"itemId", item}, {"delta", text}}}}}};
}

} // namespace cutoff

class CutOffAnswersTest : public QObject {
    Q_OBJECT
private slots:
    // What a rebuild from the engine's history makes of the chat's cut-off answers.
    void keptUntilTheEngineHoldsThem_data()
    {
        using namespace cutoff;
        // present is the chat before the rebuild, rebuilt is what the history gave, turns carries
        // the engine's status for each turn, and expected uses the notation of shown().
        QTest::addColumn<Json>("present");
        QTest::addColumn<Json>("rebuilt");
        QTest::addColumn<Json>("turns");
        QTest::addColumn<QStringList>("expected");
        const Json partial = message("assistant", "частичный", "t1", "msg-1", true);
        const Json asked = message("user", "вопрос", "t1", "u-1");
        const Json more = message("user", "ещё", "t2", "u-2");
        const Json answered = message("assistant", "ответ", "t2", "msg-2");
        const Json earlier = message("user", "раньше", "t0", "u-0");
        // The same partial answer, bound to another thread than the thr-1 the test passes in.
        Json elsewhere = partial;
        elsewhere["provider_thread_id"] = "thr-0";
        // Both sides hold item msg-1, so the engine's full text stands and the partial one goes.
        QTest::newRow("the engine holds that answer")
            << Json::array({asked, partial}) << Json::array({asked, message("assistant", "целиком", "t1", "msg-1")})
            << Json::array({turn("t1", "interrupted")}) << QStringList{"вопрос", "целиком"};
        // The ids differ here, msg-1 against msg-9. It is the completed status of t1 that makes
        // the partial answer obsolete.
        QTest::newRow("the engine finished the turn")
            << Json::array({asked, partial}) << Json::array({asked, message("assistant", "итог", "t1", "msg-9")})
            << Json::array({turn("t1", "completed")}) << QStringList{"вопрос", "итог"};
        // Neither the item nor a completed turn replaces the partial answer, so it is carried over
        // with its mark.
        QTest::newRow("the engine's turn ended without it")
            << Json::array({asked, partial}) << Json::array({asked}) << Json::array({turn("t1", "interrupted")})
            << QStringList{"вопрос", "частичный*"};
        // The answer is placed by its turn: behind the question of t1 and ahead of the question of
        // t2. Appending it at the end would fail this row.
        QTest::newRow("in its turn, before a later one")
            << Json::array({asked, partial, more, answered}) << Json::array({asked, more, answered})
            << Json::array({turn("t1", "interrupted"), turn("t2", "completed")})
            << QStringList{"вопрос", "частичный*", "ещё", "ответ"};
        // No status is known for t1, and that counts as not finished: the answer stays.
        QTest::newRow("a turn the engine does not have")
            << Json::array({earlier, partial}) << Json::array({earlier}) << Json::array({turn("t0", "completed")})
            << QStringList{"раньше", "частичный*"};
        QTest::newRow("one of an earlier thread stays with it")
            << Json::array({elsewhere}) << Json::array({asked}) << Json::array() << QStringList{"вопрос"};
        // The same interrupted turn as above, but without the cut-off key. The mark decides, not
        // the absence from the history.
        QTest::newRow("an answer that was not cut off")
            << Json::array({asked, message("assistant", "местный", "t1", "msg-1")}) << Json::array({asked})
            << Json::array({turn("t1", "interrupted")}) << QStringList{"вопрос"};
    }
    void keptUntilTheEngineHoldsThem()
    {
        QFETCH(Json, present);
        QFETCH(Json, rebuilt);
        QFETCH(Json, turns);
        QFETCH(QStringList, expected);
        const std::vector<Json> kept = keepCutOffAnswers(std::vector<Json>(present.begin(), present.end()),
                                                         std::vector<Json>(rebuilt.begin(), rebuilt.end()), turns, Json("thr-1"));
        QCOMPARE(cutoff::shown(kept), expected);
    }

    // The streamed answer reaches the disk at most once an interval, and
    // ends cut off when the engine goes before it was written to its end.
    void streamedAnswerSavedWhileItStreams()
    {
        using namespace cutoff;
        Road road;
        Json answers = road::signedInAnswers();
        answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
        // Two groups of two deltas for msg-1, then its completion with a different text and the
        // start of msg-2, and finally an exit while msg-2 is still open.
        const Json script = Json::array({
            Json{{"await", "turn/start"}},
            Json{{"write", {{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}}}}},
            delta("Первая часть. "),
            delta("Вторая часть. "),
            Json{{"await", "account/rateLimits/read"}},
            delta("Третья часть. "),
            delta("Четвёртая часть. "),
            Json{{"await", "account/rateLimits/read"}},
            Json{{"write",
                  {{"method", "item/completed"},
                   {"params",
                    {{"threadId", "thr-1"},
                     {"turnId", "turn-1"},
                     {"item", {{"type", "agentMessage"}, {"id", "msg-1"}, {"text", "Четыре части готовы."}}}}}}}},
            delta("Итог: ", "msg-2"),
            Json{{"await", "account/rateLimits/read"}},
            Json{{"exit", 1}},
        });
        road.scenario(Json{{"answers", answers}, {"script", script}});
        QVERIFY(road::failureOf(road.controller->createProject(QStringLiteral("Кафе"))).isEmpty());
        road.connect();
        QVERIFY(zelvora::test::awaitTask(road.controller->send(QStringLiteral("Сделай меню"))));
        // Gives an empty string while the last message is still the user's, so it can be polled
        // before the first delta arrives.
        const auto answer = [&road]() -> QString {
            const Json &last = road.controller->project()->messages.back();
            return last.value("role", "") == "assistant" ? QString::fromStdString(last.value("text", std::string())) : QString();
        };
        // Both deltas must be in before the clock moves, or the save could hold the first part
        // alone.
        QTRY_COMPARE(answer(), QStringLiteral("Первая часть. Вторая часть. "));
        road.clock.advance(BrennikController::kStreamSaveMs);
        QCOMPARE(textOf(onDisk(road)), answer());

        runDetached(road.controller->refreshQuota());
        QTRY_COMPARE(answer(), QStringLiteral("Первая часть. Вторая часть. Третья часть. Четвёртая часть. "));
        // One millisecond short of the interval the disk still holds two parts while memory holds
        // four; the last millisecond brings the second save.
        road.clock.advance(BrennikController::kStreamSaveMs - 1);
        QCOMPARE(textOf(onDisk(road)), QStringLiteral("Первая часть. Вторая часть. "));
        road.clock.advance(1);
        const Json kept = onDisk(road);
        QCOMPARE(textOf(kept), answer());
        QVERIFY(isCutOffAnswer(kept));
        // Through the stream journal: the store itself waits for the turn's end.
        QVERIFY(!stored(road).contains("Четвёртая часть."));

        // The answer ends and the next one streams: both are kept, only the
        // second cut off.
        runDetached(road.controller->refreshQuota());
        QTRY_COMPARE(answer(), QStringLiteral("Итог: "));
        road.clock.advance(BrennikController::kStreamSaveMs);
        {
            TestClock clock;
            BrennikController reread(road.profile, clock);
            zelvora::test::awaitTask(reread.load(false));
            const std::vector<Json> &messages = reread.project()->messages;
            // The user's task, the finished msg-1 and the open msg-2. The text of msg-1 is the one
            // from item/completed, not the four streamed parts.
            QCOMPARE(messages.size(), std::size_t(3));
            QCOMPARE(textOf(messages[1]), QStringLiteral("Четыре части готовы."));
            QVERIFY(!isCutOffAnswer(messages[1]));
            QCOMPARE(textOf(messages[2]), QStringLiteral("Итог: "));
            QVERIFY(isCutOffAnswer(messages[2]));
        }

        // The engine ends mid-answer: the answer is kept, cut off, in the store.
        runDetached(road.controller->refreshQuota());
        QTRY_VERIFY(!road.controller->connected());
        const Json &last = road.controller->project()->messages.back();
        QVERIFY(isCutOffAnswer(last));
        // The default is null, so a missing key fails as well: streaming must be present and
        // false.
        QVERIFY(last.value("streaming", Json()) == Json(false));
        QTRY_VERIFY(stored(road).contains("\"cut_off\":true"));
        // Looked at only after the store holds the answer, since until then the journal is the one
        // place on disk that has it.
        QVERIFY(!QFileInfo::exists(road.profile + QStringLiteral("/streamed-answer.json")));
    }
};

ZELVORA_TEST(CutOffAnswersTest)
#include "cut_off_answers_test.moc"
