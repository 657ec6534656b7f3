#pragma once

#include "json_types.h"

#include <QString>

#include <optional>

namespace quillon {

// How full the engine's context window of one chat is, from the engine's
// last token-usage report. Either empty (nothing known) or all three known.
class RuntimeContextBudget {
public:
    RuntimeContextBudget() = default;

    // From the "tokenUsage" member of a thread/tokenUsage/updated
    // notification; anything unusable gives the empty budget.
    static RuntimeContextBudget observe(const Json &tokenUsage);

    bool known() const { return _window.has_value(); }
    std::optional<qint64> inputTokens() const { return _input; }
    std::optional<qint64> outputTokens() const { return _output; }
    std::optional<qint64> windowTokens() const { return _window; }

    // At three quarters of the window the chat should move on; the last
    // quarter is the reserve.
    bool recommendsRotation() const;
    // The figures the maintenance trace records.
    Json trace() const;

    static constexpr qint64 kMaxTokens = 1'000'000'000;
    static constexpr int kReservePercent = 25;

private:
    std::optional<qint64> _input;
    std::optional<qint64> _output;
    std::optional<qint64> _window;
};

// The network link's record of the last step of its rotation driver, in
// runtime-maintenance.json of the profile. Written only, never read back;
// it never disturbs its caller.
class RuntimeMaintenanceTrace {
public:
    explicit RuntimeMaintenanceTrace(const QString &profileDirectory);

    void record(const QString &stage, const Json &fields = Json::object());
    QString path() const { return _path; }

    static constexpr int kMaxText = 2048;

private:
    QString _path;
    std::optional<std::string> _lastWritten;
    Json _lastOutcome = nullptr;
    Json _lastOutcomeFields = Json::object();
};

} // namespace quillon
