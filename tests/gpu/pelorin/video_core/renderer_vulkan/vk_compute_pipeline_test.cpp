// Compute pipelines on lavapipe: the layout a program's resources make (storage buffers, then
// images with DynamicIndex images as one binding over their levels, then samplers), push
// descriptors below the device limit, the same layout when preloading, names, and a recompiled
// GCN program as a valid pipeline.
#include <vector>

#include "empty_test_cs.h"
#include "pipeline_cache_fixture.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace PipelineCacheTest {
namespace {

struct Binding {
    u32 binding;
    VkDescriptorType type;
    u32 count;
    bool operator==(const Binding&) const = default;
};
std::vector<Binding> g_bindings;
VkDescriptorSetLayoutCreateFlags g_flags = 0;
PFN_vkCreateDescriptorSetLayout g_real_create = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CaptureLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* ci,
                                             const VkAllocationCallbacks* allocator, VkDescriptorSetLayout* out) {
    g_bindings.clear();
    for (u32 i = 0; i < ci->bindingCount; ++i) {
        g_bindings.push_back({ci->pBindings[i].binding, ci->pBindings[i].descriptorType, ci->pBindings[i].descriptorCount});
    }
    g_flags = ci->flags;
    return g_real_create(device, ci, allocator, out);
}

constexpr std::array<vk::DescriptorPoolSize, 1> PoolSizes{{{vk::DescriptorType::eStorageBuffer, 64}}};

class ComputePipelines : public PipelineCacheFixture {
protected:
    void SetUp() override {
        PipelineCacheFixture::SetUp();
        g_real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = CaptureLayout;
    }
    void TearDown() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = g_real_create;
        PipelineCacheFixture::TearDown();
    }

    std::unique_ptr<Vulkan::ComputePipeline> Create(const Shader::Info& info, vk::ShaderModule module,
                                                    bool preloading = false) {
        Vulkan::ComputePipeline::SerializationSupport sdata;
        return std::make_unique<Vulkan::ComputePipeline>(Instance(), scheduler, heap, cache.profile, vk::PipelineCache{},
                                                         Vulkan::ComputePipelineKey{0x77}, info, module, sdata,
                                                         preloading);
    }

    Vulkan::Scheduler scheduler{Instance()};
    Vulkan::DescriptorHeap heap{Instance(), scheduler.GetWorkSemaphore(), PoolSizes, 64};
};

TEST_F(ComputePipelines, RecompiledProgramBecomesAValidPipeline) {
    Stage stage{"copy_user_data", 0x5A};
    Bindings binding{};
    const Vulkan::ProgramLookup lookup = Lookup(stage, binding);
    ASSERT_NE(lookup.info, nullptr);
    const auto pipeline = Create(*lookup.info, lookup.module);
    EXPECT_TRUE(pipeline->IsValid());
    EXPECT_TRUE(pipeline->IsCompute());
    EXPECT_EQ(pipeline->Key().value, 0x77u);
    EXPECT_EQ(pipeline->GetDebugString(), "cs_0x000000000000005a");
    EXPECT_EQ(&pipeline->GetStage(Shader::SwStage::Compute), lookup.info);
    EXPECT_EQ(g_bindings, (std::vector<Binding>{{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}})) << "the flat buffer";
    EXPECT_NE(g_flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR, 0u);
}

/// An Info with two buffers, a DynamicIndex image whose T# (flat dwords 0-7) spans `levels`, a
/// written image and a sampler; FMasks take no binding.
struct HandInfo {
    explicit HandInfo(u32 base_level, u32 last_level)
        : info{Shader::HwStage::Compute, Shader::SwStage::Compute,
               Shader::ShaderParams{std::span<const u32, 16>{user_data}, std::span<const u32>{code}, 0x99}} {
        Shader::BufferResource buffer{};
        buffer.sharp_fetch.summary = Shader::SharpSummary::Invalid;
        info.buffers.Add(buffer);
        info.buffers.Add(buffer);
        Shader::ImageResource image{};
        image.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
        image.sharp_fetch.offsets[0] = 0;
        image.mip_fallback_mode = Shader::MipStorageFallbackMode::DynamicIndex;
        info.images.Add(image);
        image.mip_fallback_mode = Shader::MipStorageFallbackMode::None;
        image.is_written = true;
        info.images.Add(image);
        Shader::SamplerResource sampler{};
        sampler.sharp_fetch.summary = Shader::SharpSummary::Invalid;
        info.samplers.Add(sampler);
        info.fmasks.Add(Shader::FMaskResource{});
        // A 2D image descriptor over levels [base, last].
        info.flattened_ud_buf.assign(16, 0);
        info.flattened_ud_buf[0] = 0x100;
        info.flattened_ud_buf[1] = 10u << 20;
        info.flattened_ud_buf[3] = (base_level << 12) | (last_level << 16) | (9u << 28);
    }

    std::array<u32, 16> user_data{};
    std::array<u32, 1> code{0};
    Shader::Info info;
};

TEST_F(ComputePipelines, ResourcesNumberTheBindingsInOrder) {
    const vk::ShaderModule module = Vulkan::CompileSPV(empty_test_cs, Instance().GetDevice());
    const std::vector<Binding> expected{
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}, {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
        {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4},  {6, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
        {7, VK_DESCRIPTOR_TYPE_SAMPLER, 1},
    };
    HandInfo hand{0, 3};
    EXPECT_TRUE(Create(hand.info, module)->IsValid());
    EXPECT_EQ(g_bindings, expected);
    EXPECT_TRUE(Create(hand.info, module, true)->IsValid());
    EXPECT_EQ(g_bindings, expected) << "a preload builds the same layout";

    // A descriptor whose last level lies below its base keeps one binding.
    HandInfo inverted{5, 2};
    EXPECT_TRUE(Create(inverted.info, module)->IsValid());
    EXPECT_EQ(g_bindings[2], (Binding{2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}));
    EXPECT_EQ(g_bindings[3].binding, 3u);

    // No resources: an empty layout, pushed.
    const std::array<u32, 16> user_data{};
    const std::array<u32, 1> code{0};
    const Shader::Info empty{Shader::HwStage::Compute, Shader::SwStage::Compute,
                             Shader::ShaderParams{user_data, code, 0x98}};
    const auto pipeline = Create(empty, module);
    EXPECT_TRUE(pipeline->IsValid());
    EXPECT_TRUE(g_bindings.empty());
    EXPECT_NE(g_flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR, 0u);
    Instance().GetDevice().destroyShaderModule(module);
}

} // namespace
} // namespace PipelineCacheTest
