#include "test_support.h"

#include "desktop_host/single_instance_guard.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <atomic>

using desktop_host::GuardTiming;
using desktop_host::SingleInstanceGuard;

namespace {

QProcessEnvironment environmentWith(const QString &dataDir, const QString &localAppData = {},
                                   const QString &home = {}, const QString &xdgDataHome = {})
{
    QProcessEnvironment env;
    if (!dataDir.isNull())
        env.insert(QStringLiteral("BRENNIK_DATA_DIR"), dataDir);
    if (!localAppData.isNull())
        env.insert(QStringLiteral("LOCALAPPDATA"), localAppData);
    if (!home.isNull())
        env.insert(QStringLiteral("HOME"), home);
    if (!xdgDataHome.isNull())
        env.insert(QStringLiteral("XDG_DATA_HOME"), xdgDataHome);
    return env;
}

const GuardTiming kShort{300, 50, 300};

// The first copy, answering on a thread of its own while the later copy
// blocks in its check.
class FirstCopy {
public:
    FirstCopy(const QString &image, const QProcessEnvironment &env, bool mark, bool raises)
    {
        _thread.start();
        _context.moveToThread(&_thread);
        QMetaObject::invokeMethod(&_context, [&] {
            _guard = new SingleInstanceGuard(image);
            _result = _guard->check(env);
            if (mark)
                _guard->listen([this, raises] {
                    ++_activations;
                    return raises;
                });
        }, Qt::BlockingQueuedConnection);
    }
    ~FirstCopy()
    {
        QMetaObject::invokeMethod(&_context, [this] { delete _guard; }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
    }
    SingleInstanceGuard::Result result() const { return _result; }
    int activations() const { return _activations; }

private:
    QThread _thread;
    QObject _context;
    SingleInstanceGuard *_guard = nullptr;
    SingleInstanceGuard::Result _result = SingleInstanceGuard::Result::Failed;
    std::atomic<int> _activations = 0;
};

// A first copy's socket that answers with the given hello line and says
// "1" to "activate"; the lock is held by a guard of its own.
class AnsweringCopy {
public:
    AnsweringCopy(const QProcessEnvironment &env, const QByteArray &hello)
    {
        _thread.start();
        _context.moveToThread(&_thread);
        QMetaObject::invokeMethod(&_context, [&] {
            _guard = new SingleInstanceGuard(QStringLiteral("/opt/zn/zelvora_network"));
            _locked = _guard->check(env) == SingleInstanceGuard::Result::First;
            const quint64 hash = desktop_host::profileHash(
                *desktop_host::guardFullPath(desktop_host::guardDataFolderText(env), QDir::currentPath()));
            const QString path = SingleInstanceGuard::runtimeFolder() + QLatin1Char('/') + desktop_host::guardName(hash);
            QLocalServer::removeServer(path);
            _server = new QLocalServer;
            QObject::connect(_server, &QLocalServer::newConnection, _server, [this, hello] {
                while (QLocalSocket *socket = _server->nextPendingConnection()) {
                    socket->write(hello + '\n');
                    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                        if (socket->readAll() == "activate\n") {
                            ++_activations;
                            socket->write("1\n");
                        }
                    });
                }
            });
            _listening = _server->listen(path);
        }, Qt::BlockingQueuedConnection);
    }
    ~AnsweringCopy()
    {
        QMetaObject::invokeMethod(&_context, [this] {
            delete _server;
            delete _guard;
        }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
    }
    bool ready() const { return _locked && _listening; }
    int activations() const { return _activations; }

private:
    QThread _thread;
    QObject _context;
    SingleInstanceGuard *_guard = nullptr;
    QLocalServer *_server = nullptr;
    bool _locked = false;
    bool _listening = false;
    std::atomic<int> _activations = 0;
};

} // namespace

class SingleInstanceGuardTest : public QObject {
    Q_OBJECT
private slots:
    void hashIsFnv1a()
    {
        QCOMPARE(desktop_host::profileHash(QString()), 0xcbf29ce484222325ULL);
        QCOMPARE(desktop_host::profileHash(QStringLiteral("a")), 0xaf63dc4c8601ec8cULL);
        QCOMPARE(desktop_host::profileHash(QStringLiteral("A")), 0xaf63fc4c860222ecULL);
        QCOMPARE(desktop_host::profileMark(0), 1ULL);
        QCOMPARE(desktop_host::profileMark(7), 7ULL);
        QCOMPARE(desktop_host::guardName(42), QStringLiteral("Pellicor.Control.42"));
    }

    void sameAndDifferentFolders_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("letter case") << "/home/u/Data" << "/home/u/data" << false;
        QTest::newRow("relative and absolute") << "data" << "/opt/zn/data" << true;
        QTest::newRow("dots folded") << "/opt/zn/./x/../data" << "/opt/zn/data" << true;
        QTest::newRow("trailing separator") << "/opt/zn/data/" << "/opt/zn/data" << false;
        QTest::newRow("other folder") << "/opt/zn/one" << "/opt/zn/two" << false;
    }
    void sameAndDifferentFolders()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        const auto full = [](const QString &text) {
            return desktop_host::profileHash(*desktop_host::guardFullPath(text, QStringLiteral("/opt/zn")));
        };
        QCOMPARE(full(a) == full(b), same);
    }

    void dataFolderText_data()
    {
        QTest::addColumn<QProcessEnvironment>("env");
        QTest::addColumn<QString>("text");
        QTest::newRow("data folder variable") << environmentWith("/d", "/l") << "/d";
        QTest::newRow("empty data folder variable") << environmentWith("", "/l") << "/l/ZelvoraNetwork";
        QTest::newRow("local only") << environmentWith({}, "/l") << "/l/ZelvoraNetwork";
        QTest::newRow("data home") << environmentWith({}, {}, "/h", "/x") << "/x/ZelvoraNetwork";
        QTest::newRow("home only") << environmentWith({}, {}, "/h") << "/h/.local/share/ZelvoraNetwork";
        QTest::newRow("neither") << environmentWith({}, {}) << "/ZelvoraNetwork";
    }
    void dataFolderText()
    {
        QFETCH(QProcessEnvironment, env);
        QFETCH(QString, text);
        QCOMPARE(desktop_host::guardDataFolderText(env), text);
    }

    void fullPathLimits()
    {
        QVERIFY(!desktop_host::guardFullPath(QString(), QStringLiteral("/")));
        QVERIFY(desktop_host::guardFullPath(QLatin1Char('/') + QString(32766, QLatin1Char('a')), QStringLiteral("/")));
        QVERIFY(!desktop_host::guardFullPath(QLatin1Char('/') + QString(32767, QLatin1Char('a')), QStringLiteral("/")));
    }

    void secondCopy_data()
    {
        QTest::addColumn<bool>("sameImage");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<bool>("raises");
        QTest::addColumn<int>("expected");
        using R = SingleInstanceGuard::Result;
        QTest::newRow("activated") << true << true << true << int(R::Activated);
        QTest::newRow("another installation") << false << true << true << int(R::Failed);
        QTest::newRow("window not marked yet") << true << false << true << int(R::Failed);
        QTest::newRow("window not raised") << true << true << false << int(R::Failed);
    }
    void secondCopy()
    {
        QFETCH(bool, sameImage);
        QFETCH(bool, marked);
        QFETCH(bool, raises);
        QFETCH(int, expected);
        zelvora::test::TempHome home;
        const QProcessEnvironment env = environmentWith(home.dataDir());
        FirstCopy first(QStringLiteral("/opt/zn/zelvora_network"), env, marked, raises);
        QCOMPARE(first.result(), SingleInstanceGuard::Result::First);
        SingleInstanceGuard second(sameImage ? QStringLiteral("/opt/zn/zelvora_network")
                                             : QStringLiteral("/opt/other/zelvora_network"),
                                   kShort);
        QCOMPARE(int(second.check(env)), expected);
        QCOMPARE(first.activations(), sameImage && marked ? 1 : 0);
        QVERIFY(!second.holdsLock());
    }

    void otherDataFolderRunsToo_data()
    {
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        QTest::newRow("other name") << "one" << "two";
        // Folder names are case-sensitive on this platform.
        QTest::newRow("letter case") << "Data" << "data";
    }
    void otherDataFolderRunsToo()
    {
        QFETCH(QString, one);
        QFETCH(QString, two);
        zelvora::test::TempHome home;
        FirstCopy first(QStringLiteral("/opt/zn/zelvora_network"), environmentWith(home.file(one)), true, true);
        SingleInstanceGuard second(QStringLiteral("/opt/zn/zelvora_network"), kShort);
        QCOMPARE(second.check(environmentWith(home.file(two))), SingleInstanceGuard::Result::First);
        QCOMPARE(first.activations(), 0);
    }

    void otherHomeRunsToo()
    {
        // Neither BRENNIK_DATA_DIR nor LOCALAPPDATA: the host's own folders differ.
        zelvora::test::TempHome home;
        FirstCopy first(QStringLiteral("/opt/zn/zelvora_network"), environmentWith({}, {}, home.file("one")), true, true);
        SingleInstanceGuard second(QStringLiteral("/opt/zn/zelvora_network"), kShort);
        QCOMPARE(second.check(environmentWith({}, {}, home.file("two"))), SingleInstanceGuard::Result::First);
        QCOMPARE(first.activations(), 0);
    }

    void malformedAnswerIsNoAnswer_data()
    {
        QTest::addColumn<QString>("hello"); // "$mark" becomes the profile mark
        QTest::addColumn<bool>("activated");
        QTest::newRow("right answer") << R"({"window":1,"profile":"$mark","image":"/opt/zn/zelvora_network"})" << true;
        QTest::newRow("window as text") << R"({"window":"1","profile":"$mark","image":"/opt/zn/zelvora_network"})" << false;
        QTest::newRow("profile as number") << R"({"window":1,"profile":$mark,"image":"/opt/zn/zelvora_network"})" << false;
        QTest::newRow("image missing") << R"({"window":1,"profile":"$mark"})" << false;
        QTest::newRow("a list") << R"([1])" << false;
        QTest::newRow("not JSON") << R"({"window":1,)" << false;
        QTest::newRow("repeated key")
            << R"({"window":0,"window":1,"profile":"$mark","image":"/opt/zn/zelvora_network"})" << false;
    }
    void malformedAnswerIsNoAnswer()
    {
        QFETCH(QString, hello);
        QFETCH(bool, activated);
        zelvora::test::TempHome home;
        const QProcessEnvironment env = environmentWith(home.dataDir());
        SingleInstanceGuard second(QStringLiteral("/opt/zn/zelvora_network"), kShort);
        const quint64 mark = desktop_host::profileMark(desktop_host::profileHash(
            *desktop_host::guardFullPath(desktop_host::guardDataFolderText(env), QDir::currentPath())));
        AnsweringCopy first(env, hello.replace(QStringLiteral("$mark"), QString::number(mark)).toUtf8());
        QVERIFY(first.ready());
        QCOMPARE(second.check(env), activated ? SingleInstanceGuard::Result::Activated : SingleInstanceGuard::Result::Failed);
        QCOMPARE(first.activations(), activated ? 1 : 0);
    }

    void lockEndsWithTheFirstCopy()
    {
        zelvora::test::TempHome home;
        const QProcessEnvironment env = environmentWith(home.dataDir());
        {
            SingleInstanceGuard first(QStringLiteral("/opt/zn/zelvora_network"));
            QCOMPARE(first.check(env), SingleInstanceGuard::Result::First);
        }
        SingleInstanceGuard again(QStringLiteral("/opt/zn/zelvora_network"), kShort);
        QCOMPARE(again.check(env), SingleInstanceGuard::Result::First);
    }
};

ZELVORA_TEST(SingleInstanceGuardTest)
#include "single_instance_guard_test.moc"
