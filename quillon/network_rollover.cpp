// The link's roll-over driver: decides when a move of the selected chat to a
// fresh engine thread may continue, drives it with the link's relay and
// owner access, reconciles a refused move, and records every decision in the
// maintenance trace. It never starts a move of its own.
#include "network.h"

#include "async.h"
#include "atomic_file.h"
#include "errors.h"
#include "json_at.h"
#include "provider_session_rotation.h"
#include "relay_client.h"
#include "rollover_pilot.h"
#include "runtime_budget.h"
#include "runtime_switch.h"
#include "strict_json.h"
#include "workspace.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace quillon {

namespace {

// The rotation journal as the driver reads it; anything else is none.
std::optional<Json> readJournal(const QString &path)
{
    return readRolloverFile(path, ProviderSessionRotation::kMaxStateBytes);
}

// The type name of a failure, as the trace records it.
QString failureType(const std::exception_ptr &failure)
{
    // Rethrowing lets the handlers sort the error by type. The first match wins, so a more
    // specific type has to stand before any base it shares with the others.
    try {
        std::rethrow_exception(failure);
    } catch (const RotationUncertain &) {
        return QStringLiteral("RotationUncertain");
    } catch (const RotationRejected &) {
        return QStringLiteral("RotationRejected");
    } catch (const RotationMissing &) {
        return QStringLiteral("RotationMissing");
    } catch (const RelayFailure &) {
        return QStringLiteral("RelayFailure");
    } catch (const FormatError &) {
        return QStringLiteral("FormatError");
    } catch (const FileError &) {
        return QStringLiteral("FileError");
    } catch (const UserError &) {
        return QStringLiteral("UserError");
    } catch (...) {
        return QStringLiteral("Exception");
    }
}

// Escapes the text so that it stays one part of a path: "a/b" becomes "a%2Fb". Anything but a
// string gives an empty part.
std::string segment(const Json &value)
{
    return value.is_string() ? QUrl::toPercentEncoding(QString::fromStdString(value.get<std::string>())).toStdString()
                             : std::string();
}

// A journal whose move neither took effect nor was refused.
bool unsettledJournal(const std::optional<Json> &journal)
{
    if (!journal)
        return false;
    // Only these two exact words settle a journal, so one with an unfamiliar phase is treated as a
    // move still under way.
    const Json &phase = jsonAt(*journal, "phase");
    return phase != Json("activated") && phase != Json("rejected");
}

// The link and controller state every run records first.
Json eligibilityFields(const BrennikController &controller, bool linked, bool signedIn, bool trusted)
{
    Json fields = Json::object();
    fields["turns"] = controller.currentRuntimeTurns();
    fields["can_rotate"] = controller.canRotateRuntime();
    fields["busy"] = controller.busy();
    fields["handling"] = false;
    fields["active_job"] = false;
    fields["linked"] = linked;
    fields["signed_in"] = signedIn;
    fields["trusted"] = trusted;
    fields["pending_native"] = controller.journalPending();
    fields["provider_pending"] = controller.providerJournalPending();
    fields["approvals"] = qint64(controller.pendingRequests().size());
    fields["transcript_phase"] = nullptr;
    fields["transcript_failure_stage"] = nullptr;
    fields["transcript_syncing"] = nullptr;
    return fields;
}

// The thread's turns are there, none runs, and the last one completed.
bool lastTurnCompleted(const Json &history)
{
    // A running turn anywhere in the list is enough to say no. Completed then inProgress fails,
    // while failed then completed passes if the last turn has a text id. An empty list fails too.
    const Json &turns = jsonAt(history, "turns");
    if (!turns.is_array() || turns.empty())
        return false;
    for (const Json &turn : turns) {
        if (jsonAt(turn, "status") == Json("inProgress"))
            return false;
    }
    return jsonAt(turns.back(), "status") == Json("completed") && jsonAt(turns.back(), "id").is_string();
}

} // namespace

// The journal's path is made from both the memory scope and the project, so without either of them
// there is no file to look at.
std::optional<QString> NetworkLink::_rotationFile() const
{
    const std::optional<QString> scope = memoryScope();
    const BrennikProject *project = _controller.project();
    if (!scope || !project)
        return std::nullopt;
    return ProviderSessionRotation::statePath(_controller.profileDirectory(), *scope, project->id);
}

// The pilot is asked only when the scope, project, thread and device are all known and the link is
// not control-only.
bool NetworkLink::_runtimeRolloverEnabled(bool manualPreparationOnly) const
{
    const std::optional<QString> scope = memoryScope();
    const BrennikProject *project = _controller.project();
    if (!scope || !project || !project->threadId || !_deviceId || _controlOnly)
        return false;
    return runtimeRolloverPilotEnabled(*_deviceId, manualPreparationOnly, project->id, _controller.profileDirectory(),
                                       *scope, *project->threadId);
}

// True while a refused move of the current thread still has a first request whose outcome is not
// settled. Sends are then held, and the driver runs even with the pilot switched off.
bool NetworkLink::_rejectedRuntimeRecoveryRequired() const
{
    const std::optional<QString> scope = memoryScope();
    const BrennikProject *project = _controller.project();
    const std::optional<QString> file = _rotationFile();
    if (!scope || !project || !project->threadId || !file)
        return false;
    const std::optional<Json> journal = readJournal(*file);
    if (!journal)
        return false;
    const Json &first = jsonAt(*journal, "first_request");
    const Json &result = jsonAt(*journal, "rejected_result");
    // A retained result counts only if its request, input hash, thread and turn all match the
    // journal, so the outcome of some other request cannot release this one.
    const bool retained = result.is_object() && jsonAt(result, "schema") == Json(1)
                          && jsonAt(result, "state") == Json("retained_completed")
                          && jsonAt(result, "request_id") == jsonAt(first, "request_id")
                          && jsonAt(result, "input_hash") == jsonAt(first, "input_hash")
                          && jsonAt(result, "thread_id") == jsonAt(jsonAt(*journal, "next_source"), "thread")
                          && jsonAt(result, "turn_id") == jsonAt(*journal, "first_turn_id");
    const Json &source = jsonAt(jsonAt(*journal, "plan"), "source");
    // The journal must belong to this scope, project and thread. Even a matching retained result
    // does not end the recovery while the controller's provider journal is pending.
    if (jsonAt(*journal, "scope") == Json(scope->toStdString()) && jsonAt(*journal, "phase") == Json("rejected")
        && first.is_object() && jsonAt(source, "project") == Json(project->id.toStdString())
        && jsonAt(source, "thread") == rolloverText(project->threadId))
        return !(retained && !_controller.providerJournalPending());
    return false;
}

void NetworkLink::_traceRuntime(const QString &stage, const Json &fields)
{
    // Remembered so that _rotationFailed can record an error under the stage the run had reached.
    _traceStage = stage;
    if (!_maintenanceTrace)
        _maintenanceTrace = std::make_unique<RuntimeMaintenanceTrace>(_controller.profileDirectory());
    _maintenanceTrace->record(stage, fields);
}

void NetworkLink::_installRotationHooks()
{
    if (_controlOnly)
        return;
    // The controller keeps these hooks, so they hold a guarded pointer and give a plain negative
    // answer once the link is gone.
    QPointer<NetworkLink> self(this);
    _controller.rotationSource = [self]() -> std::shared_ptr<ProviderSessionRotation> {
        return self ? self->_rotationForSend() : nullptr;
    };
    _controller.rejectedRouteCheck = [self](std::shared_ptr<ProviderSessionRotation> rotation) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        co_return co_await self->_verifyRejectedOriginalRoute(std::move(rotation));
    };
}

// Answers a send in one of three ways: it throws RotationUncertain while the thread's routing is
// unsettled, gives null when no move is prepared, and hands over the rotation only in the
// "prepared" phase.
std::shared_ptr<ProviderSessionRotation> NetworkLink::_rotationForSend()
{
    // Tested before the pilot switch, so turning the pilot off does not release a thread whose
    // refused move is still open.
    if (_rejectedRuntimeRecoveryRequired())
        throw RotationUncertain();
    if (!_runtimeRolloverEnabled() || !memoryScope() || !_controller.project())
        return nullptr;
    if (!_rotation) {
        const std::optional<QString> file = _rotationFile();
        // No driver run has made a rotation object yet, so the file decides. Presence is tested
        // apart from reading: a file that exists but cannot be read gives a null phase and throws,
        // instead of passing for no move at all.
        if (file && rolloverPathPresent(*file)) {
            const std::optional<Json> journal = readJournal(*file);
            const Json phase = journal ? jsonAt(*journal, "phase") : Json(nullptr);
            if (phase != Json("activated") && phase != Json("rejected"))
                throw RotationUncertain();
        }
        return nullptr;
    }
    _rotation->guard();
    const std::optional<Json> state = _rotation->read();
    return state && jsonAt(*state, "phase") == Json("prepared") ? _rotation : nullptr;
}

// Confirms that the original thread still holds the conversation after a refused move. The relay's
// route must match the journal's plan, the relay must not know the refused request, and the owner
// must report the source as bound and current. Any failure or change of state on the way gives
// false.
QCoro::Task<bool> NetworkLink::_verifyRejectedOriginalRoute(std::shared_ptr<ProviderSessionRotation> rotation)
{
    const std::optional<QString> scope = memoryScope();
    const BrennikProject *project = _controller.project();
    if (!rotation || !scope || !project || !project->threadId || !ownerSessionCall || !_networkId)
        co_return false;
    // The ids are copied because the project pointer may not outlive the waits below.
    const QString projectId = project->id;
    const QString threadId = *project->threadId;
    QPointer<NetworkLink> self(this);
    // Evaluated again after the waits, since sign-out, a lost bridge or another selected thread
    // makes the answers meaningless for this check.
    auto current = [self, scope, projectId, threadId, rotation] {
        return self && !self->_disposed && self->memoryScope() == scope && rotation->scope() == *scope
               && self->_controller.project() && self->_controller.project()->id == projectId
               && self->_controller.project()->threadId == threadId && self->_bridgeReady && self->_signedIn
               && self->_trusted && !self->_signingOut && !self->_accessStopped;
    };
    try {
        if (!current())
            co_return false;
        rotation->guard();
        const std::optional<Json> state = rotation->read();
        if (!state || jsonAt(*state, "phase") != Json("rejected"))
            co_return false;
        const Json plan = (*state)["plan"];
        const Json source = jsonAt(plan, "source");
        if (jsonAt(source, "thread") != Json(threadId.toStdString()) || jsonAt(source, "project") != Json(projectId.toStdString()))
            co_return false;
        const QString path = QStringLiteral("/api/conversations/")
                             + QString::fromStdString(segment(jsonAt(plan, "relay_conversation"))) + QStringLiteral("/runtime");
        const Json route = co_await call(path);
        // The epoch is compared as well, so a route that returned to the same thread under a later
        // epoch is not accepted.
        if (!current() || jsonAt(route, "thread_id") != source["thread"] || jsonAt(route, "project_id") != source["project"]
            || jsonAt(route, "epoch") != jsonAt(plan, "epoch"))
            co_return false;
        // Only a 404 shows that the relay does not know the request. A successful lookup or
        // another relay status leaves this false and ends the check.
        bool unknown = false;
        try {
            const QString lookup = path + QLatin1Char('/') + QString::fromStdString(segment((*state)["request_id"]));
            co_await call(lookup);
        } catch (const RelayFailure &failure) {
            unknown = failure.status() == 404;
        }
        if (!unknown || !self || !self->ownerSessionCall)
            co_return false;
        Json request = Json::object();
        request["op"] = "memory.source.get";
        request["network"] = _networkId->toStdString();
        request["source"] = source;
        // Called through a copy, so the callback and its captures stay alive for the whole wait
        // even if the member is replaced.
        const std::function<QCoro::Task<Json>(Json)> owner = ownerSessionCall;
        const Json answer = co_await owner(request);
        // The owner may answer null for the epoch, which is read as 0 and so matches a plan made
        // at epoch 0.
        const Json &epoch = jsonAt(answer, "runtime_epoch");
        co_return current() && jsonAt(answer, "allowed") == Json(true) && jsonAt(answer, "bound") == Json(true)
            && jsonAt(answer, "runtime_current") == Json(true)
            && jsonAt(answer, "conversation") == jsonAt(plan, "memory_conversation")
            && (epoch.is_null() ? Json(0) : epoch) == jsonAt(plan, "epoch");
    } catch (...) {
        // An error proves nothing about the route, so it counts as not verified.
        co_return false;
    }
}

// What one driver run holds across its waits; current() is its guard.
struct NetworkLink::RotationRun {
    // The link and the controller are watched separately, and each pointer turns null when its
    // object is destroyed. The run itself lives in the frame of _maybeRotateRuntime, so its steps
    // can still use it after the link is gone.
    QPointer<NetworkLink> self;
    QPointer<BrennikController> held;
    std::optional<QString> scope;
    QString projectId;
    QString networkId;
    std::function<QCoro::Task<Json>(Json)> owner;
    std::function<bool()> current;
    std::shared_ptr<ProviderSessionRotation> rotation;
    // The controller waits on it while an unsettled move runs.
    std::shared_ptr<RuntimeSwitch> pending;
};

// Checks whether a run may start, drives it and clears up after it. Calls that do not qualify
// return quietly, so it can be called repeatedly.
QCoro::Task<> NetworkLink::_maybeRotateRuntime()
{
    // Skipped during a run, because recording a stage here would overwrite the one that a failure
    // of that run is reported under.
    if (!_rotating)
        _traceRuntime(QStringLiteral("eligibility"), eligibilityFields(_controller, _bridgeReady, _signedIn, _trusted));
    // A required recovery goes past the pilot switch and the budget, but not past the link's state
    // or the spacing between attempts.
    const bool required = _rejectedRuntimeRecoveryRequired();
    if (!required && !_runtimeRolloverEnabled())
        co_return;
    const BrennikProject *project = _controller.project();
    if (_controlOnly || _rotating || _disposed || !_bridgeReady || !_signedIn || !_trusted || _signingOut
        || _accessStopped || !project || !project->threadId)
        co_return;
    const std::optional<QString> scope = memoryScope();
    const std::function<QCoro::Task<Json>(Json)> owner = ownerSessionCall;
    if (!scope || !owner || !_networkId || !_deviceId)
        co_return;
    const QString file = ProviderSessionRotation::statePath(_controller.profileDirectory(), *scope, project->id);
    if (!required && _budgetHolds(file))
        co_return;
    // The spacing counts from the start of the last attempt, whether or not it succeeded, and uses
    // the monotonic clock, so changes of the system time do not affect it.
    const qint64 now = clock().monotonicMillis();
    if (_lastRotationAttempt && now - *_lastRotationAttempt < kRotationSpacingMs)
        co_return;
    // Nothing waits between the test of this flag and this line, so a second call on the same
    // thread cannot start a run in between.
    _rotating = true;
    _lastRotationAttempt = now;

    RotationRun run = _rotationRun(project->id, scope, owner);
    // The error is carried out of the handler so that one check of run.self covers both outcomes
    // before a member of the link is touched.
    std::exception_ptr failure;
    try {
        co_await _rotationSteps(run, file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!run.self)
        co_return;
    if (failure)
        _rotationFailed(run, failure);
    _rotating = false;
}

// True tells the caller to stop. A budget that recommends the move, or a pilot enabled for manual
// preparation, never holds it; otherwise the hold is traced and only an unsettled journal lets the
// run go on.
bool NetworkLink::_budgetHolds(const QString &file)
{
    if (_controller.runtimeContextBudget().recommendsRotation() || _runtimeRolloverEnabled(true))
        return false;
    _traceRuntime(QStringLiteral("context_budget_hold"), _controller.runtimeContextBudget().trace());
    // An unsettled move goes on whatever the budget says.
    return !unsettledJournal(readJournal(file));
}

NetworkLink::RotationRun NetworkLink::_rotationRun(const QString &projectId, const std::optional<QString> &scope,
                                                   std::function<QCoro::Task<Json>(Json)> owner)
{
    RotationRun run;
    run.self = this;
    run.held = &_controller;
    run.scope = scope;
    run.projectId = projectId;
    // The caller has already made sure that the network id is set.
    run.networkId = *_networkId;
    run.owner = std::move(owner);
    // The guard captures copies and not the run, whose address may change when it is returned. It
    // compares the project but not the thread, because the move itself replaces the thread.
    run.current = [self = run.self, held = run.held, scope, projectId] {
        return self && held && !self->_disposed && !self->_signingOut && !self->_accessStopped
               && self->memoryScope() == scope && self->_bridgeReady && self->_signedIn && self->_trusted
               && held->project() && held->project()->id == projectId;
    };
    return run;
}

// The driver never starts a move itself: it continues an unsettled one, or
// only notes that a settled thread waits for its transcript.
QCoro::Task<> NetworkLink::_rotationSteps(RotationRun &run, QString file)
{
    BrennikController &controller = _controller;
    // The owner has to speak the protocol before a rotation object is made, so an owner that does
    // not leaves _rotation as it was.
    if (!co_await _ownerSpeaksRollover(run))
        co_return;
    run.rotation = std::make_shared<ProviderSessionRotation>(file, *run.scope, _rotationOperations(run));
    // From here on _rotationForSend judges by this object instead of by the file alone.
    _rotation = run.rotation;
    if (!co_await _settleFirstRequest(run))
        co_return;
    // Asked again after the waits above, during which the user may have started work or signed
    // out.
    if (!run.current() || !controller.canRotateRuntime()) {
        if (run.self) {
            Json idle = Json::object();
            idle["can_rotate"] = run.held && run.held->canRotateRuntime();
            _traceRuntime(QStringLiteral("not_idle"), idle);
        }
        co_return;
    }
    // Read anew, because restoring the first request may have moved the journal on.
    const std::optional<Json> journal = run.rotation->read();
    if (unsettledJournal(journal))
        co_await _runJournalPlan(run, (*journal)["plan"]);
    else
        co_await _traceSettledThread(run);
}

QCoro::Task<bool> NetworkLink::_ownerSpeaksRollover(const RotationRun &run)
{
    _traceRuntime(QStringLiteral("native_capability"));
    Json status = Json::object();
    status["op"] = "status";
    const Json capability = co_await run.owner(status);
    // The integer test is needed as well as the comparison, because JSON numbers compare by value:
    // 1.0 equals 1 but is refused here.
    co_return run.current() && jsonAt(capability, "conversation_rollover_protocol") == Json(1)
        && jsonAt(capability, "conversation_rollover_protocol").is_number_integer();
}

// Builds the callbacks through which the rotation reaches the controller, the relay and the owner.
// They capture copies of what they need from the run, so they do not depend on its lifetime.
RotationOperations NetworkLink::_rotationOperations(const RotationRun &run)
{
    RotationOperations operations;
    operations.isCurrent = run.current;
    operations.createThread = [held = run.held, projectId = run.projectId]() -> QCoro::Task<Json> {
        if (!held)
            throw RotationUncertain();
        co_return co_await held->createRuntimeCandidate(projectId);
    };
    // A controller that is gone cannot confirm the candidate, so the answer is no instead of an
    // error.
    operations.isDurable = [held = run.held, projectId = run.projectId](Json source) -> QCoro::Task<bool> {
        if (!held)
            co_return false;
        co_return co_await held->runtimeCandidateIsDurable(projectId, std::move(source));
    };
    operations.relayCall = [self = run.self, held = run.held, current = run.current](
                               QString path, std::optional<Json> body) -> QCoro::Task<Json> {
        if (!current() || !held->canRotateRuntime())
            throw RotationUncertain();
        const bool post = body.has_value();
        std::optional<int> refusal;
        Json reply;
        try {
            reply = co_await self->call(path, body);
        } catch (const RelayFailure &failure) {
            refusal = failure.status();
            // For a post, 404, 409 and 422 are definite refusals; for a read, only 404 is an
            // answer. Other statuses, such as 500 or a 409 on a read, leave the outcome open and
            // are passed on unchanged.
            if (!(post ? (*refusal == 404 || *refusal == 409 || *refusal == 422) : *refusal == 404))
                throw;
        }
        if (refusal) {
            if (post)
                throw RotationRejected();
            throw RotationMissing();
        }
        co_return reply;
    };
    operations.ownerCall = [held = run.held, current = run.current, owner = run.owner,
                            networkId = run.networkId](Json request) -> QCoro::Task<Json> {
        if (!current() || !held->canRotateRuntime())
            throw RotationUncertain();
        // The run's own network id is written first and a "network" key in the request is skipped,
        // so a request cannot address another network.
        Json sent = Json::object();
        sent["network"] = networkId.toStdString();
        for (const auto &[key, value] : request.items()) {
            if (key != "network")
                sent[key] = value;
        }
        const Json answer = co_await owner(sent);
        // Checked again after the wait, so an answer that arrives after sign-out or a project
        // change is not used.
        if (!current() || !held->canRotateRuntime())
            throw RotationUncertain();
        co_return answer;
    };
    operations.activate = [held = run.held, projectId = run.projectId](Json state) -> QCoro::Task<> {
        if (!held)
            throw RotationUncertain();
        co_await held->activateRuntime(projectId, std::move(state));
    };
    return operations;
}

// A refused move is reconciled and ends the run; a first request caught
// half-way is restored before anything else may go on.
QCoro::Task<bool> NetworkLink::_settleFirstRequest(const RotationRun &run)
{
    BrennikController &controller = _controller;
    const std::optional<Json> state = run.rotation->read();
    // No journal gives an empty phase. A phase that is not text makes get throw, which ends the
    // run through _rotationFailed.
    const std::string phase = state ? jsonAt(*state, "phase").get<std::string>() : std::string();
    const bool hasFirst = state && jsonAt(*state, "first_request").is_object();
    if (phase == "rejected" && hasFirst) {
        _traceRuntime(QStringLiteral("rejected_result_lookup"));
        const bool ok = co_await controller.reconcileRejectedRuntimeFirstRequest(run.rotation);
        if (run.self)
            _traceRuntime(ok ? QStringLiteral("rejected_result_retained") : QStringLiteral("rejected_result_hold"));
        // The run ends whether or not the result was retained; a later attempt looks at the
        // journal again.
        co_return false;
    }
    // Phases are compared by their position, both ends included. A refused move without a first
    // request matches neither branch and goes on as a settled thread.
    const int index = ProviderSessionRotation::phaseIndex(phase);
    if (state && hasFirst && index >= ProviderSessionRotation::phaseIndex("first_attempting")
        && index <= ProviderSessionRotation::phaseIndex("native_committed"))
        co_return co_await controller.restoreRuntimeFirstRequest(run.rotation);
    co_return true;
}

QCoro::Task<> NetworkLink::_runJournalPlan(RotationRun &run, Json plan)
{
    run.pending = std::make_shared<RuntimeSwitch>();
    // Installed before the move begins, so that the controller already has something to wait on
    // when the routing starts to change.
    _controller.setRuntimeSwitch(run.pending);
    _traceRuntime(QStringLiteral("rotation_run"));
    // If this throws, the lines below are skipped with run.pending still set, and _rotationFailed
    // decides what becomes of the switch.
    co_await run.rotation->run(plan);
    if (run.self)
        _traceRuntime(QStringLiteral("rotation_result"));
    // Removed only if it is still this run's switch, so a newer one is left alone. It is taken out
    // before complete(), so whoever is woken no longer finds it installed.
    if (run.held && run.held->runtimeSwitch() == run.pending)
        run.held->setRuntimeSwitch(nullptr);
    run.pending->complete();
    run.pending.reset();
}

// Only reads and traces; the thread and the journal stay as they are.
QCoro::Task<> NetworkLink::_traceSettledThread(const RotationRun &run)
{
    _traceRuntime(QStringLiteral("read_terminal"));
    const QString threadId = *_controller.project()->threadId;
    const Json history = co_await _readOwnedHistory(_base.toString() + u'|' + run.networkId, run.projectId, threadId);
    // current() comes before the project is read because it also proves that the controller and
    // its project still exist after the wait. The thread may have changed meanwhile, so its id is
    // compared too.
    if (lastTurnCompleted(history) && run.current() && run.held->project()->threadId == threadId
        && jsonAt(history, "id") == Json(threadId.toStdString())) {
        Json transcript = Json::object();
        transcript["transcript_phase"] = nullptr;
        transcript["transcript_syncing"] = nullptr;
        _traceRuntime(QStringLiteral("transcript_wait"), transcript);
    }
}

void NetworkLink::_rotationFailed(const RotationRun &run, const std::exception_ptr &failure)
{
    Json fields = Json::object();
    fields["error_type"] = failureType(failure).toStdString();
    // The error goes under the last recorded stage; one thrown while the plan runs, for example,
    // normally appears under "rotation_run".
    _traceRuntime(_traceStage, fields);
    // Without an open switch nobody is waiting on this run, so the trace is all that is needed.
    if (!run.pending || run.pending->settled())
        return;
    // The failed switch stays installed on the controller, unlike in the branch below.
    if (run.rotation && run.rotation->hasUncertainRouting()) {
        // No task may go to either thread until the move is reconciled.
        run.pending->fail(failure);
        return;
    }
    // The routing is not in doubt here, so the switch is removed and completed without an error,
    // which lets waiting work go on.
    if (run.held && run.held->runtimeSwitch() == run.pending)
        run.held->setRuntimeSwitch(nullptr);
    run.pending->complete();
}

} // namespace quillon
