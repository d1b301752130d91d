// Random surface parameters, as a T# or a target register could give them, into the size
// computation: whatever it is asked, it either refuses or lays the levels out back to back
// without wrapping.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "video_core/texture_cache/tile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 16> in{};
    std::memcpy(in.data(), data, size < in.size() ? size : in.size());
    const auto u16_at = [&](int i) { return static_cast<u32>(in[i] | in[i + 1] << 8); };
    const u32 pitch = u16_at(0) & 0x3FFF;
    const u32 height = u16_at(2) & 0x3FFF;
    const u32 depth = u16_at(4) & 0x1FFF;
    const u32 layers = u16_at(6) & 0x1FFF;
    const u32 levels = in[8] % 17;
    const u32 num_bits = in[9];
    const u32 num_samples = in[10] % 17;
    const auto tile_mode = static_cast<AmdGpu::TileMode>(in[11] & 31);
    const auto array_mode = static_cast<AmdGpu::ArrayMode>(in[12] & 15);
    const bool is_block = in[13] & 1, is_pow2 = in[13] & 2, alt = in[13] & 4;

    std::array<VideoCore::MipInfo, 16> mips{};
    u32 guest_size = 0xDEAD;
    u32 micro = 0xDEAD;
    const bool fits = VideoCore::ComputeImageSize(pitch, height, depth, levels, layers, num_bits, num_samples, is_block,
                                                  is_pow2, alt, tile_mode, array_mode, &guest_size, &micro, mips.data());
    if (!fits) {
        if (guest_size != 0 || micro != 0) {
            std::abort();
        }
        return 0;
    }
    u64 offset = 0;
    for (u32 m = 0; m < levels; ++m) {
        if (mips[m].offset != offset) {
            std::abort();
        }
        offset += mips[m].size;
    }
    if (offset != guest_size) {
        std::abort();
    }
    return 0;
}
