#pragma once

// Trust and routing shared by the two wires to the providers (HTTPS and
// mail): the system's roots plus anchors added by code, host names always
// checked, verification never turned off. The system's roots are looked up
// by the TLS layer in the system's certificate folders as a handshake needs
// them; they are read whole only where a list must be given (anchors added,
// or a list in the process's default configuration).

#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <functional>
#include <optional>

namespace quillon {

// Certificates trusted beside the system's roots by every provider
// connection of the process from now on (the system's are then read whole).
// The relay's anchors are not shared.
void addServiceTrustAnchors(const QList<QSslCertificate> &certificates);

// Starts the TLS layer on a thread of its own, once per process, and reads
// the system's roots there where a list of them will be needed; later calls
// do nothing. Parsing the whole store takes a noticeable time, far more on a
// slow or loaded machine, which must not fall on the event loop or inside a
// provider call's time.
void preloadServiceTrust();

// A TLS configuration for one provider connection: the system's roots (as
// the TLS layer looks them up, or as a list) plus the added anchors, the
// peer verified. Host names are checked by the caller's socket against the
// name it connects to. Where a list is needed, waits only for the rest of a
// read of the roots that is already under way.
QSslConfiguration serviceTlsConfiguration();

// Replaces how the system's roots are read whole (tests); the next preload
// or configuration starts again.
void useServiceSystemRoots(std::function<QList<QSslCertificate>()> reader);

// Every provider connection of the process goes through this HTTP proxy
// (CONNECT) from now on; none restores the default. Set by code only: the
// tests route the real host names to their loopback stand-ins with it.
void setServiceConnectionProxy(const std::optional<QNetworkProxy> &proxy);
std::optional<QNetworkProxy> serviceConnectionProxy();

} // namespace quillon
