#include "test_support.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

// A command's standard output, or nothing when it failed.
std::optional<QString> output(const QString &program, const QStringList &arguments, const QString &display)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The absolute rectangle xwininfo prints for a window.
std::optional<QRect> windowRect(const QString &id, const QString &display)
{
    const std::optional<QString> text = output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, display);
    if (!text)
        return std::nullopt;
    const auto number = [&text](const char *label) -> std::optional<int> {
        const QRegularExpression line(QStringLiteral("%1:\\s+(-?\\d+)").arg(QRegularExpression::escape(QLatin1String(label))));
        const QRegularExpressionMatch match = line.match(*text);
        return match.hasMatch() ? std::optional(match.captured(1).toInt()) : std::nullopt;
    };
    const auto x = number("Absolute upper-left X");
    const auto y = number("Absolute upper-left Y");
    const auto width = number("Width");
    const auto height = number("Height");
    if (!x || !y || !width || !height)
        return std::nullopt;
    return QRect(*x, *y, *width, *height);
}

// The window manager's frame around the program's visible window; without
// one, `seen` says what there was instead.
std::optional<QRect> frameOf(qint64 pid, const QString &display, QString *seen)
{
    const std::optional<QString> found = output(
        QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                    QString::number(pid)},
        display);
    if (!found || found->trimmed().isEmpty()) {
        *seen = QStringLiteral("no visible window");
        return std::nullopt;
    }
    const QString client = found->trimmed().split(QLatin1Char('\n')).first();
    const std::optional<QString> tree = output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), client, QStringLiteral("-tree")}, display);
    if (!tree) {
        *seen = QStringLiteral("window %1 gone").arg(client);
        return std::nullopt;
    }
    const QRegularExpressionMatch parent = QRegularExpression(QStringLiteral("Parent window id: (0x[0-9a-f]+)")).match(*tree);
    const QRegularExpressionMatch root = QRegularExpression(QStringLiteral("Root window id: (0x[0-9a-f]+)")).match(*tree);
    // A window outside a frame has none to measure.
    if (!parent.hasMatch() || !root.hasMatch() || parent.captured(1) == root.captured(1)) {
        *seen = QStringLiteral("window %1 without a frame").arg(client);
        return std::nullopt;
    }
    const std::optional<QRect> frame = windowRect(parent.captured(1), display);
    *seen = frame ? QStringLiteral("%1x%2 at %3,%4").arg(frame->width()).arg(frame->height()).arg(frame->x()).arg(frame->y())
                  : QStringLiteral("frame %1 gone").arg(parent.captured(1));
    return frame;
}

} // namespace

// The first window under a real window manager: a virtual screen of
// 1400 x 900 with openbox, and the program started afresh ten times, each
// with an empty home. Every time, the whole frame lies on the screen.
class WindowManagerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), "run scripts/setup");
        // Another suite's server starting at the same moment can leave the
        // first one unreachable; a fresh server on a fresh display clears it.
        QString failure;
        for (int attempt = 0; attempt < 3; ++attempt) {
            failure = startScreen();
            if (failure.isEmpty())
                return;
            qWarning("%s; starting a fresh screen", qPrintable(failure));
            stopScreen();
        }
        QFAIL(qPrintable(failure));
    }
    void cleanupTestCase() { stopScreen(); }

    // Each start has an empty home, as a first start has.
    void firstWindowFitsTheScreen_data()
    {
        QTest::addColumn<QString>("half");
        QTest::addColumn<QRect>("expected");
        // 1320 x 900 at 10, 10, moved up into the screen, with the frame inside it.
        for (int start = 1; start <= 10; ++start)
            QTest::addRow("start %d", start) << QString() << QRect(10, 0, 1320, 900);
        // The trial's studio and console, side by side.
        QTest::newRow("left half") << QStringLiteral("left") << QRect(0, 0, 700, 900);
        QTest::newRow("right half") << QStringLiteral("right") << QRect(700, 0, 700, 900);
    }
    void firstWindowFitsTheScreen()
    {
        QFETCH(QString, half);
        QFETCH(QRect, expected);
        QVERIFY2(managerRunning(), qPrintable(managerEnded()));
        const QRect screen(0, 0, 1400, 900);
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), _display);
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/share"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        environment.insert(QStringLiteral("BRENNIK_DATA_DIR"), home.path() + QStringLiteral("/data"));
        environment.insert(QStringLiteral("LOCALAPPDATA"), home.path() + QStringLiteral("/local"));
        environment.insert(QStringLiteral("BRENNIK_RELAY_URL"), QStringLiteral("http://127.0.0.1:9/"));
        environment.insert(QStringLiteral("ZELVORA_MESSAGE_BOXES"), QStringLiteral("stderr"));
        if (!half.isEmpty())
            environment.insert(QStringLiteral("ZELVORA_WINDOW_HALF"), half);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(zelvora::test::binPath(QStringLiteral("zelvora_network")), {});
        QVERIFY(program.waitForStarted());
        // A frame that does not fit now may still be moved into place;
        // one that never fits is the fault.
        std::optional<QRect> frame;
        QString seen;
        QDeadlineTimer deadline(60'000);
        while (!deadline.hasExpired() && program.state() == QProcess::Running) {
            frame = frameOf(program.processId(), _display, &seen);
            if (frame && screen.contains(*frame) && *frame == expected)
                break;
            QTest::qWait(100);
        }
        const bool running = program.state() == QProcess::Running;
        program.terminate();
        if (!program.waitForFinished(15'000)) {
            program.kill();
            program.waitForFinished();
        }
        QVERIFY2(managerRunning(), qPrintable(managerEnded()));
        QVERIFY2(running, "the program ended before its window fitted");
        QVERIFY2(frame && screen.contains(*frame), qPrintable(QStringLiteral("the frame is %1 on a 1400x900 screen").arg(seen)));
        QCOMPARE(*frame, expected);
    }

private:
    // A virtual screen that answers, with openbox managing it: "" or why not.
    QString startScreen()
    {
        _server.setProcessChannelMode(QProcess::SeparateChannels);
        // Without -noreset the server resets whenever its last client leaves,
        // and a client connecting during the reset is refused.
        _server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                              QStringLiteral("0"), QStringLiteral("1400x900x24"), QStringLiteral("-nolisten"),
                                              QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!_server.waitForStarted())
            return QStringLiteral("Xvfb did not start");
        const QDeadlineTimer started(60'000);
        while (!_server.canReadLine() && _server.state() == QProcess::Running && !started.hasExpired())
            _server.waitForReadyRead(100);
        _display = u':' + QString::fromLatin1(_server.readLine()).trimmed();
        if (_display.size() <= 1)
            return QStringLiteral("Xvfb gave no display");
        const QDeadlineTimer answers(60'000);
        while (!output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-len"), QStringLiteral("0")}, _display)) {
            if (_server.state() != QProcess::Running)
                return QStringLiteral("Xvfb ended before its display %1 answered").arg(_display);
            if (answers.hasExpired())
                return QStringLiteral("the display %1 did not answer").arg(_display);
            QTest::qWait(50);
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), _display);
        environment.insert(QStringLiteral("HOME"), _managerHome.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _managerHome.path());
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), _managerHome.path());
        _manager.setProcessEnvironment(environment);
        _manager.setProcessChannelMode(QProcess::MergedChannels);
        _manager.start(QStringLiteral("openbox"), {});
        if (!_manager.waitForStarted())
            return QStringLiteral("openbox did not start");
        // The manager is running once it has named itself on the root window.
        const QDeadlineTimer named(120'000);
        while (!output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, _display)
                    .value_or(QString())
                    .contains(QStringLiteral("window id"))) {
            if (!managerRunning())
                return managerEnded();
            if (named.hasExpired())
                return QStringLiteral("openbox did not name itself on the root window");
            QTest::qWait(50);
        }
        return {};
    }
    void stopScreen()
    {
        for (QProcess *process : {&_manager, &_server}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(30'000)) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    bool managerRunning() const { return _manager.state() == QProcess::Running; }
    QString managerEnded()
    {
        return QStringLiteral("openbox ended (exit code %1): %2")
            .arg(_manager.exitCode())
            .arg(QString::fromLocal8Bit(_manager.readAll()).trimmed());
    }

    QProcess _server;
    QProcess _manager;
    QTemporaryDir _managerHome;
    QString _display;
};

ZELVORA_TEST(WindowManagerTest)
#include "window_manager_test.moc"
