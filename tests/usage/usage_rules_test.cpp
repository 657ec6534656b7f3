/*
 * Checks the rules behind usage accounting without a relay, an engine or a window. It covers the
 * path from raw counts to a report: token counts are validated and subtracted, a session log is
 * reduced to one audited turn, and texts and file names are sorted into coding or household. It
 * also fixes when a queue row still has to be sent or is done with, which replies can be shown,
 * and how the values are written. Most cases are table rows that differ from a valid input in one
 * point, so a failing row names the rule that broke.
 */
#include "test_support.h"

#include "crypto.h"
#include "usage_accounting.h"
#include "usage_page.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace quillon;

#include "json_metatype.h"

namespace {

// Comparing the dumped text also checks the order of the keys and that none is added or left out.
QString shownCounts(const std::optional<Json> &counts) { return counts ? QString::fromStdString(counts->dump()) : QStringLiteral("<none>"); }

QByteArray logEvent(const Json &payload) { return QByteArray::fromStdString(Json{{"type", "event_msg"}, {"payload", payload}}.dump()); }

// The first pair is the running total of the log, the second the latest step alone. In each record
// the total is made to equal input plus output.
QByteArray tokenCount(qint64 totalInput, qint64 totalOutput, qint64 lastInput, qint64 lastOutput)
{
    const auto record = [](qint64 input, qint64 output) {
        return Json{{"input_tokens", input}, {"cached_input_tokens", 0}, {"output_tokens", output},
                    {"reasoning_output_tokens", 0}, {"total_tokens", input + output}};
    };
    return logEvent(Json{{"type", "token_count"},
                      {"info", {{"total_token_usage", record(totalInput, totalOutput)}, {"last_token_usage", record(lastInput, lastOutput)}}}});
}

// A user message as the log holds it, with the text inside a list of content parts.
QByteArray userSays(const std::string &text)
{
    return QByteArray::fromStdString(
        Json{{"type", "response_item"},
             {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}}}}
            .dump());
}

} // namespace

class UsageRulesTest : public QObject {
    Q_OBJECT
private slots:
    void counts_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("expected");
        // The shared result has a cache write count of 0, although neither input names one: that
        // count may be absent, while a missing cached count is refused below.
        const QString five = QStringLiteral("{\"input_tokens\":10,\"cached_input_tokens\":4,\"cache_write_input_tokens\":0,"
                                            "\"output_tokens\":3,\"reasoning_output_tokens\":1,\"total_tokens\":13}");
        QTest::newRow("camel case without cache write")
            << Json{{"inputTokens", 10}, {"cachedInputTokens", 4}, {"outputTokens", 3}, {"reasoningOutputTokens", 1}, {"totalTokens", 13}}
            << five;
        // Both spellings of the input are present. Taking 99 would also break the total, since 99
        // + 3 is not 13.
        QTest::newRow("snake case wins")
            << Json{{"input_tokens", 10}, {"inputTokens", 99}, {"cached_input_tokens", 4}, {"output_tokens", 3},
                    {"reasoning_output_tokens", 1}, {"total_tokens", 13}}
            << five;
        QTest::newRow("no cached count") << Json{{"inputTokens", 10}, {"outputTokens", 3}, {"reasoningOutputTokens", 1}, {"totalTokens", 13}}
                                         << "<none>";
        // One token more than a million million. The total agrees with it, so only the size can be
        // the reason for refusing.
        QTest::newRow("above the limit")
            << Json{{"inputTokens", 1'000'000'000'001}, {"cachedInputTokens", 0}, {"outputTokens", 0}, {"reasoningOutputTokens", 0},
                    {"totalTokens", 1'000'000'000'001}}
            << "<none>";
        // The total is right on purpose, -1 + 1 = 0, so that the sum check can't hide a missing
        // check of the sign.
        QTest::newRow("negative") << Json{{"inputTokens", -1}, {"cachedInputTokens", 0}, {"outputTokens", 1}, {"reasoningOutputTokens", 0}, {"totalTokens", 0}}
                                  << "<none>";
        // 10.0 equals 10 in value, but JSON holds it as a floating-point number, and only integers
        // are taken.
        QTest::newRow("not an integer")
            << Json{{"inputTokens", 10.0}, {"cachedInputTokens", 0}, {"outputTokens", 3}, {"reasoningOutputTokens", 0}, {"totalTokens", 13}}
            << "<none>";
        QTest::newRow("total is not input plus output")
            << Json{{"inputTokens", 10}, {"cachedInputTokens", 0}, {"outputTokens", 3}, {"reasoningOutputTokens", 0}, {"totalTokens", 14}}
            << "<none>";
        // The two cache counts are judged together: 6 and 5 each fit into 10, but their sum of 11
        // does not.
        QTest::newRow("cache above input")
            << Json{{"inputTokens", 10}, {"cachedInputTokens", 6}, {"cacheWriteInputTokens", 5}, {"outputTokens", 3},
                    {"reasoningOutputTokens", 0}, {"totalTokens", 13}}
            << "<none>";
        QTest::newRow("reasoning above output")
            << Json{{"inputTokens", 10}, {"cachedInputTokens", 0}, {"outputTokens", 3}, {"reasoningOutputTokens", 4}, {"totalTokens", 13}}
            << "<none>";
        QTest::newRow("not a map") << Json::array() << "<none>";
    }
    void counts()
    {
        QFETCH(Json, value);
        QFETCH(QString, expected);
        QCOMPARE(shownCounts(usageCounts(value)), expected);
    }

    void difference()
    {
        // Subtracted field by field from the later record: 30 - 10 = 20 input, 5 - 5 = 0 cached, 8
        // - 3 = 5 output and 38 - 13 = 25 in total.
        const Json later = *usageCounts(Json{{"inputTokens", 30}, {"cachedInputTokens", 5}, {"outputTokens", 8},
                                             {"reasoningOutputTokens", 2}, {"totalTokens", 38}});
        const Json earlier = *usageCounts(Json{{"inputTokens", 10}, {"cachedInputTokens", 5}, {"outputTokens", 3},
                                               {"reasoningOutputTokens", 0}, {"totalTokens", 13}});
        QCOMPARE(shownCounts(_difference(later, earlier)),
                 QStringLiteral("{\"input_tokens\":20,\"cached_input_tokens\":0,\"cache_write_input_tokens\":0,"
                                "\"output_tokens\":5,\"reasoning_output_tokens\":2,\"total_tokens\":25}"));
        // The other way round the fields would be negative, so there is no result at all, rather
        // than one cut off at zero.
        QCOMPARE(shownCounts(_difference(earlier, later)), QStringLiteral("<none>"));
        // No usage between two readings is a valid difference and must not be confused with an
        // impossible one.
        QCOMPARE(shownCounts(_difference(_zero(), _zero())), QString::fromStdString(_zero().dump()));
    }

    void safeModel_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("kept");
        QTest::newRow("letters and marks") << "gpt-5.1_codex:max/low" << true;
        QTest::newRow("160 characters") << QString(160, u'a') << true;
        QTest::newRow("161 characters") << QString(161, u'a') << false;
        QTest::newRow("a blank") << "gpt 5" << false;
        // In many regular expressions "$" also matches just before a final line feed. This row
        // makes sure that the whole string is tested.
        QTest::newRow("a line feed at the end") << "gpt\n" << false;
    }
    void safeModel()
    {
        QFETCH(QString, model);
        QFETCH(bool, kept);
        // A refused name comes back as an empty string; it is not shortened or repaired.
        QCOMPARE(UsageAccounting::_safeModel(model), kept ? model : QString());
    }

    void category_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Verb and noun must be found across capitals, line breaks and runs of blanks.
        QTest::newRow("capitals and a line break") << "СДЕЛАЙ\n\n  новую КНОПКУ" << "coding";
        // The gap is counted from the end of the matched stem "сдела": one letter, a blank, 101
        // marks and another blank make 104, which is over the limit of 100.
        QTest::newRow("too far apart") << QStringLiteral("сделай ") + QString(101, u'x') + QStringLiteral(" кнопку") << "<none>";
        // Exactly 100 characters lie between the stem and the noun, the widest gap that still
        // counts.
        QTest::newRow("100 apart") << QStringLiteral("сдела") + QString(100, u'x') + QStringLiteral("кнопку") << "coding";
        QTest::newRow("technical word") << "Что такое Docker?" << "coding";
        // Starts with the letters of a technical term, which must stand as a word of its own to
        // count.
        QTest::newRow("technical word inside another") << "gitara" << "<none>";
        QTest::newRow("fixing the microphone") << "почини, пожалуйста, микрофон" << "coding";
        QTest::newRow("household") << "Напиши письмо арендодателю" << "household";
        // Here the beginning of the word is enough, unlike the technical terms above.
        QTest::newRow("household word") << "бытовуха" << "household";
        // Both signals are present and the household one comes first in the text, yet coding wins.
        QTest::newRow("coding first") << "составь договор и исправь баг" << "coding";
        QTest::newRow("nothing") << "привет" << "<none>";
    }
    void category()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(_usageCategorySignal(text).value_or(QStringLiteral("<none>")), expected);
    }

    void conversation()
    {
        const QStringList docs{QStringLiteral("plan.docx"), QStringLiteral("notes.txt")};
        // The neutral "спасибо" neither adds a signal nor cancels the one before it.
        QCOMPARE(usageConversationOperation({QStringLiteral("напиши письмо"), QStringLiteral("спасибо")}, {}),
                 QStringLiteral("household"));
        // One coding message outweighs both the household message and the two document names.
        QCOMPARE(usageConversationOperation({QStringLiteral("напиши письмо"), QStringLiteral("исправь ошибку в коде")}, docs),
                 QStringLiteral("coding"));
        // With no signal in the text, the file names decide, and the case of the extension does
        // not matter.
        QCOMPARE(usageConversationOperation({QStringLiteral("привет")}, {QStringLiteral("src/main.PY")}), QStringLiteral("coding"));
        QCOMPARE(usageConversationOperation({QStringLiteral("привет")}, docs), QStringLiteral("household"));
        // Only the last extension counts, so this is a text file and not a script.
        QCOMPARE(usageOperation({QStringLiteral("x.py.txt")}), QStringLiteral("household"));
    }

    void aiAccount_data()
    {
        QTest::addColumn<Json>("account");
        QTest::addColumn<Json>("expected");
        // The id is a hash of the kind and the address after trimming and lowering, so the same
        // account written in another way gets the same id.
        const QString id = resourceHash("chatgpt:owner@example.test");
        QTest::newRow("observed") << Json{{"type", "chatgpt"}, {"email", " Owner@Example.TEST "}}
                                  << Json{{"state", "observed"}, {"kind", "chatgpt"}, {"id", id.toStdString()}, {"label", "ow***@example.test"}};
        // The label shows at most two characters of the local part; with just one, that one is
        // shown.
        QTest::newRow("one-letter local part")
            << Json{{"type", "chatgpt"}, {"email", "a@b.c"}}
            << Json{{"state", "observed"}, {"kind", "chatgpt"}, {"id", resourceHash("chatgpt:a@b.c").toStdString()}, {"label", "a***@b.c"}};
        // The label keeps 85 of the 90 domain characters, but the id is still made from the whole
        // address. Two long domains that differ only at their end stay distinct.
        const std::string longDomain = std::string(90, 'd');
        QTest::newRow("long domain cut in the label")
            << Json{{"type", "chatgpt"}, {"email", "ab@" + longDomain}}
            << Json{{"state", "observed"}, {"kind", "chatgpt"}, {"id", resourceHash(QByteArray::fromStdString("chatgpt:ab@" + longDomain)).toStdString()},
                    {"label", "ab***@" + std::string(85, 'd')}};
        // A known kind is kept even though it names no account; the unknown type in the next row
        // is dropped from the result.
        QTest::newRow("api key") << Json{{"type", "apiKey"}} << Json{{"state", "unknown"}, {"kind", "apiKey"}};
        QTest::newRow("unknown type") << Json{{"type", "other"}, {"email", "a@b.c"}} << Json{{"state", "unknown"}};
        QTest::newRow("blank inside") << Json{{"type", "chatgpt"}, {"email", "a b@c.d"}} << Json{{"state", "unknown"}, {"kind", "chatgpt"}};
        QTest::newRow("two at signs") << Json{{"type", "chatgpt"}, {"email", "a@b@c"}} << Json{{"state", "unknown"}, {"kind", "chatgpt"}};
        // One character more than the 64 that mail standards allow in front of the at sign.
        QTest::newRow("65-character local part")
            << Json{{"type", "chatgpt"}, {"email", std::string(65, 'a') + "@b.c"}} << Json{{"state", "unknown"}, {"kind", "chatgpt"}};
        QTest::newRow("not a map") << Json("x") << Json{{"state", "unknown"}};
    }
    void aiAccount()
    {
        QFETCH(Json, account);
        QFETCH(Json, expected);
        QCOMPARE(QString::fromStdString(usageAIAccount(account).dump()), QString::fromStdString(expected.dump()));
    }

    void audit()
    {
        // One turn inside a longer log. The count before task_started is the baseline of 100 + 10
        // = 110 tokens, and the turn then brings two steps of 30 input tokens, with 5 and 7 output
        // tokens, under two different models.
        const std::vector<QByteArray> lines{
            tokenCount(100, 10, 100, 10),
            logEvent({{"type", "task_started"}, {"turn_id", "t2"}}),
            QByteArray::fromStdString(Json{{"type", "turn_context"}, {"payload", {{"turn_id", "t2"}, {"model", "m-1"}}}}.dump()),
            userSays("<environment_context>напиши письмо</environment_context>"),
            userSays("исправь ошибку в коде"),
            tokenCount(130, 15, 30, 5),
            QByteArray::fromStdString(Json{{"type", "turn_context"}, {"payload", {{"turn_id", "t2"}, {"model", "m-2"}}}}.dump()),
            tokenCount(160, 22, 30, 7),
            logEvent({{"type", "task_complete"}, {"turn_id", "t2"}}),
        };
        const std::optional<UsageAudit> audit = parseUsageAudit(lines, QStringLiteral("t2"));
        QVERIFY(audit);
        // Last total minus baseline: 160 - 100 = 60 input and 22 - 10 = 12 output, which agrees
        // with the sum of the two steps.
        QCOMPARE(audit->counts["input_tokens"].get<qint64>(), 60);
        QCOMPARE(audit->counts["output_tokens"].get<qint64>(), 12);
        QCOMPARE(audit->quality, QStringLiteral("reported"));
        // The largest single step, not the sum: both steps had 30 input tokens.
        QCOMPARE(audit->maxStepInputTokens, 30);
        // The model named last is reported, and the flag below records that it was not the only
        // one.
        QCOMPARE(audit->model.value_or(QString()), QStringLiteral("m-2"));
        QVERIFY(audit->mixedModels);
        QVERIFY(audit->finished);
        QCOMPARE(audit->status.value_or(QString()), QStringLiteral("completed"));
        // Comes from the second user message. The first one holds a household phrase, but inside
        // the engine's context block, which is passed over.
        QCOMPARE(audit->operation.value_or(QString()), QStringLiteral("coding"));
        QCOMPARE(audit->baseline["total_tokens"].get<qint64>(), 110);
        // A turn that the log does not contain gives no audit, rather than one with zero counts.
        QVERIFY(!parseUsageAudit(lines, QStringLiteral("t9")));

        // A broken count line inside the turn and a spawned agent make it partial.
        std::vector<QByteArray> broken = lines;
        // Index 6 lies after the first count of the turn and before the change of model, so the
        // cut-off line falls inside the turn.
        broken.insert(broken.begin() + 6, QByteArray("{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\""));
        QCOMPARE(parseUsageAudit(broken, QStringLiteral("t2"))->quality, QStringLiteral("partial"));
        std::vector<QByteArray> spawned = lines;
        // The counts themselves stay whole here; the spawned agent alone lowers the quality.
        spawned.insert(spawned.begin() + 6,
                       QByteArray::fromStdString(
                           Json{{"type", "response_item"}, {"payload", {{"type", "function_call"}, {"name", "spawn_agent"}}}}.dump()));
        QVERIFY(parseUsageAudit(spawned, QStringLiteral("t2"))->children);
        QCOMPARE(parseUsageAudit(spawned, QStringLiteral("t2"))->quality, QStringLiteral("partial"));
        // The engine's own context block alone decides no category.
        const std::vector<QByteArray> context{logEvent({{"type", "task_started"}, {"turn_id", "t1"}}),
                                              userSays("  <environment_context>исправь ошибку в коде</environment_context>"),
                                              tokenCount(10, 1, 10, 1)};
        QVERIFY(!parseUsageAudit(context, QStringLiteral("t1"))->operation);
        // Interrupted and aborted turns.
        std::vector<QByteArray> aborted = lines;
        // Takes the place of task_complete, so the turn now ends in this way only.
        aborted.back() = logEvent({{"type", "turn_aborted"}, {"turn_id", "t2"}});
        QCOMPARE(parseUsageAudit(aborted, QStringLiteral("t2"))->status.value_or(QString()), QStringLiteral("interrupted"));
    }

    void logPlaces()
    {
        QTemporaryDir root;
        const QString home = root.filePath(QStringLiteral("codex"));
        QDir().mkpath(home + QStringLiteral("/sessions/2026"));
        // Begins with the same letters as the real folder, so a plain comparison of path prefixes
        // would wrongly accept it.
        QDir().mkpath(home + QStringLiteral("/sessions-old"));
        const QString inside = home + QStringLiteral("/sessions/2026/a.jsonl");
        zelvora::test::writeFile(inside, "{}\n");
        zelvora::test::writeFile(home + QStringLiteral("/sessions-old/a.jsonl"), "{}\n");
        zelvora::test::writeFile(home + QStringLiteral("/sessions/2026/a.json"), "{}\n");
        QVERIFY(usageLogInsideEngineHome(inside, home));
        QVERIFY(!usageLogInsideEngineHome(home + QStringLiteral("/sessions-old/a.jsonl"), home));
        // Lies in the right folder; the extension alone rules it out.
        QVERIFY(!usageLogInsideEngineHome(home + QStringLiteral("/sessions/2026/a.json"), home));
        // The text of this path starts inside the sessions folder, but its ".." parts lead out of
        // it. The place must be judged after they are resolved.
        QVERIFY(!usageLogInsideEngineHome(home + QStringLiteral("/sessions/2026/../../sessions-old/a.jsonl"), home));
        // A sessions folder that is itself a link to somewhere else.
        const QString other = root.filePath(QStringLiteral("other"));
        QDir().mkpath(other);
        zelvora::test::writeFile(other + QStringLiteral("/b.jsonl"), "{}\n");
        QVERIFY(QFile::link(other, home + QStringLiteral("/archived_sessions")));
        // The file can be reached through the link, so it is refused for where it really lies and
        // not for being absent.
        QVERIFY(!usageLogInsideEngineHome(home + QStringLiteral("/archived_sessions/b.jsonl"), home));
    }

    void formats()
    {
        QCOMPARE(usageNumber(Json(1234.0)), QStringLiteral("1234"));
        QCOMPARE(usageNumber(Json(1234)), QStringLiteral("1234"));
        QCOMPARE(usageNumber(Json(12.5)), QStringLiteral("12.5"));
        // Text and booleans are not converted to numbers, even when the text reads like one.
        QCOMPARE(usageNumber(Json("12")), QStringLiteral("—"));
        QCOMPARE(usageNumber(Json(true)), QStringLiteral("—"));
        QCOMPARE(usageMoney(Json(0.00125)), QStringLiteral("USD 0.001250"));
        QCOMPARE(usageMoney(Json("0.1")), QStringLiteral("—"));
        // The day and month are filled up to two digits, but a year of three digits stays as it
        // is.
        QCOMPARE(usageDate(QDateTime(QDate(987, 3, 4), QTime(5, 6))), QStringLiteral("04.03.987 05:06"));
        QCOMPARE(aiAccountLabel(Json()), QStringLiteral("Не зафиксирован"));
        // The state decides first, then the kind: an unknown account reached by API key gets
        // another text than one of no known kind.
        QCOMPARE(aiAccountLabel(Json{{"state", "mixed"}}), QStringLiteral("Аккаунт менялся / не подтверждён"));
        QCOMPARE(aiAccountLabel(Json{{"state", "unknown"}, {"kind", "apiKey"}}), QStringLiteral("API: аккаунт не передан"));
        QCOMPARE(aiAccountLabel(Json{{"state", "unknown"}}), QStringLiteral("Не определён"));
        QCOMPARE(aiAccountLabel(Json{{"state", "observed"}, {"label", "ow***@x.y"}, {"id", "0123456789"}}),
                 QStringLiteral("ow***@x.y · 012345"));
    }

    void readableReports_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<bool>("readable");
        const Json group = {{"requests", 1}, {"tokens", {{"mean", 5}}}};
        // The least that is readable: the summary and the coverage may be empty objects, but both
        // categories must be there, and an item needs a numeric start.
        const Json good = {{"summary", Json::object()},
                           {"groups", {{"coding", group}, {"household", group}}},
                           {"coverage", Json::object()},
                           {"items", Json::array({{{"started_at", 1.5}}})}};
        QTest::newRow("complete") << good << true;
        // Leaves out one required part at a time; the key doubles as the name of the row.
        for (const char *key : {"summary", "groups", "coverage", "items"}) {
            Json missing = good;
            missing.erase(key);
            QTest::newRow(key) << missing << false;
        }
        Json oneGroup = good;
        oneGroup["groups"].erase("household");
        QTest::newRow("one category") << oneGroup << false;
        Json textStart = good;
        // The same number written as text is refused, not converted.
        textStart["items"][0]["started_at"] = "1.5";
        QTest::newRow("text start") << textStart << false;
        Json noNext = good;
        // The complete reply does without has_more. Once it is true, the next offset is needed,
        // because the page asks for the following records with it.
        noNext["has_more"] = true;
        QTest::newRow("more without next offset") << noNext << false;
        Json textUser = good;
        // The list of accounts may be missing, as above, but an id in it has to be a number.
        textUser["accounts"] = Json::array({{{"user_id", "7"}}});
        QTest::newRow("text user id") << textUser << false;
    }
    void readableReports()
    {
        QFETCH(Json, reply);
        QFETCH(bool, readable);
        QCOMPARE(usageReportReadable(reply), readable);
    }

    void ingestRefusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("forContent");
        // These three statuses blame the body itself, so sending the same body again would bring
        // the same answer. The statuses further down can pass without any change to the row.
        QTest::newRow("400 bad request") << 400 << true;
        QTest::newRow("413 too large") << 413 << true;
        QTest::newRow("422 unprocessable") << 422 << true;
        QTest::newRow("401 session lost") << 401 << false;
        QTest::newRow("403 forbidden") << 403 << false;
        QTest::newRow("404 not found") << 404 << false;
        QTest::newRow("408 time-out") << 408 << false;
        QTest::newRow("409 conflict") << 409 << false;
        QTest::newRow("429 too many") << 429 << false;
        QTest::newRow("500 server") << 500 << false;
        QTest::newRow("503 unavailable") << 503 << false;
        // Status 0 stands for a request that got no HTTP answer, so it says nothing about the
        // content.
        QTest::newRow("no answer") << 0 << false;
    }
    void ingestRefusals()
    {
        QFETCH(int, status);
        QFETCH(bool, forContent);
        QCOMPARE(usageIngestRefusedForContent(status), forContent);
    }

    void queueStates_data()
    {
        QTest::addColumn<Json>("row");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("settled");
        // A refusal holds only for the revision it names. The rows below use revision 3, apart
        // from the last, so refusedAt3 is current and refusedAt2 is out of date.
        const Json refusedAt3 = {{"revision", 3}, {"reason", "Неверные счётчики"}, {"at", 1765000000.5}};
        const Json refusedAt2 = {{"revision", 2}, {"reason", "Неверные счётчики"}, {"at", 1765000000.5}};
        QTest::newRow("finished, acknowledged") << Json{{"status", "completed"}, {"revision", 3}, {"_ack", 3}} << false << true;
        // Revision 3 is newer than the acknowledged 2, so the row still has to be sent and can't
        // be settled.
        QTest::newRow("finished, not acknowledged") << Json{{"status", "completed"}, {"revision", 3}, {"_ack", 2}} << true << false;
        // The relay holds no revision of it: the store is its only copy.
        QTest::newRow("finished, set aside, never acknowledged")
            << Json{{"status", "failed"}, {"revision", 3}, {"_ack", 0}, {"_refused", refusedAt3}} << false << false;
        QTest::newRow("finished, set aside without an ack")
            << Json{{"status", "failed"}, {"revision", 3}, {"_refused", refusedAt3}} << false << false;
        // Not pending, as revision 3 was refused, and settled, as the relay already holds revision
        // 2. An acknowledgement of 0 in the row further up does not count as one.
        QTest::newRow("finished, set aside after an earlier ack")
            << Json{{"status", "failed"}, {"revision", 3}, {"_ack", 2}, {"_refused", refusedAt3}} << false << true;
        // The refusal was for revision 2, so revision 3 is tried again.
        QTest::newRow("changed after it was set aside")
            << Json{{"status", "completed"}, {"revision", 3}, {"_ack", 0}, {"_refused", refusedAt2}} << true << false;
        // A refusal stops the sending, but a running turn can't be settled, not even when its
        // current revision is acknowledged, as in the next row.
        QTest::newRow("running, set aside") << Json{{"status", "running"}, {"revision", 3}, {"_refused", refusedAt3}} << false << false;
        QTest::newRow("running, acknowledged") << Json{{"status", "running"}, {"revision", 3}, {"_ack", 3}} << false << false;
        // A missing acknowledgement counts as none, so revision 1 is still to be sent.
        QTest::newRow("unknown, without an ack") << Json{{"status", "unknown"}, {"revision", 1}} << true << false;
    }
    void queueStates()
    {
        QFETCH(Json, row);
        QFETCH(bool, pending);
        QFETCH(bool, settled);
        QCOMPARE(usageRowPending(row), pending);
        QCOMPARE(usageRowSettled(row), settled);
    }

    void reportQuery()
    {
        // Given in UTC so that the expected text does not depend on the time zone of the machine.
        const QDateTime start = QDateTime(QDate(2026, 12, 16), QTime(0, 0), Qt::UTC);
        // Filters without a value are left out entirely, not sent as empty parameters.
        QCOMPARE(UsageAccounting::reportPath(start, start.addDays(1), QStringLiteral("all"), 0, std::nullopt, std::nullopt),
                 QStringLiteral("/api/usage/report?start=2026-12-16T00%3A00%3A00Z&end=2026-12-17T00%3A00%3A00Z&operation=all"
                                "&offset=0&limit=50"));
        // The path names the user before the account, although the arguments come the other way
        // round. The blank is escaped as %20, not as a plus sign.
        QCOMPARE(UsageAccounting::reportPath(start, start.addDays(1), QStringLiteral("coding"), 50, QStringLiteral("a b"), 7),
                 QStringLiteral("/api/usage/report?start=2026-12-16T00%3A00%3A00Z&end=2026-12-17T00%3A00%3A00Z&operation=coding"
                                "&offset=50&limit=50&user_id=7&ai_account_id=a%20b"));
    }
};

ZELVORA_TEST(UsageRulesTest)
#include "usage_rules_test.moc"
