#pragma once

// Trust and routing shared by the two wires to the providers (HTTPS and
// mail): the system's roots plus anchors added by code, host names always
// checked, verification never turned off.

#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <optional>

namespace quillon {

// Certificates trusted beside the system's roots by every provider
// connection of the process from now on. The relay's anchors are not shared.
void addServiceTrustAnchors(const QList<QSslCertificate> &certificates);

// A TLS configuration for one provider connection: system roots plus the
// added anchors, the peer verified. Host names are checked by the caller's
// socket against the name it connects to.
QSslConfiguration serviceTlsConfiguration();

// Every provider connection of the process goes through this HTTP proxy
// (CONNECT) from now on; none restores the default. Set by code only: the
// tests route the real host names to their loopback stand-ins with it.
void setServiceConnectionProxy(const std::optional<QNetworkProxy> &proxy);
std::optional<QNetworkProxy> serviceConnectionProxy();

} // namespace quillon
