#include "service_connections/service_tls.h"

#include <QCoreApplication>
#include <QSslSocket>

#include <future>
#include <mutex>
#include <utility>

namespace quillon {

namespace {

// The system store is read once: it does not change under a running program.
struct SystemRoots {
    std::mutex mutex;
    std::function<QList<QSslCertificate>()> reader = [] { return QSslConfiguration::systemCaCertificates(); };
    std::shared_future<QList<QSslCertificate>> roots;
};

SystemRoots &systemRoots()
{
    static SystemRoots state;
    return state;
}

void finishRunningRead()
{
    SystemRoots &state = systemRoots();
    std::shared_future<QList<QSslCertificate>> running;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        running = state.roots;
    }
    if (running.valid())
        running.wait();
}

std::shared_future<QList<QSslCertificate>> startedRoots()
{
    SystemRoots &state = systemRoots();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.roots.valid()) {
        state.roots = std::async(std::launch::async, state.reader).share();
        // The read runs in OpenSSL and Qt's TLS backend, which the process's
        // exit handlers take down: a read still under way then would touch
        // freed memory. It ends before the application does.
        if (QCoreApplication::instance())
            qAddPostRoutine(finishRunningRead);
    }
    return state.roots;
}

QList<QSslCertificate> &anchors()
{
    static QList<QSslCertificate> added;
    return added;
}

std::optional<QNetworkProxy> &proxySetting()
{
    static std::optional<QNetworkProxy> proxy;
    return proxy;
}

} // namespace

void addServiceTrustAnchors(const QList<QSslCertificate> &certificates)
{
    anchors().append(certificates);
}

void preloadServiceTrust() { startedRoots(); }

void useServiceSystemRoots(std::function<QList<QSslCertificate>()> reader)
{
    SystemRoots &state = systemRoots();
    std::shared_future<QList<QSslCertificate>> running;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        running = std::exchange(state.roots, {});
        state.reader = std::move(reader);
    }
    if (running.valid())
        running.wait();
}

QSslConfiguration serviceTlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> roots = startedRoots().get();
    roots.append(anchors());
    configuration.setCaCertificates(roots);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}

void setServiceConnectionProxy(const std::optional<QNetworkProxy> &proxy)
{
    proxySetting() = proxy;
}

std::optional<QNetworkProxy> serviceConnectionProxy()
{
    return proxySetting();
}

} // namespace quillon
