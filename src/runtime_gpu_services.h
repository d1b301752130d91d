// What the GPU library calls of the runtime. This is the one header of the runtime that code
// under gpu/ includes (a test checks it); the runtime calls the GPU library through shim/kqgpu.h
// and shim/kqnet.h only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

#include "runtime_jmp.h"
// The compile-time NIDs, for the export tables of the GPU library's guest libraries.
#include "runtime_nid.h"

// ---- Time ----

// Microseconds of the host monotonic clock since the process started (taken before main).
uint64_t runtime_process_time_us();
// Nanoseconds of the host monotonic clock since the process started.
uint64_t runtime_process_time_counter();
// Time-stamp-counter frequency in Hz: measured against the monotonic clock over 20 ms on the first
// call (which therefore sleeps), cached afterwards. Any thread; concurrent first calls each store
// a valid measurement.
uint64_t runtime_tsc_frequency();
// The time-stamp counter read between two load fences: the read waits until every earlier
// instruction has completed and no later instruction starts before it, so two readings bracket
// exactly the code between them. The guest's `sceKernelReadTsc` and the GPU library's read are
// this function. Any thread.
uint64_t runtime_read_tsc();

// ---- Guest kernel ----

// Address of the calling thread's guest errno; valid for the thread's life. Any thread.
int32_t* runtime_errno();

// Guest (FreeBSD) errno for a host (Linux) errno: translated by symbol; 0 stays 0; a host error
// the guest's numbering does not carry becomes EIO (5). Any thread, no state.
int runtime_guest_errno(int host_errno);

// 1 when KQ_NEO is exactly "1", else 0; read on the first call and fixed for the process.
int32_t runtime_neo_mode();

// ---- Guest threads ----

// A guest thread's record (runtime_thread.h); the GPU library holds it only as a handle.
struct GuestThread;
// A System V start routine of guest code.
using GuestEntry = void* (*)(void*);

// Creates a game thread for host code: default attributes, `stack` bytes of stack when nonzero
// (below 0x4000: 22), the guest name `name` ("guest" when null). Returns an errno number.
int32_t runtime_thread_spawn(GuestThread** out, GuestEntry entry, void* argument, uint64_t stack,
                             const char* name);
// Joins a game thread; an errno number (ESRCH 3, EDEADLK 11, EINVAL 22 as the guest numbers them).
int32_t runtime_thread_join_spawned(GuestThread* thread, void** result);
// Ends the calling game thread with `value` as its result; status 21 on a host-owned thread.
[[noreturn]] void runtime_thread_exit(void* value);
// Attaches the calling host thread and gives it the guest name `name` ("host" when null; at most
// 31 characters kept): it gets its guest thread pointer and fault signal stack, so it may call game
// code. The host's own thread name is not changed.
void runtime_thread_attach_host(const char* name);

// ---- Guest files ----

// Guest path to host path in `out` (`size` bytes with the terminator); 0 or a positive host errno
// (ENOENT: no path or no mount; EACCES: a ".." component, or a path that resolves outside its
// mount; ENAMETOOLONG: `out` too small). Relative guest paths are taken below "/app0".
int runtime_file_translate(const char* guest, char* out, size_t size);

// ---- Faults ----

// What the GPU library offers the fault path. Each member is null until the bridge sets it;
// `handle_fault` and `dump_guest_writes` are used only while the GPU library is up
// (`runtime_gpu_enabled`).
struct FaultGpuHooks {
    // kqgpu_handle_fault: 1 when one of the GPU library's handlers repaired the access violation
    // at `address`; it may change the context.
    int (*handle_fault)(void* context, uint64_t address) = nullptr;
    // kqgpu_dump_guest_writes: the guest-write log's part of a fatal report.
    void (*dump_guest_writes)(void* context) = nullptr;
    // kqgpu_flips: the count of completed flips, for the freeze monitor.
    const std::atomic<uint64_t>* flips = nullptr;
};
// Publishes the hooks; a fault on any thread sees either the old or the new ones.
void runtime_fault_set_gpu_hooks(const FaultGpuHooks& hooks);

// The calling thread's recovery point for guarded reads of guest memory, null when none is armed.
// Arm it after kq_setjmp returned 0 and clear it after the guarded access; an access violation
// that the GPU library does not claim clears it and resumes that kq_setjmp with 1. The GPU
// library's fault handlers read it (async-signal-safe) to leave such faults to the runtime.
extern thread_local kq_jmp_buf* runtime_fault_recover;

// ---- Guest memory ----

// Read-write (or as `prot` says: bit 0 read, bit 1 write, bit 2 execute) memory of at least `size`
// bytes in the low window [0x8_0000_0000, 0x10_0000_0000), rounded up to 16 KiB; null when the
// window is exhausted or the host refuses. Each call, successful or not, moves the window's cursor
// past the size asked plus 64 KiB.
void* runtime_low_map(uint64_t size, int prot);

// A notice of a changed guest range [address, address + size).
using GpuRange = void (*)(uint64_t address, uint64_t size);

// Stores the three hooks (null: none) and, when `map` is set, announces every existing mapping
// to it in address order before returning. Starts the KQ_TOGGLE_FILE watcher on first call.
//
// Ordering: notices are delivered one at a time by one thread at a time, in the order the changes
// were made to the table, so every range hears map and unmap in the order they happened, whichever
// threads made them. The thread that made a change delivers after its outermost release of the
// lock; when another thread is delivering, that thread delivers the new notices before it stops.
// Hooks run without the table lock and may call these services; a change a hook makes is queued
// and delivered after the hook returns. The munmap family calls the unmap hook directly, after
// every earlier notice and before the range goes; no queued notice repeats it unless another
// thread changed the range meanwhile. A hook's own munmap queues its notice instead. A hook must
// not wait for another thread's munmap.
void runtime_memory_set_gpu_hooks(GpuRange map, GpuRange unmap, GpuRange invalidate);

// Copies `data` into guest memory through the backing view, mapping by mapping; stops at the first
// byte in a gap or a reserved range and returns 0 (what lies before it is written); 1 when all was
// written (also for size 0). Guest page protections do not matter. Read side of the lock.
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size);

// Copies guest memory into `data` through the backing view; bytes in gaps or reserved ranges read
// as zero. Read side of the lock.
void runtime_memory_read_backing(uint64_t address, void* data, uint64_t size);

// One range of runtime_memory_read_pieces: `size` bytes at `address` copied into `out`, or with a
// null `out` only checked to be mapped.
struct RuntimeMemoryPiece {
    uint64_t address;
    void* out;
    uint64_t size;
};

// Every piece in one look at the mapping table: 1 when every piece lies in mappings without a gap
// (each copied through the backing view), else 0 with nothing promised of the outputs. For reads
// that belong together, such as a shader program's header words. Read side of the lock, once.
int runtime_memory_read_pieces(const RuntimeMemoryPiece* pieces, uint64_t count);

// One atomic load (acquire) of the naturally aligned 4- or 8-byte word at `address` through the
// backing view into `*out`: 1, or 0 when the word is not mapped, not aligned or `size` is neither
// 4 nor 8. For words the guest writes while the GPU library polls them. Read side of the lock.
int runtime_memory_load_backing(uint64_t address, uint32_t size, uint64_t* out);

// One atomic store (release) of `value` into the naturally aligned 4- or 8-byte word at `address`
// through the backing view: 1, or 0 (nothing written) when the word is not mapped, not aligned or
// `size` is neither 4 nor 8. For words guest threads poll without a lock. Read side of the lock.
int runtime_memory_store_backing(uint64_t address, uint32_t size, uint64_t value);

// The length of the mapped prefix of [address, address + size), at most `size`.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t size);

// Where `address` lies: 0 when behind the last mapping or reserved range. Inside one: its bounds
// and mapped = 1 (0 for a reserved range). In a gap: the gap's bounds (start 0 before the first
// range) and mapped = 0. Returns 1 in both cases. Outputs may be null.
int runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int* mapped);

// 1 when every byte of the range lies in mappings without a gap (1 for size 0), else 0.
int runtime_memory_is_mapped(uint64_t address, uint64_t size);

// Limits the host protection of the mapped parts of the range, widened to whole host pages, to
// each mapping's own protection without write (read only), without read and write (neither), or
// restores it (write). Only the range given changes: other mappings of the same direct memory
// (runtime_memory_direct_views) keep theirs, and a caller watching such memory protects them too.
// Returns 1 when every part was changed. A host failure (often a full vm.max_map_count) leaves that
// part as it was: it is counted, reported on standard error and the result is 0, so a caller
// tracking writes must treat the range as untracked.
int runtime_memory_gpu_protect(uint64_t address, uint64_t size, bool read, bool write);

// Host page-protection changes that failed (GPU protection and guest mprotect), since start.
uint64_t runtime_memory_protect_failures();

// Where direct memory behind a guest range is mapped again: [address + offset, + size) shows the
// same memory as [view, view + size) of another mapping.
struct RuntimeMemoryView {
    uint64_t offset;
    uint64_t view;
    uint64_t size;
};

// 1 when the calling thread holds the memory manager's lock (either side), else 0: a fault taken
// there must be served on that thread, which another thread's service would wait for.
// Async-signal-safe (a thread-local read).
int runtime_memory_lock_held();

// 1 once some direct memory was mapped at two guest ranges at the same time (never cleared), else
// 0. One relaxed atomic load; async-signal-safe.
int runtime_memory_has_direct_aliases();

// The other mappings of the direct memory behind [address, address + size), at most `max` of them
// written to `views`; returns how many were written (0 when nothing is mapped twice). Read side of the lock; allocates nothing, so a fault handler may call
// it.
int runtime_memory_direct_views(uint64_t address, uint64_t size, RuntimeMemoryView* views, int max);

// Switched-off optimisations, one bit each, read with a relaxed load at each use; bit 0 switches
// the range queries' per-thread cache off. Written only by the KQ_TOGGLE_FILE watcher.
extern std::atomic<uint64_t> runtime_disabled_optimizations;

// ---- Game memory behind the libraries' guest pointers ----
//
// The game owns three kinds of memory: its mappings in the guest ranges (the table above), the
// segments of its loaded modules (registered by the loader), and host memory the runtime handed
// it (thread and fiber stacks, pools in the low window) that no table here describes.
//
// A page the GPU wrote stays protected until its bytes come back, and serving its fault may wait
// for the command processor. So runtime code that reaches the game's memory on the game's behalf:
// - touches it with neither the memory lock nor an interrupt handler's mutex held (the touch
//   stops the process otherwise);
// - hands it to a host system call only through runtime_guest_host_call;
// - writes outputs decided under a lock of its own after releasing it, from memory of its own,
//   and checks every output of an export before it writes any of them.
// A bad pointer is EFAULT (or the library's code for it), with nothing written, where the library
// checks it: runtime_guest_range, runtime_guest_touch, runtime_guest_host_call and the checked
// copies below. Host memory is checked only by the kernel's copy; where a library stores through a
// pointer itself after a touch (the memory and event exports, the resolver's results), an address
// with nothing behind it is a fault of the process and its fatal report.

// Access asked of a range: the memory manager's host bits (read 1, write 2).
inline constexpr int kGuestAccessRead = 1;
inline constexpr int kGuestAccessWrite = 2;

// What runtime_guest_range finds.
inline constexpr int kGuestRangeBad = 0;   // a gap, a reservation, a protection that refuses the
                                           // access, a wrap, or a range partly in a module
inline constexpr int kGuestRangeGuest = 1; // wholly in mappings or module segments that allow it
inline constexpr int kGuestRangeHost = 2;  // wholly outside the guest ranges and the modules: only
                                           // the host kernel can check it

// Records a segment of a loaded module, [address, address + size) with the host bits `prot`
// (read 1, write 2, execute 4). The loader calls it once per segment before guest code runs; a
// registration over an earlier one adds to it. Write side of the lock.
void runtime_memory_register_module(uint64_t address, uint64_t size, int prot);

// Classifies [address, address + size) for `access` (a size of 0 is always kGuestRangeGuest).
// Mappings are judged by the game's own protection, not by what the GPU side limited it to. Read
// side of the lock; any thread.
int runtime_guest_range(uint64_t address, uint64_t size, int access);

// Makes [address, address + size) ready for runtime code to `access` (kGuestAccessRead or
// kGuestAccessWrite) on the guest's behalf: every page the GPU side tracks is served now, on the
// calling thread (one read, or one `lock or $0` for a write, per page), so that the access that
// follows does not fault into the GPU side's service. Returns 1 when the range is ready (host
// memory outside the guest ranges needs nothing, and a size of 0 is ready); 0, touching nothing,
// when runtime_guest_range refuses it for `access` or it went away meanwhile (the caller answers
// EFAULT). Never faults.
//
// The touch may wait for the GPU side's fault service, which may wait for the command processor,
// which takes the memory lock and its interrupt handlers' mutexes (runtime_guest_locks_held): a
// touch with one of those held stops the process ("STOP: guest memory touched under the memory
// lock" or "... under an interrupt handler's mutex", status 21) instead of risking the deadlock.
// The GPU side may take a page back at any time after the touch; so a caller writes the game's
// memory after a lock of its own is released, gathering under the lock into memory of its own,
// and hands it to the host only through runtime_guest_host_call.
int runtime_guest_touch(const void* address, uint64_t size, int access);

// How many locks the calling thread holds that the command processor's own paths take (its
// interrupt handlers' mutexes: the event queues', the video-out ports'): the count the GPU library
// publishes with runtime_guest_set_lock_count, 0 before it does. Async-signal-safe when the
// published function is (a thread-local read).
uint32_t runtime_guest_locks_held();
// Publishes the function that counts them; null stops asking. Set once, before guest code runs.
void runtime_guest_set_lock_count(uint32_t (*count)());

// The one way runtime code hands game memory to a host system call, which answers EFAULT for a
// page the GPU side holds instead of faulting into its service: every piece is made ready for
// `access` (runtime_guest_touch), then `call()` runs; it returns true when the host answered EFAULT
// all the same, the GPU side having taken a page back in between, and after a fresh touch it runs
// once more. Only for calls that move nothing when they fail with EFAULT (a datagram receive drops
// its datagram: those land in memory of the caller's own first). False when a piece is refused:
// the call was not made (or not made again) and the caller answers EFAULT; true when it ran, its
// own outcome, a second EFAULT included, kept by the caller. The lock rule of runtime_guest_touch
// holds.
template <typename Call>
bool runtime_guest_host_call(const iovec* pieces, size_t count, int access, Call&& call) {
    for (int attempt = 0;; ++attempt) {
        for (size_t i = 0; i < count; ++i) {
            if (runtime_guest_touch(pieces[i].iov_base, pieces[i].iov_len, access) == 0) {
                return false;
            }
        }
        if (!call() || attempt == 1) {
            return true;
        }
    }
}
// The same for one range.
template <typename Call>
bool runtime_guest_host_call(const void* address, uint64_t size, int access, Call&& call) {
    const iovec piece{const_cast<void*>(address), static_cast<size_t>(size)};
    return runtime_guest_host_call(&piece, 1, access, static_cast<Call&&>(call));
}

// How a checked copy may reach memory.
inline constexpr int kGuestCopyHostMemory = 1; // also host memory, through the kernel's checked copy
inline constexpr int kGuestCopyAsDevice = 2;   // mappings whatever their protection, as the console's
                                               // devices write them (module segments still must allow it)

// Copies [address, address + size) of game memory into `data`: mappings through the backing view
// (GPU page protections never fault), module segments directly and, with kGuestCopyHostMemory in
// `how`, host memory through the kernel's checked copy. 1 when all was copied; 0 when the range is
// refused for reading or the kernel reports a fault (`data` may then hold a prefix). Never faults.
// Without kGuestCopyAsDevice the range is first made ready (runtime_guest_touch), so the rule of
// that function holds: no runtime lock held.
int runtime_guest_copy_in(void* data, uint64_t address, uint64_t size, int how);

// Copies `data` into [address, address + size) of game memory, checked for writing as
// runtime_guest_copy_in checks for reading. Bytes written to mappings go through the backing view
// and are announced to the invalidate hook. 0, with nothing written, when the range is refused;
// 0 with a prefix written when the kernel reports a fault in host memory. Never faults. Without
// kGuestCopyAsDevice the range is first made ready (runtime_guest_touch): no runtime lock held.
int runtime_guest_copy_out(uint64_t address, const void* data, uint64_t size, int how);
