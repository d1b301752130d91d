// The memory services of the GPU library: hook notices, backing copies, range queries, GPU page
// protection and the optimisation toggle file.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "eventually.h"
#include "memory_fixture.h"
#include "runtime_memory.h"
#include "runtime_memory_internal.h"
#include "sanitizer.h"

namespace gpu_services_test {

TEST_F(GuestMemory, RegistrationAnnouncesEarlierMappingsInAddressOrder) {
    const int64_t offset = Allocate(kPage);
    MapFlexible(kFixedBase + 8 * kPage, 2 * kPage);
    MapDirect(kFixedBase, kPage, offset);
    void* reserved = reinterpret_cast<void*>(kFixedBase + 4 * kPage);
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&reserved, kPage, kMapFixed, 0), 0);
    MapFlexible(kFixedBase + 2 * kPage, kPage);
    RecordAll();
    EXPECT_EQ(notices, (std::vector<Notice>{{'m', kFixedBase, kPage},
                                            {'m', kFixedBase + 2 * kPage, kPage},
                                            {'m', kFixedBase + 8 * kPage, 2 * kPage}}));
    notices.clear();
    runtime_memory_set_gpu_hooks(nullptr, RecordUnmap, nullptr);
    EXPECT_TRUE(notices.empty()) << "no map hook, no announcements";
}

TEST_F(GuestMemory, EachChangeNotifiesInOrder) {
    RecordAll();
    const uint64_t a = MapFlexible(kFixedBase, 3 * kPage);
    ASSERT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a + 0x10), kPage, 1), 0);
    BatchEntry entries[] = {
        {a + kPage, 0, kPage, 3, 0, 0, kBatchProtect},
        {a + 2 * kPage, 0, kPage, 0, 0, 0, kBatchUnmap},
        {a + 4 * kPage, 0, kPage, 3, 0, 0, kBatchMapFlexible},
    };
    ASSERT_EQ(guest_kernel_batch_map(entries, 3, nullptr), 0);
    // The unaligned range covers both pages it touches.
    EXPECT_EQ(notices, (std::vector<Notice>{{'m', a, 3 * kPage},
                                            {'i', a, 2 * kPage},
                                            {'i', a + kPage, kPage},
                                            {'u', a + 2 * kPage, kPage},
                                            {'m', a + 4 * kPage, kPage}}));
    // A failed change sends nothing.
    notices.clear();
    EXPECT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a), 3 * kPage, 1), kGuestEinval);
    EXPECT_TRUE(notices.empty());
}

TEST_F(GuestMemory, MunmapCallsTheUnmapHookOnceBeforeTheLock) {
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    MapFlexible(kFixedBase + 2 * kPage, kPage);
    RecordAll();
    notices.clear();
    // Called directly with the size rounded up; what unmapping queued is dropped, so a later flush
    // does not repeat it.
    ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(a), 2 * kPage + 1), 0);
    EXPECT_EQ(notices, (std::vector<Notice>{{'u', a, 3 * kPage}}));
    MapFlexible(kFixedBase + 8 * kPage, kPage);
    EXPECT_EQ(notices, (std::vector<Notice>{{'u', a, 3 * kPage}, {'m', kFixedBase + 8 * kPage, kPage}}));
    notices.clear();
    EXPECT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(a + 1), kPage), kGuestEinval);
    EXPECT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(a), 0), kGuestEinval);
    EXPECT_TRUE(notices.empty()) << "invalid ranges are not announced";
}

// Mapping over existing mappings must tell the GPU library that the old contents are gone.
TEST_F(GuestMemory, FixedMapOverAMappingAnnouncesTheUnmap) {
    const int64_t offset = Allocate(kPage);
    const uint64_t a = MapFlexible(kFixedBase, 3 * kPage);
    const uint64_t b = MapFlexible(kFixedBase + 3 * kPage, kPage);
    RecordAll();
    notices.clear();
    MapFlexible(a + kPage, kPage);
    MapDirect(a + 2 * kPage, kPage, offset); // over the last page of a
    void* range = reinterpret_cast<void*>(a + 2 * kPage);
    EXPECT_EQ(guest_kernel_map_flexible_memory(&range, 2 * kPage, 3, kMapFixed), 0); // over a's end and b
    EXPECT_EQ(notices, (std::vector<Notice>{{'u', a + kPage, kPage},
                                            {'m', a + kPage, kPage},
                                            {'u', a + 2 * kPage, kPage},
                                            {'m', a + 2 * kPage, kPage},
                                            {'u', a + 2 * kPage, kPage},
                                            {'u', b, kPage},
                                            {'m', a + 2 * kPage, 2 * kPage}}));
}

// A batch may queue any number of notices; every one arrives, in order.
TEST_F(GuestMemory, LargeBatchDeliversEveryNotice) {
    RecordAll();
    std::vector<BatchEntry> entries;
    for (uint64_t i = 0; i < 100; ++i) {
        entries.push_back({kFixedBase + 2 * i * kPage, 0, kPage, 3, 0, 0, kBatchMapFlexible});
    }
    for (uint64_t i = 0; i < 100; ++i) {
        entries.push_back({kFixedBase + 2 * i * kPage, 0, kPage, 1, 0, 0, kBatchProtect});
    }
    int32_t processed = 0;
    ASSERT_EQ(guest_kernel_batch_map(entries.data(), static_cast<int32_t>(entries.size()), &processed), 0);
    EXPECT_EQ(processed, 200);
    ASSERT_EQ(notices.size(), 200u);
    for (uint64_t i = 0; i < 100; ++i) {
        EXPECT_EQ(notices[i], (Notice{'m', kFixedBase + 2 * i * kPage, kPage}));
        EXPECT_EQ(notices[100 + i], (Notice{'i', kFixedBase + 2 * i * kPage, kPage}));
    }
}

// Hooks run after the lock is released: another thread can change the table while one runs, and
// the hook may call back into the services.
std::atomic<int> other_thread_mapped{0};
std::atomic<int> mapped_inside_hook{0};
std::atomic<bool> hook_armed{true};
void MapHookThatWaits(uint64_t address, uint64_t size) {
    if (!hook_armed.exchange(false)) {
        return;
    }
    mapped_inside_hook = runtime_memory_is_mapped(address, size);
    auto other = std::async(std::launch::async, [] {
        void* at = reinterpret_cast<void*>(kFixedBase + 64 * kPage);
        return guest_kernel_map_flexible_memory(&at, kPage, 3, kMapFixed) == 0 ? 1 : -1;
    });
    if (other.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        other_thread_mapped = other.get();
    }
}

TEST_F(GuestMemory, HooksRunOutsideTheLock) {
    const uint64_t a = MapFlexible(kFixedBase, kPage);
    runtime_memory_set_gpu_hooks(MapHookThatWaits, nullptr, nullptr);
    EXPECT_EQ(other_thread_mapped.load(), 1) << "another thread could not map while the hook ran";
    EXPECT_EQ(mapped_inside_hook.load(), 1);
    EXPECT_EQ(runtime_memory_is_mapped(a, kPage), 1);
}

// Two threads each map and unmap their own range while a slow hook runs on whichever thread
// delivers: every range must hear map, unmap, map, ... and never an unmap before its map.
std::mutex order_mutex;
std::map<uint64_t, std::string> order_seen;
void RecordOrder(uint64_t address, char kind) {
    std::lock_guard hold(order_mutex);
    order_seen[address] += kind;
}
void SlowMap(uint64_t address, uint64_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    RecordOrder(address, 'm');
}
void SlowUnmap(uint64_t address, uint64_t) {
    std::this_thread::yield();
    RecordOrder(address, 'u');
}

TEST_F(GuestMemory, NoticesOfOneRangeArriveInTheOrderOfItsChanges) {
    runtime_memory_set_gpu_hooks(SlowMap, SlowUnmap, nullptr);
    constexpr int kRounds = 2000;
    auto churn = [](uint64_t address) {
        for (int i = 0; i < kRounds; ++i) {
            void* at = reinterpret_cast<void*>(address);
            if (guest_kernel_map_flexible_memory(&at, kPage, 3, kMapFixed) != 0) {
                return false;
            }
            // munmap calls the hook itself; a batch unmap queues its notice.
            BatchEntry unmap{address, 0, kPage, 0, 0, 0, kBatchUnmap};
            const int32_t r = i % 2 == 0 ? guest_kernel_munmap(at, kPage) : guest_kernel_batch_map(&unmap, 1, nullptr);
            if (r != 0) {
                return false;
            }
        }
        return true;
    };
    testing::internal::CaptureStdout(); // one line per map
    auto first = std::async(std::launch::async, churn, kFixedBase);
    auto second = std::async(std::launch::async, churn, kFixedBase + 4 * kPage);
    const bool ok = first.get() && second.get();
    testing::internal::GetCapturedStdout();
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    ASSERT_TRUE(ok);
    std::string alternating;
    for (int i = 0; i < kRounds; ++i) {
        alternating += "mu";
    }
    std::lock_guard hold(order_mutex);
    for (uint64_t address : {kFixedBase, kFixedBase + 4 * kPage}) {
        const std::string& seen = order_seen[address];
        EXPECT_EQ(seen.size(), alternating.size()) << std::hex << address;
        EXPECT_EQ(seen.find("uu"), std::string::npos) << std::hex << address;
        EXPECT_EQ(seen.find("mm"), std::string::npos) << std::hex << address;
        EXPECT_TRUE(seen == alternating) << std::hex << address << std::dec << " first difference at "
                                         << std::mismatch(seen.begin(), seen.end(), alternating.begin()).first -
                                                seen.begin();
    }
}

// A hook's own changes are queued and delivered after it returns, never inside it; its munmap
// does not call the unmap hook directly.
bool inside_hook = false;
bool nested = false;
void MapHookThatChangesMappings(uint64_t address, uint64_t size) {
    nested |= inside_hook;
    inside_hook = true;
    RecordMap(address, size);
    if (address == kFixedBase) {
        void* at = reinterpret_cast<void*>(kFixedBase + 8 * kPage);
        EXPECT_EQ(guest_kernel_map_flexible_memory(&at, kPage, 3, kMapFixed), 0);
        EXPECT_EQ(guest_kernel_munmap(at, kPage), 0);
    }
    inside_hook = false;
}
void UnmapHookOutsideOthers(uint64_t address, uint64_t size) {
    nested |= inside_hook;
    RecordUnmap(address, size);
}

TEST_F(GuestMemory, ChangesMadeByAHookAreDeliveredAfterIt) {
    runtime_memory_set_gpu_hooks(MapHookThatChangesMappings, UnmapHookOutsideOthers, nullptr);
    testing::internal::CaptureStdout();
    MapFlexible(kFixedBase, kPage);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(nested);
    EXPECT_EQ(notices, (std::vector<Notice>{{'m', kFixedBase, kPage},
                                            {'m', kFixedBase + 8 * kPage, kPage},
                                            {'u', kFixedBase + 8 * kPage, kPage}}));
}

TEST_F(GuestMemory, BackingCopiesSkipGapsAndIgnoreProtection) {
    const uint64_t a = MapFlexible(kFixedBase, kPage, 1);
    const uint64_t b = MapFlexible(kFixedBase + 2 * kPage, kPage);
    const uint64_t c = MapFlexible(kFixedBase + 3 * kPage, kPage);
    void* reserved = reinterpret_cast<void*>(kFixedBase + 4 * kPage);
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&reserved, kPage, kMapFixed, 0), 0);

    // Written into a read-only page through the backing; seen through the guest's view.
    std::vector<uint8_t> pattern(kPage, 'A');
    EXPECT_EQ(runtime_memory_write_backing(a, pattern.data(), kPage), 1);
    EXPECT_EQ(*reinterpret_cast<const volatile uint8_t*>(a + kPage - 1), 'A');
    // Across two touching mappings in one call.
    std::vector<uint8_t> two(2 * kPage, 'B');
    EXPECT_EQ(runtime_memory_write_backing(b, two.data(), 2 * kPage), 1);
    EXPECT_EQ(runtime_memory_write_backing(b, nullptr, 0), 1);
    // Into a gap or a reservation: what lies before it is written, the rest is not.
    std::vector<uint8_t> c_bytes(2 * kPage, 'C');
    EXPECT_EQ(runtime_memory_write_backing(c + kPage / 2, c_bytes.data(), kPage), 0);
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(c + kPage - 1), 'C');
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(c), 'B');
    EXPECT_EQ(runtime_memory_write_backing(a + kPage, pattern.data(), 1), 0);

    // [mapped, gap, mapped, mapped, reserved, nothing]
    std::vector<uint8_t> out(6 * kPage, 0xEE);
    runtime_memory_read_backing(a, out.data(), out.size());
    const struct {
        uint64_t at;
        uint8_t value;
    } expect[] = {{0, 'A'},
                  {kPage - 1, 'A'},
                  {kPage, 0},
                  {2 * kPage - 1, 0},
                  {2 * kPage, 'B'},
                  {3 * kPage, 'B'},
                  {3 * kPage + kPage / 2, 'C'},
                  {4 * kPage - 1, 'C'},
                  {4 * kPage, 0},
                  {6 * kPage - 1, 0}};
    for (const auto& e : expect) {
        EXPECT_EQ(out[e.at], e.value) << std::hex << e.at;
    }
}

TEST_F(GuestMemory, GatheredReadsCopyEveryPieceOrRefuseThemAll) {
    const uint64_t a = MapFlexible(kFixedBase, kPage, 1); // read only: the backing ignores it
    const uint64_t b = MapFlexible(kFixedBase + kPage, kPage);
    const uint64_t gap = kFixedBase + 3 * kPage;
    std::vector<uint8_t> pattern(2 * kPage);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(runtime_memory_write_backing(a, pattern.data(), pattern.size()), 1);

    for (uint64_t mask : {uint64_t{0}, uint64_t{1}}) {
        runtime_disabled_optimizations.store(mask);
        for (int round = 0; round < 2; ++round) { // the second round may be answered by the cached areas
            SCOPED_TRACE(testing::Message() << "mask " << mask << " round " << round);
            uint64_t head = 0;
            std::array<uint8_t, 64> across{};
            uint32_t tail = 0;
            const RuntimeMemoryPiece pieces[] = {
                {a + 8, &head, sizeof(head)},
                {b - 32, across.data(), across.size()}, // across the two mappings
                {a, nullptr, 2 * kPage},                 // only checked
                {b + 16, &tail, sizeof(tail)},           // back in the second one
            };
            EXPECT_EQ(runtime_memory_read_pieces(pieces, 4), 1);
            EXPECT_EQ(std::memcmp(&head, pattern.data() + 8, sizeof(head)), 0);
            EXPECT_EQ(std::memcmp(across.data(), pattern.data() + kPage - 32, across.size()), 0);
            EXPECT_EQ(std::memcmp(&tail, pattern.data() + kPage + 16, sizeof(tail)), 0);
            EXPECT_EQ(runtime_memory_read_pieces(pieces, 0), 1);

            // A piece reaching into the gap, a checked range reaching into it, or one wrapping past
            // the end of the address space refuses the whole read.
            const RuntimeMemoryPiece into_gap[] = {{a, &head, sizeof(head)}, {b + kPage - 4, &head, 8}};
            EXPECT_EQ(runtime_memory_read_pieces(into_gap, 2), 0);
            const RuntimeMemoryPiece checked_gap[] = {{a, &head, sizeof(head)}, {a, nullptr, 2 * kPage + 1}};
            EXPECT_EQ(runtime_memory_read_pieces(checked_gap, 2), 0);
            const RuntimeMemoryPiece wrapping[] = {{UINT64_MAX - 3, nullptr, 8}};
            EXPECT_EQ(runtime_memory_read_pieces(wrapping, 1), 0);
            const RuntimeMemoryPiece unmapped[] = {{gap, &head, sizeof(head)}};
            EXPECT_EQ(runtime_memory_read_pieces(unmapped, 1), 0);
        }
    }
}

TEST_F(GuestMemory, GatheredReadsNeverUseAnAreaAChangeRemoved) {
    const uint64_t a = MapFlexible(kFixedBase, kPage);
    const std::vector<uint8_t> first(kPage, 0x5A);
    ASSERT_EQ(runtime_memory_write_backing(a, first.data(), first.size()), 1);
    uint64_t word = 0;
    const RuntimeMemoryPiece piece{a + 64, &word, sizeof(word)};
    ASSERT_EQ(runtime_memory_read_pieces(&piece, 1), 1);
    ASSERT_EQ(runtime_memory_read_pieces(&piece, 1), 1); // from this thread's cached area
    EXPECT_EQ(word, 0x5A5A5A5A5A5A5A5Aull);

    // Unmapped by another thread: refused, not read from where the area was.
    std::thread([a] { guest_kernel_munmap(reinterpret_cast<void*>(a), kPage); }).join();
    EXPECT_EQ(runtime_memory_read_pieces(&piece, 1), 0);
    // Mapped again (fresh memory, then other contents): what is there now.
    std::thread([this, a] { MapFlexible(a, kPage); }).join();
    word = 1;
    EXPECT_EQ(runtime_memory_read_pieces(&piece, 1), 1);
    EXPECT_EQ(word, 0u);
    const std::vector<uint8_t> second(kPage, 0xC3);
    ASSERT_EQ(runtime_memory_write_backing(a, second.data(), second.size()), 1);
    EXPECT_EQ(runtime_memory_read_pieces(&piece, 1), 1);
    EXPECT_EQ(word, 0xC3C3C3C3C3C3C3C3ull);
}

// A reader gathering from an area while another thread unmaps and maps it again, over and over:
// every read is refused or sees the fresh area's zeros, never the bytes of the area beside it, and
// the thread sanitizer sees no race on the table. (Nothing writes the area meanwhile: a read racing
// a write of guest memory is the guest's business, and the sanitizer would name it.)
TEST_F(GuestMemory, GatheredReadsRaceMapChanges) {
    const uint64_t a = MapFlexible(kFixedBase, kPage);
    const uint64_t other = MapFlexible(kFixedBase + 2 * kPage, kPage);
    const std::vector<uint8_t> elsewhere(kPage, 0x11);
    ASSERT_EQ(runtime_memory_write_backing(other, elsewhere.data(), elsewhere.size()), 1);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> served{0}, refused{0}, wrong{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::array<uint8_t, 256> bytes{};
            bytes.fill(0xEE);
            const RuntimeMemoryPiece pieces[] = {{a + 128, bytes.data(), bytes.size()}};
            if (runtime_memory_read_pieces(pieces, 1) == 0) {
                refused.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            served.fetch_add(1, std::memory_order_relaxed);
            if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v != 0; })) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        guest_kernel_munmap(reinterpret_cast<void*>(a), kPage);
        MapFlexible(a, kPage);
    }
    // The reader has read at least once more since the last change.
    const uint64_t seen = served.load() + refused.load();
    while (served.load() + refused.load() < seen + 2) {
        std::this_thread::yield();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(served.load(), 0u);
}

TEST_F(GuestMemory, RangeQueriesWithAndWithoutTheCache) {
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    MapFlexible(kFixedBase + 2 * kPage, kPage);
    void* reserved = reinterpret_cast<void*>(kFixedBase + 4 * kPage);
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&reserved, kPage, kMapFixed, 0), 0);
    const uint64_t last = MapFlexible(kFixedBase + 6 * kPage, kPage);
    const uint64_t gap = kFixedBase + 3 * kPage;
    const uint64_t r = kFixedBase + 4 * kPage;
    for (uint64_t mask : {uint64_t{0}, uint64_t{1}}) {
        runtime_disabled_optimizations.store(mask);
        for (int round = 0; round < 2; ++round) { // the second round may be answered by the cache
            SCOPED_TRACE(testing::Message() << "mask " << mask << " round " << round);
            EXPECT_EQ(runtime_memory_clamp(a + 0x10, kPage), kPage);
            EXPECT_EQ(runtime_memory_clamp(a, 3 * kPage), 3 * kPage) << "across two touching mappings";
            EXPECT_EQ(runtime_memory_clamp(a + kPage, 10 * kPage), 2 * kPage) << "up to the gap";
            EXPECT_EQ(runtime_memory_clamp(gap, kPage), 0u);
            EXPECT_EQ(runtime_memory_clamp(r, kPage), 0u);
            EXPECT_EQ(runtime_memory_is_mapped(a, 3 * kPage), 1);
            EXPECT_EQ(runtime_memory_is_mapped(a, 3 * kPage + 1), 0);
            EXPECT_EQ(runtime_memory_is_mapped(r, 1), 0);
            EXPECT_EQ(runtime_memory_is_mapped(gap, 0), 1);
            uint64_t start = 1, end = 1;
            int mapped = -1;
            EXPECT_EQ(runtime_memory_region(a + kPage, &start, &end, &mapped), 1);
            EXPECT_EQ(start, a);
            EXPECT_EQ(end, a + 2 * kPage);
            EXPECT_EQ(mapped, 1);
            EXPECT_EQ(runtime_memory_region(gap + 5, &start, &end, &mapped), 1);
            EXPECT_EQ(start, gap);
            EXPECT_EQ(end, r);
            EXPECT_EQ(mapped, 0);
            EXPECT_EQ(runtime_memory_region(r, &start, &end, &mapped), 1);
            EXPECT_EQ(end, r + kPage);
            EXPECT_EQ(mapped, 0);
            EXPECT_EQ(runtime_memory_region(kMainStart, &start, &end, &mapped), 1);
            EXPECT_EQ(start, 0u) << "the gap before the first range starts at 0";
            EXPECT_EQ(end, a);
            EXPECT_EQ(runtime_memory_region(last + kPage, &start, &end, &mapped), 0);
        }
    }
}

TEST_F(GuestMemory, CachedAnswersNeverOutliveAChange) {
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    EXPECT_EQ(runtime_memory_clamp(a, kPage), kPage);
    EXPECT_EQ(runtime_memory_clamp(a, kPage), kPage);
    uint64_t start = 0, end = 0;
    EXPECT_EQ(runtime_memory_region(a, &start, &end, nullptr), 1);
    // Another thread unmaps; this thread's cached rows must not answer any more.
    std::thread([a] { guest_kernel_munmap(reinterpret_cast<void*>(a + kPage), kPage); }).join();
    EXPECT_EQ(runtime_memory_clamp(a, 2 * kPage), kPage);
    EXPECT_EQ(runtime_memory_is_mapped(a + kPage, 1), 0);
    EXPECT_EQ(runtime_memory_region(a, &start, &end, nullptr), 1);
    EXPECT_EQ(end, a + kPage);
    std::thread([a] { guest_kernel_munmap(reinterpret_cast<void*>(a), kPage); }).join();
    EXPECT_EQ(runtime_memory_clamp(a, kPage), 0u);
    EXPECT_EQ(runtime_memory_is_mapped(a, 1), 0);
}

TEST_F(GuestMemory, GpuProtectionLimitsEachMappingsOwnProtection) {
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage, 3);
    const uint64_t x = MapFlexible(kFixedBase + 2 * kPage, kPage, 7);
    const uint64_t gap = kFixedBase + 3 * kPage;
    MapFlexible(kFixedBase + 4 * kPage, kPage, 1);
    const struct {
        bool read, write;
        const char* data;
        const char* code;
    } cases[] = {
        {true, false, "r--s", "r-xs"},
        {false, false, "---s", "--xs"},
        {false, true, "rw-s", "rwxs"},
        {true, true, "rw-s", "rwxs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_memory_gpu_protect(a, 5 * kPage, c.read, c.write), 1);
        EXPECT_EQ(Perms(a), c.data) << c.read << c.write;
        EXPECT_EQ(Perms(x), c.code) << c.read << c.write;
        EXPECT_EQ(Perms(gap), "---p");
        EXPECT_EQ(Perms(kFixedBase + 4 * kPage), c.read || c.write ? "r--s" : "---s");
    }
    // The range widens to whole host pages, not to whole guest pages.
    const uint64_t host_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(runtime_memory_gpu_protect(a + host_page + 8, 16, true, false), 1);
    EXPECT_EQ(Perms(a), "rw-s");
    EXPECT_EQ(Perms(a + host_page), "r--s");
    EXPECT_EQ(Perms(a + 2 * host_page), "rw-s");
    // The guest's own protection comes back, not read-write.
    ASSERT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a), kPage, 1), 0);
    EXPECT_EQ(runtime_memory_gpu_protect(a, kPage, true, true), 1);
    EXPECT_EQ(Perms(a), "r--s");
}

// Direct memory mapped more than once: each mapping is protected on its own (the GPU side protects
// every mapping of what it watches), and the views query names, for a range, where else its
// memory is mapped.
TEST_F(GuestMemory, DirectMemoryMappedTwiceIsProtectedPerMappingAndItsOtherMappingsAreNamed) {
    const int64_t offset = Allocate(2 * kPage);
    const uint64_t view = MapDirect(kFixedBase, 2 * kPage, offset);
    const uint64_t single = MapDirect(kFixedBase + 4 * kPage, kPage, Allocate(kPage));
    RuntimeMemoryView views[4];
    EXPECT_EQ(runtime_memory_direct_views(view, 2 * kPage, views, 4), 0) << "nothing is mapped twice yet";
    RecordAll();
    notices.clear();

    // Two more mappings of the first mapping's second page.
    testing::internal::CaptureStderr();
    const uint64_t alias = MapDirect(kFixedBase + 8 * kPage, kPage, offset + static_cast<int64_t>(kPage));
    const uint64_t again = MapDirect(kFixedBase + 12 * kPage, kPage, offset + static_cast<int64_t>(kPage));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing to report";
    EXPECT_EQ(runtime_memory_has_direct_aliases(), 1);
    const auto has = [&](const Notice& n) { return std::find(notices.begin(), notices.end(), n) != notices.end(); };
    EXPECT_TRUE(has({'m', alias, kPage}));
    EXPECT_FALSE(has({'i', view + kPage, kPage})) << "the first mapping keeps what is watched there";

    struct Row {
        const char* what;
        uint64_t address;
        uint64_t size;
        std::vector<RuntimeMemoryView> expected;
    };
    const Row rows[] = {
        {"both pages of the first mapping", view, 2 * kPage, {{kPage, alias, kPage}, {kPage, again, kPage}}},
        {"its first page only", view, kPage, {}},
        {"the middle of its second page", view + kPage + 0x100, 0x200, {{0, alias + 0x100, 0x200}, {0, again + 0x100, 0x200}}},
        {"the second mapping", alias, kPage, {{0, view + kPage, kPage}, {0, again, kPage}}},
        {"memory mapped once", single, kPage, {}},
        {"across the first mapping and a gap", view + kPage, 3 * kPage, {{0, alias, kPage}, {0, again, kPage}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RuntimeMemoryView found[4]{};
        const int count = runtime_memory_direct_views(row.address, row.size, found, 4);
        std::vector<RuntimeMemoryView> got(found, found + count);
        std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.view < b.view; });
        ASSERT_EQ(got.size(), row.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, row.expected[i].offset);
            EXPECT_EQ(got[i].view, row.expected[i].view);
            EXPECT_EQ(got[i].size, row.expected[i].size);
        }
    }
    EXPECT_EQ(runtime_memory_direct_views(view, 2 * kPage, views, 1), 1) << "at most `max` are written";

    // Each mapping is protected on its own, as asked.
    EXPECT_EQ(runtime_memory_gpu_protect(view, 2 * kPage, true, false), 1);
    EXPECT_EQ(Perms(view + kPage), "r--s");
    EXPECT_EQ(Perms(alias), "rw-s");
    EXPECT_EQ(runtime_memory_gpu_protect(again, kPage, false, false), 1);
    EXPECT_EQ(Perms(again), "---s");
    EXPECT_EQ(runtime_memory_gpu_protect(view, 2 * kPage, true, true), 1);
    EXPECT_EQ(runtime_memory_gpu_protect(again, kPage, true, true), 1);
    EXPECT_EQ(Perms(view + kPage), "rw-s");
    EXPECT_EQ(Perms(again), "rw-s");

    // Once the other mappings are gone, none is named.
    ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(alias), kPage), 0);
    ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(again), kPage), 0);
    EXPECT_EQ(runtime_memory_direct_views(view, 2 * kPage, views, 4), 0);
}

// Page protection the host refuses (often a full mapping table) must be reported, counted and
// returned, never taken for success.
class ProtectionFailure : public GuestMemory {
protected:
    // Makes both kinds of protection change on a middle page while `refuse` holds, `allow` ends it.
    void Check(const std::function<void()>& refuse, const std::function<void()>& allow) {
        const uint64_t a = MapFlexible(kFixedBase, 3 * kPage, 3);
        RecordAll();
        notices.clear();
        const uint64_t failures = runtime_memory_protect_failures();
        testing::internal::CaptureStderr();
        refuse();
        // Protecting the middle page of one mapping needs two more host mappings.
        const int gpu_result = runtime_memory_gpu_protect(a + kPage, kPage, true, false);
        const std::string gpu_perms = Perms(a + kPage);
        const int32_t guest_result = guest_kernel_mprotect(reinterpret_cast<void*>(a + kPage), kPage, 1);
        const std::string guest_perms = Perms(a + kPage);
        allow();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(gpu_result, 0);
        EXPECT_EQ(gpu_perms, "rw-s");
        EXPECT_EQ(guest_result, kGuestEinval);
        EXPECT_EQ(guest_perms, "rw-s");
        EXPECT_EQ(Query(a + kPage).protection, 3) << "the table keeps the old protection";
        EXPECT_EQ(notices, (std::vector<Notice>{{'i', a + kPage, kPage}})) << "the GPU library forgets the range";
        EXPECT_EQ(runtime_memory_protect_failures(), failures + 2);
        EXPECT_NE(err.find("Runtime: GPU page protection of"), std::string::npos) << err;
        // With room again the same calls work.
        EXPECT_EQ(runtime_memory_gpu_protect(a + kPage, kPage, true, false), 1);
        EXPECT_EQ(Perms(a + kPage), "r--s");
        EXPECT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a + kPage), kPage, 1), 0);
        EXPECT_EQ(runtime_memory_protect_failures(), failures + 2);
    }
};

int RefuseProtection(void*, size_t, int) {
    errno = ENOMEM;
    return -1;
}

TEST_F(ProtectionFailure, RefusedByTheHost) {
    Check([] { runtime_memory_host_protect.store(RefuseProtection); },
          [] { runtime_memory_host_protect.store(::mprotect); });
}

TEST_F(ProtectionFailure, FullHostMappingTable) {
    KQ_SKIP_UNDER_TSAN("a full host mapping table leaves the sanitizer none for itself");
    uint64_t limit = 0;
    if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
        if (std::fscanf(f, "%lu", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    if (limit == 0 || limit > 262144) {
        GTEST_SKIP() << "vm.max_map_count " << limit << " is too large to fill quickly";
    }
    // Fill the process's mapping table with alternating protections.
    const size_t filler_size = (limit + 16) * 2 * 4096;
    void* filler = mmap(nullptr, filler_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(filler, MAP_FAILED);
    size_t refused = 0;
    Check(
        [&] {
            for (size_t page = 1; page < filler_size / 4096 && refused < 4; page += 2) {
                if (mprotect(static_cast<char*>(filler) + page * 4096, 4096, PROT_NONE) != 0) {
                    ++refused;
                }
            }
        },
        [&] { munmap(filler, filler_size); });
    EXPECT_GT(refused, 0u);
}

// Needs no guest mapping, so it also runs under the thread sanitizer.
TEST(MemoryToggleFile, DrivesTheDisabledOptimizations) {
    char path[] = "/tmp/kq_toggle_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "1\n", 2), 2);
    close(fd);
    setenv("KQ_TOGGLE_FILE", path, 1);
    auto wait_for = [](uint64_t value) {
        return Eventually([&] { return runtime_disabled_optimizations.load() == value; });
    };
    // The watcher prints after it stores: its lines are read from the capture file as they come.
    const std::string both = "Runtime: disabled optimizations mask=1\nRuntime: disabled optimizations mask=0\n";
    const auto printed = [&] { return CapturedSoFar(1).find(both) != std::string::npos; };
    testing::internal::CaptureStdout();
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    const bool set = wait_for(1);
    unlink(path);
    const bool cleared = wait_for(0);
    Eventually(printed);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("KQ_TOGGLE_FILE");
    EXPECT_TRUE(set);
    EXPECT_TRUE(cleared);
    EXPECT_NE(out.find(both), std::string::npos) << out;
}

} // namespace gpu_services_test
