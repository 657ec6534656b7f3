#pragma once

#include <QString>

namespace quillon {

// Python functions shared by the inspection and the configuration scripts:
// how wake on magic packet is kept across boots and reconnections, the way
// the machine's network is managed. A NetworkManager connection of the
// adapter carries "802-3-ethernet.wake-on-lan magic"; an adapter that
// NetworkManager does not manage gets a systemd .link file for its MAC
// address ("WakeOnLan=magic"), applied by udev whenever the adapter appears.
//   lasting(name, mac) -> bool    what is kept now (read back, unelevated)
//   keep(name, mac, on)           keeps it on, or takes back what keep put
// Needs the header's NMCLI and ETC.
QString wakeLastingFunctions();

} // namespace quillon
