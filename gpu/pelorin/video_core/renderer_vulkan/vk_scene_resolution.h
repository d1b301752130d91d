// Scene proxies: for each eligible game render target and level, an image of the raster size that
// scene passes render into instead of the native image, kept coherent with it by nearest-neighbour
// fills (native to proxy) and resolves (proxy to native), by blit or by a depth-resampling draw.
//
// Threads: everything runs on the thread that records into the draw scheduler (the GPU command
// thread, or the draw-recording thread while the draw pipe is on); nothing here takes a lock of
// its own. Recorded commands capture handles and values only, so they replay on the recorder
// thread. Only `reclaim` crosses into shared state, under the texture cache's lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/scene_resolution.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;

class SceneTargets final : public SceneTargetAccess {
public:
    using Size = SceneResolution::Size;
    using Coherence = SceneResolution::Coherence;
    /// The image now in a slot, when its uid matches (uid 0: any), or null. A slot's image always
    /// lives at the same address, whichever image it holds (as in the texture cache's slot vector).
    using Lookup = std::function<VideoCore::Image*(Common::SlotId, u64)>;
    /// Frees at least the given bytes of unused textures if it can; the bytes freed.
    using Reclaim = std::function<u64(u64)>;

    /// Levels beyond this are never proxied: a level fits in the key's low four bits.
    static constexpr u32 MaxLevels = 16;
    /// Accesses after which the native image holds a newer picture than its proxies.
    static constexpr vk::AccessFlags2 NativeWriteAccess =
        vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eShaderStorageWrite |
        vk::AccessFlagBits2::eColorAttachmentWrite | vk::AccessFlagBits2::eDepthStencilAttachmentWrite |
        vk::AccessFlagBits2::eTransferWrite | vk::AccessFlagBits2::eMemoryWrite;

    /// One proxy: one level of one native image.
    struct Entry {
        Common::SlotId source{};
        u64 uid = 0;
        u32 level = 0;
        VideoCore::UniqueImage image;
        std::vector<std::pair<VideoCore::ImageViewInfo, vk::UniqueImageView>> views;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        Coherence state{};
    };

    /// What callers render into, sample or read.
    struct Target {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout{};
        vk::ImageUsageFlags usage{};
    };

    /// Over the texture cache: lookup reads its slots, reclaim evicts unused textures.
    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, VideoCore::TextureCache& cache);
    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, Lookup lookup);
    ~SceneTargets();

    SceneTargets(const SceneTargets&) = delete;
    SceneTargets& operator=(const SceneTargets&) = delete;

    /// Optimal-tiling features of `format`, asked of the device once.
    vk::FormatFeatureFlags Features(vk::Format format);
    /// Makes `Features` answer `features` for `format` (a test seam for other devices' formats).
    void SetFeaturesForTest(vk::Format format, vk::FormatFeatureFlags features);
    bool Blittable(vk::Format format);
    /// A depth image copied by the resampling draw rather than by a blit.
    bool ShaderResampled(const VideoCore::Image& image);
    bool Eligible(const VideoCore::Image& image);
    /// Eligible and exactly 1920x1080.
    bool EligibleScene(const VideoCore::Image& image);
    Size ProxySize(const VideoCore::Image& image, u32 level) const;

    /// Sets the raster size; on a change resolves and drops every proxy. True when it changed.
    bool SetSize(Size new_size);
    /// Resolves every dirty proxy whose image is still there.
    void ResolveAll();
    /// The entry of `level` of the image in slot `id` (which must hold one), made on first use and
    /// filled when not valid.
    Entry& Get(Common::SlotId id, u32 level) {
        // A recent entry of this slot and level still belongs to the image there while the uids
        // agree: the slot's storage holds a live image (the caller's guarantee), so no lookup.
        if (level < MaxLevels) {
            const u64 slot = SlotKey(id, level);
            for (const Recent& r : recent) {
                if (r.slot == slot && r.image->image_uid == r.entry->uid && r.entry->state.valid) {
                    return *r.entry;
                }
            }
        }
        return GetSlow(id, level);
    }
    /// A view of the proxy, made once per distinct view info.
    vk::ImageView View(Entry& entry, const VideoCore::Image& image, const VideoCore::ImageViewInfo& info);
    /// The proxy to render into, in attachment layout; marks it written.
    Target Attachment(Common::SlotId id, const VideoCore::ImageViewInfo& info);
    /// Whether sampling `level` (of `levels`) should use the proxy.
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 levels) const;
    /// Puts the existing proxy of (image, level) in shader-read-only layout.
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level);
    /// The proxy to sample instead of the native image, or none.
    std::optional<Target> SampleProxy(const VideoCore::Image& image, const VideoCore::ImageViewInfo& info);
    /// The level 0 proxy, filled if needed, in `layout` for the given use (a copy or blit reads it
    /// in the transfer source layout).
    Target Read(Common::SlotId id, const VideoCore::ImageViewInfo& info, vk::PipelineStageFlags2 stages,
                vk::AccessFlags2 access, vk::ImageLayout layout = vk::ImageLayout::eGeneral);
    /// Called by the transfer runtime before it touches `image`: dirty proxies are resolved, and a
    /// write leaves them to be refilled.
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) override;

    /// Records the fill (native to proxy) or the resolve (proxy to native) of the entry's level.
    void Copy(Entry& entry, VideoCore::Image& image, bool to_native);
    /// Records one barrier on the proxy from its recorded layout to `layout`.
    void Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout, vk::PipelineStageFlags2 stages,
                    vk::AccessFlags2 access);
    /// Records one depth (and stencil) resampling pass from `src` into `dst`.
    void Resample(vk::Image src, vk::Image dst, const VideoCore::Image& image, vk::Extent2D extent);
    vk::Pipeline ResamplePipeline(vk::Format format, bool stencil);

    /// The entry of (image, level), or null.
    Entry* Find(const VideoCore::Image& image, u32 level) const;
    std::size_t EntryCount() const {
        return entries.size();
    }

    bool debug = false;
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    Lookup lookup;
    Reclaim reclaim;
    /// Answers whether the caller is on the recording thread; the rasterizer installs it, and the
    /// texture-cache lookup asserts it.
    std::function<bool()> on_recording_thread;
    /// Stands in for `UniqueImage::TryCreate` of the proxies when set (a test seam).
    std::function<bool(VideoCore::UniqueImage&, const vk::ImageCreateInfo&)> create_proxy;
    Size size{1920, 1080};
    bool copying = false;
    bool force_stencil_bits = false;
    /// The device writes stencil from fragment shaders; read at construction.
    bool stencil_export = false;
    u64 generation = 0;
    /// Uids of the images that have proxies, which are kept in step with them: the bind helper
    /// leaves those images to the recording thread.
    std::unordered_set<u64> tracked;

private:
    void CreateResampleResources();
    /// Makes the proxy image of `entry` for (image, level), reclaiming memory between tries.
    void MakeProxy(Entry& entry, const VideoCore::Image& image, u32 level);
    bool HalfAllowed() const;
    bool StencilBitsMode(const VideoCore::Image& image) const;
    static u64 Key(u64 uid, u32 level) {
        return (uid << 4) | level;
    }
    static u64 SlotKey(Common::SlotId id, u32 level) {
        return (u64{id.index} << 4) | level;
    }
    /// Get past the recent slots' answer for (slot, level): through the lookup.
    Entry& GetSlow(Common::SlotId id, u32 level);

    /// A recently used entry, with the slot and the image it was last asked for through.
    struct Recent {
        static constexpr u64 NoSlot = ~u64{0};
        u64 key = 0;
        u64 slot = NoSlot; ///< SlotKey; while set, image and entry are too
        const VideoCore::Image* image = nullptr;
        Entry* entry = nullptr;
    };

    std::unordered_map<u64, std::unique_ptr<Entry>> entries;
    std::array<vk::FormatFeatureFlags, 256> format_table{};
    std::array<bool, 256> format_known{};
    std::unordered_map<u32, vk::FormatFeatureFlags> format_features;
    std::array<Recent, 8> recent{};
    u32 recent_next = 0;

    vk::ShaderModule fs_tri_vert{};
    vk::ShaderModule depth_frag{};
    vk::ShaderModule depth_stencil_frag{};
    vk::ShaderModule stencil_bits_frag{};
    vk::DescriptorSetLayout resample_set_layout{};
    vk::PipelineLayout resample_layout{};
    std::vector<std::pair<std::pair<vk::Format, bool>, vk::Pipeline>> resample_pipelines;
};

} // namespace Vulkan
