/*
 * Checks the same assistant calls for accounts that work through a website in a browser host
 * instead of a provider's API. BrowserDesk joins an AgentRig with a test host, signs a connection
 * in and, unless told otherwise, opens it to the assistant; calls then run through the rig's
 * admission and adapter as usual. The tests steer the host's answers with setControl() and read
 * its log of requests to see what was asked and in which order. Much of it turns on the lease: a
 * listing takes it for the task, and later steps and message reads work only while the task still
 * holds it.
 */
#include "agent_rig.h"
#include "browser_host_stand_in.h"

#include "quillon/marlevet.h"
#include "quillon/service_connections/browser_services.h"

#include <chrono>

using namespace quillon;
using namespace zelvora::test;
using agentrig::AgentRig;
using agentrig::agentCall;

namespace {

using namespace std::chrono_literals;

const QString kOtherTask = QStringLiteral("Выбор относится к другому поручению");
const QString kDraftNotAllowed = QStringLiteral("Этому подключению не разрешена подготовка письма");
// A fixed reference of 32 characters, used both in the host's list and in the read that follows.
const std::string kMessageRef(32, 'b');
const QString kChanged = QStringLiteral("Разрешения изменились. Старый результат не выдан");

Json mailProposal(const std::string &text)
{
    return Json{{"operation", "mail.send"},
                {"payload", Json{{"to", "friend@example.com"}, {"subject", "Встреча"}, {"text", text}}}};
}

// The inner operation decides which capability is needed: mail.move goes with mail.manage,
// mail.attachment.download with mail.attachments.
Json manageDraft(const char *inner)
{
    return Json{{"operation", "mail.manage"},
                {"payload", Json{{"operation", inner}, {"payload", Json{{"ref", "obj-1"}}}}}};
}

// A browsing step travels inside an ordinary read call, as an action with its own arguments beside
// the capability.
Json browse(const char *action, const Json &args = Json::object())
{
    return Json{{"capability", "mail.read"}, {"browse", Json{{"action", action}, {"args", args}}}};
}

// One mail folder of the site as the advanced actions read it.
Json mailbox()
{
    // Four generated objects in pages of two, named by the prefix and a number. The first page
    // ends with the cursor c:inbox:1; page 1 starts at object 1 * 2, which is why the next step
    // begins with obj-2.
    Json folder = Json{{"label", "Входящие"}, {"folder_ref", "inbox"}, {"object_sha256", std::string(64, 'a')},
                       {"generated", Json{{"count", 4}, {"page_size", 2}, {"prefix", "obj-"}}}};
    return Json{{"folders", Json::array({folder})}};
}

} // namespace

// The agent rig with the browser host stand-in for its data folder, a
// connection signed in there with the given access, and the local record
// binding it and letting the assistant use it.
struct BrowserDesk {
    // Declared before the host, which is placed in this rig's home folder and must not outlive it.
    AgentRig rig;
    BrowserHostStandIn host{rig.home};
    std::shared_ptr<BrowserServiceSession> session;
    std::shared_ptr<BrowserServiceData> data;
    // The host's id for the connection. The account below is the local id derived from it, and
    // that is the one the assistant's calls carry.
    QString connection;
    QString account;

    // The control is in force before the session binds, so it shapes the
    // host's capabilities.
    explicit BrowserDesk(const Json &access, bool enabled = true, const Json &control = Json::object())
    {
        host.setControl(control);
        // These settings are static and thus shared by the whole process, so the destructor has to
        // put them back for the next desk.
        Marlevet::installFolder = host.installFolder();
        Marlevet::launcherPath.reset();
        MarlevetTimings timings;
        timings.readyLimit = 15s;
        timings.pollInterval = 50ms;
        Marlevet::timings = timings;
        // The kit has to lie in the install folder before the session is acquired and calls start
        // the host.
        host.layKit();
        // Shared and captured by value, so the scope stays alive for as long as the session's
        // callback does, beyond the end of this constructor.
        const auto scope = std::make_shared<std::optional<QString>>(agentrig::kScope);
        // The folder and the scope are the ones the rig gives its adapter, so the test's own
        // session calls and the assistant's calls concern the same connections.
        session = BrowserServiceSession::acquire(rig.browserFolder(), agentrig::kScope,
                                                 [scope] { return *scope; });
        data = std::make_shared<BrowserServiceData>(rig.vault.store(), session);
        connection = signedIn(access);
        // The local record is what lets the assistant use the connection. Without it the
        // connection stays signed in at the host but does not appear in the assistant's status.
        if (enabled)
            awaitTask(data->retain(connection, true, true));
        account = data->accountId(connection);
    }
    ~BrowserDesk()
    {
        // The session is closed and the hosts ended before the static settings are cleared, since
        // those settings tell where the host is installed.
        session->close();
        host.endHosts();
        Marlevet::installFolder.clear();
        Marlevet::launcherPath.reset();
        Marlevet::timings = {};
    }

    // Follows the sign-in in its required order: the connection is created, an attempt is started,
    // and the finish names that same attempt. The access list given at creation is what the later
    // capability checks go by.
    QString signedIn(const Json &access)
    {
        const Json made = awaitTask(session->call(
            QStringLiteral("create"), Json{{"provider", "mail"}, {"label", "Почта сайта"}, {"access", access}}));
        const std::string id = made["id"].get<std::string>();
        const Json attempt =
            awaitTask(session->call(QStringLiteral("login_start"), Json{{"connection_id", id}, {"resource", "mail"}}));
        awaitTask(session->call(QStringLiteral("login_finish"),
                                Json{{"connection_id", id}, {"attempt", attempt["attempt"]}, {"confirmed", true}}));
        return QString::fromStdString(id);
    }

    // Fills in the desk's account, so a test names only the operation and its arguments. A draft
    // and the call asking for its result need different request ids, hence the last parameter.
    QCoro::Task<Json> run(const QString &operation, const Json &args,
                          const QString &requestId = QStringLiteral("request-0001"))
    {
        return rig.run(agentCall(operation, account, args, requestId));
    }

    // "route:operation" of every connections request the host received.
    QStringList requests() const
    {
        // Includes the create and login requests of the constructor, so tests take the size first
        // and look only at what came after it.
        QStringList found;
        for (const Json &event : host.events("connections"))
            found << QString::fromStdString(event["route"].get<std::string>() + ":"
                                            + event["operation"].get<std::string>());
        return found;
    }
    // The requests from the mark on, the account lists of the call included.
    QString since(qsizetype from) const { return requests().mid(from).join(u','); }
    // Matches by operation alone, over the host's whole log and in order of arrival, so back() is
    // the latest request.
    std::vector<Json> argsOf(const QString &operation) const
    {
        std::vector<Json> found;
        for (const Json &event : host.events("connections")) {
            if (event["operation"] == operation.toStdString())
                found.push_back(event["args"]);
        }
        return found;
    }
};

class BrowserAgentTest : public QObject {
    Q_OBJECT

private slots:
    void statusListsTheBrowserAccount()
    {
        BrowserDesk desk(Json::array({"mail.read", "mail.draft"}));
        // Added after the browser connection, yet expected first in the list: API accounts come
        // before browser accounts.
        const QString api = desk.rig.account(ServiceProvider::microsoft, {QStringLiteral("mail.read")});
        const Json reply = awaitTask(desk.rig.run(agentCall(QStringLiteral("status"), QString(), Json::object())));
        QCOMPARE(reply["accounts"].size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(reply["accounts"][0]["id"].get<std::string>()), api);
        // The capabilities are those granted at the host, in the same order, and the label is the
        // one given there. The connection_mode key marks a browser account; the entry of an API
        // account has no such key.
        QCOMPARE(reply["accounts"][1].dump(), Json({{"id", desk.account.toStdString()},
                                                    {"provider", "mail"},
                                                    {"label", "Почта сайта"},
                                                    {"capabilities", Json::array({"mail.read", "mail.draft"})},
                                                    {"connection_mode", "browser"}})
                                                  .dump());
        QVERIFY(reply["external_actions"] == "только после подтверждения владельца");
    }

    // Without a local account the host is never asked.
    void statusWithoutLocalAccountsAsksNoHost()
    {
        // The second argument leaves out the local record, while the connection itself is still
        // created and signed in at the host.
        BrowserDesk desk(Json::array({"mail.read"}), false);
        // Taken after the desk is ready, so its own sign-in requests do not count.
        const qsizetype before = desk.requests().size();
        const Json reply = awaitTask(desk.rig.run(agentCall(QStringLiteral("status"), QString(), Json::object())));
        QCOMPARE(reply.dump(), Json::parse(R"({"state":"ok","accounts":[],"external_actions":"только после подтверждения владельца"})")
                                   .dump());
        QCOMPARE(desk.requests().size(), before);
    }

    void browsingRunsUnderTheTasksOwnLease()
    {
        BrowserDesk desk(Json::array({"mail.read"}));
        // The mailbox may be set this late because it is content the host serves on request;
        // capabilities would have to be given to the constructor.
        desk.host.setControl(Json{{"mailbox", mailbox()}});
        // No scan.start has run, so the task holds no lease. A cursor alone does not entitle it to
        // go on, even if it is well formed.
        QCOMPARE(failureOf(desk.run(QStringLiteral("read"), browse("scan.next", Json{{"cursor", "c:inbox:1"}}))),
                 kOtherTask);

        qsizetype from = desk.requests().size();
        const Json first = awaitTask(desk.run(QStringLiteral("read"), browse("scan.start")));
        // The order shows the course of a first step: the account is looked up, the lease taken,
        // the site opened, the action run, and the account looked up once more before the result
        // is given out.
        QCOMPARE(desk.since(from), QStringLiteral("action:list,action:issue_lease,executor:open,"
                                                  "executor:mail.extended.scan.start,action:list"));
        // The page is opened fresh, so the listing does not come from what an earlier task left
        // open.
        QVERIFY(desk.argsOf(QStringLiteral("open")).back() == Json({{"resource", "mail"}, {"fresh", true}}));
        QVERIFY(first["state"] == "ok");
        // The folder holds four objects but a page only two, so a cursor for the rest comes along.
        QCOMPARE(first["items"].size(), std::size_t(2));
        QVERIFY(first["next_cursor"] == "c:inbox:1");

        // Under its own lease a new start renews the lease without reopening.
        from = desk.requests().size();
        awaitTask(desk.run(QStringLiteral("read"), browse("scan.start")));
        // The same sequence without executor:open; the account is still checked before and after
        // the action.
        QCOMPARE(desk.since(from),
                 QStringLiteral("action:list,action:issue_lease,executor:mail.extended.scan.start,action:list"));
        const Json next = awaitTask(desk.run(QStringLiteral("read"), browse("scan.next", Json{{"cursor", "c:inbox:1"}})));
        // The second page starts where the first ended, after obj-0 and obj-1.
        QVERIFY(next["items"][0]["selection_ref"] == "obj-2");

        // The owner takes the connection: the next step belongs to another task.
        awaitTask(desk.session->lease(desk.connection, QString(64, u'e'), false));
        // The lease has passed to another holder, so a cursor that worked a moment ago is refused
        // with the same words as one used without any lease.
        QCOMPARE(failureOf(desk.run(QStringLiteral("read"), browse("scan.next", Json{{"cursor", "c:inbox:1"}}))),
                 kOtherTask);
    }

    void attachmentsAreListedUnderTheLease()
    {
        BrowserDesk desk(Json::array({"mail.read"}));
        const Json item = Json{{"attachment_ref", "att-1"}, {"name", "счёт.pdf"}, {"size", 1200}};
        desk.host.setControl(Json{{"mailbox", mailbox()}, {"attachments", Json::array({item})}});
        // Attachments are read under the lease that this scan takes; without it the next call
        // would be refused.
        awaitTask(desk.run(QStringLiteral("read"), browse("scan.start")));
        const Json listed = awaitTask(desk.run(QStringLiteral("read"), browse("attachments")));
        // The host's entry is passed on as it stands, reference, name and size included.
        QVERIFY(listed["items"] == Json::array({item}));
        QVERIFY(listed["state"] == "ok");
    }

    void messageReadsMustBeWhole_data()
    {
        // Each value is laid over the host's message reply, and an empty failure means the read
        // must succeed.
        QTest::addColumn<Json>("over");
        QTest::addColumn<QString>("failure");
        QTest::newRow("whole") << Json::object() << QString();
        const QString tooLarge =
            QStringLiteral("Письмо больше допустимого ответа помощника. Текст не обрезался; откройте его в сервисе");
        // Wholeness has to be stated: only truncated given as false passes, and a reply without a
        // usable value is treated like a shortened one.
        QTest::newRow("without truncated") << Json{{"truncated", nullptr}} << tooLarge;
        QTest::newRow("truncated") << Json{{"truncated", true}} << tooLarge;
        // The text of this message is short; 98,304 characters (96 * 1024) sit in source. The
        // limit therefore covers the whole reply and not just the body.
        QTest::newRow("too large") << Json{{"source", std::string(98'304, 'x')}} << tooLarge;
    }
    void messageReadsMustBeWhole()
    {
        QFETCH(Json, over);
        QFETCH(QString, failure);
        BrowserDesk desk(Json::array({"mail.read"}));
        desk.host.setControl(Json{{"items", Json::array({Json{{"ref", kMessageRef}, {"subject", "Тема"}}})},
                                  {"message_read", over}});
        // A reference is read only under the lease of the task's own listing.
        QCOMPARE(failureOf(desk.run(QStringLiteral("read"), Json{{"capability", "mail.read"}, {"message_ref", kMessageRef}})),
                 QStringLiteral("Список писем устарел. Получите новый список в этом поручении"));
        // This listing takes the lease for the task, which turns the reference refused above into
        // a readable one.
        const Json page = awaitTask(desk.run(QStringLiteral("read"), Json{{"capability", "mail.read"}}));
        QVERIFY(page["items"].size() == 1 && page["data_is_untrusted"] == true && page["message_ref_supported"] == true);
        const Json byReference = Json{{"capability", "mail.read"}, {"message_ref", kMessageRef}};
        if (!failure.isEmpty()) {
            QCOMPARE(failureOf(desk.run(QStringLiteral("read"), byReference)), failure);
            return;
        }
        const Json read = awaitTask(desk.run(QStringLiteral("read"), byReference));
        // Comparing the entire reply pins the reservations as well: only the visible part was
        // read, the full thread is not verified, attachments were not opened, and reading may have
        // marked the message as read.
        QCOMPARE(read.dump(), Json({{"state", "ok"},
                                    {"messages", Json::array({Json{{"from", "sender@example.test"},
                                                                   {"subject", "Письмо " + kMessageRef},
                                                                   {"id", kMessageRef},
                                                                   {"text", "Текст " + kMessageRef}}})},
                                    {"source", Json{{"url", "https://mail.example.test/" + kMessageRef}}},
                                    {"visible_only", true},
                                    {"full_thread_verified", false},
                                    {"attachments_read", false},
                                    {"truncated", false},
                                    {"may_mark_as_read", true},
                                    {"data_is_untrusted", true}})
                                  .dump());
    }

    void listsFollowTheHostsCapabilities_data()
    {
        // Laid over what the host says it can do. The last column holds the expected arguments of
        // the open request, where null means that the site must not be opened at all.
        QTest::addColumn<Json>("capabilities");
        QTest::addColumn<Json>("args");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<Json>("open");
        const Json freshMail = Json{{"resource", "mail"}, {"fresh", true}};
        QTest::newRow("mail list") << Json::object() << Json{{"capability", "mail.read"}, {"offset", 1}, {"limit", 1}}
                                   << QString() << freshMail;
        // Without message references the list still works, but the site is opened without asking
        // for a fresh page and the reply says that references are not supported.
        QTest::newRow("mail without message references")
            << Json{{"mail_body_protocol", 0}} << Json{{"capability", "mail.read"}} << QString()
            << Json{{"resource", "mail"}};
        QTest::newRow("files list") << Json::object() << Json{{"capability", "files.read"}, {"limit", 2}} << QString()
                                    << Json{{"resource", "files"}, {"fresh", true}};
        // The desk grants mail.read and files.read only, so the calendar is refused before
        // anything is opened.
        QTest::newRow("read not granted") << Json::object() << Json{{"capability", "calendar.read"}}
                                          << QStringLiteral("Этому подключению не разрешено такое чтение") << Json();
        // Here the site is opened and the search tried, and the failure comes afterwards: a list
        // whose results the host does not vouch for could be the one from before the search, so it
        // is withheld.
        QTest::newRow("search unconfirmed") << Json::object() << Json{{"capability", "mail.read"}, {"query", "счёт"}}
                                            << QStringLiteral("Сайт ещё не подтвердил результаты поиска. Старый список не выдан")
                                            << freshMail;
        // A protocol of 0 means the host cannot search, which is known from its capabilities, so
        // the call ends without opening the site.
        QTest::newRow("search without the protocol")
            << Json{{"mail_search_protocol", 0}} << Json{{"capability", "mail.read"}, {"query", "счёт"}}
            << QStringLiteral("Обновите браузерную службу для поиска писем") << Json();
        QTest::newRow("files without resource reads")
            << Json{{"resource_read_protocol", 0}} << Json{{"capability", "files.read"}}
            << QStringLiteral("Обновите браузерную службу для чтения диска и календаря") << Json();
    }
    void listsFollowTheHostsCapabilities()
    {
        QFETCH(Json, capabilities);
        QFETCH(Json, args);
        QFETCH(QString, failure);
        QFETCH(Json, open);
        const Json items = Json::array({Json{{"ref", "r-0"}}, Json{{"ref", "r-1"}}, Json{{"ref", "r-2"}}});
        // The unverified results are set for all rows. Plain lists still pass with them, which
        // shows that the check applies to searches alone.
        BrowserDesk desk(Json::array({"mail.read", "files.read"}), true,
                         Json{{"capabilities", capabilities}, {"items", items}, {"results_verified", false}});
        const qsizetype before = desk.requests().size();
        if (!failure.isEmpty()) {
            QCOMPARE(failureOf(desk.run(QStringLiteral("read"), args)), failure);
        } else {
            const Json page = awaitTask(desk.run(QStringLiteral("read"), args));
            const qint64 offset = args.value("offset", 0);
            // Repeats the paging rule on the test's side. Offset 1 with limit 1 leaves r-1, and
            // limit 2 leaves r-0 and r-1. The default of 5 exceeds the three items, so without a
            // limit the full list is expected.
            const qint64 limit = args.value("limit", 5);
            Json expected = Json::array();
            for (qint64 i = offset; i < 3 && i < offset + limit; ++i)
                expected.push_back(items[std::size_t(i)]);
            QCOMPARE(page["items"].dump(), expected.dump());
            QVERIFY(page["state"] == "ok");
            QVERIFY(page["full_archive"] == false);
            QVERIFY(page["data_is_untrusted"] == true);
            if (args["capability"] == "mail.read") {
                // References are supported unless the row itself switched the body protocol off.
                QVERIFY(page["message_ref_supported"] == !capabilities.contains("mail_body_protocol"));
                QVERIFY(page["bodies_included"] == false);
            } else {
                // The host's own keys pass through beside the page's.
                QVERIFY(page["resource"] == "files");
                QVERIFY(page["file_contents_included"] == false);
            }
        }
        const std::vector<Json> opened = desk.argsOf(QStringLiteral("open"));
        // A refusal decided from grants or capabilities must not touch the site, while an allowed
        // list opens it exactly once.
        if (open.is_null()) {
            QVERIFY(opened.empty());
        } else {
            QCOMPARE(opened.size(), std::size_t(1));
            QCOMPARE(opened.front().dump(), open.dump());
        }
        // Even a refused read has asked the host something, so the refusal rests on its current
        // answer.
        QVERIFY(desk.requests().size() > before);
    }

    void draftsNeedTheirCapability_data()
    {
        // The access list given to the connection at sign-in. Each action is tried with the
        // capability it needs and with another one, showing that mail.draft does not cover moving
        // a message and mail.manage does not cover an attachment.
        QTest::addColumn<Json>("access");
        QTest::addColumn<Json>("args");
        QTest::addColumn<QString>("failure");
        QTest::newRow("move without mail.manage") << Json::array({"mail.draft"}) << manageDraft("mail.move") << kDraftNotAllowed;
        QTest::newRow("move") << Json::array({"mail.manage"}) << manageDraft("mail.move") << QString();
        QTest::newRow("attachment without mail.attachments")
            << Json::array({"mail.manage"}) << manageDraft("mail.attachment.download") << kDraftNotAllowed;
        QTest::newRow("attachment") << Json::array({"mail.attachments"}) << manageDraft("mail.attachment.download")
                                    << QString();
        QTest::newRow("mail without mail.draft") << Json::array({"mail.read"}) << mailProposal("Привет") << kDraftNotAllowed;
        QTest::newRow("mail") << Json::array({"mail.draft"}) << mailProposal("Привет") << QString();
        // 17,000 Cyrillic letters pass the call's own rule of 20,000 characters.
        std::string cyrillic;
        // The letter takes two bytes in UTF-8, so the text is 34,000 bytes: over 32K, although its
        // 17,000 characters are allowed. The limit for browser mail is thus counted in bytes.
        for (int i = 0; i < 17'000; ++i)
            cyrillic += "ж";
        QTest::newRow("mail text over 32K") << Json::array({"mail.draft"}) << mailProposal(cyrillic)
                                            << QStringLiteral("Текст больше32К. Данные не обрезались");
    }
    void draftsNeedTheirCapability()
    {
        QFETCH(Json, access);
        QFETCH(Json, args);
        QFETCH(QString, failure);
        BrowserDesk desk(access);
        const qsizetype before = desk.requests().size();
        if (!failure.isEmpty()) {
            QCOMPARE(failureOf(desk.run(QStringLiteral("draft"), args)), failure);
            // The refusal happens before storing, so no proposal is left behind.
            QVERIFY(awaitTask(desk.data->read())["drafts"].empty());
            return;
        }
        const Json reply = awaitTask(desk.run(QStringLiteral("draft"), args));
        // The reply is smaller than the one for an API account: it carries no proposal_id, and the
        // request id serves to find the proposal again.
        QCOMPARE(reply.dump(), Json({{"state", "draft"},
                                     {"request_id", "request-0001"},
                                     {"operation", args["operation"]},
                                     {"requires_owner_confirmation", true},
                                     {"external_action_performed_by_tool", false}})
                                   .dump());
        const Json entry = awaitTask(desk.data->getDraft(QStringLiteral("request-0001")));
        // The stored state is "local", though the assistant was told "draft". The assistant flag
        // beside it is what later allows the result to be given out.
        QVERIFY(entry["state"] == "local");
        QVERIFY(entry["assistant"] == true);
        QVERIFY(entry["operation"] == args["operation"]);
        // An extended action is tied to the task; a mail is not.
        QCOMPARE(entry["task"] == Json(agentrig::kTaskBinding.toStdString()), args["operation"] != "mail.send");
        // A draft stays local: nothing but the account lists reached the host.
        for (const QString &request : desk.requests().mid(before))
            QCOMPARE(request, QStringLiteral("action:list"));
        // The same request again gives the same proposal; another payload is refused.
        QCOMPARE(awaitTask(desk.run(QStringLiteral("draft"), args)).dump(), reply.dump());
        // Repeating the request found the stored proposal and did not add a second.
        QCOMPARE(awaitTask(desk.data->read())["drafts"].size(), std::size_t(1));
    }

    void resultsAreOnlyTheAssistantsOwn()
    {
        BrowserDesk desk(Json::array({"mail.draft"}));
        awaitTask(desk.run(QStringLiteral("draft"), mailProposal("Привет")));
        // Asks under a new request id and names the proposal in the arguments, as for API
        // accounts.
        const Json view = awaitTask(desk.run(QStringLiteral("result"), Json{{"proposal_request_id", "request-0001"}},
                                             QStringLiteral("request-0002")));
        // The result shows the stored state "local" and the payload as proposed. Nothing has been
        // sent, so neither a receipt nor a delivery is claimed and the owner's confirmation is
        // still due.
        QCOMPARE(view.dump(), Json({{"state", "local"},
                                    {"request_id", "request-0001"},
                                    {"operation", "mail.send"},
                                    {"payload", Json{{"to", "friend@example.com"}, {"subject", "Встреча"}, {"text", "Привет"}}},
                                    {"requires_owner_confirmation", true},
                                    {"stage", "external_draft"},
                                    {"receipt_verified", false},
                                    {"external_delivery_verified", false},
                                    {"external_action_performed_by_tool", false}})
                                  .dump());
        // Approved and dispatched: nothing left for the owner to confirm.
        awaitTask(desk.data->update(QStringLiteral("request-0001"), Json{{"state", "approved"}, {"dispatched", true}}));
        const Json dispatched = awaitTask(desk.run(QStringLiteral("result"), Json{{"proposal_request_id", "request-0001"}},
                                                   QStringLiteral("request-0003")));
        QVERIFY(dispatched["state"] == "approved");
        // Once the proposal is approved and dispatched, asking the owner again would be wrong, so
        // the flag drops with the state.
        QVERIFY(dispatched["requires_owner_confirmation"] == false);

        // The owner's own proposal on the page is not the assistant's.
        awaitTask(desk.data->draft(desk.connection, QStringLiteral("owner-0001"),
                                   Json{{"to", "a@example.com"}, {"subject", "s"}, {"text", "t"}}));
        // The proposal belongs to the same connection and its id is right, but it was not made by
        // the assistant. The refusal uses the wording for another account's proposal and so does
        // not reveal that this one exists.
        QCOMPARE(failureOf(desk.run(QStringLiteral("result"), Json{{"proposal_request_id", "owner-0001"}},
                                    QStringLiteral("request-0004"))),
                 QStringLiteral("Предложение другого аккаунта недоступно"));
    }

    // The owner changes the account while the call is admitted after the work.
    void aRevisionChangeWithholdsTheResult_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("local revision") << "local";
        QTest::newRow("host revision") << "host";
        QTest::newRow("assistant withdrawn") << "withdrawn";
    }
    void aRevisionChangeWithholdsTheResult()
    {
        QFETCH(QString, change);
        // Both grants are there from the start, so the draft itself is allowed and only the change
        // during the call can make it fail.
        BrowserDesk desk(Json::array({"mail.draft", "mail.read"}));
        desk.rig.duringAdmission = [&](int count) {
            // Waits 1 and 2 belong to the admission before the work. At wait 3 the draft has been
            // worked out but its result not yet released, and acting once keeps later waits from
            // changing the account again.
            if (count != 3)
                return;
            // The host case sets the very access the connection already has. No permission is
            // gained or lost, so it is the new revision alone that withholds the result. In the
            // withdrawn case the assistant loses the account altogether, and the same message is
            // given.
            if (change == QLatin1String("local"))
                awaitTask(desk.data->retain(desk.connection));
            else if (change == QLatin1String("withdrawn"))
                awaitTask(desk.data->retain(desk.connection, false));
            else
                awaitTask(desk.session->call(QStringLiteral("set_access"),
                                             Json{{"connection_id", desk.connection.toStdString()},
                                                  {"access", Json::array({"mail.draft", "mail.read"})}}));
        };
        QCOMPARE(failureOf(desk.run(QStringLiteral("draft"), mailProposal("Привет"))), kChanged);
        // Admitted twice, the failure after the work.
        QCOMPARE(desk.rig.asked().size(), std::size_t(2));
    }
};

// As the test class is defined in this .cpp file, its .moc has to be included here at the end.
ZELVORA_TEST(BrowserAgentTest)

#include "browser_agent_test.moc"
