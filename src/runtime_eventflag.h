// Kernel event flags of the game: a 64-bit pattern that threads set and clear, and on which they
// wait for all (WAIT_AND) or any (WAIT_OR) of some bits, optionally clearing the whole pattern
// (CLEAR_ALL) or the bits waited for (CLEAR_BITS) when the wait is satisfied.
//
// All flags share one host mutex and each blocked waiter sleeps on a condition variable of its
// own. Whoever releases a waiter (a set, cancel, delete or the waiter's own timeout) decides its
// result and consumes its bits under the mutex, so a released waiter never tests the pattern again
// and two waiters never consume the same bits. Waiters are served oldest first; one whose test
// fails stays queued and later ones are still tested. A flag without ATTR_MULTI admits one blocked
// waiter at a time.
//
// A handle is an opaque 64-bit number that the runtime never hands out twice, looked up in a
// registry under the mutex before anything is touched: a handle of a deleted flag gets ESRCH, also
// once the flag's record has been freed and when a later flag got the same memory.
//
// Timed waits measure their deadline on the host monotonic clock. Results are 0 or the kernel
// codes 0x8002xxxx; a wait ended by a cancel answers ECANCELED (0x80020055), by a delete EACCES
// (0x8002000D), by its timeout ETIMEDOUT (0x8002003C).
#pragma once

#include <cstdint>

inline constexpr uint32_t kEventFlagAttrSingle = 0x10;
inline constexpr uint32_t kEventFlagAttrMulti = 0x20;
inline constexpr uint32_t kEventFlagWaitAnd = 1;
inline constexpr uint32_t kEventFlagWaitOr = 2;
inline constexpr uint32_t kEventFlagClearAll = 0x10;
inline constexpr uint32_t kEventFlagClearBits = 0x20;

// The host routine of the event-flag export whose symbol name the import `name` has, else 0.
uint64_t runtime_eventflag_resolve(const char* name);

// Prints "Runtime: event flags created=..., blocking waits=..., satisfied=..., timeouts=..." on
// standard output.
void runtime_eventflag_report();

// The number of waiters queued on a flag, 0 for an unknown handle (a diagnostic query). Any thread.
uint32_t runtime_eventflag_waiters(uint64_t handle);

// Guest exports. A handle is an opaque 64-bit value.
int32_t guest_kernel_create_event_flag(uint64_t* out, const char* name, uint32_t attr, uint64_t pattern,
                                       const void* options);
int32_t guest_kernel_delete_event_flag(uint64_t handle);
int32_t guest_kernel_set_event_flag(uint64_t handle, uint64_t bits);
// pattern &= mask; waiters are not examined.
int32_t guest_kernel_clear_event_flag(uint64_t handle, uint64_t mask);
// `result`, when not null, receives the pattern before consumption (also on failure, except for
// EINVAL and ESRCH). `timeout_us`, when not null, limits the wait and receives the microseconds
// left (0 on failure); a wait satisfied at once leaves it untouched.
int32_t guest_kernel_wait_event_flag(uint64_t handle, uint64_t bits, uint32_t mode, uint64_t* result,
                                     uint32_t* timeout_us);
int32_t guest_kernel_poll_event_flag(uint64_t handle, uint64_t bits, uint32_t mode, uint64_t* result);
// Sets the pattern and ends every queued wait with ECANCELED.
int32_t guest_kernel_cancel_event_flag(uint64_t handle, uint64_t pattern, int32_t* waiters);
