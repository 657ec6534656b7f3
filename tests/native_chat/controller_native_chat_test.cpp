/*
 * Drives BrennikController without a window and follows one project's task through its task chat:
 * when a send is taken or refused, how the owner's state becomes phase, error, outcome and
 * messages, and when polling goes on or stops. Studio joins a controller on a TestClock to a
 * NativeTaskChat whose requests end in a FakeOwner. Tests set the owner's default and queued
 * replies, then send, resume, apply a record directly or move the clock. Moving the clock fires
 * the poll, but its effects may need the event loop, so the QTRY macros wait for them.
 */
#include "await_task.h"
#include "fake_owner.h"
#include "test_support.h"

#include "clock.h"
#include "native_task_chat.h"
#include "workspace.h"

#include <QDir>

using namespace quillon;
using namespace native_chat_test;
using zelvora::test::awaitTask;

namespace {

// A controller with one project whose task chat answers from a FakeOwner.
struct Studio {
    zelvora::test::TempHome home;
    // The controller keeps working with this same clock, so it stands before the controller in the
    // struct and is destroyed after it.
    TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<BrennikController> controller;
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
    std::shared_ptr<NativeTaskChat> chat;
    // Read at the moment the controller asks, so a test can withdraw the chat halfway.
    bool offered = true;

    Studio()
    {
        QDir().mkpath(profile);
        controller = std::make_unique<BrennikController>(profile, clock);
        awaitTask(controller->load(false));
        // The project has to exist before projectId() is used, since front() of an empty list is
        // undefined. Creating it also makes it current, which the chat's callback below checks.
        awaitTask(controller->createProject(QStringLiteral("Отчёты")));
        chat = std::make_shared<NativeTaskChat>(owner, QStringLiteral("network-1"), QStringLiteral("device-1"),
                                                projectId(), thread(), [this] {
                                                    return controller->project()
                                                           && controller->project()->id == projectId();
                                                });
        controller->nativeChatSource = [this] { return offered ? chat : nullptr; };
        owner->defaults["status"] = chatStatus();
        owner->defaults["memory.source.ensure"] = Json{{"allowed", true}, {"bound", true}, {"network", "network-1"},
                                                       {"device", "device-1"}, {"source", source()}};
        owner->defaults["task.chat.state"] = record("");
    }
    ~Studio()
    {
        controller->dispose();
        QCoreApplication::processEvents();
    }

    QString projectId() const { return controller->projects().front().id; }
    // Chat, source and records share this id and the project id, so the fake's replies agree with
    // what the chat was built for.
    QString thread() const { return QStringLiteral("logical-") + projectId(); }
    Json source() const { return sourceOf(projectId().toStdString(), thread().toStdString()); }
    // The defaults describe a task still under way; a finished one is given as terminal with
    // completed or failed.
    Json record(const std::string &requestId, const std::string &phase = "starting",
                const std::string &state = "unknown") const
    {
        return taskRecord(projectId().toStdString(), thread().toStdString(), requestId, phase, state);
    }
    // A reference into the current project, so there must be one; fetch it again after a step
    // rather than keeping it.
    const std::vector<Json> &messages() const { return controller->project()->messages; }
    int count(const std::string &op) const
    {
        const std::vector<std::string> ops = owner->ops();
        return int(std::count(ops.begin(), ops.end(), op));
    }
};

} // namespace

class ControllerNativeChatTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void declinedChatsGoTheEngineWay_data()
    {
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("configured");
        QTest::newRow("no task chat") << false << false;
        QTest::newRow("neither required nor configured") << true << false;
    }
    void declinedChatsGoTheEngineWay()
    {
        QFETCH(bool, offered);
        QFETCH(bool, configured);
        Studio studio;
        studio.offered = offered;
        Json state = studio.record("");
        state["configured"] = configured;
        studio.owner->defaults["task.chat.state"] = state;
        QVERIFY(!awaitTask(studio.controller->send(QStringLiteral("Сделай отчёт"))));
        // This text belongs to the engine path, which has no connection here. It shows that the
        // send went on to the engine instead of being refused by the task chat.
        QCOMPARE(studio.controller->error().value_or(QString()), QStringLiteral("Подключите помощника для отправки задачи"));
        QCOMPARE(studio.count("task.chat.submit"), 0);
        QVERIFY(!studio.controller->project()->nativeChatRequired);
    }

    void attachmentsAreRefused()
    {
        Studio studio;
        std::vector<ChatAttachment> attachments{{QStringLiteral("schema.png"), studio.home.file(QStringLiteral("s.png"))}};
        QVERIFY(!awaitTask(studio.controller->send(QStringLiteral("Посмотри"), attachments)));
        QCOMPARE(studio.controller->error().value_or(QString()),
                 QStringLiteral("Этот режим пока поддерживает текстовые задачи без вложений и расписаний"));
        QCOMPARE(studio.count("task.chat.submit"), 0);
        // The refusal must not mark the project: a marked one can no longer fall back to the
        // engine.
        QVERIFY(!studio.controller->project()->nativeChatRequired);
    }

    void markedProjectWithoutChatIsRefused()
    {
        Studio studio;
        // The same id goes to send() as its last argument, so the prepared reply matches the
        // submission.
        studio.owner->queued["task.chat.submit"].push_back(studio.record("local-1"));
        QVERIFY(awaitTask(studio.controller->send(QStringLiteral("Сделай отчёт"), {}, false, false, std::nullopt,
                                                  std::nullopt, QStringLiteral("local-1"))));
        QVERIFY(studio.controller->project()->nativeChatRequired);
        studio.owner->defaults["task.chat.state"] = studio.record("local-1", "terminal", "completed");
        studio.clock.advance(BrennikController::kNativeChatPollMs);
        QTRY_VERIFY(!studio.controller->busy());
        // The chat is withdrawn after the task has ended, so the refusal comes from the project's
        // mark and not from a running task. An unmarked project would get the engine's message
        // instead.
        studio.offered = false;
        QVERIFY(!awaitTask(studio.controller->send(QStringLiteral("Ещё"))));
        QCOMPARE(studio.controller->error().value_or(QString()), QStringLiteral("Недоступен защищённый запуск"));
    }

    // Each read applies the whole state; the poll runs every 700 ms until the end.
    void sendFollowsTheTaskToItsEnd()
    {
        Studio studio;
        studio.owner->queued["task.chat.submit"].push_back(studio.record("local-7"));
        QVERIFY(awaitTask(studio.controller->send(QStringLiteral("Сделай отчёт"), {}, false, false, std::nullopt,
                                                  std::nullopt, QStringLiteral("local-7"))));
        QVERIFY(studio.controller->busy());
        QCOMPARE(studio.controller->phase(), QStringLiteral("Помощник работает"));
        QCOMPARE(studio.messages().size(), std::size_t(1));
        // Sending reads the state as well, so the count is taken afterwards and the poll is
        // measured against it.
        const int reads = studio.count("task.chat.state");
        studio.owner->defaults["task.chat.state"] = studio.record("local-7");
        studio.clock.advance(BrennikController::kNativeChatPollMs - 1);
        QCOMPARE(studio.count("task.chat.state"), reads);
        studio.clock.advance(1);
        QTRY_COMPARE(studio.count("task.chat.state"), reads + 1);
        // The next poll is set once the reply has been applied. Advancing the clock before that
        // would pass no timer, and the final state would not be read.
        QTRY_VERIFY(studio.controller->nativeChatPollPending());
        QCOMPARE(studio.messages().size(), std::size_t(1));

        studio.owner->defaults["task.chat.state"] = studio.record("local-7", "terminal", "completed");
        studio.clock.advance(BrennikController::kNativeChatPollMs);
        QTRY_VERIFY(!studio.controller->busy());
        QCOMPARE(studio.controller->phase(), QStringLiteral("Помощник завершил задачу"));
        QCOMPARE(studio.messages().size(), std::size_t(2));
        QVERIFY(studio.messages().back()["native_chat_id"] == "native-answer-local-7");
        QCOMPARE(studio.controller->resultCount(), qint64(1));
        QCOMPARE(studio.controller->nativeOutcome().value_or(QString()), QStringLiteral("completed"));
        QVERIFY(!studio.controller->nativeChatPollPending());
    }

    void applyShowsTheState_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("shownPhase");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("outcome");
        // This row and the next share phase and state; the code alone turns a failure into a stop,
        // with no error shown and the outcome interrupted.
        QTest::newRow("stopped") << "terminal" << "failed" << "stopped" << "Задача остановлена" << "" << "interrupted";
        QTest::newRow("failed") << "terminal" << "failed" << "" << "Задача завершилась с ошибкой"
                                << "Не удалось выполнить задачу: tool_failed" << "failed";
        // A stop that was asked for but not confirmed does not end the task, so there is no
        // outcome yet. Empty strings in the error and outcome columns also cover an unset value.
        QTest::newRow("stop pending") << "starting" << "unknown" << "stop_error" << "Останавливаем задачу…"
                                      << "Остановка ещё не подтверждена: нет ответа" << "";
        QTest::newRow("recovery") << "recovery_required" << "unknown" << "" << "Восстанавливаем состояние задачи"
                                  << "Результат ещё не подтверждён. Повторная отправка заблокирована" << "";
    }
    void applyShowsTheState()
    {
        QFETCH(QString, phase);
        QFETCH(QString, state);
        QFETCH(QString, extra);
        QFETCH(QString, shownPhase);
        QFETCH(QString, error);
        QFETCH(QString, outcome);
        Studio studio;
        Json record = studio.record("local-3", phase.toStdString(), state.toStdString());
        if (extra == QLatin1String("stopped"))
            record["code"] = "task_text_stopped";
        if (extra == QLatin1String("stop_error")) {
            record["stop_requested"] = true;
            record["stop_error"] = "нет ответа";
        }
        awaitTask(studio.controller->_applyNativeChat(studio.chat, record));
        QCOMPARE(studio.controller->phase(), shownPhase);
        QCOMPARE(studio.controller->error().value_or(QString()), error);
        QCOMPARE(studio.controller->nativeOutcome().value_or(QString()), outcome);
    }

    void applyingTwiceAddsOnce()
    {
        Studio studio;
        // The first apply adds the task's message and the repeat adds nothing; the finished record
        // then adds the answer once. That gives 1, 1, 2, 2 messages and a single counted result,
        // which matters because polling can deliver the same state many times.
        awaitTask(studio.controller->_applyNativeChat(studio.chat, studio.record("local-4")));
        awaitTask(studio.controller->_applyNativeChat(studio.chat, studio.record("local-4")));
        QCOMPARE(studio.messages().size(), std::size_t(1));
        const Json done = studio.record("local-4", "terminal", "completed");
        awaitTask(studio.controller->_applyNativeChat(studio.chat, done));
        awaitTask(studio.controller->_applyNativeChat(studio.chat, done));
        QCOMPARE(studio.messages().size(), std::size_t(2));
        QCOMPARE(studio.controller->resultCount(), qint64(1));
    }

    void resumeReconcilesAPendingTask()
    {
        Studio studio;
        studio.owner->defaults["task.chat.state"] = studio.record("local-5");
        studio.owner->queued["task.chat.submit"].push_back(studio.record("local-5"));
        // The owner reports a task in progress, so resuming submits it once more under its own
        // request id. The input comes from the owner's record, as the test itself sent no text.
        awaitTask(studio.controller->resumeNativeChat(true));
        QCOMPARE(studio.count("task.chat.submit"), 1);
        const Json &submitted = studio.owner->requests.back();
        QVERIFY(submitted["task_submission"]["request_id"] == "local-5");
        QVERIFY(submitted["task_submission"]["input"] == "Сделай отчёт");
        QVERIFY(studio.controller->busy());
        QVERIFY(studio.controller->nativeChatPollPending());
    }

    void failedReadMarksUncertainAndRetries()
    {
        Studio studio;
        awaitTask(studio.controller->_applyNativeChat(studio.chat, studio.record("local-6")));
        // The queued reply goes ahead of the default and carries no task state, so this one read
        // fails. Uncertain replaces busy, and a new poll stays set to ask again.
        studio.owner->queued["task.chat.state"].push_back(Json{{"allowed", false}});
        studio.clock.advance(BrennikController::kNativeChatPollMs);
        QTRY_COMPARE(studio.controller->phase(), QStringLiteral("Связь прервалась. Проверяем состояние задачи"));
        QVERIFY(studio.controller->uncertain());
        QVERIFY(!studio.controller->busy());
        QVERIFY(studio.controller->nativeChatPollPending());
    }
};

ZELVORA_TEST(ControllerNativeChatTest)
#include "controller_native_chat_test.moc"
