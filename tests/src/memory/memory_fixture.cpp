/*
 * Collects hook calls in one global list, reads the process's own mapping table and wraps the
 * guest exports in helpers that expect success. Each test starts with the guest range reserved and
 * the list empty; the Record functions fill that list once a test has installed them as hooks.
 * Allocate remembers its blocks in `allocated`, and TearDown releases them after it has unmapped
 * the guest ranges. The count of served faults is separate and atomic, because a fault is served
 * on whichever thread raised it.
 */
#include "memory_fixture.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <ostream>

#include "probe_fault.h"
#include "runtime.h"


std::vector<Notice> notices;

void RecordMap(uint64_t address, uint64_t size) {
    notices.push_back({'m', address, size});
}
void RecordUnmap(uint64_t address, uint64_t size) {
    notices.push_back({'u', address, size});
}
void RecordInvalidate(uint64_t address, uint64_t size) {
    notices.push_back({'i', address, size});
}

std::ostream& operator<<(std::ostream& os, const Notice& n) {
    return os << n.kind << " 0x" << std::hex << n.address << " +0x" << n.size << std::dec;
}

std::string Perms(uint64_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        // The end of a mapping is exclusive, so an address on a border belongs to the mapping that
        // starts there. The width 7 leaves room for the terminator in the eight bytes.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && address >= start && address < end) {
            return perms;
        }
    }
    return "";
}

VirtualQueryInfo Query(uint64_t address, int flags, int32_t* result) {
    VirtualQueryInfo info{};
    const int32_t r = guest_kernel_virtual_query(reinterpret_cast<void*>(address), flags, &info, sizeof(info));
    if (result != nullptr) {
        *result = r;
    } else {
        EXPECT_EQ(r, 0) << std::hex << address;
    }
    return info;
}

namespace {

std::atomic<int> served_faults{0};

int ServeByUnprotecting(void*, uint64_t address) {
    served_faults.fetch_add(1);
    constexpr uint64_t kHostPage = 4096;
    // mprotect wants a page-aligned address, so the fault address is rounded down: 0x2000020123
    // becomes 0x2000020000. The answer is 1 when the page was opened and 0 when the host refused.
    return mprotect(reinterpret_cast<void*>(address & ~(kHostPage - 1)), kHostPage, PROT_READ | PROT_WRITE) == 0 ? 1
                                                                                                              : 0;
}

} // namespace

ServedGpuFaults::ServedGpuFaults() {
    runtime_install_fault_handlers();
    FaultGpuHooks hooks;
    hooks.handle_fault = ServeByUnprotecting;
    runtime_fault_set_gpu_hooks(hooks);
    runtime_gpu_enabled = true;
    served_faults = 0;
}

ServedGpuFaults::~ServedGpuFaults() {
    runtime_gpu_enabled = false;
    runtime_fault_set_gpu_hooks({});
}

int ServedGpuFaults::Take() {
    // Reading and resetting in one step keeps a fault that arrives in between for the next call.
    return served_faults.exchange(0);
}

void GuestMemory::SetUp() {
    runtime_memory_reserve();
    notices.clear();
}

void GuestMemory::TearDown() {
    // The hooks go first, so the unmaps below add no notices.
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    guest_kernel_munmap(reinterpret_cast<void*>(kMainStart), kMainEnd - kMainStart);
    guest_kernel_munmap(reinterpret_cast<void*>(0x400000000), 0x400000000);
    for (const auto& [offset, size] : allocated) {
        // Released page by page with the results ignored: a test may already have released part of
        // a block, and the refusal for that page must not keep the others allocated.
        for (uint64_t at = 0; at < size; at += kPage) {
            guest_kernel_release_direct_memory(offset + static_cast<int64_t>(at), kPage);
        }
    }
    runtime_disabled_optimizations.store(0);
    notices.clear();
}

int64_t GuestMemory::Allocate(uint64_t size, int64_t low, int64_t high, uint64_t alignment, int type) {
    if (high < 0) {
        high = static_cast<int64_t>(guest_kernel_get_direct_memory_size());
    }
    int64_t offset = -1;
    EXPECT_EQ(guest_kernel_allocate_direct_memory(low, high, size, alignment, type, &offset), 0);
    allocated.emplace_back(offset, size);
    return offset;
}

uint64_t GuestMemory::MapFlexible(uint64_t address, uint64_t size, int prot) {
    void* at = reinterpret_cast<void*>(address);
    EXPECT_EQ(guest_kernel_map_flexible_memory(&at, size, prot, kMapFixed), 0);
    return reinterpret_cast<uint64_t>(at);
}

uint64_t GuestMemory::MapDirect(uint64_t address, uint64_t size, int64_t offset, int prot) {
    void* at = reinterpret_cast<void*>(address);
    EXPECT_EQ(guest_kernel_map_direct_memory(&at, size, prot, kMapFixed, offset, 0), 0);
    return reinterpret_cast<uint64_t>(at);
}
