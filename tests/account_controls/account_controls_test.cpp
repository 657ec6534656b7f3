/*
 * Drives the account card against a scripted relay and checks what it posts, what it journals on
 * disk and when its controls go off. Apart from the table of states, each test builds a Console,
 * which loads the routes, signs the link in and refreshes it, then puts an AccountControls card on
 * that link. The card's own answers are set against two outside witnesses, the relay's log and the
 * journal file. A command goes to the journal first and to the relay second, and the journal's
 * state decides whether the card accepts another one.
 */
#include "../network/link_rig.h"

#include "account_controls.h"
#include "account_rig.h"
#include "network.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

using namespace quillon;
using namespace zelvora::test;
using account_rig::button;
using account_rig::yes;

namespace {

// The id doubles as the name. Hosts made here are trusted, so the online flag alone tells them
// apart for selection.
Json host(const char *id, bool online)
{
    return Json{{"id", id}, {"name", id}, {"kind", "host"}, {"trusted", true}, {"online", online}};
}

// An idle, signed-in host. Its reset object is empty; a test that needs an available reset fills
// it in on its own copy.
Json hostView()
{
    Json account = Json::object();
    account["email"] = "anna@example.org";
    account["plan"] = "plus";
    account["identity"] = "identity-1";
    account["signed_in"] = true;
    account["reset"] = Json::object();
    Json view = Json::object();
    view["account_controls"] = true;
    view["online"] = true;
    view["busy"] = false;
    view["account_reset_protocol"] = 1;
    view["account"] = account;
    return view;
}

// Keeps log order and parses each body. An entry with no body key counts as an empty object, so a
// bare post still shows up in the number of commands.
std::vector<Json> commandPosts(RelayStandIn &relay)
{
    std::vector<Json> bodies;
    for (const Json &entry : relay.log()) {
        if (entry.value("method", "") == "POST" && entry.value("path", "") == "/api/commands")
            bodies.push_back(Json::parse(entry.value("body", "{}")));
    }
    return bodies;
}

Json readJournal(const QString &path)
{
    const QByteArray bytes = readFile(path);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// The offline host comes first, so a card that simply took the first device would fail the
// selection test.
Json devicesRoute()
{
    return route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200,
                 Json::array({host("host-1", false), host("host-2", true)}));
}

// A console signed in and trusted, whose network holds two hosts; only the
// second is online.
struct Console {
    // Members are destroyed in reverse order, so the link goes before the relay and the rig it was
    // made from.
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<NetworkLink> link;

    explicit Console(const Json &extraRoutes = Json::array())
    {
        Json routes = extraRoutes;
        routes.push_back(devicesRoute());
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/hosts/host-2/view"), 200, hostView()));
        // Both hosts serve the same view, so a wrong choice of host does not show in the account
        // line; selectedHost() has to be checked for that.
        routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/hosts/host-1/view"), 200, hostView()));
        for (const Json &r : accountRoutes())
            routes.push_back(r);
        relay.setRoutes(routes);
        link = rig.link(relay.base(), true);
        // The identity is adopted before the refresh, and both are awaited, so the device list can
        // be counted right after.
        awaitTask(link->adoptIdentity(signInResult()));
        awaitTask(link->refresh());
        // A failed QVERIFY here would only leave the constructor and let the test go on with a
        // broken console; qFatal ends the run.
        if (link->devices().size() != 2)
            qFatal("the console sees %d devices", int(link->devices().size()));
    }
};

} // namespace

class AccountControlsTest : public QObject {
    Q_OBJECT
private slots:
    void pendingStates_data();
    void pendingStates();
    void secondHostSelectedWhenOnlyItIsOnline();
    void remoteSwitchJournalsThenPosts();
    void refusedCommandUnblocks();
    void submittingJournalBlocksUntilTheJobIsListed();
};

void AccountControlsTest::pendingStates_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("pending");
    // "unknown" counts as pending: a command whose outcome cannot be told still blocks the next
    // one.
    for (const char *state : {"submitting", "queued", "accepted", "running", "unknown"})
        QTest::newRow(state) << QString::fromLatin1(state) << true;
    // The empty state, meaning no command at all, is not pending. It gets a row name of its own
    // because its text would leave the row unnamed.
    for (const char *state : {"completed", "failed", "rejected", ""})
        QTest::newRow(state[0] ? state : "empty") << QString::fromLatin1(state) << false;
}

void AccountControlsTest::pendingStates()
{
    QFETCH(QString, state);
    QFETCH(bool, pending);
    QCOMPARE(accountCommandPending(state), pending);
}

void AccountControlsTest::secondHostSelectedWhenOnlyItIsOnline()
{
    Console console;
    AccountControls card(*console.link, yes());
    card.show();
    QTRY_VERIFY(!card.hostView().empty());
    QCOMPARE(card.selectedHost(), std::optional<QString>(QStringLiteral("host-2")));
    // Polled, since the label may be drawn later than the view arrives. The text joins the email
    // and plan of hostView().
    QTRY_COMPARE(card.findChild<QLabel *>(QStringLiteral("accountLine"))->text(),
                 QStringLiteral("anna@example.org · plus"));
}

void AccountControlsTest::remoteSwitchJournalsThenPosts()
{
    // The relay holds the post a moment, so the journal can be read meanwhile.
    Json slow = route(QStringLiteral("POST"), QStringLiteral("/api/commands"), 200, Json{{"state", "queued"}});
    slow["delay_ms"] = 400;
    Console console(Json::array({slow}));
    AccountControls card(*console.link, yes());
    card.show();
    QTRY_VERIFY(!card.hostView().empty());
    // The journal must be on disk by the time act() hands back its task: the checks below run
    // without a wait, while the relay still holds its answer.
    auto acting = card.act(QStringLiteral("account_switch"));
    const QString journal = card.journal();
    QCOMPARE(QFileInfo(journal).fileName(), QStringLiteral("account-command.json"));
    QVERIFY(QFileInfo::exists(journal));
    JSON_COMPARE(readJournal(journal)["state"], Json("submitting"));
    // The journal stands complete under its final name, with no temporary sibling left next to it.
    QVERIFY(!QFileInfo::exists(journal + QStringLiteral(".tmp")));
    QVERIFY(card.pending());
    QVERIFY(!button(&card, "accountSwitch")->isEnabled());
    // The log is read only after the task has ended, when the relay has answered and the journal
    // has its second state.
    awaitTask(std::move(acting));

    const std::vector<Json> posts = commandPosts(console.relay);
    QCOMPARE(posts.size(), std::size_t(1));
    std::vector<std::string> keys;
    for (auto it = posts[0].begin(); it != posts[0].end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> expected{"command_id", "host_id",   "project_id",
                                            "action",     "text",      "full_access"};
    // The size test must come first, because std::equal reads as many keys as are expected. Order
    // matters, so Json has to keep insertion order; further keys may follow these six.
    QVERIFY(keys.size() >= expected.size());
    QVERIFY(std::equal(expected.begin(), expected.end(), keys.begin()));
    // The anchors make the whole id 40 lowercase hex digits, with not even a trailing newline
    // allowed.
    QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{40}\\z"))
                .match(QString::fromStdString(posts[0]["command_id"].get<std::string>()))
                .hasMatch());
    JSON_COMPARE(posts[0]["host_id"], Json("host-2"));
    JSON_COMPARE(posts[0]["project_id"], Json("account-control-v1"));
    JSON_COMPARE(posts[0]["action"], Json("account_switch"));
    JSON_COMPARE(posts[0]["text"], Json(""));
    JSON_COMPARE(posts[0]["full_access"], Json(false));
    // The host's view does carry an identity, so its absence here is a property of the switch
    // command and not of the fixture.
    QVERIFY(!posts[0].contains("account_identity"));
    // The journal keeps the id that was posted, while its state moves from "submitting" to the
    // "queued" of the relay's answer.
    const Json stored = readJournal(journal);
    JSON_COMPARE(stored["command_id"], posts[0]["command_id"]);
    JSON_COMPARE(stored["state"], Json("queued"));
    QCOMPARE(card.commandState(), std::optional<QString>(QStringLiteral("queued")));
}

void AccountControlsTest::refusedCommandUnblocks()
{
    Console console(Json::array(
        {route(QStringLiteral("POST"), QStringLiteral("/api/commands"), 409, Json{{"detail", "Хост занят другой командой"}})}));
    AccountControls card(*console.link, yes());
    card.show();
    QTRY_VERIFY(!card.hostView().empty());
    awaitTask(card.act(QStringLiteral("account_switch")));
    // A refusal is final: "rejected" is not a pending state, so the same answer that sets it also
    // frees the card. The relay's detail text is shown unchanged.
    JSON_COMPARE(readJournal(card.journal())["state"], Json("rejected"));
    QCOMPARE(card.commandState(), std::optional<QString>(QStringLiteral("rejected")));
    QCOMPARE(card.errorText(), std::optional<QString>(QStringLiteral("Хост занят другой командой")));
    QVERIFY(!card.pending());
    QTRY_VERIFY(button(&card, "accountSwitch")->isEnabled());
}

void AccountControlsTest::submittingJournalBlocksUntilTheJobIsListed()
{
    Console console(Json::array(
        {route(QStringLiteral("GET"), QStringLiteral("/api/jobs"), 200, Json{{"items", Json::array()}})}));
    const QString journal = console.rig.file(QStringLiteral("account-command.json"));
    // Stands for a card that stopped between journalling and learning the answer. The job list is
    // empty at first, so nothing tells what became of the command.
    const Json left{{"command_id", "0123456789abcdef0123456789abcdef01234567"},
                    {"host_id", "host-2"},
                    {"action", "account_switch"},
                    {"state", "submitting"}};
    writeFile(journal, QByteArray::fromStdString(left.dump()));
    // The host offers a reset, so only the journal keeps its button off.
    Json view = hostView();
    // The check time comes from the rig's clock, which a test can move, and not from the system's.
    view["account"]["reset"] =
        Json{{"checked_at", console.rig.clock.isoUtcMillis().toStdString()},
             {"reset", Json{{"available", 1}, {"details_known", false}, {"credits", Json::array()}}}};
    Json routes = Json::array();
    // The jobs route must stay at index 0, where it is replaced further down.
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/jobs"), 200, Json{{"items", Json::array()}}));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/hosts/host-2/view"), 200, view));
    routes.push_back(devicesRoute());
    for (const Json &r : accountRoutes())
        routes.push_back(r);
    console.relay.setRoutes(routes);

    AccountControls card(*console.link, yes());
    card.show();
    // Both are needed: pending shows that the journal was read, the view that the host has
    // answered.
    QTRY_VERIFY(card.pending() && !card.hostView().empty());
    // Drawn once the refresh that read the journal is through.
    QTRY_VERIFY(button(&card, "accountReset")->isVisible());
    QVERIFY(!button(&card, "accountSwitch")->isEnabled());
    QVERIFY(!button(&card, "accountReset")->isEnabled());
    QVERIFY(!card.findChild<QComboBox *>(QStringLiteral("accountHosts"))->isEnabled());
    // A click does nothing while pending.
    awaitTask(card.act(QStringLiteral("account_switch")));
    // The awaited act() ended without a post, so the block holds in act() itself and not just in
    // the disabled button.
    QVERIFY(commandPosts(console.relay).empty());

    // The relay lists the job as done: the card is usable again.
    Json done = route(QStringLiteral("GET"), QStringLiteral("/api/jobs"), 200,
                      Json{{"items", Json::array({Json{{"command_id", left["command_id"]}, {"state", "completed"}}})}});
    // The finished job carries the journal's command_id, which ties it to the command left behind.
    routes[0] = done;
    console.relay.setRoutes(routes);
    awaitTask(card.refresh());
    QCOMPARE(card.commandState(), std::optional<QString>(QStringLiteral("completed")));
    // The outcome is written back to disk, so a card opened later would not find "submitting"
    // again.
    JSON_COMPARE(readJournal(journal)["state"], Json("completed"));
    QVERIFY(button(&card, "accountSwitch")->isEnabled());
    QVERIFY(button(&card, "accountReset")->isEnabled());
    QVERIFY(card.findChild<QComboBox *>(QStringLiteral("accountHosts"))->isEnabled());
    // Settling the old command must not send it a second time.
    QVERIFY(commandPosts(console.relay).empty());
}

ZELVORA_TEST(AccountControlsTest)
#include "account_controls_test.moc"
