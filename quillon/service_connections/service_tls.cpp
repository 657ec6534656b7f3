#include "service_connections/service_tls.h"

#include <QSslSocket>

namespace quillon {

namespace {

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

QSslConfiguration serviceTlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Read once: the system store does not change under a running program.
    static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> roots = system;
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
