// The GPU library's view of guest memory: page protection for tracking, and reads and writes that
// go through the backing and so never fault on the pages the GPU library protects.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "memory_fixture.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_memory.h"
#include "shim/core/memory.h"
#include "shim/core/signal_dispatch.h"
#include "shim/kq_stats.h"
#include "shim/kqgpu_host.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace bridge_memory_test {

using Core::MemoryManager;
using Core::MemoryPermission;

using BridgeMemory = GuestMemory;

void Fill(uint64_t address, uint64_t size, uint8_t seed) {
    auto* bytes = reinterpret_cast<uint8_t*>(address);
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
}

TEST_F(BridgeMemory, ProtectionForTrackingIsCountedAndReported) {
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    const uint64_t calls = KqStats::protect_calls.load();
    const uint64_t pages = KqStats::protect_pages.load();
    const uint64_t revokes = KqStats::protect_revoke_calls.load();
    const uint64_t revoked = KqStats::protect_revoke_pages.load();
    Core::AddressSpace& space = MemoryManager::Instance()->impl;

    EXPECT_TRUE(space.Protect(a, kPage + 1, MemoryPermission::Read));
    EXPECT_EQ(Perms(a), "r--s");
    EXPECT_EQ(Perms(a + kPage), "r--s") << "whole host pages";
    EXPECT_TRUE(space.Protect(a, 2 * kPage, MemoryPermission::None));
    EXPECT_EQ(Perms(a), "---s");
    EXPECT_TRUE(space.Protect(a, 2 * kPage, MemoryPermission::ReadWrite));
    EXPECT_EQ(Perms(a), "rw-s");

    EXPECT_EQ(KqStats::protect_calls.load() - calls, 3u);
    EXPECT_EQ(KqStats::protect_pages.load() - pages, 5u + 8 + 8) << "4 KiB pages, rounded up";
    EXPECT_EQ(KqStats::protect_revoke_calls.load() - revokes, 2u);
    EXPECT_EQ(KqStats::protect_revoke_pages.load() - revoked, 5u + 8);

    const auto regions = space.GetUsableRegions();
    EXPECT_EQ(regions.iterative_size(), 1u);
    EXPECT_EQ(regions.begin()->lower(), kMainStart);
    EXPECT_EQ(regions.begin()->upper(), kMainEnd);
}

// What the GPU library's threads do while they hold their cache locks: none of it may fault on a
// page that the GPU library protected (no fault handler is installed here, so a fault would end
// the test).
TEST_F(BridgeMemory, GpuAccessNeverFaultsOnProtectedPages) {
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    Fill(a, 2 * kPage, 3);
    std::vector<uint8_t> expected(reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(a) + 2 * kPage);
    Core::AddressSpace& space = MemoryManager::Instance()->impl;
    ASSERT_TRUE(space.Protect(a, kPage, MemoryPermission::None));
    ASSERT_TRUE(space.Protect(a + kPage, kPage, MemoryPermission::Read));

    std::vector<uint8_t> copy(2 * kPage);
    MemoryManager::Instance()->CopySparseMemory(a, copy.data(), copy.size());
    EXPECT_EQ(copy, expected);

    Core::InstallGpuGuestMemory();
    uint64_t word = 0;
    ASSERT_TRUE(AmdGpu::ReadGuest(a + 8, word));
    EXPECT_EQ(std::memcmp(&word, expected.data() + 8, 8), 0);
    const uint64_t fence = 0x1122334455667788;
    EXPECT_TRUE(AmdGpu::WriteGuest(a + kPage, &fence, sizeof(fence), AmdGpu::WriteSource::Fence));
    EXPECT_TRUE(AmdGpu::WriteGuest(a + 16, &fence, sizeof(fence)));
    uint64_t back = 0;
    runtime_memory_read_backing(a + kPage, &back, sizeof(back));
    EXPECT_EQ(back, fence);
    runtime_memory_read_backing(a + 16, &back, sizeof(back));
    EXPECT_EQ(back, fence);
    EXPECT_EQ(Perms(a), "---s") << "the protection stays as the GPU library set it";
    EXPECT_EQ(Perms(a + kPage), "r--s");

    // Addresses from guest packets: unmapped or wrapping ranges are refused, not touched.
    EXPECT_FALSE(AmdGpu::IsGuestReadable(a + 2 * kPage, 4));
    EXPECT_FALSE(AmdGpu::IsGuestReadable(~uint64_t{0} - 3, 8));
    EXPECT_FALSE(AmdGpu::WriteGuest(~uint64_t{0} - 3, &fence, sizeof(fence)));
    EXPECT_FALSE(AmdGpu::ReadGuest(a + 2 * kPage - 4, word)) << "runs past the mapping";
    AmdGpu::SetGuestMemory(nullptr);
}

// Command buffers, indirect buffers, polled labels and semaphores on pages the GPU library made
// no-access: the command processor reads them all through the backing and runs to completion.
TEST_F(BridgeMemory, CommandBuffersOnNoAccessPagesRunToCompletion) {
    using Op = AmdGpu::PM4ItOpcode;
    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    auto* words = reinterpret_cast<uint32_t*>(a);
    const uint64_t label = a + 0x100;
    const uint64_t semaphore = a + 0x108;
    const uint64_t result = a + 0x110;
    *reinterpret_cast<uint64_t*>(label) = 5;
    *reinterpret_cast<uint64_t*>(semaphore) = 1;
    const auto lo = [](uint64_t v) { return static_cast<uint32_t>(v); };
    const auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };

    // The indirect buffer (second page): a draw and a data write.
    uint32_t* ib = words + kPage / 4;
    const uint32_t ib_words[] = {AmdGpu::PM4Type3Raw(Op::DrawIndexAuto, 2), 9, 2,
                                 AmdGpu::PM4Type3Raw(Op::WriteData, 4), 5u << 8, lo(result), hi(result), 0xC0FFEE};
    std::memcpy(ib, ib_words, sizeof(ib_words));
    // The draw buffer (first page, after the labels): a label wait that holds, a semaphore wait
    // that takes its count, then the indirect buffer.
    uint32_t* dcb = words + 0x200 / 4;
    const uint64_t ib_address = reinterpret_cast<uint64_t>(ib);
    const uint32_t dcb_words[] = {
        AmdGpu::PM4Type3Raw(Op::WaitRegMem, 6), 3 | (1u << 4), lo(label), hi(label), 5, 0xFFFFFFFF, 10,
        AmdGpu::PM4Type3Raw(Op::MemSemaphore, 2), lo(semaphore), hi(semaphore) | (7u << 29),
        AmdGpu::PM4Type3Raw(Op::IndirectBuffer, 3), lo(ib_address), hi(ib_address), 8};
    std::memcpy(dcb, dcb_words, sizeof(dcb_words));

    ASSERT_TRUE(MemoryManager::Instance()->impl.Protect(a, 2 * kPage, MemoryPermission::None));
    Core::InstallGpuGuestMemory();
    {
        AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
        gpu.SubmitGfx({dcb, std::size(dcb_words)}, {});
        EXPECT_TRUE(gpu.RunQueuedWork(100));
        EXPECT_EQ(gpu.GetRegs().num_indices, 9u) << "the indirect buffer's draw was read";
    }
    AmdGpu::SetGuestMemory(nullptr);
    uint64_t values[3] = {};
    runtime_memory_read_backing(label, values, sizeof(values));
    EXPECT_EQ(values[1], 0u) << "the semaphore's count was taken";
    EXPECT_EQ(values[2], 0xC0FFEEu);
    EXPECT_EQ(Perms(a), "---s");

    // The backing's loads: aligned 4- and 8-byte words only, and only where a mapping is.
    uint64_t word = 0;
    EXPECT_EQ(runtime_memory_load_backing(label, 8, &word), 1);
    EXPECT_EQ(word, 5u);
    EXPECT_EQ(runtime_memory_load_backing(label + 4, 8, &word), 0) << "misaligned";
    EXPECT_EQ(runtime_memory_load_backing(label, 2, &word), 0);
    EXPECT_EQ(runtime_memory_load_backing(a + 2 * kPage, 4, &word), 0) << "not mapped";
    // Stores the same way, whatever the page's protection.
    EXPECT_EQ(runtime_memory_store_backing(label + 8, 4, 0x1234), 1);
    EXPECT_EQ(runtime_memory_store_backing(label + 16, 8, 0xAABBCCDD11223344ull), 1);
    EXPECT_EQ(runtime_memory_store_backing(label + 4, 8, 1), 0) << "misaligned";
    EXPECT_EQ(runtime_memory_store_backing(label, 2, 1), 0);
    EXPECT_EQ(runtime_memory_store_backing(a + 2 * kPage, 4, 1), 0) << "not mapped";
    uint64_t stored[2] = {};
    runtime_memory_read_backing(label + 8, stored, sizeof(stored));
    EXPECT_EQ(stored[0], 0x1234u);
    EXPECT_EQ(stored[1], 0xAABBCCDD11223344ull);
}

TEST_F(BridgeMemory, SparseCopiesZeroWhatNoMappingHolds) {
    // [mapped 1 MiB][gap 1 MiB][mapped 1 MiB], copied whole and in a small piece across the gap.
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const uint64_t a = MapFlexible(kFixedBase, kMiB);
    const uint64_t b = MapFlexible(kFixedBase + 2 * kMiB, kMiB);
    Fill(a, kMiB, 1);
    Fill(b, kMiB, 2);
    void* reserved = reinterpret_cast<void*>(kFixedBase + kMiB + kPage);
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&reserved, kPage, kMapFixed, 0), 0);

    MemoryManager& memory = *MemoryManager::Instance();
    EXPECT_FALSE(memory.IsValidMapping(a, 3 * kMiB));
    EXPECT_EQ(memory.ClampRangeSize(a, 3 * kMiB), kMiB);

    const struct {
        uint64_t offset;
        uint64_t size;
    } cases[] = {{0, 3 * kMiB}, {kMiB - 100, kMiB + 200}};
    for (const auto& c : cases) {
        std::vector<uint8_t> copy(c.size, 0xEE);
        memory.CopySparseMemory(a + c.offset, copy.data(), c.size);
        for (uint64_t i = 0; i < c.size; ++i) {
            const uint64_t at = a + c.offset + i;
            const bool mapped = at < a + kMiB || at >= b;
            const uint8_t want = mapped ? *reinterpret_cast<const uint8_t*>(at) : 0;
            if (copy[i] != want) {
                ADD_FAILURE() << "byte " << i << " of the copy at offset " << c.offset;
                break;
            }
        }
    }

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(memory.TryWriteBacking(b, data, sizeof(data)));
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(b), data, sizeof(data)), 0);
    EXPECT_FALSE(memory.TryWriteBacking(kFixedBase + kMiB + kPage, data, sizeof(data))) << "reserved";
}

// The toggle watcher's mask is the one the command processor reads.
TEST(OptimizationToggles, TheCommandProcessorReadsTheRuntimesMask) {
    runtime_disabled_optimizations.store(AmdGpu::ToggleBit(AmdGpu::OptOrderedWrites));
    EXPECT_TRUE(AmdGpu::OptimizationDisabled(AmdGpu::OptOrderedWrites));
    EXPECT_FALSE(AmdGpu::OptimizationDisabled(AmdGpu::OptAsyncFences));
    runtime_disabled_optimizations.store(0);
    EXPECT_FALSE(AmdGpu::OptimizationDisabled(AmdGpu::OptOrderedWrites));
}

// Two trackers of one page each, as the page manager and the resource-table walker track theirs:
// each repairs a write fault on its own page by lifting the protection.
struct Trackers {
    static inline uint64_t pages[2];
    static inline std::vector<int> calls;

    template <int Which>
    static bool Handler(void*, void* address) {
        calls.push_back(Which);
        const auto at = reinterpret_cast<uint64_t>(address);
        if (at < pages[Which] || at >= pages[Which] + kPage) {
            return false;
        }
        return MemoryManager::Instance()->impl.Protect(pages[Which], kPage, MemoryPermission::ReadWrite);
    }
};

TEST_F(BridgeMemory, GuestWritesToTrackedPagesReachTheHandlersInPriorityOrder) {
    runtime_install_fault_handlers();
    runtime_gpu_enabled.store(true);
    KqGpuInstallFaultHooks();
    Core::SignalDispatch& dispatch = *Common::Singleton<Core::SignalDispatch>::Instance();
    ASSERT_TRUE(dispatch.RegisterAccessViolationHandler(Trackers::Handler<1>, 1));
    ASSERT_TRUE(dispatch.RegisterAccessViolationHandler(Trackers::Handler<0>, 0));

    const uint64_t a = MapFlexible(kFixedBase, 2 * kPage);
    Trackers::pages[0] = a;
    Trackers::pages[1] = a + kPage;
    Core::AddressSpace& space = MemoryManager::Instance()->impl;
    ASSERT_TRUE(space.Protect(a, 2 * kPage, MemoryPermission::Read));

    *reinterpret_cast<volatile uint32_t*>(a + 4) = 1;
    EXPECT_EQ(Trackers::calls, (std::vector<int>{0}));
    *reinterpret_cast<volatile uint32_t*>(a + kPage + 8) = 2;
    EXPECT_EQ(Trackers::calls, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(a + 4), 1u);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(a + kPage + 8), 2u);
    EXPECT_EQ(Perms(a), "rw-s");
    EXPECT_EQ(Perms(a + kPage), "rw-s");
    runtime_gpu_enabled.store(false);
}

} // namespace bridge_memory_test
