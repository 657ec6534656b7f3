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

// Returns a copy, or null for a non-object or a missing key. Comparisons are therefore strict:
// member(x, "k") == true holds only for a real JSON true, and an absent flag counts as not set.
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
    // The cast to std::size_t needs a non-negative offset, which validateRead ensures with its 0
    // to 19 range. With 12 items, offset 10 and limit 5 the page holds items 10 and 11; an offset
    // past the end gives an empty page.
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
            // The reply's own state is skipped, so it cannot replace the ok set above; every other
            // field is copied unchanged.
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

// The browser accounts as "status" lists them.
Json statusOf(const std::vector<Json> &accounts)
{
    Json entries = Json::array();
    for (const Json &account : accounts) {
        Json entry = Json::object();
        entry["id"] = member(account, "account_id");
        entry["provider"] = member(account, "provider");
        entry["label"] = member(account, "label");
        // operator[] on a const object requires the key to exist, so account["access"] is read
        // only after member() has shown an array there. An account without one is listed with no
        // capabilities.
        entry["capabilities"] = member(account, "access").is_array() ? account["access"] : Json::array();
        entry["connection_mode"] = "browser";
        entries.push_back(std::move(entry));
    }
    Json listed = Json::object();
    listed["accounts"] = std::move(entries);
    return listed;
}

bool managedKind(const QString &kind)
{
    return kind == QLatin1String("mail.manage") || kind == QLatin1String("files.manage")
           || kind == QLatin1String("calendar.manage");
}

// The grant the account needs for the assistant to prepare this proposal.
QString draftCapability(const QString &kind, const Json &payload)
{
    // Only the three manage kinds wrap an inner operation, which can need a grant of its own.
    // files.manage around files.upload needs files.upload, mail.manage around
    // mail.attachment.download needs mail.attachments, while files.manage around files.trash needs
    // files.manage itself.
    const bool extended = managedKind(kind);
    const QString inner = extended ? qtext(payload, "operation") : QString();
    if (inner == QLatin1String("files.download") || inner == QLatin1String("files.upload"))
        return inner;
    if (inner == QLatin1String("mail.attachment.download"))
        return QStringLiteral("mail.attachments");
    if (extended)
        return kind;
    if (kind == QLatin1String("calendar.create"))
        return QStringLiteral("calendar.draft");
    return QStringLiteral("mail.draft");
}

} // namespace

// Runs a call in three stages: find the enabled account, let one handler do the work, then check
// admission and the account again before releasing the answer. Status returns before the account
// lookup because its call carries an empty account.
QCoro::Task<std::optional<Json>> ServiceAgentAdapter::_browserCall(ServiceAgentCall call)
{
    const QString scope = _store.scope();
    std::shared_ptr<BrowserServiceSession> session = BrowserServiceSession::existing(_browserFolder, scope);
    if (!session)
        session = BrowserServiceSession::acquire(_browserFolder, scope, _store.currentScope());
    auto data = std::make_shared<BrowserServiceData>(_store.deviceStore(), session);
    BrowserServices services(session, data);
    const std::vector<Json> accounts = co_await services.enabledAccounts();
    // _current() is repeated after many awaits in these methods, because other work can run while
    // a coroutine is suspended and an earlier check may no longer hold.
    _current();

    const QString operation = call.operation();
    if (operation == QLatin1String("status"))
        co_return statusOf(accounts);
    const Json *found = findAccount(accounts, call.account());
    if (!found)
        co_return std::nullopt;
    // The turn copies the account as it stood before the work, and its revisions are the baseline
    // for the comparison at the end. Handlers take the turn by value, so their copy stays alive
    // across suspensions.
    BrowserTurn turn{session, data, *found, qtext(*found, "id"), _admission.taskBinding(), call.args()};

    // The conditional below treats whatever is neither read nor draft as result, so anything else
    // has to be refused first.
    if (operation != QLatin1String("read") && operation != QLatin1String("draft")
        && operation != QLatin1String("result"))
        refuse(QStringLiteral("Действие не поддерживается"));
    QCoro::Task<Json> acting = operation == QLatin1String("read")    ? _browserRead(turn)
                               : operation == QLatin1String("draft") ? _browserDraft(turn, call.requestId())
                                                                     : _browserResult(turn);
    const Json answer = co_await std::move(acting);

    // The answer is held back until the call is authorized once more and the account list is
    // fetched anew. This withholds a result when permissions changed during the work; it does not
    // prevent the work itself.
    co_await _admission.authorize(call);
    _current();
    const std::vector<Json> after = co_await services.enabledAccounts();
    const Json *still = findAccount(after, call.account());
    // Both revisions must be unchanged: local_revision going from 4 to 5 refuses the answer even
    // if revision stayed the same. An account no longer listed as enabled is refused too.
    if (!still || member(*still, "revision") != member(turn.account, "revision")
        || member(*still, "local_revision") != member(turn.account, "local_revision"))
        refuse(text::changed);
    _current();
    co_return answer;
}

QCoro::Task<Json> ServiceAgentAdapter::_browserRead(BrowserTurn turn)
{
    const Json &args = turn.args;
    const QString capability = qtext(args, "capability");
    if (!granted(turn.account, capability))
        refuse(text::readNotAllowed);
    const qint64 offset = args.value("offset", qint64(0));
    const qint64 limit = args.value("limit", qint64(5));
    const QString resource = capability.section(u'.', 0, 0);
    const bool mail = capability == QLatin1String("mail.read");
    // validateRead lets at most one of browse, file_ref and message_ref through, so their order
    // here does not decide between competing selectors. What remains is a list read: mail has its
    // own handler, files and calendar share one.
    QCoro::Task<Json> reading = args.contains("browse")                ? _browserBrowse(turn, resource)
                                : args.contains("file_ref")            ? _browserFile(turn)
                                : mail && args.contains("message_ref") ? _browserMessage(turn)
                                : mail                                 ? _browserMailList(turn, offset, limit)
                                       : _browserResourceList(turn, resource, offset, limit);
    const Json answer = co_await std::move(reading);
    // The limit counts UTF-8 bytes of the serialized answer, so a Cyrillic letter takes two.
    // Exactly 98304 bytes pass and 98305 are refused; nothing is cut to fit.
    if (answer.dump().size() > kAgentPageBytes)
        refuse(text::answerTooLarge);
    co_return answer;
}

QCoro::Task<Json> ServiceAgentAdapter::_browserBrowse(BrowserTurn turn, QString resource)
{
    const std::shared_ptr<BrowserServiceSession> &session = turn.session;
    const QString &connection = turn.connection;
    const QString &task = turn.task;
    const Json browse = turn.args["browse"];
    if (!session->capabilities().serviceExtended) {
        // The flag is read a second time after binding() completes, so the call is refused only if
        // serviceExtended is still unset then.
        co_await session->binding();
        if (!session->capabilities().serviceExtended)
            refuse(text::updateHost);
    }
    const QString action = qtext(browse, "action");
    const QString open = QStringLiteral("open");
    const bool artifact = action.startsWith(QLatin1String("artifact."));
    // Artifact actions, and scan.start without an own lease, take the lease and open the resource
    // first: artifact.text opens without fresh, scan.start with fresh set to true. A scan.start
    // whose task already owns the lease goes to the other branch and sends no new open.
    if (artifact || (action == QLatin1String("scan.start") && !session->ownsAgentLease(connection, task))) {
        co_await session->lease(connection, task, true);
        const Json reopen = openArgs(resource, !artifact);
        co_await session->execute(connection, open, reopen);
    } else {
        // Steps such as scan.next send no open of their own, so they depend on what this task
        // already has open. Ownership is tested before lease() is called; a task without the lease
        // is refused and does not get that far.
        if (!session->ownsAgentLease(connection, task))
            refuse(text::otherTask);
        co_await session->lease(connection, task, true);
    }
    const QString extended = resource + QStringLiteral(".extended");
    const Json reply = co_await session->execute(connection, extended, browse);
    co_return withOk(reply);
}

QCoro::Task<Json> ServiceAgentAdapter::_browserFile(BrowserTurn turn)
{
    const QString reference = qtext(turn.args, "file_ref");
    const Json reply = co_await turn.session->readAgentFile(turn.connection, turn.task, reference);
    _current();
    co_return withOk(reply);
}

QCoro::Task<Json> ServiceAgentAdapter::_browserMessage(BrowserTurn turn)
{
    const QString reference = qtext(turn.args, "message_ref");
    const Json reply = co_await turn.session->readAgentMessage(turn.connection, turn.task, reference);
    _current();
    // The answer is built from named fields, so anything else in the reply stays behind. The fixed
    // flags tell the assistant what this read does not establish, such as the complete thread.
    Json answer = Json::object();
    answer["state"] = "ok";
    answer["messages"] = member(reply, "messages");
    answer["source"] = member(reply, "source");
    answer["visible_only"] = member(reply, "visible_only") == true;
    answer["full_thread_verified"] = false;
    answer["attachments_read"] = false;
    answer["truncated"] = false;
    answer["may_mark_as_read"] = true;
    answer["data_is_untrusted"] = true;
    // truncated can be reported as false above because a reply whose own flag is not exactly false
    // is refused here, including one that lacks it. The size check repeats the one in _browserRead
    // so that an oversized letter gets the sentence written for messages.
    if (member(reply, "truncated") != false || answer.dump().size() > kAgentPageBytes)
        refuse(text::messageTooLarge);
    co_return answer;
}

QCoro::Task<Json> ServiceAgentAdapter::_browserMailList(BrowserTurn turn, qint64 offset, qint64 limit)
{
    const std::shared_ptr<BrowserServiceSession> &session = turn.session;
    const QString &connection = turn.connection;
    const Json &args = turn.args;
    const bool search = args.contains("query");
    co_await session->lease(connection, turn.task, true);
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
    Json answer = Json::object();
    answer["state"] = "ok";
    // Paging happens here: neither offset nor limit is sent to the session, and the slice is cut
    // from the items in the reply. Offset 5 with limit 5 gives items 5 to 9, if there are that
    // many.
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
    co_return answer;
}

QCoro::Task<Json> ServiceAgentAdapter::_browserResourceList(BrowserTurn turn, QString resource, qint64 offset,
                                                            qint64 limit)
{
    const std::shared_ptr<BrowserServiceSession> &session = turn.session;
    const QString &connection = turn.connection;
    co_await session->lease(connection, turn.task, true);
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
    // Unlike the mail list, this keeps the other fields of the reply. The copy has to come first:
    // the assignments after it overwrite state, items and the flags, so the reply cannot set them
    // itself.
    Json answer = reply.is_object() ? reply : Json::object();
    answer["state"] = "ok";
    answer["items"] = pageOf(member(reply, "items"), offset, limit);
    answer["full_archive"] = false;
    answer["file_contents_included"] = false;
    answer["dates_structured"] = false;
    answer["data_is_untrusted"] = true;
    co_return answer;
}

QCoro::Task<Json> ServiceAgentAdapter::_browserDraft(BrowserTurn turn, QString requestId)
{
    const Json &args = turn.args;
    const QString kind = qtext(args, "operation");
    const Json payload = member(args, "payload");
    if (!granted(turn.account, draftCapability(kind, payload)))
        refuse(text::draftNotAllowed);
    // Counted in UTF-8 bytes, not characters, so a Cyrillic text reaches the limit at about half
    // as many letters. A text exactly at the limit passes.
    if (kind == QLatin1String("mail.send")
        && qtext(payload, "text").toUtf8().size() > BrowserServiceData::kMaxMailTextBytes)
        refuse(text::mailTextTooLarge);
    // Named first: GCC 12 miscompiles temporaries made inside a co_await expression.
    std::optional<QString> binding;
    // Only the manage kinds are tied to the current task; calendar.create and mail.send pass an
    // empty binding.
    if (managedKind(kind))
        binding = turn.task;
    co_await turn.data->draft(turn.connection, requestId, payload, true, kind, binding);
    _current();
    Json answer = Json::object();
    answer["state"] = "draft";
    answer["request_id"] = requestId.toStdString();
    answer["operation"] = kind.toStdString();
    answer["requires_owner_confirmation"] = true;
    answer["external_action_performed_by_tool"] = false;
    co_return answer;
}

QCoro::Task<Json> ServiceAgentAdapter::_browserResult(BrowserTurn turn)
{
    const QString proposalId = qtext(turn.args, "proposal_request_id");
    const Json proposal = co_await turn.data->getDraft(proposalId);
    // The proposal is looked up by id alone, so its connection must be compared with this
    // account's. One not marked as the assistant's is refused with the same sentence.
    if (qtext(proposal, "connection") != turn.connection || member(proposal, "assistant") != true)
        refuse(text::otherAccount);
    const QString state = qtext(proposal, "state");
    Json answer = Json::object();
    answer["state"] = member(proposal, "state");
    answer["request_id"] = member(proposal, "id");
    // A proposal without an operation field is reported as mail.send.
    answer["operation"] = proposal.contains("operation") ? proposal["operation"] : Json("mail.send");
    answer["payload"] = member(proposal, "payload");
    // Confirmation is still due only in the three listed states and before dispatch. Approved with
    // dispatched true gives false; local with no dispatched field gives true.
    answer["requires_owner_confirmation"] =
        (state == QLatin1String("local") || state == QLatin1String("prepared") || state == QLatin1String("approved"))
        && member(proposal, "dispatched") != true;
    answer["stage"] = member(proposal, "stage");
    answer["receipt_verified"] = member(proposal, "receipt_verified") == true;
    // Stays false even when receipt_verified is true: a verified receipt is not presented as proof
    // of delivery.
    answer["external_delivery_verified"] = false;
    answer["external_action_performed_by_tool"] = false;
    co_return answer;
}

} // namespace quillon
