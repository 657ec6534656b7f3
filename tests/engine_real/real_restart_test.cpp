#include "loopback_engine.h"

#include "../coach_app/coach_helpers.h"
#include "await_task.h"

#include "coach_app.h"
#include "main.h"
#include "request_cards.h"
#include "workspace.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTcpServer>

using namespace quillon;
using realengine::LoopbackEngine;

namespace restarttest {

const QByteArray kActivated =
    R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})";

Json journalOf(const QString &profile)
{
    const QByteArray bytes = zelvora::test::readFile(profile + QStringLiteral("/node-turn.json"));
    return bytes.isEmpty() ? Json() : Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// How many running processes were started from this program file.
int copiesOf(const QString &program)
{
    const QString target = QFileInfo(program).canonicalFilePath();
    int count = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo(QStringLiteral("/proc/") + pid + QStringLiteral("/exe")).symLinkTarget() == target)
            ++count;
    }
    return count;
}

bool says(CoachHome *home, const QString &text)
{
    for (ConversationMessageCard *card : home->messageCards()) {
        if (card->message().text.contains(text))
            return true;
    }
    return false;
}

void type(CoachHome *home, const QString &text)
{
    auto *field = coachtest::shown<QPlainTextEdit>(home, QStringLiteral("composer-input"));
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, text);
    coachtest::click(home, QStringLiteral("composer-send"));
}

// One start of the studio in a window of its own, as the host program runs it.
struct Studio {
    std::unique_ptr<QWidget> content = std::make_unique<QWidget>();
    QPointer<AppStartup> startup;

    explicit Studio(const zelvora::test::TempHome &home)
    {
        content->resize(1100, 760);
        content->show();
        StartupOptions options;
        options.programPath = home.file(QStringLiteral("installation/zelvora_network"));
        options.applicationSupportFolder = home.file(QStringLiteral("support"));
        options.exitProcess = [](int code) { QFAIL(qPrintable(QStringLiteral("exit %1").arg(code))); };
        startup = new AppStartup(*content, {}, options, content.get());
    }
    BrennikController *controller() const { return startup->controller(); }
    CoachHome *home() const { return startup->coachApp() ? startup->coachApp()->home() : nullptr; }
    // The host's close: the content goes, and the app logic with it.
    qint64 close()
    {
        QElapsedTimer closing;
        closing.start();
        content.reset();
        return closing.elapsed();
    }
};

} // namespace restarttest

// The studio closed while the engine waits for the owner's answer, then
// opened again on the same profile: the previous task is settled from the
// engine's own record of its thread, and the next task runs.
class RealRestartTest : public QObject {
    Q_OBJECT
private slots:
    void closedWithAQuestionOpen();
};

void RealRestartTest::closedWithAQuestionOpen()
{
    using namespace restarttest;
    zelvora::test::TempHome home;
    QTcpServer unused;
    QVERIFY(unused.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = unused.serverPort();
    unused.close();
    qputenv("BRENNIK_RELAY_URL", QStringLiteral("http://127.0.0.1:%1/").arg(closedPort).toUtf8());
    qputenv("BRENNIK_AUTOCONNECT", "1");
    qputenv("BRENNIK_CODEX_BIN", realengine::enginePath().toUtf8());
    Json responses = Json::array({realengine::questionTurn("call-ask-1", "не дойдёт")[0],
                                  Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Вторая задача готова."}}})}}});
    LoopbackEngine engine(home, responses);
    QVERIFY2(engine.start(), "the pinned engine or the provider is missing: run scripts/setup");
    zelvora::test::writeFile(home.dataDir() + QStringLiteral("/desktop-startup.json"), kActivated);
    QDir().mkpath(home.file(QStringLiteral("installation")));
    zelvora::test::writeFile(home.file(QStringLiteral("installation/zelvora_network")), "program");
    const QString profile = home.dataDir() + QStringLiteral("/studio");

    {
        Studio studio(home);
        zelvora::test::awaitTask(studio.startup->main());
        QCOMPARE(studio.startup->mode(), AppStartup::Mode::Studio);
        BrennikController *controller = studio.controller();
        QTRY_VERIFY_WITH_TIMEOUT(controller->connected() && controller->authenticated(), 60000);
        type(studio.home(), QStringLiteral("Make the order button"));
        QTRY_VERIFY_WITH_TIMEOUT(studio.home()->requestCard(), 60000);
        const Json journal = journalOf(profile);
        QVERIFY2(journal.value("pending", false) && journal.value("turn_id", Json()).is_string(), journal.dump().c_str());
        coachtest::shot(studio.content.get(), QStringLiteral("restart-question-open"));
        const qint64 closing = studio.close();
        qInfo("closed in %lld ms", closing);
        QVERIFY2(closing < 5000, qPrintable(QString::number(closing)));
        // The engine goes with the window, and the task stays unsettled.
        QTRY_COMPARE_WITH_TIMEOUT(copiesOf(realengine::enginePath()), 0, 10000);
        QVERIFY(journalOf(profile).value("pending", false));
    }

    Studio studio(home);
    zelvora::test::awaitTask(studio.startup->main());
    QCOMPARE(studio.startup->mode(), AppStartup::Mode::Studio);
    BrennikController *controller = studio.controller();
    QVERIFY(controller->uncertain());
    // The engine's record of the thread tells that the turn ended with its engine.
    QTRY_VERIFY_WITH_TIMEOUT(controller->connected() && !controller->connecting(), 60000);
    QVERIFY2(!controller->uncertain(), qPrintable(controller->phase()));
    QCOMPARE(journalOf(profile).dump(), Json::parse(R"({"schema":1,"pending":false})").dump());
    QCOMPARE(controller->phase(), QStringLiteral("Codex подключён. Можно разговаривать"));
    QVERIFY(says(studio.home(), QStringLiteral("Make the order button")));
    QVERIFY(!studio.home()->requestCard());

    type(studio.home(), QStringLiteral("Make the title"));
    QTRY_VERIFY_WITH_TIMEOUT(says(studio.home(), QStringLiteral("Вторая задача готова.")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!controller->busy(), 60000);
    QCOMPARE(controller->error(), std::nullopt);
    coachtest::shot(studio.content.get(), QStringLiteral("restart-next-task"));
    QCOMPARE(engine.requests().size(), std::size_t(2));
    QVERIFY(studio.close() < 5000);
    QTRY_COMPARE_WITH_TIMEOUT(copiesOf(realengine::enginePath()), 0, 10000);
    qunsetenv("BRENNIK_RELAY_URL");
    qunsetenv("BRENNIK_AUTOCONNECT");
    qunsetenv("BRENNIK_CODEX_BIN");
}

ZELVORA_TEST(RealRestartTest)
#include "real_restart_test.moc"
