/*
 * Builds a descriptor set layout from the stages' resources and records the push constants and
 * descriptors of a draw or dispatch. AppendStageBindings turns one stage into bindings and returns
 * the number at which the next stage goes on; CreateDescSetLayout makes the layout from the list
 * and sets `uses_push_descriptors`. BindResources reads that flag to choose between pushing
 * descriptors and filling a heap set, so both layouts must exist before the first bind. Its
 * commands are lambdas that may run later, so what they capture must still be valid then.
 */
#include "video_core/renderer_vulkan/vk_pipeline_common.h"

#include <algorithm>

#include <fmt/format.h>

#include "shim/common/assert.h"

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_compiler.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Vulkan wants the stage flags of a push to match the layout's push constant ranges it touches, so
// a graphics layout has to declare its range for these same five stages, whichever of them the
// pipeline has.
constexpr vk::ShaderStageFlags GraphicsStages = vk::ShaderStageFlagBits::eVertex |
                                                vk::ShaderStageFlagBits::eTessellationControl |
                                                vk::ShaderStageFlagBits::eTessellationEvaluation |
                                                vk::ShaderStageFlagBits::eGeometry | vk::ShaderStageFlagBits::eFragment;

/// Bytes one write's descriptor array may take in a record chunk, alignment included.
constexpr std::size_t DescriptorBytes(const vk::WriteDescriptorSet& write) {
    // The count is widened before the multiplication, so the sum cannot wrap at 32 bits. A write
    // of 3 descriptors counts as 56 * 3 + 32 = 200 bytes.
    return 56 * std::size_t{write.descriptorCount} + 32;
}

} // namespace

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, vk::PipelineCache, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_}, is_compute{is_compute_} {}

Pipeline::~Pipeline() = default;

void Pipeline::BindResources(DescriptorWrites& set_writes, const Shader::PushData& push_data) const {
    const vk::PipelineBindPoint bind_point = is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    const vk::ShaderStageFlags stage_flags = is_compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute}
                                                        : GraphicsStages;
    const vk::PipelineLayout layout = *pipeline_layout;
    // Recorded before the test for empty writes, so a draw without descriptors still gets its push
    // constants.
    scheduler.Record([layout, stage_flags, push_data](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushConstants(layout, stage_flags, 0u, sizeof(push_data), &push_data);
    });
    if (set_writes.empty()) {
        return;
    }

    if (!uses_push_descriptors) {
        const vk::DescriptorSet set = desc_heap.Commit(*desc_layout);
        for (vk::WriteDescriptorSet& write : set_writes) {
            write.dstSet = set;
        }
        // The set is filled here at once and only its binding is recorded, so its contents are in
        // place before the bind runs and the lambda needs just the handle.
        instance.GetDevice().updateDescriptorSets(set_writes, {});
        scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindDescriptorSets(bind_point, layout, 0, set, {});
        });
        return;
    }

    std::span<const vk::WriteDescriptorSet> writes{set_writes};
    if (scheduler.IsRecordingDeferred()) {
        // One reservation keeps the copies and the command in the same chunk.
        std::size_t bytes = writes.size_bytes() + 64;
        // On a 64-bit build a write takes 64 bytes, so two writes of 1 and 4 descriptors reserve 2
        // * 64 + 64 + 88 + 256 = 536 bytes.
        for (const vk::WriteDescriptorSet& write : set_writes) {
            bytes += DescriptorBytes(write);
        }
        scheduler.ReserveRecordData(bytes);
        writes = scheduler.RecordData(writes);
        // The copy is the chunk's own storage: re-point it at copies of the descriptor arrays.
        auto* copies = const_cast<vk::WriteDescriptorSet*>(writes.data());
        for (vk::WriteDescriptorSet& write : std::span{copies, writes.size()}) {
            const u32 count = write.descriptorCount;
            if (count == 0) {
                continue;
            }
            if (write.pBufferInfo != nullptr) {
                write.pBufferInfo = scheduler.RecordData(std::span{write.pBufferInfo, count}).data();
            }
            if (write.pImageInfo != nullptr) {
                write.pImageInfo = scheduler.RecordData(std::span{write.pImageInfo, count}).data();
            }
            if (write.pTexelBufferView != nullptr) {
                write.pTexelBufferView = scheduler.RecordData(std::span{write.pTexelBufferView, count}).data();
            }
        }
    }
    // The span is captured as pointer and length, not as elements, so a deferred lambda relies on
    // the chunk copies made above.
    scheduler.Record([bind_point, layout, writes](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, writes);
    });
}

u32 Pipeline::AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32 binding,
                                  std::vector<vk::DescriptorSetLayoutBinding>& out) {
    const auto add = [&](vk::DescriptorType type, u32 count) {
        out.push_back({.binding = binding, .descriptorType = type, .descriptorCount = count, .stageFlags = stage});
        // Numbers advance by descriptors, not by bindings: from 3, two buffers take 3 and 4, a
        // DynamicIndex image of three levels takes 5 and leaves 6 and 7 unused, and a sampler gets
        // 8, so 9 is returned.
        binding += count;
    };
    // Buffer descriptors do not shape the layout, so a preload builds the same one.
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        add(vk::DescriptorType::eStorageBuffer, 1);
    }
    for (const Shader::ImageResource& image : info.images) {
        u32 count = 1;
        if (image.mip_fallback_mode == Shader::MipStorageFallbackMode::DynamicIndex) {
            // The levels are subtracted as signed ints: base 1 and last 3 give 3 descriptors,
            // while base 4 and last 2 give -1, raised to 1, where unsigned arithmetic would wrap
            // to a huge count.
            const AmdGpu::Image tsharp = image.GetSharp(info);
            // A descriptor whose last level lies below its base still gets its one binding.
            count = static_cast<u32>(
                std::max(1, static_cast<int>(tsharp.last_level.Value()) - static_cast<int>(tsharp.base_level.Value()) + 1));
        }
        add(image.is_written ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage, count);
    }
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        add(vk::DescriptorType::eSampler, 1);
    }
    return binding;
}

void Pipeline::CreateDescSetLayout(std::span<const vk::DescriptorSetLayoutBinding> bindings, u32 num_bindings,
                                   const char* kind) {
    // `num_bindings` may exceed `bindings.size()`, as an image with several levels uses up several
    // numbers.
    uses_push_descriptors = num_bindings < instance.MaxPushDescriptors();
    auto created = instance.GetDevice().createDescriptorSetLayoutUnique({
        .flags = uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                       : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create {} descriptor set layout: {}", kind,
               vk::to_string(created.result));
    desc_layout = std::move(created.value);
}

std::string Pipeline::GetDebugString() const {
    std::string names;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        const std::string name = ShaderCompiler::GetShaderName(info->hw_stage, info->pgm_hash);
        // The comma goes in only once a name is there; a pipeline without stages yields an empty
        // string.
        names = names.empty() ? name : fmt::format("{},{}", names, name);
    }
    return names;
}

} // namespace Vulkan
