#include "loopback_engine.h"

#include "../network/link_rig.h"
#include "../workspace/road_support.h"

#include "clock.h"
#include "workspace.h"

#include <QMap>
#include <QTcpSocket>

using namespace quillon;

namespace {

// scripts/try without its window: the stand-ins it started and the
// environment it would give the studio, until its standard input ends.
class TrialSetUp {
public:
    explicit TrialSetUp(const QString &trial)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZELVORA_BUILD_DIR"), zelvora::test::buildPath(QString()));
        environment.insert(QStringLiteral("ZELVORA_TRIAL_DIR"), trial);
        _script.setProcessEnvironment(environment);
        _script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _script.start(QStringLiteral("bash"), {zelvora::test::sourcePath(QStringLiteral("scripts/try")),
                                               QStringLiteral("--no-window")});
    }
    ~TrialSetUp() { stop(); }

    // The environment once the script says it is ready; empty when it ends first.
    QMap<QString, QString> ready()
    {
        QMap<QString, QString> settings;
        while (_script.state() != QProcess::NotRunning || _script.canReadLine()) {
            if (!_script.canReadLine() && !_script.waitForReadyRead(120'000))
                break;
            while (_script.canReadLine()) {
                const QString line = QString::fromUtf8(_script.readLine()).trimmed();
                if (line == QLatin1String("READY"))
                    return settings;
                const qsizetype equals = line.indexOf(QLatin1Char('='));
                if (equals > 0 && !line.contains(QLatin1Char(' ')))
                    settings.insert(line.left(equals), line.mid(equals + 1));
            }
        }
        return {};
    }

    int stop()
    {
        if (_script.state() == QProcess::NotRunning)
            return _script.exitCode();
        _script.closeWriteChannel();
        if (!_script.waitForFinished(30'000)) {
            _script.kill();
            _script.waitForFinished();
            return -1;
        }
        return _script.exitStatus() == QProcess::NormalExit ? _script.exitCode() : -1;
    }

private:
    QProcess _script;
};

bool trialPortAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(2000);
}

quint16 trialPortOf(const QString &url) { return quint16(QUrl(url).port()); }

} // namespace

// What scripts/try sets up, checked without the window: the real pinned
// engine, configured as the script writes it, answers a turn through the
// model stand-in, and the trial keeps its relay address between runs.
class TrialScriptTest : public QObject {
    Q_OBJECT
private slots:
    void setUpAnswersATurnThroughTheRealEngine();
    void signedInStudioStaysSignedInOnTheNextStart();
};

void TrialScriptTest::setUpAnswersATurnThroughTheRealEngine()
{
    QVERIFY2(QFileInfo::exists(realengine::enginePath()), "the pinned engine is missing: run scripts/setup");
    zelvora::test::TempHome home;
    const QString trial = QFileInfo(home.file(QStringLiteral("trial"))).absoluteFilePath();
    QString relayUrl;
    {
        TrialSetUp script(trial);
        const QMap<QString, QString> settings = script.ready();
        QVERIFY2(!settings.isEmpty(), "scripts/try did not get ready");
        // Every folder of the trial lies inside it, the engine's home too.
        for (const char *name : {"BRENNIK_DATA_DIR", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CODEX_HOME"}) {
            const QString folder = settings.value(QString::fromLatin1(name));
            QVERIFY2(folder.startsWith(trial + QLatin1Char('/')), name);
        }
        relayUrl = settings.value(QStringLiteral("BRENNIK_RELAY_URL"));
        QVERIFY2(relayUrl.startsWith(QStringLiteral("http://127.0.0.1:")), qPrintable(relayUrl));
        QVERIFY(trialPortAnswers(trialPortOf(relayUrl)));

        // The studio's controller in this process, in the trial's environment.
        for (auto it = settings.begin(); it != settings.end(); ++it)
            qputenv(it.key().toUtf8().constData(), it.value().toUtf8());
        const QString profile = settings.value(QStringLiteral("BRENNIK_DATA_DIR")) + QStringLiteral("/studio");
        QDir().mkpath(profile);
        const QString folder = trial + QStringLiteral("/project");
        QDir().mkpath(folder);
        {
            BrennikController controller(profile, systemClock());
            zelvora::test::awaitTask(controller.load(false));
            QCOMPARE(road::failureOf(controller.addProjectRoot(trial)), QString());
            QCOMPARE(road::failureOf(controller.openDirectory(folder)), QString());
            QCOMPARE(road::failureOf(controller.connect(realengine::enginePath())), QString());
            // The API key of the trial's provider is the engine's whole sign-in.
            QVERIFY(controller.connected());
            QVERIFY(controller.authenticated());
            QVERIFY(zelvora::test::awaitTask(controller.send(QStringLiteral("Привет, это проверка"), {}, false, false,
                                                             std::nullopt, std::nullopt, std::nullopt)));
            QTRY_VERIFY_WITH_TIMEOUT(!controller.busy(), 60000);
            QCOMPARE(controller.error(), std::nullopt);
            QVERIFY(controller.project());
            const auto &messages = controller.project()->messages;
            QVERIFY(std::any_of(messages.begin(), messages.end(), [](const Json &message) {
                return message.value("role", "") == "assistant"
                       && message.value("text", "").find("ответ пробной модели") != std::string::npos;
            }));
            controller.dispose();
        }
        for (auto it = settings.begin(); it != settings.end(); ++it)
            qunsetenv(it.key().toUtf8().constData());
        // The task went to the model stand-in.
        QVERIFY(zelvora::test::readFile(trial + QStringLiteral("/model-requests.jsonl")).contains("Привет, это проверка"));
        QCOMPARE(script.stop(), 0);
    }
    // Everything it started went with it.
    QTRY_VERIFY_WITH_TIMEOUT(!trialPortAnswers(trialPortOf(relayUrl)), 10000);

    // A second run keeps the address the device key belongs to.
    TrialSetUp again(trial);
    QCOMPARE(again.ready().value(QStringLiteral("BRENNIK_RELAY_URL")), relayUrl);
    QCOMPARE(again.stop(), 0);
}

// The trial's relay keeps its accounts and sessions in the trial folder: a
// studio that signed in stays signed in on the next start, and only
// --reset forgets them.
void TrialScriptTest::signedInStudioStaysSignedInOnTheNextStart()
{
    zelvora::test::LinkRig rig;
    rig.clock.setWallMillis(QDateTime::currentMSecsSinceEpoch());
    const QString trial = QFileInfo(rig.home.file(QStringLiteral("trial"))).absoluteFilePath();
    QUrl relay;
    {
        TrialSetUp script(trial);
        const QMap<QString, QString> settings = script.ready();
        QVERIFY2(!settings.isEmpty(), "scripts/try did not get ready");
        relay = QUrl(settings.value(QStringLiteral("BRENNIK_RELAY_URL")));
        const auto link = rig.link(relay);
        zelvora::test::awaitTask(link->login(QStringLiteral("owner"), QStringLiteral("secret"), QStringLiteral("Студия")));
        QVERIFY(link->signedIn());
        link->dispose();
        QCOMPARE(script.stop(), 0);
    }
    QVERIFY(QFileInfo(trial + QStringLiteral("/relay-state.json")).isFile());
    {
        TrialSetUp again(trial);
        QCOMPARE(QUrl(again.ready().value(QStringLiteral("BRENNIK_RELAY_URL"))), relay);
        const auto link = rig.link(relay);
        zelvora::test::awaitTask(link->restore());
        QVERIFY2(link->signedIn(), qPrintable(link->connectionStatus()));
        link->dispose();
        QCOMPARE(again.stop(), 0);
    }
}

ZELVORA_TEST(TrialScriptTest)
#include "trial_script_test.moc"
