/*
 * Sends a mail or an event through each provider's HTTP API to a server that takes the request and
 * then closes or resets the connection. The rig's tunnel leads the provider's host name to that
 * server for the first send and back to the rig's ordinary provider for the second, so a repeated
 * request would be noticed at either place. One TransportRig serves the whole class, while the
 * bench, store and api are made anew for each row.
 */
#include "api_rig.h"
#include "unanswering_server.h"

using namespace quillon;
using namespace zelvora::test;

// A provider that takes the whole send (a mail or an event) and ends the
// connection without a reply: the provider got it once, the draft stays
// "unknown", and sending it again sends nothing.
class ProviderUnansweredTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TransportRig> rig;
    std::unique_ptr<store_fixtures::Bench> bench;
    std::unique_ptr<ConnectionStore> store;
    std::unique_ptr<ConnectedServicesApi> api;

private slots:
    void initTestCase() { rig = std::make_unique<TransportRig>(); }
    void cleanupTestCase() { rig.reset(); }

    void init()
    {
        // The bench comes first because both the store and the clock used by the api are taken
        // from it; cleanup() lets them go in the opposite order.
        bench = std::make_unique<store_fixtures::Bench>();
        store = bench->open();
        api = std::make_unique<ConnectedServicesApi>(*store, apiRegistrations(), ServiceHttp(bench->clock),
                                                     ServiceMailTransport(), bench->clock);
    }
    void cleanup()
    {
        api.reset();
        store.reset();
        bench.reset();
    }

    void sendStaysUnknownAndGoesOnce_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("host");
        // The expected start of the request line, up to the blank after the path, so a longer path
        // with the same beginning does not match.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("reset");
        const struct {
            const char *name;
            ServiceProvider provider;
            const char *operation;
            const char *host;
            const char *line;
        } sends[] = {
            {"Gmail messages/send", ServiceProvider::google, "mail.send", serviceHost::gmail,
             "POST /gmail/v1/users/me/messages/send "},
            {"Graph sendMail", ServiceProvider::microsoft, "mail.send", serviceHost::microsoftGraph,
             "POST /v1.0/me/sendMail "},
            {"Google event", ServiceProvider::google, "calendar.create", serviceHost::googleApis,
             "POST /calendar/v3/calendars/primary/events "},
            {"Graph event", ServiceProvider::microsoft, "calendar.create", serviceHost::microsoftGraph,
             "POST /v1.0/me/events "},
        };
        for (const auto &send : sends) {
            for (const bool reset : {false, true}) {
                // Each of the four sends gets two rows, one per way of ending the connection,
                // which makes eight.
                QTest::newRow(qPrintable(QString::fromLatin1(send.name) + (reset ? QStringLiteral(", reset") : QStringLiteral(", closed"))))
                    << int(send.provider) << QString::fromLatin1(send.operation) << QString::fromLatin1(send.host)
                    << QByteArray(send.line) << reset;
            }
        }
    }

    void sendStaysUnknownAndGoesOnce()
    {
        QFETCH(int, provider);
        QFETCH(QString, operation);
        QFETCH(QString, host);
        QFETCH(QByteArray, line);
        QFETCH(bool, reset);
        UnansweringServer server(reset ? UnansweringServer::End::reset : UnansweringServer::End::close,
                                 rig->certificates);
        // The route must be in place before the send, because the api addresses the provider by
        // its real host name.
        rig->tunnel->route(host, 443, server.port());
        // The token expires an hour (3'600'000 ms) after the bench's present time, so it is still
        // valid when the draft is sent.
        const QString account = awaitTask(store->retain(
            ServiceProvider(provider), QStringLiteral("acct-1"), QStringLiteral("Владелец"),
            QStringLiteral("owner@example.com"), QStringLiteral("at-1"), QStringLiteral("rt-1"),
            bench->clock.wallMillis() + 3'600'000, definition(ServiceProvider(provider)).capabilities));
        const Json payload = operation == QLatin1String("mail.send")
                                 ? ConnectedServicesApi::mailPayload(QStringLiteral("friend@example.com"),
                                                                     QStringLiteral("Встреча"), QStringLiteral("Текст"))
                                 : ConnectedServicesApi::calendarPayload(QStringLiteral("Встреча"),
                                                                         QStringLiteral("2026-01-05T12:00:00+03:00"),
                                                                         QStringLiteral("2026-01-05T13:00:00+03:00"));
        const Json draft = awaitTask(store->draft(account, operation, payload));
        const QString id = store_fixtures::str(draft["id"]);
        const QString digest = store_fixtures::str(draft["digest"]);
        const Json after = awaitTask(api->sendReviewed(id, digest));
        // The route goes back before the first check: a failing QCOMPARE leaves the slot at once,
        // and the shared rig would carry the changed route into the next row.
        rig->tunnel->route(host, 443, rig->providers->port());
        QCOMPARE(server.requests(), 1);
        QCOMPARE_JSON(after["state"], Json("unknown"));
        QVERIFY(server.heads.first().startsWith(line));
        // The host now leads to a provider that can answer, so a state that stays "unknown" is not
        // merely the result of a second lost reply.
        const Json again = awaitTask(api->sendReviewed(id, digest));
        QCOMPARE_JSON(again["state"], Json("unknown"));
        QCOMPARE(server.requests(), 1);
        // Dropping the 5 characters of "POST " and the final blank leaves the bare path. The log
        // belongs to the shared rig, so this also holds for the rows that ran before.
        QVERIFY(logged(*rig->providers, QString::fromLatin1(line.mid(5).trimmed())).empty());
    }
};

ZELVORA_TEST(ProviderUnansweredTest)

#include "provider_unanswered_test.moc"
