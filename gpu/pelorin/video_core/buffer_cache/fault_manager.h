// The fault buffer of shaders that read guest memory by address: one bit per sparse page of the
// 40-bit guest space, set by a shader whose page-table lookup found no memory. After a submission
// that ran such shaders, a small compute pass (the "Fault Buffer Parser") clears the buffer and
// compacts its set bits into page addresses in host-visible memory; once the GPU is done, each run
// of those pages is obtained from the buffer cache, which makes it resident and current.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

/// Threads: the thread that records GPU work on `scheduler` (the buffer cache's). The collection
/// of a scan runs as a deferred operation of the scheduler on the thread that polls them (the
/// submitting thread, or a later ProcessFaultBuffer), and calls the buffer cache there.
class FaultManager {
public:
    static constexpr u32 MaxPendingFaults = 8;
    static constexpr u64 DownloadAreaSize = 8192;
    /// Entries an area holds after its count: u64 indices 1 to 1023.
    static constexpr u32 MaxPageFaults = DownloadAreaSize / sizeof(u64);

    /// Builds the zero-filled fault buffer (one bit per page of `sparse_num_pages`), the download
    /// areas and the parser pipeline. A failing Vulkan call stops the process.
    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, BufferCache& buffer_cache,
                 u32 sparse_pagebits, u64 sparse_num_pages);
    ~FaultManager();

    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    Buffer& GetFaultBuffer() {
        return fault_buffer;
    }

    /// Records one scan into the scheduler's current command buffer and defers its collection to
    /// the completion of the current tick. With all eight areas in flight, first waits for the
    /// oldest scan's tick and collects it.
    void ProcessFaultBuffer();

    /// The page ranges the last completed collection obtained, and the count of missed pages its
    /// scan met (which may exceed the entries it had room for).
    const RangeSet& LastFaultRanges() const {
        return fault_ranges;
    }
    u32 LastFaultCount() const {
        return last_fault_count;
    }

private:
    void Collect(u32 area);

    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;
    RangeSet fault_ranges;
    u64 sparse_pagesize;
    u32 sparse_pagebits;
    u64 sparse_num_pages;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    std::array<u64, MaxPendingFaults> fault_areas{};
    u32 current_area = 0;
    u32 last_fault_count = 0;
    vk::Device device;
    vk::UniqueDescriptorSetLayout fault_process_desc_layout;
    vk::UniquePipeline fault_process_pipeline;
    vk::UniquePipelineLayout fault_process_pipeline_layout;
};

} // namespace VideoCore
