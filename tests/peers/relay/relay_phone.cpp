/*
 * Answers the console's requests and takes in the frames of the hosts' bridges, both working on
 * the one JSON object under "phone" in the state. Bridge frames store snapshots and job progress;
 * requests read them back as views, pick or make conversations, and turn commands into jobs. A job
 * is offered to its host's bridge when it is made, and again whenever that device sends a frame
 * while the job is still queued, until a push reaches a bridge.
 */
#include "relay_phone.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

using quillon::Json;

namespace relay_phone {

namespace {

Reply detail(int status, const char *text)
{
    Json body = Json::object();
    body["detail"] = text;
    return {status, body};
}

// Both handle and bridgeFrame start here, so the rest may index these members without checking
// them. A missing or wrongly typed one is replaced by an empty one (the revision by 1), while
// well-formed members stay as they are. The reference points into the state, so changes through it
// persist.
Json &phone(Json &state)
{
    if (!state.contains("phone") || !state["phone"].is_object())
        state["phone"] = Json::object();
    Json &p = state["phone"];
    for (const char *key : {"conversations", "snapshots"})
        if (!p.contains(key) || !p[key].is_object())
            p[key] = Json::object();
    if (!p.contains("jobs") || !p["jobs"].is_array())
        p["jobs"] = Json::array();
    if (!p.contains("revision") || !p["revision"].is_number_integer())
        p["revision"] = 1;
    if (!p.contains("pushed") || !p["pushed"].is_array())
        p["pushed"] = Json::array();
    return p;
}

// Applied to one segment after the path was split, so a %2F becomes part of the id and not a
// separator.
std::string decoded(const QString &segment) { return QUrl::fromPercentEncoding(segment.toLatin1()).toStdString(); }

// The conversation of a host's folder, when one was made.
std::string conversationOf(Json &p, const std::string &host, const std::string &project)
{
    for (const auto &[id, entry] : p["conversations"].items())
        if (entry.value("host_id", "") == host && entry.value("project_id", "") == project)
            return id;
    return {};
}

// Works on a copy of the stored snapshot: the members set here win over those the bridge sent
// under the same names, and the snapshot itself stays unchanged.
std::optional<Json> hostView(Json &p, const std::string &host, const Push &push)
{
    if (!p["snapshots"].contains(host))
        return std::nullopt;
    Json view = p["snapshots"][host];
    view.erase("type");
    view["host_id"] = host;
    // Asking with an empty frame counts the bridges without sending.
    view["online"] = push(host, Json()) > 0;
    view["relay_full_access"] = p.value("relay_full_access", true);
    view["relay_model_selection"] = p.value("relay_model_selection", true);
    view["selection_revision"] = p["revision"];
    return view;
}

// An unknown id gives no view. A known conversation whose host has no snapshot still gives one,
// offline and without projects, where the host's own view would be a 404.
std::optional<Json> conversationView(Json &p, const std::string &id, const Push &push)
{
    if (!p["conversations"].contains(id))
        return std::nullopt;
    const Json entry = p["conversations"][id];
    std::optional<Json> view = hostView(p, entry.value("host_id", ""), push);
    if (!view) {
        view = Json::object();
        (*view)["host_id"] = entry["host_id"];
        (*view)["online"] = false;
        (*view)["projects"] = Json::array();
        (*view)["selection_revision"] = p["revision"];
    }
    (*view)["conversation_id"] = id;
    return view;
}

// The flag is set only when push counted at least one bridge, and then stops further sends. With a
// count of 0 the job stays undelivered and bridgeFrame tries again.
void deliver(Json &job, const Push &push)
{
    if (job.value("delivered", false))
        return;
    Json frame = job["command"];
    if (push(job.value("host_id", ""), frame) > 0)
        job["delivered"] = true;
}

// Copies only the listed members, so the stored "command" frame and the "delivered" flag stay
// internal.
Json publicJob(const Json &job)
{
    Json out = Json::object();
    for (const char *key : {"id", "host_id", "project_id", "state", "command_id", "detail"})
        out[key] = job.value(key, Json(""));
    return out;
}

Reply command(Json &p, Json body, const std::string &sender, const std::optional<std::string> &conversation,
              const Push &push)
{
    const std::string id = body.value("command_id", "");
    if (id.empty())
        return detail(422, "Нет command_id");
    // Checked before the conversation lookup and before any change, so a retry with the same
    // command_id gets the first job back even if its other members differ.
    for (Json &job : p["jobs"])
        if (job.value("command_id", "") == id)
            return {200, publicJob(job)};
    std::string host = body.value("host_id", "");
    std::string project = body.value("project_id", "");
    if (conversation) {
        if (!p["conversations"].contains(*conversation))
            return detail(404, "Разговор не найден");
        // The conversation decides the target; a host_id or project_id in the body is overridden.
        host = p["conversations"][*conversation].value("host_id", "");
        project = p["conversations"][*conversation].value("project_id", "");
        body["conversation_id"] = *conversation;
    }
    Json job = Json::object();
    // Jobs are only appended here, so the count gives the next number: with two jobs stored, the
    // new one is "job-3".
    job["id"] = "job-" + std::to_string(p["jobs"].size() + 1);
    job["host_id"] = host;
    job["project_id"] = project;
    job["state"] = "queued";
    job["command_id"] = id;
    job["detail"] = "";
    // The members set after this copy replace any the caller sent under the same names.
    Json frame = body;
    frame["type"] = "command";
    frame["job_id"] = job["id"];
    frame["sender_id"] = sender;
    frame["host_id"] = host;
    frame["project_id"] = project;
    job["command"] = frame;
    // Delivery comes before the copy into the list so that the stored job carries the "delivered"
    // flag. The other way round, the flag would stay on the local job and the bridge's next frame
    // would send the command again.
    deliver(job, push);
    p["jobs"].push_back(job);
    return {200, publicJob(job)};
}

} // namespace

Reply handle(Json &state, const QString &method, const QString &path, const QString &fullPath,
             const QByteArray &bytes, const std::string &sender, const Push &push)
{
    Json &p = phone(state);
    Json body = Json::object();
    if (method == QLatin1String("POST")) {
        // With exceptions off, bad JSON gives a discarded value, which is not an object. An empty
        // body fails the same way, so a POST without arguments must send {}.
        body = Json::parse(bytes.toStdString(), nullptr, false);
        if (!body.is_object())
            return detail(400, "Некорректный запрос");
    }
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    // parts[0] is "api".
    if (parts.size() == 4 && parts[1] == QLatin1String("hosts") && parts[3] == QLatin1String("view")) {
        const std::optional<Json> view = hostView(p, decoded(parts[2]), push);
        return view ? Reply{200, *view} : detail(404, "Компьютер не найден");
    }
    if (parts.size() >= 3 && parts[1] == QLatin1String("conversations")) {
        if (parts.size() == 3 && parts[2] == QLatin1String("current")) {
            const Json current = p.value("current", Json());
            if (!current.is_string())
                return detail(404, "Нет текущего разговора");
            const std::optional<Json> view = conversationView(p, current.get<std::string>(), push);
            return view ? Reply{200, *view} : detail(404, "Нет текущего разговора");
        }
        if (parts.size() == 3 && parts[2] == QLatin1String("resolve")) {
            const QUrlQuery query(QUrl(fullPath).query());
            const std::string host = query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded).toStdString();
            const std::string project =
                query.queryItemValue(QStringLiteral("project_id"), QUrl::FullyDecoded).toStdString();
            // Checked first, so that no conversation is made for a host without a snapshot.
            if (!p["snapshots"].contains(host))
                return detail(404, "Компьютер не найден");
            std::string id = conversationOf(p, host, project);
            if (id.empty()) {
                id = "conv-" + std::to_string(p["conversations"].size() + 1);
                Json entry = Json::object();
                entry["id"] = id;
                entry["host_id"] = host;
                entry["project_id"] = project;
                p["conversations"][id] = entry;
            }
            // The id was just found or inserted, so the view exists and can be dereferenced.
            return {200, *conversationView(p, id, push)};
        }
        const std::string id = decoded(parts[2]);
        if (parts.size() == 3 && method == QLatin1String("GET")) {
            const std::optional<Json> view = conversationView(p, id, push);
            return view ? Reply{200, *view} : detail(404, "Разговор не найден");
        }
        if (parts.size() == 4 && parts[3] == QLatin1String("select") && method == QLatin1String("POST")) {
            if (!p["conversations"].contains(id))
                return detail(404, "Разговор не найден");
            // At revision 4, a select that expects 4 succeeds and moves it to 5; another that
            // still expects 4 then gets 409. Without expected_revision the select is not compared
            // at all.
            if (body.contains("expected_revision") && body["expected_revision"] != p["revision"])
                return detail(409, "Выбор изменился");
            p["current"] = id;
            p["revision"] = p["revision"].get<qint64>() + 1;
            Json reply = Json::object();
            reply["selection_revision"] = p["revision"];
            return {200, reply};
        }
        if (parts.size() == 4 && parts[3] == QLatin1String("commands") && method == QLatin1String("POST"))
            return command(p, body, sender, id, push);
    }
    if (parts.size() == 2 && parts[1] == QLatin1String("commands") && method == QLatin1String("POST"))
        return command(p, body, sender, std::nullopt, push);
    if (parts.size() == 2 && parts[1] == QLatin1String("jobs") && method == QLatin1String("GET")) {
        Json items = Json::array();
        for (const Json &job : p["jobs"])
            items.push_back(publicJob(job));
        return {200, items};
    }
    if (parts.size() >= 4 && parts[1] == QLatin1String("jobs")) {
        const std::string job = decoded(parts[2]);
        const QString kind = parts[3];
        if (parts.size() == 5 && method == QLatin1String("GET")) {
            for (const Json &pushed : p["pushed"])
                if (pushed.value("job_id", "") == job && pushed.value("command_id", "") == decoded(parts[4]))
                    return {200, Json::parse(R"({"state": "forwarded"})")};
            return detail(404, "Не найдено");
        }
        const char *type = kind == QLatin1String("stop")             ? "stop"
                           : kind == QLatin1String("reply")          ? "approval"
                           : kind == QLatin1String("question-reply") ? "question_answer"
                           : kind == QLatin1String("follow-up")      ? "follow_up"
                                                                     : nullptr;
        if (!type || method != QLatin1String("POST") || parts.size() != 4)
            return detail(404, "Не найдено");
        // An empty host stands for an unknown job, so a job stored without a host is answered with
        // 404 too.
        std::string host;
        for (const Json &known : p["jobs"])
            if (known.value("id", "") == job)
                host = known.value("host_id", "");
        if (host.empty())
            return detail(404, "Задача не найдена");
        Json frame = body;
        frame["type"] = type;
        frame["job_id"] = job;
        frame["sender_id"] = sender;
        // The count of bridges is not used: unlike a command, this frame is not queued for later.
        // It is recorded in "pushed" either way, where the GET above finds it by job_id and
        // command_id.
        push(host, frame);
        p["pushed"].push_back(frame);
        if (kind == QLatin1String("question-reply") || kind == QLatin1String("follow-up"))
            return {200, Json::parse(R"({"state": "forwarded"})")};
        return {200, Json::object()};
    }
    if (parts.size() == 3 && parts[1] == QLatin1String("network") && parts[2] == QLatin1String("health"))
        return {200, Json::parse(R"({"observed": true, "close_reason": null, "disconnects": 0})")};
    return detail(404, "Не найдено");
}

// The frame is applied before waiting jobs are offered, so a job that this very frame moves out of
// "queued" is not sent again. An object frame of whatever type triggers the offer.
void bridgeFrame(Json &state, const std::string &device, const Json &frame, const Push &push)
{
    if (device.empty() || !frame.is_object())
        return;
    Json &p = phone(state);
    // Kept as JSON so that a type that is not a string simply matches nothing, where reading it as
    // a string would throw.
    const Json type = frame.value("type", Json());
    if (type == "snapshot")
        p["snapshots"][device] = frame;
    // Both the job id and the device must match, so a bridge cannot move another host's job.
    if (type == "job_state")
        for (Json &job : p["jobs"])
            if (job.value("id", "") == frame.value("job_id", Json("")) && job.value("host_id", "") == device) {
                job["state"] = frame.value("state", Json(""));
                job["detail"] = frame.value("detail", Json(""));
            }
    // A bridge that speaks delivers what waited for it.
    for (Json &job : p["jobs"])
        if (job.value("host_id", "") == device && job.value("state", "") == "queued")
            deliver(job, push);
}

} // namespace relay_phone
