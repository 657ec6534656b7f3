/*
 * Checks how the loopback listener of a running sign-in treats connections that send nothing or
 * only part of a request. started() takes a Google sign-in as far as the provider's redirect, the
 * test opens connections of its own on the redirect's port, and follow() then delivers the
 * redirect to show that the sign-in still completes. The sign-in runs on bench->clock, so a test
 * reaches a deadline by advancing that clock. startRig() has to come before startTest(), which
 * uses the rig it makes.
 */
#include "signin_rig.h"

#include "clock.h"
#include "idle_holder.h"
#include "loopback_http_server.h"

#include <algorithm>
#include <memory>
#include <vector>

using namespace quillon;
using namespace zelvora::test;

class RedirectListenerTest : public QObject, SignInFixture {
    Q_OBJECT

    // A Google sign-in up to the provider's redirect, which the browser has not followed yet.
    SignIn &started()
    {
        // The list keeps this element in place when more are added, which matters because
        // capture() is given the address of its out field.
        SignIn &attempt = attempts.emplace_back();
        ConnectionStore *held = store.get();
        const ServiceGuard guard = [held] { held->ensureCurrent(); };
        attempt.runner = capture(oauth->login({QString::fromUtf16(capability::mailRead)}, guard, ServiceProvider::google,
                                              ServiceRegistration(QStringLiteral("google-client"), std::nullopt,
                                                                  std::nullopt, false)),
                                 &attempt.out);
        // An attempt that ends early also ends the wait; redirect then stays a default QUrl, which
        // the isValid() check in the tests catches.
        if (waitUntil([&] { return !host->arguments.isEmpty() || attempt.out.done; }) && !attempt.out.done) {
            attempt.address = host->arguments.last();
            attempt.redirect = visitAuthorization(attempt.address, *rig->tunnel);
        }
        return attempt;
    }

    static RawPage follow(const SignIn &attempt)
    {
        const quint16 port = quint16(attempt.redirect.port());
        const QByteArray target =
            attempt.redirect.path(QUrl::FullyEncoded).toLatin1() + '?' + attempt.redirect.query(QUrl::FullyEncoded).toLatin1();
        return rawRequest(port, "GET", target, "127.0.0.1:" + QByteArray::number(port));
    }

private slots:
    void initTestCase() { startRig(); }
    void cleanupTestCase() { stopRig(); }
    void init() { startTest(); }
    void cleanup() { endTest(); }

    // Many connections held open by another local program: the listener
    // keeps the newest few, and the browser's redirect still signs in.
    void holdersLeaveRoomForTheRedirect_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("idle") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET /oauth2/callback?state=");
    }
    void holdersLeaveRoomForTheRedirect()
    {
        QFETCH(QByteArray, sent);
        SignIn &attempt = started();
        QVERIFY(attempt.redirect.isValid());
        const quint16 port = quint16(attempt.redirect.port());
        constexpr int places = LoopbackHttpServer::kPlaces;
        std::vector<std::unique_ptr<IdleHolder>> holders;
        const auto cut = [&] { return cutCount(holders); };
        for (int i = 0; i < 3 * places; ++i) {
            holders.push_back(std::make_unique<IdleHolder>(port, sent));
            const int accepted = i + 1;
            // Waiting after each holder fixes the order in which connections arrive. With P
            // places, holder P leaves the count at 0, holder P + 1 brings it to 1, and holder 3P
            // to 2P.
            QVERIFY2(waitUntil([&] { return holders.back()->connected() && cut() == std::max(0, accepted - places); }),
                     qPrintable(QStringLiteral("holder %1: %2 cut").arg(accepted).arg(cut())));
        }
        // The count alone would not show which ones went: the first 2P must be cut and the last P
        // still open.
        for (int i = 0; i < int(holders.size()); ++i)
            QCOMPARE(holders[i]->cut, i < 2 * places);

        const RawPage page = follow(attempt);
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains(QStringLiteral("Вход принят. Вернитесь в Зельвору.").toUtf8()));
        finish(attempt.out);
        QCOMPARE(attempt.out.value->identity, QStringLiteral("acct-1"));
        // The listener went with the sign-in, and every connection with it.
        QVERIFY(waitUntil([&] { return cut() == int(holders.size()); }));
    }

    // A connection whose head is not whole within the deadline is closed;
    // the sign-in goes on waiting for the browser.
    void headDeadline_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET /oauth2/callback HTTP/1.1\r\n");
    }
    void headDeadline()
    {
        QFETCH(QByteArray, sent);
        SignIn &attempt = started();
        QVERIFY(attempt.redirect.isValid());
        const quint16 port = quint16(attempt.redirect.port());
        IdleHolder holder(port, sent);
        QVERIFY(waitUntil([&] { return holder.connected(); }));
        // Connections are taken in turn: once a later one is answered, the
        // holder is in and its deadline runs.
        const auto probe = [&] { return rawRequest(port, "GET", "/", "127.0.0.1:" + QByteArray::number(port)).status; };
        QCOMPARE(probe(), 400);
        // One millisecond short of the limit. The second probe and the short wait give the
        // listener time to act, so a close that came too early would show in holder.cut.
        bench->clock.advance(LoopbackHttpServer::kHeadMs - 1);
        QCOMPARE(probe(), 400);
        QTest::qWait(20);
        QVERIFY(!holder.cut);
        // Brings the time since the first probe to exactly kHeadMs.
        bench->clock.advance(1);
        QVERIFY(waitUntil([&] { return holder.cut; }));
        // The late connection is closed without a reply, not even an error page.
        QCOMPARE(holder.socket.readAll(), QByteArray());
        QVERIFY(!attempt.done());
        QCOMPARE(follow(attempt).status, 200);
        finish(attempt.out);
        QCOMPARE(attempt.out.value->identity, QStringLiteral("acct-1"));
    }
};

ZELVORA_TEST(RedirectListenerTest)
#include "redirect_listener_test.moc"
