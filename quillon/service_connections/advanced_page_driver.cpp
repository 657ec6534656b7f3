/*
 * Turns the page's text commands into calls on one browser service session. AdvancedDriver::local
 * puts the account, resource, revision and a fresh task binding into one shared state, and the
 * invoke closure hands that state to invokeCommand for each command. Apart from "stop", a command
 * first passes the connection check and the capability check and is then matched by name. "open"
 * has to come before "read", because a read requires the owner lease that "open" takes under the
 * same binding. Proposal commands go to the services object, while reads go to the session.
 */
#include "service_connections/advanced_page_driver.h"

#include "crypto.h"
#include "errors.h"
#include "service_connections/browser_services.h"

#include <stdexcept>

namespace quillon {

namespace {

// Held through a shared pointer by the invoke closure and by each running command, so a command
// suspended in a wait keeps its state even if the driver is destroyed meanwhile.
struct DriverState {
    std::shared_ptr<BrowserServices> services;
    QString connectionId;
    QString resource;
    qint64 revision = 0;
    // Never stored: a page opened again gets another one.
    QString taskBinding;
};

// A missing or non-text argument is a mistake of the caller and throws invalid_argument, not one
// of the owner's sentences. An empty text passes.
QString textArg(const Json &args, const char *key)
{
    const auto found = args.find(key);
    if (found == args.end() || !found->is_string())
        throw std::invalid_argument(std::string("advanced command without text ") + key);
    return QString::fromStdString(found->get<std::string>());
}

// Leaving the key out means an empty map, but an explicit null is refused like any other non-map.
Json mapArg(const Json &args, const char *key)
{
    const auto found = args.find(key);
    if (found == args.end())
        return Json::object();
    if (!found->is_object())
        throw std::invalid_argument(std::string("advanced command with a non-map ") + key);
    return *found;
}

// The connection as the host lists it now must be the one the page opened.
QCoro::Task<> checkConnection(std::shared_ptr<DriverState> state)
{
    BrowserServiceSession &session = *state->services->session();
    const std::vector<Json> accounts = co_await session.accounts();
    const std::string id = state->connectionId.toStdString();
    for (const Json &account : accounts) {
        const auto found = account.find("id");
        if (found == account.end() || *found != id)
            continue;
        const auto revision = account.find("revision");
        // The id has matched here, so a wrong or missing revision ends the search and falls
        // through to the refusal; with revision 7 opened, a listing of 8 is refused.
        if (revision == account.end() || !revision->is_number_integer() || revision->get<qint64>() != state->revision)
            break;
        co_return;
    }
    throw FormatError(QStringLiteral("advanced connection changed"), advanced_text::changed);
}

QCoro::Task<Json> invokeCommand(std::shared_ptr<DriverState> state, QString command, Json args)
{
    const std::shared_ptr<BrowserServiceSession> session = state->services->session();
    session->ensureCurrent();
    // Handled before the connection check, so work can still be stopped after the account's
    // revision has moved on.
    if (command == QLatin1String("stop")) {
        co_await session->stop(state->connectionId);
        Json reply = Json::object();
        reply["stopped"] = true;
        co_return reply;
    }
    // These waits come before the commands are told apart, so an account that changed is refused
    // before a lease, draft or confirmation is attempted.
    co_await checkConnection(state);
    co_await session->binding();
    if (!session->capabilities().serviceExtended)
        throw FormatError(QStringLiteral("host without extended actions"), advanced_text::incompatible);

    if (command == QLatin1String("open")) {
        co_await session->lease(state->connectionId, state->taskBinding, false);
        Json open = Json::object();
        open["resource"] = state->resource.toStdString();
        open["fresh"] = true;
        co_return co_await session->execute(state->connectionId, QStringLiteral("open"), open);
    }
    if (command == QLatin1String("read")) {
        // Ownership is tested before lease() is called again: a read whose lease is gone must be
        // refused, not carried on under a newly requested one.
        if (!session->ownsOwnerLease(state->connectionId, state->taskBinding))
            throw FormatError(QStringLiteral("advanced lease gone"), advanced_text::leaseGone);
        const auto actionValue = args.find("action");
        // A missing action becomes an empty text, and a non-text one its JSON form, so the number
        // 5 is sent as "5".
        const QString action = actionValue == args.end() ? QString()
                               : actionValue->is_string() ? QString::fromStdString(actionValue->get<std::string>())
                                                          : QString::fromStdString(actionValue->dump());
        const Json actionArgs = mapArg(args, "args");
        co_await session->lease(state->connectionId, state->taskBinding, false);
        // Artifact actions go straight to extended() with their own arguments; other reads are
        // wrapped as action and args and executed under the resource's ".extended" operation.
        if (action.startsWith(QLatin1String("artifact.")))
            co_return co_await session->extended(state->connectionId, state->resource, action, actionArgs);
        Json forwarded = Json::object();
        forwarded["action"] = action.toStdString();
        forwarded["args"] = actionArgs;
        const QString operation = state->resource + QStringLiteral(".extended");
        co_return co_await session->execute(state->connectionId, operation, forwarded);
    }
    if (command == QLatin1String("draft")) {
        const QString requestId = textArg(args, "request_id");
        const QString operation = textArg(args, "operation");
        const Json payload = mapArg(args, "payload");
        Json stored;
        QString storedOperation;
        // These two operations are stored with their payload as it is. Others are wrapped:
        // "files.upload" becomes an operation and payload pair stored under the resource's
        // ".manage" operation.
        if (operation == QLatin1String("mail.send") || operation == QLatin1String("calendar.create")) {
            stored = payload;
            storedOperation = operation;
        } else {
            stored = Json::object();
            stored["operation"] = operation.toStdString();
            stored["payload"] = payload;
            storedOperation = state->resource + QStringLiteral(".manage");
        }
        co_return co_await state->services->data()->draft(state->connectionId, requestId, stored, false,
                                                          storedOperation, state->taskBinding);
    }
    if (command == QLatin1String("preview")) {
        const QString id = textArg(args, "id");
        co_return co_await state->services->prepareReview(id);
    }
    // The digest comes from the caller and is passed on with the id, which ties the confirmation
    // to the preview the owner saw.
    if (command == QLatin1String("confirm")) {
        const QString id = textArg(args, "id");
        const QString digest = textArg(args, "digest");
        co_return co_await state->services->confirm(id, digest);
    }
    if (command == QLatin1String("discard")) {
        const QString id = textArg(args, "id");
        co_await state->services->discardProposal(id);
        Json reply = Json::object();
        reply["discarded"] = true;
        co_return reply;
    }
    if (command == QLatin1String("status")) {
        const QString id = textArg(args, "id");
        co_return co_await state->services->check(id);
    }
    throw FormatError(QStringLiteral("unknown advanced command"), advanced_text::unsupported);
}

} // namespace

AdvancedDriver AdvancedDriver::local(std::shared_ptr<BrowserServices> services, QString connectionId,
                                     QString resource, qint64 revision)
{
    auto state = std::make_shared<DriverState>();
    state->services = std::move(services);
    state->connectionId = std::move(connectionId);
    // Copied here because the same argument is moved into the driver below; swapping the two would
    // leave the state with a moved-from text.
    state->resource = resource;
    state->revision = revision;
    // Fresh random text goes into each binding, so two drivers for the same account do not share
    // an owner lease.
    state->taskBinding = resourceHash((QStringLiteral("advanced38|") + deviceRandom(24)).toUtf8());
    AdvancedDriver driver;
    driver.resource = std::move(resource);
    driver.invoke = [state](QString command, Json args) {
        return invokeCommand(state, std::move(command), std::move(args));
    };
    const std::shared_ptr<BrowserServiceSession> session = state->services->session();
    // A plain function without a wait, so the page can check the session between steps of its own.
    driver.ensureCurrent = [session] { session->ensureCurrent(); };
    return driver;
}

} // namespace quillon
