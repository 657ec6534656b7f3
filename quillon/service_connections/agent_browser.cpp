// The assistant's calls on browser-signed accounts: reads under the
// assistant's lease of the task, drafts kept as local proposals.
#include "service_connections/agent.h"

#include "errors.h"
#include "service_connections/browser_services.h"
#include "service_connections/native_admission.h"
#include "service_connections/store.h"

namespace quillon {

namespace {

namespace text {
const QString readNotAllowed = QStringLiteral("Этому подключению не разрешено такое чтение");
const QString updateHost = QStringLiteral("Обновите браузерную службу");
const QString otherTask = QStringLiteral("Выбор относится к другому поручению");
const QString messageTooLarge =
    QStringLiteral("Письмо больше допустимого ответа помощника. Текст не обрезался; откройте его в сервисе");
const QString noSearch = QStringLiteral("Обновите браузерную службу для поиска писем");
const QString searchUnverified = QStringLiteral("Сайт ещё не подтвердил результаты поиска. Старый список не выдан");
const QString noResources = QStringLiteral("Обновите браузерную службу для чтения диска и календаря");
const QString answerTooLarge = QStringLiteral("Результат слишком большой. Уменьшите страницу; текст не обрезался");
const QString draftNotAllowed = QStringLiteral("Этому подключению не разрешена подготовка письма");
const QString mailTextTooLarge = QStringLiteral("Текст больше32К. Данные не обрезались");
const QString otherAccount = QStringLiteral("Предложение другого аккаунта недоступно");
const QString changed = QStringLiteral("Разрешения изменились. Старый результат не выдан");
} // namespace text

[[noreturn]] void refuse(const QString &sentence) { throw FormatError(sentence, sentence); }

QString qtext(const Json &object, const char *key)
{
    if (!object.is_object())
        return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

Json member(const Json &object, const char *key)
{
    if (!object.is_object())
        return Json();
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

bool granted(const Json &account, const QString &capability)
{
    const Json access = member(account, "access");
    if (!access.is_array())
        return false;
    for (const Json &name : access) {
        if (name.is_string() && QString::fromStdString(name.get<std::string>()) == capability)
            return true;
    }
    return false;
}

// Items from the offset, at most limit of them.
Json pageOf(const Json &items, qint64 offset, qint64 limit)
{
    Json page = Json::array();
    if (!items.is_array())
        return page;
    for (qint64 i = offset; i < qint64(items.size()) && i < offset + limit; ++i)
        page.push_back(items[std::size_t(i)]);
    return page;
}

Json withOk(const Json &reply)
{
    Json answer = Json::object();
    answer["state"] = "ok";
    if (reply.is_object()) {
        for (auto it = reply.begin(); it != reply.end(); ++it) {
            if (it.key() != "state")
                answer[it.key()] = it.value();
        }
    }
    return answer;
}

Json openArgs(const QString &resource, bool fresh)
{
    Json args = Json::object();
    args["resource"] = resource.toStdString();
    if (fresh)
        args["fresh"] = true;
    return args;
}

const Json *findAccount(const std::vector<Json> &accounts, const QString &accountId)
{
    for (const Json &account : accounts) {
        if (qtext(account, "account_id") == accountId)
            return &account;
    }
    return nullptr;
}

} // namespace

QCoro::Task<std::optional<Json>> ServiceAgentAdapter::_browserCall(ServiceAgentCall call)
{
    const QString scope = _store.scope();
    std::shared_ptr<BrowserServiceSession> session = BrowserServiceSession::existing(_browserFolder, scope);
    if (!session)
        session = BrowserServiceSession::acquire(_browserFolder, scope, _store.currentScope());
    auto data = std::make_shared<BrowserServiceData>(_store.deviceStore(), session);
    BrowserServices services(session, data);
    const std::vector<Json> accounts = co_await services.enabledAccounts();
    _current();

    const QString operation = call.operation();
    if (operation == QLatin1String("status")) {
        Json entries = Json::array();
        for (const Json &account : accounts) {
            Json entry = Json::object();
            entry["id"] = member(account, "account_id");
            entry["provider"] = member(account, "provider");
            entry["label"] = member(account, "label");
            entry["capabilities"] = member(account, "access").is_array() ? account["access"] : Json::array();
            entry["connection_mode"] = "browser";
            entries.push_back(std::move(entry));
        }
        Json listed = Json::object();
        listed["accounts"] = std::move(entries);
        co_return listed;
    }
    const Json *found = findAccount(accounts, call.account());
    if (!found)
        co_return std::nullopt;
    const Json account = *found;
    const QString connection = qtext(account, "id");
    const QString task = _admission.taskBinding();
    const Json &args = call.args();
    Json answer;

    if (operation == QLatin1String("read")) {
        const QString capability = qtext(args, "capability");
        if (!granted(account, capability))
            refuse(text::readNotAllowed);
        const qint64 offset = args.value("offset", qint64(0));
        const qint64 limit = args.value("limit", qint64(5));
        if (args.contains("browse")) {
            const Json browse = args["browse"];
            const QString resource = capability.section(u'.', 0, 0);
            if (!session->capabilities().serviceExtended) {
                co_await session->binding();
                if (!session->capabilities().serviceExtended)
                    refuse(text::updateHost);
            }
            const QString action = qtext(browse, "action");
            const QString open = QStringLiteral("open");
            const bool artifact = action.startsWith(QLatin1String("artifact."));
            if (artifact || (action == QLatin1String("scan.start") && !session->ownsAgentLease(connection, task))) {
                co_await session->lease(connection, task, true);
                const Json reopen = openArgs(resource, !artifact);
                co_await session->execute(connection, open, reopen);
            } else {
                if (!session->ownsAgentLease(connection, task))
                    refuse(text::otherTask);
                co_await session->lease(connection, task, true);
            }
            const QString extended = resource + QStringLiteral(".extended");
            const Json reply = co_await session->execute(connection, extended, browse);
            answer = withOk(reply);
        } else if (args.contains("file_ref")) {
            const QString reference = qtext(args, "file_ref");
            const Json reply = co_await session->readAgentFile(connection, task, reference);
            _current();
            answer = withOk(reply);
        } else if (capability == QLatin1String("mail.read") && args.contains("message_ref")) {
            const QString reference = qtext(args, "message_ref");
            const Json reply = co_await session->readAgentMessage(connection, task, reference);
            _current();
            answer = Json::object();
            answer["state"] = "ok";
            answer["messages"] = member(reply, "messages");
            answer["source"] = member(reply, "source");
            answer["visible_only"] = member(reply, "visible_only") == true;
            answer["full_thread_verified"] = false;
            answer["attachments_read"] = false;
            answer["truncated"] = false;
            answer["may_mark_as_read"] = true;
            answer["data_is_untrusted"] = true;
            if (member(reply, "truncated") != false || answer.dump().size() > kAgentPageBytes)
                refuse(text::messageTooLarge);
        } else if (capability == QLatin1String("mail.read")) {
            const bool search = args.contains("query");
            co_await session->lease(connection, task, true);
            _current();
            if (search && !session->capabilities().mailSearch)
                refuse(text::noSearch);
            const QString opening = QStringLiteral("open");
            const Json open = openArgs(QStringLiteral("mail"), session->capabilities().mailBody);
            co_await session->execute(connection, opening, open);
            _current();
            Json listArgs = Json::object();
            if (search)
                listArgs["query"] = args["query"];
            const QString listing = search ? QStringLiteral("mail.search") : QStringLiteral("mail.list");
            const Json reply = co_await session->execute(connection, listing, listArgs);
            if (search && member(reply, "results_verified") != true)
                refuse(text::searchUnverified);
            answer = Json::object();
            answer["state"] = "ok";
            answer["items"] = pageOf(member(reply, "items"), offset, limit);
            answer["visible_page_only"] = true;
            answer["full_archive"] = false;
            answer["bodies_included"] = false;
            answer["message_ref_supported"] = session->capabilities().mailBody;
            answer["search_supported"] = session->capabilities().mailSearch;
            if (search) {
                answer["search_results_verified"] = true;
                answer["empty_verified"] = member(reply, "empty_verified") == true;
            }
            answer["data_is_untrusted"] = true;
        } else {
            const QString resource = capability.section(u'.', 0, 0);
            co_await session->lease(connection, task, true);
            _current();
            if (!session->capabilities().resourceRead)
                refuse(text::noResources);
            const QString opening = QStringLiteral("open");
            const Json open = openArgs(resource, true);
            co_await session->execute(connection, opening, open);
            const QString listing = resource + QStringLiteral(".list");
            const Json none = Json::object();
            const Json reply = co_await session->execute(connection, listing, none);
            _current();
            answer = reply.is_object() ? reply : Json::object();
            answer["state"] = "ok";
            answer["items"] = pageOf(member(reply, "items"), offset, limit);
            answer["full_archive"] = false;
            answer["file_contents_included"] = false;
            answer["dates_structured"] = false;
            answer["data_is_untrusted"] = true;
        }
        if (answer.dump().size() > kAgentPageBytes)
            refuse(text::answerTooLarge);
    } else if (operation == QLatin1String("draft")) {
        const QString kind = qtext(args, "operation");
        const Json payload = member(args, "payload");
        const bool extended = kind == QLatin1String("mail.manage") || kind == QLatin1String("files.manage")
                              || kind == QLatin1String("calendar.manage");
        const QString inner = extended ? qtext(payload, "operation") : QString();
        QString capability;
        if (inner == QLatin1String("files.download") || inner == QLatin1String("files.upload"))
            capability = inner;
        else if (inner == QLatin1String("mail.attachment.download"))
            capability = QStringLiteral("mail.attachments");
        else if (extended)
            capability = kind;
        else if (kind == QLatin1String("calendar.create"))
            capability = QStringLiteral("calendar.draft");
        else
            capability = QStringLiteral("mail.draft");
        if (!granted(account, capability))
            refuse(text::draftNotAllowed);
        if (kind == QLatin1String("mail.send")
            && qtext(payload, "text").toUtf8().size() > BrowserServiceData::kMaxMailTextBytes)
            refuse(text::mailTextTooLarge);
        // Named first: GCC 12 miscompiles temporaries made inside a co_await expression.
        std::optional<QString> binding;
        if (extended)
            binding = task;
        const QString proposalId = call.requestId();
        co_await data->draft(connection, proposalId, payload, true, kind, binding);
        _current();
        answer = Json::object();
        answer["state"] = "draft";
        answer["request_id"] = call.requestId().toStdString();
        answer["operation"] = kind.toStdString();
        answer["requires_owner_confirmation"] = true;
        answer["external_action_performed_by_tool"] = false;
    } else if (operation == QLatin1String("result")) {
        const QString proposalId = qtext(args, "proposal_request_id");
        const Json proposal = co_await data->getDraft(proposalId);
        if (qtext(proposal, "connection") != connection || member(proposal, "assistant") != true)
            refuse(text::otherAccount);
        const QString state = qtext(proposal, "state");
        answer = Json::object();
        answer["state"] = member(proposal, "state");
        answer["request_id"] = member(proposal, "id");
        answer["operation"] = proposal.contains("operation") ? proposal["operation"] : Json("mail.send");
        answer["payload"] = member(proposal, "payload");
        answer["requires_owner_confirmation"] =
            (state == QLatin1String("local") || state == QLatin1String("prepared") || state == QLatin1String("approved"))
            && member(proposal, "dispatched") != true;
        answer["stage"] = member(proposal, "stage");
        answer["receipt_verified"] = member(proposal, "receipt_verified") == true;
        answer["external_delivery_verified"] = false;
        answer["external_action_performed_by_tool"] = false;
    } else {
        refuse(QStringLiteral("Действие не поддерживается"));
    }

    co_await _admission.authorize(call);
    _current();
    const std::vector<Json> after = co_await services.enabledAccounts();
    const Json *still = findAccount(after, call.account());
    if (!still || member(*still, "revision") != member(account, "revision")
        || member(*still, "local_revision") != member(account, "local_revision"))
        refuse(text::changed);
    _current();
    co_return answer;
}

} // namespace quillon
