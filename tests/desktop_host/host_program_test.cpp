/*
 * Runs the real program as a child process and judges it from outside, by its exit code, its
 * standard error and a report of JSON lines written during the run. An Installation lays out a
 * fresh program folder, a Run starts the program there with chosen words and environment, and
 * findRecord picks a record out of the report by a key it contains. The report's path reaches the
 * child through an environment variable, so a test has to wait for the run to end, or for a record
 * to appear, before it reads. An empty report stands for an app that never got going.
 */
#include "gone_reader.h"
#include "test_support.h"

#include "platform/message_box.h"
#include "quillon/json_types.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>


using quillon::Json;

#include "json_metatype.h"

namespace {

// Compared with one entire line of standard error, so it has to match the program's message letter
// for letter.
const QString kRefusalText = QStringLiteral("Эта сборка — пульт сети. Локальный AI не запускается.");

// A copy of the program beside data/app.so of the test app, laid out as an
// installation.
class Installation {
public:
    // The marker decides what stands at data/pult-client.flag: "file" an empty regular file,
    // "folder" a directory, "link" a symbolic link. With an empty marker nothing is there. The
    // tests expect only the regular file to make a console build.
    explicit Installation(const QString &marker = {})
    {
        const QString data = _dir.path() + QStringLiteral("/data");
        QDir().mkpath(data);
        QFile::copy(zelvora::test::binPath(QStringLiteral("zelvora_network")), program());
        // Adds the owner's execute bit to whatever the copy came with; without it the shell in Run
        // could not exec the program.
        QFile::setPermissions(program(), QFile::permissions(program()) | QFileDevice::ExeOwner);
        QFile::copy(zelvora::test::buildPath(QStringLiteral("host_test_app/app.so")), data + QStringLiteral("/app.so"));
        const QString flag = data + QStringLiteral("/pult-client.flag");
        if (marker == QLatin1String("file"))
            zelvora::test::writeFile(flag, "");
        else if (marker == QLatin1String("folder"))
            QDir().mkpath(flag);
        else if (marker == QLatin1String("link")) {
            // The link leads to a real regular file, so a check that merely followed links would
            // take this for a console build and fail the "marker link" row.
            zelvora::test::writeFile(data + QStringLiteral("/real.flag"), "");
            QFile::link(data + QStringLiteral("/real.flag"), flag);
        }
    }
    QString folder() const { return _dir.path(); }
    QString program() const { return _dir.path() + QStringLiteral("/zelvora_network"); }

private:
    QTemporaryDir _dir;
};

// One run of the program from an unrelated working folder.
class Run {
public:
    // Starts the program and returns without waiting; callers go on with finish() or
    // waitForRecord().
    Run(const Installation &installation, const QList<QByteArray> &arguments, const QString &report,
        const QStringList &environment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QString::fromLatin1(platform::kMessageBoxesVariable), QStringLiteral("stderr"));
        env.insert(QStringLiteral("ZELVORA_TEST_APP_REPORT"), report);
        // Applied last, so a pair can replace a default set above, as windowOnTheScreen does with
        // QT_QPA_PLATFORM. Only the first "=" splits a pair:
        // "QT_QPA_PLATFORM=offscreen:configfile=/x" gives the value "offscreen:configfile=/x".
        for (const QString &pair : environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        _process.setProcessEnvironment(env);
        // A folder of its own, different from the installation, so the "cwd" check passes only if
        // the working folder was changed after the start.
        _process.setWorkingDirectory(_elsewhere.path());
        // The words reach the program as raw bytes (invalid UTF-8 included)
        // through the shell's printf.
        QString script = QStringLiteral("exec \"$0\"");
        // Every byte becomes a three-digit octal escape, so no quote, space or percent sign in a
        // word can mean anything to the shell or to printf: "b\xff\xfe" is sent as \142\377\376.
        // Command substitution strips trailing newlines, so a word ending in one would arrive
        // shortened.
        for (const QByteArray &word : arguments) {
            QString escaped;
            // The quint8 cast matters where char is signed: 0xff would otherwise widen to
            // 4294967295 and print as eleven octal digits instead of 377.
            for (const char c : word)
                escaped += QStringLiteral("\\%1").arg(uint(quint8(c)), 3, 8, QLatin1Char('0'));
            script += QStringLiteral(" \"$(printf '%1')\"").arg(escaped);
        }
        // The first word after the script becomes $0, the program to exec. Because exec replaces
        // the shell, the process state, exit code and kill() all concern the program itself.
        _process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, installation.program()});
    }
    // Ends a program that is still running, be it after a failed check that returned early or in
    // secondConsoleCopy, which leaves copies open on purpose. Tests declare the Run after its
    // Installation, so the process is gone before its folder is removed.
    ~Run()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // False means the time ran out or the program did not start. QProcess also answers false for a
    // process that has already finished, so call this once per run. On failure the standard error
    // is drained into the warning and can't be read again.
    bool finish(int ms = 30000)
    {
        const bool finished = _process.waitForFinished(ms);
        if (!finished)
            qWarning() << "still running:" << _process.state() << _process.errorString()
                       << _process.readAllStandardError();
        return finished;
    }
    int exitCode() const { return _process.exitCode(); }
    // Drains the buffer: a second call returns only what arrived since the first.
    QString standardError() { return QString::fromUtf8(_process.readAllStandardError()); }
    QProcess &process() { return _process; }

private:
    QTemporaryDir _elsewhere;
    QProcess _process;
};

// Gives one record per line in the order written. Splitting leaves an empty piece after the last
// newline, which is skipped because it is not JSON.
std::vector<Json> readReport(const QString &path)
{
    std::vector<Json> records;
    for (const QByteArray &line : zelvora::test::readFile(path).split('\n')) {
        if (!line.isEmpty())
            records.push_back(Json::parse(line.toStdString()));
    }
    return records;
}

// Returns the first record holding the key and reads the file anew on each call, which is what
// lets waitForRecord use it for polling.
std::optional<Json> findRecord(const QString &path, const char *key)
{
    for (const Json &record : readReport(path)) {
        if (record.contains(key))
            return record;
    }
    return std::nullopt;
}

// For programs that stay open, where finish() would only time out. qWaitFor keeps the test's event
// loop running between polls; false means the record did not appear within ms.
bool waitForRecord(const QString &path, const char *key, int ms = 20000)
{
    return QTest::qWaitFor([&] { return findRecord(path, key).has_value(); }, ms);
}

QStringList words(const Json &list)
{
    QStringList out;
    for (const Json &word : list)
        out << QString::fromStdString(word.get<std::string>());
    return out;
}

} // namespace

// Every test builds its own Installation, so a marker or file left by one cannot change the build
// another one runs.
class HostProgramTest : public QObject {
    Q_OBJECT
private slots:
    // The received column is what the app should see, not what was typed. A console build appends
    // --remote-ui unless it is already there, so no words become one word, while "x",
    // "--remote-ui" stay two. The title follows --remote-ui, and shown is false only for
    // --background-node.
    void argumentsAndModes_data()
    {
        QTest::addColumn<QString>("marker");
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<QStringList>("received");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("shown");
        using Words = QList<QByteArray>;
        QTest::newRow("node, no words") << "" << Words{} << QStringList{} << "Зельвора Network" << true;
        QTest::newRow("node, remote ui") << "" << Words{"--remote-ui"} << QStringList{"--remote-ui"} << "Пелликор Пульт"
                                         << true;
        QTest::newRow("node, both modes") << "" << Words{"--background-node", "--remote-ui"}
                                          << QStringList{"--background-node", "--remote-ui"} << "Пелликор Пульт" << false;
        QTest::newRow("node, background") << "" << Words{"--background-node", "--documents"}
                                          << QStringList{"--background-node", "--documents"} << "Зельвора Network" << false;
        QTest::newRow("console, no words") << "file" << Words{} << QStringList{"--remote-ui"} << "Пелликор Пульт" << true;
        QTest::newRow("console, remote ui kept once") << "file" << Words{"x", "--remote-ui"}
                                                      << QStringList{"x", "--remote-ui"} << "Пелликор Пульт" << true;
        // Neither word is the exact --background-node, one by its letter case and one by its extra
        // "s", so the console build must pass both on instead of refusing.
        QTest::newRow("console, other letter case") << "file" << Words{"--Background-node", "--background-nodes"}
                                                    << QStringList{"--Background-node", "--background-nodes", "--remote-ui"}
                                                    << "Пелликор Пульт" << true;
        QTest::newRow("marker folder is a node build") << "folder" << Words{} << QStringList{} << "Зельвора Network" << true;
        QTest::newRow("marker link is a node build") << "link" << Words{} << QStringList{} << "Зельвора Network" << true;
        // The undecodable word arrives as an empty string and keeps its place, so four words stay
        // four. "-style" is an option Qt itself takes from a command line; here it has to reach
        // the app along with its neighbour.
        QTest::newRow("invalid UTF-8 word") << "" << Words{"a", "b\xff\xfe", "-style", "c"}
                                            << QStringList{"a", "", "-style", "c"} << "Зельвора Network" << true;
    }
    void argumentsAndModes()
    {
        QFETCH(QString, marker);
        QFETCH(QList<QByteArray>, arguments);
        QFETCH(QStringList, received);
        QFETCH(QString, title);
        QFETCH(bool, shown);
        zelvora::test::TempHome home;
        Installation installation(marker);
        const QString report = home.file(QStringLiteral("report.jsonl"));
        Run run(installation, arguments, report,
                {QStringLiteral("ZELVORA_TEST_APP_CALLS=1"), QStringLiteral("ZELVORA_TEST_APP_CLOSE=1")});
        QVERIFY2(run.finish(), "the program did not end after its window closed");
        QCOMPARE(run.exitCode(), 0);
        const std::optional<Json> start = findRecord(report, "arguments");
        QVERIFY(start);
        QCOMPARE(words((*start)["arguments"]), received);
        QCOMPARE(QString::fromStdString((*start)["title"].get<std::string>()), title);
        // A child or peer that went away fails its write; it does not end the program.
        QVERIFY((*start)["sigpipe_ignored"] == true);
        // The app's relative paths resolve in the program's own folder.
        QCOMPARE(QString::fromStdString((*start)["cwd"].get<std::string>()),
                 QFileInfo(installation.folder()).canonicalFilePath());
        // A hidden window still has to leave this record with the value false; a missing record is
        // a failure, not a "no".
        const std::optional<Json> later = findRecord(report, "shown");
        QVERIFY(later);
        QCOMPARE((*later)["shown"].get<bool>(), shown);
    }

    // Frames are x, y, width, height. The tall cases follow from a 1320 x 900 window wanted at 10,
    // 10: on a 900 px high screen it would end at 910, so y drops to 0, while 10 + 1320 = 1330
    // fits in 1400 and x stays. At 150 % the 3840 x 2160 screen counts as 2560 x 1440, so nothing
    // has to move.
    void windowOnTheScreen_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<Json>("frame");
        QTest::addColumn<double>("ratio");
        // The default offscreen screen (800 x 800) is smaller than the window.
        QTest::newRow("smaller screen") << "" << Json::array({0, 0, 800, 800}) << 1.0;
        // 150 %: Qt already draws each of its pixels as 1.5 screen pixels.
        QTest::newRow("150 %") << R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": 3840, "height": 2160,
                                   "logicalDpi": 144, "logicalBaseDpi": 96}]})"
                               << Json::array({10, 10, 1320, 900}) << 1.5;
        // As tall as the window: the frame, not the content, takes the 900 px.
        QTest::newRow("1400 x 900") << R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": 1400, "height": 900,
                                        "logicalDpi": 96, "logicalBaseDpi": 96}]})"
                                    << Json::array({10, 0, 1320, 900}) << 1.0;
    }
    void windowOnTheScreen()
    {
        QFETCH(QString, screen);
        QFETCH(Json, frame);
        QFETCH(double, ratio);
        zelvora::test::TempHome home;
        Installation installation;
        const QString report = home.file(QStringLiteral("report.jsonl"));
        QStringList environment{QStringLiteral("ZELVORA_TEST_APP_CALLS=1"), QStringLiteral("ZELVORA_TEST_APP_CLOSE=1")};
        // An empty screen keeps the plain offscreen platform set by Run, with its default size.
        if (!screen.isEmpty()) {
            const QString config = home.file(QStringLiteral("screens.json"));
            zelvora::test::writeFile(config, screen.toUtf8());
            environment << QStringLiteral("QT_QPA_PLATFORM=offscreen:configfile=") + config;
        }
        Run run(installation, {}, report, environment);
        QVERIFY(run.finish());
        const std::optional<Json> shown = findRecord(report, "shown");
        QVERIFY(shown);
        QCOMPARE((*shown)["ratio"].get<double>(), ratio);
        // The whole window, frame included, is the fitted rectangle.
        QCOMPARE(QString::fromStdString((*shown)["frame"].dump()), QString::fromStdString(frame.dump()));
        const Json &client = (*shown)["client"];
        // Items 2 and 3 are width and height. A client area smaller both ways shows that there is
        // a frame and that it was taken out of the fitted rectangle, not added around it.
        QVERIFY(client[2].get<int>() < frame[2].get<int>() && client[3].get<int>() < frame[3].get<int>());
    }

    // Checks replies the app collected from the program's own channels. In each reply a success is
    // read under "value" and an error under "code" and "message"; "kind" tells an unimplemented
    // method from both.
    void channelsOfTheRealProgram()
    {
        zelvora::test::TempHome home;
        Installation installation;
        const QString report = home.file(QStringLiteral("report.jsonl"));
        Run run(installation, {}, report,
                {QStringLiteral("ZELVORA_TEST_APP_CALLS=1"), QStringLiteral("ZELVORA_TEST_APP_CLOSE=1"),
                 QStringLiteral("LOCALAPPDATA=") + home.file(QStringLiteral("local"))});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        const std::optional<Json> record = findRecord(report, "calls");
        QVERIFY(record);
        const Json &calls = (*record)["calls"];
        const Json paths = calls["owner_runtime"]["value"];
        QCOMPARE(paths["protocol"].get<int>(), 1);
        QCOMPARE(paths["platform"].get<std::string>(), std::string("linux-amd64"));
        // The expected folder is resolved as well, since a temporary folder may itself be reached
        // through a link. The profile path instead follows the LOCALAPPDATA given to this run.
        QCOMPARE(QString::fromStdString(paths["artifact"].get<std::string>()),
                 QFileInfo(installation.folder()).canonicalFilePath() + QStringLiteral("/data/owner-runtime/sorrelind"));
        QCOMPARE(QString::fromStdString(paths["profile"].get<std::string>()),
                 home.file(QStringLiteral("local/ZelvoraNetwork/NativeOwnerV1")));
        QCOMPARE(calls["open_bare_loopback"]["code"].get<std::string>(), std::string("argument"));
        QCOMPARE(calls["open_bare_loopback"]["message"].get<std::string>(), std::string("Unsupported target"));
        QCOMPARE(calls["voice_state"]["value"]["reason"].get<std::string>(),
                 std::string("Запись до пяти минут. Нажмите микрофон для распознавания."));
        QCOMPARE(calls["vault_bad_key"]["code"].get<std::string>(), std::string("invalid_vault_key"));
        QCOMPARE(calls["resources"]["kind"].get<std::string>(), std::string("not_implemented"));
        QCOMPARE(calls["account_browser"]["kind"].get<std::string>(), std::string("not_implemented"));
    }

    // The refused word comes second, so the refusal can't depend on its position, and --remote-ui
    // beside it does not lift it. The empty report shows that the app was not started.
    void consoleBuildRefusesBackgroundNode()
    {
        zelvora::test::TempHome home;
        Installation installation(QStringLiteral("file"));
        const QString report = home.file(QStringLiteral("report.jsonl"));
        Run run(installation, {"--remote-ui", "--background-node"}, report);
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 1);
        // Looks for the message as one whole line, so other output around it does no harm.
        QVERIFY(run.standardError().split(QLatin1Char('\n')).contains(kRefusalText));
        QVERIFY(readReport(report).empty());
    }

    // The refusal's line goes to a standard error whose reader has gone; the
    // program still ends with its refusal's code, not of SIGPIPE.
    void refusalToAGoneReaderEndsWithItsCode()
    {
        Installation installation(QStringLiteral("file"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Sends the refusal to standard error, the very stream whose reader is gone; without this
        // the write under test would not happen there.
        environment.insert(QString::fromLatin1(platform::kMessageBoxesVariable), QStringLiteral("stderr"));
        const zelvora::test::GoneReaderRun run = zelvora::test::runWithGoneReader(
            installation.program(), {QStringLiteral("--remote-ui"), QStringLiteral("--background-node")}, environment,
            zelvora::test::GoneStream::error);
        QVERIFY(run.started);
        QVERIFY(run.ended);
        // Checked apart from the exit code because a process killed by SIGPIPE ends with a signal,
        // not with a code of its own.
        QCOMPARE(run.signal, 0);
        QCOMPARE(run.exitCode, 1);
    }

    void appThatDoesNotStartEndsWithOne()
    {
        zelvora::test::TempHome home;
        Installation installation;
        const QString report = home.file(QStringLiteral("report.jsonl"));
        Run run(installation, {}, report, {QStringLiteral("ZELVORA_TEST_APP_FAIL=1")});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 1);
    }

    // The two rows differ only in the second copy's BRENNIK_DATA_DIR; both copies run from the
    // same installation, so the data folder alone decides whether they clash.
    void secondConsoleCopy_data()
    {
        QTest::addColumn<bool>("sameDataFolder");
        QTest::newRow("same data folder") << true;
        QTest::newRow("other data folder") << false;
    }
    void secondConsoleCopy()
    {
        QFETCH(bool, sameDataFolder);
        zelvora::test::TempHome home;
        Installation installation(QStringLiteral("file"));
        const QString firstReport = home.file(QStringLiteral("first.jsonl"));
        const QString secondReport = home.file(QStringLiteral("second.jsonl"));
        Run first(installation, {}, firstReport, {QStringLiteral("BRENNIK_DATA_DIR=") + home.file("one")});
        // The second copy starts only once the first has reported its window; otherwise timing
        // would decide which of them gives way.
        QVERIFY(waitForRecord(firstReport, "shown"));
        Run second(installation, {}, secondReport,
                   {QStringLiteral("BRENNIK_DATA_DIR=") + home.file(sameDataFolder ? "one" : "two")});
        if (sameDataFolder) {
            // The copy that gives way ends with 0, unlike a refusal, and leaves its report empty,
            // while the first goes on undisturbed.
            QVERIFY(second.finish());
            QCOMPARE(second.exitCode(), 0);
            QVERIFY(readReport(secondReport).empty());
            QVERIFY(first.process().state() == QProcess::Running);
        } else {
            QVERIFY(waitForRecord(secondReport, "shown"));
            QVERIFY(second.process().state() == QProcess::Running);
            QVERIFY(first.process().state() == QProcess::Running);
        }
    }
};

ZELVORA_TEST(HostProgramTest)
#include "host_program_test.moc"
