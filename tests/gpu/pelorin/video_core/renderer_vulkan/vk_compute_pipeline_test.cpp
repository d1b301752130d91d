// Compute pipelines on lavapipe: the layout a program's resources make (storage buffers, then
// images with DynamicIndex images as one binding over their levels, then samplers), push
// descriptors below the device limit, the same layout when preloading, names, and a recompiled
// GCN program as a valid pipeline.
#include <cstdlib>
#include <vector>

#include "empty_test_cs.h"
#include "pipeline_cache_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace PipelineCacheTest {
namespace vk_compute_pipeline_test {

struct Binding {
    u32 binding;
    VkDescriptorType type;
    u32 count;
    bool operator==(const Binding&) const = default;
};
// These are globals because the hook below is a plain function pointer and can carry no state of
// its own. They describe the latest layout created through it.
std::vector<Binding> g_bindings;
VkDescriptorSetLayoutCreateFlags g_flags = 0;
PFN_vkCreateDescriptorSetLayout g_real_create = nullptr;

// Takes the place of vkCreateDescriptorSetLayout in the dispatch table. It copies what the tests
// need, as the create info need only be valid during the call, then passes everything on so that a
// real layout results. Without the clear, bindings of earlier layouts would pile up in front of
// this one's.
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
        // The real entry is saved before it is replaced. CaptureLayout calls the saved one, so the
        // other order would make the hook call itself.
        g_real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = CaptureLayout;
    }
    void TearDown() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = g_real_create;
        PipelineCacheFixture::TearDown();
    }

    // Builds a pipeline with the fixed key 0x77 and no Vulkan pipeline cache. The constructor
    // creates the descriptor set layout, so g_bindings and g_flags hold this pipeline's layout
    // when it returns.
    std::unique_ptr<Vulkan::ComputePipeline> Create(const Shader::Info& info, vk::ShaderModule module,
                                                    bool preloading = false) {
        Vulkan::ComputePipeline::SerializationSupport sdata;
        return std::make_unique<Vulkan::ComputePipeline>(Instance(), scheduler, heap, cache.profile, vk::PipelineCache{},
                                                         Vulkan::ComputePipelineKey{0x77}, info, module, sdata,
                                                         preloading);
    }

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
    // The initialiser of info views user_data and code, so those two are declared ahead of it:
    // members are built in declaration order.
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
        // The second image keeps the same descriptor source and differs in its mode and the write
        // flag, so it becomes a single storage image binding even though the descriptor spans
        // several levels.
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
        // The base level sits from bit 12 and the last level from bit 16, so a base above 15 would
        // spill into the last level. Levels 0 to 3 give 0x90030000, and 5 to 2 give 0x90025000.
        info.flattened_ud_buf[3] = (base_level << 12) | (last_level << 16) | (9u << 28);
    }

    std::array<u32, 16> user_data{};
    std::array<u32, 1> code{0};
    Shader::Info info;
};

TEST_F(ComputePipelines, ResourcesNumberTheBindingsInOrder) {
    const vk::ShaderModule module = Vulkan::CompileSPV(empty_test_cs, Instance().GetDevice());
    // The image over levels 0 to 3 is one binding with 4 descriptors, but it uses up four binding
    // numbers: it sits at 2, and the next image at 2 + 4 = 6. The FMask adds no entry to the list.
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
    // With base 5 and last 2 the level count would come to 2 - 5 + 1 = -2; one descriptor is kept
    // instead, and the next image takes binding 3.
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
    // Vulkan lets a shader module go once the pipelines made from it exist, so the last pipeline
    // may still be alive here.
    Instance().GetDevice().destroyShaderModule(module);
}

PFN_vkCreateComputePipelines g_real_create_pipelines = nullptr;

// Fails each creation the way a driver would: Vulkan wants a null handle in the slot of a pipeline
// that could not be made, along with the error code.
VKAPI_ATTR VkResult VKAPI_CALL RefusePipelines(VkDevice, VkPipelineCache, uint32_t count,
                                               const VkComputePipelineCreateInfo*, const VkAllocationCallbacks*,
                                               VkPipeline* out) {
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = VK_NULL_HANDLE;
    }
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(ComputePipelines, TheCacheCreatesEachKeyOnceAndRemembersFailures) {
    AmdGpu::Liverpool liverpool{AmdGpu::Liverpool::Options{.start_thread = false}};
    Vulkan::PipelineCache live{Instance(), scheduler, cache.profile, &liverpool};
    AmdGpu::ComputeProgram& cs = liverpool.GetCsRegs();
    const AmdGpu::ComputeProgram regs = ComputeRegs();
    std::memcpy(static_cast<void*>(&cs), &regs, sizeof(regs));
    // The program with a binary-info block behind it, in fake guest memory.
    std::vector<u32> words = Programs().at("copy_user_data");
    // Rounds the program's length up to an even number of dwords, as the second word counts in
    // pairs: the block starts at (words[1] + 1) * 2. A program of 13 dwords puts it at 14 and
    // stores 6.
    const u64 header = (words.size() + 1) & ~size_t{1};
    words[1] = static_cast<u32>((header - 2) / 2);
    words.resize(header + sizeof(AmdGpu::BinaryInfo) / 4 + 64, 0);
    AmdGpu::BinaryInfo info{};
    std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
    // The length comes from the untouched program, since words has already grown by the block and
    // its padding.
    info.length.Assign(static_cast<u32>(Programs().at("copy_user_data").size() * 4));
    info.shader_hash = 0xCAFE;
    std::memcpy(&words[header], &info, sizeof(info));
    std::vector<u32> aligned(words.size() + 64);
    // The program register holds the address shifted right by 8, so the program must start on a
    // 256-byte boundary. The 64 extra dwords are 256 bytes, enough for the rounding to move the
    // start without the copy running past the end.
    u32* const program = reinterpret_cast<u32*>((reinterpret_cast<uintptr_t>(aligned.data()) + 255) & ~uintptr_t{255});
    std::memcpy(program, words.data(), words.size() * 4);
    memory.Map(aligned.data(), aligned.size() * 4);
    cs.address.Assign(reinterpret_cast<VAddr>(program) >> 8);

    ::testing::internal::CaptureStderr();
    Vulkan::ComputePipeline* const first = live.GetComputePipeline();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsValid());
    // The key joins the program hash from the info block with the permutation number, 0 for the
    // first.
    EXPECT_EQ(live.compute_key.value, HashCombine(0xCAFE, 0));
    EXPECT_EQ(live.GetComputePipeline(), first) << "the same key, the same pipeline";
    EXPECT_EQ(live.num_new_pipelines, 1u);

    // Another workgroup width: a new permutation whose pipeline creation fails.
    SetWorkgroupWidth(cs, 32);
    g_real_create_pipelines = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines;
    // Refusal is in place for one call. The real function is back before the second lookup, so a
    // null there comes from the remembered failure and not from another refusal.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines = RefusePipelines;
    EXPECT_EQ(live.GetComputePipeline(), nullptr);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines = g_real_create_pipelines;
    EXPECT_EQ(live.GetComputePipeline(), nullptr) << "a failed key is not tried again";
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(live.num_new_pipelines, 1u);
    const std::string failed = fmt::format("Compiling compute pipeline {:#x}", HashCombine(0xCAFE, 1));
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    // Equal first and last positions mean the line occurs just once, so the failed key was
    // compiled a single time.
    EXPECT_EQ(log.find(failed), log.rfind(failed)) << log;
    const std::string first_line = fmt::format("Compiling compute pipeline {:#x}", HashCombine(0xCAFE, 0));
    EXPECT_EQ(log.find(first_line), log.rfind(first_line)) << log;
    EXPECT_NE(log.find("Failed to create compute pipeline cs_0x000000000000cafe: ErrorOutOfDeviceMemory; its "
                       "dispatches are skipped"),
              std::string::npos)
        << log;
    // Back at width 64 the registers match the first permutation again, and the failure in between
    // must not have disturbed it.
    SetWorkgroupWidth(cs, 64);
    EXPECT_EQ(live.GetComputePipeline(), first);
}

} // namespace vk_compute_pipeline_test
} // namespace PipelineCacheTest
