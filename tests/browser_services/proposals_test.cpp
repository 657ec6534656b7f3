#include "services_rig.h"

#include "quillon/device_vault.h"

using namespace services_test;
using quillon::BrowserServiceData;
using quillon::BrowserServices;
using zelvora::test::awaitTask;

namespace {

const QString kRepeat = QStringLiteral("Повтор запрещён. Проверьте результат");
const QString kChanged = QStringLiteral("Письмо изменилось. Просмотрите заново");
const QString kPending = QStringLiteral("Исход проверяется отдельно. Повторной отправки не будет");
const QString kUnsettled = QStringLiteral("Сначала проверьте неопределённый результат");

Json mailProposal()
{
    return Json::parse(R"({"to":"friend@example.test","subject":"Тема","text":"Привет"})");
}

// A signed-in connection, a record over a memory vault and the facade.
struct Desk {
    Rig rig;
    quillon::MemoryDeviceStore store;
    std::shared_ptr<BrowserServiceSession> session = rig.acquire();
    std::shared_ptr<BrowserServiceData> data = std::make_shared<BrowserServiceData>(store, session);
    BrowserServices services{session, data};
    QString connection = rig.signedIn(*session);

    Json entry(const QString &id) const { return awaitTask(data->getDraft(id)); }
    // A second facade over the same vault, as another page or a restart makes.
    BrowserServices fresh() { return BrowserServices(session, std::make_shared<BrowserServiceData>(store, session)); }
    qsizetype mark() const { return rig.requests().size(); }
    QStringList since(qsizetype from) const { return rig.requests().mid(from); }
    QString digestOf(const QString &id) const { return QString::fromStdString(entry(id)["digest"].get<std::string>()); }
};

bool anyExecution(const QStringList &requests)
{
    for (const QString &request : requests) {
        if (request.startsWith(QLatin1String("executor:")) && request.endsWith(QLatin1String("execute")))
            return true;
    }
    return false;
}

} // namespace

class ProposalsTest : public QObject {
    Q_OBJECT
private slots:
    void aMailGoesFromLocalToCompletedOnceOnly()
    {
        Desk desk;
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("p1"), mailProposal()));
        qsizetype from = desk.mark();
        const Json preview = awaitTask(desk.services.prepareReview(QStringLiteral("p1")));
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:issue_lease"), QStringLiteral("executor:open"),
                                                QStringLiteral("executor:mail.draft"), QStringLiteral("action:mail.preview")}));
        JSON_COMPARE(desk.rig.requestArgs(QStringLiteral("mail.draft")).back()["payload"], desk.entry(QStringLiteral("p1"))["payload"]);
        Json entry = desk.entry(QStringLiteral("p1"));
        JSON_COMPARE(entry["state"], "prepared");
        JSON_COMPARE(entry["digest"], preview["digest"]);
        JSON_COMPARE(entry["dispatched"], false);

        // Prepared once: a fresh object on the same vault only previews it again.
        from = desk.mark();
        const Json again = awaitTask(desk.fresh().prepareReview(QStringLiteral("p1")));
        JSON_COMPARE(again["digest"], preview["digest"]);
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:issue_lease"), QStringLiteral("action:mail.preview")}));

        from = desk.mark();
        const Json done = awaitTask(desk.services.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1"))));
        JSON_COMPARE(done["state"], "completed");
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:mail.preview"), QStringLiteral("action:mail.approve"),
                                                QStringLiteral("executor:mail.execute")}));
        entry = desk.entry(QStringLiteral("p1"));
        JSON_COMPARE(entry["state"], "completed");
        JSON_COMPARE(entry["dispatched"], false);
        JSON_COMPARE(entry["stage"], "sent");
        JSON_COMPARE(entry["operation"], "mail.send");

        // A completed proposal is never run again, and nothing reaches the host.
        from = desk.mark();
        QCOMPARE(failureOf(desk.services.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1")))), kRepeat);
        QCOMPARE(desk.since(from), QStringList());
        awaitTask(desk.services.discardProposal(QStringLiteral("p1")));
        QCOMPARE(failureOf(desk.data->getDraft(QStringLiteral("p1"))), QStringLiteral("Черновик не найден"));
    }

    void anOlderDigestSendsNothing()
    {
        Desk desk;
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("p1"), mailProposal()));
        awaitTask(desk.services.prepareReview(QStringLiteral("p1")));
        const qsizetype from = desk.mark();
        QCOMPARE(failureOf(desk.services.confirm(QStringLiteral("p1"), QString(64, u'0'))), kChanged);
        QCOMPARE(desk.since(from), QStringList{QStringLiteral("action:mail.preview")});
        const Json entry = desk.entry(QStringLiteral("p1"));
        JSON_COMPARE(entry["state"], "prepared");
        JSON_COMPARE(entry["dispatched"], false);
    }

    // The journal says "unknown" before the execution leaves; a fresh object
    // on the same vault then neither prepares nor sends again.
    void aFailedExecutionStaysUnknownUntilReviewed()
    {
        Desk desk;
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("p1"), mailProposal()));
        awaitTask(desk.services.prepareReview(QStringLiteral("p1")));
        Json control = failRule(QStringLiteral("mail.execute"), QStringLiteral("mail_attachment_layout_not_supported"));
        control["hold"] = Json::array({"mail.execute"});
        desk.rig.control(control);
        zelvora::test::Outcome<Json> confirming;
        auto runner = zelvora::test::capture(desk.services.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1"))), &confirming);
        QTRY_VERIFY(desk.rig.requests().contains(QStringLiteral("executor:mail.execute")));
        BrowserServices restarted = desk.fresh();
        Json entry = awaitTask(restarted.data()->getDraft(QStringLiteral("p1")));
        JSON_COMPARE(entry["state"], "unknown");
        JSON_COMPARE(entry["dispatched"], true);
        QCOMPARE(failureOf(restarted.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1")))), kRepeat);
        QCOMPARE(failureOf(restarted.prepareReview(QStringLiteral("p1"))), kPending);
        control.erase("hold");
        desk.rig.control(control);
        QString failure;
        try {
            zelvora::test::finish(confirming);
        } catch (...) {
            failure = zelvora::test::failureText(std::current_exception());
        }
        QCOMPARE(failure, QStringLiteral("Не удалось распознать область вложений. Письмо не отправлялось повторно."));
        QCOMPARE(desk.rig.requests().count(QStringLiteral("executor:mail.execute")), 1);
        entry = desk.entry(QStringLiteral("p1"));
        JSON_COMPARE(entry["state"], "unknown");
        JSON_COMPARE(entry["dispatched"], true);
        QCOMPARE(failureOf(desk.services.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1")))), kRepeat);
        QCOMPARE(failureOf(desk.services.discardProposal(QStringLiteral("p1"))), kUnsettled);

        // The host still says "executing": the outcome stays unknown.
        const Json checked = awaitTask(desk.services.check(QStringLiteral("p1")));
        JSON_COMPARE(checked["state"], "executing");
        entry = desk.entry(QStringLiteral("p1"));
        JSON_COMPARE(entry["state"], "unknown");
        JSON_COMPARE(entry["dispatched"], true);

        const Json reviewed = awaitTask(desk.services.reviewUnknown(QStringLiteral("p1")));
        JSON_COMPARE(reviewed["state"], "reviewed");
        entry = desk.entry(QStringLiteral("p1"));
        JSON_COMPARE(entry["state"], "reviewed");
        JSON_COMPARE(entry["dispatched"], false);
        const qsizetype from = desk.mark();
        QCOMPARE(failureOf(desk.services.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1")))), kRepeat);
        QCOMPARE(failureOf(desk.services.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1")))), kRepeat);
        QVERIFY(!anyExecution(desk.since(from)));
        QCOMPARE(desk.rig.requests().count(QStringLiteral("executor:mail.execute")), 1);
        awaitTask(desk.services.discardProposal(QStringLiteral("p1")));
    }

    void anExpiredProposalIsNotConfirmed()
    {
        Desk desk;
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("p1"), mailProposal()));
        awaitTask(desk.data->update(QStringLiteral("p1"), Json::parse(R"({"state":"expired","digest":"d"})")));
        const qsizetype from = desk.mark();
        QCOMPARE(failureOf(desk.services.confirm(QStringLiteral("p1"), QStringLiteral("d"))), kRepeat);
        QCOMPARE(desk.since(from), QStringList());
    }

    void aPreparedMailIsNotDiscardedButAManagedOneIsCancelledFirst()
    {
        Desk desk;
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("p1"), mailProposal()));
        awaitTask(desk.services.prepareReview(QStringLiteral("p1")));
        QCOMPARE(failureOf(desk.services.discardProposal(QStringLiteral("p1"))), kUnsettled);
        JSON_COMPARE(desk.entry(QStringLiteral("p1"))["state"], "prepared");

        const Json managed = Json::parse(R"({"operation":"mail.move","payload":{"ids":["m1"],"folder":"Архив"}})");
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("m1"), managed, false, QStringLiteral("mail.manage")));
        qsizetype from = desk.mark();
        awaitTask(desk.services.prepareReview(QStringLiteral("m1")));
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:issue_lease"), QStringLiteral("executor:mail.extended.prepare"),
                                                QStringLiteral("action:extended.preview")}));
        const Json prepared = desk.rig.requestArgs(QStringLiteral("mail.extended.prepare")).back()["args"];
        JSON_COMPARE(prepared["operation"], "mail.move");
        JSON_COMPARE(prepared["origin"], "owner");
        JSON_COMPARE(desk.entry(QStringLiteral("m1"))["stage"], "manage");
        from = desk.mark();
        awaitTask(desk.services.discardProposal(QStringLiteral("m1")));
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:issue_lease"), QStringLiteral("action:extended.cancel")}));
        QCOMPARE(failureOf(desk.data->getDraft(QStringLiteral("m1"))), QStringLiteral("Черновик не найден"));
    }

    void aDeclinedDraftIsRemovedOnceTheSiteLetItGo()
    {
        Desk desk;
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("p1"), mailProposal()));
        awaitTask(desk.services.prepareReview(QStringLiteral("p1")));
        // Still held by the site: the result read says so, and it stays.
        qsizetype from = desk.mark();
        QCOMPARE(failureOf(desk.services.discardProposal(QStringLiteral("p1"))), kUnsettled);
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:issue_lease"), QStringLiteral("executor:mail.result")}));
        JSON_COMPARE(desk.entry(QStringLiteral("p1"))["state"], "prepared");

        desk.rig.control(Json{{"drafts_dropped", true}});
        from = desk.mark();
        awaitTask(desk.services.discardProposal(QStringLiteral("p1")));
        QVERIFY(!anyExecution(desk.since(from)));
        QCOMPARE(failureOf(desk.data->getDraft(QStringLiteral("p1"))), QStringLiteral("Черновик не найден"));
    }

    void aManagedProposalRunsThroughTheExtendedSteps()
    {
        Desk desk;
        const Json managed = Json::parse(R"({"operation":"files.rename","payload":{"id":"f1","name":"Отчёт"}})");
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("m1"), managed, true, QStringLiteral("files.manage")));
        awaitTask(desk.services.prepareReview(QStringLiteral("m1")));
        JSON_COMPARE(desk.rig.requestArgs(QStringLiteral("files.extended.prepare")).back()["args"]["origin"], "assistant");
        const qsizetype from = desk.mark();
        const Json done = awaitTask(desk.services.confirm(QStringLiteral("m1"), desk.digestOf(QStringLiteral("m1"))));
        JSON_COMPARE(done["state"], "completed");
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:extended.preview"), QStringLiteral("action:extended.approve"),
                                                QStringLiteral("executor:files.extended.execute")}));
        const Json entry = desk.entry(QStringLiteral("m1"));
        JSON_COMPARE(entry["stage"], "manage");
        JSON_COMPARE(entry["operation"], "files.manage");
        const Json checked = awaitTask(desk.services.check(QStringLiteral("m1"), true));
        JSON_COMPARE(checked["state"], "completed");
        QVERIFY(desk.rig.requests().contains(QStringLiteral("executor:files.extended.result")));
    }

    void missingCapabilitiesStopBeforeAnyDraft()
    {
        Desk desk;
        desk.rig.control(Json::parse(R"({"capabilities":{"calendar_write_protocol":0,"service_extended_protocol":0}})"));
        desk.rig.restartHost(); // the session binds anew and reads the capabilities again
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("e1"),
                                   Json::parse(R"({"title":"Встреча","start":"2026-03-02T10:00:00Z","end":"2026-03-02T11:00:00Z"})"),
                                   false, QStringLiteral("calendar.create")));
        awaitTask(desk.session->accounts());
        QCOMPARE(failureOf(desk.services.prepareReview(QStringLiteral("e1"))),
                 QStringLiteral("Обновите браузерную службу для создания событий"));
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("m1"), Json::parse(R"({"operation":"calendar.move","payload":{}})"),
                                   false, QStringLiteral("calendar.manage")));
        QCOMPARE(failureOf(desk.services.prepareReview(QStringLiteral("m1"))), QStringLiteral("Обновите браузерную службу"));
        QVERIFY(!desk.rig.requests().contains(QStringLiteral("executor:calendar.draft")));
        QVERIFY(!desk.rig.requests().contains(QStringLiteral("executor:open")));
    }

    void aLapsedAdmissionStopsBeforeTheNextOutwardStep()
    {
        Desk desk;
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("p1"), mailProposal()));
        awaitTask(desk.services.prepareReview(QStringLiteral("p1")));
        auto calls = std::make_shared<int>(0);
        BrowserServices::Admission lapsing = [calls]() -> QCoro::Task<> {
            if (++*calls > 2)
                throw quillon::FormatError(QStringLiteral("lapsed"), QStringLiteral("Разрешение команды истекло"));
            co_return;
        };
        const qsizetype from = desk.mark();
        QCOMPARE(failureOf(desk.services.confirm(QStringLiteral("p1"), desk.digestOf(QStringLiteral("p1")), lapsing)),
                 QStringLiteral("Разрешение команды истекло"));
        QCOMPARE(desk.since(from), (QStringList{QStringLiteral("action:mail.preview"), QStringLiteral("action:mail.approve")}));
        JSON_COMPARE(desk.entry(QStringLiteral("p1"))["dispatched"], false);
    }

    void enabledAccountsAreBoundAssistantConnectionsWithASavedSession()
    {
        Desk desk;
        QCOMPARE(awaitTask(desk.services.enabledAccounts()).size(), std::size_t(0));
        QVERIFY(!desk.rig.requests().contains(QStringLiteral("action:list")));
        const QString unbound = desk.rig.signedIn(*desk.session, QStringLiteral("Другая"));
        const QString revoked = desk.rig.signedIn(*desk.session, QStringLiteral("Старая"));
        awaitTask(desk.data->retain(desk.connection, true, true, QStringLiteral("me@example.test")));
        awaitTask(desk.data->retain(unbound, true, false));
        awaitTask(desk.data->retain(revoked, true, true));
        Json revoke = Json::object();
        revoke["connection_id"] = revoked.toStdString();
        awaitTask(desk.session->call(QStringLiteral("revoke"), revoke));
        const std::vector<Json> enabled = awaitTask(desk.services.enabledAccounts());
        QCOMPARE(enabled.size(), std::size_t(1));
        JSON_COMPARE(enabled.front()["id"], desk.connection.toStdString());
        JSON_COMPARE(enabled.front()["account_id"], desk.data->accountId(desk.connection).toStdString());
        JSON_COMPARE(enabled.front()["label"], "me@example.test");
        JSON_COMPARE(enabled.front()["local_revision"], 1);
    }

    void turningTheAssistantOffStopsItsLease()
    {
        Desk desk;
        const QString task = quillon::resourceHash("turn");
        awaitTask(desk.data->retain(desk.connection, true, true));
        awaitTask(desk.session->lease(desk.connection, task, true));
        const qsizetype from = desk.mark();
        awaitTask(desk.services.assistantAllowed(desk.connection, false));
        QCOMPARE(desk.since(from), QStringList{QStringLiteral("action:stop")});
        QVERIFY(!desk.session->ownsAgentLease(desk.connection, task));
        JSON_COMPARE(awaitTask(desk.data->read())["accounts"][desk.data->accountId(desk.connection).toStdString()]["assistant"], false);
    }
};

ZELVORA_TEST(ProposalsTest)
#include "proposals_test.moc"
