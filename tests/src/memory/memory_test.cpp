// The guest memory manager through its exports, called as a guest calls them, checked against
// the table (queries), the contents (backing copies) and the host's own view (/proc/self/maps).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>

#include "memory_fixture.h"
#include "sanitizer.h"
#include "runtime.h"
#include "runtime_memory.h"

namespace memory_test {

constexpr uint64_t kMiB = 1ull << 20;

// The buffer starts as 0xEE, so bytes the call leaves unwritten cannot pass for the zeros that
// some tests expect.
std::vector<uint8_t> ReadBacking(uint64_t address, uint64_t size) {
    std::vector<uint8_t> bytes(size, 0xEE);
    runtime_memory_read_backing(address, bytes.data(), size);
    return bytes;
}

TEST(DirectMemorySize, FollowsNeoModeAndLargerSettings) {
    struct Case {
        const char* dmem;
        bool neo;
        uint64_t mib;
    };
    // The setting must be a plain number above the mode's default and at most 16384; otherwise the
    // default stands. So 16385 and "8192x" both give 5056, and 5500 is enough for neither mode's
    // rule when neo already has 5568.
    const Case cases[] = {
        {nullptr, false, 5056}, {"4096", false, 5056},  {"20000", false, 5056}, {"8192", false, 8192},
        {"16384", false, 16384}, {"16385", false, 5056}, {"8192x", false, 5056}, {"", false, 5056},
        {nullptr, true, 5568},  {"5500", true, 5568},   {"6000", true, 6000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_memory_direct_size_for(c.dmem, c.neo), c.mib * kMiB) << (c.dmem ? c.dmem : "unset") << c.neo;
    }
}

TEST_F(GuestMemory, AllocationChecksAndErrors) {
    const int64_t d = static_cast<int64_t>(guest_kernel_get_direct_memory_size());
    struct Case {
        const char* what;
        int64_t low, high;
        uint64_t size, alignment;
        int type;
        bool out;
        int32_t code;
    };
    // Malformed arguments give EINVAL, and a well-formed request that finds no room gives EAGAIN.
    // The case with the window from 0x8000 to 0x4000 breaks both rules, and its EINVAL shows which
    // check runs first.
    const Case cases[] = {
        {"alignment below a page", 0, d, kPage, 0x2000, 0, true, kGuestEinval},
        {"size not a page multiple", 0, d, 0x6000, 0, 0, true, kGuestEinval},
        {"size 0", 0, d, 0, 0, 0, true, kGuestEinval},
        {"negative low", -0x4000, d, kPage, 0, 0, true, kGuestEinval},
        {"negative high", 0, -1, kPage, 0, 0, true, kGuestEinval},
        {"no output", 0, d, kPage, 0, 0, false, kGuestEinval},
        {"alignment above the direct memory", 0, d, kPage, uint64_t{1} << 33, 0, true, kGuestEinval},
        {"type above 10", 0, d, kPage, 0, 11, true, kGuestEinval},
        {"alignment not a power of two", 0, d, kPage, 0xC000, 0, true, kGuestEinval},
        {"argument checks come before the window", 0x8000, 0x4000, kPage, 0xC000, 0, true, kGuestEinval},
        {"empty window", 0x8000, 0x8000, kPage, 0, 0, true, kGuestEagain},
        {"window smaller than the size", 0, 0x4000, 0x8000, 0, 0, true, kGuestEagain},
        {"window beyond the direct memory", d, d + 0x10000, kPage, 0, 0, true, kGuestEagain},
    };
    for (const Case& c : cases) {
        int64_t out = -1;
        EXPECT_EQ(guest_kernel_allocate_direct_memory(c.low, c.high, c.size, c.alignment, c.type, c.out ? &out : nullptr),
                  c.code)
            << c.what;
        // A refused allocation must leave the caller's offset as it was.
        EXPECT_EQ(out, -1) << c.what;
    }
}

TEST_F(GuestMemory, AllocationIsFirstFitAndTypesAreKept) {
    // The search starts at 0x4000, which the alignment of 0x8000 rounds up to 0x8000. This page
    // later stands in the way of the searches that start from 0.
    EXPECT_EQ(Allocate(kPage, 0x4000, -1, 0x8000), 0x8000);
    // Two 64 KiB blocks fill [0x10000, 0x30000); a third finds no room there.
    EXPECT_EQ(Allocate(0x10000, 0x10000, 0x30000, 0, 4), 0x10000);
    EXPECT_EQ(Allocate(0x10000, 0x10000, 0x30000, 0, 5), 0x20000);
    int64_t out = -1;
    EXPECT_EQ(guest_kernel_allocate_direct_memory(0x10000, 0x30000, 0x10000, 0, 0, &out), kGuestEagain);
    // From 0 the candidate steps past each block it overlaps, one after the other.
    EXPECT_EQ(Allocate(0xC000, 0, -1, 0x4000), 0x30000);
    // Exactly fills the space in front of the first block, [0, 0x8000): a search from 0 does not
    // go on from the last allocation.
    EXPECT_EQ(Allocate(0x8000, 0, -1, 0x4000), 0);

    int32_t type = -1;
    int64_t start = -1, end = -1;
    // An offset in the middle of a block answers with the whole block. The neighbour of type 4
    // ends where this one starts, and the two are not joined.
    EXPECT_EQ(guest_kernel_get_direct_memory_type(0x2C000, &type, &start, &end), 0);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(start, 0x20000);
    EXPECT_EQ(end, 0x30000);
    EXPECT_EQ(guest_kernel_get_direct_memory_type(0x10000, nullptr, nullptr, nullptr), 0);
    // 0x3C000 is the end of the block allocated at 0x30000, and ends are exclusive, so it belongs
    // to no block.
    EXPECT_EQ(guest_kernel_get_direct_memory_type(0x3C000, &type, &start, &end), kGuestEacces);
    EXPECT_EQ(guest_kernel_get_direct_memory_type(-0x4000, &type, &start, &end), kGuestEacces);
}

TEST_F(GuestMemory, DirectMapChecks) {
    const int64_t offset = Allocate(0x10000, 0, -1, 0, 5);
    struct Case {
        const char* what;
        bool out;
        uint64_t address;
        uint64_t size;
        int prot, flags;
        int64_t offset;
        uint64_t alignment;
    };
    // Each case spoils one thing in an otherwise valid call on a 64 KiB block. The range case asks
    // for 0x14000 bytes, 0x4000 more than the block holds, so checking only its first page would
    // not be enough.
    const Case cases[] = {
        {"no address", false, 0, kPage, 3, 0, offset, 0},
        {"negative offset", true, 0, kPage, 3, 0, -0x4000, 0},
        {"unaligned offset", true, 0, kPage, 3, 0, offset + 0x1000, 0},
        {"unaligned size", true, 0, 0x5000, 3, 0, offset, 0},
        {"size 0", true, 0, 0, 3, 0, offset, 0},
        {"alignment below a page", true, 0, kPage, 3, 0, offset, 0x2000},
        {"alignment not a power of two", true, 0, kPage, 3, 0, offset, 0xC000},
        {"alignment above the direct memory", true, 0, kPage, 3, 0, offset, uint64_t{1} << 40},
        {"unknown protection bit", true, 0, kPage, 0x43, 0, offset, 0},
        {"range runs from a block into free memory", true, 0, 0x14000, 3, 0, offset, 0},
        {"unallocated memory", true, 0, kPage, 3, 0, offset + 0x10000, 0},
        {"fixed at an unaligned address", true, kFixedBase + 0x1000, kPage, 3, kMapFixed, offset, 0},
        {"fixed at 0", true, 0, kPage, 3, kMapFixed, offset, 0},
    };
    for (const Case& c : cases) {
        void* address = reinterpret_cast<void*>(c.address);
        EXPECT_EQ(guest_kernel_map_direct_memory(c.out ? &address : nullptr, c.size, c.prot, c.flags, c.offset,
                                                 c.alignment),
                  kGuestEinval)
            << c.what;
    }
    // Flag 1 looks for the next mapping from the given address on, so EACCES from the start of the
    // main range means that it holds no mapping at all.
    int32_t r = 0;
    Query(kMainStart, 1, &r);
    EXPECT_EQ(r, kGuestEacces) << "a failed map leaves nothing behind";

    // Without a hint the map lands in the main range, at the alignment asked.
    void* first = nullptr;
    ASSERT_EQ(guest_kernel_map_direct_memory(&first, 0x10000, 3, 0, offset, 2 * kMiB), 0);
    const uint64_t a = reinterpret_cast<uint64_t>(first);
    EXPECT_GE(a, kMainStart);
    EXPECT_EQ(a % (2 * kMiB), 0u);
    // The address is not page-aligned and lies inside the area; the answer still describes the
    // whole area, with the offset that belongs to its start and the type from the allocation.
    const VirtualQueryInfo info = Query(a + 0x5000);
    EXPECT_EQ(info.start, a);
    EXPECT_EQ(info.end, a + 0x10000);
    EXPECT_EQ(info.offset, static_cast<uint64_t>(offset));
    EXPECT_EQ(info.memory_type, 5);
    EXPECT_EQ(info.protection, 3);
    EXPECT_EQ(info.flags, kQueryDirect | kQueryMapped);
    EXPECT_STREQ(info.name, "direct");

    // A second view of the same memory shows the same bytes: both are views of one physical page.
    const uint64_t b = MapDirect(kFixedBase, kPage, offset + 0x8000);
    std::memcpy(reinterpret_cast<void*>(a + 0x8000), "shared", 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(b), "shared");
    // The second view starts in the middle of the block, so its offset is that of the page it
    // shows, not that of the block.
    EXPECT_EQ(Query(b).offset, static_cast<uint64_t>(offset + 0x8000));
    // The hint is a lower bound: the next map lands after what is there.
    void* hinted = reinterpret_cast<void*>(a);
    ASSERT_EQ(guest_kernel_map_direct_memory(&hinted, kPage, 1, 0, offset, 0), 0);
    EXPECT_EQ(reinterpret_cast<uint64_t>(hinted), a + 0x10000);
}

TEST_F(GuestMemory, HostProtectionsFollowTheGuestBits) {
    const struct {
        int prot;
        const char* perms;
    } cases[] = {
        {0x00, "---s"}, {0x01, "r--s"}, {0x02, "rw-s"}, {0x03, "rw-s"}, {0x04, "r-xs"}, {0x05, "r-xs"},
        {0x06, "rwxs"}, {0x07, "rwxs"}, {0x10, "r--s"}, {0x20, "rw-s"}, {0x30, "rw-s"}, {0x34, "rwxs"},
    };
    uint64_t at = kFixedBase;
    for (const auto& c : cases) {
        MapFlexible(at, kPage, c.prot);
        EXPECT_EQ(Perms(at), c.perms) << "map prot 0x" << std::hex << c.prot;
        at += 2 * kPage; // a gap between them keeps the host mappings apart
    }
    at = kFixedBase;
    for (const auto& c : cases) {
        // The XOR flips the two low bits, so the protection of each area really changes: 0x00
        // becomes 0x03 and 0x34 becomes 0x37. The query must return the guest's bits unchanged,
        // not the host's version of them.
        ASSERT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(at), kPage, c.prot ^ 0x03), 0);
        EXPECT_EQ(Query(at).protection, c.prot ^ 0x03);
        at += 2 * kPage;
    }
    EXPECT_EQ(Perms(kFixedBase), "rw-s");      // 0x00 became 0x03
    EXPECT_EQ(Perms(kFixedBase + kPage), "---p"); // the gap stays inaccessible
}

TEST_F(GuestMemory, MprotectNeedsMappedMemoryThroughoutAndSplitsAreas) {
    // Layout in pages from the base: 0 and 1 mapped, 2 a gap, 3 mapped, 4 reserved. The refused
    // calls below start in mapped memory and run into the gap or into the reservation.
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    const uint64_t b = MapFlexible(kFixedBase + 3 * kPage, kPage);
    void* reserved = reinterpret_cast<void*>(kFixedBase + 4 * kPage);
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&reserved, kPage, kMapFixed, 0), 0);
    // Taken before the refused calls: if the counter is the same afterwards, they were turned away
    // by the table and not by a failing host call.
    const int32_t before = static_cast<int32_t>(runtime_memory_protect_failures());
    EXPECT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a), 4 * kPage, 1), kGuestEinval) << "over a gap";
    EXPECT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(b), 2 * kPage, 1), kGuestEinval) << "into a reservation";
    EXPECT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a), kPage, 0x41), kGuestEinval) << "unknown bit";
    EXPECT_EQ(Perms(a), "rw-s");
    EXPECT_EQ(Perms(b), "rw-s");
    // The area still ends after two pages, so a refused call has not split it either.
    EXPECT_EQ(Query(a).end, a + 2 * kPage);
    EXPECT_EQ(static_cast<int32_t>(runtime_memory_protect_failures()), before) << "refused before any host change";

    // An unaligned range covers the pages it touches; the area splits there.
    ASSERT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a + kPage + 0x100), 0x100, 1), 0);
    EXPECT_EQ(Query(a).end, a + kPage);
    EXPECT_EQ(Query(a + kPage).protection, 1);
    EXPECT_EQ(Perms(a), "rw-s");
    EXPECT_EQ(Perms(a + kPage), "r--s");
    void *start = nullptr, *end = nullptr;
    uint32_t prot = 0;
    ASSERT_EQ(guest_kernel_query_memory_protection(reinterpret_cast<void*>(a + 5), &start, &end, &prot), 0);
    EXPECT_EQ(reinterpret_cast<uint64_t>(end), a + kPage);
    EXPECT_EQ(prot, 3u);
    // Adjacent areas with one protection answer as one run; a gap ends the run.
    ASSERT_EQ(guest_kernel_mprotect(reinterpret_cast<void*>(a + kPage), kPage, 3), 0);
    // Asked at the second page, the run reaches back to the first one: it grows in both directions
    // while the protection stays the same.
    ASSERT_EQ(guest_kernel_query_memory_protection(reinterpret_cast<void*>(a + kPage), &start, &end, &prot), 0);
    EXPECT_EQ(reinterpret_cast<uint64_t>(start), a);
    EXPECT_EQ(reinterpret_cast<uint64_t>(end), a + 2 * kPage);
    EXPECT_EQ(guest_kernel_query_memory_protection(reinterpret_cast<void*>(a + 2 * kPage), &start, &end, &prot),
              kGuestEacces);
    // A reservation has no protection to report, so it is refused like a gap, and this holds with
    // no outputs given.
    EXPECT_EQ(guest_kernel_query_memory_protection(reserved, nullptr, nullptr, nullptr), kGuestEacces);
}

// An export with several outputs checks them all before it writes any: one the game cannot write
// (here in a read-only mapping) is EFAULT with the others as they were.
TEST_F(GuestMemory, AnExportWithSeveralOutputsWritesNoneWhenOneIsRefused) {
    const int64_t offset = Allocate(kPage);
    const uint64_t rw = MapFlexible(kFixedBase, kPage, 3);
    // The read-only page directly follows the writable one. It serves as the output that cannot be
    // written, and it also ends the protection run of the first page in the successful query at
    // the end.
    const uint64_t ro = MapFlexible(kFixedBase + kPage, kPage, 1);
    auto* slots = reinterpret_cast<uint64_t*>(rw);
    // A pattern that no output would produce. Comparing the full eight bytes also catches a
    // four-byte output written into the lower half of a slot.
    const uint64_t kUntouched = 0x5A5A5A5A5A5A5A5A;
    const auto reset = [&] {
        std::fill(slots, slots + 3, kUntouched);
    };
    reset();
    void** start = reinterpret_cast<void**>(&slots[0]);
    auto* prot = reinterpret_cast<uint32_t*>(&slots[2]);
    // Only the middle output is refused. An export that wrote its outputs one by one would already
    // have changed the start before it noticed.
    EXPECT_EQ(guest_kernel_query_memory_protection(reinterpret_cast<void*>(rw), start,
                                                   reinterpret_cast<void**>(ro), prot),
              kGuestEfault);
    EXPECT_EQ(slots[0], kUntouched) << "start";
    EXPECT_EQ(slots[2], kUntouched) << "protection";
    reset();
    auto* type = reinterpret_cast<int32_t*>(&slots[0]);
    auto* block_start = reinterpret_cast<int64_t*>(&slots[1]);
    // Here the last output is the refused one, so both earlier ones would show a write made too
    // soon.
    EXPECT_EQ(guest_kernel_get_direct_memory_type(offset, type, block_start, reinterpret_cast<int64_t*>(ro + 8)),
              kGuestEfault);
    EXPECT_EQ(slots[0], kUntouched) << "type";
    EXPECT_EQ(slots[1], kUntouched) << "start";
    // All writable: all written.
    ASSERT_EQ(guest_kernel_query_memory_protection(reinterpret_cast<void*>(rw), start,
                                                   reinterpret_cast<void**>(&slots[1]), prot),
              0);
    EXPECT_EQ(slots[0], rw);
    // The run ends after one page because the neighbour, though mapped, has protection 1 and not
    // 3.
    EXPECT_EQ(slots[1], rw + kPage);
    EXPECT_EQ(*prot, 3u);
}

TEST_F(GuestMemory, UnmappingTheMiddleOfFlexibleMemoryKeepsBothEnds) {
    uint64_t available = 0;
    ASSERT_EQ(guest_kernel_available_flexible_memory_size(&available), 0);
    // Expects the untouched budget, so it also depends on earlier tests in the same process having
    // given their flexible memory back.
    EXPECT_EQ(available, 0x1C000000u);
    const uint64_t a = MapFlexible(kFixedBase, 3 * kPage);
    for (int i = 0; i < 3; ++i) {
        // Each page gets its own letter, so a mix-up of backing pages after the split would show
        // in the contents.
        std::memset(reinterpret_cast<void*>(a + i * kPage), 'a' + i, kPage);
    }
    ASSERT_EQ(guest_kernel_available_flexible_memory_size(&available), 0);
    EXPECT_EQ(available, 0x1C000000u - 3 * kPage);

    ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(a + kPage), kPage), 0);
    EXPECT_EQ(Query(a).end, a + kPage);
    int32_t r = 0;
    Query(a + kPage, 0, &r);
    EXPECT_EQ(r, kGuestEacces);
    EXPECT_EQ(Query(a + kPage, 1).start, a + 2 * kPage) << "flag 1 reports the next mapping";
    EXPECT_EQ(Perms(a + kPage), "---p");
    // Reads across the hole in one call. The middle page must come out as zeros, which the 0xEE
    // fill tells apart from bytes that were skipped.
    const std::vector<uint8_t> bytes = ReadBacking(a, 3 * kPage);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[kPage - 1], 'a');
    EXPECT_EQ(bytes[kPage], 0);
    EXPECT_EQ(bytes[2 * kPage - 1], 0);
    EXPECT_EQ(bytes[2 * kPage], 'c');
    EXPECT_EQ(bytes[3 * kPage - 1], 'c');
    ASSERT_EQ(guest_kernel_available_flexible_memory_size(&available), 0);
    // Three pages were taken and one came back, so two still count against the budget.
    EXPECT_EQ(available, 0x1C000000u - 2 * kPage);

    // The freed page comes back empty.
    void* again = nullptr;
    ASSERT_EQ(guest_kernel_map_flexible_memory(&again, kPage, 3, 0), 0);
    EXPECT_EQ(ReadBacking(reinterpret_cast<uint64_t>(again), kPage), std::vector<uint8_t>(kPage, 0));
    // Without a place for the answer the call is an error, unlike the optional outputs of the type
    // query.
    EXPECT_EQ(guest_kernel_available_flexible_memory_size(nullptr), kGuestEinval);
}

TEST_F(GuestMemory, FlexibleMapChecks) {
    void* at = nullptr;
    // 0x08 is not among the accepted protection bits. The next calls fail on a size below 16 KiB,
    // on size 0 and on a missing address.
    EXPECT_EQ(guest_kernel_map_flexible_memory(&at, kPage, 0x08, 0), kGuestEinval);
    EXPECT_EQ(guest_kernel_map_flexible_memory(&at, 0x1000, 3, 0), kGuestEinval);
    EXPECT_EQ(guest_kernel_map_flexible_memory(&at, 0, 3, 0), kGuestEinval);
    EXPECT_EQ(guest_kernel_map_flexible_memory(nullptr, kPage, 3, 0), kGuestEinval);
    MapFlexible(kFixedBase, kPage);
    // 0x1C000000 is the whole budget, and one page of it is already in use. The address variable
    // must stay null after all these refusals.
    EXPECT_EQ(guest_kernel_map_flexible_memory(&at, 0x1C000000, 3, 0), kGuestEnomem) << "one page over the budget";
    EXPECT_EQ(at, nullptr);
}

TEST_F(GuestMemory, VirtualQueryOfGapsAndReservations) {
    void* reserved = nullptr;
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&reserved, kMiB, 0, kMiB), 0);
    const uint64_t r = reinterpret_cast<uint64_t>(reserved);
    EXPECT_GE(r, kMainStart);
    EXPECT_EQ(r % kMiB, 0u);
    EXPECT_EQ(Perms(r), "---p");
    // A query inside a reservation succeeds, unlike one in a gap, but its flags are 0: the range
    // is taken and nothing is mapped there.
    const VirtualQueryInfo info = Query(r + kPage);
    EXPECT_EQ(info.start, r);
    EXPECT_EQ(info.end, r + kMiB);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_STREQ(info.name, "reserved");

    const uint64_t f = MapFlexible(kFixedBase, kPage, 0x13);
    const VirtualQueryInfo flexible = Query(f);
    EXPECT_EQ(flexible.flags, kQueryFlexible | kQueryMapped);
    EXPECT_EQ(flexible.offset, 0u);
    // The bits come back as they were given, 0x13, although the host only knows read and write for
    // this page.
    EXPECT_EQ(flexible.protection, 0x13);
    EXPECT_STREQ(flexible.name, "flexible");

    // The reservation was placed lower in the main range, so nothing lies above the flexible page
    // and flag 1 has no next mapping to offer.
    int32_t result = 0;
    Query(f + kPage, 0, &result);
    EXPECT_EQ(result, kGuestEacces) << "behind the last mapping";
    Query(f + kPage, 1, &result);
    EXPECT_EQ(result, kGuestEacces) << "behind the last mapping, with flag 1";
    Query(f - kPage, 1, &result);
    EXPECT_EQ(result, 0);
    VirtualQueryInfo wrong{};
    // The size must fit the structure: 64 bytes are too few for the 72 it takes, and the call is
    // refused instead of filled in part.
    EXPECT_EQ(guest_kernel_virtual_query(reinterpret_cast<void*>(f), 0, &wrong, 64), kGuestEinval);
    EXPECT_EQ(guest_kernel_virtual_query(reinterpret_cast<void*>(f), 0, nullptr, sizeof(wrong)), kGuestEinval);
}

TEST_F(GuestMemory, ReservationsAndFixedMaps) {
    void* at = reinterpret_cast<void*>(kFixedBase);
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&at, 4 * kPage, kMapFixed, 0), 0);
    EXPECT_EQ(guest_kernel_reserve_virtual_range(&at, kPage, kMapFixed, 0), kGuestEnomem) << "fixed over a reservation";
    void* none = nullptr;
    EXPECT_EQ(guest_kernel_reserve_virtual_range(&none, 0, 0, 0), kGuestEinval);
    EXPECT_EQ(guest_kernel_reserve_virtual_range(&none, 0x1000, 0, 0), kGuestEinval);
    EXPECT_EQ(guest_kernel_reserve_virtual_range(nullptr, kPage, 0, 0), kGuestEinval);
    // The alignment follows the same rules as for maps: 0x2000 is below a page, and 0x6000 is not
    // a power of two.
    EXPECT_EQ(guest_kernel_reserve_virtual_range(&none, kPage, 0, 0x2000), kGuestEinval);
    EXPECT_EQ(guest_kernel_reserve_virtual_range(&none, kPage, 0, 0x6000), kGuestEinval);

    // A fixed map inside a reservation replaces that part of it.
    const uint64_t m = MapFlexible(kFixedBase + kPage, kPage);
    // The reservation is cut into three: page 0 stays reserved, page 1 is now flexible, and pages
    // 2 and 3 form a reservation of their own that starts at page 2.
    EXPECT_EQ(Query(kFixedBase).end, kFixedBase + kPage);
    EXPECT_STREQ(Query(kFixedBase + 2 * kPage).name, "reserved");
    EXPECT_EQ(Query(kFixedBase + 2 * kPage).start, kFixedBase + 2 * kPage);
    // Not overwriting: refused over a mapping, allowed over a reservation.
    void* over = reinterpret_cast<void*>(m);
    EXPECT_EQ(guest_kernel_map_flexible_memory(&over, kPage, 3, kMapFixed | kMapNoOverwrite), kGuestEnomem);
    void* beside = reinterpret_cast<void*>(m + kPage);
    // Takes page 2, which is only reserved. The flag protects mappings, not reservations.
    EXPECT_EQ(guest_kernel_map_flexible_memory(&beside, kPage, 3, kMapFixed | kMapNoOverwrite), 0);
    // Overwriting replaces the old mapping and frees its pages.
    std::memset(reinterpret_cast<void*>(m), 0x5A, kPage);
    uint64_t before = 0, after = 0;
    guest_kernel_available_flexible_memory_size(&before);
    EXPECT_EQ(MapFlexible(m, kPage, 1), m);
    guest_kernel_available_flexible_memory_size(&after);
    // The replaced page goes back to the budget and the new one is taken from it, so the amount is
    // unchanged. Counting only the new page would make it 0x4000 lower.
    EXPECT_EQ(after, before);
    // The old contents were 0x5A, so a zero shows that the new mapping did not inherit them.
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(m), 0);
    EXPECT_EQ(Perms(m), "r--s");
    // A non-fixed map with a hint inside the reservation lands behind everything there.
    void* hinted = reinterpret_cast<void*>(kFixedBase);
    ASSERT_EQ(guest_kernel_map_flexible_memory(&hinted, kPage, 3, 0), 0);
    // Page 0 is reserved, 1 and 2 are mapped and 3 is reserved, so the first free page from the
    // hint on is page 4. Without the fixed flag a map does not take reserved pages.
    EXPECT_EQ(reinterpret_cast<uint64_t>(hinted), kFixedBase + 4 * kPage);
}

TEST_F(GuestMemory, BatchRunsInOrderAndStopsAtTheFirstFailure) {
    const int64_t offset = Allocate(0x8000, 0, -1, 0, 6);
    // Four valid entries, then operation 7, which is unknown, then an unmap. Later entries build
    // on earlier ones: the protections need the maps before them, so the order of the array
    // matters.
    BatchEntry entries[] = {
        {kFixedBase, 0, 2 * kPage, 3, 0, 0, kBatchMapFlexible},
        {kFixedBase, 0, kPage, 1, 0, 0, kBatchProtect},
        {kFixedBase + 4 * kPage, static_cast<uint64_t>(offset), 0x8000, 3, 0, 0, kBatchMapDirect},
        {kFixedBase + 4 * kPage, 0, kPage, 1, 9, 0, kBatchProtectType},
        {kFixedBase + kPage, 0, kPage, 0, 0, 0, 7},
        {kFixedBase, 0, 2 * kPage, 0, 0, 0, kBatchUnmap},
    };
    int32_t processed = -1;
    EXPECT_EQ(guest_kernel_batch_map(entries, 6, &processed), kGuestEinval);
    // The count covers the entries that succeeded and leaves out the one that failed. What those
    // four did stays done; a failure does not roll them back.
    EXPECT_EQ(processed, 4);
    EXPECT_EQ(Query(kFixedBase).protection, 1);
    EXPECT_EQ(Query(kFixedBase + kPage).protection, 3) << "the unmap behind the failure did not run";
    // The entry gave type 9 to the first page only, so the direct mapping splits and its second
    // page keeps type 6 from the allocation.
    EXPECT_EQ(Query(kFixedBase + 4 * kPage).memory_type, 9);
    EXPECT_EQ(Query(kFixedBase + 4 * kPage).protection, 1);
    EXPECT_EQ(Query(kFixedBase + 5 * kPage).memory_type, 6);

    // The second entry starts at an unaligned address. The first has run by then, so one entry is
    // counted and its range is unmapped although the call returns an error.
    BatchEntry unmap[] = {{kFixedBase, 0, 2 * kPage, 0, 0, 0, kBatchUnmap},
                          {kFixedBase + 0x100, 0, kPage, 0, 0, 0, kBatchUnmap}};
    EXPECT_EQ(guest_kernel_batch_map(unmap, 2, &processed), kGuestEinval);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(runtime_memory_is_mapped(kFixedBase, 1), 0);
    // An empty batch succeeds and still writes its count, while a negative count or a missing
    // array is an error.
    EXPECT_EQ(guest_kernel_batch_map(unmap, 0, &processed), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(guest_kernel_batch_map(unmap, -1, &processed), kGuestEinval);
    EXPECT_EQ(guest_kernel_batch_map(nullptr, 1, &processed), kGuestEinval);
    // Without the fixed flag a batch map places by hint.
    BatchEntry placed[] = {{0, 0, kPage, 3, 0, 0, kBatchMapFlexible}};
    EXPECT_EQ(guest_kernel_batch_map2(placed, 1, nullptr, 0), 0);
    // The address chosen is written back into the entry, which is how a caller learns where the
    // memory is. The count output may be null.
    EXPECT_GE(placed[0].start, kMainStart);
}

TEST_F(GuestMemory, ReleasingDirectMemoryUnmapsAndZeroesIt) {
    const int64_t offset = Allocate(3 * kPage, 0x100000, -1, 0, 2);
    // The first view covers all three pages and the second shows the middle one again, so
    // releasing that page has to find two places.
    const uint64_t a = MapDirect(kFixedBase, 3 * kPage, offset);
    const uint64_t b = MapDirect(kFixedBase + 4 * kPage, kPage, offset + kPage);
    std::memset(reinterpret_cast<void*>(a), 0x77, 3 * kPage);
    // Installed after the maps, so the list holds only what the release reports.
    RecordAll();
    notices.clear();

    EXPECT_EQ(guest_kernel_release_direct_memory(offset + 0x1000, kPage), kGuestEinval);
    EXPECT_EQ(guest_kernel_release_direct_memory(offset, 0x1000), kGuestEinval);
    EXPECT_EQ(guest_kernel_release_direct_memory(offset + 3 * kPage, kPage), kGuestEinval) << "not allocated";
    // Size 0 succeeds even at an offset that is not allocated, the same offset the line above is
    // refused for.
    EXPECT_EQ(guest_kernel_release_direct_memory(offset + 3 * kPage, 0), 0);
    ASSERT_EQ(guest_kernel_release_direct_memory(offset + kPage, kPage), 0);
    // Both views of the released page are gone, and the GPU library heard of each.
    EXPECT_EQ(notices, (std::vector<Notice>{{'u', a + kPage, kPage}, {'u', b, kPage}}));
    EXPECT_EQ(runtime_memory_is_mapped(a + kPage, 1), 0);
    EXPECT_EQ(runtime_memory_is_mapped(b, 1), 0);
    EXPECT_EQ(Perms(a + kPage), "---p");
    // The last page of the first view is still mapped and keeps its bytes, since the release cuts
    // only the middle out.
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(a + 2 * kPage), 0x77);

    // The block keeps its front, its back becomes a block of its own.
    int32_t type = -1;
    int64_t start = 0, end = 0;
    ASSERT_EQ(guest_kernel_get_direct_memory_type(offset, &type, &start, &end), 0);
    EXPECT_EQ(end - start, static_cast<int64_t>(kPage));
    // The back part starts at page 2 of the old block and inherits its type. The released page
    // between them now belongs to no block.
    ASSERT_EQ(guest_kernel_get_direct_memory_type(offset + 2 * kPage, &type, &start, &end), 0);
    EXPECT_EQ(start, offset + 2 * static_cast<int64_t>(kPage));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(guest_kernel_get_direct_memory_type(offset + kPage, &type, &start, &end), kGuestEacces);

    // Allocated and mapped again, the page reads as zeros.
    EXPECT_EQ(Allocate(kPage, offset + kPage, offset + 2 * kPage), offset + static_cast<int64_t>(kPage));
    const uint64_t c = MapDirect(kFixedBase + 8 * kPage, kPage, offset + kPage);
    EXPECT_EQ(ReadBacking(c, kPage), std::vector<uint8_t>(kPage, 0));
}

TEST_F(GuestMemory, ResolverAnswersFullNamesAndSymbols) {
    // Several names share one function: munmap and the release of flexible memory both lead to
    // guest_kernel_munmap. The table therefore pairs names with functions and does not expect
    // distinct addresses.
    const struct {
        const char* name;
        const void* function;
    } cases[] = {
        {KQ_IMPORT("sceKernelGetDirectMemorySize", "p#J"), reinterpret_cast<const void*>(guest_kernel_get_direct_memory_size)},
        {KQ_IMPORT("sceKernelAllocateDirectMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_allocate_direct_memory)},
        {KQ_IMPORT("sceKernelMapDirectMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_map_direct_memory)},
        {KQ_IMPORT("sceKernelReleaseDirectMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_release_direct_memory)},
        {KQ_IMPORT("sceKernelMunmap", "p#J"), reinterpret_cast<const void*>(guest_kernel_munmap)},
        {KQ_IMPORT("munmap", "p#J"), reinterpret_cast<const void*>(guest_kernel_munmap)},
        {KQ_IMPORT("sceKernelReleaseFlexibleMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_munmap)},
        {KQ_IMPORT("sceKernelMprotect", "p#J"), reinterpret_cast<const void*>(guest_kernel_mprotect)},
        {KQ_IMPORT("sceKernelBatchMap2", "p#J"), reinterpret_cast<const void*>(guest_kernel_batch_map2)},
        {KQ_IMPORT("sceKernelVirtualQuery", "p#J"), reinterpret_cast<const void*>(guest_kernel_virtual_query)},
        {KQ_IMPORT("sceKernelMapNamedFlexibleMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_map_named_flexible_memory)},
        {KQ_IMPORT("sceKernelMapNamedDirectMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_map_named_direct_memory)},
        {KQ_IMPORT("sceKernelGetDirectMemoryType", "p#J"), reinterpret_cast<const void*>(guest_kernel_get_direct_memory_type)},
        {KQ_IMPORT("sceKernelQueryMemoryProtection", "p#J"), reinterpret_cast<const void*>(guest_kernel_query_memory_protection)},
        {KQ_IMPORT("sceKernelAvailableFlexibleMemorySize", "p#J"), reinterpret_cast<const void*>(guest_kernel_available_flexible_memory_size)},
        {KQ_IMPORT("sceKernelReserveVirtualRange", "p#J"), reinterpret_cast<const void*>(guest_kernel_reserve_virtual_range)},
        {KQ_IMPORT("sceKernelBatchMap", "p#J"), reinterpret_cast<const void*>(guest_kernel_batch_map)},
        {KQ_IMPORT("sceKernelMapFlexibleMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_map_flexible_memory)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_memory_resolve(c.name), reinterpret_cast<uint64_t>(c.function)) << c.name;
        uint64_t answer = 0;
        // Takes the first library that knows the name. An earlier library answering one of these
        // names would hide the memory export, and the comparison below would fail.
        for (const RuntimeLibrary& library : runtime_library_chain()) {
            if ((answer = library.resolve(c.name)) != 0) {
                break;
            }
        }
        EXPECT_EQ(answer, reinterpret_cast<uint64_t>(c.function)) << "the chain reaches the memory exports";
    }
    // A kernel name from outside this table gets 0, which the chain above reads as "ask the next
    // library".
    EXPECT_EQ(runtime_memory_resolve(KQ_IMPORT("sceKernelWrite", "p#J")), 0u);
}

TEST_F(GuestMemory, LowWindowCursorAndProtections) {
    const struct {
        int prot;
        const char* perms;
    } cases[] = {{0, "---p"}, {1, "r--p"}, {2, "rw-p"}, {3, "rw-p"}, {4, "--xp"}, {5, "r-xp"}, {6, "rwxp"}, {7, "rwxp"}};
    uint8_t* previous = nullptr;
    uint64_t previous_size = 0;
    for (const auto& c : cases) {
        // One byte more than a whole number of pages, so each size must be rounded up: protection
        // 0 asks for 0x4001 bytes and takes 0x8000, and the next block starts 0x18000 behind it.
        const uint64_t size = 0x4001 + static_cast<uint64_t>(c.prot) * kPage;
        auto* p = static_cast<uint8_t*>(runtime_low_map(size, c.prot));
        ASSERT_NE(p, nullptr);
        EXPECT_GE(reinterpret_cast<uint64_t>(p), 0x800000000u);
        if (previous != nullptr) {
            EXPECT_EQ(p, previous + previous_size + 0x10000) << "the cursor moves by the rounded size and 64 KiB";
        }
        EXPECT_EQ(Perms(reinterpret_cast<uint64_t>(p)), c.perms) << c.prot;
        previous = p;
        // Repeats the rounding to 16 KiB on the test's side, because the cursor moves by the
        // rounded size: (0x4001 + 0x3FFF) / 0x4000 = 2 pages.
        previous_size = (size + kPage - 1) / kPage * kPage;
    }
    // 32 GiB do not fit into what is left of the window, and the answer is a null pointer instead
    // of a stop.
    EXPECT_EQ(runtime_low_map(0x800000000, 3), nullptr) << "past the end of the window";
}

// Threads mapping, writing, reading back and unmapping their own ranges at once, while another
// thread walks the whole range: every thread sees its own data and the table ends empty.
TEST_F(GuestMemory, ConcurrentChangesKeepEachThreadsMappings) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // Reads all eight pages that the other threads use. Its results are ignored, since they change
    // at any moment; it is there to make lookups and copies run against the changes.
    std::thread walker([&] {
        std::vector<uint8_t> buffer(8 * kPage);
        while (!done.load()) {
            runtime_memory_read_backing(kFixedBase, buffer.data(), buffer.size());
            runtime_memory_clamp(kFixedBase, 8 * kPage);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t owns page 2t, so the pages used are 0, 2, 4 and 6. The odd pages stay empty
            // and give each mapping a gap behind it.
            const uint64_t address = kFixedBase + 2 * static_cast<uint64_t>(t) * kPage;
            for (int round = 0; round < kRounds; ++round) {
                void* at = reinterpret_cast<void*>(address);
                BatchEntry map{address, 0, kPage, 3, 0, 0, kBatchMapFlexible};
                if (guest_kernel_batch_map(&map, 1, nullptr) != 0) {
                    ++failures;
                    // Without a mapping the memset below would write to inaccessible memory, so
                    // the round is counted as failed and skipped.
                    continue;
                }
                // Gives each thread 64 values of its own: thread 1 uses 64 to 127 and thread 3
                // uses 192 to 255, the most a byte can hold. A value from another thread is
                // therefore recognised.
                const uint8_t value = static_cast<uint8_t>(t * 64 + round % 64);
                std::memset(at, value, kPage);
                uint8_t back[2] = {};
                // Reads the last byte of the own page and the first of the gap: the first must be
                // the value just written, the second 0. The clamp of two pages must likewise stop
                // after one.
                runtime_memory_read_backing(address + kPage - 1, back, 2);
                if (back[0] != value || back[1] != 0 || runtime_memory_clamp(address, 2 * kPage) != kPage) {
                    ++failures;
                }
                if (guest_kernel_munmap(at, kPage) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Set only after the workers have ended, so the walker runs beside them to the last round. It
    // must come before the join, or the walker would loop without end.
    done = true;
    walker.join();
    EXPECT_EQ(failures.load(), 0);
    uint64_t available = 0;
    guest_kernel_available_flexible_memory_size(&available);
    // The full budget is back, so none of the 800 rounds kept a page.
    EXPECT_EQ(available, 0x1C000000u);
    int32_t r = 0;
    Query(kMainStart, 1, &r);
    EXPECT_EQ(r, kGuestEacces) << "nothing is left mapped";
}

TEST(GuestMemoryDeathTest, ReservationFailureStops) {
    KQ_SKIP_UNDER_TSAN("a death test forks the process");
    // In this style the child process runs the test binary again up to this statement instead of
    // going on from a fork of the current process, which may already have threads or a
    // reservation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One page mapped 1 MiB into the main range is enough to make the reservation fail, because it
    // must not replace anything. Error 17 is EEXIST on Linux, and the size is kMainEnd -
    // kMainStart = 0xEC00000000.
    EXPECT_EXIT(
        {
            mmap(reinterpret_cast<void*>(kMainStart + kMiB), kPage, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            runtime_memory_reserve();
        },
        testing::ExitedWithCode(21),
        "STOP: reserving the PS4 address range failed at 0x1000000000 \\(\\+0xec00000000\\), error 17");
}

TEST(GuestMemoryDeathTest, FixedMapOutsideTheReservationStops) {
    KQ_SKIP_UNDER_TSAN("a death test forks the process");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first address lies below the main range. The second starts inside, on its last page, and
    // the two pages asked for run one page past the end, so a check of the start alone would let
    // it through.
    const uint64_t outside[] = {0x800000000, kMainEnd - kPage};
    for (uint64_t address : outside) {
        EXPECT_EXIT(
            {
                runtime_memory_reserve();
                void* at = reinterpret_cast<void*>(address);
                guest_kernel_map_flexible_memory(&at, 2 * kPage, 3, kMapFixed);
            },
            testing::ExitedWithCode(21), "STOP: guest range outside the reservation failed at")
            << std::hex << address;
    }
}

} // namespace memory_test
