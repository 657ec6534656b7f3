#include "phone_rig.h"
#include "real_host.h"

#include "chat_list_model.h"
#include "conversation_sidebar.h"
#include "item_views.h"
#include "network_page.h"
#include "network_page_screens.h"
#include "network_page_view.h"
#include "phone_execution_status.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QToolButton>
#include <QWebSocket>

using namespace zelvora::test;
using quillon::Json;

namespace {

Json handled(const char *method, const char *pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern;
    r["action"] = action;
    return r;
}

// The host computer's end of the bridge: its token frame, its snapshots,
// the frames the relay pushed to it and the job states it reports.
struct HostBridge {
    QWebSocket socket;
    std::vector<Json> received;
    Json snapshot = Json::parse(R"({"type": "snapshot", "online": true, "codex_connected": true, "busy": false,
        "selected_id": "proj-1", "project_selection": true, "full_access": true, "file_transfer": true,
        "chat_attachments": true, "follow_up_protocol": 1, "question_reply_protocol": 2, "requests": [],
        "messages": [], "thread_id": "thread-0001",
        "projects": [{"id": "proj-1", "name": "Сайт", "directory": "/work/site"},
                     {"id": "proj-2", "name": "Бот", "directory": "/work/bot"}]})");

    explicit HostBridge(const QUrl &base)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            received.push_back(Json::parse(text.toStdString(), nullptr, false));
        });
        QUrl address = base;
        address.setScheme(QStringLiteral("ws"));
        address.setPath(QStringLiteral("/bridge"));
        socket.open(address);
        QVERIFY(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.sendTextMessage(QStringLiteral(R"({"token": "token-host-0123456789abcdef"})"));
        QVERIFY(waitUntil([&] { return !received.empty(); }));
        publish();
    }
    void publish() { socket.sendTextMessage(QString::fromStdString(snapshot.dump())); }
    void report(const Json &job, const char *state)
    {
        Json frame = Json::object();
        frame["type"] = "job_state";
        frame["job_id"] = job["job_id"];
        frame["state"] = state;
        frame["detail"] = "";
        socket.sendTextMessage(QString::fromStdString(frame.dump()));
    }
    std::vector<Json> commands(const std::string &action = {}) const
    {
        std::vector<Json> out;
        for (const Json &frame : received)
            if (frame.is_object() && frame.value("type", "") == "command"
                && (action.empty() || frame.value("action", "run") == action))
                out.push_back(frame);
        return out;
    }
};

// The chat list's row of a folder as the list shows it, once it takes clicks.
struct ShownRow {
    QListView *view = nullptr;
    QModelIndex index;
    explicit operator bool() const { return index.isValid(); }
};

ShownRow shownRow(QWidget *controls, const QString &project)
{
    auto *sidebar = controls->findChild<quillon::ConversationSidebar *>();
    if (!sidebar || !sidebar->listView()->isVisible() || !sidebar->model()->enabled())
        return {};
    const QModelIndex row = zelvora::test::rowWith(sidebar->listView(), project, quillon::ChatListModel::IdRole);
    return row.isValid() ? ShownRow{sidebar->listView(), row} : ShownRow{};
}

void shootPage(QWidget *page, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        page->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace

class PhoneTwoProfileTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void consolePicksFolderAndSends();
    void realHostAnswersTheConsole();
};

void PhoneTwoProfileTest::consolePicksFolderAndSends()
{
    quillon::useNetworkPageParts();
    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-host-0123456789abcdef"] = profileAccount("host-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    Json routes = Json::array();
    routes.push_back(handled("GET", "/api/me", "me"));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::parse(R"([
        {"id": "console-1", "name": "Пульт", "kind": "phone", "trusted": true, "online": true},
        {"id": "host-1", "name": "Рабочий ПК", "kind": "host", "trusted": true, "online": true}])")));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, detail("Не найдено")));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    for (const char *pattern : {"/api/hosts/.*", "/api/conversations.*", "/api/commands", "/api/jobs.*", "/api/network/health.*"})
        routes.push_back(handled("*", pattern, "phone"));
    relay.setRoutes(routes);

    HostBridge host(relay.base());
    LinkRig consoleRig;
    std::unique_ptr<quillon::NetworkLink> console = consoleRig.link(relay.base(), true);
    console->setCallTimeouts(600'000, 600'000);
    awaitTask(console->adoptIdentity(profileIdentity("token-console-0123456789abcdef", "console-1")));

    // From the console's own network page to its conversation tab.
    quillon::NetworkPage page(*console, true, 0);
    page.resize(1000, 720);
    page.show();
    auto *controls = page.findChild<quillon::PhoneControls *>(QStringLiteral("phoneControls"));
    QVERIFY(controls);
    auto *nav = page.findChild<QTabBar *>(QStringLiteral("consoleNavigation"));
    nav->setCurrentIndex(quillon::kConsoleChatsTab);
    QCOMPARE(page.view()->consoleTab(), int(quillon::kConsoleChatsTab));
    QCOMPARE(controls->section(), 1);
    nav->setCurrentIndex(quillon::kConversationTab);
    QCOMPARE(controls->section(), 0);
    quillon::PhoneControlsState &s = controls->state();
    PhoneRig::settle(s);
    QCOMPARE(s.chosenHost, std::optional<QString>(QStringLiteral("host-1")));

    // The folder from the chat list: the host switches when the relay pushes the command.
    ShownRow row;
    QVERIFY(waitUntil([&] { return bool(row = shownRow(controls, QStringLiteral("proj-2"))); }));
    zelvora::test::clickRow(row.view, row.index);
    QDeadlineTimer deadline(30'000);
    while (host.commands("select_project").empty() && !deadline.hasExpired()) {
        QTest::qWait(20);
        consoleRig.clock.advance(500);
    }
    QCOMPARE(int(host.commands("select_project").size()), 1);
    host.snapshot["selected_id"] = "proj-2";
    host.publish();
    host.report(host.commands("select_project")[0], "completed");
    while ((s.controlPending || s.projectId != QStringLiteral("proj-2") || s.view.value("selected_id", Json()) != "proj-2")
           && !deadline.hasExpired()) {
        QTest::qWait(20);
        consoleRig.clock.advance(500);
    }
    QVERIFY(!s.controlPending);
    QCOMPARE(s.projectId, std::optional<QString>(QStringLiteral("proj-2")));
    shootPage(controls, QStringLiteral("phone-two-profiles-ready"));

    auto *composer = controls->findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"));
    composer->setFocus();
    composer->insertPlainText(QStringLiteral("Собери бота"));
    auto *send = controls->findChild<QToolButton *>(QStringLiteral("phone-send"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 20'000);
    QTest::mouseClick(send, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(host.commands("run").size() == 1, 20'000);
    const Json command = host.commands("run")[0];
    JSON_COMPARE(command["text"], Json("Собери бота"));
    JSON_COMPARE(command["project_id"], Json("proj-2"));
    JSON_COMPARE(command["sender_id"], Json("console-1"));
    QTRY_VERIFY_WITH_TIMEOUT(composer->toPlainText().isEmpty(), 20'000);

    host.report(command, "accepted");
    // The console's next passes read the job's state back from the relay.
    const auto accepted = [&] {
        for (QLabel *status : controls->findChildren<QLabel *>(QStringLiteral("phoneExecutionText")))
            if (status->text() == QStringLiteral("ПК принял поручение"))
                return true;
        return false;
    };
    QDeadlineTimer wait(30'000);
    while (!accepted() && !wait.hasExpired()) {
        if (!s.refreshing)
            consoleRig.clock.advance(2'000);
        QTest::qWait(50);
    }
    QVERIFY(accepted());
    shootPage(controls, QStringLiteral("phone-two-profiles-accepted"));
    // One delivery only, however often the console refreshed.
    QCOMPARE(int(host.commands("run").size()), 1);
}

// The host is a studio of its own: its link signed in to the relay with its
// bridge, its controller on the stand-in engine. The console picks the host
// and its folders by clicks and sends; the host answers every console
// command through its own refusal path, and the console shows that answer.
void PhoneTwoProfileTest::realHostAnswersTheConsole()
{
    quillon::useNetworkPageParts();
    RelayStandIn relay;
    Json state = Json::object();
    state["bridge_ready"] = true;
    state["devices_by_token"]["token-host-0123456789abcdef"] = profileAccount("host-1");
    state["devices_by_token"]["token-console-0123456789abcdef"] = profileAccount("console-1");
    relay.setState(state);
    Json routes = Json::array();
    routes.push_back(handled("GET", "/api/me", "me"));
    // The sleeping computer comes first, so the console starts on it.
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/devices"), 200, Json::parse(R"([
        {"id": "console-1", "name": "Пульт", "kind": "phone", "trusted": true, "online": true},
        {"id": "host-2", "name": "Домашний ПК", "kind": "host", "trusted": true, "online": false},
        {"id": "host-1", "name": "Рабочий ПК", "kind": "host", "trusted": true, "online": true}])")));
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/network/profile"), 404, detail("Не найдено")));
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/auto-host/pulse"), 200, Json::object()));
    for (const char *pattern : {"/api/hosts/.*", "/api/conversations.*", "/api/commands", "/api/jobs.*", "/api/network/health.*"})
        routes.push_back(handled("*", pattern, "phone"));
    relay.setRoutes(routes);

    // The host: two folders, one of them open, its engine signed in.
    RealHost hostSide;
    QVERIFY(hostSide.start(relay, "token-host-0123456789abcdef", "host-1"));
    quillon::NetworkLink *host = hostSide.link.get();
    LinkRig &hostRig = hostSide.rig;
    const QString open = hostSide.open;
    const QString other = hostSide.other;
    JSON_COMPARE(relay.state()["phone"]["snapshots"]["host-1"]["codex_connected"], Json(true));

    LinkRig consoleRig;
    std::unique_ptr<quillon::NetworkLink> console = consoleRig.link(relay.base(), true);
    console->setCallTimeouts(600'000, 600'000);
    awaitTask(console->adoptIdentity(profileIdentity("token-console-0123456789abcdef", "console-1")));
    grantConsole(*console, "console-1", "host-1", consoleRig.clock.unixSeconds());

    quillon::NetworkPage page(*console, true, 0);
    page.resize(1000, 720);
    page.show();
    auto *controls = page.findChild<quillon::PhoneControls *>(QStringLiteral("phoneControls"));
    QVERIFY(controls);
    quillon::PhoneControlsState &s = controls->state();
    PhoneRig::settle(s);
    QCOMPARE(s.chosenHost, std::optional<QString>(QStringLiteral("host-2")));
    // Both computers' clocks move on together, a tenth of a second of real
    // time per step, so the host's bridge stays alive on its own clock.
    const auto driveUntil = [&](const std::function<bool()> &done, int ms = 30'000) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) {
            QTest::qWait(50);
            if (!s.refreshing)
                consoleRig.clock.advance(500);
            hostRig.clock.advance(500);
        }
        return done();
    };

    // The host from the header's picker.
    auto *picker = controls->findChild<QComboBox *>(QStringLiteral("host-host-2"));
    QVERIFY(picker && picker->isVisible());
    // The picker's list by keyboard: the popup list ignores a press that
    // follows its opening within the toolkit's double-click time.
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Down);
    QVERIFY(driveUntil([&] {
        return s.chosenHost == QStringLiteral("host-1") && s.projectId == open && !s.selecting && !s.refreshing;
    }));
    JSON_COMPARE(s.view["host_id"], Json("host-1"));

    // The other folder from the chat list: the host refuses the switch in
    // its own words, and the console shows them.
    ShownRow row;
    QVERIFY(driveUntil([&] { return bool(row = shownRow(controls, other)); }));
    zelvora::test::clickRow(row.view, row.index);
    QVERIFY(driveUntil([&] { return s.controlCommandId.has_value(); }));
    QVERIFY(driveUntil([&] { return !s.controlPending; }));
    QCOMPARE(s.error.value_or(QString()), realHostRefusal());
    QCOMPARE(host->statusDetail(), realHostRefusal());
    auto *errorLine = controls->findChild<QPushButton *>(QStringLiteral("phoneErrorLine"));
    QVERIFY(errorLine && errorLine->isVisible());
    QCOMPARE(errorLine->text(), realHostRefusal());
    shootPage(controls, QStringLiteral("phone-real-host-folder-refused"));

    // Back to the folder the host has open, and the assignment.
    // The list takes the click once it has ended the refused opening.
    QVERIFY(driveUntil([&] { return bool(row = shownRow(controls, open)); }));
    zelvora::test::clickRow(row.view, row.index);
    QVERIFY(driveUntil([&] { return s.projectId == open && !s.selecting && !s.refreshing && !s.error; }));
    auto *composer = controls->findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"));
    composer->setFocus();
    composer->insertPlainText(QStringLiteral("Собери бота"));
    auto *send = controls->findChild<QToolButton *>(QStringLiteral("phone-send"));
    QVERIFY(driveUntil([&] { return send->isVisible() && send->isEnabled(); }));
    QTest::mouseClick(send, Qt::LeftButton);
    QVERIFY(driveUntil([&] { return !s.sending; }));
    // Posted: no failure of the send itself (the host's answer may be in already).
    QVERIFY2(!s.error || *s.error == realHostRefusal(), qPrintable(s.error.value_or(QString())));

    // The relay's job of that command, ended by the host's one answer.
    Json job;
    QVERIFY(driveUntil([&] {
        for (const Json &known : s.jobs)
            if (known.value("state", Json()) == "failed" && known.value("project_id", Json()) == open.toStdString())
                job = known;
        return !job.is_null();
    }));
    JSON_COMPARE(job["detail"], Json(realHostRefusal().toStdString()));
    // The refusal shows where the owner sent the assignment, and what was
    // written is back in the composer for the owner to decide.
    QVERIFY(driveUntil([&] { return composer->toPlainText() == QStringLiteral("Собери бота"); }));
    QVERIFY(driveUntil([&] { return errorLine->isVisible(); }));
    QCOMPARE(errorLine->property("fullText").toString(), realHostRefusal());
    QCOMPARE(s.error.value_or(QString()), realHostRefusal());
    shootPage(controls, QStringLiteral("phone-real-host-assignment-refused"));
    QCOMPARE(int(jobStates(relay, job["id"]).size()), 1);
    JSON_COMPARE(jobStates(relay, job["id"])[0]["state"], Json("failed"));
    const Json relayState = relay.state();
    Json delivered;
    for (const Json &known : relayState["phone"]["jobs"])
        if (known["id"] == job["id"])
            delivered = known["command"];
    JSON_COMPARE(delivered["text"], Json("Собери бота"));
    JSON_COMPARE(delivered["sender_id"], Json("console-1"));
    QVERIFY(delivered["security"].is_string());

    // The details sheet lists it with the host's words.
    auto *settings = controls->findChild<QToolButton *>(QStringLiteral("phoneConversationSettings"));
    QTest::mouseClick(settings, Qt::LeftButton);
    auto *sheet = controls->findChild<QDialog *>(QStringLiteral("phoneDetailsSheet"));
    QVERIFY(sheet && sheet->isVisible());
    QStringList listed;
    for (QLabel *label : sheet->findChildren<QLabel *>(QStringLiteral("phoneDetailsJob")))
        listed << label->text();
    QVERIFY2(listed.contains(QStringLiteral("failed · ") + realHostRefusal()), qPrintable(listed.join(u'\n')));
    shootPage(sheet, QStringLiteral("phone-real-host-details"));
    sheet->close();

    // However often the console refreshed, the host got each command once.
    driveUntil([] { return false; }, 1'500);
    QCOMPARE(int(jobStates(relay, job["id"]).size()), 1);
    int answered = 0;
    for (const Json &entry : relay.log())
        if (entry.value("method", Json()) == "WS"
            && Json::parse(entry.value("body", std::string()), nullptr, false).value("type", Json()) == "job_state")
            ++answered;
    QCOMPARE(answered, 2);
}

ZELVORA_TEST(PhoneTwoProfileTest)
#include "two_profile_test.moc"
