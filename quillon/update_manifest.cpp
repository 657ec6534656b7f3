/*
 * Decides whether a published manifest may be installed by this client and turns it into a
 * DesktopRelease. verifyDesktopRelease opens the envelope, checks the signature over the decoded
 * payload, parses those same bytes, and then tests compatibility, the file list and the native
 * dependency in that order. Each check refuses by throwing, so a release is returned only when all
 * of them passed. The base address serves twice: the manifest's own address is built from it, and
 * the archive's address must lie under it.
 */
#include "update_manifest.h"

#include "crypto.h"
#include "desktop_version.h"
#include "errors.h"
#include "strict_json.h"

#include "platform/platform_words.h"

#include <QUrlQuery>

#include <array>

namespace quillon {

namespace {

// The public half of the release signing key (RSA 3072, exponent 65537).
const char kSigningKey[] = R"(-----BEGIN PUBLIC KEY-----
MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEApdVC7gnZ/Re5Fp820dwm
jgUGXuQ0PspkIvIcUVIocI3Vc4DrGjggV0pez/DIhZtJe3PqNFtgXov1FBeBxff6
Zn+3n0Gn4lnsm0BalSNiEDrbLyaCu8a6V/baOzpNDbXAtCtfN1IYUaRpbfAdKqRZ
Rf+ZYE0yNGzhD7J/ecGkFSk0Eo3GnIFXpNoTFOSuCqFvUOfRiprweQIYgrq9zpIS
KEVScNc0WAcY/Qs+uKcAeKuMCfAi388bAVYe++3qPzAgPnHJh6N6oHaJw6SW8ZSc
vLnuuR+XsD0TVmF9m1AVKzOT6R4Ko3NdVoIErF9scaymAYhSD37g64zfrjMlJ5ls
RjFsBqplmLU50zWSWIbmT38tpnMIRz9uRblrWFN0HNurjPj16qJdhopTsJSQnto+
YGNCCyDuIlcT0xdeyn4jEe5V0rkAC9+HVXwbG0Vye6q03rDNi6ywi8sg6/TtRX4n
1nIu0EciUN94EKyxkdIXRQpxBxCW19T+Zm6BGeXVVn/BAgMBAAE=
-----END PUBLIC KEY-----
)";

// The trailing slash is needed: resolving a relative address would otherwise drop the last path
// segment, and artifactUrlMatches appends its path directly to this one.
const char kUpdateBase[] = "https://relay.zelvora.network/brennik/";

constexpr qint64 kMinHostBuild = 134;
// 300 MiB for the zip itself; the next limit, 700 MiB, is for the sum of the sizes listed under
// "files".
constexpr qint64 kMaxArchiveBytes = 314'572'800;
constexpr qint64 kMaxPackageBytes = 734'003'200;
constexpr std::size_t kMaxFiles = 4000;

const QString kIncompatible = QStringLiteral("Обновление несовместимо или срок публикации истёк");
const QString kNoService = QStringLiteral("Пакет не содержит совместимую службу. Прежняя программа сохранена.");

const TextPattern &versionPattern()
{
    static const TextPattern pattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+"));
    return pattern;
}

const TextPattern &shaPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{64}"));
    return pattern;
}

// One lowercase letter, up to 79 more characters, then the fixed ending: in "voice_protocol" the
// letter is "v" and the middle part "oice".
const TextPattern &protocolPattern()
{
    static const TextPattern pattern(QStringLiteral("[a-z][a-z0-9_]{0,79}_protocol"));
    return pattern;
}

[[noreturn]] void refuse(const QString &detail, const QString &text) { throw FormatError(detail, text); }

// The pointer leads into the object passed in, so it is valid only while that object lives
// unchanged. A missing key gives null, which integerOf, textOf and sha256Text accept.
const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A number written as 2.0 is a floating value and is refused. 9223372036854775808, one above the
// largest qint64, also gives nothing instead of wrapping to a negative number.
std::optional<qint64> integerOf(const Json *value)
{
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return value->get<qint64>();
}

std::optional<QString> textOf(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

bool textEquals(const Json &object, const char *key, const QString &wanted)
{
    const std::optional<QString> text = textOf(member(object, key));
    return text && *text == wanted;
}

bool sha256Text(const Json *value)
{
    const std::optional<QString> text = textOf(value);
    return text && shaPattern().matches(*text);
}

QString programName(const QString &name) { return name + platform::kProgramSuffix; }

// One spelling for three uses: the allowed paths, the contract's "component" and the key looked up
// under "files". They have to agree, or no contract would fit.
QString componentPath() { return programName(QStringLiteral("data/owner-runtime/sorrelind")); }

QString assetsDependencyPath()
{
    return QStringLiteral("data/") + appAssetsFolderName() + QStringLiteral("/assets/desktop_update/native-dependencies.json");
}

// An https address without a port and one with port 443 both give 443, so the two spellings
// compare as equal.
int effectivePort(const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

// The archive must come from the base's scheme, host and port, at the one path its digest
// dictates. Credentials, a query or a fragment are refused. Paths are compared in encoded form, so
// an encoded slash does not pass for a real one.
bool artifactUrlMatches(const QString &text, const QUrl &base, const QString &sha)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != base.scheme() || url.host() != base.host()
        || effectivePort(url) != effectivePort(base))
        return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString wanted = base.path(QUrl::FullyEncoded) + QStringLiteral("api/desktop-updates/artifacts/") + sha
                           + QStringLiteral(".zip");
    return url.path(QUrl::FullyEncoded) == wanted;
}

// Step 5: the release is meant for this client and still published.
void checkCompatibility(const Json &payload, const QUrl &base, qint64 nowSeconds, const QString &role)
{
    const std::optional<qint64> schema = integerOf(member(payload, "schema"));
    const std::optional<qint64> build = integerOf(member(payload, "build"));
    const std::optional<qint64> minBuild = integerOf(member(payload, "min_build"));
    const std::optional<qint64> expires = integerOf(member(payload, "expires"));
    const std::optional<qint64> size = integerOf(member(payload, "size"));
    const std::optional<QString> version = textOf(member(payload, "version"));
    const std::optional<QString> sha = textOf(member(payload, "sha256"));
    const std::optional<QString> url = textOf(member(payload, "url"));
    // Each optional is tested before it is dereferenced, and the digest is matched before it goes
    // into the expected address; keep that order. A client at build 150 takes build 150 with
    // min_build 140, but refuses build 149 as older than itself and min_build 151 as out of its
    // reach. For the host role min_build must also reach 134, so 130 is refused however new the
    // client is.
    const bool fits = schema == 2 && textEquals(payload, "platform", platform::kPlatformName)
                      && textEquals(payload, "arch", platform::kArchitectureName) && textEquals(payload, "role", role)
                      && build && minBuild && expires && *build >= kDesktopBuild && *minBuild <= kDesktopBuild
                      && (role != QLatin1String("host") || *minBuild >= kMinHostBuild) && *expires > nowSeconds
                      && version && versionPattern().matches(*version) && sha && shaPattern().matches(*sha) && size
                      && *size >= 1 && *size <= kMaxArchiveBytes && base.scheme() == QLatin1String("https") && url
                      && artifactUrlMatches(*url, base, *sha);
    if (!fits)
        refuse(QStringLiteral("payload does not fit this client"), kIncompatible);
}

// Paths are judged one by one, but the total size and the required members only after the loop,
// when the whole list has been seen.
void checkFiles(const Json &payload)
{
    const Json *files = member(payload, "files");
    if (!files || !files->is_object() || files->empty() || files->size() > kMaxFiles)
        refuse(QStringLiteral("files: wrong count"), QStringLiteral("Неверный состав обновления"));
    // With the cap at 734003200, a sum of exactly that passes, while a larger one is held at
    // 734003201 and refused after the loop.
    qint64 total = 0;
    for (const auto &[path, entry] : files->items()) {
        // An entry that is not an object also becomes -1, so the test below stops before it looks
        // for a digest in it. A size of 0 is accepted.
        const qint64 size = entry.is_object() ? integerOf(member(entry, "size")).value_or(-1) : -1;
        if (!safeUpdatePath(QString::fromStdString(path)) || size < 0 || !sha256Text(member(entry, "sha256")))
            refuse(QStringLiteral("files: unsafe member"), QStringLiteral("Небезопасный состав обновления"));
        // Saturates instead of wrapping; anything past the cap is refused below.
        total = size > kMaxPackageBytes ? kMaxPackageBytes + 1 : qMin(total + size, kMaxPackageBytes + 1);
    }
    if (!files->contains("data/app.so") || total > kMaxPackageBytes
        || !files->contains(programName(QStringLiteral("zelvora_network")).toStdString()))
        refuse(QStringLiteral("files: incomplete package"), QStringLiteral("Неполный пакет приложения"));
}

} // namespace

DesktopUpdateSource builtInDesktopUpdateSource()
{
    return {QUrl(QString::fromLatin1(kUpdateBase)), QByteArray(kSigningKey)};
}

// The allowed prefix in safeUpdatePath and the path from assetsDependencyPath both use this name,
// so a change here alters which packages are accepted.
QString appAssetsFolderName() { return QStringLiteral("app_assets"); }

QUrl desktopUpdateManifestUri(const QUrl &base, const QString &role)
{
    // Relative, with no leading slash, so that resolving keeps the base's path in front of it.
    QUrl relative(QStringLiteral("api/desktop-updates/") + platform::kPlatformName + u'/' + role
                  + QStringLiteral("/latest.json"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("current_build"), QString::number(kDesktopBuild));
    relative.setQuery(query);
    return base.resolved(relative);
}

// Says yes only to listed names and folders. The shape checks come first because the prefix test
// looks at the start alone: "lib/../quillon" begins with "lib/" and is stopped only by its ".."
// segment.
bool safeUpdatePath(const QString &path)
{
    if (path.isEmpty() || path.size() > 240)
        return false;
    // Backslash and colon have path meaning on Windows, as in "C:", so they are refused on every
    // platform.
    if (path.contains(u'\\') || path.contains(u':'))
        return false;
    for (const QChar c : path)
        if (c.unicode() <= 0x1f)
            return false;
    // Splitting also catches absolute paths and doubled or trailing slashes: "/lib/a", "lib//a"
    // and "lib/" each yield an empty segment.
    const QStringList segments = path.split(u'/');
    for (const QString &segment : segments)
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    const std::array<QString, 9> names = {
        programName(QStringLiteral("zelvora_network")),
        QStringLiteral("quillon"),
        QStringLiteral("data/app.so"),
        QStringLiteral("data/icudtl.dat"),
        QStringLiteral("data/pult-client.flag"),
        componentPath(),
        QStringLiteral("data/native-update/security-broker"),
        QStringLiteral("data/native-dependencies.json"),
        QStringLiteral("data/windows-device-runtime.json"),
    };
    for (const QString &name : names)
        if (path == name)
            return true;
    // Each prefix ends in a slash, so "library/a" does not pass as something under "lib/".
    const std::array<QString, 4> prefixes = {
        QStringLiteral("lib/"),
        QStringLiteral("data/") + appAssetsFolderName() + u'/',
        QStringLiteral("data/marlevet/"),
        QStringLiteral("data/local-tools/"),
    };
    for (const QString &prefix : prefixes)
        if (path.startsWith(prefix))
            return true;
    // Beyond the lists, a DLL is accepted at the top level only: "a.dll" passes, "data/a.dll" does
    // not.
    return segments.size() == 1 && path.endsWith(QLatin1String(".dll"));
}

DesktopRelease verifyDesktopRelease(const QString &manifest, const QUrl &base, qint64 nowSeconds,
                                    const QString &role, const QByteArray &signingKey)
{
    if (manifest.size() > kMaxManifestBytes)
        refuse(QStringLiteral("manifest too large"), QStringLiteral("Слишком большой манифест"));
    const QByteArray manifestBytes = manifest.toUtf8();
    const Json envelope = parseStrictJson(std::string_view(manifestBytes.constData(), std::size_t(manifestBytes.size())),
                                          std::size_t(manifestBytes.size()));
    if (!envelope.is_object())
        refuse(QStringLiteral("manifest is not an object"), QStringLiteral("Манифест обновления не является объектом"));
    const std::optional<QString> payloadText = textOf(member(envelope, "payload"));
    const std::optional<QString> signatureText = textOf(member(envelope, "signature"));
    if (!payloadText || !signatureText)
        refuse(QStringLiteral("payload or signature is not text"),
               QStringLiteral("В манифесте обновления нет подписанного содержимого"));
    const QByteArray payloadBytes = fromBase64(payloadText->toUtf8());
    const QByteArray signature = fromBase64(signatureText->toUtf8());

    // The signature covers the decoded payload, not the envelope. Nothing from the payload is
    // parsed before this passes, and other envelope fields are never used.
    if (!rsaSha256Verify(signingKey, payloadBytes, signature))
        refuse(QStringLiteral("signature refused"), QStringLiteral("Подпись обновления не подтверждена"));

    const Json payload = parseStrictJson(std::string_view(payloadBytes.constData(), std::size_t(payloadBytes.size())),
                                         std::size_t(payloadBytes.size()));
    if (!payload.is_object())
        refuse(QStringLiteral("payload is not an object"), kIncompatible);

    checkCompatibility(payload, base, nowSeconds, role);
    checkFiles(payload);
    validateDesktopDependency(payload, platform::kPlatformName, role);

    DesktopRelease release;
    // The whole payload travels along because handOver reads "expires" from it and passes it to
    // the updater as "release".
    release.payload = payload;
    // This and the dereferences below rely on checkCompatibility having refused a payload in which
    // one of these fields is missing or has the wrong type.
    release.version = *textOf(member(payload, "version"));
    release.build = *integerOf(member(payload, "build"));
    release.url = QUrl(*textOf(member(payload, "url")), QUrl::StrictMode);
    release.sha = *textOf(member(payload, "sha256"));
    release.size = *integerOf(member(payload, "size"));
    return release;
}

// The control role may leave the contract out, but one that is present is checked in full. For
// other roles a missing contract is a refusal.
void validateDesktopDependency(const Json &payload, const QString &platformName, const QString &role)
{
    const Json *contract = member(payload, "native_dependency");
    if (role == QLatin1String("control") && !contract)
        return;
    const Json *files = member(payload, "files");
    // Null is passed along: a missing "files", contract or component leaves a null pointer, which
    // the tests below turn into a refusal.
    const Json *component = files && files->is_object() ? member(*files, componentPath().toUtf8().constData()) : nullptr;
    const Json *required = contract && contract->is_object() ? member(*contract, "required") : nullptr;
    // The five keys are schema, platform, component, required and sha256, so the size test refuses
    // a contract with an extra one. The contract's digest must equal the one listed for the
    // component under "files", which ties the requirements to the very binary in the package.
    const bool fits = contract && contract->is_object() && contract->size() == 5
                      && integerOf(member(*contract, "schema")) == 1
                      && textEquals(*contract, "platform", platformName)
                      && textEquals(*contract, "component", componentPath()) && required && required->is_object()
                      && !required->empty() && required->size() <= 64 && component && component->is_object()
                      && member(*contract, "sha256") && member(*contract, "sha256")->is_string()
                      && member(*component, "sha256") && *member(*contract, "sha256") == *member(*component, "sha256");
    if (!fits)
        refuse(QStringLiteral("native_dependency: contract does not fit"), kNoService);
    // files cannot be null here, since the component was found through it. Either location of the
    // requirements file is enough.
    if (!files->contains("data/native-dependencies.json") && !files->contains(assetsDependencyPath().toStdString()))
        refuse(QStringLiteral("native_dependency: requirements file missing"), kNoService);
    // Each requirement maps a protocol name to a level from 1 to 999; 0, 1000 or a level given as
    // text refuses the whole release.
    for (const auto &[name, value] : required->items()) {
        const std::optional<qint64> level = integerOf(&value);
        if (!protocolPattern().matches(QString::fromStdString(name)) || !level || *level < 1 || *level > 999)
            refuse(QStringLiteral("native_dependency: bad requirement"),
                   QStringLiteral("Неверные требования к службе обновления."));
    }
}

} // namespace quillon
