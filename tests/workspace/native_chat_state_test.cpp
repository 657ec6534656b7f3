/*
 * Checks how nativeChatView turns the JSON state of a chat task into what the owner sees: a busy
 * flag, an uncertain flag, an optional outcome, a phase text and an optional error. The _data slot
 * fills a table of states with their expected views, and Qt Test runs the slot of the same name
 * once for each row. The function is called on plain Json values, with no controller or engine
 * involved.
 */
#include "test_support.h"

#include "native_chat_state.h"

#include <QTest>

using namespace quillon;

#include "json_metatype.h"

class NativeChatStateTest : public QObject {
    Q_OBJECT
private slots:
    void stateShowsAsPhaseAndError_data()
    {
        // Row values are matched to columns by position, and QFETCH finds them by name and type. A
        // new column therefore needs a value at the same place in each row.
        QTest::addColumn<Json>("state");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("uncertain");
        QTest::addColumn<QString>("outcome"); // empty: none
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("error"); // empty: none

        const auto state = [](const char *phase, const char *outcome, const char *code, bool pending) {
            return Json{{"configured", true}, {"required", true},   {"pending", pending}, {"request_id", "local-1"},
                        {"input", "Сделай"},  {"phase", phase},     {"state", outcome},   {"code", code},
                        {"text", ""}};
        };
        QTest::newRow("starting") << state("starting", "unknown", "", true) << true << false << QString()
                                  << QStringLiteral("Помощник работает") << QString();
        // Pending is true here as in the starting row, yet busy is expected to be false, so busy
        // cannot be read from pending alone. The error text appears although code is empty.
        QTest::newRow("recovery") << state("recovery_required", "unknown", "", true) << false << true << QString()
                                  << QStringLiteral("Восстанавливаем состояние задачи")
                                  << QStringLiteral("Результат ещё не подтверждён. Повторная отправка заблокирована");
        QTest::newRow("completed") << state("terminal", "completed", "", false) << false << false
                                   << QStringLiteral("completed") << QStringLiteral("Помощник завершил задачу")
                                   << QString();
        QTest::newRow("failed") << state("terminal", "failed", "engine_failed", false) << false << false
                                << QStringLiteral("failed") << QStringLiteral("Задача завершилась с ошибкой")
                                << QStringLiteral("Не удалось выполнить задачу: engine_failed");
        // A stopped task is reported as failed by the runtime; the owner sees
        // the stop, not an error.
        QTest::newRow("stopped") << state("terminal", "failed", "task_text_stopped", false) << false << false
                                 << QStringLiteral("interrupted") << QStringLiteral("Задача остановлена") << QString();
        // A requested stop changes the phase text, but the task still counts as busy until it
        // ends. The stop_error text is appended to the error shown.
        Json stopping = state("starting", "unknown", "", true);
        stopping["stop_requested"] = true;
        stopping["stop_error"] = "нет связи";
        QTest::newRow("stop unconfirmed") << stopping << true << false << QString()
                                          << QStringLiteral("Останавливаем задачу…")
                                          << QStringLiteral("Остановка ещё не подтверждена: нет связи");
        // Stop fields of a finished task no longer count.
        Json settled = state("terminal", "completed", "", false);
        settled["stop_requested"] = true;
        settled["stop_error"] = "нет связи";
        QTest::newRow("stop after end") << settled << false << false << QStringLiteral("completed")
                                        << QStringLiteral("Помощник завершил задачу") << QString();
    }

    void stateShowsAsPhaseAndError()
    {
        QFETCH(Json, state);
        QFETCH(bool, busy);
        QFETCH(bool, uncertain);
        QFETCH(QString, outcome);
        QFETCH(QString, phase);
        QFETCH(QString, error);
        const NativeChatView view = nativeChatView(state);
        QCOMPARE(view.busy, busy);
        QCOMPARE(view.uncertain, uncertain);
        // A missing outcome and a present but empty one look the same after value_or. The
        // has_value check on the next line tells them apart, and the error is checked the same
        // way.
        QCOMPARE(view.outcome.value_or(QString()), outcome);
        QCOMPARE(view.outcome.has_value(), !outcome.isEmpty());
        QCOMPARE(view.phase, phase);
        QCOMPARE(view.error.value_or(QString()), error);
        QCOMPARE(view.error.has_value(), !error.isEmpty());
    }
};

ZELVORA_TEST(NativeChatStateTest)
#include "native_chat_state_test.moc"
