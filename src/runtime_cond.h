// Guest condition variables: the libkernel condition and condition-attribute exports in their sce
// form (PS4 codes) and POSIX form (errno numbers).
//
// The game's condition variable is a 64-bit word holding the console's static initialiser (0 or 1:
// created on first use) or the address of a host object, 0 again after a destroy. Objects live in
// a registry that never gives memory back to the host, so a handle is checked for membership and
// liveness before use: a stale or forged one gets EINVAL. Each object keeps its own queue of
// blocked waiters, so destroy refuses (EBUSY) only while a thread is blocked on it, and waits for
// woken threads that have not left yet.
#pragma once

#include <cstdint>

// The host routine of the condition export named by the full import name, or 0.
uint64_t runtime_cond_resolve(const char* name);

// "Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu".
void runtime_cond_report();
