#pragma once

// Handing a verified archive to the updater scripts, and reading back what
// the updater reports in its result record.

#include "atomic_file.h"
#include "json_types.h"
#include "update_manifest.h"

#include <QString>

#include <exception>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace quillon {

class Clock;

struct UpdateFailureEntry {
    QString code;
    QString text;
};

// The updater's failure codes with their sentences, in matching order.
const std::vector<UpdateFailureEntry> &desktopUpdateFailureTable();
QString desktopUpdateFailureText(const QString &code); // empty for an unknown code

// The first code of the table that stands in the text as a whole word.
QString desktopUpdateFailureCode(const QString &errorOutput);
QString desktopUpdateFailureMessage(const Json &record);
// No record, or a state the updater has not settled, blocks a new install.
bool desktopUpdateBlocksAnother(const std::optional<Json> &record);

// The ten scripts of the updater, copied into every attempt folder.
const std::vector<QString> &desktopUpdaterScripts();

// What "active.json" in the cache names: nothing when there is no
// "active.json"; otherwise the result record, absent when that file does
// not exist. Damaged files throw with their own sentence.
struct ActiveUpdate {
    QString resultPath;
    std::optional<Json> record;
};
std::optional<ActiveUpdate> readActiveUpdate(const QString &cache);

// readActiveUpdate of one cache for a reader that looks again and again: the
// files are read anew only when the stamp of "active.json" or of the result
// record it named differs from the last look's, or was too recent to vouch
// for the content, so looking while nothing changes opens no file. A failed
// read fails again, from memory, until a file changes.
class ActiveUpdateWatch {
public:
    explicit ActiveUpdateWatch(QString cache);
    std::optional<ActiveUpdate> read();

private:
    QString _cache;
    bool _settled = false;
    FileStamp _active;
    std::optional<QString> _resultPath;
    FileStamp _result;
    std::optional<ActiveUpdate> _update;
    std::exception_ptr _failure;
};

// True when "data/windows-device-runtime.json" of the installation says
// the first stage of a two-stage update is in place; false on any failure.
bool desktopBridgePending(const QString &installationFolder);

struct UpdateHandoff {
    QString cache;
    QString profile;
    QString installationFolder;
    QString scriptsFolder; // the assets' "desktop_update" folder
    QString role;
};

// Completes once the updater has taken the update for scheduling. One at a
// time in the whole process.
QCoro::Task<> installDesktopRelease(Clock &clock, UpdateHandoff handoff, DesktopRelease release, QString archive);

} // namespace quillon
