#pragma once

// A fake machine for the wake scripts: a /sys and /proc tree, the tool
// stand-ins of tests/peers/wake_tools linked into its bin folder, their
// state file, and the platform's settings pointed at all of it while the
// object lives. The scripts run in the real python3.

#include "test_support.h"

#include "platform/power.h"
#include "quillon/json_types.h"

#include <QDir>
#include <QFile>

class WakeMachine {
public:
    WakeMachine() : _saved(platform::powerSettings())
    {
        QDir root(path());
        for (const char *folder : {"sys/power", "sys/class/net", "sys/devices", "proc/sys/kernel/random", "bin", "etc"})
            root.mkpath(QString::fromLatin1(folder));
        const QString tools = zelvora::test::sourcePath(QStringLiteral("tests/peers/wake_tools/wake_tools.py"));
        for (const char *tool : {"uname", "ip", "ethtool", "journalctl", "pkexec", "systemctl", "nmcli"})
            QFile::link(tools, file(QStringLiteral("bin/") + QString::fromLatin1(tool)));
        platform::PowerSettings &settings = platform::powerSettings();
        settings.interpreter = QStringLiteral("/usr/bin/python3");
        settings.ethtool = file(QStringLiteral("bin/ethtool"));
        settings.ip = file(QStringLiteral("bin/ip"));
        settings.journalctl = file(QStringLiteral("bin/journalctl"));
        settings.systemctl = file(QStringLiteral("bin/systemctl"));
        settings.pkexec = file(QStringLiteral("bin/pkexec"));
        settings.uname = file(QStringLiteral("bin/uname"));
        settings.nmcli = file(QStringLiteral("bin/nmcli"));
        settings.etcRoot = file(QStringLiteral("etc"));
        settings.sysRoot = file(QStringLiteral("sys"));
        settings.procRoot = file(QStringLiteral("proc"));
        power("freeze mem disk", "s2idle [deep]", "[platform] shutdown", "259:2");
        setBoot("4f1c2e9a-0000-4000-8000-000000000001");
        state = quillon::Json::object();
        state["release"] = "6.1.0-13-amd64";
        state["machine"] = "x86_64";
        state["adapters"] = quillon::Json::object();
        state["journal"] = quillon::Json::array();
    }
    ~WakeMachine() { platform::powerSettings() = _saved; }

    QString path() const { return _dir.path(); }
    QString file(const QString &relative) const { return _dir.path() + u'/' + relative; }

    void power(const char *state, const char *memSleep, const char *disk, const char *resume)
    {
        zelvora::test::writeFile(file(QStringLiteral("sys/power/state")), state);
        zelvora::test::writeFile(file(QStringLiteral("sys/power/mem_sleep")), memSleep);
        zelvora::test::writeFile(file(QStringLiteral("sys/power/disk")), disk);
        zelvora::test::writeFile(file(QStringLiteral("sys/power/resume")), resume);
    }
    void setBoot(const char *id) { zelvora::test::writeFile(file(QStringLiteral("proc/sys/kernel/random/boot_id")), QByteArray(id) + '\n'); }

    // A physical adapter (its device folder named by the id) that is up.
    void adapter(const QString &name, const QString &id, const QString &mac, const quillon::Json &addresses,
                 const char *supports = "pumbg", const char *wake = "d")
    {
        QDir().mkpath(file(QStringLiteral("sys/devices/") + id));
        const QString folder = file(QStringLiteral("sys/class/net/") + name);
        QDir().mkpath(folder);
        QFile::link(file(QStringLiteral("sys/devices/") + id), folder + QStringLiteral("/device"));
        zelvora::test::writeFile(folder + QStringLiteral("/operstate"), "up\n");
        zelvora::test::writeFile(folder + QStringLiteral("/address"), mac.toUtf8() + '\n');
        quillon::Json entry = quillon::Json::object();
        entry["addresses"] = addresses;
        entry["supports"] = supports ? quillon::Json(supports) : quillon::Json();
        entry["wake"] = wake;
        state["adapters"][name.toStdString()] = entry;
    }
    void rename(const QString &from, const QString &to)
    {
        QDir().rename(file(QStringLiteral("sys/class/net/") + from), file(QStringLiteral("sys/class/net/") + to));
        quillon::Json entry = state["adapters"][from.toStdString()];
        state["adapters"].erase(from.toStdString());
        state["adapters"][to.toStdString()] = entry;
    }
    // A virtual adapter: up, but no device behind it.
    void virtualAdapter(const QString &name)
    {
        const QString folder = file(QStringLiteral("sys/class/net/") + name);
        QDir().mkpath(folder);
        zelvora::test::writeFile(folder + QStringLiteral("/operstate"), "up\n");
        zelvora::test::writeFile(folder + QStringLiteral("/address"), "02:42:ac:11:00:02\n");
    }

    // Writes the tools' state; call after every change of `state`.
    void save() const { zelvora::test::writeFile(file(QStringLiteral("state.json")), QByteArray::fromStdString(state.dump())); }
    quillon::Json load() const
    {
        return quillon::Json::parse(zelvora::test::readFile(file(QStringLiteral("state.json"))).toStdString());
    }
    QByteArray calls() const { return zelvora::test::readFile(file(QStringLiteral("calls"))); }

    quillon::Json state;

private:
    QTemporaryDir _dir;
    platform::PowerSettings _saved;
};
