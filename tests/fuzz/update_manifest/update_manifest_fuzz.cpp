// Fuzz target of the update service's manifest. The first byte chooses the
// role and whether the input is a whole manifest as the service sends it or
// a payload that this target signs with a key of its own (so that the checks
// after the signature are reached). A refusal is a FormatError with the
// owner's sentence; an accepted release names an artifact under the service's
// own address and only files that stay inside the installation folder.

#include "quillon/crypto.h"
#include "quillon/errors.h"
#include "quillon/update_manifest.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QRegularExpression>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

constexpr qint64 kNow = 1'800'000'000;

struct Signer {
    EVP_PKEY *key = nullptr;
    QByteArray publicPem;

    Signer()
    {
        key = EVP_RSA_gen(2048);
        require(key != nullptr);
        BIO *out = BIO_new(BIO_s_mem());
        require(PEM_write_bio_PUBKEY(out, key) == 1);
        char *bytes = nullptr;
        const long length = BIO_get_mem_data(out, &bytes);
        publicPem = QByteArray(bytes, length);
        BIO_free(out);
    }

    QByteArray sign(const QByteArray &payload) const
    {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        require(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1);
        std::size_t length = 0;
        require(EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(payload.constData()),
                               std::size_t(payload.size())) == 1);
        QByteArray signature(qsizetype(length), '\0');
        require(EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                               reinterpret_cast<const unsigned char *>(payload.constData()), std::size_t(payload.size())) == 1);
        EVP_MD_CTX_free(context);
        signature.resize(qsizetype(length));
        return signature;
    }
};

const Signer &signer()
{
    static const Signer shared;
    return shared;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QString role = (data[0] & 1) ? QStringLiteral("host") : QStringLiteral("control");
    const bool whole = data[0] & 2;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    QString manifest;
    if (whole) {
        manifest = QString::fromUtf8(input);
    } else {
        nlohmann::json envelope = nlohmann::json::object();
        envelope["payload"] = input.toBase64().toStdString();
        envelope["signature"] = signer().sign(input).toBase64().toStdString();
        manifest = QString::fromStdString(envelope.dump());
    }
    const QUrl base(QStringLiteral("https://updates.zelvora.invalid/"));
    quillon::DesktopRelease release;
    try {
        release = quillon::verifyDesktopRelease(manifest, base, kNow, role, signer().publicPem);
    } catch (const quillon::FormatError &refusal) {
        require(!refusal.text().isEmpty());
        return 0;
    }
    require(!whole);
    require(release.payload.is_object());
    require(release.url.isValid() && release.url.scheme() == QStringLiteral("https")
            && release.url.host() == base.host() && release.url.port(443) == 443);
    require(release.url.userInfo().isEmpty() && !release.url.hasQuery() && !release.url.hasFragment());
    static const QRegularExpression sha(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    require(sha.match(release.sha).hasMatch());
    require(release.url.path() == QStringLiteral("/api/desktop-updates/artifacts/") + release.sha + QStringLiteral(".zip"));
    require(release.size >= 1 && !release.version.isEmpty() && release.build >= 1);
    const QString install = QStringLiteral("/opt/zelvora-install");
    for (const auto &[path, entry] : release.payload.at("files").items()) {
        const QString placed = QDir::cleanPath(install + u'/' + QString::fromStdString(path));
        require(placed.startsWith(install + u'/'));
        require(quillon::safeUpdatePath(QString::fromStdString(path)));
    }
    return 0;
}
