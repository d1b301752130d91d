// The GPU driver library against the real command processor without its thread: tests call the
// exports by NID, as the game does, and see what reaches the command processor as the guest
// reads it makes (every submitted buffer is copied out of guest memory when it is submitted).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/kernel/equeue.h"
#include "shim/core/symbols_resolver.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace GnmDriverTest {

/// The library's export of `nid`, found through the symbol table.
template <typename F>
F* Export(const char* nid) {
    static const bool registered = [] {
        Core::Loader::SymbolsResolver symbols;
        Libraries::GnmDriver::RegisterExports(&symbols);
        Libraries::Kernel::RegisterEventQueue(&symbols);
        return true;
    }();
    (void)registered;
    const u64 address = Core::Loader::SymbolsResolver{}.Lookup(nid);
    EXPECT_NE(address, 0u) << nid;
    return reinterpret_cast<F*>(address);
}

/// The 64-bit value a NID spells in the platform's base-64 digits (66 bits, the last two zero):
/// the name of an export known only by its NID is Func_ and this value in hex.
inline u64 NidValue(std::string_view nid) {
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    unsigned __int128 bits = 0;
    for (const char c : nid) {
        bits = bits * 64 + digits.find(c);
    }
    return static_cast<u64>(bits >> 2);
}

using Addrs = const u32*[];
inline s32 Submit(u32 count, const u32** dcbs, u32* dcb_sizes, const u32** ccbs = nullptr, u32* ccb_sizes = nullptr) {
    return Export<s32(u32, const u32**, u32*, const u32**, u32*)>("zwY0YV91TTI")(count, dcbs, dcb_sizes, ccbs,
                                                                                ccb_sizes);
}
inline s32 SubmitAndFlip(u32 count, const u32** dcbs, u32* dcb_sizes, const u32** ccbs, u32* ccb_sizes,
                         u32 vo_handle, u32 buf_idx) {
    return Export<s32(u32, const u32**, u32*, const u32**, u32*, u32, u32, u32, s64)>("xbxNatawohc")(
        count, dcbs, dcb_sizes, ccbs, ccb_sizes, vo_handle, buf_idx, 0, 0);
}
inline s32 SubmitDone() {
    return Export<s32()>("yvZ73uQUqrk")();
}
inline s32 AreSubmitsAllowed() {
    return Export<s32()>("b08AgtPlHPg")();
}

/// Guest memory where every address is the host's own: records each whole-range read, which is
/// how the command processor copies a submitted buffer.
class RecordingMemory final : public AmdGpu::GuestMemory {
public:
    struct Copy {
        const u32* address;
        u64 dwords;
        bool operator==(const Copy&) const = default;
    };

    RecordingMemory() { AmdGpu::SetGuestMemory(this); }
    ~RecordingMemory() override { AmdGpu::SetGuestMemory(nullptr); }

    bool IsReadable(VAddr, u64) const override { return true; }
    bool Read(VAddr address, void* out, u64 size) const override {
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        std::scoped_lock lock{mutex};
        reads.push_back({reinterpret_cast<const u32*>(address), size / 4});
        return true;
    }
    bool Load(VAddr address, u32 size, u64& out) const override {
        out = size == 4 ? __atomic_load_n(reinterpret_cast<const u32*>(address), __ATOMIC_ACQUIRE)
                        : __atomic_load_n(reinterpret_cast<const u64*>(address), __ATOMIC_ACQUIRE);
        return true;
    }
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return true;
    }

    /// Records a copy made by other means (the driver's default state, from its own memory).
    void Note(std::span<const u32> words) {
        std::scoped_lock lock{mutex};
        reads.push_back({words.data(), words.size()});
    }

    /// The reads since the last call.
    std::vector<Copy> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(reads, {});
    }

private:
    mutable std::mutex mutex;
    mutable std::vector<Copy> reads;
};

/// A command buffer of type-2 fillers (one dword each), which the command processor skips.
inline std::vector<u32> Filler(u32 dwords) {
    return std::vector<u32>(dwords, 0x80000000u);
}

inline RecordingMemory* current_memory = nullptr;

class DriverFixture : public ::testing::Test {
protected:
    explicit DriverFixture(bool gpu_thread = false)
        : gpu{std::make_unique<AmdGpu::Liverpool>(AmdGpu::Liverpool::Options{.start_thread = gpu_thread})} {
        Libraries::GnmDriver::SetCommandProcessorForTests(gpu.get());
        current_memory = &memory;
        Libraries::GnmDriver::SetDefaultStateObserverForTests([](std::span<const u32> sequence) {
            current_memory->Note(sequence);
        });
    }
    ~DriverFixture() override {
        Libraries::GnmDriver::SetDefaultStateObserverForTests(nullptr);
        Libraries::GnmDriver::SetCommandProcessorForTests(nullptr);
        gpu.reset();
    }
    /// Runs every queued task and ends with the command processor's GpuIdle.
    void RunGpu() { EXPECT_TRUE(gpu->RunQueuedWork(1'000'000)); }

    RecordingMemory memory;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

} // namespace GnmDriverTest
