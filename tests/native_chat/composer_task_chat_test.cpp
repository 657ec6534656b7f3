/*
 * Drives the studio's window as a user would, typing and clicking send, with the engine
 * unreachable so that the task chat is the one way a task can leave. ComposerRig builds profile,
 * controller, project, chat and window in that order, and the chat's requests end in a FakeOwner
 * that records them and gives prepared replies. A test offers the chat, waits for the send button,
 * types and presses, then compares the submissions with what the controller and the screen show.
 */
#include "await_task.h"
#include "fake_owner.h"
#include "test_support.h"

#include "appearance_theme.h"
#include "clock.h"
#include "coach_app.h"
#include "course.h"
#include "native_task_chat.h"
#include "progress.h"
#include "workspace.h"

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace quillon;
using namespace native_chat_test;
using zelvora::test::awaitTask;

namespace {

// The studio's home over a controller whose engine never connects; its one
// project has a task chat of a FakeOwner.
struct ComposerRig {
    zelvora::test::TempHome home;
    TestClock clock;
    QString profile = home.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<AppearanceController> appearance = AppearanceController::memory();
    std::unique_ptr<BrennikController> controller;
    std::unique_ptr<ProgressController> progress;
    std::unique_ptr<CoachApp> app;
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
    std::shared_ptr<NativeTaskChat> chat;

    ComposerRig()
    {
        // Port 9 on the local host is the discard port, where normally nothing listens. The
        // variable is set before the controller is built and unset in the destructor, so it does
        // not leak into later tests.
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        QDir().mkpath(profile);
        controller = std::make_unique<BrennikController>(profile, clock);
        awaitTask(controller->load(false));
        // projectId() takes the front of the project list, which must not be empty, so the project
        // is created before the chat and the replies that carry its id.
        awaitTask(controller->createProject(QStringLiteral("Отчёты")));
        chat = std::make_shared<NativeTaskChat>(owner, QStringLiteral("network-1"), QStringLiteral("device-1"),
                                                projectId(), thread(), [this] {
                                                    return controller->project()
                                                           && controller->project()->id == projectId();
                                                });
        owner->defaults["status"] = chatStatus();
        owner->defaults["memory.source.ensure"] = Json{{"allowed", true}, {"bound", true}, {"network", "network-1"},
                                                       {"device", "device-1"}, {"source", source()}};
        // An empty request id stands for no task in progress; with an id in the starting phase the
        // next press is refused.
        owner->defaults["task.chat.state"] = record("");
        progress = std::make_unique<ProgressController>(Progress{}, ProgressStore(home.dataDir() + "/brennik"));
        app = std::make_unique<CoachApp>(std::nullopt, appearance.get(), *controller, Course{}, *progress);
        app->resize(1100, 760);
        app->show();
        QCoreApplication::processEvents();
    }
    ~ComposerRig()
    {
        // The window works on the controller, the progress and the appearance, so it goes first.
        // Events are then run once more while the remaining members still exist.
        app.reset();
        controller->dispose();
        QCoreApplication::processEvents();
        qunsetenv("BRENNIK_RELAY_URL");
    }

    QString projectId() const { return controller->projects().front().id; }
    QString thread() const { return QStringLiteral("logical-") + projectId(); }
    Json source() const { return sourceOf(projectId().toStdString(), thread().toStdString()); }
    Json record(const std::string &requestId, const std::string &phase = "starting",
                const std::string &state = "unknown") const
    {
        return taskRecord(projectId().toStdString(), thread().toStdString(), requestId, phase, state);
    }
    int count(const std::string &op) const
    {
        const std::vector<std::string> ops = owner->ops();
        return int(std::count(ops.begin(), ops.end(), op));
    }
    // Looked up anew at each call, so a rebuilt screen does not leave an old pointer; null if
    // there is no such button.
    QPushButton *send() const { return app->findChild<QPushButton *>(QStringLiteral("composer-send")); }

    // The link hands the controller its task chat, as it does once bound.
    void offerTaskChat()
    {
        controller->nativeChatSource = [this] { return chat; };
        awaitTask(controller->resumeNativeChat(true));
    }
    void type(const QString &text)
    {
        auto *field = app->findChild<QPlainTextEdit *>(QStringLiteral("composer-input"));
        QVERIFY(field);
        field->setPlainText(text);
    }
    void press()
    {
        QPushButton *button = send();
        // A disabled button ignores the click, so the tests wait for it to be enabled first.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
};

} // namespace

class ComposerTaskChatTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The engine is down, so only a ready task chat may enable the button;
    // its becoming ready must reach the screen without any other change.
    void pressSendsThroughTheTaskChat()
    {
        ComposerRig rig;
        QVERIFY(!rig.controller->connected());
        QVERIFY(rig.send());
        QVERIFY(!rig.send()->isEnabled());

        rig.offerTaskChat();
        QTRY_VERIFY(rig.send()->isEnabled());
        rig.type(QStringLiteral("Сделай отчёт"));
        // The request id is made during the press, so the reply cannot be prepared ahead. The hook
        // reads the id from the submission and queues a record that carries the same one.
        rig.owner->onRequest = [&rig](const Json &request) {
            if (request.value("op", std::string()) != "task.chat.submit")
                return;
            const std::string id = request["task_submission"]["request_id"].get<std::string>();
            rig.owner->queued["task.chat.submit"].push_back(rig.record(id));
        };
        rig.press();
        QTRY_COMPARE(rig.count("task.chat.submit"), 1);
        QTRY_VERIFY(rig.controller->busy());
        QVERIFY(rig.controller->project()->nativeChatRequired);
        QCOMPARE(rig.controller->project()->messages.size(), std::size_t(1));
    }

    // A press the task chat refuses leaves the text and says why on screen.
    void refusedPressShowsWhy()
    {
        ComposerRig rig;
        rig.offerTaskChat();
        QTRY_VERIFY(rig.send()->isEnabled());
        rig.type(QStringLiteral("Ещё одна задача"));
        // Set after the chat is offered: resuming with a task in progress submits it again, and
        // the count of zero below would fail.
        rig.owner->defaults["task.chat.state"] = rig.record("local-9");
        rig.press();
        const QString why = QStringLiteral("Предыдущая задача ещё выполняется. Новый текст сохранён в поле ввода");
        QTRY_COMPARE(rig.controller->error().value_or(QString()), why);
        // The banner is made with the screen's next update.
        QLabel *banner = nullptr;
        // The assignment is inside the macro so that the search is repeated until the banner
        // exists.
        QTRY_VERIFY((banner = rig.app->findChild<QLabel *>(QStringLiteral("errorBannerText"))));
        QTRY_VERIFY(banner->isVisibleTo(rig.app.get()));
        QCOMPARE(banner->toolTip(), why);
        QCOMPARE(rig.count("task.chat.submit"), 0);
        QCOMPARE(rig.app->findChild<QPlainTextEdit *>(QStringLiteral("composer-input"))->toPlainText(),
                 QStringLiteral("Ещё одна задача"));
    }
};

ZELVORA_TEST(ComposerTaskChatTest)
#include "composer_task_chat_test.moc"
