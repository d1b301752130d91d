// The process's memory use as the frame statistics report it.
#pragma once

#include "common/types.h"

namespace KqProcessMemory {

struct Usage {
    u64 private_bytes; // anonymous resident memory plus swapped-out memory
    u64 working_set;   // resident memory
};

/// Read from /proc/self/status; zeros when it cannot be read. Any thread.
Usage Get();

namespace Detail {
/// The usage from the text of a /proc/<pid>/status file.
Usage Parse(const char* status_text);
} // namespace Detail

} // namespace KqProcessMemory
