#include "../device_resources/resource_rig.h"
#include "phone_rig.h"

#include "conversation_sidebar.h"
#include "network_page_screens.h"
#include "network_page_view.h"
#include "phone_execution_status.h"

#include <QDir>
#include <QLabel>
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
    QWidget *row = nullptr;
    QVERIFY(waitUntil([&] { return (row = controls->findChild<QWidget *>(QStringLiteral("sidebar-chat-proj-2"))); }));
    QTest::mouseClick(row, Qt::LeftButton);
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

ZELVORA_TEST(PhoneTwoProfileTest)
#include "two_profile_test.moc"
