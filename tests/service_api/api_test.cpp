/*
 * Runs ConnectedServicesApi against a scripted provider server and a ConnectionStore, checking
 * both what the api returns and which HTTP requests reached the server. One TransportRig lasts for
 * the whole run, while each test gets a fresh Bench, store and api. A typical test scripts routes,
 * retains an account, calls the api and then compares the outcome with the request log. Sends go
 * through a stored draft whose id and digest must both be handed back. Tests of unclear sends
 * first force a 500 answer, then let the api look for the message or event at the provider.
 */
#include "api_rig.h"

using namespace quillon;
using namespace zelvora::test;

namespace {

// disconnectDuringARead accepts either of these two messages, since the lost account may be
// noticed at different points of the read.
const QString kAllowedChanged = QStringLiteral("Права подключения изменились во время чтения");
const QString kNoPermission = QStringLiteral("Нет действующего разрешения. Подключите аккаунт заново");

// Wraps the list in the key that the provider uses: items("value", 2) gives
// {"value":[{"id":"item-0","name":"n"},{"id":"item-1","name":"n"}]}. The numbered ids let a test
// see which entry came first.
Json items(const char *key, int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(Json::object({{"id", "item-" + std::to_string(i)}, {"name", "n"}}));
    return Json::object({{key, list}});
}

// Built by the api's own helper because sendReviewed compares the stored payload with its normal
// form, including key order. A payload written by hand may be refused as changed.
Json mailDraftPayload()
{
    return ConnectedServicesApi::mailPayload(QStringLiteral("friend@example.com"), QStringLiteral("Встреча в среду"),
                                             QStringLiteral("Добрый день!"));
}

// The times carry a +03:00 offset on purpose: 12:00 there is 09:00 UTC, the value that sendOnce
// and graphSearch expect to see in requests.
Json eventDraftPayload()
{
    return ConnectedServicesApi::calendarPayload(QStringLiteral("Встреча"), QStringLiteral("2026-01-05T12:00:00+03:00"),
                                                 QStringLiteral("2026-01-05T13:00:00+03:00"));
}

// Gmail and Graph both list mail headers as name and value pairs, so one helper serves the answers
// of both.
Json header(const char *name, const std::string &value) { return Json::object({{"name", name}, {"value", value}}); }

} // namespace

class ServiceApiTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TransportRig> rig;
    std::unique_ptr<store_fixtures::Bench> bench;
    std::unique_ptr<ConnectionStore> store;
    // Declared last, so even without cleanup() it would be destroyed before the store and bench it
    // was built from.
    std::unique_ptr<ConnectedServicesApi> api;

    QString retain(ServiceProvider provider)
    {
        QStringList capabilities = definition(provider).capabilities;
        return awaitTask(store->retain(provider, QStringLiteral("acct-1"), QStringLiteral("Владелец"),
                                       QStringLiteral("owner@example.com"), QStringLiteral("at-1"),
                                       QStringLiteral("rt-1"), bench->clock.wallMillis() + 3'600'000, capabilities));
    }

    // Stores the payload as given, even a malformed one. sendRefusesAChangedPayload depends on
    // this, because the refusal it tests has to come from the send and not from here.
    Json draftOf(const QString &account, const QString &operation, const Json &payload)
    {
        return awaitTask(store->draft(account, operation, payload));
    }

    // Reads the draft again from the store, so a test sees the saved state and not the copy it
    // already holds. An unknown id gives a null Json, which cannot equal an expected state string,
    // so the comparison fails.
    Json draftNow(const QString &id)
    {
        for (const Json &draft : awaitTask(store->drafts())) {
            if (draft["id"] == id.toStdString())
                return draft;
        }
        return Json();
    }

    // The logged "path" still holds the query string, which is why callers cut it with
    // section(u'?', 1) before comparing parameters.
    std::vector<Json> requests(const QString &path) const { return logged(*rig->providers, path); }

    // A draft whose send was answered without a confirmation.
    Json unknownDraft(ServiceProvider provider, const QString &operation)
    {
        const QString id = retain(provider);
        const bool mail = operation == QLatin1String("mail.send");
        const Json draft = draftOf(id, operation, mail ? mailDraftPayload() : eventDraftPayload());
        // All four send endpoints answer 500, so the same routes serve both providers and both
        // operations. A 500 does not tell whether the provider acted, which leaves the draft in
        // the unknown state.
        Json routes = Json::array();
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/gmail/v1/users/me/messages/send"), 500, Json::object()));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/v1.0/me/sendMail"), 500, Json::object()));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/calendar/v3/calendars/primary/events"), 500, Json::object()));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/v1.0/me/events"), 500, Json::object()));
        rig->providers->setRoutes(routes);
        const Json after = awaitTask(api->sendReviewed(store_fixtures::str(draft["id"]), store_fixtures::str(draft["digest"])));
        // QCOMPARE leaves a function with a plain return, which does not compile in one that
        // returns Json, so a broken precondition aborts the run here.
        if (after["state"] != "unknown")
            qFatal("the send did not stay unknown");
        // Drops the send from the log, so later checks count just the requests made while
        // resolving. gmailSearch relies on this to show that nothing is sent again.
        rig->providers->clearLog();
        return after;
    }

    // Passes back the id and digest of the draft unchanged, which is the pair resolveUnknown needs
    // to accept the attempt as the same one.
    Json resolved(const Json &draft)
    {
        return awaitTask(api->resolveUnknown(store_fixtures::str(draft["id"]), store_fixtures::str(draft["digest"])));
    }

private slots:
    // The server lives across all tests, so init() has to empty its routes and log or one test
    // would see the requests of another.
    void initTestCase() { rig = std::make_unique<TransportRig>(); }
    void cleanupTestCase() { rig.reset(); }

    // Qt runs this before each data row as well as before each plain test, so rows share no
    // accounts, drafts or logged requests.
    void init()
    {
        rig->providers->setRoutes(Json::array());
        rig->providers->clearLog();
        // The order matters: the bench opens the store, and the api takes the store and the bench
        // clock. Accounts and api thus go by the same clock, which retain() uses for token expiry.
        bench = std::make_unique<store_fixtures::Bench>();
        store = bench->open();
        api = std::make_unique<ConnectedServicesApi>(*store, apiRegistrations(), ServiceHttp(bench->clock),
                                                     ServiceMailTransport(), bench->clock);
    }
    // Tears down in the reverse order of init(), so the api is gone before the store and clock it
    // was given.
    void cleanup()
    {
        api.reset();
        store.reset();
        bench.reset();
    }

    void readRefusesWhatIsNotARead()
    {
        // Refused before any credential: the account does not even exist.
        QCOMPARE(failureOf(api->read(QStringLiteral("missing"), QStringLiteral("mail.send"))),
                 QStringLiteral("Такое чтение не поддерживается"));
        // mail.read is a supported read, so the same missing account now passes the capability
        // check and fails at the account lookup. The two messages together show the order of the
        // checks.
        QCOMPARE(failureOf(api->read(QStringLiteral("missing"), QStringLiteral("mail.read"))),
                 QStringLiteral("Нужно заново подключить этот аккаунт"));
        // Covers both calls above: neither refusal cost a request to the provider.
        QVERIFY(rig->providers->log().empty());
    }

    // Each row scripts one answer and names either the expected page size or the expected failure
    // text. The count of a failing row is not looked at.
    void readPage_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("capability");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("failure");
        const int google = int(ServiceProvider::google);
        const int microsoft = int(ServiceProvider::microsoft);
        const int yandex = int(ServiceProvider::yandex);
        const QString calendar = QStringLiteral("/calendar/v3/calendars/primary/events");
        const QString disk = QStringLiteral("/v1/disk/resources");
        const QString none;
        // The server ignores maxResults and returns 25 events, so the cut to 20 has to happen on
        // the client side.
        QTest::newRow("25 events give 20") << google << "calendar.read" << calendar << 200
                                           << QString::fromStdString(items("items", 25).dump()) << 20 << none;
        QTest::newRow("Drive without files") << google << "files.read" << "/drive/v3/files" << 200 << "{}" << 0 << none;
        QTest::newRow("Disk without _embedded") << yandex << "files.read" << disk << 200 << "{}" << 0 << none;
        // For Disk, a missing or misshapen _embedded counts as an empty folder. This differs from
        // the Graph row below, where a "value" that is not a list fails the read.
        QTest::newRow("Disk _embedded not an object") << yandex << "files.read" << disk << 200 << R"({"_embedded":[1]})"
                                                      << 0 << none;
        QTest::newRow("Disk items") << yandex << "files.read" << disk << 200
                                    << QString::fromStdString(Json::object({{"_embedded", items("items", 3)}}).dump()) << 3
                                    << none;
        QTest::newRow("Graph mail") << microsoft << "mail.read" << "/v1.0/me/messages" << 200
                                    << QString::fromStdString(items("value", 2).dump()) << 2 << none;
        QTest::newRow("Graph calendar") << microsoft << "calendar.read" << "/v1.0/me/calendarView" << 200
                                        << QString::fromStdString(items("value", 1).dump()) << 1 << none;
        QTest::newRow("list not a list") << microsoft << "files.read" << "/v1.0/me/drive/root/children" << 200
                                         << R"({"value":{}})" << 0 << QStringLiteral("Неожиданный ответ сервиса");
        QTest::newRow("status 401") << google << "files.read" << "/drive/v3/files" << 401 << "{}" << 0
                                    << QStringLiteral("Чтение не подтверждено. Проверьте вход и разрешения");
        // One bad entry fails the whole read; it is not skipped to return a shorter page.
        QTest::newRow("item not an object") << google << "files.read" << "/drive/v3/files" << 200 << R"({"files":[1]})"
                                            << 0 << QStringLiteral("Некорректный формат данных");
    }

    void readPage()
    {
        QFETCH(int, provider);
        QFETCH(QString, capability);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(int, count);
        QFETCH(QString, failure);
        rig->providers->setRoutes(Json::array({getRoute(path, status, Json::parse(body.toStdString()))}));
        const QString id = retain(ServiceProvider(provider));
        // Rows with a failure text end here, so the header and query checks below apply to
        // successful reads, including those with an empty page.
        if (!failure.isEmpty()) {
            QCOMPARE(failureOf(api->read(id, capability)), failure);
            return;
        }
        const std::vector<Json> page = awaitTask(api->read(id, capability));
        QCOMPARE(int(page.size()), count);
        // Also shows that entries are kept from the front: of the 25 events, item-0 is still the
        // first after the cut.
        if (count > 0)
            QCOMPARE_JSON(page[0]["id"], Json("item-0"));
        const std::vector<Json> asked = requests(path);
        QCOMPARE(asked.size(), std::size_t(1));
        const QString authorization = QString::fromStdString(asked[0]["headers"]["authorization"].get<std::string>());
        // The token is the one from retain() in both cases; just the scheme differs, with Yandex
        // taking OAuth and the other providers Bearer.
        QCOMPARE(authorization, ServiceProvider(provider) == ServiceProvider::yandex ? QStringLiteral("OAuth at-1")
                                                                                    : QStringLiteral("Bearer at-1"));
        const QString query = QString::fromStdString(asked[0]["path"].get<std::string>()).section(u'?', 1);
        // The check stops at timeMin=, so the parameters and their order are fixed while the time
        // itself is not compared.
        if (path == QLatin1String("/calendar/v3/calendars/primary/events"))
            QVERIFY(query.startsWith(QStringLiteral("maxResults=20&singleEvents=true&orderBy=startTime&timeMin=")));
        // %2F is the encoded slash, so the listing asks for the root folder.
        if (path == QLatin1String("/v1/disk/resources"))
            QCOMPARE(query, QStringLiteral("path=%2F&limit=20"));
    }

    // The id under test is the second in the list and the first, a1, is good, so the failing rows
    // show that a valid message does not rescue the page.
    void gmailMessages_data()
    {
        QTest::addColumn<QString>("secondId");
        QTest::addColumn<int>("metadataStatus");
        QTest::addColumn<QString>("failure");
        QTest::newRow("hex ids are read") << "B2" << 200 << QString();
        // g is no hex digit, so the id is refused. The B2 row shows that capital hex letters pass.
        QTest::newRow("a letter beyond f") << "a1g" << 200 << QStringLiteral("Некорректный идентификатор письма");
        // Each character here is a valid hex digit, so the refusal can come from the length alone.
        QTest::newRow("101 digits") << QString(101, u'1') << 200 << QStringLiteral("Некорректный идентификатор письма");
        QTest::newRow("metadata not answered") << "B2" << 404 << QStringLiteral("Письмо не прочитано");
    }

    void gmailMessages()
    {
        QFETCH(QString, secondId);
        QFETCH(int, metadataStatus);
        QFETCH(QString, failure);
        const std::string second = secondId.toStdString();
        Json routes = Json::array();
        // The list answer holds nothing but ids, plus a threadId that must not reach the result.
        // Subject and sender have to come from one further request for each message.
        routes.push_back(getRoute(QStringLiteral("/gmail/v1/users/me/messages"), 200,
                                  Json::object({{"messages", Json::array({Json::object({{"id", "a1"}, {"threadId", "t"}}),
                                                                          Json::object({{"id", second}})})}})));
        // The header list mixes an upper-case name and a bare 7. The expected page still has
        // subject and sender, so names match in any case and an entry that is no object is passed
        // over.
        routes.push_back(getRoute(
            QStringLiteral("/gmail/v1/users/me/messages/a1"), 200,
            Json::object({{"payload", Json::object({{"headers", Json::array({header("SUBJECT", "Привет"), 7,
                                                                              header("From", "Анна <a@b.ru>")})}})}})));
        // This message has no payload at all, and in the successful row it yields an empty subject
        // and sender instead of an error.
        routes.push_back(getRoute(QStringLiteral("/gmail/v1/users/me/messages/") + secondId, metadataStatus,
                                  Json::object({{"id", second}})));
        rig->providers->setRoutes(routes);
        const QString id = retain(ServiceProvider::google);
        if (!failure.isEmpty()) {
            QCOMPARE(failureOf(api->read(id, QStringLiteral("mail.read"))), failure);
            return;
        }
        const std::vector<Json> page = awaitTask(api->read(id, QStringLiteral("mail.read")));
        // Comparing the dumped text also fixes the key order id, subject, from, which a comparison
        // field by field would miss.
        QCOMPARE(QString::fromStdString(Json(page).dump()),
                 QStringLiteral(R"([{"id":"a1","subject":"Привет","from":"Анна <a@b.ru>"},{"id":"B2","subject":"","from":""}])"));
        const std::vector<Json> metadata = requests(QStringLiteral("/gmail/v1/users/me/messages/a1"));
        QCOMPARE(QString::fromStdString(metadata[0]["path"].get<std::string>()).section(u'?', 1),
                 QStringLiteral("format=metadata"));
        QCOMPARE(QString::fromStdString(requests(QStringLiteral("/gmail/v1/users/me/messages"))[0]["path"].get<std::string>())
                     .section(u'?', 1),
                 QStringLiteral("maxResults=20"));
    }

    // Takes the account away while the provider is still preparing its answer. The two messages
    // that arrive afterwards must not be handed out, because the right to read them has ended by
    // then.
    void disconnectDuringARead()
    {
        // The 800 ms delay holds the answer back long enough for the disconnect to fall between
        // request and reply.
        rig->providers->setRoutes(Json::array({getRoute(QStringLiteral("/v1.0/me/messages"), 200, items("value", 2), 800)}));
        const QString id = retain(ServiceProvider::microsoft);
        Outcome<std::vector<Json>> out;
        auto runner = capture(api->read(id, QStringLiteral("mail.read")), &out);
        // Waits until the server has logged the request. Disconnecting earlier could stop the read
        // before it went out, and the test would then miss the case it is for.
        QVERIFY(waitUntil([&] { return !requests(QStringLiteral("/v1.0/me/messages")).empty(); }));
        const Json gone = awaitTask(api->disconnect(id));
        QCOMPARE_JSON(gone["provider_status"], Json("manual"));
        try {
            finish(out);
            QFAIL("a read over a disconnected account returned a page");
        } catch (...) {
            const QString text = failureText(std::current_exception());
            QVERIFY2(text == kAllowedChanged || text == kNoPermission, qPrintable(text));
        }
    }

    // What counts as a confirmation depends on the endpoint, and any other answer in these rows
    // leaves the draft unknown. The receiptId column is compared for accepted rows alone.
    void sendOnce_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("receiptId");
        const int google = int(ServiceProvider::google);
        const int microsoft = int(ServiceProvider::microsoft);
        const QString gmail = QStringLiteral("/gmail/v1/users/me/messages/send");
        const QString graphMail = QStringLiteral("/v1.0/me/sendMail");
        const QString calendar = QStringLiteral("/calendar/v3/calendars/primary/events");
        const QString graphEvent = QStringLiteral("/v1.0/me/events");
        QTest::newRow("Gmail 200 with id") << google << "mail.send" << gmail << 200 << R"({"id":"m1"})" << "accepted" << "m1";
        // Gmail confirms with an id, so a bare 200 is not enough.
        QTest::newRow("Gmail 200 without id") << google << "mail.send" << gmail << 200 << "{}" << "unknown" << "";
        // sendMail confirms with 202 and gives no id, so the receipt id is expected to be empty.
        // The next row shows that a 200 from the same endpoint proves nothing.
        QTest::newRow("Graph sendMail 202") << microsoft << "mail.send" << graphMail << 202 << "{}" << "accepted" << "";
        QTest::newRow("Graph sendMail 200") << microsoft << "mail.send" << graphMail << 200 << "{}" << "unknown" << "";
        QTest::newRow("Calendar insert 200") << google << "calendar.create" << calendar << 200 << R"({"id":"e1"})"
                                             << "accepted" << "e1";
        // The answer has an id, but a 409 is still no confirmation, so the status is judged before
        // the body can count.
        QTest::newRow("Calendar insert 409") << google << "calendar.create" << calendar << 409 << R"({"id":"e1"})"
                                             << "unknown" << "";
        QTest::newRow("Graph event 201") << microsoft << "calendar.create" << graphEvent << 201 << R"({"id":"g1"})"
                                         << "accepted" << "g1";
    }

    // Sends one draft, checks the stored state and the exact request, then sends the same draft
    // again. The request must carry the effect id in a place where a later search can find it.
    void sendOnce()
    {
        QFETCH(int, provider);
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, state);
        QFETCH(QString, receiptId);
        rig->providers->setRoutes(Json::array({route(QStringLiteral("POST"), path, status, Json::parse(body.toStdString()))}));
        const QString id = retain(ServiceProvider(provider));
        const bool mail = operation == QLatin1String("mail.send");
        const Json draft = draftOf(id, operation, mail ? mailDraftPayload() : eventDraftPayload());
        const QString draftId = store_fixtures::str(draft["id"]);
        const QString digest = store_fixtures::str(draft["digest"]);
        const Json after = awaitTask(api->sendReviewed(draftId, digest));
        QCOMPARE(store_fixtures::str(after["state"]), state);
        // value() falls back to an empty string, so a receipt without an id, as after sendMail,
        // can be compared like the others.
        if (state == QLatin1String("accepted"))
            QCOMPARE_JSON(after["receipt"].value("id", std::string()), receiptId.toStdString());

        const std::vector<Json> sent = requests(path);
        QCOMPARE(sent.size(), std::size_t(1));
        const Json request = Json::parse(sent[0]["body"].get<std::string>());
        // Worked out from the draft as it was before sending. The same value must appear in the
        // request, whichever field the provider offers for it.
        const std::string effect = api->effectId(draft).toStdString();
        if (path.endsWith(QLatin1String("/messages/send"))) {
            // Gmail takes the whole mail as one base64url string, so it is decoded before looking
            // for header lines.
            const QByteArray raw = fromBase64Url(QString::fromStdString(request["raw"].get<std::string>()).toLatin1());
            // Including the line end makes sure that the effect id is the complete header value
            // and not just its beginning.
            QVERIFY(raw.contains(QByteArray("X-Zelvora-Request: " + QByteArray::fromStdString(effect) + "\r\n")));
            // The sender is the address stored by retain(), since the draft payload names no
            // sender.
            QVERIFY(raw.contains("From: owner@example.com\r\nTo: friend@example.com\r\n"));
        } else if (path.endsWith(QLatin1String("/sendMail"))) {
            QCOMPARE_JSON(request["message"]["internetMessageHeaders"][0]["value"], Json(effect));
            QCOMPARE_JSON(request["saveToSentItems"], Json(true));
            QCOMPARE_JSON(request["message"]["toRecipients"][0]["emailAddress"]["address"], Json("friend@example.com"));
        } else if (path.endsWith(QLatin1String("/v1.0/me/events"))) {
            // Graph gets the effect id as transactionId, while Google Calendar below gets it as
            // the id of the event itself.
            QCOMPARE_JSON(request["transactionId"], Json(effect));
            // 12:00+03:00 from the draft becomes 09:00 in UTC. Graph wants the zone in a field of
            // its own, while Google reads it from the trailing Z.
            QCOMPARE_JSON(request["start"], Json::object({{"dateTime", "2026-01-05T09:00:00.000Z"}, {"timeZone", "UTC"}}));
        } else {
            QCOMPARE_JSON(request["id"], Json(effect));
            QCOMPARE_JSON(request["start"], Json::object({{"dateTime", "2026-01-05T09:00:00.000Z"}}));
        }

        // Never sent twice, whatever the first outcome was.
        const Json again = awaitTask(api->sendReviewed(draftId, digest));
        // The second call reports the stored state. This matters most for unknown rows: the first
        // request may have worked, so trying again could deliver a mail or event twice.
        QCOMPARE_JSON(again["state"], after["state"]);
        QCOMPARE(requests(path).size(), std::size_t(1));
    }

    // Two kinds of refusal appear here: a payload that is invalid in itself, and one that is valid
    // but not in the form the api would have written.
    void sendRefusesAChangedPayload_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("failure");
        // Inside the raw string \n is a JSON escape, so after parsing the subject holds a real
        // line break, which would end its header line in a mail.
        QTest::newRow("subject with a line break") << "mail.send"
                                                   << R"({"to":"friend@example.com","subject":"a\nb","text":"x"})"
                                                   << QStringLiteral("Проверьте адрес, тему и текст письма");
        // The times are valid and name the same moments as their UTC form. They are refused for
        // the way they are written.
        QTest::newRow("start not normalised") << "calendar.create"
                                              << R"({"title":"t","start":"2026-01-05T12:00:00+03:00","end":"2026-01-05T13:00:00+03:00"})"
                                              << QStringLiteral("Черновик изменился");
        // All values are fine here; subject standing before to is enough to make the payload
        // differ.
        QTest::newRow("keys in another order") << "mail.send"
                                               << R"({"subject":"s","to":"friend@example.com","text":"x"})"
                                               << QStringLiteral("Черновик изменился");
        QTest::newRow("a field not text") << "mail.send" << R"({"to":"friend@example.com","subject":1,"text":"x"})"
                                          << QStringLiteral("Проверьте адрес, тему и текст письма");
    }

    void sendRefusesAChangedPayload()
    {
        QFETCH(QString, operation);
        QFETCH(QString, payload);
        QFETCH(QString, failure);
        const QString id = retain(ServiceProvider::google);
        const Json draft = draftOf(id, operation, Json::parse(payload.toStdString()));
        QCOMPARE(failureOf(api->sendReviewed(store_fixtures::str(draft["id"]), store_fixtures::str(draft["digest"]))), failure);
        // A refused send leaves the draft as it was, not marked unknown, since nothing had been
        // attempted.
        QCOMPARE_JSON(draftNow(store_fixtures::str(draft["id"]))["state"], Json("draft"));
        QVERIFY(rig->providers->log().empty());
        // The digest is checked ahead of the payload: in the first row the same draft failed above
        // for its subject, and with a wrong digest it fails as changed.
        QCOMPARE(failureOf(api->sendReviewed(store_fixtures::str(draft["id"]), QString(64, u'0'))),
                 QStringLiteral("Черновик изменился"));
    }

    // A single row is accepted: exactly one hit, labelled SENT, with exactly one matching
    // Message-ID header. Each other row breaks one of these conditions, and the draft then stays
    // unknown.
    void gmailSearch_data()
    {
        QTest::addColumn<int>("messages");
        QTest::addColumn<bool>("sentLabel");
        QTest::addColumn<int>("messageIdHeaders");
        QTest::addColumn<QString>("state");
        QTest::newRow("one sent message") << 1 << true << 1 << "accepted";
        QTest::newRow("two messages") << 2 << true << 1 << "unknown";
        QTest::newRow("no SENT label") << 1 << false << 1 << "unknown";
        QTest::newRow("two Message-ID headers") << 1 << true << 2 << "unknown";
        QTest::newRow("no messages") << 0 << true << 1 << "unknown";
    }

    void gmailSearch()
    {
        QFETCH(int, messages);
        QFETCH(bool, sentLabel);
        QFETCH(int, messageIdHeaders);
        QFETCH(QString, state);
        const Json draft = unknownDraft(ServiceProvider::google, QStringLiteral("mail.send"));
        // The Message-ID is derived from the effect id, so a mail can be recognised even though
        // its send returned no Gmail id.
        const std::string messageId = "<" + api->effectId(draft).toStdString() + "@mail.zelvora.invalid>";
        Json found = Json::array();
        // Just abc123 has a route for its details. With two hits the match is already ambiguous,
        // so def456 needs none.
        for (int i = 0; i < messages; ++i)
            found.push_back(Json::object({{"id", i == 0 ? "abc123" : "def456"}}));
        Json headers = Json::array({header("Subject", "x")});
        // The two spellings differ in case but both count as Message-ID, so the second one makes
        // the header ambiguous.
        for (int i = 0; i < messageIdHeaders; ++i)
            headers.push_back(header(i == 0 ? "Message-Id" : "MESSAGE-ID", messageId));
        Json labels = Json::array({"IMPORTANT"});
        if (sentLabel)
            labels.push_back("SENT");
        Json routes = Json::array();
        routes.push_back(getRoute(QStringLiteral("/gmail/v1/users/me/messages"), 200, Json::object({{"messages", found}})));
        routes.push_back(getRoute(QStringLiteral("/gmail/v1/users/me/messages/abc123"), 200,
                                  Json::object({{"id", "abc123"}, {"labelIds", labels},
                                                {"payload", Json::object({{"headers", headers}})}})));
        rig->providers->setRoutes(routes);
        const Json after = resolved(draft);
        QCOMPARE(store_fixtures::str(after["state"]), state);
        // The receipt takes the id found by the search, so it has the same content as one from a
        // confirmed send.
        if (state == QLatin1String("accepted"))
            QCOMPARE_JSON(after["receipt"], Json::object({{"accepted", true}, {"id", "abc123"}}));
        const QString query =
            QString::fromStdString(requests(QStringLiteral("/gmail/v1/users/me/messages"))[0]["path"].get<std::string>())
                .section(u'?', 1);
        // Decoded, the search reads in:sent rfc822msgid: followed by the Message-ID without its
        // angle brackets. Two results at most are enough to tell a single match from several.
        QCOMPARE(query, QStringLiteral("q=in%3Asent+rfc822msgid%3A") + api->effectId(draft)
                            + QStringLiteral("%40mail.zelvora.invalid&maxResults=2"));
        // Resolving just looks; it must not send the mail again when it finds nothing.
        QVERIFY(requests(QStringLiteral("/gmail/v1/users/me/messages/send")).empty());
    }

    // Pages count from zero, and matchPage -1 means that no entry carries the effect id.
    // pagesAsked shows when the search stops.
    void graphSearch_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("matchPage");
        QTest::addColumn<int>("matches");
        QTest::addColumn<bool>("draftFlag");
        QTest::addColumn<int>("pagesAsked");
        QTest::addColumn<QString>("state");
        QTest::newRow("mail on the second page") << "mail.send" << 1 << 1 << false << 2 << "accepted";
        // Four pages of 25 make the 100 items after which the search gives up.
        QTest::newRow("100 items without one") << "mail.send" << -1 << 0 << false << 4 << "unknown";
        // An unsent draft proves no delivery, so the match is ignored and the search goes on
        // through all four pages.
        QTest::newRow("a match that is a draft") << "mail.send" << 0 << 1 << true << 4 << "unknown";
        QTest::newRow("event on the first page") << "calendar.create" << 0 << 1 << false << 1 << "accepted";
        // Two events with the same transactionId end the search on the first page, but neither can
        // be taken as the result.
        QTest::newRow("two matching events") << "calendar.create" << 0 << 2 << false << 1 << "unknown";
    }

    void graphSearch()
    {
        QFETCH(QString, operation);
        QFETCH(int, matchPage);
        QFETCH(int, matches);
        QFETCH(bool, draftFlag);
        QFETCH(int, pagesAsked);
        QFETCH(QString, state);
        const bool mail = operation == QLatin1String("mail.send");
        const Json draft = unknownDraft(ServiceProvider::microsoft, operation);
        const std::string effect = api->effectId(draft).toStdString();
        const QString path = mail ? QStringLiteral("/v1.0/me/mailFolders/sentitems/messages")
                                  : QStringLiteral("/v1.0/me/calendarView");
        Json routes = Json::array();
        for (int page = 0; page < 4; ++page) {
            Json value = Json::array();
            for (int i = 0; i < 25; ++i) {
                // The first entries of the chosen page match: with matchPage 0 and matches 2 these
                // are p0-0 and p0-1.
                const bool match = page == matchPage && i < matches;
                const std::string id = "p" + std::to_string(page) + "-" + std::to_string(i);
                if (mail) {
                    Json entryHeaders = Json::array({header("X-Other", "x")});
                    if (match)
                        entryHeaders.push_back(header("X-Zelvora-Request", effect));
                    // Entries without a match are never marked as drafts, so the flag affects
                    // nothing but the matching mail.
                    value.push_back(Json::object({{"id", id}, {"isDraft", match && draftFlag}, {"internetMessageHeaders", entryHeaders}}));
                } else {
                    value.push_back(Json::object({{"id", id}, {"transactionId", match ? effect : "other"}}));
                }
            }
            // arg() fills the lowest numbered marker, so %1 becomes 0, 25, 50 or 75 while %24, the
            // encoded dollar sign, stays. Page 0 therefore expects an explicit $skip=0. The last
            // group lets more parameters follow.
            const QString skip = QStringLiteral("(%24|\\$)skip=%1(&.*)?").arg(page * 25);
            // The path is escaped because the dot in v1.0 would otherwise match any character.
            routes.push_back(patternRoute(QStringLiteral("GET"), QRegularExpression::escape(path) + QStringLiteral("\\?.*") + skip,
                                          200, Json::object({{"value", value}})));
        }
        rig->providers->setRoutes(routes);
        const Json after = resolved(draft);
        QCOMPARE(store_fixtures::str(after["state"]), state);
        QCOMPARE(int(requests(path).size()), pagesAsked);
        // For the mail on the second page this gives p1-0, the first entry of that page.
        if (state == QLatin1String("accepted"))
            QCOMPARE_JSON(after["receipt"]["id"], Json("p" + std::to_string(matchPage) + "-0"));
        if (!mail) {
            const QString query = QString::fromStdString(requests(path)[0]["path"].get<std::string>()).section(u'?', 1);
            // The window opens at the event's own start, 09:00 UTC with its colons encoded as %3A.
            // The end of the window is not compared.
            QVERIFY2(query.startsWith(QStringLiteral("startDateTime=2026-01-05T09%3A00%3A00.000Z&endDateTime=")),
                     qPrintable(query));
        }
    }

    // Finding the event is not enough: one that has been cancelled does not confirm the draft.
    void googleEventSearch_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("state");
        QTest::newRow("confirmed") << "confirmed" << "accepted";
        QTest::newRow("cancelled") << "cancelled" << "unknown";
    }

    void googleEventSearch()
    {
        QFETCH(QString, status);
        QFETCH(QString, state);
        const Json draft = unknownDraft(ServiceProvider::google, QStringLiteral("calendar.create"));
        const QString effect = api->effectId(draft);
        // The insert used the effect id as the event id, as sendOnce checks, so the event can be
        // fetched directly and no search is needed.
        rig->providers->setRoutes(Json::array({getRoute(
            QStringLiteral("/calendar/v3/calendars/primary/events/") + effect, 200,
            Json::object({{"id", effect.toStdString()}, {"status", status.toStdString()}}))}));
        const Json after = resolved(draft);
        QCOMPARE(store_fixtures::str(after["state"]), state);
        if (state == QLatin1String("accepted"))
            QCOMPARE_JSON(after["receipt"], Json::object({{"accepted", true}, {"id", effect.toStdString()}}));
    }

    // Covers the checks made before any search: the digest must match, an attempt with an old
    // operation_version is refused, and a draft already accepted is returned as it stands.
    void resolveUnknownRules()
    {
        const Json draft = unknownDraft(ServiceProvider::google, QStringLiteral("mail.send"));
        const QString id = store_fixtures::str(draft["id"]);
        QCOMPARE(failureOf(api->resolveUnknown(id, QString(64, u'0'))), QStringLiteral("Исходная попытка изменилась"));

        // Edits the saved record in the vault directly to reach states that the calls in these
        // tests do not produce. The api sees each edit without the store being reopened.
        Json record = bench->vault.record(store->key());
        record["drafts"][id.toStdString()]["operation_version"] = 1;
        bench->vault.put(store->key(), QString::fromStdString(plainJsonText(record)));
        // The digest is the right one this time, so the refusal comes from the version set to 1
        // above.
        QCOMPARE(failureOf(api->resolveUnknown(id, store_fixtures::str(draft["digest"]))),
                 QStringLiteral("Для старой попытки доступна только собственная проверка"));

        // operation_version is still 1, yet the call below succeeds, so a finished state is
        // recognised before the version is looked at.
        record["drafts"][id.toStdString()]["state"] = "accepted";
        bench->vault.put(store->key(), QString::fromStdString(plainJsonText(record)));
        QCOMPARE_JSON(resolved(draft)["state"], Json("accepted"));
        // unknownDraft cleared the log after its send, so this shows that none of the three calls
        // contacted the provider.
        QVERIFY(rig->providers->log().empty());
    }
};

// The moc include below has to follow the class, because Q_OBJECT is used in a .cpp file and the
// generated code needs the full definition.
ZELVORA_TEST(ServiceApiTest)

#include "api_test.moc"
