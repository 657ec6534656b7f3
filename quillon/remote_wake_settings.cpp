#include "remote_wake_settings.h"

#include "remote_wake_lasting.h"
#include "remote_wake_windows.h"

#include "platform/power.h"

#include <QDateTime>
#include <QSet>

namespace quillon {

namespace {

constexpr char kConfigurationScript[] = R"PY(
import os, subprocess, sys, time

def run(*args):
    done = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=20, check=True)
    return done.stdout.decode('utf-8')

def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read().strip()

net = SYS + '/class/net'
adapters = [name for name in sorted(os.listdir(net))
            if os.path.exists(net + '/' + name + '/device') and read(net + '/' + name + '/operstate') == 'up']
if not adapters:
    sys.exit(2)
for name in adapters:
    if time.time() >= DEADLINE:
        sys.exit(3)
    supports = None
    for line in run(ETHTOOL, name).splitlines():
        line = line.strip()
        if line.startswith('Supports Wake-on:'):
            supports = line.split(':', 1)[1].strip()
    if supports is None:
        raise SystemExit('no wake settings: ' + name)
    if 'g' not in supports:
        continue
    run(ETHTOOL, '-s', name, 'wol', WOL)
    keep(name, read(net + '/' + name + '/address'), WOL == 'g')
)PY";

// Decodes the script from its one argument and runs it as the main program.
constexpr char kBootstrap[] = "import base64,sys;sys.stdout.reconfigure(encoding='utf-8');"
                              "exec(compile(base64.b64decode(sys.argv[1],validate=True).decode('utf-8'),'<wake>','exec'))";

QString textOf(const Json &map, const char *key)
{
    return map.is_object() && map.contains(key) && map[key].is_string()
               ? QString::fromStdString(map[key].get<std::string>())
               : QString();
}

// An adapter's identity: its id, or its name when it has none.
QString identityOf(const Json &adapter)
{
    if (adapter.is_object() && adapter.contains("id") && !adapter["id"].is_null())
        return QStringLiteral("id:") + (adapter["id"].is_string() ? textOf(adapter, "id") : QString::fromStdString(adapter["id"].dump()));
    return QStringLiteral("name:") + textOf(adapter, "name");
}

Json interfacesOf(const Json &inspection)
{
    return inspection.is_object() && inspection.contains("interfaces") && inspection["interfaces"].is_array()
               ? inspection["interfaces"]
               : Json::array();
}

// pkexec ends with 127 both when refused and when no authentication agent
// could ask; only its message tells the two apart (not translated).
bool pkexecFoundNoAgent(const WakeScriptResult &result)
{
    return result.exitCode == 127 && result.standardError.contains(QLatin1String("No authentication agent"));
}

} // namespace

QString windowsWakeConfigurationScript(bool enabled, qint64 deadline)
{
    return wakeScriptHeader() + QStringLiteral("DEADLINE = %1\nWOL = %2\n").arg(deadline).arg(enabled ? QLatin1String("'g'") : QLatin1String("'d'"))
           + wakeLastingFunctions() + QString::fromLatin1(kConfigurationScript);
}

QString windowsWakeElevationWrapper(const QString &script)
{
    const platform::PowerSettings &settings = platform::powerSettings();
    const QString encoded = QString::fromLatin1(script.toUtf8().toBase64());
    QString arguments;
    for (const QString &word : settings.interpreterArguments)
        arguments += wakeScriptLiteral(word) + QStringLiteral(", ");
    return QStringLiteral("import subprocess, sys\n"
                          "done = subprocess.run([%1, %2, %3'-c', %4, %5], stdin=subprocess.DEVNULL)\n"
                          "sys.exit(done.returncode)\n")
        .arg(wakeScriptLiteral(settings.pkexec), wakeScriptLiteral(settings.interpreter), arguments,
             wakeScriptLiteral(QString::fromLatin1(kBootstrap)), wakeScriptLiteral(encoded));
}

QCoro::Task<Json> configureWindowsWake(bool enabled, WakeInspect inspect, bool localAuthorization,
                                       std::chrono::milliseconds limit)
{
    QCoro::Task<Json> first = inspect();
    const Json before = co_await std::move(first);
    const Json power = before.is_object() && before.contains("windows_power") ? before["windows_power"] : Json::object();
    if (power.is_object() && power.value("modern_standby", false)) {
        Json out = Json::object();
        out["configured"] = enabled;
        out["managed_by_os"] = true;
        out["needs_authorization"] = false;
        out["verified"] = false;
        co_return out;
    }
    const qint64 deadline = QDateTime::currentSecsSinceEpoch() + kWakeConfigurationDeadlineSeconds;
    QString script = windowsWakeConfigurationScript(enabled, deadline);
    if (localAuthorization)
        script = windowsWakeElevationWrapper(script);
    WakeScriptResult result;
    try {
        QCoro::Task<WakeScriptResult> running = runWindowsWakeScript(script, limit);
        result = co_await std::move(running);
    } catch (const WakeScriptTimeout &) {
        Json out = Json::object();
        out["configured"] = false;
        out["verified"] = false;
        out["needs_authorization"] = false;
        out["outcome_unknown"] = true;
        out["reason"] = QStringLiteral("Ответ системы не получен. Проверьте текущую настройку; повтор автоматически не запускается.")
                            .toStdString();
        co_return out;
    }
    QCoro::Task<Json> second = inspect();
    const Json after = co_await std::move(second);
    QSet<QString> pending;
    for (const Json &adapter : interfacesOf(before))
        if (textOf(adapter, "wake_magic") != QLatin1String("Unsupported"))
            pending.insert(identityOf(adapter));
    const QString expected = enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
    bool confirmed = !pending.isEmpty();
    for (const QString &identity : std::as_const(pending)) {
        bool found = false;
        for (const Json &adapter : interfacesOf(after))
            found = found
                    || (identityOf(adapter) == identity && textOf(adapter, "wake_magic") == expected
                        && adapter.value("wake_lasting", Json()) == enabled);
        confirmed = confirmed && found;
    }
    const bool succeeded = result.exitCode == 0;
    Json out = Json::object();
    out["configured"] = succeeded && confirmed;
    out["verified"] = false;
    out["needs_authorization"] = !succeeded && !localAuthorization;
    if (localAuthorization && pkexecFoundNoAgent(result)) {
        out["agent_missing"] = true;
        out["reason"] = QStringLiteral("Для подтверждения прав нужен агент аутентификации polkit рабочего стола "
                                       "(он входит в GNOME, KDE, Xfce и другие среды). Запустите приложение в сеансе "
                                       "рабочего стола с таким агентом и повторите.")
                            .toStdString();
    } else if (!succeeded || !confirmed) {
        out["reason"] = QStringLiteral("Система не подтвердила настройку сетевого адаптера.").toStdString();
    }
    co_return out;
}

QCoro::Task<Json> NativeWakeSettings::configure(bool enabled, bool localAuthorization) const
{
    QCoro::Task<Json> configuring = _windows(enabled, localAuthorization);
    co_return co_await std::move(configuring);
}

QCoro::Task<Json> NativeWakeSettings::_windows(bool enabled, bool localAuthorization) const
{
    const NativeWakeInspector inspector = _inspector;
    WakeInspect inspect = [inspector]() { return inspector.inspect(); };
    QCoro::Task<Json> configuring = configureWindowsWake(enabled, std::move(inspect), localAuthorization);
    co_return co_await std::move(configuring);
}

} // namespace quillon
