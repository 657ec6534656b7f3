#pragma once

// The browser host stand-in (tests/peers/browser_host), run by the built
// marlevet launcher from kits that a test lays out: an installation folder
// whose data/marlevet holds the launcher, its zipped standard library, the
// stand-in's host package and a generated runtime.json. The stand-in reads
// the control file at every decision and logs its events; every host it
// started is ended when the rig goes.

#include "test_support.h"

#include "atomic_file.h"
#include "crypto.h"
#include "json_types.h"

#include "platform/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <functional>
#include <map>
#include <vector>

namespace zelvora::test {

class BrowserHostStandIn {
public:
    explicit BrowserHostStandIn(const TempHome &home)
        : _install(home.file(QStringLiteral("install"))), _control(home.file(QStringLiteral("browser-host-control.json"))),
          _log(home.file(QStringLiteral("browser-host-log.jsonl"))), _browser(home.dataDir() + QStringLiteral("/browser"))
    {
        _previous = qgetenv("BROWSER_HOST_CONTROL");
        _hadPrevious = qEnvironmentVariableIsSet("BROWSER_HOST_CONTROL");
        qputenv("BROWSER_HOST_CONTROL", _control.toUtf8());
        setControl(quillon::Json::object());
    }
    ~BrowserHostStandIn()
    {
        endHosts();
        if (_hadPrevious)
            qputenv("BROWSER_HOST_CONTROL", _previous);
        else
            qunsetenv("BROWSER_HOST_CONTROL");
    }
    BrowserHostStandIn(const BrowserHostStandIn &) = delete;
    BrowserHostStandIn &operator=(const BrowserHostStandIn &) = delete;

    QString installFolder() const { return _install; }
    QString kitFolder() const { return _install + QStringLiteral("/data/marlevet"); }
    QString browserFolder() const { return _browser; }
    QString stagedParent() const { return QFileInfo(_browser).absolutePath() + QStringLiteral("/runtime/browser"); }

    static QString launcher() { return binPath(QStringLiteral("data/marlevet/marlevet")); }
    static QString stdlibArchiveName()
    {
        const QStringList found = QDir(binPath(QStringLiteral("data/marlevet")))
                                      .entryList({QStringLiteral("python*.zip")}, QDir::Files);
        return found.isEmpty() ? QString() : found.first();
    }

    // The launcher, its standard library and the stand-in's package.
    static void layRuntime(const QString &folder, bool withHost = true)
    {
        QDir().mkpath(folder);
        copy(launcher(), folder + QStringLiteral("/marlevet"));
        copy(binPath(QStringLiteral("data/marlevet/") + stdlibArchiveName()), folder + QLatin1Char('/') + stdlibArchiveName());
        if (!withHost)
            return;
        for (const QString &file : hostFiles()) {
            QDir().mkpath(QFileInfo(folder + QLatin1Char('/') + file).absolutePath());
            copy(sourcePath(QStringLiteral("tests/peers/browser_host/") + file), folder + QLatin1Char('/') + file);
        }
    }

    static QStringList hostFiles()
    {
        return {QStringLiteral("host/__init__.py"), QStringLiteral("host/browser/__init__.py"),
                QStringLiteral("host/browser/entry.py"), QStringLiteral("host/browser/document_worker.py"),
                QStringLiteral("host/browser/connections.py"), QStringLiteral("host/browser/accounts.py"),
                QStringLiteral("host/browser/reads.py"), QStringLiteral("host/browser/artifacts.py"),
                QStringLiteral("host/browser/managed_steps.py"),
                QStringLiteral("host/browser/agent_steps.py")};
    }

    // The manifest's file records of the listed files as they are in the folder.
    static quillon::Json fileRecords(const QString &folder, const QStringList &files)
    {
        quillon::Json records = quillon::Json::object();
        for (const QString &file : files) {
            const QByteArray bytes = readFile(folder + QLatin1Char('/') + file);
            quillon::Json record = quillon::Json::object();
            record["size"] = bytes.size();
            record["sha256"] = quillon::resourceHash(bytes).toStdString();
            record["executable"] = file == QLatin1String("marlevet");
            records[file.toStdString()] = record;
        }
        return records;
    }

    static quillon::Json payload(const quillon::Json &files)
    {
        quillon::Json body = quillon::Json::object();
        body["schema"] = 1;
        body["platform"] = "linux";
        body["arch"] = "x64";
        body["runtime_protocol"] = 1;
        body["mail_protocol"] = 1;
        body["files"] = files;
        return body;
    }

    // runtime.json over the payload's text; returns the kit's digest.
    static QString writeManifest(const QString &folder, const QByteArray &payloadText)
    {
        quillon::Json manifest = quillon::Json::object();
        manifest["payload"] = quillon::toBase64(payloadText).toStdString();
        manifest["sha256"] = quillon::resourceHash(payloadText).toStdString();
        writeFile(folder + QStringLiteral("/runtime.json"), QByteArray::fromStdString(manifest.dump()));
        return quillon::resourceHash(payloadText);
    }

    // A full kit in the folder (the installed kit by default). `release`
    // goes into the payload, so two releases have two digests.
    static QString layKit(const QString &folder, int release = 1)
    {
        layRuntime(folder);
        QStringList files{QStringLiteral("marlevet"), stdlibArchiveName()};
        files += hostFiles();
        quillon::Json body = payload(fileRecords(folder, files));
        body["release"] = release;
        return writeManifest(folder, QByteArray::fromStdString(body.dump()));
    }
    QString layKit(int release = 1) const { return layKit(kitFolder(), release); }

    // Replaces the control file; the log is always kept.
    void setControl(quillon::Json control) const
    {
        control["log"] = _log.toStdString();
        // The host reads it while it runs: it must never see it absent or half written.
        quillon::writeFileAtomically(_control, QByteArray::fromStdString(control.dump()));
    }

    std::vector<quillon::Json> events() const
    {
        std::vector<quillon::Json> found;
        for (const QByteArray &line : readFile(_log).split('\n')) {
            if (!line.trimmed().isEmpty())
                found.push_back(quillon::Json::parse(line.constData(), line.constData() + line.size()));
        }
        return found;
    }
    std::vector<quillon::Json> events(const std::string &name) const
    {
        std::vector<quillon::Json> found;
        for (const quillon::Json &event : events()) {
            if (event.value("event", std::string()) == name)
                found.push_back(event);
        }
        return found;
    }
    // The hosts started with "--root" that still run.
    QList<qint64> runningHosts() const
    {
        QList<qint64> running;
        for (const quillon::Json &event : events("start")) {
            const qint64 pid = event.value("pid", qint64(0));
            if (platform::processRunning(pid) && !running.contains(pid))
                running.append(pid);
        }
        return running;
    }
    void endHosts() const
    {
        for (const qint64 pid : runningHosts())
            platform::killProcess(pid);
        for (int i = 0; i < 100 && !runningHosts().isEmpty(); ++i)
            QThread::msleep(20);
    }

private:
    static void copy(const QString &from, const QString &to)
    {
        QFile::remove(to);
        QFile::copy(from, to);
        QFile(to).setPermissions(QFile(from).permissions());
    }

    QString _install;
    QString _control;
    QString _log;
    QString _browser;
    QByteArray _previous;
    bool _hadPrevious = false;
};

} // namespace zelvora::test
