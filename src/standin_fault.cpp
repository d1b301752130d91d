// STAND-IN until fault handling lands: that unit defines these functions and this file is deleted.
// Until then a guest fault ends the process through the host's default signal action.
#include "probe_fault.h"

void runtime_install_fault_handlers() {}

void start_freeze_monitor() {}
