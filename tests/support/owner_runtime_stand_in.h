#pragma once

// The owner runtime stand-in (tests/peers/owner_runtime) laid out as an
// installation ships it: the program under data/owner-runtime, a manifest
// pinning its real SHA-256, the host's "paths" answer and a scenario file.

#include "test_support.h"

#include "atomic_file.h"
#include "crypto.h"
#include "json_types.h"
#include "owner_transport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <optional>

namespace zelvora::test {

class OwnerRuntimeStandIn {
public:
    explicit OwnerRuntimeStandIn(const QString &root) : _root(root)
    {
        QDir().mkpath(root + QStringLiteral("/install/data/owner-runtime"));
        QFile::remove(program());
        QFile::copy(peerPath(QStringLiteral("owner_runtime")), program());
        QFile::setPermissions(program(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeManifest(shippedDigest());
        setScenario(quillon::Json::object());
        qputenv("OWNER_RUNTIME_SCENARIO", scenarioPath().toUtf8());
        qputenv("OWNER_RUNTIME_LOG", logPath().toUtf8());
    }
    ~OwnerRuntimeStandIn()
    {
        qunsetenv("OWNER_RUNTIME_SCENARIO");
        qunsetenv("OWNER_RUNTIME_LOG");
    }

    QString program() const { return _root + QStringLiteral("/install/data/owner-runtime/sorrelind"); }
    QString manifestPath() const { return _root + QStringLiteral("/install/manifest.json"); }
    QString profile() const { return _root + QStringLiteral("/owner-profile"); }
    QString scenarioPath() const { return _root + QStringLiteral("/scenario.json"); }
    QString logPath() const { return _root + QStringLiteral("/owner-runtime.log"); }
    QString digest() const { return quillon::fileDigest(program()).value_or(QString()); }
    // The stand-in's own bytes do not change while the tests run: hashed once.
    static QString shippedDigest()
    {
        static const QString digest = quillon::fileDigest(peerPath(QStringLiteral("owner_runtime"))).value_or(QString());
        return digest;
    }

    void writeManifest(const QString &digest, const QString &file = QStringLiteral("sorrelind")) const
    {
        quillon::Json entry = quillon::Json::object();
        entry["file"] = file.toStdString();
        entry["sha256"] = digest.toStdString();
        quillon::Json manifest = quillon::Json::object();
        manifest["schema"] = 1;
        manifest["platforms"] = quillon::Json::object();
        manifest["platforms"]["linux-amd64"] = entry;
        writeFile(manifestPath(), QByteArray::fromStdString(manifest.dump()));
    }
    void setScenario(const quillon::Json &scenario) const
    {
        // Read anew at each request of a running stand-in: never half written.
        quillon::writeFileAtomically(scenarioPath(), QByteArray::fromStdString(scenario.dump()));
    }

    // The runtime started on this stand-in's profile reads this stand-in's
    // scenario and log even when another stand-in set the environment since.
    void keepOwnEnvironment() const
    {
        QDir().mkpath(profile());
        quillon::Json own = quillon::Json::object();
        own["scenario"] = scenarioPath().toStdString();
        own["log"] = logPath().toStdString();
        writeFile(profile() + QStringLiteral("/standin-env.json"), QByteArray::fromStdString(own.dump()));
    }

    // The host's "paths" answer, with the artifact path given or the program.
    quillon::OwnerRuntimePaths paths(QString artifact = {}) const
    {
        quillon::Json reply = quillon::Json::object();
        reply["protocol"] = 1;
        reply["platform"] = "linux-amd64";
        reply["artifact"] = (artifact.isEmpty() ? program() : artifact).toStdString();
        reply["profile"] = profile().toStdString();
        return [reply]() -> QCoro::Task<std::optional<quillon::Json>> { co_return reply; };
    }

    // Every entry the stand-in logged, in order.
    std::vector<quillon::Json> log() const
    {
        std::vector<quillon::Json> entries;
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return entries;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                entries.push_back(quillon::Json::parse(line.toStdString()));
        return entries;
    }
    // The request lines it read (start entries left out).
    QStringList lines() const
    {
        QStringList read;
        for (const quillon::Json &entry : log())
            if (entry.contains("line"))
                read << QString::fromStdString(entry["line"].get<std::string>());
        return read;
    }
    // Whether a process of the stand-in has not been reaped yet: its parent
    // learns of the end from its event loop, and a close waits for it.
    bool running() const
    {
        for (const quillon::Json &entry : log())
            if (entry.contains("pid") && QFileInfo::exists(QStringLiteral("/proc/%1").arg(entry["pid"].get<qint64>())))
                return true;
        return false;
    }
    // The "op" of every request read in session mode.
    QStringList ops() const
    {
        QStringList found;
        for (const QString &line : lines())
            if (const std::optional<QString> op = opOf(line.toStdString()))
                found << *op;
        return found;
    }
    // For failure messages: each session request's op with the seconds from
    // `since` (wall-clock ms) to its reading and, once answered, to its answer.
    QString timeline(qint64 since) const
    {
        QStringList steps;
        const auto seconds = [since](const quillon::Json &entry) {
            return QString::number(double(entry.value("at", since) - since) / 1000.0, 'f', 1);
        };
        for (const quillon::Json &entry : log()) {
            if (entry.contains("line")) {
                const QString op = opOf(entry["line"].get<std::string>()).value_or(QStringLiteral("?"));
                steps << op + QLatin1Char('@') + seconds(entry);
            } else if (entry.contains("answered") && !steps.isEmpty()) {
                steps.last() += QStringLiteral("..") + seconds(entry);
            }
        }
        return steps.join(QStringLiteral(", "));
    }

private:
    static std::optional<QString> opOf(const std::string &line)
    {
        const quillon::Json request = quillon::Json::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
            return std::nullopt;
        return QString::fromStdString(request["op"].get<std::string>());
    }

    QString _root;
};

} // namespace zelvora::test
