// STAND-IN (see standin_gpu_services.h).
#include "shim/standin_gpu_services.h"

#include "shim/common/log.h"

// ---- Texture cache ----

namespace VideoCore {

// Holds width in the high 32 bits and height in the low 32, so one atomic swaps both together:
// 1920x1080 is kept as 0x0000078000000438. Before the first Arm it matches only 0x0.
std::atomic<u64> PhotoReadback::armed_extent{0};

void PhotoReadback::Arm(u32 width, u32 height) {
    armed_extent.store(PackExtent(width, height), std::memory_order_release);
}

bool PhotoReadback::IsArmed(u32 width, u32 height) {
    return armed_extent.load(std::memory_order_acquire) == PackExtent(width, height);
}

bool PhotoReadback::Download(void*, u32, u32) {
    LOG_WARNING(Render_Vulkan, "Photo: no photo target has been bound");
    return false;
}

} // namespace VideoCore
