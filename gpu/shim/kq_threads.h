// What the host lets this process use of its processors.
#pragma once

#include "common/types.h"

class KqThreads {
public:
    /// Processors in the process's affinity mask; the standard library's hardware thread count
    /// when the mask cannot be read or is empty; at least 1. Any thread.
    static u32 Available();
    /// Moves the calling thread to the idle scheduling class (SCHED_IDLE), where it runs only on
    /// otherwise idle processors. False when the host refused.
    static bool MakeBackground();
};
