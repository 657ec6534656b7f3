#pragma once

// The browser host: its kit is verified and staged into the data folder, and
// the host of one browser data folder is started from the staged copy and
// replaced over its loopback runtime API. Everything runs on the event loop;
// hashing and copying run off it.

#include "json_types.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quillon {

class SharedFlight;

inline constexpr qint64 kKitManifestBytes = 2'097'152;
inline constexpr std::size_t kKitMaxFiles = 5000;
inline constexpr qint64 kKitMaxFileBytes = 314'572'800;
inline constexpr qint64 kLauncherStreamBytes = 131'072;
inline constexpr qint64 kRuntimeConnectionBytes = 4096;
inline constexpr qint64 kRuntimeReplyBytes = 65'536;

// The waits of the kit runs and of the host's start and stop. Tests shorten them.
struct MarlevetTimings {
    std::chrono::milliseconds runLimit{25'000};
    std::chrono::milliseconds killGrace{2'000};
    std::chrono::milliseconds readyLimit{20'000};
    std::chrono::milliseconds stopLimit{25'000};
    std::chrono::milliseconds pollInterval{200};
    std::chrono::milliseconds apiConnect{2'000};
    std::chrono::milliseconds apiResponse{3'000};
};

// runtime.json of a kit folder, as read and checked.
struct KitManifest {
    Json body;      // the payload object
    QString digest; // lowercase hex SHA-256 of the payload bytes: the kit's identity
    QByteArray raw; // the file's bytes as read
};

struct LauncherRun {
    int code = 0;
    QString out;
};

class Marlevet {
public:
    // Completes once a host started from the installed kit answers for the
    // folder and is not draining. Calls for one absolute folder path share
    // the sequence in flight.
    static QCoro::Task<> ensure(QString browserDataFolder);

    static QCoro::Task<KitManifest> _manifest(QString folder);
    static QCoro::Task<> _verify(QString folder, Json files);
    // A folder the launcher runs from: _verify, and nothing in it but the
    // manifest, the listed files and the folders that lead to them.
    static QCoro::Task<> _verifyCopy(QString folder, Json files);
    // A regular file reached without any link; FormatError otherwise.
    static void _regular(const QString &file);
    static QCoro::Task<> _directory(QString folder);
    // The verified copy of the kit in the staged copies' folder, made private
    // first; the launcher is then set to the copy's, which protects the folder.
    static QCoro::Task<QString> _stage(QString kitFolder, QString browserDataFolder, KitManifest manifest);
    static QCoro::Task<LauncherRun> _run(QString program, QStringList arguments);

    static QCoro::Task<> _ensure(QString browserDataFolder);
    static QCoro::Task<> _ready(QString browserDataFolder, QString digest);
    // One runtime API call: the reply object, or nothing when the host does
    // not answer correctly for any reason.
    static QCoro::Task<std::optional<Json>> _api(QString browserDataFolder, QString path,
                                                 std::optional<Json> body = std::nullopt);

    // The installed kit: the assets' "marlevet" folder, else data/marlevet
    // beside the program; empty when neither exists.
    static QString kitFolder();

    // The launcher that _directory runs: a staged copy's once that copy was
    // verified. The installed kit's launcher never runs.
    static std::optional<QString> launcherPath;
    // What the launcher of every run must hash to: the installed kit's
    // listed digest once it was verified (unset: only opened once).
    static std::optional<QString> launcherSha256;
    static MarlevetTimings timings;
    // Where the program is installed; empty means the running program's folder.
    static QString installFolder;
    // Tests only: runs on the temporary folder of a staging once the kit is
    // copied into it, before the copy is checked and renamed.
    static std::function<void(const QString &)> stagingHook;
    // Tests only: runs with a launcher's path and arguments once it is open
    // (and proved), before its process starts from that descriptor.
    static std::function<void(const QString &, const QStringList &)> startHook;

private:
    static QCoro::Task<> _stageCopy(QString kitFolder, QString base, QString target, KitManifest manifest);
    static QCoro::Task<> _settle(QString key, QString browserDataFolder);
    static std::map<QString, std::shared_ptr<SharedFlight>> _pending;
};

} // namespace quillon
