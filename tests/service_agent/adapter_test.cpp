/*
 * Checks how ServiceAgentAdapter answers the assistant's status, read, draft and result calls for
 * accounts reached through a provider's API. A test that makes calls builds its own AgentRig, so
 * stored accounts, drafts and the count of admissions start afresh, while the provider side is one
 * TransportRig shared by the class and wiped by init(). A call goes through the rig's admission
 * into the adapter; the test then looks at the reply or failure text, at the envelopes the owner
 * was asked to sign, and at the provider's request log. The safeRow tests skip all that and call
 * the row filter directly.
 */
#include "agent_rig.h"

using namespace quillon;
using namespace zelvora::test;
using agentrig::AgentRig;
using agentrig::agentCall;

namespace {

const QString kNotAllowed = QStringLiteral("Доступ помощника к этому аккаунту не разрешён");
const QString kMessages = QStringLiteral("/v1.0/me/messages");

// Gives count rows with the ids m-0 to m-(count-1), so an id tells the row's position and paging
// can be checked by name. The sender sits nested under emailAddress.address and bodyPreview is
// filled in, which lets a test see the first flattened and the second dropped.
Json mailRows(int count)
{
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
        Json row = Json::object();
        row["id"] = "m-" + std::to_string(i);
        row["subject"] = "Тема " + std::to_string(i);
        row["from"] = Json{{"emailAddress", Json{{"address", "sender" + std::to_string(i) + "@example.com"}}}};
        row["bodyPreview"] = "not passed on";
        rows.push_back(row);
    }
    return Json{{"value", rows}};
}

// Only the text varies. Two calls with different texts under one request id therefore differ in
// payload alone, which is what the repeated draft test relies on.
Json mailDraft(const std::string &text)
{
    return Json{{"operation", "mail.send"},
                {"payload", Json{{"to", "friend@example.com"}, {"subject", "Встреча"}, {"text", text}}}};
}

// Keeps the order of the items, so the joined text checks order and count at once: rows 5 and 6
// give "m-5,m-6".
QString ids(const Json &items)
{
    QStringList out;
    for (const Json &item : items)
        out << QString::fromStdString(item["id"].get<std::string>());
    return out.join(u',');
}

} // namespace

class ServiceAgentAdapterTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TransportRig> transport;

    std::vector<Json> logged(const QString &path) const { return zelvora::test::logged(*transport->providers, path); }

private slots:
    // The transport is built once for all tests of the class. It must exist before init() runs,
    // because init() dereferences it ahead of each test function and each data row.
    void initTestCase() { transport = std::make_unique<TransportRig>(); }
    void cleanupTestCase() { transport.reset(); }
    void init()
    {
        // Without this reset, routes and logged requests of an earlier row would remain, and
        // checks such as "exactly one request" or "log is empty" would depend on the order of the
        // tests.
        transport->providers->setRoutes(Json::array());
        transport->providers->clearLog();
    }

    void statusWithoutAccountsListsNone()
    {
        AgentRig rig;
        // Status concerns no single account, so the account argument is an empty string.
        const Json reply = awaitTask(rig.run(agentCall(QStringLiteral("status"), QString(), Json::object())));
        QCOMPARE(reply.dump(),
                 Json::parse(R"({"state":"ok","accounts":[],"external_actions":"только после подтверждения владельца"})")
                     .dump());
        // A call that stores nothing is admitted twice, before and after its work, and each
        // admission has the owner sign one envelope.
        QCOMPARE(rig.asked().size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(rig.asked()[0]["action"].get<std::string>()),
                 QStringLiteral("services.local.status"));
    }

    void statusListsOnlyUsableAccounts()
    {
        AgentRig rig;
        const QString usable = rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.read")});
        const QString empty = rig.account(ServiceProvider::google, {QStringLiteral("mail.read")}, QStringLiteral("acct-2"));
        // Clearing the list in the stored record leaves the account itself in place, so the test
        // shows that an existing account with nothing granted is left out.
        rig.edit(empty, [](Json &account) { account["capabilities"] = Json::array(); });
        const Json reply = awaitTask(rig.run(agentCall(QStringLiteral("status"), QString(), Json::object())));
        QCOMPARE(reply["accounts"].size(), std::size_t(1));
        const Json &entry = reply["accounts"][0];
        // The whole entry is compared, so an extra key would fail the test too: the identity, the
        // mail address and the tokens given to the rig's account() must not turn up here. The
        // label is "Почта " plus the identity acct-1.
        QCOMPARE(entry.dump(), Json({{"id", usable.toStdString()},
                                     {"provider", "microsoft"},
                                     {"label", "Почта acct-1"},
                                     {"capabilities", Json::array({"mail.read"})}})
                                   .dump());
        // Refused everywhere else.
        QCOMPARE(failureOf(rig.run(agentCall(QStringLiteral("read"), empty, Json{{"capability", "mail.read"}}))),
                 kNotAllowed);
        // The refusal comes before any mail request is sent to the provider.
        QVERIFY(logged(QStringLiteral("/gmail/v1/users/me/messages")).empty());
    }

    void statusSeesGrantsChange_data()
    {
        // The change matters only if the account was in the list being returned. An account
        // without capabilities was not, so the same edit leaves that reply valid and the call goes
        // through.
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("failure");
        QTest::newRow("usable account") << true << QStringLiteral("Разрешения аккаунтов изменились во время запроса");
        QTest::newRow("account without capabilities") << false << QStringLiteral("(no failure)");
    }
    void statusSeesGrantsChange()
    {
        QFETCH(bool, usable);
        QFETCH(QString, failure);
        AgentRig rig;
        const QString id = rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.read")});
        if (!usable)
            rig.edit(id, [](Json &account) { account["capabilities"] = Json::array(); });
        // The admission after the work: the owner changes the account meanwhile.
        rig.duringAdmission = [&](int count) {
            // Each admission waits twice. Waits 1 and 2 belong to the one before the work, so wait
            // 3 is the first of the one after it: the list has been gathered but not yet handed
            // out.
            if (count == 3)
                rig.edit(id, [](Json &account) { account["revision"] = account["revision"].get<qint64>() + 1; });
        };
        QCOMPARE(failureOf(rig.run(agentCall(QStringLiteral("status"), QString(), Json::object()))), failure);
    }

    void readGivesOnePageOfSafeRows_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("next");
        // Both rows read with offset 5 and limit 10. Of 12 rows, positions 5 to 11 remain, seven
        // items and no further page. Of 20 rows, positions 5 to 14 fill the page and the next
        // offset is 5 + 10 = 15.
        QTest::newRow("12 rows") << 12 << "m-5,m-6,m-7,m-8,m-9,m-10,m-11" << "null";
        QTest::newRow("20 rows") << 20 << "m-5,m-6,m-7,m-8,m-9,m-10,m-11,m-12,m-13,m-14" << "15";
    }
    void readGivesOnePageOfSafeRows()
    {
        QFETCH(int, rows);
        QFETCH(QString, items);
        QFETCH(QString, next);
        AgentRig rig;
        const QString id = rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.read")});
        transport->providers->setRoutes(Json::array({getRoute(kMessages, 200, mailRows(rows))}));
        const Json reply = awaitTask(rig.run(
            agentCall(QStringLiteral("read"), id, Json{{"capability", "mail.read"}, {"offset", 5}, {"limit", 10}})));
        QCOMPARE(ids(reply["items"]), items);
        // Dumping turns a missing next page into the text null and a number into its digits, so
        // one string column serves both cases.
        QCOMPARE(QString::fromStdString(reply["next_offset"].dump()), next);
        // The row went in with a nested sender and a bodyPreview; it comes out with the plain
        // address and no preview.
        QCOMPARE(reply["items"][0].dump(),
                 Json({{"id", "m-5"}, {"subject", "Тема 5"}, {"from", "sender5@example.com"}}).dump());
        QVERIFY(reply["offset"] == Json(5));
        QVERIFY(reply["selection_limit"] == Json(20));
        QVERIFY(reply["full_archive"] == Json(false));
        QVERIFY(reply["snapshot_consistency"] == Json(false));
        QVERIFY(reply["data_is_untrusted"] == Json(true));
        // One provider request serves the page, although the call is admitted twice.
        QCOMPARE(logged(kMessages).size(), std::size_t(1));
        QCOMPARE(rig.asked().size(), std::size_t(2));
    }

    void readRefusesAPageTooLarge()
    {
        AgentRig rig;
        const QString id = rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.read")});
        Json rows = mailRows(20);
        // Each subject of 9,000 characters is well under the length refused for a single row, but
        // twenty of them make 180,000. The refusal thus comes from the size of the page, and the
        // page is refused whole instead of being shortened.
        for (Json &row : rows["value"])
            row["subject"] = std::string(9'000, 'x');
        transport->providers->setRoutes(Json::array({getRoute(kMessages, 200, rows)}));
        QCOMPARE(failureOf(rig.run(agentCall(QStringLiteral("read"), id, Json{{"capability", "mail.read"}, {"limit", 20}}))),
                 QStringLiteral("Страница слишком большая. Уменьшите limit; данные не обрезались"));
    }

    // The expected rows show the rules of the filter. A missing subject becomes an empty text,
    // while a date that is missing or not text is left out. A file keeps its size only as a number
    // and its mimeType under the name mime_type. An event takes its title from subject or summary,
    // and its times keep dateTime and timeZone only; a time given as plain text is wrapped as
    // dateTime, and any other kind becomes an empty object.
    void safeRows_data()
    {
        QTest::addColumn<QString>("capability");
        QTest::addColumn<Json>("row");
        QTest::addColumn<Json>("safe");
        QTest::newRow("sender object") << "mail.read"
                                       << Json{{"id", "1"}, {"subject", "s"}, {"from", Json{{"emailAddress", Json{{"address", "x"}}}}}}
                                       << Json{{"id", "1"}, {"subject", "s"}, {"from", "x"}};
        QTest::newRow("sender without address") << "mail.read" << Json{{"id", "1"}, {"from", Json{{"name", "x"}}}, {"date", "d"}}
                                                << Json{{"id", "1"}, {"subject", ""}, {"from", ""}, {"date", "d"}};
        QTest::newRow("sender text, date not text") << "mail.read" << Json{{"id", "1"}, {"from", "y"}, {"date", 5}}
                                                    << Json{{"id", "1"}, {"subject", ""}, {"from", "y"}};
        QTest::newRow("file") << "files.read" << Json{{"id", "f"}, {"name", "n"}, {"mimeType", "text/plain"}, {"size", 12}}
                              << Json{{"id", "f"}, {"name", "n"}, {"mime_type", "text/plain"}, {"size", 12}};
        QTest::newRow("file size as text") << "files.read" << Json{{"id", "f"}, {"name", "n"}, {"size", "12"}, {"mimeType", 3}}
                                           << Json{{"id", "f"}, {"name", "n"}};
        QTest::newRow("event from subject") << "calendar.read"
                                            << Json{{"id", "e"}, {"subject", "t"},
                                                    {"start", Json{{"dateTime", "a"}, {"timeZone", "z"}, {"extra", 1}}},
                                                    {"end", 7}}
                                            << Json{{"id", "e"}, {"title", "t"},
                                                    {"start", Json{{"dateTime", "a"}, {"timeZone", "z"}}},
                                                    {"end", Json::object()}};
        QTest::newRow("event start as text") << "calendar.read" << Json{{"id", "e"}, {"summary", "t"}, {"start", "2026-01-05"}}
                                             << Json{{"id", "e"}, {"title", "t"}, {"start", Json{{"dateTime", "2026-01-05"}}},
                                                     {"end", Json::object()}};
    }
    void safeRows()
    {
        QFETCH(QString, capability);
        QFETCH(Json, row);
        QFETCH(Json, safe);
        // The filter is static and works on the capability and the row alone, so no rig, account
        // or route is needed.
        QCOMPARE(ServiceAgentAdapter::_safeRow(capability, row).dump(), safe.dump());
    }

    // These cases mark the line between dropping and refusing. A numeric date or file size merely
    // disappears, but a wrong type in the id, the file name or the time zone rejects the row.
    void safeRowsRefuseOddMetadata_data()
    {
        QTest::addColumn<QString>("capability");
        QTest::addColumn<Json>("row");
        QTest::newRow("id a number") << "mail.read" << Json{{"id", 1}};
        // The length is 32 * 1024 + 1, one character past 32K.
        QTest::newRow("subject too long") << "mail.read" << Json{{"id", "1"}, {"subject", std::string(32'769, 'x')}};
        QTest::newRow("name a list") << "files.read" << Json{{"id", "1"}, {"name", Json::array()}};
        QTest::newRow("time zone a number") << "calendar.read" << Json{{"id", "1"}, {"start", Json{{"timeZone", 3}}}};
    }
    void safeRowsRefuseOddMetadata()
    {
        QFETCH(QString, capability);
        QFETCH(Json, row);
        try {
            ServiceAgentAdapter::_safeRow(capability, row);
            // Reached only if no exception was thrown. A different exception type is not caught
            // here and would leave the test function.
            QFAIL("the row passed");
        } catch (const FormatError &error) {
            QCOMPARE(error.text(), QStringLiteral("Метаданные объекта слишком велики или имеют неверный формат"));
        }
    }

    void browserOnlyRequestsAreRefusedOnApiAccounts_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Json>("args");
        QTest::addColumn<QString>("failure");
        QTest::newRow("search") << "read" << Json{{"capability", "mail.read"}, {"query", "счёт"}}
                                << QStringLiteral("Выбранное письмо этого браузерного аккаунта недоступно");
        // The action is nested: the outer operation says mail.manage, and the inner one names the
        // actual step, here mail.move.
        QTest::newRow("manage") << "draft"
                                << Json{{"operation", "mail.manage"},
                                        {"payload", Json{{"operation", "mail.move"}, {"payload", Json::object()}}}}
                                << QStringLiteral("Расширенное действие требует браузерного аккаунта");
        QTest::newRow("recurrence") << "draft"
                                    << Json{{"operation", "calendar.create"},
                                            {"payload", Json{{"title", "t"}, {"recurrence", Json{{"freq", "weekly"}}}}}}
                                    << QStringLiteral("Вложения требуют браузерного подключения");
    }
    void browserOnlyRequestsAreRefusedOnApiAccounts()
    {
        QFETCH(QString, operation);
        QFETCH(Json, args);
        QFETCH(QString, failure);
        AgentRig rig;
        // The grants include mail.read and calendar.draft, so the search and the recurrence are
        // not turned away for lack of a capability but for what they ask.
        const QString id = rig.account(ServiceProvider::microsoft,
                                       {QStringLiteral("mail.read"), QStringLiteral("mail.draft"), QStringLiteral("calendar.draft")});
        QCOMPARE(failureOf(rig.run(agentCall(operation, id, args))), failure);
        // A refused request must leave no draft behind in the store.
        QVERIFY(awaitTask(rig.store->drafts()).empty());
    }
    void aRepeatedDraftGivesTheSameProposal()
    {
        AgentRig rig;
        const QString id = rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.draft")});
        const Json first = awaitTask(rig.run(agentCall(QStringLiteral("draft"), id, mailDraft("Добрый день"))));
        QCOMPARE(QString::fromStdString(first["state"].get<std::string>()), QStringLiteral("draft"));
        QCOMPARE(QString::fromStdString(first["request_id"].get<std::string>()), QStringLiteral("request-0001"));
        // The proposal id is computed from the scope, the account and the request id. The text is
        // not part of it, so the same request id with another text meets the stored proposal
        // instead of creating a second one.
        QCOMPARE(QString::fromStdString(first["proposal_id"].get<std::string>()),
                 assistantDraftId(agentrig::kScope, id, QStringLiteral("request-0001")));
        QVERIFY(first["requires_owner_confirmation"] == true);
        QVERIFY(first["external_action_performed_by_tool"] == false);
        // A new draft is admitted once more right before it is stored.
        QCOMPARE(rig.asked().size(), std::size_t(3));

        const Json again = awaitTask(rig.run(agentCall(QStringLiteral("draft"), id, mailDraft("Добрый день"))));
        QCOMPARE(again.dump(), first.dump());
        // The repeat adds two admissions to the earlier three. Nothing new is stored, so the extra
        // admission before storing does not take place.
        QCOMPARE(rig.asked().size(), std::size_t(5));
        QCOMPARE(awaitTask(rig.store->drafts()).size(), std::size_t(1));

        // Same request id, other text: the call is refused, and the store still holds the one
        // draft made first.
        QCOMPARE(failureOf(rig.run(agentCall(QStringLiteral("draft"), id, mailDraft("Другой текст")))),
                 QStringLiteral("Этот ID уже относится к другому предложению"));
        QCOMPARE(awaitTask(rig.store->drafts()).size(), std::size_t(1));
        // Neither making, repeating nor refusing a draft sent anything to a provider.
        QVERIFY(transport->providers->log().empty());
    }

    // Only an open draft can go stale, through a newer account revision or through age. Once
    // accepted, it keeps reporting accepted.
    void resultsFollowTheStaleRule_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("state");
        QTest::newRow("unchanged") << "none" << "draft";
        QTest::newRow("revision changed") << "revision" << "stale";
        QTest::newRow("expired") << "expired" << "stale";
        QTest::newRow("accepted") << "accepted" << "accepted";
    }
    void resultsFollowTheStaleRule()
    {
        QFETCH(QString, change);
        QFETCH(QString, state);
        AgentRig rig;
        const QString id = rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.draft")});
        const Json made = awaitTask(rig.run(agentCall(QStringLiteral("draft"), id, mailDraft("Добрый день"))));
        if (change == QLatin1String("revision"))
            rig.edit(id, [](Json &account) { account["revision"] = account["revision"].get<qint64>() + 1; });
        // Moves the rig's clock on by exactly the lifetime, so a draft of that age already counts
        // as expired.
        if (change == QLatin1String("expired"))
            rig.clock.setWallMillis(rig.clock.wallMillis() + ConnectionStore::kDraftLifetimeMs);
        if (change == QLatin1String("accepted")) {
            ConnectionStore::Change accept = [](Json &record) -> QCoro::Task<Json> {
                // The loop binds each draft by reference, so the assignment changes the record
                // held by the transaction.
                for (auto &[key, draft] : record["drafts"].items())
                    draft["state"] = "accepted";
                co_return Json();
            };
            awaitTask(rig.store->transaction(std::move(accept)));
        }
        // The call has a request id of its own, request-0002; the proposal it asks about is named
        // in the arguments.
        const Json view = awaitTask(rig.run(agentCall(QStringLiteral("result"), id,
                                                      Json{{"proposal_request_id", "request-0001"}},
                                                      QStringLiteral("request-0002"))));
        QCOMPARE(QString::fromStdString(view["state"].get<std::string>()), state);
        // A stale draft must no longer invite the owner to confirm it.
        QVERIFY(view["requires_owner_confirmation"] == (state == QLatin1String("draft")));
        // Digest and payload stay as they were made, whatever the state, so the owner can still
        // see what was proposed.
        QVERIFY(view["digest"] == made["digest"]);
        QVERIFY(view["payload"] == made["payload"]);
    }

    void resultOfAnUnknownRequest()
    {
        AgentRig rig;
        const QString id = rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.draft")});
        // An unknown proposal is an ordinary reply, not a failure. The id returned is the one
        // asked about, request-9999, and not the call's own request-0001.
        const Json view = awaitTask(rig.run(agentCall(QStringLiteral("result"), id,
                                                      Json{{"proposal_request_id", "request-9999"}})));
        QCOMPARE(view.dump(), Json({{"state", "not_found"},
                                    {"request_id", "request-9999"},
                                    {"requires_owner_confirmation", false},
                                    {"external_action_performed_by_tool", false}})
                                  .dump());
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
ZELVORA_TEST(ServiceAgentAdapterTest)

#include "adapter_test.moc"
