#include "loopback_engine.h"

#include "../coach_app/coach_helpers.h"
#include "await_task.h"

#include "appearance_theme.h"
#include "clock.h"
#include "coach_app.h"
#include "course.h"
#include "progress.h"
#include "workspace.h"
#include "workspace_panels.h"

using namespace quillon;
using realengine::LoopbackEngine;

namespace {

QStringList shownTexts(CoachHome *home)
{
    QStringList texts;
    for (ConversationMessageCard *card : home->messageCards())
        texts << card->message().text;
    return texts;
}

struct Screen {
    std::unique_ptr<AppearanceController> appearance = AppearanceController::memory();
    ProgressController progress;
    std::unique_ptr<CoachApp> app;

    Screen(BrennikController &controller, const QString &dataDir)
        : progress(Progress{}, ProgressStore(dataDir + QStringLiteral("/brennik")))
    {
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), controller, Course{}, progress);
        app->resize(1100, 760);
        app->show();
    }
    CoachHome *home() const { return app->home(); }
};

} // namespace

// A provider that gives every answer the same message id: the engine's
// items of two turns then share ids, and the home screen still shows each
// message once, the newest last, also after a restart.
class RealRepeatedIdsTest : public QObject {
    Q_OBJECT
private slots:
    void answersWithOneMessageIdShowOnce();
};

void RealRepeatedIdsTest::answersWithOneMessageIdShowOnce()
{
    qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
    zelvora::test::TempHome home;
    const Json responses = Json::array(
        {Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Первый ответ"}, {"id", "msg_same"}}})}},
         Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Второй ответ"}, {"id", "msg_same"}}})}}});
    LoopbackEngine engine(home, responses);
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    const QString profile = home.dataDir() + QStringLiteral("/studio");
    QDir().mkpath(profile);
    const QString folder = home.file(QStringLiteral("site"));
    QDir().mkpath(folder);
    const QStringList expected{QStringLiteral("Первый вопрос"), QStringLiteral("Первый ответ"),
                               QStringLiteral("Второй вопрос"), QStringLiteral("Второй ответ")};

    {
        BrennikController controller(profile, systemClock());
        zelvora::test::awaitTask(controller.load(false));
        zelvora::test::awaitTask(controller.addProjectRoot(home.path()));
        zelvora::test::awaitTask(controller.openDirectory(folder));
        zelvora::test::awaitTask(controller.connect(realengine::enginePath()));
        QVERIFY(controller.connected() && controller.authenticated());
        Screen screen(controller, home.dataDir());
        for (const QString &task : {expected[0], expected[2]}) {
            QVERIFY(zelvora::test::awaitTask(controller.send(task, {}, true)));
            QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
        }
        QTRY_COMPARE(shownTexts(screen.home()), expected);
        coachtest::shot(screen.app.get(), QStringLiteral("real-engine-repeated-ids"));
        zelvora::test::awaitTask(controller.save());
        screen.app.reset();
        controller.dispose();
    }

    // After a restart: the stored chat, then the engine's own history.
    BrennikController again(profile, systemClock());
    zelvora::test::awaitTask(again.load(false));
    Screen screen(again, home.dataDir());
    QTRY_COMPARE(shownTexts(screen.home()), expected);
    zelvora::test::awaitTask(again.connect(realengine::enginePath()));
    QVERIFY(again.connected());
    QTRY_COMPARE(shownTexts(screen.home()), expected);
    QCOMPARE(again.project()->messages.size(), std::size_t(4));
    screen.app.reset();
    again.dispose();
    qunsetenv("BRENNIK_RELAY_URL");
}

ZELVORA_TEST(RealRepeatedIdsTest)
#include "real_repeated_ids_test.moc"
