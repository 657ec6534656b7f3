#pragma once

// Service-tools kits laid out under a root as an installation leaves them:
// the manifest, the folder named by its digest and the file it pins.

#include "test_support.h"

#include "quillon/canonical_json.h"
#include "quillon/crypto.h"
#include "quillon/json_types.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

namespace servicekit {

using quillon::Json;

struct Kit {
    QString manifest;
    QString entry;       // mcp.py or mcp
    QString interpreter; // empty in the program form
    QString digest;
    Json content;
};

inline QString hashOf(const QByteArray &bytes) { return quillon::resourceHash(bytes); }

inline void writeManifest(Kit &kit)
{
    QDir().mkpath(QFileInfo(kit.manifest).absolutePath());
    zelvora::test::writeFile(kit.manifest, QByteArray::fromStdString(kit.content.dump()));
}

inline Kit layKit(const QString &root, const QString &fileName, const QByteArray &bytes,
                  const std::function<void(Json &)> &fill)
{
    Kit kit;
    Json files = Json::object();
    files[fileName.toStdString()] = hashOf(bytes).toStdString();
    kit.digest = hashOf(QByteArray::fromStdString(quillon::canonicalJsonText(files)));
    kit.entry = root + QStringLiteral("/runtime/service-tools/") + kit.digest + QLatin1Char('/') + fileName;
    QDir().mkpath(QFileInfo(kit.entry).absolutePath());
    zelvora::test::writeFile(kit.entry, bytes);
    QFile::setPermissions(kit.entry, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    kit.content = Json::object();
    fill(kit.content);
    kit.content["digest"] = kit.digest.toStdString();
    kit.content["files"] = files;
    kit.manifest = root + QStringLiteral("/service-tools/mcp-binding.json");
    return kit;
}

// Schema 1: mcp.py run by the given interpreter (a file of the test's own by default).
inline Kit scriptKit(const QString &root, const QString &interpreter = {},
                     const QByteArray &script = "print('tools')\n",
                     const std::function<void(Json &)> &edit = [](Json &) {})
{
    QString python = interpreter;
    if (python.isEmpty()) {
        python = root + QStringLiteral("/python3");
        QDir().mkpath(root);
        zelvora::test::writeFile(python, "interpreter of " + root.toUtf8());
    }
    const QByteArray interpreterBytes = zelvora::test::readFile(python);
    Kit kit = layKit(root, QStringLiteral("mcp.py"), script, [&](Json &manifest) {
        manifest["schema"] = 1;
        manifest["python"] = python.toStdString();
        manifest["python_sha256"] = hashOf(interpreterBytes).toStdString();
    });
    kit.interpreter = python;
    edit(kit.content);
    writeManifest(kit);
    return kit;
}

// Schema 2 of this platform: the native program "mcp" (the service-tools stand-in by default).
inline Kit programKit(const QString &root, const QByteArray &program = {},
                      const std::function<void(Json &)> &edit = [](Json &) {})
{
    const QByteArray bytes = program.isEmpty()
        ? zelvora::test::readFile(zelvora::test::peerPath(QStringLiteral("service_tools")))
        : program;
    Kit kit = layKit(root, QStringLiteral("mcp"), bytes, [](Json &manifest) {
        manifest["schema"] = 2;
        manifest["platform"] = "linux";
    });
    edit(kit.content);
    writeManifest(kit);
    return kit;
}

} // namespace servicekit
