/*
 * Checks the cryptographic functions against published vectors, by round trips, and by inputs that
 * differ from a working one in a single respect. initTestCase first makes RSA and Ed25519 key
 * files and signatures with the openssl program; the RSA rows are built from them, while the other
 * tests use constants or random bytes. Failures come in two forms that the tests keep apart:
 * verification answers false even for malformed keys, while AES-GCM and the use of an Ed25519 seed
 * throw FormatError. Slots named like the function they test hide it, hence the quillon:: prefix
 * in their bodies.
 */
#include "test_support.h"

#include "crypto.h"
#include "errors.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>

using namespace quillon;

namespace {

// fromHex skips characters that are not hex digits, so a typing error in a constant gives shorter
// or shifted bytes and no error.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// Returns a copy with the lowest bit of one byte inverted; the caller's array stays as it was. The
// exclusive or changes a byte of any value, so the result is sure to differ. The position must lie
// inside the array.
QByteArray flipped(QByteArray data, qsizetype at)
{
    data[at] = char(data[at] ^ 0x01);
    return data;
}

// The fixed inputs of the AES-GCM refusal table.
const QByteArray kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray kNonce = hex("a0a1a2a3a4a5a6a7a8a9aaab");
// 27 bytes, one full AES block of 16 and a partial one of 11. With the 16-byte tag the sealed form
// has 43 bytes.
const QByteArray kPlain = QByteArrayLiteral("secret payload of the vault");
const QByteArray kAad = QByteArrayLiteral("device-1");

} // namespace

// Qt Test calls initTestCase before the other slots, including the _data ones, so rows may use the
// members filled there.
class CryptoTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void sha256_data();
    void sha256();
    void md5_data();
    void md5();
    void hmacSha256_data();
    void hmacSha256();
    void constantTimeEquals_data();
    void constantTimeEquals();

    void ed25519Vectors_data();
    void ed25519Vectors();
    void ed25519RoundTrip();
    void ed25519Refusals_data();
    void ed25519Refusals();
    void ed25519WrongSeedSize_data();
    void ed25519WrongSeedSize();

    void aesGcmVectors_data();
    void aesGcmVectors();
    void aesGcmRoundTrip_data();
    void aesGcmRoundTrip();
    void aesGcmOpenRefusals_data();
    void aesGcmOpenRefusals();
    void aesGcmSealWrongSizes_data();
    void aesGcmSealWrongSizes();

    void rsaSha256Verify_data();
    void rsaSha256Verify();

    void secureRandom_data();
    void secureRandom();
    void secureRandomNegative();
    void deviceRandom_data();
    void deviceRandom();

private:
    QByteArray openssl(const QStringList &args);

    // Working folder of the openssl calls, removed together with the test object.
    QTemporaryDir _dir;
    // The signatures below are made over these bytes with the same private key; they differ in
    // digest or padding.
    QByteArray _message;
    QByteArray _publicPem;
    QByteArray _publicDer;
    QByteArray _privatePem;
    QByteArray _signature;
    QByteArray _sha1Signature;
    QByteArray _pssSignature;
    // Public half of a second RSA key: well formed, but not the one that signed the message.
    QByteArray _otherPublicPem;
    QByteArray _ed25519PublicPem;
};

// Runs one openssl command inside the temporary folder, so the file names in its arguments can be
// relative, and returns its standard output. A failure ends the whole run, as the rows built from
// these files would be meaningless without them.
QByteArray CryptoTest::openssl(const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(_dir.path());
    // Started by its full path and without a shell, so neither the search path nor quoting affects
    // the arguments.
    process.start(QStringLiteral("/usr/bin/openssl"), args);
    // The wait is false both when the program cannot start and when it runs out of time. The exit
    // code is looked at last, since it means nothing after a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("openssl %s failed: %s", qPrintable(args.join(' ')), process.readAllStandardError().constData());
    return process.readAllStandardOutput();
}

// Keys are generated in each run, so the RSA signatures differ from run to run and can be tested
// for acceptance but not compared with fixed bytes.
void CryptoTest::initTestCase()
{
    QVERIFY(_dir.isValid());
    const auto path = [this](const char *name) { return _dir.filePath(QLatin1String(name)); };
    _message = QByteArrayLiteral("{\"version\":\"1.2.3\",\"platform\":\"linux-amd64\"}");
    zelvora::test::writeFile(path("message"), _message);

    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "private.pem"});
    openssl({"pkey", "-in", "private.pem", "-pubout", "-out", "public.pem"});
    // The same public key once more, as binary DER instead of PEM text.
    openssl({"pkey", "-in", "private.pem", "-pubout", "-outform", "DER", "-out", "public.der"});
    openssl({"dgst", "-sha256", "-sign", "private.pem", "-out", "message.sig", "message"});
    // This signature and the PSS one after it are correct in themselves. They are refused later
    // for their scheme, not for damage.
    openssl({"dgst", "-sha1", "-sign", "private.pem", "-out", "message.sha1.sig", "message"});
    openssl({"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sign", "private.pem", "-out",
             "message.pss.sig", "message"});
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "other.pem"});
    openssl({"pkey", "-in", "other.pem", "-pubout", "-out", "other.pub.pem"});
    openssl({"genpkey", "-algorithm", "ED25519", "-out", "ed.pem"});
    openssl({"pkey", "-in", "ed.pem", "-pubout", "-out", "ed.pub.pem"});

    _privatePem = zelvora::test::readFile(path("private.pem"));
    _publicPem = zelvora::test::readFile(path("public.pem"));
    _publicDer = zelvora::test::readFile(path("public.der"));
    _signature = zelvora::test::readFile(path("message.sig"));
    _sha1Signature = zelvora::test::readFile(path("message.sha1.sig"));
    _pssSignature = zelvora::test::readFile(path("message.pss.sig"));
    _otherPublicPem = zelvora::test::readFile(path("other.pub.pem"));
    _ed25519PublicPem = zelvora::test::readFile(path("ed.pub.pem"));
    // Makes sure that openssl wrote the general public key form, whose header differs from that of
    // a bare RSA key.
    QVERIFY(_publicPem.startsWith("-----BEGIN PUBLIC KEY-----"));
    // 2048 bits are 256 bytes. The row that flips byte 255 relies on this size.
    QCOMPARE(_signature.size(), 256);
}

void CryptoTest::sha256_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // 56 bytes of input. Padding adds at least 9 more, which makes 65 and no longer fits one block
    // of 64, so the state has to carry over to a second block.
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
}

// The expected value is hex text and serves twice: decoded for the raw digest, and as it stands
// for resourceHash, which therefore has to return lower-case hex.
void CryptoTest::sha256()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QCOMPARE(quillon::sha256(input), QByteArray::fromHex(expected.toLatin1()));
    QCOMPARE(resourceHash(input), expected);
}

void CryptoTest::md5_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << QByteArray() << hex("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("abc") << QByteArray("abc") << hex("900150983cd24fb0d6963f7d28e17f72");
}

void CryptoTest::md5()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(quillon::md5(input), expected);
}

// The keys lie on both sides of SHA-256's block of 64 bytes: 20 and 4 bytes are padded with zeros,
// while 131 bytes must be hashed down first.
void CryptoTest::hmacSha256_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("rfc4231 case 1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                                    << hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    QTest::newRow("rfc4231 case 2") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                                    << hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    QTest::newRow("rfc4231 case 6")
        << QByteArray(131, '\xaa') << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
        << hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

void CryptoTest::hmacSha256()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);
    QCOMPARE(quillon::hmacSha256(key, data), expected);
}

void CryptoTest::constantTimeEquals_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("expected");
    QTest::newRow("equal") << QByteArray("token-value") << QByteArray("token-value") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("last byte differs") << QByteArray("token-value") << QByteArray("token-valuf") << false;
    QTest::newRow("first byte differs") << QByteArray("token-value") << QByteArray("Token-value") << false;
    QTest::newRow("prefix") << QByteArray("token") << QByteArray("token-value") << false;
    QTest::newRow("one empty") << QByteArray() << QByteArray("x") << false;
    // The length is given because the array would otherwise end at the zero byte, equal "ab" and
    // turn this into a row of equal values.
    QTest::newRow("trailing zero") << QByteArray("ab") << QByteArray("ab\0", 3) << false;
}

// Compared both ways round, so a shorter first argument is covered as well as a shorter second
// one. The result is tested here, not the time taken.
void CryptoTest::constantTimeEquals()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, expected);
    QCOMPARE(quillon::constantTimeEquals(a, b), expected);
    QCOMPARE(quillon::constantTimeEquals(b, a), expected);
}

// The messages have zero, one and two bytes, so signing nothing is covered too.
void CryptoTest::ed25519Vectors_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    QTest::newRow("rfc8032 test 1")
        << hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
        << hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a") << QByteArray()
        << hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
               "d25bf5f0595bbe24655141438e7a100b");
    QTest::newRow("rfc8032 test 2")
        << hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
        << hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c") << hex("72")
        << hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
               "387b2eaeb4302aeeb00d291612bb0c00");
    QTest::newRow("rfc8032 test 3")
        << hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
        << hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025") << hex("af82")
        << hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
               "4a7c15e9716ed28dc027beceea1ec40a");
}

// Ed25519 signatures are deterministic: the same seed and message give the same bytes, which is
// why the signature can be compared with a constant.
void CryptoTest::ed25519Vectors()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    QCOMPARE(ed25519PublicKey(seed), publicKey);
    QCOMPARE(ed25519Sign(seed, message), signature);
    QVERIFY(ed25519Verify(publicKey, message, signature));
}

// Uses a new random seed in each run. The last check verifies with the public key of another
// random seed, which must refuse; the chance that both seeds agree is negligible.
void CryptoTest::ed25519RoundTrip()
{
    const QByteArray seed = quillon::secureRandom(kEd25519SeedSize);
    const QByteArray message = QByteArrayLiteral("{\"body\":\"signed record\"}");
    const QByteArray signature = ed25519Sign(seed, message);
    QCOMPARE(signature.size(), kEd25519SignatureSize);
    QVERIFY(ed25519Verify(ed25519PublicKey(seed), message, signature));
    QVERIFY(!ed25519Verify(ed25519PublicKey(quillon::secureRandom(kEd25519SeedSize)), message, signature));
}

// Starts from the second published vector and changes one argument in each row. Public key,
// message and signature are otherwise the accepted ones, so a refusal can be traced to that
// change.
void CryptoTest::ed25519Refusals_data()
{
    const QByteArray publicKey = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const QByteArray message = hex("72");
    const QByteArray signature = hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e"
                                     "458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    QTest::newRow("changed message") << publicKey << hex("73") << signature;
    QTest::newRow("empty message") << publicKey << QByteArray() << signature;
    // The first 32 bytes of a signature are R and the last 32 are S, so byte 0 damages one half
    // and byte 63 the other.
    QTest::newRow("changed signature R") << publicKey << message << flipped(signature, 0);
    // The last byte goes from 00 to 01. S stays below the group order, so a range check would let
    // it pass and the signature equation has to refuse it.
    QTest::newRow("changed signature S") << publicKey << message << flipped(signature, 63);
    QTest::newRow("changed public key") << flipped(publicKey, 5) << message << signature;
    QTest::newRow("key of test 1") << hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
                                   << message << signature;
    // Has the right length of 32 bytes, so a length check alone would not refuse it.
    QTest::newRow("key not on the curve") << QByteArray(32, '\xff') << message << signature;
    QTest::newRow("key 31 bytes") << publicKey.left(31) << message << signature;
    QTest::newRow("key 33 bytes") << publicKey + '\0' << message << signature;
    QTest::newRow("empty key") << QByteArray() << message << signature;
    QTest::newRow("signature 63 bytes") << publicKey << message << signature.left(63);
    QTest::newRow("signature 65 bytes") << publicKey << message << signature + '\0';
    QTest::newRow("empty signature") << publicKey << message << QByteArray();
    // A signature of the full 64 bytes, refused for its content, unlike the empty one above.
    QTest::newRow("zero signature") << publicKey << message << QByteArray(64, '\0');
}

// Wrong sizes are answered with false as well. An exception would fail the row, so verification
// has to cope with input of any length.
void CryptoTest::ed25519Refusals()
{
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    QVERIFY(!ed25519Verify(publicKey, message, signature));
}

void CryptoTest::ed25519WrongSeedSize_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("31 bytes") << QByteArray(31, '\x01');
    QTest::newRow("33 bytes") << QByteArray(33, '\x01');
    // The length of a seed joined with its public key, a form in which private keys are also
    // stored. It must not be cut down to its first half.
    QTest::newRow("64 bytes") << QByteArray(64, '\x01');
}

// Both functions take the seed and have to check it on their own; a wrong size is an error of the
// caller and throws.
void CryptoTest::ed25519WrongSeedSize()
{
    QFETCH(QByteArray, seed);
    QVERIFY_THROWS_EXCEPTION(FormatError, ed25519PublicKey(seed));
    QVERIFY_THROWS_EXCEPTION(FormatError, ed25519Sign(seed, "message"));
}

// The sealed form is the ciphertext followed by the 16-byte tag. Case 13 has no plaintext and so
// consists of the tag alone, case 14 has 16 + 16 bytes, and case 16 has 60 + 16 with additional
// data of 20 bytes.
void CryptoTest::aesGcmVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("nonce");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("aad");
    QTest::addColumn<QByteArray>("sealed");
    // The AES-256 cases of the published GCM test vectors (test cases 13, 14 and 16).
    QTest::newRow("gcm 13") << QByteArray(32, '\0') << QByteArray(12, '\0') << QByteArray() << QByteArray()
                            << hex("530f8afbc74536b9a963b4f1c4cb738b");
    QTest::newRow("gcm 14") << QByteArray(32, '\0') << QByteArray(12, '\0') << QByteArray(16, '\0') << QByteArray()
                            << hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    QTest::newRow("gcm 16")
        << hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")
        << hex("cafebabefacedbaddecaf888")
        << hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
               "b16aedf5aa0de657ba637b39")
        << hex("feedfacedeadbeeffeedfacedeadbeefabaddad2")
        << hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
               "c5f61e6393ba7a0abcc9f662"
               "76fc6ece0f4e1768cddf8853bb2d551b");
}

// Sealing and opening are each compared with the published bytes, so an error made the same way in
// both directions does not cancel out as it could in a round trip.
void CryptoTest::aesGcmVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, nonce);
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, aad);
    QFETCH(QByteArray, sealed);
    QCOMPARE(aesGcmSeal(key, nonce, plaintext, aad), sealed);
    QCOMPARE(aesGcmOpen(key, nonce, sealed, aad), plaintext);
}

void CryptoTest::aesGcmRoundTrip_data()
{
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("aad");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("one byte") << QByteArray("x") << QByteArray();
    QTest::newRow("with aad") << kPlain << kAad;
    // Nothing to encrypt, yet the tag still covers the additional data.
    QTest::newRow("empty with aad") << QByteArray() << kAad;
    QTest::newRow("long binary") << quillon::secureRandom(100000) << quillon::secureRandom(300);
}

void CryptoTest::aesGcmRoundTrip()
{
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, aad);
    // Key and nonce are new for each row. GCM loses its protection when a nonce is used twice with
    // one key.
    const QByteArray key = quillon::secureRandom(kAesKeySize);
    const QByteArray nonce = quillon::secureRandom(kGcmNonceSize);
    const QByteArray sealed = aesGcmSeal(key, nonce, plaintext, aad);
    // GCM encrypts without padding, so the size grows by the tag and nothing else; 27 bytes become
    // 43.
    QCOMPARE(sealed.size(), plaintext.size() + kGcmTagSize);
    // A short ciphertext can match its plaintext by chance (one byte: 1 in 256).
    if (plaintext.size() >= 16)
        QVERIFY(sealed.left(plaintext.size()) != plaintext);
    QCOMPARE(aesGcmOpen(key, nonce, sealed, aad), plaintext);
}

// Seals once and derives the rows from that result. In its 43 bytes the ciphertext takes positions
// 0 to 26 and the tag 27 to 42.
void CryptoTest::aesGcmOpenRefusals_data()
{
    const QByteArray sealed = aesGcmSeal(kKey, kNonce, kPlain, kAad);
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("nonce");
    QTest::addColumn<QByteArray>("sealed");
    QTest::addColumn<QByteArray>("aad");
    // The last byte lies in the tag; the next row's byte 0 lies in the ciphertext.
    QTest::newRow("changed tag") << kKey << kNonce << flipped(sealed, sealed.size() - 1) << kAad;
    QTest::newRow("changed ciphertext") << kKey << kNonce << flipped(sealed, 0) << kAad;
    QTest::newRow("changed aad") << kKey << kNonce << sealed << QByteArray("device-2");
    QTest::newRow("missing aad") << kKey << kNonce << sealed << QByteArray();
    QTest::newRow("other key") << flipped(kKey, 31) << kNonce << sealed << kAad;
    QTest::newRow("other nonce") << kKey << flipped(kNonce, 0) << sealed << kAad;
    // The tag is taken from the end, so losing a byte shifts it: the last ciphertext byte now
    // counts as the tag's first. The row with an extra byte shifts it the other way.
    QTest::newRow("truncated") << kKey << kNonce << sealed.chopped(1) << kAad;
    QTest::newRow("extended") << kKey << kNonce << sealed + 'x' << kAad;
    // Long enough to be read as an empty ciphertext with its tag, so authentication has to refuse
    // it and not a length check.
    QTest::newRow("tag alone") << kKey << kNonce << sealed.right(kGcmTagSize) << kAad;
    // 15 bytes cannot hold a tag. The length has to be checked before the tag is split off, or the
    // size of the ciphertext would come out as -1.
    QTest::newRow("shorter than tag") << kKey << kNonce << sealed.left(kGcmTagSize - 1) << kAad;
    QTest::newRow("empty") << kKey << kNonce << QByteArray() << kAad;
    QTest::newRow("key 31 bytes") << kKey.left(31) << kNonce << sealed << kAad;
    QTest::newRow("key 33 bytes") << kKey + '\0' << kNonce << sealed << kAad;
    // A valid key size for AES-128, but these functions take AES-256 keys, so it must not switch
    // to the weaker cipher unnoticed.
    QTest::newRow("key 16 bytes") << kKey.left(16) << kNonce << sealed << kAad;
    QTest::newRow("nonce 11 bytes") << kKey << kNonce.left(11) << sealed << kAad;
    // GCM itself allows other nonce lengths; here a nonce has 12 bytes and nothing else is taken.
    QTest::newRow("nonce 16 bytes") << kKey << kNonce + QByteArray(4, '\0') << sealed << kAad;
}

// Damaged data and wrong sizes give the same exception type, so callers can handle them in one
// place.
void CryptoTest::aesGcmOpenRefusals()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, nonce);
    QFETCH(QByteArray, sealed);
    QFETCH(QByteArray, aad);
    QVERIFY_THROWS_EXCEPTION(FormatError, aesGcmOpen(key, nonce, sealed, aad));
    // The untouched inputs still open, so each row fails for its one change.
    QCOMPARE(aesGcmOpen(kKey, kNonce, aesGcmSeal(kKey, kNonce, kPlain, kAad), kAad), kPlain);
}

// Plaintext and additional data may have any length, so key and nonce are the two arguments with a
// size to get wrong. The sizes chosen are zero and the direct neighbours of 32 and 12.
void CryptoTest::aesGcmSealWrongSizes_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("nonce");
    QTest::newRow("empty key") << QByteArray() << kNonce;
    QTest::newRow("key 31 bytes") << kKey.left(31) << kNonce;
    QTest::newRow("key 33 bytes") << kKey + '\0' << kNonce;
    QTest::newRow("empty nonce") << kKey << QByteArray();
    QTest::newRow("nonce 11 bytes") << kKey << kNonce.left(11);
    QTest::newRow("nonce 13 bytes") << kKey << kNonce + '\0';
}

void CryptoTest::aesGcmSealWrongSizes()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, nonce);
    QVERIFY_THROWS_EXCEPTION(FormatError, aesGcmSeal(key, nonce, kPlain, kAad));
}

// The first three rows are the accepted ones: PEM, DER, and PEM followed by blank lines. The
// others change the message, the signature or the key and expect false.
void CryptoTest::rsaSha256Verify_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("expected");
    QTest::newRow("pem") << _publicPem << _message << _signature << true;
    QTest::newRow("der") << _publicDer << _message << _signature << true;
    // Line ends after the PEM block are tolerated, while other text there is not, as a later row
    // shows.
    QTest::newRow("pem with trailing blank lines") << _publicPem + "\r\n\n" << _message << _signature << true;
    QTest::newRow("changed message") << _publicPem << _message + ' ' << _signature << false;
    QTest::newRow("empty message") << _publicPem << QByteArray() << _signature << false;
    QTest::newRow("changed signature") << _publicPem << _message << flipped(_signature, 255) << false;
    QTest::newRow("truncated signature") << _publicPem << _message << _signature.chopped(1) << false;
    // 257 bytes for a 256-byte key: the signature must have exactly the size of the modulus.
    QTest::newRow("extended signature") << _publicPem << _message << _signature + '\0' << false;
    // Zeros in front leave the value of the number unchanged, so just the length can give this
    // signature away.
    QTest::newRow("zero-padded signature") << _publicPem << _message << '\0' + _signature << false;
    QTest::newRow("empty signature") << _publicPem << _message << QByteArray() << false;
    // Made by the right key over the right message, but with another digest. The verifier has to
    // insist on SHA-256 and not take the digest from the signature.
    QTest::newRow("sha1 signature") << _publicPem << _message << _sha1Signature << false;
    QTest::newRow("pss signature") << _publicPem << _message << _pssSignature << false;
    QTest::newRow("other rsa key") << _otherPublicPem << _message << _signature << false;
    QTest::newRow("ed25519 key") << _ed25519PublicPem << _message << _signature << false;
    // A private key contains the public numbers too, and the matching ones at that, yet it is not
    // accepted in place of a public key.
    QTest::newRow("private key pem") << _privatePem << _message << _signature << false;
    QTest::newRow("pem with trailing text") << _publicPem + "junk\n" << _message << _signature << false;
    // The first block alone would verify, so this is refused for what follows it.
    QTest::newRow("pem with two blocks") << _publicPem + _otherPublicPem << _message << _signature << false;
    QTest::newRow("pem with leading text") << "x" + _publicPem << _message << _signature << false;
    // Works on a copy, since replace changes the array in place. The header line takes 27
    // characters with its line end, so position 40 lies in the base64 body; four characters for
    // four keep the length, and the damage is found just by decoding.
    QTest::newRow("changed pem body") << QByteArray(_publicPem).replace(40, 4, "AAAA") << _message << _signature
                                      << false;
    // The DER structure states its own length. A parser that stops there would miss the extra
    // byte, so what is left over has to be checked.
    QTest::newRow("der with trailing byte") << _publicDer + '\0' << _message << _signature << false;
    QTest::newRow("truncated der") << _publicDer.chopped(1) << _message << _signature << false;
    QTest::newRow("empty key") << QByteArray() << _message << _signature << false;
    QTest::newRow("garbage key") << QByteArray("not a key") << _message << _signature << false;
}

// A key that cannot be read gives false and no exception, so an unusable key and a wrong signature
// look the same to the caller.
void CryptoTest::rsaSha256Verify()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    QFETCH(bool, expected);
    QCOMPARE(quillon::rsaSha256Verify(key, message, signature), expected);
}

void CryptoTest::secureRandom_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("32") << 32;
    QTest::newRow("4096") << 4096;
}

// Asking for 0 bytes is valid and gives an empty array. Two results are compared from 32 bytes up,
// as empty ones are equal and single bytes agree once in 256 draws.
void CryptoTest::secureRandom()
{
    QFETCH(int, count);
    const QByteArray first = quillon::secureRandom(count);
    QCOMPARE(first.size(), count);
    if (count >= 32)
        QVERIFY(first != quillon::secureRandom(count));
}

// A negative count is an error in the calling code, so it throws std::invalid_argument and not the
// FormatError used for bad data.
void CryptoTest::secureRandomNegative()
{
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, quillon::secureRandom(-1));
}

// A character carries 6 bits, so the length is count times 8 divided by 6, rounded up, with no
// padding signs. 16 bytes are 128 bits and need 22 characters; 18 bytes are 144 bits and fill 24
// exactly.
void CryptoTest::deviceRandom_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("length");
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1") << 1 << 2;
    QTest::newRow("2") << 2 << 3;
    QTest::newRow("16") << 16 << 22;
    QTest::newRow("18") << 18 << 24;
    QTest::newRow("24") << 24 << 32;
    QTest::newRow("32") << 32 << 43;
}

void CryptoTest::deviceRandom()
{
    QFETCH(int, count);
    QFETCH(int, length);
    // Letters, digits, minus and underscore, the URL form of base64. The star also admits the
    // empty text of the row for 0 bytes. Being static, the pattern is built once for all rows.
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));
    QSet<QString> seen;
    for (int i = 0; i < 20; ++i) {
        const QString text = quillon::deviceRandom(count);
        QCOMPARE(text.size(), length);
        QVERIFY2(alphabet.match(text).hasMatch(), qPrintable(text));
        // Decoding has to give back the number of bytes asked for, which shows that the text is
        // real base64url and not merely of the right length and alphabet.
        QCOMPARE(fromBase64Url(text.toLatin1()).size(), count);
        seen.insert(text);
    }
    // Twenty texts of at least 16 bytes must all differ. Short rows are left out: a single byte
    // has 256 values, and twenty draws then repeat one about every other time.
    if (count >= 16)
        QCOMPARE(seen.size(), 20);
}

ZELVORA_TEST(CryptoTest)
#include "crypto_test.moc"
