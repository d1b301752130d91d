/*
 * Replaces one recognised guest compute dispatch with host buffer copies. ExecuteShaderHLE picks
 * the program by hash, and ExecuteCopyShaderHLE has the control records planned into copies, cuts
 * them into batches, looks up one source and one destination host buffer per batch and moves the
 * copies into those buffers' offsets. A batch then goes either to the runtime's CopyBuffer or to
 * MultiCopy, which records a single compute dispatch. The plan, the batch lists and the statistics
 * are function-local statics reused from call to call, so dispatches must come from one thread. A
 * false return leaves nothing recorded, and the caller dispatches the guest program itself.
 */
#include "video_core/renderer_vulkan/vk_shader_hle.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "buffer_multi_copy_comp.h"

namespace Vulkan {

namespace {

/// The profiler key of the multi-copy dispatch.
constexpr u64 MultiCopyProfileKey = 0xC0B1;

// The limit, in bytes, that FormCopyBatches gets for a batch's source and destination spans. The
// variable is read once, in KiB: 128 gives 131072 bytes, unset gives 65536. Text that is not a
// number parses as 0, which leaves every copy in a batch of its own.
u64 MergeSpan() {
    static const u64 span = [] {
        const char* value = std::getenv("KQ_COPY_MERGE_KB");
        return value != nullptr ? std::strtoull(value, nullptr, 10) * 1024 : u64{65536};
    }();
    return span;
}

/// The multi-copy pipeline, built on first use and kept by the rasterizer (released before the
/// device).
struct MultiCopyPipeline {
    // Members are destroyed in reverse order: the pipeline first, then its layout, then the set
    // layout that layout was made from.
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    // The device's limit on work-groups in X. MultiCopy uses one group per copy and splits longer
    // lists at this number.
    u32 max_groups;

    // Builds the three objects in the order they depend on each other. The interface has to agree
    // with what MultiCopy records: storage buffers at binding 0 (source), 1 (destination) and 2
    // (region list), and one 4-byte push constant with the number of copies.
    explicit MultiCopyPipeline(const Instance& instance)
        : max_groups{instance.GetPhysicalDevice().getProperties().limits.maxComputeWorkGroupCount[0]} {
        const vk::Device device = instance.GetDevice();
        std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
        for (u32 i = 0; i < bindings.size(); ++i) {
            bindings[i] = {.binding = i, .descriptorType = vk::DescriptorType::eStorageBuffer, .descriptorCount = 1,
                           .stageFlags = vk::ShaderStageFlagBits::eCompute};
        }
        // The push-descriptor flag lets MultiCopy write its bindings straight into the command
        // buffer, so no descriptor pool or set has to be kept alive for the GPU.
        set_layout = Check<"multi-copy descriptor set layout">(device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(bindings.size()),
            .pBindings = bindings.data(),
        }));
        const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 4};
        const vk::DescriptorSetLayout set = *set_layout;
        layout = Check<"multi-copy pipeline layout">(device.createPipelineLayoutUnique({
            .setLayoutCount = 1,
            .pSetLayouts = &set,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &push,
        }));
        const vk::ShaderModule module = CompileSPV(BUFFER_MULTI_COPY_COMP, device);
        ASSERT(module);
        const vk::ComputePipelineCreateInfo pipeline_ci{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
            .layout = *layout,
        };
        auto [result, created] = device.createComputePipelineUnique(nullptr, pipeline_ci);
        // A module is needed only while the pipeline is being created, so it is destroyed before
        // the result is checked, whichever way creation went.
        device.destroyShaderModule(module);
        Check<"multi-copy pipeline">(result);
        pipeline = std::move(created);
    }
};

// Tests two half-open ranges of equal length. With size 16, starts 0 and 12 overlap, while 0 and
// 16 only touch and do not.
bool Overlaps(u64 a, u64 b, u64 size) {
    return a < b + size && b < a + size;
}

} // namespace

CopyShaderStats& GetCopyShaderStats() {
    static CopyShaderStats stats;
    return stats;
}

bool ExecuteShaderHLE(const Shader::Info& shader, const AmdGpu::Regs&, const AmdGpu::ComputeProgram& cs_program,
                      Rasterizer& rasterizer) {
    // The hash alone selects the program; the buffers and strides are checked further on, so a
    // match can still end in false.
    if (shader.pgm_hash == CopyShaderHash) {
        return ExecuteCopyShaderHLE(shader, cs_program, rasterizer);
    }
    return false;
}

bool ExecuteCopyShaderHLE(const Shader::Info& shader, const AmdGpu::ComputeProgram& cs_program,
                          Rasterizer& rasterizer) {
    // Both refusals below share this flag, so only the first refusal of either kind reaches the
    // log.
    static std::atomic_flag refused_logged;
    if (shader.buffers.size() < 3) {
        if (!refused_logged.test_and_set()) {
            LOG_WARNING(Render_Vulkan, "Copy program {:#x} with {} buffers: dispatched as written", shader.pgm_hash,
                        shader.buffers.size());
        }
        return false;
    }
    // The slots are fixed by the guest program: control records in buffer 0, source in 1,
    // destination in 2. The size check above must come first, as these indices are not checked
    // again.
    const AmdGpu::Buffer control = shader.buffers[0].GetSharp(shader);
    const AmdGpu::Buffer source = shader.buffers[1].GetSharp(shader);
    const AmdGpu::Buffer destination = shader.buffers[2].GetSharp(shader);
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    const CopyShaderGuest guest{
        .mapped_length = [memory](VAddr address, u64 size) { return memory->ClampRangeSize(address, size); },
        .read = [memory](VAddr address, u8* dest, u64 size) { memory->CopySparseMemory(address, dest, size); },
    };
    // Static so that the copy list keeps its capacity between dispatches. PlanCopyShader resets it
    // on success; after a refusal its content must not be used.
    static CopyShaderPlan plan;
    if (!PlanCopyShader(control, source, destination, cs_program.dim_x, guest, plan)) {
        if (!refused_logged.test_and_set()) {
            LOG_WARNING(Render_Vulkan,
                        "Copy program with strides {} (source), {} (destination), {} (control): dispatched as written",
                        u32{source.stride}, u32{destination.stride}, u32{control.stride});
        }
        return false;
    }
    CopyShaderStats& stats = GetCopyShaderStats();
    ++stats.dispatches;
    // Unlike a refusal, lost or shortened copies are logged for every dispatch they occur in, and
    // the dispatch still counts as carried out.
    if (plan.clamped != 0 || plan.dropped != 0) {
        stats.clamped += plan.clamped;
        stats.dropped += plan.dropped;
        LOG_WARNING(Render_Vulkan,
                    "Copy program: {} of {} groups' copies leave their buffers or the mapped range: {} shortened, "
                    "{} dropped",
                    plan.clamped + plan.dropped, cs_program.dim_x, plan.clamped, plan.dropped);
    }

    VideoCore::BufferCache& buffer_cache = rasterizer.GetBufferCache();
    Runtime& runtime = rasterizer.GetRuntime();
    static std::vector<std::pair<u32, u32>> batches;
    static std::vector<vk::BufferCopy> copies;
    FormCopyBatches(plan.copies, MergeSpan(), batches);
    for (const auto& [first, last] : batches) {
        const std::span<const vk::BufferCopy> batch{plan.copies.data() + first, last - first};
        // Finds the smallest range that holds all the batch's copies on each side, so that one
        // buffer lookup per side is enough. Source pieces [0, 64) and [256, 320) give src_lo 0,
        // src_hi 320 and a lookup of 320 bytes, gap included.
        u64 src_lo = std::numeric_limits<u64>::max(), src_hi = 0;
        u64 dst_lo = std::numeric_limits<u64>::max(), dst_hi = 0;
        for (const vk::BufferCopy& copy : batch) {
            src_lo = std::min<u64>(src_lo, copy.srcOffset);
            src_hi = std::max<u64>(src_hi, copy.srcOffset + copy.size);
            dst_lo = std::min<u64>(dst_lo, copy.dstOffset);
            dst_hi = std::max<u64>(dst_hi, copy.dstOffset + copy.size);
        }
        const u64 src_size = src_hi - src_lo;
        const u64 dst_size = dst_hi - dst_lo;
        // ObtainBuffer is given a 32-bit size, and the casts below would cut a larger one short.
        // One copy can exceed that by itself, since a batch always takes its first copy whatever
        // its length.
        if (src_size > std::numeric_limits<u32>::max() || dst_size > std::numeric_limits<u32>::max()) {
            LOG_WARNING(Render_Vulkan, "Copy program: a copy of {} bytes is too large for one lookup: dropped",
                        std::max(src_size, dst_size));
            stats.dropped += batch.size();
            continue;
        }
        const auto [src_buffer, src_offset] = buffer_cache.ObtainBuffer(plan.src_base + src_lo, static_cast<u32>(src_size),
                                                                        VideoCore::ObtainBufferFlags::None);
        const auto [dst_buffer, dst_offset] = buffer_cache.ObtainBuffer(
            plan.dst_base + dst_lo, static_cast<u32>(dst_size), VideoCore::ObtainBufferFlags::IgnoreStreamBuffer);
        LOG_TRACE(Render_Vulkan, "HLE buffer copy: src_size = {}, dst_size = {}", src_size, dst_size);
        copies.clear();
        for (const vk::BufferCopy& copy : batch) {
            // Moves a copy from descriptor-relative offsets to offsets in the host buffers. With
            // srcOffset 320, src_lo 256 and a range found at src_offset 4096, the copy reads from
            // 320 - 256 + 4096 = 4160.
            const vk::BufferCopy shifted{copy.srcOffset - src_lo + src_offset, copy.dstOffset - dst_lo + dst_offset,
                                         copy.size};
            // A copy within one host buffer onto itself is undefined for the device: dropped.
            if (src_buffer == dst_buffer && Overlaps(shifted.srcOffset, shifted.dstOffset, shifted.size)) {
                ++stats.dropped;
                continue;
            }
            copies.push_back(shifted);
        }
        // Every copy of the batch may have been dropped as overlapping, and then there is nothing
        // to record.
        if (copies.empty()) {
            continue;
        }
        stats.copies += copies.size();
        // The choice is made on the shifted offsets, because word alignment has to hold in the
        // host buffers that the shader addresses.
        if (UseMultiCopy(copies)) {
            ++stats.multi_batches;
            MultiCopy(rasterizer, src_buffer, dst_buffer, copies);
        } else {
            ++stats.copy_batches;
            runtime.CopyBuffer(*src_buffer, *dst_buffer, copies);
        }
    }
    // The plan's offsets are relative to the destination descriptor, so adding dst_base gives
    // guest addresses, which is what the cache tracks. The shifted offsets belong to host buffers
    // and would not do here.
    for (const vk::BufferCopy& copy : plan.copies) {
        buffer_cache.MarkRegionAsGpuModified(plan.dst_base + copy.dstOffset, copy.size);
    }
    return true;
}

// Writes the copies as a region list into the stream buffer, binds source, destination and list,
// and dispatches one work-group per copy. Offsets and sizes must be multiples of 4: this is not
// checked here, and the divisions below would silently round other values down. UseMultiCopy makes
// that check for ExecuteCopyShaderHLE.
void MultiCopy(Rasterizer& rasterizer, const VideoCore::Buffer* source, const VideoCore::Buffer* destination,
               std::span<const vk::BufferCopy> copies) {
    if (copies.empty()) {
        return;
    }
    Runtime& runtime = rasterizer.GetRuntime();
    Scheduler& scheduler = rasterizer.GetScheduler();
    const Instance& instance = runtime.GetInstance();
    // Built on the first call and then owned by the rasterizer. The cast below relies on
    // shader_hle_state holding nothing but a MultiCopyPipeline.
    if (!rasterizer.shader_hle_state) {
        rasterizer.shader_hle_state = std::make_shared<MultiCopyPipeline>(instance);
    }
    const auto& pipe = *static_cast<const MultiCopyPipeline*>(rasterizer.shader_hle_state.get());
    const u32 max_groups = pipe.max_groups;
    // One dispatch may not exceed the device's group count. With a limit of 65535, 70000 copies
    // become dispatches of 65535 and 4465, each with its own region list and barriers.
    if (copies.size() > max_groups) {
        MultiCopy(rasterizer, source, destination, copies.first(max_groups));
        MultiCopy(rasterizer, source, destination, copies.subspan(max_groups));
        return;
    }
    u64 src_lo = std::numeric_limits<u64>::max(), src_hi = 0;
    u64 dst_lo = std::numeric_limits<u64>::max(), dst_hi = 0;
    for (const vk::BufferCopy& copy : copies) {
        src_lo = std::min<u64>(src_lo, copy.srcOffset);
        src_hi = std::max<u64>(src_hi, copy.srcOffset + copy.size);
        dst_lo = std::min<u64>(dst_lo, copy.dstOffset);
        dst_hi = std::max<u64>(dst_hi, copy.dstOffset + copy.size);
    }
    // Descriptor offsets of storage buffers must be multiples of the device's alignment. Taking at
    // least 4 also keeps both bases on a word, so the word offsets below come out exact.
    const u64 alignment = std::max<u64>(instance.StorageMinAlignment(), 4);
    // Rounds down, so the bound range may start before the first copy. With alignment 64, src_lo
    // 0x104 gives src_base 0x100, and that copy's source becomes word 1.
    const u64 src_base = src_lo / alignment * alignment;
    const u64 dst_base = dst_lo / alignment * alignment;


    thread_local std::vector<u32> regions;
    regions.clear();
    regions.reserve(copies.size() * 4);
    // Four words per copy: source word, destination word, length in words, and a zero. The shader
    // reads this layout, so both must change together.
    for (const vk::BufferCopy& copy : copies) {
        regions.push_back(static_cast<u32>((copy.srcOffset - src_base) / 4));
        regions.push_back(static_cast<u32>((copy.dstOffset - dst_base) / 4));
        regions.push_back(static_cast<u32>(copy.size / 4));
        regions.push_back(0);
    }
    VideoCore::StreamBuffer& stream = rasterizer.GetBufferCache().GetStreamBuffer();
    const u64 regions_size = regions.size() * sizeof(u32);
    // The list is bound as a storage buffer too, so its offset needs the same alignment.
    const u64 regions_offset = stream.Copy(regions.data(), regions_size, alignment);

    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(MultiCopyProfileKey, [] { return "copy shader HLE: barrier + dispatch"; });
    }
    // Vulkan allows no compute dispatch inside a render pass, so an open one has to end before
    // anything below is recorded.
    scheduler.EndRendering();
    // Barriers are flushed only when the tracker reports an earlier access to either range, and
    // this must happen before the dispatch is recorded.
    if (runtime.IsBufferAccessed(*source, src_base, src_hi - src_base, false) ||
        runtime.IsBufferAccessed(*destination, dst_base, dst_hi - dst_base, true)) {
        runtime.FlushBarriers();
    }
    const vk::Buffer src_handle = source->Handle();
    const vk::Buffer dst_handle = destination->Handle();
    const vk::Buffer stream_handle = stream.Handle();
    const u32 count = static_cast<u32>(copies.size());
    const vk::Pipeline pipeline = *pipe.pipeline;
    const vk::PipelineLayout layout = *pipe.layout;
    const u64 src_range = src_hi - src_base;
    const u64 dst_range = dst_hi - dst_base;
    // Captures handles and ranges by value, so the recorded command depends neither on this call's
    // locals nor on the Buffer objects. The descriptor infos are built inside because the writes
    // point at them.
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        const std::array<vk::DescriptorBufferInfo, 3> infos{{
            {src_handle, src_base, src_range},
            {dst_handle, dst_base, dst_range},
            {stream_handle, regions_offset, regions_size},
        }};
        std::array<vk::WriteDescriptorSet, 3> writes{};
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i] = {.dstBinding = i, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
                         .pBufferInfo = &infos[i]};
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(count), &count);
        cmdbuf.dispatch(count, 1, 1);
    });
    // Reported after the dispatch, so that the check above did not see this dispatch's own
    // accesses and later users of these ranges synchronise with the compute stage.
    runtime.AccessBuffer(*source, src_base, src_range, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(*destination, dst_base, dst_range, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

} // namespace Vulkan
