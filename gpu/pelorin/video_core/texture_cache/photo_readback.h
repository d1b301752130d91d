// The photo readback: the GPU-written picture of the photo size copied into the JPEG encoder's
// source buffer, whose guest copy the GPU never wrote back.
//
// The photo service arms the wanted size once (Arm). The texture cache remembers the last linear
// image of exactly that size that the GPU wrote as a storage image or a colour target (Track) and
// forgets it when the image goes (Forget). The encoder's Download posts the copy to the GPU
// command thread and waits for it, at most `timeout_ms`.
//
// Threads: Arm, IsArmed, ClampLayers and ClampView from any thread; Track and Forget from the
// threads that use the texture cache (the command thread, the draw pipe's recording thread);
// Download from a guest thread, never the command thread; DownloadOnGpuThread on the command
// thread only. Attach and Detach come from the rasterizer's construction and destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/texture_cache/image_view.h"

namespace AmdGpu {
class Liverpool;
class RasterizerInterface;
} // namespace AmdGpu

namespace Vulkan {
class Runtime;
}

namespace VideoCore {

class Image;
class TextureCache;
using ImageId = Common::SlotId;

class PhotoReadback {
public:
    /// Descriptors with more layers than this are clamped while armed, when the device cannot
    /// have them either.
    static constexpr u32 ClampAbove = 2048;
    /// Copies above this are refused without a message.
    static constexpr u64 MaxBytes = u64{64} << 20;

    /// The packed (width << 32) | height of the wanted picture; 0 when not armed.
    static inline std::atomic<u64> armed_extent{0};
    /// The id of the last image that matched; the null id when none.
    static inline std::atomic<u32> tracked_index{Common::SlotId::INVALID_INDEX};
    /// The device's maxImageArrayLayers, noted when a texture cache is attached.
    static inline std::atomic<u32> device_max_layers{ClampAbove};

    static constexpr u64 PackExtent(u32 width, u32 height) {
        return static_cast<u64>(width) << 32 | height;
    }
    static void Arm(u32 width, u32 height) {
        armed_extent.store(PackExtent(width, height), std::memory_order_release);
    }
    static bool IsArmed(u32 width, u32 height) {
        return armed_extent.load(std::memory_order_acquire) == PackExtent(width, height);
    }

    /// 1 for a descriptor of more layers than both ClampAbove and the device allows while armed,
    /// else `layers`. Armed once for the whole session, so only descriptors that could not become
    /// an image anyway are narrowed.
    static u32 ClampLayers(u32 layers) {
        return Clamps(layers) ? 1 : layers;
    }
    /// The view of such a descriptor: base layer 0, one layer.
    static void ClampView(u32 layers, SubresourceRange& range) {
        if (Clamps(layers)) {
            range.base.layer = 0;
            range.extent.layers = 1;
        }
    }

    /// The image becomes the photo target when it has the armed extent, is linear and has a guest
    /// address.
    static void Track(const Image& image, ImageId id);
    /// The photo target is forgotten when it is `id` (compare-and-swap).
    static void Forget(ImageId id);

    /// Copies the photo target's first min(height, target height) rows into `out` (rows of `pitch`
    /// bytes) on the GPU command thread and waits for it; true when copied. False, with `out`
    /// untouched then and later, without an attached rasterizer, on the command thread itself,
    /// when the target is missing or unfit, or after `timeout_ms` (the posted copy then writes
    /// nothing when it runs). `out` is written through the guest-copy service, so guest mappings
    /// are written through their backing and announced to the caches.
    static bool Download(void* out, u32 pitch, u32 height);
    /// The copy itself; command thread only. Finishes the rasterizer's work twice.
    static bool DownloadOnGpuThread(void* out, u32 pitch, u32 height);

    /// The rasterizer's objects the download uses; Detach forgets them when they are the ones
    /// attached. The command thread must be stopped before they go.
    static void Attach(AmdGpu::Liverpool* liverpool, AmdGpu::RasterizerInterface* rasterizer,
                       TextureCache* texture_cache, Vulkan::Runtime* runtime, u32 max_array_layers);
    static void Detach(TextureCache* texture_cache);

    /// How long Download waits for the command thread.
    static inline std::atomic<std::chrono::milliseconds::rep> timeout_ms{5000};

private:
    static bool Clamps(u32 layers) {
        return layers > ClampAbove && layers > device_max_layers.load(std::memory_order_relaxed) &&
               armed_extent.load(std::memory_order_acquire) != 0;
    }
};

} // namespace VideoCore
