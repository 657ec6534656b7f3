/*
 * Keeps the owner, device and journal keys of a device in the protected vault and prepares the
 * data for joining a network with them. Each operation runs in the vault's exclusive section and
 * checks the installation profile and the device's public key before it hands anything out.
 * Credentials are tied to a reference by a digest over their serialized text, so stored records
 * are validated again on each read. Preparing is repeatable: an existing setup is returned, and a
 * new one is saved and then read back before it counts. Joining through an account also needs a
 * signed grant that stays unchanged throughout the preparation.
 */
#include "native_credential_vault.h"

#include "atomic_file.h"
#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "strict_json.h"

#include <QDebug>
#include <QFileInfo>
#include <QUrl>

namespace quillon {

namespace {

constexpr qint64 kMaxCreated = 9'007'199'223'118'591;
constexpr qint64 kProfileMaxBytes = 64 * 1024;

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

const TextPattern &idPattern()
{
    static const TextPattern pattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    return pattern;
}

QString text(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

bool isText(const Json &object, const char *key) { return object.contains(key) && object[key].is_string(); }

// Standard padded Base64 of exactly `size` bytes, written the one way.
QByteArray canonicalBase64(const Json &value, int size)
{
    if (!value.is_string())
        refuse(QStringLiteral("Некорректный ключ"));
    const QByteArray textBytes = QByteArray::fromStdString(value.get<std::string>());
    QByteArray bytes;
    try {
        bytes = fromBase64(textBytes);
    } catch (const FormatError &) {
        refuse(QStringLiteral("Некорректный ключ"));
    }
    // Encoding the bytes again and comparing rejects other spellings of the same key, such as set
    // spare bits in the last character. Otherwise one key could appear as several different
    // strings, and keys are compared as strings elsewhere.
    if (bytes.size() != size || toBase64(bytes).toLatin1() != textBytes)
        refuse(QStringLiteral("Некорректный ключ"));
    return bytes;
}

// The seed followed by its public key.
void checkPair(const QByteArray &pair)
{
    // Expects 64 bytes: the first 32 are the seed, and the rest must equal the public key derived
    // from it.
    if (ed25519PublicKey(pair.left(32)) != pair.mid(32))
        refuse(QStringLiteral("Повреждена пара ключей"));
}

// installation-profile.json: a regular file without a pending replacement,
// in phase "ready" with a valid id. The two refusal texts differ by caller.
void checkInstallation(const QString &folder, const QString &damaged)
{
    const QString path = folder + QStringLiteral("/installation-profile.json");
    const QFileInfo info(path);
    // isFile() follows links, so the link test is needed separately.
    if (info.isSymLink() || !info.isFile() || QFileInfo::exists(path + QStringLiteral(".new")))
        refuse(QStringLiteral("Нужен существующий профиль устройства"));
    // Two failures are kept apart: an exception while reading reports a damaged profile, while an
    // empty result reports a missing one.
    std::optional<QByteArray> bytes;
    try {
        bytes = readFileNoLinks(path, kProfileMaxBytes);
    } catch (const std::exception &) {
        refuse(damaged);
    }
    if (!bytes)
        refuse(QStringLiteral("Нужен существующий профиль устройства"));
    const Json profile = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())), kProfileMaxBytes);
    static const TextPattern profileId(QStringLiteral("[A-Za-z0-9_-]{32}"));
    // value() with a null default makes a missing phase compare unequal instead of throwing, and
    // isText must pass before the id is read as a string.
    if (!profile.is_object() || profile.value("phase", Json()) != "ready" || !isText(profile, "id")
        || !profileId.matches(text(profile["id"])))
        refuse(damaged);
}

// Returns a reference into the state, so the state must outlive the result. A missing table reads
// as a shared empty object, which lets a first setup proceed; a table of the wrong type or with
// too many entries is refused.
const Json &member(const Json &state, const char *key, const QString &damaged)
{
    static const Json empty = Json::object();
    if (!state.contains(key))
        return empty;
    const Json &value = state[key];
    if (!value.is_object() || value.size() > std::size_t(NativeCredentialVault::kMaxEntries))
        refuse(damaged);
    return value;
}

const QString kRecordsDamaged = QStringLiteral("Хранилище ключей требует проверки");
const QString kSetupsDamaged = QStringLiteral("Настройка локального узла требует проверки");

// Accepts an https base with a host and without credentials, query or fragment. The path has to
// end in a slash: /app/ passes and /app does not.
bool serverBaseUsable(const QString &base)
{
    if (base.size() > 2048)
        return false;
    const QUrl url(base, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty()
           && !url.hasQuery() && !url.hasFragment() && url.path().endsWith(u'/');
}

} // namespace

// ---- records ----------------------------------------------------------------

NativeCredentialReference NativeCredentialReference::parse(const Json &value)
{
    static const TextPattern digestPattern(QStringLiteral("[a-f0-9]{64}"));
    const QString bad = QStringLiteral("Некорректная локальная привязка ключей");
    // Exactly five members, together with the presence test for five names, leaves no room for
    // unknown fields.
    if (!value.is_object() || value.size() != 5)
        refuse(bad);
    for (const char *key : {"version", "kind", "device", "device_key", "digest"})
        if (!value.contains(key))
            refuse(bad);
    if (!value["version"].is_number_integer() || value["version"].get<qint64>() != 1 || value["kind"] != "os-vault-v1"
        || !value["device"].is_string() || !idPattern().matches(text(value["device"])) || !value["device_key"].is_string()
        || !value["digest"].is_string() || !digestPattern.matches(text(value["digest"])))
        refuse(bad);
    // Called only for its checks; the key is kept in its text form.
    canonicalBase64(value["device_key"], 32);
    return {text(value["device"]), text(value["device_key"]), text(value["digest"])};
}

// Writes the same five fields that parse() demands, so the two must change together.
Json NativeCredentialReference::json() const
{
    Json value = Json::object();
    value["version"] = 1;
    value["kind"] = "os-vault-v1";
    value["device"] = device.toStdString();
    value["device_key"] = deviceKey.toStdString();
    value["digest"] = digest.toStdString();
    return value;
}

bool NativeCredentialReference::matches(const NativeCredentialReference &other) const
{
    return device == other.device && deviceKey == other.deviceKey && digest == other.digest;
}

Json NativeJoiningSetup::frame() const
{
    Json value = Json::object();
    value["version"] = 1;
    value["device"] = reference.device.toStdString();
    value["network"] = network.toStdString();
    value["audience"] = audience.toStdString();
    value["created"] = created;
    // The credentials are kept as text, because the digest covers that text, and are parsed here
    // so that the frame nests an object and not a quoted string.
    value["credentials"] = Json::parse(credentials.toStdString());
    return value;
}

QString NativeJoiningSetup::constructorFrame() const { return QString::fromStdString(frame().dump()); }

// at() throws when the field is absent; the enrollment is expected to come from
// _accountEnrollment, which sets both peer and network.
QString NativeAccountJoiningSetup::peer() const { return text(enrollment.at("peer")); }
QString NativeAccountJoiningSetup::network() const { return text(enrollment.at("network")); }

QString NativeAccountJoiningSetup::constructorFrame() const
{
    Json value = Json::object();
    value["setup"] = setup.frame();
    value["enrollment"] = enrollment;
    return QString::fromStdString(value.dump());
}

// Logging goes through toString() and not through the frame, which contains the private keys.
QDebug operator<<(QDebug debug, const NativeJoiningSetup &setup) { return debug << setup.toString(); }
QDebug operator<<(QDebug debug, const NativeAccountJoiningSetup &setup) { return debug << setup.toString(); }

// ---- vault ------------------------------------------------------------------

NativeCredentialVault::NativeCredentialVault(DeviceVault &vault, Clock &clock) : _vault(vault), _clock(clock) {}

// Checks the credentials against a reference and returns their serialized text. Lengths and
// encodings are verified first, then that each key pair belongs together, then the device key, and
// last the digest over the whole object.
QString NativeCredentialVault::validate(const NativeCredentialReference &reference, const Json &credentials)
{
    const QString bad = QStringLiteral("Некорректное хранилище ключей");
    if (!credentials.is_object() || credentials.size() != 3 || !isText(credentials, "owner")
        || !isText(credentials, "device") || !isText(credentials, "journal"))
        refuse(bad);
    const QByteArray device = canonicalBase64(credentials["device"], 64);
    canonicalBase64(credentials["journal"], 32);
    checkPair(device);
    if (toBase64(device.mid(32)) != reference.deviceKey)
        refuse(QStringLiteral("Не совпал ключ устройства"));
    // An empty owner key is allowed here, so a record without one can be loaded; _joining refuses
    // it later.
    if (!credentials["owner"].get<std::string>().empty())
        checkPair(canonicalBase64(credentials["owner"], 64));
    // The object is rebuilt in the order owner, device, journal, so the digest does not depend on
    // how the stored object was ordered. _prepareInside builds its object in the same order, and
    // changing either would make the digests differ.
    Json ordered = Json::object();
    ordered["owner"] = credentials["owner"];
    ordered["device"] = credentials["device"];
    ordered["journal"] = credentials["journal"];
    const QString credentialsText = QString::fromStdString(ordered.dump());
    if (resourceHash(credentialsText.toUtf8()) != reference.digest)
        refuse(QStringLiteral("Не совпала защищённая привязка ключей"));
    return credentialsText;
}

QCoro::Task<Json> NativeCredentialVault::_state()
{
    try {
        co_return co_await _vault.state();
    } catch (const std::exception &) {
        refuse(QStringLiteral("Защищённое хранилище недоступно"));
    }
}

// Confirms that the profile is ready and that the vault's current public key is the one the
// reference names. The digest is not looked at here.
QCoro::Task<> NativeCredentialVault::_ready(NativeCredentialReference reference)
{
    checkInstallation(_vault.profileFolder(), QStringLiteral("Профиль устройства требует проверки"));
    QString key;
    try {
        key = co_await _vault.publicKey();
    } catch (const std::exception &) {
        refuse(QStringLiteral("Защищённый ключ устройства недоступен"));
    }
    if (key != reference.deviceKey)
        refuse(QStringLiteral("Ключ относится к другому устройству"));
}

namespace {

// The stored credential record of a reference; the checked credentials text.
QString checkRecord(const NativeCredentialReference &reference, const Json &record)
{
    if (!record.is_object() || record.size() != 2 || !record.contains("reference") || !record.contains("credentials")
        || !record["reference"].is_object() || !record["credentials"].is_object())
        refuse(QStringLiteral("Защищённый ключ не найден"));
    // The stored reference must equal the requested one in device, key and digest, so an outdated
    // reference cannot open a newer record.
    if (!NativeCredentialReference::parse(record["reference"]).matches(reference))
        refuse(QStringLiteral("Сохранена другая привязка ключей"));
    return NativeCredentialVault::validate(reference, record["credentials"]);
}

} // namespace

QCoro::Task<QString> NativeCredentialVault::load(NativeCredentialReference reference)
{
    // The lambda is a named local because its coroutine reads the captures through the closure
    // object, which must stay alive until the await below finishes.
    auto action = [this, reference]() -> QCoro::Task<QString> {
        co_await _ready(reference);
        const Json state = co_await _state();
        const Json &records = member(state, "native_owner_credentials_v1", kRecordsDamaged);
        const std::string device = reference.device.toStdString();
        if (!records.contains(device))
            refuse(QStringLiteral("Защищённый ключ не найден"));
        co_return checkRecord(reference, records[device]);
    };
    QCoro::Task<QString> section = _vault.exclusive(action);
    co_return co_await std::move(section);
}

// Rebuilds a joining setup from the stored state. It takes no exclusive section itself, since its
// caller _prepareInside already runs in one. The state is passed by value, so the references taken
// from it stay valid across the awaits.
QCoro::Task<NativeJoiningSetup> NativeCredentialVault::_joining(Json state, QString device)
{
    const Json &setups = member(state, "native_owner_setup_v1", kSetupsDamaged);
    const Json &records = member(state, "native_owner_credentials_v1", kRecordsDamaged);
    const std::string key = device.toStdString();
    const QString mismatch = QStringLiteral("Исходная настройка узла не совпала");
    static const TextPattern networkPattern(QStringLiteral("installation-[a-f0-9]{32}"));
    if (!setups.contains(key) || !records.contains(key))
        refuse(mismatch);
    const Json &setup = setups[key];
    const Json &record = records[key];
    // The type tests stand before the reads they protect, so the order inside this condition
    // matters. The audience must equal the vault's present server base, which refuses a setup made
    // for another server.
    if (!setup.is_object() || setup.size() != 5 || !setup.contains("version") || !setup["version"].is_number_integer()
        || setup["version"].get<qint64>() != 1 || !isText(setup, "device") || text(setup["device"]) != device
        || !isText(setup, "network") || !networkPattern.matches(text(setup["network"])) || !isText(setup, "audience")
        || text(setup["audience"]) != _vault.serverBase() || !setup.contains("created")
        || !setup["created"].is_number_integer() || setup["created"].get<qint64>() <= 1
        || setup["created"].get<qint64>() > kMaxCreated || !record.is_object() || !record.contains("reference")
        || !record["reference"].is_object())
        refuse(mismatch);
    const NativeCredentialReference reference = NativeCredentialReference::parse(record["reference"]);
    if (reference.device != device)
        refuse(QStringLiteral("Изменилось локальное устройство"));
    co_await _ready(reference);
    const QString credentials = checkRecord(reference, record);
    // Joining needs the owner's private key, so a record that validate() accepts without one stops
    // here.
    if (record["credentials"]["owner"].get<std::string>().empty())
        refuse(QStringLiteral("Нужен исходный ключ локальной установки"));
    NativeJoiningSetup result;
    result.reference = reference;
    result.network = text(setup["network"]);
    result.audience = text(setup["audience"]);
    result.created = setup["created"].get<qint64>();
    result.credentials = credentials;
    co_return result;
}

QCoro::Task<NativeJoiningSetup> NativeCredentialVault::prepareJoining(QString device)
{
    auto action = [this, device]() -> QCoro::Task<NativeJoiningSetup> { co_return co_await _prepareInside(device); };
    QCoro::Task<NativeJoiningSetup> section = _vault.exclusive(action);
    co_return co_await std::move(section);
}

// Returns the stored setup of the device if there is one and otherwise creates, saves and confirms
// a new one. Must run inside the vault's exclusive section, because it reads the state, changes it
// and writes it back.
QCoro::Task<NativeJoiningSetup> NativeCredentialVault::_prepareInside(QString device)
{
    if (!idPattern().matches(device) || !serverBaseUsable(_vault.serverBase()))
        refuse(QStringLiteral("Некорректная локальная установка"));
    checkInstallation(_vault.profileFolder(), QStringLiteral("Профиль устройства требует проверки"));
    QString publicKey;
    try {
        publicKey = co_await _vault.publicKey();
    } catch (const std::exception &) {
        refuse(QStringLiteral("Защищённый ключ устройства недоступен"));
    }
    // The digest stays empty because no credentials exist yet and _ready compares only the device
    // key.
    NativeCredentialReference own{device, publicKey, QString()};
    co_await _ready(own);

    Json state = co_await _state();
    const std::string key = device.toStdString();
    // Copies and not references, because entries are added below and the tables are then put back
    // into the state.
    Json setups = member(state, "native_owner_setup_v1", kSetupsDamaged);
    Json records = member(state, "native_owner_credentials_v1", kRecordsDamaged);
    // Repeating the call gives the same network and keys instead of generating new ones.
    if (setups.contains(key))
        co_return co_await _joining(state, device);
    // A credential record without a setup is refused, since writing a new record under the same
    // device would replace its keys. Full tables are refused as well, because member() would
    // reject them once they exceed the limit.
    if (records.contains(key) || setups.size() >= std::size_t(kMaxEntries) || records.size() >= std::size_t(kMaxEntries))
        refuse(QStringLiteral("Существующая привязка требует отдельного восстановления"));
    std::optional<QByteArray> seed = co_await _vault.seedRecord();
    if (!seed || seed->size() != 32)
        refuse(QStringLiteral("Исходный ключ устройства недоступен"));

    const QByteArray ownerSeed = secureRandom(32);
    // A 32-byte seed and its 32-byte public key form the 64-byte pair that validate() expects.
    QByteArray devicePair = *seed + ed25519PublicKey(*seed);
    seed->fill('\0');
    Json credentials = Json::object();
    credentials["owner"] = toBase64(ownerSeed + ed25519PublicKey(ownerSeed)).toStdString();
    credentials["device"] = toBase64(devicePair).toStdString();
    credentials["journal"] = toBase64(secureRandom(32)).toStdString();
    devicePair.fill('\0');
    const QString credentialsText = QString::fromStdString(credentials.dump());
    NativeCredentialReference reference{device, publicKey, resourceHash(credentialsText.toUtf8())};
    // Runs the same checks that a later load will run, so a key pair or digest that does not fit
    // is refused before anything is saved.
    validate(reference, credentials);

    Json setup = Json::object();
    setup["version"] = 1;
    setup["device"] = key;
    // 16 random bytes give 32 hex digits, which is the form that _joining requires after the
    // prefix.
    setup["network"] = QString(QStringLiteral("installation-") + toHex(secureRandom(16))).toStdString();
    setup["audience"] = _vault.serverBase().toStdString();
    setup["created"] = _clock.unixSeconds();
    Json record = Json::object();
    record["reference"] = reference.json();
    record["credentials"] = credentials;
    // The record and the setup enter one state and are saved by one call, because _joining refuses
    // a device that has only one of them.
    records[key] = record;
    setups[key] = setup;
    state["native_owner_credentials_v1"] = records;
    state["native_owner_setup_v1"] = setups;
    try {
        co_await _vault.save(state);
    } catch (const std::exception &) {
        refuse(QStringLiteral("Сохранение настройки не подтверждено. Исходная привязка сохранена"));
    }
    // The save counts only once the state has been read again and has passed every check in
    // _joining.
    const Json saved = co_await _state();
    const NativeJoiningSetup result = co_await _joining(saved, device);
    // Comparing digest, network and creation time shows that the stored setup is the one just made
    // and not another valid one.
    if (result.reference.digest != reference.digest || result.network != text(setup["network"])
        || result.created != setup["created"].get<qint64>())
        refuse(QStringLiteral("Не подтверждено сохранение настройки"));
    co_return result;
}

// Finds the stored grant for a network, verifies it and reduces it to the fields an enrollment
// needs. It only reads the state, so it can be run twice to detect a change.
QCoro::Task<Json> NativeCredentialVault::_accountEnrollment(QString device, QString network)
{
    if (!idPattern().matches(network))
        refuse(QStringLiteral("Некорректная сеть"));
    checkInstallation(_vault.profileFolder(), QStringLiteral("Исходный профиль требует проверки"));
    const Json state = co_await _state();
    if (!state.contains("peer_grants") || !state["peer_grants"].is_object())
        refuse(QStringLiteral("Нет прежней защищённой привязки"));
    const std::string networkId = network.toStdString();
    const Json *found = nullptr;
    std::string foundKey;
    int matches = 0;
    // The scan does not stop at the first hit, because two grants for one network are as
    // unacceptable as none: only a count of exactly one goes on.
    for (const auto &[key, value] : state["peer_grants"].items()) {
        if (value.is_object() && value.contains("network") && value["network"] == networkId) {
            ++matches;
            found = &value;
            foundKey = key;
        }
    }
    if (matches != 1)
        refuse(QStringLiteral("Источник памяти требует проверки"));
    const Json &entry = *found;
    const QString publicKey = co_await _vault.publicKey();
    const QString changed = QStringLiteral("Сохранённое подключение не совпало");
    // Ten members and ten required names together mean that no extra field is accepted.
    if (entry.size() != 10)
        refuse(changed);
    for (const char *key : {"version", "kind", "invitation", "network", "target", "peer", "public_key", "owner_key",
                            "device_key", "grant"})
        if (!entry.contains(key))
            refuse(changed);
    // In the stored entry the peer is this device and the target is the other side, which must
    // differ. The table key has to repeat the content: network net1 and target devB belong under
    // net1|devB.
    if (!entry["version"].is_number_integer() || entry["version"].get<qint64>() != 1 || entry["kind"] != "pair-response"
        || entry["peer"] != device.toStdString() || entry["public_key"] != publicKey.toStdString()
        || !entry["target"].is_string() || text(entry["target"]) == device || !idPattern().matches(text(entry["target"]))
        || foundKey != networkId + "|" + entry["target"].get<std::string>() || !entry["owner_key"].is_string()
        || !entry["device_key"].is_string() || !entry["grant"].is_object())
        refuse(changed);
    canonicalBase64(entry["owner_key"], 32);
    canonicalBase64(entry["device_key"], 32);
    const Json &grant = entry["grant"];
    const QString unsigned_ = QStringLiteral("Сохранённая подпись владельца не подтверждена");
    // An Ed25519 signature has 64 bytes, which is 88 characters in padded Base64. The size limits
    // are applied before the signature is verified.
    if (grant.size() != 2 || !isText(grant, "body") || !isText(grant, "signature")
        || text(grant["body"]).size() > 16'384 || text(grant["signature"]).size() != 88
        || !verifySignedRecord(grant, text(entry["owner_key"])))
        refuse(unsigned_);
    // The body is decoded only after its signature has been verified with the stored owner key.
    const Json body = decodeRecordBody(grant["body"]);
    const qint64 now = _clock.unixSeconds();
    // A missing or non-integer field gives no value, which compares unequal to 1 and fails the
    // presence tests below.
    const auto integer = [&body](const char *key) {
        return body.contains(key) && body[key].is_number_integer() ? std::optional<qint64>(body[key].get<qint64>())
                                                                     : std::nullopt;
    };
    // The signed body must agree with the entry around it and be valid now. The start is inclusive
    // and the end exclusive: with not_before 100 and expires 200, times 100 to 199 pass.
    if (integer("version") != 1 || body.value("kind", Json()) != "grant"
        || body.value("id", Json()) != QString(QStringLiteral("peer-") + device).toStdString() || body.value("subject", Json()) != device.toStdString()
        || body.value("subject_key", Json()) != publicKey.toStdString() || body.value("target", Json()) != entry["target"]
        || body.value("network", Json()) != networkId || !integer("revision") || *integer("revision") < 1
        || !integer("not_before") || *integer("not_before") > now || !integer("expires") || *integer("expires") <= now)
        refuse(QStringLiteral("Сохранённое разрешение истекло или изменилось"));
    Json enrollment = Json::object();
    enrollment["version"] = 1;
    enrollment["network"] = networkId;
    // The roles turn round here: the target of the stored grant becomes the peer in the
    // enrollment, and its device key becomes the peer key.
    enrollment["peer"] = entry["target"];
    enrollment["owner_key"] = entry["owner_key"];
    enrollment["peer_key"] = entry["device_key"];
    enrollment["grant"] = grant;
    co_return enrollment;
}

// Reads the enrollment, prepares the joining setup and reads the enrollment again. prepareJoining
// enters the exclusive section itself, so these are three separate sections and the state may
// change between them.
QCoro::Task<NativeAccountJoiningSetup> NativeCredentialVault::prepareAccountJoining(QString device, QString network)
{
    auto read = [this, device, network]() -> QCoro::Task<Json> { co_return co_await _accountEnrollment(device, network); };
    QCoro::Task<Json> first = _vault.exclusive(read);
    const Json before = co_await std::move(first);
    QCoro::Task<NativeJoiningSetup> preparing = prepareJoining(device);
    NativeJoiningSetup setup = co_await std::move(preparing);
    QCoro::Task<Json> second = _vault.exclusive(read);
    const Json after = co_await std::move(second);
    // Compares the serialized forms, so a difference in any field, including the signed grant,
    // stops the preparation. A setup saved meanwhile stays in the vault and is returned by the
    // next attempt.
    if (before.dump() != after.dump())
        refuse(QStringLiteral("Подключение изменилось во время подготовки"));
    NativeAccountJoiningSetup result;
    result.setup = std::move(setup);
    result.enrollment = after;
    co_return result;
}

} // namespace quillon
