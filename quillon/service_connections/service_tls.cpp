#include "service_connections/service_tls.h"

#include <QCoreApplication>
#include <QSslSocket>

#include <future>
#include <mutex>
#include <utility>

namespace quillon {

namespace {

QList<QSslCertificate> &anchors()
{
    static QList<QSslCertificate> added;
    return added;
}

// What the preload found: the system's roots read whole, or none where the
// TLS layer looks each root up in the system's folders as it verifies.
using ReadRoots = std::optional<QList<QSslCertificate>>;

// The system store does not change under a running program: read once, and
// only where a list of roots must be given.
struct SystemRoots {
    std::mutex mutex;
    std::function<QList<QSslCertificate>()> reader = [] { return QSslConfiguration::systemCaCertificates(); };
    std::shared_future<ReadRoots> roots;
    // A whole read after a preload that found no list needed (anchors came since).
    std::shared_future<QList<QSslCertificate>> late;
};

SystemRoots &systemRoots()
{
    static SystemRoots state;
    return state;
}

void finishRunningRead()
{
    SystemRoots &state = systemRoots();
    std::shared_future<ReadRoots> running;
    std::shared_future<QList<QSslCertificate>> late;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        running = state.roots;
        late = state.late;
    }
    if (running.valid())
        running.wait();
    if (late.valid())
        late.wait();
}

// The jobs run in OpenSSL and Qt's TLS backend, which the process's exit
// handlers take down: a job still under way then would touch freed memory.
// Each ends before the application does.
void finishBeforeTheApplication()
{
    if (QCoreApplication::instance())
        qAddPostRoutine(finishRunningRead);
}

// With the system's hashed certificate folders, Qt's OpenSSL backend leaves
// the default configuration without a list and lets OpenSSL find each issuer
// there while it verifies: nothing is read ahead. A list in the default
// configuration (set by the process, or read by Qt where no such folder
// exists) turns that off, and so does any list given to a connection: then
// only the listed roots are trusted, and the system's must be among them.
bool listNeeded(const QSslConfiguration &defaults, bool anchored)
{
    return anchored || !defaults.caCertificates().isEmpty();
}

// Under the lock. The job starts the TLS layer, which a first connection
// would otherwise start on the event loop, and reads the roots whole only
// where a list is needed.
void startPreload(SystemRoots &state, bool whole)
{
    std::function<QList<QSslCertificate>()> reader = state.reader;
    state.roots = std::async(std::launch::async, [reader, whole]() -> ReadRoots {
                      if (whole || listNeeded(QSslConfiguration::defaultConfiguration(), false))
                          return reader();
                      return std::nullopt;
                  }).share();
    finishBeforeTheApplication();
}

// The system's roots read whole: the preload's read when it made one, else
// one read made now.
QList<QSslCertificate> wholeRoots()
{
    SystemRoots &state = systemRoots();
    std::shared_future<ReadRoots> preload;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.roots.valid())
            startPreload(state, true);
        preload = state.roots;
    }
    if (const ReadRoots &read = preload.get())
        return *read;
    std::shared_future<QList<QSslCertificate>> late;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.late.valid()) {
            state.late = std::async(std::launch::async, state.reader).share();
            finishBeforeTheApplication();
        }
        late = state.late;
    }
    return late.get();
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

void preloadServiceTrust()
{
    SystemRoots &state = systemRoots();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.roots.valid())
        startPreload(state, !anchors().isEmpty());
}

void useServiceSystemRoots(std::function<QList<QSslCertificate>()> reader)
{
    SystemRoots &state = systemRoots();
    std::shared_future<ReadRoots> running;
    std::shared_future<QList<QSslCertificate>> late;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        running = std::exchange(state.roots, {});
        late = std::exchange(state.late, {});
        state.reader = std::move(reader);
    }
    if (running.valid())
        running.wait();
    if (late.valid())
        late.wait();
}

QSslConfiguration serviceTlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (listNeeded(configuration, !anchors().isEmpty())) {
        QList<QSslCertificate> roots = wholeRoots();
        roots.append(anchors());
        configuration.setCaCertificates(roots);
    }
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
