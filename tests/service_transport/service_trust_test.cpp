#include "relay_stand_in.h"
#include "test_support.h"

#include "service_connections/service_tls.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>

using namespace quillon;

// The system's roots are read on a thread of their own, once; the caller
// that starts the read goes on at once.
class ServiceTrustTest : public QObject {
    Q_OBJECT
private slots:
    void theRootsAreReadOnceOffTheCallingThread()
    {
        QTemporaryDir folder;
        const QList<QSslCertificate> roots = zelvora::test::TestCertificates::make(folder.path()).authority();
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
        QTemporaryDir folder;
        const QList<QSslCertificate> roots = zelvora::test::TestCertificates::make(folder.path()).authority();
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

    // An app that ends while the roots are still being read: the read ends
    // before the application does, so nothing of it runs into the process's
    // exit handlers. The system's own store ends cleanly too.
    void anApplicationEndingMidReadWaitsForIt_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("slow read") << QStringList{QStringLiteral("slow"), QStringLiteral("400")}
                                   << QByteArray("read ended\napplication gone\n");
        QTest::newRow("system store") << QStringList{QStringLiteral("system")} << QByteArray("application gone\n");
    }
    void anApplicationEndingMidReadWaitsForIt()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, output);
        QProcess child;
        child.start(zelvora::test::peerPath(QStringLiteral("trust_preload")), arguments);
        QVERIFY(child.waitForFinished(120'000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), output);
    }
};

ZELVORA_TEST(ServiceTrustTest)
#include "service_trust_test.moc"
