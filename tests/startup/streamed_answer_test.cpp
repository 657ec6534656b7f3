#include "test_support.h"

#include "../workspace/road_support.h"

#include "clock.h"
#include "coach_app.h"
#include "desktop_host/host_window.h"
#include "interrupted_task_card.h"
#include "main.h"
#include "workspace.h"
#include "workspace_panels.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTextEdit>

#include <qcoro/qcorotask.h>

#include <unistd.h>

using namespace quillon;

namespace streamed {

// Both tests write this as desktop-startup.json before the app starts; the first then expects the
// start to land in Studio mode.
const QByteArray kActivated =
    R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})";

const QStringList kSentences = {
    QStringLiteral("Сначала посмотрю, что уже есть в папке."),    QStringLiteral("Сделаю шапку с названием кафе."),
    QStringLiteral("Под ней будет список блюд с ценами."),         QStringLiteral("Цены выровняю по правому краю."),
    QStringLiteral("Добавлю кнопку «Заказать» под каждым блюдом."), QStringLiteral("Кнопки сделаю крупными для телефона."),
    QStringLiteral("Внизу будут часы работы и адрес."),            QStringLiteral("Проверю, что страница открывается без ошибок."),
};

// The trailing space is part of the expected text. The script sends each sentence with a space
// after it and cardSaying() compares exactly, so pieces "A." and "B." have to give "A. B. " on
// both sides.
QString streamedText() { return kSentences.join(QLatin1Char(' ')) + QLatin1Char(' '); }

// A script step that carries an engine notification: a method and its params, with no id, since no
// reply is expected.
Json note(const char *method, const Json &params) { return Json{{"write", {{"method", method}, {"params", params}}}}; }

// The id stays "msg-1" here, in the streamed deltas and in the finished record, so they all speak
// of one answer. A different id would make the finished text a second message.
Json agentItem(const QString &text)
{
    return Json{{"type", "agentMessage"}, {"id", "msg-1"}, {"text", text.toStdString()}};
}

// The engine's record of the task: its turn with the owner's message, and,
// when given, the answer as the engine finished it.
Json taskTurn(const QString &prompt, const char *status, std::optional<QString> answer)
{
    // The owner's message is present whatever the status. Its text must equal the prompt typed
    // into the composer.
    Json items = Json::array({Json{{"type", "userMessage"},
                                   {"id", "u-1"},
                                   {"content", Json::array({{{"type", "text"}, {"text", prompt.toStdString()}}})}}});
    // No value leaves a turn with the owner's message alone, which is the interrupted case. An
    // empty string is still a value and would add an empty answer.
    if (answer)
        items.push_back(agentItem(*answer));
    return Json{{"id", "turn-1"}, {"status", status}, {"items", items}};
}

// One start of the studio whose start-up object belongs to its window's
// content, as the host program makes it: a close takes both.
struct StudioWindow {
    // Owns the start-up object through Qt's parent link. After close() the QPointer below reads
    // null, so controller() and home() must not be called any more; take what is needed from them
    // first.
    std::unique_ptr<QWidget> content = std::make_unique<QWidget>();
    QPointer<AppStartup> startup;

    StudioWindow(const zelvora::test::TempHome &home, TestClock &clock)
    {
        content->resize(1100, 760);
        content->show();
        StartupOptions options;
        // Held by pointer, so the clock has to outlive the window. The test declares it before any
        // StudioWindow.
        options.clock = &clock;
        options.programPath = home.file(QStringLiteral("installation/zelvora_network"));
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        // An exit request during the test counts as a failure. QFAIL returns from this lambda
        // only, so the code that asked for the exit carries on.
        options.exitProcess = [](int code) { QFAIL(qPrintable(QStringLiteral("exit %1").arg(code))); };
        startup = new AppStartup(*content, {}, options, content.get());
        // Runs the event loop until the start-up coroutine ends, so mode() and controller() can be
        // used as soon as the constructor returns.
        QCoro::waitFor(startup->main());
    }
    BrennikController *controller() const { return startup->controller(); }
    CoachHome *home() const { return startup->coachApp() ? startup->coachApp()->home() : nullptr; }
    void close() { content.reset(); }
};

// Matches the whole text and gives the first such card, or null. Callers look the card up again
// for each check instead of holding a pointer while the event loop may rebuild the list.
ConversationMessageCard *cardSaying(CoachHome *home, const QString &text)
{
    for (ConversationMessageCard *card : home->messageCards()) {
        if (card->message().text == text)
            return card;
    }
    return nullptr;
}

// A null card gives false, so this can be polled before the card exists. For the same reason a
// negated check proves something only once the card is known to be there.
bool markShown(ConversationMessageCard *card)
{
    auto *mark = card ? card->findChild<QLabel *>(QStringLiteral("message-cut-off")) : nullptr;
    // isVisibleTo() asks whether the mark would show if the card did, so the result does not
    // depend on the window being on screen.
    return mark && mark->isVisibleTo(card) && mark->text() == ConversationMessageCard::kCutOffText;
}

// Does nothing unless the variable names a folder. Pending events are handled first, so the
// picture has the latest layout.
void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The engine's session log of the chat's thread, which the history reader
// looks at; `event` is the last task event written to it.
void writeSessionLog(const QString &path, const char *event)
{
    // Append keeps earlier events, so the newest is the last line. The folder must exist already,
    // as opening a file does not create it. A failed check here leaves this helper, not the
    // calling test.
    QFile log(path);
    QVERIFY(log.open(QIODevice::Append));
    log.write(QByteArray::fromStdString(Json{{"type", "event_msg"}, {"payload", {{"type", event}}}}.dump() + "\n"));
}

} // namespace streamed

// An answer that was streaming when the window closed, as the owner meets it
// on the next start.
class StreamedAnswerTest : public QObject {
    Q_OBJECT
private slots:
    void keptAcrossRestartUntilTheEngineHoldsIt();
    void windowCloseWritesWhatStreamed();
};

void StreamedAnswerTest::keptAcrossRestartUntilTheEngineHoldsIt()
{
    using namespace streamed;
    zelvora::test::TempHome home;
    TestClock clock;
    QTcpServer unused;
    // Port 0 lets the system pick a free port. Closing the server again leaves an address where
    // nothing listens, so a relay connection is refused at once instead of reaching a real
    // service.
    QVERIFY(unused.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = unused.serverPort();
    unused.close();
    qputenv("BRENNIK_RELAY_URL", QStringLiteral("http://127.0.0.1:%1/").arg(closedPort).toUtf8());
    qputenv("BRENNIK_AUTOCONNECT", "1");
    qputenv("BRENNIK_CODEX_BIN", zelvora::test::peerPath(QStringLiteral("fake_engine")).toUtf8());
    // Runs on an early return from a failed check too, so these settings do not leak into later
    // tests. It is made before the windows and therefore runs after they are destroyed.
    const auto unset = qScopeGuard([] {
        for (const char *name : {"BRENNIK_RELAY_URL", "BRENNIK_AUTOCONNECT", "BRENNIK_CODEX_BIN", "FAKE_ENGINE_SCENARIO",
                                 "FAKE_ENGINE_RECORD"})
            qunsetenv(name);
    });
    zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), kActivated);
    QDir().mkpath(home.file(QStringLiteral("installation")));
    zelvora::test::writeFile(home.file(QStringLiteral("installation/zelvora_network")), "program");
    const QString scenario = home.file(QStringLiteral("scenario.json"));
    const QString record = home.file(QStringLiteral("record.jsonl"));
    qputenv("FAKE_ENGINE_SCENARIO", scenario.toUtf8());
    qputenv("FAKE_ENGINE_RECORD", record.toUtf8());
    const QString prompt = QStringLiteral("Сделай страницу меню для кафе");
    const QString log = home.file(QStringLiteral(".codex/sessions/2026/12/15/rollout-2026-12-15T03-38-08-thr-1.jsonl"));
    QDir().mkpath(QFileInfo(log).path());

    // The task streams its answer piece by piece, and the engine never ends it.
    Json answers = road::signedInAnswers();
    // The turn id in this reply has to match the one in the notifications below, or the pieces
    // would belong to another turn.
    answers["turn/start"] = Json::array({{{"result", {{"turn", {{"id", "turn-1"}}}}}}});
    // The script first waits for the turn/start request, so no piece can come before the task it
    // answers.
    Json script = Json::array({
        Json{{"await", "turn/start"}},
        note("turn/started", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}),
        note("item/started", {{"threadId", "thr-1"}, {"turnId", "turn-1"}, {"item", agentItem(QString())}}),
    });
    for (const QString &sentence : kSentences) {
        script.push_back(note("item/agentMessage/delta", {{"threadId", "thr-1"},
                                                          {"turnId", "turn-1"},
                                                          {"itemId", "msg-1"},
                                                          {"delta", QString(sentence + QLatin1Char(' ')).toStdString()}}));
    }
    zelvora::test::writeFile(scenario, QByteArray::fromStdString(Json{{"answers", answers}, {"script", script}}.dump()));
    // Declared outside the block because the second start needs the folder after the first window
    // and its controller are gone.
    std::string folder;
    {
        StudioWindow studio(home, clock);
        QCOMPARE(studio.startup->mode(), AppStartup::Mode::Studio);
        BrennikController *controller = studio.controller();
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected() && controller->authenticated(), 60000);
        CoachHome *home = studio.home();
        auto *field = home->findChild<QPlainTextEdit *>(QStringLiteral("composer-input"));
        QVERIFY(field && field->isVisible());
        field->setFocus();
        // Typed as a keyboard layout would give it: QTest types ASCII only.
        field->insertPlainText(prompt);
        auto *send = home->findChild<QPushButton *>(QStringLiteral("composer-send"));
        // The composer takes the task once it has drawn the connection.
        QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 60000);
        QTest::mouseClick(send, Qt::LeftButton);
        // Equality with the full text means all eight pieces have arrived. No completion is
        // scripted, so the message must still be streaming and the controller busy.
        QTRY_VERIFY_WITH_TIMEOUT(cardSaying(home, streamedText()), 60000);
        QVERIFY(cardSaying(home, streamedText())->message().streaming);
        QVERIFY(controller->busy());
        // Copied before the close, which destroys the controller.
        folder = controller->projectDirectory()->toStdString();
        // The window closes while the answer is still being written.
        studio.close();
    }

    // The next start: the engine's record of the turn holds the owner's
    // message only, as the engine keeps a turn it never finished.
    answers["thread/resume"] = Json::array(
        {{{"result", {{"thread", {{"id", "thr-1"}, {"turns", Json::array({taskTurn(prompt, "interrupted", {})})}}}}}}});
    // Rewrites the scenario from a copy of the base answers, so one history does not carry over
    // into the next. The brief replies give the thread's folder and log path, the full one its
    // turns. The turn list is refused with -32601, JSON-RPC's "method not found", which leaves
    // thread/read as the source of the turns.
    const auto history = [&](const Json &turn) {
        Json read = answers;
        const Json brief = {{"result", {{"thread", {{"id", "thr-1"}, {"cwd", folder}, {"path", log.toStdString()}}}}}};
        const Json full = {{"result", {{"thread", {{"id", "thr-1"}, {"cwd", folder}, {"turns", Json::array({turn})}}}}}};
        read["thread/read"] = Json::array({brief, brief, full});
        read["thread/turns/list"] = Json::array({{{"error", {{"code", -32601}, {"message", "unknown method"}}}}});
        zelvora::test::writeFile(scenario, QByteArray::fromStdString(Json{{"answers", read}}.dump()));
    };
    // The scenario and the log must both be in place before the window below opens, since the
    // history is read at the connect.
    history(taskTurn(prompt, "interrupted", {}));
    writeSessionLog(log, "turn_aborted");

    StudioWindow studio(home, clock);
    BrennikController *controller = studio.controller();
    CoachHome *shown = studio.home();
    QVERIFY(shown);
    QTRY_VERIFY_WITH_TIMEOUT(controller->connected() && !controller->journalPending(), 60000);
    // The engine's history, read at the connect, does not hold the answer: it stays.
    QTRY_VERIFY_WITH_TIMEOUT(!controller->historyRefreshing() && zelvora::test::readFile(record).contains("\"includeTurns\":true"),
                             60000);
    // By now the record shows that a read with turns was requested. Without that, an idle refresh
    // flag could also mean that no refresh had begun.
    QTRY_VERIFY_WITH_TIMEOUT(shown->findChild<QFrame *>(QStringLiteral("interruptedTask")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(markShown(cardSaying(shown, streamedText())), 60000);
    QVERIFY(cardSaying(shown, prompt));
    // The text is kept but no longer live: nothing continues this answer after the restart.
    QVERIFY(!cardSaying(shown, streamedText())->message().streaming);
    shot(studio.content.get(), QStringLiteral("streamed-answer-after-restart"));

    // «Проверить» reads the thread again: the answer is still there.
    const int resumes = zelvora::test::readFile(record).count("\"method\":\"thread/resume\"");
    QTest::mouseClick(shown->findChild<QPushButton *>(QStringLiteral("interruptedCheck")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(controller->phase(), QStringLiteral("Проверено: история чата прочитана заново"), 60000);
    // Exactly one more resume than before the click, so the phase text above comes with a real
    // request to the engine.
    QCOMPARE(zelvora::test::readFile(record).count("\"method\":\"thread/resume\""), resumes + 1);
    QTRY_VERIFY_WITH_TIMEOUT(markShown(cardSaying(shown, streamedText())), 60000);

    // A later refresh whose history still lacks the answer keeps it.
    writeSessionLog(log, "turn_aborted");
    const int reads = zelvora::test::readFile(record).count("\"includeTurns\":true");
    // Moves the test clock by one whole refresh interval, so the refresh falls due without a real
    // wait.
    clock.advance(BrennikController::kHistoryRefreshMs);
    // The count was taken before the clock moved, so a higher one proves a new read. It may rise
    // by more than one.
    QTRY_VERIFY_WITH_TIMEOUT(zelvora::test::readFile(record).count("\"includeTurns\":true") > reads, 60000);
    // Waits for the refresh to end before looking at the card. Checked earlier, the old card would
    // pass without the new history having been applied.
    QTRY_VERIFY_WITH_TIMEOUT(!controller->historyRefreshing(), 60000);
    QVERIFY(markShown(cardSaying(shown, streamedText())));

    // Once the engine's history holds the turn's answer, it takes its place.
    const QString finished = streamedText() + QStringLiteral("Страница меню готова.");
    // The finished text begins with the streamed text and adds a sentence, so the exact match in
    // cardSaying() tells the two cards apart.
    history(taskTurn(prompt, "completed", finished));
    writeSessionLog(log, "task_complete");
    clock.advance(BrennikController::kHistoryRefreshMs);
    QTRY_VERIFY_WITH_TIMEOUT(cardSaying(shown, finished), 60000);
    QVERIFY(!markShown(cardSaying(shown, finished)));
    QVERIFY(!cardSaying(shown, streamedText()));
    // Counts the cards that are not the owner's. Two would mean that the finished answer was added
    // beside the cut-off one instead of replacing it.
    int answersShown = 0;
    for (ConversationMessageCard *card : shown->messageCards())
        answersShown += card->message().fromOwner ? 0 : 1;
    QCOMPARE(answersShown, 1);
    shot(studio.content.get(), QStringLiteral("streamed-answer-replaced"));
    studio.close();
}

// The host window's own close while an answer streams, over the real app
// logic: what the window showed is on disk when the close has run. The app
// takes its installation lock beside the folder of the program it runs in,
// so the window opens in a run of this test from a folder of its own.
void StreamedAnswerTest::windowCloseWritesWhatStreamed()
{
    using namespace streamed;
    // Used only in the child run, which inherits the variable. It must point at the profile that
    // the parent run fills below.
    const QString profile = qEnvironmentVariable("BRENNIK_DATA_DIR") + QStringLiteral("/studio");
    // The parent sets this variable for the child alone. This branch returns before the code that
    // starts a process, so the child does not start another.
    if (qEnvironmentVariableIsSet("ZELVORA_STREAMED_CLOSE")) {
        desktop_host::HostWindow window({zelvora::test::binPath(QStringLiteral("data/app.so")), {}}, false);
        QVERIFY(window.open(QStringLiteral("Зельвора"), QPoint(0, 0), QSize(1100, 760)));
        // The answer as the window draws it, once a few pieces are in.
        const auto shownAnswer = [&window]() -> QString {
            // An empty result stands for "not drawn yet", which lets the wait below poll it.
            for (QTextEdit *text : window.findChildren<QTextEdit *>()) {
                if (text->isVisible() && text->toPlainText().startsWith(QStringLiteral("Часть 0.")))
                    return text->toPlainText();
            }
            return {};
        };
        QTRY_VERIFY_WITH_TIMEOUT(shownAnswer().contains(QStringLiteral("Часть 4.")), 60000);
        // Taken before the close. Pieces may still arrive in between, so the stored text can be
        // longer: a window showing up to "Часть 6." may leave a file that runs to "Часть 7.". The
        // check below therefore asks for a prefix, not equality.
        const QString atClose = shownAnswer();
        window.close();
        QVERIFY(!window.content());
        // What the profile holds now, as the next start reads it.
        BrennikController reread(profile);
        // A new controller loads the profile from disk, so the checks do not lean on anything the
        // closed window held in memory.
        QCoro::waitFor(reread.load(false));
        QVERIFY(reread.project());
        const std::vector<Json> &messages = reread.project()->messages;
        // The owner's message stored by the parent run, plus the one kept answer.
        QCOMPARE(messages.size(), std::size_t(2));
        const QString kept = QString::fromStdString(messages[1].value("text", std::string()));
        QVERIFY2(kept.startsWith(atClose), qPrintable(kept + QStringLiteral(" / ") + atClose));
        // A missing flag reads as JSON null, which does not equal true, so an unmarked answer
        // fails.
        QVERIFY(messages[1].value("cut_off", Json()) == Json(true));
        return;
    }

    zelvora::test::TempHome home;
    const QString installation = home.file(QStringLiteral("installation"));
    QDir().mkpath(installation);
    const QString program = installation + QStringLiteral("/zelvora_network");
    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    // A hard link gives the program a real path in the new folder without copying it. A symbolic
    // link would not do, as Linux resolves it back to the original when a program asks for its own
    // path. Linking fails across file systems, hence the copy.
    if (::link(self.constData(), QFile::encodeName(program).constData()) != 0)
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), kActivated);
    BrennikProject project(QStringLiteral("p-1"), QStringLiteral("Кафе"));
    project.threadId = QStringLiteral("thr-1");
    // The only stored message. The thread id ties the project to "thr-1", the thread whose resume
    // starts the script.
    project.messages.push_back(Json{{"role", "user"}, {"text", "Сделай страницу меню"}, {"provider_thread_id", "thr-1"}});
    QDir().mkpath(home.dataDir() + QStringLiteral("/studio/projects/p-1"));
    // The selected id must name the project in the list, so the window opens on this chat.
    zelvora::test::writeFile(home.dataDir() + QStringLiteral("/studio/environment.json"),
                             QByteArray::fromStdString(Json{{"schema", 2},
                                                            {"projectRoots", Json::array()},
                                                            {"selectedId", "p-1"},
                                                            {"model", nullptr},
                                                            {"projects", Json::array({project.toJson()})}}
                                                           .dump()));
    // Once the chat's thread is resumed, the engine writes an answer that does
    // not end before the window does.
    Json script = Json::array({
        Json{{"await", "thread/resume"}},
        note("turn/started", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}),
        note("item/started", {{"threadId", "thr-1"}, {"turnId", "turn-1"}, {"item", agentItem(QString())}}),
    });
    // 3000 pieces with 20 ms after each take at least 60 seconds, far longer than the few pieces
    // the child waits for, so the answer is still streaming at the close.
    for (int piece = 0; piece < 3000; ++piece) {
        script.push_back(note("item/agentMessage/delta", {{"threadId", "thr-1"},
                                                          {"turnId", "turn-1"},
                                                          {"itemId", "msg-1"},
                                                          {"delta", "Часть " + std::to_string(piece) + ". "}}));
        script.push_back(Json{{"sleepMs", 20}});
    }
    const QString scenario = home.file(QStringLiteral("scenario.json"));
    zelvora::test::writeFile(scenario,
                             QByteArray::fromStdString(Json{{"answers", road::signedInAnswers()}, {"script", script}}.dump()));

    // Copied after the temporary home is set up, then extended for the child only; this process
    // keeps its own environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZELVORA_STREAMED_CLOSE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("BRENNIK_AUTOCONNECT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("BRENNIK_CODEX_BIN"), zelvora::test::peerPath(QStringLiteral("fake_engine")));
    environment.insert(QStringLiteral("BRENNIK_RELAY_URL"), QStringLiteral("http://127.0.0.1:9/"));
    environment.insert(QStringLiteral("FAKE_ENGINE_SCENARIO"), scenario);
    environment.insert(QStringLiteral("ZELVORA_MESSAGE_BOXES"), QStringLiteral("stderr"));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    // Names the class and the method, so the child runs this one test.
    run.start(program, {QStringLiteral("-class"), QStringLiteral("StreamedAnswerTest"),
                        QStringLiteral("windowCloseWritesWhatStreamed")});
    QVERIFY(run.waitForStarted());
    // Longer than the child's own 60-second wait, so the child can report its failed check before
    // the parent gives up.
    const bool ended = run.waitForFinished(180000);
    const QString output = QString::fromUtf8(run.readAll());
    if (!ended)
        run.kill();
    // What the run in the window reported, without its noise.
    QStringList report;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("StreamedAnswerTest::")) || line.contains(QLatin1String("Loc: [")))
            report << line;
    }
    // The filtered report is the failure message, so a failed check in the child can be read from
    // the parent's output.
    QVERIFY2(ended && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, qPrintable(report.join(u'\n')));
    // A clean exit is not enough: a run that matched no test could also end with code 0. The PASS
    // line proves that this method ran.
    QVERIFY2(output.contains(QStringLiteral("PASS   : StreamedAnswerTest::windowCloseWritesWhatStreamed")),
             qPrintable(report.join(u'\n')));
}

ZELVORA_TEST(StreamedAnswerTest)
#include "streamed_answer_test.moc"
