/*
 * Decides whether the rollover pilot applies to a given chat thread. The pilot file in the profile
 * folder must first match the scope, device and project. The answer then depends on whether the
 * thread is the pilot's source or its successor, and, except for an automatic pilot on its source,
 * on the saved rotation state. Nothing is written.
 */
#include "rollover_pilot.h"

#include "atomic_file.h"
#include "crypto.h"
#include "json_at.h"
#include "json_types.h"
#include "provider_session_rotation.h"
#include "strict_json.h"

#include <QFileInfo>

#include <optional>

namespace quillon {

namespace {

constexpr qint64 kMaxPilotBytes = 2048;
const char *const kAutomatic = "one-working-chat-transition-v1";
const char *const kManual = "one-working-chat-manual-transition-v1";

} // namespace

bool runtimeRolloverPilotEnabled(const QString &device, bool manualPreparationOnly, const QString &project,
                                 const QString &profileFolder, const QString &scope, const QString &thread)
{
    const std::optional<Json> pilot = readRolloverFile(profileFolder + QStringLiteral("/runtime-rollover-pilot.json"),
                                                 kMaxPilotBytes);
    // With the six keys read below, this count leaves no room for extra members.
    if (!pilot || pilot->size() != 6)
        return false;
    const Json &schema = jsonAt(*pilot, "schema");
    const Json &sourceThread = jsonAt(*pilot, "source_thread");
    const Json &request = jsonAt(*pilot, "request");
    // The integer test is needed because Json treats 1.0 and 1 as equal.
    if (!schema.is_number_integer() || schema != Json(1)
        || jsonAt(*pilot, "scope_sha256") != Json(resourceHash(scope.toUtf8()).toStdString())
        || jsonAt(*pilot, "device") != Json(device.toStdString())
        || jsonAt(*pilot, "project") != Json(project.toStdString()) || !sourceThread.is_string()
        || (request != Json(kAutomatic) && request != Json(kManual)))
        return false;
    const bool manual = request == Json(kManual);
    const bool onSource = sourceThread == Json(thread.toStdString());
    if (manualPreparationOnly && !(manual && onSource))
        return false;

    const QString statePath = ProviderSessionRotation::statePath(profileFolder, scope, project);
    if (onSource && !manual)
        return true;
    // A manual pilot whose rotation has not begun has no state file and is enabled; once the file
    // is present, it must be readable and match.
    if (onSource && !rolloverPathPresent(statePath))
        return true;
    const std::optional<Json> state = readRolloverFile(statePath, ProviderSessionRotation::kMaxStateBytes);
    // These tests must come before the plain indexing of `plan` and `source` below.
    if (!state || jsonAt(*state, "scope") != Json(scope.toStdString()) || !jsonAt(*state, "plan").is_object()
        || !jsonAt((*state)["plan"], "source").is_object())
        return false;
    const Json &source = (*state)["plan"]["source"];
    const bool sameSource = jsonAt(source, "thread") == sourceThread && jsonAt(source, "project") == Json(project.toStdString());
    const Json &phase = jsonAt(*state, "phase");
    // The source thread drops out only when this very plan was activated or rejected; a plan for
    // another source does not stop it.
    if (onSource)
        return !(sameSource && (phase == Json("activated") || phase == Json("rejected")));
    // Any other thread must be the recorded successor, in one of the three listed phases.
    return sameSource && jsonAt(jsonAt(*state, "next_source"), "thread") == Json(thread.toStdString())
           && (phase == Json("relay_committed") || phase == Json("native_attempting")
               || phase == Json("native_committed"));
}

} // namespace quillon
