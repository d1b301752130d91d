// Host compatibility layer: the few POSIX-style primitives the runtime's services are written
// against, with errors reported as host (Linux) errno values. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// Guest (FreeBSD) errno for a host (Linux) errno: translated by symbol; 0 stays 0; a host error
// the guest's numbering does not carry becomes EIO (5). Thread-safe, no state.
int runtime_guest_errno(int host_errno);
