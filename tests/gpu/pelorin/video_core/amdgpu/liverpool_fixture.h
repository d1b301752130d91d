// A command processor without its thread: tests submit and then run the queued work themselves.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

#include <sys/mman.h>

#include "fake_guest_memory.h"
#include "pm4_builder.h"
#include "recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu::TestSupport {

/// Memory below 2^40, where every guest address field of the packets reaches (some hold only
/// 40 bits), mapped for the whole test.
class LowArena {
public:
    static constexpr u64 Size = 1 << 20;
    LowArena() {
        for (u64 hint = 0x10'0000'0000; hint < 0xF0'0000'0000 && base == nullptr; hint += 0x10'0000'0000) {
            void* p = mmap(reinterpret_cast<void*>(hint), Size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED) {
                base = static_cast<u8*>(p);
            }
        }
        EXPECT_NE(base, nullptr);
    }
    ~LowArena() { munmap(base, Size); }
    u8* base = nullptr;
};

class LiverpoolFixture : public ::testing::Test {
protected:
    LiverpoolFixture()
        : gpu{std::make_unique<Liverpool>(Liverpool::Options{.start_thread = false})},
          scratch{reinterpret_cast<u64*>(arena.base)} {
        memory.Map(arena.base, LowArena::Size);
    }

    VAddr Scratch(u32 index) const { return reinterpret_cast<VAddr>(&scratch[index]); }
    /// Stores into scratch as the guest does while a GPU thread may poll it.
    void Store(u32 index, u64 value) { std::atomic_ref<u64>{scratch[index]}.store(value, std::memory_order_release); }
    void BindRasterizer() { gpu->BindRasterizer(&raster); }

    /// A copy of `words` in guest memory (the arena's second quarter), where the guest keeps
    /// the command buffers it submits.
    std::span<const u32> Guest(std::span<const u32> words) {
        const u64 bytes = words.size_bytes();
        EXPECT_LE(guest_used + bytes, LowArena::Size / 4) << "the test's buffers fill the arena";
        u32* at = reinterpret_cast<u32*>(arena.base + LowArena::Size / 4 + guest_used);
        guest_used += (bytes + 63) & ~u64{63};
        std::copy(words.begin(), words.end(), at);
        return {at, words.size()};
    }
    void Submit(const Pm4Builder& dcb) { gpu->SubmitGfx(Guest(dcb.Span()), {}); }
    void Submit(const Pm4Builder& dcb, const Pm4Builder& ccb) {
        gpu->SubmitGfx(Guest(dcb.Span()), Guest(ccb.Span()));
    }
    /// Submits the buffer and runs until no work is left or `max_steps` queue steps were taken.
    bool Run(const Pm4Builder& dcb, u32 max_steps = 1000) {
        Submit(dcb);
        return gpu->RunQueuedWork(max_steps);
    }
    bool Continue(u32 max_steps = 1000) { return gpu->RunQueuedWork(max_steps); }

    FakeGuestMemory memory;
    LowArena arena;
    RecordingRasterizer raster;
    std::unique_ptr<Liverpool> gpu;
    u64* scratch; // 64 u64 at the start of the arena; the rest is free for buffers
    u64 guest_used = 0;
    /// A copy of `words` in the arena, at dword `offset` from its second half.
    std::span<const u32> Place(std::span<const u32> words, u32 offset = 0) {
        u32* at = reinterpret_cast<u32*>(arena.base + LowArena::Size / 2) + offset;
        std::copy(words.begin(), words.end(), at);
        return {at, words.size()};
    }
};

} // namespace AmdGpu::TestSupport
