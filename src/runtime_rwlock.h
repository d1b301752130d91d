// Reader-writer locks of the game (the scePthreadRwlock exports of libkernel).
//
// Each guest lock is a host reader-writer lock; each thread keeps its own read and write holds
// of every lock in thread-local storage. That bookkeeping gives the console's answers where a host
// lock would deadlock or misbehave: a thread takes a read lock again while it holds one (counted,
// the host lock untouched, so it succeeds even with a writer queued), and a thread that cannot get
// a lock because of its own holds is told so at once (EDEADLK, or EBUSY for the try forms)
// instead of blocking on itself. A thread never sees another's holds, also when the host reuses a
// dead thread's identity.
//
// A guest lock variable holds 0 (created on first use), 1 (destroyed) or an opaque handle that is
// never handed out twice, looked up in a lock-free registry before anything is touched: a
// destroyed, stale or forged handle gets EINVAL, also once a later lock took the destroyed one's
// memory. Locking takes no runtime lock: only creation and the registry's slot list do.
//
// Results are 0 or the kernel codes 0x8002xxxx (0x80020000 plus the FreeBSD errno).
#pragma once

#include <cstdint>

#include "runtime_time.h"

// An absolute time on the host real-time clock (the timed lock forms).
using GuestTime = GuestTimespec;

// The host routine of the rwlock export named by the full import name, else 0.
uint64_t runtime_rwlock_resolve(const char* name);

// Prints "Runtime: rwlocks created=..., reads=..., writes=..., unlocks=..." on standard output.
void runtime_rwlock_report();

// The number of threads blocked (or about to block) acquiring the lock named by `handle`, the
// value of a guest lock variable; 0 for a handle that names no lock. A diagnostic; any thread.
uint32_t runtime_rwlock_waiters(uint64_t handle);

// Guest exports. `lock` and `attr` point at the guest's 64-bit variables.
int32_t guest_rwlock_init(uint64_t* lock, const uint64_t* attr, const char* name);
int32_t guest_rwlock_destroy(uint64_t* lock);
int32_t guest_rwlock_rdlock(uint64_t* lock);
int32_t guest_rwlock_wrlock(uint64_t* lock);
int32_t guest_rwlock_tryrdlock(uint64_t* lock);
int32_t guest_rwlock_trywrlock(uint64_t* lock);
int32_t guest_rwlock_timedrdlock(uint64_t* lock, const GuestTime* deadline);
int32_t guest_rwlock_timedwrlock(uint64_t* lock, const GuestTime* deadline);
int32_t guest_rwlock_unlock(uint64_t* lock);
// Attribute objects carry nothing: init stores the address of the one default attribute, and
// every other attribute value is refused.
int32_t guest_rwlockattr_init(uint64_t* attr);
int32_t guest_rwlockattr_destroy(uint64_t* attr);
int32_t guest_rwlockattr_set(uint64_t* attr, int value);
