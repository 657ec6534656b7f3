#include "test_support.h"

#include "../device_vault/trust_fixtures.h"

#include "clock.h"
#include "peer_signer.h"

using namespace quillon;
using namespace trust_fixtures;

namespace {

const QString kServer = QStringLiteral("https://relay.example.test");
const std::string kInvitation = "0123456789abcdef0123456789abcdef";

// One console's vault with the owner and the host it pairs with.
struct Console {
    zelvora::test::TempHome home;
    TestClock clock;
    std::shared_ptr<MemoryDeviceStore> store = std::make_shared<MemoryDeviceStore>();
    DeviceVault vault{home.path(), kServer, store};
    PeerSigner signer{vault, clock};
    KeyPair owner;
    KeyPair host;
    QByteArray secret = secureRandom(32);
    std::string ownKey;

    Console() { ownKey = run(vault.publicKey()).toStdString(); }

    qint64 now() const { return clock.unixSeconds(); }

    Json offer(const std::string &id = kInvitation, qint64 lifetime = 600) const
    {
        Json link = Json::object();
        link["version"] = 1;
        link["id"] = id;
        link["secret"] = toBase64(secret).toStdString();
        link["network"] = "net-1";
        link["target"] = "host-1";
        link["owner_key"] = owner.publicKey();
        link["device_key"] = host.publicKey();
        link["expires"] = now() + lifetime;
        return link;
    }

    GrantTerms terms(qint64 revision = 1) const
    {
        GrantTerms t;
        t.subjectKey = ownKey;
        t.revision = revision;
        t.notBefore = now() - 10;
        t.expires = now() + 3600;
        return t;
    }

    Json packet(const Json &body) const
    {
        const QString text = QString::fromStdString(base64Json(body));
        return Json{{"body", text.toStdString()},
                    {"mac", toBase64(hmacSha256(secret, text.toUtf8())).toStdString()}};
    }

    Json response(const GrantTerms &t, const KeyPair &signer, const std::string &invitation = kInvitation) const
    {
        return responseBody(invitation, t, owner, host.publicKey(), signedRecord(signer.seed, grantBody(t)));
    }

    Json state() { return run(vault.state()); }

    // Accepts the link, makes the request and adopts a grant of this revision.
    void pair(qint64 revision = 1)
    {
        run(signer.acceptLink(linkOf(offer())));
        run(signer.request(QStringLiteral("console-1"), QStringLiteral("net-1")));
        run(signer.adopt(packet(response(terms(revision), owner))));
    }
};

QString linkOfLength(const Json &offer, int length)
{
    const QString prefix = QStringLiteral("pellicor://pair?data=");
    const std::string json = offer.dump();
    for (std::size_t blanks = 0; blanks < 8192; ++blanks) {
        const QString link = prefix + toBase64Url(QByteArray::fromStdString(json + std::string(blanks, ' ')));
        if (link.size() == length)
            return link;
        if (link.size() > length)
            break;
    }
    return {};
}

} // namespace

class PairingLinkTest : public QObject {
    Q_OBJECT
private slots:
    void linkLength()
    {
        Console console;
        const QString longest = linkOfLength(console.offer(), 8192);
        const QString tooLong = linkOfLength(console.offer(), 8193);
        QCOMPARE(longest.size(), 8192);
        QCOMPARE(tooLong.size(), 8193);
        QCOMPARE(formatFailureOf(console.signer.acceptLink(tooLong)), QStringLiteral("Некорректный код подключения"));
        QVERIFY(!console.state().contains("pair_pending"));
        QCOMPARE(formatFailureOf(console.signer.acceptLink(longest)), QString());
        COMPARE_JSON(console.state().at("pair_pending"), console.offer());
    }

    void refusedLinks_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        const QString bad = QStringLiteral("Некорректный код подключения");
        const QString expired = QStringLiteral("Код подключения истёк или повреждён");
        const QString decoder = QStringLiteral("Некорректный формат данных");
        QTest::newRow("accepted") << "none" << QString();
        QTest::newRow("padded data") << "padded" << QString();
        QTest::newRow("percent escapes") << "percent" << QString();
        QTest::newRow("other scheme") << "scheme" << bad;
        QTest::newRow("other host") << "host" << bad;
        QTest::newRow("data twice") << "twice" << bad;
        QTest::newRow("extra parameter") << "extra parameter" << bad;
        QTest::newRow("no query") << "no query" << bad;
        QTest::newRow("ninth key") << "ninth key" << bad;
        QTest::newRow("no expires") << "no expires" << bad;
        QTest::newRow("network with a dot") << "network" << bad;
        QTest::newRow("target of 101") << "target" << bad;
        QTest::newRow("list in place of the object") << "list" << decoder;
        QTest::newRow("user, password, port, path and fragment") << "authority" << bad;
        QTest::newRow("scheme and host in capitals") << "capitals" << bad;
        QTest::newRow("empty path") << "slash" << bad;
        QTest::newRow("port") << "port" << bad;
        QTest::newRow("fragment") << "fragment" << bad;
        QTest::newRow("empty parameter after data") << "ampersand" << bad;
        QTest::newRow("version 2") << "version" << expired;
        QTest::newRow("expires now") << "expires now" << expired;
        QTest::newRow("expires in 660 s") << "expires 660" << QString();
        QTest::newRow("expires in 661 s") << "expires 661" << expired;
        QTest::newRow("expires as real") << "expires real" << expired;
        QTest::newRow("secret of 31 bytes") << "secret 31" << expired;
        QTest::newRow("secret of 33 bytes") << "secret 33" << expired;
        QTest::newRow("owner key of 31 bytes") << "owner key" << expired;
        QTest::newRow("upper-case invitation") << "invitation" << expired;
        QTest::newRow("invitation not text") << "invitation number" << decoder;
        QTest::newRow("data not base64url") << "not base64" << decoder;
        QTest::newRow("data not json") << "not json" << decoder;
        QTest::newRow("junk after a NUL") << "nul junk" << decoder;
    }

    void refusedLinks()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        Console console;
        Json offer = console.offer();
        QString link;
        const auto data = [](const Json &value) { return toBase64Url(QByteArray::fromStdString(value.dump())); };
        if (change == QStringLiteral("ninth key"))
            offer["note"] = "x";
        else if (change == QStringLiteral("no expires"))
            offer.erase("expires");
        else if (change == QStringLiteral("network"))
            offer["network"] = "net.1";
        else if (change == QStringLiteral("target"))
            offer["target"] = std::string(101, 't');
        else if (change == QStringLiteral("version"))
            offer["version"] = 2;
        else if (change == QStringLiteral("expires now"))
            offer["expires"] = console.now();
        else if (change == QStringLiteral("expires 660"))
            offer["expires"] = console.now() + 660;
        else if (change == QStringLiteral("expires 661"))
            offer["expires"] = console.now() + 661;
        else if (change == QStringLiteral("expires real"))
            offer["expires"] = double(console.now() + 60);
        else if (change == QStringLiteral("secret 31"))
            offer["secret"] = toBase64(QByteArray(31, 's')).toStdString();
        else if (change == QStringLiteral("secret 33"))
            offer["secret"] = toBase64(QByteArray(33, 's')).toStdString();
        else if (change == QStringLiteral("owner key"))
            offer["owner_key"] = toBase64(QByteArray(31, 'k')).toStdString();
        else if (change == QStringLiteral("invitation"))
            offer["id"] = "0123456789ABCDEF0123456789ABCDEF";
        else if (change == QStringLiteral("invitation number"))
            offer["id"] = 12;

        link = QStringLiteral("pellicor://pair?data=") + data(offer);
        if (change == QStringLiteral("padded")) {
            QString padded = data(offer);
            while (padded.size() % 4 != 0)
                padded += u'=';
            link = QStringLiteral("pellicor://pair?data=") + padded;
        } else if (change == QStringLiteral("percent")) {
            link = QStringLiteral("pellicor://pair?data=") + QStringLiteral("%65") + data(offer).mid(1); // "eyJ..." with its first letter escaped
        } else if (change == QStringLiteral("scheme")) {
            link.replace(QStringLiteral("pellicor://"), QStringLiteral("https://"));
        } else if (change == QStringLiteral("host")) {
            link.replace(QStringLiteral("//pair?"), QStringLiteral("//pairs?"));
        } else if (change == QStringLiteral("twice")) {
            link += QStringLiteral("&data=") + data(offer);
        } else if (change == QStringLiteral("extra parameter")) {
            link += QStringLiteral("&v=1");
        } else if (change == QStringLiteral("no query")) {
            link = QStringLiteral("pellicor://pair");
        } else if (change == QStringLiteral("list")) {
            link = QStringLiteral("pellicor://pair?data=") + data(Json::array({offer}));
        } else if (change == QStringLiteral("not base64")) {
            link = QStringLiteral("pellicor://pair?data=") + data(offer).insert(4, u'.');
        } else if (change == QStringLiteral("authority")) {
            link = QStringLiteral("pellicor://mallory:pw@pair:4444/any/path?data=") + data(offer) + QStringLiteral("#frag");
        } else if (change == QStringLiteral("capitals")) {
            link = QStringLiteral("PELLICOR://PAIR?data=") + data(offer);
        } else if (change == QStringLiteral("slash")) {
            link = QStringLiteral("pellicor://pair/?data=") + data(offer);
        } else if (change == QStringLiteral("port")) {
            link = QStringLiteral("pellicor://pair:80?data=") + data(offer);
        } else if (change == QStringLiteral("fragment")) {
            link += QStringLiteral("#frag");
        } else if (change == QStringLiteral("ampersand")) {
            link += u'&';
        } else if (change == QStringLiteral("nul junk")) {
            link = QStringLiteral("pellicor://pair?data=")
                   + toBase64Url(QByteArray::fromStdString(offer.dump()) + QByteArray("\0junk", 5));
        } else if (change == QStringLiteral("not json")) {
            link = QStringLiteral("pellicor://pair?data=") + toBase64Url("{\"version\":");
        }
        const int writes = console.store->writes();
        QCOMPARE(formatFailureOf(console.signer.acceptLink(link)), failure);
        if (failure.isEmpty()) {
            COMPARE_JSON(console.state().at("pair_pending"), offer);
        } else {
            QCOMPARE(console.store->writes(), writes);
        }
    }

    void sameLinkTwiceChangesNothing()
    {
        Console console;
        const QString link = linkOf(console.offer());
        run(console.signer.acceptLink(link));
        run(console.signer.request(QStringLiteral("console-1"), QStringLiteral("net-1")));
        const Json before = console.state();
        const int writes = console.store->writes();
        run(console.signer.acceptLink(link));
        QCOMPARE(console.store->writes(), writes);
        COMPARE_JSON(console.state(), before);

        Json changed = console.offer();
        changed["target"] = "host-2";
        QCOMPARE(formatFailureOf(console.signer.acceptLink(linkOf(changed))),
                 QStringLiteral("Сохранённое подключение имеет другие ключи"));
    }

    void newLinkReplacesOnlyAnExpiredPairing()
    {
        Console console;
        run(console.signer.acceptLink(linkOf(console.offer(kInvitation, 60))));
        const Json first = console.state().at("pair_pending");
        const std::string second = "11111111111111111111111111111111";
        QCOMPARE(formatFailureOf(console.signer.acceptLink(linkOf(console.offer(second)))),
                 QStringLiteral("Сначала проверьте предыдущее подключение пульта"));

        console.clock.advance(61'000);
        Json otherOwner = console.offer(second);
        otherOwner["owner_key"] = KeyPair().publicKey();
        QCOMPARE(formatFailureOf(console.signer.acceptLink(linkOf(otherOwner))),
                 QStringLiteral("Сначала проверьте предыдущее подключение пульта"));

        run(console.signer.acceptLink(linkOf(console.offer(second))));
        Json state = console.state();
        COMPARE_JSON(state.at("pair_pending"), console.offer(second));
        COMPARE_JSON(state.at("pair_previous"), Json::array({first}));

        // Four set aside already: the fifth replacement is refused.
        state["pair_previous"] = Json::array({first, first, first, first});
        state["pair_pending"]["expires"] = console.now() - 1;
        run(console.vault.save(state));
        QCOMPARE(formatFailureOf(console.signer.acceptLink(linkOf(console.offer("22222222222222222222222222222222")))),
                 QStringLiteral("История подключений требует проверки"));
    }

    void grantedPairingBlocksNewLinks()
    {
        Console console;
        console.pair();
        console.clock.advance(700'000);
        QCOMPARE(formatFailureOf(console.signer.acceptLink(linkOf(console.offer("33333333333333333333333333333333")))),
                 QStringLiteral("Сначала проверьте предыдущее подключение пульта"));
    }
};

class PairingExchangeTest : public QObject {
    Q_OBJECT
private slots:
    void requestIsMadeOnce()
    {
        Console console;
        run(console.signer.acceptLink(linkOf(console.offer(kInvitation, 30))));
        QCOMPARE(formatFailureOf(console.signer.request(QStringLiteral("console-1"), QStringLiteral("net-2"))),
                 QStringLiteral("Код относится к другой сети устройств"));
        const Json request = run(console.signer.request(QStringLiteral("console-1"), QStringLiteral("net-1")));
        const int writes = console.store->writes();
        console.clock.advance(60'000); // expired, but the request was made in time
        COMPARE_JSON(run(console.signer.request(QStringLiteral("other"), QStringLiteral("net-1"))), request);
        QCOMPARE(console.store->writes(), writes);

        const QByteArray body = QByteArray::fromStdString(request.at("body").get<std::string>());
        COMPARE_JSON(request.at("mac"), Json(toBase64(hmacSha256(console.secret, body)).toStdString()));
        const QByteArray expected = "{\"version\":1,\"kind\":\"pair-request\",\"invitation\":\"" + QByteArray(kInvitation.c_str())
                                    + "\",\"network\":\"net-1\",\"target\":\"host-1\",\"peer\":\"console-1\",\"public_key\":\""
                                    + QByteArray(console.ownKey.c_str()) + "\"}";
        QCOMPARE(fromBase64(body), expected);
        const Json pending = console.state().at("pair_pending");
        COMPARE_JSON(pending.at("peer"), Json("console-1"));
        COMPARE_JSON(pending.at("request"), request);
    }

    void requestAfterExpiry()
    {
        Console console;
        run(console.signer.acceptLink(linkOf(console.offer(kInvitation, 30))));
        console.clock.advance(30'000);
        QCOMPARE(formatFailureOf(console.signer.request(QStringLiteral("console-1"), QStringLiteral("net-1"))),
                 QStringLiteral("Код подключения истёк. Создайте новый на основном устройстве"));
    }

    void noPendingPairing()
    {
        Console console;
        const QString decoder = QStringLiteral("Некорректный формат данных");
        QCOMPARE(formatFailureOf(console.signer.request(QStringLiteral("console-1"), QStringLiteral("net-1"))), decoder);
        QCOMPARE(formatFailureOf(console.signer.adopt(Json{{"body", "e30="}, {"mac", "AA=="}})), decoder);
        QVERIFY(!run(console.signer.pending()).has_value());
    }

    void adoptStoresTheGrant()
    {
        Console console;
        console.pair();
        const Json state = console.state();
        QVERIFY(state.at("pair_pending").at("grant_saved") == true);
        const Json entry = state.at("peer_grants").at("net-1|host-1");
        COMPARE_JSON(entry, console.response(console.terms(), console.owner));
        COMPARE_JSON(bodyOf(entry.at("grant")).at("subject_key"), Json(console.ownKey));
        COMPARE_JSON(*run(console.signer.pending()), state.at("pair_pending"));
    }

    void adoptRefusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        const QString unconfirmed = QStringLiteral("Подпись владельца сети не подтверждена");
        const QString otherConsole = QStringLiteral("Разрешение выдано другому пульту");
        QTest::newRow("mac one byte shorter") << "short mac" << "Ответ подключения не подтверждён кодом с основного устройства";
        QTest::newRow("mac of another secret") << "other secret" << "Ответ подключения не подтверждён кодом с основного устройства";
        QTest::newRow("other invitation") << "invitation" << unconfirmed;
        QTest::newRow("grant signed by another key") << "signer" << unconfirmed;
        QTest::newRow("other public key") << "public key" << unconfirmed;
        QTest::newRow("kind") << "kind" << unconfirmed;
        QTest::newRow("grant for another console") << "subject" << otherConsole;
        QTest::newRow("grant for another key") << "subject key" << otherConsole;
        QTest::newRow("grant for another host") << "target" << otherConsole;
        QTest::newRow("further member kept") << "further member" << QString();
    }

    void adoptRefusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        Console console;
        run(console.signer.acceptLink(linkOf(console.offer())));
        run(console.signer.request(QStringLiteral("console-1"), QStringLiteral("net-1")));
        GrantTerms terms = console.terms();
        KeyPair signer = console.owner;
        std::string invitation = kInvitation;
        if (change == QStringLiteral("signer"))
            signer = KeyPair();
        else if (change == QStringLiteral("invitation"))
            invitation = "ffffffffffffffffffffffffffffffff";
        else if (change == QStringLiteral("subject"))
            terms.subject = "console-2";
        else if (change == QStringLiteral("subject key"))
            terms.subjectKey = KeyPair().publicKey();
        Json body = console.response(terms, signer, invitation);
        if (change == QStringLiteral("subject key"))
            body["public_key"] = console.ownKey;
        if (change == QStringLiteral("subject"))
            body["peer"] = "console-1"; // the response is right, only the grant names another console
        if (change == QStringLiteral("target")) {
            GrantTerms other = terms;
            other.target = "host-2";
            body["grant"] = signedRecord(console.owner.seed, grantBody(other));
        }
        if (change == QStringLiteral("public key"))
            body["public_key"] = KeyPair().publicKey();
        if (change == QStringLiteral("kind"))
            body["kind"] = "pair-request";
        if (change == QStringLiteral("further member"))
            body["note"] = "kept";
        Json packet = console.packet(body);
        if (change == QStringLiteral("short mac")) {
            const QByteArray mac = fromBase64(QByteArray::fromStdString(packet.at("mac").get<std::string>()));
            packet["mac"] = toBase64(mac.left(mac.size() - 1)).toStdString();
        } else if (change == QStringLiteral("other secret")) {
            packet["mac"] = toBase64(hmacSha256(secureRandom(32), QByteArray::fromStdString(packet.at("body").get<std::string>())))
                                .toStdString();
        }
        const Json before = console.state();
        QCOMPARE(formatFailureOf(console.signer.adopt(packet)), failure);
        if (failure.isEmpty()) {
            COMPARE_JSON(console.state().at("peer_grants").at("net-1|host-1"), body);
        } else {
            COMPARE_JSON(console.state(), before);
        }
    }

    void revisions()
    {
        Console console;
        console.pair(5);
        run(console.signer.adopt(console.packet(console.response(console.terms(5), console.owner))));
        QCOMPARE(formatFailureOf(console.signer.adopt(console.packet(console.response(console.terms(4), console.owner)))),
                 QStringLiteral("Устаревшее разрешение не заменяет текущее"));
        run(console.signer.adopt(console.packet(console.response(console.terms(6), console.owner))));
        COMPARE_JSON(bodyOf(console.state().at("peer_grants").at("net-1|host-1").at("grant")).at("revision"), 6);

        // An entry that names another owner key refuses any new grant for the host.
        Json state = console.state();
        state["peer_grants"]["net-1|host-1"]["owner_key"] = KeyPair().publicKey();
        run(console.vault.save(state));
        QCOMPARE(formatFailureOf(console.signer.adopt(console.packet(console.response(console.terms(7), console.owner)))),
                 QStringLiteral("Смена корневого ключа требует отдельного подтверждения владельца"));
    }

    void finishAndCancel()
    {
        Console console;
        const int writes = console.store->writes();
        run(console.signer.finishPending(QString::fromStdString(kInvitation)));
        QCOMPARE(console.store->writes(), writes);

        // A pending pairing written as null is none.
        run(console.vault.save(Json{{"pair_pending", nullptr}}));
        const int nullWrites = console.store->writes();
        QCOMPARE(formatFailureOf(console.signer.finishPending(QString::fromStdString(kInvitation))), QString());
        QCOMPARE(console.store->writes(), nullWrites);

        run(console.signer.acceptLink(linkOf(console.offer())));
        QCOMPARE(formatFailureOf(console.signer.finishPending(QString::fromStdString(kInvitation))),
                 QStringLiteral("Сохранённое подключение изменилось"));
        run(console.signer.request(QStringLiteral("console-1"), QStringLiteral("net-1")));
        run(console.signer.adopt(console.packet(console.response(console.terms(), console.owner))));
        QCOMPARE(formatFailureOf(console.signer.finishPending(QStringLiteral("ffffffffffffffffffffffffffffffff"))),
                 QStringLiteral("Сохранённое подключение изменилось"));
        run(console.signer.finishPending(QString::fromStdString(kInvitation)));
        Json state = console.state();
        QVERIFY(!state.contains("pair_pending"));
        QVERIFY(state.at("peer_grants").contains("net-1|host-1"));

        run(console.signer.acceptLink(linkOf(console.offer("44444444444444444444444444444444"))));
        run(console.signer.cancelPending());
        state = console.state();
        QVERIFY(!state.contains("pair_pending"));
        QVERIFY(state.at("peer_grants").contains("net-1|host-1"));
        QVERIFY(!run(console.signer.pending()).has_value());
    }
};

class RestoredGrantTest : public QObject {
    Q_OBJECT

    static Json item(const Json &body) { return Json{{"body", base64Json(body)}}; }

private slots:
    void firstPairingNeedsTheCode()
    {
        Console console;
        QCOMPARE(formatFailureOf(console.vault.exclusive([&]() -> QCoro::Task<> {
                     const Json restored = item(console.response(console.terms(2), console.owner));
                     co_await console.signer.adoptRestored(restored);
                 })),
                 QStringLiteral("Для первого подключения нужен QR-код владельца"));
    }

    void newerRevisionReplaces()
    {
        Console console;
        console.pair(3);
        const int writes = console.store->writes();
        run(console.signer.adoptRestored(item(console.response(console.terms(3), console.owner))));
        QCOMPARE(console.store->writes(), writes);
        const Json newer = console.response(console.terms(4), console.owner);
        run(console.signer.adoptRestored(item(newer)));
        COMPARE_JSON(console.state().at("peer_grants").at("net-1|host-1"), newer);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        const QString unsigned_ = QStringLiteral("Восстановление не подписано прежним владельцем");
        const QString binding = QStringLiteral("Неверная привязка восстановленного разрешения");
        QTest::newRow("other owner") << "owner" << unsigned_;
        QTest::newRow("other peer") << "peer" << unsigned_;
        QTest::newRow("other grant id") << "id" << binding;
        QTest::newRow("expired") << "expired" << binding;
        QTest::newRow("not yet valid") << "future" << binding;
        QTest::newRow("revision as real") << "real revision" << binding;
    }

    void refusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        Console console;
        console.pair(1);
        GrantTerms terms = console.terms(2);
        KeyPair signer = console.owner;
        if (change == QStringLiteral("owner"))
            signer = KeyPair();
        else if (change == QStringLiteral("expired"))
            terms.expires = console.now();
        else if (change == QStringLiteral("future"))
            terms.notBefore = console.now() + 1;
        Json grant = grantBody(terms);
        if (change == QStringLiteral("id"))
            grant["id"] = "peer-other";
        if (change == QStringLiteral("real revision"))
            grant["revision"] = 2.0;
        Json body = responseBody(kInvitation, terms, console.owner, console.host.publicKey(), signedRecord(signer.seed, grant));
        if (change == QStringLiteral("peer"))
            body["peer"] = "console-2";
        const Json before = console.state();
        QCOMPARE(formatFailureOf(console.signer.adoptRestored(item(body))), failure);
        COMPARE_JSON(console.state(), before);
    }
};

ZELVORA_TEST(PairingLinkTest)
ZELVORA_TEST(PairingExchangeTest)
ZELVORA_TEST(RestoredGrantTest)
#include "pairing_test.moc"
