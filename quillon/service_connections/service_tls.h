#pragma once

// Trust and routing shared by the two wires to the providers (HTTPS and
// mail): the system's roots plus anchors added by code, host names always
// checked, verification never turned off.

#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <functional>
#include <optional>

namespace quillon {

// Certificates trusted beside the system's roots by every provider
// connection of the process from now on. The relay's anchors are not shared.
void addServiceTrustAnchors(const QList<QSslCertificate> &certificates);

// Starts reading the system's roots on a thread of its own, once per
// process; later calls do nothing. Parsing the whole store takes a noticeable
// time, far more on a slow or loaded machine, which must not fall on the
// event loop or inside a provider call's time.
void preloadServiceTrust();

// A TLS configuration for one provider connection: system roots plus the
// added anchors, the peer verified. Host names are checked by the caller's
// socket against the name it connects to. Waits only for the rest of a read
// of the roots that is already under way.
QSslConfiguration serviceTlsConfiguration();

// Replaces how the system's roots are read (tests); the next preload or
// configuration reads them again.
void useServiceSystemRoots(std::function<QList<QSslCertificate>()> reader);

// Every provider connection of the process goes through this HTTP proxy
// (CONNECT) from now on; none restores the default. Set by code only: the
// tests route the real host names to their loopback stand-ins with it.
void setServiceConnectionProxy(const std::optional<QNetworkProxy> &proxy);
std::optional<QNetworkProxy> serviceConnectionProxy();

} // namespace quillon
