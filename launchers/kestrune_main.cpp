// kestrune: starts zelvora_network beside it with full rights. Its own
// command line is never read.

#include "kestrune.h"

#include "platform/elevation.h"
#include "platform/message_box.h"

#include <csignal>

int main()
{
    // A message box or a start whose reader went away is no reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    platform::SystemElevation system(platform::showStandaloneErrorBox);
    return launchers::runKestrune(system);
}
