#include "test_support.h"
#include "await_task.h"

#include "errors.h"
#include "preview_server.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

using namespace quillon;

namespace {

struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One raw request, so the test decides every header (the Host above all).
Reply exchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    QByteArray all;
    QDeadlineTimer deadline(10'000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        socket.waitForReadyRead(10);
        all += socket.readAll();
    }
    all += socket.readAll();
    Reply reply;
    const qsizetype end = all.indexOf("\r\n\r\n");
    reply.head = all.left(end);
    reply.body = end >= 0 ? all.mid(end + 4) : QByteArray();
    const QList<QByteArray> first = reply.head.split('\r').value(0).split(' ');
    reply.status = first.value(1).toInt();
    return reply;
}

QByteArray get(quint16 port, const QByteArray &path, const QByteArray &method = "GET", QByteArray host = {})
{
    if (host.isNull())
        host = "127.0.0.1:" + QByteArray::number(port);
    return method + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

QString failureOf(QCoro::Task<QString> task)
{
    try {
        zelvora::test::awaitTask(std::move(task));
    } catch (...) {
        return zelvora::test::failureText(std::current_exception());
    }
    return QString();
}

// A project folder with a page, a script in a sub-folder, a hidden file and
// a link out of the folder.
struct Site {
    zelvora::test::TempHome home;
    QString folder = home.file(QStringLiteral("site"));
    Site()
    {
        QDir().mkpath(folder + QStringLiteral("/app"));
        zelvora::test::writeFile(folder + QStringLiteral("/index.html"), "<h1>hi</h1>");
        zelvora::test::writeFile(folder + QStringLiteral("/app/main.js"), "go()");
        zelvora::test::writeFile(folder + QStringLiteral("/.env"), "secret");
        zelvora::test::writeFile(home.file(QStringLiteral("outside.txt")), "outside");
        QFile::link(home.file(QStringLiteral("outside.txt")), folder + QStringLiteral("/out.txt"));
    }
};

} // namespace

class PreviewServerTest : public QObject {
    Q_OBJECT
private slots:
    // Each server draws its own.
    void prefixesDiffer()
    {
        const PreviewServer one([] { return std::optional<QString>(); });
        const PreviewServer two([] { return std::optional<QString>(); });
        QVERIFY(quillon::TextPattern(QStringLiteral("/[0-9a-f]{32}/")).matches(one.prefix()));
        QVERIFY(one.prefix() != two.prefix());
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        const QByteArray html = "text/html; charset=utf-8";
        QTest::newRow("root") << QByteArray("GET") << QByteArray("PREFIX/") << QByteArray() << 200 << html << QByteArray("<h1>hi</h1>");
        QTest::newRow("script in a folder") << QByteArray("GET") << QByteArray("PREFIX/app/main.js?v=1") << QByteArray() << 200
                                            << QByteArray("application/javascript; charset=utf-8") << QByteArray("go()");
        QTest::newRow("head") << QByteArray("HEAD") << QByteArray("PREFIX/index.html") << QByteArray() << 200 << html << QByteArray();
        QTest::newRow("post") << QByteArray("POST") << QByteArray("PREFIX/") << QByteArray() << 405 << QByteArray() << QByteArray();
        QTest::newRow("two dots") << QByteArray("GET") << QByteArray("PREFIX/app/../index.html") << QByteArray() << 404 << QByteArray()
                                  << QByteArray();
        QTest::newRow("encoded two dots") << QByteArray("GET") << QByteArray("PREFIX/%2e%2e/outside.txt") << QByteArray() << 404
                                          << QByteArray() << QByteArray();
        QTest::newRow("hidden file") << QByteArray("GET") << QByteArray("PREFIX/.env") << QByteArray() << 404 << QByteArray() << QByteArray();
        QTest::newRow("encoded backslash") << QByteArray("GET") << QByteArray("PREFIX/app%5c..%5c.env") << QByteArray() << 404
                                           << QByteArray() << QByteArray();
        QTest::newRow("link out of the folder") << QByteArray("GET") << QByteArray("PREFIX/out.txt") << QByteArray() << 404 << QByteArray()
                                                << QByteArray();
        QTest::newRow("missing file") << QByteArray("GET") << QByteArray("PREFIX/nope.css") << QByteArray() << 404 << QByteArray()
                                      << QByteArray();
        QTest::newRow("rebound name") << QByteArray("GET") << QByteArray("PREFIX/") << QByteArray("attacker.example:PORT") << 421
                                      << QByteArray() << QByteArray();
        QTest::newRow("other port") << QByteArray("GET") << QByteArray("PREFIX/") << QByteArray("127.0.0.1:1") << 421 << QByteArray()
                                    << QByteArray();
        // Without the random path of the studio's link, nothing is served.
        QTest::newRow("no prefix") << QByteArray("GET") << QByteArray("/") << QByteArray() << 404 << QByteArray()
                                   << QByteArray();
        QTest::newRow("a file without the prefix") << QByteArray("GET") << QByteArray("/index.html") << QByteArray() << 404
                                                   << QByteArray() << QByteArray();
        QTest::newRow("another prefix") << QByteArray("GET") << QByteArray("/" + QByteArray(32, '0') + "/index.html")
                                        << QByteArray() << 404 << QByteArray() << QByteArray();
        QTest::newRow("the prefix without its slash") << QByteArray("GET") << QByteArray("PREFIX") << QByteArray() << 404
                                                      << QByteArray() << QByteArray();
        QTest::newRow("localhost name") << QByteArray("POST") << QByteArray("PREFIX/") << QByteArray("localhost:PORT") << 421
                                        << QByteArray() << QByteArray();
    }
    void answers()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, host);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        Site site;
        PreviewServer server([&] { return std::optional<QString>(site.folder); });
        QVERIFY(server.listen(0));
        if (!host.isNull())
            host.replace("PORT", QByteArray::number(server.port()));
        path.replace("PREFIX", server.prefix().chopped(1).toLatin1());
        const Reply reply = exchange(server.port(), get(server.port(), path, method, host));
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, body);
        if (!type.isEmpty()) {
            QVERIFY(reply.head.contains(QByteArray("Content-Type: " + type + "\r\n")));
            QVERIFY(reply.head.contains("Cache-Control: no-store"));
        }
    }

    void missingHostIsRefused()
    {
        Site site;
        PreviewServer server([&] { return std::optional<QString>(site.folder); });
        QVERIFY(server.listen(0));
        QCOMPARE(exchange(server.port(), "GET " + server.prefix().toLatin1() + " HTTP/1.0\r\n\r\n").status, 421);
    }

    void controllerKeepsThePortAndClosesOnSwitch()
    {
        static const quillon::TextPattern prefixed(QStringLiteral("/[0-9a-f]{32}/"));
        zelvora::test::TempHome home;
        const QString profile = home.dataDir() + QStringLiteral("/studio");
        quint16 port = 0;
        {
            BrennikController controller(profile);
            zelvora::test::awaitTask(controller.load(false));
            QCOMPARE(failureOf(controller.startPreview()), QStringLiteral("Сначала создайте проект"));
            zelvora::test::awaitTask(controller.createProject(QStringLiteral("Сайт")));
            QCOMPARE(failureOf(controller.startPreview()),
                     QStringLiteral("В проекте ещё нет index.html. Попросите Codex создать веб-приложение."));
            zelvora::test::writeFile(*controller.projectDirectory() + QStringLiteral("/index.html"), "page");
            const QString url = zelvora::test::awaitTask(controller.startPreview());
            port = quint16(*controller.project()->previewPort);
            QVERIFY2(prefixed.matches(url.mid(QStringLiteral("http://127.0.0.1:%1").arg(port).size())), qPrintable(url));
            QVERIFY(url.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
            QCOMPARE(exchange(port, get(port, QUrl(url).path().toLatin1())).body, QByteArray("page"));
            QCOMPARE(exchange(port, get(port, "/")).status, 404);
            const QString first = controller.project()->id;
            zelvora::test::awaitTask(controller.createProject(QStringLiteral("Другой")));
            QVERIFY(!controller.previewUrl());
            QCOMPARE(exchange(port, get(port, QUrl(url).path().toLatin1())).status, 0); // nobody listens
            zelvora::test::awaitTask(controller.selectProject(first));
            controller.dispose();
        }
        // After a restart the same address comes back; a busy one is never swapped.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, port));
        BrennikController again(profile);
        zelvora::test::awaitTask(again.load(false));
        QCOMPARE(failureOf(again.startPreview()),
                 QStringLiteral("Адрес проекта занят. Закройте другую копию Зельворы и повторите. Адрес не меняем, "
                                "чтобы сохранить доступ к данным браузера."));
        QVERIFY(!again.previewUrl());
        QCOMPARE(*again.project()->previewPort, qint64(port));
        squatter.close();
        const QString later = zelvora::test::awaitTask(again.startPreview());
        QVERIFY(later.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
        QVERIFY(prefixed.matches(QUrl(later).path()));
        again.dispose();
    }
};

ZELVORA_TEST(PreviewServerTest)
#include "preview_server_test.moc"
