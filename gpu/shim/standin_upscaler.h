// STAND-IN: the least of the FSR 4 back end, until it lands and replaces this unit: FSR 4 fails for
// good at its first record unless a test installs a double for it. The UI canvas size stays here
// until the UI-at-output-size work lands.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"

namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class SceneTargets;
class CameraMotion;

/// How UI passes compare with the UI canvas (KQ_UI_RES, "WxH", default 1920x1080).
namespace UiComposition {
struct CanvasSize {
    u32 width;
    u32 height;
};
inline CanvasSize Canvas() {
    static const CanvasSize canvas = [] {
        CanvasSize size{1920, 1080};
        u32 w = 0;
        u32 h = 0;
        const char* value = std::getenv("KQ_UI_RES");
        if (value != nullptr && std::sscanf(value, "%ux%u", &w, &h) == 2 && w != 0 && h != 0) {
            size = {w, h};
        }
        return size;
    }();
    return canvas;
}
/// The viewport covers exactly the canvas.
inline bool NativeViewport(float width, float height) {
    const CanvasSize canvas = Canvas();
    return std::fabs(std::fabs(width) - static_cast<float>(canvas.width)) < 0.5f &&
           std::fabs(std::fabs(height) - static_cast<float>(canvas.height)) < 0.5f;
}
} // namespace UiComposition


/// The FSR 4 back end, until it lands: every record fails for good with `Problem`, so the
/// upscaler's fallbacks run; a test may put a double in its place.
class Fsr4Upscaler {
public:
    struct Image {
        vk::Image image{};
        vk::ImageView view{};
        u32 width = 0;
        u32 height = 0;
    };
    struct Frame {
        vk::CommandBuffer cmdbuf{};
        Image color, depth, motion, output;
        u32 render_width = 0;
        u32 render_height = 0;
        int preset = 0;
        float jitter[2]{};
        float frame_ms = 0;
        float near_plane = 0;
        float far_plane = 0;
        float vertical_fov = 0;
        float sharpness = 0;
        bool sharpen = false;
        bool reset = false;
        bool auto_exposure = false;
    };
    /// What a test puts in place of the back end: asked by every object.
    struct Double {
        virtual ~Double() = default;
        virtual bool Record(const Frame& frame) = 0;
        virtual const char* Problem() = 0;
        virtual bool Fatal() = 0;
    };
    static void SetDoubleForTests(Double* d) {
        test_double.store(d);
    }

    /// The depth input is reversed and infinite (the Torquen mode).
    static inline bool reversed_infinite_depth = false;

    Fsr4Upscaler(const Instance&, Scheduler&) {}

    bool Record(const Frame& frame) {
        if (Double* const d = test_double.load()) {
            return d->Record(frame);
        }
        fatal = true;
        return false;
    }
    const char* Problem() const {
        if (Double* const d = test_double.load()) {
            return d->Problem();
        }
        return fatal ? "the FSR 4 back end is not built into this program" : nullptr;
    }
    bool Fatal() const {
        if (Double* const d = test_double.load()) {
            return d->Fatal();
        }
        return fatal;
    }
    void ReleaseWhileRecording() {}

private:
    static inline std::atomic<Double*> test_double{nullptr};
    bool fatal = false;
};

} // namespace Vulkan
