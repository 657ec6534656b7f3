/*
 * Builds the automation engine on first use and gives it two callbacks: one tells whether the
 * controller is idle with the job's own project and thread selected, the other sends the job's
 * prompt into that chat under the run's id.
 */
#include "automation_engine.h"
#include "workspace.h"

namespace quillon {

AutomationEngine &BrennikController::automations()
{
    if (!_automations) {
        _automations = std::make_unique<AutomationEngine>(
            _profileDirectory, [this](const ScheduledJob &job) { return automationReady(job); },
            [this](ScheduledJob job, QString runId) { return automationLaunch(std::move(job), std::move(runId)); },
            _clock);
    }
    return *_automations;
}

bool BrennikController::automationReady(const ScheduledJob &job) const
{
    const BrennikProject *selected = project();
    return _acceptingWork && _connected && _authenticated && !_busy && !providerJournalPending() && !_uncertain
           && !_switchingProject && !_powerTestId && !journalPending() && selected && selected->id == job.projectId
           && selected->threadId == job.threadId;
}

QCoro::Task<> BrennikController::automationLaunch(ScheduledJob job, QString runId)
{
    // Tested again at launch, since the selected chat or the connection may have changed after the
    // engine last asked.
    if (!automationReady(job))
        throw UserError(QStringLiteral("Чат или готовность изменились"));
    const QString prompt = job.prompt;
    const std::optional<QString> run = runId;
    co_await send(prompt, {}, false, true, std::nullopt, run);
}

} // namespace quillon
