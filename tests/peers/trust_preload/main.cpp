// An app process that preloads the providers' trust.
//   peer_trust_preload slow <milliseconds> [anchor.pem]   a read of the roots
//       that takes that long; prints "read ended" when it ends and
//       "application gone" once the application object is destroyed, in the
//       order they happen
//   peer_trust_preload system [anchor.pem]   the same with the system's own
//       roots (prints only "application gone")
//   peer_trust_preload connect <port> [anchor.pem]   then one HTTPS GET of
//       https://127.0.0.1:<port>/ with the providers' TLS configuration:
//       prints "roots read" each time the system's roots are read whole,
//       "list <n>" for the configuration's list of roots and "status <n>" or
//       "failed"
// An anchor (a PEM file) is trusted beside the system's roots before the
// preload, as addServiceTrustAnchors does.

#include "async.h"
#include "clock.h"
#include "http_exchange.h"
#include "service_connections/service_tls.h"

#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

QCoro::Task<> fetch(quint16 port)
{
    quillon::HttpRequest request;
    request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port));
    request.tls = quillon::serviceTlsConfiguration();
    std::printf("list %d\n", int(request.tls->caCertificates().size()));
    quillon::HttpLimits limits;
    limits.wholeMs = 30'000;
    QCoro::Task<quillon::HttpReply> exchange = quillon::httpExchange(quillon::systemClock(), std::move(request), limits);
    const quillon::HttpReply reply = co_await std::move(exchange);
    if (reply.outcome == quillon::HttpReply::Outcome::replied)
        std::printf("status %d\n", reply.status);
    else
        std::printf("failed\n");
    std::fflush(stdout);
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const bool slow = std::strcmp(argv[1], "slow") == 0;
    const bool connect = std::strcmp(argv[1], "connect") == 0;
    const int value = (slow || connect) && argc > 2 ? std::atoi(argv[2]) : 0;
    const char *anchor = argc > ((slow || connect) ? 3 : 2) ? argv[(slow || connect) ? 3 : 2] : nullptr;
    {
        auto app = std::make_unique<QCoreApplication>(argc, argv);
        if (anchor)
            quillon::addServiceTrustAnchors(QSslCertificate::fromPath(QString::fromLocal8Bit(anchor)));
        if (slow) {
            quillon::useServiceSystemRoots([value] {
                std::this_thread::sleep_for(std::chrono::milliseconds(value));
                say("read ended");
                return QList<QSslCertificate>();
            });
        } else if (connect) {
            quillon::useServiceSystemRoots([] {
                say("roots read");
                return QSslConfiguration::systemCaCertificates();
            });
        }
        quillon::preloadServiceTrust();
        if (connect) {
            QTimer::singleShot(0, [value] { quillon::runDetached(fetch(quint16(value))); });
            app->exec();
        }
    }
    say("application gone");
    return 0;
}
