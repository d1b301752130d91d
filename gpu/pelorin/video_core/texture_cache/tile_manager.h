// Conversion of guest surfaces between the GCN tiled layout and a pitch-linear layout on the GPU:
// one compute dispatch per surface, with the embedded tiling programs, whose pipelines are made on
// first use and kept per (tile mode, element size, sample count, direction).
//
// Threads: one at a time, the thread that records into the texture cache's scheduler (the
// pipeline map has no lock).
#pragma once

#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class Image;
class StreamBuffer;
struct ImageInfo;

class TileManager {
public:
    struct TilingKey {
        AmdGpu::TileMode tile_mode;
        u32 num_bits;
        u32 num_samples;
        bool is_tiler;

        bool operator==(const TilingKey&) const = default;

        struct Hash {
            size_t operator()(const TilingKey& key) const noexcept;
        };
    };

    /// Creates the descriptor-set and pipeline layouts; no pipeline yet.
    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                StreamBuffer& stream_buffer);
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    /// Where the linear form of the surface whose guest bytes are at `in_offset` of `in_buffer`
    /// will be once the recorded work has run. An untiled surface is returned as it is, and
    /// nothing is recorded.
    std::pair<const Buffer*, u64> DetileImage(const Buffer* in_buffer, u64 in_offset, const ImageInfo& info);

    /// Records the copy of `image` into `out_buffer` from `out_offset` in its guest layout.
    /// `buffer_copies` holds one region per mip level, in order, offsets relative to the surface
    /// start; each gets the staging or output offset added.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> buffer_copies, const Buffer* out_buffer,
                   u64 out_offset);

    /// Pipelines made so far.
    size_t NumPipelines() const {
        return tiling_pipelines.size();
    }

private:
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear, const vk::DescriptorBufferInfo& params,
                              u32 dim_x);
    vk::DescriptorBufferInfo CopyParams(const ImageInfo& info, u32 num_mips);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pl_layout;
    std::unordered_map<TilingKey, vk::UniquePipeline, TilingKey::Hash> tiling_pipelines;
};

} // namespace VideoCore
