// What a buffer cache costs a process in resident memory on lavapipe, in a process of its own: the
// device-address page table's 512 MiB are imported zero pages that stay untouched, so the cache
// adds a small part of that to the process's resident set.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"

namespace page_table_memory_test {

using namespace BufferCacheTest;

constexpr u64 MiB = u64{1} << 20;

// VmRSS of /proc/self/status, in bytes.
u64 ResidentBytes() {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    ADD_FAILURE() << "no VmRSS line in /proc/self/status";
    return 0;
}

TEST(PageTableMemory, ABufferCacheOnLavapipeAddsFarLessThanItsPageTableToTheResidentSet) {
    World world{nullptr, false};
    world.Settle();
    const u64 before = ResidentBytes();
    world.MakeCache();
    world.Settle();
    const u64 after = ResidentBytes();
    ASSERT_EQ(world.cache->GetBdaPageTableBuffer().SizeBytes(), 512 * MiB);
    std::printf("Resident set: %llu MiB before the cache, %llu MiB after\n", static_cast<unsigned long long>(before >> 20),
                static_cast<unsigned long long>(after >> 20));
    EXPECT_LT(after - before, 64 * MiB) << "resident set " << (before >> 20) << " MiB before the cache, "
                                        << (after >> 20) << " MiB after";
    world.cache.reset();
    world.Settle();
    const auto messages = world.validation.Take();
    EXPECT_TRUE(messages.empty()) << (messages.empty() ? std::string{} : messages.front());
}

} // namespace page_table_memory_test
