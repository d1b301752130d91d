// Guest address space and memory manager, and the memory services of the GPU library.
//
// Guest mappings live at the console's addresses: direct memory (physical memory allocated by
// offset, then mapped), flexible memory (anonymous pages) and reserved ranges, all inside
// [0x10_0000_0000, 0xFC_0000_0000) (and [0x4_0000_0000, 0x8_0000_0000) for fixed maps when that
// range could be reserved). Guest physical memory is one memfd file: direct memory at offsets
// [0, D), flexible page n at D + 16 KiB * n. A guest mapping is a MAP_SHARED view of the file;
// everything else in the ranges is PROT_NONE anonymous memory. The whole file is also mapped once
// read-write elsewhere (the backing view), so the runtime and the GPU library can read and write
// guest memory whatever its page protections.
//
// Locking: one process-wide reader-writer lock. A thread holding the write side may call anything
// here again (reads included); a thread holding the read side may take it again. Changes take
// the write side; queries, backing copies and GPU protection take the read side.
//
// GPU hooks: map, unmap and invalidate notices are queued under the lock and delivered outside it,
// in order (see runtime_memory_set_gpu_hooks).
//
// Guest exports are System V functions that return 0 or the console's kernel codes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Start-up and the loader ----

// Reserves the guest address ranges once; later calls do nothing. Failure to reserve the main
// range prints a "STOP: " line and ends the process with status 21. Prints a line when
// vm.max_map_count is low (every differently protected run of pages costs one host mapping).
void runtime_memory_reserve();

// Read-write (or as `prot` says: bit 0 read, bit 1 write, bit 2 execute) memory of at least `size`
// bytes in the low window [0x8_0000_0000, 0x10_0000_0000), rounded up to 16 KiB; null when the
// window is exhausted or the host refuses. Each call, successful or not, moves the window's cursor
// past the size asked plus 64 KiB.
void* runtime_low_map(uint64_t size, int prot);

// The host function serving the memory import `name`, or 0.
uint64_t runtime_memory_resolve(const char* name);

// Prints the memory counters on standard output.
void runtime_memory_report();

// The direct-memory size D for a KQ_DMEM_MB value (null when unset) and the neo mode: 5056 MiB,
// or 5568 MiB in neo mode; KQ_DMEM_MB (decimal MiB) replaces it only when greater and at most
// 16384. The process's D is this of its environment, fixed at the first use.
uint64_t runtime_memory_direct_size_for(const char* dmem_mb, bool neo);

// ---- Guest exports ----

inline constexpr uint64_t kGuestPageSize = 0x4000;

// PS4 protection bits.
inline constexpr int kProtCpuRead = 0x01;
inline constexpr int kProtCpuWrite = 0x02;
inline constexpr int kProtCpuExec = 0x04;
inline constexpr int kProtGpuRead = 0x10;
inline constexpr int kProtGpuWrite = 0x20;

// Guest map flags.
inline constexpr int kMapFixed = 0x10;
inline constexpr int kMapNoOverwrite = 0x80;

// Kernel codes the exports return.
inline constexpr int32_t kGuestEinval = static_cast<int32_t>(0x80020016u);
inline constexpr int32_t kGuestEnomem = static_cast<int32_t>(0x8002000Cu);
inline constexpr int32_t kGuestEacces = static_cast<int32_t>(0x8002000Du);
inline constexpr int32_t kGuestEagain = static_cast<int32_t>(0x80020023u);

struct VirtualQueryInfo {
    uint64_t start;
    uint64_t end;
    uint64_t offset; // direct: the physical offset of `start`; else 0
    int32_t protection;
    int32_t memory_type;
    uint32_t flags; // bit 0 flexible, bit 1 direct, bit 4 mapped (not reserved)
    char name[32];  // "reserved", "direct" or "flexible"
};
static_assert(sizeof(VirtualQueryInfo) == 72);

inline constexpr uint32_t kQueryFlexible = 0x01;
inline constexpr uint32_t kQueryDirect = 0x02;
inline constexpr uint32_t kQueryMapped = 0x10;

struct BatchEntry {
    uint64_t start; // in/out guest address
    uint64_t offset;
    uint64_t length;
    int8_t prot;
    int8_t type;
    int16_t reserved;
    int32_t operation;
};
static_assert(sizeof(BatchEntry) == 32);

enum BatchOperation : int32_t {
    kBatchMapDirect = 0,
    kBatchUnmap = 1,
    kBatchProtect = 2,
    kBatchMapFlexible = 3,
    kBatchProtectType = 4,
};

uint64_t guest_kernel_get_direct_memory_size();
int32_t guest_kernel_allocate_direct_memory(int64_t low, int64_t high, uint64_t size, uint64_t alignment, int32_t type,
                                            int64_t* out);
int32_t guest_kernel_map_direct_memory(void** inout, uint64_t size, int32_t prot, int32_t flags, int64_t offset,
                                       uint64_t alignment);
int32_t guest_kernel_map_named_direct_memory(void** inout, uint64_t size, int32_t prot, int32_t flags,
                                             int64_t offset, uint64_t alignment, const char* name);
int32_t guest_kernel_release_direct_memory(int64_t offset, uint64_t size);
// sceKernelMunmap, munmap and sceKernelReleaseFlexibleMemory.
int32_t guest_kernel_munmap(void* address, uint64_t size);
int32_t guest_kernel_map_flexible_memory(void** inout, uint64_t size, int32_t prot, int32_t flags);
int32_t guest_kernel_map_named_flexible_memory(void** inout, uint64_t size, int32_t prot, int32_t flags,
                                               const char* name);
int32_t guest_kernel_reserve_virtual_range(void** inout, uint64_t size, int32_t flags, uint64_t alignment);
int32_t guest_kernel_available_flexible_memory_size(uint64_t* out);
int32_t guest_kernel_mprotect(const void* address, uint64_t size, int32_t prot);
int32_t guest_kernel_query_memory_protection(void* address, void** start, void** end, uint32_t* prot);
int32_t guest_kernel_virtual_query(const void* address, int32_t flags, VirtualQueryInfo* info, uint64_t info_size);
int32_t guest_kernel_get_direct_memory_type(int64_t offset, int32_t* type, int64_t* start, int64_t* end);
int32_t guest_kernel_batch_map(BatchEntry* entries, int32_t count, int32_t* processed);
int32_t guest_kernel_batch_map2(BatchEntry* entries, int32_t count, int32_t* processed, int32_t flags);

// ---- Services of the GPU library ----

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

// One atomic load (acquire) of the naturally aligned 4- or 8-byte word at `address` through the
// backing view into `*out`: 1, or 0 when the word is not mapped, not aligned or `size` is neither
// 4 nor 8. For words the guest writes while the GPU library polls them. Read side of the lock.
int runtime_memory_load_backing(uint64_t address, uint32_t size, uint64_t* out);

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
// restores it (write). Returns 1 when every part was changed. A host failure (often a full
// vm.max_map_count) leaves that part as it was: it is counted, reported on standard error and the
// result is 0, so a caller tracking writes must treat the range as untracked.
int runtime_memory_gpu_protect(uint64_t address, uint64_t size, bool read, bool write);

// Host page-protection changes that failed (GPU protection and guest mprotect), since start.
uint64_t runtime_memory_protect_failures();

// Switched-off optimisations, one bit each, read with a relaxed load at each use; bit 0 switches
// the range queries' per-thread cache off. Written only by the KQ_TOGGLE_FILE watcher.
extern std::atomic<uint64_t> runtime_disabled_optimizations;
