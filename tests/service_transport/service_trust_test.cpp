#include "relay_stand_in.h"
#include "test_support.h"

#include "service_connections/service_tls.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>

using namespace quillon;

namespace {

// A folder of trusted roots as the system keeps them: the certificates with
// their subject hash links.
QString hashedFolder(const QString &folder, const QString &certificate)
{
    QDir().mkpath(folder);
    QFile::copy(certificate, folder + QStringLiteral("/root.pem"));
    QProcess rehash;
    rehash.start(QStringLiteral("openssl"), {QStringLiteral("rehash"), folder});
    return rehash.waitForFinished(60'000) && rehash.exitCode() == 0 ? folder : QString();
}

// The trust preload program with `folder` in place of the system's
// certificate folder (in a mount namespace of its own); empty when this
// machine cannot make one.
QStringList inPlaceOfTheSystemFolder(const QString &folder, const QStringList &arguments)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        return {};
    QProcess probe;
    probe.start(unshare, {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount --bind \"$0\" /etc/ssl/certs"), folder});
    if (!probe.waitForFinished(60'000) || probe.exitCode() != 0)
        return {};
    QStringList command{unshare, QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral("mount --bind \"$0\" /etc/ssl/certs && shift && exec \"$@\""), folder,
                        QStringLiteral("-"), zelvora::test::peerPath(QStringLiteral("trust_preload"))};
    return command + arguments;
}

QByteArray outputOf(const QStringList &command)
{
    QProcess child;
    child.start(command.first(), command.mid(1));
    if (!child.waitForFinished(120'000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return QByteArray("did not end well: ") + child.readAllStandardError();
    return child.readAllStandardOutput();
}

} // namespace

// Where a list of roots must be given (an anchor beside the system's), the
// system's roots are read on a thread of their own, once; the caller that
// starts the read goes on at once. Elsewhere the TLS layer looks each root
// up in the system's folder as it verifies, and nothing is read ahead.
class ServiceTrustTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // An anchor beside the system's roots: a list is needed from here on.
        addServiceTrustAnchors(zelvora::test::TestCertificates::make(_folder.filePath(QStringLiteral("anchor"))).authority());
    }

    void theRootsAreReadOnceOffTheCallingThread()
    {
        const QList<QSslCertificate> roots =
            zelvora::test::TestCertificates::make(_folder.filePath(QStringLiteral("once"))).authority();
        QVERIFY(!roots.isEmpty());
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> reads = 0;
        std::atomic<bool> readerWaitedForRelease = false;
        std::atomic<QThread *> readerThread = nullptr;
        useServiceSystemRoots([&] {
            ++reads;
            readerThread = QThread::currentThread();
            // Bounded, so a read made on the caller's thread fails the test instead of hanging it.
            readerWaitedForRelease = released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            return roots;
        });

        preloadServiceTrust();
        // Still reading: the preload did not wait for it.
        release.set_value();
        preloadServiceTrust();
        const QList<QSslCertificate> trusted = serviceTlsConfiguration().caCertificates();
        const QList<QSslCertificate> again = serviceTlsConfiguration().caCertificates();

        QVERIFY(readerWaitedForRelease);
        QVERIFY(readerThread.load() != nullptr);
        QVERIFY(readerThread.load() != QThread::currentThread());
        QCOMPARE(reads.load(), 1);
        QCOMPARE(trusted.mid(0, roots.size()), roots);
        QCOMPARE(again, trusted);
        useServiceSystemRoots([] { return QSslConfiguration::systemCaCertificates(); });
    }

    void aConfigurationWithoutAPreloadReadsTheRootsItself()
    {
        const QList<QSslCertificate> roots =
            zelvora::test::TestCertificates::make(_folder.filePath(QStringLiteral("itself"))).authority();
        std::atomic<int> reads = 0;
        useServiceSystemRoots([&] {
            ++reads;
            return roots;
        });
        const QSslConfiguration configuration = serviceTlsConfiguration();
        QCOMPARE(reads.load(), 1);
        QCOMPARE(configuration.caCertificates().mid(0, roots.size()), roots);
        QCOMPARE(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
        useServiceSystemRoots([] { return QSslConfiguration::systemCaCertificates(); });
    }

    // An app that ends while the preload is still under way: it ends before
    // the application does, so nothing of it runs into the process's exit
    // handlers. The system's own store ends cleanly too, read whole or not.
    void anApplicationEndingMidReadWaitsForIt_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("output");
        const QString anchor = _folder.filePath(QStringLiteral("anchor/ca.pem"));
        QTest::newRow("slow read") << QStringList{QStringLiteral("slow"), QStringLiteral("400"), anchor}
                                   << QByteArray("read ended\napplication gone\n");
        QTest::newRow("system store read whole") << QStringList{QStringLiteral("system"), anchor}
                                                 << QByteArray("application gone\n");
        QTest::newRow("system store looked up") << QStringList{QStringLiteral("system")} << QByteArray("application gone\n");
        QTest::newRow("no read without an anchor") << QStringList{QStringLiteral("slow"), QStringLiteral("400")}
                                                   << QByteArray("application gone\n");
    }
    void anApplicationEndingMidReadWaitsForIt()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, output);
        QCOMPARE(outputOf(QStringList{zelvora::test::peerPath(QStringLiteral("trust_preload"))} + arguments), output);
    }

    // A provider call made as the providers' clients make it, against a
    // server whose root lies only in the system's certificate folder (made
    // here, in place of the real one): found there without reading the
    // store, and refused when the folder holds another root. Verification
    // stays on either way.
    void theTlsLayerLooksTheRootUpInTheSystemFolder_data()
    {
        QTest::addColumn<bool>("ownRootInTheFolder");
        QTest::addColumn<bool>("anchored");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("the server's root in the folder") << true << false << QByteArray("list 0\nstatus 200\napplication gone\n");
        QTest::newRow("another root in the folder") << false << false << QByteArray("list 0\nfailed\napplication gone\n");
        // The folder's one root read whole, and the anchor beside it.
        QTest::newRow("an anchor beside the folder's root")
            << false << true << QByteArray("roots read\nlist 2\nstatus 200\napplication gone\n");
    }
    void theTlsLayerLooksTheRootUpInTheSystemFolder()
    {
        QFETCH(bool, ownRootInTheFolder);
        QFETCH(bool, anchored);
        QFETCH(QByteArray, output);
        QTemporaryDir dir;
        const auto server = zelvora::test::TestCertificates::make(dir.filePath(QStringLiteral("server")));
        const auto other = zelvora::test::TestCertificates::make(dir.filePath(QStringLiteral("other")));
        const QString folder = hashedFolder(dir.filePath(QStringLiteral("certs")),
                                            ownRootInTheFolder ? server.caCertificate : other.caCertificate);
        QVERIFY(!folder.isEmpty());
        zelvora::test::RelayStandIn relay(server);
        relay.setRoutes(Json::array({Json{{"method", "GET"}, {"path", "/"}, {"status", 200}, {"body", {{"ok", true}}}}}));
        QStringList arguments{QStringLiteral("connect"), QString::number(relay.port())};
        if (anchored)
            arguments.push_back(server.caCertificate);
        const QStringList command = inPlaceOfTheSystemFolder(folder, arguments);
        if (command.isEmpty())
            QSKIP("this machine cannot put a folder in place of the system's certificates (unshare -rm)");
        QCOMPARE(outputOf(command), output);
        QCOMPARE(relay.log().size(), std::size_t(output.contains("status 200") ? 1 : 0));
    }

private:
    QTemporaryDir _folder;
};

ZELVORA_TEST(ServiceTrustTest)
#include "service_trust_test.moc"
