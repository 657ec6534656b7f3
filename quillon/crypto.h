#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

// The one place that talks to the crypto library. Byte strings are QByteArray;
// text encodings of bytes are ASCII QStrings.
namespace quillon {

// The crypto library itself failed (out of memory, no entropy, a broken
// provider). Never raised for bad input: that is FormatError or false.
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const std::string &what) : std::runtime_error(what) {}
};

// Digests and MACs.
QByteArray sha256(const QByteArray &data);
QString resourceHash(const QByteArray &data); // lowercase hex SHA-256
// Whether the text has the form resourceHash gives: 64 lowercase hex digits.
bool isResourceHash(const QString &text);
// SHA-256 fed piece by piece, for content too large to hold in memory.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;
    void add(QByteArrayView data);
    QByteArray finish(); // once; the stream is spent afterwards
private:
    void *_ctx;
};
// The lowercase hex SHA-256 of a file, read piece by piece; none when it
// cannot be read whole. beforeEachPiece, when given, runs before each piece
// is read.
std::optional<QString> fileDigest(const QString &path, const std::function<void()> &beforeEachPiece = {});
QByteArray md5(const QByteArray &data);
QByteArray hmacSha256(const QByteArray &key, const QByteArray &data);
// Time independent of where the bytes differ; different lengths are unequal.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

// Ed25519 (RFC 8032). The private key is the 32-byte seed.
constexpr int kEd25519SeedSize = 32;
constexpr int kEd25519PublicKeySize = 32;
constexpr int kEd25519SignatureSize = 64;
QByteArray ed25519PublicKey(const QByteArray &seed);                       // FormatError on a wrong seed size
QByteArray ed25519Sign(const QByteArray &seed, const QByteArray &message); // FormatError on a wrong seed size
// False for any defect, sizes included; never throws for bad input.
bool ed25519Verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
// Sealed layout: ciphertext (as long as the plaintext) followed by the tag.
constexpr int kAesKeySize = 32;
constexpr int kGcmNonceSize = 12;
constexpr int kGcmTagSize = 16;
QByteArray aesGcmSeal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext,
                      const QByteArray &aad = {});
// FormatError on wrong key or nonce size, a sealed text shorter than the tag,
// or when tag, ciphertext, nonce, key or AAD do not match.
QByteArray aesGcmOpen(const QByteArray &key, const QByteArray &nonce, const QByteArray &sealed,
                      const QByteArray &aad = {});

// RSASSA-PKCS1-v1_5 with SHA-256. The key is a SubjectPublicKeyInfo, either
// one PEM block "PUBLIC KEY" or DER. False for any defect of key or signature.
bool rsaSha256Verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);

// Secure random bytes; CryptoError when the source fails.
QByteArray secureRandom(int count);
// `count` secure random bytes as unpadded base64url.
QString deviceRandom(int count);

// Text encodings. Decoders are strict and throw FormatError on any deviation.
QString toHex(const QByteArray &bytes); // lowercase
QByteArray fromHex(QByteArrayView text); // even length, digits and a-f/A-F only

// Standard alphabet with padding. Decoding takes only the canonical form: no
// whitespace, padding exactly to a multiple of 4, zero unused bits.
QString toBase64(const QByteArray &bytes);
QByteArray fromBase64(QByteArrayView text);

// URL-safe alphabet without padding; decoding refuses "=" and non-zero unused bits.
QString toBase64Url(const QByteArray &bytes);
QByteArray fromBase64Url(QByteArrayView text);

} // namespace quillon
