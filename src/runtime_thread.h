// Guest threads: what start-up and the loader use of them.
//
// The guest thread pointer on Linux: guest code reads it with `mov rax, gs:[0]`. Each thread that
// runs guest code has its gs base (arch_prctl(ARCH_SET_GS)) set to its own TCB, whose word 0 holds
// the TCB's own address; so the load yields the thread pointer and its displacement stays 0.
// glibc never uses gs on x86-64.
#pragma once

#include <cstdint>

// Displacement, from the gs base, of the word holding the guest thread pointer (0: the TCB itself).
uint32_t runtime_thread_tcb_offset();

// Records the main TLS image; an align of 0 is taken as 16. Call before attaching threads.
void runtime_set_main_tls(const void* data, uint64_t filesz, uint64_t memsz, uint64_t align);

// Makes the calling (process main) thread guest thread "main": its TLS block, TCB and gs base.
void runtime_thread_attach_main();
