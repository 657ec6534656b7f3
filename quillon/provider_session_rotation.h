#pragma once

#include "errors.h"
#include "json_types.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class SharedFlight;

// The state of a chat move cannot be proved: stop, reconcile, repeat nothing.
// The three rotation errors show their own name where they reach the owner.
class RotationUncertain : public UserError {
public:
    RotationUncertain() : UserError(QStringLiteral("RotationUncertain")) {}
};
// The relay refused the move.
class RotationRejected : public UserError {
public:
    RotationRejected() : UserError(QStringLiteral("RotationRejected")) {}
};
// The relay has no record of the move.
class RotationMissing : public UserError {
public:
    RotationMissing() : UserError(QStringLiteral("RotationMissing")) {}
};

// The files round a rotation as its readers outside it see them: a regular
// file (no link) of at most `maxBytes` holding a JSON object; none on any
// failure to read or decode it.
std::optional<Json> readRolloverFile(const QString &path, qint64 maxBytes);
// Something stands at the path, a dangling link too.
bool rolloverPathPresent(const QString &path);
// A text a rotation record keeps, or null for none.
inline Json rolloverText(const std::optional<QString> &text) { return text ? Json(text->toStdString()) : Json(nullptr); }

// The six outside operations a rotation is given; it holds no connection of
// its own.
struct RotationOperations {
    // Still the same link, sign-in, trust and project.
    std::function<bool()> isCurrent;
    // The engine's thread/start reply for the project (a map with "thread").
    std::function<QCoro::Task<Json>()> createThread;
    // The thread named by the source exists, has only completed turns and a
    // non-empty rollout file.
    std::function<QCoro::Task<bool>(Json source)> isDurable;
    // With a body a POST, without one a GET.
    std::function<QCoro::Task<Json>(QString path, std::optional<Json> body)> relayCall;
    std::function<QCoro::Task<Json>(Json request)> ownerCall;
    // Re-binds the project to the new thread, given a copy of the whole state.
    std::function<QCoro::Task<>(Json state)> activate;
};

// Moves a long chat to a fresh engine thread and makes the engine, the relay
// and the owner runtime agree on the move. Every step with an outside effect
// is first recorded in the state file, the only memory of a rotation across
// restarts; a run resumes from it. Made through std::make_shared: runs keep
// their object alive.
class ProviderSessionRotation : public std::enable_shared_from_this<ProviderSessionRotation> {
public:
    ProviderSessionRotation(QString file, QString scope, RotationOperations operations);

    // <profile>/runtime-rotation-<sha256 of "scope|project">.json
    static QString statePath(const QString &profileDirectory, const QString &scope, const QString &projectId);
    // The phases in their fixed order; -1 for an unknown one.
    static int phaseIndex(const std::string &phase);

    const QString &file() const { return _file; }
    const QString &scope() const { return _scope; }

    // True once the rotation is activated (now or before); false while the
    // new thread is not durable yet, or after a refusal.
    QCoro::Task<bool> run(Json plan);
    // The current state, or none without a state file; finishes or refuses
    // an interrupted save first, and sets a torn one aside as a damaged copy.
    std::optional<Json> read();
    QCoro::Task<> save(Json state);
    void guard() const;

    using StartStep = std::function<QCoro::Task<Json>(Json source)>;
    using InspectStep = std::function<QCoro::Task<Json>(Json source)>;
    // True when the first request on the new thread is completed and durable.
    QCoro::Task<bool> stageFirstRequest(QString requestId, QString inputHash, StartStep start, InspectStep inspect);

    bool hasUncertainRouting();

    static constexpr qint64 kMaxStateBytes = 65'536;

private:
    static QCoro::Task<> _run(std::shared_ptr<ProviderSessionRotation> self, Json plan,
                              std::shared_ptr<std::optional<bool>> outcome);
    static QCoro::Task<> _stageFirstRequest(std::shared_ptr<ProviderSessionRotation> self, QString requestId,
                                            QString inputHash, StartStep start, InspectStep inspect,
                                            std::shared_ptr<std::optional<bool>> outcome);
    QCoro::Task<bool> runSteps(Json plan);
    QCoro::Task<bool> stageSteps(QString requestId, QString inputHash, StartStep start, InspectStep inspect);
    // A journal file's JSON, none when its bytes do not parse; a link, a
    // file that cannot be read or one over the cap is a doubt.
    std::optional<Json> parse(const QString &path) const;
    Json decode(const QString &path) const;
    Json validated(Json state) const;
    // Keeps a torn sibling as a damaged copy of the state file.
    void setTornSaveAside(const QString &sibling) const;
    void setAside(const Json &state, const char *suffix);
    void checkReceipt(const Json &state, const Json &receipt) const;
    void checkOwnerReply(const Json &state, const Json &rotation, const Json &reply) const;
    QString runtimePath(const Json &state) const;
    Json commitBody(const Json &state) const;

    QString _file;
    QString _scope;
    RotationOperations _operations;
    std::shared_ptr<SharedFlight> _running;
    std::shared_ptr<std::optional<bool>> _runOutcome;
    std::shared_ptr<SharedFlight> _staging;
    std::shared_ptr<std::optional<bool>> _stagingOutcome;
    QString _stagingKey;
};

} // namespace quillon
