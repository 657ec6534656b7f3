// The wake host itself and the mediator's profiles: configure and routes.

#include "remote_wake_host.h"

#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "local_resource_store.h"
#include "network.h"
#include "remote_wake.h"
#include "remote_wake_checks.h"
#include "remote_wake_permission.h"
#include "remote_wake_power.h"
#include "remote_wake_windows_amt.h"
#include "shared_flight.h"
#include "strict_json.h"
#include "workspace.h"

namespace quillon {

namespace {

using wake_checks::integerOf;
using wake_checks::isText;
using wake_checks::kChanged;
using wake_checks::refuse;
using wake_checks::textOf;

// An absent value becomes the text "null", so a scope keeps three parts even before the ids are
// known.
QString part(const std::optional<QString> &value) { return value.value_or(QStringLiteral("null")); }

} // namespace

// The inspector, key source and settings reader count just on the first call for a link; a later
// call gets the existing child and its own arguments are dropped.
RemoteWakeHost &RemoteWakeHost::forLink(const NativeWakeInspector &inspector, NetworkLink &link, PeerKeySource peerKey,
                                        SettingsReader settings)
{
    // A child of the link: the table keeps no link alive and the host goes with it.
    if (RemoteWakeHost *host = link.findChild<RemoteWakeHost *>(QString(), Qt::FindDirectChildrenOnly))
        return *host;
    // The constructor hands the link to QObject as parent, so the link deletes this object and
    // callers must not.
    return *new RemoteWakeHost(inspector, link, std::move(peerKey), std::move(settings));
}

// With _serving left false the destructor skips the guard removal. The key source and settings
// reader stay empty, so _checkedPeerKey() and _settings() refuse, while transition() and
// amtAdapter() still have objects to return.
RemoteWakeHost::RemoteWakeHost(NetworkLink &link)
    : QObject(&link), _link(&link), _transition(std::make_unique<NativePowerTransition>()),
      _amt(std::make_unique<WindowsAMTAdapter>())
{
}

// _serving records that this constructor registers an account guard, which the destructor then has
// to remove.
RemoteWakeHost::RemoteWakeHost(const NativeWakeInspector &inspector, NetworkLink &link, PeerKeySource peerKey,
                               SettingsReader settings)
    : QObject(&link), _link(&link), _inspector(inspector), _peerKey(std::move(peerKey)),
      _settingsReader(std::move(settings)), _transition(std::make_unique<NativePowerTransition>()),
      _amt(std::make_unique<WindowsAMTAdapter>()), _serving(true)
{
    datagramSender = sendUdpWakeDatagram;
    QPointer<RemoteWakeHost> self(this);
    // The guard is registered under this host's address, the same key the destructor passes to
    // remove it. It answers true while the controller holds a power test id, and false once the
    // host or link is gone.
    link.registerAccountGuard(this, [self] {
        return self && self->_link && self->_link->controller().powerTestId().has_value();
    });
    // Passing this as the context object makes Qt drop the connection when the host is destroyed.
    connect(&link, &NetworkLink::changed, this, [this] { _syncPermission(); });
}

RemoteWakeHost::~RemoteWakeHost()
{
    // When the link itself is being destroyed, its QPointer is already cleared before it deletes
    // its children, so this call is skipped instead of reaching a half-destroyed link.
    if (_link && _serving)
        _link->unregisterAccountGuard(this);
}

// Identifies the account and device that a piece of work belongs to. A link with base B, network
// n1 and device d2 gives "B|n1|d2"; with nothing set it is "null|null|null". A link that is gone
// gives empty text, which differs from any live scope because those contain two bars.
QString RemoteWakeHost::scope() const
{
    if (!_link)
        return QString();
    const QString base = _link->serverBase();
    return (base.isEmpty() ? QStringLiteral("null") : base) + u'|' + part(_link->networkId()) + u'|'
           + part(_link->deviceId());
}

// Builds a new journal from the scope of this moment. A handler makes one and keeps it across its
// waits, then relies on check() to notice that the scope has moved on.
VaultWakeJournal RemoteWakeHost::journal() const
{
    if (!_link)
        refuse(kChanged);
    return VaultWakeJournal(_link->deviceVault(), scope());
}

// The digest depends on the scope alone, so the same relay, network and device lead back to the
// same slot.
QString RemoteWakeHost::physicalSlot() const { return QStringLiteral("physical-") + wakeDigest(Json(scope().toStdString())); }

// Callers take scope() before their first wait and pass it here after later ones. If the network
// or device switched in between, the texts differ and the work stops instead of finishing under
// the new identity.
void RemoteWakeHost::check(const QString &expected) const
{
    if (!_link || _link->disposed() || scope() != expected || !_link->signedIn() || !_link->trusted())
        refuse(kChanged);
}

Json RemoteWakeHost::_settings() const
{
    if (!_settingsReader)
        refuse(QStringLiteral("Удалённый запуск на этом устройстве не настроен"));
    // The reader runs on each call and nothing is cached here, so a setting changed during a
    // handler's wait is seen at its next test.
    return _settingsReader();
}

qint64 RemoteWakeHost::_nowMillis() const
{
    if (!_link)
        refuse(kChanged);
    return _link->controller().clock().wallMillis();
}

// Integer division drops the fraction: 1,999 ms counts as 1 s. Offer times are compared in these
// whole seconds.
qint64 RemoteWakeHost::_nowSeconds() const { return _nowMillis() / 1000; }

QCoro::Task<Json> RemoteWakeHost::_inspect() const
{
    // The copy lives in the coroutine frame, so the inspection does not lean on the member if the
    // host is destroyed while it is suspended.
    const NativeWakeInspector inspector = _inspector;
    QCoro::Task<Json> inspecting = inspector.inspect();
    co_return co_await std::move(inspecting);
}

// Fetches a device's key with the revocation test on both sides of the wait. It throws on refusal,
// so a caller that gets a key back knows the device was not marked revoked when the wait ended.
QCoro::Task<QString> RemoteWakeHost::_checkedPeerKey(QString device)
{
    QPointer<RemoteWakeHost> self(this);
    const auto revoked = [self, device] {
        if (!self || !self->_link)
            refuse(kChanged);
        // This computer's own id skips the device list.
        if (device == self->_link->deviceId().value_or(QString()))
            return;
        for (const Json &entry : self->_link->devices()) {
            if (textOf(entry, "id") != device)
                continue;
            // Just an explicit revoked true or trusted false refuses; an entry lacking these
            // fields passes. The first entry with a matching id decides.
            if (entry.value("revoked", Json()) == true || entry.value("trusted", Json()) == false)
                refuse(QStringLiteral("Разрешение устройства отозвано"));
            return;
        }
    };
    revoked();
    if (!_peerKey)
        refuse(QStringLiteral("Удалённый запуск на этом устройстве не настроен"));
    QCoro::Task<QString> keying = _peerKey(device);
    const QString key = co_await std::move(keying);
    // The device list may have changed, or the host may have gone, while the key was being
    // fetched.
    revoked();
    co_return key;
}

// A request this computer makes about itself needs no setting; for other requests the
// "wake_mediator" access flag decides.
bool RemoteWakeHost::_mediatorAllowed(const Json &intent) const
{
    const QString own = _link ? _link->deviceId().value_or(QString()) : QString();
    // The emptiness test matters when no device id is set: without it, an intent with empty sender
    // and target would match as this computer.
    if (!own.isEmpty() && textOf(intent, "sender") == own && textOf(intent, "target") == own)
        return true;
    return accessFlag(_settings(), "wake_mediator");
}

// Turns a target's signed offer and its owner's policy into a stored profile. Shape is tested
// first, then keys and signature, freshness, owner permission and a shared LAN; after that
// identities are tested again and the journal is written. Refusals are thrown, and self is tested
// after waits because the host can be destroyed during them.
QCoro::Task<Json> RemoteWakeHost::configure(Json payload, Json intent, Json)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    if (!_mediatorAllowed(intent))
        refuse(QStringLiteral("На этом устройстве не разрешена передача сигнала пробуждения"));
    const QString invalid = QStringLiteral("wake_offer_invalid");
    if (!payload.is_object() || payload.size() != 2 || !payload.contains("offer") || !payload.contains("policy")
        || !payload["offer"].is_object() || !payload["policy"].is_object())
        refuse(invalid);
    const Json offerRecord = payload["offer"];
    // The length limit is applied before the body is decoded, so oversized text is not parsed.
    if (offerRecord.size() != 2 || !isText(offerRecord, "body") || !isText(offerRecord, "signature")
        || QString::fromStdString(offerRecord["body"].get<std::string>()).size() > kMaxOfferBody)
        refuse(invalid);
    const Json body = decodeRecordBody(offerRecord["body"]);
    const QString network = _link->networkId().value_or(QString());
    const QString requester = textOf(intent, "sender");
    // The offer is an answer the target gave to the requester, so the roles are reversed against
    // the intent. If laptop L asks this mediator to set up desktop D, the intent's sender is L,
    // while the body's sender is D and its target is L.
    if (!body.is_object() || body.size() != 11 || integerOf(body, "version") != 1
        || textOf(body, "kind") != QLatin1String("resource-result") || textOf(body, "state") != QLatin1String("completed")
        || !isText(body, "network") || textOf(body, "network") != network || !isText(body, "target")
        || textOf(body, "target") != requester || !isText(body, "sender") || !body.contains("result")
        || !body["result"].is_object())
        refuse(invalid);
    const QString target = textOf(body, "sender");

    QCoro::Task<QString> targetKeying = _checkedPeerKey(target);
    const QString targetKey = co_await std::move(targetKeying);
    QCoro::Task<QString> requesterKeying = _checkedPeerKey(requester);
    const QString requesterKey = co_await std::move(requesterKeying);
    if (!self)
        refuse(kChanged);
    // Up to here the body is just a claim: its sender merely chose which key to fetch. The
    // signature, tested with that key, ties the offer to the target.
    QCoro::Task<bool> verifying = _link->deviceVault().verify(offerRecord, targetKey);
    const bool verified = co_await std::move(verifying);
    if (!self)
        refuse(kChanged);
    if (!verified)
        refuse(QStringLiteral("wake_offer_signature"));

    const Json &offered = body["result"];
    const qint64 now = _nowSeconds();
    const std::optional<qint64> expires = integerOf(offered, "expires");
    const std::optional<qint64> issued = integerOf(body, "issued");
    static const TextPattern hex64(QStringLiteral("[a-f0-9]{64}"));
    // With now at 1000, expires must lie in 1000 to 1065 and issued in 935 to 1005, which leaves 5
    // seconds for a clock running ahead. The requester_key comparison binds the offer to the key
    // this mediator holds for the requester, so an offer made for a former key is refused.
    if (textOf(offered, "kind") != QLatin1String("wake-offer") || integerOf(offered, "protocol") != 1
        || textOf(offered, "network") != network || !isText(offered, "network") || textOf(offered, "target") != target
        || !isText(offered, "target") || textOf(offered, "requester") != requester || !isText(offered, "requester")
        || textOf(offered, "requester_key") != requesterKey || !isText(offered, "requester_key") || !expires
        || *expires < now || *expires > now + kOfferWindowSeconds || !issued || *issued < now - kOfferWindowSeconds
        || *issued > now + kOfferAheadSeconds || !isText(offered, "configuration")
        || !hex64.matches(textOf(offered, "configuration")) || !offered.contains("interfaces")
        || !offered["interfaces"].is_array() || offered["interfaces"].size() > std::size_t(kMaxOfferInterfaces))
        refuse(QStringLiteral("wake_offer_expired"));
    const QString configuration = textOf(offered, "configuration");

    // The policy is verified separately from the offer, against the same target key, network and
    // device.
    QCoro::Task<Json> checking =
        verifyWakePermission(payload["policy"], _link->deviceVault(), targetKey, network, target, _link->controller().clock());
    const Json permission = co_await std::move(checking);
    if (!self)
        refuse(kChanged);
    // A permission covers one configuration. If the target's configuration differs from the one
    // the owner approved, the offer is refused even though both records verify.
    if (permission.value("enabled", Json()) != true || textOf(permission, "configuration") != configuration)
        refuse(QStringLiteral("Удалённый запуск выключен на целевом компьютере"));

    QCoro::Task<Json> inspecting = _inspect();
    const Json local = co_await std::move(inspecting);
    if (!self)
        refuse(kChanged);
    // A missing interface list counts as empty, and without a matching pair no profile is stored.
    const std::optional<Json> pair = selectWakeLANPair(local.value("interfaces", Json::array()), offered["interfaces"]);
    if (!pair)
        refuse(QStringLiteral("Устройства не имеют подходящего общего сетевого подключения"));

    // The signature, policy and inspection waits gave time for a sign-out, key change or
    // revocation, so scope, both keys and the mediator right are established again before anything
    // is stored.
    check(scope);
    QCoro::Task<QString> targetAgain = _checkedPeerKey(target);
    const QString targetNow = co_await std::move(targetAgain);
    QCoro::Task<QString> requesterAgain = _checkedPeerKey(requester);
    const QString requesterNow = co_await std::move(requesterAgain);
    if (!self)
        refuse(kChanged);
    if (targetNow != targetKey || requesterNow != requesterKey || !_mediatorAllowed(intent))
        refuse(QStringLiteral("Разрешения устройства изменились"));
    // The two key lookups were waits too, so the scope is tested once more.
    check(scope);

    // The id depends on network, target and method but not on the requester. Two requesters for
    // one target therefore share a record, and configuring again replaces it instead of adding
    // another.
    Json which = Json::array({network.toStdString(), target.toStdString(), "wol"});
    const QString profileId = wakeDigest(which);
    // A provisional random revision; it is replaced below by the stored one if the content turns
    // out unchanged.
    QString revision = wakeDigest(Json(wakeNonce().toStdString()));
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> reading = journal.read(QStringLiteral("profile-") + profileId);
    const std::optional<Json> existing = co_await std::move(reading);
    if (!self)
        refuse(kChanged);
    const qint64 generation = integerOf(permission, "generation").value_or(0);
    // An older policy cannot replace a newer one: with generation 5 stored, 4 is refused and 5 is
    // accepted. The comparison applies while the target key is the same.
    if (existing && textOf(*existing, "target_key") == targetKey
        && integerOf(*existing, "policy_generation").value_or(0) > generation)
        refuse(QStringLiteral("wake_permission_stale"));

    // Requesters already allowed are carried over, so adding a second one does not remove the
    // first. The current requester's key is then added or updated.
    Json allowed = existing && existing->contains("allowed") && (*existing)["allowed"].is_object() ? (*existing)["allowed"]
                                                                                                  : Json::object();
    allowed[requester.toStdString()] = requesterKey.toStdString();
    Json content = Json::object();
    content["network"] = network.toStdString();
    content["target"] = target.toStdString();
    content["target_key"] = targetKey.toStdString();
    content["configuration"] = configuration.toStdString();
    content["pair"] = *pair;
    content["policy_generation"] = generation;
    content["policy_until"] = integerOf(permission, "expires").value_or(0);
    content["method"] = "wol";
    content["allowed"] = allowed;
    content["native"] = false;
    // Taken before digest, revision and profile are added, so the digest covers the content and
    // not itself.
    const QString digest = wakeDigest(content);
    // Repeating an identical configure keeps the revision. A new requester or a later policy_until
    // changes the digest, so the random revision stands.
    if (existing && textOf(*existing, "digest") == digest && isText(*existing, "revision"))
        revision = textOf(*existing, "revision");
    Json record = content;
    record["digest"] = digest.toStdString();
    record["revision"] = revision.toStdString();
    record["profile"] = profileId.toStdString();
    check(scope);
    // The record goes in before the index, so a new id is not listed ahead of its profile.
    QCoro::Task<> writing = journal.write(QStringLiteral("profile-") + profileId, record);
    co_await std::move(writing);
    if (!self)
        refuse(kChanged);

    QCoro::Task<std::optional<Json>> listing = journal.read(QStringLiteral("configured-profiles-v2"));
    const std::optional<Json> configured = co_await std::move(listing);
    if (!self)
        refuse(kChanged);
    Json items = configured && configured->contains("items") && (*configured)["items"].is_array() ? (*configured)["items"]
                                                                                                  : Json::array();
    // An id already listed skips the limit, so a known target can still be reconfigured when 64
    // are stored; a new id is refused at that point.
    if (std::find(items.begin(), items.end(), Json(profileId.toStdString())) == items.end()) {
        if (items.size() >= std::size_t(kMaxProfiles))
            refuse(QStringLiteral("Достигнут предел настроенных целей"));
        items.push_back(profileId.toStdString());
        Json list = Json::object();
        list["items"] = items;
        QCoro::Task<> saving = journal.write(QStringLiteral("configured-profiles-v2"), list);
        co_await std::move(saving);
        if (!self)
            refuse(kChanged);
    }
    check(scope);
    Json reply = Json::object();
    reply["profile"] = profileId.toStdString();
    reply["revision"] = revision.toStdString();
    reply["target"] = target.toStdString();
    reply["target_key"] = targetKey.toStdString();
    reply["configuration"] = configuration.toStdString();
    reply["method"] = "wol";
    reply["configured"] = true;
    // Configuring just stores the route; no wake signal was sent, so nothing has been proven to
    // work.
    reply["verified"] = false;
    co_return reply;
}

// Lists the stored profiles the sender may use, reading the index and then each record. It changes
// nothing itself, and profiles that do not match are left out without an error.
QCoro::Task<Json> RemoteWakeHost::routes(Json intent, Json)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    if (!_mediatorAllowed(intent))
        refuse(QStringLiteral("Передача сигнала не разрешена"));
    const QString sender = textOf(intent, "sender");
    QCoro::Task<QString> keying = _checkedPeerKey(sender);
    const QString senderKey = co_await std::move(keying);
    if (!self)
        refuse(kChanged);
    const QString network = _link->networkId().value_or(QString());
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> listing = journal.read(QStringLiteral("configured-profiles-v2"));
    const std::optional<Json> configured = co_await std::move(listing);
    if (!self)
        refuse(kChanged);
    const Json items = configured && configured->contains("items") && (*configured)["items"].is_array()
                           ? (*configured)["items"]
                           : Json::array();
    Json profiles = Json::array();
    for (const Json &item : items) {
        if (!item.is_string())
            continue;
        const QString id = QString::fromStdString(item.get<std::string>());
        QCoro::Task<std::optional<Json>> reading = journal.read(QStringLiteral("profile-") + id);
        const std::optional<Json> record = co_await std::move(reading);
        if (!self)
            refuse(kChanged);
        // The allowed map holds the sender's key as it was at configure time. If that key has
        // changed since, the profile is left out until configure stores the new one.
        if (!record || textOf(*record, "network") != network || !record->contains("allowed")
            || !(*record)["allowed"].is_object() || textOf((*record)["allowed"], sender.toUtf8().constData()) != senderKey)
            continue;
        QCoro::Task<QString> targetKeying = _checkedPeerKey(textOf(*record, "target"));
        const QString targetKey = co_await std::move(targetKeying);
        if (!self)
            refuse(kChanged);
        // A target whose key has changed is no longer the one this profile was made for, so the
        // profile is left out.
        if (targetKey != textOf(*record, "target_key"))
            continue;
        // Worked out after the access tests, so profiles the sender cannot use do not reach this
        // step.
        QCoro::Task<qint64> cooling = _cooldownSeconds(id, *record);
        const qint64 cooldown = co_await std::move(cooling);
        if (!self)
            refuse(kChanged);
        Json entry = Json::object();
        entry["profile"] = id.toStdString();
        // Fields missing from the record become empty text, so an entry keeps the same set of
        // fields.
        entry["revision"] = (*record).value("revision", Json(""));
        entry["target"] = (*record).value("target", Json(""));
        entry["target_key"] = (*record).value("target_key", Json(""));
        entry["configuration"] = (*record).value("configuration", Json(""));
        entry["method"] = (*record).value("method", Json(""));
        entry["configured"] = true;
        entry["verified"] = false;
        entry["cooldown_seconds"] = cooldown;
        profiles.push_back(entry);
    }
    // The loop waits several times per profile. A list gathered while the account or device
    // changed is dropped here instead of being returned.
    check(scope);
    Json reply = Json::object();
    reply["profiles"] = profiles;
    co_return reply;
}

} // namespace quillon
