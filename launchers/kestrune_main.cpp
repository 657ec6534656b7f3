// kestrune: starts zelvora_network beside it with full rights. Its own
// command line is never read.

#include "kestrune.h"

#include "platform/elevation.h"

int main()
{
    platform::SystemElevation system;
    return launchers::runKestrune(system);
}
