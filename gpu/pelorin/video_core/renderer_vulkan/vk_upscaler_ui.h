// The UI at the output size: when the output is not 1920x1080 (or the game renders its scene
// smaller itself), the game's UI draws after the start of the UI phase go into an output-size UI
// image instead of its 1920x1080 target, their depth into an output-size depth image; at the next
// display pass the game's draw into a video-out display buffer goes into an output-size host image
// of that buffer, every read of the UI target in that pass reads the UI image, and the presenter
// shows the host image (`Displayed`) in place of the display buffer.
//
// Threads: everything runs where the rasterizer records draws, except `Displayed`, which runs
// where the presenter prepares a frame: both sides hold `display_mutex` for the display table. The
// barriers before a redirected pass and a redirected read go through `Scheduler::Record`.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class TextureCache;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

class UpscalerUi {
public:
    /// A picture that replaces a display buffer at present time; not owned.
    struct Display {
        vk::Image image{};
        vk::Format format{};
        u32 width{};
        u32 height{};
    };
    /// The attachment that replaces a guest render target.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout{};
        u32 width = 0;
        u32 height = 0;
        /// The UI image or UI depth: the draw may use canvas coordinates.
        bool native_ui = false;
    };
    /// The redirection state a render pass depends on, compared whole.
    struct Redirection {
        bool ui_phase = false;
        bool display_redirect = false;
        bool done_this_frame = false;
        u32 ui_color = 0;
        u32 ui_depth = 0;
        bool operator==(const Redirection&) const = default;
    };

    /// Reads whether the device can blit the D32_SFLOAT_S8_UINT depth; creates no image.
    UpscalerUi(const Instance& instance, Scheduler& scheduler, VideoCore::TextureCache& texture_cache,
               Runtime& runtime);
    /// Waits for the GPU when an image exists.
    ~UpscalerUi();
    UpscalerUi(const UpscalerUi&) = delete;
    UpscalerUi& operator=(const UpscalerUi&) = delete;

    /// At a frame start: the UI phase that ended is what the coming display pass composites.
    void OnFrameStart() {
        display_redirect = ui_phase;
        ui_phase = ui_read_barrier = false;
    }
    /// UI draws of this frame go to the UI image.
    bool Phase() const {
        return ui_phase;
    }
    /// The last UI phase is being composited: display passes and reads of its target are redirected.
    bool DisplayRedirect() const {
        return display_redirect;
    }
    /// The game's UI colour target of the current or last UI phase, and the depth whose copy is current.
    Common::SlotId Color() const {
        return ui_color;
    }
    Common::SlotId Depth() const {
        return ui_depth;
    }
    Redirection State(bool done_this_frame) const {
        return {ui_phase, display_redirect, done_this_frame, ui_color.index, ui_depth.index};
    }
    /// Starts the UI phase: the UI image holds the scene at the output size for the game's target
    /// `color`; `depth` is the game's depth whose copy the UI depth holds.
    void Enter(Common::SlotId color, Common::SlotId depth);

    /// (Re)creates the UI colour and depth images of w x h when a size or format changed, after
    /// the GPU is idle; prints the composition line with the scene's size.
    void Ensure(u32 w, u32 h, vk::Format color, vk::Format depth, u32 scene_width, u32 scene_height);
    /// The UI depth for the game's depth target `depth_id` (none: the far plane): its copy when
    /// the device can blit it, else the far plane.
    void PrepareDepth(Common::SlotId depth_id);
    /// A draw of the UI phase with the game's depth `depth`: the UI depth becomes its copy (the
    /// images made again for its format when needed).
    void TakeDepth(Common::SlotId depth, u32 scene_width, u32 scene_height);

    bool HasImage() const {
        return static_cast<bool>(ui_image);
    }
    vk::Image Image() const {
        return ui_image.image;
    }
    vk::Format Format() const {
        return ui_format;
    }
    u32 Width() const {
        return ui_width;
    }
    u32 Height() const {
        return ui_height;
    }
    /// An R8G8B8A8_UNORM storage view of the UI image, made on first use.
    vk::ImageView StorageView();
    /// The UI image's barrier from `from` to colour-attachment use (general layout) after `stage`/`access`.
    void ToAttachment(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                      vk::ImageLayout from = vk::ImageLayout::eGeneral);
    /// Fills the UI image with a linear scaling of `source` (`sw` x `sh`, in `layout`): columns
    /// `source_side` .. sw - `source_side` into `destination_side` .. width - `destination_side`,
    /// black bars beside them. Leaves the image ready for colour-attachment use.
    void ScaleFrom(vk::CommandBuffer cmdbuf, vk::Image source, vk::ImageLayout layout, u32 sw, u32 sh,
                   s32 source_side, s32 destination_side);

    /// Whether the first colour attachment `color` is replaced by `target`.
    bool RedirectColor(Common::SlotId color, const VideoCore::ImageViewInfo& view_info, Target& target);
    /// Whether the depth attachment `depth` is replaced by `target`.
    bool RedirectDepth(Common::SlotId depth, Target& target);
    /// Whether a read of `image` in the display pass reads the UI image.
    bool RedirectsRead(Common::SlotId image) const {
        return display_redirect && image == ui_color;
    }
    /// Whether a sampled image's `view` and `layout` were replaced by the UI image's.
    bool RedirectRead(Common::SlotId image, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                      vk::ImageLayout& layout);
    /// True when an output-size picture replaces the buffer at `address` (into `display`). Any thread.
    bool Displayed(VAddr address, Display& display);

    /// UI images made, and host buffers made (for tests).
    u32 UiBuilds() const {
        return ui_builds;
    }
    u32 DisplayBuilds() const {
        return display_builds;
    }
    /// What tests read of the UI depth and the display pass, by value.
    struct Probe {
        vk::ImageView depth_view{};
        vk::Format depth_format{};
        /// The barrier before the first redirected read of this display pass was recorded.
        bool read_barrier = false;
    };
    Probe ProbeForTests() const {
        return {ui_depth_view ? *ui_depth_view : vk::ImageView{}, ui_depth_format, ui_read_barrier};
    }

private:
    /// One cached view of a host image.
    struct MirrorView {
        vk::Format format{};
        vk::ComponentMapping mapping{};
        vk::UniqueImageView view;
    };
    /// The output-size host image that replaces one video-out display buffer.
    struct DisplayImage {
        VideoCore::UniqueImage image;
        std::vector<MirrorView> views;
        vk::Format format{};
        u32 width = 0;
        u32 height = 0;
        /// The last display pass of this buffer was redirected into `image`.
        bool valid = false;
    };
    /// A cached view of `image` from `views`.
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& views, vk::Format format,
                         vk::ComponentMapping mapping);

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    bool depth_blit = false;

    Common::SlotId ui_color{};
    Common::SlotId ui_depth{};
    bool ui_phase = false;
    bool display_redirect = false;
    bool ui_read_barrier = false;
    VideoCore::UniqueImage ui_image;
    VideoCore::UniqueImage ui_depth_image;
    std::vector<MirrorView> ui_views;
    vk::UniqueImageView ui_storage_view;
    vk::UniqueImageView ui_depth_view;
    u32 ui_width = 0;
    u32 ui_height = 0;
    vk::Format ui_format{};
    vk::Format ui_depth_format{};
    std::mutex display_mutex;
    std::unordered_map<u64, DisplayImage> displays;
    u32 ui_builds = 0;
    u32 display_builds = 0;
};

} // namespace Vulkan
