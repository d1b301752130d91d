// Guest mutexes: the libkernel mutex and mutex-attribute exports in their sce form (PS4 codes) and
// POSIX form (errno numbers). Condition variables (runtime_cond.h) wait with them.
//
// The game's mutex is a 64-bit word holding the console's static initialiser (0 or 1: created on
// first use), a destroyed mark (2) or the address of a host object. Objects live in registries that never give memory back to the host, so every
// handle is checked for membership (and liveness) before it is used: a stale or forged handle gets
// EINVAL, never a use after free. A destroyed mutex stays usable through stale copies of its
// handle until 4096 later destroys have passed.
#pragma once

#include <cstdint>

// The host routine of the mutex export named by the full import name, or 0.
uint64_t runtime_mutex_resolve(const char* name);

// "Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu".
void runtime_mutex_report();

// For condition waits (any thread): a guest mutex, its host lock released while the caller waits.
struct GuestMutex;

// The live mutex the guest variable names, or null (never created, destroyed, forged, misaligned);
// creates nothing.
GuestMutex* runtime_mutex_find(uint64_t* variable);

// Calls `wait(context)` with the caller counted as blocked on `m`, so that `m` is not freed meanwhile
// even when it is destroyed and leaves the quarantine; EINVAL (not calling it) when `m` was freed
// before. Returns what `wait` returns.
int runtime_mutex_wait_on(GuestMutex* m, int (*wait)(void* context), void* context);

// The host unlock and relock of `m` around a condition wait: host pthread results (the unlock of
// an error-checking mutex the caller does not hold is refused with EPERM).
int runtime_mutex_release_for_wait(GuestMutex* m);
int runtime_mutex_reacquire(GuestMutex* m);
