// Graphics pipelines from register fixtures, created by the pipeline cache on lavapipe with the
// validation layers on (any message fails the test): generated tessellation shaders for rect and
// quad lists, pipelines without a fragment stage and with the clip-distance discard shader, the
// blend rules, depth-and-stencil targets, static vertex input, the push-descriptor limit,
// DynamicIndex images, one creation per key and failed keys remembered. What creation hands the
// driver is captured on the way.
#include <cstdlib>
#include <vector>

#include "graphics_guest_fixture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace GraphicsTest {
namespace vk_graphics_pipeline_test {

/// What the last vkCreateGraphicsPipelines was given.
struct Captured {
    // Kept in the order the create info lists them, so the tests compare whole vectors and a
    // swapped pair of stages fails too.
    std::vector<VkShaderStageFlagBits> stages;
    /// Stages that carried a required subgroup size.
    std::vector<VkShaderStageFlagBits> subgroup_stages;
    VkPrimitiveTopology topology{};
    // 0 when no tessellation state was given.
    u32 patch_points = 0;
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    u32 vertex_bindings = 0;
    bool vertex_input_given = false;
    bool depth_stencil_given = false;
    std::vector<VkDynamicState> dynamic;
    VkFormat depth_format{};
    VkFormat stencil_format{};
};
// Holds the last creation only. A Get() that is served from the cache leaves it as it was, so a
// test that expects new values here also depends on a new pipeline having been created.
Captured g_pipeline;
// Counts refused calls as well as forwarded ones. SetUp sets it back to 0.
int g_pipeline_calls = 0;
// While set, CapturePipelines still records what it is given but answers with an out-of-memory
// error in the driver's place.
bool g_refuse = false;
// Null until the first SetUp that gets past the skip check, which is how TearDown knows there is
// something to put back.
PFN_vkCreateGraphicsPipelines g_real_create_pipelines = nullptr;

// A copy of the binding fields the tests compare. The create info's own arrays belong to the
// caller and need not outlive the call.
struct LayoutBinding {
    u32 binding;
    VkDescriptorType type;
    u32 count;
    bool operator==(const LayoutBinding&) const = default;
};
// In the order of the create info, so the index is a position and not a binding number: after an
// image with 4 descriptors, the next position holds a binding number that is 4 higher.
std::vector<LayoutBinding> g_layout;
VkDescriptorSetLayoutCreateFlags g_layout_flags = 0;
PFN_vkCreateDescriptorSetLayout g_real_create_layout = nullptr;

// Walks the pNext chain and returns the first structure of the given type, or null at its end. The
// walk works on unknown structures because each extensible Vulkan structure begins with sType and
// pNext. T and `type` must name the same structure; nothing checks that they do.
template <typename T>
const T* FindInChain(const void* next, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) {
        if (s->sType == type) {
            return reinterpret_cast<const T*>(s);
        }
    }
    return nullptr;
}

// Takes the place of vkCreateGraphicsPipelines in the dispatcher: records the create info, then
// refuses or forwards it. It handles one create info per call, since only the first is recorded
// and copied. Input assembly, colour blend and dynamic state and the chained rendering info are
// read without a null check, so the pipelines under test must give all four.
VKAPI_ATTR VkResult VKAPI_CALL CapturePipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                const VkGraphicsPipelineCreateInfo* ci,
                                                const VkAllocationCallbacks* allocator, VkPipeline* out) {
    ++g_pipeline_calls;
    // Starts from empty fields, because the stage lists below are appended to and would otherwise
    // keep the previous pipeline's entries.
    g_pipeline = {};
    // The create info is const, so the stages are copied before a chain can be cut from one.
    std::vector<VkPipelineShaderStageCreateInfo> stripped(ci->pStages, ci->pStages + ci->stageCount);
    for (VkPipelineShaderStageCreateInfo& stage : stripped) {
        g_pipeline.stages.push_back(stage.stage);
        if (FindInChain<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo>(
                stage.pNext, VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO) != nullptr) {
            // Recorded before the chain is cut, so the tests still see the request. The cut drops
            // the stage's whole pNext chain, not just the subgroup size.
            g_pipeline.subgroup_stages.push_back(stage.stage);
            // Fabricated answers may ask for what lavapipe cannot run: the driver never sees it.
            stage.pNext = nullptr;
        }
    }
    g_pipeline.topology = ci->pInputAssemblyState->topology;
    g_pipeline.patch_points = ci->pTessellationState ? ci->pTessellationState->patchControlPoints : 0;
    g_pipeline.blends.assign(ci->pColorBlendState->pAttachments,
                             ci->pColorBlendState->pAttachments + ci->pColorBlendState->attachmentCount);
    // Vulkan lets this pointer be null when the whole vertex input is dynamic state, so its
    // presence tells the static path from the dynamic one.
    g_pipeline.vertex_input_given = ci->pVertexInputState != nullptr;
    g_pipeline.vertex_bindings = ci->pVertexInputState ? ci->pVertexInputState->vertexBindingDescriptionCount : 0;
    g_pipeline.depth_stencil_given = ci->pDepthStencilState != nullptr;
    g_pipeline.dynamic.assign(ci->pDynamicState->pDynamicStates,
                              ci->pDynamicState->pDynamicStates + ci->pDynamicState->dynamicStateCount);
    // With dynamic rendering there is no render pass to carry the attachment formats; they come
    // from this chained structure.
    const auto* rendering =
        FindInChain<VkPipelineRenderingCreateInfo>(ci->pNext, VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    g_pipeline.depth_format = rendering->depthAttachmentFormat;
    g_pipeline.stencil_format = rendering->stencilAttachmentFormat;
    // Comes after the capture, so g_pipeline and the call count describe a refused pipeline too.
    if (g_refuse) {
        out[0] = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // A shallow copy: everything but the stage array still points at the caller's data. `stripped`
    // lives until the driver has returned, which is as long as it is needed.
    VkGraphicsPipelineCreateInfo forwarded = *ci;
    forwarded.pStages = stripped.data();
    return g_real_create_pipelines(device, cache, count, &forwarded, allocator, out);
}

// Records the bindings and flags of the latest set layout and forwards the call unchanged. Each
// call replaces the record, so a test reads it right after creating its pipeline.
VKAPI_ATTR VkResult VKAPI_CALL CaptureLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* ci,
                                             const VkAllocationCallbacks* allocator, VkDescriptorSetLayout* out) {
    g_layout.clear();
    for (u32 i = 0; i < ci->bindingCount; ++i) {
        g_layout.push_back({ci->pBindings[i].binding, ci->pBindings[i].descriptorType, ci->pBindings[i].descriptorCount});
    }
    g_layout_flags = ci->flags;
    return g_real_create_layout(device, ci, allocator, out);
}

class GraphicsPipelines : public ValidatedGuestGraphics {
protected:
    // The base runs first because it may skip the test. A skip only returns from the base's own
    // function, so it has to be checked here before the dispatcher and the registers are touched.
    void SetUp() override {
        ValidatedGuestGraphics::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The real pointer is saved before it is replaced, since the hook forwards through it.
        // Only calls that go through this dispatcher are seen by the hooks.
        g_real_create_pipelines = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = CapturePipelines;
        g_real_create_layout = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = CaptureLayout;
        g_refuse = false;
        g_pipeline_calls = 0;
        Regs().color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    }
    // The real functions go back before the base tears down, so nothing it does reaches the hooks.
    // With the saved pointer still null, restoring would write null into the dispatcher.
    void TearDown() override {
        if (g_real_create_pipelines != nullptr) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = g_real_create_pipelines;
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout = g_real_create_layout;
        }
        ValidatedGuestGraphics::TearDown();
    }

    /// vs_position and fs_mrt2 (writing target 2) drawing a `prim` list into an RGBA8 target 2.
    void SimpleDraw(AmdGpu::PrimitiveType prim = AmdGpu::PrimitiveType::TriangleList) {
        Regs().primitive_type = prim;
        // The number turns up in the pipeline's name: 0x301 and 0x300 here are the
        // vs_0x0000000000000301 and fs_0x0000000000000300 that the failure message is checked for.
        state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x301));
        state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x300));
        state->BindTarget(2, AmdGpu::DataFormat::Format8_8_8_8);
    }

    // Looks the pipeline up from the registers as they stand at the call, so a test changes
    // registers and calls it again. Null means that creation failed, now or earlier for the same
    // key.
    Vulkan::GraphicsPipeline* Get() { return Cache().GetGraphicsPipeline({}); }

    /// Runs `body` and returns what it logged.
    template <typename F>
    static std::string Logged(F&& body) {
        ::testing::internal::CaptureStderr();
        // A failed ASSERT inside `body` returns from the lambda alone, so the capture is still
        // closed below and the test goes on after it.
        body();
        return ::testing::internal::GetCapturedStderr();
    }
    static size_t Count(const std::string& log, const std::string& text) {
        size_t n = 0;
        // Resumes one character after each match, so overlapping matches count as well.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(GraphicsPipelines, RectAndQuadListsGetGeneratedTessellationShaders) {
    struct Case {
        AmdGpu::PrimitiveType prim;
        u32 points;
    };
    for (const Case c : {Case{AmdGpu::PrimitiveType::RectList, 3}, Case{AmdGpu::PrimitiveType::QuadList, 4}}) {
        SCOPED_TRACE(static_cast<u32>(c.prim));
        SimpleDraw(c.prim);
        Vulkan::GraphicsPipeline* const pipeline = Get();
        ASSERT_NE(pipeline, nullptr);
        EXPECT_TRUE(pipeline->IsValid());
        EXPECT_EQ(g_pipeline.topology, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST);
        EXPECT_EQ(g_pipeline.patch_points, c.points);
        EXPECT_EQ(g_pipeline.stages,
                  (std::vector<VkShaderStageFlagBits>{VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                                      VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                                                      VK_SHADER_STAGE_FRAGMENT_BIT}));
    }
    // The same programs as a plain list: without the two generated stages, vertex and fragment
    // remain.
    SimpleDraw(AmdGpu::PrimitiveType::TriangleList);
    ASSERT_NE(Get(), nullptr);
    EXPECT_EQ(g_pipeline.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_EQ(g_pipeline.stages.size(), 2u);
}

TEST_F(GraphicsPipelines, NoFragmentProgramMeansNoFragmentStageUnlessClipDistancesAreEmulated) {
    SimpleDraw();
    state->SetProgram(HwStage::Fragment, 0);
    // Target 2 is still bound by SimpleDraw, so the mask is what turns its colour writes off.
    Regs().color_target_mask.raw = 0;
    ASSERT_NE(Get(), nullptr);
    EXPECT_EQ(g_pipeline.stages, std::vector<VkShaderStageFlagBits>{VK_SHADER_STAGE_VERTEX_BIT});

    // Another vertex program: the emulation flag of an absent fragment stage is not in the key.
    Cache().profile.needs_clip_distance_emulation = true;
    Regs().vs_output_control.clip_distance_enable.Assign(1);
    state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x302));
    ASSERT_NE(Get(), nullptr);
    // No guest fragment program is set, so the fragment stage seen here is the clip-distance
    // discard shader.
    EXPECT_EQ(g_pipeline.stages,
              (std::vector<VkShaderStageFlagBits>{VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT}));
}

// Sets the colour half of the register and the enable bit; the other fields stay zero. Callers
// store the raw word.
AmdGpu::BlendControl Blend(AmdGpu::BlendFactor src, AmdGpu::BlendFunc func, AmdGpu::BlendFactor dst, bool enable) {
    AmdGpu::BlendControl blend{};
    blend.color_src_factor.Assign(src);
    blend.color_func.Assign(func);
    blend.color_dst_factor.Assign(dst);
    blend.enable.Assign(enable ? 1 : 0);
    return blend;
}

TEST_F(GraphicsPipelines, BlendRules) {
    using F = AmdGpu::BlendFactor;
    using Op = AmdGpu::BlendFunc;
    const std::string min_max = "Unimplemented use of min/max blend op with blend factor not equal to one.";
    SimpleDraw();
    // A reference into the live registers, so each assignment below changes the next lookup. Index
    // 2 matches the target that fs_mrt2 writes.
    auto& blend = Regs().blend_control[2];

    // Without alpha from the shader, SrcAlpha reads as 1.0.
    blend.raw = Blend(F::SrcAlpha, Op::Add, F::OneMinusSrcAlpha, true).raw;
    // The mask has four bits per target, so target 2 owns bits 8 to 11: 0x700 is red, green and
    // blue, and the 0xF00 further down adds alpha. With alpha taken as 1.0, SrcAlpha becomes One
    // and OneMinusSrcAlpha becomes 1 - 1, Zero.
    Regs().color_shader_mask.raw = 0x7u << 8;
    ASSERT_NE(Get(), nullptr);
    // Targets 0 and 1 are unbound but keep their slots, so the attachment index equals the target
    // index.
    ASSERT_EQ(g_pipeline.blends.size(), 3u);
    EXPECT_EQ(g_pipeline.blends[2].srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(g_pipeline.blends[2].dstColorBlendFactor, VK_BLEND_FACTOR_ZERO);
    Regs().color_shader_mask.raw = 0xFu << 8;
    ASSERT_NE(Get(), nullptr);
    EXPECT_EQ(g_pipeline.blends[2].srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(g_pipeline.blends[2].dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);

    // Min with non-One factors warns once per pipeline, but only with blending on.
    std::string log = Logged([&] {
        blend.raw = Blend(F::SrcAlpha, Op::Min, F::DstAlpha, false).raw;
        ASSERT_NE(Get(), nullptr);
    });
    EXPECT_EQ(Count(log, min_max), 0u) << log;
    log = Logged([&] {
        blend.raw = Blend(F::SrcAlpha, Op::Min, F::DstAlpha, true).raw;
        // The first call creates the pipeline and warns; the second finds it and logs nothing,
        // which keeps the count at 1.
        ASSERT_NE(Get(), nullptr);
        ASSERT_NE(Get(), nullptr);
    });
    EXPECT_EQ(Count(log, min_max), 1u) << log;
    EXPECT_EQ(g_pipeline.blends[2].colorBlendOp, VK_BLEND_OP_MIN);

    // Self-scale: SrcColor min DstColor squares the output instead; both factors become One.
    log = Logged([&] {
        // Vulkan's min and max ignore the blend factors, so a source scaled by itself (0.5
        // entering as 0.25) has to be squared in the shader.
        blend.raw = Blend(F::SrcColor, Op::Max, F::DstColor, true).raw;
        ASSERT_NE(Get(), nullptr);
    });
    EXPECT_EQ(Count(log, "Emulating scaled min/max blend with squared shader output on attachment 2"), 1u) << log;
    EXPECT_EQ(g_pipeline.blends[2].srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(g_pipeline.blends[2].dstColorBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(g_pipeline.blends[2].colorBlendOp, VK_BLEND_OP_MAX);
}

TEST_F(GraphicsPipelines, DepthAndStencilTargetAlwaysGetsADepthStencilState) {
    SimpleDraw();
    Regs().depth_buffer.z_read_base = 0x100;
    Regs().depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
    Regs().depth_buffer.stencil_read_base = 0x200;
    Regs().depth_buffer.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
    ASSERT_NE(Get(), nullptr);
    EXPECT_NE(g_pipeline.depth_format, VK_FORMAT_UNDEFINED);
    // Vulkan requires the two formats to be equal when both are defined, so one combined format
    // serves both.
    EXPECT_EQ(g_pipeline.stencil_format, g_pipeline.depth_format);
    EXPECT_TRUE(g_pipeline.depth_stencil_given);
}

TEST_F(GraphicsPipelines, StaticVertexInputBakesBindingsWithDynamicStrides) {
    FetchDraw(0x311, 0x310);

    // Reads the global when called, so the same lambda serves the second pipeline further down.
    const auto has = [](VkDynamicState state) {
        return std::find(g_pipeline.dynamic.begin(), g_pipeline.dynamic.end(), state) != g_pipeline.dynamic.end();
    };
    Cache().caps.vertex_input_dynamic_state = false;
    Vulkan::GraphicsPipeline* const pipeline = Get();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(g_pipeline.vertex_input_given);
    EXPECT_EQ(g_pipeline.vertex_bindings, 1u);
    // The bindings are baked but their strides are left to the draw, so a buffer with another
    // stride can use the same pipeline.
    EXPECT_TRUE(has(VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE));
    EXPECT_FALSE(has(VK_DYNAMIC_STATE_VERTEX_INPUT_EXT));
    EXPECT_EQ(pipeline->GetFetchShader().attributes.size(), 1u);

    // The per-draw (2EXT) inputs of the same fetch: stride 16, per vertex, divisor 1.
    Vulkan::VertexInputs<vk::VertexInputAttributeDescription2EXT> attributes;
    Vulkan::VertexInputs<vk::VertexInputBindingDescription2EXT> bindings;
    Vulkan::VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    Vulkan::VertexInputs<AmdGpu::Buffer> buffers;
    pipeline->GetVertexInputs(attributes, bindings, divisors, buffers, 1, 1);
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].stride, 16u);
    EXPECT_EQ(bindings[0].divisor, 1u);
    // Four 32-bit floats are 16 bytes, which agrees with the stride above.
    EXPECT_EQ(attributes[0].format, vk::Format::eR32G32B32A32Sfloat);
    // The 2EXT binding carries its own divisor, checked above, so the separate divisor list stays
    // empty.
    EXPECT_TRUE(divisors.empty());
    EXPECT_EQ(buffers.size(), 1u);

    // Asking for this dynamic state on a device without the feature would raise a validation
    // message and fail the test.
    if (TestInstance().IsVertexInputDynamicState()) {
        Cache().caps.vertex_input_dynamic_state = true;
        // The registers are the same, so the capability alone must lead to a new pipeline: a cache
        // hit would leave vertex_input_given true from the first one.
        ASSERT_NE(Get(), nullptr);
        EXPECT_FALSE(g_pipeline.vertex_input_given);
        EXPECT_TRUE(has(VK_DYNAMIC_STATE_VERTEX_INPUT_EXT));
    }
}

TEST_F(GraphicsPipelines, EachKeyIsCreatedOnceAndAFailedKeyStaysNull) {
    SimpleDraw();
    std::string log = Logged([&] {
        Vulkan::GraphicsPipeline* const first = Get();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(Get(), first);
    });
    EXPECT_EQ(Count(log, "Compiling graphics pipeline"), 1u) << log;
    EXPECT_EQ(Cache().num_new_pipelines, 1u);
    EXPECT_EQ(g_pipeline_calls, 1);

    // Another target format: another key, whose creation fails.
    Regs().color_buffers[2].info.format.Assign(AmdGpu::DataFormat::Format32);
    Regs().color_buffers[2].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Float));
    g_refuse = true;
    log = Logged([&] {
        // The first call reaches the hook and fails; the other two are answered from the
        // remembered failure, hence one "Compiling" line for three calls.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Get(), nullptr);
        }
    });
    // From here the hook would forward to the driver, so a null below comes from the remembered
    // failure and not from a new refusal.
    g_refuse = false;
    EXPECT_EQ(Get(), nullptr) << "a failed key is not tried again";
    EXPECT_EQ(Count(log, "Compiling graphics pipeline"), 1u) << log;
    EXPECT_EQ(Count(log, "Failed to create graphics pipeline vs_0x0000000000000301,fs_0x0000000000000300"), 0u)
        << "stage order is fragment first: " << log;
    EXPECT_EQ(Count(log, "Failed to create graphics pipeline fs_0x0000000000000300,vs_0x0000000000000301: "
                         "ErrorOutOfDeviceMemory; its draws are skipped"),
              1u)
        << log;
    // One call that succeeded and one that was refused. The counter below takes in successes only
    // and stays at 1.
    EXPECT_EQ(g_pipeline_calls, 2);
    EXPECT_EQ(Cache().num_new_pipelines, 1u);
}

TEST_F(GraphicsPipelines, SubgroupSizeIsRequiredOnlyOfStagesTheDeviceLists) {
    Vulkan::PipelineCapabilities caps{};
    caps.subgroup_size_64 = true;
    caps.required_subgroup_size_stages = vk::ShaderStageFlagBits::eCompute | vk::ShaderStageFlagBits::eFragment;
    // The result is the overlap of the stages asked for and the stages listed: {vertex, fragment}
    // and {compute, fragment} share fragment.
    EXPECT_EQ(Vulkan::SubgroupSize64Stages(caps, vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment),
              vk::ShaderStageFlags{vk::ShaderStageFlagBits::eFragment});
    // Without the 64 size itself the list does not matter: fragment is still listed, yet no stage
    // is returned.
    caps.subgroup_size_64 = false;
    EXPECT_FALSE(Vulkan::SubgroupSize64Stages(caps, vk::ShaderStageFlagBits::eFragment));

    SimpleDraw();
    // Set whatever the device supports; the hook records the request and strips it before the
    // driver sees it.
    Cache().caps.subgroup_size_64 = true;
    Cache().caps.required_subgroup_size_stages = vk::ShaderStageFlagBits::eFragment;
    ASSERT_NE(Get(), nullptr);
    EXPECT_EQ(g_pipeline.subgroup_stages, std::vector<VkShaderStageFlagBits>{VK_SHADER_STAGE_FRAGMENT_BIT});
}

TEST_F(GraphicsPipelines, APreloadFromTheStoredRecordRebuildsTheSamePipeline) {
    // A rect list, because it brings generated tessellation shaders and so gives the record words
    // to store.
    SimpleDraw(AmdGpu::PrimitiveType::RectList);
    Cache().caps.vertex_input_dynamic_state = false;
    // Fills the key, infos and modules that `create` reads, without creating a pipeline.
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
    // Builds a pipeline outside the cache, owned by the caller. `sdata` is filled when
    // `preloading` is false and is the source of the generated words when it is true.
    const auto create = [&](Vulkan::GraphicsPipeline::SerializationSupport& sdata, bool preloading) {
        return std::make_unique<Vulkan::GraphicsPipeline>(
            TestInstance(), state->scheduler, Cache().desc_heap, Cache().profile, Cache().caps, Sel().graphics_key,
            vk::PipelineCache{}, Sel().infos, std::span<const Shader::RuntimeInfo, 6>{Sel().runtime_infos},
            Sel().fetch_shader ? &*Sel().fetch_shader : nullptr, Sel().modules, sdata, preloading);
    };
    Vulkan::GraphicsPipeline::SerializationSupport stored;
    // The pipeline dies at the end of the statement; the stored record and the capture are what
    // the rest of the test uses.
    ASSERT_TRUE(create(stored, false)->IsValid());
    // Copied, because the next creation overwrites g_pipeline.
    const Captured first = g_pipeline;
    EXPECT_FALSE(stored.tcs.empty());
    EXPECT_FALSE(stored.tes.empty());
    // The draw has a fragment program of its own, so no fragment shader was generated and there
    // are no words to store.
    EXPECT_TRUE(stored.fragment.empty());

    // Loaded through a copy, so that the comparisons below can show that preloading left the
    // record as it was.
    Vulkan::GraphicsPipeline::SerializationSupport loaded = stored;
    ASSERT_TRUE(create(loaded, true)->IsValid());
    EXPECT_EQ(g_pipeline.stages, first.stages);
    EXPECT_EQ(g_pipeline.patch_points, first.patch_points);
    EXPECT_EQ(g_pipeline.vertex_bindings, first.vertex_bindings);
    EXPECT_EQ(loaded.tcs, stored.tcs);
    EXPECT_EQ(loaded.tes, stored.tes);
    EXPECT_EQ(loaded.multisampling, stored.multisampling);

    // A record without the generated words gives no pipeline (and no module made from nothing):
    // the key is created again, with its words, at its first draw.
    Vulkan::GraphicsPipeline::SerializationSupport incomplete = stored;
    // The control words stay, so one missing stage is enough to give up.
    incomplete.tes.clear();
    const int calls = g_pipeline_calls;
    const std::string log = Logged([&] { EXPECT_FALSE(create(incomplete, true)->IsValid()); });
    // The creation stops before the driver is called.
    EXPECT_EQ(g_pipeline_calls, calls);
    EXPECT_EQ(Count(log, "no words for its generated tessellation evaluation shader"), 1u) << log;
}

/// Pipelines built directly from a resolved draw whose fragment Info gains resources.
class DescriptorLayouts : public GraphicsPipelines {
protected:
    // Swaps in `fragment` but keeps the key and modules of the resolved draw, so the added
    // resources show in the descriptor layout and not in the shader code. RefreshGraphicsKey must
    // have run first. The Info is passed by address, so callers keep it alive alongside the
    // pipeline.
    std::unique_ptr<Vulkan::GraphicsPipeline> Create(const Shader::Info& fragment) {
        std::array<const Shader::Info*, 6> infos = Sel().infos;
        infos[Index(SwStage::Fragment)] = &fragment;
        Vulkan::GraphicsPipeline::SerializationSupport sdata;
        return std::make_unique<Vulkan::GraphicsPipeline>(
            TestInstance(), state->scheduler, Cache().desc_heap, Cache().profile, Cache().caps, Sel().graphics_key,
            vk::PipelineCache{}, infos, std::span<const Shader::RuntimeInfo, 6>{Sel().runtime_infos}, nullptr,
            Sel().modules, sdata, false);
    }
    // Counts one binding per resource, which holds only for draws without DynamicIndex images, as
    // those take several.
    u32 BindingsOfDraw() {
        u32 count = 0;
        for (const Shader::Info* info : Sel().infos) {
            if (info != nullptr) {
                count += info->buffers.size() + info->images.size() + info->samplers.size();
            }
        }
        return count;
    }
};

TEST_F(DescriptorLayouts, PushDescriptorsStrictlyBelowTheDeviceLimit) {
    SimpleDraw();
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
    const u32 limit = TestInstance().MaxPushDescriptors();
    // The draw must fit in limit - 1 bindings, or the padding loop could not land on the smaller
    // total.
    ASSERT_GT(limit, BindingsOfDraw());
    for (const u32 total : {limit - 1, limit}) {
        SCOPED_TRACE(total);
        Shader::Info fragment = *Sel().infos[Index(SwStage::Fragment)];
        Shader::BufferResource buffer{};
        buffer.sharp_fetch.summary = Shader::SharpSummary::Invalid;
        // Takes the fragment's original buffers out of the draw's count and puts the grown list
        // in. With 3 bindings, 1 of them a fragment buffer, a total of 32 starts at 3 - 1 + 1 = 3
        // and takes 29 additions. The loop relies on Add appending an equal buffer again; a list
        // that merged duplicates would never reach the total.
        while (BindingsOfDraw() - Sel().infos[Index(SwStage::Fragment)]->buffers.size() + fragment.buffers.size() < total) {
            fragment.buffers.Add(buffer);
        }
        const auto pipeline = Create(fragment);
        EXPECT_TRUE(pipeline->IsValid());
        EXPECT_EQ(g_layout.size(), total);
        // At limit - 1 the layout has the push-descriptor flag; at exactly the limit it must not.
        EXPECT_EQ(g_layout_flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR ? 1 : 0, total < limit ? 1 : 0);
        // Fragment bindings come first.
        EXPECT_EQ(g_layout.front().binding, 0u);
    }
}

TEST_F(DescriptorLayouts, DynamicIndexImageTakesOneBindingPerLevel) {
    SimpleDraw();
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
    Shader::Info fragment = *Sel().infos[Index(SwStage::Fragment)];
    // The fragment's buffers take the first bindings, so their number is where the image is
    // expected.
    const u32 first = static_cast<u32>(fragment.buffers.size());
    // A 2D image descriptor over levels 2 to 5 at the end of the flat buffer.
    const u32 at = static_cast<u32>(fragment.flattened_ud_buf.size());
    // Eight zeroed words hold one image descriptor; only the words the layout needs are filled in.
    fragment.flattened_ud_buf.resize(at + 8, 0);
    fragment.flattened_ud_buf[at] = 0x100;
    fragment.flattened_ud_buf[at + 1] = 10u << 20;
    fragment.flattened_ud_buf[at + 3] = (2u << 12) | (5u << 16) | (9u << 28);
    Shader::ImageResource image{};
    image.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
    // An index in 32-bit words, not bytes, into the flat buffer.
    image.sharp_fetch.offsets[0] = at;
    image.mip_fallback_mode = Shader::MipStorageFallbackMode::DynamicIndex;
    fragment.images.Add(image);
    // Placed after the image to show where the numbering continues.
    Shader::SamplerResource sampler{};
    sampler.sharp_fetch.summary = Shader::SharpSummary::Invalid;
    fragment.samplers.Add(sampler);
    const auto pipeline = Create(fragment);
    EXPECT_TRUE(pipeline->IsValid());
    // Stops here if entries are missing, since the next lines index up to first + 1.
    ASSERT_GE(g_layout.size(), first + 2);
    // Levels 2 to 5 are 5 - 2 + 1 = 4 descriptors in one layout entry. They use up four binding
    // numbers, so the sampler is the next entry but has number first + 4: with first = 1, the
    // image is at 1 and the sampler at 5.
    EXPECT_EQ(g_layout[first], (LayoutBinding{first, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4}));
    EXPECT_EQ(g_layout[first + 1], (LayoutBinding{first + 4, VK_DESCRIPTOR_TYPE_SAMPLER, 1}));
}

} // namespace vk_graphics_pipeline_test
} // namespace GraphicsTest
