// The wake host's acting side: reservation and signal on a mediator; offer,
// arming, status, readiness and the start of an armed test on a target.

#include "remote_wake_host.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "codex_bridge.h"
#include "crypto.h"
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

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace quillon {

namespace {

using wake_checks::integerOf;
using wake_checks::isText;
using wake_checks::kChanged;
using wake_checks::refuse;
using wake_checks::textOf;

bool matches(const Json &object, const char *key, const QString &pattern)
{
    return isText(object, key) && TextPattern(pattern).matches(textOf(object, key));
}

// Turns a prefix length into a dotted mask. The shift is done in 64 bits and then cut to the low
// 32, so prefix 24 shifts by 8 and leaves 0xFFFFFF00, printed as 255.255.255.0. The prefix must
// lie between 0 and 32; offer passes 8 to 30.
QString prefixMask(qint64 prefix)
{
    const quint32 number = quint32(0xFFFFFFFFull << (32 - prefix));
    return QStringLiteral("%1.%2.%3.%4")
        .arg(number >> 24)
        .arg((number >> 16) & 0xFF)
        .arg((number >> 8) & 0xFF)
        .arg(number & 0xFF);
}

QString profileSlot(const QString &id) { return QStringLiteral("profile-") + id; }
// The cooldown has its own journal record beside the profile, so rewriting the profile, as reserve
// does, leaves the time of the last signal untouched.
QString cooldownSlot(const QString &id) { return QStringLiteral("cooldown-") + id; }

// A reservation still counts in the very second it expires. One without a whole-number expiry
// falls back to a second before now and so counts as expired, as does a null left by a spent
// reservation.
bool reservationCounts(const Json &reservation, qint64 now)
{
    return reservation.is_object() && integerOf(reservation, "expires").value_or(now - 1) >= now;
}

// Awaits a request for at most `limitMs` on the clock; none on a time-out.
QCoro::Task<std::optional<Json>> limited(Clock &clock, qint64 limitMs, QCoro::Task<Json> work)
{
    // Result and failure flag are shared with the running body because the body may outlive this
    // call: after a time-out nothing here cancels the work, and it can still write to them later.
    auto result = std::make_shared<std::optional<Json>>();
    auto failure = std::make_shared<bool>(false);
    // The body takes its values as parameters and not as captures. Parameters are moved into the
    // coroutine's own frame, while captures would die with the temporary lambda at the end of this
    // statement.
    QCoro::Task<> body = [](QCoro::Task<Json> work, std::shared_ptr<std::optional<Json>> result,
                            std::shared_ptr<bool> failure) -> QCoro::Task<> {
        // An exception from the request ends here as a flag, so callers get the same empty result
        // for a failed request as for one that ran out of time.
        try {
            *result = co_await std::move(work);
        } catch (...) {
            *failure = true;
        }
    }(std::move(work), result, failure);
    const std::shared_ptr<SharedFlight> flight = SharedFlight::launch(std::move(body));
    // Work that has already finished will not emit its signal again, so waiting for it would last
    // the whole limit. The wait is set up just for work still running.
    if (!flight->done()) {
        std::unique_ptr<Timer> timer = clock.createTimer();
        // The gate joins two possible endings into one wait. Nothing renames it; the wait ends
        // with its deletion, which the finished work or the timer brings about, whichever comes
        // first. A second deleteLater on the same object does no harm.
        auto *gate = new QObject;
        SignalWait ended(gate, &QObject::objectNameChanged);
        QObject::connect(flight.get(), &SharedFlight::finished, gate, &QObject::deleteLater);
        QObject::connect(timer.get(), &Timer::timeout, gate, &QObject::deleteLater);
        timer->start(limitMs, false);
        co_await ended;
    }
    if (!flight->done() || *failure)
        co_return std::nullopt;
    co_return *result;
}

} // namespace

// Seconds until a new signal can be reserved: the longer of the cooldown left and the life left in
// the record's reservation, and zero when neither holds.
QCoro::Task<qint64> RemoteWakeHost::_cooldownSeconds(QString profileId, Json record)
{
    // The host can be destroyed while a coroutine is suspended. The guarded pointer turns null
    // then, so it is tested after an await, before members are used again. The journal is a local
    // copy for the same reason.
    QPointer<RemoteWakeHost> self(this);
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> reading = journal.read(cooldownSlot(profileId));
    const std::optional<Json> cooldown = co_await std::move(reading);
    if (!self)
        refuse(kChanged);
    qint64 cool = 0;
    // Adding 999 rounds the remaining milliseconds up: 4200 ms left gives 5199 / 1000 = 5 seconds,
    // and 1 ms gives 1. Rounding down would report zero while the cooldown still refuses a signal.
    // A cooldown long past comes out negative and is raised to zero at the end.
    if (cooldown && integerOf(*cooldown, "time"))
        cool = (*integerOf(*cooldown, "time") + kCooldownMs - _nowMillis() + 999) / 1000;
    if (record.contains("reservation") && record["reservation"].is_object())
        cool = std::max(cool, integerOf(record["reservation"], "expires").value_or(0) - _nowSeconds());
    co_return std::max<qint64>(cool, 0);
}

// Holds the target for one sender's signal. It first checks the target's signed permission and
// brings the stored profile up to date with it, then looks at existing reservations and the
// cooldown, and writes the new reservation last. The later signal call must carry the signal id
// reserved here as its intent id.
QCoro::Task<Json> RemoteWakeHost::reserve(Json payload, Json intent, Json)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    if (!_mediatorAllowed(intent))
        refuse(QStringLiteral("Передача сигнала не разрешена"));
    // Exactly four fields are accepted, so an unknown extra field is refused along with a missing
    // one.
    if (!payload.is_object() || payload.size() != 4 || !payload.contains("policy") || !payload["policy"].is_object()
        || !matches(payload, "profile", QStringLiteral("[a-f0-9]{64}"))
        || !matches(payload, "signal_id", QStringLiteral("[A-Za-z0-9_-]{16,100}")) || !payload.contains("revision"))
        refuse(QStringLiteral("wake_reservation_invalid"));
    const QString profileId = textOf(payload, "profile");
    const QString signalId = textOf(payload, "signal_id");
    const QString network = _link->networkId().value_or(QString());

    VaultWakeJournal journal = this->journal();
    const Json revision = payload["revision"];
    QCoro::Task<AllowedProfile> allowing = _allowedProfile(
        profileId, intent,
        [revision](const Json &stored) { return isText(stored, "revision") && stored["revision"] == revision; },
        QStringLiteral("wake_profile_denied"));
    AllowedProfile allowed = co_await std::move(allowing);
    Json &profile = allowed.profile;
    const QString &senderKey = allowed.senderKey;
    const QString &targetKey = allowed.targetKey;

    QCoro::Task<Json> verifying = verifyWakePermission(payload["policy"], _link->deviceVault(), targetKey, network,
                                                       textOf(profile, "target"), _link->controller().clock());
    const Json permission = co_await std::move(verifying);
    if (!self)
        refuse(kChanged);
    const qint64 generation = integerOf(permission, "generation").value_or(0);
    const qint64 last = integerOf(profile, "policy_generation").value_or(0);
    // Generations may not go backwards: an older permission, replayed after a newer one was
    // stored, could otherwise switch a disabled target on again.
    if (generation < last)
        refuse(QStringLiteral("wake_permission_stale"));
    const QString configuration = textOf(permission, "configuration");
    const QString stale = textOf(profile, "configuration");
    // A changed configuration means that the stored route was tested against other settings. It
    // passes in one case, an amt profile whose permission has a newer generation; with the same
    // generation, or with another method, the check must be repeated.
    if (!stale.isEmpty() && stale != configuration
        && (textOf(profile, "method") != QLatin1String("amt") || generation <= last))
        refuse(QStringLiteral("Настройка целевого компьютера изменилась. Повторите проверку."));
    // The first permission a profile sees, when the stored generation is still 0, keeps the
    // revision. Going from 3 to 4 replaces it.
    const bool rotate = last >= 1 && generation > last;

    profile["configuration"] = configuration.toStdString();
    profile["policy_generation"] = generation;
    profile["policy_until"] = integerOf(permission, "expires").value_or(0);
    profile["disabled"] = permission.value("enabled", Json()) != true;
    if (rotate) {
        // The nonce makes the new revision impossible to work out from the old one and the
        // generation. Dropping the reservation with it stops a hold made under the old permission
        // from being used under the new one.
        Json turn = Json::array({profile["revision"], generation, wakeNonce().toStdString()});
        profile["revision"] = wakeDigest(turn).toStdString();
        profile["reservation"] = nullptr;
    }
    // The profile is stored before the two refusals below, so a permission that disables the
    // target is remembered even though this request fails; signal reads that flag from the
    // journal.
    QCoro::Task<> writing = journal.write(profileSlot(profileId), profile);
    co_await std::move(writing);
    if (!self)
        refuse(kChanged);
    if (profile["disabled"] == true)
        refuse(QStringLiteral("Удалённый запуск выключен на целевом компьютере"));
    // After a rotation the sender's revision is out of date, so this call is refused although its
    // permission was stored. The sender has to come back with the new revision.
    if (profile["revision"] != payload["revision"])
        refuse(QStringLiteral("Разрешение изменилось. Повторите проверку"));

    const qint64 now = _nowSeconds();
    const Json reservation = profile.value("reservation", Json());
    // A repeat by the same key with the same signal id gets the original expiry back, not a longer
    // one, so repeating cannot stretch the hold. A different sender or signal is turned away until
    // it expires.
    if (reservationCounts(reservation, now)) {
        if (textOf(reservation, "signal_id") != signalId || textOf(reservation, "key") != senderKey)
            refuse(QStringLiteral("wake_reservation_busy"));
        Json reply = Json::object();
        reply["reserved"] = true;
        reply["signal_id"] = signalId.toStdString();
        reply["expires"] = reservation["expires"];
        co_return reply;
    }
    QCoro::Task<std::optional<Json>> cooling = journal.read(cooldownSlot(profileId));
    const std::optional<Json> cooldown = co_await std::move(cooling);
    if (!self)
        refuse(kChanged);
    if (cooldown && _nowMillis() - integerOf(*cooldown, "time").value_or(0) < kCooldownMs)
        refuse(QStringLiteral("wake_cooldown"));

    // The awaits above gave the host's scope time to change, so it is checked once more before the
    // reservation is written.
    check(scope);
    const qint64 expires = _nowSeconds() + kReservationSeconds;
    Json held = Json::object();
    held["key"] = senderKey.toStdString();
    held["signal_id"] = signalId.toStdString();
    held["expires"] = expires;
    profile["reservation"] = held;
    QCoro::Task<> holding = journal.write(profileSlot(profileId), profile);
    co_await std::move(holding);
    if (!self)
        refuse(kChanged);
    Json reply = Json::object();
    reply["reserved"] = true;
    reply["signal_id"] = signalId.toStdString();
    reply["expires"] = expires;
    co_return reply;
}

namespace {

// Acceptance means that the power-on was handed over, not that the target woke up, hence ready
// stays false whatever the phase.
Json signalReply(const Json &phase)
{
    Json reply = Json::object();
    reply["state"] = phase;
    reply["signal_confirmed"] = phase == "signal_accepted";
    reply["ready"] = false;
    return reply;
}

// A repeat of a signal already recorded gets its stored phase, never a second
// power-on; another signal under the same record is refused.
Json earlierSignalReply(const Json &earlier, const QString &digest)
{
    if (textOf(earlier, "digest") != digest)
        refuse(QStringLiteral("wake_request_changed"));
    return signalReply(earlier.value("phase", Json("unknown")));
}

} // namespace

// Sends one power-on for a reserved signal. The order carries the guarantee: claim the signal's
// record, check the route, spend the reservation, recheck the permissions, power on, then record
// the acceptance. Moving the power-on ahead of the claim or the spending would let a repeat wake
// the target twice.
QCoro::Task<Json> RemoteWakeHost::signal(Json payload, Json intent, Json signedIntent)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    if (!_mediatorAllowed(intent))
        refuse(QStringLiteral("Передача сигнала не разрешена"));
    if (!payload.is_object() || payload.size() != 2 || !matches(payload, "profile", QStringLiteral("[a-f0-9]{64}"))
        || !isText(payload, "revision"))
        refuse(QStringLiteral("wake_profile_invalid"));
    const QString profileId = textOf(payload, "profile");
    const QString network = _link->networkId().value_or(QString());

    VaultWakeJournal journal = this->journal();
    const QString revision = textOf(payload, "revision");
    QCoro::Task<AllowedProfile> allowing = _allowedProfile(
        profileId, intent, [revision](const Json &stored) { return textOf(stored, "revision") == revision; },
        QStringLiteral("Разрешение или настройки пробуждения изменились"));
    AllowedProfile allowed = co_await std::move(allowing);
    Json &profile = allowed.profile;
    // A profile with no recorded permission end counts as expired, since the missing value reads
    // as 0. The last second of the permission is still accepted.
    if (profile.value("disabled", Json()) == true
        || integerOf(profile, "policy_until").value_or(0) < self->_nowSeconds())
        refuse(QStringLiteral("Разрешение цели отключено или устарело"));
    Json which = Json::array(
        {network.toStdString(), textOf(intent, "sender").toStdString(), textOf(intent, "id").toStdString()});
    // The record is found by network, sender and intent id, while the digest covers the signed
    // body and signature. The same id with other content therefore meets the old record and is
    // refused as changed, instead of passing for a new signal.
    const QString signalSlot = QStringLiteral("signal-") + wakeDigest(which);
    Json signedPair = Json::array({signedIntent.value("body", Json()), signedIntent.value("signature", Json())});
    const QString digest = wakeDigest(signedPair);
    const Json reservation = profile.value("reservation", Json());
    if (!reservation.is_object() || textOf(reservation, "signal_id") != textOf(intent, "id")
        || textOf(reservation, "key") != allowed.senderKey || !reservationCounts(reservation, self->_nowSeconds())) {
        // The signal consumed its reservation.
        QCoro::Task<std::optional<Json>> looking = journal.read(signalSlot);
        // A missing reservation is normal for a repeat, because the first run spent it. The
        // journal tells the two cases apart: a recorded signal gets its phase back, and one
        // without a record is refused.
        const std::optional<Json> earlier = co_await std::move(looking);
        if (!self)
            refuse(kChanged);
        if (earlier)
            co_return earlierSignalReply(*earlier, digest);
        refuse(QStringLiteral("wake_reservation_required"));
    }

    Json claim = Json::object();
    claim["digest"] = digest.toStdString();
    // The claim is stored as unknown before anything is sent. If a later step fails or the program
    // stops, it stays that way, and a repeat is told unknown rather than setting off another
    // power-on.
    claim["phase"] = "unknown";
    QCoro::Task<std::optional<Json>> claiming = journal.claim(signalSlot, claim);
    const std::optional<Json> earlier = co_await std::move(claiming);
    if (!self)
        refuse(kChanged);
    // Of two copies of the same request running side by side, the one that finds the claim already
    // made stops here with the stored phase.
    if (earlier)
        co_return earlierSignalReply(*earlier, digest);

    QCoro::Task<> routing = self->_checkSignalRoute(profile);
    co_await std::move(routing);
    QCoro::Task<> spending = self->_spendReservation(journal, profileId, profile);
    co_await std::move(spending);
    QCoro::Task<> rechecking = self->_recheckBeforeSignal(scope, journal, profileId, intent, allowed);
    co_await std::move(rechecking);
    QCoro::Task<> powering = self->_powerOn(profile, integerOf(intent, "expires").value_or(0));
    co_await std::move(powering);

    claim["phase"] = "signal_accepted";
    QCoro::Task<> settling = journal.write(signalSlot, claim);
    co_await std::move(settling);
    if (!self)
        refuse(kChanged);
    check(scope);
    co_return signalReply(Json("signal_accepted"));
}

// The stored profile, when it lets the intent's sender reach its target: of
// this network, of the right revision, with the sender's key as allowed and
// the target's key unchanged.
QCoro::Task<RemoteWakeHost::AllowedProfile>
RemoteWakeHost::_allowedProfile(QString profileId, Json intent, std::function<bool(const Json &)> sameRevision,
                                QString denied)
{
    QPointer<RemoteWakeHost> self(this);
    const QString sender = textOf(intent, "sender");
    const QString network = _link->networkId().value_or(QString());
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> reading = journal.read(profileSlot(profileId));
    const std::optional<Json> stored = co_await std::move(reading);
    QCoro::Task<QString> keying = _checkedPeerKey(sender);
    const QString senderKey = co_await std::move(keying);
    if (!self)
        refuse(kChanged);
    // The profile's allowed object maps a device id to the key it had when it was allowed.
    // Comparing it with the key checked now refuses a device whose key has since been replaced.
    if (!stored || !sameRevision(*stored) || textOf(*stored, "network") != network || !stored->contains("allowed")
        || !(*stored)["allowed"].is_object() || textOf((*stored)["allowed"], sender.toUtf8().constData()) != senderKey)
        refuse(denied);
    AllowedProfile allowed{*stored, senderKey, QString()};
    QCoro::Task<QString> targetKeying = self->_checkedPeerKey(textOf(allowed.profile, "target"));
    allowed.targetKey = co_await std::move(targetKeying);
    if (!self)
        refuse(kChanged);
    // The target's key is held to the one stored with the profile, so a target that came back with
    // a new key needs a new profile before it can be woken.
    if (allowed.targetKey != textOf(allowed.profile, "target_key"))
        refuse(denied);
    co_return allowed;
}

// The profile's way to the target still holds: the same LAN pair from this
// computer's interfaces now, or a hardware management record.
QCoro::Task<> RemoteWakeHost::_checkSignalRoute(Json profile)
{
    QPointer<RemoteWakeHost> self(this);
    const QString method = textOf(profile, "method");
    const Json pair = profile.value("pair", Json());
    if (method == QLatin1String("wol")) {
        QCoro::Task<Json> inspecting = _inspect();
        const Json local = co_await std::move(inspecting);
        if (!self)
            refuse(kChanged);
        // Only the stored target is offered as a candidate, so the selection has to find the same
        // path again or none. Interface, address and mask must then all agree; a mediator that
        // moved to another network or got a new address is refused.
        Json single = Json::object();
        single["address"] = pair.value("target_address", Json());
        single["mac"] = pair.value("target_mac", Json());
        const std::optional<Json> again =
            selectWakeLANPair(local.value("interfaces", Json::array()), Json::array({single}));
        if (!again || !pair.is_object() || (*again).value("interface", Json()) != pair.value("interface", Json())
            || (*again).value("address", Json()) != pair.value("address", Json())
            || (*again).value("mask", Json()) != pair.value("mask", Json()))
            refuse(QStringLiteral("Сеть посредника изменилась. Повторите проверку"));
    } else if (method == QLatin1String("amt")) {
        if (!profile.contains("amt") || !profile["amt"].is_object())
            refuse(QStringLiteral("Неподдерживаемый механизм пробуждения"));
    } else {
        refuse(QStringLiteral("Неподдерживаемый механизм пробуждения"));
    }
}

// The cooldown starts and the reservation is spent before the power-on.
QCoro::Task<> RemoteWakeHost::_spendReservation(VaultWakeJournal journal, QString profileId, Json &profile)
{
    QPointer<RemoteWakeHost> self(this);
    QCoro::Task<std::optional<Json>> cooling = journal.read(cooldownSlot(profileId));
    const std::optional<Json> cooldown = co_await std::move(cooling);
    if (!self)
        refuse(kChanged);
    // The cooldown was checked when reserving, but another signal may have gone out since. A
    // record without a time reads as 0, long ago, and does not block.
    if (cooldown && _nowMillis() - integerOf(*cooldown, "time").value_or(0) < kCooldownMs)
        refuse(QStringLiteral("Подождите 15 сек перед следующим сигналом"));
    Json spent = Json::object();
    spent["time"] = _nowMillis();
    // The cooldown is written before the reservation is dropped. If the second write fails, the
    // next signal is still held back by the first.
    QCoro::Task<> marking = journal.write(cooldownSlot(profileId), spent);
    co_await std::move(marking);
    if (!self)
        refuse(kChanged);
    // The profile is the caller's own object, passed by reference, so signal carries on with the
    // spent reservation as well. The caller must keep it alive until this task ends, which it does
    // by awaiting it.
    profile["reservation"] = nullptr;
    QCoro::Task<> releasing = journal.write(profileSlot(profileId), profile);
    co_await std::move(releasing);
    if (!self)
        refuse(kChanged);
}

// Right before the power-on: the device's permissions, both keys, the
// intent's expiry and the stored profile are what they were.
QCoro::Task<> RemoteWakeHost::_recheckBeforeSignal(QString scope, VaultWakeJournal journal, QString profileId,
                                                   Json intent, AllowedProfile allowed)
{
    QPointer<RemoteWakeHost> self(this);
    const Json &profile = allowed.profile;
    check(scope);
    // Keys are looked up afresh and not taken from the earlier check, because the route check and
    // journal writes in between may have taken long enough for a device to be removed or its key
    // replaced.
    QCoro::Task<QString> senderAgain = _checkedPeerKey(textOf(intent, "sender"));
    const QString senderNow = co_await std::move(senderAgain);
    QCoro::Task<QString> targetAgain = self->_checkedPeerKey(textOf(profile, "target"));
    const QString targetNow = co_await std::move(targetAgain);
    if (!self)
        refuse(kChanged);
    if (!_mediatorAllowed(intent) || senderNow != allowed.senderKey || targetNow != textOf(profile, "target_key"))
        refuse(QStringLiteral("Разрешения устройства изменились"));
    check(scope);
    if (integerOf(intent, "expires").value_or(0) < _nowSeconds())
        refuse(QStringLiteral("wake_request_expired"));
    // Reading the profile again catches a reserve call that stored a newer or disabling permission
    // in the meantime. The reservation is left out of the comparison, since it was just cleared on
    // purpose.
    QCoro::Task<std::optional<Json>> rereading = journal.read(profileSlot(profileId));
    const std::optional<Json> now = co_await std::move(rereading);
    if (!self)
        refuse(kChanged);
    if (!now || (*now).value("revision", Json()) != profile["revision"]
        || (*now).value("target_key", Json()) != profile["target_key"]
        || (*now).value("policy_generation", Json()) != profile.value("policy_generation", Json())
        || (*now).value("disabled", Json()) == true)
        refuse(QStringLiteral("Настройка или разрешение изменились до отправки сигнала"));
}

// Once: the hardware management's power-on by the intent's deadline, or the
// magic packet through the stored pair.
QCoro::Task<> RemoteWakeHost::_powerOn(Json profile, qint64 deadline)
{
    QPointer<RemoteWakeHost> self(this);
    const Json pair = profile.value("pair", Json());
    if (textOf(profile, "method") == QLatin1String("amt")) {
        // The management call takes the intent's expiry as its deadline, so a slow connection is
        // not meant to power the target on after the request has lapsed.
        QCoro::Task<> powering = _amt->call(QStringLiteral("power_on"), profile["amt"], deadline);
        co_await std::move(powering);
        if (!self)
            refuse(kChanged);
    } else {
        // The packet branch sends without suspending. A sender set on the host replaces the real
        // UDP one, which lets the datagram be caught instead of sent.
        sendWakePacket(textOf(pair, "address"), textOf(pair, "mask"), textOf(pair, "target_mac"),
                       datagramSender ? datagramSender : WakeDatagramSender(sendUdpWakeDatagram));
    }
}

QCoro::Task<Json> RemoteWakeHost::offer(Json intent)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    if (!accessFlag(_settings(), "wake_enabled"))
        refuse(QStringLiteral("Разрешите удалённый запуск на самом компьютере"));
    // The permission has to be published before the offer goes out; a mediator needs it in
    // reserve, and an offer without it would lead to a route that cannot be used.
    QCoro::Task<bool> publishing = publishPermission();
    const bool published = co_await std::move(publishing);
    if (!self)
        refuse(kChanged);
    if (!published)
        refuse(QStringLiteral("Не удалось синхронизировать разрешение удалённого запуска"));
    QCoro::Task<Json> inspecting = self->_augmentedInspection();
    const Json status = co_await std::move(inspecting);
    QCoro::Task<QString> keying = _checkedPeerKey(textOf(intent, "sender"));
    const QString requesterKey = co_await std::move(keying);
    if (!self)
        refuse(kChanged);
    check(scope);

    Json interfaces = Json::array();
    for (const Json &entry : status.value("interfaces", Json::array())) {
        if (!isText(entry, "mac"))
            continue;
        // The packet is built just to test the address and is then dropped. A malformed MAC skips
        // this interface and leaves the rest of the offer intact.
        try {
            wakeMagicPacket(textOf(entry, "mac"));
        } catch (const FormatError &) {
            continue;
        }
        if (isText(entry, "address") && isText(entry, "mask")) {
            Json item = Json::object();
            item["address"] = entry["address"];
            item["mask"] = entry["mask"];
            item["mac"] = entry["mac"];
            interfaces.push_back(item);
        }
        // An interface may list further addresses with prefixes instead of masks, and each becomes
        // an entry with the same MAC. Prefixes 31 and 32 are left out because they have no
        // broadcast address for a wake packet, and those below 8 are left out too.
        for (const Json &address : entry.value("addresses", Json::array())) {
            const std::optional<qint64> prefix = integerOf(address, "prefix");
            if (!isText(address, "address") || !prefix || *prefix < 8 || *prefix > 30)
                continue;
            Json item = Json::object();
            item["address"] = address["address"];
            item["mac"] = entry["mac"];
            item["mask"] = prefixMask(*prefix).toStdString();
            interfaces.push_back(item);
        }
        // Too many entries refuse the whole offer; cutting the list could silently drop the one
        // interface the mediator can reach. Exactly the maximum still passes.
        if (interfaces.size() > std::size_t(kMaxOfferInterfaces))
            refuse(QStringLiteral("Слишком много сетевых интерфейсов"));
    }
    Json reply = Json::object();
    reply["protocol"] = 1;
    reply["kind"] = "wake-offer";
    reply["network"] = _link->networkId().value_or(QString()).toStdString();
    reply["target"] = _link->deviceId().value_or(QString()).toStdString();
    reply["requester"] = intent.value("sender", Json(""));
    reply["requester_key"] = requesterKey.toStdString();
    reply["configuration"] = status.value("configuration", Json(""));
    reply["expires"] = _nowSeconds() + kOfferLifetimeSeconds;
    reply["interfaces"] = interfaces;
    reply["power_modes"] = status.contains("power_modes") ? status["power_modes"] : Json::array({"sleep", "hibernate"});
    reply["cold_boot_ready"] = false;
    co_return reply;
}

// Arms a sleep or hibernate test but does not start it: the computer goes down later, through
// afterReply, so that the answer can leave first. Whoever sends the answer must follow with
// afterReply or cancelBeforeReply.
QCoro::Task<Json> RemoteWakeHost::prepare(Json payload, Json intent)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    if (!accessFlag(_settings(), "wake_enabled"))
        refuse(QStringLiteral("Удалённый запуск не разрешён на этом компьютере"));
    const QString mode = textOf(payload, "mode");
    if (!payload.is_object() || payload.size() != 5 || payload.value("owner_present", Json()) != true
        || !matches(payload, "test_id", QStringLiteral("wake-[a-f0-9]{48}"))
        || !matches(payload, "nonce", QStringLiteral("[a-f0-9]{48}"))
        || (mode != QLatin1String("sleep") && mode != QLatin1String("hibernate")) || !isText(payload, "mode")
        || !payload.contains("configuration"))
        refuse(QStringLiteral("wake_prepare_invalid"));
    if (!idle())
        refuse(QStringLiteral("Дождитесь завершения текущей работы компьютера"));
    QCoro::Task<Json> inspecting = _augmentedInspection();
    const Json status = co_await std::move(inspecting);
    if (!self)
        refuse(kChanged);
    const Json modes = status.value("power_modes", Json::array());
    if (!modes.is_array() || std::find(modes.begin(), modes.end(), Json(mode.toStdString())) == modes.end())
        refuse(QStringLiteral("Этот режим питания не поддержан текущей ОС"));
    // The requester's configuration must be the one found now, or the test would prove settings
    // that no longer apply. The boot id is required because augment later uses it to tell whether
    // the computer has restarted.
    if (status.value("configuration", Json()) != payload["configuration"] || !isText(status, "boot"))
        refuse(QStringLiteral("Настройки компьютера изменились. Повторите проверку"));
    _requireKnownResourceOutcomes(textOf(intent, "id"));
    check(scope);
    // The inspection above suspends, and new work may have begun meanwhile, so the first idle
    // check is not enough. Nothing between this one and the arming call awaits.
    if (!idle())
        refuse(QStringLiteral("На компьютере началась другая задача"));

    const QString testId = textOf(payload, "test_id");
    Json record = Json::object();
    // The request's fields go in first and the host's own after them, so a value set below wins
    // over anything with the same name.
    for (const auto &[key, value] : payload.items())
        record[key] = value;
    record["request_id"] = intent.value("id", Json(""));
    record["sender"] = intent.value("sender", Json(""));
    record["network"] = _link->networkId().value_or(QString()).toStdString();
    record["boot"] = status["boot"];
    record["phase"] = "armed";
    // The counters are the starting point for the test, taken while the computer is still awake.
    record["sleep_counter"] = integerOf(status, "sleep_counter").value_or(0);
    record["hibernate_counter"] = integerOf(status, "hibernate_counter").value_or(0);
    record["scope"] = scope.toStdString();
    record["expires"] = _nowSeconds() + kArmedSeconds;
    QCoro::Task<> arming = _armTransition(testId, scope, record);
    co_await std::move(arming);
    Json reply = Json::object();
    reply["prepared"] = true;
    reply["test_id"] = testId.toStdString();
    reply["mode"] = mode.toStdString();
    reply["verified"] = false;
    co_return reply;
}

// This computer's wake inspection with what the host adds to it.
QCoro::Task<Json> RemoteWakeHost::_augmentedInspection()
{
    QPointer<RemoteWakeHost> self(this);
    QCoro::Task<Json> inspecting = _inspect();
    const Json inspection = co_await std::move(inspecting);
    if (!self)
        refuse(kChanged);
    QCoro::Task<Json> completing = augment(inspection);
    co_return co_await std::move(completing);
}

QCoro::Task<Json> RemoteWakeHost::augment(Json status)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> reading = journal.read(physicalSlot());
    const std::optional<Json> record = co_await std::move(reading);
    if (!self)
        refuse(kChanged);
    check(scope);
    Json out = status;
    // Counters and a verified test hold for one boot. After a restart the stored record no longer
    // matches, the counters taken from it fall back to 0, and the verified mode is not reported.
    const bool sameBoot = record && record->contains("boot") && status.contains("boot") && (*record)["boot"] == status["boot"];
    out["hibernate_counter"] = sameBoot ? integerOf(*record, "hibernate_counter").value_or(0) : 0;
    // A sleep counter from the inspection itself wins, and the journal fills in where it is absent
    // or null. The hibernate counter comes from the journal in both cases.
    if (!(status.contains("sleep_counter") && !status["sleep_counter"].is_null()))
        out["sleep_counter"] = sameBoot ? integerOf(*record, "sleep_counter").value_or(0) : 0;
    out["power_test_available"] = true;
    out["cold_boot_ready"] = false;
    out["power_transition_pending"] = _link->controller().powerTestId().has_value();
    if (sameBoot && textOf(*record, "phase") == QLatin1String("verified")) {
        out["prepared_test"] = (*record).value("test_id", Json());
        out["confirmed_mode"] = (*record).value("mode", Json());
    }
    // Test id, nonce and error are reported whatever the boot, so a test can still be recognised
    // after a restart.
    out["power_test_id"] = record ? record->value("test_id", Json()) : Json();
    out["power_test_nonce"] = record ? record->value("nonce", Json()) : Json();
    if (record && textOf(*record, "phase") == QLatin1String("failed"))
        out["power_test_error"] = record->value("error", Json(""));
    co_return out;
}

// A power test already held by the controller counts as work, so prepare refuses a second one
// while the first is pending. Without a link the answer is no, which blocks sleep rather than
// allowing it.
bool RemoteWakeHost::idle() const
{
    if (!_link)
        return false;
    const BrennikController &c = _link->controller();
    return !c.busy() && !c.uncertain() && !c.connecting() && !c.switchingProject() && !c.confirmationRequired()
           && !c.powerTestId().has_value() && !c.journalPending() && !_link->activeJob().has_value();
}

// Every failure means not ready, including the exception that the scope check inside throws, so a
// caller needs no error handling.
QCoro::Task<bool> RemoteWakeHost::readyProof()
{
    try {
        QCoro::Task<bool> proving = _engineReady();
        co_return co_await std::move(proving);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> RemoteWakeHost::_engineReady()
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    if (!_link || !idle())
        co_return false;
    BrennikController &controller = _link->controller();
    const BrennikProject *project = controller.project();
    if (!controller.connected() || !controller.authenticated() || !project || !project->threadId
        || !controller.bridge())
        co_return false;
    // The ids are copied before the first await because the project pointer may not survive it.
    // They are compared with the current project at the end.
    const QString projectId = project->id;
    const QString threadId = *project->threadId;
    const std::optional<QString> folder = controller.projectDirectory();
    QPointer<CodexBridge> bridge(controller.bridge());
    QPointer<BrennikController> owner(&controller);
    if (!folder)
        co_return false;

    Json accountParams = Json::object();
    accountParams["refreshToken"] = false;
    QCoro::Task<std::optional<Json>> reading =
        limited(controller.clock(), kEngineRequestMs, bridge->request(QStringLiteral("account/read"), accountParams));
    const std::optional<Json> account = co_await std::move(reading);
    if (!self || !owner || !bridge || !account || !account->is_object())
        co_return false;
    // Either an account is present or the engine says outright that it needs none. A reply that
    // leaves the second field out counts as not ready.
    const bool hasAccount = account->contains("account") && (*account)["account"].is_object();
    if (!hasAccount && account->value("requiresOpenaiAuth", Json()) != false)
        co_return false;

    Json threadParams = Json::object();
    threadParams["threadId"] = threadId.toStdString();
    threadParams["includeTurns"] = false;
    QCoro::Task<std::optional<Json>> threading =
        limited(owner->clock(), kEngineRequestMs, bridge->request(QStringLiteral("thread/read"), threadParams));
    const std::optional<Json> reply = co_await std::move(threading);
    if (!self || !owner || !reply || !reply->is_object() || !reply->contains("thread") || !(*reply)["thread"].is_object())
        co_return false;
    const Json &thread = (*reply)["thread"];
    if (textOf(thread, "id") != threadId || !isText(thread, "id"))
        co_return false;
    // A thread that reports a working folder must report the project's own. Both paths are cleaned
    // first, so a trailing slash or a dot segment makes no difference.
    if (thread.contains("cwd")
        && (!thread["cwd"].is_string()
            || QDir::cleanPath(QString::fromStdString(thread["cwd"].get<std::string>())) != QDir::cleanPath(*folder)))
        co_return false;
    // The status may arrive as an object with a type or as a plain string. Active and systemError
    // block; other states, and a missing one, pass.
    const Json status = thread.value("status", Json());
    const QString state = status.is_object() ? textOf(status, "type")
                                             : (status.is_string() ? QString::fromStdString(status.get<std::string>()) : QString());
    if (state == QLatin1String("active") || state == QLatin1String("systemError"))
        co_return false;
    const QFileInfo info(*folder);
    // The canonical path resolves symbolic links, so a difference from the cleaned absolute path
    // means that part of the folder's path is a link, and the proof fails.
    if (!info.isDir() || info.canonicalFilePath() != QDir::cleanPath(info.absoluteFilePath()))
        co_return false;
    check(scope);
    // Two requests have passed since the start, time enough to switch project or lose the
    // connection, so the result rests on the state as it is now.
    const BrennikProject *now = owner->project();
    co_return idle() && owner->connected() && owner->authenticated() && now && now->id == projectId
        && now->threadId == threadId;
}

// Refuses sleep while any stored action has an outcome nobody knows, as going down could cut it
// off halfway. No actions folder means no actions and passes; an unreadable record throws and so
// blocks as well.
void RemoteWakeHost::_requireKnownResourceOutcomes(const QString &actionId) const
{
    if (!_link)
        refuse(kChanged);
    const LocalResourceStore store(_link->controller().profileDirectory(), _link->networkId().value_or(QString()),
                                   _link->deviceId().value_or(QString()));
    const QString folder = store.root() + QStringLiteral("/actions");
    if (!QFileInfo(folder).isDir())
        return;
    // The record of the action being handled is skipped, or a prepare request could block itself.
    const QString own = actionId + QStringLiteral(".json");
    QDirIterator listing(folder, QDir::Files | QDir::Hidden | QDir::System);
    int counted = 0;
    while (listing.hasNext()) {
        listing.next();
        const QFileInfo entry = listing.fileInfo();
        if (!entry.isFile() || entry.isSymLink() || !entry.fileName().endsWith(QLatin1String(".json"))
            || entry.fileName() == own)
            continue;
        if (++counted > kMaxActionRecords)
            refuse(QStringLiteral("Архив действий требует проверки перед сном"));
        QFile file(entry.filePath());
        if (!file.open(QIODevice::ReadOnly))
            throw FileError(FileError::Reason::Io, QStringLiteral("Не удалось прочитать архив действий"), entry.filePath());
        // One byte more than the parser's limit is read. A record of exactly 4,194,304 bytes fits,
        // while a longer one reaches the parser over the limit instead of being cut to a length
        // that looks acceptable.
        const QByteArray bytes = file.read(4'194'305);
        const Json record = parseStrictJson(bytes.toStdString(), 4'194'304);
        const QString state = textOf(record, "state");
        if (!record.is_object() || state == QLatin1String("attempted") || state == QLatin1String("unknown"))
            refuse(QStringLiteral("Есть действие с неизвестным результатом. Сон пока заблокирован"));
    }
}

// Starts the armed test once its answer is on the way. An id other than the pending one is
// ignored, and the flag makes a second call for the same test do nothing.
void RemoteWakeHost::afterReply(QString testId)
{
    if (_pendingTestId != testId || _transitionScheduled || !_link)
        return;
    _transitionScheduled = true;
    _startTransitionLater(testId);
}

void RemoteWakeHost::_startTransitionLater(const QString &testId)
{
    // The timer is kept in a member because a local one would be destroyed on return, before it
    // could fire. The short delay gives the reply time to leave before the computer sleeps.
    _startTimer = _link->controller().clock().createTimer();
    QPointer<RemoteWakeHost> self(this);
    connect(_startTimer.get(), &Timer::timeout, this, [self, testId] {
        if (!self)
            return;
        runDetached(self->_runTransition(testId));
    });
    _startTimer->start(kStartDelayMs, false);
}

// Takes back an armed test whose answer could not be sent, and frees the controller for other
// work. Once afterReply has scheduled the start, this does nothing.
void RemoteWakeHost::cancelBeforeReply()
{
    if (!_pendingTestId || _transitionScheduled || !_link)
        return;
    // The id is copied out before the pending value is cleared, since the controller needs it to
    // end the right transition.
    const QString old = *_pendingTestId;
    _pendingTestId.reset();
    _link->controller().endPowerTransition(old);
}

} // namespace quillon
