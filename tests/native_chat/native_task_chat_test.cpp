/*
 * Checks how a task chat handle judges the owner's answers and when it refuses to send at all.
 * Each test builds a handle over an in-memory owner whose defaults pass the checks, changes one
 * answer or condition, and compares the refusal text. The requests the owner kept show how far a
 * call got before it stopped. Refusals are UserError texts, and an empty string stands for success
 * throughout the helpers and data rows.
 */
#include "await_task.h"
#include "fake_owner.h"
#include "test_support.h"

#include "native_task_chat.h"

using namespace quillon;
using namespace native_chat_test;

namespace {

// For synchronous checks. Just UserError is turned into text; an exception of another type leaves
// the helper and fails the test.
QString failureText(const std::function<void()> &action)
{
    try {
        action();
    } catch (const UserError &e) {
        return e.text();
    }
    return QString();
}

// Awaits the task and drops its result, so one helper serves calls with different return types. It
// takes the task by value because awaiting consumes it.
template <typename T>
QString refusalOf(QCoro::Task<T> task)
{
    try {
        zelvora::test::awaitTask(std::move(task));
    } catch (const UserError &e) {
        return e.text();
    }
    return QString();
}

struct Chat {
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
    // Read through the handle's callback at the time of each check, so a test can flip it in the
    // middle of a call. The callback holds this object's address, so the object must stay in place
    // while the handle is used.
    bool current = true;
    std::shared_ptr<NativeTaskChat> chat = std::make_shared<NativeTaskChat>(
        owner, QStringLiteral("network-1"), QStringLiteral("device-1"), QStringLiteral("p1"), QStringLiteral("t1"),
        [this] { return current; });
    Chat()
    {
        // These defaults cover the status and the source binding for p1 and t1. A test that
        // submits then has to supply just the submission's answer.
        owner->defaults["status"] = chatStatus();
        owner->defaults["memory.source.ensure"] = Json{
            {"allowed", true}, {"bound", true}, {"network", "network-1"}, {"device", "device-1"}, {"source", sourceOf("p1", "t1")}};
    }
};

} // namespace

class NativeTaskChatTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordCheck_data()
    {
        // The change column names the edit that recordCheck applies, and an empty expected text
        // means the record must be accepted.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("valid") << "" << "";
        QTest::newRow("execution authorized") << "execution_authorized" << "Не подтверждено состояние задачи";
        QTest::newRow("refused") << "allowed" << "Не подтверждено состояние задачи";
        QTest::newRow("other network") << "network" << "Не подтверждено состояние задачи";
        QTest::newRow("other thread") << "source" << "Не подтверждено состояние задачи";
        // A record without a request id is valid as long as nothing is pending. The next row sets
        // pending on the same record and is refused.
        QTest::newRow("no task, not pending") << "no_task" << "";
        QTest::newRow("no task, pending") << "no_task_pending" << "Не определён исходный запрос";
        // Pending and phase must agree in both directions: a terminal record may not be pending,
        // and a starting one must be.
        QTest::newRow("terminal yet pending") << "terminal_pending" << "Не совпало подтверждение задачи";
        QTest::newRow("starting, not pending") << "starting_done" << "Не совпало подтверждение задачи";
        QTest::newRow("other input hash") << "input_hash" << "Не совпало подтверждение задачи";
        QTest::newRow("bad chat id") << "id" << "Не совпало подтверждение задачи";
        QTest::newRow("unknown phase") << "phase" << "Не совпало подтверждение задачи";
    }
    void recordCheck()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        Chat chat;
        // The starting point is a valid record in the starting phase for p1 and t1, the pair the
        // handle was built with. An empty change leaves it as it is.
        Json record = taskRecord("p1", "t1", "local-1");
        if (change == QLatin1String("execution_authorized"))
            record["execution_authorized"] = true;
        else if (change == QLatin1String("allowed"))
            record["allowed"] = false;
        else if (change == QLatin1String("network"))
            record["network"] = "network-2";
        else if (change == QLatin1String("source"))
            record["source"] = sourceOf("p1", "t2");
        else if (change == QLatin1String("no_task"))
            record = taskRecord("p1", "t1", "");
        else if (change == QLatin1String("no_task_pending")) {
            record = taskRecord("p1", "t1", "");
            // Set by hand, because taskRecord clears pending when the request id is empty.
            record["pending"] = true;
        } else if (change == QLatin1String("terminal_pending")) {
            record = taskRecord("p1", "t1", "local-1", "terminal", "completed");
            record["pending"] = true;
        } else if (change == QLatin1String("starting_done"))
            record["pending"] = false;
        else if (change == QLatin1String("input_hash"))
            record["input_hash"] = std::string(64, 'a');
        else if (change == QLatin1String("id"))
            record["id"] = "chat-XYZ";
        else if (change == QLatin1String("phase"))
            record["phase"] = "running";
        QCOMPARE(failureText([&] { chat.chat->_validate(record); }), expected);
    }

    void submitSizeLimit()
    {
        Chat chat;
        // The letter takes one byte in UTF-8, so the string's length equals its size in bytes and
        // lands exactly on the limit.
        const std::string largest(NativeTaskChat::kMaxInputBytes, 'a');
        // The answer has to repeat the full input, since submit compares it with what was sent.
        chat.owner->queued["task.chat.submit"].push_back(
            taskRecord("p1", "t1", "local-1", "starting", "unknown", largest));
        const Json record = zelvora::test::awaitTask(
            chat.chat->submit(QStringLiteral("local-1"), QString::fromStdString(largest)));
        QVERIFY(record["request_id"] == "local-1");
        const Json &submitted = chat.owner->requests.back();
        QCOMPARE(submitted["task_submission"]["input"].get<std::string>().size(), largest.size());

        // The log is emptied so that the final check covers just the refused calls. Both must fail
        // before any request goes out, even the status query.
        chat.owner->requests.clear();
        // One byte over the limit is enough to be refused.
        QCOMPARE(refusalOf(chat.chat->submit(QStringLiteral("local-1"), QString::fromStdString(largest + "b"))),
                 QStringLiteral("Некорректный запрос"));
        QCOMPARE(refusalOf(chat.chat->submit(QStringLiteral("bad id!"), QStringLiteral("x"))),
                 QStringLiteral("Некорректный запрос"));
        QVERIFY(chat.owner->requests.empty());
    }

    void submitChecksTheAnswer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        // Both answers are well-formed records for the right chat, so they pass the record check
        // and fail because they describe a different request.
        QTest::newRow("other request") << "request" << "Изменился исходный запрос";
        QTest::newRow("other input") << "input" << "Изменился исходный запрос";
        QTest::newRow("unbound source") << "unbound" << "Не подтверждён текущий чат";
    }
    void submitChecksTheAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        Chat chat;
        // The default input of taskRecord equals the text submitted below, so the request id and
        // the chat id derived from it are the difference here.
        if (answer == QLatin1String("request"))
            chat.owner->queued["task.chat.submit"].push_back(taskRecord("p1", "t1", "local-2"));
        else if (answer == QLatin1String("input"))
            chat.owner->queued["task.chat.submit"].push_back(
                taskRecord("p1", "t1", "local-1", "starting", "unknown", "Другой текст"));
        else
            chat.owner->queued["memory.source.ensure"].push_back(Json{{"allowed", true}, {"bound", false}});
        // The binding row queues no submission answer: the refusal comes from the source reply.
        QCOMPARE(refusalOf(chat.chat->submit(QStringLiteral("local-1"), QStringLiteral("Сделай отчёт"))), expected);
    }

    void projectSwitchWhileSubmitWaits()
    {
        Chat chat;
        chat.owner->queued["task.chat.submit"].push_back(taskRecord("p1", "t1", "local-1"));
        // The switch happens when the submission itself arrives, after the earlier steps have
        // passed. The queued answer is valid, so the refusal shows that the handle checks the
        // selected chat again once the reply is in.
        chat.owner->onRequest = [&chat](const Json &request) {
            if (request["op"] == "task.chat.submit")
                chat.current = false;
        };
        QCOMPARE(refusalOf(chat.chat->submit(QStringLiteral("local-1"), QStringLiteral("Сделай отчёт"))),
                 QStringLiteral("Изменился аккаунт или выбранный чат"));
    }

    void stateWithoutTaskChats()
    {
        Chat chat;
        chat.owner->defaults["status"] = chatStatus(false);
        // An owner that does not announce task chats gives an empty result, not an error. The log
        // shows that the call ended after the status query.
        QVERIFY(!zelvora::test::awaitTask(chat.chat->state()));
        QCOMPARE(chat.owner->ops(), std::vector<std::string>{"status"});
        // The chat protocol is announced this time, but by another device, and that is an error.
        chat.owner->defaults["status"] = Json{{"device", "device-2"}, {"native_task_chat_protocol", 1}};
        QCOMPARE(refusalOf(chat.chat->state()), QStringLiteral("Не подтверждено устройство"));
    }

    void memoryNotInitialized()
    {
        Chat chat;
        const Json refusal{{"allowed", false}, {"code", "memory_not_initialized"}};
        Json off = chatStatus();
        // The same refusal is read in two ways. With admission reported as off, uninitialised
        // memory means there is no task state to show.
        off["native_task_admission_enabled"] = false;
        chat.owner->defaults["status"] = off;
        chat.owner->defaults["task.chat.state"] = refusal;
        QVERIFY(!zelvora::test::awaitTask(chat.chat->state()));
        // This status lacks the admission field, and the refusal is then treated as a failed state
        // check.
        chat.owner->defaults["status"] = chatStatus();
        QCOMPARE(refusalOf(chat.chat->state()), QStringLiteral("Не подтверждено состояние задачи"));
    }

    void stopNeedsTheStopProtocol()
    {
        Chat chat;
        // Chats are supported but the stop protocol is left out, so stop refuses although state
        // and submit could work.
        chat.owner->defaults["status"] = Json{{"device", "device-1"}, {"native_task_chat_protocol", 1}};
        QCOMPARE(refusalOf(chat.chat->stop(QStringLiteral("local-1"))),
                 QStringLiteral("Обновите компонент защищённой остановки"));
        chat.owner->defaults["status"] = chatStatus();
        // The record is valid and terminal but belongs to local-2, so it cannot confirm that
        // local-1 was stopped.
        chat.owner->queued["task.chat.stop"].push_back(taskRecord("p1", "t1", "local-2", "terminal", "failed"));
        QCOMPARE(refusalOf(chat.chat->stop(QStringLiteral("local-1"))), QStringLiteral("Изменилась задача для остановки"));
        // The stop request names its task under "key", unlike a submission, which carries a
        // request_id.
        QVERIFY(chat.owner->requests.back()["key"] == "local-1");
    }
};

ZELVORA_TEST(NativeTaskChatTest)
#include "native_task_chat_test.moc"
