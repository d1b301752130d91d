// Fault handling: what start-up installs before the boot file is read.
#pragma once

// Fault signal handlers, the abort handler and the C runtime failure handlers.
void runtime_install_fault_handlers();

// The freeze monitor thread, unless KQ_FREEZE_REPORT begins with '0'.
void start_freeze_monitor();
