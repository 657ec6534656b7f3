/*
 * Checks a wake permission signed by another device, and creates, signs and publishes this
 * device's own. Both sides share one envelope format: what _publishPermission() writes is what
 * verifyWakePermission() demands field by field. The owner's choice lives in a journal record with
 * a generation number and a pending mark, which is cleared only after the server confirmed that
 * generation. setOwnerPermission() writes the record and publishes it at once, while
 * _syncPermission() retries at intervals. Both go through publishPermission(), which lets
 * simultaneous callers share one run.
 */
#include "remote_wake_permission.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "json_members.h"
#include "strict_json.h"
#include "async.h"
#include "local_resource_store.h"
#include "network.h"
#include "remote_wake.h"
#include "remote_wake_host.h"
#include "shared_flight.h"
#include "workspace.h"

namespace quillon {

namespace {

// Seven days of 86,400 seconds; it limits both the age of an envelope and how far a permission may
// reach beyond its issue time.
constexpr qint64 kMaxAgeSeconds = 604'800;
// Tolerates a signer whose clock runs slightly ahead of this one.
constexpr qint64 kMaxIssuedAheadSeconds = 5;
// Applies to the encoded body, before base64 decoding.
constexpr int kMaxBodyCharacters = 16'000;

[[noreturn]] void unsigned_()
{
    const QString text = QStringLiteral("Подпись разрешения цели не подтверждена");
    throw FormatError(text, text);
}

[[noreturn]] void stale()
{
    const QString text = QStringLiteral("Разрешение цели устарело или не относится к этому устройству");
    throw FormatError(text, text);
}

// A missing member or one of another type counts as a mismatch, so callers need no separate type
// checks.
bool textIs(const Json &object, const char *key, const std::string &expected)
{
    return object.contains(key) && object[key].is_string() && object[key].get<std::string>() == expected;
}

} // namespace

// Returns the inner permission object if signature, addressing and times all hold, and throws
// FormatError otherwise. The vault and the clock are taken by reference and the clock is read
// after an await, so the caller must keep both alive until the task ends.
QCoro::Task<Json> verifyWakePermission(Json signedPermission, const DeviceVault &vault, QString targetPublicKey,
                                       QString network, QString target, const Clock &clock)
{
    // Exactly these two members are accepted, so nothing unsigned can travel beside the signed
    // body.
    if (!signedPermission.is_object() || signedPermission.size() != 2 || !signedPermission.contains("body")
        || !signedPermission.contains("signature") || !signedPermission["body"].is_string())
        unsigned_();
    const std::string body = signedPermission["body"].get<std::string>();
    if (QString::fromStdString(body).size() > kMaxBodyCharacters)
        unsigned_();
    // The signature is checked over the still encoded body; decoding and parsing come only after
    // it holds.
    QCoro::Task<bool> checking = vault.verify(signedPermission, targetPublicKey);
    if (!co_await std::move(checking))
        unsigned_();

    const QByteArray bytes = fromBase64(QByteArray::fromStdString(body));
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (!isValidUtf8(text))
        throw FormatError(QStringLiteral("wake permission body is not UTF-8"));
    const Json envelope = parseStrictJson(text, std::size_t(bytes.size()) + 1);
    const qint64 now = clock.unixSeconds();
    const std::string net = network.toStdString();
    const std::string device = target.toStdString();

    // Sender and target must both be the expected device, because a target issues the permission
    // about itself. "error" has to be present and empty, not merely absent.
    if (!envelope.is_object() || jsonInteger(jsonAt(envelope, "version")) != 1 || !textIs(envelope, "kind", "resource-result")
        || !textIs(envelope, "network", net) || !textIs(envelope, "sender", device)
        || !textIs(envelope, "target", device) || !textIs(envelope, "state", "completed")
        || !textIs(envelope, "error", ""))
        stale();
    const std::optional<qint64> issued = jsonInteger(jsonAt(envelope, "issued"));
    // With now = 1,000,000 an issue time from 395,200 to 1,000,005 passes. This also bounds
    // `*issued` before it is used in the sum for the expiry below.
    if (!issued || *issued > now + kMaxIssuedAheadSeconds || *issued < now - kMaxAgeSeconds)
        stale();
    if (!envelope.contains("result") || !envelope["result"].is_object())
        stale();
    const Json &permission = envelope["result"];
    // Network and target are repeated inside the permission and are checked again there, since
    // only this inner object is returned to the caller.
    if (!textIs(permission, "kind", "wake-permission") || !textIs(permission, "network", net)
        || !textIs(permission, "target", device))
        stale();
    const std::optional<qint64> generation = jsonInteger(jsonAt(permission, "generation"));
    const std::optional<qint64> expires = jsonInteger(jsonAt(permission, "expires"));
    if (!generation || *generation < 1 || !permission.contains("configuration")
        || !permission["configuration"].is_string() || !permission.contains("enabled")
        || !permission["enabled"].is_boolean() || !expires)
        stale();
    // The expiry is tied to the issue time, not to now. If issued is 400,000 and now is 1,000,000,
    // it must lie between 1,000,000 and 1,004,800.
    if (*expires < now || *expires > *issued + kMaxAgeSeconds)
        stale();
    co_return permission;
}

} // namespace quillon

// --- the host's own permission: the owner's choice, signed and published ---

namespace quillon {

namespace {

// Gives nullopt for a missing or non-integer member, which lets callers choose their own default
// for a damaged record.
std::optional<qint64> recordInteger(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer())
        return std::nullopt;
    return object[key].get<qint64>();
}

// The owner permission record in its key order.
Json ownerRecord(qint64 generation, bool enabled, bool pending)
{
    Json record = Json::object();
    record["generation"] = generation;
    record["enabled"] = enabled;
    record["pending"] = pending;
    return record;
}

// Returns a changed copy and leaves `record` as it was, so the caller can still use the old one as
// the expected value of replaceIf(). Members outside the six names are not carried over.
Json withField(const Json &record, const char *key, const Json &value)
{
    // Rebuilt in the record's key order: generation, enabled, pending, signed, expires, configuration.
    Json out = Json::object();
    for (const char *name : {"generation", "enabled", "pending", "signed", "expires", "configuration"}) {
        if (std::string(name) == key)
            out[name] = value;
        else if (record.contains(name))
            out[name] = record[name];
    }
    return out;
}

} // namespace

// Records the owner's choice under a new generation and tries to publish it. The result of
// publishing is not reported: a failed attempt leaves the record pending, and _syncPermission()
// tries again later. It throws if the host is destroyed on the way.
QCoro::Task<> RemoteWakeHost::setOwnerPermission(bool enabled)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    check(scope);
    VaultWakeJournal journal = this->journal();
    // Generation 4 becomes 5, and a missing record starts at 1. The new record has no signature,
    // expiry or configuration, so the next publication is forced to sign again.
    const auto change = [enabled](const std::optional<Json> &old) {
        const qint64 generation = old ? recordInteger(*old, "generation").value_or(0) + 1 : 1;
        return ownerRecord(generation, enabled, true);
    };
    QCoro::Task<Json> updating = journal.update(change);
    co_await std::move(updating);
    // The host can be destroyed during any await, so its members may be used only after this test
    // has been repeated.
    if (!self)
        throw FormatError(QStringLiteral("Аккаунт или устройство изменились"), QStringLiteral("Аккаунт или устройство изменились"));
    QCoro::Task<bool> publishing = publishPermission();
    co_await std::move(publishing);
    if (!self)
        throw FormatError(QStringLiteral("Аккаунт или устройство изменились"), QStringLiteral("Аккаунт или устройство изменились"));
    QCoro::Task<std::optional<Json>> reading = journal.read(QString::fromLatin1(VaultWakeJournal::kOwnerPermissionId));
    const std::optional<Json> record = co_await std::move(reading);
    if (!self)
        throw FormatError(QStringLiteral("Аккаунт или устройство изменились"), QStringLiteral("Аккаунт или устройство изменились"));
    // The first call may have joined a run that had read the record before this change and so
    // could not publish it. A record that is still pending gets one more attempt with the new
    // content.
    if (record && record->value("pending", Json()) == true) {
        QCoro::Task<bool> again = publishPermission();
        co_await std::move(again);
        if (!self)
            throw FormatError(QStringLiteral("Аккаунт или устройство изменились"), QStringLiteral("Аккаунт или устройство изменились"));
    }
    check(scope);
}

// Joins a publication that is already under way or starts one, then waits for it. All callers of a
// run read the same shared bool, and a run that throws counts as false.
QCoro::Task<bool> RemoteWakeHost::publishPermission()
{
    QPointer<RemoteWakeHost> self(this);
    std::shared_ptr<SharedFlight> flight = _publication;
    std::shared_ptr<bool> result = _publicationResult;
    if (!flight || flight->done()) {
        result = std::make_shared<bool>(false);
        // Takes its values as parameters so that they live in the coroutine frame. The result is
        // shared and not a member, so it can still be written after the host is gone.
        QCoro::Task<> body = [](QPointer<RemoteWakeHost> self, std::shared_ptr<bool> result) -> QCoro::Task<> {
            if (!self)
                co_return;
            QCoro::Task<bool> publishing = self->_publishPermission();
            *result = co_await std::move(publishing);
        }(self, result);
        flight = SharedFlight::launch(std::move(body));
        // A run that finished during launch is not remembered: its finished signal could no longer
        // reach the connection made below, and the members would never be cleared.
        if (!flight->done()) {
            _publication = flight;
            _publicationResult = result;
            connect(flight.get(), &SharedFlight::finished, this, [this, raw = flight.get()] {
                // Clears the members only if they still belong to this run, because a newer one
                // may have taken their place.
                if (_publication.get() == raw) {
                    _publication.reset();
                    _publicationResult.reset();
                }
            });
        }
    }
    QCoro::Task<> waiting = SharedFlight::wait(flight);
    try {
        co_await std::move(waiting);
    } catch (...) {
        co_return false;
    }
    co_return *result;
}

// Brings the stored record, its signature and the server into agreement. True means that nothing
// was pending or that the server confirmed this generation; every obstacle, exceptions included,
// ends as false and leaves the record for a later run.
QCoro::Task<bool> RemoteWakeHost::_publishPermission()
{
    QPointer<RemoteWakeHost> self(this);
    try {
        const QString scope = this->scope();
        VaultWakeJournal journal = this->journal();
        const QString id = QString::fromLatin1(VaultWakeJournal::kOwnerPermissionId);
        QCoro::Task<std::optional<Json>> reading = journal.read(id);
        const std::optional<Json> stored = co_await std::move(reading);
        if (!self)
            co_return false;
        check(scope);
        const bool allowed = accessFlag(_settings(), "wake_enabled");
        // Without a record and without the local permission there is nothing to announce. If wake
        // is allowed but no record exists yet, generation 1 is created below as enabled and
        // pending.
        if (!stored && !allowed)
            co_return false;
        Json record = stored ? *stored : ownerRecord(1, true, true);
        // The record exactly as it was read, or nullopt. replaceIf() gets it later, so a change by
        // the owner during the awaits is not overwritten.
        const std::optional<Json> expected = stored;

        QCoro::Task<Json> inspecting = _inspect();
        const Json inspection = co_await std::move(inspecting);
        if (!self)
            co_return false;
        check(scope);
        const Json configuration = inspection.value("configuration", Json(""));
        // A signature covers one configuration. If generation 3 was signed for another one, the
        // record becomes generation 4, its signature is emptied and it is pending again. A record
        // without a configuration was never signed and keeps its generation.
        if (record.contains("configuration") && record["configuration"] != configuration) {
            record = withField(record, "generation", recordInteger(record, "generation").value_or(0) + 1);
            record = withField(record, "signed", Json());
            record = withField(record, "pending", true);
        }
        const qint64 now = _nowSeconds();
        // A signature is used again only while at least kSignatureReuseSeconds remain before it
        // expires; a missing expiry reads as 0 and forces a new one.
        const bool reuse = record.contains("signed") && !record["signed"].is_null()
                           && recordInteger(record, "expires").value_or(0) >= now + kSignatureReuseSeconds;
        if (!reuse) {
            Json permission = Json::object();
            permission["kind"] = "wake-permission";
            permission["network"] = _link->networkId().value_or(QString()).toStdString();
            permission["target"] = _link->deviceId().value_or(QString()).toStdString();
            permission["generation"] = recordInteger(record, "generation").value_or(1);
            permission["configuration"] = configuration;
            permission["enabled"] = record.value("enabled", Json()) == true;
            permission["expires"] = now + kPermissionSeconds;
            Json envelope = Json::object();
            envelope["version"] = 1;
            envelope["kind"] = "resource-result";
            // Sender and target are both this device, as verifyWakePermission() requires.
            envelope["network"] = permission["network"];
            envelope["sender"] = permission["target"];
            envelope["target"] = permission["target"];
            envelope["id"] = QString(QStringLiteral("policy-") + wakeNonce()).toStdString();
            envelope["request_sha256"] = wakeDigest(permission).toStdString();
            envelope["state"] = "completed";
            envelope["result"] = permission;
            envelope["error"] = "";
            envelope["issued"] = now;
            QCoro::Task<Json> signing = _link->deviceVault().sign(envelope);
            const Json signedPermission = co_await std::move(signing);
            if (!self)
                co_return false;
            // Stored as pending before it is sent. If the call fails, the next run finds this
            // signature and sends it again instead of making a new one.
            Json next = withField(record, "signed", signedPermission);
            next = withField(next, "expires", permission["expires"]);
            next = withField(next, "configuration", configuration);
            next = withField(next, "pending", true);
            QCoro::Task<bool> replacing = journal.replaceIf(expected, next);
            const bool replaced = co_await std::move(replacing);
            if (!self || !replaced)
                co_return false;
            record = next;
        }
        check(scope);
        // The server has already confirmed this record and its signature is still usable, so no
        // call is made.
        if (record.value("pending", Json()) != true)
            co_return true;
        QCoro::Task<Json> posting = _link->call(QStringLiteral("/api/wake-permission"), record["signed"]);
        const Json reply = co_await std::move(posting);
        if (!self)
            co_return false;
        check(scope);
        // The reply must name the same generation, otherwise it does not confirm this record.
        if (reply.value("saved", Json()) != true || reply.value("generation", Json()) != record["generation"])
            co_return false;
        // The owner may have switched again during the call. Then the stored generation is newer
        // and must stay pending, so the mark is cleared only for the generation just confirmed,
        // and only if the record is otherwise unchanged.
        QCoro::Task<std::optional<Json>> rereading = journal.read(id);
        const std::optional<Json> now2 = co_await std::move(rereading);
        if (!self)
            co_return false;
        if (now2 && (*now2).value("generation", Json()) == record["generation"]) {
            QCoro::Task<bool> clearing = journal.replaceIf(record, withField(record, "pending", false));
            co_await std::move(clearing);
        }
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// Runs two independent jobs: recovering a power test left from before a restart, and the regular
// publication. It returns at once, with the work going on in detached coroutines.
void RemoteWakeHost::_syncPermission()
{
    if (!_link || !_serving)
        return;
    const BrennikController &controller = _link->controller();
    // One inspection at a time: notifications during one start none.
    if (controller.powerTestId() && !controller.powerTransitionRunning() && !_recoveringShutdown) {
        // Set before the coroutine starts and cleared when it ends, even after a failure, so a
        // later notification can try again.
        _recoveringShutdown = true;
        runDetached(
            [](QPointer<RemoteWakeHost> self) -> QCoro::Task<> {
                if (!self)
                    co_return;
                try {
                    QCoro::Task<> recovering = self->recoverShutdownAfterBoot();
                    co_await std::move(recovering);
                } catch (...) {
                }
                if (self)
                    self->_recoveringShutdown = false;
            }(QPointer<RemoteWakeHost>(this)));
    }
    // Signing in, trust and a ready bridge are needed for the server call; a run in progress makes
    // another one pointless.
    if (!_link->bridgeReady() || !_link->signedIn() || !_link->trusted() || (_publication && !_publication->done()))
        return;
    const qint64 now = _nowMillis();
    if (now < _nextPublicationMs)
        return;
    // Moved forward before the run starts, so a failed publication also waits a full interval
    // instead of repeating with every notification. setOwnerPermission() does not pass through
    // this limit.
    _nextPublicationMs = now + kPublishIntervalMs;
    runDetached(
        [](QPointer<RemoteWakeHost> self) -> QCoro::Task<> {
            if (!self)
                co_return;
            QCoro::Task<bool> publishing = self->publishPermission();
            co_await std::move(publishing);
        }(QPointer<RemoteWakeHost>(this)));
}

} // namespace quillon
