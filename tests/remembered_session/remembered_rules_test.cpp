/*
 * Checks the client's rules for a remembered sign-in: which challenge times pass, when an access
 * token is renewed, how an encrypted result is opened, and when a bridge challenge gets a signed
 * answer. Most checks are table driven: a _data slot fills rows, and the slot of the same name
 * runs once per row with the values fetched by column name. Expected refusals are compared by
 * their exact user-facing text, so rewording a message means changing the constants here too.
 * Clock, home directory, keys and nonces are made anew within each run, so rows share nothing but
 * the constants.
 */
#include "await_task.h"
#include "test_support.h"

#include "clock.h"
#include "crypto.h"
#include "device_vault.h"
#include "remembered_session.h"

#include <QRegularExpression>

using namespace quillon;
using zelvora::test::awaitTask;
using zelvora::test::failureText;

namespace {

// Serves as the vault's server, the challenge's audience and the identity's server in
// bridgeChallenge, which have to agree for an answer.
const QString kServer = QStringLiteral("https://relay.example.test");
const QString kBadTimes = QStringLiteral("Неверный срок защищённой проверки входа");
const QString kSlowClock = QStringLiteral(
    "Часы устройства отстают больше чем на две минуты. Включите автоматические дату и время в настройках устройства.");
const QString kStale = QStringLiteral("Проверка входа устарела или часы устройства спешат. Повторите подключение и "
                                      "проверьте автоматические дату и время.");
const QString kBadResult = QStringLiteral("Некорректный результат входа");

// Turns an action's outcome into a comparable text: the failure's message if it throws, a default
// QString if it returns. Rows that expect success therefore hold QString(). The exception has to
// be read inside the handler, since std::current_exception is null once the handler has ended.
template <typename F>
QString failureOf(F &&action)
{
    try {
        action();
    } catch (...) {
        return failureText(std::current_exception());
    }
    return {};
}

// Builds a result in the layout decryptIdentityResult takes: the nonce first, then the AES-GCM
// output, all in base64url. A fresh nonce for each call matters because GCM must not reuse one
// under the same key.
QString sealResult(const QByteArray &key, const QByteArray &plain, const QByteArray &aad)
{
    const QByteArray nonce = secureRandom(kGcmNonceSize);
    return toBase64Url(nonce + aesGcmSeal(key, nonce, plain, aad));
}

} // namespace

// Lets the optional travel through the Qt Test data table, whose columns are metatypes. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::optional<double>)

class RememberedRulesTest : public QObject {
    Q_OBJECT
private slots:
    // Rows come in pairs on either side of a limit: a window of 60 s passes and 61 s fails; an
    // issue time 120 s ahead passes and 121 s fails; an expiry 119 s ago passes and 120 s ago
    // fails. The last two limits are not symmetric: exactly 120 s is still accepted ahead but
    // already stale behind.
    void challengeTime_data()
    {
        QTest::addColumn<QByteArray>("context"); // "T" stands for the device clock
        QTest::addColumn<QString>("failure");
        QTest::newRow("window 60") << QByteArray("{'issued': T-30, 'expires': T+30}") << QString();
        QTest::newRow("window 61") << QByteArray("{'issued': T-30, 'expires': T+31}") << kBadTimes;
        QTest::newRow("issued T+120") << QByteArray("{'issued': T+120, 'expires': T+150}") << QString();
        QTest::newRow("issued T+121") << QByteArray("{'issued': T+121, 'expires': T+151}") << kSlowClock;
        QTest::newRow("expires T-119") << QByteArray("{'issued': T-149, 'expires': T-119}") << QString();
        QTest::newRow("expires T-120") << QByteArray("{'issued': T-150, 'expires': T-120}") << kStale;
        QTest::newRow("issued = expires") << QByteArray("{'issued': T, 'expires': T}") << kBadTimes;
        QTest::newRow("issued 0") << QByteArray("{'issued': 0, 'expires': 30}") << kBadTimes;
        // Expands to a number with a fraction part, such as 1765000000.0. Its value is whole, yet
        // it is refused because the JSON type is not an integer.
        QTest::newRow("issued real") << QByteArray("{'issued': T.0, 'expires': T+30}") << kBadTimes;
        QTest::newRow("expires text") << QByteArray("{'issued': T, 'expires': 'T'}") << kBadTimes;
        QTest::newRow("expires missing") << QByteArray("{'issued': T}") << kBadTimes;
        // The window is only 12 s, so the width rule would let it through; the expiry is 2^53, one
        // past the largest accepted integer. The expected text also shows that the range is judged
        // before the clock, or the far-off issue time would give the slow clock message.
        QTest::newRow("beyond 2^53-1") << QByteArray("{'issued': 9007199254740980, 'expires': 9007199254740992}")
                                       << kBadTimes;
        // The lowest signed and the highest unsigned 64-bit values: subtracting them as signed
        // numbers would overflow, and the second read as signed would be -1.
        QTest::newRow("huge values") << QByteArray("{'issued': -9223372036854775808, 'expires': 18446744073709551615}")
                                     << kBadTimes;
    }

    void challengeTime()
    {
        QFETCH(QByteArray, context);
        QFETCH(QString, failure);
        TestClock clock;
        // Quotes are written ' in the table; T, T+n and T-n stand for the clock.
        const QByteArray text = QByteArray(context).replace('\'', '"');
        QRegularExpression term(QStringLiteral("T([+-]\\d+)?"));
        QString expanded = QString::fromLatin1(text);
        QRegularExpressionMatch match;
        // Each pass replaces the first remaining term and searches again from the start. It ends
        // because the inserted digits hold no T, and the lower-case member names are not matched.
        while ((match = term.match(expanded)).hasMatch()) {
            const qint64 offset = match.captured(1).isEmpty() ? 0 : match.captured(1).toLongLong();
            expanded.replace(match.capturedStart(), match.capturedLength(),
                             QString::number(clock.unixSeconds() + offset));
        }
        const Json parsed = Json::parse(expanded.toStdString());
        QCOMPARE(failureOf([&] { validateAuthChallengeTime(parsed, clock); }), failure);
    }

    void renewalTime_data()
    {
        QTest::addColumn<std::optional<double>>("ahead");
        QTest::addColumn<qint64>("clockMillis");
        QTest::addColumn<bool>("renew");
        QTest::newRow("210 s ahead") << std::optional<double>(210) << qint64(0) << true;
        QTest::newRow("211 s ahead") << std::optional<double>(211) << qint64(0) << false;
        QTest::newRow("211 s ahead, clock half a second on") << std::optional<double>(211) << qint64(500) << false;
        // After 0.7 s there are 209.9 s left, which is within 210. A clock cut to whole seconds
        // would still see 210.6 and not renew. In the row above, 210.5 s are left, so rounding
        // down would wrongly renew.
        QTest::newRow("210.6 s, clock 0.7 s on") << std::optional<double>(210.6) << qint64(700) << true;
        QTest::newRow("already past") << std::optional<double>(-5) << qint64(0) << true;
        // No known expiry counts as due for renewal.
        QTest::newRow("missing") << std::optional<double>() << qint64(0) << true;
    }

    void renewalTime()
    {
        QFETCH(std::optional<double>, ahead);
        QFETCH(qint64, clockMillis);
        QFETCH(bool, renew);
        TestClock clock(1'765'000'000'000);
        // Taken before the clock moves, so that "ahead" counts from the starting moment. The start
        // is a whole second, so unixSeconds() loses nothing here.
        const double start = double(clock.unixSeconds());
        clock.advance(clockMillis);
        const std::optional<double> expires = ahead ? std::optional<double>(start + *ahead) : std::nullopt;
        QCOMPARE(shouldRefreshAuthAccess(expires, clock), renew);
    }

    void resultDecryption()
    {
        const QByteArray key = secureRandom(32);
        const QString keyText = toBase64Url(key);
        const QString sealed = sealResult(key, "{\"token\":\"t\",\"n\":5.0}", "rid|hash");
        const Json plain = decryptIdentityResult(sealed, keyText, QStringLiteral("rid|hash"));
        // The exact text matters: members keep their order, with "token" before "n", and 5.0 stays
        // a real number instead of becoming 5.
        QCOMPARE(QString::fromStdString(plain.dump()), QStringLiteral("{\"token\":\"t\",\"n\":5.0}"));

        // The standard alphabet and padding are taken too.
        QString standard = toBase64(fromBase64Url(sealed.toLatin1()));
        QCOMPARE(QString::fromStdString(decryptIdentityResult(standard, toBase64(key), QStringLiteral("rid|hash")).dump()),
                 QString::fromStdString(plain.dump()));

        // The largest result, 65,536 bytes, with its padding.
        const QByteArray large = "{\"a\":\"" + QByteArray(65'536 - kGcmNonceSize - kGcmTagSize - 8, 'x') + "\"}";
        const QString largest = toBase64(fromBase64Url(sealResult(key, large, "rid|hash").toLatin1()));
        QCOMPARE(fromBase64(largest.toLatin1()).size(), 65'536);
        // 65,536 leaves a remainder of 1 when divided by 3, so the text ends in two padding signs.
        // This catches a size limit worked out from the text length without allowing for padding.
        QVERIFY(largest.endsWith(u'='));
        QCOMPARE(decryptIdentityResult(largest, keyText, QStringLiteral("rid|hash")).at("a").get<std::string>().size(),
                 std::size_t(large.size() - 8));
    }

    // Whatever the cause, the caller sees the same message. 27 bytes cannot hold nonce and tag; 28
    // hold just those with no ciphertext, so that row gets as far as the tag check. 65,537 is one
    // byte over the largest accepted result.
    void resultRefusals_data()
    {
        QTest::addColumn<int>("sealedBytes"); // -1: a proper sealed result
        QTest::addColumn<int>("keyBytes");
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("aad");
        QTest::newRow("27 bytes") << 27 << 32 << QByteArray() << QByteArray("a");
        QTest::newRow("28 bytes, tag wrong") << 28 << 32 << QByteArray() << QByteArray("a");
        QTest::newRow("key of 31 bytes") << -1 << 31 << QByteArray("{}") << QByteArray("a");
        QTest::newRow("other associated text") << -1 << 32 << QByteArray("{}") << QByteArray("b");
        QTest::newRow("list inside") << -1 << 32 << QByteArray("[1]") << QByteArray("a");
        QTest::newRow("not JSON inside") << -1 << 32 << QByteArray("{\"a\":") << QByteArray("a");
        QTest::newRow("65,537 bytes") << 65'537 << 32 << QByteArray() << QByteArray("a");
    }

    void resultRefusals()
    {
        QFETCH(int, sealedBytes);
        QFETCH(int, keyBytes);
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, aad);
        const QByteArray key = secureRandom(32);
        // With a size given, the bytes are random and the row's plain and aad go unused. Otherwise
        // the full 32-byte key seals properly, and the fault comes from the shortened key, the
        // other associated text or the content.
        const QString sealed =
            sealedBytes < 0 ? sealResult(key, plain, aad) : toBase64Url(secureRandom(sealedBytes));
        const QString keyText = toBase64Url(key.left(keyBytes));
        QCOMPARE(failureOf([&] { decryptIdentityResult(sealed, keyText, QStringLiteral("a")); }), kBadResult);
    }

    // "member" names the challenge member to spoil, or one of two events in the link: "token
    // changed" and "connection". Those two are not members of the context, so the challenge itself
    // stays valid for them.
    void bridgeChallenge_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("failure");
        const QString mismatch = QStringLiteral("Не совпала подпись подключения");
        QTest::newRow("answered") << QString() << QString();
        QTest::newRow("purpose") << "purpose" << mismatch;
        QTest::newRow("kind") << "kind" << mismatch;
        QTest::newRow("version") << "version" << mismatch;
        QTest::newRow("device") << "device" << mismatch;
        QTest::newRow("network") << "network" << mismatch;
        QTest::newRow("audience") << "audience" << mismatch;
        QTest::newRow("public key") << "public_key" << mismatch;
        QTest::newRow("token hash") << "result_key_hash" << mismatch;
        // Here a window that is too wide is reported as a mismatch, unlike in challengeTime, where
        // validateAuthChallengeTime gives its own text.
        QTest::newRow("window 61") << "expires" << mismatch;
        QTest::newRow("slow clock") << "issued" << kSlowClock;
        QTest::newRow("token changed meanwhile")
            << "token changed" << QStringLiteral("Подключение изменилось во время проверки входа");
        QTest::newRow("connection replaced") << "connection" << QString();
    }

    void bridgeChallenge()
    {
        QFETCH(QString, member);
        QFETCH(QString, failure);
        zelvora::test::TempHome home;
        TestClock clock;
        auto vault = std::make_shared<DeviceVault>(home.path(), kServer, std::make_shared<MemoryDeviceStore>());
        const qint64 now = clock.unixSeconds();
        Json context = Json::object();
        context["version"] = 1;
        context["kind"] = "remembered-session";
        context["purpose"] = "bridge";
        context["audience"] = kServer.toStdString();
        context["public_key"] = awaitTask(vault->publicKey()).toStdString();
        context["request_id"] = "bridge-1";
        context["result_key_hash"] = resourceHash("bearer-1").toStdString();
        context["device"] = "device-7";
        context["network"] = "network-3";
        context["issued"] = now;
        context["expires"] = now + 60;
        const std::string key = member.toStdString();
        // The numeric members need their own branches ahead of the general one, because
        // get<std::string>() throws on a number.
        if (key == "version")
            context[key] = 2;
        else if (key == "expires")
            context[key] = now + 61;
        else if (key == "issued") {
            // Both times move so that the window stays at 29 s and only the clock rule can fail.
            context["issued"] = now + 121;
            context["expires"] = now + 150;
        } else if (context.contains(key))
            context[key] = context[key].get<std::string>() + "x";

        int reads = 0;
        BridgeChallengeLink link;
        // Counts its calls: the first gives the token the challenge was made for, later ones a
        // different token. The row passes only if the identity is read again before the answer is
        // given.
        link.identity = [&] {
            ++reads;
            BridgeChallengeIdentity identity{kServer, QStringLiteral("device-7"), QStringLiteral("network-3"),
                                             QStringLiteral("bearer-1")};
            if (member == QStringLiteral("token changed") && reads > 1)
                identity.bearerToken = QStringLiteral("bearer-2");
            return identity;
        };
        link.connectionCurrent = [&] { return member != QStringLiteral("connection"); };

        std::optional<Json> answer;
        QCOMPARE(failureOf([&] { answer = awaitTask(answerRememberedChallenge(context, vault, link, clock)); }),
                 failure);
        if (!failure.isEmpty())
            return;
        // A replaced connection is not an error: the task ends normally, but without an answer to
        // send.
        if (member == QStringLiteral("connection")) {
            QVERIFY(!answer.has_value());
            return;
        }
        QVERIFY(answer.has_value());
        QCOMPARE(answer->at("type").get<std::string>(), std::string("remembered_proof"));
        const Json &proof = answer->at("proof");
        QVERIFY(verifySignedRecord(proof, awaitTask(vault->publicKey())));
        // The signed body has to equal the whole challenge, so the signature covers each member
        // that was checked.
        QVERIFY(decodeRecordBody(proof.at("body")) == context);
    }
};

ZELVORA_TEST(RememberedRulesTest)

#include "remembered_rules_test.moc"
