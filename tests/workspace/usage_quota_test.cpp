/*
 * Checks the functions that turn the engine's rate limit reply into stored quota data, and those
 * that read such data back. quotaBuckets and resetCredits reduce a raw reply to known, valid
 * members. availableResetCredit and quotaSummary take an object holding data of that reduced shape
 * under reset and buckets. The tests are tables of plain Json values, and the current time is
 * passed in, so the results do not depend on the real clock.
 */
#include "test_support.h"

#include "clock.h"
#include "usage_quota.h"

using namespace quillon;

#include "json_metatype.h"

namespace {
// Counted in seconds, like expiresAt in the replies. availableCredit multiplies it by 1000 because
// that function works in milliseconds.
constexpr qint64 kNow = 1'765'000'000;
}

class UsageQuotaTest : public QObject {
    Q_OBJECT
private slots:
    void buckets_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<Json>("expected");
        // A missing or rejected window is expected as an explicit null, so a bucket always has
        // both the primary and the secondary member.
        const Json none = nullptr;
        // The entry named other holds a number instead of an object and is dropped. With no
        // limitName, the name falls back to the id.
        QTest::newRow("by id, key becomes the id")
            << Json{{"rateLimitsByLimitId", {{"codex", {{"primary", {{"usedPercent", 10}}}}}, {"other", 5}}}}
            << Json::array({{{"id", "codex"}, {"name", "codex"}, {"primary", {{"usedPercent", 10}}}, {"secondary", none}}});
        QTest::newRow("own limitId wins, limitName names it")
            << Json{{"rateLimitsByLimitId", {{"k", {{"limitId", "inner"}, {"limitName", "Недельный"}}}}}}
            << Json::array({{{"id", "inner"}, {"name", "Недельный"}, {"primary", none}, {"secondary", none}}});
        // An empty object counts as no data by id, so the single rateLimits record is used. Its
        // default name is Codex with a capital, unlike the first row, where the name is copied
        // from the key.
        QTest::newRow("empty by id falls back to rateLimits, unnamed is codex")
            << Json{{"rateLimitsByLimitId", Json::object()}, {"rateLimits", {{"primary", nullptr}}}}
            << Json::array({{{"id", "codex"}, {"name", "Codex"}, {"primary", none}, {"secondary", none}}});
        QTest::newRow("rateLimits naming itself")
            << Json{{"rateLimits", {{"limitId", "pro"}}}}
            << Json::array({{{"id", "pro"}, {"name", "pro"}, {"primary", none}, {"secondary", none}}});
        // Members are checked one at a time. In the secondary window a duration of 0 and a reset
        // time given as text are dropped, but the valid share of 0 keeps the window alive.
        QTest::newRow("window keeps only its known members")
            << Json{{"rateLimits",
                     {{"primary", {{"usedPercent", 37.4}, {"windowDurationMins", 300}, {"resetsAt", 1765000000}, {"x", 1}}},
                      {"secondary", {{"usedPercent", 0}, {"windowDurationMins", 0}, {"resetsAt", "soon"}}}}}}
            << Json::array({{{"id", "codex"},
                             {"name", "Codex"},
                             {"primary", {{"usedPercent", 37.4}, {"windowDurationMins", 300}, {"resetsAt", 1765000000}}},
                             {"secondary", {{"usedPercent", 0}}}}});
        // The share decides over the whole window: 100.5 and -1 each turn theirs into null, while
        // the bucket itself stays.
        QTest::newRow("shares outside 0..100 are dropped")
            << Json{{"rateLimits", {{"primary", {{"usedPercent", 100.5}}}, {"secondary", {{"usedPercent", -1}}}}}}
            << Json::array({{{"id", "codex"}, {"name", "Codex"}, {"primary", none}, {"secondary", none}}});
        // Text is not converted to a number. The secondary window shows that 100 itself is still
        // in range.
        QTest::newRow("share as text is dropped")
            << Json{{"rateLimits", {{"primary", {{"usedPercent", "5"}}}, {"secondary", {{"usedPercent", 100}}}}}}
            << Json::array({{{"id", "codex"}, {"name", "Codex"}, {"primary", none}, {"secondary", {{"usedPercent", 100}}}}});
        QTest::newRow("neither") << Json{{"rateLimits", 3}} << Json::array();
    }
    void buckets()
    {
        QFETCH(Json, reply);
        QFETCH(Json, expected);
        // Comparing the dumped text is stricter than comparing values, since 1 and 1.0 are equal
        // as numbers but are written differently.
        QCOMPARE(QString::fromStdString(quotaBuckets(reply).dump()), QString::fromStdString(expected.dump()));
    }

    void credits_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<Json>("expected");
        QTest::newRow("no record") << Json::object() << Json::object();
        QTest::newRow("negative count") << Json{{"rateLimitResetCredits", {{"availableCount", -1}}}} << Json::object();
        // The count has to be stored as an integer. 1.0 is refused although it is a whole number.
        QTest::newRow("float count") << Json{{"rateLimitResetCredits", {{"availableCount", 1.0}}}} << Json::object();
        // The count survives an unreadable list. With details_known false, an empty list means
        // unknown and not that there are no credits.
        QTest::newRow("credits not a list")
            << Json{{"rateLimitResetCredits", {{"availableCount", 2}, {"credits", "x"}}}}
            << Json{{"available", 2}, {"details_known", false}, {"credits", Json::array()}};
        // The one entry that passes each check. The variants below change a single member, so a
        // wrong result points to one rule.
        const Json good = {{"id", "c1"}, {"status", "available"}, {"resetType", "codexRateLimits"}, {"expiresAt", kNow + 60}};
        Json expired = good;
        // A credit that expires exactly now is already expired; the valid one has 60 seconds left.
        expired["expiresAt"] = kNow;
        Json used = good;
        used["status"] = "used";
        Json otherType = good;
        otherType["resetType"] = "other";
        Json longId = good;
        longId["id"] = std::string(257, 'a');
        Json noExpiry = good;
        // A missing expiry is allowed, and the result then has no expires_at member. The new id
        // keeps this entry apart from c1.
        noExpiry.erase("expiresAt");
        noExpiry["id"] = "c2";
        // Six credits go in and two come out, in their original order. Available stays 1 because
        // it is copied from the reply and not counted from the list.
        QTest::newRow("filtered")
            << Json{{"rateLimitResetCredits",
                     {{"availableCount", 1}, {"credits", Json::array({expired, used, otherType, longId, good, noExpiry})}}}}
            << Json{{"available", 1},
                    {"details_known", true},
                    {"credits", Json::array({{{"id", "c1"}, {"expires_at", kNow + 60}}, {{"id", "c2"}}})}};
    }
    void credits()
    {
        QFETCH(Json, reply);
        QFETCH(Json, expected);
        QCOMPARE(QString::fromStdString(resetCredits(reply, kNow).dump()), QString::fromStdString(expected.dump()));
    }

    void availableCredit_data()
    {
        QTest::addColumn<Json>("quota");
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<QString>("expected"); // "<none>" for none
        const Json listed = {{"available", 1}, {"details_known", true}, {"credits", Json::array({{{"id", "c1"}}})}};
        const Json unlisted = {{"available", 2}, {"details_known", false}, {"credits", Json::array()}};
        const Json emptyKnown = {{"available", 2}, {"details_known", true}, {"credits", Json::array()}};
        const Json none = {{"available", 0}, {"details_known", true}, {"credits", Json::array({{{"id", "c1"}}})}};
        QTest::newRow("fresh listed") << Json{{"reset", listed}} << qint64(1000) << QStringLiteral("c1");
        // A positive count without known details gives a credit with an empty id, which is not the
        // same as no credit.
        QTest::newRow("fresh unlisted") << Json{{"reset", unlisted}} << qint64(0) << QString();
        QTest::newRow("known but empty") << Json{{"reset", emptyKnown}} << qint64(0) << QStringLiteral("<none>");
        // The count outranks the list: with 0 available, the listed c1 is not offered.
        QTest::newRow("none available") << Json{{"reset", none}} << qint64(0) << QStringLiteral("<none>");
        QTest::newRow("181 s old") << Json{{"reset", listed}} << qint64(181'000) << QStringLiteral("<none>");
        // A negative age puts checked_at 180 s after now. That is still accepted, while data 181 s
        // old is not.
        QTest::newRow("180 s ahead") << Json{{"reset", listed}} << qint64(-180'000) << QStringLiteral("c1");
        QTest::newRow("with error") << Json{{"reset", listed}, {"error", "x"}} << qint64(0) << QStringLiteral("<none>");
    }
    void availableCredit()
    {
        QFETCH(Json, quota);
        QFETCH(qint64, ageMs);
        QFETCH(QString, expected);
        const qint64 now = kNow * 1000;
        // The time is derived from the age, so an age of 181'000 gives a check made 181 s before
        // now.
        quota["checked_at"] = isoUtcFromMillis(now - ageMs, true).toStdString();
        const std::optional<QString> credit = availableResetCredit(quota, now);
        // The marker text keeps a missing credit apart from a present one with an empty id, which
        // would otherwise both read as an empty string.
        QCOMPARE(credit.value_or(QStringLiteral("<none>")), expected);
        QVERIFY(credit.has_value() == (expected != QLatin1String("<none>")));
    }

    void summary_data()
    {
        QTest::addColumn<Json>("quota");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << Json::object() << QStringLiteral("Лимиты Codex недоступны");
        // The summary shows what is left, in whole percent: 100 - 37.4 = 62.6 becomes 63, and 100
        // - 10 gives 90.
        QTest::newRow("two windows")
            << Json{{"buckets", Json::array({{{"id", "codex"},
                                              {"primary", {{"usedPercent", 37.4}}},
                                              {"secondary", {{"usedPercent", 10}}}}})}}
            << QStringLiteral("Codex: осталось 63% / 90%");
        // The first bucket has no usable window and adds no text at all. The second has one, and
        // its unused share of 0 reads as 100% left.
        QTest::newRow("bad windows add nothing")
            << Json{{"buckets", Json::array({{{"primary", {{"usedPercent", 100.5}}}, {"secondary", {{"usedPercent", -1}}}},
                                             {{"primary", nullptr}, {"secondary", {{"usedPercent", 0}}}}})}}
            << QStringLiteral("Codex: осталось 100%");
    }
    void summary()
    {
        QFETCH(Json, quota);
        QFETCH(QString, expected);
        QCOMPARE(quotaSummary(quota), expected);
    }
};

ZELVORA_TEST(UsageQuotaTest)
#include "usage_quota_test.moc"
