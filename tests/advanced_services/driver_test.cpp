/*
 * Checks which requests an advanced driver sends to the host for its commands and with which text
 * it refuses them. Each test builds a Desk, awaits the driver's commands and compares the request
 * log, the arguments received or the stored draft. Reads depend on an earlier open by the same
 * driver, and a stop, another driver's open or another lease on the connection ends them. A
 * changed revision refuses the other commands tried here but still lets a stop through.
 */
#include "advanced_rig.h"

using namespace advanced_test;
using zelvora::test::awaitTask;

// Every slot that needs a host makes its own Desk, so leases, revisions and logged requests do not
// carry over between tests.
class AdvancedDriverTest : public QObject {
    Q_OBJECT
private slots:
    // Follows one driver from a refused read through open to two reads that take different paths:
    // a scan goes to the executor, an artifact's text to an action of the host.
    void readsGoThroughTheDriversOwnLeaseByTheirPath()
    {
        Desk desk;
        AdvancedDriver driver = desk.driver(QStringLiteral("mail"));
        // Nothing opened yet: no lease of this driver.
        QCOMPARE(failureOf(driver.invoke(QStringLiteral("read"), readArgs("scan.start"))), advanced_text::leaseGone);

        // Marked after the refused read, so that whatever it logged stays out of the comparison.
        qsizetype from = desk.mark();
        const Json opened = awaitTask(driver.invoke(QStringLiteral("open"), Json::object()));
        JSON_COMPARE(opened["opened"], "mail");
        // The whole list is compared, so an extra request or another order fails too: the list
        // first, then the lease, and only then the command itself.
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:list"), QStringLiteral("action:issue_lease"),
                                                QStringLiteral("executor:open")}));
        JSON_COMPARE(desk.rig.requestArgs(QStringLiteral("open")).back(), Json::parse(R"({"resource":"mail","fresh":true})"));
        const std::string task = desk.rig.requestArgs(QStringLiteral("issue_lease")).back()["task_binding"];
        // Only the shape of the binding is checked, as its value is not known beforehand.
        QVERIFY(quillon::TextPattern(QStringLiteral("[0-9a-f]{64}")).matches(QString::fromStdString(task)));

        from = desk.mark();
        awaitTask(driver.invoke(QStringLiteral("read"), readArgs("scan.next", R"({"cursor":"c:in:1"})")));
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:list"), QStringLiteral("action:issue_lease"),
                                                QStringLiteral("executor:mail.extended.scan.next")}));
        // The envelope arrives at the executor unchanged, with the action repeated inside it as
        // well as in the request's name.
        JSON_COMPARE(desk.rig.requestArgs(QStringLiteral("mail.extended.scan.next")).back(),
                     Json::parse(R"({"action":"scan.next","args":{"cursor":"c:in:1"}})"));
        // The fresh lease carries the same task binding.
        JSON_COMPARE(desk.rig.requestArgs(QStringLiteral("issue_lease")).back()["task_binding"], task);

        from = desk.mark();
        const Json text = awaitTask(driver.invoke(QStringLiteral("read"), readArgs("artifact.text", R"({"artifact_ref":"a1"})")));
        JSON_COMPARE(text["text_artifact_ref"], "text-a1");
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:list"), QStringLiteral("action:issue_lease"),
                                                QStringLiteral("action:extended.artifact.text")}));
        // This request's name has no resource prefix, unlike mail.extended.scan.next, so the
        // resource travels in the arguments.
        const Json owner = desk.rig.requestArgs(QStringLiteral("extended.artifact.text")).back();
        JSON_COMPARE(owner["resource"], "mail");
        JSON_COMPARE(owner["args"], Json::parse(R"({"artifact_ref":"a1"})"));

        from = desk.mark();
        // The driver is open here, so the refusal is due to the unknown command and not to a
        // missing lease.
        QCOMPARE(failureOf(driver.invoke(QStringLiteral("rename"), Json::object())), advanced_text::unsupported);
    }

    // Shows that a stop ends reads until the next open, and that it does not depend on the
    // revision the driver was made with.
    void aStopWithdrawsTheLeaseAndWorksAfterARevisionChange()
    {
        Desk desk;
        AdvancedDriver driver = desk.driver(QStringLiteral("mail"));
        awaitTask(driver.invoke(QStringLiteral("open"), Json::object()));
        qsizetype from = desk.mark();
        JSON_COMPARE(awaitTask(driver.invoke(QStringLiteral("stop"), Json::object())), Json::parse(R"({"stopped":true})"));
        // A stop asks for neither the list nor a lease, which would stand in its way once the
        // revision has changed.
        QCOMPARE(desk.since(from), QStringList{QStringLiteral("action:stop")});
        QCOMPARE(failureOf(driver.invoke(QStringLiteral("read"), readArgs("scan.start"))), advanced_text::leaseGone);
        // A stopped driver is not used up: the same object can open and read again.
        awaitTask(driver.invoke(QStringLiteral("open"), Json::object()));
        awaitTask(driver.invoke(QStringLiteral("read"), readArgs("scan.start")));

        desk.changeRevision();
        // "rename" is unsupported, yet it too is answered with the changed text, so the revision
        // is checked before the command's name.
        for (const char *command : {"open", "read", "draft", "preview", "status", "rename"})
            QCOMPARE(failureOf(driver.invoke(QString::fromLatin1(command), readArgs("scan.start"))), advanced_text::changed);
        from = desk.mark();
        JSON_COMPARE(awaitTask(driver.invoke(QStringLiteral("stop"), Json::object()))["stopped"], true);
        QCOMPARE(desk.since(from), QStringList{QStringLiteral("action:stop")});

        // A connection the host no longer lists is refused the same way.
        AdvancedDriver missing = AdvancedDriver::local(desk.services, QStringLiteral("gone"), QStringLiteral("mail"), 2);
        QCOMPARE(failureOf(missing.invoke(QStringLiteral("open"), Json::object())), advanced_text::changed);
    }

    // The value is compared by type as well: a null, another number and a text holding a digit are
    // all refused.
    void aHostWithoutExtendedActionsIsRefused_data()
    {
        QTest::addColumn<Json>("value");
        QTest::newRow("absent") << Json();
        QTest::newRow("two") << Json(2);
        QTest::newRow("text") << Json("1");
    }
    void aHostWithoutExtendedActionsIsRefused()
    {
        QFETCH(Json, value);
        Desk desk;
        Json capabilities = Json::object();
        capabilities["service_extended_protocol"] = value;
        Json control = Json::object();
        control["capabilities"] = capabilities;
        desk.rig.control(control);
        // The capabilities are set before the restart and the driver is made after it, so the
        // driver's revision comes from the restarted host.
        desk.rig.restartHost();
        AdvancedDriver driver = desk.driver(QStringLiteral("mail"));
        QCOMPARE(failureOf(driver.invoke(QStringLiteral("open"), Json::object())), advanced_text::incompatible);
        // Counted over the whole log: the refusal comes before the site's page is opened.
        QCOMPARE(desk.rig.requests().count(QStringLiteral("executor:open")), 0);
    }

    // The drivers share one connection and differ in their task binding; the latest lease on the
    // connection decides whose reads go through.
    void aSecondDriverThatOpenedEndsTheFirstOnesReads()
    {
        Desk desk;
        AdvancedDriver first = desk.driver(QStringLiteral("mail"));
        AdvancedDriver second = desk.driver(QStringLiteral("mail"));
        awaitTask(first.invoke(QStringLiteral("open"), Json::object()));
        awaitTask(second.invoke(QStringLiteral("open"), Json::object()));
        const auto leases = desk.rig.requestArgs(QStringLiteral("issue_lease"));
        // Each open issued one lease, so the last entry belongs to the second driver and the one
        // before it to the first.
        QVERIFY(leases[leases.size() - 1]["task_binding"] != leases[leases.size() - 2]["task_binding"]);
        QCOMPARE(failureOf(first.invoke(QStringLiteral("read"), readArgs("scan.start"))), advanced_text::leaseGone);
        awaitTask(second.invoke(QStringLiteral("read"), readArgs("scan.start")));

        // So does the assistant's lease on the same connection.
        awaitTask(desk.session->lease(desk.connection, quillon::resourceHash("turn"), true));
        QCOMPARE(failureOf(second.invoke(QStringLiteral("read"), readArgs("scan.start"))), advanced_text::leaseGone);
    }

    // Compares the stored drafts of two operations: files.move is wrapped into files.manage, while
    // mail.send keeps its name and payload.
    void draftsStoreSendAndCreateAsTheyAreAndManageTheRest()
    {
        Desk desk;
        AdvancedDriver files = desk.driver(QStringLiteral("files"));
        awaitTask(files.invoke(QStringLiteral("open"), Json::object()));
        // Kept to show below that the draft is stored under the binding of the driver's own lease.
        const std::string task = desk.rig.requestArgs(QStringLiteral("issue_lease")).back()["task_binding"];
        Json move = Json::object();
        move["request_id"] = "move-1";
        move["operation"] = "files.move";
        move["payload"] = Json::parse(R"({"refs":["f1"],"target":"dir-2"})");
        const Json stored = awaitTask(files.invoke(QStringLiteral("draft"), move));
        JSON_COMPARE(stored["id"], "move-1");
        const Json entry = desk.entry(QStringLiteral("move-1"));
        JSON_COMPARE(entry["operation"], "files.manage");
        // The original operation name moves into the payload beside the original arguments, so
        // nothing of the request is lost by the wrapping.
        JSON_COMPARE(entry["payload"], Json::parse(R"({"operation":"files.move","payload":{"refs":["f1"],"target":"dir-2"}})"));
        JSON_COMPARE(entry["task"], task);

        AdvancedDriver mail = desk.driver(QStringLiteral("mail"));
        Json send = Json::object();
        send["request_id"] = "send-1";
        send["operation"] = "mail.send";
        send["payload"] = Json::parse(R"({"to":"friend@example.test","subject":"Тема","text":"Привет"})");
        // This driver has not been opened: storing a draft does not need the lease that a read
        // needs.
        awaitTask(mail.invoke(QStringLiteral("draft"), send));
        const Json sent = desk.entry(QStringLiteral("send-1"));
        JSON_COMPARE(sent["operation"], "mail.send");
        JSON_COMPARE(sent["payload"], send["payload"]);

        // The proposal then goes through its preview under the page's binding.
        Json preview = Json::object();
        preview["id"] = "send-1";
        const Json reviewed = awaitTask(mail.invoke(QStringLiteral("preview"), preview));
        JSON_COMPARE(reviewed["state"], "prepared");
        // The lease taken for the preview must carry the task stored with the draft, which ties
        // the two steps to the same driver.
        JSON_COMPARE(desk.rig.requestArgs(QStringLiteral("issue_lease")).back()["task_binding"], sent["task"]);
    }
};

ZELVORA_TEST(AdvancedDriverTest)
#include "driver_test.moc"
