// The FSR 4 v07 Vulkan back end on lavapipe with the synthetic assets: creation and its checks,
// the binding contract, frame slots, caller images, the constant ring and job recording.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ffx_fsr4_v07_assets.h"
#include "ffx_fsr4_v07_vk_internal.h"
#include "fsr4_v07_assets_fixture.h"
#include "fsr4_v07_gpu.h"
#include "fsr4_v07_refused_high_binding_comp.h"
#include "fsr4_v07_refused_sampled_at_storage_comp.h"
#include "fsr4_v07_refused_second_set_comp.h"
#include "fsr_vk_device.h"

namespace ffx_fsr4_v07_vk_test {

using namespace Fsr4V07Test;
using Fsr4V07::FfxInterface;
using Fsr4V07::FfxResourceInternal;

// Taking the array by reference lets the compiler deduce N, so the copy always has the full length
// of the embedded shader. A plain pointer would have lost it.
template <size_t N>
std::vector<uint32_t> Words(const uint32_t (&words)[N]) {
    return {words, words + N};
}

// The module with its DescriptorSet decorations turned into no-ops.
std::vector<uint32_t> WithoutDescriptorSets(std::vector<uint32_t> words) {
    // The walk starts at word 5 because a SPIR-V module opens with a five-word header. From there
    // `at` has to stay on the first word of an instruction, so it moves by whole instruction
    // lengths.
    for (size_t at = 5; at < words.size();) {
        // An instruction's first word holds its length in words in the upper half and its opcode
        // in the lower half. 0x00040047 gives count 4 and opcode 71, which is OpDecorate.
        const uint32_t count = words[at] >> 16;
        // A DescriptorSet decoration (34) has four words: the opcode word, the target id, the
        // decoration and the set number. The length is tested before words[at + 2] is read, so
        // shorter instructions are never looked into.
        if ((words[at] & 0xFFFFu) == 71 && count == 4 && words[at + 2] == 34) {
            // Each of the four words becomes a one-word no-op of its own, so the module keeps its
            // length and later instructions keep their positions. The bound comes from `count`,
            // read earlier, because the first round overwrites the word that held the length.
            for (uint32_t i = 0; i < count; ++i) {
                words[at + i] = (1u << 16) | 0u; // OpNop
            }
        }
        // A length of zero would leave `at` where it is and loop forever, so such a word is
        // stepped over singly.
        at += count == 0 ? 1 : count;
    }
    return words;
}

// Gives each test a device, a folder of synthetic assets and those assets loaded into memory, but
// no context. Tests call Create, or CreateWithPipelines when they need the shader pipelines, and
// may change `assets` before that. They then drive the back end through the function pointers in
// `iface` and look at its inner state through Probe. TearDown destroys whatever `context` still
// points to, so a test that destroys the context itself has to null that field.
class Fsr4V07Backend : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp early, and gtest still runs TearDown. That works because
        // `context` is still null and `folder` still empty at that point.
        if (device.physical == VK_NULL_HANDLE || !device.CreateDevice()) {
            GTEST_SKIP() << "no lavapipe device";
        }
        // The process id keeps test processes running side by side out of each other's folders.
        // Tests within one process reuse the name, which TearDown has cleared in between.
        folder = std::filesystem::temp_directory_path() / ("fsr4_v07_vk_" + std::to_string(getpid()));
        ASSERT_TRUE(WriteSyntheticAssetFolder(folder, FFX_FSR4_MODEL_PRESET_PERFORMANCE, 64, 64));
        ASSERT_TRUE(ReadAssetFolder(folder, FFX_FSR4_MODEL_PRESET_PERFORMANCE, 64, 64, &assets));
    }

    void TearDown() override {
        // This runs before the fixture's members are destroyed, so the Vulkan device still exists
        // while the context releases its objects.
        if (context != nullptr) {
            ffxFsr4VkDestroyContext(context);
        }
        // With an error code, remove_all reports a failure instead of throwing, so a folder that
        // is missing or cannot be removed does not fail the test.
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }

    // Builds the create info from the current `assets`, so edits made by a test before this call
    // take effect. It returns the raw result for tests that expect a refusal. `context` is set
    // only on success; after a failure it is null and TearDown destroys nothing.
    VkResult Create() {
        FfxFsr4VkCreateInfo info = MakeCreateInfo(device.device, device.physical, assets, scratch);
        const VkResult result = ffxFsr4VkCreateContext(&info, &iface);
        context = result == VK_SUCCESS ? iface.device : nullptr;
        return result;
    }

    // Creating the context accepts the shaders, but the pipelines are built only by
    // fpCreateBackendContext, which needs all of them present. An ASSERT in this helper leaves the
    // helper alone: the calling test carries on, with the failure recorded.
    void CreateWithPipelines() {
        ASSERT_EQ(Create(), VK_SUCCESS);
        // The start value differs from the expected 0, so the check below shows that the call
        // really wrote the id.
        uint32_t effect = 99;
        ASSERT_EQ(iface.fpCreateBackendContext(&iface, Fsr4V07::FFX_EFFECT_FSR4UPSCALER, nullptr, &effect), FFX_OK);
        EXPECT_EQ(effect, 0u);
    }

    /// What the context holds now.
    Fsr4V07::Vk::Probe Probe() {
        // Uses EXPECT because gtest's ASSERT macros can only return from void functions. Tests
        // call this again for each check, since the state moves on between calls.
        Fsr4V07::Vk::Probe probe{};
        EXPECT_TRUE(Fsr4V07::Vk::ProbeContext(&iface, &probe));
        return probe;
    }

    FfxResourceInternal CreateImage(uint32_t format, uint32_t width, uint32_t height) {
        Fsr4V07::FfxCreateResourceDescription desc{};
        desc.type = Fsr4V07::FFX_RESOURCE_TYPE_TEXTURE2D;
        desc.format = format;
        desc.width = width;
        desc.height = height;
        // Starting from kNoResource means that a failed creation hands back the mark for "no
        // resource" and not an index that might belong to another one.
        FfxResourceInternal out{Fsr4V07::kNoResource};
        EXPECT_EQ(iface.fpCreateResource(&iface, &desc, 0, &out), FFX_OK);
        return out;
    }

    // The size is passed on as a width in four-byte elements, so 4096 bytes become a width of 1024
    // and `bytes` has to be a multiple of 4. If `init` is given, it must point to at least `bytes`
    // bytes; without it the data size is 0 as well.
    FfxResourceInternal CreateBuffer(uint32_t bytes, const void* init = nullptr) {
        Fsr4V07::FfxCreateResourceDescription desc{};
        desc.type = Fsr4V07::FFX_RESOURCE_TYPE_BUFFER;
        desc.width = bytes / 4;
        desc.initData = init;
        desc.initDataSize = init != nullptr ? bytes : 0;
        FfxResourceInternal out{Fsr4V07::kNoResource};
        EXPECT_EQ(iface.fpCreateResource(&iface, &desc, 0, &out), FFX_OK);
        return out;
    }

    // A pre-pass job over internal resources: colour at 3, reprojected at UAV 3, scratch at UAV buffer 0.
    Fsr4V07::FfxGpuJobDescription PrePassJob(FfxResourceInternal color, FfxResourceInternal reprojected,
                                             FfxResourceInternal scratch_buffer, uint32_t binding_index) {
        Fsr4V07::FfxGpuJobDescription job{};
        job.jobType = Fsr4V07::FFX_GPU_JOB_COMPUTE;
        Fsr4V07::FfxComputeJobDescription& c = job.computeJobDescriptor;
        // Pipeline handles are the shader slot plus one, so 1 is slot 0, the pre-pass.
        c.pipeline.pipeline = 1;
        // The counts run up to the highest entry in use, not the number of entries filled: only
        // entry 3 of each texture list is set, yet both counts are 4.
        c.pipeline.srvTextureCount = 4;
        c.pipeline.uavTextureCount = 4;
        c.pipeline.uavBufferCount = 1;
        c.pipeline.constCount = 2;
        // Left to the caller so that a test can provoke a refusal: recording accepts 11 here and
        // turns down 10.
        c.pipeline.uavBufferBindings[0].slotIndex = binding_index;
        // The job was zeroed, and 0 could pass for a resource index. Entries without a resource
        // therefore have to be marked with kNoResource explicitly.
        for (auto& s : c.srvTextures) {
            s.resource.internalIndex = Fsr4V07::kNoResource;
        }
        for (auto& u : c.uavTextures) {
            u.resource.internalIndex = Fsr4V07::kNoResource;
        }
        c.srvTextures[3].resource = color;
        c.uavTextures[3].resource = reprojected;
        c.uavBuffers[0].resource = scratch_buffer;
        std::vector<uint8_t> constants(104, 0);
        // The inverse of the 64 by 64 image size the tests use. It fills the first eight of the
        // 104 constant bytes, and the rest stay zero.
        const float inv[2] = {1.0f / 64, 1.0f / 64};
        std::memcpy(constants.data(), inv, sizeof(inv));
        // Staging is refused while no frame is being recorded, so this helper may only be called
        // between ffxFsr4VkBeginFrame and the execution of that frame's jobs.
        EXPECT_EQ(iface.fpStageConstantBufferDataFunc(&iface, constants.data(), 104, &c.cbs[0]), FFX_OK);
        std::vector<uint8_t> weights = PrePassWeightBytes();
        EXPECT_EQ(iface.fpStageConstantBufferDataFunc(&iface, weights.data(), 1024, &c.cbs[1]), FFX_OK);
        // A dimension of 0 would make scheduling refuse the job, so the third one is 1 and not
        // left at its zeroed value.
        c.dimensions[0] = 4;
        c.dimensions[1] = 4;
        c.dimensions[2] = 1;
        return job;
    }

    // Turns each message collected by the device into a failure of its own, so all of them show up
    // in the test output and not just the first.
    void ExpectSilentLayers() {
        for (const std::string& message : device.TakeMessages()) {
            ADD_FAILURE() << message;
        }
    }

    // Members are destroyed in reverse order, so the device, declared first, outlives the others.
    FsrVkTest::Device device;
    std::filesystem::path folder;
    LoadedAssets assets;
    std::vector<uint64_t> scratch;
    // Zeroed at the start, which lets the creation tests check that a refused creation leaves its
    // pointers null.
    FfxInterface iface{};
    void* context = nullptr;
};

// Checks a full life cycle: what creation reports and builds, then that destroying the context and
// the device draws no message from the layers.
TEST_F(Fsr4V07Backend, CreatedWithPipelinesAndResourcesAndDestroyedWithNothingLeftBehind) {
    CreateWithPipelines();
    EXPECT_EQ(ffxFsr4VkGetScratchMemorySize(), 3881728u);
    EXPECT_EQ(iface.fpGetSDKVersion(&iface), 0x800000u);
    Fsr4V07::FfxDeviceCapabilities caps{};
    ASSERT_EQ(iface.fpGetDeviceCapabilities(&iface, &caps), FFX_OK);
    EXPECT_EQ(caps.minimumSupportedShaderModel, 100u);
    EXPECT_TRUE(caps.fp16Supported);
    EXPECT_TRUE(caps.int8Supported);
    const Fsr4V07::Vk::Probe probe = Probe();
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        EXPECT_NE(probe.pipes[slot].pipeline, VK_NULL_HANDLE) << slot;
        // Slots 1 to 12 hold the model passes; slot 0 and those from 13 up are full passes.
        EXPECT_EQ(probe.pipes[slot].kind, slot == 0 || slot >= 13 ? Fsr4V07::Vk::PIPE_FULL : Fsr4V07::Vk::PIPE_MODEL);
    }
    EXPECT_TRUE(probe.pipes[13].bindingPresent[23]);
    EXPECT_FALSE(probe.pipes[13].bindingPresent[24]);
    size_t size = 0;
    const void* initializer = ffxFsr4VkGetModelInitializer(&iface, &size);
    ASSERT_EQ(size, kInitializerSize);
    EXPECT_EQ(std::memcmp(initializer, InitializerBytes().data(), size), 0);
    ffxFsr4VkGetPrePassWeights(&iface, &size);
    EXPECT_EQ(size, kPrePassWeightsSize);
    const FfxResourceInternal image = CreateImage(FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, 64, 32);
    EXPECT_EQ(ffxFsr4VkGetWidth(&iface, image.internalIndex), 64u);
    EXPECT_EQ(ffxFsr4VkGetHeight(&iface, image.internalIndex), 32u);
    // A new image has not been put into a usable layout yet. That happens when a frame is
    // recorded, and this test records none.
    EXPECT_EQ(ffxFsr4VkNeedsInitialTransition(&iface, image.internalIndex), 1);
    const std::vector<uint8_t> init(256, 7);
    // The initial data waits in a staging buffer until a frame has run. No frame follows here, so
    // destruction has to release a buffer whose upload is still pending.
    CreateBuffer(256, init.data());
    Fsr4V07::FfxEffectMemoryUsage usage{};
    ASSERT_EQ(iface.fpGetEffectGpuMemoryUsage(&iface, 0, &usage), FFX_OK);
    // The constant ring counts towards the total, and the image and buffer above come on top,
    // hence strictly greater.
    EXPECT_GT(usage.totalUsageInBytes, uint64_t{Fsr4V07::Vk::kRingSize});
    ffxFsr4VkDestroyContext(context);
    // Keeps TearDown from destroying the same context twice.
    context = nullptr;
    // The device goes before the messages are read because the validation layers report objects
    // that were never destroyed when the device itself is destroyed.
    device.DestroyDevice();
    ExpectSilentLayers();
}

TEST_F(Fsr4V07Backend, ShadersOutsideTheBindingContractFailCreation) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
    };
    // Each module breaks one rule and is put into slot 13, the post pass, which is a full pass.
    // The model shader from slot 1 is well formed but uses storage buffers that only model passes
    // may have.
    const std::vector<Case> cases = {
        {"binding 36", Words(FSR4_V07_REFUSED_HIGH_BINDING_COMP)},
        {"descriptor set 1", Words(FSR4_V07_REFUSED_SECOND_SET_COMP)},
        {"sampled image at binding 21", Words(FSR4_V07_REFUSED_SAMPLED_AT_STORAGE_COMP)},
        {"no DescriptorSet decoration", WithoutDescriptorSets(SlotWords(13))},
        {"storage buffers in a full pass", SlotWords(1)},
        // Reflection finds nothing wrong in a bare header, the validator does.
        {"header only", {0x07230203, 0x00010500, 0, 1, 0}},
    };
    // A copy, since the loop overwrites the slot and later checks need the working module again.
    const std::vector<uint32_t> good = assets.shaders[13];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        assets.shaders[13] = c.words;
        EXPECT_EQ(Create(), VK_ERROR_INVALID_SHADER_NV);
        // `iface` was zeroed and no creation has succeeded yet, so null here shows that a refused
        // creation leaves no usable pointer behind.
        EXPECT_EQ(iface.device, nullptr);
        EXPECT_EQ(iface.fpCreateBackendContext, nullptr);
    }
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(nullptr, 0), VK_ERROR_INVALID_SHADER_NV);
    // Two bytes less than the whole module is no multiple of four, so the size cannot describe
    // complete SPIR-V words.
    const FfxFsr4VkShaderBlob odd{good.data(), good.size() * 4 - 2, nullptr};
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&odd, 13), VK_ERROR_INVALID_SHADER_NV);
    const FfxFsr4VkShaderBlob whole{good.data(), good.size() * 4, nullptr};
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&whole, 13), VK_SUCCESS);
    // The same module passes for slot 13 but not for slot 5, whose model pass has a different
    // contract, nor for slot 16, which is one past the last slot.
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&whole, 5), VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&whole, 16), VK_ERROR_INVALID_SHADER_NV);
    assets.shaders[13] = good;
    // A size without code, and weights without a size.
    FfxFsr4VkCreateInfo info = MakeCreateInfo(device.device, device.physical, assets, scratch);
    // The size stays non-zero while the code pointer is null. A slot with no words at all is a
    // different case, which creation accepts.
    info.shaders[2].spirv = nullptr;
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INVALID_SHADER_NV);
    info = MakeCreateInfo(device.device, device.physical, assets, scratch);
    info.prePassWeightsSize = 0;
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INITIALIZATION_FAILED);
    info = MakeCreateInfo(device.device, device.physical, assets, scratch);
    // Eight bytes under the required size is enough for a refusal.
    info.scratchBufferSize = ffxFsr4VkGetScratchMemorySize() - 8;
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkCreateContext(nullptr, &iface), VK_ERROR_INITIALIZATION_FAILED);
    // All creations failed, so there is no context to destroy first. Anything a failed creation
    // had left on the device would show up in the messages now.
    device.DestroyDevice();
    ExpectSilentLayers();
}

// Creation lets an empty slot through; the gap is only noticed when the pipelines are to be built.
TEST_F(Fsr4V07Backend, AMissingPassLeavesThePipelinesUnbuilt) {
    assets.shaders[7].clear();
    ASSERT_EQ(Create(), VK_SUCCESS);
    uint32_t effect = 0;
    EXPECT_EQ(iface.fpCreateBackendContext(&iface, Fsr4V07::FFX_EFFECT_FSR4UPSCALER, nullptr, &effect),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(iface.fpCreateBackendContext(&iface, 21, nullptr, &effect), FFX_ERROR_INVALID_ARGUMENT);
}

// Follows frames through their states: begun, executed, retired. Nothing is submitted to the GPU,
// so this tests only the bookkeeping of the slots.
TEST_F(Fsr4V07Backend, ThreeFramesInFlightAndOneRecordingAtATime) {
    ASSERT_EQ(Create(), VK_SUCCESS);
    Gpu gpu{device};
    VkCommandBuffer cmd = gpu.Begin();
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, id), VK_SUCCESS);
        // Executing with no jobs still ends the recording of the frame, which is what allows the
        // next one to begin.
        EXPECT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_OK);
    }
    // Frames 1 to 3 hold all three slots, so the fourth gets "not ready", which a caller can
    // answer by retiring a frame and trying again.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 4), VK_NOT_READY);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 4), VK_SUCCESS);
    // Retiring frame 1 freed slot 0, and frame 4 takes it over.
    EXPECT_EQ(Probe().recordingSlot, 0u);
    // Frame 4 was never executed: no second recording, and no retire of an earlier id.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 5), VK_ERROR_VALIDATION_FAILED_EXT);
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 3), VK_ERROR_VALIDATION_FAILED_EXT);
    // Retiring its id releases the abandoned frame together with those before it.
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 4), VK_SUCCESS);
    EXPECT_EQ(Probe().framesInUse, 0u);
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 5), VK_SUCCESS);
    // The refused null call also costs frame 5 its recording: the next call has a valid command
    // buffer and is turned down too.
    EXPECT_EQ(iface.fpExecuteGpuJobs(&iface, nullptr, 0), FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_ERROR_INVALID_ARGUMENT);
    gpu.Discard(cmd);
    EXPECT_EQ(ffxFsr4VkBeginFrame(nullptr, 1), VK_ERROR_INITIALIZATION_FAILED);
}

TEST_F(Fsr4V07Backend, EightCallerViewsAtMostAndAKnownViewOnlyUpdates) {
    ASSERT_EQ(Create(), VK_SUCCESS);
    // Makes a valid state with invented handles, for example image 0x1003 and view 0x2003 for n =
    // 3. These must never reach a Vulkan call, so the test stays with the calls that store or
    // check states and records no frame.
    auto record = [](uintptr_t n, VkImageLayout layout) {
        FfxFsr4VkExternalImageState s{};
        s.structSize = sizeof(s);
        s.image = reinterpret_cast<VkImage>(0x1000 + n);
        s.view = reinterpret_cast<VkImageView>(0x2000 + n);
        s.layout = layout;
        s.stageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        s.accessMask = VK_ACCESS_SHADER_READ_BIT;
        s.restoreLayout = VK_IMAGE_LAYOUT_GENERAL;
        s.restoreStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        return s;
    };
    for (uintptr_t n = 0; n < 8; ++n) {
        const FfxFsr4VkExternalImageState s = record(n, VK_IMAGE_LAYOUT_GENERAL);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&iface, &s), VK_SUCCESS);
    }
    FfxFsr4VkExternalImageState ninth = record(8, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&iface, &ninth), VK_ERROR_OUT_OF_POOL_MEMORY);
    // The table is full, but this view is already in it. Its entry is updated in place, so the
    // count stays at 8 and entry 3 shows the new layout.
    const FfxFsr4VkExternalImageState again = record(3, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&iface, &again), VK_SUCCESS);
    EXPECT_EQ(Probe().externalImages, 8u);
    EXPECT_EQ(Probe().externalLayouts[3], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    struct Bad {
        const char* name;
        // Lambdas without captures convert to a plain function pointer, so each row can carry the
        // one change that spoils its record.
        void (*spoil)(FfxFsr4VkExternalImageState&);
    };
    const Bad bad[] = {
        {"size", [](FfxFsr4VkExternalImageState& s) { s.structSize = 40; }},
        {"image", [](FfxFsr4VkExternalImageState& s) { s.image = VK_NULL_HANDLE; }},
        {"view", [](FfxFsr4VkExternalImageState& s) { s.view = VK_NULL_HANDLE; }},
        {"stage", [](FfxFsr4VkExternalImageState& s) { s.stageMask = 0; }},
        {"restore stage", [](FfxFsr4VkExternalImageState& s) { s.restoreStageMask = 0; }},
        {"restore undefined", [](FfxFsr4VkExternalImageState& s) { s.restoreLayout = VK_IMAGE_LAYOUT_UNDEFINED; }},
        {"restore preinitialized",
         [](FfxFsr4VkExternalImageState& s) { s.restoreLayout = VK_IMAGE_LAYOUT_PREINITIALIZED; }},
    };
    for (const Bad& b : bad) {
        // Starts from a view that is already known, which would be accepted even with a full
        // table. The refusal can therefore only come from the spoiled field.
        FfxFsr4VkExternalImageState s = record(3, VK_IMAGE_LAYOUT_GENERAL);
        b.spoil(s);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(&iface, &s), VK_ERROR_VALIDATION_FAILED_EXT) << b.name;
    }
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&iface, nullptr), VK_ERROR_VALIDATION_FAILED_EXT);
    // An undeclared view cannot be registered.
    Fsr4V07::FfxApiResource unknown{};
    unknown.resource = reinterpret_cast<void*>(0x3000);
    unknown.description = {Fsr4V07::FFX_RESOURCE_TYPE_TEXTURE2D, FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 1, 0, 0};
    FfxResourceInternal out{};
    EXPECT_EQ(iface.fpRegisterResource(&iface, &unknown, 0, &out), FFX_ERROR_INVALID_ARGUMENT);
    // A null resource is not an error: it registers as "no resource", so optional inputs can go
    // through the same call.
    EXPECT_EQ(iface.fpRegisterResource(&iface, nullptr, 0, &out), FFX_OK);
    EXPECT_EQ(out.internalIndex, Fsr4V07::kNoResource);
}

// The ring has one region for each of the three frame slots. The test fills the first two
// completely, then checks how small pieces are placed in the third and which sizes are refused.
TEST_F(Fsr4V07Backend, ConstantsFillARegionOnlyFromItsStart) {
    ASSERT_EQ(Create(), VK_SUCCESS);
    std::vector<uint8_t> region(Fsr4V07::Vk::kRegionSize, 0x5A);
    Fsr4V07::FfxConstantBuffer cb{};
    // No frame has begun, so there is no region to stage into.
    EXPECT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), 4, &cb), FFX_ERROR_INVALID_ARGUMENT);
    Gpu gpu{device};
    VkCommandBuffer cmd = gpu.Begin();
    for (uint64_t id = 1; id <= 2; ++id) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, id), VK_SUCCESS);
        ASSERT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), Fsr4V07::Vk::kRegionSize, &cb), FFX_OK);
        // The handle is the byte offset into the whole ring: 0 for frame 1 and one region size for
        // frame 2.
        EXPECT_EQ(cb.handle, (id - 1) * Fsr4V07::Vk::kRegionSize);
        EXPECT_EQ(cb.width, Fsr4V07::Vk::kRegionSize);
        // The region is full, so even one more byte is refused and does not spill into the region
        // of the next frame.
        EXPECT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), 1, &cb), Fsr4V07::FFX_ERROR_OUT_OF_RANGE);
        EXPECT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_OK);
    }
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 3), VK_SUCCESS);
    ASSERT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), 4, &cb), FFX_OK);
    EXPECT_EQ(cb.handle, 2u * Fsr4V07::Vk::kRegionSize);
    ASSERT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), 4, &cb), FFX_OK);
    // Four bytes were staged before, but the next piece starts 256 bytes on, because each piece
    // begins at an aligned offset.
    EXPECT_EQ(cb.handle, 2u * Fsr4V07::Vk::kRegionSize + 256);
    // A whole region is a permitted size but no longer fits behind the two pieces, so the answer
    // is "out of range". Sizes of 0 or above one region get "invalid size" instead, since no
    // region could take them.
    EXPECT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), Fsr4V07::Vk::kRegionSize, &cb),
              Fsr4V07::FFX_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), 0, &cb), Fsr4V07::FFX_ERROR_INVALID_SIZE);
    EXPECT_EQ(iface.fpStageConstantBufferDataFunc(&iface, region.data(), Fsr4V07::Vk::kRegionSize + 1, &cb),
              Fsr4V07::FFX_ERROR_INVALID_SIZE);
    EXPECT_EQ(std::memcmp(Probe().constants + 2 * Fsr4V07::Vk::kRegionSize + 256, region.data(), 4), 0);
    gpu.Discard(cmd);
}

// The binding index of a UAV buffer is checked while recording, not while scheduling, so the first
// job is accepted and then fails in fpExecuteGpuJobs.
TEST_F(Fsr4V07Backend, AUavBufferBindingOtherThanElevenIsRefused) {
    CreateWithPipelines();
    Gpu gpu{device};
    const FfxResourceInternal color = CreateImage(FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, 64, 64);
    const FfxResourceInternal reprojected = CreateImage(FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, 64, 64);
    const FfxResourceInternal scratch_buffer = CreateBuffer(4096);
    VkCommandBuffer cmd = gpu.Begin();
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    Fsr4V07::FfxGpuJobDescription job = PrePassJob(color, reprojected, scratch_buffer, 10);
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
    EXPECT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_ERROR_INVALID_ARGUMENT);
    // The failed execution drops the queued jobs and ends the recording. The bad job cannot turn
    // up again in the next frame.
    EXPECT_EQ(Probe().scheduledJobs, 0u);
    EXPECT_EQ(Probe().recordingSlot, Fsr4V07::Vk::kNoFrame);
    // What was recorded before the failing job (the images' first transitions) stays recorded.
    ASSERT_EQ(gpu.Submit(cmd), VK_SUCCESS);
    // The frame still holds its slot after the failure and is retired like any other once its
    // commands are done.
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 1), VK_SUCCESS);
    // The same job with binding index 11 records and runs with the layers silent.
    cmd = gpu.Begin();
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 2), VK_SUCCESS);
    job = PrePassJob(color, reprojected, scratch_buffer, 11);
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
    EXPECT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_OK);
    ASSERT_EQ(gpu.Submit(cmd), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 2), VK_SUCCESS);
    ExpectSilentLayers();
}

// Goes through the jobs that scheduling itself refuses, then the job limit and two resource
// descriptions that cannot be created. No frame is begun, as scheduling does not need one.
TEST_F(Fsr4V07Backend, SchedulingRefusesJobsThatCannotRecord) {
    CreateWithPipelines();
    const FfxResourceInternal buffer = CreateBuffer(64);
    const FfxResourceInternal image = CreateImage(FFX_API_SURFACE_FORMAT_R32_FLOAT, 4, 4);
    Fsr4V07::FfxGpuJobDescription job{};
    job.jobType = Fsr4V07::FFX_GPU_JOB_COMPUTE;
    // Valid handles run from 1 to 16, so 17 is the first beyond them. The next check uses 16 to
    // make sure that the zero dimension is what gets refused.
    job.computeJobDescriptor.pipeline.pipeline = 17;
    job.computeJobDescriptor.dimensions[0] = job.computeJobDescriptor.dimensions[1] = 1;
    job.computeJobDescriptor.dimensions[2] = 1;
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_ERROR_INVALID_ARGUMENT);
    job.computeJobDescriptor.pipeline.pipeline = 16;
    job.computeJobDescriptor.dimensions[2] = 0;
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_ERROR_INVALID_ARGUMENT);
    job = {};
    job.jobType = Fsr4V07::FFX_GPU_JOB_COPY;
    // Both resources exist, but a copy from a buffer to an image is not supported.
    job.copyJobDescriptor = {buffer, 0, image, 0, 4};
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_ERROR_INVALID_ARGUMENT);
    // Offset 60 plus 8 bytes ends at 68, past the 64 bytes of the buffer.
    job.copyJobDescriptor = {buffer, 60, buffer, 0, 8};
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_ERROR_INVALID_ARGUMENT);
    job = {};
    job.jobType = Fsr4V07::FFX_GPU_JOB_CLEAR_FLOAT;
    job.clearJobDescriptor.target.internalIndex = 42;
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_ERROR_INVALID_ARGUMENT);
    job.jobType = 7;
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), Fsr4V07::FFX_ERROR_INVALID_ENUM);
    job.jobType = Fsr4V07::FFX_GPU_JOB_CLEAR_FLOAT;
    job.clearJobDescriptor.target = image;
    // The refused jobs above took no room in the queue: a full kMaxJobs still fit, and the one
    // after them is refused.
    for (uint32_t i = 0; i < Fsr4V07::Vk::kMaxJobs; ++i) {
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
    }
    EXPECT_EQ(iface.fpScheduleGpuJob(&iface, &job), Fsr4V07::FFX_ERROR_OUT_OF_RANGE);
    Fsr4V07::FfxCreateResourceDescription desc{};
    desc.type = 3;
    FfxResourceInternal out{};
    EXPECT_EQ(iface.fpCreateResource(&iface, &desc, 0, &out), Fsr4V07::FFX_ERROR_INVALID_ENUM);
    desc.type = Fsr4V07::FFX_RESOURCE_TYPE_TEXTURE2D;
    // The resource type is valid this time; it is the format that the back end does not create
    // images for.
    desc.format = FFX_API_SURFACE_FORMAT_B8G8R8A8_UNORM;
    desc.width = desc.height = 4;
    EXPECT_EQ(iface.fpCreateResource(&iface, &desc, 0, &out), FFX_ERROR_INVALID_ARGUMENT);
}

TEST_F(Fsr4V07Backend, InitialDataIsUploadedAndABufferClearZeroesIt) {
    CreateWithPipelines();
    Gpu gpu{device};
    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Because 31 is odd, the values do not repeat within 256 bytes (1, 32, 63 and so on), so
        // data that lands at a small wrong offset would not match.
        pattern[i] = static_cast<uint8_t>(i * 31 + 1);
    }
    const FfxResourceInternal buffer = CreateBuffer(4096, pattern.data());
    EXPECT_EQ(Probe().stagingBuffers, 1u);
    // Copies the bytes out before unmapping, so the result stays valid afterwards. Call it only
    // after a submit, because the upload and the clear are done by GPU commands.
    auto contents = [&]() {
        void* map = nullptr;
        EXPECT_EQ(iface.fpMapResource(&iface, buffer, &map), FFX_OK);
        std::vector<uint8_t> bytes(static_cast<uint8_t*>(map), static_cast<uint8_t*>(map) + 4096);
        EXPECT_EQ(iface.fpUnmapResource(&iface, buffer), FFX_OK);
        return bytes;
    };
    VkCommandBuffer cmd = gpu.Begin();
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    // No job is queued, yet the pending upload is recorded.
    ASSERT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_OK);
    ASSERT_EQ(gpu.Submit(cmd), VK_SUCCESS);
    EXPECT_EQ(contents(), pattern);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 1), VK_SUCCESS);
    // The staging buffer is kept until the frame that reads it is retired, because the GPU may
    // still need it until then.
    EXPECT_EQ(Probe().stagingBuffers, 0u);
    cmd = gpu.Begin();
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 2), VK_SUCCESS);
    Fsr4V07::FfxGpuJobDescription clear{};
    clear.jobType = Fsr4V07::FFX_GPU_JOB_CLEAR_FLOAT;
    // The colour is deliberately not zero: for a buffer it is ignored, and the contents are
    // expected to become zeroes.
    clear.clearJobDescriptor = {{5.0f, 1.0f, 2.0f, 3.0f}, buffer};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &clear), FFX_OK);
    // A copy right after the fill reads the zeroes: the fill is made visible to what follows.
    const FfxResourceInternal copy_target = CreateBuffer(4096, pattern.data());
    Fsr4V07::FfxGpuJobDescription copy{};
    copy.jobType = Fsr4V07::FFX_GPU_JOB_COPY;
    // Reads bytes 1024 to 3071 of the cleared buffer and writes them to bytes 0 to 2047 of the
    // target.
    copy.copyJobDescriptor = {buffer, 1024, copy_target, 0, 2048};
    ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &copy), FFX_OK);
    ASSERT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_OK);
    ASSERT_EQ(gpu.Submit(cmd), VK_SUCCESS);
    EXPECT_EQ(contents(), std::vector<uint8_t>(4096, 0));
    void* map = nullptr;
    ASSERT_EQ(iface.fpMapResource(&iface, copy_target, &map), FFX_OK);
    const auto* copied = static_cast<const uint8_t*>(map);
    // The lower half is zero from the copy and the upper half keeps the pattern. This also fixes
    // the order within the frame: had the target's own upload come after the copy, it would have
    // overwritten the zeroes.
    EXPECT_EQ(std::vector<uint8_t>(copied, copied + 2048), std::vector<uint8_t>(2048, 0));
    EXPECT_EQ(std::vector<uint8_t>(copied + 2048, copied + 4096),
              std::vector<uint8_t>(pattern.begin() + 2048, pattern.end()));
    EXPECT_EQ(iface.fpUnmapResource(&iface, copy_target), FFX_OK);
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 2), VK_SUCCESS);
    ExpectSilentLayers();
}

// The profiler's lines come every 300 retired frames; statistics need an extension this device
// did not enable, so they stay silent.
TEST_F(Fsr4V07Backend, ProfilerPrintsEvery300FramesAndStatisticsStaySilentWithoutTheExtension) {
    // Both variables have to be set before the context is created. They are removed right after
    // the pipelines are built, and profiling stays on, so later changes to the environment do not
    // matter to this context.
    setenv("KQ_FSR4_PROFILE", "1", 1);
    setenv("KQ_FSR4_STATS", "1", 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Create(), VK_SUCCESS);
    uint32_t effect = 0;
    ASSERT_EQ(iface.fpCreateBackendContext(&iface, Fsr4V07::FFX_EFFECT_FSR4UPSCALER, nullptr, &effect), FFX_OK);
    unsetenv("KQ_FSR4_PROFILE");
    unsetenv("KQ_FSR4_STATS");
    ASSERT_TRUE(Probe().profiling);
    Gpu gpu{device};
    const FfxResourceInternal color = CreateImage(FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, 64, 64);
    const FfxResourceInternal reprojected = CreateImage(FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, 64, 64);
    const FfxResourceInternal scratch_buffer = CreateBuffer(4096);
    for (uint64_t id = 1; id <= 300; ++id) {
        VkCommandBuffer cmd = gpu.Begin();
        ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, id), VK_SUCCESS);
        Fsr4V07::FfxGpuJobDescription job = PrePassJob(color, reprojected, scratch_buffer, 11);
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
        ASSERT_EQ(iface.fpScheduleGpuJob(&iface, &job), FFX_OK);
        ASSERT_EQ(iface.fpExecuteGpuJobs(&iface, cmd, 0), FFX_OK);
        ASSERT_EQ(gpu.Submit(cmd), VK_SUCCESS);
        // Retiring each frame before the next begins keeps one in flight at a time, and the 300th
        // retire brings the report.
        ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, id), VK_SUCCESS);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("FSR 4 pass "), std::string::npos) << out;
    // Searching backwards from position 0 can only match at the start, so this asserts that the
    // profile line is the first thing printed.
    ASSERT_EQ(out.rfind("FSR 4 profile: ", 0), 0u) << out;
    EXPECT_NE(out.find(" ms/frame over 300 frames\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ms/frame  pre\n"), std::string::npos) << out;
    // Only pre-pass jobs ran, and passes without a job get no line.
    EXPECT_EQ(out.find("model"), std::string::npos) << out;
    EXPECT_EQ(Probe().profiledFrames, 300u);
    ExpectSilentLayers();
}

TEST_F(Fsr4V07Backend, PipelineDescriptionsNameTheirShaderSlot) {
    CreateWithPipelines();
    struct Case {
        const wchar_t* name;
        uint32_t pass;
        uintptr_t handle; // 0: refused
    };
    // A handle is the slot plus one. Names that identify a pass win over the number: "FSR4 PRE"
    // with pass 9 still gives slot 0 and handle 1, and "model pass 7" gives handle 8. A bare
    // "model" or a null name falls back to the number, so pass 12 gives 13. Slot 16 does not exist
    // and is refused either way, without "model pass 16" falling back to its pass 0.
    const Case cases[] = {
        {L"FSR4 PRE", 9, 1},   {L"FSR4 POST", 0, 14}, {L"RCAS", 0, 15},   {L"SPD auto exposure", 0, 16},
        {L"model pass 7", 0, 8}, {L"model", 12, 13},    {nullptr, 3, 4},  {L"model pass 16", 0, 0},
        {nullptr, 16, 0},
    };
    for (const Case& c : cases) {
        const Fsr4V07::FfxPipelineDescription desc{c.name, c.pass};
        Fsr4V07::FfxPipelineState state{};
        const FfxErrorCode result = iface.fpCreatePipeline(&iface, 22, 0, 0, &desc, 0, &state);
        if (c.handle == 0) {
            EXPECT_EQ(result, FFX_ERROR_INVALID_ARGUMENT) << c.pass;
            continue;
        }
        ASSERT_EQ(result, FFX_OK) << c.pass;
        EXPECT_EQ(state.pipeline, c.handle) << c.pass;
    }
    // Counts from the module: the synthetic model passes use both buffers of each kind, the post
    // pass its colour (3), outputs up to UAV slot 6 and the scratch buffer.
    Fsr4V07::FfxPipelineState state{};
    const Fsr4V07::FfxPipelineDescription model{nullptr, 5};
    ASSERT_EQ(iface.fpCreatePipeline(&iface, 22, 0, 0, &model, 0, &state), FFX_OK);
    EXPECT_EQ(state.srvBufferCount, 2u);
    EXPECT_EQ(state.uavBufferCount, 2u);
    const Fsr4V07::FfxPipelineDescription post{L"POST", 0};
    ASSERT_EQ(iface.fpCreatePipeline(&iface, 22, 0, 0, &post, 0, &state), FFX_OK);
    // Counts are the highest slot in use plus one: the colour at slot 3 gives 4, and UAV slot 6
    // gives 7.
    EXPECT_EQ(state.srvTextureCount, 4u);
    EXPECT_EQ(state.uavTextureCount, 7u);
    EXPECT_EQ(state.uavBufferCount, 1u);
    EXPECT_EQ(iface.fpDestroyPipeline(&iface, &state, 0), FFX_OK);
    // Destroying also clears the handle in the caller's state, so it no longer names a pipeline.
    EXPECT_EQ(state.pipeline, 0u);
}

} // namespace ffx_fsr4_v07_vk_test
