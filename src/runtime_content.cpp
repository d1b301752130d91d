/*
 * Keeps a reference count for each system module id and answers the guest's load, query and unload
 * calls from it, without loading anything. Load and unload change a count through a
 * compare-exchange loop, so the limit check and the update act as one step. The query and the
 * report only read the counts, while two running totals record the calls that succeeded.
 */
#include "runtime_content.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "runtime_export.h"
#include "runtime_host_lock.h"
#include "runtime_status.h"

namespace {

constexpr int32_t kSysmoduleErrorInvalidId = static_cast<int32_t>(0x805A1000u);
constexpr int32_t kSysmoduleErrorNotLoaded = static_cast<int32_t>(0x805A1001u);

// One count per 16-bit module id.
std::atomic<uint32_t> module_refs[65536];
std::atomic<size_t> loads{0};
std::atomic<size_t> unloads{0};

// _exit skips the flushing of stdio buffers, so standard output is flushed by hand or its last
// lines would be lost.
[[noreturn]] void StopOverflow() {
    std::fputs("STOP: module reference overflow\n", stderr);
    std::fflush(stdout);
    _exit(kStatusStop);
}

const RuntimeExport kExports[] = {
    {"sceSysmoduleLoadModule", guest_sysmodule_load, "M#N"},
    {"sceSysmoduleIsLoaded", guest_sysmodule_is_loaded, "M#N"},
    {"sceSysmoduleUnloadModule", guest_sysmodule_unload, "M#N"},
};

} // namespace

int32_t guest_sysmodule_load(uint16_t id) {
    if (id == 0) {
        return kSysmoduleErrorInvalidId;
    }
    // A 16-bit id cannot exceed 65535, so the index needs no range check.
    std::atomic<uint32_t>& refs = module_refs[id];
    uint32_t count = refs.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads count, so the limit is tested again on each pass.
        if (count == UINT32_MAX) {
            StopOverflow();
        }
    } while (!refs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    runtime_count(loads);
    std::printf("Runtime: system module 0x%x loaded (host implementation)\n", id);
    return 0;
}

int32_t guest_sysmodule_is_loaded(uint16_t id) {
    if (id == 0) {
        return kSysmoduleErrorInvalidId;
    }
    return module_refs[id].load(std::memory_order_acquire) > 0 ? 0 : kSysmoduleErrorNotLoaded;
}

int32_t guest_sysmodule_unload(uint16_t id) {
    if (id == 0) {
        return kSysmoduleErrorInvalidId;
    }
    std::atomic<uint32_t>& refs = module_refs[id];
    uint32_t count = refs.load(std::memory_order_relaxed);
    do {
        // Stopping at 0 keeps an unmatched unload from wrapping the count to 0xFFFFFFFF.
        if (count == 0) {
            return kSysmoduleErrorNotLoaded;
        }
    } while (!refs.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    runtime_count(unloads);
    return 0;
}

uint64_t runtime_content_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

void runtime_content_report() {
    // Counts distinct ids, not references: a module loaded three times adds 1.
    size_t loaded = 0;
    for (const std::atomic<uint32_t>& refs : module_refs) {
        loaded += refs.load(std::memory_order_relaxed) > 0 ? 1 : 0;
    }
    std::printf("Runtime: system module loads=%zu, unloads=%zu, modules loaded=%zu\n", loads.load(), unloads.load(),
                loaded);
}

void runtime_content_set_refs_for_test(uint16_t id, uint32_t count) {
    module_refs[id].store(count);
}
