#include "service_connections/browser_services.h"

#include "service_connections/store.h"

#include <set>

namespace quillon {

namespace {

const QString kRepeat = QStringLiteral("Повтор запрещён. Проверьте результат");

// The entry's own fields, which no host reply may replace.
const std::set<std::string> kOwnFields = {"id", "connection", "payload", "broker", "task", "assistant", "operation"};
// States after which an execution must never start again.
const std::set<std::string> kFinished = {"completed", "reviewed", "expired", "unknown"};

[[noreturn]] void refuse(const QString &text) { throw FormatError(QStringLiteral("browser proposal"), text); }

std::string textOf(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

QString qtext(const Json &object, const char *key) { return QString::fromStdString(textOf(object, key)); }

bool dispatched(const Json &entry) { return entry.contains("dispatched") && entry["dispatched"] == true; }

std::string operationOf(const Json &entry)
{
    const std::string operation = textOf(entry, "operation");
    return operation.empty() ? std::string("mail.send") : operation;
}

// A host state that is stored must be text; a reply without one is no answer.
std::string requiredState(const Json &reply)
{
    const std::string state = textOf(reply, "state");
    if (state.empty())
        throw FormatError(QStringLiteral("reply without state"), browser_text::general);
    return state;
}

Json requestArgs(const Json &entry)
{
    Json args = Json::object();
    args["request_id"] = entry["broker"];
    return args;
}

QCoro::Task<> admit(const BrowserServices::Admission &admission)
{
    if (admission)
        co_await admission();
}

QCoro::Task<Json> ownerAction(std::shared_ptr<BrowserServiceSession> session, Json entry, QString action, Json args)
{
    const QString connection = qtext(entry, "connection");
    if (BrowserServices::_managed(entry))
        co_return co_await session->extended(connection, BrowserServices::_resource(entry), action, std::move(args));
    if (BrowserServices::_calendar(entry))
        co_return co_await session->resource(connection, QStringLiteral("calendar"), action, std::move(args));
    co_return co_await session->mail(connection, action, std::move(args));
}

// The reply merged into the entry, then the given fields over it.
QCoro::Task<> storeReply(std::shared_ptr<BrowserServiceData> data, QString proposalId, Json reply, Json fields)
{
    Json merged = Json::object();
    if (reply.is_object()) {
        for (auto it = reply.begin(); it != reply.end(); ++it) {
            if (kOwnFields.count(it.key()) || (it.key() == "state" && !it->is_string())
                || (it.key() == "dispatched" && !it->is_boolean()))
                continue;
            merged[it.key()] = it.value();
        }
    }
    for (auto it = fields.begin(); it != fields.end(); ++it)
        merged[it.key()] = it.value();
    co_await data->update(proposalId, std::move(merged));
}

// The executor operation of a proposal step: the resource's extended action
// for a managed proposal, else "<resource>.<step>".
QCoro::Task<Json> executeStep(std::shared_ptr<BrowserServiceSession> session, Json entry, QString step)
{
    const QString connection = qtext(entry, "connection");
    if (BrowserServices::_managed(entry)) {
        Json args = Json::object();
        args["action"] = step.toStdString();
        args["args"] = requestArgs(entry);
        co_return co_await session->execute(connection, BrowserServices::_resource(entry) + QStringLiteral(".extended"),
                                            std::move(args));
    }
    const QString resource = BrowserServices::_calendar(entry) ? QStringLiteral("calendar") : QStringLiteral("mail");
    co_return co_await session->execute(connection, resource + u'.' + step, requestArgs(entry));
}

} // namespace

BrowserServices::BrowserServices(std::shared_ptr<BrowserServiceSession> session,
                                 std::shared_ptr<BrowserServiceData> data)
    : _session(std::move(session)), _data(std::move(data))
{
}

bool BrowserServices::_managed(const Json &entry)
{
    const std::string operation = operationOf(entry);
    return operation == "mail.manage" || operation == "files.manage" || operation == "calendar.manage";
}

bool BrowserServices::_calendar(const Json &entry) { return operationOf(entry) == "calendar.create"; }

QString BrowserServices::_resource(const Json &entry)
{
    const std::string operation = operationOf(entry);
    return QString::fromStdString(operation.substr(0, operation.find('.')));
}

QCoro::Task<Json> BrowserServices::_ownerAction(Json entry, QString action, Json args)
{
    return ownerAction(_session, std::move(entry), std::move(action), std::move(args));
}

QCoro::Task<> BrowserServices::_store(QString proposalId, Json reply, Json fields)
{
    return storeReply(_data, std::move(proposalId), std::move(reply), std::move(fields));
}

// ---- accounts -------------------------------------------------------------------

QCoro::Task<std::vector<Json>> BrowserServices::enabledAccounts()
{
    const auto session = _session;
    const auto data = _data;
    const Json before = co_await data->read();
    if (before["accounts"].empty())
        co_return std::vector<Json>{};
    const std::vector<Json> connections = co_await session->accounts();
    const Json after = co_await data->read();
    if (plainJsonText(before["accounts"]) != plainJsonText(after["accounts"]))
        refuse(QStringLiteral("Права изменились во время запроса"));
    std::vector<Json> enabled;
    for (const Json &connection : connections) {
        const QString id = qtext(connection, "id");
        if (id.isEmpty())
            continue;
        const std::string key = data->accountId(id).toStdString();
        const auto found = after["accounts"].find(key);
        if (found == after["accounts"].end() || !found->is_object() || (*found)["assistant"] != true
            || (*found)["bound"] != true || textOf(connection, "phase") != "session_saved")
            continue;
        Json copy = connection;
        copy["account_id"] = key;
        copy["label"] = found->contains("email") && (*found)["email"].is_string() ? (*found)["email"]
                                                                                 : connection.value("label", Json());
        copy["local_revision"] = (*found)["revision"];
        enabled.push_back(std::move(copy));
    }
    co_return enabled;
}

QCoro::Task<> BrowserServices::assistantAllowed(QString connectionId, bool allowed)
{
    const auto session = _session;
    const auto data = _data;
    co_await data->retain(connectionId, allowed);
    if (!allowed)
        co_await session->stop(connectionId);
}

// ---- proposals ------------------------------------------------------------------

QCoro::Task<Json> BrowserServices::prepareReview(QString proposalId, Admission admission)
{
    const auto session = _session;
    const auto data = _data;
    co_await admit(admission);
    const Json entry = co_await data->getDraft(proposalId);
    if (dispatched(entry) || textOf(entry, "state") == "unknown")
        refuse(QStringLiteral("Исход проверяется отдельно. Повторной отправки не будет"));
    const QString connection = qtext(entry, "connection");
    co_await session->lease(connection, qtext(entry, "task"), false);
    co_await admit(admission);
    const bool local = textOf(entry, "state") == "local";
    const QString resource = _resource(entry);
    if (_managed(entry)) {
        if (!session->capabilities().serviceExtended)
            refuse(QStringLiteral("Обновите браузерную службу"));
        if (local) {
            Json inner = requestArgs(entry);
            inner["operation"] = entry["payload"].value("operation", Json());
            inner["payload"] = entry["payload"].value("payload", Json());
            inner["origin"] = entry.value("assistant", Json()) == true ? "assistant" : "owner";
            Json args = Json::object();
            args["action"] = "prepare";
            args["args"] = std::move(inner);
            const Json reply = co_await session->execute(connection, resource + QStringLiteral(".extended"), std::move(args));
            Json fields = Json::object();
            fields["state"] = requiredState(reply);
            fields["stage"] = "manage";
            fields["digest"] = reply.value("digest", Json());
            co_await data->update(proposalId, std::move(fields));
        }
    } else {
        if (_calendar(entry) && !session->capabilities().calendarWrite)
            refuse(QStringLiteral("Обновите браузерную службу для создания событий"));
        if (local) {
            Json open = Json::object();
            open["resource"] = resource.toStdString();
            co_await session->execute(connection, QStringLiteral("open"), std::move(open));
            co_await admit(admission);
            Json args = requestArgs(entry);
            args["payload"] = entry["payload"];
            const Json reply = co_await session->execute(connection, resource + QStringLiteral(".draft"), std::move(args));
            Json fields = Json::object();
            fields["state"] = requiredState(reply);
            fields["stage"] = reply.value("stage", Json());
            fields["digest"] = reply.value("digest", Json());
            co_await data->update(proposalId, std::move(fields));
        }
    }
    co_await admit(admission);
    co_return co_await ownerAction(session, entry, QStringLiteral("preview"), requestArgs(entry));
}

QCoro::Task<Json> BrowserServices::confirm(QString proposalId, QString digest, Admission admission)
{
    const auto session = _session;
    const auto data = _data;
    co_await admit(admission);
    const Json entry = co_await data->getDraft(proposalId);
    // Also a proposal that already ran to an end: nothing here runs it twice.
    if (dispatched(entry) || kFinished.count(textOf(entry, "state")))
        refuse(kRepeat);
    const Json preview = co_await ownerAction(session, entry, QStringLiteral("preview"), requestArgs(entry));
    co_await admit(admission);
    if (textOf(preview, "digest") != digest.toStdString())
        refuse(QStringLiteral("Письмо изменилось. Просмотрите заново"));
    if (textOf(preview, "state") == "prepared") {
        Json approve = requestArgs(entry);
        approve["digest"] = digest.toStdString();
        co_await ownerAction(session, entry, QStringLiteral("approve"), std::move(approve));
    }
    co_await admit(admission);
    Json journal = Json::object();
    journal["state"] = "unknown";
    journal["dispatched"] = true;
    journal["digest"] = digest.toStdString();
    co_await data->update(proposalId, std::move(journal));
    co_await admit(admission);

    const Json reply = co_await executeStep(session, entry, QStringLiteral("execute"));
    // A reply without a state leaves the outcome unknown.
    const std::string state = textOf(reply, "state").empty() ? std::string("unknown") : textOf(reply, "state");
    Json fields = Json::object();
    fields["id"] = proposalId.toStdString();
    fields["dispatched"] = state == "unknown";
    fields["state"] = state;
    fields["operation"] = operationOf(entry);
    if (_managed(entry))
        fields["stage"] = "manage";
    else if (reply.contains("stage"))
        fields["stage"] = reply["stage"];
    co_await storeReply(data, proposalId, reply, std::move(fields));
    co_return reply;
}

namespace {

// The result read of a proposal, stored in its journal entry; the check and
// the discard of a declined draft share it.
QCoro::Task<Json> readResult(std::shared_ptr<BrowserServiceSession> session, std::shared_ptr<BrowserServiceData> data,
                             QString proposalId, bool reconcile)
{
    const Json entry = co_await data->getDraft(proposalId);
    co_await session->lease(qtext(entry, "connection"), qtext(entry, "task"), false);
    Json reply;
    if (!reconcile || BrowserServices::_managed(entry)) {
        reply = co_await executeStep(session, entry, QStringLiteral("result"));
    } else {
        Json args = requestArgs(entry);
        args["payload"] = entry["payload"];
        reply = co_await ownerAction(session, entry, QStringLiteral("reconcile"), std::move(args));
    }
    const std::string replied = textOf(reply, "state");
    const bool pending = dispatched(entry) && (replied == "prepared" || replied == "approved" || replied == "executing");
    const std::string state = pending || replied.empty() ? std::string("unknown") : replied;
    Json fields = Json::object();
    fields["id"] = proposalId.toStdString();
    fields["operation"] = operationOf(entry);
    fields["state"] = state;
    fields["dispatched"] = state == "unknown";
    co_await storeReply(data, proposalId, reply, std::move(fields));
    co_return reply;
}

} // namespace

QCoro::Task<Json> BrowserServices::check(QString proposalId, bool reconcile)
{
    co_return co_await readResult(_session, _data, std::move(proposalId), reconcile);
}

QCoro::Task<> BrowserServices::discardProposal(QString proposalId)
{
    const auto session = _session;
    const auto data = _data;
    const Json entry = co_await data->getDraft(proposalId);
    const std::string state = textOf(entry, "state");
    if (_managed(entry) && (state == "prepared" || state == "approved") && !dispatched(entry)) {
        co_await session->lease(qtext(entry, "connection"), qtext(entry, "task"), false);
        const Json reply = co_await ownerAction(session, entry, QStringLiteral("cancel"), requestArgs(entry));
        Json fields = Json::object();
        fields["state"] = requiredState(reply);
        fields["dispatched"] = false;
        co_await data->update(proposalId, std::move(fields));
    } else if (!_managed(entry) && !dispatched(entry) && (state == "prepared" || state == "approved")) {
        // A draft the site prepared and the owner declined has no cancel
        // step; once the site has let it go, it would only hold its place
        // in the record. The check's own result read tells.
        bool gone = false;
        try {
            co_await readResult(session, data, proposalId, false);
        } catch (const BrowserLocalFailure &failure) {
            if (failure.code() != QLatin1String("proposal_not_found"))
                throw;
            gone = true;
        }
        if (gone) {
            Json fields = Json::object();
            fields["state"] = "expired";
            fields["dispatched"] = false;
            co_await data->update(proposalId, std::move(fields));
        }
    }
    co_await data->discard(proposalId);
}

QCoro::Task<Json> BrowserServices::reviewUnknown(QString proposalId)
{
    const auto session = _session;
    const auto data = _data;
    const Json entry = co_await data->getDraft(proposalId);
    Json args = requestArgs(entry);
    args["digest"] = entry.value("digest", Json());
    const Json reply = co_await ownerAction(session, entry, QStringLiteral("review"), std::move(args));
    Json fields = Json::object();
    fields["id"] = proposalId.toStdString();
    fields["operation"] = operationOf(entry);
    fields["dispatched"] = false;
    // A review must say where it left the proposal.
    fields["state"] = requiredState(reply);
    co_await storeReply(data, proposalId, reply, std::move(fields));
    co_return reply;
}

} // namespace quillon
