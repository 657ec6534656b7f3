#include "test_support.h"
#include "idle_holder.h"

#include "clock.h"
#include "loopback_http_server.h"
#include "preview_server.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

using namespace quillon;
using zelvora::test::IdleHolder;

namespace {

constexpr int kWait = 30'000;

// A browser that reads slowly: it takes what it is told to and leaves the
// rest with the server, as a reader that stops does.
struct SlowReader {
    QTcpSocket socket;
    QByteArray head;
    QByteArray body;
    qint64 length = -1;
    bool ended = false;

    SlowReader(quint16 port, const QByteArray &path)
    {
        socket.setReadBufferSize(64 * 1024);
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { ended = true; });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, [this] { ended = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
    }

    // Reads on until `bytes` of the body are in (or the connection ended).
    bool readBody(qint64 bytes)
    {
        return QTest::qWaitFor(
            [&] {
                take(bytes);
                return qint64(body.size()) >= bytes || (ended && socket.bytesAvailable() == 0);
            },
            kWait);
    }

private:
    void take(qint64 bytes)
    {
        while (socket.bytesAvailable() > 0 && qint64(body.size()) < bytes) {
            if (length < 0) {
                head += socket.read(1);
                if (head.endsWith("\r\n\r\n")) {
                    const qsizetype at = head.indexOf("Content-Length: ");
                    length = at < 0 ? 0 : head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
                }
                continue;
            }
            body += socket.read(std::min<qint64>(bytes - body.size(), 16 * 1024));
        }
    }
};

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

struct Folder {
    zelvora::test::TempHome home;
    QString path = home.file(QStringLiteral("site"));
    Folder()
    {
        QDir().mkpath(path);
        zelvora::test::writeFile(path + QStringLiteral("/index.html"), "<h1>hi</h1>");
    }
};

QByteArray pageRequest(const PreviewServer &server, const QByteArray &path = {})
{
    return "GET " + server.prefix().toLatin1() + path + " HTTP/1.1\r\nHost: 127.0.0.1:"
           + QByteArray::number(server.port()) + "\r\n\r\n";
}

} // namespace

class PreviewConnectionsTest : public QObject {
    Q_OBJECT
private slots:
    // Many connections held open by another local program: the server keeps
    // a few of them (the newest), and the owner's browser is still served.
    void holdersLeaveRoomForTheBrowser_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("idle") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    void holdersLeaveRoomForTheBrowser()
    {
        QFETCH(QByteArray, sent);
        Folder folder;
        TestClock clock; // no head deadline falls due here
        PreviewServer server([&] { return std::optional<QString>(folder.path); }, clock);
        QVERIFY(server.listen(0));
        constexpr int places = LoopbackHttpServer::kPlaces;
        std::vector<std::unique_ptr<IdleHolder>> holders;
        const auto cut = [&] { return zelvora::test::cutCount(holders); };
        for (int i = 0; i < 3 * places; ++i) {
            holders.push_back(std::make_unique<IdleHolder>(server.port(), sent));
            // One in, and past the last place one out.
            const int accepted = i + 1;
            QTRY_VERIFY_WITH_TIMEOUT(holders.back()->connected() && server.openConnections() == std::min(accepted, places)
                                         && cut() == std::max(0, accepted - places),
                                     kWait);
        }
        // The oldest gave their places up.
        for (int i = 0; i < int(holders.size()); ++i)
            QCOMPARE(holders[i]->cut, i < 2 * places);

        IdleHolder browser(server.port(), pageRequest(server));
        QByteArray reply;
        QVERIFY(QTest::qWaitFor(
            [&] {
                reply += browser.socket.readAll();
                return browser.cut;
            },
            kWait));
        reply += browser.socket.readAll();
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
        QVERIFY(reply.endsWith("\r\n\r\n<h1>hi</h1>"));
        // The browser's place was the oldest holder's.
        QTRY_VERIFY_WITH_TIMEOUT(holders[2 * places]->cut, kWait);
        for (int i = 2 * places + 1; i < int(holders.size()); ++i)
            QVERIFY(!holders[i]->cut);
    }

    // A head must be whole within the deadline; one that is, in pieces, is answered.
    void headDeadline_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("answered");
        QTest::newRow("nothing") << QByteArray() << false;
        QTest::newRow("half a head") << QByteArray("GET / HTTP/1.1\r\n") << false;
        QTest::newRow("a whole head in pieces") << QByteArray("GET ") << true;
    }
    void headDeadline()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, answered);
        Folder folder;
        TestClock clock;
        PreviewServer server([&] { return std::optional<QString>(folder.path); }, clock);
        QVERIFY(server.listen(0));
        IdleHolder client(server.port(), sent);
        QTRY_VERIFY_WITH_TIMEOUT(server.openConnections() == 1 && client.connected(), kWait);
        clock.advance(LoopbackHttpServer::kHeadMs - 1);
        if (answered) {
            client.socket.write(pageRequest(server).mid(4));
            QTRY_VERIFY_WITH_TIMEOUT(client.cut, kWait);
            QVERIFY(client.socket.readAll().startsWith("HTTP/1.1 200 OK\r\n"));
            return;
        }
        QTest::qWait(50);
        QVERIFY(!client.cut);
        clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(client.cut, kWait);
        QCOMPARE(client.socket.readAll(), QByteArray());
        QCOMPARE(server.openConnections(), 0);
    }

    // A large file for a reader that stops: the server holds a few pieces
    // of it, not the file, and the reader keeps its place beside holders.
    void largeFileForAStoppedReader()
    {
        Folder folder;
        constexpr qint64 size = qint64(1) << 30;
        {
            QFile big(folder.path + QStringLiteral("/big.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(size)); // sparse: costs no disk
        }
        TestClock clock;
        PreviewServer server([&] { return std::optional<QString>(folder.path); }, clock);
        QVERIFY(server.listen(0));
        const qint64 before = residentBytes();
        QVERIFY(before > 0);

        const QByteArray path = server.prefix().toLatin1() + "big.bin";
        SlowReader reader(server.port(), path);
        QVERIFY(reader.readBody(1024 * 1024));
        QCOMPARE(reader.length, size);
        QCOMPARE(reader.body, QByteArray(1024 * 1024, '\0'));
        // Stopped: the reader's buffer fills, and the server's writes wait.
        QTRY_VERIFY_WITH_TIMEOUT(reader.socket.bytesAvailable() >= 64 * 1024, kWait);
        const qint64 grown = residentBytes() - before;
        QVERIFY2(grown < 64 * 1024 * 1024, qPrintable(QStringLiteral("grew by %1 bytes").arg(grown)));

        // Holders come and go; the reader has its whole head in and keeps its place.
        std::vector<std::unique_ptr<IdleHolder>> holders;
        for (int i = 0; i < 2 * LoopbackHttpServer::kPlaces; ++i) {
            holders.push_back(std::make_unique<IdleHolder>(server.port(), QByteArray()));
            QTRY_VERIFY_WITH_TIMEOUT(holders.back()->connected(), kWait);
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), LoopbackHttpServer::kPlaces, kWait);
        QVERIFY(!reader.ended);
        QVERIFY(reader.readBody(4 * 1024 * 1024));
        QCOMPARE(reader.body.size(), 4 * 1024 * 1024);
        QVERIFY(residentBytes() - before < 64 * 1024 * 1024);
        reader.socket.abort();
        holders.clear();
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, kWait);
    }

    // Read in small bites to the end, a file arrives whole and the connection ends.
    void streamedFileArrivesWhole()
    {
        Folder folder;
        QByteArray content;
        for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i)
            content += QByteArray::number(i) + ',';
        zelvora::test::writeFile(folder.path + QStringLiteral("/data.txt"), content);
        PreviewServer server([&] { return std::optional<QString>(folder.path); });
        QVERIFY(server.listen(0));
        SlowReader reader(server.port(), server.prefix().toLatin1() + "data.txt");
        QVERIFY(reader.readBody(content.size() + 1));
        QCOMPARE(reader.length, qint64(content.size()));
        QCOMPARE(reader.body.size(), content.size());
        QVERIFY(reader.body == content);
        QTRY_VERIFY_WITH_TIMEOUT(reader.ended, kWait);
    }
};

ZELVORA_TEST(PreviewConnectionsTest)
#include "preview_connections_test.moc"
