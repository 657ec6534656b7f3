// An app process that ends while the system's roots are still being read:
// prints "read ended" when the read ends and "application gone" once the
// application object is destroyed, in the order they happen.
//   peer_trust_preload slow <milliseconds>   a read that takes that long
//   peer_trust_preload system                the system's own roots

#include "service_connections/service_tls.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const bool slow = std::strcmp(argv[1], "slow") == 0;
    const int readMs = slow && argc > 2 ? std::atoi(argv[2]) : 0;
    {
        auto app = std::make_unique<QCoreApplication>(argc, argv);
        if (slow) {
            quillon::useServiceSystemRoots([readMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(readMs));
                std::printf("read ended\n");
                std::fflush(stdout);
                return QList<QSslCertificate>();
            });
        }
        quillon::preloadServiceTrust();
    }
    std::printf("application gone\n");
    std::fflush(stdout);
    return 0;
}
