// What the host lets this process use of its processors.
#pragma once

#include "common/types.h"

class KqThreads {
public:
    /// Processors in the process's affinity mask; the standard library's hardware thread count
    /// when the mask cannot be read or is empty; at least 1. Any thread.
    static u32 Available();
    /// Lowers the calling thread to the lowest priority of the normal class (nice 19): it yields to
    /// every other thread and gets about 1.5 % of a processor that is busy anyway. Not the idle
    /// class (SCHED_IDLE), which a busy machine starves for seconds to a minute: the process's exit
    /// must wait for every thread to run once more. False when the host refused.
    static bool MakeBackground();
};
