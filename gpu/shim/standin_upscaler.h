// STAND-IN: the least of the temporal upscaler and of frame generation, until the upscaling and
// frame-generation subsystems land and replace this unit: the objects the rasterizer creates and
// owns beside the scene targets, and what the presenter calls. The upscaler is off and in no game
// mode, so no pass renders into a scene proxy and the upscaler never holds a
// replacement picture, and frame generation is never wanted unless a test installs a double. The
// object motion and the camera motion are the real ones.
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


/// The temporal upscaler: the fields and hooks draw recording reads, and the presenter's display
/// hand-over (through the rasterizer). Threads: the recording thread; the presenter's constructor
/// and destructor (`SetFrameGenerator`) and frame preparation.
class TemporalUpscaler {
public:
    /// A picture that replaces a display buffer at present time; not owned.
    struct Display {
        vk::Image image{};
        vk::Format format{};
        u32 width{};
        u32 height{};
    };

    TemporalUpscaler(const Instance&, Scheduler&, VideoCore::TextureCache&, Runtime&, CameraMotion&, SceneTargets&) {}

    /// Torquen's TAA resolve programs.
    static bool IsTqTaa(u64 hash) {
        return hash == 0x403f86d4 || hash == 0x430587e6 || hash == 0xfdd72cf1;
    }

    /// True when the frame's history must restart; never here.
    bool OnFrameStart() {
        return false;
    }
    /// The dispatch hook; calls `on_dispatch` when a test installed it.
    void OnDispatch(u64 hash) {
        if (on_dispatch) {
            on_dispatch(hash);
        }
    }
    std::function<void(u64)> on_dispatch;
    // Hooks around each recorded draw.
    void OnDraw(u64, Common::SlotId, Common::SlotId, bool) {}
    void OnTqDraw(VAddr) {}
    void OnTqDisplayDraw(Common::SlotId) {}
    void OnHvDisplayDraw() {}

    // The Torquen resolve replacement: the game's TAA buffers as host buffer ranges.
    struct TqBuffer {
        vk::Buffer buffer{};
        u64 offset = 0;
        u64 size = 0;
    };
    struct TqInputs {
        std::array<TqBuffer, 3> buffers{};
        std::array<u32, 3> dword_offsets{};
        float tan_half_fov_y = 0.0f;
    };
    /// Whether the upscale ran in place of the game's resolve: never here, unless a test installed
    /// `run_torquen` to answer.
    bool RunTorquen(const TqInputs& inputs) {
        return run_torquen ? run_torquen(inputs) : false;
    }
    std::function<bool(const TqInputs&)> run_torquen;
    // Target hooks of render-state preparation: they only watch which images the game renders.
    void OnColorTarget(Common::SlotId) {}
    void OnTqGBuffer(Common::SlotId, Common::SlotId) {}
    void OnTqSceneColor(Common::SlotId) {}
    void OnSceneColor(Common::SlotId) {}
    void OnBlendedSceneDraw() {}
    void OnSceneComposite() {}
    float SceneMipBias() const {
        return 0.0f;
    }
    bool RasterScaling() const {
        return false;
    }
    bool TqMode() const {
        return tq_mode;
    }
    /// Texture binding's hooks: the upscaler claims no composite and redirects no sampled view.
    bool TqComposites(Common::SlotId) const {
        return false;
    }
    template <typename ViewInfo>
    void RedirectSampled(Common::SlotId, const ViewInfo&, vk::ImageView&, vk::ImageLayout&) {}

    void SetFrameGenerator(FrameGenerator* generator) {
        frame_generator = generator;
    }
    FrameGenerator* GetFrameGenerator() const {
        return frame_generator;
    }
    /// True when an output-size picture replaces the buffer at `address`; never here.
    bool DisplayOverride(VAddr address, Display& display);
    /// True when the display picture of texture-cache image `image_id` was reconstructed; never here.
    bool UpscaleHvDisplay(Common::SlotId image_id, Display& display);

    bool enabled = false;
    bool hv_mode = false;
    bool tq_mode = false;
    bool tq_late = false;
    bool ui_phase = false;
    bool display_redirect = false;
    bool done_this_frame = false;
    Common::SlotId hv_velocity{};
    Common::SlotId tq_depth{};
    Common::SlotId ui_color{};
    Common::SlotId ui_depth{};
    float jitter[2]{};

private:
    FrameGenerator* frame_generator = nullptr;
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
