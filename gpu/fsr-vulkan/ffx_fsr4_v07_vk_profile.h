// The FSR 4 v07 back end's pass profiler (KQ_FSR4_PROFILE=1): a timestamp after each pass a frame
// slot records, read when the slot's frame retires, summed per pass and printed as averages every
// 300 profiled frames; and the print of a pass pipeline's driver statistics (KQ_FSR4_STATS=1).
//
// The profiler is plain data inside the back end's context (the caller's scratch memory, which C++
// never destroys): `Destroy` releases its pool. One thread at a time, as the context; the
// recording calls take the command buffer the context records into, and `Collect` reads queries
// only of a frame the GPU finished.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "ffx_fsr4_v07_vk_internal.h"

namespace Fsr4V07::Vk {

class PassProfiler {
public:
    /// Makes the timestamp pool (kQueriesPerSlot per frame slot); the profiler stays off, every
    /// call below doing nothing, when that fails.
    void Create(VkDevice device, VkPhysicalDevice physical, const VkAllocationCallbacks* allocator);
    void Destroy(VkDevice device, const VkAllocationCallbacks* allocator);
    bool On() const {
        return pool_ != VK_NULL_HANDLE;
    }
    /// Profiled frames so far.
    uint64_t Frames() const {
        return frames_;
    }

    /// Forgets what frame slot `slot` recorded (its frame begun anew or recorded again).
    void Reset(uint32_t slot) {
        count_[slot] = 0;
    }
    /// Starts `slot`'s recording in `cmd`: resets its queries and writes the first timestamp.
    void BeginRecording(VkCommandBuffer cmd, uint32_t slot);
    /// A timestamp after shader slot `pass`'s dispatch in `slot`'s recording; the first 32 count.
    void AfterPass(VkCommandBuffer cmd, uint32_t slot, uint32_t pass);
    /// Adds the pass times of `slot`'s retired frame and forgets them; prints the averages every
    /// 300 frames that had a pass.
    void Collect(VkDevice device, uint32_t slot);

private:
    static constexpr uint32_t kPasses = 32;

    VkQueryPool pool_ = VK_NULL_HANDLE;
    float period_ns_ = 0.0f;
    uint32_t count_[kFrameSlots]{};
    uint32_t pass_[kFrameSlots][kPasses]{};
    double ms_[kPasses]{};
    uint32_t calls_[kPasses]{};
    uint64_t frames_ = 0;
};

/// Prints the driver's statistics of shader slot `slot`'s pipeline, a line to stdout; nothing when
/// the query fails.
void PrintPipelineStatistics(VkDevice device, VkPipeline pipeline, uint32_t slot,
                             PFN_vkGetPipelineExecutableStatisticsKHR get_stats);

} // namespace Fsr4V07::Vk
