// STAND-IN: the least of frame generation and of the FSR 4 and DLSS back ends, until the back ends
// land and replace this unit: frame generation is never wanted unless a test installs a double, FSR
// 4 fails for good at its first record and the DLSS bridge is never loaded. The UI canvas size
// stays here until the UI-at-output-size work lands.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <array>
#include <functional>
#include <optional>
#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class SceneTargets;
class FrameGenerator;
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
/// upscaler's fallbacks run.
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

    /// The depth input is reversed and infinite (the Torquen mode).
    static inline bool reversed_infinite_depth = false;

    Fsr4Upscaler(const Instance&, Scheduler&) {}

    bool Record(const Frame&) {
        fatal = true;
        return false;
    }
    const char* Problem() const {
        return fatal ? "the FSR 4 back end is not built into this program" : nullptr;
    }
    bool Fatal() const {
        return fatal;
    }
    void ReleaseWhileRecording() {}

private:
    bool fatal = false;
};

/// The DLSS bridge, until it lands: never loaded (what happens here without its libraries).
class Dlss {
public:
    static Dlss* Get() {
        return nullptr;
    }
    bool Available() const {
        return false;
    }
    const char* Problem() const {
        return "ostlen_dlss.so and nvngx_dlss.so are not installed";
    }
};

/// Frame generation as the presenter uses it. Threads: preparation (GPU command thread) and the
/// present step read `Wanted`/`WantedCount`; everything else runs in preparation.
class FrameGenerator {
public:
    struct Output {
        vk::Image image{};
        vk::ImageView view{};
    };

    /// What a test puts in place of the generator: it is asked instead of the settings.
    struct Double {
        virtual ~Double() = default;
        virtual u32 WantedCount() = 0;
        virtual vk::ImageView Hudless(vk::Format format, vk::Extent2D& size) = 0;
        virtual u32 Generate(vk::CommandBuffer cmdbuf, vk::Image frame, vk::ImageView frame_view,
                             vk::Image hudless, vk::ImageView hudless_view, u32 width, u32 height,
                             std::span<const Output> outputs) = 0;
        virtual void Skip() {}
        virtual void Release() {}
    };
    /// Installs (or clears with null) the double used by every generator. Before the presenter.
    static void SetDoubleForTests(Double* d);

    FrameGenerator(const Instance& instance, Scheduler& scheduler);

    /// Whether frame generation is switched on: never without a double.
    bool Wanted() const;
    /// Generated pictures per game frame wanted, 0 to 3.
    u32 WantedCount() const;
    /// The picture before the UI of this frame, or null.
    vk::ImageView Hudless(vk::Format format, vk::Extent2D& size);
    /// Records generation into `cmdbuf`; the outputs are left in GENERAL. Returns how many it filled.
    u32 Generate(vk::CommandBuffer cmdbuf, vk::Image frame, vk::ImageView frame_view, vk::ImageUsageFlags usage,
                 vk::Image hudless, vk::ImageView hudless_view, u32 width, u32 height,
                 std::span<const Output> outputs);
    void Skip();
    void Release();
};

} // namespace Vulkan
