/*
 * Finds the key of another device in the network from records signed by the network's owner.
 * refresh() pins the owner key from grants in the vault, fetches the membership list from the
 * relay and passes it to accept(), which validates and saves it. The class's peerKey() then
 * validates the saved copy again and returns the member's key. These steps note scope() at the
 * start and compare it after waiting, so an answer for an earlier connection is not used.
 * powerPeerKey() tries the direct pairing grant first and turns to the membership list when that
 * is refused.
 */
#include "network_power_trust.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "json_members.h"
#include "network.h"
#include "shared_flight.h"
#include "strict_json.h"
#include "workspace.h"

#include <QHash>

namespace quillon {

namespace {

// The type matters: powerPeerKey() catches FormatError to move on from a refused grant to the
// membership list.
[[noreturn]] void refuse(const char16_t *text)
{
    const QString sentence = QString::fromUtf16(text);
    throw FormatError(sentence, sentence);
}

// Used both when the connection changed during a wait and when this object was destroyed
// meanwhile.
const char16_t kChanged[] = u"Изменилось подключение сети";

// A value that is not a string gives no value, which keeps it apart from an empty string.
std::optional<QString> textOf(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

// Judges the decoded length, so 44 characters of padded base64 can pass while 32 plain characters
// cannot. Malformed base64 counts as false instead of escaping as an exception.
bool isKeyOf32Bytes(const Json &value)
{
    if (!value.is_string())
        return false;
    try {
        return fromBase64(QByteArray::fromStdString(value.get<std::string>())).size() == 32;
    } catch (const FormatError &) {
        return false;
    }
}

// The values are guarded pointers, so an entry whose object has been destroyed reads as null. The
// table has no lock and must be used from one thread.
QHash<const NetworkLink *, QPointer<NetworkPowerTrust>> &instances()
{
    static QHash<const NetworkLink *, QPointer<NetworkPowerTrust>> table;
    return table;
}

} // namespace

NetworkPowerTrust &NetworkPowerTrust::forLink(NetworkLink &link)
{
    // This reference points into the table. Nothing between here and the return may insert or
    // remove entries, because a rehash would leave it dangling.
    QPointer<NetworkPowerTrust> &entry = instances()[&link];
    if (!entry) {
        // A child of the link: the entry goes with it.
        entry = new NetworkPowerTrust(link);
        // Only the address is captured, to serve as a key. When destroyed is emitted the link is
        // already being torn down, so the handler must not use it as a NetworkLink.
        const NetworkLink *key = &link;
        connect(&link, &QObject::destroyed, [key] { instances().remove(key); });
    }
    return *entry;
}

NetworkPowerTrust::NetworkPowerTrust(NetworkLink &link) : QObject(&link), _link(&link) {}

// Gives 0 only when the link is gone, a state in which check() refuses.
qint64 NetworkPowerTrust::now() const { return _link ? _link->controller().clock().unixSeconds() : 0; }

// Joins server, network and device, as in "S|n1|d2", so a change in any of them gives a different
// text. A missing id leaves its part empty, and without a link the whole text is empty.
QString NetworkPowerTrust::scope() const
{
    if (!_link)
        return {};
    return _link->serverBase() + u'|' + _link->networkId().value_or(QString()) + u'|'
           + _link->deviceId().value_or(QString());
}

// Names the vault entry by network, so the lists of two networks do not overwrite each other and
// accept() compares revisions within one network.
QString NetworkPowerTrust::slot() const
{
    return QStringLiteral("power_membership_") + (_link ? _link->networkId().value_or(QString()) : QString());
}

// Hashes the decoded key bytes, not the base64 text. The result is the last part of the path that
// _sync() requests.
QString NetworkPowerTrust::rootID(const QString &key) { return resourceHash(fromBase64(key.toLatin1())); }

// Called again after awaits with the scope noted before them. The link is tested for null before
// it is used, so the order of these conditions matters.
void NetworkPowerTrust::check(const QString &wanted) const
{
    if (_closed || !_link || _link->disposed() || scope() != wanted || !_link->signedIn() || !_link->trusted())
        refuse(kChanged);
}

// Becomes true once accept() has saved a list for the present scope. A switch of network or device
// makes it false without any reset, because _readyScope no longer matches. Unlike check(), it
// reports the state and does not throw.
bool NetworkPowerTrust::ready() const
{
    return !_closed && _link && !_link->disposed() && _readyScope == scope() && _link->signedIn()
           && _link->trusted();
}

QCoro::Task<QString> NetworkPowerTrust::pinnedRoot()
{
    QPointer<NetworkPowerTrust> self(this);
    const QString noted = scope();
    check(noted);
    DeviceVault &vault = _link->deviceVault();
    const QString network = _link->networkId().value_or(QString());
    const QString device = _link->deviceId().value_or(QString());
    QCoro::Task<Json> reading = vault.state();
    const Json state = co_await std::move(reading);
    // This object can be destroyed while the coroutine is suspended, so self is tested after each
    // await before any member is touched.
    if (!self)
        refuse(kChanged);
    QCoro::Task<QString> keying = vault.publicKey();
    const QString ownKey = co_await std::move(keying);
    if (!self)
        refuse(kChanged);
    const qint64 current = now();
    QStringList roots;
    const Json &grants = jsonAt(state, "peer_grants");
    if (grants.is_object()) {
        // Grants are stored under "network|device". The separator is part of the prefix, so "n1|"
        // matches "n1|d2" but not "n10|d2".
        const std::string prefix = QString(network + u'|').toStdString();
        for (const auto &[key, entry] : grants.items()) {
            if (key.rfind(prefix, 0) != 0 || !entry.is_object())
                continue;
            const std::optional<QString> ownerKey = textOf(jsonAt(entry, "owner_key"));
            const Json &grant = jsonAt(entry, "grant");
            // The signature is checked against the owner key stored beside the grant. An entry
            // that fails is skipped, so one bad grant does not hide a good one.
            if (!ownerKey || !grant.is_object() || !verifySignedRecord(grant, *ownerKey))
                continue;
            // A signed body that does not decode is damage, not a skip.
            const Json body = decodeRecordBody(jsonAt(grant, "body"));
            const std::optional<qint64> notBefore = jsonInteger(jsonAt(body, "not_before"));
            const std::optional<qint64> expires = jsonInteger(jsonAt(body, "expires"));
            // A grant counts only if it was made for this device, with its present key, in this
            // network. Both ends of the time window are inclusive: at time 1000, a grant expiring
            // at 1000 still holds and one expiring at 999 does not.
            if (jsonAt(body, "kind") != "grant" || jsonInteger(jsonAt(body, "version")) != 1
                || jsonAt(body, "network") != network.toStdString() || jsonAt(body, "subject") != device.toStdString()
                || jsonAt(body, "subject_key") != ownKey.toStdString() || !notBefore || *notBefore > current
                || !expires || *expires < current)
                continue;
            // Grants for several peers may come from the same owner, and that owner is counted
            // once.
            if (!roots.contains(*ownerKey))
                roots.push_back(*ownerKey);
        }
    }
    check(noted);
    // No root means no owner has been confirmed, and two leave no rule for choosing between them.
    // Both cases are refused.
    if (roots.size() != 1)
        refuse(u"Нужно подтвердить владельца сети один раз при подключении устройства");
    co_return roots.front();
}

QCoro::Task<> NetworkPowerTrust::refresh(bool force)
{
    // Later callers, forced ones too, join the request already running and share its outcome. The
    // local copy of the pointer keeps the flight alive even if this object goes away.
    if (const std::shared_ptr<SharedFlight> running = _syncing) {
        co_await SharedFlight::wait(running);
        co_return;
    }
    // An unusable connection ends the refresh without an error. Callers that need a usable one
    // call check() themselves.
    if (_closed || !_link || _link->disposed() || !_link->signedIn() || !_link->trusted())
        co_return;
    const QString current = scope();
    // A new connection starts without the wait left over from the previous one.
    if (_lastScope != current) {
        _lastScope = current;
        _nextRefresh = 0;
    }
    if (!force && now() < _nextRefresh)
        co_return;
    // Set before the request, so a failed attempt also delays the next unforced one. A forced
    // refresh ignores the delay but starts it anew.
    _nextRefresh = now() + kRefreshSpacingSeconds;
    QPointer<NetworkPowerTrust> self(this);
    const std::shared_ptr<SharedFlight> flight = SharedFlight::launch(_sync(current));
    // A flight that has already finished leaves nothing to wait for, so it is not shared.
    if (!flight->done())
        _syncing = flight;
    // The failure is held back until _syncing has been cleared, otherwise later calls would join a
    // finished flight.
    std::exception_ptr failure;
    try {
        co_await SharedFlight::wait(flight);
    } catch (...) {
        failure = std::current_exception();
    }
    // Compares with its own flight, so that a newer one is not cleared by mistake.
    if (self && _syncing == flight)
        _syncing.reset();
    if (failure)
        std::rethrow_exception(failure);
}

// The scope is taken by value, because a reference might not survive the suspensions. It is the
// scope refresh() saw, so a switch before or during the fetch is noticed.
QCoro::Task<> NetworkPowerTrust::_sync(QString wanted)
{
    QPointer<NetworkPowerTrust> self(this);
    QCoro::Task<QString> pinning = pinnedRoot();
    const QString root = co_await std::move(pinning);
    if (!self)
        refuse(kChanged);
    check(wanted);
    QCoro::Task<Json> fetching = _link->call(QStringLiteral("/api/power-membership/") + rootID(root));
    const Json reply = co_await std::move(fetching);
    if (!self)
        refuse(kChanged);
    check(wanted);
    // The reply is not used directly: it counts only after accept() has validated and saved it.
    QCoro::Task<Json> accepting = accept(reply, root);
    co_await std::move(accepting);
}

QCoro::Task<Json> NetworkPowerTrust::validate(Json packet, QString root)
{
    QPointer<NetworkPowerTrust> self(this);
    const QString noted = scope();
    check(noted);
    DeviceVault &vault = _link->deviceVault();
    const QString network = _link->networkId().value_or(QString());
    const QString device = _link->deviceId().value_or(QString());
    QCoro::Task<QString> keying = vault.publicKey();
    const QString ownKey = co_await std::move(keying);
    if (!self)
        refuse(kChanged);
    check(noted);
    const qint64 current = now();

    const Json &signedRecord = jsonAt(packet, "signed");
    // The outer object and the signed record must have exactly two members each, and the owner key
    // must be the pinned root. The signature is verified before the body is decoded, so no field
    // of an unsigned list is acted on.
    if (!packet.is_object() || packet.size() != 2 || jsonAt(packet, "owner_key") != root.toStdString()
        || !signedRecord.is_object() || signedRecord.size() != 2 || !verifySignedRecord(signedRecord, root))
        refuse(u"Подпись состава сети не подтверждена");
    // Measured on the encoded text before decoding, so an oversized list is not parsed at all.
    if (QString::fromStdString(signedRecord.at("body").get<std::string>()).size() > kMaxBodyChars)
        refuse(u"Состав сети слишком большой");

    const Json body = decodeRecordBody(signedRecord.at("body"));
    const std::optional<qint64> revision = jsonInteger(jsonAt(body, "revision"));
    const std::optional<qint64> issued = jsonInteger(jsonAt(body, "issued"));
    const std::optional<qint64> expires = jsonInteger(jsonAt(body, "expires"));
    const Json &members = jsonAt(body, "members");
    // Exactly eight members are allowed, the ones tested here, so an extra field is refused as
    // firmly as a missing one. The issue time may lie ahead of the local clock by at most
    // kIssuedLeadSeconds. At time 1000, a list issued at 900 and expiring at 1000 passes these
    // time tests if its 100 seconds are within kMaxLifetimeSeconds, while one expiring at 999
    // fails.
    if (body.size() != 8 || !body.contains("issuer") || jsonInteger(jsonAt(body, "version")) != 1
        || jsonAt(body, "kind") != "network-power-members" || jsonAt(body, "network") != network.toStdString()
        || !revision || *revision < 1 || !issued || *issued > current + kIssuedLeadSeconds || !expires
        || *expires < current || *expires <= *issued || *expires - *issued > kMaxLifetimeSeconds
        || !members.is_array() || members.empty() || members.size() > kMaxMembers)
        refuse(u"Состав сети устарел или повреждён");

    // The allowed characters leave out "|", the separator in scopes and grant keys.
    static const TextPattern devicePattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    // Ids must rise strictly in byte order, which rules out duplicates with one comparison per
    // entry. "d1", "d10", "d2" passes, while "d2", "d2" or "d2", "d10" is refused. The first id is
    // always greater than this empty start, since the pattern asks for at least one character.
    std::string previous;
    bool selfListed = false;
    bool issuerListed = false;
    for (const Json &entry : members) {
        const std::optional<QString> id = textOf(jsonAt(entry, "device"));
        const std::optional<qint64> until = jsonInteger(jsonAt(entry, "expires"));
        // A member's expiry must lie after the issue time and no later than the list's own. For a
        // list issued at 100 and expiring at 200, a member may have 101 to 200. One malformed
        // entry refuses the whole list.
        if (!entry.is_object() || entry.size() != 3 || !id || !devicePattern.matches(*id)
            || !(id->toStdString() > previous) || !isKeyOf32Bytes(jsonAt(entry, "key")) || !until
            || *until > *expires || *until <= *issued)
            refuse(u"Некорректное устройство сети");
        previous = id->toStdString();
        // This device must appear under its present key and be unexpired. Other members may
        // already have expired without spoiling the list; peerKey() tests the one it is asked for.
        if (*id == device && jsonAt(entry, "key") == ownKey.toStdString() && *until >= current)
            selfListed = true;
        if (jsonAt(entry, "device") == jsonAt(body, "issuer"))
            issuerListed = true;
    }
    // A list that leaves out this device or its own issuer is refused, even with a valid
    // signature.
    if (!selfListed || !issuerListed)
        refuse(u"Установка не подтверждена владельцем сети");
    co_return body;
}

QCoro::Task<Json> NetworkPowerTrust::accept(Json packet, QString root)
{
    QPointer<NetworkPowerTrust> self(this);
    const QString noted = scope();
    // validate() gets its own copies, because packet and root are needed again for the record
    // saved below.
    QCoro::Task<Json> validating = validate(packet, root);
    const Json body = co_await std::move(validating);
    if (!self)
        refuse(kChanged);
    check(noted);

    DeviceVault &vault = _link->deviceVault();
    const std::string slotKey = slot().toStdString();
    // The captures live in this lambda object, not in the coroutine frame. It must stay a named
    // local until the section has been awaited, or the suspended body could read destroyed
    // captures.
    auto store = [self, &vault, noted, slotKey, packet, root, body]() -> QCoro::Task<> {
        // The state is read inside the section given to exclusive(), so the comparison and the
        // save below work from the same copy.
        Json state = co_await vault.state();
        if (!self)
            refuse(kChanged);
        self->check(noted);
        const Json &kept = jsonAt(state, slotKey.c_str());
        // Dereferenced without a test because validate() returns only bodies in which both numbers
        // are present.
        const qint64 revision = *jsonInteger(body.at("revision"));
        const qint64 issued = *jsonInteger(body.at("issued"));
        if (kept.is_object()) {
            const std::optional<qint64> keptRevision = jsonInteger(jsonAt(kept, "revision"));
            const std::optional<qint64> keptIssued = jsonInteger(jsonAt(kept, "issued"));
            const Json &keptBody = jsonAt(jsonAt(jsonAt(kept, "packet"), "signed"), "body");
            // Neither number may go back, and the same pair must carry the same body. With
            // revision 5 issued at 100 kept, 4 at 200 and 6 at 90 are refused, as is 5 at 100 with
            // another body; 5 at 120, 6 at 100 and an identical repeat are accepted. A record kept
            // under a different root is not replaced.
            if (jsonAt(kept, "root") != root.toStdString() || !keptRevision || !keptIssued
                || revision < *keptRevision || issued < *keptIssued
                || (revision == *keptRevision && issued == *keptIssued
                    && keptBody != packet.at("signed").at("body")))
                refuse(u"Отклонено устаревшее разрешение сети");
        }
        Json record = Json::object();
        record["root"] = root.toStdString();
        record["revision"] = revision;
        record["issued"] = issued;
        record["packet"] = packet;
        // Only this network's entry is replaced; the rest of the state is written back as it was
        // read.
        state[slotKey] = std::move(record);
        co_await vault.save(std::move(state));
        if (!self)
            refuse(kChanged);
        // The connection may change during the write. The record is then already stored, but the
        // refusal keeps _readyScope from being set.
        self->check(noted);
    };
    QCoro::Task<> section = vault.exclusive(store);
    co_await std::move(section);
    if (!self)
        refuse(kChanged);
    check(noted);
    // Set only after the list has been saved and the scope confirmed once more, since ready()
    // relies on it.
    _readyScope = noted;
    co_return body;
}

QCoro::Task<QString> NetworkPowerTrust::peerKey(QString device)
{
    QPointer<NetworkPowerTrust> self(this);
    const QString noted = scope();
    QCoro::Task<QString> pinning = pinnedRoot();
    const QString root = co_await std::move(pinning);
    if (!self)
        refuse(kChanged);
    check(noted);
    try {
        // Forced, so the spacing between refreshes does not delay news of a changed list. A
        // refresh already running is joined.
        co_await refresh(true);
    } catch (...) {
        // Any failure of the refresh ends here, including a list that accept() refused, and the
        // copy saved earlier is used. A lost object or a changed connection still stops the call.
        if (!self)
            refuse(kChanged);
        // The kept copy serves while the relay cannot be reached.
        check(noted);
    }
    if (!self)
        refuse(kChanged);
    check(noted);
    QCoro::Task<Json> reading = _link->deviceVault().state();
    const Json state = co_await std::move(reading);
    if (!self)
        refuse(kChanged);
    check(noted);
    const Json &kept = jsonAt(state, slot().toStdString().c_str());
    // The saved list must belong to the owner pinned at the start of this call.
    if (!kept.is_object() || jsonAt(kept, "root") != root.toStdString() || !jsonAt(kept, "packet").is_object())
        refuse(u"Подписанные права устройств ещё не получены");
    // Validated again because time has passed since it was saved: the list or this device's
    // membership may have expired, or the device's key may have changed.
    QCoro::Task<Json> validating = validate(kept.at("packet"), root);
    const Json body = co_await std::move(validating);
    if (!self)
        refuse(kChanged);
    check(noted);
    const qint64 current = now();
    for (const Json &entry : body.at("members")) {
        const std::optional<qint64> until = jsonInteger(jsonAt(entry, "expires"));
        // Tested for each member, since one may expire before the list does. Ids are unique, so at
        // most one entry can match.
        if (jsonAt(entry, "device") == device.toStdString() && until && *until >= current)
            co_return QString::fromStdString(entry.at("key").get<std::string>());
    }
    refuse(u"Устройство не разрешено владельцем сети");
}

// Switching on only tries to fetch a fresh list, and a failed fetch is tolerated while the
// connection stays the same. Switching off still checks the connection but does nothing more. The
// choice itself is not stored here.
QCoro::Task<> NetworkPowerTrust::enable(bool on)
{
    QPointer<NetworkPowerTrust> self(this);
    const QString noted = scope();
    check(noted);
    if (!on)
        co_return;
    try {
        co_await refresh(true);
    } catch (...) {
        if (!self)
            refuse(kChanged);
        check(noted);
    }
}

// Answers from the pairing grant in the vault, without asking the relay, and refuses when no valid
// grant exists for that device.
QCoro::Task<QString> peerKey(NetworkLink &link, QString device)
{
    QPointer<NetworkLink> guard(&link);
    DeviceVault &vault = link.deviceVault();
    const QString network = link.networkId().value_or(QString());
    const QString self = link.deviceId().value_or(QString());
    QCoro::Task<QString> keying = vault.publicKey();
    const QString ownKey = co_await std::move(keying);
    if (!guard)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    // This device needs no grant for itself. The test for an empty id keeps an empty argument from
    // matching while the link has no device id.
    if (!self.isEmpty() && device == self)
        co_return ownKey;
    QCoro::Task<Json> reading = vault.state();
    const Json state = co_await std::move(reading);
    if (!guard)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    const qint64 current = link.controller().clock().unixSeconds();
    // The same "network|device" key that pinnedRoot() walks through, here for one peer: "n1|d2"
    // for device d2 in network n1.
    const Json &entry = jsonAt(jsonAt(state, "peer_grants"), QString(network + u'|' + device).toStdString().c_str());
    const std::optional<QString> ownerKey = textOf(jsonAt(entry, "owner_key"));
    const Json &grant = jsonAt(entry, "grant");
    const std::optional<QString> deviceKey = textOf(jsonAt(entry, "device_key"));
    if (!ownerKey || !deviceKey || !grant.is_object() || !verifySignedRecord(grant, *ownerKey))
        refuse(u"Подключите устройство по его защищённому коду");
    const Json body = decodeRecordBody(jsonAt(grant, "body"));
    // The subject is this device and the target is the peer. Comparing subject_key as well refuses
    // a grant made for a different key of this device.
    if (jsonAt(body, "subject") != self.toStdString() || jsonAt(body, "network") != network.toStdString()
        || jsonAt(body, "target") != device.toStdString() || jsonAt(body, "subject_key") != ownKey.toStdString())
        refuse(u"Подключите устройство по его защищённому коду");
    const std::optional<qint64> notBefore = jsonInteger(jsonAt(body, "not_before"));
    const std::optional<qint64> expires = jsonInteger(jsonAt(body, "expires"));
    // Both limits are inclusive, so a grant is valid in the very second it starts and in the
    // second it expires.
    if (!notBefore || *notBefore > current || !expires || *expires < current)
        refuse(u"Привязка устройства истекла");
    co_return *deviceKey;
}

QCoro::Task<QString> powerPeerKey(NetworkLink &link, QString device)
{
    QPointer<NetworkLink> guard(&link);
    try {
        QCoro::Task<QString> pairing = peerKey(link, device);
        // Only a FormatError leads on to the membership list. Other exceptions go to the caller.
        co_return co_await std::move(pairing);
    } catch (const FormatError &) {
    }
    // forLink() needs a live link, so the guard is tested again after the wait.
    if (!guard)
        throw UserError(QStringLiteral("Связь с сервером закрыта"));
    QCoro::Task<QString> membership = NetworkPowerTrust::forLink(link).peerKey(device);
    co_return co_await std::move(membership);
}

} // namespace quillon
