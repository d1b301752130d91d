// STAND-IN: the least of each GPU-library subsystem that the bridge calls and that has not landed
// yet, all in this one file. Each block names the subsystem that replaces it; when that subsystem
// lands it deletes its block here (and its part of standin_gpu_services.cpp), and the bridge
// includes the subsystem's own header instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"

// ---- Texture cache: photo readback ----
// The wanted size is kept, but no GPU image is ever tracked: every download refuses, so the JPEG
// encoder encodes the game's own copy.

namespace VideoCore {
class PhotoReadback {
public:
    static u64 PackExtent(u32 width, u32 height) { return static_cast<u64>(width) << 32 | height; }
    static void Arm(u32 width, u32 height);
    static bool IsArmed(u32 width, u32 height);
    /// False, with the warning of a photo target that was never bound.
    static bool Download(void* out, u32 pitch, u32 height);

private:
    static std::atomic<u64> armed_extent;
};
} // namespace VideoCore
