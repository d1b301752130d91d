// Shared pieces of the memory manager tests: a fixture that leaves the guest ranges empty again,
// a recorder of GPU hook notices and the host protection of an address as /proc/self/maps shows it.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "runtime_memory.h"
#include "sanitizer.h"

inline constexpr uint64_t kPage = 0x4000;
inline constexpr uint64_t kMainStart = 0x1000000000;
#if KQ_UNDER_TSAN
inline constexpr uint64_t kMainEnd = 0x8000000000; // the memory manager's end under the thread sanitizer
#else
inline constexpr uint64_t kMainEnd = 0xFC00000000;
#endif
// A place in the main range that the tests use for fixed maps, far from non-fixed placements.
inline constexpr uint64_t kFixedBase = 0x2000000000;

// Permissions ("rw-s", "---p", ...) of the host mapping that holds `address`, or "" when none.
std::string Perms(uint64_t address);

// One GPU hook notice: 'm' map, 'u' unmap, 'i' invalidate.
struct Notice {
    char kind;
    uint64_t address;
    uint64_t size;
    bool operator==(const Notice&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Notice& n);

// Every notice of the recorder hooks, in the order they ran.
extern std::vector<Notice> notices;
void RecordMap(uint64_t address, uint64_t size);
void RecordUnmap(uint64_t address, uint64_t size);
void RecordInvalidate(uint64_t address, uint64_t size);
inline void RecordAll() {
    runtime_memory_set_gpu_hooks(RecordMap, RecordUnmap, RecordInvalidate);
}

// The guest's query of `address`; EXPECTs success unless `result` takes the code.
VirtualQueryInfo Query(uint64_t address, int flags = 0, int32_t* result = nullptr);

// The GPU side as the runtime's fault path sees it, while one lives: a fault on a host page it
// protected is served by giving the page back (read-write), and counted.
class ServedGpuFaults {
public:
    ServedGpuFaults();
    ~ServedGpuFaults();
    ServedGpuFaults(const ServedGpuFaults&) = delete;
    ServedGpuFaults& operator=(const ServedGpuFaults&) = delete;
    // The faults served since the last call.
    int Take();
};

class GuestMemory : public ::testing::Test {
protected:
    void SetUp() override;
    // Drops the hooks, unmaps everything and releases the direct memory the test allocated, so the
    // tests also pass when they all run in one process.
    void TearDown() override;

    // Allocates direct memory (EXPECTs success) and returns its offset.
    int64_t Allocate(uint64_t size, int64_t low = 0, int64_t high = -1, uint64_t alignment = 0, int type = 0);
    // Flexible memory at a fixed address (EXPECTs success).
    uint64_t MapFlexible(uint64_t address, uint64_t size, int prot = 3);
    // Direct memory at a fixed address (EXPECTs success).
    uint64_t MapDirect(uint64_t address, uint64_t size, int64_t offset, int prot = 3);

    std::vector<std::pair<int64_t, uint64_t>> allocated;
};
