// Guest mutexes and condition variables: the libkernel mutex, mutex-attribute and condition
// exports in their sce form (PS4 codes) and POSIX form (errno numbers).
//
// The game's mutex or condition variable is a 64-bit word holding the console's static
// initialiser (0 or 1: created on first use), a destroyed mark (2, mutexes only) or the address of
// a host object. Objects live in registries that never give memory back to the host, so every
// handle is checked for membership (and liveness) before it is used: a stale or forged handle gets
// EINVAL, never a use after free. A destroyed mutex stays usable through stale copies of its
// handle until 4096 later destroys have passed.
#pragma once

#include <cstdint>

// The host routine of the mutex or condition export named by the full import name, or 0.
uint64_t runtime_mutex_resolve(const char* name);

// "Runtime: mutexes created=..." and "Runtime: condition variables created=...".
void runtime_mutex_report();
