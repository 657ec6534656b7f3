#pragma once

#include <QString>

namespace quillon {

// A command to a host that asks for signed commands, while this console holds
// no owner grant for that host.
inline constexpr char16_t kConsoleNotPaired[] = u"Пульт ещё не подключён по защищённому коду основного устройства";

// Shown under that refusal on the console: where the pairing link goes in.
QString consolePairingWhere();
// Shown on the studio's network page: where a console gets the link and
// where it enters it, since this program does not issue pairing links.
QString studioPairingWhere();

// True when a problem shown to the owner is that refusal.
bool isConsoleNotPaired(const QString &problem);

} // namespace quillon
