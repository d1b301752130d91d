// The transfer runtime: every buffer and image transfer on the draw scheduler, and the batching of
// their synchronisation. Work declares the buffer ranges it touched (AccessBuffer) and asks, before it
// records, whether a range has a pending hazard (IsBufferAccessed); image layout changes are queued
// (Transit). Everything pending is recorded as one vkCmdPipelineBarrier2 by FlushBarriers, which
// runs only when new work conflicts with a pending access or a caller flushes explicitly (before
// a draw or dispatch, presentation, upscaling). Transfers never run inside a rendering pass.
//
// Image operations work on the image's current backing (one Vulkan image per sample count, see
// SetBackingSamples) and leave the images in the layouts they used; the next user transits them.
//
// A recorded command captures plain values only (handles, offsets, regions copied into the record
// chunk), so the caller's arrays, buffers and images may change as soon as a call returns.
//
// Threads: every call comes from the one thread that records into the draw scheduler at the time;
// the runtime has no lock. The only other thread that changes image state, the rasterizer's
// texture-binding thread, is held off through the image access hook, called before any image
// barrier is queued and before every flush. Deferred commands replay on "kq:VkRecorder".
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/interval_list.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class BlitHelper;
class Buffer;
} // namespace VideoCore

namespace Vulkan {

class GpuProfiler;
class Instance;
class Scheduler;

/// What the transfer runtime needs of the upscaler's scene targets: told before the renderer
/// touches an image natively, they copy a newer proxy back first and mark a proxy that the access
/// overwrites as stale. Called on the recording thread.
class SceneTargetAccess {
public:
    /// Told of each transition of an image that has a scene proxy (no other image has anything to sync).
    virtual void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) = 0;

protected:
    ~SceneTargetAccess() = default;
};

class Runtime {
public:
    /// Byte ranges of one buffer accessed in the current batch; a range added unites with every
    /// range it overlaps or touches.
    using AccessList = IntervalList<Interval>;
    using ImageAccessHook = void (*)(void* context);

    /// Declared by the copies.
    static constexpr vk::PipelineStageFlags2 CopyStage = vk::PipelineStageFlagBits2::eCopy;
    /// Declared by fills and inline writes. Readers of the Vulkan rules place these two commands
    /// in the clear stage or in the copy stage (the validation layer takes copy); a barrier from
    /// both is right either way.
    static constexpr vk::PipelineStageFlags2 ClearStage =
        vk::PipelineStageFlagBits2::eClear | vk::PipelineStageFlagBits2::eCopy;
    /// Accesses that write; a declared access with any of them enters the write list.
    static constexpr vk::AccessFlags2 WriteAccess =
        vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eColorAttachmentWrite |
        vk::AccessFlagBits2::eDepthStencilAttachmentWrite | vk::AccessFlagBits2::eTransferWrite |
        vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eTransformFeedbackWriteEXT;
    /// Accesses that read; others (indirect, input attachment, host, the 64-bit bits) widen the
    /// source stage but enter no list.
    static constexpr vk::AccessFlags2 ReadAccess =
        vk::AccessFlagBits2::eIndexRead | vk::AccessFlagBits2::eVertexAttributeRead |
        vk::AccessFlagBits2::eUniformRead | vk::AccessFlagBits2::eShaderRead |
        vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eDepthStencilAttachmentRead |
        vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eMemoryRead;
    /// Read ranges are kept at this granularity, so the lists stay short.
    static constexpr u64 ReadGranularity = 4096;

    /// The most regions or image barriers one deferred command carries: the chunk of 128 KiB holds
    /// them with 8 bytes of alignment and 1 KiB for the command. Longer lists are split.
    static constexpr std::size_t MaxCopyRegions = 5418;
    static constexpr std::size_t MaxImageBarriers = 1354;
    static constexpr std::size_t MaxImageRegions = 2322;

    struct BufferBarriers {
        const VideoCore::Buffer* handle = nullptr;
        AccessList read_ranges;
        AccessList write_ranges;
    };

    struct AccessMemo {
        const VideoCore::Buffer* handle;
        u64 start;
        u64 end;
        u64 epoch;
        u32 access; // bit 0 write, bit 1 read
    };

    struct ResourceMemo {
        const VideoCore::Buffer* handle;
        u64 epoch;
        u32 index;
    };

    /// Labels the GPU work recorded during its lifetime "<what> <format> <width>x<height>" in the
    /// GPU profile, then lets the enclosing label continue. Nothing without a profiler of this
    /// runtime's scheduler.
    class TransferMark {
    public:
        TransferMark(Runtime& runtime, std::string_view what, const VideoCore::Image& image);
        ~TransferMark();
        TransferMark(const TransferMark&) = delete;
        TransferMark& operator=(const TransferMark&) = delete;

    private:
        GpuProfiler* profiler = nullptr;
        u64 resume = 0;
    };

    /// Creates the staging pool on `scheduler` (the draw scheduler).
    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Scheduler& GetScheduler() {
        return scheduler;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    StagingBufferPool& GetStagingPool() {
        return staging_pool;
    }
    VideoCore::BlitHelper& GetBlitHelper() {
        return *blit_helper;
    }

    /// At the end of each guest submission: idle staging memory goes back.
    void TickFrame();

    /// Installs the function called (with `context`) before image state changes; null removes it.
    void SetImageAccessHook(ImageAccessHook hook, void* context) {
        image_access_hook = hook;
        image_access_context = context;
    }
    void BeforeImageAccess() {
        if (image_access_hook != nullptr) {
            image_access_hook(image_access_context);
        }
    }

    /// Declares that work just recorded accesses [offset, offset + size) of `handle` at
    /// `src_stage` with `src_access`. Reads are widened to whole 4 KiB pages.
    void AccessBuffer(const VideoCore::Buffer& handle, u64 offset, u64 size, vk::PipelineStageFlags2 src_stage,
                      vk::AccessFlags2 src_access);
    /// Whether [offset, offset + size) of `handle` overlaps a pending write, or with
    /// `check_read_access` a pending read, of the current batch: the test before a read
    /// (read-after-write) and before a write (write-after-read or -write).
    bool IsBufferAccessed(const VideoCore::Buffer& handle, u64 offset, u64 size, bool check_read_access);
    /// Records everything pending as one barrier command and starts a new batch; with nothing
    /// pending it records nothing and the batch goes on.
    void FlushBarriers();
    /// Queues the barriers that bring `image` (or the given mips and layers) to the layout, stage
    /// and access; true when any was queued. Never flushes.
    [[gnu::always_inline]] bool Transit(VideoCore::Image& image, vk::ImageLayout dst_layout,
                                        vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                        std::optional<VideoCore::SubresourceRange> subres_range = {}) {
        BeforeImageAccess();
        if (image.scene_proxy && scene_targets != nullptr) {
            NoteNativeAccess(image, dst_access);
        }
        if (image.HoldsState(dst_layout, dst_access, dst_stage, subres_range)) {
            return false;
        }
        return QueueImageBarriers(image, dst_layout, dst_stage, dst_access, subres_range);
    }

    /// Copies between two buffers. Up to 4 regions are tested and declared one by one, more as one
    /// bounding range per buffer. No region records nothing.
    void CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst, std::span<const vk::BufferCopy> copies);
    /// Fills `size` bytes at `offset` with `value` (Vulkan's fill rules: multiples of 4, or
    /// VK_WHOLE_SIZE for the rest of the buffer).
    void FillBuffer(const VideoCore::Buffer& dst, u64 offset, u64 size, u32 value);
    /// Writes the 4 bytes of `value` at `offset`.
    void InlineData(const VideoCore::Buffer& dst, u64 offset, u32 value);

    /// Fills the regions of `dst`'s own backing (its content is not carried over from another
    /// backing) from `src`; the image counts as current with guest memory afterwards.
    void UploadImage(VideoCore::Image& dst, const VideoCore::Buffer& src,
                     std::span<const vk::BufferImageCopy> upload_copies);
    /// Reads the regions of `src`'s own backing (its content brought back first) into `dst`.
    void DownloadImage(VideoCore::Image& src, const VideoCore::Buffer& dst,
                       std::span<const vk::BufferImageCopy> download_copies);
    /// Copies every mip the two images share, raw texels, coercing layer counts between 2D arrays
    /// and volumes (a warning each time).
    void CopyImage(VideoCore::Image& src, VideoCore::Image& dst);
    /// The same through `buffer` from `offset`, for images a plain copy cannot join (colour and
    /// depth): mips at 16-byte steps, CopyImageWithBufferSize bytes in all. A buffer too small for
    /// them is refused (logged, false) and nothing is recorded.
    bool CopyImageWithBuffer(VideoCore::Image& src, VideoCore::Image& dst, const VideoCore::Buffer& buffer,
                             u64 offset);
    /// Copies all layers of `src` (one mip) into mip `mip` of `dst` from layer `slice`. Sizes and
    /// pitches that differ are a broken invariant of the caller and stop the process.
    void CopyMip(VideoCore::Image& src, VideoCore::Image& dst, u32 mip, u32 slice);

    /// Makes the image's backing of `num_samples` current, creating it (counted in the image's
    /// memory counter) when missing; a device offering fewer samples gets the largest lower count
    /// in a backing still known by the requested one. With `copy_backing` the content is drawn
    /// into it; without, the backing keeps whatever it held (undefined when new). Colour images
    /// only; carrying content needs one mip and one layer. Backings are kept until the image goes.
    void SetBackingSamples(VideoCore::Image& image, u32 num_samples, bool copy_backing = true);
    /// Copies between images that differ in colour or depth kind, aspect or sample count, by a
    /// copy, a copy through staging memory or a reinterpreting draw; other combinations copy
    /// nothing and are logged (the first eight of the process).
    void CopyColorAndDepth(VideoCore::Image& src, VideoCore::Image& dst);
    /// Copies the layers of `sub_range` of mip 0 between two depth-stencil images.
    void CopyDepthStencil(VideoCore::Image& src, VideoCore::Image& dst, const VideoCore::SubresourceRange& sub_range);
    /// Resolves `src` (a copy when its current backing is single-sampled) into `dst`'s
    /// single-sampled backing, from the ranges' base layers.
    void ResolveImage(VideoCore::Image& src, VideoCore::Image& dst, const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);
    /// Clears the mips and layers of `range` of a colour image to `clear_value`'s colour.
    void ClearImage(VideoCore::Image& dst, const VideoCore::SubresourceRange& range, const vk::ClearValue& clear_value);

    /// The current batch's number; it grows by one at every flush that records.
    u64 AccessEpoch() const {
        return access_epoch;
    }
    /// The pending global barrier's accumulated source stage and access.
    vk::PipelineStageFlags2 PendingSourceStage() const {
        return memory_barrier.srcStageMask;
    }
    vk::AccessFlags2 PendingSourceAccess() const {
        return memory_barrier.srcAccessMask;
    }
    std::size_t PendingImageBarriers() const {
        return image_barriers.size();
    }

    /// The upscaler's scene targets, registered by them while they exist.
    SceneTargetAccess* scene_targets = nullptr;

private:
    /// Tells the scene targets of a native access to an image with a scene proxy.
    void NoteNativeAccess(VideoCore::Image& image, vk::AccessFlags2 access);
    /// Transit's queueing once the image may need a barrier.
    bool QueueImageBarriers(VideoCore::Image& image, vk::ImageLayout dst_layout, vk::PipelineStageFlags2 dst_stage,
                            vk::AccessFlags2 dst_access, const std::optional<VideoCore::SubresourceRange>& subres_range);
    /// Selects the buffer's entry of the current batch in `resource`, making one when needed.
    void MakeCurrent(const VideoCore::Buffer& handle);
    void RecordBarriers(bool has_memory, std::span<const vk::ImageMemoryBarrier2> images);
    void RecordCopies(vk::Buffer src, vk::Buffer dst, std::span<const vk::BufferCopy> copies);
    /// Transits `src` for reading and `dst` for writing by a copy at `stage`; true when either
    /// queued a barrier.
    bool TransitForCopy(VideoCore::Image& src, VideoCore::Image& dst,
                        vk::PipelineStageFlags2 stage = vk::PipelineStageFlagBits2::eCopy);
    void RecordImageCopy(vk::Image src, vk::Image dst, const vk::ImageCopy& region);

    ImageAccessHook image_access_hook = nullptr;
    void* image_access_context = nullptr;
    const Instance& instance;
    Scheduler& scheduler;
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
    StagingBufferPool staging_pool;
    BufferBarriers* resource = nullptr;
    std::vector<BufferBarriers> resources;
    std::size_t num_resources = 0;
    std::array<AccessMemo, 1024> access_memo{};
    std::array<ResourceMemo, 256> resource_memo{};
    u64 access_epoch = 1;
    VideoCore::Barriers image_barriers;
    vk::MemoryBarrier2 memory_barrier{};
};

/// The bytes of a buffer one region addresses, from its first texel block to the end of its last,
/// counted in whole blocks as Vulkan addresses buffer memory; 0 for an empty region or a format
/// without a known block size.
u32 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format format);

/// The layer counts {source, destination} a copy between the two images uses: 3D images count one
/// layer, equal types the smaller count, and a 2D array against a volume `depth` layers. Each
/// coercion is logged as a warning.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src_info, const VideoCore::ImageInfo& dst_info,
                                       u32 depth);

/// The buffer bytes CopyImageWithBuffer lays the shared mips of `src` into (16-byte steps).
u64 CopyImageWithBufferSize(const VideoCore::Image& src, const VideoCore::Image& dst);

} // namespace Vulkan
