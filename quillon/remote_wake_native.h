#pragma once

#include "json_types.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace quillon {

// Reads this computer's wake and power capabilities: the physical adapters
// that are up, the system's version and architecture, the boot, and the
// configuration and boot digests every other device compares. Stateless.
class NativeWakeInspector {
public:
    static constexpr std::chrono::milliseconds kScriptLimit{15'000};
    static constexpr qsizetype kMaxOutputBytes = 65'536;

    QCoro::Task<Json> inspect() const;
    // The inspection over the given script's output.
    static QCoro::Task<Json> inspectWith(QString script);

private:
    QCoro::Task<Json> _windows() const;
};

// The inspection script of this machine over the platform's tool paths.
QString wakeInspectionScript();

// The inspection record from the script's JSON object and the power
// capabilities: interfaces and addresses sorted, minimum, digests.
Json completeWakeInspection(Json record, const Json &capabilities);

// True when a route proven with the configuration digest `earlier` reads as
// changed only because the inspection now also says whether each adapter's
// wake setting is kept across boots ("wake_lasting"): the inspection's
// digest is the one its parts make, and `earlier` is the one the same parts
// made without that member.
bool wakeConfigurationGainedLasting(const QString &earlier, const Json &inspection);

// The first local interface address and target on one private subnet that
// can be woken from there, as the LAN pair; none when there is none.
std::optional<Json> selectWakeLANPair(const Json &local, const Json &targets);
// Six bytes 0xFF and the MAC sixteen times; "wake_mac_invalid".
QByteArray wakeMagicPacket(const QString &mac);
// The directed broadcast address; "wake_ipv4_required",
// "wake_netmask_invalid", "wake_address_denied".
QString wakeBroadcast(const QString &address, const QString &mask);

// Sends one datagram from the local address to the address and port and
// gives the bytes sent (-1 on a socket failure).
using WakeDatagramSender =
    std::function<qint64(const QString &from, const QString &to, quint16 port, const QByteArray &datagram)>;
// A UDP socket bound to the local address, broadcast allowed.
qint64 sendUdpWakeDatagram(const QString &from, const QString &to, quint16 port, const QByteArray &datagram);

inline constexpr quint16 kWakePort = 9;

// One magic packet to the subnet's broadcast, UDP port 9, from the address.
void sendWakePacket(const QString &address, const QString &mask, const QString &mac,
                    const WakeDatagramSender &send = sendUdpWakeDatagram);

} // namespace quillon
