/*
 * Records compute scans of the fault bitmap and turns their results into resident buffer memory.
 * ProcessFaultBuffer takes the next of the download areas, which are used in rotation, clears it,
 * records the dispatch between two barriers and defers Collect for that area. Collect later reads
 * the page list, joins it into ranges and obtains each from the buffer cache. The two share
 * fault_areas, which holds the tick an area is waiting for, or 0 when it is free. An area has to
 * be collected before it is cleared for another scan.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <chrono>
#include <cstring>

#include "fault_buffer_process_comp.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/kq_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VideoCore {
namespace {

// GPU wait site of the statistics that scans waiting for a free area count at.
constexpr size_t FaultBufferWaitSite = 3;
// 8192 bytes for each of 8 areas, 65536 in all, so every scan in flight writes to a place of its
// own.
constexpr u64 DownloadBufferSize = FaultManager::DownloadAreaSize * FaultManager::MaxPendingFaults;

// A by-region barrier on the whole of `buffer`.
void BufferBarrier(vk::CommandBuffer cmdbuf, vk::Buffer buffer, vk::PipelineStageFlags2 src_stage,
                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    const vk::BufferMemoryBarrier2 barrier{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .buffer = buffer,
        .offset = 0,
        .size = VK_WHOLE_SIZE,
    };
    cmdbuf.pipelineBarrier2({
        .dependencyFlags = vk::DependencyFlagBits::eByRegion,
        .bufferMemoryBarrierCount = 1,
        .pBufferMemoryBarriers = &barrier,
    });
}

} // namespace

// One bit per page makes the buffer sparse_num_pages / 8 bytes: 2^26 pages need 8 MiB. Members are
// initialized in the order the class declares them, so fault_buffer_size has to stay declared
// ahead of fault_buffer, which uses it.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_, BufferCache& buffer_cache_,
                           u32 sparse_pagebits_, u64 sparse_num_pages_)
    : scheduler{scheduler_}, buffer_cache{buffer_cache_}, sparse_pagesize{u64{1} << sparse_pagebits_},
      sparse_pagebits{sparse_pagebits_}, sparse_num_pages{sparse_num_pages_}, fault_buffer_size{sparse_num_pages_ >> 3},
      fault_buffer{instance, 0, fault_buffer_size, MemoryType::DeviceLocal},
      download_buffer{instance, 0, DownloadBufferSize, MemoryType::HostCached}, device{instance.GetDevice()} {
    Vulkan::SetObjectName(device, fault_buffer.Handle(), "Fault Buffer");

    // Fresh device memory holds whatever it held before: a scan of it would obtain random pages.
    scheduler.EndRendering();
    // Vulkan does not allow a buffer fill inside a render pass, hence the end of rendering before
    // it. The fill is only recorded here; the barrier in ProcessFaultBuffer makes the first scan
    // wait for it.
    scheduler.CommandBuffer().fillBuffer(fault_buffer.Handle(), 0, VK_WHOLE_SIZE, 0);

    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {.binding = 0, .descriptorType = vk::DescriptorType::eStorageBuffer, .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
        {.binding = 1, .descriptorType = vk::DescriptorType::eStorageBuffer, .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eCompute},
    }};
    // With push descriptors the bindings are written into the command buffer itself, so scans in
    // flight need no descriptor pool and no sets that must outlive them.
    fault_process_desc_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    }));

    // The shader is given the page size in bits as constant 0 and the area's capacity in u64
    // slots, 1024, as constant 1. The offsets in the map entries must match the order of this
    // array.
    const std::array<u32, 2> specialization_data{sparse_pagebits, MaxPageFaults};
    const std::array<vk::SpecializationMapEntry, 2> specialization_entries{{
        {.constantID = 0, .offset = 0, .size = sizeof(u32)},
        {.constantID = 1, .offset = sizeof(u32), .size = sizeof(u32)},
    }};
    const vk::SpecializationInfo specialization{
        .mapEntryCount = static_cast<u32>(specialization_entries.size()),
        .pMapEntries = specialization_entries.data(),
        .dataSize = sizeof(specialization_data),
        .pData = specialization_data.data(),
    };

    const vk::ShaderModule module = Vulkan::CompileSPV(FAULT_BUFFER_PROCESS_COMP, device);
    Vulkan::SetObjectName(device, module, "Fault Buffer Parser");

    const vk::DescriptorSetLayout set_layout = *fault_process_desc_layout;
    fault_process_pipeline_layout = Vulkan::Check(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
    }));

    const vk::ComputePipelineCreateInfo pipeline_ci{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                  .module = module,
                  .pName = "main",
                  .pSpecializationInfo = &specialization},
        .layout = *fault_process_pipeline_layout,
    };
    auto [result, pipeline] = device.createComputePipelineUnique({}, pipeline_ci);
    // A shader module may be destroyed once pipeline creation has returned. Doing it before the
    // result is checked releases it on failure too.
    device.destroyShaderModule(module);
    Vulkan::Check(result);
    fault_process_pipeline = std::move(pipeline);
    Vulkan::SetObjectName(device, *fault_process_pipeline, "Fault Buffer Parser Pipeline");
}

FaultManager::~FaultManager() = default;

void FaultManager::ProcessFaultBuffer() {
    // A nonzero tick means that a scan into this area has not been collected. Areas are used in
    // turn, so this is the oldest one.
    if (fault_areas[current_area] != 0) {
        const auto start = std::chrono::steady_clock::now();
        scheduler.Wait(fault_areas[current_area]);
        // Waiting only lets the GPU finish. Collect runs from here as a pending operation, reading
        // the area and setting its tick back to 0, and that must happen before the memset below
        // erases the results.
        scheduler.PopPendingOperations();
        const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        KqStats::site_wait_ns[FaultBufferWaitSite].fetch_add(static_cast<u64>(waited.count()), std::memory_order_relaxed);
        KqStats::site_waits[FaultBufferWaitSite].fetch_add(1, std::memory_order_relaxed);
    }
    // Kept in a local because the deferred call must name this area, and current_area has moved on
    // by the time it runs.
    const u32 area = current_area;
    const u64 area_offset = u64{area} * DownloadAreaSize;
    // Removes the count and pages of the scan that used this area before. The flush makes the
    // zeros reach the device where the memory is not coherent.
    std::memset(download_buffer.MappedData().data() + area_offset, 0, DownloadAreaSize);
    download_buffer.Flush(area_offset, DownloadAreaSize);

    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // The fault buffer is written by shaders, and once by the zero fill at creation.
    BufferBarrier(cmdbuf, fault_buffer.Handle(), vk::PipelineStageFlagBits2::eAllCommands,
                  vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
                  vk::PipelineStageFlagBits2::eComputeShader,
                  vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *fault_process_pipeline);
    const vk::DescriptorBufferInfo input{.buffer = fault_buffer.Handle(), .offset = 0, .range = VK_WHOLE_SIZE};
    const vk::DescriptorBufferInfo output{.buffer = download_buffer.Handle(), .offset = area_offset,
                                          .range = DownloadAreaSize};
    const std::array<vk::WriteDescriptorSet, 2> writes{{
        {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &input},
        {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &output},
    }};
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *fault_process_pipeline_layout, 0, writes);
    // The bitmap is scanned in 32-bit words, with one workgroup for every 64 words, rounded up.
    // 2^26 pages are 2^21 words and take 32768 groups; 65 words would take 2.
    cmdbuf.dispatch((static_cast<u32>(sparse_num_pages >> 5) + 63) >> 6, 1, 1);
    // Later shaders set bits in the same buffer, so they have to wait until this pass has finished
    // reading and clearing it.
    BufferBarrier(cmdbuf, fault_buffer.Handle(), vk::PipelineStageFlagBits2::eComputeShader,
                  vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                  vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eShaderRead);

    scheduler.DeferOperation([this, area] { Collect(area); });
    fault_areas[area] = scheduler.CurrentTick();
    // After area 7 the index returns to 0, where a nonzero tick makes the next scan wait.
    current_area = (current_area + 1) % MaxPendingFaults;
}

// Runs once the GPU has finished the scan. The ranges are cleared first, so LastFaultRanges
// describes this scan alone.
void FaultManager::Collect(u32 area) {
    fault_ranges.Clear();
    const u64 area_offset = u64{area} * DownloadAreaSize;
    // Host-cached memory is only preferred coherent.
    download_buffer.Invalidate(area_offset, DownloadAreaSize);
    const u8* data = download_buffer.MappedData().data() + area_offset;
    u32 fault_count;
    std::memcpy(&fault_count, data, sizeof(fault_count));
    last_fault_count = fault_count;
    // The count takes slot 0, so page k sits at byte 8 * k and 1023 pages fit, the last at byte
    // 8184. A count of 2000 therefore reads 1023 entries, while last_fault_count keeps 2000.
    const u32 entries = std::min(fault_count, MaxPageFaults - 1);
    for (u32 k = 1; k <= entries; ++k) {
        u64 page;
        std::memcpy(&page, data + k * sizeof(u64), sizeof(page));
        // Neighbouring pages become one range: with 0x4000-byte pages, 0x10000 and 0x14000 are
        // obtained by one call for 0x10000 to 0x18000.
        fault_ranges.Add(page, sparse_pagesize);
        LOG_INFO(Render_Vulkan, "Accessed non-GPU cached memory at {:#x}", page);
    }
    fault_ranges.ForEach([this](VAddr start, VAddr end) {
        const u64 size = end - start;
        ASSERT_MSG(size <= 0xFFFFFFFF, "Buffer size is too large");
        // A single missed page is small enough for the stream buffer, which would leave it
        // without memory and the shader missing it again.
        buffer_cache.ObtainBuffer(start, static_cast<u32>(size), ObtainBufferFlags::IgnoreStreamBuffer);
    });
    // Frees the area for another scan, which is only right once its entries have been read.
    fault_areas[area] = 0;
}

} // namespace VideoCore
