// Stand-in of the owner runtime program: the command lines and the session
// requests the app relies on, scripted by a test.
//
//   OWNER_RUNTIME_SCENARIO  path of a JSON scenario (optional):
//     "capabilities"  object printed for --setup-capabilities (default protocol 1)
//     "capabilities_raw"  text printed instead, as it is (no line feed added)
//     "describe"      object printed for --describe-protected (default: the
//                     reference kept by the joining run)
//     "receipt"       object printed by the joining run instead of the one made
//                     from the setup frame
//     "exit"          exit code of the one-shot modes (default 0)
//     "joining_exit"  exit code of the joining run alone (default "exit")
//     "status"        members merged over the default status reply
//     "task_reads"    state reads before a task ends (default 2)
//     "audience"      server base of the account ownership (default "")
//     "eligible"      whether an unbound profile may take a new account (default true)
//     "answer"        final answer of a task (default "Готово: " + input)
//     "session_input" "exit": the session ends once its first request begins
//                     to come, unread; "close": it closes its input at once
//                     and stays until it is ended
//     "replies"       list of {"op", "reply" object | "raw" text | "size" bytes,
//                     "delay_ms", "exit", "times"}; the first entry for an op
//                     answers in place of the built-in behaviour
//     memory ops      see memory_log.h and memory_sharing.h
//     "desktop"       (read anew at each request) how "desktop.prepare" answers: {"seed": Base64 of the
//                     32-byte device seed the envelope is signed with,
//                     "allowed" (default true), "extra_member" (a third member
//                     in "signed"), "body" (members set over the envelope
//                     before it is signed), "reorder" (the members signed in
//                     reverse order), "delay_ms"}
//     "desktop_open"  (read anew at each request) how "desktop.open" answers: {"keys": {<peer device id>:
//                     Base64 of its public key the signed record must verify
//                     against}, "allowed" (default true), "intent" (members
//                     set over the verified intent)}; a record that does not
//                     verify answers {"allowed": false, "code": "signature_denied"}
//     "desktop_result"  (read anew at each request) how "desktop.result" answers: {"allowed" (default
//                     true)}; the resource result is signed with the seed of
//                     "desktop"
//   OWNER_RUNTIME_LOG       file that gets one JSON line per line read:
//                     {"mode", "line"} (and {"mode", "args", "pid"} at the start,
//                     {"mode", "answered": op} once a session request is answered
//                     (op null for a line that is not JSON),
//                     {"mode", "end"} when a session's input closed), each with
//                     "at" (wall-clock milliseconds)
//
// Task chats are kept in <profile>/standin-tasks.json, so a new process on
// the same profile knows the tasks of the one before.
//
// <profile>/standin-env.json {"scenario": path, "log": path}, when present,
// names the scenario and the log in place of the environment, so runtimes
// of two profiles started by one test process keep theirs apart.

#include "crypto.h"
#include "go_json.h"
#include "json_types.h"
#include "memory_log.h"
#include "memory_sharing.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

using quillon::Json;

Json gScenario = Json::object();
QString gScenarioPath;
QString gLog;
QString gMode;

Json readJsonFile(const QString &path, Json fallback)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return fallback;
    try {
        return Json::parse(file.readAll().toStdString());
    } catch (...) {
        return fallback;
    }
}

void writeJsonFile(const QString &path, const Json &value)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::fromStdString(value.dump()));
}

// Each entry is stamped with the process's mode and the time.
void logEntry(const Json &entry)
{
    if (gLog.isEmpty())
        return;
    Json stamped = entry;
    stamped["mode"] = gMode.toStdString();
    stamped["at"] = QDateTime::currentMSecsSinceEpoch();
    QFile file(gLog);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QByteArray::fromStdString(stamped.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"));
}

void logLine(const std::string &line) { logEntry(Json{{"line", line}}); }

void printLine(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int scenarioExit() { return gScenario.value("exit", 0); }

// The scenario as the file holds it now: a test switches the answers of a
// running session.
Json freshScenario() { return readJsonFile(gScenarioPath, gScenario); }

std::string sha256Hex(const std::string &text)
{
    return quillon::resourceHash(QByteArray::fromStdString(text)).toStdString();
}

// --- one-shot modes ---------------------------------------------------------

int setupCapabilities()
{
    if (gScenario.contains("capabilities_raw")) {
        const std::string raw = gScenario["capabilities_raw"].get<std::string>();
        std::fwrite(raw.data(), 1, raw.size(), stdout);
        std::fflush(stdout);
        return scenarioExit();
    }
    printLine(gScenario.value("capabilities", Json{{"account_joining_setup_protocol", 1}}).dump());
    return scenarioExit();
}

int initializeJoining(const QString &profile)
{
    std::string line;
    std::getline(std::cin, line);
    logLine(line);
    const int exitCode = gScenario.value("joining_exit", scenarioExit());
    if (gScenario.contains("receipt")) {
        printLine(gScenario["receipt"].dump());
        return exitCode;
    }
    Json frame = Json::parse(line);
    const Json &setup = frame.at("setup");
    const Json &enrollment = frame.at("enrollment");
    const Json &credentials = setup.at("credentials");
    Json ordered = Json::object();
    ordered["owner"] = credentials.at("owner");
    ordered["device"] = credentials.at("device");
    ordered["journal"] = credentials.at("journal");
    const QByteArray device = quillon::fromBase64(QByteArray::fromStdString(ordered["device"].get<std::string>()));
    Json reference = Json::object();
    reference["version"] = 1;
    reference["kind"] = "os-vault-v1";
    reference["device"] = setup.at("device");
    reference["device_key"] = quillon::toBase64(device.right(32)).toStdString();
    reference["digest"] = sha256Hex(ordered.dump());
    QDir().mkpath(profile);
    writeJsonFile(profile + QStringLiteral("/credentials.ref.json"), reference);
    Json receipt = Json::object();
    receipt["initialized"] = true;
    receipt["execution_authorized"] = false;
    receipt["network"] = enrollment.at("network");
    receipt["peer"] = enrollment.at("peer");
    receipt["reference"] = reference;
    printLine(receipt.dump());
    return exitCode;
}

int describeProtected(const QString &profile)
{
    if (gScenario.contains("describe"))
        printLine(gScenario["describe"].dump());
    else
        printLine(readJsonFile(profile + QStringLiteral("/credentials.ref.json"), Json::object()).dump());
    return scenarioExit();
}

// --- session mode -----------------------------------------------------------

class Session {
public:
    explicit Session(QString profile)
        : _profile(std::move(profile)), _memory(_profile, gScenario, deviceId(), status().value("networks", Json())),
          _sharing(_profile, gScenario)
    {
        _tasks = readJsonFile(tasksPath(), Json::object());
    }

    // An empty result: no reply at all (the scripted entry ends the process).
    std::optional<std::string> answer(const Json &request)
    {
        const std::string op = request.value("op", std::string());
        if (std::optional<std::string> scripted = scriptedReply(op))
            return scripted;
        Json reply;
        if (op == "status")
            reply = status();
        else if (op == "memory.source.ensure")
            reply = Json{{"allowed", true}, {"bound", true}, {"network", request.value("network", Json())},
                         {"device", deviceId()}, {"source", request.value("source", Json())}};
        else if (owner_memory::MemorySharing::handles(op))
            reply = sharing(op, request);
        else if (op.rfind("memory.", 0) == 0)
            reply = _memory.answer(op, request);
        else if (op == "task.chat.submit")
            reply = submit(request);
        else if (op == "task.chat.state")
            reply = state(request);
        else if (op == "task.chat.stop")
            reply = stop(request);
        else if (op.rfind("account.owner.", 0) == 0)
            reply = accountOwner(op.substr(14), request);
        else if (op == "desktop.prepare")
            reply = desktopPrepare(request);
        else if (op == "desktop.open")
            reply = desktopOpen(request);
        else if (op == "desktop.result")
            reply = desktopResult(request);
        else if (op == "echo")
            reply = Json{{"echo", request.value("pad", std::string()).size()}};
        else
            reply = Json{{"allowed", false}, {"code", "unknown_op"}};
        return reply.dump();
    }

private:
    // Signs the desktop envelope as given with the scenario's device seed.
    static Json desktopPrepare(const Json &request)
    {
        const Json script = freshScenario().value("desktop", Json::object());
        if (const int delay = script.value("delay_ms", 0); delay > 0)
            QThread::msleep(static_cast<unsigned long>(delay));
        Json desktop = request.value("desktop", Json::object());
        const Json changes = script.value("body", Json::object());
        for (const auto &[key, value] : changes.items())
            desktop[key] = value;
        if (script.value("reorder", false)) {
            Json reversed = Json::object();
            for (auto it = desktop.rbegin(); it != desktop.rend(); ++it)
                reversed[it.key()] = it.value();
            desktop = reversed;
        }
        const QByteArray seed = quillon::fromBase64(QByteArray::fromStdString(script.value("seed", std::string())));
        const QByteArray body = QByteArray::fromStdString(quillon::goJson(desktop));
        Json record = Json::object();
        record["body"] = quillon::toBase64(body).toStdString();
        record["signature"] = seed.size() == quillon::kEd25519SeedSize
            ? quillon::toBase64(quillon::ed25519Sign(seed, body)).toStdString()
            : std::string();
        if (script.value("extra_member", false))
            record["note"] = "extra";
        Json reply = Json::object();
        reply["allowed"] = script.value("allowed", true);
        reply["signed"] = record;
        return reply;
    }

    // The console's signed command, verified against the peer's scenario key.
    static Json desktopOpen(const Json &request)
    {
        const Json script = freshScenario().value("desktop_open", Json::object());
        const Json keys = script.value("keys", Json::object());
        const Json peer = request.value("peer", Json());
        const Json record = request.value("signed", Json());
        Json denied = Json{{"allowed", false}, {"code", "signature_denied"}};
        if (!peer.is_string() || !keys.contains(peer.get<std::string>()) || !record.is_object() || record.size() != 2
            || !record.value("body", Json()).is_string() || !record.value("signature", Json()).is_string())
            return denied;
        Json intent;
        try {
            const QByteArray key = quillon::fromBase64(QByteArray::fromStdString(keys[peer.get<std::string>()].get<std::string>()));
            const QByteArray body = quillon::fromBase64(QByteArray::fromStdString(record["body"].get<std::string>()));
            const QByteArray signature = quillon::fromBase64(QByteArray::fromStdString(record["signature"].get<std::string>()));
            if (!quillon::ed25519Verify(key, body, signature))
                return denied;
            intent = Json::parse(body.toStdString());
        } catch (...) {
            return denied;
        }
        const Json changes = script.value("intent", Json::object());
        for (const auto &[member, value] : changes.items())
            intent[member] = value;
        Json reply = Json::object();
        reply["allowed"] = script.value("allowed", true);
        reply["desktop"] = intent;
        return reply;
    }

    // The resource result as a record signed with the device seed.
    static Json desktopResult(const Json &request)
    {
        const QByteArray seed = quillon::fromBase64(QByteArray::fromStdString(
            gScenario.value("desktop", Json::object()).value("seed", std::string())));
        const QByteArray body = QByteArray::fromStdString(quillon::goJson(request.value("resource_result", Json::object())));
        Json record = Json::object();
        record["body"] = quillon::toBase64(body).toStdString();
        record["signature"] = seed.size() == quillon::kEd25519SeedSize
            ? quillon::toBase64(quillon::ed25519Sign(seed, body)).toStdString()
            : std::string();
        Json reply = Json::object();
        reply["allowed"] = freshScenario().value("desktop_result", Json::object()).value("allowed", true);
        reply["signed"] = record;
        return reply;
    }

    Json sharing(const std::string &op, const Json &request)
    {
        const Json network = request.value("network", Json());
        for (const Json &listed : status().value("networks", Json::array()))
            if (network.is_string() && listed == network)
                return _sharing.answer(op, request, network);
        return Json{{"allowed", false}, {"code", "unknown_network"}};
    }

    // Account ownership, kept in <profile>/standin-account.json.
    Json accountOwner(const std::string &step, const Json &request)
    {
        const QString path = _profile + QStringLiteral("/standin-account.json");
        Json account = readJsonFile(path, Json{{"phase", "unbound"}, {"name_hash", ""}, {"request_id", ""}});
        Json reply = Json::object();
        reply["allowed"] = true;
        reply["execution_authorized"] = false;
        const bool matches = request.value("key", Json()) == account["request_id"]
                             && request.value("value", Json()) == account["name_hash"];
        if (step == "prepare") {
            account["phase"] = "prepared";
            account["name_hash"] = request.value("value", Json(""));
            account["request_id"] = "req-" + sha256Hex(request.dump()).substr(0, 16);
        } else if ((step == "commit" || step == "activate") && matches) {
            account["phase"] = "completed";
            account["network"] = request.value("network", Json());
            if (step == "activate") {
                reply["memory_ready"] = true;
                reply["agent"] = "agent-" + sha256Hex(account.dump()).substr(0, 32);
            }
        } else if (step == "abort" && matches) {
            account["phase"] = "aborted";
        } else if (step != "status") {
            return Json{{"allowed", false}, {"execution_authorized", false}, {"code", "account_mismatch"}};
        }
        writeJsonFile(path, account);
        reply["audience"] = gScenario.value("audience", Json(""));
        reply["phase"] = account["phase"];
        reply["eligible"] = gScenario.value("eligible", true);
        reply["name_hash"] = account["name_hash"];
        reply["request_id"] = account["request_id"];
        reply["device"] = deviceId();
        if (account.contains("network"))
            reply["network"] = account["network"];
        return reply;
    }

    QString tasksPath() const { return _profile + QStringLiteral("/standin-tasks.json"); }
    void saveTasks() const { writeJsonFile(tasksPath(), _tasks); }

    Json deviceId() const
    {
        Json status = gScenario.value("status", Json::object());
        return status.value("device", Json("device-standin"));
    }

    Json status() const
    {
        Json reply = Json{{"session_protocol", 1}, {"memory_protocol", 1}, {"memory_runtime_protocol", 1},
                          {"shared_memory_protocol", 1}, {"conversation_protocol", 2}, {"version", "standin-1"}, {"admission", "signature-required"},
                          {"device", "device-standin"}, {"device_key", ""}, {"networks", Json::array()}};
        const Json overrides = gScenario.value("status", Json::object());
        for (const auto &[key, value] : overrides.items())
            reply[key] = value;
        return reply;
    }

    std::optional<std::string> scriptedReply(const std::string &op)
    {
        if (!gScenario.contains("replies"))
            return std::nullopt;
        for (Json &entry : gScenario["replies"]) {
            if (entry.value("op", std::string()) != op || entry.value("times", 1) <= 0)
                continue;
            entry["times"] = entry.value("times", 1) - 1;
            if (const int delay = entry.value("delay_ms", 0); delay > 0)
                QThread::msleep(static_cast<unsigned long>(delay));
            if (entry.contains("exit")) {
                std::fflush(stdout);
                std::exit(entry["exit"].get<int>());
            }
            if (entry.contains("raw"))
                return entry["raw"].get<std::string>();
            if (entry.contains("size")) {
                // {"pad":"xxx"} of exactly that many bytes.
                const std::size_t size = entry["size"].get<std::size_t>();
                return "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}";
            }
            return entry.value("reply", Json::object()).dump();
        }
        return std::nullopt;
    }

    static std::string key(const Json &request)
    {
        const Json source = request.contains("task_submission") ? request["task_submission"].value("source", Json())
                                                                : request.value("source", Json());
        return source.dump();
    }

    Json record(const Json &network, const Json &source, const Json *task) const
    {
        Json reply = Json::object();
        reply["allowed"] = true;
        reply["network"] = network;
        reply["device"] = deviceId();
        reply["source"] = source;
        reply["configured"] = gScenario.value("configured", true);
        reply["required"] = gScenario.value("required", false);
        reply["execution_authorized"] = false;
        if (!task) {
            reply["pending"] = false;
            return reply;
        }
        for (const auto &[member, value] : task->items())
            if (member != "reads")
                reply[member] = value;
        return reply;
    }

    Json submit(const Json &request)
    {
        const Json &submission = request.at("task_submission");
        const std::string chat = key(request);
        const std::string requestId = submission.at("request_id").get<std::string>();
        const std::string input = submission.at("input").get<std::string>();
        Json &slot = _tasks[chat];
        if (!slot.is_object() || slot.value("request_id", std::string()) != requestId) {
            slot = Json::object();
            slot["request_id"] = requestId;
            slot["input"] = input;
            slot["input_hash"] = sha256Hex(input);
            slot["id"] = "chat-" + sha256Hex(requestId);
            slot["phase"] = "starting";
            slot["state"] = "unknown";
            slot["code"] = "";
            slot["text"] = "";
            slot["pending"] = true;
            slot["reads"] = 0;
            slot["submissions"] = 0;
        }
        slot["submissions"] = slot["submissions"].get<int>() + 1;
        saveTasks();
        return record(request.value("network", Json()), submission.at("source"), &slot);
    }

    Json state(const Json &request)
    {
        const std::string chat = key(request);
        if (!_tasks.contains(chat))
            return record(request.value("network", Json()), request.value("source", Json()), nullptr);
        Json &task = _tasks[chat];
        if (task["phase"] == "starting") {
            task["reads"] = task["reads"].get<int>() + 1;
            if (task["reads"].get<int>() >= gScenario.value("task_reads", 2)) {
                task["phase"] = "terminal";
                task["state"] = "completed";
                task["code"] = "completed";
                task["text"] = gScenario.value("answer", "Готово: " + task["input"].get<std::string>());
                task["pending"] = false;
            }
            saveTasks();
        }
        return record(request.value("network", Json()), request.value("source", Json()), &task);
    }

    Json stop(const Json &request)
    {
        const std::string chat = key(request);
        if (!_tasks.contains(chat))
            return record(request.value("network", Json()), request.value("source", Json()), nullptr);
        Json &task = _tasks[chat];
        if (task["request_id"] == request.value("key", Json()) && task["phase"] == "starting") {
            task["phase"] = "terminal";
            task["state"] = "failed";
            task["code"] = "task_text_stopped";
            task["pending"] = false;
            saveTasks();
        }
        return record(request.value("network", Json()), request.value("source", Json()), &task);
    }

    QString _profile;
    owner_memory::MemoryLog _memory;
    owner_memory::MemorySharing _sharing;
    Json _tasks;
};

int session(const QString &profile, bool protectedVault)
{
    std::string line;
    if (protectedVault) {
        if (!std::getline(std::cin, line))
            return 3;
        logLine(line);
    }
    const std::string input = freshScenario().value("session_input", std::string());
    if (input == "exit") {
        std::cin.peek();
        return 0;
    }
    if (input == "close") {
        ::close(STDIN_FILENO);
        for (;;)
            QThread::sleep(1);
    }
    Session session(profile);
    const auto reply = [](const std::string &text, const Json &op) {
        printLine(text);
        logEntry(Json{{"answered", op}});
    };
    while (std::getline(std::cin, line)) {
        logLine(line);
        Json request;
        try {
            request = Json::parse(line);
        } catch (...) {
            reply(Json{{"allowed", false}, {"code", "bad_request"}}.dump(), Json());
            continue;
        }
        if (const std::optional<std::string> answer = session.answer(request))
            reply(*answer, request.is_object() ? request.value("op", Json()) : Json());
    }
    logEntry(Json{{"end", true}});
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    gScenarioPath = qEnvironmentVariable("OWNER_RUNTIME_SCENARIO");
    gScenario = readJsonFile(gScenarioPath, Json::object());
    gLog = qEnvironmentVariable("OWNER_RUNTIME_LOG");
    const QStringList args = app.arguments().mid(1);

    QString profile;
    if (args.size() >= 2 && args[0] == QStringLiteral("--directory"))
        profile = args[1];
    if (!profile.isEmpty()) {
        const Json own = readJsonFile(profile + QStringLiteral("/standin-env.json"), Json());
        if (own.is_object()) {
            gScenarioPath = QString::fromStdString(own.value("scenario", std::string()));
            gScenario = readJsonFile(gScenarioPath, Json::object());
            gLog = QString::fromStdString(own.value("log", std::string()));
        }
    }
    const QString option = args.size() >= 3 ? args[2] : QString();
    if (args == QStringList{QStringLiteral("--setup-capabilities")})
        gMode = QStringLiteral("capabilities");
    else if (option == QStringLiteral("--initialize-account-joining-stdio"))
        gMode = QStringLiteral("joining");
    else if (option == QStringLiteral("--describe-protected"))
        gMode = QStringLiteral("describe");
    else if (!profile.isEmpty())
        gMode = option.isEmpty() ? QStringLiteral("session") : QStringLiteral("protected-session");
    Json start = Json::object();
    Json list = Json::array();
    for (const QString &arg : args)
        list.push_back(arg.toStdString());
    start["args"] = list;
    start["pid"] = QCoreApplication::applicationPid();
    logEntry(start);

    if (gMode == QStringLiteral("capabilities"))
        return setupCapabilities();
    if (gMode == QStringLiteral("joining"))
        return initializeJoining(profile);
    if (gMode == QStringLiteral("describe"))
        return describeProtected(profile);
    if (gMode == QStringLiteral("session"))
        return session(profile, false);
    if (gMode == QStringLiteral("protected-session") && option == QStringLiteral("--protected-vault-stdio"))
        return session(profile, true);
    std::fprintf(stderr, "unknown command line\n");
    return 2;
}
