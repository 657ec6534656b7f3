#pragma once

namespace quillon {

// Gives the network page what it shows beside its own parts: the account
// cards in its places, and the resource screens its panels open (a host's
// folders and voice message, this computer's access card and page).
// Runs once per process; later calls do nothing.
void useNetworkPageParts();

} // namespace quillon
