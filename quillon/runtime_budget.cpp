/*
 * Turns a token-usage report into a checked budget and keeps a small JSON record of the latest
 * maintenance stage. The budget holds either all three counts or none, so the rotation test and
 * the trace work from a complete set. The recorder takes a stage and a flat set of fields, such as
 * the budget's trace, and drops the call unless the names and values pass a fixed filter. What
 * passes replaces the previous record, which also carries the last stage other than eligibility.
 */
#include "runtime_budget.h"

#include "atomic_file.h"
#include "strict_json.h"

#include <QFileInfo>

#include <array>
#include <string_view>

namespace quillon {

namespace {

std::optional<qint64> tokenCount(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return std::nullopt;
    const Json &value = object[key];
    if (!value.is_number_integer())
        return std::nullopt;
    // The range check runs unsigned before the cast: a value above the signed 64-bit range would
    // otherwise turn negative.
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        if (count > std::uint64_t(RuntimeContextBudget::kMaxTokens))
            return std::nullopt;
        return qint64(count);
    }
    const auto count = value.get<std::int64_t>();
    if (count < 0 || count > RuntimeContextBudget::kMaxTokens)
        return std::nullopt;
    return qint64(count);
}

Json orNull(const std::optional<qint64> &value) { return value ? Json(*value) : Json(nullptr); }

constexpr std::array<std::string_view, 21> kFieldNames = {
    "turns", "can_rotate", "busy", "handling", "active_job", "linked", "signed_in", "trusted",
    "pending_native", "provider_pending", "approvals", "transcript_failure_stage", "transcript_phase",
    "transcript_syncing", "has_checkpoint", "error_type", "known", "input_tokens", "output_tokens",
    "window_tokens", "reserve_percent",
};

// One unlisted name or unfit value rejects the whole set. Fractions, arrays and nested objects
// fail, and strings must pass the word pattern, so free text such as a message with spaces stays
// out of the file.
bool allowedFields(const Json &fields)
{
    static const TextPattern word(QStringLiteral("[A-Za-z_]{1,64}"));
    if (!fields.is_object())
        return false;
    for (const auto &[key, value] : fields.items()) {
        if (std::find(kFieldNames.begin(), kFieldNames.end(), std::string_view(key)) == kFieldNames.end())
            return false;
        if (value.is_null() || value.is_boolean() || value.is_number_integer())
            continue;
        if (!value.is_string() || !word.matches(QString::fromStdString(value.get<std::string>())))
            return false;
    }
    return true;
}

} // namespace

RuntimeContextBudget RuntimeContextBudget::observe(const Json &tokenUsage)
{
    if (!tokenUsage.is_object() || !tokenUsage.contains("last") || !tokenUsage["last"].is_object())
        return {};
    const std::optional<qint64> input = tokenCount(tokenUsage["last"], "inputTokens");
    const std::optional<qint64> output = tokenCount(tokenUsage["last"], "outputTokens");
    const std::optional<qint64> window = tokenCount(tokenUsage, "modelContextWindow");
    // A zero window would make even an empty context count as full in recommendsRotation. Input
    // and output may fill the window exactly, but not exceed it.
    if (!input || !output || !window || *window == 0 || *input + *output > *window)
        return {};
    RuntimeContextBudget budget;
    budget._input = input;
    budget._output = output;
    budget._window = window;
    return budget;
}

bool RuntimeContextBudget::recommendsRotation() const
{
    if (!known())
        return false;
    // Three quarters of the window, in whole numbers to avoid rounding: with a window of 200000,
    // 150000 used tokens give 600000 >= 600000 and recommend rotation, while 149999 do not.
    return (*_input + *_output) * 4 >= *_window * 3;
}

Json RuntimeContextBudget::trace() const
{
    Json fields = Json::object();
    fields["known"] = known();
    fields["input_tokens"] = orNull(_input);
    fields["output_tokens"] = orNull(_output);
    fields["window_tokens"] = orNull(_window);
    fields["reserve_percent"] = kReservePercent;
    return fields;
}

RuntimeMaintenanceTrace::RuntimeMaintenanceTrace(const QString &profileDirectory)
    : _path(profileDirectory + QStringLiteral("/runtime-maintenance.json"))
{
}

void RuntimeMaintenanceTrace::record(const QString &stage, const Json &fields)
{
    static const TextPattern stageName(QStringLiteral("[a-z_]{1,48}"));
    if (!stageName.matches(stage) || !allowedFields(fields))
        return;
    try {
        // An eligibility record leaves the last outcome in place, so frequent checks do not erase
        // what happened before them.
        if (stage != QLatin1String("eligibility")) {
            _lastOutcome = stage.toStdString();
            _lastOutcomeFields = fields;
        }
        Json record = Json::object();
        record["schema"] = 1;
        record["stage"] = stage.toStdString();
        record["last_outcome"] = _lastOutcome;
        record["last_outcome_fields"] = _lastOutcomeFields;
        // No allowed field name equals one of the keys set above, so the fields cannot overwrite
        // them.
        for (const auto &[key, value] : fields.items())
            record[key] = value;
        const std::string text = record.dump();
        if ((_lastWritten && *_lastWritten == text) || QString::fromStdString(text).size() > kMaxText)
            return;
        const QString sibling = _path + QStringLiteral(".tmp");
        if (QFileInfo(_path).isSymLink() || QFileInfo(sibling).isSymLink())
            return;
        writeFileAtomically(_path, QByteArray::fromStdString(text));
        // Set only after the write returns: if it throws, the same record is tried again on the
        // next call.
        _lastWritten = text;
    } catch (...) {
        // The trace is a diagnostic aid; its failure is nobody's concern.
    }
}

} // namespace quillon
