// Host images of the texture cache: the owning wrapper of one Vulkan image, and the cached guest
// surface with its backings and the tracked layout and access of every subresource, from which its
// image barriers are made.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/small_vector.h"
#include "common/types.h"
#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

/// An owning Vulkan image with its memory, preferring device memory. Movable, not copyable. One
/// thread at a time; the owner makes sure the GPU is done with the image before it goes.
class UniqueImage {
public:
    UniqueImage() = default;
    UniqueImage(vk::Device device, VmaAllocator allocator);
    ~UniqueImage();

    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    /// Creates the image (none may be held yet): within the video-memory budget, then once past
    /// it when device memory ran out. Any failure stops the process.
    void Create(const vk::ImageCreateInfo& image_ci);
    /// The same, but false when device memory is exhausted even past the budget. The create info
    /// is kept either way, for a retry.
    bool TryCreate(const vk::ImageCreateInfo& image_ci);
    /// Releases image and memory at once (nothing when empty).
    void Destroy();

    explicit operator bool() const {
        return static_cast<bool>(image);
    }
    operator vk::Image() const {
        return image;
    }

    vk::Device device{};
    VmaAllocator allocator{};
    VmaAllocation allocation{};
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
    u64 size_bytes{};
};

/// State of an image: whether guest memory or the image holds the newer contents.
enum class ImageFlagBits : u32 {
    Empty = 0,
    MaybeCpuDirty = 1 << 0,
    CpuDirty = 1 << 1,
    GpuDirty = 1 << 2,
    Dirty = MaybeCpuDirty | CpuDirty | GpuDirty, // guest memory may be newer than the image
    GpuModified = 1 << 3,                         // the image is newer than guest memory
    MaybeGpuDirty = 1 << 4,
    Registered = 1 << 6,
};
constexpr ImageFlagBits operator|(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr ImageFlagBits operator&(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr ImageFlagBits operator~(ImageFlagBits a) {
    return static_cast<ImageFlagBits>(~static_cast<u32>(a));
}
constexpr ImageFlagBits& operator|=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a | b;
}
constexpr ImageFlagBits& operator&=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a & b;
}
constexpr bool True(ImageFlagBits flags) {
    return flags != ImageFlagBits::Empty;
}

using ImageId = Common::SlotId;

/// Pending image barriers; 32 fit without a heap allocation.
using Barriers = SmallVector<vk::ImageMemoryBarrier2, 32>;

/// One cached guest surface. Made and used on the thread that records into the draw scheduler;
/// `GetBarriers` changes the tracked state, so image barriers come from one thread at a time (the
/// transfer runtime's hook keeps the texture-binding thread out).
class Image : public Common::LRUNode<u64> {
public:
    /// Layout, access and stage the image was last left in.
    struct State {
        vk::PipelineStageFlags2 pl_stage{};
        vk::AccessFlags2 access_mask{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };

    /// One Vulkan image holding the contents, with a given sample count.
    struct BackingImage {
        UniqueImage image;
        State state{};
        /// One per level and layer at layer + level * layers; empty while all share `state`.
        std::vector<State> subresource_states;
        /// The views made on this backing, the ids parallel to their infos.
        SmallVector<ImageViewInfo, 4> image_view_infos;
        SmallVector<ImageViewId, 4> image_view_ids;
        u32 last_view = 0; // index of the last view found
        u32 num_samples = 1;
    };

    /// Creates the image for `info` (an undefined format leaves it without backing). A host that
    /// cannot allocate it sets `allocation_failed`; so does every n-th attempt of the process when
    /// KQ_IMAGE_FAIL_EVERY is n. Views are kept in `slot_image_views`, which must outlive them.
    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime, Common::SlotVector<ImageView>& slot_image_views,
          const ImageInfo& info);
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    /// Appends the barriers that take the current backing (whole, or the mips and layers of
    /// `subres_range`) to the given layout, access and stage, and records that state. A
    /// subresource already in `dst_layout` with exactly `dst_mask`, which holds no write, needs
    /// none.
    void GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> subres_range);
    /// Whether GetBarriers would append nothing and change nothing: the whole backing is asked
    /// for, it is tracked as one state, and that state needs no barrier. The common case of a
    /// draw's textures, decided without the call.
    bool HoldsState(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask, vk::PipelineStageFlags2 dst_stage,
                    const std::optional<SubresourceRange>& subres_range) const {
        const bool whole = !subres_range ||
                           (subres_range->base.level == 0 && subres_range->base.layer == 0 &&
                            subres_range->extent.levels == info.resources.levels &&
                            subres_range->extent.layers == info.resources.layers);
        return whole && backing->subresource_states.empty() &&
               NeedsNoBarrier(backing->state, dst_layout, dst_mask, dst_stage);
    }

    /// Accesses that write: a state holding one always needs a barrier before the next access.
    static constexpr vk::AccessFlags2 WriteAccess =
        vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite | vk::AccessFlagBits2::eMemoryWrite;
    /// Whether the stages `scope` take in every stage of `stages` (the "all" stages standing for theirs).
    static bool Covers(vk::PipelineStageFlags2 scope, vk::PipelineStageFlags2 stages) {
        using Stage = vk::PipelineStageFlagBits2;
        if (scope & Stage::eAllCommands) {
            return true;
        }
        if (scope & Stage::eAllGraphics) {
            scope |= Stage::eDrawIndirect | Stage::eVertexInput | Stage::eIndexInput | Stage::eVertexAttributeInput |
                     Stage::eVertexShader | Stage::eTessellationControlShader | Stage::eTessellationEvaluationShader |
                     Stage::eGeometryShader | Stage::ePreRasterizationShaders | Stage::eFragmentShader |
                     Stage::eEarlyFragmentTests | Stage::eLateFragmentTests | Stage::eColorAttachmentOutput;
        }
        if (scope & Stage::eAllTransfer) {
            scope |= Stage::eCopy | Stage::eBlit | Stage::eResolve | Stage::eClear;
        }
        return !(stages & ~scope);
    }
    /// A state that already is the destination, without a write to make visible, needs no barrier
    /// when the last barrier's stages take in the new ones: a read at another stage must still wait
    /// for that barrier (its layout transition), and a later barrier that names only the new stage
    /// would not wait for the read at the old one.
    static bool NeedsNoBarrier(const State& state, vk::ImageLayout layout, vk::AccessFlags2 mask,
                               vk::PipelineStageFlags2 stage) {
        return state.layout == layout && state.access_mask == mask && !(state.access_mask & WriteAccess) &&
               Covers(state.pl_stage, stage);
    }

    /// The view of the current backing for `view_info`, made on first request. With
    /// `ensure_guest_samples`, the backing is first switched to the guest's sample count.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_guest_samples = false);

    /// Tries again to allocate an image whose allocation failed; true (and `allocation_failed`
    /// cleared) on success.
    bool RetryAllocation();

    /// The Vulkan image of the current backing.
    vk::Image GetImage() const {
        return backing != nullptr ? backing->image.image : vk::Image{};
    }
    /// Memory of every backing.
    u64 SizeBytes() const;

    /// The guest range [addr, addr + size) meets the image's.
    bool Overlaps(VAddr addr, size_t size) const {
        return addr < info.guest_address + info.guest_size && info.guest_address < addr + size;
    }
    bool IsUntracked() const {
        return track_addr == 0 || track_addr_end == 0;
    }
    /// Only the GPU has written the image since guest memory was last taken in.
    bool HasGpuValidData() const {
        constexpr ImageFlagBits kMask = ImageFlagBits::Dirty | ImageFlagBits::GpuModified;
        return (flags & kMask) == ImageFlagBits::GpuModified;
    }
    /// The contents can be copied back to guest memory as they are.
    bool CanBeDownloaded() const;
    void AssociateDepth(ImageId id, u64 uid) {
        depth_id = id;
        depth_uid = uid;
    }
    void DisassociateDepth() {
        depth_id = {};
        depth_uid = 0;
    }

    struct Binding {
        u32 is_bound : 1;
        u32 is_target : 1;
        u32 needs_rebind : 1;
        u32 force_general : 1;
    };
    struct Usage {
        u32 texture : 1;
        u32 storage : 1;
        u32 render_target : 1;
        u32 depth_target : 1;
        u32 vo_surface : 1;
    };

    ImageFlagBits flags = ImageFlagBits::Dirty;
    Binding binding{};
    Usage usage{};
    bool scene_proxy = false;
    bool allocation_failed = false;
    VAddr track_addr = 0;
    VAddr track_addr_end = 0;
    VAddr guest_begin = 0;
    VAddr guest_end = 0;
    BackingImage* backing = nullptr;
    u64 lru_touched_tick = ~u64{0};
    u64 tick_accessed_last = 0;
    ImageId depth_id{};
    u64 depth_uid = 0;
    u64 image_uid = 0;
    /// The coherence owner's holdings generation when this image's GPU writes were last noted;
    /// while it is still current the image holds its bytes and need not be noted again.
    u64 held_generation = 0;
    ImageInfo info;
    Vulkan::Runtime* runtime = nullptr;
    Common::SlotVector<ImageView>* slot_image_views = nullptr;
    /// Taken by the texture cache while it tracks, invalidates, reclaims or frees the image.
    std::mutex mutex;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images; // appending keeps every entry in place
    SmallVector<u64, 16> mip_hashes;
    u64* memory_usage_counter = nullptr;
    u64 cpu_hash = 0;
    u64 gpu_hash = 0;

private:
    const Vulkan::Instance* instance = nullptr;
};

/// The Vulkan type of a guest image type: one-dimensional surfaces are made two-dimensional.
vk::ImageType ConvertImageType(AmdGpu::ImageType type);

} // namespace VideoCore
