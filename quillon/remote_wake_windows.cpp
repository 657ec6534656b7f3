#include "remote_wake_windows.h"

#include "async.h"
#include "strict_json.h"
#include "toolkit_errors.h"

#include "platform/folders.h"
#include "platform/platform_words.h"
#include "platform/power.h"

#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <memory>

namespace quillon {

namespace {

// Output as UTF-8 whatever the locale says, as the Windows build sets the
// console's output encoding first.
constexpr char kScriptPrefix[] = "import sys\nsys.stdout.reconfigure(encoding='utf-8', errors='strict')\n";

struct ScriptRun {
    QByteArray out;
    QByteArray err;
    bool overLimit = false;
    bool timedOut = false;
};

void take(QProcess *process, ScriptRun &run, bool error)
{
    QByteArray &into = error ? run.err : run.out;
    const QByteArray piece = error ? process->readAllStandardError() : process->readAllStandardOutput();
    if (run.overLimit)
        return;
    if (into.size() + piece.size() > kWakeScriptStreamLimit) {
        run.overLimit = true;
        process->kill();
        return;
    }
    into.append(piece);
}

QString strictText(const QByteArray &bytes)
{
    if (!isValidUtf8(std::string_view(bytes.constData(), std::size_t(bytes.size()))))
        throw FormatError(QStringLiteral("wake_windows_output_invalid"));
    return QString::fromUtf8(bytes);
}

} // namespace

WakeScriptTimeout::WakeScriptTimeout() : TimeoutFailure(QStringLiteral("Системный сценарий не завершился вовремя")) {}

QString windowsSystemDirectory()
{
    const QString folder = platform::programFolder();
    if (folder.isEmpty())
        throw FormatError(QStringLiteral("wake_windows_system_directory"));
    return folder;
}

QCoro::Task<WakeScriptResult> runWindowsWakeScript(QString script, std::chrono::milliseconds timeout)
{
    const platform::PowerSettings settings = platform::powerSettings();
    QStringList arguments = settings.interpreterArguments;
    arguments << QStringLiteral("-c") << QString::fromLatin1(kScriptPrefix) + script;
    auto process = std::make_unique<QProcess>();
    QProcess *raw = process.get();
    raw->setStandardInputFile(QProcess::nullDevice());
    auto run = std::make_shared<ScriptRun>();
    // Every event of the run restarts this timer, so one wait on it sees them all.
    QTimer wake;
    wake.setSingleShot(true);
    QTimer limit;
    limit.setSingleShot(true);
    QTimer grace;
    grace.setSingleShot(true);
    QTimer *wakeTimer = &wake;
    QTimer *graceTimer = &grace;
    const auto fail = [raw, graceTimer, wakeTimer] {
        raw->kill();
        if (!graceTimer->isActive())
            graceTimer->start(kWakeScriptKillGrace);
        wakeTimer->start(0);
    };
    QObject::connect(raw, &QProcess::readyReadStandardOutput, &wake, [raw, run, fail] {
        take(raw, *run, false);
        if (run->overLimit)
            fail();
    });
    QObject::connect(raw, &QProcess::readyReadStandardError, &wake, [raw, run, fail] {
        take(raw, *run, true);
        if (run->overLimit)
            fail();
    });
    QObject::connect(&limit, &QTimer::timeout, &wake, [run, fail] {
        run->timedOut = true;
        fail();
    });
    QObject::connect(raw, &QProcess::stateChanged, &wake, [wakeTimer] { wakeTimer->start(0); });
    bool graceOver = false;
    QObject::connect(&grace, &QTimer::timeout, &wake, [wakeTimer, &graceOver] {
        graceOver = true;
        wakeTimer->start(0);
    });
    // Read when it starts: a short script can be gone before this coroutine
    // looks again, and a process that has ended has no id.
    qint64 processId = 0;
    QObject::connect(raw, &QProcess::started, &wake, [raw, &processId] { processId = raw->processId(); });
    raw->start(settings.interpreter, arguments);
    while (raw->state() == QProcess::Starting) {
        SignalWait woken(&wake, &QTimer::timeout);
        co_await woken;
    }
    if (raw->error() == QProcess::FailedToStart)
        throw UserError(QStringLiteral("Не удалось запустить системный сценарий: ") + processErrorWording(raw->error()));
    limit.start(timeout);
    while (raw->state() != QProcess::NotRunning && !graceOver) {
        SignalWait woken(&wake, &QTimer::timeout);
        co_await woken;
    }
    limit.stop();
    grace.stop();
    if (raw->state() != QProcess::NotRunning) {
        // Not waited for any longer: it is deleted when it ends.
        QObject::connect(raw, &QProcess::finished, raw, &QObject::deleteLater);
        raw->disconnect(&wake);
        process.release();
    } else if (!run->overLimit && !run->timedOut) {
        take(raw, *run, false);
        take(raw, *run, true);
    }
    if (run->timedOut)
        throw WakeScriptTimeout();
    if (run->overLimit)
        throw FormatError(QStringLiteral("wake_windows_output_limit"));
    WakeScriptResult result;
    result.processId = processId;
    result.exitCode = raw->exitStatus() == QProcess::NormalExit ? raw->exitCode() : -1;
    result.standardOutput = strictText(run->out);
    result.standardError = strictText(run->err);
    co_return result;
}

QString wakeScriptLiteral(const QString &text)
{
    return QString::fromStdString(Json(text.toStdString()).dump());
}

} // namespace quillon

namespace quillon {

namespace {

constexpr std::chrono::milliseconds kJournalScriptLimit{10'000};
constexpr std::size_t kMaxPowerEvents = 64;
constexpr int kJournalHiddenExit = 3;

// The power journal of this boot: systemd-sleep's entries and returns,
// mapped onto the kernel power events of the Windows build (42 entry with
// target and effective state 4 or 5, 506 an idle entry, 107 and 507 the
// returns), the journal's sequence number as the record and its trusted
// fields (command, transport, uid) as provider, channel and process.
// systemd before 254 prints no __SEQNUM: the cursor's "i=" field is the same
// number in hex. Exit 3: the journal hides the system's entries from this
// user (journalctl says so on stderr, in English whatever the locale).
constexpr char kJournalScript[] = R"PY(
import json, re, subprocess
ENTERED = '6bbd95ee977941e497c48be27c254128'
LEFT = '8811e6df2a8e40f58a94cea26f8ebf14'
with open(PROC + '/sys/kernel/random/boot_id', encoding='utf-8') as f:
    boot = f.read().strip()
idle = False
try:
    with open(SYS + '/power/mem_sleep', encoding='utf-8') as f:
        idle = '[s2idle]' in f.read().split()
except OSError:
    pass
done = subprocess.run([JOURNALCTL, '-o', 'json', '-b', '0', '-n', '64', '--no-pager',
                       'MESSAGE_ID=' + ENTERED, 'MESSAGE_ID=' + LEFT],
                      stdin=subprocess.DEVNULL, capture_output=True, timeout=8)
said = done.stderr.decode('utf-8', 'replace')
if 'insufficient permissions' in said or 'not seeing messages from' in said:
    sys.exit(3)
if done.returncode != 0:
    sys.exit(1)

def sequence(entry):
    if entry.get('__SEQNUM') is not None:
        return int(entry['__SEQNUM'])
    found = re.search(r'(?:\A|;)i=([0-9a-f]+)(?:;|\Z)', str(entry.get('__CURSOR', '')))
    return int(found.group(1), 16) if found else None

events = []
for line in done.stdout.decode('utf-8').splitlines():
    if not line.startswith('{'):
        continue
    entry = json.loads(line)
    record = sequence(entry)
    if record is None:
        continue
    sleep = entry.get('SLEEP')
    entering = entry.get('MESSAGE_ID') == ENTERED
    state = '5' if sleep == 'hibernate' else '4'
    if idle and sleep == 'suspend':
        number, data = (506 if entering else 507), {}
    elif entering:
        number, data = 42, {'TargetState': state, 'EffectiveState': state}
    else:
        number, data = 107, {}
    try:
        uid = int(entry.get('_UID'))
    except (TypeError, ValueError):
        uid = None
    events.append({'id': number, 'record': record, 'provider': entry.get('_COMM'),
                   'channel': entry.get('_TRANSPORT'), 'pid': uid, 'data': data})
print(json.dumps({'boot': boot, 'events': events[-64:]}, separators=(',', ':'), ensure_ascii=False))
)PY";

std::optional<qint64> integerOf(const Json &map, const char *key)
{
    if (!map.is_object() || !map.contains(key))
        return std::nullopt;
    const Json &value = map[key];
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_string()) {
        bool ok = false;
        const qint64 number = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return number;
    }
    return std::nullopt;
}

bool trusted(const Json &event, qint64 baseline)
{
    if (!event.is_object())
        return false;
    const auto text = [&](const char *key) {
        return event.contains(key) && event[key].is_string() ? QString::fromStdString(event[key].get<std::string>())
                                                             : QString();
    };
    return text("provider") == platform::kPowerEventProvider && text("channel") == platform::kPowerEventChannel
           && event.contains("pid") && event["pid"].is_number_integer()
           && event["pid"].get<qint64>() == platform::kPowerEventProcess && event.contains("record")
           && event["record"].is_number_integer() && event["record"].get<qint64>() > baseline;
}

} // namespace

QString wakeScriptHeader()
{
    const platform::PowerSettings &settings = platform::powerSettings();
    const auto line = [](const char *name, const QString &value) -> QString {
        return QString::fromLatin1(name) + QStringLiteral(" = ") + wakeScriptLiteral(value) + u'\n';
    };
    return line("ETHTOOL", settings.ethtool) + line("IP", settings.ip) + line("JOURNALCTL", settings.journalctl)
           + line("SYSTEMCTL", settings.systemctl) + line("UNAME", settings.uname) + line("NMCLI", settings.nmcli)
           + line("SYS", settings.sysRoot) + line("PROC", settings.procRoot) + line("ETC", settings.etcRoot);
}

Json windowsPowerCapabilities()
{
    const auto files = platform::readPowerStateFiles();
    if (!files)
        throw FormatError(QStringLiteral("wake_windows_capabilities_unavailable"));
    const platform::PowerCapabilities capabilities = platform::decodePowerCapabilities(*files);
    Json out = Json::object();
    out["sleep"] = capabilities.sleep;
    out["hibernate"] = capabilities.hibernate;
    out["modern_standby"] = capabilities.modernStandby;
    out["sleep_states"] = Json::array();
    for (int state : capabilities.sleepStates)
        out["sleep_states"].push_back(state);
    return out;
}

Json desktopWakeMinimum(const QString &architecture, std::optional<qint64> osMajor)
{
    const bool supported =
        architecture == platform::kArchitectureName && osMajor && *osMajor >= platform::kWakeMinimumOsMajor;
    Json out = Json::object();
    out["channel"] = "modern-desktop";
    out["supported"] = supported;
    out["os"] = QString(platform::kPlatformName).toStdString();
    out["architecture"] = architecture.toStdString();
    out["reason"] = supported ? std::string()
                              : QStringLiteral("Этому настольному каналу нужны Linux x64 или Windows 10/11 x64. "
                                               "Проверка Win7-пульта проводится отдельно.")
                                    .toStdString();
    return out;
}

QCoro::Task<Json> windowsWakePowerSnapshot()
{
    const QString script = wakeScriptHeader() + QString::fromLatin1(kJournalScript);
    QCoro::Task<WakeScriptResult> running = runWindowsWakeScript(script, kJournalScriptLimit);
    const WakeScriptResult result = co_await std::move(running);
    // Format failures, so that the failed test's record keeps the sentence.
    if (result.exitCode == kJournalHiddenExit) {
        const QString text = QStringLiteral("Журнал системы скрыт от этого пользователя, поэтому сон не подтвердить: "
                                            "добавьте пользователя в группу systemd-journal "
                                            "(sudo usermod -aG systemd-journal ИМЯ) и войдите в систему заново");
        throw FormatError(text, text);
    }
    if (result.exitCode != 0) {
        const QString text = QStringLiteral("Система не предоставила подтверждение питания");
        throw FormatError(text, text);
    }
    co_return parseWakePowerSnapshot(result.standardOutput);
}

Json parseWakePowerSnapshot(const QString &output)
{
    Json snapshot;
    try {
        const QByteArray bytes = output.toUtf8();
        snapshot = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), std::size_t(kWakeScriptStreamLimit));
    } catch (const FormatError &) {
        throw FormatError(QStringLiteral("wake_windows_journal_invalid"));
    }
    if (!snapshot.is_object() || !snapshot.contains("boot") || !snapshot["boot"].is_string()
        || !snapshot.contains("events") || !snapshot["events"].is_array() || snapshot["events"].size() > kMaxPowerEvents)
        throw FormatError(QStringLiteral("wake_windows_journal_invalid"));
    return snapshot;
}

qint64 nativeSuspendedMilliseconds()
{
    const auto value = platform::suspendedMilliseconds();
    if (!value)
        throw FormatError(QStringLiteral("wake_clock_unavailable"));
    return *value;
}

bool windowsWakePowerEvidence(const Json &before, const Json &after, const QString &mode, qint64 suspendedMs,
                              bool modernStandby)
{
    const bool sleep = mode == QLatin1String("sleep");
    if ((!sleep && mode != QLatin1String("hibernate")) || suspendedMs < 400)
        return false;
    if (!before.is_object() || !after.is_object() || !before.contains("boot") || !before["boot"].is_string()
        || !after.contains("boot") || after["boot"] != before["boot"])
        return false;
    const auto eventsOf = [](const Json &snapshot) -> const Json * {
        return snapshot.contains("events") && snapshot["events"].is_array() ? &snapshot["events"] : nullptr;
    };
    const Json *earlier = eventsOf(before);
    const Json *later = eventsOf(after);
    if (!earlier || !later || earlier->size() > kMaxPowerEvents || later->size() > kMaxPowerEvents)
        return false;
    qint64 baseline = 0;
    for (const Json &event : *earlier) {
        if (!event.is_object() || !event.contains("record") || !event["record"].is_number_integer())
            return false;
        baseline = std::max(baseline, event["record"].get<qint64>());
    }
    std::vector<const Json *> trustedEvents;
    for (const Json &event : *later)
        if (trusted(event, baseline))
            trustedEvents.push_back(&event);
    const auto idOf = [](const Json &event) { return integerOf(event, "id"); };
    for (const Json *event : trustedEvents) {
        if (!event->contains("data") || !(*event)["data"].is_object())
            continue;
        const auto effective = integerOf((*event)["data"], "EffectiveState");
        const auto target = integerOf((*event)["data"], "TargetState");
        const auto id = idOf(*event);
        const auto sleepState = [](std::optional<qint64> state) { return state && *state >= 2 && *state <= 4; };
        const bool idleEntry = sleep && modernStandby && id == 506;
        const bool entry = idleEntry
                           || (id == 42
                               && (sleep ? sleepState(effective) && sleepState(target)
                                         : effective == 5 && target == 5));
        if (!entry)
            continue;
        const qint64 record = (*event)["record"].get<qint64>();
        for (const Json *back : trustedEvents)
            if (back->at("record").get<qint64>() > record && idOf(*back) == (idleEntry ? 507 : 107))
                return true;
    }
    return false;
}

QCoro::Task<bool> _windowsSuspend(bool hibernate)
{
    const QStringList command = platform::suspendCommand(hibernate);
    auto accepted = std::make_shared<bool>(false);
    std::unique_ptr<QThread> worker(QThread::create([command, accepted] { *accepted = platform::runBlockingCommand(command); }));
    try {
        co_await startAndAwait(*worker);
    } catch (...) {
        co_return false;
    }
    co_return *accepted;
}

} // namespace quillon
