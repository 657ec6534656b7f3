/*
 * Runs a BrennikController through its exchange with a scripted engine: connecting, signing in,
 * sending, streaming, approvals, account switches and resuming a thread. A Road gives a test its
 * own profile, clock and engine; the scenario is set before the connect, and requests() reads back
 * what the controller sent. Many notifications are handed straight to _event, so their effect can
 * be checked on the next line. What has to travel through the engine process is polled with the
 * QTRY macros instead, because it arrives by way of the event loop. Time passes only when a test
 * advances the clock, which lets timeouts and retry waits be checked to the millisecond.
 */
#include "road_support.h"

#include "codex_bridge.h"
#include "errors.h"

#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>

#include <semaphore>

#include <sys/inotify.h>

#include <unistd.h>

using namespace quillon;
using road::failureOf;
using road::Road;

#include "json_metatype.h"

namespace {

// Runs a task on the loop while the test moves the clock.
template <typename T>
struct Running {
    // Empty until the task returns, and still empty if it threw, so a result of false can be told
    // from a failure.
    std::optional<T> value;
    QString failure;
    // Set last, after the value or the failure is in place, so a poll on it sees a complete
    // outcome.
    bool done = false;
};

// Awaits the task in a coroutine of its own and writes the outcome to out, which must therefore
// outlive the task. The test stays free to move the clock meanwhile. Exceptions become text here
// because the outer task is not awaited by its callers.
template <typename T>
QCoro::Task<> track(QCoro::Task<T> task, Running<T> *out)
{
    try {
        out->value = co_await std::move(task);
    } catch (const UserError &error) {
        // A UserError has its own text, which is kept as it is; other exceptions go through
        // what().
        out->failure = error.text();
    } catch (const std::exception &error) {
        out->failure = QString::fromUtf8(error.what());
    }
    out->done = true;
}

// Replaces the entry of a single method and leaves the other signed-in answers alone, so the
// connect itself still succeeds.
Json answersWith(const char *method, const Json &answer)
{
    Json answers = road::signedInAnswers();
    answers[method] = Json::array({answer});
    return answers;
}

// Connected, signed in, with an internal project bound to thread "thr-1".
void ready(Road &road, const Json &answers = road::signedInAnswers())
{
    // The order matters: the scenario must stand before the engine starts, and the project must
    // exist for the connect to bind a thread to it. The last check makes sure tests can address
    // their events to thr-1.
    road.scenario(Json{{"answers", answers}});
    QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
    road.connect();
    QVERIFY(road.controller->connected());
    QCOMPARE(road.controller->currentThread().value_or(QString()), QStringLiteral("thr-1"));
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name, which then runs once for
// each row. Slots that need a controller build their own Road, so they do not depend on the order
// they run in.
class EngineRoadTest : public QObject {
    Q_OBJECT
private slots:
    void connectSignedIn()
    {
        Road road;
        ready(road);
        QCOMPARE(road.controller->phase(), QStringLiteral("Codex подключён. Можно разговаривать"));
        // The engine's default is shown, not taken as the owner's choice.
        QVERIFY(!road.controller->model());
        // Model and effort come from the engine's defaults here; model() above stays empty because
        // the owner picked nothing. sandboxByMode shows the other half: such defaults are not sent
        // with a turn.
        QCOMPARE(road.controller->shownModel().value_or(QString()), QStringLiteral("m-1"));
        QCOMPARE(road.controller->shownEffort().value_or(QString()), QStringLiteral("medium"));
        QCOMPARE(road.controller->retryAttempt(), 0);
        const Json health = road.health();
        JSON_COMPARE(health["state"], Json("ready"));
        JSON_COMPARE(health["connected"], Json(true));
        JSON_COMPARE(health["schema"], Json(1));
        QVERIFY(QString::fromStdString(health["time"].get<std::string>()).endsWith(QLatin1Char('Z')));
        // The thread of an internal project carries the learning instructions.
        const auto starts = road.requests("thread/start");
        QCOMPARE(starts.size(), std::size_t(1));
        QVERIFY(starts[0]["params"].contains("developerInstructions"));
        JSON_COMPARE(starts[0]["params"]["approvalsReviewer"], Json("user"));
        // The engine may ask the owner questions in its default mode.
        JSON_COMPARE(starts[0]["params"]["config"], (Json{{"features", {{"default_mode_request_user_input", true}}}}));
        // The keys are checked in the order they were written. A sorted object would begin with
        // approvalsReviewer, so this also proves that insertion order survives the way to the
        // engine.
        QCOMPARE(starts[0]["params"].begin().key(), std::string("cwd"));
        QCOMPARE(std::next(starts[0]["params"].begin()).key(), std::string("config"));
        // A new thread has no id to send yet; the id comes back in the answer and is stored in the
        // project, as the check below shows.
        QVERIFY(!starts[0]["params"].contains("threadId"));
        QCOMPARE(road.controller->project()->threadId.value_or(QString()), QStringLiteral("thr-1"));
    }

    void connectWithoutSignInKeepsModel()
    {
        // The model is in the store before the connect, so it counts as the owner's choice.
        Road road(Json{{"schema", 2}, {"projectRoots", Json::array()}, {"selectedId", nullptr}, {"model", "m-keep"},
                       {"projects", Json::array()}});
        QCOMPARE(road.controller->model().value_or(QString()), QStringLiteral("m-keep"));
        // A null account together with requiresOpenaiAuth is how the engine says that nobody is
        // signed in. The link itself is up, so connected and authenticated must differ.
        road.scenario(Json{{"answers", answersWith("account/read", {{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}})}});
        road.connect();
        QVERIFY(road.controller->connected());
        QVERIFY(!road.controller->authenticated());
        QCOMPARE(road.controller->phase(), QStringLiteral("Осталось войти в аккаунт"));
        JSON_COMPARE(road.health()["state"], Json("login_required"));
        QVERIFY(road.controller->models().empty());
        // Without an account the model list is not even asked for, which leaves models() empty.
        // That empty list must not be read as the chosen model having gone.
        QVERIFY(road.requests("model/list").empty());
        QCOMPARE(road.controller->model().value_or(QString()), QStringLiteral("m-keep"));
        // Saving after the connect shows that the choice survives on disk too, not just in memory.
        QCOMPARE(failureOf(road.controller->save()), QString());
        QVERIFY(zelvora::test::readFile(road.profile + QStringLiteral("/environment.json")).contains("\"m-keep\""));
    }

    void healthRecordIsReplacedWhole()
    {
        Road road;
        // A second name of the old file keeps the old content: the record
        // is written beside it and renamed over, never rewritten in place.
        const QString health = road.profile + QStringLiteral("/connection-health.json");
        const QString other = road.home.file(QStringLiteral("health-copy.json"));
        zelvora::test::writeFile(health, "old");
        // The hard link gives one file two names. A rename over the first name leaves the second
        // with the old content, while a write in place would change what both names show.
        QVERIFY(::link(QFile::encodeName(health).constData(), QFile::encodeName(other).constData()) == 0);
        ready(road);
        JSON_COMPARE(road.health()["state"], Json("ready"));
        QCOMPARE(zelvora::test::readFile(other), QByteArray("old"));
        // The temporary file beside the record must be gone once it has been renamed.
        QVERIFY(!QFileInfo::exists(health + QStringLiteral(".tmp")));
    }

    // The records of a connect are not written on the loop: the connect ends
    // while the writer is held, and the records then land in their order,
    // the last one whole, keys as they always stood.
    void healthRecordIsWrittenBesideTheLoop()
    {
        Road road;
        const QString path = road.profile + QStringLiteral("/connection-health.json");
        // Starts at zero, so the job queued next blocks the background writer until the test
        // releases it. Records queued by the connect have to wait behind that job.
        std::binary_semaphore held(0);
        writeInBackground([&held] { held.acquire(); });
        // Covers a check that fails and returns early. The queued job refers to held on this
        // stack, so the guard lets it go and waits for the writer before held is destroyed.
        auto release = qScopeGuard([&held] {
            held.release();
            waitForBackgroundWrites();
        });
        ready(road);
        // The connect is complete and checked by ready(), yet no record exists: the loop did not
        // wait for the disk.
        QVERIFY(!QFileInfo::exists(path));
        // Dismissed before the release by hand, because a binary semaphore must not be released
        // past its maximum of one.
        release.dismiss();
        held.release();
        const Json health = road.health();
        std::vector<std::string> keys;
        for (auto it = health.begin(); it != health.end(); ++it)
            keys.push_back(it.key());
        // Compared as a list, so a key that moves, disappears or is added fails the test.
        QCOMPARE(keys, (std::vector<std::string>{"schema", "state", "time", "connected", "authenticated", "connecting",
                                                 "wanted", "retry_attempt"}));
        JSON_COMPARE(health["state"], Json("ready"));
        JSON_COMPARE(health["connecting"], Json(false));
        JSON_COMPARE(health["authenticated"], Json(true));
        // The clock has not been moved, so the time in the record can be compared exactly.
        QCOMPARE(QString::fromStdString(health["time"].get<std::string>()), road.clock.isoUtcMillis());
    }

    void deletedProjectFolderStaysDeleted()
    {
        Road road;
        const QString root = road.home.file(QStringLiteral("roots/work"));
        const QString folder = root + QStringLiteral("/app");
        QDir().mkpath(folder);
        QCOMPARE(failureOf(road.controller->addProjectRoot(root)), QString());
        QCOMPARE(failureOf(road.controller->openDirectory(folder)), QString());
        // Removed after it was opened, so the project is still selected when the connect looks for
        // its folder.
        QVERIFY(QDir(folder).removeRecursively());
        road.scenario(Json{{"answers", road::signedInAnswers()}});
        road.connect();
        QVERIFY(!road.controller->connected());
        // The owner's folder is not made again: the connect stops with an error, and the check
        // below confirms that nothing appeared at the path.
        QCOMPARE(road.controller->error().value_or(QString()), QStringLiteral("Папка проекта недоступна"));
        QVERIFY(!QFileInfo::exists(folder));
        // Our own folder of an internal project is made when missing.
        road.controller->disconnect();
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Свой"))), QString());
        // An internal project lives under the profile, in a folder named by its id. It is removed
        // in the same way, but here the connect restores it and goes on.
        const QString own = road.profile + QStringLiteral("/projects/") + road.controller->project()->id;
        QVERIFY(QDir(own).removeRecursively());
        road.connect();
        QVERIFY(road.controller->connected());
        QVERIFY(QFileInfo(own).isDir());
    }

    void reconnectBackOff()
    {
        Road road;
        int attempts = 0;
        // Counts attempts by the changed signal together with the phase that a starting attempt
        // shows. A second signal in the same phase would count twice, so the exact counts below
        // also hold the signal to one per attempt.
        QObject::connect(road.controller.get(), &BrennikController::changed, [&] {
            if (road.controller->connecting() && road.controller->phase() == QStringLiteral("Подключаем Codex"))
                ++attempts;
        });
        const QString missing = road.home.file(QStringLiteral("no-engine"));
        // Started without awaiting it, so the test can follow the attempt through the controller's
        // state. The binary does not exist, so this attempt and each retry fail.
        runDetachedAttempt(road, missing);
        QTRY_VERIFY(!road.controller->connecting());
        QCOMPARE(attempts, 1);
        JSON_COMPARE(road.health()["state"], Json("failed"));
        QVERIFY(road.health().contains("error_category"));
        QCOMPARE(road.controller->phase(), QStringLiteral("Codex не подключён. Повторяем подключение"));
        // The wait doubles from two seconds: 2000, 4000, 8000, 16000. The next doubling would give
        // 32000 and is held at 30000, where it stays.
        const qint64 waits[] = {2000, 4000, 8000, 16000, 30000, 30000};
        for (int i = 0; i < 6; ++i) {
            // One millisecond short of the wait nothing may start. For i = 0 the count is still 1
            // at 1999 ms and becomes 2 at 2000.
            road.clock.advance(waits[i] - 1);
            QCoreApplication::processEvents();
            QCOMPARE(attempts, i + 1);
            road.clock.advance(1);
            QTRY_COMPARE(attempts, i + 2);
            // The attempt has to fail before the clock moves on, so that the next wait is already
            // running.
            QTRY_VERIFY(!road.controller->connecting());
        }
        // Seven attempts have failed, yet the counter stands at 4. That is the step at which 2000
        // doubled four times passes the limit, and it does not grow beyond it.
        QCOMPARE(road.controller->retryAttempt(), 4);
        road.controller->disconnect();
        JSON_COMPARE(road.health()["state"], Json("disabled"));
        // Twice the longest wait passes without an attempt, so the disconnect also cancelled the
        // retry that was due. The count stays at the first attempt plus six retries.
        road.clock.advance(60000);
        QCoreApplication::processEvents();
        QCOMPARE(attempts, 7);
    }

    // A failed attempt speaks of a lost link only when there was one.
    void failedAttemptSaysWhetherALinkWasLost()
    {
        Road road;
        const QString missing = road.home.file(QStringLiteral("no-engine"));
        // A missing binary does not make connect() throw. The failure shows in error(), in the
        // phase and in the health record.
        QCOMPARE(failureOf(road.controller->connect(missing)), QString());
        QVERIFY(!road.controller->connected());
        QVERIFY(road.controller->error());
        QCOMPARE(road.controller->phase(), QStringLiteral("Codex не подключён. Повторяем подключение"));
        JSON_COMPARE(road.health()["state"], Json("failed"));

        ready(road);
        // The engine's end is reported as a notification, and this is what marks the link as lost.
        road.controller->_event(Json{{"method", "bridge/disconnected"}, {"params", {{"code", 1}}}});
        QCOMPARE(road.controller->phase(), QStringLiteral("Связь прервалась. Восстанавливаем подключение"));
        QCOMPARE(failureOf(road.controller->connect(missing)), QString());
        QVERIFY(!road.controller->connected());
        // The same missing binary as in the first attempt, but another phase, because a working
        // link came before it.
        QCOMPARE(road.controller->phase(), QStringLiteral("Связь с Codex прервалась. Повторяем подключение"));

        // The owner closed the link: the next failure lost nothing.
        road.controller->disconnect();
        // The failed attempt repeated after a disconnect asked for by the owner gives the first
        // wording again, so the disconnect cleared the memory of the lost link.
        QCOMPARE(failureOf(road.controller->connect(missing)), QString());
        QCOMPARE(road.controller->phase(), QStringLiteral("Codex не подключён. Повторяем подключение"));
        JSON_COMPARE(road.health()["state"], Json("failed"));
    }

    void sandboxByMode_data()
    {
        QTest::addColumn<bool>("fullAccess");
        QTest::addColumn<bool>("review");
        QTest::addColumn<QString>("approval");
        QTest::addColumn<QString>("sandbox");
        QTest::newRow("default") << false << false << QStringLiteral("on-request") << QStringLiteral("workspaceWrite");
        QTest::newRow("full access") << true << false << QStringLiteral("never") << QStringLiteral("dangerFullAccess");
        QTest::newRow("review") << false << true << QStringLiteral("on-request") << QStringLiteral("readOnly");
        // With both flags set the review decides: the sandbox is read-only and approvals are asked
        // for, as if full access had not been given.
        QTest::newRow("review wins over full access") << true << true << QStringLiteral("on-request") << QStringLiteral("readOnly");
    }
    void sandboxByMode()
    {
        QFETCH(bool, fullAccess);
        QFETCH(bool, review);
        QFETCH(QString, approval);
        QFETCH(QString, sandbox);
        Road road;
        ready(road, answersWith("turn/start", {{"result", {{"turn", {{"id", "turn-1"}}}}}}));
        QString begun;
        QString bound;
        // The journal hears of the turn twice: begin gets the thread alone, since no turn id
        // exists yet, and bind adds the id once the engine's answer has brought it.
        road.controller->turnJournalBegin = [&](const QString &thread) { begun = thread; };
        road.controller->turnJournalBind = [&](const QString &thread, const QString &turn) { bound = thread + "/" + turn; };
        // The spaces around the text are deliberate. Both the input sent to the engine and the
        // message in the chat must come out trimmed.
        const bool sent = zelvora::test::awaitTask(road.controller->send(QStringLiteral("  Сделай сайт  "), {}, fullAccess, review));
        QVERIFY(sent);
        QCOMPARE(begun, QStringLiteral("thr-1"));
        QCOMPARE(bound, QStringLiteral("thr-1/turn-1"));
        QCOMPARE(road.controller->activeTurnId().value_or(QString()), QStringLiteral("turn-1"));
        QVERIFY(road.controller->busy());
        const auto starts = road.requests("turn/start");
        QCOMPARE(starts.size(), std::size_t(1));
        const Json params = starts[0]["params"];
        QCOMPARE(QString::fromStdString(params["approvalPolicy"].get<std::string>()), approval);
        QCOMPARE(QString::fromStdString(params["sandboxPolicy"]["type"].get<std::string>()), sandbox);
        const std::string folder = road.controller->projectDirectory()->toStdString();
        JSON_COMPARE(params["cwd"], Json(folder));
        // The owner chose neither a model nor an effort, so the keys are left out and the engine
        // applies its own defaults.
        QVERIFY(!params.contains("model"));
        QVERIFY(!params.contains("effort"));
        JSON_COMPARE(params["input"], Json::array({{{"type", "text"}, {"text", "Сделай сайт"}}}));
        // Compared whole, so a review can gain no further permission unnoticed; network access is
        // switched off by name.
        if (sandbox == QLatin1String("readOnly"))
            JSON_COMPARE(params["sandboxPolicy"], (Json{{"type", "readOnly"}, {"networkAccess", false}}));
        // Writing is limited to the project's own folder: the list must hold that one entry and no
        // other.
        if (sandbox == QLatin1String("workspaceWrite"))
            JSON_COMPARE(params["sandboxPolicy"]["writableRoots"], Json::array({folder}));
        QCOMPARE(road.controller->phase(),
                 review ? QStringLiteral("Codex проверяет проект") : QStringLiteral("Codex работает над вашей задачей"));
        const Json last = road.controller->project()->messages.back();
        // Right after the send the message has just its role and text. Compared whole, this shows
        // that no turn or item ids have been added yet.
        JSON_COMPARE(last, (Json{{"role", "user"}, {"text", "Сделай сайт"}}));
    }

    void attachmentsAndConditions()
    {
        Road road;
        ready(road, answersWith("turn/start", {{"result", {{"turn", {{"id", "turn-1"}}}}}}));
        // The upper-case ending is on purpose: shot.PNG must still be taken for an image. The text
        // file is there to show what happens to an attachment that is not one.
        const std::vector<ChatAttachment> attachments{{QStringLiteral("shot.PNG"), QStringLiteral("/tmp/shot.png")},
                                                      {QStringLiteral("notes.txt"), QStringLiteral("/tmp/notes.txt")}};
        QVERIFY(zelvora::test::awaitTask(road.controller->send(QStringLiteral("Посмотри"), attachments, false, false,
                                                     QStringLiteral("Только HTML"))));
        const Json params = road.requests("turn/start")[0]["params"];
        // Two inputs from three things: the text and the image. The text file gets no input of its
        // own.
        QCOMPARE(params["input"].size(), std::size_t(2));
        JSON_COMPARE(params["input"][1], (Json{{"type", "localImage"}, {"path", "/tmp/shot.png"}}));
        const QString prompt = QString::fromStdString(params["input"][0]["text"].get<std::string>());
        // The prompt starts with what attachmentPrompt makes of the text and files and ends with
        // the project's conditions. Checking both ends fixes their order.
        QVERIFY(prompt.startsWith(attachmentPrompt(QStringLiteral("Посмотри"), attachments)));
        QVERIFY(prompt.endsWith(QStringLiteral("\n\nУсловия выбранного учебного проекта (от приложения):\nТолько HTML")));
        // The chat shows what the owner wrote and the file names. The paths and the conditions go
        // to the engine only.
        JSON_COMPARE(road.controller->project()->messages.back()["text"], Json("Посмотри\n📎 shot.PNG, notes.txt"));
    }

    void sendRefusals()
    {
        Road road;
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Проект"))), QString());
        // Blank text is refused silently: send() gives false and no error is set, unlike the
        // refusals that follow.
        QVERIFY(!zelvora::test::awaitTask(road.controller->send(QStringLiteral("   "))));
        QVERIFY(!road.controller->error());
        // No engine was ever connected here. The task is refused before it enters the chat, so it
        // does not look as if it had been sent.
        QVERIFY(!zelvora::test::awaitTask(road.controller->send(QStringLiteral("Задача"))));
        QCOMPARE(road.controller->error().value_or(QString()), QStringLiteral("Подключите помощника для отправки задачи"));
        QVERIFY(road.controller->project()->messages.empty());
        // A pending journal refuses without touching the chat, and says why.
        road.controller->setError(std::nullopt);
        // There is still no connection, yet the error now speaks of the journal. So the pending
        // journal is checked first, and its warning is not hidden behind the advice to connect.
        road.controller->turnJournalPending = [] { return true; };
        QVERIFY(!zelvora::test::awaitTask(road.controller->send(QStringLiteral("Задача"))));
        QCOMPARE(road.controller->error().value_or(QString()),
                 QStringLiteral("Результат предыдущего задания неизвестен. Требуется сверка; автоматический повтор заблокирован."));
        QVERIFY(road.controller->project()->messages.empty());
    }

    void turnStartTimeout()
    {
        Road road;
        // The engine takes the request and gives no answer, so only the time limit can end the
        // wait.
        ready(road, answersWith("turn/start", {{"none", true}}));
        bool settled = false;
        road.controller->turnJournalBegin = [](const QString &) {};
        // Must not be called in this test: without an answer nobody knows whether the turn began,
        // and settling the journal would open the way to a second run.
        road.controller->turnJournalNotStarted = [&](const QString &) { settled = true; };
        Running<bool> running;
        // Tracked, not awaited. The send ends only when the clock moves, and an awaiting test
        // could not move it.
        auto task = track(road.controller->send(QStringLiteral("Задача")), &running);
        // The request must have reached the engine before the clock moves, so that the time limit
        // is already counting.
        QTRY_COMPARE(road.requests("turn/start").size(), std::size_t(1));
        // Just inside the limit the send still waits; the next millisecond ends it.
        road.clock.advance(CodexBridge::kRequestTimeoutMs - 1);
        QCoreApplication::processEvents();
        QVERIFY(!running.done);
        road.clock.advance(1);
        QTRY_VERIFY(running.done);
        QCOMPARE(running.value, std::optional<bool>(false));
        QCOMPARE(road.controller->error().value_or(QString()),
                 QStringLiteral("Codex не подтвердил начало вовремя. Задача могла начаться: не отправляем её повторно. "
                                "Остановите или переподключитесь."));
        // After the timeout the turn is treated as possibly running: the controller stays busy and
        // uncertain, and the phase below still says that work is going on.
        QVERIFY(road.controller->uncertain());
        QVERIFY(road.controller->busy());
        QVERIFY(!settled);
        QCOMPARE(road.controller->phase(), QStringLiteral("Codex работает над вашей задачей"));
        QCOMPARE(road.controller->project()->messages.size(), std::size_t(1));
        // Nothing is sent again.
        QVERIFY(!zelvora::test::awaitTask(road.controller->send(QStringLiteral("Задача"))));
        // The second send was refused by the controller itself, since the engine has still seen a
        // single turn/start.
        QCOMPARE(road.requests("turn/start").size(), std::size_t(1));
    }

    void turnStartRefusedSettlesJournal()
    {
        Road road;
        // Unlike a timeout, an error answer proves that the turn did not begin. So the journal may
        // be settled and the controller is free again.
        ready(road, answersWith("turn/start", {{"error", {{"code", -32600}, {"message", "refused"}}}}));
        QString begun;
        QString settled;
        road.controller->turnJournalBegin = [&](const QString &thread) { begun = thread; };
        road.controller->turnJournalNotStarted = [&](const QString &thread) { settled = thread; };
        QVERIFY(!zelvora::test::awaitTask(road.controller->send(QStringLiteral("Задача"))));
        // begin was called before the refusal came, with the same thread that is settled
        // afterwards: the journal is opened first and the request follows.
        QCOMPARE(begun, QStringLiteral("thr-1"));
        QCOMPARE(settled, QStringLiteral("thr-1"));
        QVERIFY(!road.controller->busy());
        QCOMPARE(road.controller->error().value_or(QString()), QStringLiteral("refused"));
        QCOMPARE(road.controller->phase(), QStringLiteral("Задача не началась"));
        // The refused task stays in the chat, so the owner's text is not lost.
        QCOMPARE(road.controller->project()->messages.size(), std::size_t(1));
    }

    void unknownServerRequest()
    {
        Road road;
        ready(road);
        // It has both an id and a method, which makes it a request: the engine expects a reply
        // even to something the controller does not know.
        road.controller->_event(Json{{"id", 77}, {"method", "item/unknown/thing"}, {"params", Json::object()}});
        QCOMPARE(road.controller->error().value_or(QString()),
                 QStringLiteral("Codex запросил действие, которое эта версия ещё не поддерживает: item/unknown/thing. "
                                "Запрос отклонён."));
        // The refusal goes back under the same id with -32601, the JSON-RPC code for a method not
        // found. It is polled because it has to pass through the engine's input first.
        QTRY_VERIFY(road.anyRecorded([](const Json &line) {
            return line.value("id", Json()) == Json(77) && line.contains("error") && line["error"]["code"] == Json(-32601);
        }));
    }

    void approvalsAndAnswers()
    {
        Road road;
        ready(road);
        const Json request = {{"id", 5},
                              {"method", "item/commandExecution/requestApproval"},
                              {"params", {{"threadId", "thr-1"}, {"command", "ls"}}}};
        road.controller->_event(request);
        // A request of the current thread is held until the owner answers, and the phase says that
        // the engine is waiting.
        QCOMPARE(road.controller->pendingRequests().size(), std::size_t(1));
        QCOMPARE(road.controller->phase(), QStringLiteral("Codex ждёт вашего ответа"));
        // Another thread's request is not ours.
        road.controller->_event(Json{{"id", 6}, {"method", "item/tool/requestUserInput"}, {"params", {{"threadId", "thr-x"}}}});
        QCOMPARE(road.controller->pendingRequests().size(), std::size_t(1));
        road.controller->answer(request, Json{{"decision", "decline"}});
        // The request leaves the list as soon as it is answered, without waiting for the engine to
        // confirm anything.
        QVERIFY(road.controller->pendingRequests().empty());
        QCOMPARE(road.controller->phase(), QStringLiteral("Ответ отправлен Codex"));
        QTRY_VERIFY(road.anyRecorded([](const Json &line) {
            // The whole line is compared, so the reply carries the id and the result and nothing
            // besides.
            return line == Json{{"id", 5}, {"result", {{"decision", "decline"}}}};
        }));
        // This id is a string where the one before was a number; both kinds have to be matched.
        // The engine then resolves the request itself, and it must vanish without an answer from
        // the owner.
        road.controller->_event(Json{{"id", "q1"}, {"method", "item/tool/requestUserInput"}, {"params", {{"threadId", "thr-1"}}}});
        road.controller->_event(Json{{"method", "serverRequest/resolved"}, {"params", {{"threadId", "thr-1"}, {"requestId", "q1"}}}});
        QVERIFY(road.controller->pendingRequests().empty());
    }

    void resetCommandIdIsWholeText()
    {
        Road road;
        const QString id = QStringLiteral("reset-command-000001");
        // A well-formed id reaches the state check; a final line feed does not.
        QCOMPARE(failureOf(road.controller->consumeEarnedReset(id, QString(), QString())),
                 QStringLiteral("Дождитесь завершения и проверки текущей задачи"));
        // The line feed makes the same id malformed, and that is reported ahead of the busy state.
        // The two different texts show which check was reached.
        QCOMPARE(failureOf(road.controller->consumeEarnedReset(id + QLatin1Char('\n'), QString(), QString())),
                 QStringLiteral("Некорректное подтверждение сброса"));
    }

    // The account state carries the reset journal's attempt. Asked again and
    // again while the journal stays as it is, it opens no file; a rewrite of
    // the journal, or its removal, shows at the next ask.
    void resetAttemptFollowsItsJournalWithoutOpeningIt()
    {
        Road road;
        const QString journal = road.profile + QStringLiteral("/rate-limit-reset.json");
        zelvora::test::writeFile(journal, R"({"state": "started"})");
        {
            QFile file(journal);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Sets the file an hour back, so the rewrite further down surely gets another
            // modification time, even where the file system keeps times coarsely.
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        // The first ask has to come before the watch is set, because this one may open the journal
        // to learn its content.
        JSON_COMPARE(road.controller->publicAccountState()["reset_attempt"], (Json{{"state", "started"}}));

        // Non-blocking, so that reading an empty queue returns at once and does not hang the test.
        const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(opens >= 0);
        const auto cleanup = qScopeGuard([opens] { ::close(opens); });
        // Watching the folder reports opens of the files inside it, whichever way the controller
        // would go about opening the journal.
        QVERIFY(inotify_add_watch(opens, QFile::encodeName(road.profile).constData(), IN_OPEN) >= 0);
        // Empties the queue while looking, so each call tells only of opens since the one before.
        const auto opened = [opens] {
            char events[4096];
            bool any = false;
            while (::read(opens, events, sizeof events) > 0)
                any = true;
            return any;
        };
        for (int i = 0; i < 3; ++i)
            JSON_COMPARE(road.controller->publicAccountState()["reset_attempt"], (Json{{"state", "started"}}));
        QVERIFY(!opened());

        zelvora::test::writeFile(journal, R"({"state": "completed", "outcome": "applied"})");
        JSON_COMPARE(road.controller->publicAccountState()["reset_attempt"],
                     (Json{{"state", "completed"}, {"outcome", "applied"}}));
        // The rewrite opens a file in the watched folder, so this also proves that the watch works
        // and that the silence before it meant something.
        QVERIFY(opened());
        QVERIFY(QFile::remove(journal));
        // A removed journal gives an empty object, not the last known attempt and not null.
        JSON_COMPARE(road.controller->publicAccountState()["reset_attempt"], Json::object());
    }

    void answersOnAClosedLink()
    {
        Road road;
        ready(road);
        road.controller->disconnect();
        const Json request = {{"id", 8}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"command", "ls"}}}};
        // Taken in although the link is closed and the request names no thread. The other-thread
        // filter applies only where a different thread is named.
        road.controller->_event(request);
        QCOMPARE(road.controller->pendingRequests().size(), std::size_t(1));
        road.controller->answer(request, Json{{"decision", "accept"}});
        // An answer that cannot be delivered still removes the request. The error explains why,
        // and the phase must not claim that the answer went out.
        QVERIFY(road.controller->pendingRequests().empty());
        QCOMPARE(road.controller->error().value_or(QString()), QStringLiteral("Codex не подключён"));
        QVERIFY(road.controller->phase() != QStringLiteral("Ответ отправлен Codex"));
        // A permission request that can no longer be answered still says what was asked.
        road.controller->_event(Json{{"id", 9}, {"method", "item/permissions/requestApproval"}, {"params", Json::object()}});
        QCOMPARE(road.controller->error().value_or(QString()),
                 QStringLiteral("Codex запросил дополнительные права. В этой версии они не выдаются автоматически."));
    }

    void streamingTurn()
    {
        Road road;
        ready(road);
        bool completedJournal = false;
        // Both ids have to match, so completing the journal for another thread or turn would leave
        // the flag false.
        road.controller->turnJournalComplete = [&](const QString &thread, const QString &turn) {
            completedJournal = thread == QLatin1String("thr-1") && turn == QLatin1String("t1");
        };
        BrennikController &c = *road.controller;
        c._event(Json{{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "t1"}}}}}});
        QVERIFY(c.busy());
        c._event(Json{{"method", "item/agentMessage/delta"},
                      {"params", {{"threadId", "thr-1"}, {"turnId", "t1"}, {"itemId", "a1"}, {"delta", "При"}}}});
        c._event(Json{{"method", "item/agentMessage/delta"},
                      {"params", {{"threadId", "thr-1"}, {"turnId", "t1"}, {"itemId", "a1"}, {"delta", "вет"}}}});
        // Two deltas with one item id give one message: its text grows by appending, here from
        // three letters to six.
        QCOMPARE(c.project()->messages.size(), std::size_t(1));
        Json message = c.project()->messages.back();
        JSON_COMPARE(message["text"], Json("Привет"));
        JSON_COMPARE(message["streaming"], Json(true));
        JSON_COMPARE(message["provider_thread_id"], Json("thr-1"));
        JSON_COMPARE(message["native_turn_id"], Json("t1"));
        c._event(Json{{"method", "item/completed"},
                      {"params", {{"threadId", "thr-1"}, {"turnId", "t1"},
                                  {"item", {{"type", "agentMessage"}, {"id", "a1"}, {"text", "Привет!"}, {"phase", "final_answer"}}}}}});
        // Fetched again because message is a copy. The completed item replaces the streamed text
        // and closes the message; had it been appended, the text would now contain the word twice.
        message = c.project()->messages.back();
        JSON_COMPARE(message["text"], Json("Привет!"));
        JSON_COMPARE(message["streaming"], Json(false));
        // Another turn's end is not this one's.
        c._event(Json{{"method", "turn/completed"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "t0"}, {"status", "completed"}}}}}});
        QVERIFY(c.busy());
        c._event(Json{{"method", "turn/completed"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "t1"}, {"status", "completed"}}}}}});
        QVERIFY(!c.busy());
        QVERIFY(completedJournal);
        QCOMPARE(c.phase(), QStringLiteral("Codex закончил. Посмотрите результат"));
        QCOMPARE(c.resultText().value_or(QString()), QStringLiteral("Привет!"));
        // A turn that completed counts as one result. turnEnds checks that an interrupted or
        // failed one counts as none.
        QCOMPARE(c.resultCount(), qint64(1));
    }

    void turnEnds_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("phase");
        QTest::newRow("interrupted") << QStringLiteral("interrupted") << QStringLiteral("Задача остановлена. Файлы могли измениться");
        QTest::newRow("failed") << QStringLiteral("failed") << QStringLiteral("Codex не смог завершить задачу");
    }
    void turnEnds()
    {
        QFETCH(QString, status);
        QFETCH(QString, phase);
        Road road;
        ready(road);
        BrennikController &c = *road.controller;
        c._event(Json{{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "t1"}}}}}});
        // Left unanswered on purpose: the end of the turn has to clear it, or the owner would be
        // asked about work that is over.
        c._event(Json{{"id", 1}, {"method", "item/fileChange/requestApproval"}, {"params", {{"threadId", "thr-1"}}}});
        // This delta names no turn and is still taken into the running one.
        c._event(Json{{"method", "item/agentMessage/delta"}, {"params", {{"threadId", "thr-1"}, {"itemId", "a1"}, {"delta", "x"}}}});
        c._event(Json{{"method", "turn/completed"},
                      {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "t1"}, {"status", status.toStdString()}}}}}});
        QVERIFY(!c.busy());
        QVERIFY(!c.uncertain());
        QVERIFY(c.pendingRequests().empty());
        QCOMPARE(c.phase(), phase);
        QCOMPARE(c.resultCount(), qint64(0));
        // No item/completed came for this answer, so the end of the turn itself has to close the
        // open message.
        JSON_COMPARE(c.project()->messages.back()["streaming"], Json(false));
        // The failed turn brings no reason with it, so the general text is shown.
        if (status == QLatin1String("failed"))
            QCOMPARE(c.error().value_or(QString()), QStringLiteral("Ошибка выполнения"));
    }

    void workItemsCapped()
    {
        Road road;
        ready(road);
        // Items c0 to c100 are one more than the list keeps. The oldest goes: c0 is dropped and c1
        // becomes the first of the hundred.
        for (int i = 0; i < 101; ++i)
            road.controller->_event(Json{{"method", "item/started"},
                                         {"params", {{"threadId", "thr-1"}, {"item", {{"type", "commandExecution"}, {"id", "c" + std::to_string(i)}}}}}});
        QCOMPARE(road.controller->workItems().size(), std::size_t(100));
        JSON_COMPARE(road.controller->workItems().front()["id"], Json("c1"));
        QCOMPARE(road.controller->phase(), QStringLiteral("Codex выполняет действия"));
    }

    void rateLimitsMergeById()
    {
        Road road;
        ready(road);
        auto update = [&](const Json &byId) {
            road.controller->_event(Json{{"method", "account/rateLimits/updated"}, {"params", {{"rateLimitsByLimitId", byId}}}});
        };
        // Two limits at first, then an update that names only B. A has to stay as it was, because
        // an update is merged by limit id and does not replace the whole set.
        update(Json{{"A", {{"primary", {{"usedPercent", 1}}}}}, {"B", {{"primary", {{"usedPercent", 2}}}}}});
        update(Json{{"B", {{"primary", {{"usedPercent", 50}}}, {"secondary", {{"usedPercent", 100.5}}}}}});
        const Json buckets = road.controller->quota()["buckets"];
        QCOMPARE(buckets.size(), std::size_t(2));
        JSON_COMPARE(buckets[0]["id"], Json("A"));
        // B shows the new 50 in place of 2. Its secondary value of 100.5 is not accepted and comes
        // out as null, and the missing name is filled with the id.
        JSON_COMPARE(buckets[1], (Json{{"id", "B"}, {"name", "B"}, {"primary", {{"usedPercent", 50}}}, {"secondary", nullptr}}));
        // The quota is tied to the account it was read for.
        JSON_COMPARE(road.controller->quota()["identity"], Json(road.controller->accountIdentity().toStdString()));
    }

    void disconnectWhileIdle()
    {
        Road road;
        ready(road);
        road.controller->_event(Json{{"method", "bridge/disconnected"}, {"params", {{"code", 1}}}});
        // No turn was running when the link broke, so there is nothing to be uncertain about and a
        // reconnect is free to go on.
        QVERIFY(!road.controller->uncertain());
        QVERIFY(!road.controller->connected());
        QCOMPARE(road.controller->phase(), QStringLiteral("Связь прервалась. Восстанавливаем подключение"));
        JSON_COMPARE(road.health()["state"], Json("disconnected"));
        // The quota goes with the link; old numbers are not shown as current ones.
        QVERIFY(road.controller->quota().empty());
    }

    void blankThreadNameIgnored()
    {
        Road road;
        ready(road);
        // Created after ready(), so the many signals of the connect are not counted.
        QSignalSpy changes(road.controller.get(), &BrennikController::changed);
        road.controller->_event(Json{{"method", "thread/name/updated"}, {"params", {{"threadId", "thr-1"}, {"threadName", "   "}}}});
        // A name of spaces alone is dropped entirely: the title stays, and not even a signal goes
        // out.
        QCOMPARE(changes.count(), 0);
        road.controller->_event(Json{{"method", "thread/name/updated"}, {"params", {{"threadId", "thr-1"}, {"threadName", " Мой  сайт "}}}});
        // A real name is trimmed at the ends and its inner double space becomes a single one.
        QCOMPARE(road.controller->project()->title.value_or(QString()), QStringLiteral("Мой сайт"));
    }

private:
    void interruptAndFollowUpPending()
    {
        Road road;
        Json answers = answersWith("turn/steer", {{"result", {{"turnId", "other"}}}});
        answers["turn/interrupt"] = Json::array({{{"result", Json::object()}}});
        ready(road, answers);
        BrennikController &c = *road.controller;
        QCOMPARE(failureOf(c.followUp({}, QStringLiteral("m1"), QStringLiteral("ещё"), QStringLiteral("thr-1"), QStringLiteral("t1"))),
                 QStringLiteral("Исходная задача уже завершилась или изменилась"));
        c._event(Json{{"method", "turn/started"}, {"params", {{"threadId", "thr-1"}, {"turn", {{"id", "t1"}}}}}});
        QCOMPARE(failureOf(c.followUp({}, QStringLiteral("m1"), QStringLiteral("ещё"), QStringLiteral("thr-1"), QStringLiteral("t0"))),
                 QStringLiteral("Исходная задача уже завершилась или изменилась"));
        QVERIFY(road.requests("turn/steer").empty());
        QCOMPARE(failureOf(c.followUp({{QStringLiteral("a.png"), QStringLiteral("/tmp/a.png")}}, QStringLiteral("m1"),
                                      QStringLiteral(" "), QStringLiteral("thr-1"), QStringLiteral("t1"))),
                 QStringLiteral("Продолжение исходной задачи не подтверждено"));
        const Json steer = road.requests("turn/steer").at(0)["params"];
        JSON_COMPARE(steer["expectedTurnId"], Json("t1"));
        JSON_COMPARE(steer["input"][0]["text_elements"], Json::array());
        JSON_COMPARE(steer["input"][1], (Json{{"type", "localImage"}, {"path", "/tmp/a.png"}}));
        zelvora::test::awaitTask(c.interrupt());
        QTRY_COMPARE(road.requests("turn/interrupt").size(), std::size_t(1));
        QCOMPARE(c.phase(), QStringLiteral("Останавливаем задачу…"));
        JSON_COMPARE(road.requests("turn/interrupt")[0]["params"], (Json{{"threadId", "thr-1"}, {"turnId", "t1"}}));
    }

private slots:
    void deviceCodeLogin_data()
    {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<QString>("failure");
        // The only row with an empty failure. Each of the others spoils one part of this reply, so
        // a row that passes wrongly points to the check concerned.
        QTest::newRow("supported")
            << Json{{"loginId", "l1"}, {"userCode", "ABCD-1234"}, {"verificationUrl", BrennikController::kDeviceLoginPage.toStdString()}}
            << QString();
        const QString refused = QStringLiteral("Codex не предоставил поддерживаемый вход по коду");
        const std::string page = BrennikController::kDeviceLoginPage.toStdString();
        QTest::newRow("foreign page") << Json{{"loginId", "l1"}, {"userCode", "ABCD-1234"}, {"verificationUrl", "https://evil.example/codex/device"}}
                                      << refused;
        // The page has to match exactly; the right address with a query added is refused too.
        QTest::newRow("page with a query") << Json{{"loginId", "l1"}, {"userCode", "ABCD-1234"}, {"verificationUrl", page + "?next=x"}}
                                           << refused;
        QTest::newRow("no page") << Json{{"loginId", "l1"}, {"userCode", "ABCD-1234"}} << refused;
        QTest::newRow("code with spaces") << Json{{"loginId", "l1"}, {"userCode", "AB CD"}, {"verificationUrl", page}} << refused;
        // Kept apart from the row with a space, since a line feed at the very end is easy for a
        // pattern match to let through.
        QTest::newRow("code with a final line feed")
            << Json{{"loginId", "l1"}, {"userCode", "ABCD-1234\n"}, {"verificationUrl", page}} << refused;
        QTest::newRow("no login id") << Json{{"userCode", "ABCD-1234"}, {"verificationUrl", page}} << refused;
    }
    void deviceCodeLogin()
    {
        QFETCH(Json, reply);
        QFETCH(QString, failure);
        Road road;
        Json answers = road::signedInAnswers();
        answers["account/logout"] = Json::array({{{"result", Json::object()}}});
        answers["account/login/start"] = Json::array({{{"result", reply}}});
        ready(road, answers);
        QCOMPARE(failureOf(road.controller->accountAction(QStringLiteral("account_switch"))), failure);
        QVERIFY(!road.controller->accountBusy());
        // The checks from here to the stored switch file hold for every row. Even if the login
        // could not start, the old account is gone and the confirmation is still owed, on disk as
        // well as in memory.
        QVERIFY(road.controller->confirmationRequired());
        QVERIFY(!road.controller->authenticated());
        QVERIFY(road.controller->account().empty());
        JSON_COMPARE(road.requests("account/login/start")[0]["params"], (Json{{"type", "chatgptDeviceCode"}}));
        QVERIFY(zelvora::test::readFile(road.profile + QStringLiteral("/account-switch.json")).contains("true"));
        const Json state = road.controller->publicAccountState();
        JSON_COMPARE(state["confirmation_required"], Json(true));
        // The code is published only when the reply was accepted; a refused reply must not leave
        // part of itself in the state.
        QCOMPARE(state.contains("user_code"), failure.isEmpty());
        if (failure.isEmpty()) {
            JSON_COMPARE(state["login_pending"], Json(true));
            // Ten minutes in milliseconds. After that the code is no longer shown, but the login
            // still counts as pending.
            road.clock.advance(600'000);
            QVERIFY(!road.controller->publicAccountState().contains("user_code"));
            JSON_COMPARE(road.controller->publicAccountState()["login_pending"], Json(true));
        }
    }

    void browserAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        // The redirect is percent-encoded, so its colons and slashes cannot be confused with those
        // of the outer address. The replacements in the rows below rely on this to change one part
        // at a time.
        const QString good = QStringLiteral("https://auth.openai.com/oauth/authorize?redirect_uri=")
                             + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("http://localhost:1455/auth/callback")));
        QTest::newRow("good") << good << true;
        // Port 443 is the default for https, so naming it changes nothing and the address is
        // accepted.
        QTest::newRow("port 443") << QString(good).replace(QStringLiteral(".com/"), QStringLiteral(".com:443/")) << true;
        QTest::newRow("other port") << QString(good).replace(QStringLiteral(".com/"), QStringLiteral(".com:8443/")) << false;
        // Changes only the outer scheme: inside the redirect the colon is encoded, so the search
        // text does not occur there.
        QTest::newRow("plain http") << QString(good).replace(QStringLiteral("https:"), QStringLiteral("http:")) << false;
        QTest::newRow("foreign host") << QString(good).replace(QStringLiteral("auth.openai.com"), QStringLiteral("evil.example")) << false;
        // Cuts the encoded colon and port out of the redirect. A loopback host without a port is
        // not enough.
        QTest::newRow("no redirect port") << QString(good).replace(QStringLiteral("%3A1455"), QString()) << false;
        QTest::newRow("redirect not loopback") << QString(good).replace(QStringLiteral("localhost"), QStringLiteral("evil.example")) << false;
        QTest::newRow("redirect other path") << QString(good).replace(QStringLiteral("callback"), QStringLiteral("other")) << false;
        QTest::newRow("no redirect") << QStringLiteral("https://auth.openai.com/oauth/authorize") << false;
    }
    void browserAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        QString failure;
        try {
            // Only acceptance is tested, so the returned address is not looked at. A refusal
            // arrives as a UserError with one text for all reasons.
            BrennikController::browserLoginUri(address);
        } catch (const UserError &error) {
            failure = error.text();
        }
        QCOMPARE(failure, accepted ? QString() : QStringLiteral("Codex вернул неподдерживаемый адрес входа"));
    }

    void resumeRebuildsChatAndSettlesJournal()
    {
        Road road;
        Json answers = road::signedInAnswers();
        answers["thread/resume"] = Json::array(
            {{{"result",
               {{"thread",
                 {{"id", "thr-1"},
                  {"name", "Сайт"},
                  {"turns", Json::array({{{"id", "t9"},
                                          {"status", "completed"},
                                          {"items", Json::array({{{"type", "userMessage"},
                                                                  {"id", "u1"},
                                                                  {"content", Json::array({{{"type", "text"},
                                                                                            {"text", "Задача\n\nУсловия выбранного учебного проекта (от приложения):\nсекрет"}}})}},
                                                                 {{"type", "agentMessage"}, {"id", "a1"}, {"text", "Готово"}}})}}})}}}}}}});
        // The stored chat holds one message of an earlier thread, thr-0, while the project is
        // bound to thr-1. The rebuild must replace the part of thr-1 and leave this message in
        // place.
        Json environment = {{"schema", 2}, {"projectRoots", Json::array()}, {"selectedId", "p-1"}, {"model", nullptr},
                            {"projects", Json::array({{{"id", "p-1"}, {"name", "Проект"}, {"threadId", "thr-1"},
                                                       {"messages", Json::array({{{"role", "user"}, {"text", "старое"}, {"provider_thread_id", "thr-0"}}})}}})}};
        Road resumed(environment);
        resumed.scenario(Json{{"answers", answers}});
        QString completed;
        // Stands for a turn that was under way before this connect. The history lists t9 as
        // completed, so the connect can report it to the journal and clear it.
        resumed.controller->setActiveTurnId(QStringLiteral("t9"));
        resumed.controller->turnJournalComplete = [&](const QString &thread, const QString &turn) { completed = thread + "/" + turn; };
        resumed.connect();
        QCOMPARE(completed, QStringLiteral("thr-1/t9"));
        QVERIFY(!resumed.controller->activeTurnId());
        const auto &messages = resumed.controller->project()->messages;
        // The old thread's message comes first, followed by the two items rebuilt from the
        // history.
        QCOMPARE(messages.size(), std::size_t(3));
        JSON_COMPARE(messages[0]["text"], Json("старое"));
        // The conditions added for the engine are cut off again, so the chat shows only what the
        // owner wrote.
        JSON_COMPARE(messages[1]["text"], Json("Задача"));
        JSON_COMPARE(messages[1]["provider_thread_id"], Json("thr-1"));
        JSON_COMPARE(messages[2]["text"], Json("Готово"));
        // The thread's name from the engine replaces the project's own title.
        QCOMPARE(resumed.controller->project()->title.value_or(QString()), QStringLiteral("Сайт"));
        QVERIFY(resumed.requests("thread/resume")[0]["params"].contains("threadId"));
    }

    // A start with a pending journal: the connect looks the handed-over turn
    // up in its thread, which settles the record once the turn has ended.
    void connectReconcilesThePendingTurn_data()
    {
        QTest::addColumn<QString>("handedOver");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("settled");
        // For the journal an interrupted turn is as finished as a completed one: it can no longer
        // change anything, so the record may be settled.
        QTest::newRow("ended with its engine") << "t9" << "interrupted" << true;
        QTest::newRow("completed") << "t9" << "completed" << true;
        // With no turn id there is nothing to look up. The doubt has to remain, even though the
        // history happens to hold a finished turn.
        QTest::newRow("no turn handed over") << "" << "interrupted" << false;
    }
    void connectReconcilesThePendingTurn()
    {
        QFETCH(QString, handedOver);
        QFETCH(QString, status);
        QFETCH(bool, settled);
        Json answers = road::signedInAnswers();
        Json turn = Json::object();
        turn["id"] = "t9";
        turn["status"] = status.toStdString();
        turn["items"] = Json::array();
        Json thread = Json::object();
        thread["id"] = "thr-1";
        thread["turns"] = Json::array({turn});
        Json resumed = Json::object();
        resumed["result"] = Json{{"thread", thread}};
        answers["thread/resume"] = Json::array({resumed});
        Json project = Json::object();
        project["id"] = "p-1";
        project["name"] = "Проект";
        project["threadId"] = "thr-1";
        project["messages"] = Json::array();
        Json environment = Json::object();
        environment["schema"] = 2;
        environment["projectRoots"] = Json::array();
        environment["selectedId"] = "p-1";
        environment["model"] = nullptr;
        environment["projects"] = Json::array({project});
        Road road(environment);
        road.scenario(Json{{"answers", answers}});
        bool pending = true;
        road.controller->turnJournalPending = [&] { return pending; };
        // Clears the flag only for the exact thread and turn, so settling by a wrong id would
        // leave the journal pending and fail the row.
        road.controller->turnJournalComplete = [&](const QString &thread, const QString &turn) {
            if (thread == QLatin1String("thr-1") && turn == QLatin1String("t9"))
                pending = false;
        };
        // Set by hand before the connect, together with the active turn, as the state taken over
        // from an earlier run.
        road.controller->setUncertain(true);
        if (!handedOver.isEmpty())
            road.controller->setActiveTurnId(handedOver);
        road.connect();
        QVERIFY(road.controller->connected());
        QCOMPARE(!pending, settled);
        // Being uncertain and having to reconcile go together: both end when the journal is
        // settled and both stay when it is not.
        QCOMPARE(road.controller->uncertain(), !settled);
        QCOMPARE(road.controller->reconcileRequired(), !settled);
        // The thread is resumed only when a turn was handed over. Without one the connect still
        // succeeds but sends no thread/resume.
        QCOMPARE(road.requests("thread/resume").size(), std::size_t(handedOver.isEmpty() ? 0 : 1));
        QCOMPARE(road.controller->phase(), settled ? QStringLiteral("Codex подключён. Можно разговаривать")
                                                   : QStringLiteral("Codex подключён. Проверяем предыдущее задание; история доступна"));
    }

private:
    void runDetachedAttempt(Road &road, const QString &binary)
    {
        // connect() gives no value, so the continuation turns its end into true to fit
        // Running<bool>.
        _pending.push_back(track(road.controller->connect(binary).then([] { return true; }), &_attempt));
    }
    // A member and not a local, because the coroutine writes to it after runDetachedAttempt has
    // returned.
    Running<bool> _attempt;
    // Holds the tasks for as long as the test object lives. Declared after _attempt, so they are
    // destroyed before the record they write to.
    std::vector<QCoro::Task<>> _pending;
};

ZELVORA_TEST(EngineRoadTest)
#include "engine_road_test.moc"
