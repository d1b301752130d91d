// What the presenter's benchmarks and tests share: the runtime with the GPU on, and linear display
// buffers in guest memory.
#pragma once

#include <algorithm>
#include <optional>

#include "core/libraries/videoout/driver.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_memory.h"
#include "shim/kqgpu_host.h"

namespace PresentSetup {

inline void StartRuntime() {
    runtime_memory_reserve();
    runtime_install_fault_handlers();
    runtime_gpu_enabled.store(true);
    KqGpuInstallFaultHooks();
}

/// The attributes of a linear display buffer of `width` x `height` pixels.
inline Libraries::VideoOut::BufferAttributeGroup LinearGroup(
    u32 width, u32 height,
    Libraries::VideoOut::PixelFormat format = Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb) {
    return {.is_occupied = true,
            .attrib = {.pixel_format = format,
                       .tiling_mode = Libraries::VideoOut::TilingMode::Linear,
                       .aspect_ratio = 0,
                       .width = width,
                       .height = height,
                       .pitch_in_pixel = width,
                       .option = 0,
                       .reserved0 = 0,
                       .reserved1 = 0}};
}

struct DisplayBuffer {
    Libraries::VideoOut::BufferAttributeGroup group;
    VAddr address;
    u32* pixels;
};

/// Maps a `width` x `height` A8R8G8B8 sRGB buffer filled with `fill` at a fixed guest address;
/// nothing when the guest memory cannot be mapped.
inline std::optional<DisplayBuffer> MapDisplayBuffer(u32 width, u32 height, u32 fill) {
    void* at = reinterpret_cast<void*>(0x2000000000);
    const u64 size = (u64{width} * height * 4 + 0x3FFF) & ~u64{0x3FFF};
    if (guest_kernel_map_flexible_memory(&at, size, 3, kMapFixed) != 0) {
        return std::nullopt;
    }
    auto* const pixels = static_cast<u32*>(at);
    std::fill_n(pixels, u64{width} * height, fill);
    return DisplayBuffer{LinearGroup(width, height), reinterpret_cast<VAddr>(at), pixels};
}

} // namespace PresentSetup
