#include "memory_rig.h"

#include "compact_json.h"
#include "json_metatype.h"
#include "relay_client.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;
using quillon::MemoryMirrorSession;

namespace {

MemoryMirrorSession sessionAt(const QUrl &base)
{
    return MemoryMirrorSession{base.toString() + QStringLiteral("|net-1|dev-1"), QStringLiteral("net-1"),
                               QStringLiteral("dev-1"), QString::fromLatin1(kMemoryToken), base};
}

QString failureOfHttp(quillon::Clock &clock, const MemoryMirrorSession &session, const QString &path,
                      std::optional<Json> body = std::nullopt)
{
    return failureOf(quillon::memoryMirrorHttp(clock, session, path, std::move(body)));
}

// A packet whose plain JSON text has exactly `chars` characters.
Json packetOfSize(qsizetype chars)
{
    Json packet = Json::object();
    packet["body"] = "";
    packet["signature"] = "";
    const std::size_t frame = packet.dump().size();
    packet["signature"] = std::string(std::size_t(chars) - frame, 's');
    return packet;
}

// A route answering the GET page with these bytes, kept in a file of the rig.
Json rawPage(const MemoryRig &rig, int status, const QByteArray &bytes)
{
    const QString file = rig.home.file(QStringLiteral("page-") + QString::number(qHash(bytes)));
    writeFile(file, bytes);
    Json r = Json::object();
    r["method"] = "GET";
    r["path"] = "/api/memory/v1/events";
    r["status"] = status;
    r["file"] = file.toStdString();
    r["headers"] = Json{{"Content-Type", "application/json"}};
    return r;
}

const QString kPage = QStringLiteral("/api/memory/v1/events?network=net-1&after=0");

} // namespace

class MemoryHttpTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusesBeforeAnyConnection_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("post");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("failure");
        const QString bad = QStringLiteral("Некорректный адрес памяти");
        const QString insecure = QStringLiteral("Для памяти нужен защищённый сервер");
        QTest::newRow("third parameter") << kPage + QStringLiteral("&limit=5") << false << QString() << bad;
        QTest::newRow("no after") << QStringLiteral("/api/memory/v1/events?network=net-1") << false << QString() << bad;
        QTest::newRow("negative after") << QStringLiteral("/api/memory/v1/events?network=net-1&after=-1") << false
                                        << QString() << bad;
        QTest::newRow("empty after") << QStringLiteral("/api/memory/v1/events?network=net-1&after=") << false
                                     << QString() << bad;
        QTest::newRow("other network") << QStringLiteral("/api/memory/v1/events?network=net-2&after=0") << false
                                       << QString() << bad;
        QTest::newRow("repeated network") << QStringLiteral("/api/memory/v1/events?network=net-1&network=net-1")
                                          << false << QString() << bad;
        QTest::newRow("no query") << QStringLiteral("/api/memory/v1/events") << false << QString() << bad;
        QTest::newRow("other path") << QStringLiteral("/api/memory/v1/notes?network=net-1&after=0") << false
                                    << QString() << bad;
        QTest::newRow("authority") << QStringLiteral("//evil.example/api/memory/v1/events?network=net-1&after=0")
                                   << false << QString() << bad;
        QTest::newRow("scheme") << QStringLiteral("https://evil.example/api/memory/v1/events") << true << QString()
                                << bad;
        QTest::newRow("fragment") << kPage + QStringLiteral("#x") << false << QString() << bad;
        QTest::newRow("query on post") << QStringLiteral("/api/memory/v1/events?x=1") << true << QString() << bad;
        QTest::newRow("lan http") << kPage << false << QStringLiteral("http://192.168.1.20:8080/") << insecure;
        QTest::newRow("lan http post") << QStringLiteral("/api/memory/v1/events") << true
                                       << QStringLiteral("http://10.0.0.2/") << insecure;
        QTest::newRow("ws scheme") << kPage << false << QStringLiteral("ws://127.0.0.1:1/") << insecure;
    }
    void refusesBeforeAnyConnection()
    {
        QFETCH(QString, path);
        QFETCH(bool, post);
        QFETCH(QString, base);
        QFETCH(QString, failure);
        MemoryRig rig;
        const QUrl address = base.isEmpty() ? rig.relay.base() : QUrl(base);
        std::optional<Json> body;
        if (post)
            body = memoryPacket("dev-1", "e-1");
        QCOMPARE(failureOfHttp(rig.clock, sessionAt(address), path, body), failure);
        QCOMPARE(rig.relay.requests(), QStringList());
    }

    void readsThePageOfTheStore()
    {
        MemoryRig rig;
        Json state = Json::object();
        state["memory"]["net-1"] = Json::array({Json{{"cursor", 1}, {"packet", memoryPacket("dev-2", "e-1")}}});
        rig.relay.setState(state);
        // "localhost" is a loopback host as well.
        QUrl local = rig.relay.base();
        local.setHost(QStringLiteral("localhost"));
        const Json page = awaitTask(quillon::memoryMirrorHttp(rig.clock, sessionAt(local), kPage, std::nullopt));
        JSON_COMPARE(page["next_cursor"], Json(1));
        JSON_COMPARE(page["items"][0]["packet"], memoryPacket("dev-2", "e-1"));
        const Json log = rig.relay.log();
        QCOMPARE(log.size(), std::size_t(1));
        JSON_COMPARE(log[0]["headers"]["authorization"], Json(std::string("Bearer ") + kMemoryToken));
    }

    void answersOtherThanAnObjectFail_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("failure");
        const QString unavailable = QStringLiteral("Хранилище памяти недоступно");
        QTest::newRow("201") << 201 << QByteArray("{}") << unavailable;
        QTest::newRow("404") << 404 << QByteArray(R"({"detail": "Не найдено"})") << unavailable;
        QTest::newRow("list") << 200 << QByteArray("[]") << QStringLiteral("Некорректный ответ памяти");
        QTest::newRow("not json") << 200 << QByteArray("<html>") << QStringLiteral("Некорректный ответ памяти");
        QTest::newRow("not utf-8") << 200 << QByteArray("{\"a\": \"\xff\"}") << QStringLiteral("Некорректный ответ памяти");
    }
    void answersOtherThanAnObjectFail()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, failure);
        MemoryRig rig;
        rig.relay.setRoutes(Json::array({rawPage(rig, status, bytes)}));
        QCOMPARE(failureOfHttp(rig.clock, sessionAt(rig.relay.base()), kPage), failure);
    }

    void redirectsAreNotFollowed()
    {
        MemoryRig rig;
        Json redirect = Json::object();
        redirect["method"] = "GET";
        redirect["path"] = "/api/memory/v1/events";
        redirect["status"] = 302;
        redirect["headers"] = Json{{"Location", rig.relay.base().toString().toStdString() + "elsewhere"}};
        redirect["body"] = Json::object();
        rig.relay.setRoutes(Json::array({redirect, route(QStringLiteral("GET"), QStringLiteral("/elsewhere"), 200, Json::object())}));
        QCOMPARE(failureOfHttp(rig.clock, sessionAt(rig.relay.base()), kPage), QStringLiteral("Хранилище памяти недоступно"));
        QCOMPARE(rig.relay.requests(), QStringList{QStringLiteral("GET ") + kPage});
    }

    void pageBodyIsBounded_data()
    {
        QTest::addColumn<int>("extra");
        QTest::addColumn<QString>("failure");
        QTest::newRow("at the cap") << 0 << QString();
        QTest::newRow("one byte over") << 1 << QStringLiteral("Ответ хранилища памяти слишком большой");
    }
    void pageBodyIsBounded()
    {
        QFETCH(int, extra);
        QFETCH(QString, failure);
        MemoryRig rig;
        // {"pad":"xxx…"} of 524,288 bytes (plus the extra).
        const QByteArray body = "{\"pad\":\"" + QByteArray(524'288 - 10 + extra, 'x') + "\"}";
        QCOMPARE(body.size(), 524'288 + extra);
        rig.relay.setRoutes(Json::array({rawPage(rig, 200, body)}));
        const QString got = failureOfHttp(rig.clock, sessionAt(rig.relay.base()), kPage);
        QCOMPARE(got, failure.isEmpty() ? QStringLiteral("<no failure>") : failure);
    }

    // The store stand-in cuts its pages as the store does: at most 50
    // records, the whole reply within 524,288 bytes. A record no page can
    // carry is never sent: the empty page before it names its cursor, so it
    // never reads as the end of the sequence.
    void storePagesKeepTheirCaps()
    {
        MemoryRig rig;
        Json sequence = Json::array();
        qint64 cursor = 0;
        const auto add = [&](const Json &packet) { sequence.push_back(Json{{"cursor", ++cursor}, {"packet", packet}}); };
        for (int i = 0; i < 60; ++i)
            add(memoryPacket("dev-2", "small-" + std::to_string(i)));
        for (int i = 0; i < 3; ++i)
            add(paddedMemoryPacket("dev-2", "large-" + std::to_string(i), 200'000));
        add(paddedMemoryPacket("dev-2", "whole-cap", quillon::kMemoryPacketMaxChars));
        add(memoryPacket("dev-2", "after"));
        Json state = Json::object();
        state["memory"]["net-1"] = sequence;
        rig.relay.setState(state);

        QList<int> counts;
        qint64 after = 0;
        for (int page = 0; page < 6; ++page) {
            const QString path = QStringLiteral("/api/memory/v1/events?network=net-1&after=") + QString::number(after);
            const Json reply = awaitTask(quillon::memoryMirrorHttp(rig.clock, sessionAt(rig.relay.base()), path, std::nullopt));
            QVERIFY(quillon::plainJsonText(reply).size() <= 524'288);
            QVERIFY(reply["items"].size() <= 50);
            counts << int(reply["items"].size());
            if (reply["items"].empty()) {
                // The record at the packet cap is held back, and named.
                QCOMPARE(reply["next_cursor"].get<qint64>(), qint64(64));
                break;
            }
            for (const Json &record : reply["items"])
                QCOMPARE(record["cursor"].get<qint64>(), ++after);
            QCOMPARE(reply["next_cursor"].get<qint64>(), after);
        }
        QCOMPARE(counts, (QList<int>{50, 12, 1, 0}));
    }

    void packetShape_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("packet");
        QTest::newRow("packet") << memoryPacket("dev-1", "e-1") << true;
        Json third = memoryPacket("dev-1", "e-1");
        third["extra"] = "x";
        QTest::newRow("third member") << third << false;
        Json number = memoryPacket("dev-1", "e-1");
        number["body"] = 5;
        QTest::newRow("number body") << number << false;
        QTest::newRow("no signature") << Json{{"body", "e30="}, {"x", ""}} << false;
        QTest::newRow("list") << Json::array({"body", "signature"}) << false;
        QTest::newRow("524288 characters") << packetOfSize(524'288) << true;
        QTest::newRow("524289 characters") << packetOfSize(524'289) << false;
        // Characters, not bytes: 524,288 UTF-16 units of Cyrillic text.
        Json cyrillic = packetOfSize(524'288);
        cyrillic["signature"] = QString(cyrillic["signature"].get<std::string>().size(), QChar(0x0436)).toStdString();
        QTest::newRow("cyrillic at the cap") << cyrillic << true;
    }
    void packetShape()
    {
        QFETCH(Json, value);
        QFETCH(bool, packet);
        QCOMPARE(quillon::EncryptedMemoryMirror::_packet(value), packet);
    }

    void sessionsNeverShowTheToken()
    {
        const MemoryMirrorSession session = sessionAt(QUrl(QStringLiteral("https://relay.example/")));
        QCOMPARE(session.toString(), QStringLiteral("<memory-mirror-session>"));
        QVERIFY(!session.identity().contains(QString::fromLatin1(kMemoryToken)));
        const Json identity = Json::array({"https://relay.example/|net-1|dev-1", "net-1", "dev-1", "https://relay.example/"});
        QCOMPARE(session.identity(), QString::fromStdString(identity.dump()));
        MemoryMirrorSession renewed = session;
        renewed.token = QStringLiteral("token-renewed-0123456789");
        QCOMPARE(renewed.identity(), session.identity());
        const quillon::MemoryRuntimeSession runtime{QStringLiteral("https://relay.example/"), QStringLiteral("net-1"),
                                                    QStringLiteral("dev-1"), QString::fromLatin1(kMemoryToken)};
        QCOMPARE(runtime.toString(), QStringLiteral("<memory-runtime-session>"));
        QCOMPARE(runtime.identity(), QStringLiteral("https://relay.example/|net-1|dev-1"));
    }

    // A packet at its size limit is echoed in a reply larger than a page may
    // be; both store clients confirm it.
    void packetAtTheLimitIsConfirmed()
    {
        MemoryRig rig;
        const Json packet = packetOfSize(524'288);
        QVERIFY(quillon::EncryptedMemoryMirror::_packet(packet));
        const Json echo = awaitTask(quillon::memoryMirrorHttp(rig.clock, sessionAt(rig.relay.base()),
                                                              QStringLiteral("/api/memory/v1/events"), packet));
        JSON_COMPARE(echo["packet"], packet);
        QCOMPARE(rig.stored().size(), std::size_t(1));

        // The link's relay call reads the same echo under the same cap.
        LinkRig linkRig;
        Json routes = accountRoutes();
        routes.push_back(memoryRoute("POST"));
        rig.relay.setRoutes(routes);
        std::unique_ptr<quillon::NetworkLink> link = linkRig.link(rig.relay.base());
        awaitTask(link->adoptIdentity(signInResult(kMemoryToken)));
        const Json again = awaitTask(link->call(QStringLiteral("/api/memory/v1/events"), packet));
        JSON_COMPARE(again["packet"], packet);
        QCOMPARE(rig.stored().size(), std::size_t(1));
        // A page still has the page cap.
        rig.relay.setRoutes(Json::array({rawPage(rig, 200, "{\"pad\":\"" + QByteArray(524'288 - 9, 'x') + "\"}")}));
        QCOMPARE(failureOf(link->call(kPage)), QStringLiteral("Ответ хранилища памяти слишком большой"));
        link->dispose();
    }
};

ZELVORA_TEST(MemoryHttpTest)
#include "memory_http_test.moc"
