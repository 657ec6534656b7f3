// One request of a console run on this computer's browser accounts, with the
// owner's own leases and the console's views of the connections.

#include "service_connections/remote_owner.h"

#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "network.h"
#include "service_connections/browser_services.h"
#include "workspace.h"

#include <QDir>
#include <QFileInfo>

namespace quillon {

namespace {

// Shared by the checks in _admit, so a lost bridge and a changed key or revision are refused with
// the same sentence.
const QString kChanged = QStringLiteral("Удалённый доступ изменился");

// Refusals leave as exceptions, and [[noreturn]] lets callers continue after a failed check
// without a return. The same sentence fills both FormatError arguments.
[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

// Exact argument names for each operation. _checkShape compares whole sets, so a missing key and
// an extra key are both refused. _dispatch also reads a row to decide whether a connection or a
// proposal must be resolved first, so adding a name here can change the path a request takes.
const std::map<std::string, std::set<std::string>> &argumentKeys()
{
    static const std::map<std::string, std::set<std::string>> keys = {
        {"list", {"connection", "revision", "resource", "query"}},
        {"read", {"connection", "revision", "resource", "ref"}},
        {"extended", {"connection", "revision", "resource", "action", "params"}},
        {"draft", {"connection", "revision", "request_id", "operation", "payload"}},
        {"stop", {"connection", "revision"}},
        {"prepare", {"proposal_id"}},
        {"confirm", {"proposal_id", "digest"}},
        {"check", {"proposal_id", "reconcile"}},
        {"review", {"proposal_id"}},
        {"discard", {"proposal_id"}},
    };
    return keys;
}

// Actions _extended forwards once a view is held. "open" is absent because _extended handles it
// earlier, as the step that creates the view; anything else not listed is refused.
const std::set<std::string> &extendedActions()
{
    static const std::set<std::string> actions = {
        "scan.start",       "scan.next",       "folders",          "folders.expand",   "folder.open",
        "attachments",      "object.open",     "object.back",      "event.details",    "calendar.shift",
        "diagnose",         "artifact.begin",  "artifact.append",  "artifact.commit",  "artifact.metadata",
        "artifact.text",    "artifact.chunk",  "artifact.text_chunk"};
    return actions;
}

// Kinds whose actual action sits in the payload's own "operation" field. They need the full view
// on the console, and drafting one also needs a held view.
bool managedOperation(const std::string &operation)
{
    return operation == "mail.manage" || operation == "files.manage" || operation == "calendar.manage";
}

// The type check comes first, so a caller may convert the value with text() once this returns
// true; text() throws on a value that is not a string.
bool isResource(const Json &value, std::initializer_list<const char *> names)
{
    if (!value.is_string())
        return false;
    for (const char *name : names) {
        if (value == name)
            return true;
    }
    return false;
}

// A proposal whose consequences only the full view shows.
bool needsFullView(const Json &payload)
{
    if (!payload.is_object())
        return false;
    // An empty attachments array does not count, while "recurrence" counts by mere presence, even
    // when its value is null.
    const auto attachments = payload.find("attachments");
    return (attachments != payload.end() && attachments->is_array() && !attachments->empty())
           || payload.contains("recurrence");
}

std::set<std::string> keysOf(const Json &object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.insert(it.key());
    return keys;
}

// Precondition: the value is a string. Callers check its type first or take it from a stored
// draft.
QString text(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

// Returns null for an absent key, so a summary built from it has the same fields for every draft.
Json storedOrNull(const Json &entry, const char *key)
{
    const auto found = entry.find(key);
    return found == entry.end() ? Json() : *found;
}

// The grant a console needs on the account to prepare a proposal of this kind.
std::string draftCapability(const std::string &kind, const Json &payload)
{
    // For a managed kind the payload's inner operation decides first. "files.manage" with inner
    // "files.upload" needs "files.upload"; with an inner operation that has no line of its own it
    // needs "files.manage" itself. An unmanaged kind is its own inner operation: "calendar.create"
    // needs "calendar.draft", and a kind without a line falls to "mail.draft". The is_string test
    // precedes the string read because value() with a string default throws on another JSON type.
    const bool extended = managedOperation(kind);
    const std::string inner = extended ? payload.value("operation", Json("")).is_string()
                                             ? payload.value("operation", std::string())
                                             : std::string()
                                       : kind;
    return inner == "files.download"             ? "files.download"
           : inner == "files.upload"             ? "files.upload"
           : inner == "mail.attachment.download" ? "mail.attachments"
           : extended                            ? kind
           : kind == "calendar.create"           ? "calendar.draft"
                                                 : "mail.draft";
}

} // namespace

// What a request was admitted with, kept apart from the bridge so that _admit can compare it again
// later and still clean up if the bridge has gone.
struct ServiceOwnerBridge::Admission {
    QString sender;
    QString key;
    qint64 revision = 0;
    QString context;
    // Shared ownership keeps the session usable for the stop in _admit even after the bridge is
    // destroyed.
    std::shared_ptr<BrowserServiceSession> session;
    // Empty until _lease or _underProposal fills it in; while it is empty, a failed admission has
    // nothing to stop.
    Leased leased;
};

// Builds the services for the current sign-in scope and refuses when the link is gone or has no
// scope. _dispatch calls it once per request and keeps the result in the Call, so all steps work
// on the same session.
std::shared_ptr<BrowserServices> ServiceOwnerBridge::_services() const
{
    if (!_link)
        refuse(QStringLiteral("Аккаунт или сеть изменились"));
    const std::optional<QString> scope = _link->memoryScope();
    if (!scope)
        refuse(QStringLiteral("Требуется доверенный вход в Зельвору"));
    // The browser folder is a sibling of the profile directory: "/data/app/profile" gives
    // "/data/app/browser". cleanPath drops a trailing slash first; with one left, absolutePath
    // would return the profile directory itself and the folder would land inside it.
    const QString folder = QFileInfo(QDir::cleanPath(_link->controller().profileDirectory())).absolutePath()
                           + QStringLiteral("/browser");
    QPointer<NetworkLink> held(_link.data());
    // The callback reads the scope anew at each call and holds the link weakly, so it yields no
    // scope once the link is destroyed instead of following a dead pointer.
    const std::shared_ptr<BrowserServiceSession> session =
        BrowserServiceSession::acquire(folder, *scope, [held]() -> std::optional<QString> {
            return held ? held->memoryScope() : std::nullopt;
        });
    auto data = std::make_shared<BrowserServiceData>(_link->deviceVault().store(), session);
    return std::make_shared<BrowserServices>(session, std::move(data));
}

// Checks that the context, key and revision are still those the request started with, and throws
// if not. It is static and takes a QPointer because the bridge can be destroyed while the
// authorization is awaited; self is therefore tested again after the wait.
QCoro::Task<> ServiceOwnerBridge::_admit(QPointer<ServiceOwnerBridge> self, std::shared_ptr<Admission> admission)
{
    // The failure is stored rather than handled in the catch block because C++ forbids co_await
    // inside a handler, and the clean-up has to await the stop.
    std::exception_ptr failure;
    try {
        if (!self)
            refuse(kChanged);
        self->_current(admission->context);
        QCoro::Task<OwnerGrant> authorizing = self->_authorize(admission->sender);
        const OwnerGrant grant = co_await std::move(authorizing);
        if (!self)
            refuse(kChanged);
        // The context is compared a second time because it can change during the authorization
        // wait.
        self->_current(admission->context);
        // An equal key is not enough. A request admitted at revision 4 is refused when the record
        // now says 5, even if the console still holds a grant.
        if (grant.key != admission->key || grant.revision != admission->revision)
            refuse(kChanged);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // No host work goes on under a grant that no longer holds.
    const std::optional<QString> connection = admission->leased.connection;
    // Stops the connection only while this request's task still owns the lease, so work that
    // another task has since started there is left running.
    if (connection && admission->session->ownsOwnerLease(*connection, admission->leased.task)) {
        // An error from the stop is dropped so that the caller receives the original refusal.
        try {
            QCoro::Task<> stopping = admission->session->stop(*connection);
            co_await std::move(stopping);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

// A view counts only if the same console opened it and its task still owns the session's lease. If
// console B opens a connection after console A, the entry in _views names B and A's next read is
// refused. An entry may outlive its lease, so finding one is not proof by itself.
bool ServiceOwnerBridge::_holds(const std::shared_ptr<BrowserServices> &services, const QString &connection,
                                const QString &peer) const
{
    const auto found = _views.find(connection);
    return found != _views.end() && found->second.peer == peer
           && services->session()->ownsOwnerLease(connection, found->second.task);
}

// Combines the session's live accounts with the stored record's grants and drafts. Drafts are
// reduced to summaries, so their payloads do not go out with the reply.
QCoro::Task<Json> ServiceOwnerBridge::_overview(std::shared_ptr<BrowserServices> services)
{
    const std::shared_ptr<BrowserServiceSession> session = services->session();
    QCoro::Task<std::vector<Json>> listing = session->accounts();
    const std::vector<Json> accounts = co_await std::move(listing);
    const std::shared_ptr<BrowserServiceData> data = services->data();
    QCoro::Task<Json> reading = data->read();
    const Json record = co_await std::move(reading);
    Json drafts = Json::array();
    for (const auto &[id, entry] : record["drafts"].items()) {
        Json summary = Json::object();
        for (const char *key : {"id", "connection", "operation", "state", "stage", "dispatched", "digest",
                                "receipt_verified", "failure_code"})
            summary[key] = storedOrNull(entry, key);
        // The title falls back from "title" to "subject" to a fixed sentence. A payload that is
        // not an object also ends at the fixed sentence, since contains() is false for it.
        const Json payload = entry.value("payload", Json::object());
        if (payload.contains("title") && payload["title"].is_string())
            summary["title"] = payload["title"];
        else if (payload.contains("subject") && payload["subject"].is_string())
            summary["title"] = payload["subject"];
        else
            summary["title"] = "Действие с сервисом";
        drafts.push_back(std::move(summary));
    }
    Json reply = Json::object();
    reply["owner_view_protocol"] = kViewProtocol;
    reply["accounts"] = Json::array();
    for (const Json &account : accounts)
        reply["accounts"].push_back(account);
    reply["grants"] = record["accounts"];
    reply["drafts"] = std::move(drafts);
    reply["epoch"] = _epoch.toStdString();
    co_return reply;
}

// One console request as it travels through the dispatch's steps.
struct ServiceOwnerBridge::Call {
    QPointer<ServiceOwnerBridge> self;
    QString sender;
    QString transfer;
    std::string name;
    Json args;
    // The console shows a proposal's full consequences (files, recurrence).
    bool full = false;
    std::shared_ptr<BrowserServices> services;
    std::shared_ptr<BrowserServiceSession> session;
    std::shared_ptr<Admission> admission;
    // This is the callback type of BrowserServices, not the bridge's own Admission struct above.
    // It runs _admit on that struct.
    BrowserServices::Admission admit;
    QString connection;
    // The listed account that matched, set by _resolveConnection; it stays null for requests that
    // name a proposal instead.
    Json account;
    // Taken from the stored proposal, so it is empty for requests that name a connection.
    QString task;
    QString proposalId;

    // The bridge and its link still stand after a wait.
    void alive() const
    {
        if (!self || !self->_link)
            refuse(QStringLiteral("Аккаунт или сеть изменились"));
    }
};

// Runs one request: admission, argument check, resolving the connection or proposal, then the
// handler for its name. The order matters, because handlers rely on the argument shape and on the
// fields filled in before them.
QCoro::Task<Json> ServiceOwnerBridge::_dispatch(QString sender, QString key, qint64 revision, QString transfer,
                                                QString operation, Json args)
{
    auto call = std::make_shared<Call>();
    call->self = this;
    call->sender = sender;
    call->transfer = transfer;
    call->name = operation.toStdString();
    call->args = std::move(args);
    call->services = _services();
    call->session = call->services->session();
    call->admission = std::make_shared<Admission>();
    call->admission->sender = sender;
    call->admission->key = key;
    call->admission->revision = revision;
    call->admission->context = context();
    call->admission->session = call->session;
    // Captures the admission by shared_ptr, so a lease recorded later is visible to the callback.
    // Capturing the call itself would form a cycle, since the call stores this lambda, and neither
    // would be freed.
    call->admit = [self = call->self, admission = call->admission]() { return _admit(self, admission); };
    {
        // Comes before any account or draft is read. It also confirms that the bridge still exists
        // before the code below uses its members again.
        QCoro::Task<> admitting = _admitAgain(call);
        co_await std::move(admitting);
    }

    // Handled before _checkShape because argumentKeys has no row for it. An overview sent with any
    // argument, even view_protocol, does not match here and is refused there.
    if (call->name == "overview" && call->args.is_object() && call->args.empty()) {
        QCoro::Task<Json> overview = _overview(call->services);
        co_return co_await std::move(overview);
    }
    // The reference points into a static table, so it stays valid across the waits below.
    const std::set<std::string> &keys = _checkShape(*call);
    if (keys.contains("connection")) {
        QCoro::Task<> resolving = _resolveConnection(call);
        co_await std::move(resolving);
    }
    if (keys.contains("proposal_id")) {
        QCoro::Task<> resolving = _resolveProposal(call);
        co_await std::move(resolving);
    }

    // _checkShape let through only names from the table, so the last branch receives just prepare,
    // confirm and check.
    QCoro::Task<Json> acting = call->name == "extended" ? _extended(call)
                               : call->name == "draft"  ? _draft(call)
                               : call->name == "read"   ? _read(call)
                               : call->name == "list"   ? _list(call)
                               : call->name == "stop" || call->name == "discard" || call->name == "review"
                                   ? _settle(call)
                                   : _underProposal(call);
    co_return co_await std::move(acting);
}

// Repeats the admission, then checks the link as well. Steps call it after waits and before
// acting, since the grant, the sign-in or the bridge may have changed meanwhile.
QCoro::Task<> ServiceOwnerBridge::_admitAgain(std::shared_ptr<Call> call)
{
    QCoro::Task<> admitting = call->admit();
    co_await std::move(admitting);
    call->alive();
}

// Takes view_protocol out before comparing keys, because no row lists it. The exact match is also
// what lets later steps read args["..."] through a const reference, where nlohmann's operator[]
// requires the key to exist.
const std::set<std::string> &ServiceOwnerBridge::_checkShape(Call &call)
{
    Json &args = call.args;
    if (args.is_object() && args.contains("view_protocol")) {
        const Json protocol = args["view_protocol"];
        // The integer test is separate because JSON 39.0 compares equal to 39 and would otherwise
        // pass.
        if (!protocol.is_number_integer() || protocol != kViewProtocol)
            refuse(QStringLiteral("Обновите пульт для просмотра последствий действия"));
        args.erase("view_protocol");
        call.full = true;
    }
    const auto row = argumentKeys().find(call.name);
    if (row == argumentKeys().end() || !args.is_object() || keysOf(args) != row->second)
        refuse(QStringLiteral("Недопустимое действие owner-пульта"));
    return row->second;
}

// Accepts a connection only at the revision the console last saw: if it sends revision 4 and the
// list now has 5, nothing matches and it must refresh. A connection that is not a string skips the
// listing and meets the same refusal.
QCoro::Task<> ServiceOwnerBridge::_resolveConnection(std::shared_ptr<Call> call)
{
    const Json &args = call->args;
    std::vector<Json> accounts;
    if (args["connection"].is_string()) {
        QCoro::Task<std::vector<Json>> listing = call->session->accounts();
        accounts = co_await std::move(listing);
        call->alive();
    }
    for (const Json &listed : accounts) {
        if (listed.value("id", Json()) == args["connection"] && listed.contains("revision")
            && listed["revision"] == args["revision"])
            call->account = listed;
    }
    if (call->account.is_null())
        refuse(QStringLiteral("Подключение изменилось. Обновите список"));
    call->connection = text(args["connection"]);
}

// The console sends only the proposal's id; the connection and task come from the stored draft, so
// the console cannot pair a proposal with another connection.
QCoro::Task<> ServiceOwnerBridge::_resolveProposal(std::shared_ptr<Call> call)
{
    if (!call->args["proposal_id"].is_string())
        refuse(QStringLiteral("Черновик не найден"));
    call->proposalId = text(call->args["proposal_id"]);
    QCoro::Task<Json> reading = call->services->data()->getDraft(call->proposalId);
    const Json proposal = co_await std::move(reading);
    call->alive();
    const bool extended = managedOperation(proposal.value("operation", Json("")).is_string()
                                               ? proposal.value("operation", std::string())
                                               : std::string());
    // Applies to every proposal operation, including review and discard: without view_protocol in
    // the request, a managed, attached or recurring proposal is refused.
    if ((extended || needsFullView(proposal.value("payload", Json()))) && !call->full)
        refuse(QStringLiteral("Обновите пульт: это действие требует полного просмотра файлов и последствий"));
    call->connection = text(proposal["connection"]);
    call->task = text(proposal["task"]);
}

QCoro::Task<> ServiceOwnerBridge::_lease(std::shared_ptr<Call> call, QString task)
{
    QCoro::Task<> leasing = call->session->lease(call->connection, task);
    co_await std::move(leasing);
    // Recorded after the lease succeeds and before the next admission. If that admission fails,
    // _admit knows which lease to give up; recorded any later, the session would keep working for
    // a refused console.
    call->admission->leased = Leased{call->connection, task};
    QCoro::Task<> admitting = _admitAgain(call);
    co_await std::move(admitting);
}

// Leases, re-admits, and only then records the view, so a refused console never replaces the
// existing entry in _views.
QCoro::Task<Json> ServiceOwnerBridge::_openView(std::shared_ptr<Call> call, QString task, QString resource)
{
    QCoro::Task<> leasing = _lease(call, task);
    co_await std::move(leasing);
    _views[call->connection] = OwnerView{call->sender, task};
    Json open = Json::object();
    open["resource"] = resource.toStdString();
    open["fresh"] = true;
    QCoro::Task<Json> opening = call->session->execute(call->connection, QStringLiteral("open"), open);
    co_return co_await std::move(opening);
}

QCoro::Task<Json> ServiceOwnerBridge::_extended(std::shared_ptr<Call> call)
{
    const Json &args = call->args;
    const std::shared_ptr<BrowserServiceSession> session = call->session;
    // Extended requests always need view_protocol, whatever they contain.
    if (!call->full)
        refuse(QStringLiteral("Обновите пульт для расширенных сервисов"));
    if (!isResource(args["resource"], {"mail", "files", "calendar"}) || !args["action"].is_string()
        || !args["params"].is_object())
        refuse(QStringLiteral("Неверный запрос сервиса"));
    const QString resource = text(args["resource"]);
    const std::string action = args["action"].get<std::string>();
    QCoro::Task<QString> binding = session->binding();
    co_await std::move(binding);
    call->alive();
    if (!session->capabilities().serviceExtended)
        refuse(QStringLiteral("Обновите браузерную службу на ПК"));
    if (action == "open") {
        if (!args["params"].empty())
            refuse(QStringLiteral("Неверное открытие сервиса"));
        // The same sender and transfer always give the same task, while the prefix keeps it
        // different from the one _list derives from them.
        const QString openTask =
            resourceHash((QStringLiteral("remote-extended38|") + call->sender + u'|' + call->transfer).toUtf8());
        QCoro::Task<Json> opening = _openView(call, openTask, resource);
        co_return co_await std::move(opening);
    }
    if (!extendedActions().contains(action))
        refuse(QStringLiteral("Подтверждение действия выполняется отдельно"));
    if (!_holds(call->services, call->connection, call->sender))
        refuse(QStringLiteral("Просмотр изменился. Откройте сервис заново"));
    {
        // Renews the lease under the view's existing task, so the view stays the console's own.
        // Indexing _views cannot insert an entry here, because _holds has just found it and
        // nothing is awaited in between.
        QCoro::Task<> renewing = _lease(call, _views[call->connection].task);
        co_await std::move(renewing);
    }
    // Artifact actions go through the session's own call. Others are wrapped for execute:
    // "folder.open" on files becomes the command "files.extended" with the action and its params
    // inside.
    if (action.starts_with("artifact.")) {
        QCoro::Task<Json> artifact =
            session->extended(call->connection, resource, QString::fromStdString(action), args["params"]);
        co_return co_await std::move(artifact);
    }
    Json step = Json::object();
    step["action"] = action;
    step["args"] = args["params"];
    QCoro::Task<Json> running = session->execute(call->connection, resource + QStringLiteral(".extended"), step);
    co_return co_await std::move(running);
}

QCoro::Task<Json> ServiceOwnerBridge::_draft(std::shared_ptr<Call> call)
{
    const Json &args = call->args;
    if (!args["operation"].is_string() || !args["request_id"].is_string() || !args["payload"].is_object())
        refuse(QStringLiteral("Неверное предложение"));
    const std::string kind = args["operation"].get<std::string>();
    const Json &payload = args["payload"];
    const bool extended = managedOperation(kind);
    if ((extended || needsFullView(payload)) && !call->full)
        refuse(QStringLiteral("Обновите пульт для полного просмотра предложения"));
    // A managed draft needs a held view, since it refers to what the console selected there. Other
    // kinds may be drafted without one.
    const bool held = _holds(call->services, call->connection, call->sender);
    if (extended && !held)
        refuse(QStringLiteral("Выбор устарел. Откройте сервис заново"));
    const std::string capability = draftCapability(kind, payload);
    bool granted = false;
    // An account without an "access" list grants nothing, so the draft is refused.
    for (const Json &listed : call->account.value("access", Json::array()))
        granted = granted || listed == capability;
    if (!granted)
        refuse(QStringLiteral("Подготовка не разрешена на ПК"));
    // Binds the draft to the view's task when there is one. It is copied before the wait below,
    // while the _holds result still applies.
    const std::optional<QString> taskBinding =
        held ? std::optional<QString>(_views[call->connection].task) : std::nullopt;
    {
        QCoro::Task<> admitting = _admitAgain(call);
        co_await std::move(admitting);
    }
    QCoro::Task<Json> drafting = call->services->data()->draft(
        call->connection, text(args["request_id"]), payload, false, QString::fromStdString(kind), taskBinding);
    co_return co_await std::move(drafting);
}

QCoro::Task<Json> ServiceOwnerBridge::_read(std::shared_ptr<Call> call)
{
    const Json &args = call->args;
    // Reading reuses the view that a list or an open left behind and takes no lease of its own.
    // Calendar is not accepted here.
    if (!_holds(call->services, call->connection, call->sender) || !isResource(args["resource"], {"mail", "files"})
        || !args["ref"].is_string())
        refuse(QStringLiteral("Выбор устарел. Получите новый список"));
    Json read = Json::object();
    read["ref"] = args["ref"];
    QCoro::Task<Json> reading =
        call->session->execute(call->connection, text(args["resource"]) + QStringLiteral(".read"), read);
    co_return co_await std::move(reading);
}

QCoro::Task<Json> ServiceOwnerBridge::_list(std::shared_ptr<Call> call)
{
    const Json &args = call->args;
    // Null means a plain listing. A string is a search and is valid for mail only; an empty string
    // still takes the search path.
    const Json &query = args["query"];
    if (!isResource(args["resource"], {"mail", "files", "calendar"})
        || (!query.is_null() && (args["resource"] != "mail" || !query.is_string())))
        refuse(QStringLiteral("Неверный ресурс"));
    const QString resource = text(args["resource"]);
    const QString listTask =
        resourceHash((QStringLiteral("remote-owner|") + call->sender + u'|' + call->transfer).toUtf8());
    {
        QCoro::Task<Json> opening = _openView(call, listTask, resource);
        co_await std::move(opening);
    }
    {
        // Opening the service is a wait, so the grant is confirmed again before any content is
        // fetched.
        QCoro::Task<> admitting = _admitAgain(call);
        co_await std::move(admitting);
    }
    if (!query.is_null()) {
        Json search = Json::object();
        search["query"] = query;
        QCoro::Task<Json> searching = call->session->execute(call->connection, QStringLiteral("mail.search"), search);
        co_return co_await std::move(searching);
    }
    // The command name is built from the resource, for example "calendar.list".
    QCoro::Task<Json> listing =
        call->session->execute(call->connection, resource + QStringLiteral(".list"), Json::object());
    co_return co_await std::move(listing);
}

// Stop uses the resolved connection; discard and review use the proposal id. Each replies with a
// flag only, and an error from the session or services propagates instead of a reply.
QCoro::Task<Json> ServiceOwnerBridge::_settle(std::shared_ptr<Call> call)
{
    Json reply = Json::object();
    if (call->name == "stop") {
        QCoro::Task<> stopping = call->session->stop(call->connection);
        co_await std::move(stopping);
        reply["stopped"] = true;
    } else if (call->name == "discard") {
        QCoro::Task<> discarding = call->services->discardProposal(call->proposalId);
        co_await std::move(discarding);
        reply["discarded"] = true;
    } else {
        QCoro::Task<Json> reviewing = call->services->reviewUnknown(call->proposalId);
        co_await std::move(reviewing);
        reply["reviewed"] = true;
    }
    co_return reply;
}

// prepare, confirm and check act under the proposal's own task.
QCoro::Task<Json> ServiceOwnerBridge::_underProposal(std::shared_ptr<Call> call)
{
    const Json &args = call->args;
    // Set before the services run because prepare and confirm receive the admission callback: if
    // it refuses midway, _admit can stop the connection provided the proposal's task owns its
    // lease.
    call->admission->leased = Leased{call->connection, call->task};
    // Makes the proposal's task this console's view. Later reads pass _holds only while that task
    // owns the lease.
    _views[call->connection] = OwnerView{call->sender, call->task};
    if (call->name == "prepare") {
        QCoro::Task<Json> preparing = call->services->prepareReview(call->proposalId, call->admit);
        co_return co_await std::move(preparing);
    }
    if (call->name == "confirm") {
        if (!args["digest"].is_string())
            refuse(QStringLiteral("Неверное подтверждение"));
        QCoro::Task<Json> confirming = call->services->confirm(call->proposalId, text(args["digest"]), call->admit);
        co_return co_await std::move(confirming);
    }
    // Only check reaches this line, and its reconcile flag must be a real boolean; 0, 1 or null is
    // refused.
    if (!args["reconcile"].is_boolean())
        refuse(QStringLiteral("Неверный запрос результата"));
    QCoro::Task<Json> checking = call->services->check(call->proposalId, args["reconcile"].get<bool>());
    co_return co_await std::move(checking);
}

} // namespace quillon
