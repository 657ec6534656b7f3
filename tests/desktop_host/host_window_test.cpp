#include "test_support.h"

#include "desktop_host/frame_placement.h"
#include "desktop_host/host_startup.h"
#include "desktop_host/host_window.h"

#include <QDir>
#include <QExposeEvent>
#include <QFile>
#include <QWidget>
#include <QWindow>

Q_DECLARE_METATYPE(std::optional<QRect>)

namespace {

// The display server's side of a window, as a test sets it.
struct ServerState {
    std::optional<QMargins> beforeMapping;
    std::optional<platform::WindowFrameReading> now;
    QList<QRect> asks;
};

class FakeServerFrame : public platform::WindowFrame {
public:
    explicit FakeServerFrame(ServerState *state) : _state(state) {}
    std::optional<QMargins> frameBeforeMapping() override { return _state->beforeMapping; }
    std::optional<platform::WindowFrameReading> current() override { return _state->now; }
    void ask(QRect window) override { _state->asks.append(window); }

private:
    ServerState *_state;
};

} // namespace

class HostWindowTest : public QObject {
    Q_OBJECT
private slots:
    void fitting_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<std::optional<QRect>>("work");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("100 %") << 1.0 << std::optional(QRect(0, 0, 1920, 1040)) << QRect(10, 10, 1320, 900);
        QTest::newRow("150 % fitted") << 1.5 << std::optional(QRect(0, 0, 1920, 1040)) << QRect(0, 0, 1920, 1040);
        QTest::newRow("work area on the left") << 1.0 << std::optional(QRect(60, 0, 1860, 1080))
                                               << QRect(60, 10, 1320, 900);
        QTest::newRow("no work area") << 1.5 << std::optional<QRect>() << QRect(15, 15, 1980, 1350);
        QTest::newRow("small area") << 1.0 << std::optional(QRect(0, 0, 800, 600)) << QRect(0, 0, 800, 600);
        // A 1400 x 900 screen: the whole height, moved up to the area's top.
        QTest::newRow("1400 x 900") << 1.0 << std::optional(QRect(0, 0, 1400, 900)) << QRect(10, 0, 1320, 900);
        QTest::newRow("1280 x 800") << 1.0 << std::optional(QRect(0, 0, 1280, 800)) << QRect(0, 0, 1280, 800);
        QTest::newRow("1280 x 1024") << 1.0 << std::optional(QRect(0, 0, 1280, 1024)) << QRect(0, 10, 1280, 900);
        QTest::newRow("1400 x 900 under a top panel") << 1.0 << std::optional(QRect(0, 28, 1400, 872))
                                                      << QRect(10, 28, 1320, 872);
    }
    void fitting()
    {
        QFETCH(double, scale);
        QFETCH(std::optional<QRect>, work);
        QFETCH(QRect, expected);
        QCOMPARE(desktop_host::fitWindowGeometry(QPoint(10, 10), QSize(1320, 900), scale, work), expected);
    }

    void framedOnTheScreen_data()
    {
        QTest::addColumn<QRect>("work");
        QTest::addColumn<QMargins>("margins");
        QTest::addColumn<QRect>("client");
        // A title bar of 20 px and borders of 1 and 5, as a window manager frames a window.
        const QMargins frame(1, 20, 1, 5);
        QTest::newRow("1400 x 900 framed") << QRect(0, 0, 1400, 900) << frame << QRect(11, 20, 1318, 875);
        QTest::newRow("1280 x 1024 framed") << QRect(0, 0, 1280, 1024) << frame << QRect(1, 30, 1278, 875);
        QTest::newRow("1400 x 900 under a top panel framed") << QRect(0, 28, 1400, 872) << frame
                                                             << QRect(11, 48, 1318, 847);
        QTest::newRow("1400 x 900 without a frame") << QRect(0, 0, 1400, 900) << QMargins() << QRect(10, 0, 1320, 900);
    }
    void framedOnTheScreen()
    {
        QFETCH(QRect, work);
        QFETCH(QMargins, margins);
        QFETCH(QRect, client);
        QWidget window;
        QMargins known;
        const QRect fitted = desktop_host::fitWindowGeometry(QPoint(10, 10), QSize(1320, 900), 1.0, work);
        auto *placement = new desktop_host::FramePlacement(&window, fitted, [&known] { return known; });
        QCOMPARE(window.geometry(), fitted);
        window.show();
        // The window manager frames the window before it maps it: the
        // frame is known by its first expose, and the window did not move.
        known = margins;
        QExposeEvent expose{QRegion(QRect(QPoint(), window.size()))};
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(window.geometry(), client);
        QVERIFY(work.contains(client.marginsAdded(margins)));
        // Done once a later event reads the same frame.
        QVERIFY(!placement->done());
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(placement->done(), !margins.isNull());
    }

    // While the manager reparents the window, the platform can read the
    // frame from windows still being sized: margins that would double the
    // window or lift its title bar off the screen are not placed by.
    void implausibleMarginsAreWaitedOut_data()
    {
        QTest::addColumn<QMargins>("reading");
        QTest::newRow("frame-sized, negative") << QMargins(0, 0, -1319, -899);
        QTest::newRow("title bar above") << QMargins(1, -20, 1, 5);
        QTest::newRow("more than the window") << QMargins(700, 20, 700, 5);
    }
    void implausibleMarginsAreWaitedOut()
    {
        QFETCH(QMargins, reading);
        QVERIFY(!desktop_host::plausibleFrameMargins(reading, QRect(10, 0, 1320, 900)));
        QVERIFY(desktop_host::plausibleFrameMargins(QMargins(1, 20, 1, 5), QRect(10, 0, 1320, 900)));
        QWidget window;
        QMargins known;
        const QRect fitted = desktop_host::fitWindowGeometry(QPoint(10, 10), QSize(1320, 900), 1.0, QRect(0, 0, 1400, 900));
        auto *placement = new desktop_host::FramePlacement(&window, fitted, [&known] { return known; });
        window.show();
        known = reading;
        QExposeEvent expose{QRegion(QRect(QPoint(), window.size()))};
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(window.geometry(), fitted);
        QVERIFY(!placement->done());
        known = QMargins(1, 20, 1, 5);
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(window.geometry(), QRect(11, 20, 1318, 875));
    }

    // A frame read while the manager builds it (right and bottom borders,
    // no title bar yet) is placed by, but the placement goes on until the
    // same frame is read again: the real one then places the window.
    void passingFrameIsPlacedAgain()
    {
        QWidget window;
        QMargins known;
        const QRect fitted = desktop_host::fitWindowGeometry(QPoint(10, 10), QSize(1320, 900), 1.0, QRect(0, 0, 1400, 900));
        auto *placement = new desktop_host::FramePlacement(&window, fitted, [&known] { return known; });
        window.show();
        QExposeEvent expose{QRegion(QRect(QPoint(), window.size()))};
        known = QMargins(0, 0, 2, 25);
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(window.geometry(), QRect(10, 0, 1318, 875));
        known = QMargins(1, 20, 1, 5);
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(window.geometry(), QRect(11, 20, 1318, 875));
        QVERIFY(!placement->done());
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QVERIFY(placement->done());
        QCOMPARE(window.geometry(), QRect(11, 20, 1318, 875));
    }

    // A manager that states its frame before the window is mapped gets the
    // window at its place from the start, and nothing is asked after that.
    void frameKnownBeforeMappingIsPlacedBeforeShowing()
    {
        ServerState server;
        server.beforeMapping = QMargins(1, 20, 1, 5);
        QWidget window;
        const QRect fitted = desktop_host::fitWindowGeometry(QPoint(10, 10), QSize(1320, 900), 1.0, QRect(0, 0, 1400, 900));
        auto *placement = new desktop_host::FramePlacement(&window, fitted, std::make_unique<FakeServerFrame>(&server));
        QCOMPARE(window.geometry(), QRect(11, 20, 1318, 875));
        server.now = platform::WindowFrameReading{QRect(11, 20, 1318, 875), QMargins(1, 20, 1, 5), true};
        window.show();
        QExposeEvent expose{QRegion(QRect(QPoint(), window.size()))};
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QVERIFY(placement->done());
        QVERIFY(server.asks.isEmpty());
    }

    // The window is asked for by the server's reading, position and size in
    // one request: the toolkit's own geometry can hold the old size with the
    // new position. An ask the server has not answered is not sent again,
    // and nothing is asked while the window is not shown.
    void serverReadingIsAskedWhole()
    {
        ServerState server;
        QWidget window;
        const QRect fitted = desktop_host::fitWindowGeometry(QPoint(10, 10), QSize(1320, 900), 1.0, QRect(0, 0, 1400, 900));
        auto *placement = new desktop_host::FramePlacement(&window, fitted, std::make_unique<FakeServerFrame>(&server));
        QCOMPARE(window.geometry(), fitted);
        window.show();
        QExposeEvent expose{QRegion(QRect(QPoint(), window.size()))};
        server.now = platform::WindowFrameReading{QRect(10, 0, 1320, 900), QMargins(1, 20, 1, 5), false};
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QVERIFY(server.asks.isEmpty());
        server.now->viewable = true;
        // The toolkit's half-updated geometry does not go into the ask.
        window.setGeometry(10, 0, 1318, 875);
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(server.asks, QList<QRect>{QRect(11, 20, 1318, 875)});
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QCOMPARE(server.asks.size(), 1);
        QVERIFY(!placement->done());
        server.now->window = QRect(11, 20, 1318, 875);
        QCoreApplication::sendEvent(window.windowHandle(), &expose);
        QVERIFY(placement->done());
        QCOMPARE(server.asks.size(), 1);
    }

    void startupPlans_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("console");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<QStringList>("passed");
        QTest::newRow("console background refused") << QStringList{"--background-node"} << true << true << false
                                                    << QStringList{};
        QTest::newRow("node background hidden") << QStringList{"--background-node"} << false << false << true
                                                << QStringList{"--background-node"};
        QTest::newRow("console appends remote ui") << QStringList{"--documents"} << true << false << false
                                                   << QStringList{"--documents", "--remote-ui"};
        QTest::newRow("node leaves words") << QStringList{"--documents"} << false << false << false
                                           << QStringList{"--documents"};
    }
    void startupPlans()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, console);
        QFETCH(bool, refused);
        QFETCH(bool, hidden);
        QFETCH(QStringList, passed);
        const desktop_host::StartupPlan plan = desktop_host::planStartup(arguments, console);
        QCOMPARE(plan.refused, refused);
        if (refused)
            return;
        QCOMPARE(plan.hidden, hidden);
        QCOMPARE(plan.runGuard, console);
        QCOMPARE(plan.arguments, passed);
    }

    void argumentWords()
    {
        const char *argv[] = {"prog", "a", "\xd0\x96", "\xc3", "", "b"};
        QCOMPARE(desktop_host::hostArgumentList(6, argv), (QStringList{"a", "Ж", "", "", "b"}));
    }

    void consoleMarker()
    {
        zelvora::test::TempHome home;
        const QString flag = home.file(QStringLiteral("data/pult-client.flag"));
        QVERIFY(!desktop_host::isConsoleBuild(home.path()));
        zelvora::test::writeFile(flag, "");
        QVERIFY(desktop_host::isConsoleBuild(home.path()));
        QFile::remove(flag);
        QFile::link(home.file(QStringLiteral("data")), flag);
        QVERIFY(!desktop_host::isConsoleBuild(home.path()));
        QFile::remove(flag);
        QDir().mkpath(flag);
        QVERIFY(!desktop_host::isConsoleBuild(home.path()));
    }

    void windowWithoutAppFailsToOpen()
    {
        desktop_host::HostWindow window({QStringLiteral("/nonexistent/app.so"), {}}, false);
        QVERIFY(!window.open(QStringLiteral("x"), QPoint(10, 10), QSize(1320, 900)));
        QVERIFY(!window.isVisible());
    }
};

ZELVORA_TEST(HostWindowTest)
#include "host_window_test.moc"
