/*
 * Turns the engine's rate limit replies into small records of a fixed shape, then reads such
 * records back for display and for redeeming a credit. quotaBuckets and resetCredits take the raw
 * reply and drop what fails their checks, so a malformed part gives an empty or null result.
 * availableResetCredit and quotaSummary take a quota record and check its members again before
 * use. Nothing is kept between calls, and the current time comes in as an argument, in seconds for
 * resetCredits but in milliseconds for availableResetCredit.
 */
#include "usage_quota.h"

#include <QDateTime>

#include <cmath>

namespace quillon {

namespace {

constexpr qint64 kFreshQuotaMs = 180'000;
// Caps the entries looked at, not the entries kept, so rejected credits count towards it too.
constexpr std::size_t kCreditsRead = 100;

// The text of a member that names something: a text as it is, another
// value as its JSON; none when absent or null.
std::optional<std::string> nameText(const Json &limit, const char *key)
{
    const auto found = limit.find(key);
    // An explicit null counts as absent so that the caller's default applies; dump() would
    // otherwise yield the text "null".
    if (found == limit.end() || found->is_null())
        return std::nullopt;
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// A window the engine reported with a usable share, or null.
Json quotaWindow(const Json &value)
{
    if (!value.is_object())
        return nullptr;
    const auto used = value.find("usedPercent");
    if (used == value.end() || !used->is_number())
        return nullptr;
    const double share = used->get<double>();
    // NaN compares false with both bounds and would slip through them, hence the separate
    // finiteness test.
    if (!std::isfinite(share) || share < 0 || share > 100)
        return nullptr;
    Json window = Json::object();
    window["usedPercent"] = *used;
    for (const char *key : {"windowDurationMins", "resetsAt"}) {
        const auto found = value.find(key);
        // A zero, negative or non-numeric value only leaves its own key out; the window stays
        // usable with its share alone.
        if (found != value.end() && found->is_number() && found->get<double>() > 0)
            window[key] = *found;
    }
    return window;
}


// The share left of a window, or none when the window reports no usable share.
std::optional<double> remainingShare(const Json &window)
{
    // Checks the window anew because it comes from a quota record, where null stands for a window
    // without a usable share.
    if (!window.is_object())
        return std::nullopt;
    const auto used = window.find("usedPercent");
    if (used == window.end() || !used->is_number())
        return std::nullopt;
    const double value = used->get<double>();
    if (!std::isfinite(value) || value < 0 || value > 100)
        return std::nullopt;
    return 100.0 - value;
}

} // namespace

// The limit must be a JSON object, since value() throws on other types; quotaBuckets tests this
// before both of its calls.
Json quotaBucket(const Json &limit)
{
    const std::optional<std::string> id = nameText(limit, "limitId");
    Json bucket = Json::object();
    bucket["id"] = id.value_or("codex");
    // The name falls back to the id before the fixed text: a limit with only "limitId" set to "x"
    // gets the name "x", and one with neither gets "Codex".
    bucket["name"] = nameText(limit, "limitName").value_or(id.value_or("Codex"));
    bucket["primary"] = quotaWindow(limit.value("primary", Json()));
    bucket["secondary"] = quotaWindow(limit.value("secondary", Json()));
    return bucket;
}

Json quotaBuckets(const Json &reply)
{
    Json buckets = Json::array();
    if (!reply.is_object())
        return buckets;
    const auto byId = reply.find("rateLimitsByLimitId");
    // A map with entries takes precedence over "rateLimits", even when none of its entries is an
    // object and the result stays empty.
    if (byId != reply.end() && byId->is_object() && !byId->empty()) {
        for (const auto &[key, value] : byId->items()) {
            if (!value.is_object())
                continue;
            // The entry's own "limitId" wins over its key.
            Json limit = Json::object();
            // Must be set before the members are copied, as the copy overwrites it when the entry
            // has a "limitId" of its own.
            limit["limitId"] = key;
            for (const auto &[member, content] : value.items())
                limit[member] = content;
            buckets.push_back(quotaBucket(limit));
        }
        return buckets;
    }
    const auto single = reply.find("rateLimits");
    if (single != reply.end() && single->is_object())
        buckets.push_back(quotaBucket(*single));
    return buckets;
}

Json resetCredits(const Json &reply, qint64 nowUnixSeconds)
{
    if (!reply.is_object())
        return Json::object();
    const auto found = reply.find("rateLimitResetCredits");
    if (found == reply.end() || !found->is_object())
        return Json::object();
    const Json &record = *found;
    const auto count = record.find("availableCount");
    if (count == record.end() || !count->is_number_integer() || count->get<qint64>() < 0)
        return Json::object();
    Json summary = Json::object();
    summary["available"] = count->get<qint64>();
    const auto credits = record.find("credits");
    const bool listed = credits != record.end() && credits->is_array();
    // Tells an engine that listed no credits from one that gave only a count; availableResetCredit
    // relies on the difference.
    summary["details_known"] = listed;
    Json kept = Json::array();
    if (listed) {
        std::size_t seen = 0;
        for (const Json &credit : *credits) {
            if (seen++ >= kCreditsRead)
                break;
            if (!credit.is_object())
                continue;
            const Json id = credit.value("id", Json());
            if (!id.is_string())
                continue;
            // The length is counted in UTF-16 units of the decoded text, not in bytes of the UTF-8
            // original.
            const qsizetype length = QString::fromStdString(id.get<std::string>()).size();
            if (length < 1 || length > 256)
                continue;
            if (credit.value("status", Json()) != Json("available")
                || credit.value("resetType", Json()) != Json("codexRateLimits"))
                continue;
            Json entry = Json::object();
            entry["id"] = id;
            const auto expires = credit.find("expiresAt");
            if (expires != credit.end() && !expires->is_null()) {
                // A credit expiring exactly now is already dropped, while one with no expiry or a
                // null one is kept without "expires_at".
                if (!expires->is_number_integer() || expires->get<qint64>() <= nowUnixSeconds)
                    continue;
                entry["expires_at"] = expires->get<qint64>();
            }
            kept.push_back(std::move(entry));
        }
    }
    summary["credits"] = std::move(kept);
    return summary;
}

std::optional<QString> availableResetCredit(const Json &quota, qint64 nowUnixMillis)
{
    if (!quota.is_object() || quota.contains("error"))
        return std::nullopt;
    const Json checked = quota.value("checked_at", Json());
    if (!checked.is_string())
        return std::nullopt;
    const QDateTime at = QDateTime::fromString(QString::fromStdString(checked.get<std::string>()), Qt::ISODateWithMs);
    // The distance counts in both directions, so a check time ahead of the clock is refused as
    // well: 180000 ms off still passes, 180001 does not.
    if (!at.isValid() || std::llabs(at.toMSecsSinceEpoch() - nowUnixMillis) > kFreshQuotaMs)
        return std::nullopt;
    const Json reset = quota.value("reset", Json());
    if (!reset.is_object())
        return std::nullopt;
    const Json available = reset.value("available", Json());
    if (!available.is_number_integer() || available.get<qint64>() <= 0)
        return std::nullopt;
    const Json credits = reset.value("credits", Json());
    if (credits.is_array() && !credits.empty() && credits[0].is_object() && credits[0].value("id", Json()).is_string())
        return QString::fromStdString(credits[0]["id"].get<std::string>());
    // A bare count gives the empty text, which callers must tell apart from no value; a list that
    // was given but kept nothing ends in no value below.
    if (reset.value("details_known", Json()) == Json(false))
        return QString();
    return std::nullopt;
}

QString quotaSummary(const Json &quota)
{
    QStringList shares;
    const Json buckets = quota.is_object() ? quota.value("buckets", Json::array()) : Json::array();
    if (buckets.is_array()) {
        for (const Json &bucket : buckets) {
            if (!bucket.is_object())
                continue;
            for (const char *window : {"primary", "secondary"}) {
                // Windows without a share are skipped, not shown as zero. Used shares of 37 and 10
                // give "63% / 90%", and 37.5 leaves 62.5, which rounds to 63%.
                if (const auto left = remainingShare(bucket.value(window, Json())))
                    shares << QString::number(qint64(std::llround(*left))) + QLatin1Char('%');
            }
        }
    }
    if (shares.isEmpty())
        return QStringLiteral("Лимиты Codex недоступны");
    return QStringLiteral("Codex: осталось ") + shares.join(QStringLiteral(" / "));
}

bool keySignedIn(const Json &account, bool authenticated)
{
    if (!authenticated)
        return false;
    // No account object, or an empty one, counts as a key sign-in only because authentication was
    // established above.
    if (!account.is_object() || account.empty())
        return true;
    return account.value("type", Json()) == "apiKey";
}

} // namespace quillon
