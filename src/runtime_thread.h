// Guest threads: the identity of every thread that runs game code (its record, its private copy of
// the game's static TLS image with the TCB behind it, its thread pointer), the game's own threads
// (create, join, detach, exit, rename, attributes) and the libkernel thread exports.
//
// The guest thread pointer on Linux: guest code reads it with `mov rax, gs:[0]`. Each thread that
// runs guest code has its gs base (arch_prctl(ARCH_SET_GS)) set to its own TCB, whose word 0 holds
// the TCB's own address; so the load yields the thread pointer and its displacement stays 0.
// glibc never uses gs on x86-64.
//
// Kinds of thread: game threads (created here, joinable and detachable; their record, TLS block
// and module TLS are freed when they are joined, or when they end detached); the process main
// thread (attached as "main" before the modules' initialisers); any other host thread that calls a
// guest service or runs guest callbacks (attached on first use, freed when the host thread ends).
// The last two are host-owned: they cannot be joined, detached at host level or ended through the
// guest exit path.
//
// A guest thread handle is the address of its record. Every export looks a handle up in the
// registry before touching it, so a stale or forged handle gets ESRCH, never a use after free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "runtime_gpu_services.h"
#include "runtime_jmp.h"

inline constexpr uint32_t kThreadAttrMagic = 0x41545452; // "RTTA" in memory
inline constexpr uint64_t kThreadMinStack = 0x4000;

// The object behind a guest thread-attribute variable (which holds a pointer to it).
struct ThreadAttr {
    uint32_t magic;    // kThreadAttrMagic while live
    int detached;      // 0 or 1
    int policy;        // 1, 2 or 3
    int prio;          // recorded only
    int inherit;       // 0 or 4
    uint64_t stack;    // at least kThreadMinStack
    uint64_t guard;    // recorded only
    uint64_t affinity; // recorded only
};


struct GuestThread {
    uint64_t* tcb;      // the thread pointer; null before attach and after the thread ended
    uint8_t* tls_block; // start of the TLS allocation
    pthread_t host;
    GuestEntry entry;
    void* argument;
    void* result; // returned by the start routine or passed to the exit call
    ThreadAttr attr;
    char name[32]; // the guest's name, in full (the host's own is cut to 15 characters)
    int detached;
    std::atomic<int> finished{0}; // set under the registry lock; read by diagnostics without it
    int joined; // a join has begun
    int host_owned;
    std::atomic<int> started{0}; // 1 once `host` is recorded; the new thread waits for it
    kq_jmp_buf exit_jump;
};

// Displacement, from the gs base, of the word holding the guest thread pointer (0: the TCB itself).
uint32_t runtime_thread_tcb_offset();

// Records the main TLS image; an align of 0 is taken as 16. Threads attached later get a copy of
// it in their TLS block; call before attaching the main thread.
void runtime_set_main_tls(const void* data, uint64_t filesz, uint64_t memsz, uint64_t align);

// The caller's record; a thread not yet attached is attached as a host-owned thread named "host".
// Never null ("Cannot allocate guest thread", status 1, when memory runs out).
GuestThread* runtime_thread_current();

// Makes the calling (process main) thread guest thread "main", its TLS block built from the main
// TLS image registered at that point.
void runtime_thread_attach_main();

// runtime_thread_spawn, runtime_thread_join_spawned, runtime_thread_exit and
// runtime_thread_attach_host, the GPU library's thread calls: runtime_gpu_services.h.

// scePthreadDetach: 0, or the kernel's ESRCH for a thread that is not registered and its EINVAL
// for one already detached or being joined.
int32_t runtime_thread_detach(GuestThread* thread);

// The host routine of the thread export named by the full import name, or 0.
uint64_t runtime_thread_resolve(const char* name);

// "Runtime: guest threads created=%zu, exited=%zu, joined=%zu".
void runtime_thread_report();
