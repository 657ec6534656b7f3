/*
 * Keeps this device's side of a pairing in the vault state. acceptLink stores a link's offer as
 * pair_pending, request adds a message authenticated with the link's secret, adopt checks the
 * answer and files its grant in peer_grants, and finishPending then removes the pending record.
 * adoptRestored renews a grant already on file without a link. The link's owner_key is the anchor:
 * grants must carry that key's signature. Changes to the pending record run as one read, change
 * and save step handed to _vault.exclusive, on a local Json, so a refusal before save() stores
 * nothing.
 */
#include "peer_signer.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "go_json.h"
#include "json_members.h"
#include "strict_json.h"

#include <QUrl>
#include <QUrlQuery>

namespace quillon {

namespace {

constexpr std::size_t kMaxLinkJsonBytes = 8192;

// As a FormatError, a refusal that comes out of one of PairingRuntime's operations stops the
// pairing for review instead of being retried.
[[noreturn]] void refuse(const char16_t *text)
{
    const QString sentence = QString::fromUtf16(text);
    throw FormatError(sentence, sentence);
}

// The type test comes first because 1.0 would also compare equal to 1.
bool isIntegerOne(const Json &value) { return value.is_number_integer() && value == 1; }

qint64 requireInteger(const Json &value, const char *what)
{
    const std::optional<qint64> number = jsonInteger(value);
    if (!number)
        throw FormatError(QStringLiteral("%1 is not an integer").arg(QLatin1String(what)));
    return *number;
}

QString requireText(const Json &value, const char *what)
{
    if (!value.is_string())
        throw FormatError(QStringLiteral("%1 is not text").arg(QLatin1String(what)));
    return QString::fromStdString(value.get<std::string>());
}

const Json &requireObject(const Json &value, const char *what)
{
    if (!value.is_object())
        throw FormatError(QStringLiteral("%1 is not an object").arg(QLatin1String(what)));
    return value;
}

// A value that is not text throws, while text that is not Base64 or has another length gives
// false, which lets the caller refuse with its own sentence.
bool isKeyOf32Bytes(const Json &value, const char *what)
{
    const QString text = requireText(value, what);
    try {
        return fromBase64(text.toLatin1()).size() == 32;
    } catch (const FormatError &) {
        return false;
    }
}

// The data value of a link of exactly the form pellicor://pair?data=<value>:
// scheme and host in lower case, no user, port, path or fragment, and one
// query parameter. Percent escapes of the value are decoded.
std::optional<QString> pairingLinkData(const QString &link)
{
    static const QString prefix = QStringLiteral("pellicor://pair?data=");
    // The prefix is compared on the raw text because QUrl lower-cases scheme and host while
    // parsing, which would let other spellings through.
    if (link.size() > PeerSigner::kMaxLinkChars || !link.startsWith(prefix))
        return std::nullopt;
    // An escaped "&" or "#" in the value would be no Base64url either.
    const QStringView value = QStringView(link).mid(prefix.size());
    if (value.contains(u'&') || value.contains(u'#'))
        return std::nullopt;
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.host() != QStringLiteral("pair") || !url.path().isEmpty())
        return std::nullopt;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    if (items.size() != 1 || items.front().first != QStringLiteral("data"))
        return std::nullopt;
    return items.front().second;
}

QByteArray decodeLinkData(QString value)
{
    // Padding is optional in a link.
    if (value.size() % 4 == 0 && value.endsWith(u'=')) {
        // Complete four-character groups end in at most two signs: "QQ==" becomes "QQ" and "QUI="
        // becomes "QUI". Padding at a length that is not a multiple of four is left for
        // fromBase64Url to deal with.
        value.chop(1);
        if (value.endsWith(u'='))
            value.chop(1);
    }
    return fromBase64Url(value.toLatin1());
}

QString grantKey(const Json &network, const Json &target)
{
    // The ID pattern in acceptLink has no "|", so two different pairs of link IDs cannot give the
    // same key: "home" and "pc" become "home|pc".
    return requireText(network, "network") + u'|' + requireText(target, "target");
}

Json grantsOf(const Json &state)
{
    const Json &grants = jsonAt(state, "peer_grants");
    if (grants.is_null())
        return Json::object();
    return requireObject(grants, "peer_grants");
}

} // namespace

PeerSigner::PeerSigner(DeviceVault &vault) : PeerSigner(vault, systemClock()) {}

PeerSigner::PeerSigner(DeviceVault &vault, Clock &clock) : _vault(vault), _clock(clock) {}

PeerSigner::~PeerSigner() = default;

qint64 PeerSigner::now() const
{
    return _clock.unixSeconds();
}

Json PeerSigner::_mac(const QString &secret, const QString &body)
{
    // The secret is Base64 text from the link and is decoded to raw bytes first; the MAC covers
    // the body text as given, not what that text encodes.
    const QByteArray mac = hmacSha256(fromBase64(secret.toLatin1()), body.toUtf8());
    return Json{{"body", body.toStdString()}, {"mac", toBase64(mac).toStdString()}};
}

QCoro::Task<> PeerSigner::acceptLink(QString link)
{
    auto step = [this, link]() -> QCoro::Task<> {
        const std::optional<QString> data = pairingLinkData(link);
        if (!data)
            refuse(u"Некорректный код подключения");

        const QByteArray bytes = decodeLinkData(*data);
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        if (!isValidUtf8(text))
            throw FormatError(QStringLiteral("pairing link data is not UTF-8"));
        const Json offer = parseStrictJson(text, kMaxLinkJsonBytes);
        if (!offer.is_object())
            throw FormatError(QStringLiteral("pairing link data is not an object"));

        static const TextPattern idPattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
        static const char *const keys[] = {"version", "id", "secret", "network",
                                           "target", "owner_key", "device_key", "expires"};
        if (offer.size() != std::size(keys))
            refuse(u"Некорректный код подключения");
        for (const char *key : keys) {
            if (!offer.contains(key))
                refuse(u"Некорректный код подключения");
        }
        for (const char *key : {"network", "target"}) {
            const Json &value = offer.at(key);
            if (!value.is_string() || !idPattern.matches(QString::fromStdString(value.get<std::string>())))
                refuse(u"Некорректный код подключения");
        }

        static const TextPattern invitationPattern(QStringLiteral("[a-f0-9]{32}"));
        const qint64 current = now();
        const std::optional<qint64> expires = jsonInteger(offer.at("expires"));
        // The expiry must lie in the future and at most kMaxLinkLifetimeSeconds ahead: at time
        // 1,000 an expiry of 1,000 is refused and 1,001 passes. An id or key that is not text
        // throws its own error rather than this sentence.
        if (!isIntegerOne(offer.at("version")) || !expires || *expires <= current
            || *expires > current + kMaxLinkLifetimeSeconds
            || !invitationPattern.matches(requireText(offer.at("id"), "id"))
            || !isKeyOf32Bytes(offer.at("secret"), "secret") || !isKeyOf32Bytes(offer.at("owner_key"), "owner_key")
            || !isKeyOf32Bytes(offer.at("device_key"), "device_key"))
            refuse(u"Код подключения истёк или повреждён");

        Json state = co_await _vault.state();
        const Json &pending = jsonAt(state, "pair_pending");
        if (pending.is_object() && jsonAt(pending, "id") != offer.at("id")) {
            const std::optional<qint64> oldExpires = jsonInteger(jsonAt(pending, "expires"));
            // Another invitation may push out the pending one only if that one has expired, saved
            // no grant and names the same network, target and keys. Otherwise a new scan would
            // displace a pairing still under way, or one whose grant is already on file.
            bool replaceable = oldExpires && *oldExpires < current && jsonAt(pending, "grant_saved") != true;
            for (const char *key : {"network", "target", "owner_key", "device_key"})
                replaceable = replaceable && jsonAt(pending, key) == offer.at(key);
            if (!replaceable)
                refuse(u"Сначала проверьте предыдущее подключение пульта");
            Json previous = jsonAt(state, "pair_previous");
            if (previous.is_null())
                previous = Json::array();
            if (!previous.is_array())
                throw FormatError(QStringLiteral("pair_previous is not a list"));
            // A full history refuses the new link rather than dropping its oldest record.
            if (previous.size() >= std::size_t(kMaxPreviousPairings))
                refuse(u"История подключений требует проверки");
            previous.push_back(pending);
            state["pair_previous"] = std::move(previous);
            state.erase("pair_pending");
        }
        // The same invitation scanned again changes nothing, so a request already made is kept.
        // Just the link's own keys are compared, since request() and adopt() add peer, request and
        // grant_saved to the record.
        if (const Json &same = jsonAt(state, "pair_pending"); same.is_object()) {
            for (const char *key : keys) {
                if (jsonAt(same, key) != offer.at(key))
                    refuse(u"Сохранённое подключение имеет другие ключи");
            }
            co_return;
        }
        state["pair_pending"] = offer;
        co_await _vault.save(std::move(state));
    };
    auto section = _vault.exclusive(std::move(step));
    co_await std::move(section);
}

QCoro::Task<Json> PeerSigner::request(QString peer, QString network)
{
    auto step = [this, peer, network]() -> QCoro::Task<Json> {
        Json state = co_await _vault.state();
        Json pending = requireObject(jsonAt(state, "pair_pending"), "pair_pending");
        if (jsonAt(pending, "network") != network.toStdString())
            refuse(u"Код относится к другой сети устройств");
        // A repeated call returns the stored request as it was, and does so before the expiry
        // check, so it can still be handed out after the link has run out.
        if (const Json &made = jsonAt(pending, "request"); made.is_object())
            co_return made;
        const std::optional<qint64> expires = jsonInteger(jsonAt(pending, "expires"));
        if (!expires || *expires <= now())
            refuse(u"Код подключения истёк. Создайте новый на основном устройстве");

        Json body = Json::object();
        body["version"] = 1;
        body["kind"] = "pair-request";
        body["invitation"] = jsonAt(pending, "id");
        body["network"] = jsonAt(pending, "network");
        body["target"] = jsonAt(pending, "target");
        body["peer"] = peer.toStdString();
        body["public_key"] = (co_await _vault.publicKey()).toStdString();
        // The body travels as Base64 of its goJson text, and the MAC is taken over that Base64
        // text; adopt() checks the answer's body in the same way.
        const Json request =
            _mac(requireText(jsonAt(pending, "secret"), "secret"), toBase64(QByteArray::fromStdString(goJson(body))));

        // Request and peer are saved before the request is returned, so by the time it can be
        // sent, adopt() has the peer to compare with.
        pending["request"] = request;
        pending["peer"] = peer.toStdString();
        state["pair_pending"] = std::move(pending);
        co_await _vault.save(std::move(state));
        co_return request;
    };
    auto section = _vault.exclusive(std::move(step));
    co_return co_await std::move(section);
}

QCoro::Task<> PeerSigner::adopt(Json packet)
{
    auto step = [this, packet]() -> QCoro::Task<> {
        Json state = co_await _vault.state();
        Json pending = requireObject(jsonAt(state, "pair_pending"), "pair_pending");
        const QString bodyText = requireText(jsonAt(packet, "body"), "body");
        const Json computed = _mac(requireText(jsonAt(pending, "secret"), "secret"), bodyText);
        const QByteArray given = fromBase64(requireText(jsonAt(packet, "mac"), "mac").toLatin1());
        // The comparison is constant-time so that its duration does not tell how many bytes
        // matched. The body is decoded only after it succeeds.
        if (!constantTimeEquals(given, fromBase64(QByteArray::fromStdString(computed.at("mac").get<std::string>()))))
            refuse(u"Ответ подключения не подтверждён кодом с основного устройства");

        const Json response = decodeRecordBody(jsonAt(packet, "body"));
        const QString ownKey = co_await _vault.publicKey();
        bool matches = isIntegerOne(jsonAt(response, "version")) && jsonAt(response, "kind") == "pair-response"
                       && jsonAt(response, "invitation") == jsonAt(pending, "id")
                       && jsonAt(response, "public_key") == ownKey.toStdString()
                       && jsonAt(response, "grant").is_object();
        for (const char *key : {"network", "target", "peer", "owner_key", "device_key"})
            matches = matches && jsonAt(response, key) == jsonAt(pending, key);
        if (!matches || !verifySignedRecord(response.at("grant"), requireText(jsonAt(pending, "owner_key"), "owner_key")))
            refuse(u"Подпись владельца сети не подтверждена");

        const Json grant = decodeRecordBody(jsonAt(response.at("grant"), "body"));
        // The signature shows that the owner issued the grant; these fields tie it to this device,
        // its key, the target and the network, so a grant made out to another device is refused.
        if (!isIntegerOne(jsonAt(grant, "version")) || jsonAt(grant, "kind") != "grant"
            || jsonAt(grant, "subject") != jsonAt(pending, "peer") || jsonAt(grant, "subject_key") != ownKey.toStdString()
            || jsonAt(grant, "target") != jsonAt(pending, "target") || jsonAt(grant, "network") != jsonAt(pending, "network"))
            refuse(u"Разрешение выдано другому пульту");

        const std::string key = grantKey(jsonAt(pending, "network"), jsonAt(pending, "target")).toStdString();
        Json grants = grantsOf(state);
        if (grants.contains(key)) {
            const Json &entry = grants.at(key);
            // A known target keeps its keys: a new pairing can renew the grant but not swap
            // owner_key or device_key.
            if (jsonAt(entry, "owner_key") != jsonAt(pending, "owner_key")
                || jsonAt(entry, "device_key") != jsonAt(pending, "device_key"))
                refuse(u"Смена корневого ключа требует отдельного подтверждения владельца");
            if (jsonAt(entry, "grant").is_object()) {
                const Json stored = decodeRecordBody(jsonAt(entry.at("grant"), "body"));
                // With revision 4 stored, 3 is refused while 4 and 5 are written. An equal one
                // passes, so the same answer can be adopted again after an interruption before
                // finishPending().
                if (requireInteger(jsonAt(grant, "revision"), "revision")
                    < requireInteger(jsonAt(stored, "revision"), "stored revision"))
                    refuse(u"Устаревшее разрешение не заменяет текущее");
            }
        }
        grants[key] = response;
        state["peer_grants"] = std::move(grants);
        // Saved together with the grant, so the flag is not stored without it. finishPending()
        // requires the flag, and acceptLink() will not displace a record that has it.
        pending["grant_saved"] = true;
        state["pair_pending"] = std::move(pending);
        co_await _vault.save(std::move(state));
    };
    auto section = _vault.exclusive(std::move(step));
    co_await std::move(section);
}

QCoro::Task<> PeerSigner::adoptRestored(Json item)
{
    const Json body = decodeRecordBody(jsonAt(item, "body"));
    Json state = co_await _vault.state();
    Json grants = grantsOf(state);
    const std::string key = grantKey(jsonAt(body, "network"), jsonAt(body, "target")).toStdString();
    const Json entry = grants.contains(key) ? grants.at(key) : Json();
    // The owner key to check against comes from the stored entry, so without an entry there is
    // nothing to verify the item with.
    if (!entry.is_object())
        refuse(u"Для первого подключения нужен QR-код владельца");

    const QString ownKey = co_await _vault.publicKey();
    const Json &ownerKey = jsonAt(entry, "owner_key");
    if (jsonAt(body, "kind") != "pair-response" || !isIntegerOne(jsonAt(body, "version"))
        || jsonAt(body, "peer") != jsonAt(entry, "peer") || jsonAt(body, "public_key") != ownKey.toStdString()
        || jsonAt(body, "owner_key") != ownerKey || jsonAt(body, "device_key") != jsonAt(entry, "device_key")
        || !ownerKey.is_string()
        || !verifySignedRecord(jsonAt(body, "grant"), QString::fromStdString(ownerKey.get<std::string>())))
        refuse(u"Восстановление не подписано прежним владельцем");

    const Json grant = decodeRecordBody(jsonAt(body.at("grant"), "body"));
    const Json stored = decodeRecordBody(jsonAt(requireObject(jsonAt(entry, "grant"), "stored grant"), "body"));
    const qint64 current = now();
    const std::optional<qint64> revision = jsonInteger(jsonAt(grant, "revision"));
    const std::optional<qint64> notBefore = jsonInteger(jsonAt(grant, "not_before"));
    const std::optional<qint64> expires = jsonInteger(jsonAt(grant, "expires"));
    // The grant must continue the stored one: same id, this device as subject with its own key,
    // and valid now. At time 100, a not_before of 100 passes and an expires of 100 does not.
    if (!isIntegerOne(jsonAt(grant, "version")) || jsonAt(grant, "kind") != "grant"
        || jsonAt(grant, "id") != jsonAt(stored, "id") || jsonAt(grant, "subject") != jsonAt(entry, "peer")
        || jsonAt(grant, "subject_key") != ownKey.toStdString() || jsonAt(grant, "network") != jsonAt(body, "network")
        || jsonAt(grant, "target") != jsonAt(body, "target") || !revision || !notBefore || !expires
        || *notBefore > current || *expires <= current)
        refuse(u"Неверная привязка восстановленного разрешения");

    // An equal or older revision is no error and leaves the state alone, so repeating a restore
    // has no effect: with 4 stored, 4 returns here and 5 is saved.
    if (*revision <= requireInteger(jsonAt(stored, "revision"), "stored revision"))
        co_return;
    // Stored in the same decoded shape as in adopt(), which later calls rely on when they read
    // owner_key, peer and grant from the entry.
    grants[key] = body;
    state["peer_grants"] = std::move(grants);
    co_await _vault.save(std::move(state));
}

QCoro::Task<std::optional<Json>> PeerSigner::pending()
{
    const Json state = co_await _vault.state();
    const Json &pending = jsonAt(state, "pair_pending");
    if (pending.is_null())
        co_return std::nullopt;
    co_return pending;
}

QCoro::Task<> PeerSigner::cancelPending()
{
    auto step = [this]() -> QCoro::Task<> {
        Json state = co_await _vault.state();
        // A grant already filed by adopt() stays in peer_grants; only the pending record goes.
        state.erase("pair_pending");
        co_await _vault.save(std::move(state));
    };
    auto section = _vault.exclusive(std::move(step));
    co_await std::move(section);
}

QCoro::Task<> PeerSigner::finishPending(QString id)
{
    auto step = [this, id]() -> QCoro::Task<> {
        Json state = co_await _vault.state();
        const Json &pending = jsonAt(state, "pair_pending");
        // Nothing pending counts as already finished, so a repeat succeeds. Another id, or a
        // record without a saved grant, is refused.
        if (pending.is_null())
            co_return;
        if (!pending.is_object() || jsonAt(pending, "id") != id.toStdString() || jsonAt(pending, "grant_saved") != true)
            refuse(u"Сохранённое подключение изменилось");
        state.erase("pair_pending");
        co_await _vault.save(std::move(state));
    };
    auto section = _vault.exclusive(std::move(step));
    co_await std::move(section);
}

} // namespace quillon
