// Kernel counting semaphores of the game (sceKernelCreateSema and its family).
//
// Semaphores are named by 32-bit ids that only grow (a deleted id is never handed out again). All
// of them live under one host mutex; each blocked waiter sleeps on a condition variable of its own
// under that mutex, so a signal wakes exactly the waiters it has already given their units to,
// oldest first, skipping any that need more than is left.
//
// Timed waits measure their deadline on the host monotonic clock: they never end before the time
// asked, whatever happens to the time of day meanwhile.
//
// Results are 0 or the kernel codes 0x8002xxxx (0x80020000 plus the FreeBSD errno). A wait ended
// by a cancel answers ECANCELED (0x80020055), by a delete EACCES (0x8002000D), by its timeout
// ETIMEDOUT (0x8002003C).
#pragma once

#include <cstdint>

// The host routine of the semaphore export named by the full import name, else 0.
uint64_t runtime_sema_resolve(const char* name);

// Prints "Runtime: semaphores created=..., deleted=..., acquired=..., signals=..., timeouts=..."
// on standard output.
void runtime_sema_report();

// The number of waiters queued on semaphore `id`, 0 for an unknown id. Any thread.
uint32_t runtime_sema_waiters(uint32_t id);

// Guest exports.
int32_t guest_kernel_create_sema(uint32_t* out, const char* name, uint32_t attr, int32_t initial, int32_t maximum,
                                 const void* options);
// Blocks until `need` units are given to the caller. `timeout_us`, when not null, limits the wait
// and receives the microseconds left (0 on failure); a wait served at once leaves it untouched.
int32_t guest_kernel_wait_sema(uint32_t id, int32_t need, uint32_t* timeout_us);
int32_t guest_kernel_signal_sema(uint32_t id, int32_t count);
// Takes `need` units when the count covers them, regardless of queued waiters; EBUSY otherwise.
int32_t guest_kernel_poll_sema(uint32_t id, int32_t need);
// Ends every queued wait with ECANCELED and sets the count (`set_count` below 0: the initial count).
int32_t guest_kernel_cancel_sema(uint32_t id, int32_t set_count, int32_t* waiters);
int32_t guest_kernel_delete_sema(uint32_t id);
