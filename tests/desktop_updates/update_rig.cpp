/*
 * Builds the surroundings an update test runs in and undoes the process-wide parts afterwards. The
 * constructor creates a relay, points the update source at it and the installation at a temporary
 * home, and fills the script folder. payload then describes a release, manifestText or publish
 * signs it, and publish hands the relay its routes. Source, installation and the scenario variable
 * are global to the process, so only one rig may be alive at a time.
 */
#include "update_rig.h"

#include "crypto.h"
#include "relay_client.h"
#include "update_handoff.h"

#include <QDir>
#include <QFile>

namespace zelvora::test {

using quillon::Json;

const UpdateKeys &UpdateKeys::shared()
{
    // Declared before the keys so that it is destroyed after them; the key and certificate files
    // live in this folder.
    static QTemporaryDir folder;
    static const UpdateKeys keys = [] {
        UpdateKeys made{UpdateSigningKey::make(folder.path() + QStringLiteral("/key")),
                        TestCertificates::make(folder.path() + QStringLiteral("/tls"))};
        // Runs inside the initializer, so the test authority is added once however many rigs are
        // made.
        quillon::addRelayTrustAnchors(made.certificates.authority());
        return made;
    }();
    return keys;
}

UpdateRig::UpdateRig()
{
    const UpdateKeys &keys = UpdateKeys::shared();
    // Has to exist before base() is called on the next line, since base() asks the relay for its
    // address.
    relay = std::make_unique<RelayStandIn>(keys.certificates);
    quillon::useDesktopUpdateSource(quillon::DesktopUpdateSource{base(), keys.key.publicKey});
    quillon::useDesktopInstallation(quillon::DesktopInstallation{installation(), scripts()});
    QDir().mkpath(profile());
    // QFile::copy creates no folders, so the script folder must be there first.
    QDir().mkpath(scripts());
    // The stand-in entry, and the other scripts with bytes that a careless
    // copy would change (line ends, a NUL, no final line feed).
    QFile::copy(sourcePath(QStringLiteral("tests/peers/updater/apply_linux.py")),
                scripts() + QStringLiteral("/apply_linux.py"));
    for (const QString &name : quillon::desktopUpdaterScripts()) {
        if (name == QLatin1String("apply_linux.py"))
            continue;
        // The NUL is appended as a char because a C string would end at it. 0xff and 0xfe never
        // occur in valid UTF-8, so a copy that goes through text would alter them.
        writeFile(scripts() + u'/' + name,
                  "# " + name.toUtf8() + QByteArray("\r\nline") + '\0' + QByteArray("two\n\xff\xfe end"));
    }
    // Kept apart from the value, because qgetenv returns an empty array both for an unset variable
    // and for an empty one.
    _hadScenario = qEnvironmentVariableIsSet("UPDATER_STAND_IN_SCENARIO");
    _savedScenario = qgetenv("UPDATER_STAND_IN_SCENARIO");
    qunsetenv("UPDATER_STAND_IN_SCENARIO");
}

// Clears both overrides instead of bringing back earlier ones, so a second rig ending first would
// take them from the one still in use.
UpdateRig::~UpdateRig()
{
    quillon::useDesktopUpdateSource(std::nullopt);
    quillon::useDesktopInstallation(std::nullopt);
    if (_hadScenario)
        qputenv("UPDATER_STAND_IN_SCENARIO", _savedScenario);
    else
        qunsetenv("UPDATER_STAND_IN_SCENARIO");
}

QUrl UpdateRig::base() const { return QUrl(relay->base().toString() + QStringLiteral("brennik/")); }
QString UpdateRig::profile() const { return home.dataDir() + QStringLiteral("/studio"); }
QString UpdateRig::cache() const { return home.dataDir() + QStringLiteral("/desktop-updates"); }
QString UpdateRig::installation() const { return home.file(QStringLiteral("install")); }
QString UpdateRig::scripts() const { return installation() + QStringLiteral("/data/app_assets/assets/desktop_update"); }

Json UpdateRig::payload(const QByteArray &archive, const QString &role, qint64 build) const
{
    const std::string sha = quillon::resourceHash(archive).toStdString();
    auto file = [](const QByteArray &content) {
        Json entry = Json::object();
        entry["size"] = content.size();
        entry["sha256"] = quillon::resourceHash(content).toStdString();
        return entry;
    };
    // Used for the files entry and for the contract's sha256, which have to agree.
    const Json component = file("owner runtime");
    Json files = Json::object();
    files["zelvora_network"] = file("program");
    files["data/app.so"] = file("app");
    files["data/owner-runtime/sorrelind"] = component;
    files["data/native-dependencies.json"] = file("{}");
    Json payload = Json::object();
    payload["schema"] = 2;
    payload["platform"] = "linux";
    payload["arch"] = "x64";
    payload["role"] = role.toStdString();
    payload["version"] = "0.29.0";
    // The default 321 is one above the running build 320, and the min_build of 300 lies below it.
    payload["build"] = build;
    payload["min_build"] = 300;
    payload["expires"] = clock.unixSeconds() + 3600;
    payload["sha256"] = sha;
    payload["size"] = archive.size();
    // Carries this relay's port, so the payload passes only against the base of the same rig. The
    // path has to stay in step with artifactPath, where publish serves the archive.
    payload["url"] = QString(base().toString() + QStringLiteral("api/desktop-updates/artifacts/")).toStdString() + sha + ".zip";
    payload["files"] = files;
    Json required = Json::object();
    required["memory_protocol"] = 3;
    Json contract = Json::object();
    contract["schema"] = 1;
    contract["platform"] = "linux";
    contract["component"] = "data/owner-runtime/sorrelind";
    contract["required"] = required;
    contract["sha256"] = component["sha256"];
    payload["native_dependency"] = contract;
    return payload;
}

QString UpdateRig::manifestText(const Json &payload) const
{
    const Json manifest = UpdateKeys::shared().key.manifest(QByteArray::fromStdString(payload.dump()));
    return QString::fromStdString(manifest.dump());
}

QString UpdateRig::manifestPath(const QString &role) const
{
    return QStringLiteral("/brennik/api/desktop-updates/linux/") + role + QStringLiteral("/latest.json");
}

QString UpdateRig::artifactPath(const QString &sha) const
{
    return QStringLiteral("/brennik/api/desktop-updates/artifacts/") + sha + QStringLiteral(".zip");
}

// The served bytes needn't match the payload: size, digest and address come from the payload
// alone, so a test can serve a damaged archive under a valid manifest.
void UpdateRig::publish(const Json &payload, const QByteArray &servedArchive)
{
    const QString role = QString::fromStdString(payload.value("role", "host"));
    // The name comes from the test clock, so two calls at the same reading share one file.
    const QString archiveFile = home.file(QStringLiteral("served-") + QString::number(clock.monotonicMillis()) + QStringLiteral(".zip"));
    writeFile(archiveFile, servedArchive);
    Json artifact = route(QStringLiteral("GET"), artifactPath(QString::fromStdString(payload["sha256"])), 200, Json());
    // The archive is served from a file, so the empty body that route() was given is removed.
    artifact.erase("body");
    artifact["file"] = archiveFile.toStdString();
    Json routes = Json::array();
    routes.push_back(route(QStringLiteral("GET"), manifestPath(role), 200,
                           UpdateKeys::shared().key.manifest(QByteArray::fromStdString(payload.dump()))));
    routes.push_back(artifact);
    relay->setRoutes(routes);
}

// Must run before the updater is started, because a process receives its environment at launch.
// The destructor puts the former value back.
void UpdateRig::scenario(const Json &plan)
{
    const QString path = home.file(QStringLiteral("updater-scenario.json"));
    writeFile(path, QByteArray::fromStdString(plan.dump()));
    qputenv("UPDATER_STAND_IN_SCENARIO", QFile::encodeName(path));
}

QStringList attemptFolders(const QString &cache)
{
    // Sorted by name and not by timestamp, so the order is oldest first only as long as later
    // attempts get later names. A missing cache folder gives an empty list.
    QStringList folders = QDir(cache).entryList({QStringLiteral("install-*")}, QDir::Dirs, QDir::Name);
    for (QString &folder : folders)
        folder = cache + u'/' + folder;
    return folders;
}

QList<Json> readJsonLines(const QString &path)
{
    QList<Json> lines;
    // A file ending in a line feed yields one empty last piece, which the blank check skips before
    // parsing.
    for (const QByteArray &line : readFile(path).split('\n'))
        if (!line.trimmed().isEmpty())
            lines.append(Json::parse(line.toStdString()));
    return lines;
}

Json readJson(const QString &path) { return Json::parse(readFile(path).toStdString()); }

} // namespace zelvora::test
