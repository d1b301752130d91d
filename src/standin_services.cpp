// STAND-IN until the user and system services land: that unit owns the quit requests and defines
// these functions; this file is then deleted. Without it no quit is ever armed, so both are no-ops.
#include "runtime_services.h"

void runtime_quit_on_open(const char*) {}

void runtime_quit_on_save_done() {}
