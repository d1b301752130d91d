// The cost of one sceGnmSubmitCommandBuffers call for a 1 KiB and a 4 MiB draw buffer, against a
// command processor without its thread (its queued work runs between calls, untimed). The
// submission path itself does no work per dword; what grows with the size is the command
// processor's copy of the buffer out of guest memory.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/libraries/gnmdriver/driver.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

/// Guest memory at the host's own addresses.
class HostMemory final : public AmdGpu::GuestMemory {
public:
    bool IsReadable(VAddr, u64) const override { return true; }
    bool Read(VAddr address, void* out, u64 size) const override {
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    bool Load(VAddr address, u32 size, u64& out) const override {
        out = size == 4 ? *reinterpret_cast<const u32*>(address) : *reinterpret_cast<const u64*>(address);
        return true;
    }
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return true;
    }
};

double NsPerSubmit(AmdGpu::Liverpool& gpu, u32 bytes, u32 rounds) {
    std::vector<u32> buffer(bytes / 4, 0x80000000u); // type-2 fillers
    const u32* addrs[] = {buffer.data()};
    u32 sizes[] = {bytes};
    double total = 0;
    for (u32 round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        Libraries::GnmDriver::sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr);
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        gpu.RunQueuedWork(~0u);
    }
    return total / rounds;
}

} // namespace

int main() {
    HostMemory memory;
    AmdGpu::SetGuestMemory(&memory);
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
    Libraries::GnmDriver::SetCommandProcessorForTests(&gpu);
    NsPerSubmit(gpu, 1024, 100); // the default state and warm buffers
    const double small = NsPerSubmit(gpu, 1024, 4000);
    const double large = NsPerSubmit(gpu, 0x3FFFFC, 40);
    std::printf("sceGnmSubmitCommandBuffers: 1 KiB %.0f ns, 4 MiB %.0f ns per call; ratio %.1f "
                "(the command processor's copy of the buffer)\n",
                small, large, large / small);
    Libraries::GnmDriver::SetCommandProcessorForTests(nullptr);
    AmdGpu::SetGuestMemory(nullptr);
    return 0;
}
