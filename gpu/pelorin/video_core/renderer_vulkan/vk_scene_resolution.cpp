/*
 * Gives render targets of 1920x1080 or 960x540 a proxy image at another raster size and keeps the
 * two in step by copying between them on demand. Attachment and Read obtain an entry through Get,
 * which makes the proxy and fills it from the native image when it is not valid. SampleProxy only
 * uses a proxy that is already current, while NativeAccess must run before the native image is
 * touched, so that newer proxy content is copied back first. Copy is the single path in both
 * directions and picks either a blit or, for some depth formats, the draw in Resample. Commands go
 * through the scheduler, so entry layouts and states follow recording order, not GPU progress.
 */
#include "video_core/renderer_vulkan/vk_scene_resolution.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "shim/common/assert.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/texture_cache.h"

#include "depth_resample_frag.h"
#include "depth_stencil_bits_frag.h"
#include "depth_stencil_resample_frag.h"
#include "fs_tri_vert.h"

namespace Vulkan {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;
using Aspect = vk::ImageAspectFlagBits;

/// What the reclaim is asked for between the tries of a proxy allocation.
constexpr std::array<u64, 3> ReclaimSteps{0x4000000, 0x10000000, 0x40000000};

/// The stencil values of bits mode, in draw order: 0 writes depth everywhere, then one bit each.
constexpr std::array<u32, 9> StencilBitValues{0, 1, 2, 4, 8, 16, 32, 64, 128};

bool IsDepth(const VideoCore::Image& image) {
    return image.info.props.is_depth != 0;
}

// An image without a backing yields eUndefined, so callers can ask for the format before they have
// checked the backing.
vk::Format BackingFormat(const VideoCore::Image& image) {
    return image.backing != nullptr ? image.backing->image.image_ci.format : vk::Format::eUndefined;
}

} // namespace

// Delegates with a lookup built on the texture cache. The lambda captures this before the object
// is complete, which works because it is only stored at that point and reads on_recording_thread
// when it is called. An unset on_recording_thread lets the assertion pass.
SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           VideoCore::TextureCache& cache)
    : SceneTargets(instance_, scheduler_, runtime_, [this, &cache](Common::SlotId id, u64 uid) -> VideoCore::Image* {
          // No lock: the slot table changes only on the recording thread (the bind helper never
          // registers images), and every caller of this lookup is on that thread.
          ASSERT_MSG(!on_recording_thread || on_recording_thread(), "scene proxy lookup off the recording thread");
          // Liveness has to be tested before GetImage, because the slot may have been freed since
          // the caller stored its id.
          if (!cache.IsLiveImage(id)) {
              return nullptr;
          }
          VideoCore::Image& image = cache.GetImage(id);
          // A uid of 0 accepts whatever image holds the slot now. A nonzero uid must match, so a
          // slot reused by a different image gives null instead of the wrong image.
          return uid == 0 || uid == image.image_uid ? &image : nullptr;
      }) {
    // Set here because the delegated constructor knows no cache. When that constructor is used
    // directly, reclaim stays empty and MakeProxy counts 0 bytes freed for each step.
    reclaim = [&cache](u64 bytes) {
        std::scoped_lock lock{cache.GetMutex()};
        return cache.ReclaimMemoryFor(0, 0, bytes);
    };
}

// Takes any lookup, so the class can work without a texture cache. The order matters:
// force_stencil_bits and stencil_export must hold their final values before
// CreateResampleResources, which chooses the fragment shaders from them.
SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_, Lookup lookup_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, lookup{std::move(lookup_)} {
    runtime.scene_targets = this;
    const char* bits = std::getenv("KQ_SCENE_STENCIL_BITS");
    // Only the first character counts: "1" and "10" both force bits mode, while "0", an empty
    // value or an unset variable leave it off.
    force_stencil_bits = bits != nullptr && bits[0] == '1';
    stencil_export = instance.IsShaderStencilExportSupported();
    CreateResampleResources();
}

// Waits for the GPU first, since submitted work may still use the pipelines and proxies destroyed
// below. The runtime's pointer is cleared so that it does not keep the address of a dead object.
SceneTargets::~SceneTargets() {
    scheduler.Finish();
    runtime.scene_targets = nullptr;
    const vk::Device device = instance.GetDevice();
    while (!resample_pipelines.empty()) {
        device.destroyPipeline(resample_pipelines.back().second);
        resample_pipelines.pop_back();
    }
    device.destroyPipelineLayout(resample_layout);
    device.destroyDescriptorSetLayout(resample_set_layout);
    // One of depth_stencil_frag and stencil_bits_frag is null, because CreateResampleResources
    // compiles just one of them. Vulkan ignores the destruction of a null handle.
    for (const vk::ShaderModule module : {fs_tri_vert, depth_frag, depth_stencil_frag, stencil_bits_frag}) {
        device.destroyShaderModule(module);
    }
    // The records in recent hold raw pointers into entries, so they are dropped before the entries
    // they point to.
    recent = {};
    entries.clear();
}

// Asks the driver once per format and remembers the optimal tiling features. Low format values
// index a flat table, with format_known telling an unasked format from one with no features.
// Values past the table, such as those of extension formats, which start above 1000000000, go to a
// map.
vk::FormatFeatureFlags SceneTargets::Features(vk::Format format) {
    const u32 value = static_cast<u32>(format);
    if (value < format_table.size()) {
        if (!format_known[value]) {
            format_table[value] = instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
            format_known[value] = true;
        }
        return format_table[value];
    }
    // try_emplace finds or adds in one lookup, and inserted is true just the first time, which is
    // when the driver has to be asked.
    const auto [it, inserted] = format_features.try_emplace(value);
    if (inserted) {
        it->second = instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
    }
    return it->second;
}

// Writes into the same two stores that Features reads and marks the value as known, so later calls
// see the given features and do not ask the driver.
void SceneTargets::SetFeaturesForTest(vk::Format format, vk::FormatFeatureFlags features) {
    const u32 value = static_cast<u32>(format);
    if (value < format_table.size()) {
        format_table[value] = features;
        format_known[value] = true;
    } else {
        format_features[value] = features;
    }
}

// Needs both blit directions, because a proxy is filled from the native image and later resolved
// back into an image of the same format.
bool SceneTargets::Blittable(vk::Format format) {
    constexpr vk::FormatFeatureFlags Blit = vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    return (Features(format) & Blit) == Blit;
}

// Tells whether an image is copied by drawing instead of blitting: a depth image whose format
// cannot be blitted, or any depth image when bits mode is forced. Copy spells out the same
// condition for shader_path, so a change here has to be made there too; otherwise Eligible could
// admit an image that Copy then tries to blit.
bool SceneTargets::ShaderResampled(const VideoCore::Image& image) {
    if (!IsDepth(image)) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    if (Blittable(format) && !force_stencil_bits) {
        return false;
    }
    // The image is sampled when it is the source and is the depth attachment when it is the
    // target, and each copy direction swaps those roles, so the format needs both features.
    constexpr vk::FormatFeatureFlags Needed =
        vk::FormatFeatureFlagBits::eSampledImage | vk::FormatFeatureFlagBits::eDepthStencilAttachment;
    if ((Features(format) & Needed) != Needed) {
        return false;
    }
    // One draw can write arbitrary stencil values only if the fragment shader can export them.
    // Without that, a stencil image is accepted just when bits mode is forced.
    if ((image.aspect_mask & Aspect::eStencil) && !stencil_export) {
        return force_stencil_bits;
    }
    return true;
}

// Half-size targets need a raster size that halves exactly. For example 1280x720 gives 640x360,
// while a width of 1365 would lose half a pixel and is refused.
bool SceneTargets::HalfAllowed() const {
    return size.width % 2 == 0 && size.height % 2 == 0 &&
           !AmdGpu::OptimizationDisabled(AmdGpu::OptSceneHalfResolution);
}

// Decides whether an image may have a proxy at all. Size is matched exactly against 1920x1080 and
// 960x540, and the shape must be what MakeProxy and Copy handle: one slice, one layer, one sample
// and no block compression.
bool SceneTargets::Eligible(const VideoCore::Image& image) {
    const VideoCore::ImageInfo& info = image.info;
    const bool full = info.size.width == 1920 && info.size.height == 1080;
    const bool half = info.size.width == 960 && info.size.height == 540 && HalfAllowed();
    if (!full && !half) {
        return false;
    }
    if (info.size.depth != 1 || info.resources.layers != 1 || info.num_samples != 1 || info.props.is_block) {
        return false;
    }
    // The sample count is checked on the backing as well as on the guest description, because the
    // proxy copies its create info from the backing.
    if (image.backing == nullptr || !image.backing->image || image.backing->num_samples != 1) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    if (info.resources.levels <= 1) {
        return Blittable(format) || ShaderResampled(image);
    }
    // Mip chains are accepted only for half-size colour images. The draw in Resample works on
    // level 0 alone, so images with more levels have to be blittable, and MaxLevels keeps each
    // level within the range that Find and GetSlow accept.
    return !full && !IsDepth(image) && info.resources.levels <= MaxLevels && Blittable(format);
}

bool SceneTargets::EligibleScene(const VideoCore::Image& image) {
    return image.info.size.width == 1920 && image.info.size.height == 1080 && Eligible(image);
}

// Scales the raster size to the image and mip level. With a raster size of 1280x720, a 1920x1080
// image at level 0 gets 1280x720, and a 960x540 image at level 2 starts from 640x360 and gets
// 160x90. Each side is kept at 1 or more, since Vulkan forbids an empty extent.
SceneTargets::Size SceneTargets::ProxySize(const VideoCore::Image& image, u32 level) const {
    Size base = size;
    const bool full = image.info.size.width == 1920 && image.info.size.height == 1080;
    if (!full && image.info.size.width == 960 && image.info.size.height == 540 && HalfAllowed()) {
        base = {base.width >> 1, base.height >> 1};
    }
    return {std::max(base.width >> level, 1u), std::max(base.height >> level, 1u)};
}

// Changes the raster size while running and returns false if nothing changed. It stalls until the
// GPU is idle, so it is not meant for each frame.
bool SceneTargets::SetSize(Size new_size) {
    if (new_size == size) {
        return false;
    }
    // Proxies must be copied back while they still exist, and Finish must follow so that those
    // copies have ended before the images are freed. New proxies of the new size appear on the
    // next Get. The images keep their scene_proxy flag, which is harmless because Find then
    // returns null for them.
    ResolveAll();
    scheduler.Finish();
    recent = {};
    entries.clear();
    // Lets holders of earlier targets notice that the handles they got from this class no longer
    // exist.
    ++generation;
    size = new_size;
    std::printf("Scene resolution: raster %ux%u, half-resolution targets %ux%u, UI 1920x1080 (live)\n", size.width,
                size.height, size.width / 2, size.height / 2);
    return true;
}

// Copies every dirty proxy back to its native image. Entries that are not dirty are skipped, as
// the native image has nothing to gain from them.
void SceneTargets::ResolveAll() {
    for (auto& [key, entry] : entries) {
        if (!entry->state.dirty) {
            continue;
        }
        // The lookup passes the stored uid, so an entry whose image is gone, or whose slot now
        // holds another image, is passed over.
        if (VideoCore::Image* image = lookup(entry->source, entry->uid)) {
            Copy(*entry, *image, true);
        }
    }
}

// Never creates or fills anything. Null means there is no proxy for this level, and a returned
// entry may still be out of date, so callers check its state.
SceneTargets::Entry* SceneTargets::Find(const VideoCore::Image& image, u32 level) const {
    // Higher levels would run into the uid bits of the key.
    if (level >= MaxLevels) {
        return nullptr;
    }
    const auto it = entries.find(Key(image.image_uid, level));
    return it != entries.end() ? it->second.get() : nullptr;
}

// Finds or makes the proxy of one level and returns it filled. Entries are keyed by image uid, not
// by slot, so a reused slot cannot pick up the previous image's proxy. The map stores unique_ptr,
// which keeps an Entry at the same address when the map grows; recent and the returned reference
// rely on that.
SceneTargets::Entry& SceneTargets::GetSlow(Common::SlotId id, u32 level) {
    VideoCore::Image* image = lookup(id, 0);
    ASSERT_MSG(image != nullptr, "scene proxy of an empty slot");
    ASSERT_MSG(level < MaxLevels, "scene proxy of level {}", level);
    const u64 key = Key(image->image_uid, level);
    Recent* hit = nullptr;
    for (Recent& r : recent) {
        if (r.entry != nullptr && r.key == key) {
            hit = &r;
            break;
        }
    }
    if (hit == nullptr) {
        auto [it, inserted] = entries.try_emplace(key);
        // Set before anything is filled, because ProxyCurrent and NativeAccess return early for
        // images without this flag.
        image->scene_proxy = true;
        if (inserted) {
            it->second = std::make_unique<Entry>();
            Entry& made = *it->second;
            made.source = id;
            made.uid = image->image_uid;
            made.level = level;
            MakeProxy(made, *image, level);
            tracked.insert(image->image_uid);
        }
        // Records are replaced in turn: recent_next only counts up, and the remainder picks the
        // oldest written place. Overwriting one loses no data, since the entry itself stays in the
        // map.
        hit = &recent[recent_next % recent.size()];
        *hit = Recent{.key = key, .entry = it->second.get()};
        ++recent_next;
    }
    // Refreshed on a hit as well, so the record names the slot and the image pointer that were
    // just looked up.
    hit->slot = SlotKey(id, level);
    hit->image = image;
    Entry& entry = *hit->entry;
    // Covers both a new entry and one whose native image was written since the last fill. An entry
    // that is still valid costs no copy.
    if (!entry.state.valid) {
        Copy(entry, *image, false);
    }
    return entry;
}

// Creates the proxy from the native image's create info, so format, usage and flags match, and
// changes only the extent and the level count. Each mip level has its own single-level proxy.
void SceneTargets::MakeProxy(Entry& entry, const VideoCore::Image& image, u32 level) {
    vk::ImageCreateInfo image_ci = image.backing->image.image_ci;
    // The saved chain belonged to the creation of the native image, and its pointers need not
    // still be alive.
    image_ci.pNext = nullptr;
    const Size extent = ProxySize(image, level);
    image_ci.extent = vk::Extent3D{extent.width, extent.height, 1};
    image_ci.mipLevels = 1;
    entry.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    const auto try_create = [&] {
        // create_proxy, when set, stands in for the real allocation, which allows failures to be
        // produced on purpose.
        return create_proxy ? create_proxy(entry.image, image_ci) : entry.image.TryCreate(image_ci);
    };
    bool created = try_create();
    if (!created) {
        u64 freed = 0;
        // Asks for more on each round: 64 MiB, then 256 MiB, then 1 GiB, with a new try after
        // each. Together with the first attempt that makes at most four tries, and the loop stops
        // at the first success.
        for (std::size_t step = 0; !created && step < ReclaimSteps.size(); ++step) {
            freed += reclaim ? reclaim(ReclaimSteps[step]) : 0;
            created = try_create();
        }
        // Printed whether or not the reclaim helped, and flushed before the assertion so that the
        // message is not lost if the program stops there. The shift by 20 turns bytes into MiB.
        std::printf("GPU: video memory full: %llu MiB of unused textures freed for a %ux%u scene target%s\n",
                    static_cast<unsigned long long>(freed >> 20), extent.width, extent.height,
                    created ? "" : ", not enough");
        std::fflush(stdout);
        ASSERT_MSG(created, "Failed allocating image with error {}",
                   vk::to_string(vk::Result::eErrorOutOfDeviceMemory));
    }
    SetObjectName(instance.GetDevice(), entry.image.image, "Scene proxy {}x{} level {} of {}x{} {}", extent.width,
                  extent.height, level, image.info.size.width, image.info.size.height,
                  vk::to_string(image_ci.format));
}

// Returns a view of the proxy for the given view info, creating it once and keeping it in the
// entry, so the handle lives as long as the entry. The mip level in info is not used for the
// range, because a proxy has only level 0.
vk::ImageView SceneTargets::View(Entry& entry, const VideoCore::Image& image, const VideoCore::ImageViewInfo& info) {
    for (const auto& [view_info, view] : entry.views) {
        if (view_info == info) {
            return *view;
        }
    }
    const bool depth = IsDepth(image);
    const vk::Format format = depth ? entry.image.image_ci.format : info.format;
    // For depth images is_storage selects the aspects: attachments need depth and stencil
    // together, whereas a sampled view may name only one aspect and takes depth. Attachment sets
    // the flag for this reason.
    const vk::ImageAspectFlags aspect =
        depth ? (info.is_storage ? image.aspect_mask : vk::ImageAspectFlags{Aspect::eDepth})
              : vk::ImageAspectFlags{Aspect::eColor};
    // Storage use only where the view's format allows it; the proxy's other uses come with it.
    vk::ImageViewUsageCreateInfo usage_ci{.usage = entry.image.image_ci.usage};
    if (!info.is_storage || !(Features(format) & vk::FormatFeatureFlagBits::eStorageImage)) {
        usage_ci.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    auto [result, view] = instance.GetDevice().createImageViewUnique({
        .pNext = &usage_ci,
        .image = entry.image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = LiverpoolToVK::ComponentMapping(info.mapping),
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}", vk::to_string(result));
    const vk::ImageView handle = *view;
    entry.views.emplace_back(info, std::move(view));
    return handle;
}

// Prepares the proxy as a render target and reports it as written. Get comes first because it may
// fill the proxy, and that changes its layout. The barrier is skipped when the layout already
// fits, since Transition ends the current rendering and would split up draws to the same target.
SceneTargets::Target SceneTargets::Attachment(Common::SlotId id, const VideoCore::ImageViewInfo& info) {
    VideoCore::Image* image = lookup(id, 0);
    ASSERT_MSG(image != nullptr, "scene proxy of an empty slot");
    Entry& entry = Get(id, info.range.base.level);
    if (IsDepth(*image)) {
        if (entry.layout != Layout::eDepthStencilAttachmentOptimal) {
            Transition(entry, image->aspect_mask, Layout::eDepthStencilAttachmentOptimal,
                       Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                       Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite);
        }
    } else if (entry.layout != Layout::eColorAttachmentOptimal) {
        Transition(entry, image->aspect_mask, Layout::eColorAttachmentOptimal, Stage::eColorAttachmentOutput,
                   Access::eColorAttachmentRead | Access::eColorAttachmentWrite);
    }
    // Reported when the target is handed out, not when a draw happens, so callers should ask for
    // an attachment only if they will render to it.
    entry.state.ProxyWrite();
    // The flag is set on a copy, which makes View include the stencil aspect for depth images. It
    // also gives the view its own cache key, apart from the sampled view of the same info.
    VideoCore::ImageViewInfo every_aspect = info;
    every_aspect.is_storage = true;
    return {entry.image.image, View(entry, *image, every_aspect), entry.layout, entry.image.image_ci.usage};
}

// True only if one colour level can be read from its proxy as it stands. Views of several levels
// are refused because each proxy holds one, and depth images are refused altogether. It is also
// false during Copy, which needs the native image itself.
bool SceneTargets::ProxyCurrent(const VideoCore::Image& image, u32 level, u32 levels) const {
    if (copying || !image.scene_proxy || levels != 1 || IsDepth(image)) {
        return false;
    }
    const Entry* entry = Find(image, level);
    return entry != nullptr && entry->state.valid;
}

// Moves an existing proxy to the sampling layout. The barrier names vertex, fragment and compute
// stages at once, so later samplers in any of these stages can skip it while the layout stays the
// same.
vk::ImageLayout SceneTargets::PrepareSample(const VideoCore::Image& image, u32 level) {
    Entry* entry = Find(image, level);
    ASSERT_MSG(entry != nullptr, "no scene proxy to sample");
    if (entry->layout != Layout::eShaderReadOnlyOptimal) {
        Transition(*entry, image.aspect_mask, Layout::eShaderReadOnlyOptimal,
                   Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader, Access::eShaderSampledRead);
    }
    return Layout::eShaderReadOnlyOptimal;
}

// Offers the proxy in place of the native image for sampling, or nothing if it is not current. It
// does not create or fill a proxy; the entry can be dereferenced because ProxyCurrent has just
// found it.
std::optional<SceneTargets::Target> SceneTargets::SampleProxy(const VideoCore::Image& image,
                                                              const VideoCore::ImageViewInfo& info) {
    if (!ProxyCurrent(image, info.range.base.level, info.range.extent.levels)) {
        return std::nullopt;
    }
    Entry& entry = *Find(image, info.range.base.level);
    PrepareSample(image, info.range.base.level);
    return Target{entry.image.image, View(entry, image, info), Layout::eShaderReadOnlyOptimal,
                  entry.image.image_ci.usage};
}

// Gives access to the level 0 proxy in the caller's stage and layout. The barrier is recorded even
// if the layout is unchanged, because the stages and access may differ from the previous use. No
// proxy write is reported here, so the access passed in should be a read.
SceneTargets::Target SceneTargets::Read(Common::SlotId id, const VideoCore::ImageViewInfo& info,
                                        vk::PipelineStageFlags2 stages, vk::AccessFlags2 access,
                                        vk::ImageLayout layout) {
    VideoCore::Image* image = lookup(id, 0);
    ASSERT_MSG(image != nullptr, "scene proxy of an empty slot");
    Entry& entry = Get(id, 0);
    Transition(entry, image->aspect_mask, layout, stages, access);
    return {entry.image.image, View(entry, *image, info), layout, entry.image.image_ci.usage};
}

// Must be called before the native image is used. Dirty levels are copied back, and a write then
// also marks the proxies as outdated, so that the next Get fills them again. The copying test
// stops the transitions made inside Copy from starting another copy.
void SceneTargets::NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) {
    if (copying || !image.scene_proxy) {
        return;
    }
    const bool write = static_cast<bool>(access & NativeWriteAccess);
    const u32 levels = std::min<u32>(image.info.resources.levels, MaxLevels);
    for (u32 level = 0; level < levels; ++level) {
        Entry* entry = Find(image, level);
        if (entry == nullptr) {
            continue;
        }
        // Resolves even ahead of a write, because the write may cover just part of the image and
        // the rest must hold the newest content.
        if (entry->state.dirty) {
            Copy(*entry, image, true);
        }
        if (write) {
            entry->state.NativeWrite();
        }
    }
}

// The export shader is missing when the device lacks stencil export or when bits mode was forced,
// so its absence alone tells which way stencil has to be written.
bool SceneTargets::StencilBitsMode(const VideoCore::Image& image) const {
    return (image.aspect_mask & Aspect::eStencil) && !depth_stencil_frag;
}

// Records a barrier for the proxy and notes the new layout. The source side waits for all commands
// and all memory access, since an entry does not remember its last use. The aspect must include
// both depth and stencil for a combined format, as both parts change layout together.
void SceneTargets::Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                              vk::PipelineStageFlags2 stages, vk::AccessFlags2 access) {
    // Image layouts cannot be changed inside dynamic rendering, so an open pass has to end first.
    scheduler.EndRendering();
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = Stage::eAllCommands,
        .srcAccessMask = Access::eMemoryRead | Access::eMemoryWrite,
        .dstStageMask = stages,
        .dstAccessMask = access,
        .oldLayout = entry.layout,
        .newLayout = layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = entry.image.image,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    };
    scheduler.Record([barrier](vk::CommandBuffer cmdbuf) {
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    });
    entry.layout = layout;
}

// Copies one level between native and proxy: to_native resolves, otherwise it fills. Both images
// are first moved to the layouts the chosen path needs, then the draw or blit is recorded and the
// entry's state updated. The copying flag is raised before the first transition so that
// NativeAccess and ProxyCurrent leave the native image alone.
void SceneTargets::Copy(Entry& entry, VideoCore::Image& image, bool to_native) {
    copying = true;
    scheduler.EndRendering();
    {
        const Runtime::TransferMark mark{runtime, to_native ? "scene proxy resolve" : "scene proxy fill", image};
        if (debug) {
            std::printf("Scene %s: %s %ux%u level %u\n", to_native ? "resolve" : "fill",
                        vk::to_string(image.info.pixel_format).c_str(), image.info.size.width,
                        image.info.size.height, entry.level);
        }
        const vk::Image native = image.GetImage();
        const vk::Image proxy = entry.image.image;
        const vk::Image src = to_native ? proxy : native;
        const vk::Image dst = to_native ? native : proxy;
        const vk::Format format = BackingFormat(image);
        constexpr vk::FormatFeatureFlags Needed =
            vk::FormatFeatureFlagBits::eSampledImage | vk::FormatFeatureFlagBits::eDepthStencilAttachment;
        // The same choice as in ShaderResampled. A depth format that can be blitted takes the blit
        // path unless bits mode is forced.
        const bool shader_path = IsDepth(image) && (!Blittable(format) || force_stencil_bits) &&
                                 (Features(format) & Needed) == Needed &&
                                 (!(image.aspect_mask & Aspect::eStencil) ||
                                  stencil_export || force_stencil_bits);
        const vk::Extent3D& reduced = entry.image.image_ci.extent;
        if (shader_path) {
            constexpr vk::PipelineStageFlags2 Tests = Stage::eEarlyFragmentTests | Stage::eLateFragmentTests;
            constexpr vk::AccessFlags2 Attach =
                Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite;
            if (to_native) {
                runtime.Transit(image, Layout::eDepthStencilAttachmentOptimal, Tests, Attach);
            } else {
                runtime.Transit(image, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                                Access::eShaderSampledRead);
            }
            // Brings the native image's pending barriers into the command stream ahead of the copy
            // that depends on them.
            runtime.FlushBarriers();
            if (to_native) {
                Transition(entry, image.aspect_mask, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                           Access::eShaderSampledRead);
            } else {
                Transition(entry, image.aspect_mask, Layout::eDepthStencilAttachmentOptimal, Tests, Attach);
            }
            // The draw covers the target, so its size is that of the destination: 1920x1080 for a
            // resolve, or for instance 1280x720 for a fill.
            const vk::Extent2D extent =
                to_native ? vk::Extent2D{image.info.size.width, image.info.size.height}
                          : vk::Extent2D{reduced.width, reduced.height};
            Resample(src, dst, image, extent);
        } else {
            VideoCore::SubresourceRange range{};
            // Only the level being copied changes layout; the other levels of the native image may
            // be in different use.
            range.base.level = static_cast<u16>(entry.level);
            range.extent = {1, 1};
            if (to_native) {
                runtime.Transit(image, Layout::eTransferDstOptimal, Stage::eTransfer, Access::eTransferWrite, range);
            } else {
                runtime.Transit(image, Layout::eTransferSrcOptimal, Stage::eTransfer, Access::eTransferRead, range);
            }
            runtime.FlushBarriers();
            if (to_native) {
                Transition(entry, image.aspect_mask, Layout::eTransferSrcOptimal, Stage::eTransfer,
                           Access::eTransferRead);
            } else {
                Transition(entry, image.aspect_mask, Layout::eTransferDstOptimal, Stage::eTransfer,
                           Access::eTransferWrite);
            }
            // Size of the native level, rounded down as Vulkan does for mips: level 3 of 960x540
            // is 120x67. The blit then scales between this and the proxy's own extent.
            const vk::Offset3D native_end{static_cast<s32>(std::max(image.info.size.width >> entry.level, 1u)),
                                          static_cast<s32>(std::max(image.info.size.height >> entry.level, 1u)), 1};
            const vk::Offset3D reduced_end{static_cast<s32>(reduced.width), static_cast<s32>(reduced.height), 1};
            // The proxy side is always level 0, because it has one level; the entry's level
            // applies to the native side alone.
            const u32 src_level = to_native ? 0 : entry.level;
            const u32 dst_level = to_native ? entry.level : 0;
            // Blits each aspect the image has: once for colour, twice for combined depth and
            // stencil. Nearest filtering is the only kind Vulkan allows for depth and stencil
            // formats.
            for (const Aspect aspect : {Aspect::eColor, Aspect::eDepth, Aspect::eStencil}) {
                if (!(image.aspect_mask & aspect)) {
                    continue;
                }
                const vk::ImageBlit region{
                    .srcSubresource = {aspect, src_level, 0, 1},
                    .srcOffsets = std::array{vk::Offset3D{}, to_native ? reduced_end : native_end},
                    .dstSubresource = {aspect, dst_level, 0, 1},
                    .dstOffsets = std::array{vk::Offset3D{}, to_native ? native_end : reduced_end},
                };
                scheduler.Record([src, dst, region](vk::CommandBuffer cmdbuf) {
                    cmdbuf.blitImage(src, Layout::eTransferSrcOptimal, dst, Layout::eTransferDstOptimal, region,
                                     vk::Filter::eNearest);
                });
            }
        }
        if (to_native) {
            entry.state.Resolved();
        } else {
            entry.state.CopiedToProxy();
        }
        copying = false;
    }
}

// Scales depth, and stencil if present, by drawing one triangle over the target. The caller must
// already have src in the shader read layout and dst in the depth attachment layout, and no
// rendering may be open.
void SceneTargets::Resample(vk::Image src, vk::Image dst, const VideoCore::Image& image, vk::Extent2D extent) {
    const vk::Format format = BackingFormat(image);
    const bool stencil = static_cast<bool>(image.aspect_mask & Aspect::eStencil);
    const bool bits = StencilBitsMode(image);
    const vk::Device device = instance.GetDevice();
    // Narrows each view to the one usage it serves. Source views name a single aspect, because a
    // sampled descriptor cannot refer to depth and stencil at once.
    const auto make_view = [&](vk::Image handle, vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
        const vk::ImageViewUsageCreateInfo usage_ci{.usage = usage};
        auto [result, view] = device.createImageView({
            .pNext = &usage_ci,
            .image = handle,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {aspect, 0, 1, 0, 1},
        });
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}", vk::to_string(result));
        return view;
    };
    const vk::ImageView depth_view = make_view(src, Aspect::eDepth, vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView stencil_view =
        stencil ? make_view(src, Aspect::eStencil, vk::ImageUsageFlagBits::eSampled) : vk::ImageView{};
    const vk::ImageView target_view =
        make_view(dst, image.aspect_mask, vk::ImageUsageFlagBits::eDepthStencilAttachment);
    // The commands recorded below still use these views, so their destruction is left to the
    // scheduler. A null stencil view is allowed here, as Vulkan ignores it.
    scheduler.DeferOperation([device, depth_view, stencil_view, target_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(stencil_view);
        device.destroyImageView(target_view);
    });
    const vk::Pipeline pipeline = ResamplePipeline(format, stencil);
    const vk::PipelineLayout layout = resample_layout;
    scheduler.Record([target_view, bits, extent, stencil, depth_view, stencil_view, layout,
                      pipeline](vk::CommandBuffer cmdbuf) {
        // Old depth need not be loaded: the draw covers the whole area and its depth test always
        // passes.
        const vk::RenderingAttachmentInfo depth_attachment{
            .imageView = target_view,
            .imageLayout = Layout::eDepthStencilAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eDontCare,
            .storeOp = vk::AttachmentStoreOp::eStore,
        };
        vk::RenderingAttachmentInfo stencil_attachment = depth_attachment;
        // Bits mode builds stencil up from single bits, so it must begin at 0; a bit that no draw
        // sets would otherwise keep an old value.
        if (bits) {
            stencil_attachment.loadOp = vk::AttachmentLoadOp::eClear;
            stencil_attachment.clearValue.depthStencil = vk::ClearDepthStencilValue{0.0f, 0};
        }
        cmdbuf.beginRendering({
            .renderArea = {{0, 0}, extent},
            .layerCount = 1,
            .pDepthAttachment = &depth_attachment,
            .pStencilAttachment = stencil ? &stencil_attachment : nullptr,
        });
        const std::array image_infos{
            vk::DescriptorImageInfo{.imageView = depth_view, .imageLayout = Layout::eShaderReadOnlyOptimal},
            vk::DescriptorImageInfo{.imageView = stencil_view, .imageLayout = Layout::eShaderReadOnlyOptimal},
        };
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &image_infos[0]},
            vk::WriteDescriptorSet{.dstBinding = 1, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &image_infos[1]},
        };
        // Depth-only images push just binding 0. The second write would carry a null view, so it
        // is left out of the count.
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, stencil ? 2u : 1u, writes.data());
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                                    0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, extent};
        cmdbuf.setViewportWithCount(viewport);
        cmdbuf.setScissorWithCount(scissor);
        if (bits) {
            // Write mask and reference are both the value, so each draw can set its one bit and
            // nothing else. A pixel of stencil 5 needs the draws for 1 and 4 to reach it, giving 1
            // + 4 = 5. The first draw has mask 0 and leaves stencil untouched.
            for (const u32 value : StencilBitValues) {
                cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(value), &value);
                cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, value);
                cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, value);
                cmdbuf.draw(3, 1, 0, 0);
            }
        } else {
            cmdbuf.draw(3, 1, 0, 0);
        }
        cmdbuf.endRendering();
    });
    // Viewport, scissor and stencil state changed behind the scheduler's back.
    scheduler.GetDynamicState().Invalidate();
}

// Keeps one pipeline per format and stencil use. Bits mode is not part of the key because the
// shader modules, which decide it, do not change after construction.
vk::Pipeline SceneTargets::ResamplePipeline(vk::Format format, bool stencil) {
    for (const auto& [key, pipeline] : resample_pipelines) {
        if (key.first == format && key.second == stencil) {
            return pipeline;
        }
    }
    const bool bits = stencil && !depth_stencil_frag;
    const vk::ShaderModule fragment = !stencil ? depth_frag : bits ? stencil_bits_frag : depth_stencil_frag;
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex, .module = fs_tri_vert,
                                          .pName = "main"},
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment, .module = fragment,
                                          .pName = "main"},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{.topology = vk::PrimitiveTopology::eTriangleList,
                                                                  .primitiveRestartEnable = false};
    // The counts stay 0 because viewport and scissor are set with their count at record time, and
    // Vulkan requires zero here in that case.
    const vk::PipelineViewportStateCreateInfo viewport{};
    const vk::PipelineRasterizationStateCreateInfo raster{.depthClampEnable = false,
                                                          .polygonMode = vk::PolygonMode::eFill,
                                                          .cullMode = vk::CullModeFlagBits::eNone,
                                                          .frontFace = vk::FrontFace::eCounterClockwise,
                                                          .depthBiasEnable = false,
                                                          .lineWidth = 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples = vk::SampleCountFlagBits::e1};
    // Every outcome replaces the stencil value. With stencil export the shader's value takes the
    // place of the reference; in bits mode the reference and write mask come from the dynamic
    // state set before each draw.
    const vk::StencilOpState stencil_op{.failOp = vk::StencilOp::eReplace,
                                        .passOp = vk::StencilOp::eReplace,
                                        .depthFailOp = vk::StencilOp::eReplace,
                                        .compareOp = vk::CompareOp::eAlways,
                                        .compareMask = 0xFF,
                                        .writeMask = 0xFF,
                                        .reference = 0};
    // The depth test stays on although it always passes, because Vulkan writes no depth when the
    // test is disabled.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{.depthTestEnable = true,
                                                                .depthWriteEnable = true,
                                                                .depthCompareOp = vk::CompareOp::eAlways,
                                                                .depthBoundsTestEnable = false,
                                                                .stencilTestEnable = stencil,
                                                                .front = stencil_op,
                                                                .back = stencil_op};
    const vk::PipelineColorBlendStateCreateInfo blend{};
    std::vector<vk::DynamicState> dynamic_states{vk::DynamicState::eViewportWithCount,
                                                 vk::DynamicState::eScissorWithCount};
    // Declared only for bits mode, which is also the only mode where Resample sets them. The
    // export pipeline uses the fixed write mask 0xFF.
    if (bits) {
        dynamic_states.push_back(vk::DynamicState::eStencilWriteMask);
        dynamic_states.push_back(vk::DynamicState::eStencilReference);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{.dynamicStateCount = static_cast<u32>(dynamic_states.size()),
                                                     .pDynamicStates = dynamic_states.data()};
    // These formats have to agree with the attachments in Resample, which passes no stencil
    // attachment for a depth-only image.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = 0,
        .depthAttachmentFormat = format,
        .stencilAttachmentFormat = stencil ? format : vk::Format::eUndefined,
    };
    const vk::GraphicsPipelineCreateInfo pipeline_ci{
        .pNext = &rendering,
        .stageCount = static_cast<u32>(stages.size()),
        .pStages = stages.data(),
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pViewportState = &viewport,
        .pRasterizationState = &raster,
        .pMultisampleState = &multisample,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &blend,
        .pDynamicState = &dynamic,
        .layout = resample_layout,
    };
    const vk::Device device = instance.GetDevice();
    auto [result, pipeline] = device.createGraphicsPipeline({}, pipeline_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}", vk::to_string(result));
    SetObjectName(device, pipeline, "Scene resample {}{}", vk::to_string(format), bits ? " bits" : "");
    resample_pipelines.emplace_back(std::pair{format, stencil}, pipeline);
    return pipeline;
}

// Builds the shaders and the layout shared by all resample pipelines. The pipelines themselves are
// made on first use, because they depend on the image format.
void SceneTargets::CreateResampleResources() {
    const vk::Device device = instance.GetDevice();
    fs_tri_vert = CompileSPV(FS_TRI_VERT, device);
    depth_frag = CompileSPV(DEPTH_RESAMPLE_FRAG, device);
    // Compiled only where the device supports stencil export, which the shader module would
    // otherwise use without the feature. If it is left out, the bits shader takes its place, so
    // exactly one stencil shader exists.
    if (stencil_export && !force_stencil_bits) {
        depth_stencil_frag = CompileSPV(DEPTH_STENCIL_RESAMPLE_FRAG, device);
    }
    if (!depth_stencil_frag) {
        stencil_bits_frag = CompileSPV(DEPTH_STENCIL_BITS_FRAG, device);
    }
    // Both bindings are declared for every pipeline, so depth-only and stencil draws can share one
    // layout.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{.binding = 0, .descriptorType = vk::DescriptorType::eSampledImage,
                                       .descriptorCount = 1, .stageFlags = vk::ShaderStageFlagBits::eFragment},
        vk::DescriptorSetLayoutBinding{.binding = 1, .descriptorType = vk::DescriptorType::eSampledImage,
                                       .descriptorCount = 1, .stageFlags = vk::ShaderStageFlagBits::eFragment},
    };
    // With push descriptors the views are written straight into the command buffer, so no
    // descriptor pool or set has to be kept alive per copy.
    auto [set_result, set_layout] = device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    resample_set_layout = set_layout;
    // Room for the one u32 that bits mode pushes before each draw; the size must match the push in
    // Resample.
    const vk::PushConstantRange push_range{.stageFlags = vk::ShaderStageFlagBits::eFragment, .offset = 0, .size = 4};
    auto [layout_result, layout] = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &resample_set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(layout_result));
    resample_layout = layout;
}

} // namespace Vulkan
