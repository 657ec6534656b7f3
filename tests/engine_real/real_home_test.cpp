#include "loopback_engine.h"

#include "../coach_app/coach_helpers.h"
#include "await_task.h"

#include "appearance_theme.h"
#include "clock.h"
#include "coach_app.h"
#include "course.h"
#include "progress.h"
#include "conversation_sidebar.h"
#include "project_sidebar.h"
#include "request_cards.h"
#include "workspace.h"
#include "workspace_panels.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>

using namespace quillon;
using coachtest::click;
using coachtest::shown;
using realengine::LoopbackEngine;

namespace {

bool cardSays(CoachHome *home, const QString &text)
{
    const std::vector<ConversationMessageCard *> cards = home->messageCards();
    return std::any_of(cards.begin(), cards.end(), [&](ConversationMessageCard *card) {
        if (card->message().text.contains(text))
            return true;
        for (QLabel *label : card->findChildren<QLabel *>()) {
            if (label->text().contains(text))
                return true;
        }
        return false;
    });
}

} // namespace

// The real home screen over the real engine: a task typed into the composer,
// the engine's answer in the conversation, an approval card that lets the
// command run.
class RealHomeTest : public QObject {
    Q_OBJECT
private slots:
    void taskFromTheComposerWithApproval();
    void questionsAnsweredInTheFormReachTheModel();
};

void RealHomeTest::taskFromTheComposerWithApproval()
{
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    zelvora::test::TempHome home;
    LoopbackEngine engine(home, realengine::approvalTurn("printf baked > bakery.html", "Страница готова."));
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("bakery"));
    QDir().mkpath(folder);

    BrennikController controller(profile, systemClock());
    zelvora::test::awaitTask(controller.load(false));
    zelvora::test::awaitTask(controller.addProjectRoot(home.path()));
    zelvora::test::awaitTask(controller.openDirectory(folder));
    zelvora::test::awaitTask(controller.connect(realengine::enginePath()));
    QVERIFY(controller.connected() && controller.authenticated());

    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(home.dataDir() + QStringLiteral("/brennik")));
    auto app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), controller, Course{}, progress);
    app->resize(1100, 760);
    app->show();
    CoachHome *screen = app->home();

    // Ask first: without full access the engine must come back for approval.
    auto *access = shown<QAbstractButton>(screen, QStringLiteral("composer-full-access"));
    QVERIFY(access && access->isChecked());
    click(screen, QStringLiteral("composer-full-access"));
    QVERIFY(!access->isChecked());
    auto *field = shown<QPlainTextEdit>(screen, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Make the bakery page"));
    click(screen, QStringLiteral("composer-send"));

    QTRY_COMPARE_WITH_TIMEOUT(screen->input()->toPlainText(), QString(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(cardSays(screen, QStringLiteral("Сейчас создам файл.")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(screen->requestCard(), 60000);
    coachtest::shot(app.get(), QStringLiteral("real-engine-approval"));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/bakery.html")));
    click(screen->requestCard(), QStringLiteral("request-accept"));
    QCOMPARE(controller.phase(), QStringLiteral("Ответ отправлен Codex"));

    QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
    QCOMPARE(zelvora::test::readFile(folder + QStringLiteral("/bakery.html")), QByteArray("baked"));
    QTRY_VERIFY(cardSays(screen, QStringLiteral("Страница готова.")));
    QVERIFY(!screen->requestCard());
    coachtest::shot(app.get(), QStringLiteral("real-engine-done"));
    app.reset();
    controller.dispose();
    qunsetenv("BRENNIK_RELAY_URL");
}

void RealHomeTest::questionsAnsweredInTheFormReachTheModel()
{
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    zelvora::test::TempHome home;
    LoopbackEngine engine(home, realengine::questionTurn("call-ask-1", "Сделаю синюю кнопку и заголовок «Свежий хлеб»."));
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);

    // A fresh owner: the home screen without chats, then the engine.
    BrennikController controller(profile, systemClock());
    zelvora::test::awaitTask(controller.load(false));
    auto appearance = AppearanceController::memory();
    ProgressController progress(Progress{}, ProgressStore(home.dataDir() + QStringLiteral("/brennik")));
    auto app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), controller, Course{}, progress);
    app->resize(1100, 760);
    app->show();
    CoachHome *screen = app->home();
    QVERIFY(screen->sidebar()->chatList()->shownRows().empty());
    zelvora::test::awaitTask(controller.connect(realengine::enginePath()));
    QVERIFY(controller.connected() && controller.authenticated());
    auto *field = shown<QPlainTextEdit>(screen, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Make the order button"));
    click(screen, QStringLiteral("composer-send"));

    // The engine stops the task and the owner gets the question card.
    QTRY_VERIFY_WITH_TIMEOUT(screen->requestCard(), 60000);
    // The chat the task made is listed.
    QCOMPARE(screen->sidebar()->chatList()->shownRows().size(), std::size_t(1));
    coachtest::shot(app.get(), QStringLiteral("real-engine-question-card"));
    QCOMPARE(QString::fromStdString(controller.pendingRequests().front().value("method", "")),
             QStringLiteral("item/tool/requestUserInput"));
    QCOMPARE(controller.phase(), QStringLiteral("Codex ждёт вашего ответа"));
    click(screen->requestCard(), QStringLiteral("request-answer"));
    QDialog *form = coachtest::openDialog(QStringLiteral("question-dialog"));
    QVERIFY(form);
    coachtest::shot(form, QStringLiteral("real-engine-questions"));
    click(form, QStringLiteral("question-option-0-0"));
    auto *title = shown<QLineEdit>(form, QStringLiteral("question-field-1"));
    QVERIFY(title);
    title->setText(QStringLiteral("Свежий хлеб"));
    click(form, QStringLiteral("question-submit"));
    QCOMPARE(controller.phase(), QStringLiteral("Ответ отправлен Codex"));

    QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
    QTRY_VERIFY(cardSays(screen, QStringLiteral("Сделаю синюю кнопку и заголовок «Свежий хлеб».")));
    QVERIFY(!screen->requestCard());
    // The model's next request carries both answers as the tool's result.
    const std::vector<Json> requests = engine.requests();
    QCOMPARE(requests.size(), std::size_t(2));
    QVERIFY(realengine::toolOutput(requests[0], "call-ask-1").is_null());
    const Json output = realengine::toolOutput(requests[1], "call-ask-1");
    QVERIFY2(output.is_string(), output.dump().c_str());
    const Json answers = Json::parse(output.get<std::string>()).value("answers", Json::object());
    QCOMPARE(answers.size(), std::size_t(2));
    const Json blue = {{"answers", Json::array({"Синяя"})}};
    const Json typed = {{"answers", Json::array({"Свежий хлеб"})}};
    QCOMPARE(answers.value("color", Json()).dump(), blue.dump());
    QCOMPARE(answers.value("title", Json()).dump(), typed.dump());
    QCOMPARE(controller.error(), std::nullopt);
    app.reset();
    controller.dispose();
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(RealHomeTest)
#include "real_home_test.moc"
