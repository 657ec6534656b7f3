// The wake client's power operations: a saved task for a sleeping host, the
// manual wake, the power test, the power button, and the saved tasks'
// guard, cancel, reconcile and text.

#include "remote_wake_client.h"

#include "clock.h"
#include "device_resources.h"
#include "errors.h"
#include "network.h"
#include "remote_wake_checks.h"
#include "remote_wake_requests.h"
#include "remote_wake_transport.h"
#include "workspace.h"

#include <QRegularExpression>

#include <algorithm>
#include <QUrl>

namespace quillon {

// Runs the power operations on shared pieces: a port built for one request id, a controller that
// drives it, and journal records that outlast a single call. The saved task, the manual wake and
// the power test go through a controller, while the power button drives observe, reserve and
// signal on the port itself. These four share the `busy` flag, so one refuses while another runs,
// and a RemoteWakeBusy object clears it on the way out. Member coroutines work with the scope
// fixed at their start and test it again after suspensions, since the client can go away or change
// scope meanwhile.
const QString RemoteWakeClient::kNoConfiguredRoute = QStringLiteral("Приложение ещё не нашло разрешённый путь включения");

namespace {

using wake_checks::kChanged;
using wake_checks::optionalText;
using wake_checks::refuse;

// Decodes the literal as UTF-8, which the Cyrillic messages need, and hands it to the QString
// overload. It does not return, so callers may use the checked value right after it.
[[noreturn]] void refuse(const char *text) { refuse(QString::fromUtf8(text)); }

// Builds the whole record anew instead of editing the stored one. The binding ties the id to one
// route: wakeOnly and tryConfiguredWake compare it before they go on with an earlier attempt.
Json phaseRecord(const QString &id, const QString &binding, const char *phase)
{
    Json record = Json::object();
    record["id"] = id.toStdString();
    record["binding"] = binding.toStdString();
    record["phase"] = phase;
    return record;
}

QCoro::Task<> refusingSubmit(QString text)
{
    refuse(text);
    // Not reached, but the keyword turns this function into a coroutine, so the refusal travels
    // inside the task and is thrown where the task is awaited, not at the call.
    co_return;
}

RemoteWakeClient::Submit refusing(const char *text)
{
    const QString message = QString::fromUtf8(text);
    // The lambda owns its copy of the text and passes another by value to the coroutine, so the
    // message does not depend on the caller's pointer staying valid.
    return [message](QString, Json) { return refusingSubmit(message); };
}

} // namespace

// Clears `busy` and notifies on every way out of an operation.
struct RemoteWakeBusy {
    // Create the object only after setting `busy`: a refusal that comes earlier must not clear the
    // flag of the operation already running. The QPointer turns null if the client is deleted
    // before the operation's frame.
    QPointer<RemoteWakeClient> client;
    bool notify = true;
    ~RemoteWakeBusy()
    {
        if (!client)
            return;
        // Cleared before the signal, so a slot that reads `busy` on `changed` already sees the
        // client free. A disposed client gets the flag cleared but emits nothing.
        client->busy = false;
        if (notify && !client->disposed())
            Q_EMIT client->changed();
    }
};

namespace {

// Sends the power test's prepare request to the target itself, not to the mediator. All arguments
// are taken by value because the coroutine frame must own them across the wait.
QCoro::Task<> prepareThrough(std::shared_ptr<WakeResourceActions> actions, WakeRoute route, QString testId,
                             WakeMode mode, QString nonce)
{
    const Json payload = preparePayload(testId, mode, nonce, route.configuration);
    QCoro::Task<Json> asking = actions->request(route.target, QString::fromLatin1(power_action::prepare), payload,
                                                std::nullopt);
    const Json reply = co_await std::move(asking);
    // The reply is checked against the id that was sent; without a confirmation the error reaches
    // whoever awaits the preparation, and the test does not go on.
    if (!prepareConfirmed(reply, testId))
        refuse("Подготовка испытания не подтверждена");
}

} // namespace

std::shared_ptr<SignedResourceWakePort> RemoteWakeClient::_port(QString id, Json payload, Submit submit)
{
    // The link is a QPointer and is dereferenced below, so a link that has gone must be refused
    // first.
    if (!_link)
        refuse(kChanged);
    // The callback holds the actions through this copy and not through `this`, so it stays usable
    // if the port outlives the client.
    std::shared_ptr<WakeResourceActions> through = actions;
    SignedResourceWakePort::Prepare prepare = [through](WakeRoute route, QString testId, WakeMode mode,
                                                        QString nonce) {
        return prepareThrough(through, std::move(route), std::move(testId), mode, std::move(nonce));
    };
    return std::make_shared<SignedResourceWakePort>(*_link, std::move(payload), std::move(id), std::move(prepare),
                                                    actions, std::move(submit));
}

std::shared_ptr<RemoteWakeController> RemoteWakeClient::_controller(const QString &wanted,
                                                                    std::shared_ptr<SignedResourceWakePort> port,
                                                                    Progress progress)
{
    // The callbacks below may run after the client or the link is gone, so both are captured as
    // QPointers.
    QPointer<RemoteWakeClient> self(this);
    // The controller asks this callback whether it may go on; a deleted client answers false, just
    // like a changed scope.
    auto controller = std::make_shared<RemoteWakeController>(
        journal(), std::move(port), [self, wanted] { return self && self->valid(wanted); }, std::move(progress));
    controller->clock = &clock();
    QPointer<NetworkLink> link(_link);
    controller->delay = [link](qint64 ms) -> QCoro::Task<> {
        // Tested at each delay, because the link can disappear between two of them; the wait then
        // ends in an error and not in a null dereference.
        if (!link)
            refuse("wake_scope_changed");
        return link->controller().clock().sleep(ms);
    };
    return controller;
}

QCoro::Task<> RemoteWakeClient::_refreshPending(QString wanted)
{
    QPointer<RemoteWakeClient> self(this);
    FrozenWakeRequests requests(journal(), clock());
    QCoro::Task<std::vector<Json>> reading = requests.pending();
    std::vector<Json> pending = co_await std::move(reading);
    // The cached list is replaced only after this check, so tasks read for one scope do not land
    // in a client that has moved to another. pendingFor answers from this cache alone, which is
    // why a phase change is followed by a refresh.
    WAKE_ALIVE(self, wanted);
    self->_pending = std::move(pending);
}

// --- saved tasks --------------------------------------------------------------

QCoro::Task<> RemoteWakeClient::guardNormal(QString host)
{
    QPointer<RemoteWakeClient> self(this);
    const QString wanted = scope();
    QCoro::Task<> waiting = _awaitLoading();
    co_await std::move(waiting);
    WAKE_ALIVE(self, wanted);
    // An unreadable journal is not the same as an empty one: without this refusal the empty list
    // would let a normal task pass beside a saved one.
    if (!self->_journalReady)
        refuse("Защищённый журнал запросов недоступен. Проверьте вход и хранилище приложения");
    if (!self->pendingFor(host).empty())
        refuse("Есть сохранённое поручение этому компьютеру. Сначала проверьте его доставку или отмените ожидание");
}

std::vector<Json> RemoteWakeClient::pendingFor(const QString &host) const
{
    std::vector<Json> found;
    for (const Json &record : _pending)
        if (optionalText(record, "target") == host)
            found.push_back(record);
    return found;
}

QCoro::Task<> RemoteWakeClient::execute(QString host, QString commandId, Json payload, Submit submit,
                                        Progress progress)
{
    QPointer<RemoteWakeClient> self(this);
    // Refused before `busy` is touched, so the flag of a running operation stays set.
    if (busy || !canWake(host))
        refuse("Сначала проверьте удалённый запуск этого компьютера");
    const QString wanted = scope();
    // Relies on canWake above for a value to be there. The copy keeps route and proof fixed while
    // the client's map may change during the waits.
    const VerifiedWakeTarget verified = *target(host);
    // The round trip through text yields a separate value, and this same value is both frozen in
    // the journal and given to the port.
    const Json task = Json::parse(payload.dump());
    busy = true;
    _notify();
    const RemoteWakeBusy hold{self};

    // A handler cannot contain co_await, so the error is kept here and the journal work that
    // follows it is done outside the catch block.
    std::exception_ptr failure;
    try {
        QCoro::Task<> waiting = _awaitLoading();
        co_await std::move(waiting);
        WAKE_ALIVE(self, wanted);
        if (!self->_journalReady)
            refuse("Защищённый журнал запросов недоступен");
        for (const Json &record : self->pendingFor(host))
            if (optionalText(record, "id") != commandId)
                refuse("У этого компьютера есть сохранённое поручение. Сначала проверьте его доставку");
        FrozenWakeRequests requests(self->journal(), self->clock());
        // The task is saved before the controller starts, so an interruption during the wake
        // leaves a record to reconcile or cancel.
        QCoro::Task<> freezing = requests.freeze(commandId, host, task);
        co_await std::move(freezing);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> listing = self->_refreshPending(wanted);
        co_await std::move(listing);
        WAKE_ALIVE(self, wanted);
        VaultWakeJournal store = self->journal();
        QCoro::Task<std::optional<Json>> reading = store.read(FrozenWakeRequests::key(commandId));
        const std::optional<Json> header = co_await std::move(reading);
        WAKE_ALIVE(self, wanted);
        const Json expires = header ? header->value("expires", Json()) : Json();
        // A missing header or a non-integer expiry counts as expired. The limit itself still
        // passes: with the clock at 5000, an expiry of 5000 goes on and 4999 is refused.
        if (!expires.is_number_integer() || expires.get<qint64>() < self->clock().wallMillis())
            refuse("Срок ожидания истёк. Отмените старое ожидание перед новым поручением");
        std::shared_ptr<SignedResourceWakePort> port = self->_port(commandId, task, submit);
        std::shared_ptr<RemoteWakeController> controller = self->_controller(wanted, port, progress);
        QCoro::Task<> running = controller->execute(verified.route, verified.proof, port->originalDigest(), commandId);
        co_await std::move(running);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> settling = requests.phase(commandId, QStringLiteral("submitted"), true);
        co_await std::move(settling);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> relisting = self->_refreshPending(wanted);
        co_await std::move(relisting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Only a task not yet settled becomes "unknown": a settled header keeps its phase.
    try {
        if (self) {
            VaultWakeJournal store = self->journal();
            QCoro::Task<std::optional<Json>> reading = store.read(FrozenWakeRequests::key(commandId));
            const std::optional<Json> header = co_await std::move(reading);
            const Json phase = header ? header->value("phase", Json()) : Json();
            // `self` is tested by hand after the wait, because the client may have been deleted
            // and this stretch must not replace the first error with one of its own.
            if (self && (phase == "writing" || phase == "frozen")) {
                FrozenWakeRequests requests(store, self->clock());
                QCoro::Task<> marking = requests.phase(commandId, QStringLiteral("unknown"));
                co_await std::move(marking);
            }
            if (self && self->valid(wanted)) {
                QCoro::Task<> listing = self->_refreshPending(wanted);
                co_await std::move(listing);
            }
        }
    } catch (...) {
    }
    // The caller gets the original error even when marking or relisting failed, as those failures
    // are swallowed above.
    std::rethrow_exception(failure);
}

QCoro::Task<> RemoteWakeClient::cancelWaiting(QString commandId)
{
    QPointer<RemoteWakeClient> self(this);
    const QString wanted = scope();
    VaultWakeJournal store = journal();
    // A saved task has two records: the request under the bare command id, read here, and the
    // frozen copy under FrozenWakeRequests::key.
    QCoro::Task<std::optional<Json>> reading = store.read(commandId);
    const std::optional<Json> request = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    const Json phase = request ? request->value("phase", Json()) : Json();
    // Cancelling is allowed when there is no request record, when it got no further than the wake
    // attempt, or when it is already cancelled. In any other phase the task may have reached the
    // host, so reconcile has to come first.
    if (request && phase != "wake_attempted" && phase != "cancelled")
        refuse("Отправка уже предпринималась. Сначала сверьте результат, повтор заблокирован");
    QCoro::Task<> marking = self->_markSavedTask(store, commandId, request, QStringLiteral("cancelled"), wanted);
    co_await std::move(marking);
}

// The saved task's request (when there is one) and its frozen copy take the
// phase; then the pending list is read again.
QCoro::Task<> RemoteWakeClient::_markSavedTask(VaultWakeJournal store, QString commandId, std::optional<Json> request,
                                               QString phase, QString wanted)
{
    QPointer<RemoteWakeClient> self(this);
    // Without a request only the frozen copy is marked. With one, the request is written first, on
    // a copy of the record so that its other fields survive.
    if (request) {
        Json marked = *request;
        marked["phase"] = phase.toStdString();
        QCoro::Task<> writing = store.write(commandId, marked);
        co_await std::move(writing);
        WAKE_ALIVE(self, wanted);
    }
    FrozenWakeRequests requests(store, self->clock());
    QCoro::Task<> settling = requests.phase(commandId, phase, true);
    co_await std::move(settling);
    WAKE_ALIVE(self, wanted);
    QCoro::Task<> listing = self->_refreshPending(wanted);
    co_await std::move(listing);
    // The last wait may have outlived the client; by then both phases are stored, so only the
    // notification is dropped.
    if (self)
        self->_notify();
}

QCoro::Task<QString> RemoteWakeClient::reconcile(QString commandId)
{
    QPointer<RemoteWakeClient> self(this);
    const QString wanted = scope();
    VaultWakeJournal store = journal();
    // Reconciling starts from the frozen copy, since its target is needed to check the answer. It
    // only asks for the status and submits nothing.
    QCoro::Task<std::optional<Json>> reading = store.read(FrozenWakeRequests::key(commandId));
    const std::optional<Json> header = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    if (!header)
        refuse("Не найдено сохранённое поручение");
    // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb".
    const QString path = QStringLiteral("/api/wake-task-status/") + QString::fromLatin1(QUrl::toPercentEncoding(commandId));
    QCoro::Task<Json> asking = self->_link->call(path);
    const Json reply = co_await std::move(asking);
    WAKE_ALIVE(self, wanted);
    // Both the command and the host must match, or the answer to another request could settle this
    // task.
    if (optionalText(reply, "command_id") != commandId || optionalText(reply, "host_id") != optionalText(*header, "target"))
        refuse("Получен результат другого запроса");
    // A reply that names no state proves no delivery.
    const std::optional<QString> state = optionalText(reply, "state");
    if (!state)
        refuse("Доставка пока не подтверждена. Повторного выполнения нет");
    // The state "unknown" leaves both records as they were; any other state marks them submitted.
    // The request record may be absent, which _markSavedTask accepts.
    if (*state != QLatin1String("unknown")) {
        QCoro::Task<std::optional<Json>> requestReading = store.read(commandId);
        const std::optional<Json> request = co_await std::move(requestReading);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> marking = self->_markSavedTask(store, commandId, request, QStringLiteral("submitted"), wanted);
        co_await std::move(marking);
    }
    co_return QStringLiteral("Запрос принят. Состояние: ") + *state + QStringLiteral(". Повторного выполнения не было.");
}

QCoro::Task<QString> RemoteWakeClient::savedText(QString commandId)
{
    QPointer<RemoteWakeClient> self(this);
    const QString wanted = scope();
    FrozenWakeRequests requests(journal(), clock());
    QCoro::Task<Json> reading = requests.request(commandId);
    const Json task = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    const Json body = task.is_object() ? task.value("body", Json()) : Json();
    // A task without such a text gives an empty string, not an error.
    co_return optionalText(body, "text").value_or(QString());
}

// --- manual wake --------------------------------------------------------------

QCoro::Task<WakeObservation> RemoteWakeClient::wakeOnly(QString host, Progress progress)
{
    QPointer<RemoteWakeClient> self(this);
    if (busy)
        refuse("Устройство занято другой проверкой");
    const QString wanted = scope();
    busy = true;
    _notify();
    const RemoteWakeBusy hold{self};

    QCoro::Task<> waiting = _awaitLoading();
    co_await std::move(waiting);
    WAKE_ALIVE(self, wanted);
    // Asked only after the load has ended, because before that the journal is not ready and a
    // verified host could be refused.
    if (!self->_journalReady || !self->canWake(host))
        refuse("Сначала проверьте удалённый запуск этого компьютера");
    const VerifiedWakeTarget verified = *self->target(host);
    const QString binding = verified.route.binding();
    VaultWakeJournal store = self->journal();
    const QString key = _targetKey("manual-target-", host);
    QCoro::Task<std::optional<Json>> reading = store.read(key);
    const std::optional<Json> manual = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    const Json phase = manual ? manual->value("phase", Json()) : Json();
    // Only two phases are understood here: "waiting" may be resumed and "connected" lets a new
    // wake begin. A record in another phase is refused and left in place.
    if (manual && phase != "waiting" && phase != "connected")
        refuse("wake_request_changed");
    QString id;
    if (phase == "waiting") {
        // The anchors cover the whole text, so a trailing newline does not match either. Ids made
        // below must keep this form, or an interrupted wake could not be resumed.
        static const QRegularExpression form(QStringLiteral("\\Amanual-wake-[a-f0-9]{48}\\z"));
        const std::optional<QString> earlier = optionalText(*manual, "id");
        if (optionalText(*manual, "binding") != binding || !earlier || !form.match(*earlier).hasMatch())
            refuse("wake_request_changed");
        QCoro::Task<std::optional<Json>> controllerReading = store.read(*earlier);
        const std::optional<Json> attempt = co_await std::move(controllerReading);
        WAKE_ALIVE(self, wanted);
        // The controller's own record under the id can be ahead of this one. If it says the wake
        // had connected, only the final "connected" write was missed, so the id stays empty and a
        // new one is made; otherwise the earlier id is used again.
        if (!attempt || attempt->value("phase", Json()) != "manual_wake_connected")
            id = *earlier;
    }
    if (id.isEmpty())
        id = QStringLiteral("manual-wake-") + wakeNonce();
    // Written before the wake, so after an interruption the next call finds the id and continues
    // with it instead of making another.
    QCoro::Task<> noting = store.write(key, phaseRecord(id, binding, "waiting"));
    co_await std::move(noting);
    WAKE_ALIVE(self, wanted);
    // Erased only after a confirmed connection, so a failed wake keeps the host listed as pending.
    self->_pendingPower.insert(host);
    self->_notify();

    const Json none = Json::object();
    std::shared_ptr<SignedResourceWakePort> port = self->_port(id, none, refusing("Ручное включение не отправляет задания ИИ"));
    std::shared_ptr<RemoteWakeController> controller = self->_controller(wanted, port, progress);
    QCoro::Task<WakeObservation> waking = controller->wakeOnly(verified.route, verified.proof, id);
    const WakeObservation seen = co_await std::move(waking);
    WAKE_ALIVE(self, wanted);
    QCoro::Task<> settling = store.write(key, phaseRecord(id, binding, "connected"));
    co_await std::move(settling);
    WAKE_ALIVE(self, wanted);
    self->_pendingPower.erase(host);
    co_return seen;
}

// --- power test ---------------------------------------------------------------

QCoro::Task<WakeProof> RemoteWakeClient::test(WakeCheckPlan plan, WakeMode mode, Progress progress)
{
    QPointer<RemoteWakeClient> self(this);
    if (busy)
        refuse("Проверка уже выполняется");
    const QString wanted = scope();
    check(wanted);
    busy = true;
    _notify();
    const RemoteWakeBusy hold{self};

    const Json none = Json::object();
    // Each test gets a new id, and its port refuses to submit a task.
    std::shared_ptr<SignedResourceWakePort> port = _port(QStringLiteral("test-only-") + wakeNonce(), none,
                                                         refusing("Проверочное испытание не отправляет модельное поручение"));
    std::shared_ptr<RemoteWakeController> controller = _controller(wanted, port, progress);
    QCoro::Task<WakeProof> testing = controller->test(plan.route, mode);
    const WakeProof proof = co_await std::move(testing);
    WAKE_ALIVE(self, wanted);

    VaultWakeJournal store = self->journal();
    const QString id = plan.route.target;
    const QString key = _targetKey("target-", id);
    QCoro::Task<std::optional<Json>> reading = store.read(key);
    const std::optional<Json> record = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    Json proofs = Json::object();
    // Proofs of other modes are carried over only when the stored route has the same binding.
    // After a changed route, or a stored one that _route cannot read, the set starts empty and
    // holds just the new proof.
    if (record && record->value("route", Json()).is_object()) {
        bool same = false;
        try {
            same = _route((*record)["route"]).binding() == plan.route.binding();
        } catch (const FormatError &) {
        }
        const Json earlier = record->value("proofs", Json::object());
        if (same && earlier.is_object())
            proofs = earlier;
    }
    proofs[wakeModeName(mode).toStdString()] = proof.toJson();
    Json next = Json::object();
    next["route"] = _routeJson(plan.route);
    // "proof" is the latest one whatever its mode, while "proofs" keeps one per mode name, so
    // repeating a mode replaces its entry.
    next["proof"] = proof.toJson();
    next["proofs"] = proofs;
    // The generation comes from the plan, so it is the one seen at the route check and not at the
    // end of the test.
    next["policy_generation"] = plan.generation;
    next["stale"] = false;
    QCoro::Task<> writing = store.write(key, next);
    co_await std::move(writing);
    WAKE_ALIVE(self, wanted);

    // The list is written after the target's record, so an interruption between the two leaves an
    // unlisted record and not a listed target without one.
    QCoro::Task<std::optional<Json>> listing = store.read(QString::fromLatin1(kVerifiedTargetsId));
    const std::optional<Json> listed = co_await std::move(listing);
    WAKE_ALIVE(self, wanted);
    Json items = listed ? listed->value("items", Json::array()) : Json::array();
    if (!items.is_array())
        items = Json::array();
    // A repeated test must not list the target twice.
    if (std::find(items.begin(), items.end(), Json(id.toStdString())) == items.end())
        items.push_back(id.toStdString());
    Json list = Json::object();
    list["items"] = items;
    QCoro::Task<> listWriting = store.write(QString::fromLatin1(kVerifiedTargetsId), list);
    co_await std::move(listWriting);
    WAKE_ALIVE(self, wanted);

    // Memory follows the journal: these fields change only after both writes succeeded. The order
    // list takes the id on its first proof only.
    if (!self->_verifiedMap.count(id))
        self->_verifiedOrder.push_back(id);
    self->_verifiedMap[id] = VerifiedWakeTarget{plan.route, proof};
    std::set<WakeMode> modes;
    for (const auto &[name, value] : proofs.items())
        if (const std::optional<WakeMode> named = wakeModeNamed(QString::fromStdString(name)))
            modes.insert(*named);
    self->_modes[id] = modes;
    co_return proof;
}

// --- power button -------------------------------------------------------------

QCoro::Task<WakeObservation> RemoteWakeClient::tryConfiguredWake(QString host, Progress progress)
{
    QPointer<RemoteWakeClient> self(this);
    // The automatic set-up is refused as well, since it works on the very route this operation
    // reads.
    if (busy || _configuring)
        refuse("Настройка питания ещё выполняется");
    busy = true;
    const RemoteWakeBusy hold{self};
    const QString wanted = scope();

    VaultWakeJournal store = journal();
    QCoro::Task<std::optional<Json>> reading = store.read(_targetKey("automatic-route-", host));
    const std::optional<Json> automatic = co_await std::move(reading);
    WAKE_ALIVE(self, wanted);
    if (!automatic || automatic->value("phase", Json()) != "configured") {
        // The reason kept in the automatic record explains the failure better than the general
        // text, which serves when there is no record or no reason.
        const std::optional<QString> reason = automatic ? optionalText(*automatic, "reason") : std::nullopt;
        refuse(reason.value_or(kNoConfiguredRoute));
    }
    const WakeRoute route = _route(automatic->value("route", Json()));
    const QString binding = route.binding();
    const QString key = _targetKey("explicit-wake-", host);
    QCoro::Task<std::optional<Json>> explicitReading = store.read(key);
    std::optional<Json> earlier = co_await std::move(explicitReading);
    WAKE_ALIVE(self, wanted);
    // This test comes before the reset below, so a record with another binding is refused whatever
    // its phase.
    if (earlier && optionalText(*earlier, "binding") != binding)
        refuse("Нужно сверить прежнюю попытку включения");
    // A connected attempt is finished, so it is dropped and this press gets a new signal id; an
    // unfinished one keeps its id.
    if (earlier && earlier->value("phase", Json()) == "connected")
        earlier.reset();
    const QString signalId = earlier ? optionalText(*earlier, "id").value_or(QString())
                                     : QStringLiteral("button-wake-") + wakeNonce();
    const Json none = Json::object();
    std::shared_ptr<SignedResourceWakePort> port = self->_port(signalId, none, refusing("Кнопка питания не запускает задания ИИ"));

    std::optional<WakeObservation> first;
    // A host that already answers needs no signal. The result is set only after "connected" is
    // stored, and a failure in this block just leads on to the wake.
    try {
        QCoro::Task<WakeObservation> observing = port->observe(route, wakeNonce());
        WakeObservation seen = co_await std::move(observing);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> noting = store.write(key, phaseRecord(signalId, binding, "connected"));
        co_await std::move(noting);
        first = seen;
    } catch (...) {
    }
    if (first)
        co_return *first;
    // The handler above also swallows a failed scope check, so it is repeated before anything is
    // sent.
    WAKE_ALIVE(self, wanted);

    // Each phase is stored before the step it announces: "preparing" before the reservation,
    // "attempted" before the signal. If the run stops in between, the next press finds the record
    // and takes the other branch instead of starting a second attempt.
    if (!earlier) {
        QCoro::Task<> preparing = store.write(key, phaseRecord(signalId, binding, "preparing"));
        co_await std::move(preparing);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> reserving = port->reserve(route, signalId);
        co_await std::move(reserving);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> attempting = store.write(key, phaseRecord(signalId, binding, "attempted"));
        co_await std::move(attempting);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> signalling = port->signal(route, signalId);
        co_await std::move(signalling);
        WAKE_ALIVE(self, wanted);
        QCoro::Task<> accepting = store.write(key, phaseRecord(signalId, binding, "signal_accepted"));
        co_await std::move(accepting);
        WAKE_ALIVE(self, wanted);
    } else {
        // The stored phase alone does not tell whether the earlier request got through, so the
        // actions are asked about this id and the route's mediator. Only then is the signal
        // repeated, under the same id.
        QCoro::Task<bool> looking = self->actions->hasRequest(signalId, route.mediator);
        const bool held = co_await std::move(looking);
        WAKE_ALIVE(self, wanted);
        if (!held)
            refuse("Прежняя попытка включения требует проверки; новый сигнал не отправлен");
        QCoro::Task<> signalling = port->signal(route, signalId);
        co_await std::move(signalling);
        WAKE_ALIVE(self, wanted);
    }
    if (progress)
        progress(QStringLiteral("Сигнал отправлен. Ждём подключения компьютера"));

    // Thirty passes with a pause of 1000 ms each wait at least 30 seconds, plus the time the
    // probes take.
    for (int pass = 0; pass < kButtonProbes; ++pass) {
        QCoro::Task<> pausing = self->clock().sleep(kButtonPauseMs);
        co_await std::move(pausing);
        WAKE_ALIVE(self, wanted);
        std::optional<WakeObservation> seen;
        try {
            // Each probe carries a new nonce, and a failed one is expected while the computer is
            // still starting, so it only leads to the next pass.
            QCoro::Task<WakeObservation> observing = port->observe(route, wakeNonce());
            WakeObservation observed = co_await std::move(observing);
            WAKE_ALIVE(self, wanted);
            QCoro::Task<> noting = store.write(key, phaseRecord(signalId, binding, "connected"));
            co_await std::move(noting);
            seen = observed;
        } catch (...) {
        }
        // Repeated outside the try block, because a changed scope caught there would otherwise
        // keep the loop running.
        WAKE_ALIVE(self, wanted);
        if (seen)
            co_return *seen;
    }
    // No phase is written here, so the next press finds the unfinished record and goes on with the
    // same signal id.
    refuse("Сигнал принят, но включение компьютера не подтверждено");
}

} // namespace quillon
