/*
 * Begins a chat with a separate engine process, as a code editor would, then continues it and
 * reads it back in the studio. EditorClient talks JSON-RPC over stdio and is closed before
 * BrennikController connects. The thread id it gets ties the steps together: it finds the catalog
 * entry, opens the chat and gives the project its id. Two scripted answers feed the two turns in
 * order, and the messages they leave are paged through a NetworkLink into a VscodeHistoryReader,
 * whose cards are compared with the expected texts.
 */
#include "loopback_engine.h"

#include "../workspace/road_support.h"

#include "clock.h"
#include "device_vault.h"
#include "network.h"
#include "vscode_history_reader.h"
#include "workspace.h"
#include "workspace_panels.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QPushButton>

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

const std::string kEditorTask = "Собери заготовку сайта";
const std::string kStudioTask = "Продолжи: добавь контакты";
const std::string kStudioAnswer = "Контакты добавлены из студии.";
// Enough for two history pages but not three: with the editor's task and the studio's two messages
// the chat has 48, above one page of 40 and below 80.
constexpr int kEditorParts = 45;

std::string part(int index) { return "Шаг заготовки " + std::to_string(index); }

// The code editor's own engine client: a second app-server of the same
// engine on the same engine home, speaking JSON-RPC over its stdio.
class EditorClient {
public:
    // No environment is set, so the child inherits the test's as it is at this moment. start()
    // doesn't wait for the process to run; started() does.
    EditorClient()
    {
        _process.setProgram(realengine::enginePath());
        _process.setArguments({QStringLiteral("app-server")});
        _process.start();
    }
    // Covers a test that fails before close(): a failed QVERIFY returns from the test function,
    // and the child must not outlive it.
    ~EditorClient()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    bool started() { return _process.waitForStarted(); }

    // Sends one call and blocks until its reply arrives. Other lines read on the way are dropped,
    // so a notification that comes before the reply can't be found by notified() afterwards. On a
    // timeout the result is a null Json, which has no "result" key and so fails the caller's
    // check.
    Json request(const std::string &method, const Json &params)
    {
        const int id = ++_lastId;
        write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        Json reply;
        waitFor([&](const Json &line) {
            // The engine can send requests of its own, numbered by its own count, so an equal id
            // alone proves nothing; a reply carries no method.
            if (line.value("id", Json()) != Json(id) || line.contains("method"))
                return false;
            reply = line;
            return true;
        });
        return reply;
    }
    void notify(const std::string &method) { write(Json{{"jsonrpc", "2.0"}, {"method", method}}); }
    // Looks at lines not yet read, starting after the last one that request() took.
    bool notified(const std::string &method)
    {
        return waitFor([&](const Json &line) { return line.value("method", Json()) == Json(method); });
    }
    // The editor is closed: the engine ends when its input does.
    bool close()
    {
        _process.closeWriteChannel();
        // False when the engine is still running after 15 seconds; the destructor then kills it.
        return _process.waitForFinished(15000);
    }

private:
    // One message per line: dump() escapes line breaks inside strings, so the added newline is the
    // sole separator.
    void write(const Json &message) { _process.write(QByteArray::fromStdString(message.dump()) + '\n'); }
    // Feeds complete lines to match until it accepts one or about 30 seconds pass. Lines behind
    // the accepted one stay in the process buffer for the next call.
    template <typename Match>
    bool waitFor(Match match)
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            while (_process.canReadLine()) {
                const QByteArray line = _process.readLine().trimmed();
                // accept() comes first because parse() throws on text that isn't JSON; such lines
                // and blank ones are skipped.
                if (!line.isEmpty() && Json::accept(line.toStdString()) && match(Json::parse(line.toStdString())))
                    return true;
            }
            // This also drives the process's input and output, as no event loop runs while the
            // client waits. The short slices let the deadline be checked again.
            _process.waitForReadyRead(200);
        }
        return false;
    }

    QProcess _process;
    int _lastId = 0;
};

// Null means that the chat isn't listed, which lets the test poll this until the catalog has it.
const Json *entryOf(const BrennikController &controller, const std::string &threadId)
{
    for (const Json &entry : controller.vscodeChats()) {
        if (entry.value("id", std::string()) == threadId)
            return &entry;
    }
    return nullptr;
}

// findChildren walks the widget tree in child order; the test relies on that being the order of
// the chat, as it compares whole lists.
QStringList shownTexts(const VscodeHistoryReader &reader)
{
    QStringList texts;
    for (auto *card : reader.findChildren<ConversationMessageCard *>())
        texts << card->message().text;
    return texts;
}

} // namespace

// A chat begun in the code editor, on the real engine: the studio lists it,
// continues it with a new task in the same engine thread, and reads its whole
// history back page by page.
class RealEditorChatTest : public QObject {
    Q_OBJECT
private slots:
    void editorChatIsContinuedAndScrolledBack();
};

void RealEditorChatTest::editorChatIsContinuedAndScrolledBack()
{
    zelvora::test::TempHome home;
    // The 45 parts go into the output of one response, so a single editor turn leaves 45 separate
    // messages.
    Json editorOutput = Json::array();
    for (int i = 1; i <= kEditorParts; ++i)
        editorOutput.push_back(Json{{"type", "message"}, {"text", part(i)}});
    const Json studioOutput = Json::array({Json{{"type", "message"}, {"text", kStudioAnswer}}});
    LoopbackEngine engine(home, Json::array({Json{{"output", editorOutput}}, Json{{"output", studioOutput}}}));
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    // Compared as text with the directories the studio reports, so symbolic links in the temporary
    // path are resolved first. This is done on the home folder because canonicalPath() is empty
    // for a path that doesn't exist yet.
    const QString folder = QDir(home.path()).canonicalPath() + QStringLiteral("/site");
    QDir().mkpath(folder);

    // The editor starts a chat in the project folder and finishes one task in it.
    std::string threadId;
    {
        EditorClient editor;
        QVERIFY(editor.started());
        // The handshake has a fixed order: initialize and its reply, then the initialized
        // notification, and after that the thread and its turn.
        const Json hello = editor.request("initialize", Json{{"clientInfo", {{"name", "codex_vscode"}, {"version", "1.0.0"}}}});
        QVERIFY2(hello.contains("result"), hello.dump().c_str());
        editor.notify("initialized");
        const Json thread = editor.request("thread/start", Json{{"cwd", folder.toStdString()}});
        QVERIFY2(thread.contains("result"), thread.dump().c_str());
        threadId = thread["result"]["thread"]["id"].get<std::string>();
        const Json input = Json::array({Json{{"type", "text"}, {"text", kEditorTask}}});
        const Json turn = editor.request("turn/start", Json{{"threadId", threadId}, {"input", input}});
        QVERIFY2(turn.contains("result"), turn.dump().c_str());
        QVERIFY(editor.notified("turn/completed"));
        QVERIFY(editor.close());
    }

    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    BrennikController controller(profile, systemClock());
    zelvora::test::awaitTask(controller.load(false));
    QCOMPARE(road::failureOf(controller.addProjectRoot(home.path())), QString());
    QCOMPARE(road::failureOf(controller.connect(realengine::enginePath())), QString());
    QVERIFY(controller.authenticated());

    // The studio's catalog lists the editor's chat as one it may continue.
    QTRY_VERIFY_WITH_TIMEOUT(entryOf(controller, threadId), 20000);
    const Json entry = *entryOf(controller, threadId);
    QCOMPARE(QString::fromStdString(entry.value("directory", std::string())), folder);
    // The fallbacks are the opposite of what is expected, here and for "archived", so an entry
    // that lacks the key fails instead of passing.
    QCOMPARE(entry.value("can_continue", false), true);
    QCOMPARE(entry.value("archived", true), false);
    // The editor gave the thread no name; the text of its first task is expected in its place.
    QCOMPARE(entry.value("name", std::string()), kEditorTask);
    QCOMPARE(controller.vscodeError(), std::nullopt);

    // Continued from the studio, the task runs in the editor's own thread.
    QCOMPARE(road::failureOf(controller.continueVscodeChat(QString::fromStdString(threadId))), QString());
    QCOMPARE(controller.phase(), QStringLiteral("Чат VS Code открыт. Можно продолжать"));
    QVERIFY(controller.project());
    QCOMPARE(controller.project()->id, BrennikController::vscodeProjectId(QString::fromStdString(threadId)));
    QCOMPARE(controller.project()->threadId.value_or(QString()).toStdString(), threadId);
    QCOMPARE(controller.projectDirectory().value_or(QString()), folder);
    QVERIFY(zelvora::test::awaitTask(controller.send(QString::fromStdString(kStudioTask))));
    QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 30000);
    QCOMPARE(controller.error(), std::nullopt);
    const BrennikProject *continued = controller.project();
    QVERIFY(std::any_of(continued->messages.begin(), continued->messages.end(), [](const Json &message) {
        return message.value("role", "") == "assistant" && message.value("text", "") == kStudioAnswer;
    }));
    // The model saw the editor's conversation before the studio's task.
    const std::vector<Json> requests = engine.requests();
    QCOMPARE(requests.size(), std::size_t(2));
    // Index 1 is the studio's turn, as index 0 came from the editor. Finding the last part as well
    // shows that the earlier output was passed on up to its end.
    const std::string seen = requests[1].value("input", Json::array()).dump();
    QVERIFY(seen.find(kEditorTask) != std::string::npos);
    QVERIFY(seen.find(part(kEditorParts)) != std::string::npos);
    QVERIFY(seen.find(kStudioTask) != std::string::npos);

    // The full history page shows the newest messages first, then the earlier ones.
    NetworkLink::useDeviceStore(std::make_shared<MemoryDeviceStore>());
    {
        NetworkLink link(controller, QUrl(QStringLiteral("http://127.0.0.1:9")));
        // Holds the link by reference; the link is declared before the reader, so it is destroyed
        // after it.
        auto open = [&link](Json chat) { return link.vscodeHistory(std::move(chat)); };
        VscodeHistoryReader reader(entry, open, {}, controller.clock());
        reader.resize(500, 700);
        reader.show();
        // 1 + 45 messages of the editor, 2 of the studio; a page holds 40.
        QTRY_COMPARE_WITH_TIMEOUT(shownTexts(reader).size(), 40, 30000);
        QCOMPARE(shownTexts(reader).last(), QString::fromStdString(kStudioAnswer));
        // 48 - 40 = 8 messages stay hidden: the editor's task and parts 1 to 7. The page thus
        // starts at part 8, in the middle of the editor's turn.
        QCOMPARE(shownTexts(reader).first(), QString::fromStdString(part(8)));
        QVERIFY(reader.model()->hasOlder());
        reader.findChild<QPushButton *>(QStringLiteral("history-earlier"))->click();
        // The earlier page joins the cards already shown, 8 + 40, instead of replacing them.
        QTRY_COMPARE_WITH_TIMEOUT(shownTexts(reader).size(), 48, 20000);
        QStringList expected{QString::fromStdString(kEditorTask)};
        for (int i = 1; i <= kEditorParts; ++i)
            expected << QString::fromStdString(part(i));
        expected << QString::fromStdString(kStudioTask) << QString::fromStdString(kStudioAnswer);
        QCOMPARE(shownTexts(reader), expected);
        QVERIFY(!reader.model()->hasOlder());
    }
    // The store is set for the class, not for one link, so it is reset once the link is gone.
    NetworkLink::useDeviceStore({});
    controller.dispose();
}

ZELVORA_TEST(RealEditorChatTest)
#include "real_editor_chat_test.moc"
