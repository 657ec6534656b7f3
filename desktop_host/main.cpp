/*
 * Passes the arguments to runHost and returns its exit code.
 */
#include "host_startup.h"

int main(int argc, char **argv) { return desktop_host::runHost(argc, argv); }
