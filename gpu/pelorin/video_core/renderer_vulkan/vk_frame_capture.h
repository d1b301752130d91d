// A text description of one frame of the game's GPU work, asked for with a trigger file: the flip
// that finds the file (KQ_CAPTURE_TRIGGER, a regular file, deleted) arms the capture, the next
// render pass into a display buffer starts it, and the following display pass (or the one after
// KQ_CAPTURE_SPAN passes) writes "<KQ_CAPTURE_DIR>/frame_<seconds>.txt". Also the registry of
// display buffers that the rasterizer and the upscaler ask on every draw.
//
// Threads: the capture hooks (BeginPass, Draw, Dispatch, Sampled, Buffer, Note) come from the one
// thread that records GPU work and are not locked; callers make them only while Active(). OnFlip
// comes from the thread that performs flips; `state` and `last_presented` are atomic. Display
// buffers are registered from any thread under a mutex; IsDisplayBuffer reads the first 16
// without a lock.
#pragma once

#include <atomic>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan {

class FrameCapture {
public:
    enum State : u32 { Idle = 0, Armed = 1, Capturing = 2 };

    /// Idle, armed or capturing.
    static inline std::atomic<u32> state{Idle};
    /// The buffer shown by the latest flip (0: none).
    static inline std::atomic<u64> last_presented{0};
    /// Size of the registered display buffers, kept for the upscaler.
    static inline std::atomic<u32> display_width{0};
    static inline std::atomic<u32> display_height{0};

    /// Notes the presented buffer; while idle, arms the capture when the trigger file exists.
    static void OnFlip(VAddr address);
    static void AddDisplayBuffer(VAddr address);
    static bool IsDisplayBuffer(VAddr address);
    static bool Active() {
        return state.load(std::memory_order_acquire) != Idle;
    }
    static void Poll() {}

    /// A render pass begins; absent images are null.
    static void BeginPass(const VideoCore::ImageInfo* const* colors, u32 count, const VideoCore::ImageInfo* depth);
    static void Draw(u64 vs, u64 ps, u32 indices, u32 instances);
    static void Dispatch(u64 cs, u32 x, u32 y, u32 z);
    /// An image bound for sampling, or for writing (`storage`).
    static void Sampled(const VideoCore::ImageInfo& image, bool storage);
    /// A constant buffer read by the shader `stage` at binding `slot` (address 0: the flattened
    /// user data); its first 1024 bytes are dumped as floats.
    static void Buffer(u64 stage, u32 slot, VAddr address, const void* data, u64 size);
    /// Free text added to the latest entry.
    static void Note(const char* text);

    /// Test-only: forgets every entry, the registry and the variables read once; idle again.
    static void ResetForTests();
};

} // namespace Vulkan
