/*
 * Fetches the update manifest, downloads the release it describes and passes the archive on for
 * installation, leaving the work of the last two steps to helper functions. The service copies its
 * source and installation when constructed, taking the process-wide overrides if they are set, so
 * an override must be in place before a service is made. The release from check() goes to
 * download(), and its result goes with that release to install().
 */
#include "desktop_updates.h"

#include "clock.h"
#include "errors.h"
#include "strict_json.h"
#include "update_download.h"
#include "update_fetch.h"

#include "platform/folders.h"

#include <QDir>
#include <QFileInfo>

namespace quillon {

namespace {

// A function-local static is built on first use, so an override set during static initialisation
// finds it ready; the reference lets readers and the setter share one object.
std::optional<DesktopUpdateSource> &sourceSlot()
{
    static std::optional<DesktopUpdateSource> source;
    return source;
}

std::optional<DesktopInstallation> &installationSlot()
{
    static std::optional<DesktopInstallation> installation;
    return installation;
}

const QString kUnavailable = QStringLiteral("Сервер обновлений недоступен");

} // namespace

DesktopInstallation runningInstallation()
{
    const QString folder = platform::programFolder();
    return {folder, folder + QStringLiteral("/data/") + appAssetsFolderName() + QStringLiteral("/assets/desktop_update")};
}

void useDesktopUpdateSource(std::optional<DesktopUpdateSource> source) { sourceSlot() = std::move(source); }
void useDesktopInstallation(std::optional<DesktopInstallation> installation)
{
    installationSlot() = std::move(installation);
}

DesktopUpdateSource currentDesktopUpdateSource() { return sourceSlot().value_or(builtInDesktopUpdateSource()); }
DesktopInstallation currentDesktopInstallation()
{
    // The program folder is looked up only when no override is set.
    return installationSlot() ? *installationSlot() : runningInstallation();
}

DesktopUpdateService::DesktopUpdateService(QString profile, QString role, Clock &clock)
    : _profile(std::move(profile)), _role(std::move(role)), _clock(clock), _source(currentDesktopUpdateSource()),
      _installation(currentDesktopInstallation())
{
}

QString DesktopUpdateService::cache() const
{
    // The folder sits beside the profile: "/data/p.json" gives "/data/desktop-updates".
    return QFileInfo(_profile).absoluteDir().absolutePath() + QStringLiteral("/desktop-updates");
}

QCoro::Task<std::optional<DesktopRelease>> DesktopUpdateService::check()
{
    UpdateFetch fetch(_clock, desktopUpdateManifestUri(_source.base, _role), UpdateFetchLimits{}, kUnavailable);
    const int status = co_await fetch.status();
    // 404 is a normal answer, no release; any other status than 200 ends in an error.
    if (status == 404)
        co_return std::nullopt;
    if (status != 200)
        throw UserError(kUnavailable);
    QByteArray body;
    for (;;) {
        std::optional<QByteArray> chunk = co_await fetch.next();
        if (!chunk)
            break;
        // Tested before appending, so the body never grows past the limit; exactly
        // kMaxManifestBytes still passes.
        if (body.size() + chunk->size() > kMaxManifestBytes)
            throw FormatError(QStringLiteral("manifest body too large"), QStringLiteral("Неверный манифест"));
        body += *chunk;
    }
    fetch.close();
    // fromUtf8 would quietly put replacement characters for bad bytes, so they are rejected first.
    if (!isValidUtf8(std::string_view(body.constData(), std::size_t(body.size()))))
        throw FormatError(QStringLiteral("manifest is not UTF-8"), QStringLiteral("Манифест обновления не в кодировке UTF-8"));
    co_return verifyDesktopRelease(QString::fromUtf8(body), _source.base, _clock.unixSeconds(), _role,
                                   _source.signingKey);
}

QCoro::Task<QString> DesktopUpdateService::download(DesktopRelease release, std::function<void(double)> progress)
{
    const QString folder = cache();
    co_return co_await downloadDesktopRelease(_clock, folder, std::move(release), std::move(progress));
}

QCoro::Task<> DesktopUpdateService::install(DesktopRelease release, QString archive)
{
    UpdateHandoff handoff;
    // The same folder that download() passes on, so both steps agree on it.
    handoff.cache = cache();
    handoff.profile = _profile;
    handoff.installationFolder = _installation.folder;
    handoff.scriptsFolder = _installation.scriptsFolder;
    handoff.role = _role;
    co_await installDesktopRelease(_clock, std::move(handoff), std::move(release), std::move(archive));
}

bool DesktopUpdateService::bridgePending() const { return desktopBridgePending(_installation.folder); }

} // namespace quillon
