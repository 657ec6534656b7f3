/*
 * Checks the VS Code history calls of NetworkLink against a local relay that answers from a table
 * of routes and logs what it was asked. Signed installs the routes, builds the link and signs in;
 * a test then awaits a call and compares both its result and the logged requests. vscodeHistory()
 * first resolves a chat to a conversation and returns a source tied to the current identity,
 * through which loading, summary and messages go. The last test follows the background mirror,
 * which the clock drives.
 */
#include "../network/link_rig.h"

#include "vscode_history_sync.h"

#include <QTest>

using namespace zelvora::test;
using quillon::Json;

namespace {

const std::string kConversation = "0123456789abcdef0123456789abcdef";

// A null argument leaves its key out. A page without "items" therefore differs from one with an
// empty array, and a page without "next_cursor" is the last one.
Json catalogPage(const Json &items, const Json &cursor)
{
    Json page = Json{{"protocol", 1}};
    if (!items.is_null())
        page["items"] = items;
    if (!cursor.is_null())
        page["next_cursor"] = cursor;
    return page;
}

// Builds on route() but replaces the exact path with a regular expression. Question marks of the
// query must be escaped in the pattern, or they would act as quantifiers.
Json patternRoute(const QString &method, const QString &pattern, int status, const Json &body)
{
    Json r = route(method, QString(), status, body);
    r.erase("path");
    r["pattern"] = pattern.toStdString();
    return r;
}

// The defaults agree with the device id that sign-in gives, dev-1, and with the thread the tests
// ask for, so the reply passes the link's checks.
Json resolveRoute(const std::string &host = "dev-1", const std::string &thread = "thread-1")
{
    return patternRoute(QStringLiteral("GET"), QStringLiteral("/api/vscode-history/resolve\\?.*"), 200,
                        Json{{"thread_id", thread}, {"host_id", host}, {"conversation_id", kConversation}});
}

// A trusted studio signed in on the stand-in. The log keeps the sign-in's
// requests: with a ready bridge the mirror's first pass may run before the
// sign-in's wait returns, and history() reads only the history paths.
struct Signed {
    // The link is declared last and so is destroyed first, while the rig and the relay it was
    // built from still exist.
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link;

    explicit Signed(const Json &routes, bool bridgeReady = false)
    {
        // Set before the sign-in, so the bridge is already ready when the link first asks about
        // it.
        if (bridgeReady)
            relay.setState(Json{{"bridge_ready", true}});
        // The account routes are needed by the sign-in itself; the test's own routes are added
        // after them.
        Json all = accountRoutes();
        for (const Json &r : routes)
            all.push_back(r);
        relay.setRoutes(all);
        link = rig.link(relay.base());
        awaitTask(link->adoptIdentity(signInResult()));
    }
    // Keeps the order of the log, so the tests can refer to requests by their index.
    QStringList history() const
    {
        QStringList found;
        for (const QString &request : const_cast<RelayStandIn &>(relay).requests()) {
            if (request.contains(QLatin1String("/api/vscode-history/")) || request.contains(QLatin1String("/api/conversations/")))
                found << request;
        }
        return found;
    }
};

} // namespace

class VscodeHistoryLinkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void identityTexts();
    void catalogPagesByCursor();
    void catalogRefusals_data();
    void catalogRefusals();
    void relaySourceResolvesAndReads();
    void resolveMustMatch_data();
    void resolveMustMatch();
    void failedLoadShowsInSummary();
    void signOutInvalidatesTheSource();
    void consoleHasNoLocalHistory();
    void bridgeReadyTicksTheMirror();
};

void VscodeHistoryLinkTest::identityTexts()
{
    LinkRig rig;
    RelayStandIn relay;
    relay.setRoutes(accountRoutes());
    const auto link = rig.link(relay.base());
    const QString base = relay.base().toString();
    // Without an account both ids are written as "null" and both flags are false. The sign-in
    // changes every part after the base address, so a text kept from before no longer matches.
    QCOMPARE(link->historyIdentity(), base + QStringLiteral("|null|null|false|false"));
    QVERIFY(!link->_historyScope());
    awaitTask(link->adoptIdentity(signInResult()));
    QCOMPARE(link->historyIdentity(), base + QStringLiteral("|net-1|dev-1|true|true"));
    QVERIFY(!link->_historyScope()); // no ready bridge yet
}

void VscodeHistoryLinkTest::catalogPagesByCursor()
{
    // The first request has no cursor and gives t-1, t-2 and the cursor "c/2", which has to be
    // sent as c%2F2. That page has no items but leads on to "c3", and the c3 page gives t-3 and
    // ends the list. A page without items must not stop the paging.
    Signed s(Json::array({
        patternRoute(QStringLiteral("GET"), QStringLiteral("/api/vscode-history/catalog\\?host_id=dev%20one&cursor=c%2F2"), 200,
                     catalogPage(Json(), "c3")),
        patternRoute(QStringLiteral("GET"), QStringLiteral("/api/vscode-history/catalog\\?host_id=dev%20one&cursor=c3"), 200,
                     catalogPage(Json::array({Json{{"id", "t-3"}}}), Json())),
        patternRoute(QStringLiteral("GET"), QStringLiteral("/api/vscode-history/catalog\\?host_id=dev%20one"), 200,
                     catalogPage(Json::array({Json{{"id", "t-1"}}, Json{{"id", "t-2"}}}), "c/2")),
    }));
    const Json list = awaitTask(s.link->vscodeCatalog(QStringLiteral("dev one")));
    JSON_COMPARE(list, Json::array({Json{{"id", "t-1"}}, Json{{"id", "t-2"}}, Json{{"id", "t-3"}}}));
    QCOMPARE(s.history().size(), 3);
}

void VscodeHistoryLinkTest::catalogRefusals_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("failure");
    // The same page answers every request. The first gives the cursor "same", the second gives it
    // again, and the link must stop there instead of asking forever.
    QTest::newRow("repeated cursor") << QStringLiteral(R"({"protocol":1,"items":[],"next_cursor":"same"})")
                                     << QStringLiteral("Повтор страницы каталога");
    QTest::newRow("other protocol") << QStringLiteral(R"({"protocol":2,"items":[]})")
                                    << QStringLiteral("Обновите сервер полной истории");
}

void VscodeHistoryLinkTest::catalogRefusals()
{
    QFETCH(QString, page);
    QFETCH(QString, failure);
    Signed s(Json::array({patternRoute(QStringLiteral("GET"), QStringLiteral("/api/vscode-history/catalog\\?.*"), 200,
                                       Json::parse(page.toStdString()))}));
    QCOMPARE(failureOf(s.link->vscodeCatalog(QStringLiteral("dev-1"))), failure);
    // Two requests are enough to notice the repeat. Without the limit a failure found after many
    // more pages would pass as well.
    QVERIFY(s.history().size() <= 2);
}

void VscodeHistoryLinkTest::relaySourceResolvesAndReads()
{
    const QString conversation = QString::fromStdString(kConversation);
    Signed s(Json::array({
        resolveRoute(),
        route(QStringLiteral("GET"), QStringLiteral("/api/conversations/") + conversation, 200,
              Json{{"conversation_id", kConversation}, {"history_total", 3}, {"history_state", "ready"}}),
        patternRoute(QStringLiteral("GET"), QStringLiteral("/api/conversations/") + conversation + QStringLiteral("/messages\\?.*"),
                     200, Json{{"items", Json::array()}, {"has_more", false}}),
        route(QStringLiteral("POST"), QStringLiteral("/api/vscode-history/") + conversation + QStringLiteral("/load"), 200,
              Json::object()),
    }));
    // The two ids differ on purpose: the resolve request below must carry "thread-1" from
    // vscode_id and not the prefixed id.
    Json chat = Json{{"id", "ide:thread-1"}, {"vscode_id", "thread-1"}};
    const quillon::VscodeHistorySource source = awaitTask(s.link->vscodeHistory(chat));
    QVERIFY(source.valid());
    QCOMPARE(source.id, s.link->historyIdentity() + QStringLiteral("|dev-1|") + conversation);
    // The argument true must arrive in the body of the load request as "force", which the loop at
    // the end checks.
    awaitTask(source.prepare(true));
    const Json summary = awaitTask(source.summary());
    // The summary passes on the relay's history_total of 3 under the name archive_total.
    JSON_COMPARE(summary["archive_total"], Json(3));
    QVERIFY(!summary.contains("history_error"));
    const QString page = QStringLiteral("/api/conversations/") + conversation + QStringLiteral("/messages?before=0&limit=40");
    awaitTask(source.fetch(page));
    // The path names another conversation, so the source refuses it without asking the relay; the
    // total of four requests below confirms that.
    QCOMPARE(failureOf(source.fetch(QStringLiteral("/api/conversations/other/messages?before=0"))),
             QStringLiteral("Изменился источник истории"));
    const QStringList requests = s.history();
    // Request 0 is the resolve, 1 the load, 2 the summary and 3 the messages, to which fetch() has
    // added include_pending=1.
    QCOMPARE(requests.value(0), QStringLiteral("GET /api/vscode-history/resolve?host_id=dev-1&thread_id=thread-1"));
    QCOMPARE(requests.value(1), QStringLiteral("POST /api/vscode-history/") + conversation + QStringLiteral("/load"));
    QCOMPARE(requests.value(3), QStringLiteral("GET ") + page + QStringLiteral("&include_pending=1"));
    QCOMPARE(requests.size(), 4);
    const Json log = s.relay.log();
    for (const Json &entry : log) {
        if (entry.value("path", "").find("/load") != std::string::npos)
            JSON_COMPARE(Json::parse(entry.value("body", "")).value("force", Json()), Json(true));
    }
}

// Each row breaks one field of an otherwise good reply: the host, the thread, or a conversation id
// that is a number and not a text.
void VscodeHistoryLinkTest::resolveMustMatch_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("other host") << QStringLiteral(R"({"thread_id":"thread-1","host_id":"dev-2","conversation_id":"c"})");
    QTest::newRow("other thread") << QStringLiteral(R"({"thread_id":"thread-2","host_id":"dev-1","conversation_id":"c"})");
    QTest::newRow("no conversation") << QStringLiteral(R"({"thread_id":"thread-1","host_id":"dev-1","conversation_id":7})");
}

void VscodeHistoryLinkTest::resolveMustMatch()
{
    QFETCH(QString, reply);
    Signed s(Json::array({patternRoute(QStringLiteral("GET"), QStringLiteral("/api/vscode-history/resolve\\?.*"), 200,
                                       Json::parse(reply.toStdString()))}));
    QCOMPARE(failureOf(s.link->vscodeHistory(Json{{"id", "thread-1"}})), QStringLiteral("Изменился источник истории"));
}

void VscodeHistoryLinkTest::failedLoadShowsInSummary()
{
    const QString conversation = QString::fromStdString(kConversation);
    Signed s(Json::array({
        resolveRoute(),
        route(QStringLiteral("GET"), QStringLiteral("/api/conversations/") + conversation, 200,
              Json{{"history_state", "loading"}, {"history_total", 1.5}}),
        route(QStringLiteral("POST"), QStringLiteral("/api/vscode-history/") + conversation + QStringLiteral("/load"), 503,
              Json{{"detail", "Компьютер не отвечает"}}),
    }));
    // The chat has no vscode_id here, so its plain id serves as the thread id.
    const quillon::VscodeHistorySource source = awaitTask(s.link->vscodeHistory(Json{{"id", "thread-1"}}));
    awaitTask(source.prepare(false)); // held, not passed on
    const Json summary = awaitTask(source.summary());
    // The relay still says "loading", but the load failure that the source has kept takes
    // precedence.
    JSON_COMPARE(summary["history_state"], Json("error"));
    // rfind() with position 0 tests for a prefix; what follows the colon is left open.
    QVERIFY(summary["history_error"].get<std::string>().rfind("Не удалось загрузить всю переписку: ", 0) == 0);
    QVERIFY(!summary.contains("archive_total"));
}

void VscodeHistoryLinkTest::signOutInvalidatesTheSource()
{
    const QString conversation = QString::fromStdString(kConversation);
    Signed s(Json::array({resolveRoute(), route(QStringLiteral("GET"), QStringLiteral("/api/conversations/") + conversation,
                                                200, Json::object())}));
    const quillon::VscodeHistorySource source = awaitTask(s.link->vscodeHistory(Json{{"id", "thread-1"}}));
    awaitTask(s.link->logout());
    // The source was made under the signed-in identity, and the logout changed that. It stays
    // refused even for the right conversation, with a different text from summary() than from
    // fetch().
    QVERIFY(!source.valid());
    QCOMPARE(failureOf(source.summary()), QStringLiteral("Изменился аккаунт"));
    QCOMPARE(failureOf(source.fetch(QStringLiteral("/api/conversations/") + conversation + QStringLiteral("/messages?before=0"))),
             QStringLiteral("Изменился источник истории"));
}

void VscodeHistoryLinkTest::consoleHasNoLocalHistory()
{
    LinkRig rig;
    RelayStandIn relay;
    // This link never signs in and the relay has no routes, so the call has to end in the request
    // to sign in.
    const auto link = rig.link(relay.base(), true);
    QCOMPARE(failureOf(link->vscodeHistory(Json{{"id", "thread-1"}})),
             QStringLiteral("Войдите в свою сеть и подтвердите устройство"));
}

void VscodeHistoryLinkTest::bridgeReadyTicksTheMirror()
{
    // The work list is empty, so a mirror pass amounts to this one request.
    Signed s(Json::array({route(QStringLiteral("GET"), QStringLiteral("/api/vscode-history/work"), 200,
                                Json{{"protocol", 1}, {"items", Json::array()}})}),
             true);
    QVERIFY(waitUntil([&] { return s.link->bridgeReady(); }));
    QVERIFY(s.link->_historyScope());
    QVERIFY(waitUntil([&] { return s.history().contains(QStringLiteral("GET /api/vscode-history/work")); }));
    QVERIFY(QFileInfo::exists(s.rig.file(QStringLiteral("conversation-source-owner.json"))));
    // The first pass must be over before the requests are counted; otherwise a late request of
    // that pass could be taken for the one the clock causes.
    QVERIFY(waitUntil([&] { return !s.link->vscodeArchive().running(); }));
    const int before = s.history().size();
    // One tick of the clock must start another pass, which asks for the work list again.
    s.rig.clock.advance(quillon::NetworkLink::kVscodeTickMs);
    QVERIFY(waitUntil([&] { return s.history().size() > before; }));
    QCOMPARE(s.history().last(), QStringLiteral("GET /api/vscode-history/work"));
}

ZELVORA_TEST(VscodeHistoryLinkTest)

#include "vscode_history_link_test.moc"
