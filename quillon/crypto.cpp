/*
 * Wraps OpenSSL behind functions on QByteArray: hashes, HMAC, Ed25519, AES-256-GCM, RSA
 * verification and random bytes, with hex and base64 codecs beside them. OpenSSL objects made
 * inside a function live in owning pointers, so a throw releases them. Outcomes take three routes:
 * fail() turns a library failure into CryptoError with the queued OpenSSL errors, malformed input
 * to sealing, opening, signing or decoding raises FormatError, and the verify functions answer
 * false, through refuse() once OpenSSL has been involved.
 */
#include "crypto.h"

#include "errors.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

namespace quillon {

namespace {

// These deleters tie each OpenSSL object to a scope. fail() leaves by exception, so without them
// an error halfway through a function would leak whatever it had created.
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Drains the library's error queue into the message, so a later call does not
// report a stale error as its own.
[[noreturn]] void fail(const char *operation)
{
    std::string message = std::string(operation) + " failed";
    // ERR_get_error() removes the oldest entry and returns 0 once the queue is empty, which ends
    // the loop.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += "; ";
        message += text;
    }
    throw CryptoError(message);
}

// A refusal of bad input leaves errors in the queue that are not failures.
bool refuse()
{
    ERR_clear_error();
    return false;
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

unsigned char *bytes(QByteArray &data) { return reinterpret_cast<unsigned char *>(data.data()); }

int intSize(const QByteArray &data, const char *what)
{
    // Several OpenSSL calls take an int length while QByteArray counts in qsizetype; a plain cast
    // would turn a large size into a wrong or negative one.
    if (data.size() > INT_MAX)
        throw FormatError(QStringLiteral("%1 too large").arg(QLatin1String(what)));
    return static_cast<int>(data.size());
}

QByteArray digest(const EVP_MD *md, const QByteArray &data, const char *operation)
{
    if (md == nullptr)
        fail(operation);
    QByteArray out(EVP_MD_get_size(md), '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), bytes(out), &length, md,
                                    nullptr) != 1)
        fail(operation);
    out.resize(length);
    return out;
}

Pkey ed25519PrivateKey(const QByteArray &seed)
{
    if (seed.size() != kEd25519SeedSize)
        throw FormatError(QStringLiteral("Ed25519 seed must be %1 bytes").arg(kEd25519SeedSize));
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), kEd25519SeedSize));
    if (!key)
        fail("Ed25519 private key");
    return key;
}

// Must run before gcmContext(): OpenSSL gets only pointers there and reads 32 key bytes and 12
// nonce bytes whatever the arrays hold.
void requireGcmSizes(const QByteArray &key, const QByteArray &nonce)
{
    if (key.size() != kAesKeySize)
        throw FormatError(QStringLiteral("AES-256 key must be %1 bytes").arg(kAesKeySize));
    if (nonce.size() != kGcmNonceSize)
        throw FormatError(QStringLiteral("GCM nonce must be %1 bytes").arg(kGcmNonceSize));
}

CipherCtx gcmContext(bool encrypt, const QByteArray &key, const QByteArray &nonce, const QByteArray &aad)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail("AES-GCM context");
    // The nonce length is not passed on, because 12 bytes is OpenSSL's default for GCM.
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce))
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce));
    if (ok != 1)
        fail("AES-GCM init");
    // A null output pointer tells OpenSSL that the input is AAD: it enters the tag but yields no
    // output. It has to go in before the data itself. Skipping empty AAD gives the same tag as
    // passing it.
    if (!aad.isEmpty()) {
        int ignored = 0;
        const int added = encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &ignored, bytes(aad), intSize(aad, "AAD"))
                                  : EVP_DecryptUpdate(ctx.get(), nullptr, &ignored, bytes(aad), intSize(aad, "AAD"));
        if (added != 1)
            fail("AES-GCM AAD");
    }
    return ctx;
}

// Returns an empty pointer for an unusable key and may leave OpenSSL's errors queued, so the
// caller has to go through refuse(). A text counts as PEM only if the header is its very first
// bytes; after a leading blank line it would be tried as DER.
Pkey readPublicKey(const QByteArray &text)
{
    static const QByteArray pemHead = QByteArrayLiteral("-----BEGIN PUBLIC KEY-----");
    if (text.startsWith(pemHead)) {
        Bio bio(BIO_new_mem_buf(text.constData(), intSize(text, "public key")));
        if (!bio)
            fail("BIO");
        Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        if (!key)
            return {};
        // One block only: anything but whitespace after it is a defect.
        char *rest = nullptr;
        const long restSize = BIO_get_mem_data(bio.get(), &rest);
        for (long i = 0; i < restSize; ++i) {
            if (rest[i] != ' ' && rest[i] != '\t' && rest[i] != '\r' && rest[i] != '\n')
                return {};
        }
        return key;
    }
    const unsigned char *cursor = bytes(text);
    const unsigned char *const end = cursor + text.size();
    Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(text.size())));
    // d2i_PUBKEY() moves cursor past what it parsed; stopping short of end means extra bytes after
    // the key, which are refused.
    if (!key || cursor != end)
        return {};
    return key;
}

int base64Value(char c, bool url)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == (url ? '-' : '+'))
        return 62;
    if (c == (url ? '_' : '/'))
        return 63;
    return -1;
}

// Both alphabets share one loop: each character adds six bits to group, and four characters
// release three bytes. The standard form has its padding stripped first; in the URL form '=' is an
// invalid character.
QByteArray decodeBase64(QByteArrayView text, bool url)
{
    const char *name = url ? "base64url" : "base64";
    qsizetype length = text.size();
    if (!url) {
        if (length % 4 != 0)
            throw FormatError(QStringLiteral("%1: length is not a multiple of 4").arg(QLatin1String(name)));
        for (int pad = 0; pad < 2 && length > 0 && text[length - 1] == '='; ++pad)
            --length;
    }
    // One leftover character carries six bits, too few for a byte. Only the URL form can fail
    // here, as the standard one has 0, 2 or 3 left over after stripping.
    if (length % 4 == 1)
        throw FormatError(QStringLiteral("%1: truncated").arg(QLatin1String(name)));

    QByteArray out;
    out.reserve(length / 4 * 3 + 2);
    quint32 group = 0;
    int held = 0;
    int last = 0;
    for (qsizetype i = 0; i < length; ++i) {
        last = base64Value(text[i], url);
        if (last < 0)
            throw FormatError(QStringLiteral("%1: invalid character at %2").arg(QLatin1String(name)).arg(i));
        group = (group << 6) | quint32(last);
        if (++held == 4) {
            out.append(char(group >> 16));
            out.append(char(group >> 8));
            out.append(char(group));
            group = 0;
            held = 0;
        }
    }
    // A short last group must not carry bits that no byte uses, or two texts
    // would decode to the same bytes.
    if (held == 2) {
        // Two characters hold 12 bits for one byte, so the low four must be zero. "QQ==" gives 16
        // and 16, group 1040, and 1040 >> 4 is 65, 'A'; "QR==" ends in 17, whose lowest bit is
        // set, and is refused.
        if (last & 0x0f)
            throw FormatError(QStringLiteral("%1: non-zero trailing bits").arg(QLatin1String(name)));
        out.append(char(group >> 4));
    } else if (held == 3) {
        // Three characters hold 18 bits for two bytes, leaving two spare. "QUI=" gives 16, 20 and
        // 8, group 66824; shifted by 10 that is 65, and shifted by 2 its low byte is 66, so "AB".
        if (last & 0x03)
            throw FormatError(QStringLiteral("%1: non-zero trailing bits").arg(QLatin1String(name)));
        out.append(char(group >> 10));
        out.append(char(group >> 2));
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QByteArray sha256(const QByteArray &data) { return digest(EVP_sha256(), data, "SHA-256"); }

QString resourceHash(const QByteArray &data) { return toHex(sha256(data)); }

bool isResourceHash(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        // Uppercase digits are refused, so each digest has a single accepted spelling and hashes
        // can be compared as text.
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

Sha256Stream::Sha256Stream() : _ctx(EVP_MD_CTX_new())
{
    // When a constructor throws, the destructor does not run, so the context is freed here before
    // fail(). EVP_MD_CTX_free() accepts the null of a failed allocation.
    if (_ctx == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(_ctx), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(_ctx));
        fail("SHA-256");
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(_ctx)); }

void Sha256Stream::add(QByteArrayView data)
{
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(_ctx), data.data(), static_cast<size_t>(data.size())) != 1)
        fail("SHA-256");
}

QByteArray Sha256Stream::finish()
{
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(_ctx), bytes(out), &length) != 1)
        fail("SHA-256");
    out.resize(length);
    return out;
}

// Holds one buffer of 1 MiB, whatever the file size. An empty file is not an error: it yields the
// digest of no bytes.
std::optional<QString> fileDigest(const QString &path, const std::function<void()> &beforeEachPiece)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Sha256Stream stream;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        // Runs also before the read that finds the end, so an empty file gets one call. If it
        // throws, the digest is abandoned and the file closes with its scope.
        if (beforeEachPiece)
            beforeEachPiece();
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            break;
        stream.add(QByteArrayView(buffer.constData(), read));
    }
    return QString::fromLatin1(stream.finish().toHex());
}

QByteArray md5(const QByteArray &data) { return digest(EVP_md5(), data, "MD5"); }

QByteArray hmacSha256(const QByteArray &key, const QByteArray &data)
{
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.constData(), intSize(key, "HMAC key"), bytes(data), static_cast<size_t>(data.size()),
             bytes(out), &length) == nullptr)
        fail("HMAC-SHA256");
    out.resize(length);
    return out;
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // This early exit depends on the lengths alone, not on the content. Two empty arrays compare
    // equal.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

QByteArray ed25519PublicKey(const QByteArray &seed)
{
    const Pkey key = ed25519PrivateKey(seed);
    QByteArray out(kEd25519PublicKeySize, '\0');
    size_t length = static_cast<size_t>(out.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), bytes(out), &length) != 1 || length != kEd25519PublicKeySize)
        fail("Ed25519 public key");
    return out;
}

QByteArray ed25519Sign(const QByteArray &seed, const QByteArray &message)
{
    const Pkey key = ed25519PrivateKey(seed);
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 hashes the message itself; the whole message
    // then goes through the one-shot EVP_DigestSign(), not through piecewise updates.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        fail("Ed25519 sign init");
    QByteArray out(kEd25519SignatureSize, '\0');
    size_t length = static_cast<size_t>(out.size());
    if (EVP_DigestSign(ctx.get(), bytes(out), &length, bytes(message), static_cast<size_t>(message.size())) != 1 ||
        length != kEd25519SignatureSize)
        fail("Ed25519 sign");
    return out;
}

bool ed25519Verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
        return false;
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), kEd25519PublicKeySize));
    if (!key)
        return refuse();
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return refuse();
    // Only 1 means valid: a mismatch gives 0 and other errors may give a negative value, which a
    // plain truth test would take for success.
    if (EVP_DigestVerify(ctx.get(), bytes(signature), kEd25519SignatureSize, bytes(message),
                         static_cast<size_t>(message.size())) != 1)
        return refuse();
    return true;
}

// The nonce is not stored in the result, so the caller keeps it for aesGcmOpen(), and must not use
// one nonce twice under the same key, which breaks GCM. Five plaintext bytes give 21: five of
// ciphertext and the 16-byte tag.
QByteArray aesGcmSeal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext,
                      const QByteArray &aad)
{
    requireGcmSizes(key, nonce);
    const int size = intSize(plaintext, "plaintext");
    if (size > INT_MAX - kGcmTagSize)
        throw FormatError(QStringLiteral("plaintext too large"));
    CipherCtx ctx = gcmContext(true, key, nonce, aad);
    QByteArray out(size + kGcmTagSize, '\0');
    int written = 0;
    // Empty plaintext skips this step, and the result is the tag alone.
    if (size > 0 && EVP_EncryptUpdate(ctx.get(), bytes(out), &written, bytes(plaintext), size) != 1)
        fail("AES-GCM encrypt");
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &tail) != 1 || written + tail != size)
        fail("AES-GCM encrypt final");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, bytes(out) + size) != 1)
        fail("AES-GCM tag");
    return out;
}

QByteArray aesGcmOpen(const QByteArray &key, const QByteArray &nonce, const QByteArray &sealed,
                      const QByteArray &aad)
{
    requireGcmSizes(key, nonce);
    if (sealed.size() < kGcmTagSize)
        throw FormatError(QStringLiteral("AES-GCM: sealed data shorter than its tag"));
    const int size = intSize(sealed, "sealed data") - kGcmTagSize;
    CipherCtx ctx = gcmContext(false, key, nonce, aad);
    QByteArray out(size, '\0');
    int written = 0;
    if (size > 0 && EVP_DecryptUpdate(ctx.get(), bytes(out), &written, bytes(sealed), size) != 1)
        fail("AES-GCM decrypt");
    // The control call takes a non-const pointer, so the tag is copied out of sealed. It must be
    // set before the final step, which compares it.
    QByteArray tag = sealed.right(kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, bytes(tag)) != 1)
        fail("AES-GCM set tag");
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &tail) != 1) {
        // EVP_DecryptUpdate() has filled out before the tag was checked, so these unauthenticated
        // bytes are wiped rather than left in freed memory. A mismatch counts as bad input, hence
        // FormatError and an emptied error queue instead of fail().
        ERR_clear_error();
        OPENSSL_cleanse(out.data(), static_cast<size_t>(out.size()));
        throw FormatError(QStringLiteral("AES-GCM: authentication failed"));
    }
    if (written + tail != size)
        fail("AES-GCM decrypt final");
    return out;
}

bool rsaSha256Verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    // An oversized key is turned away here so that intSize() in readPublicKey() cannot throw; this
    // function answers false for bad input.
    if (publicKey.size() > INT_MAX || signature.isEmpty())
        return false;
    const Pkey key = readPublicKey(publicKey);
    // The encoded key names its own algorithm, so an Ed25519 or EC key would parse too; only RSA
    // goes on.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return refuse();
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *keyCtx = nullptr; // owned by ctx
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) <= 0)
        return refuse();
    if (EVP_DigestVerify(ctx.get(), bytes(signature), static_cast<size_t>(signature.size()), bytes(message),
                         static_cast<size_t>(message.size())) != 1)
        return refuse();
    return true;
}

QByteArray secureRandom(int count)
{
    // A negative count is a caller's mistake, hence neither FormatError nor CryptoError. Zero
    // gives an empty array without asking the generator.
    if (count < 0)
        throw std::invalid_argument("secureRandom: negative count");
    QByteArray out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        fail("secure random");
    return out;
}

QString deviceRandom(int count) { return toBase64Url(secureRandom(count)); }

QString toHex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

QByteArray fromHex(QByteArrayView text)
{
    if (text.size() % 2 != 0)
        throw FormatError(QStringLiteral("hex: odd length"));
    QByteArray out;
    out.reserve(text.size() / 2);
    for (qsizetype i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            throw FormatError(QStringLiteral("hex: invalid character near %1").arg(i));
        // For "4f" the digits are 4 and 15, giving 4 * 16 + 15 = 79.
        out.append(char(high << 4 | low));
    }
    return out;
}

QString toBase64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

QByteArray fromBase64(QByteArrayView text) { return decodeBase64(text, false); }

QString toBase64Url(const QByteArray &bytes)
{
    // The bytes fb ff are "+/8=" in the standard form and "-_8" here, the form fromBase64Url()
    // takes back.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray fromBase64Url(QByteArrayView text) { return decodeBase64(text, true); }

} // namespace quillon
