// FSR 4 for the temporal upscaler: one facade over three back ends, chosen per frame: FSR 4.1.2
// through AMD's upscaler library (`Fsr412`, AMD GPUs only, when wanted), the replay of captured
// FSR 4.1.1 passes (when the upscaler setting names it) and the v07 INT8 model on the program's
// own Vulkan back end, fed with shader and weight files from a folder.
//
// Everything runs on the owner's recording thread; nothing is locked. GPU progress is read from
// the scheduler's master semaphore only. Objects the GPU may still use are released after their
// tick finished (the v07 model keeps at most 3 frames in flight, the replay 8).
#pragma once

#include <atomic>
#include <memory>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

class Fsr4Upscaler {
public:
    /// One image handed to FSR 4; the v07 path identifies images by their view.
    struct Image {
        vk::Image image{};
        vk::ImageView view{};
        u32 width = 0;
        u32 height = 0;
    };
    /// One upscale request. The four images are in GENERAL, last used by compute shaders, and are
    /// left so. The motion vectors are in the units FSR 4 expects (scale 1.0, 1.0).
    struct Frame {
        vk::CommandBuffer cmdbuf{};
        Image color, depth, motion, output;
        u32 render_width = 0;
        u32 render_height = 0;
        int preset = 0; // 0 native AA .. 4 ultra performance; others are clamped
        float jitter[2]{};
        float frame_ms = 0;
        float near_plane = 0;
        float far_plane = 0;
        float vertical_fov = 0;
        float sharpness = 0;
        bool sharpen = false; // only with a sharpness above 0
        bool reset = false;
        bool auto_exposure = false;
    };
    /// What a test of the owner puts in place of the back ends: asked by every object.
    struct Double {
        virtual ~Double() = default;
        virtual bool Record(const Frame& frame) = 0;
        virtual const char* Problem() = 0;
        virtual bool Fatal() = 0;
    };
    static void SetDoubleForTests(Double* d) {
        test_double.store(d);
    }

    /// The game renders with reversed, infinite depth; set by the owner before the first frame.
    static inline bool reversed_infinite_depth = false;

    /// Creates the FSR 4.1.2 path when `Fsr412::Wanted` says so for the GPU; nothing else.
    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler);
    /// Waits for the GPU when v07 objects exist (`Scheduler::Finish`), and for the newest queued
    /// replay frame, then destroys everything. Not while a recording of the owner is open.
    ~Fsr4Upscaler();
    Fsr4Upscaler(const Fsr4Upscaler&) = delete;
    Fsr4Upscaler& operator=(const Fsr4Upscaler&) = delete;

    /// Records one upscale into `frame.cmdbuf`: true when the output image will be written. May
    /// wait for earlier ticks (submitting the open one when it is among them).
    bool Record(const Frame& frame);
    /// The reason FSR 4 is not producing frames, or null while it is.
    const char* Problem() const;
    /// FSR 4 failed for good: the owner falls back to FSR 3.1.
    bool Fatal() const;
    /// From inside an open recording, before the owner drops this object: the FSR 4.1.2 path
    /// releases itself and the v07 objects are handed to the scheduler, to go once the open
    /// command buffer (which may hold their dispatches) has finished.
    void ReleaseWhileRecording();

    struct Impl;

private:
    static inline std::atomic<Double*> test_double{nullptr};
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
