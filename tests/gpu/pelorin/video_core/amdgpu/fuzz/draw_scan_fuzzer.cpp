// Feeds arbitrary dword streams to the draw-preparation walk: the draw count and the register scan
// must stay inside the buffer (the stream is copied to a heap block of exactly its size), and the
// register delta the scan yields must rebuild the scanned register file from the defaults.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "video_core/amdgpu/reg_delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t count = size / 4;
    const auto words = std::make_unique<u32[]>(count);
    if (count != 0) {
        std::memcpy(words.get(), data, count * 4);
    }
    const std::span<const u32> commands{words.get(), count};

    static auto* scanned = new AmdGpu::Regs;
    static auto* rebuilt = new AmdGpu::Regs;
    scanned->SetDefaults();
    rebuilt->SetDefaults();
    u64 checksum = 0;
    AmdGpu::RegDirty dirty;
    AmdGpu::ScanRegisterPackets(commands, *scanned, checksum, dirty);

    u32 draws = 0;
    AmdGpu::ForEachPacket(commands, [&](std::span<const u32> packet) {
        draws += AmdGpu::IsDrawPacketOpcode((packet[0] >> 8) & 0xFF) ? 1 : 0;
    });
    if (draws != AmdGpu::CountDrawPackets(commands)) {
        std::abort();
    }

    AmdGpu::RegDelta delta;
    delta.Capture(*scanned, dirty);
    delta.Apply(*rebuilt);
    if (rebuilt->reg_array != scanned->reg_array) {
        std::abort();
    }
    return 0;
}
