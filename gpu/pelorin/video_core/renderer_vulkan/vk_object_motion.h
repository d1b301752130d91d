// Per-vertex motion of moving objects: selected draws store each vertex's clip-space position in a
// large GPU buffer and load the one the same vertex had in the previous frame; their fragment
// shaders write the resulting screen-space motion into an extra colour attachment, the
// object-motion image, which the camera-motion pass prefers where it covers the surface. Here:
// the enabling rules, the parameter records (a four-slot ring of 8192 per frame), the positions
// buffer and the image with its layout.
//
// Threads: every call comes from the rasterizer's recording path; PrepareRead also from frame
// preparation on the GPU command thread, which never runs while draws are recorded. No locks.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;

class ObjectMotion {
public:
    static constexpr u32 VerticesPerFrame = 4194304;
    static constexpr u32 RecordsPerFrame = 8192;
    static constexpr u32 RingSlots = 4;
    static constexpr u64 ParamsBytes = 0x100020;
    static constexpr u64 PositionsBytes = 0x8000010;
    static constexpr u32 RecordWords = 8;
    static constexpr u64 StatsInterval = 600;

    /// What decides whether object motion may run, apart from the buffers.
    struct Conditions {
        bool setting = true;   ///< The `object_motion` setting.
        bool upscaler = true;  ///< An upscaler is chosen (not off).
        bool vertex_stores = true;
        bool forced = false;   ///< `KQ_OBJECT_MOTION` starts with '1'.
        bool torquen = false;  ///< `KQ_TQ_UPSCALE` starts with '1'.
        u32 vendor_id = 0;
        u32 device_id = 0;
    };
    /// The line that refuses object motion (without its line break), or null when it may run.
    static const char* Refusal(const Conditions& conditions);

    /// Reads the settings, `KQ_OBJECT_MOTION` and `KQ_TQ_UPSCALE`; prints whether object motion is
    /// on. Only an enabled object allocates anything.
    ObjectMotion(const Instance& instance, Scheduler& scheduler);
    /// The same with the conditions given (tests); the device's own vertex-store support and ids
    /// are replaced by those of `conditions`.
    ObjectMotion(const Instance& instance, Scheduler& scheduler, const Conditions& conditions);
    /// The owner has finished the scheduler's work.
    ~ObjectMotion();
    ObjectMotion(const ObjectMotion&) = delete;
    ObjectMotion& operator=(const ObjectMotion&) = delete;

    /// Per frame start: statistics, history rotation, index-range pruning, the ring slot's wait and
    /// the barrier that shows last frame's stores to this frame's loads.
    void OnFrameStart();
    /// The record index for a motion draw that passed the still-draw gate; 0 for none.
    u32 PrepareDraw(const Motion::Draw& draw);
    /// The vertices an index buffer references, from the cache when scanned within the last 31
    /// frames, else scanned from guest memory through the backing.
    Motion::IndexRangeCache::Result IndexRange(const Motion::IndexRangeCache::Key& key);
    /// Puts the image into colour slot 7 of `state`: the first pass of a frame clears it, later
    /// ones keep its content.
    void Attach(RenderState& state, u32 width, u32 height);
    /// Records into `cmdbuf` the image's move to GENERAL for compute reads and returns its view;
    /// `valid` when it was written this frame at exactly this size.
    vk::ImageView PrepareRead(vk::CommandBuffer cmdbuf, u32 width, u32 height, bool& valid);
    void EnsureImage(u32 width, u32 height);

    /// The eight words of record `index` as written (tests and diagnostics).
    std::array<u32, RecordWords> ReadRecord(u32 index) const;
    vk::Buffer ParamsBuffer() const {
        return params_buffer;
    }
    vk::Buffer PositionsBuffer() const {
        return positions_buffer;
    }

    // Read by the camera motion and the rasterizer.
    bool enabled = false;
    Motion::History history{VerticesPerFrame};
    Motion::IndexRangeCache index_ranges;
    u64 frame = 0;
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
    u32 image_width = 0;
    u32 image_height = 0;
    bool written = false;

private:
    void Enable(const Conditions& conditions);
    bool CreateBuffers();

    const Instance& instance;
    Scheduler& scheduler;
    std::array<u64, RingSlots> params_ticks{};
    vk::Buffer params_buffer;
    VmaAllocation params_allocation{};
    u32* params_mapped = nullptr;
    vk::Buffer positions_buffer;
    VmaAllocation positions_allocation{};
    u64 params_address = 0;
    u64 positions_address = 0;
    u32 params_used = 0;
    vk::ImageLayout image_layout = vk::ImageLayout::eUndefined;
};

} // namespace Vulkan
