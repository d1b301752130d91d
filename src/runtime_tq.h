// The second title's extra exports: the last resolver of the chain, for imports that no other
// resolver answers. It holds the POSIX semaphores and reader-writer locks of the game's own C
// library, a few kernel calls, the error dialog and the answers of the console libraries the game
// touches but does not need (USB, reliable UDP, live streaming, companion app, extra dialogs, PNG
// encoding). Its row is the chain's last, after the font library's.
//
// Semaphores and locks: the guest's object holds an opaque handle of a live host object, never a
// host pointer. Every call looks the handle up among the live objects and keeps the object alive
// for its own duration, so a destroyed, foreign or forged object is refused (-1 with EINVAL for
// the semaphores, 22 for the locks) and a destroy racing with a wait cannot free what the waiter
// uses: the destroy wakes the waiters, which then fail the same way.
//
// Threads: every export may be called from any guest thread. Each semaphore and lock has its own
// host mutex; lookups share one registry lock, and lazy creation of locks is serialised by one
// more. Nothing here calls back into the game.
#pragma once

#include <cstdint>

// The handler of the import `name` among the extra exports, else 0. Main thread, while imports are
// bound.
uint64_t runtime_tq_resolve(const char* name);

// The handle sceKernelLoadStartModule answers for a module path: 256 plus the low 12 bits of a
// hash of its file name.
int32_t runtime_tq_module_handle(const char* path);

// Tests: closes the error dialog.
void runtime_tq_reset_for_test();
