/*
 * Runs the studio's home screen over a controller loaded from a temporary profile and checks what
 * the owner sees and can press. HomeRig writes an optional stored environment, loads the
 * controller, then builds and shows the app; the tests change the controller or click, and wait
 * for the screen to follow. Changes made through the controller reach the screen after
 * notifyListeners() and a turn of the event loop, hence the many QTRY checks. Widgets are found by
 * object name among the visible ones, so a hidden widget counts as absent.
 */
#include "coach_helpers.h"

#include "appearance_theme.h"
#include "clock.h"
#include "remote_wake_host.h"
#include "coach_app.h"
#include "course.h"
#include "errors.h"
#include "progress.h"
#include "question_sets.h"
#include "workspace.h"
#include "network.h"
#include "workspace_panels.h"

#include <QDir>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>

#include <qcoro/qcorotask.h>

using namespace quillon;
using coachtest::click;
using coachtest::shown;

namespace {

// The questions as a stored message carries them. The answer test passes the same value through
// normalizedAsyncQuestions() to work out the expected reply.
const Json kQuestions = Json::array({Json{{"title", "Какой цвет у кнопки?"}, {"options", {"Синий", "Зелёный"}}}});

// A null phase leaves the member out altogether, as for the user's messages.
Json message(const char *role, const char *text, const char *phase = nullptr)
{
    Json entry{{"role", role}, {"text", text}};
    if (phase)
        entry["phase"] = phase;
    return entry;
}

// An environment with a single, selected chat. With an empty title the header falls back to the
// project's name; a title that is given wins over it.
Json oneChat(Json messages, const char *title = "")
{
    Json project{{"id", "p-1"}, {"name", "Сайт пекарни"}, {"threadId", "th-1"}, {"title", title},
                 {"messages", std::move(messages)}};
    return Json{{"schema", 2}, {"selectedId", "p-1"}, {"projects", Json::array({project})}};
}

// A studio root over a loaded controller of a fresh profile.
struct HomeRig {
    // The order of the members matters: profile is initialized from temp, and members are
    // destroyed in reverse, so the folder and the clock outlive the controller that uses them.
    zelvora::test::TempHome temp;
    TestClock clock;
    QString profile = temp.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<AppearanceController> appearance = AppearanceController::memory();
    std::unique_ptr<BrennikController> controller;
    std::unique_ptr<ProgressController> progress;
    std::unique_ptr<CoachApp> app;

    explicit HomeRig(const Json &environment = Json(), int width = 1100)
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        QDir().mkpath(profile);
        // A null environment writes no file, so the controller loads an empty profile with no
        // chat.
        if (!environment.is_null())
            zelvora::test::writeFile(profile + QStringLiteral("/environment.json"),
                                     QByteArray::fromStdString(environment.dump()));
        controller = std::make_unique<BrennikController>(profile, clock);
        // Loading is awaited before the app is built, so the first screen already shows the stored
        // chats.
        QCoro::waitFor(controller->load(false));
        progress = std::make_unique<ProgressController>(Progress{}, ProgressStore(temp.dataDir() + "/brennik"));
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), *controller, Course{}, *progress);
        app->resize(width, 760);
        app->show();
        QCoreApplication::processEvents();
    }
    ~HomeRig()
    {
        // The app goes first because it works on the controller by reference. Disposing the
        // controller earlier would leave a live screen over it.
        app.reset();
        controller->dispose();
        qunsetenv("BRENNIK_RELAY_URL");
    }
    CoachHome *home() const { return app->home(); }
};

// Takes the text by value, so the coroutine frame holds its own copy.
QCoro::Task<> failWith(QString text)
{
    throw UserError(text);
    // Never reached, but it makes the function a coroutine. Without it the error would be thrown
    // at the call itself instead of being kept in the task until it is awaited.
    co_return;
}

} // namespace

class CoachHomeTest : public QObject {
    Q_OBJECT
private slots:
    void widthRules_data();
    void widthRules();
    void errorBanner();
    void guardShowsFailures();
    void guardAfterCloseShowsNothing();
    void ownsItsNetworkLink();
    void conversationOfAChat();
    void noChatShowsTheQuestion();
    void answerGoesIntoTheComposer_data();
    void answerGoesIntoTheComposer();
    void tabs();
};

void CoachHomeTest::widthRules_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("roomy");
    QTest::addColumn<bool>("wide");
    // The widths sit on both sides of the two thresholds: 650 is still cramped and 651 roomy, 899
    // still narrow and 900 wide.
    QTest::newRow("650") << 650 << false << false;
    QTest::newRow("651") << 651 << true << false;
    QTest::newRow("899") << 899 << true << false;
    QTest::newRow("900") << 900 << true << true;
}

void CoachHomeTest::widthRules()
{
    QFETCH(int, width);
    QFETCH(bool, roomy);
    QFETCH(bool, wide);
    HomeRig rig(Json(), width);
    CoachHome *home = rig.home();
    // Makes sure the window really got the asked width; a layout that forced it wider would have
    // the rules checked on the wrong side of a threshold.
    QCOMPARE(home->width(), width);
    QCOMPARE(bool(shown<QLabel>(home, QStringLiteral("homeTitle"))), roomy);
    QCOMPARE(bool(shown<QLabel>(home, QStringLiteral("versionLabel"))), roomy);
    // The version is shown at every width: in the header when there is room, otherwise in a strip
    // of its own.
    QCOMPARE(bool(shown<QLabel>(home, QStringLiteral("versionStripLabel"))), !roomy);
    auto *segment = shown<QToolButton>(home, QStringLiteral("tabWorkspace"));
    // A cramped tab loses its caption and keeps the icon, so the tooltip has to name it.
    QCOMPARE(segment->toolButtonStyle(), roomy ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    QCOMPARE(segment->toolTip(), QStringLiteral("Моя среда"));
    QCOMPARE(home->wide(), wide);
    QCOMPARE(home->panels()->sideBySide(), wide);
    // These four entries must stay visible at each tested width, so the cramped header may not
    // drop them.
    for (const char *tip : {"Общий чат сети", "Аккаунт PELLICOR", "Настройки Зельворы", "Чаты VS Code"}) {
        bool found = false;
        for (QToolButton *button : home->findChildren<QToolButton *>())
            found = found || (button->toolTip() == QString::fromUtf8(tip) && button->isVisibleTo(home));
        QVERIFY2(found, tip);
    }
    // Below 900 the side content lives in a drawer that exists only while open, and drawer() is
    // null again right after closing. On a wide screen openDrawer() must do nothing.
    if (!wide) {
        QVERIFY(!home->drawer());
        home->openDrawer();
        QVERIFY(home->drawer() && home->drawer()->isVisible());
        coachtest::shot(rig.app.get(), QStringLiteral("home-narrow-drawer-%1").arg(width));
        home->closeDrawer();
        QVERIFY(!home->drawer());
    } else {
        home->openDrawer();
        QVERIFY(!home->drawer());
    }
}

void CoachHomeTest::errorBanner()
{
    HomeRig rig;
    CoachHome *home = rig.home();
    QVERIFY(!shown<QWidget>(home, QStringLiteral("errorBanner")));
    // 25 characters repeated 60 times make 1500, far more than the banner can show.
    const QString longText = QStringLiteral("Не удалось подключиться. ").repeated(60);
    rig.controller->setError(longText);
    rig.controller->notifyListeners();
    QTRY_VERIFY(shown<QWidget>(home, QStringLiteral("errorBanner")));
    auto *text = shown<QLabel>(home, QStringLiteral("errorBannerText"));
    QVERIFY(text->text().endsWith(QStringLiteral("…")));
    QVERIFY(text->text().size() < longText.size());
    // The shortened text must fit four lines, with two pixels of slack for rounding. It is retried
    // because the height depends on the label's width, which settles with the layout.
    QTRY_VERIFY(text->heightForWidth(text->width()) <= text->fontMetrics().lineSpacing() * 4 + 2);
    coachtest::shot(rig.app.get(), QStringLiteral("home-error-banner"));

    click(home, QStringLiteral("errorBannerDetails"));
    auto *dialog = coachtest::openDialog(QStringLiteral("detailsDialog"));
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Что случилось"));
    // The dialog gets the full error, not the shortened text of the banner.
    QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("detailsText"))->toPlainText(), longText);
    coachtest::shot(dialog, QStringLiteral("details-dialog"));
    click(dialog, QStringLiteral("detailsClose"));
    QVERIFY(!dialog->isVisible());

    click(home, QStringLiteral("errorBannerHide"));
    QVERIFY(!shown<QWidget>(home, QStringLiteral("errorBanner")));
    // Hiding the banner clears the error in the controller too; otherwise the next redraw would
    // bring it back.
    QCOMPARE(rig.controller->error(), std::nullopt);
    // Hiding concerns that one error: a later one opens the banner again.
    rig.controller->setError(QStringLiteral("Снова"));
    rig.controller->notifyListeners();
    QTRY_VERIFY(shown<QLabel>(home, QStringLiteral("errorBannerText")));
    QTRY_COMPARE(shown<QLabel>(home, QStringLiteral("errorBannerText"))->text(), QStringLiteral("Снова"));
}

void CoachHomeTest::guardShowsFailures()
{
    HomeRig rig;
    CoachHome *home = rig.home();
    // guard() takes a function that starts the task and awaits it itself. The failure ends there
    // as a snack bar text, so waitFor() returns normally and nothing is thrown into the test.
    QCoro::waitFor(home->guard([] { return failWith(QStringLiteral("Сеть недоступна")); }));
    QCOMPARE(home->snackText(), QStringLiteral("Сеть недоступна"));
    // The snack bar goes after its time.
    QTRY_COMPARE_WITH_TIMEOUT(home->snackText(), std::nullopt, int(CoachHome::kSnackMillis) + 2000);
    QCoro::waitFor(home->guard([]() -> QCoro::Task<> { co_return; }));
    QCOMPARE(home->snackText(), std::nullopt);
}

void CoachHomeTest::guardAfterCloseShowsNothing()
{
    HomeRig rig;
    coachtest::Gate gate;
    auto pending = rig.home()->guard([&gate]() -> QCoro::Task<> {
        co_await gate.wait();
        throw UserError(QStringLiteral("поздно"));
    });
    // The order is the point: the action is still suspended at the gate when the screen is
    // destroyed, and it fails only after that. The gate opens through a zero timer, which fires
    // once waitFor() runs the event loop.
    rig.app.reset();
    gate.open();
    QCoro::waitFor(std::move(pending)); // completes and touches nothing of the gone screen
}

void CoachHomeTest::ownsItsNetworkLink()
{
    HomeRig rig;
    // With no link handed over, the home makes its own. The QPointer turns null when the link is
    // deleted, which is how its end is seen below.
    QPointer<NetworkLink> made = rig.home()->network();
    QVERIFY(made);
    QCOMPARE(rig.home()->sessionLink(), nullptr);
    QCOMPARE(made->serverBase(), QStringLiteral("http://127.0.0.1:9/"));
    // The desktop's wake host serves the link from the start.
    QVERIFY(made->findChild<quillon::RemoteWakeHost *>(QString(), Qt::FindDirectChildrenOnly));
    rig.app.reset();
    // The deletion may be left to the event loop, so it is waited for.
    QTRY_VERIFY(!made);

    // A handed-over link is the screen's too: disposed when it goes.
    auto *handed = new NetworkLink(*rig.controller, QUrl(QStringLiteral("http://127.0.0.1:9")));
    // Watches the link without owning it; ownership passes to the screen built in the next block.
    QPointer<NetworkLink> watched(handed);
    {
        CoachHome home(*rig.controller, Course{}, *rig.progress, handed);
        QCOMPARE(home.network(), handed);
    }
    // Right after the screen is gone the link is either deleted or at least disposed, so it does
    // no more work while it waits for deletion.
    QVERIFY(!watched || watched->disposed());
    QTRY_VERIFY(!watched);
}

void CoachHomeTest::conversationOfAChat()
{
    // One message for each kind of card. The user's card takes its kind from the role, the
    // assistant's two from their phase.
    Json messages = Json::array({message("user", "Сделай страницу для пекарни"),
                                 message("assistant", "Смотрю файлы проекта", "commentary"),
                                 message("assistant", "Готово: страница в index.html.", "final_answer")});
    messages[2]["questions"] = kQuestions;
    messages[2]["itemId"] = "item-3";
    HomeRig rig(oneChat(messages));
    CoachHome *home = rig.home();
    QCOMPARE(shown<QLabel>(home, QStringLiteral("conversationTitle"))->toolTip(), QStringLiteral("Сайт пекарни"));
    QVERIFY(!shown<QLabel>(home, QStringLiteral("conversationStatus"))); // not connected
    QCOMPARE(shown<QPushButton>(home, QStringLiteral("modelChip"))->text(),
             QStringLiteral("Модель: по умолчанию · По умолчанию"));
    QCOMPARE(shown<QLabel>(home, QStringLiteral("phaseLabel"))->text(), rig.controller->phase());
    QVERIFY(!shown<QToolButton>(home, QStringLiteral("stopTask")));
    QCOMPARE(home->messageCards().size(), std::size_t(3));
    QCOMPARE(home->messageCards()[0]->kind(), QStringLiteral("user"));
    QCOMPARE(home->messageCards()[1]->kind(), QStringLiteral("commentary"));
    QCOMPARE(home->messageCards()[2]->kind(), QStringLiteral("final_answer"));
    // Only the message with valid questions offers an answer.
    QVERIFY(!shown<QPushButton>(home->messageCards()[0], QStringLiteral("message-answer")));
    QVERIFY(shown<QPushButton>(home->messageCards()[2], QStringLiteral("message-answer")));
    coachtest::shot(rig.app.get(), QStringLiteral("home-question-set"));

    // A redraw keeps the cards; the work toggle renews the commentary only.
    ConversationMessageCard *user = home->messageCards()[0];
    ConversationMessageCard *work = home->messageCards()[1];
    rig.controller->notifyListeners();
    QCoreApplication::processEvents();
    QCOMPARE(home->messageCards()[0], user);
    QCOMPARE(home->messageCards()[1], work);
    // The toggle is keyed by source and project, here the desktop and the open chat. The
    // commentary card is replaced while the user's card stays the same widget.
    home->layout().toggleWork({QStringLiteral("desktop"), QStringLiteral("p-1")});
    QTRY_VERIFY(home->messageCards()[1] != work);
    QCOMPARE(home->messageCards()[0], user);

    // The limits chip opens its dialog.
    click(home, QStringLiteral("limitsChip"));
    auto *limits = coachtest::openDialog(QStringLiteral("limitsDialog"));
    QVERIFY(limits);
    QCOMPARE(limits->windowTitle(), QStringLiteral("Лимиты провайдера"));
    coachtest::shot(limits, QStringLiteral("limits-dialog"));
    click(limits, QStringLiteral("limitsClose"));
    QVERIFY(!limits->isVisible());
    // The model chip opens the model sheet, disabled while not connected.
    click(home, QStringLiteral("modelChip"));
    auto *sheet = coachtest::openDialog(QStringLiteral("modelSettingsSheet"));
    QVERIFY(sheet);
    coachtest::shot(sheet, QStringLiteral("model-sheet"));
    // As tall as its controls, with no gaps between them.
    auto *effort = sheet->findChild<QComboBox *>(QStringLiteral("effort-selector"));
    auto *note = sheet->findChild<QLabel *>(QStringLiteral("model-note"));
    auto *hint = sheet->findChild<QLabel *>(QStringLiteral("model-hint"));
    QVERIFY(effort && note && hint && hint->isVisible());
    // Both points are mapped to the sheet's coordinates: the top of the note must lie exactly 8
    // pixels below the bottom of the selector, so a stretched layout fails.
    QCOMPARE(note->mapTo(sheet, QPoint()).y() - effort->mapTo(sheet, QPoint(0, effort->height())).y(), 8);
    // At most 20 pixels may remain below the last line; the failure message prints the sheet's
    // height.
    QVERIFY2(sheet->height() - hint->mapTo(sheet, QPoint(0, hint->height())).y() <= 20,
             qPrintable(QString::number(sheet->height())));
    sheet->close();
}

void CoachHomeTest::noChatShowsTheQuestion()
{
    HomeRig rig;
    CoachHome *home = rig.home();
    // With no chat selected the header asks a question in place of a title, and there are neither
    // message cards nor a request card.
    QCOMPARE(shown<QLabel>(home, QStringLiteral("conversationTitle"))->toolTip(), QStringLiteral("Что хотите сделать?"));
    QVERIFY(home->messageCards().empty());
    QVERIFY(!home->requestCard());
    coachtest::shot(rig.app.get(), QStringLiteral("home-empty"));
}

void CoachHomeTest::answerGoesIntoTheComposer_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("prefix");
    // Blank text in the composer is dropped, while real text is kept and parted from the answer by
    // an empty line: "abc" becomes "abc\n\n" followed by the answer.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("blanks") << QStringLiteral("  \n ") << QString();
    QTest::newRow("text") << QStringLiteral("abc") << QStringLiteral("abc\n\n");
}

void CoachHomeTest::answerGoesIntoTheComposer()
{
    QFETCH(QString, before);
    QFETCH(QString, prefix);
    Json messages = Json::array({message("assistant", "Уточните, пожалуйста.", "final_answer")});
    messages[0]["questions"] = kQuestions;
    HomeRig rig(oneChat(messages, "Кнопки"));
    CoachHome *home = rig.home();
    QCOMPARE(shown<QLabel>(home, QStringLiteral("conversationTitle"))->toolTip(), QStringLiteral("Кнопки"));
    // Put in before the dialog opens, as a draft the answer must not overwrite.
    home->input()->setPlainText(before);
    click(home->messageCards()[0], QStringLiteral("message-answer"));
    auto *dialog = coachtest::openDialog(QStringLiteral("question-reply-dialog"));
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Уточнение по задаче"));
    // Fields are numbered from 0 in the order of the questions, so this one belongs to the single
    // question.
    auto *field = dialog->findChild<QPlainTextEdit *>(QStringLiteral("reply-field-0"));
    QVERIFY(field);
    field->setPlainText(QStringLiteral("Зелёный"));
    if (before.isEmpty())
        coachtest::shot(dialog, QStringLiteral("question-dialog"));
    click(dialog, QStringLiteral("reply-submit"));
    // Repeats by hand the answers the dialog should produce: "question-0" for the first question,
    // with a list holding the typed text. The expected wording then comes from
    // clarificationText(), so a change of wording there doesn't break this test.
    Json payload{{"answers", {{"question-0", {{"answers", {"Зелёный"}}}}}}};
    const QString clarification = clarificationText(normalizedAsyncQuestions(kQuestions), payload);
    QTRY_COMPARE(home->input()->toPlainText(), prefix + clarification);
    QTRY_VERIFY(!dialog || !dialog->isVisible());
    QCOMPARE(home->snackText(), CoachHome::kAnswerPrepared);
}

void CoachHomeTest::tabs()
{
    HomeRig rig;
    CoachHome *home = rig.home();
    QVERIFY(shown<QWidget>(home, QStringLiteral("workspaceBody")));
    // Switching to tab 1 must hide the workspace body as well as change the number, and returning
    // to tab 0 must show it again.
    click(home, QStringLiteral("tabLearn"));
    QCOMPARE(home->tab(), 1);
    QVERIFY(!shown<QWidget>(home, QStringLiteral("workspaceBody")));
    click(home, QStringLiteral("tabWorkspace"));
    QCOMPARE(home->tab(), 0);
    QVERIFY(shown<QWidget>(home, QStringLiteral("workspaceBody")));
}

ZELVORA_TEST(CoachHomeTest)
#include "coach_home_test.moc"
