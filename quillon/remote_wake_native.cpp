#include "remote_wake_native.h"

#include "errors.h"
#include "remote_wake.h"
#include "remote_wake_lasting.h"
#include "remote_wake_vault.h"
#include "remote_wake_windows.h"
#include "strict_json.h"

#include <algorithm>

namespace quillon {

namespace {

// Asks the kernel and the system tools for the release, the machine, this
// boot and the physical adapters that are up with their IPv4 addresses,
// wake-on-magic-packet setting and whether it is kept across boots; any
// failure but an address or wake reading ends the script.
constexpr char kInspectionScript[] = R"PY(
import json, os, subprocess

def run(*args):
    done = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=5, check=True)
    return done.stdout.decode('utf-8')

def wake_magic(name):
    try:
        text = run(ETHTOOL, name)
    except Exception:
        return 'Unknown'
    supports = current = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith('Supports Wake-on:'):
            supports = line.split(':', 1)[1].strip()
        elif line.startswith('Wake-on:'):
            current = line.split(':', 1)[1].strip()
    if supports is None or current is None:
        return 'Unknown'
    if 'g' not in supports:
        return 'Unsupported'
    return 'Enabled' if 'g' in current else 'Disabled'

def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read().strip()

major = int(run(UNAME, '-r').strip().split('.')[0])
machine = run(UNAME, '-m').strip()
boot = read(PROC + '/sys/kernel/random/boot_id')
addresses = {}
try:
    for link in json.loads(run(IP, '-j', '-4', 'addr')):
        addresses[link['ifname']] = [{'address': a['local'], 'prefix': int(a['prefixlen'])}
                                     for a in link.get('addr_info', []) if a.get('family', 'inet') == 'inet']
except Exception:
    addresses = {}
interfaces = []
net = SYS + '/class/net'
for name in sorted(os.listdir(net)):
    folder = net + '/' + name
    if not os.path.exists(folder + '/device') or read(folder + '/operstate') != 'up':
        continue
    interfaces.append({'id': os.path.basename(os.path.realpath(folder + '/device')), 'name': name,
                       'mac': read(folder + '/address').upper(), 'addresses': addresses.get(name, []),
                       'wake_magic': wake_magic(name), 'wake_lasting': lasting(name, read(folder + '/address'))})
print(json.dumps({'protocol': 1, 'os_major': major, 'architecture': machine, 'boot': boot,
                  'interfaces': interfaces, 'verified_modes': [], 'hardware_management': 'not_provisioned',
                  'sleep_counter': None, 'hibernate_counter': None}, separators=(',', ':'), ensure_ascii=False))
)PY";

QString sortText(const Json &map, const char *key)
{
    if (!map.is_object() || !map.contains(key))
        return QStringLiteral("null");
    const Json &value = map[key];
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

void sortBy(Json &list, const char *key)
{
    std::stable_sort(list.begin(), list.end(),
                     [key](const Json &a, const Json &b) { return sortText(a, key) < sortText(b, key); });
}

// The configuration digest over what decides whether this computer can be
// woken: the minimum, the interfaces and the power capabilities.
QString configurationDigest(const Json &minimum, const Json &interfaces, const Json &power)
{
    return wakeDigest(Json::array({minimum, interfaces, power}));
}

[[noreturn]] void unreadable()
{
    const QString text = QStringLiteral("Не удалось прочитать системные возможности Linux");
    throw FormatError(text, text);
}

} // namespace

QString wakeInspectionScript()
{
    return wakeScriptHeader() + wakeLastingFunctions() + QString::fromLatin1(kInspectionScript);
}

Json completeWakeInspection(Json record, const Json &capabilities)
{
    Json interfaces = record.contains("interfaces") ? record["interfaces"] : Json::array();
    if (!interfaces.is_array())
        unreadable();
    for (Json &entry : interfaces) {
        if (!entry.is_object())
            unreadable();
        Json addresses = entry.contains("addresses") ? entry["addresses"] : Json::array();
        if (!addresses.is_array())
            unreadable();
        sortBy(addresses, "address");
        entry["addresses"] = std::move(addresses);
    }
    sortBy(interfaces, "id");
    record["interfaces"] = interfaces;
    record["windows_power"] = capabilities;
    Json modes = Json::array();
    if (capabilities.value("sleep", false))
        modes.push_back("sleep");
    if (capabilities.value("hibernate", false))
        modes.push_back("hibernate");
    record["power_modes"] = modes;
    const QString architecture = sortText(record, "architecture");
    const bool x64 = architecture == QLatin1String("AMD64") || architecture == QLatin1String("x86_64");
    std::optional<qint64> major;
    if (record.contains("os_major") && record["os_major"].is_number_integer())
        major = record["os_major"].get<qint64>();
    record["minimum"] = desktopWakeMinimum(x64 ? QStringLiteral("x64") : architecture, major);
    record["configuration"] =
        configurationDigest(record["minimum"], record["interfaces"], record["windows_power"]).toStdString();
    const std::string boot =
        record.contains("boot") && record["boot"].is_string() ? record["boot"].get<std::string>() : std::string();
    record["boot"] = wakeDigest(Json(boot)).toStdString();
    return record;
}

bool wakeConfigurationGainedLasting(const QString &earlier, const Json &inspection)
{
    if (!inspection.is_object() || !inspection.contains("minimum") || !inspection.contains("windows_power")
        || !inspection.contains("interfaces") || !inspection["interfaces"].is_array())
        return false;
    const Json &interfaces = inspection["interfaces"];
    const Json &minimum = inspection["minimum"];
    const Json &power = inspection["windows_power"];
    const QString now = configurationDigest(minimum, interfaces, power);
    if (inspection.value("configuration", Json()) != now.toStdString() || earlier == now)
        return false;
    Json before = Json::array();
    for (const Json &entry : interfaces) {
        if (!entry.is_object())
            return false;
        Json kept = entry;
        kept.erase("wake_lasting");
        before.push_back(std::move(kept));
    }
    return earlier == configurationDigest(minimum, before, power);
}

QCoro::Task<Json> NativeWakeInspector::inspect() const
{
    QCoro::Task<Json> inspecting = _windows();
    co_return co_await std::move(inspecting);
}

QCoro::Task<Json> NativeWakeInspector::_windows() const
{
    QCoro::Task<Json> inspecting = inspectWith(wakeInspectionScript());
    co_return co_await std::move(inspecting);
}

QCoro::Task<Json> NativeWakeInspector::inspectWith(QString script)
{
    const Json capabilities = windowsPowerCapabilities();
    QCoro::Task<WakeScriptResult> running = runWindowsWakeScript(script, kScriptLimit);
    const WakeScriptResult result = co_await std::move(running);
    const QByteArray bytes = result.standardOutput.toUtf8();
    if (result.exitCode != 0 || bytes.size() > kMaxOutputBytes)
        unreadable();
    Json record;
    try {
        record = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), std::size_t(kMaxOutputBytes));
    } catch (const FormatError &) {
        unreadable();
    }
    if (!record.is_object())
        unreadable();
    co_return completeWakeInspection(std::move(record), capabilities);
}

} // namespace quillon
