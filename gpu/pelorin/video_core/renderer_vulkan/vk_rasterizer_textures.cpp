// Binding a stage's images and samplers: T# checks, the image-descriptor cache in front of the
// texture cache's lookups, texture sets that replay a stage's unchanged images, each image's
// layout and barrier, and S# checks.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "shader_recompiler/info.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_tex_dump.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using ImageDesc = VideoCore::TextureCache::ImageDesc;
using BindingType = VideoCore::TextureCache::BindingType;
using Mode = Shader::MipStorageFallbackMode;

// A found_generation or set generation of this value can't equal a real RegistryGeneration(), so
// resetting to it forces the next bind to look the image up again. This relies on the registry's
// counter not reaching all ones.
constexpr u64 NoGeneration = ~u64{0};

// Folds three formats onto a neighbouring code, so the later checks and the reported result see
// one code for both. Other values pass through unchanged, including 0, which CheckTsharp treats as
// unbound.
u32 NormaliseDataFormat(u32 format) {
    switch (format) {
    case 7: // 11_11_10
        return 6;
    case 18: // 5_5_5_1
        return 17;
    case 8: // 10_10_10_2
        return 9;
    default:
        return format;
    }
}

// Expects a data format that went through NormaliseDataFormat first, because the result depends on
// it. For example, data format 4 with Unorm gives Uint (4), data format 1 with Float gives Uint as
// well, and data format 39 with Srgb falls back to Unorm (0).
u32 NormaliseNumberFormat(u32 data_format, u32 num_format) {
    constexpr u32 Unorm = 0, Uscaled = 2, Sscaled = 3, Uint = 4, Sint = 5, SnormNz = 6, Float = 7, Srgb = 9,
                  Ubnorm = 10;
    switch (num_format) {
    case Unorm:
        return data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14 ? Uint : Unorm;
    case Uscaled:
        return Uint;
    case Sscaled:
    case SnormNz:
        return Sint;
    case Float:
        return data_format == 1 ? Uint : Float;
    case Srgb:
        return data_format >= 38 && data_format <= 40 ? Unorm : Srgb;
    case Ubnorm:
        return Unorm;
    default:
        return num_format;
    }
}

// Besides the upper bound there are holes in the numbering: 15, 23 to 31, 42 and 43 are refused.
// So 22 passes and 23 does not.
bool NamedDataFormat(u32 format) {
    return format < AmdGpu::NumDataFormats && format != 15 && !(format >= 23 && format <= 31) && format != 42 &&
           format != 43;
}

// CheckTsharp passes the normalised number, so 2, 3, 6, 9 with data formats 38 to 40, and 10 have
// been replaced before they get here.
bool NamedNumberFormat(u32 format) {
    return format != 8 && format != 14 && format != 15;
}

// The raw words serve as the cache key and as hash input, so a change of a single bit in the T#
// makes it a different request.
std::array<u64, 4> SharpWords(const AmdGpu::Image& tsharp) {
    return {tsharp.raw0, tsharp.raw1, tsharp.raw2, tsharp.raw3};
}

// Part of the cache key next to the T# words, because the same T# read through differently
// declared resources gives different requests. Written is 1, depth 2 and array 4, so a written
// array gives 5; ImageHash seeds with the same weights.
u32 EntryFlags(const Shader::ImageResource& resource) {
    return u32{resource.is_written} | u32{resource.is_depth} << 1 | u32{resource.is_array} << 2;
}

/// What an unbound resource asks for: a 2D RGBA8 view of one level and layer.
const ImageDesc& UnboundRequest() {
    // Static because bindings keep a pointer to it until their descriptors are made; one shared
    // default request serves them all.
    static const ImageDesc request{};
    return request;
}

bool IsDepth(const VideoCore::Image& image) {
    return static_cast<bool>(image.aspect_mask & vk::ImageAspectFlagBits::eDepth);
}

/// The layout a shader samples the image in.
vk::ImageLayout SampledLayout(const VideoCore::Image& image) {
    // The lookup path, the set replay and the memo replay take their layout from here, and
    // TextureMemoImagesCurrent compares an image's state against it. They have to agree, or the
    // memo would test for a state the binding never put the image in.
    return IsDepth(image) ? vk::ImageLayout::eDepthStencilReadOnlyOptimal : vk::ImageLayout::eShaderReadOnlyOptimal;
}

/// Torquen's UI programs, whose textures the texture dump saves wherever they draw.
constexpr std::array<u32, 3> TqUiShaders{0x53B0217E, 0xB0295518, 0x03528CBA};

} // namespace

// Accepts a stage either by its program, comparing the low 32 bits of pgm_hash with the UI list,
// or by its destination, when colour buffer 0 is bound with a valid format and is a display
// buffer. The second test reads the live registers, which is why the caller rules out the helper
// thread before calling.
bool Rasterizer::DumpsTextures(const Shader::Info& info) const {
    if (std::find(TqUiShaders.begin(), TqUiShaders.end(), static_cast<u32>(info.pgm_hash)) != TqUiShaders.end()) {
        return true;
    }
    const AmdGpu::ColorBuffer& cb0 = Regs().color_buffers[0];
    return cb0.base_address != 0 && cb0.info.format != AmdGpu::DataFormat::FormatInvalid &&
           FrameCapture::IsDisplayBuffer(cb0.Address());
}

// Sorts a T# into unbound, rejected or valid and returns the normalised formats with each outcome.
// Address 0 or data format 0 is tested first, so an empty T# counts as unbound and is not logged.
// An address of 2^40 or more, or a format without a name, is rejected, with a log line when `warn`
// is set.
Rasterizer::TsharpCheck Rasterizer::CheckTsharp(const AmdGpu::Image& tsharp, bool warn) {
    const u32 data_format = NormaliseDataFormat(tsharp.data_format);
    const u32 num_format = NormaliseNumberFormat(data_format, tsharp.num_format);
    const VAddr address = tsharp.Address();
    if (address == 0 || data_format == 0) {
        return {TsharpCheck::Result::Unbound, data_format, num_format};
    }
    if (address >= (u64{1} << 40) || !NamedDataFormat(data_format) || !NamedNumberFormat(num_format)) {
        if (warn) {
            LOG_WARNING(Render_Vulkan, "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, num_format={}",
                        address, tsharp.pitch.Value(), tsharp.width.Value(), data_format, num_format);
        }
        return {TsharpCheck::Result::Rejected, data_format, num_format};
    }
    return {TsharpCheck::Result::Valid, data_format, num_format};
}

// Chains the four T# words onto a seed made from the resource's flags, so the same T# used as
// written and as sampled hashes differently. The descriptor cache uses the hash just to pick a
// slot and then compares the words, but texture sets and the texture memo compare hashes alone. A
// property left out of the hash would therefore go unnoticed there.
u64 Rasterizer::ImageHash(const AmdGpu::Image& tsharp, const Shader::ImageResource& resource) {
    constexpr u64 K = 0xFF51AFD7ED558CCDull;
    const auto q = SharpWords(tsharp);
    u64 h = (u64{resource.is_written} + 2 * u64{resource.is_depth} + 4 * u64{resource.is_array}) * 0x9E3779B97F4A7C15ull;
    h = (h ^ q[0]) * K;
    for (u32 i = 1; i < 4; ++i) {
        // A multiplication carries bits upwards only. Folding the high half down before the next
        // word lets high bits of earlier words reach the low bits too, and those pick the slot in
        // the modulo.
        h = (h ^ (h >> 32) ^ q[i]) * K;
    }
    return h ^ (h >> 32);
}

// Refuses an anisotropy code above 4 (4 passes, 5 does not), the value 3 in either filter field,
// and a custom border colour while no border table is set. BindSamplers replaces such an S# with a
// default one, and KeepStageTextures won't keep it.
bool Rasterizer::SamplerInvalid(const AmdGpu::Sampler& ssharp, u64 ta_bc_base) {
    return static_cast<u32>(ssharp.max_aniso.Value()) > 4 || static_cast<u32>(ssharp.filter_mode.Value()) == 3 ||
           static_cast<u32>(ssharp.mip_filter.Value()) == 3 ||
           (ssharp.border_color_type == AmdGpu::BorderColor::Custom && ta_bc_base == 0);
}

// Swaps an image for its associated depth image and updates `id` with it, so the returned pointer
// and `id` name the same image. The association holds if the depth image is live, is registered
// and has the uid recorded when it was made; the uid matters because an id alone could name
// another image by now. Otherwise the association is dropped and the image itself is returned.
VideoCore::Image* Rasterizer::FollowDepthAssociation(VideoCore::ImageId& id) {
    VideoCore::Image* image = &texture_cache.GetImage(id);
    if (!image->depth_id) {
        return image;
    }
    const bool live = texture_cache.IsLiveImage(image->depth_id);
    VideoCore::Image* depth = live ? &texture_cache.GetImage(image->depth_id) : nullptr;
    if (depth != nullptr && depth->image_uid == image->depth_uid &&
        VideoCore::True(depth->flags & VideoCore::ImageFlagBits::Registered)) {
        id = image->depth_id;
        texture_cache.TouchImage(*depth);
        return depth;
    }
    image->DisassociateDepth();
    return image;
}

// Finds or builds the request for a T# in a two-way cache. The hash picks a pair of neighbouring
// slots (a remainder of 5 means slots 10 and 11), and the full words and flags decide a hit. On a
// miss the entry used longest ago is refilled, unless this call still points at it. The reference
// stays valid for the current call, since pinned entries are not replaced until bind_epoch moves
// on.
Rasterizer::ImageDescCacheEntry& Rasterizer::CachedImageDescEntry(const AmdGpu::Image& tsharp,
                                                                  const Shader::ImageResource& resource, u64 hash) {
    const u32 flags = EntryFlags(resource);
    const std::array<u64, 4> words = SharpWords(tsharp);
    const bool cache_on = !AmdGpu::OptimizationDisabled(AmdGpu::OptImageDescCache);
    // With the cache switched off nothing matches, so each call rebuilds the request, though still
    // in these slots and under the same pinning rule.
    const auto matches = [&](const ImageDescCacheEntry& e) {
        return cache_on && e.filled && e.flags == flags && e.sharp == words;
    };
    ImageDescCacheEntry* const set = &image_desc_cache[(hash % (ImageDescCacheSize / 2)) * 2];
    ImageDescCacheEntry* entry = matches(set[0]) ? &set[0] : matches(set[1]) ? &set[1] : nullptr;
    if (entry == nullptr) {
        entry = set[1].last_use < set[0].last_use ? &set[1] : &set[0];
        // A pinned entry's found_desc and view_memo are referenced by bindings collected earlier
        // in this call. Refilling it would change their request under them, so the other slot of
        // the pair is tried.
        if (entry->pinned == bind_epoch) {
            entry = entry == &set[0] ? &set[1] : &set[0];
        }
        if (entry->pinned == bind_epoch) {
            // Both point at requests of this call: a fresh entry lives until the call ends.
            entry = &image_desc_overflow.emplace_back();
        }
    }
    entry->last_use = ++desc_use_counter;
    // True for a hit found above. A replaced slot or a fresh overflow entry fails the test and
    // gets filled below.
    if (matches(*entry)) {
        return *entry;
    }
    entry->desc = ImageDesc{
        .info = VideoCore::ImageInfo{tsharp, resource},
        .view_info = VideoCore::ImageViewInfo{tsharp, resource},
        .type = resource.is_written ? BindingType::Storage : BindingType::Texture,
    };
    entry->sharp = words;
    entry->flags = flags;
    entry->filled = true;
    // The result of the previous request has to go along with its key. Left in place,
    // found_generation could still equal the current generation and hand out the old image, and
    // view_memo could supply a view of it.
    entry->found_generation = NoGeneration;
    entry->found_id = {};
    entry->view_memo = {};
    return *entry;
}

// Binds one stage's images and then its samplers, appending to image_infos, bound_images and
// set_writes. It tries to replay a texture set first and does the full lookup if that fails; on
// the helper thread the sets are left out. False means the descriptors or images would not fit.
bool Rasterizer::BindTextures(const Shader::Info& info, const PreparedStage* prepared,
                              Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier, bool on_helper) {
    const u32 first = static_cast<u32>(image_infos.size());
    const u32 num_images = info.images.size();
    const u32 num_samplers = info.samplers.size();
    // Every image takes at least one descriptor and one bound image.
    if (first + num_images + num_samplers > MaxImageInfos || bound_images.size() + num_images > MaxBoundImages) {
        // Refused before anything is appended. The limit matters beyond the count: set_writes
        // stores addresses of image_infos elements, so those elements must not move while later
        // stages are added.
        return false;
    }

    // After a miss this points at the slot the lookup should fill. It stays null when the stage
    // can't use sets, and becomes null again on a hit. bound_set is cleared so that
    // KeepStageTextures can't pick up the set of the stage bound before.
    TextureSet* set = nullptr;
    bound_set = nullptr;
    if (!on_helper && BindTexturesFromSet(info, prepared, barrier, set)) {
        // Sets hold plain sampled images only, so one descriptor and one binding number per image
        // is right here; written and mip-fallback resources were turned away in
        // BindTexturesFromSet.
        for (u32 k = 0; k < num_images; ++k) {
            set_writes[write_index++] = vk::WriteDescriptorSet{
                .dstBinding = bindings.unified++,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eSampledImage,
                .pImageInfo = &image_infos[first + k],
            };
        }
        BindSamplers(info, prepared, bindings, write_index);
        return true;
    }
    if (num_images == 0) {
        StartImageLookup();
        BindSamplers(info, prepared, bindings, write_index);
        return true;
    }
    return BindTexturesLookedUp(info, prepared, bindings, write_index, barrier, on_helper, set);
}

// Drops the scratch lists of the previous lookup. The bindings point into the overflow and storage
// lists, so they are cleared together. Raising bind_epoch unpins the whole descriptor cache at
// once, because `pinned` counts only when it equals the current epoch.
void Rasterizer::StartImageLookup() {
    image_bindings.clear();
    image_binding_entries.clear();
    image_desc_overflow.clear();
    image_desc_storage.clear();
    ++bind_epoch;
}

// Full path, in passes. The T#s are read and counted so that the space check comes before any
// lookup; then the image of every binding is found; then views, layouts and barriers are made;
// then the writes. Finding all images first matters because the layout depends on binding flags
// that a later binding, or its lookup, may still change.
bool Rasterizer::BindTexturesLookedUp(const Shader::Info& info, const PreparedStage* prepared,
                                      Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier,
                                      bool on_helper, TextureSet* set) {
    const u32 first = static_cast<u32>(image_infos.size());
    const u32 num_images = info.images.size();
    const u32 num_samplers = info.samplers.size();

    // The T#s and their descriptor counts, before anything is looked up.
    static const bool warn_meta = std::getenv("KQ_WARN_META_TEXTURE") != nullptr;
    boost::container::static_vector<AmdGpu::Image, Shader::ImageResourceList::capacity> sharps;
    std::array<u32, Shader::ImageResourceList::capacity> counts;
    std::array<bool, Shader::ImageResourceList::capacity> valid;
    u32 total = 0;
    for (u32 i = 0; i < num_images; ++i) {
        const Shader::ImageResource& resource = info.images[i];
        sharps.push_back(prepared != nullptr ? prepared->image_sharps[i] : resource.GetSharp(info));
        const AmdGpu::Image& tsharp = sharps[i];
        if (warn_meta && tsharp.Address() != 0 && texture_cache.FindMeta(tsharp.Address())) {
            LOG_WARNING(Render_Vulkan, "Unexpected metadata read by a shader (texture)");
        }
        valid[i] = CheckTsharp(tsharp).result == TsharpCheck::Result::Valid;
        // A rejected or unbound T# still takes one descriptor, so the binding numbers stay in step
        // with the pipeline's layout.
        counts[i] = 1;
        if (valid[i] && resource.mip_fallback_mode == Mode::DynamicIndex) {
            if (tsharp.last_level < tsharp.base_level) {
                LOG_WARNING(Render_Vulkan, "Rejecting T# at {:#x}: last level {} below base level {}",
                            tsharp.Address(), tsharp.last_level.Value(), tsharp.base_level.Value());
                valid[i] = false;
            } else {
                // One descriptor per mip level: base level 2 and last level 5 give 4, and the
                // lookup below adds m = 0 to 3 to the request's base level. Both ends are
                // inclusive; the test above keeps the unsigned count from wrapping.
                counts[i] = tsharp.last_level - tsharp.base_level + 1;
            }
        }
        total += counts[i];
    }
    // The check in BindTextures counted one descriptor per image; this one uses the real total.
    // BindTexturesFromSet has already claimed the slot for this stage, so on failure it is
    // released with key 0, which matches no stage because real keys are odd.
    if (first + total + num_samplers > MaxImageInfos || bound_images.size() + total > MaxBoundImages) {
        if (set != nullptr) {
            set->key = 0;
        }
        return false;
    }

    StartImageLookup();
    std::array<TextureSetEntry, MaxTextureSetImages> set_entries{};
    bool fill_set = set != nullptr;
    // Scene proxies are considered only while the scene targets have a size other than 1920x1080,
    // so 1280x720 qualifies. Testing on_helper first keeps the helper thread from reading
    // scene_targets here.
    const bool redirect_possible = !on_helper && !AmdGpu::OptimizationDisabled(AmdGpu::OptSceneRedirect) &&
                                   !(scene_targets->size.width == 1920 && scene_targets->size.height == 1080);
    std::array<bool, Shader::ImageResourceList::capacity> proxy_eligible{};
    std::array<u8, MaxImageInfos> binding_resource{};

    // Keeps three lists in step by binding index, which differs from the resource index once a
    // resource has several levels. If resource 0 takes 4 descriptors, binding 4 belongs to
    // resource 1.
    const auto add_binding = [&](u32 resource_index, ImageId id, const ImageDesc* desc, ImageDescCacheEntry* entry) {
        binding_resource[image_bindings.size()] = static_cast<u8>(resource_index);
        image_bindings.emplace_back(id, desc);
        image_binding_entries.push_back(entry);
    };

    // Phase A: the image of every binding.
    for (u32 i = 0; i < num_images; ++i) {
        const Shader::ImageResource& resource = info.images[i];
        if (!valid[i]) {
            add_binding(i, ImageId{}, &UnboundRequest(), nullptr);
            continue;
        }
        const Mode mode = resource.mip_fallback_mode;
        // A proxy may stand in only for a plain sampled read. Written images, mip fallbacks and
        // resources marked needs_native have to see the real image.
        proxy_eligible[i] = counts[i] == 1 && redirect_possible && mode == Mode::None && !resource.needs_native &&
                            !resource.is_written;
        const u64 hash = prepared != nullptr ? prepared->image_hashes[i] : ImageHash(sharps[i], resource);
        ImageDescCacheEntry& entry = CachedImageDescEntry(sharps[i], resource, hash);
        if (!entry.desc.info.IsDescribable()) {
            // No layout can be given to the surface: bound as nothing, like an invalid T#.
            add_binding(i, ImageId{}, &UnboundRequest(), nullptr);
            continue;
        }
        for (u32 m = 0; m < counts[i]; ++m) {
            ImageId id{};
            const ImageDesc* desc = nullptr;
            ImageDescCacheEntry* used_entry = nullptr;
            if (mode == Mode::None && entry.found_generation == texture_cache.RegistryGeneration() &&
                !AmdGpu::OptimizationDisabled(AmdGpu::OptTargetMemo)) {
                // The registry has not changed since the last lookup, so its result is reused,
                // including a null id for an image that was not found. Pinning keeps found_desc in
                // place, since the binding keeps a pointer to it.
                entry.pinned = bind_epoch;
                id = entry.found_id;
                desc = &entry.found_desc;
                used_entry = &entry;
                if (id) {
                    // FindImage is skipped on this path, so the image is marked as found and
                    // touched here instead.
                    texture_cache.MarkFound(id);
                    texture_cache.TouchImage(texture_cache.GetImage(id));
                }
            } else {
                // Works on a copy because the mip fallbacks narrow the range to one level, while
                // entry.desc must keep describing the whole T#. The binding points at the copy
                // until the next StartImageLookup.
                ImageDesc& request = image_desc_storage.emplace_back(entry.desc);
                if (mode == Mode::DynamicIndex) {
                    request.view_info.range.base.level += static_cast<u16>(m);
                    request.view_info.range.extent.levels = 1;
                } else if (mode == Mode::ConstantIndex) {
                    request.view_info.range.base.level += resource.constant_mip_index;
                    request.view_info.range.extent.levels = 1;
                }
                // Read before the lookup, which may itself change the registry. If it does, the
                // result is not remembered under either generation and the next bind looks it up
                // again.
                const u64 generation = texture_cache.RegistryGeneration();
                id = texture_cache.FindImage(request, false);
                desc = &request;
                if (mode == Mode::None && texture_cache.RegistryGeneration() == generation &&
                    entry.pinned != bind_epoch) {
                    // Reached only if the entry is not pinned yet, so no earlier binding of this
                    // call refers to the found_desc being overwritten. The request is stored after
                    // FindImage has run, which keeps any change made to it there.
                    entry.found_generation = generation;
                    entry.found_id = id;
                    entry.found_desc = request;
                    entry.view_memo = {};
                    // Pinned too, so that the view memo this binding uses stays the entry's.
                    entry.pinned = bind_epoch;
                    desc = &entry.found_desc;
                    used_entry = &entry;
                }
                if (id) {
                    texture_cache.TouchImage(texture_cache.GetImage(id));
                }
            }
            if (!id) {
                add_binding(i, id, desc, nullptr);
                continue;
            }
            // May turn `id` into the depth image. entry.found_id keeps the id from the lookup, so
            // the association is checked anew on each bind and not frozen into the cache.
            VideoCore::Image* image = FollowDepthAssociation(id);
            if (scene_debug_frame && !proxy_eligible[i] && image->scene_proxy) {
                std::printf("Scene native read: %s %016llx %s %ux%u needs_native %d written %d bindings %u "
                            "mip_fallback %d\n",
                            info.sw_stage == Shader::SwStage::Compute ? "cs" : "gfx",
                            static_cast<unsigned long long>(info.pgm_hash), vk::to_string(image->info.pixel_format).c_str(),
                            image->info.size.width, image->info.size.height, resource.needs_native ? 1 : 0,
                            resource.is_written ? 1 : 0, counts[i], static_cast<int>(mode));
            }
            if (image->binding.is_bound) {
                image->binding.force_general |= resource.is_written ? 1u : 0u;
            }
            image->binding.is_bound = 1;
            add_binding(i, id, desc, used_entry);
        }
    }

    // Phase B: views, layouts and barriers.
    static const bool res_scan = std::getenv("KQ_TQ_RES_SCAN") != nullptr;
    static const bool tex_dump = std::getenv("KQ_TQ_TEX_DUMP") != nullptr;
    for (u32 b = 0; b < image_bindings.size(); ++b) {
        ImageId id = image_bindings[b].first;
        const ImageDesc* desc = image_bindings[b].second;
        ImageDescCacheEntry* entry = image_binding_entries[b];
        const u32 resource_index = binding_resource[b];
        if (!id) {
            image_infos.emplace_back(vk::DescriptorImageInfo{{}, {}, vk::ImageLayout::eGeneral});
            // An empty binding can be part of a set: its entry keeps the default null id, and the
            // replay writes the same empty descriptor for it.
            fill_set = fill_set && b < MaxTextureSetImages;
            continue;
        }
        VideoCore::Image* image = &texture_cache.GetImage(id);
        // The image found in the first pass has since been marked for replacement. Its binding
        // flags are reset and the request is looked up again from a copy. The cache entry is let
        // go, as its view memo belongs to the old image, and the set is not filled from such a
        // draw.
        if (image->binding.needs_rebind) {
            image->binding = {};
            ImageDesc& request = image_desc_storage.emplace_back(*desc);
            id = texture_cache.FindImage(request, false);
            desc = &request;
            entry = nullptr;
            fill_set = false;
            if (!id) {
                image_infos.emplace_back(vk::DescriptorImageInfo{{}, {}, vk::ImageLayout::eGeneral});
                continue;
            }
            image = &texture_cache.GetImage(id);
        }
        bound_images.push_back(id);
        texture_cache.TouchImage(*image);
        const bool storage = desc->type == BindingType::Storage;

        if (res_scan && !storage && resource_index < num_images && info.images[resource_index].needs_native &&
            image->info.size.width == 1920 && image->info.size.height == 1080) {
            static std::mutex scan_mutex;
            static std::unordered_set<u64> scanned;
            // This function also runs on the helper thread, so the set shared by all calls needs a
            // lock. The key joins shader and binding: hash 2 with binding 3 gives 131, and each
            // key is printed once.
            std::scoped_lock lock{scan_mutex};
            if (scanned.insert(info.pgm_hash * 64 + b).second) {
                std::printf("Res scan: texel load of 1920x1080 image %#llx (%s) by stage %d shader %016llx binding %u\n",
                            static_cast<unsigned long long>(image->info.guest_address),
                            vk::to_string(image->info.pixel_format).c_str(), static_cast<int>(info.hw_stage),
                            static_cast<unsigned long long>(info.pgm_hash), b);
            }
        }

        // The view memo goes along only when the request is the entry's own found_desc, so a
        // memoised view can't be applied to a narrowed or repeated lookup.
        VideoCore::ImageView& view =
            texture_cache.FindTexture(id, *desc, entry != nullptr ? &entry->view_memo : nullptr, !on_helper);
        // on_helper is tested ahead of DumpsTextures, which reads the registers, and ahead of the
        // dump, which records into the scheduler's stream.
        if (!on_helper && tex_dump && !storage && !image->binding.is_target && DumpsTextures(info)) {
            TqTexDump(instance, scheduler, runtime, *image, info.pgm_hash);
        }

        // An image that is also attached, or that was forced to the general layout, must be read
        // as itself, so it gets no proxy and ends the filling of the set. An image the upscaler
        // claims is kept from the proxies as well, so that two redirects don't compete for one
        // binding.
        const bool target = image->binding.is_target || image->binding.force_general;
        const bool claimed = upscaler->Enabled() && upscaler->RedirectsSampled(id);
        if (proxy_eligible[resource_index] && !storage && !target && !claimed) {
            // The proxy's view and layout replace the image's own, and no transition of the image
            // is recorded. The set entry is marked as a proxy, so a replay asks the scene targets
            // for the layout and doesn't transit the image.
            if (const auto proxy = scene_targets->SampleProxy(*image, desc->view_info)) {
                image->usage.texture = 1;
                image_infos.emplace_back(vk::DescriptorImageInfo{{}, proxy->view, proxy->layout});
                if (fill_set && b < MaxTextureSetImages) {
                    set_entries[b] = {id, proxy->view, image->backing, desc->view_info.range, true};
                }
                ++proxy_samples;
                continue;
            }
        }

        vk::ImageLayout layout;
        // Picks one of three layouts. A colour attachment that is also read uses the feedback-loop
        // layout if the device has it. Storage images, and other colour images flagged above, use
        // the general layout. The rest, including a depth attachment that is sampled, use the
        // read-only layout from SampledLayout.
        if (target && !IsDepth(*image) && features.feedback_loop && image->binding.is_target) {
            layout = vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT;
            barrier |= runtime.Transit(*image, layout, vk::PipelineStageFlagBits2::eAllGraphics,
                                       vk::AccessFlagBits2::eShaderRead);
            attachment_feedback_loop = true;
        } else if ((target && !IsDepth(*image)) || storage) {
            layout = vk::ImageLayout::eGeneral;
            barrier |= runtime.Transit(*image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                       vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                                       desc->view_info.range);
        } else {
            layout = SampledLayout(*image);
            barrier |= runtime.Transit(*image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                       vk::AccessFlagBits2::eShaderRead, desc->view_info.range);
        }
        image->usage.texture |= storage ? 0u : 1u;
        image->usage.storage |= storage ? 1u : 0u;
        if (FrameCapture::Active()) {
            FrameCapture::Sampled(image->info, storage);
        }
        vk::ImageView handle = *view.image_view;
        // Comes after the transition, which concerns the original image, and before the descriptor
        // is written, so that a redirected view or layout ends up in the descriptor.
        if (upscaler->Enabled()) {
            upscaler->RedirectSampled(id, desc->view_info, handle, layout);
        }
        image_infos.emplace_back(vk::DescriptorImageInfo{{}, handle, layout});
        if (fill_set && b < MaxTextureSetImages) {
            // The backing is stored with the view because the view belongs to it: the replay
            // refuses the entry once the image has a different backing.
            set_entries[b] = {id, handle, image->backing, desc->view_info.range, false};
            fill_set = !storage && !target;
        }
    }

    if (set != nullptr) {
        // The set becomes usable only here, after all bindings qualified. The generation is read
        // now and not at the start, because the lookups above may have raised it and an older
        // value would make the set miss at once. A set that didn't qualify is released with key 0.
        if (fill_set && image_bindings.size() == num_images) {
            set->generation = texture_cache.RegistryGeneration();
            set->scene_generation = scene_targets->generation;
            set->count = num_images;
            set->entries = set_entries;
            if (!on_helper) {
                bound_set = set;
            }
        } else {
            set->key = 0;
        }
    }

    // Phase D: one write per resource; a DynamicIndex resource takes consecutive binding numbers.
    u32 k = 0;
    for (u32 i = 0; i < num_images; ++i) {
        const u32 count = counts[i];
        // Each write covers the resource's whole run of descriptors. With counts 1, 4, 1 and
        // numbering from 10, the writes start at bindings 10, 11 and 15 and at infos first + 0, +
        // 1 and + 5. Vulkan lets a write run on into the following bindings when they have the
        // same type and stages.
        set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified,
            .descriptorCount = count,
            // By the resource, as the pipeline's layout declares it (an unbound storage image too).
            .descriptorType = info.images[i].is_written ? vk::DescriptorType::eStorageImage
                                                        : vk::DescriptorType::eSampledImage,
            .pImageInfo = &image_infos[first + k],
        };
        bindings.unified += count;
        k += count;
    }
    BindSamplers(info, prepared, bindings, write_index);
    return true;
}

// Replays the images a stage bound earlier, without lookups. True means its images are bound.
// False with `set` filled in means a miss, with the slot reserved for the lookup to complete;
// false with `set` null means the stage doesn't qualify. Prepared input is required because the
// key is built from its image hashes.
bool Rasterizer::BindTexturesFromSet(const Shader::Info& info, const PreparedStage* prepared, bool& barrier,
                                     TextureSet*& set) {
    const u32 num_images = info.images.size();
    if (prepared == nullptr || num_images < 1 || num_images > MaxTextureSetImages ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptTextureSets) || FrameCapture::Active()) {
        return false;
    }
    for (const Shader::ImageResource& resource : info.images) {
        if (resource.is_written || resource.mip_fallback_mode != Mode::None) {
            return false;
        }
    }
    if (texture_sets == nullptr) {
        texture_sets = std::make_unique<TextureSet[]>(NumTextureSets);
    }
    // The image hashes are hashes already: mixing them with the stage is enough for a slot.
    u64 mixed = reinterpret_cast<u64>(&info) * 0x9E3779B97F4A7C15ull;
    for (u32 k = 0; k < num_images; ++k) {
        mixed = (mixed ^ prepared->image_hashes[k]) * 0xBF58476D1CE4E5B9ull;
        mixed ^= mixed >> 31;
    }
    // The lowest bit is forced on so that no key is 0, the value of a released slot. It carries no
    // information then, so the slot index leaves it out: a mix of 12 gives key 13 and slot 6
    // modulo NumTextureSets.
    const u64 key = mixed | 1;
    TextureSet& slot = texture_sets[(mixed >> 1) % NumTextureSets];
    set = &slot;
    const u64 generation = texture_cache.RegistryGeneration();
    const u64 scene_generation = scene_targets->generation;
    // The key is just a quick filter; stage, count and each hash are compared as well. The two
    // generations catch changes in the image registry and in the scene targets.
    const bool candidate = slot.key == key && slot.stage == &info && slot.count == num_images &&
                           slot.generation == generation && slot.scene_generation == scene_generation &&
                           std::equal(slot.hashes.begin(), slot.hashes.begin() + num_images, prepared->image_hashes);
    if (!candidate) {
        // Reason 0 is a slot held by another key, 1 a changed or unset registry generation, and 3
        // the remaining mismatches, such as the scene generation. Reason 2 is counted below, when
        // an image fails its check.
        const u32 reason = slot.key != key ? 0 : slot.generation != generation ? 1 : 3;
        ++texture_set_why[reason];
        ++texture_set_misses;
        // Reserves the slot before the lookup. With count 0 and no generation it can't match until
        // BindTexturesLookedUp completes it, since a stage that gets here has at least one image.
        slot.key = key;
        slot.stage = &info;
        slot.count = 0;
        slot.generation = NoGeneration;
        std::copy(prepared->image_hashes, prepared->image_hashes + num_images, slot.hashes.begin());
        return false;
    }

    const bool redirect_off = AmdGpu::OptimizationDisabled(AmdGpu::OptSceneRedirect);
    const bool upscaler_on = upscaler->Enabled();
    std::array<VideoCore::Image*, MaxTextureSetImages> images;
    // First pass: images are checked and touched, but nothing is bound yet. A failure at the last
    // image thus leaves no descriptors or bound images behind for the full lookup to trip over.
    for (u32 k = 0; k < num_images; ++k) {
        const TextureSetEntry& entry = slot.entries[k];
        images[k] = nullptr;
        if (!entry.id) {
            continue;
        }
        bool usable = texture_cache.IsLiveImage(entry.id);
        if (usable) {
            VideoCore::Image& image = texture_cache.GetImage(entry.id);
            texture_cache.TouchImage(image);
            const bool claimed = upscaler_on && upscaler->RedirectsSampled(entry.id);
            // The registry generation doesn't cover changes to the image itself, so its backing,
            // binding flags and contents are checked here. The choice between proxy and native
            // image must still hold too: a proxy entry needs a current proxy for its levels, and a
            // native entry is refused if the image has a proxy now, unless redirects are off.
            usable = image.backing == entry.backing && !image.binding.is_target && !image.binding.needs_rebind &&
                     texture_cache.IsUpToDate(image) && !claimed &&
                     (entry.proxy ? !redirect_off && scene_targets->ProxyCurrent(image, entry.range.base.level,
                                                                                  entry.range.extent.levels)
                                  : redirect_off || !image.scene_proxy);
            images[k] = &image;
        }
        if (!usable) {
            ++texture_set_why[2];
            ++texture_set_misses;
            // Key and hashes still describe this stage, so clearing the generation is enough to
            // block the slot. `set` still points at it and the lookup refills it.
            slot.generation = NoGeneration;
            return false;
        }
    }

    ++texture_set_hits;
    set = nullptr;
    bound_set = &slot;
    // Second pass: repeats the effects the lookup would have had on each image (found mark,
    // binding flag, bound list, usage, transition) and appends the infos in resource order.
    // BindTextures addresses them by that order.
    for (u32 k = 0; k < num_images; ++k) {
        const TextureSetEntry& entry = slot.entries[k];
        if (images[k] == nullptr) {
            image_infos.emplace_back(vk::DescriptorImageInfo{{}, {}, vk::ImageLayout::eGeneral});
            continue;
        }
        VideoCore::Image& image = *images[k];
        texture_cache.MarkFound(entry.id); // touched by the check above
        image.binding.is_bound = 1;
        bound_images.push_back(entry.id);
        image.usage.texture = 1;
        vk::ImageLayout layout;
        if (entry.proxy) {
            layout = scene_targets->PrepareSample(image, entry.range.base.level);
            ++proxy_samples;
        } else {
            layout = SampledLayout(image);
            barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                       vk::AccessFlagBits2::eShaderRead, entry.range);
        }
        image_infos.emplace_back(vk::DescriptorImageInfo{{}, entry.view, layout});
    }
    return true;
}

// Copies a stage that was just bound into the memo, so that a later identical draw can skip
// binding its images and samplers. The checks come before the first write, so false leaves the
// memo as it was. Images must have come through a texture set, as bound_set supplies the entries.
bool Rasterizer::KeepStageTextures(const Shader::Info& info, const PreparedStage* prepared, TextureMemo& memo) const {
    const u32 num_images = info.images.size();
    const u32 num_samplers = info.samplers.size();
    if (num_images == 0 && num_samplers == 0) {
        return true; // nothing to replay: its buffers are bound as always
    }
    if (prepared == nullptr || memo.num_stages == memo.stages.size() || (num_images != 0 && bound_set == nullptr) ||
        memo.num_images + num_images > memo.images.size() || memo.num_samplers + num_samplers > memo.samplers.size()) {
        return false;
    }
    const u64 border_base = Regs().ta_bc_base.base_addr;
    for (u32 j = 0; j < num_samplers; ++j) {
        const AmdGpu::Sampler& sharp = prepared->sampler_sharps[j];
        // A custom border colour depends on the border table, which is not part of the S# words
        // the memo compares, so a change there would go unnoticed.
        if (sharp.border_color_type == AmdGpu::BorderColor::Custom || SamplerInvalid(sharp, border_base)) {
            return false;
        }
    }
    for (u32 k = 0; k < num_images; ++k) {
        // ReplayTextureMemo transits the native image to its sampled layout and doesn't ask the
        // scene targets for a proxy.
        if (bound_set->entries[k].proxy) {
            return false;
        }
    }
    // Position of the stage within the draw's prepared stages; a pointer to the third element
    // gives 2. This requires `prepared` to point into that array. Later draws are checked at the
    // same position.
    const u32 prepared_index = static_cast<u32>(prepared - bind_prepared->stages.data());
    memo.stages[memo.num_stages++] = TextureMemo::Stage{.info = &info,
                                                        .prepared_index = prepared_index,
                                                        .first_image = memo.num_images,
                                                        .num_images = num_images,
                                                        .first_sampler = memo.num_samplers,
                                                        .num_samplers = num_samplers};
    std::copy_n(bound_set->entries.begin(), num_images, memo.images.begin() + memo.num_images);
    std::copy_n(prepared->image_hashes, num_images, memo.image_hashes.begin() + memo.num_images);
    memo.num_images += num_images;
    // The S#s are copied as raw bytes into the memo's word pairs, so both element types must have
    // the same size for the byte count to fit.
    static_assert(sizeof(AmdGpu::Sampler) == sizeof(memo.samplers[0]));
    std::memcpy(memo.samplers.data() + memo.num_samplers, prepared->sampler_sharps, sizeof(AmdGpu::Sampler) * num_samplers);
    memo.num_samplers += num_samplers;
    return true;
}

// Checks whether this draw would bind just what the memo holds, and if so repeats the effects on
// the images. It adds nothing to image_infos or set_writes. `prepared` receives the stage input
// for each slot with a kept index; after a false result it may be partly filled and must not be
// relied on.
bool Rasterizer::ReplayTextureMemo(std::span<const Shader::Info* const, 6> stages,
                                   std::array<const PreparedStage*, 6>& prepared) {
    const TextureMemo& memo = texture_memo;
    // Cheap global checks first. The bias is included because it goes into the samplers, and the
    // collection tick and registry generation because a change of either may mean that samplers or
    // images are no longer the ones kept.
    if (!memo.valid || memo.serial != binding_serial || bind_prepared == nullptr ||
        memo.generation != texture_cache.RegistryGeneration() || memo.scene_generation != scene_targets->generation ||
        memo.gc_tick != texture_cache.GcTick() || memo.lod_bias != sampler_lod_bias ||
        !std::equal(stages.begin(), stages.end(), memo.programs.begin()) ||
        bound_images.size() + memo.num_images > MaxBoundImages ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptTextureMemo) ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptPreparedInputs) || FrameCapture::Active()) {
        return false;
    }
    // The same prepared stages, with the same T#s and S#s as the draw the memo kept.
    const u32 num_prepared = std::min<u32>(bind_prepared->num_stages, bind_prepared->stages.size());
    for (u32 slot = 0; slot < stages.size(); ++slot) {
        const s32 index = memo.prepared_slots[slot];
        prepared[slot] = nullptr;
        // A negative index marks a slot that had no prepared stage when the memo was kept; its
        // pointer stays null.
        if (stages[slot] == nullptr || index < 0) {
            continue;
        }
        if (static_cast<u32>(index) >= num_prepared) {
            return false;
        }
        const PreparedStage& candidate = bind_prepared->stages[index];
        const Shader::Info& info = *stages[slot];
        // The same position may hold another program in this draw. Counts and arrays are checked
        // too, so that whoever reads `prepared` can index up to the program's own counts.
        if (candidate.program == nullptr || &candidate.program->info != &info ||
            candidate.num_images != info.images.size() || candidate.num_samplers != info.samplers.size() ||
            candidate.num_buffers != info.buffers.size() || (candidate.num_images != 0 && candidate.image_hashes == nullptr) ||
            (candidate.num_samplers != 0 && candidate.sampler_sharps == nullptr) ||
            (candidate.num_buffers != 0 && candidate.buffer_sharps == nullptr)) {
            return false;
        }
        prepared[slot] = &candidate;
    }
    // The images don't have to be in their sampled state already, since the loop below transits
    // them. Both checks come before that loop, so a refusal leaves no image marked as bound.
    if (!TextureMemoDescriptorsHold() || !TextureMemoImagesCurrent(false)) {
        return false;
    }
    for (u32 k = 0; k < memo.num_images; ++k) {
        const TextureSetEntry& entry = memo.images[k];
        if (!entry.id) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(entry.id);
        texture_cache.MarkFound(entry.id);
        image.binding.is_bound = 1;
        bound_images.push_back(entry.id);
        image.usage.texture = 1;
        // The layout is taken from the image and not from the memo, as the memo keeps native
        // images only. The flag gathers over all images, so one transition is enough to ask for a
        // barrier.
        needs_barrier |= runtime.Transit(image, SampledLayout(image), vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eShaderRead, entry.range);
    }
    ++texture_memo_hits;
    return true;
}

// Compares the current draw's T# hashes and S# words with those kept for each memo stage. Order
// counts: the same descriptors in another order are a mismatch, because kept descriptors are tied
// to their positions.
bool Rasterizer::TextureMemoDescriptorsHold() const {
    const TextureMemo& memo = texture_memo;
    const u32 num_prepared = std::min<u32>(bind_prepared->num_stages, bind_prepared->stages.size());
    for (u32 s = 0; s < memo.num_stages; ++s) {
        const TextureMemo::Stage& stage = memo.stages[s];
        if (stage.prepared_index >= num_prepared) {
            return false;
        }
        const PreparedStage& candidate = bind_prepared->stages[stage.prepared_index];
        if (candidate.program == nullptr || &candidate.program->info != stage.info ||
            candidate.num_images != stage.num_images || candidate.num_samplers != stage.num_samplers ||
            (stage.num_images != 0 && candidate.image_hashes == nullptr) ||
            (stage.num_samplers != 0 && candidate.sampler_sharps == nullptr)) {
            return false;
        }
        // A few hashes and 16-byte S#s: compared word by word, without a library call.
        for (u32 k = 0; k < stage.num_images; ++k) {
            if (candidate.image_hashes[k] != memo.image_hashes[stage.first_image + k]) {
                return false;
            }
        }
        for (u32 j = 0; j < stage.num_samplers; ++j) {
            std::array<u64, 2> words;
            std::memcpy(words.data(), &candidate.sampler_sharps[j], sizeof(words));
            if (words != memo.samplers[stage.first_sampler + j]) {
                return false;
            }
        }
    }
    return true;
}

// Applies the tests a texture set uses for native entries to each kept image. With `in_state` it
// also demands that the image is already in its sampled layout and access, so that true means no
// transition is needed. Images are touched on the way, even when a later one fails.
bool Rasterizer::TextureMemoImagesCurrent(bool in_state) {
    const TextureMemo& memo = texture_memo;
    // Every image still what the memo bound.
    const bool redirect_off = AmdGpu::OptimizationDisabled(AmdGpu::OptSceneRedirect);
    const bool upscaler_on = upscaler->Enabled();
    for (u32 k = 0; k < memo.num_images; ++k) {
        const TextureSetEntry& entry = memo.images[k];
        if (!entry.id) {
            continue;
        }
        // Liveness comes first because the id may be stale, and the lines below read the image it
        // names.
        if (!texture_cache.IsLiveImage(entry.id)) {
            return false;
        }
        VideoCore::Image& image = texture_cache.GetImage(entry.id);
        texture_cache.TouchImage(image);
        if (image.backing != entry.backing || image.binding.is_target || image.binding.needs_rebind ||
            !texture_cache.IsUpToDate(image) || (upscaler_on && upscaler->RedirectsSampled(entry.id)) ||
            (!redirect_off && image.scene_proxy)) {
            return false;
        }
        // A scene proxy's sampling is reported to the scene targets by its transition.
        if (in_state && (image.scene_proxy || !image.HoldsState(SampledLayout(image), vk::AccessFlagBits2::eShaderRead,
                                                                 vk::PipelineStageFlagBits2::eAllCommands, entry.range))) {
            return false;
        }
    }
    return true;
}

// A small direct-mapped table in front of the texture cache's sampler lookup: one slot per hash,
// overwritten on a mismatch. Custom border colours bypass it, because the colour comes from the
// border table and the key holds just the S#, the bias and the depth flag.
vk::Sampler Rasterizer::MemoizedSampler(const AmdGpu::Sampler& ssharp, AmdGpu::BorderColorBuffer border_table,
                                        bool is_depth, float lod_bias) {
    if (ssharp.border_color_type == AmdGpu::BorderColor::Custom ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptSamplerMemo)) {
        return texture_cache.GetSampler(ssharp, border_table, is_depth, lod_bias);
    }
    static_assert(sizeof(AmdGpu::Sampler) == 16);
    std::array<u64, 2> words;
    std::memcpy(words.data(), &ssharp, sizeof(words));
    // The bias is compared by its bits, which avoids float comparison. 0.0 and -0.0 count as
    // different, which costs an extra lookup and no more.
    const u32 bias = std::bit_cast<u32>(lod_bias);
    const u64 mixed = (words[0] ^ (words[1] * 0x9E3779B97F4A7C15ull) ^ bias) * 0xFF51AFD7ED558CCDull;
    // The top bits are the best mixed after a multiplication. The shift leaves six of them, 0 to
    // 63, so at most 64 slots can be reached. The depth flag is not mixed in but is compared
    // below.
    SamplerMemo& memo = sampler_memo[(mixed >> 58) % SamplerMemoSize];
    // An entry counts only within the collection tick it was stored in, so a sampler handle isn't
    // reused after the texture cache has had a chance to drop it.
    const u64 tick = texture_cache.GcTick();
    if (memo.tick == tick && memo.sharp == words && memo.lod_bias == bias && memo.is_depth == is_depth) {
        ++sampler_memo_hits;
        return memo.sampler;
    }
    const vk::Sampler sampler = texture_cache.GetSampler(ssharp, border_table, is_depth, lod_bias);
    memo = {.sharp = words, .lod_bias = bias, .is_depth = is_depth, .tick = tick, .sampler = sampler};
    return sampler;
}

// Appends one sampler descriptor per resource, after the stage's images, and continues their
// binding numbers. It runs for all three ways of binding images, so the numbering comes out the
// same whichever was taken.
void Rasterizer::BindSamplers(const Shader::Info& info, const PreparedStage* prepared,
                              Shader::Backend::Bindings& bindings, u32& write_index) {
    // The helper reads the registers the recording thread reads.
    const AmdGpu::BorderColorBuffer border_table =
        (BindHelper::on_helper ? *texture_task.regs : Regs()).ta_bc_base;
    for (u32 j = 0; j < info.samplers.size(); ++j) {
        const Shader::SamplerResource& resource = info.samplers[j];
        const AmdGpu::Sampler read = prepared != nullptr ? prepared->sampler_sharps[j] : resource.GetSharp(info);
        const bool invalid = SamplerInvalid(read, border_table.base_addr);
        if (invalid) {
            LOG_WARNING(Render_Vulkan,
                        "Rejecting invalid S# max_aniso={}, filter_mode={}, mip_filter={}, border_color_type={}, "
                        "border_color_base={:#x}",
                        static_cast<u32>(read.max_aniso.Value()), static_cast<u32>(read.filter_mode.Value()),
                        static_cast<u32>(read.mip_filter.Value()), static_cast<u32>(read.border_color_type.Value()),
                        border_table.base_addr.Value() * 256);
        }
        // An invalid S# is replaced and not skipped, since leaving out a descriptor would shift
        // the numbers of those that follow.
        const AmdGpu::Sampler ssharp = invalid ? AmdGpu::Sampler{} : read;
        // Depth-compare samplers get no bias, so the global setting doesn't shift which mip level
        // a depth comparison reads.
        const float lod_bias = resource.is_depth ? 0.0f : sampler_lod_bias;
        // The helper thread goes straight to the texture cache: sampler_memo and its hit counter
        // are plain members without a lock.
        const vk::Sampler sampler =
            BindHelper::on_helper ? texture_cache.GetSampler(ssharp, border_table, resource.is_depth, lod_bias)
                                  : MemoizedSampler(ssharp, border_table, resource.is_depth, lod_bias);
        // Vulkan ignores the view and layout of a sampler descriptor, so they are just filled in.
        // The write below keeps the address of this element.
        image_infos.emplace_back(vk::DescriptorImageInfo{sampler, {}, vk::ImageLayout::eGeneral});
        set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified++,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampler,
            .pImageInfo = &image_infos.back(),
        };
    }
}

} // namespace Vulkan
