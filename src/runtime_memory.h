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

#include "runtime_gpu_services.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Start-up and the loader ----

// Reserves the guest address ranges once; later calls do nothing. Failure to reserve the main
// range prints a "STOP: " line and ends the process with status 21. Prints a line when
// vm.max_map_count is low (every differently protected run of pages costs one host mapping).
void runtime_memory_reserve();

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
inline constexpr int32_t kGuestEfault = static_cast<int32_t>(0x8002000Eu);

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

// The services of the GPU library (runtime_memory_* and runtime_disabled_optimizations):
// runtime_gpu_services.h.
