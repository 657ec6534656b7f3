#include "rollover_pilot.h"

#include "atomic_file.h"
#include "crypto.h"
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

const Json &member(const Json &object, const char *key)
{
    static const Json null;
    return object.is_object() && object.contains(key) ? object[key] : null;
}

} // namespace

bool runtimeRolloverPilotEnabled(const QString &device, bool manualPreparationOnly, const QString &project,
                                 const QString &profileFolder, const QString &scope, const QString &thread)
{
    const std::optional<Json> pilot = readRolloverFile(profileFolder + QStringLiteral("/runtime-rollover-pilot.json"),
                                                 kMaxPilotBytes);
    if (!pilot || pilot->size() != 6)
        return false;
    const Json &schema = member(*pilot, "schema");
    const Json &sourceThread = member(*pilot, "source_thread");
    const Json &request = member(*pilot, "request");
    if (!schema.is_number_integer() || schema != Json(1)
        || member(*pilot, "scope_sha256") != Json(resourceHash(scope.toUtf8()).toStdString())
        || member(*pilot, "device") != Json(device.toStdString())
        || member(*pilot, "project") != Json(project.toStdString()) || !sourceThread.is_string()
        || (request != Json(kAutomatic) && request != Json(kManual)))
        return false;
    const bool manual = request == Json(kManual);
    const bool onSource = sourceThread == Json(thread.toStdString());
    if (manualPreparationOnly && !(manual && onSource))
        return false;

    const QString statePath = ProviderSessionRotation::statePath(profileFolder, scope, project);
    if (onSource && !manual)
        return true;
    if (onSource && !rolloverPathPresent(statePath))
        return true;
    const std::optional<Json> state = readRolloverFile(statePath, ProviderSessionRotation::kMaxStateBytes);
    if (!state || member(*state, "scope") != Json(scope.toStdString()) || !member(*state, "plan").is_object()
        || !member((*state)["plan"], "source").is_object())
        return false;
    const Json &source = (*state)["plan"]["source"];
    const bool sameSource = member(source, "thread") == sourceThread && member(source, "project") == Json(project.toStdString());
    const Json &phase = member(*state, "phase");
    if (onSource)
        return !(sameSource && (phase == Json("activated") || phase == Json("rejected")));
    return sameSource && member(member(*state, "next_source"), "thread") == Json(thread.toStdString())
           && (phase == Json("relay_committed") || phase == Json("native_attempting")
               || phase == Json("native_committed"));
}

} // namespace quillon
