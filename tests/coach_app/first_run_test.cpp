/*
 * Drives the first-start wizard from outside, by clicking widgets found by object name, and checks
 * what it stores and how it behaves while it works. One test runs whole start-ups: the first goes
 * through the wizard and writes desktop-startup.json, and the second, on the same data folder,
 * must take its mode from that file. The other two build the wizard alone with a callback of their
 * own, one that waits on a gate and one that throws on its first call. Submission is asynchronous,
 * so the tests let the event loop run before checking its results.
 */
#include "coach_helpers.h"

#include "clock.h"
#include "coach_app.h"
#include "desktop_onboarding_page.h"
#include "main.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <qcoro/qcorotask.h>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

namespace {

// Start-ups of one data folder in this process, each in a window of its own.
struct Starts {
    // The order of the members matters: program is computed from home, so home has to be
    // initialised first.
    zelvora::test::TempHome home;
    TestClock clock;
    QString program = home.file(QStringLiteral("install/zelvora_network"));
    std::vector<std::unique_ptr<QWidget>> windows;

    Starts() { zelvora::test::writeFile(program, "program"); }

    // The startup gets its window by reference while this struct owns the window, so a Starts
    // object must outlive each startup it makes. Holding the windows by pointer keeps earlier ones
    // in place when the vector grows.
    std::unique_ptr<AppStartup> make()
    {
        windows.push_back(std::make_unique<QWidget>());
        windows.back()->resize(1000, 760);
        windows.back()->show();
        const StartupOptions options = coachtest::startupOptions(clock, program, home);
        return std::make_unique<AppStartup>(*windows.back(), QStringList(), options);
    }
    QString startupFile() const { return home.dataDir() + QStringLiteral("/desktop-startup.json"); }
};

} // namespace

// Q_OBJECT in a .cpp file needs the moc output included after the class, which the last line of
// the file does.
class FirstRunTest : public QObject {
    Q_OBJECT
private slots:
    void choiceIsStoredAndNextStartSkipsTheWizard_data();
    void choiceIsStoredAndNextStartSkipsTheWizard();
    void stepsAndLabels();
    void failedCallbackKeepsTheWizard();
};

// Qt Test pairs this with the test by the _data suffix and runs the test once per row. The column
// names and types must match the QFETCH lines there.
void FirstRunTest::choiceIsStoredAndNextStartSkipsTheWizard_data()
{
    QTest::addColumn<bool>("console");
    QTest::addColumn<bool>("tickFullAccess");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("mode");
    // The two raw literals join into one line of JSON. The file is compared byte for byte, so key
    // order and spacing count too.
    QTest::newRow("assistant with full access")
        << false << true
        << QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":false,)"
                      R"("full_access":true,"native_bootstrap_required":false})")
        << int(AppStartup::Mode::Studio);
    QTest::newRow("assistant without full access")
        << false << false
        << QByteArray(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":false,)"
                      R"("full_access":false,"native_bootstrap_required":false})")
        << int(AppStartup::Mode::Studio);
    // The box was ticked before the switch to the console: a console never
    // stores full access.
    QTest::newRow("console")
        << true << true
        << QByteArray(R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,)"
                      R"("full_access":false,"native_bootstrap_required":false})")
        << int(AppStartup::Mode::Console);
}

void FirstRunTest::choiceIsStoredAndNextStartSkipsTheWizard()
{
    QFETCH(bool, console);
    QFETCH(bool, tickFullAccess);
    QFETCH(QByteArray, stored);
    QFETCH(int, mode);
    Starts starts;
    {
        auto first = starts.make();
        // The task is held, not awaited: it can't finish before the wizard is submitted, and
        // waiting here would block the clicks below.
        auto pass = first->main();
        // The window is shown: the opening screen is drawn first.
        QTRY_VERIFY(first->firstRun());
        DesktopFirstRun *wizard = first->firstRun();
        QTRY_VERIFY(wizard->isVisible());
        // Showing the wizard must write nothing; the file appears only after the submit.
        QVERIFY(!QFileInfo::exists(starts.startupFile()));
        // Both assistant rows pass here, so the extra condition takes each picture in one row
        // only.
        if (!console && tickFullAccess)
            coachtest::shot(starts.windows.back().get(), QStringLiteral("first-run-language"));
        click(wizard, QStringLiteral("firstRunContinue"));
        QCOMPARE(wizard->step(), 1);
        if (tickFullAccess)
            click(wizard, QStringLiteral("firstRunFullAccess"));
        if (console)
            click(wizard, QStringLiteral("firstRunConsole"));
        if (!console && tickFullAccess)
            coachtest::shot(starts.windows.back().get(), QStringLiteral("first-run-assistant"));
        if (console)
            coachtest::shot(starts.windows.back().get(), QStringLiteral("first-run-console"));
        click(wizard, QStringLiteral("firstRunSubmit"));
        // Runs the event loop until the start-up finishes. The task is move-only, hence std::move.
        QCoro::waitFor(std::move(pass));
        QCOMPARE(int(first->mode()), mode);
        QCOMPARE(zelvora::test::readFile(starts.startupFile()), stored);
        // Polled, since the wizard may be removed a little after main() completes.
        QTRY_COMPARE(first->firstRun(), nullptr);
    }
    // The next start reads the choice and shows no wizard.
    auto second = starts.make();
    QCoro::waitFor(second->main());
    QCOMPARE(second->firstRun(), nullptr);
    QVERIFY(!second->recoveryShown());
    QCOMPARE(int(second->mode()), mode);
    // The second start must leave the stored choice byte for byte as it was.
    QCOMPARE(zelvora::test::readFile(starts.startupFile()), stored);
    // The first activation is still pending: the owner sees the device setup.
    if (!console)
        QVERIFY(second->coachApp() && second->coachApp()->setupSession() && !second->coachApp()->home());
}

void FirstRunTest::stepsAndLabels()
{
    // Declared before the wizard, whose callback refers to it, so that it is destroyed after the
    // wizard.
    coachtest::Gate gate;
    DesktopFirstRun wizard([&gate](DesktopStartupChoice) -> QCoro::Task<> {
        // Completes only when opened: the wizard stays busy meanwhile.
        co_await gate.wait();
    });
    wizard.resize(800, 700);
    wizard.show();
    QCOMPARE(wizard.step(), 0);
    QVERIFY(shown<QWidget>(&wizard, QStringLiteral("firstRunLanguageStep")));
    QVERIFY(!shown<QWidget>(&wizard, QStringLiteral("firstRunUseStep")));
    QCOMPARE(shown<QLabel>(&wizard, QStringLiteral("versionLabel"))->text(), QStringLiteral("v0.28.9+320"));
    QCOMPARE(shown<QLabel>(&wizard, QStringLiteral("titleBarText"))->text(), QStringLiteral("PELLICOR · Первый запуск"));
    click(&wizard, QStringLiteral("firstRunContinue"));
    // The same button is used in both modes and after Back and Continue, so this pointer stays
    // good for the checks below.
    auto *submit = shown<QPushButton>(&wizard, QStringLiteral("firstRunSubmit"));
    QCOMPARE(submit->text(), QStringLiteral("Настроить этого помощника"));
    QVERIFY(shown<QWidget>(&wizard, QStringLiteral("firstRunAssistantNotes")));
    QVERIFY(!shown<QWidget>(&wizard, QStringLiteral("firstRunConsoleNote")));
    click(&wizard, QStringLiteral("firstRunFullAccess"));
    click(&wizard, QStringLiteral("firstRunConsole"));
    QCOMPARE(submit->text(), QStringLiteral("Войти в мою сеть"));
    QVERIFY(shown<QWidget>(&wizard, QStringLiteral("firstRunConsoleNote")));
    QVERIFY(!shown<QWidget>(&wizard, QStringLiteral("firstRunAssistantNotes")));
    // Back and forth keeps the box.
    click(&wizard, QStringLiteral("firstRunAssistant"));
    QVERIFY(wizard.fullAccessChosen());
    QVERIFY(shown<QCheckBox>(&wizard, QStringLiteral("firstRunFullAccess"))->isChecked());
    click(&wizard, QStringLiteral("firstRunBack"));
    QCOMPARE(wizard.step(), 0);
    click(&wizard, QStringLiteral("firstRunContinue"));
    click(&wizard, QStringLiteral("firstRunSubmit"));
    // Busy: the label says so, and nothing can be changed.
    QVERIFY(wizard.busy());
    QCOMPARE(submit->text(), QStringLiteral("Запускаем помощника…"));
    QVERIFY(!submit->isEnabled());
    QVERIFY(!shown<QPushButton>(&wizard, QStringLiteral("firstRunBack"))->isEnabled());
    QVERIFY(!shown<QCheckBox>(&wizard, QStringLiteral("firstRunFullAccess"))->isEnabled());
    // Called directly, past the disabled controls: the methods themselves must ignore changes
    // while busy, so the console stays unchosen and the step stays 1.
    wizard.chooseConsole(true);
    QVERIFY(!wizard.consoleChosen());
    wizard.setStep(0);
    QCOMPARE(wizard.step(), 1);
    gate.open();
    QVERIFY(wizard.busy());
}

void FirstRunTest::failedCallbackKeepsTheWizard()
{
    int calls = 0;
    DesktopStartupChoice last;
    DesktopFirstRun wizard([&](DesktopStartupChoice choice) -> QCoro::Task<> {
        ++calls;
        last = choice;
        // Only the first call fails. The co_return below makes the lambda a coroutine, so the
        // exception travels in the task and reaches the wizard when it awaits it.
        if (calls == 1)
            throw std::runtime_error("disk full");
        co_return;
    });
    wizard.resize(800, 700);
    wizard.show();
    // Goes straight to the second step, where the submit button is.
    wizard.setStep(1);
    click(&wizard, QStringLiteral("firstRunSubmit"));
    QTRY_VERIFY(!wizard.busy());
    // Still one call: the wizard does not retry by itself after a failure.
    QCOMPARE(calls, 1);
    auto *error = shown<QLabel>(&wizard, QStringLiteral("firstRunError"));
    QVERIFY(error);
    // The owner sees a fixed message; the exception's own text, "disk full", is not in it.
    QCOMPARE(error->text(), QStringLiteral("Не удалось сохранить выбор. Повторите попытку; ваши данные не удалены."));
    QVERIFY(shown<QPushButton>(&wizard, QStringLiteral("firstRunSubmit"))->isEnabled());
    // The retry clears the error; success leaves the wizard busy until replaced.
    click(&wizard, QStringLiteral("firstRunSubmit"));
    QTRY_COMPARE(calls, 2);
    QVERIFY(!shown<QLabel>(&wizard, QStringLiteral("firstRunError")));
    QVERIFY(wizard.busy());
    // Nothing was ticked or switched, so all four fields are false. The outer parentheses keep the
    // macro from splitting the braces at their commas.
    QCOMPARE(last, (DesktopStartupChoice{false, false, false, false}));
}

ZELVORA_TEST(FirstRunTest)
#include "first_run_test.moc"
