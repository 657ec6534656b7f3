/*
 * Moves a conversation from one engine thread to a new one in small persisted steps, so that a
 * killed process can tell how far it got. The state file records a phase; a phase ending in
 * "attempting" is saved before its outside request, and the phase that follows only once the reply
 * has been checked. run() goes from creating a thread through the relay commit and the owner's
 * commit to activation, while stageFirstRequest() can put a first task on the new thread between
 * "prepared" and the relay commit. Both write the same state file, so neither starts while the
 * other is in flight. Whatever cannot be proved from the file or a reply ends in RotationUncertain
 * instead of a guess.
 */
#include "provider_session_rotation.h"

#include "atomic_file.h"
#include "canonical_json.h"
#include "crypto.h"
#include "damaged_copies.h"
#include "shared_flight.h"
#include "strict_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <array>
#include <cstdio>
#include <limits>

namespace quillon {

namespace {

// The order carries meaning: read() compares positions, so a pending save may move forward but
// never back. For example "prepared" is 1 and "relay_attempting" is 5. Keep the array size equal
// to the number of names, since a null entry would break the string comparison in phaseIndex().
constexpr std::array<const char *, 11> kPhases = {
    "creating",         "prepared",          "first_attempting", "first_started",
    "first_completed",  "relay_attempting",  "relay_committed",  "native_attempting",
    "native_committed", "activated",         "rejected",
};

const QString kWorkspaceChanged = QStringLiteral("Изменилась рабочая область");

const TextPattern &idPattern()
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    return pattern;
}

const TextPattern &hashPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{64}"));
    return pattern;
}

bool isText(const Json &value) { return value.is_string(); }

// A value that is not a string gives false instead of throwing, so replies can be tested without a
// type check first.
bool matchesText(const Json &value, const TextPattern &pattern)
{
    return value.is_string() && pattern.matches(QString::fromStdString(value.get<std::string>()));
}

// An absent key, a non-object and an explicit null all give the same shared null, which lets
// lookups be chained without checks. Otherwise the reference points into the object passed in, so
// that object must outlive it.
const Json &member(const Json &object, const char *key)
{
    static const Json null;
    return object.is_object() && object.contains(key) ? object[key] : null;
}

// Throws when the phase is not a string; validated() therefore tests the type before calling this.
std::string phaseOf(const Json &state) { return member(state, "phase").get<std::string>(); }

bool phaseIn(const std::string &phase, std::initializer_list<const char *> phases)
{
    for (const char *candidate : phases) {
        if (phase == candidate)
            return true;
    }
    return false;
}

// Values that have no canonical form count as different, even from themselves, so callers refuse
// them instead of taking them for a match.
bool sameCanonical(const Json &a, const Json &b)
{
    try {
        return canonicalJsonText(a) == canonicalJsonText(b);
    } catch (...) {
        return false;
    }
}

// The largest qint64 is refused because the receipt checks add one to the result. With a planned
// epoch of 4, the commit expects 4 and both replies must report 5.
qint64 planEpoch(const Json &plan)
{
    const Json &epoch = member(plan, "epoch");
    if (!epoch.is_number_integer() || epoch.get<qint64>() < 0 || epoch.get<qint64>() == std::numeric_limits<qint64>::max())
        throw RotationUncertain();
    return epoch.get<qint64>();
}

// A second caller of a step shares the first one's outcome; none kept means
// the first ended without knowing it.
QCoro::Task<bool> joinedOutcome(std::shared_ptr<SharedFlight> flight, std::shared_ptr<std::optional<bool>> outcome)
{
    // The flight is null when a second caller arrives before the launch has returned it; with no
    // outcome yet, that caller gets RotationUncertain.
    if (flight)
        co_await SharedFlight::wait(flight);
    if (!outcome->has_value())
        throw RotationUncertain();
    co_return **outcome;
}

} // namespace

// Any failure gives nullopt, be it a link, an unreadable file, bad JSON or a value that is not an
// object. Callers cannot tell these apart, unlike with parse().
std::optional<Json> readRolloverFile(const QString &path, qint64 maxBytes)
{
    try {
        if (QFileInfo(path).isSymLink())
            return std::nullopt;
        const std::optional<QByteArray> bytes = readFileNoLinks(path, maxBytes);
        if (!bytes)
            return std::nullopt;
        Json value = parseStrictJson(bytes->toStdString(), std::size_t(maxBytes));
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// exists() follows links and is false for a dangling one, so the link test is needed to see that
// the name is taken.
bool rolloverPathPresent(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

ProviderSessionRotation::ProviderSessionRotation(QString file, QString scope, RotationOperations operations)
    : _file(std::move(file)), _scope(std::move(scope)), _operations(std::move(operations))
{
}

// The same scope and project must lead to the same name, because that is how an unfinished
// rotation is found again after a restart.
QString ProviderSessionRotation::statePath(const QString &profileDirectory, const QString &scope,
                                           const QString &projectId)
{
    return profileDirectory + QStringLiteral("/runtime-rotation-")
           + resourceHash((scope + QLatin1Char('|') + projectId).toUtf8()) + QStringLiteral(".json");
}

// Gives -1 for an unknown name, which validated() turns into a refusal before positions are
// compared.
int ProviderSessionRotation::phaseIndex(const std::string &phase)
{
    for (std::size_t i = 0; i < kPhases.size(); ++i) {
        if (phase == kPhases[i])
            return int(i);
    }
    return -1;
}

// A missing isCurrent callback counts as a changed workspace. The steps call this again after
// waiting on outside work, since the workspace may have been switched while they were suspended.
void ProviderSessionRotation::guard() const
{
    if (!_operations.isCurrent || !_operations.isCurrent())
        throw FormatError(kWorkspaceChanged, kWorkspaceChanged);
}

// Two kinds of failure are kept apart: a file that cannot be read throws, while bytes that were
// read but do not parse give nullopt. read() may set a sibling aside only in the second case,
// because an unreadable one could still hold a whole save.
std::optional<Json> ProviderSessionRotation::parse(const QString &path) const
{
    if (QFileInfo(path).isSymLink())
        throw RotationUncertain();
    std::optional<QByteArray> bytes;
    try {
        bytes = readFileNoLinks(path, kMaxStateBytes);
    } catch (...) {
        throw RotationUncertain();
    }
    if (!bytes)
        throw RotationUncertain();
    try {
        return parseStrictJson(bytes->toStdString(), kMaxStateBytes);
    } catch (...) {
        return std::nullopt;
    }
}

// For the committed state file, unparsable bytes are no torn save but a lost state, so they throw
// here.
Json ProviderSessionRotation::decode(const QString &path) const
{
    std::optional<Json> parsed = parse(path);
    if (!parsed)
        throw RotationUncertain();
    return validated(std::move(*parsed));
}

Json ProviderSessionRotation::validated(Json state) const
{
    // The extra integer test on the version is needed because the JSON library treats 1.0 and 1 as
    // equal. The request_id is held to the id pattern since it later becomes part of a file name
    // and of a relay path.
    if (!state.is_object() || member(state, "version") != Json(1) || !member(state, "version").is_number_integer()
        || member(state, "scope") != Json(_scope.toStdString()) || !isText(member(state, "phase"))
        || phaseIndex(phaseOf(state)) < 0 || !matchesText(member(state, "request_id"), idPattern())
        || !member(state, "plan").is_object())
        throw RotationUncertain();
    // The prefix test covers the three phases of the first task. stageSteps() saves first_request
    // along with the first of them, so a state that lacks it was not written by these steps.
    if (phaseOf(state).rfind("first_", 0) == 0) {
        const Json &first = member(state, "first_request");
        if (!first.is_object() || !isText(member(first, "request_id"))
            || !matchesText(member(first, "input_hash"), hashPattern()) || !member(state, "next_source").is_object())
            throw RotationUncertain();
    }
    return state;
}

void ProviderSessionRotation::setTornSaveAside(const QString &sibling) const
{
    const QFileInfo info(_file);
    const QString folder = info.absolutePath();
    const QString stem = info.completeBaseName();
    const QString target = nextDamagedCopy(folder, stem);
    // rename() would silently replace an existing file on POSIX systems, so a taken name is
    // refused first. The torn bytes are moved, not deleted, and older copies are trimmed only
    // after the move has succeeded.
    if (rolloverPathPresent(target)
        || std::rename(QFile::encodeName(sibling).constData(), QFile::encodeName(target).constData()) != 0)
        throw RotationUncertain();
    trimDamagedCopies(folder, stem);
}

// Reading can change the disk: a leftover sibling is either finished into the state file or set
// aside before the state is returned. No state file means no rotation, given as nullopt.
std::optional<Json> ProviderSessionRotation::read()
{
    const QString sibling = _file + QStringLiteral(".tmp");
    if (rolloverPathPresent(sibling)) {
        // Recovery renames files, so it needs the current workspace; a plain read without a
        // sibling does not.
        guard();
        std::optional<Json> parsed = parse(sibling);
        // A save is renamed into place only once its sibling is whole and on
        // disk, and nothing outside is asked before that rename: a sibling
        // whose bytes do not parse (a kill while it was written) was never
        // committed, and the state file holds the last state saved.
        if (!parsed) {
            setTornSaveAside(sibling);
        } else {
            const Json pending = validated(std::move(*parsed));
            if (rolloverPathPresent(_file)) {
                const Json current = decode(_file);
                // The pending save must continue the same rotation: same request, same plan, and a
                // phase no earlier than the current one. Going from "prepared" to
                // "relay_attempting" passes, going back to "creating" does not.
                if (current["request_id"] != pending["request_id"] || !sameCanonical(current["plan"], pending["plan"])
                    || phaseIndex(phaseOf(pending)) < phaseIndex(phaseOf(current)))
                    throw RotationUncertain();
                // These fields are filled in once. The pending save may add one that is still
                // null, but may not change or drop one already recorded.
                for (const char *key : {"next_source", "first_request", "first_turn_id"}) {
                    const Json &held = member(current, key);
                    if (!held.is_null() && !sameCanonical(held, member(pending, key)))
                        throw RotationUncertain();
                }
            }
            if (std::rename(QFile::encodeName(sibling).constData(), QFile::encodeName(_file).constData()) != 0)
                throw RotationUncertain();
        }
    }
    if (!rolloverPathPresent(_file))
        return std::nullopt;
    return decode(_file);
}

// Callers save an "attempting" phase before they send the request, so a failure here must reach
// them and stop the request from going out.
QCoro::Task<> ProviderSessionRotation::save(Json state)
{
    guard();
    const QString folder = QFileInfo(_file).absolutePath();
    if (!QDir().mkpath(folder))
        throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось создать папку профиля"), folder);
    const QString sibling = _file + QStringLiteral(".tmp");
    // A leftover save is another run's unfinished business: never ours to replace.
    if (rolloverPathPresent(sibling))
        throw RotationUncertain();
    // The limit is the one parse() reads with, so a state too large to be read back is never
    // written.
    const QByteArray text = QByteArray::fromStdString(state.dump());
    if (text.size() > kMaxStateBytes)
        throw RotationUncertain();
    AtomicWriteOptions options;
    // Another run could create the sibling after the check above, so the write itself must also
    // refuse an existing one. The guard before the rename keeps a workspace switched during the
    // write from committing this state.
    options.exclusiveSibling = true;
    options.beforeRename = [this] { guard(); };
    try {
        writeFileAtomically(_file, text, options);
    } catch (const FileError &error) {
        if (error.reason() == FileError::Reason::SiblingExists || error.reason() == FileError::Reason::SymbolicLink)
            throw RotationUncertain();
        throw;
    }
    co_return;
}

// Work in flight and a state that cannot be read both count as uncertain. "creating", "prepared"
// and "first_completed" do not, as no first task or commit is open in them. The call goes through
// read(), so it may also finish a leftover save.
bool ProviderSessionRotation::hasUncertainRouting()
{
    if (_runOutcome || _stagingOutcome)
        return true;
    try {
        const std::optional<Json> state = read();
        if (!state)
            return false;
        return phaseIn(phaseOf(*state), {"first_attempting", "first_started", "relay_attempting", "relay_committed",
                                         "native_attempting", "native_committed"});
    } catch (...) {
        return true;
    }
}

// The request_id in the name gives each finished rotation its own file, such as the state file's
// name followed by ".rotate-abc.rejected". A taken name is refused, since the rename could
// overwrite that record.
void ProviderSessionRotation::setAside(const Json &state, const char *suffix)
{
    const QString target = _file + QLatin1Char('.') + QString::fromStdString(state["request_id"].get<std::string>())
                           + QLatin1String(suffix);
    if (rolloverPathPresent(target) || QFileInfo(_file).isSymLink()
        || std::rename(QFile::encodeName(_file).constData(), QFile::encodeName(target).constData()) != 0)
        throw RotationUncertain();
}

QString ProviderSessionRotation::runtimePath(const Json &state) const
{
    const Json &conversation = member(state["plan"], "relay_conversation");
    if (!conversation.is_string() || conversation.get<std::string>().empty())
        throw RotationUncertain();
    // The id comes from a file in the profile: it names one path segment, no more.
    const QByteArray segment = QUrl::toPercentEncoding(QString::fromStdString(conversation.get<std::string>()));
    // A slash in the id is encoded, so "a/b" becomes "a%2Fb" and adds no level to the path.
    return QStringLiteral("/api/conversations/") + QString::fromLatin1(segment) + QStringLiteral("/runtime");
}

// Built from the saved state alone, so a commit sent again after a restart carries the same
// request_id and the same values as the first.
Json ProviderSessionRotation::commitBody(const Json &state) const
{
    const Json &plan = state["plan"];
    Json body = Json::object();
    body["request_id"] = state["request_id"];
    body["expected_epoch"] = planEpoch(plan);
    body["expected_revision"] = member(plan, "relay_revision");
    body["project_id"] = member(member(plan, "source"), "project");
    body["previous_thread"] = member(member(plan, "source"), "thread");
    body["next_thread"] = member(state["next_source"], "thread");
    body["last_item_id"] = member(plan, "last_item_id");
    return body;
}

// A reply counts only if it names this request, this conversation and both threads, and its epoch
// is exactly one above the planned one.
void ProviderSessionRotation::checkReceipt(const Json &state, const Json &receipt) const
{
    const Json &plan = state["plan"];
    if (!receipt.is_object() || member(receipt, "protocol") != Json(1)
        || !member(receipt, "protocol").is_number_integer() || member(receipt, "request_id") != state["request_id"]
        || member(receipt, "conversation_id") != member(plan, "relay_conversation")
        || !member(receipt, "epoch").is_number_integer() || member(receipt, "epoch") != Json(planEpoch(plan) + 1)
        || member(receipt, "previous_thread") != member(member(plan, "source"), "thread")
        || member(receipt, "thread_id") != member(state["next_source"], "thread"))
        throw RotationUncertain();
}

// "allowed" alone is not enough: the reply must echo the whole rotation that was sent and state
// that execution is not authorised. A field such as network that is missing from the plan must be
// missing or null in the reply too.
void ProviderSessionRotation::checkOwnerReply(const Json &state, const Json &rotation, const Json &reply) const
{
    const Json &plan = state["plan"];
    if (!reply.is_object() || member(reply, "allowed") != Json(true)
        || member(reply, "conversation") != member(plan, "memory_conversation")
        || !member(reply, "epoch").is_number_integer() || member(reply, "epoch") != Json(planEpoch(plan) + 1)
        || member(reply, "execution_authorized") != Json(false) || member(reply, "network") != member(plan, "network")
        || member(reply, "device") != member(plan, "device") || !sameCanonical(member(reply, "request"), rotation))
        throw RotationUncertain();
}

// A caller that arrives while a run is in flight joins it, and its own plan is not looked at.
QCoro::Task<bool> ProviderSessionRotation::run(Json plan)
{
    if (_runOutcome)
        co_return co_await joinedOutcome(_running, _runOutcome);
    guard();
    if (_stagingOutcome)
        throw RotationUncertain();
    auto outcome = std::make_shared<std::optional<bool>>();
    // Set before the launch because the task may run at once; a call made from inside it must
    // already find the run taken.
    _runOutcome = outcome;
    const std::shared_ptr<SharedFlight> flight = SharedFlight::launch(_run(shared_from_this(), std::move(plan), outcome));
    // A task that finished during the launch has already cleared these members, and storing its
    // flight now would leave a stale one behind.
    if (!flight->done() && _runOutcome == outcome)
        _running = flight;
    co_await SharedFlight::wait(flight);
    co_return outcome->value();
}

// Holding self keeps the object alive until the task ends, even if every caller has gone.
QCoro::Task<> ProviderSessionRotation::_run(std::shared_ptr<ProviderSessionRotation> self, Json plan,
                                            std::shared_ptr<std::optional<bool>> outcome)
{
    std::exception_ptr failure;
    try {
        *outcome = co_await self->runSteps(std::move(plan));
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on failure as well, so the next call starts afresh from the file. Callers that
    // already joined hold their own pointer to the outcome and still see it.
    if (self->_runOutcome == outcome) {
        self->_runOutcome.reset();
        self->_running.reset();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<bool> ProviderSessionRotation::runSteps(Json given)
{
    const Json plan = given;
    std::optional<Json> found = read();
    // A rejected rotation is over: its record is set aside and a new one starts under a new
    // request_id.
    if (found && phaseOf(*found) == "rejected") {
        setAside(*found, ".rejected");
        found.reset();
    }
    // Suppose the record says A was replaced by B. A plan from A is already done and gives true; a
    // plan from B starts the next rotation once the old record is set aside; a plan from any other
    // thread does not fit and throws.
    if (found && phaseOf(*found) == "activated") {
        const Json &thread = member(member(plan, "source"), "thread");
        if (thread == member(member((*found)["plan"], "source"), "thread"))
            co_return true;
        if (!thread.is_null() && thread == member(member(*found, "next_source"), "thread")) {
            setAside(*found, ".completed");
            found.reset();
        } else {
            throw RotationUncertain();
        }
    }
    Json state;
    if (!found) {
        if (!plan.is_object() || !member(plan, "source").is_object())
            throw RotationUncertain();
        state = Json::object();
        state["version"] = 1;
        state["scope"] = _scope.toStdString();
        state["request_id"] = QString(QStringLiteral("rotate-") + deviceRandom(18)).toStdString();
        state["plan"] = plan;
        // Saved before the thread is requested. If the process dies in between, the next run finds
        // "creating" and refuses, instead of making a second thread.
        state["phase"] = "creating";
        co_await save(state);
        const Json reply = co_await _operations.createThread();
        guard();
        const Json &thread = member(reply, "thread");
        const Json &id = member(thread, "id");
        // The new thread must differ from the source and hold no turns; a reply without a turns
        // list is accepted.
        const Json &turns = member(thread, "turns");
        if (!thread.is_object() || !matchesText(id, idPattern()) || id == member(plan["source"], "thread")
            || (turns.is_array() && !turns.empty()))
            throw RotationUncertain();
        // Copies the source and changes only the thread, so the project and the other source
        // fields carry over.
        Json next = plan["source"];
        next["thread"] = id;
        state["next_source"] = std::move(next);
        state["phase"] = "prepared";
        co_await save(state);
    } else {
        // From here on the recorded plan counts and the one given by the caller is no longer used.
        state = std::move(*found);
    }

    std::string phase = phaseOf(state);
    // An engine thread may or may not exist, or the first task's outcome is
    // the controller's to settle: nothing here is repeated.
    if (phaseIn(phase, {"creating", "first_attempting", "first_started"}))
        throw RotationUncertain();
    if (phase == "rejected")
        co_return false;
    if (!member(state, "next_source").is_object())
        throw RotationUncertain();

    if (phaseIn(phase, {"prepared", "first_completed"})) {
        const bool durable = co_await _operations.isDurable(state["next_source"]);
        guard();
        // Nothing has been sent yet, so false leaves the phase as it was and a later run can try
        // again.
        if (!durable)
            co_return false;
        state["phase"] = "relay_attempting";
        co_await save(state);
        const QString path = runtimePath(state);
        const std::optional<Json> body = commitBody(state);
        Json receipt;
        // A flag carries the rejection out of the handler because C++ does not allow co_await
        // inside a catch block, and the save must be awaited.
        bool rejected = false;
        try {
            receipt = co_await _operations.relayCall(path, body);
        } catch (const RotationRejected &) {
            rejected = true;
        }
        if (rejected) {
            state["phase"] = "rejected";
            co_await save(state);
            co_return false;
        }
        guard();
        checkReceipt(state, receipt);
        state["relay_receipt"] = receipt;
        state["phase"] = "relay_committed";
        co_await save(state);
    } else if (phase == "relay_attempting") {
        // The commit may or may not have arrived: ask before sending it again.
        const QString path = runtimePath(state);
        const QString lookup = path + QLatin1Char('/') + QString::fromStdString(state["request_id"].get<std::string>());
        const std::optional<Json> none;
        Json receipt;
        bool missing = false;
        try {
            receipt = co_await _operations.relayCall(lookup, none);
        } catch (const RotationMissing &) {
            missing = true;
        }
        // The relay has no record of this request, so the commit is sent again under the same
        // request_id.
        if (missing) {
            const std::optional<Json> body = commitBody(state);
            receipt = co_await _operations.relayCall(path, body);
        }
        guard();
        checkReceipt(state, receipt);
        state["relay_receipt"] = receipt;
        state["phase"] = "relay_committed";
        co_await save(state);
    }

    phase = phaseOf(state);
    // Reached straight from the relay steps or when resuming. A resumed "native_attempting" sends
    // the same rotation again, with no lookup first as the relay has.
    if (phaseIn(phase, {"relay_committed", "native_attempting"})) {
        const bool durable = co_await _operations.isDurable(state["next_source"]);
        guard();
        // Unlike before the relay commit, false would be wrong here: the relay already points to
        // the new thread, so the rotation can no longer count as not begun.
        if (!durable)
            throw RotationUncertain();
        state["phase"] = "native_attempting";
        co_await save(state);
        const Json &recorded = state["plan"];
        Json rotation = Json::object();
        rotation["version"] = 1;
        rotation["request_id"] = state["request_id"];
        rotation["conversation"] = member(recorded, "memory_conversation");
        rotation["expected_epoch"] = planEpoch(recorded);
        rotation["previous"] = member(recorded, "source");
        rotation["next"] = state["next_source"];
        rotation["checkpoint"] = member(recorded, "checkpoint");
        Json request = Json::object();
        request["op"] = "memory.source.rotate";
        request["rotation"] = rotation;
        const Json reply = co_await _operations.ownerCall(std::move(request));
        guard();
        checkOwnerReply(state, rotation, reply);
        state["native_receipt"] = reply;
        state["phase"] = "native_committed";
        co_await save(state);
    }

    phase = phaseOf(state);
    if (phase != "native_committed")
        co_return phase == "activated";
    guard();
    // A process killed after this call but before the save resumes at "native_committed", so
    // activate can be called twice for the same state.
    co_await _operations.activate(state);
    guard();
    state["phase"] = "activated";
    co_await save(state);
    co_return true;
}

QCoro::Task<bool> ProviderSessionRotation::stageFirstRequest(QString requestId, QString inputHash, StartStep start,
                                                             InspectStep inspect)
{
    const QString key = requestId + QLatin1Char('|') + inputHash;
    // The same request and hash join the staging in flight; any other pair is refused, since a
    // rotation holds a single first request.
    if (_stagingOutcome) {
        if (key != _stagingKey)
            throw RotationUncertain();
        co_return co_await joinedOutcome(_staging, _stagingOutcome);
    }
    guard();
    // A run in flight could move the phase on while the first task is being started, so staging
    // waits for no one and refuses.
    if (_runOutcome)
        throw RotationUncertain();
    auto outcome = std::make_shared<std::optional<bool>>();
    _stagingOutcome = outcome;
    _stagingKey = key;
    const std::shared_ptr<SharedFlight> flight = SharedFlight::launch(
        _stageFirstRequest(shared_from_this(), requestId, inputHash, std::move(start), std::move(inspect), outcome));
    if (!flight->done() && _stagingOutcome == outcome)
        _staging = flight;
    co_await SharedFlight::wait(flight);
    co_return outcome->value();
}

QCoro::Task<> ProviderSessionRotation::_stageFirstRequest(std::shared_ptr<ProviderSessionRotation> self,
                                                          QString requestId, QString inputHash, StartStep start,
                                                          InspectStep inspect,
                                                          std::shared_ptr<std::optional<bool>> outcome)
{
    std::exception_ptr failure;
    try {
        *outcome = co_await self->stageSteps(requestId, inputHash, std::move(start), std::move(inspect));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self->_stagingOutcome == outcome) {
        self->_stagingOutcome.reset();
        self->_staging.reset();
        self->_stagingKey.clear();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<bool> ProviderSessionRotation::stageSteps(QString requestId, QString inputHash, StartStep start,
                                                      InspectStep inspect)
{
    if (!idPattern().matches(requestId) || !hashPattern().matches(inputHash))
        throw RotationUncertain();
    std::optional<Json> found = read();
    // Once the relay commit has been attempted, it is too late to stage a first task.
    if (!found
        || !phaseIn(phaseOf(*found), {"prepared", "first_attempting", "first_started", "first_completed"})
        || !member(*found, "next_source").is_object())
        throw RotationUncertain();
    Json state = std::move(*found);
    Json first = Json::object();
    first["request_id"] = requestId.toStdString();
    first["input_hash"] = inputHash.toStdString();
    // On a resume, the recorded request must be the same one, or the result of one task could be
    // credited to another.
    if (!member(state, "first_request").is_null() && !sameCanonical(state["first_request"], first))
        throw RotationUncertain();
    const Json next = state["next_source"];

    // Only "prepared" starts the task. A state left in "first_attempting" by a lost reply skips to
    // the inspection, so the task is never sent twice.
    if (phaseOf(state) == "prepared") {
        if (!member(state, "first_request").is_null())
            throw RotationUncertain();
        state["first_request"] = first;
        state["phase"] = "first_attempting";
        co_await save(state);
        const Json reply = co_await start(next);
        guard();
        if (member(reply, "thread_id") != member(next, "thread") || !matchesText(member(reply, "turn_id"), idPattern()))
            throw RotationUncertain();
        // Kept so that the inspection below can tell this turn from another one on the same
        // thread.
        state["first_turn_id"] = reply["turn_id"];
        state["phase"] = "first_started";
        co_await save(state);
    }

    const Json result = co_await inspect(next);
    guard();
    const bool completed = member(result, "state") == Json("completed") && member(result, "durable") == Json(true)
                           && member(result, "thread_id") == member(next, "thread")
                           && member(result, "input_hash") == Json(inputHash.toStdString())
                           && matchesText(member(result, "turn_id"), idPattern());
    // False keeps the saved phase, so a task still running can be inspected again by a later call.
    if (!completed)
        co_return false;
    // After a lost start reply no turn id is recorded and the inspected one is adopted; otherwise
    // the two must agree.
    if (!member(state, "first_turn_id").is_null() && state["first_turn_id"] != result["turn_id"])
        co_return false;
    state["first_turn_id"] = result["turn_id"];
    state["phase"] = "first_completed";
    co_await save(state);
    co_return true;
}

} // namespace quillon
