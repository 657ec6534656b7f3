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

const QString kChanged = QStringLiteral("Удалённый доступ изменился");

[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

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

const std::set<std::string> &extendedActions()
{
    static const std::set<std::string> actions = {
        "scan.start",       "scan.next",       "folders",          "folders.expand",   "folder.open",
        "attachments",      "object.open",     "object.back",      "event.details",    "calendar.shift",
        "diagnose",         "artifact.begin",  "artifact.append",  "artifact.commit",  "artifact.metadata",
        "artifact.text",    "artifact.chunk",  "artifact.text_chunk"};
    return actions;
}

bool managedOperation(const std::string &operation)
{
    return operation == "mail.manage" || operation == "files.manage" || operation == "calendar.manage";
}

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

QString text(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

Json storedOrNull(const Json &entry, const char *key)
{
    const auto found = entry.find(key);
    return found == entry.end() ? Json() : *found;
}

} // namespace

struct ServiceOwnerBridge::Admission {
    QString sender;
    QString key;
    qint64 revision = 0;
    QString context;
    std::shared_ptr<BrowserServiceSession> session;
    Leased leased;
};

std::shared_ptr<BrowserServices> ServiceOwnerBridge::_services() const
{
    if (!_link)
        refuse(QStringLiteral("Аккаунт или сеть изменились"));
    const std::optional<QString> scope = _link->memoryScope();
    if (!scope)
        refuse(QStringLiteral("Требуется доверенный вход в Зельвору"));
    const QString folder = QFileInfo(QDir::cleanPath(_link->controller().profileDirectory())).absolutePath()
                           + QStringLiteral("/browser");
    QPointer<NetworkLink> held(_link.data());
    const std::shared_ptr<BrowserServiceSession> session =
        BrowserServiceSession::acquire(folder, *scope, [held]() -> std::optional<QString> {
            return held ? held->memoryScope() : std::nullopt;
        });
    auto data = std::make_shared<BrowserServiceData>(_link->deviceVault().store(), session);
    return std::make_shared<BrowserServices>(session, std::move(data));
}

QCoro::Task<> ServiceOwnerBridge::_admit(QPointer<ServiceOwnerBridge> self, std::shared_ptr<Admission> admission)
{
    std::exception_ptr failure;
    try {
        if (!self)
            refuse(kChanged);
        self->_current(admission->context);
        QCoro::Task<OwnerGrant> authorizing = self->_authorize(admission->sender);
        const OwnerGrant grant = co_await std::move(authorizing);
        if (!self)
            refuse(kChanged);
        self->_current(admission->context);
        if (grant.key != admission->key || grant.revision != admission->revision)
            refuse(kChanged);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // No host work goes on under a grant that no longer holds.
    const std::optional<QString> connection = admission->leased.connection;
    if (connection && admission->session->ownsOwnerLease(*connection, admission->leased.task)) {
        try {
            QCoro::Task<> stopping = admission->session->stop(*connection);
            co_await std::move(stopping);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

bool ServiceOwnerBridge::_holds(const std::shared_ptr<BrowserServices> &services, const QString &connection,
                                const QString &peer) const
{
    const auto found = _views.find(connection);
    return found != _views.end() && found->second.peer == peer
           && services->session()->ownsOwnerLease(connection, found->second.task);
}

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

QCoro::Task<Json> ServiceOwnerBridge::_dispatch(QString sender, QString key, qint64 revision, QString transfer,
                                                QString operation, Json args)
{
    QPointer<ServiceOwnerBridge> self(this);
    const auto alive = [&self] {
        if (!self || !self->_link)
            refuse(QStringLiteral("Аккаунт или сеть изменились"));
    };
    const std::shared_ptr<BrowserServices> services = _services();
    const std::shared_ptr<BrowserServiceSession> session = services->session();
    auto admission = std::make_shared<Admission>();
    admission->sender = sender;
    admission->key = key;
    admission->revision = revision;
    admission->context = context();
    admission->session = session;
    const BrowserServices::Admission admit = [self, admission]() { return _admit(self, admission); };
    {
        QCoro::Task<> admitting = admit();
        co_await std::move(admitting);
    }
    alive();

    const std::string name = operation.toStdString();
    if (name == "overview" && args.is_object() && args.empty()) {
        QCoro::Task<Json> overview = _overview(services);
        co_return co_await std::move(overview);
    }
    bool full = false;
    if (args.is_object() && args.contains("view_protocol")) {
        const Json protocol = args["view_protocol"];
        if (!protocol.is_number_integer() || protocol != kViewProtocol)
            refuse(QStringLiteral("Обновите пульт для просмотра последствий действия"));
        args.erase("view_protocol");
        full = true;
    }
    const auto row = argumentKeys().find(name);
    if (row == argumentKeys().end() || !args.is_object() || keysOf(args) != row->second)
        refuse(QStringLiteral("Недопустимое действие owner-пульта"));

    QString connection;
    Json account;
    QString task;
    QString proposalId;
    if (row->second.contains("connection")) {
        std::vector<Json> accounts;
        if (args["connection"].is_string()) {
            QCoro::Task<std::vector<Json>> listing = session->accounts();
            accounts = co_await std::move(listing);
            alive();
        }
        for (const Json &listed : accounts) {
            if (listed.value("id", Json()) == args["connection"] && listed.contains("revision")
                && listed["revision"] == args["revision"])
                account = listed;
        }
        if (account.is_null())
            refuse(QStringLiteral("Подключение изменилось. Обновите список"));
        connection = text(args["connection"]);
    }
    if (row->second.contains("proposal_id")) {
        if (!args["proposal_id"].is_string())
            refuse(QStringLiteral("Черновик не найден"));
        proposalId = text(args["proposal_id"]);
        QCoro::Task<Json> reading = services->data()->getDraft(proposalId);
        const Json proposal = co_await std::move(reading);
        alive();
        const bool extended = managedOperation(proposal.value("operation", Json("")).is_string()
                                                   ? proposal.value("operation", std::string())
                                                   : std::string());
        if ((extended || needsFullView(proposal.value("payload", Json()))) && !full)
            refuse(QStringLiteral("Обновите пульт: это действие требует полного просмотра файлов и последствий"));
        connection = text(proposal["connection"]);
        task = text(proposal["task"]);
    }

    if (name == "extended") {
        if (!full)
            refuse(QStringLiteral("Обновите пульт для расширенных сервисов"));
        if (!isResource(args["resource"], {"mail", "files", "calendar"}) || !args["action"].is_string()
            || !args["params"].is_object())
            refuse(QStringLiteral("Неверный запрос сервиса"));
        const QString resource = text(args["resource"]);
        const std::string action = args["action"].get<std::string>();
        QCoro::Task<QString> binding = session->binding();
        co_await std::move(binding);
        alive();
        if (!session->capabilities().serviceExtended)
            refuse(QStringLiteral("Обновите браузерную службу на ПК"));
        if (action == "open") {
            if (!args["params"].empty())
                refuse(QStringLiteral("Неверное открытие сервиса"));
            const QString openTask = resourceHash((QStringLiteral("remote-extended38|") + sender + u'|' + transfer).toUtf8());
            QCoro::Task<> leasing = session->lease(connection, openTask);
            co_await std::move(leasing);
            admission->leased = Leased{connection, openTask};
            {
                QCoro::Task<> admitting = admit();
                co_await std::move(admitting);
            }
            alive();
            _views[connection] = OwnerView{sender, openTask};
            Json open = Json::object();
            open["resource"] = resource.toStdString();
            open["fresh"] = true;
            QCoro::Task<Json> opening = session->execute(connection, QStringLiteral("open"), open);
            co_return co_await std::move(opening);
        }
        if (!extendedActions().contains(action))
            refuse(QStringLiteral("Подтверждение действия выполняется отдельно"));
        if (!_holds(services, connection, sender))
            refuse(QStringLiteral("Просмотр изменился. Откройте сервис заново"));
        const QString viewTask = _views[connection].task;
        QCoro::Task<> renewing = session->lease(connection, viewTask);
        co_await std::move(renewing);
        admission->leased = Leased{connection, viewTask};
        {
            QCoro::Task<> admitting = admit();
            co_await std::move(admitting);
        }
        alive();
        if (action.starts_with("artifact.")) {
            QCoro::Task<Json> artifact =
                session->extended(connection, resource, QString::fromStdString(action), args["params"]);
            co_return co_await std::move(artifact);
        }
        Json step = Json::object();
        step["action"] = action;
        step["args"] = args["params"];
        QCoro::Task<Json> running = session->execute(connection, resource + QStringLiteral(".extended"), step);
        co_return co_await std::move(running);
    }

    if (name == "draft") {
        if (!args["operation"].is_string() || !args["request_id"].is_string() || !args["payload"].is_object())
            refuse(QStringLiteral("Неверное предложение"));
        const std::string kind = args["operation"].get<std::string>();
        const Json &payload = args["payload"];
        const bool extended = managedOperation(kind);
        const std::string inner = extended ? payload.value("operation", Json("")).is_string()
                                                 ? payload.value("operation", std::string())
                                                 : std::string()
                                           : kind;
        if ((extended || needsFullView(payload)) && !full)
            refuse(QStringLiteral("Обновите пульт для полного просмотра предложения"));
        const std::string capability = inner == "files.download"           ? "files.download"
                                       : inner == "files.upload"           ? "files.upload"
                                       : inner == "mail.attachment.download" ? "mail.attachments"
                                       : extended                          ? kind
                                       : kind == "calendar.create"         ? "calendar.draft"
                                                                           : "mail.draft";
        const bool held = _holds(services, connection, sender);
        if (extended && !held)
            refuse(QStringLiteral("Выбор устарел. Откройте сервис заново"));
        bool granted = false;
        for (const Json &listed : account.value("access", Json::array()))
            granted = granted || listed == capability;
        if (!granted)
            refuse(QStringLiteral("Подготовка не разрешена на ПК"));
        const std::optional<QString> taskBinding = held ? std::optional<QString>(_views[connection].task) : std::nullopt;
        {
            QCoro::Task<> admitting = admit();
            co_await std::move(admitting);
        }
        alive();
        QCoro::Task<Json> drafting = services->data()->draft(connection, text(args["request_id"]), payload, false,
                                                              QString::fromStdString(kind), taskBinding);
        co_return co_await std::move(drafting);
    }

    if (name == "read") {
        if (!_holds(services, connection, sender) || !isResource(args["resource"], {"mail", "files"})
            || !args["ref"].is_string())
            refuse(QStringLiteral("Выбор устарел. Получите новый список"));
        Json read = Json::object();
        read["ref"] = args["ref"];
        QCoro::Task<Json> reading = session->execute(connection, text(args["resource"]) + QStringLiteral(".read"), read);
        co_return co_await std::move(reading);
    }

    if (name == "list") {
        const Json &query = args["query"];
        if (!isResource(args["resource"], {"mail", "files", "calendar"})
            || (!query.is_null() && (args["resource"] != "mail" || !query.is_string())))
            refuse(QStringLiteral("Неверный ресурс"));
        const QString resource = text(args["resource"]);
        const QString listTask = resourceHash((QStringLiteral("remote-owner|") + sender + u'|' + transfer).toUtf8());
        QCoro::Task<> leasing = session->lease(connection, listTask);
        co_await std::move(leasing);
        admission->leased = Leased{connection, listTask};
        {
            QCoro::Task<> admitting = admit();
            co_await std::move(admitting);
        }
        alive();
        _views[connection] = OwnerView{sender, listTask};
        Json open = Json::object();
        open["resource"] = resource.toStdString();
        open["fresh"] = true;
        QCoro::Task<Json> opening = session->execute(connection, QStringLiteral("open"), open);
        co_await std::move(opening);
        {
            QCoro::Task<> admitting = admit();
            co_await std::move(admitting);
        }
        alive();
        if (!query.is_null()) {
            Json search = Json::object();
            search["query"] = query;
            QCoro::Task<Json> searching = session->execute(connection, QStringLiteral("mail.search"), search);
            co_return co_await std::move(searching);
        }
        QCoro::Task<Json> listing = session->execute(connection, resource + QStringLiteral(".list"), Json::object());
        co_return co_await std::move(listing);
    }

    if (name == "stop") {
        QCoro::Task<> stopping = session->stop(connection);
        co_await std::move(stopping);
        Json stopped = Json::object();
        stopped["stopped"] = true;
        co_return stopped;
    }
    if (name == "discard") {
        QCoro::Task<> discarding = services->discardProposal(proposalId);
        co_await std::move(discarding);
        Json discarded = Json::object();
        discarded["discarded"] = true;
        co_return discarded;
    }
    if (name == "review") {
        QCoro::Task<Json> reviewing = services->reviewUnknown(proposalId);
        co_await std::move(reviewing);
        Json reviewed = Json::object();
        reviewed["reviewed"] = true;
        co_return reviewed;
    }

    // prepare, confirm and check act under the proposal's own task.
    admission->leased = Leased{connection, task};
    _views[connection] = OwnerView{sender, task};
    if (name == "prepare") {
        QCoro::Task<Json> preparing = services->prepareReview(proposalId, admit);
        co_return co_await std::move(preparing);
    }
    if (name == "confirm") {
        if (!args["digest"].is_string())
            refuse(QStringLiteral("Неверное подтверждение"));
        QCoro::Task<Json> confirming = services->confirm(proposalId, text(args["digest"]), admit);
        co_return co_await std::move(confirming);
    }
    if (!args["reconcile"].is_boolean())
        refuse(QStringLiteral("Неверный запрос результата"));
    QCoro::Task<Json> checking = services->check(proposalId, args["reconcile"].get<bool>());
    co_return co_await std::move(checking);
}

} // namespace quillon
