// The FSR 4 v07 provider: its job graph through a recording double of the back end's table, real
// pixels through the back end on lavapipe, the jitter queries and the half conversion.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <immintrin.h>
#include <unistd.h>

#include "allocation_counter.h"
#include "ffx_fsr4_v07_assets.h"
#include "ffx_fsr4_v07_provider.h"
#include "ffx_fsr4_v07_vk_internal.h"
#include "fsr4_v07_assets_fixture.h"
#include "fsr4_v07_gpu.h"
#include "fsr_vk_device.h"

namespace Fsr4V07 {
namespace ffx_fsr4_v07_provider_test {

using Fsr4V07Test::Gpu;

// The index expected in a slot that the provider leaves unbound.
constexpr uint32_t kNone = kNoResource;

// ---- A recording double of the back end's table ----

struct Recording {
    // The descriptions are copied shallowly, so initData still points to the data that was passed
    // at creation.
    std::vector<FfxCreateResourceDescription> created;
    std::vector<FfxGpuJobDescription> jobs; // as scheduled, in order
    // One entry per staged block, found again through the handle: handle 1000 + n is entry n.
    std::vector<std::vector<uint8_t>> constants;
    std::vector<void*> registered;
    uint32_t unregisters = 0;
    uint32_t executes = 0;
    FfxErrorCode executeResult = FFX_OK;
    // Created resources are numbered from 0 in creation order.
    uint32_t nextIndex = 0;
};

// The table holds plain function pointers without a user argument, so the functions reach the
// running test's recording through this global. SetUp sets it and TearDown clears it, which means
// one test at a time.
Recording* g_recording = nullptr;

// Accepts only the upscaler effect with exactly one bindless buffer UAV. Any other request makes
// the context creation in SetUp fail.
FfxErrorCode RecCreateBackend(FfxInterface*, uint32_t effect, const FfxEffectBindlessConfig* bindless, uint32_t* id) {
    *id = 5;
    return effect == FFX_EFFECT_FSR4UPSCALER && bindless != nullptr && bindless->maxBufferUavs == 1 ? FFX_OK
                                                                                                  : FFX_ERROR_INVALID_ARGUMENT;
}
FfxErrorCode RecDestroyBackend(FfxInterface*, uint32_t) {
    return FFX_OK;
}
FfxErrorCode RecCreate(FfxInterface*, const FfxCreateResourceDescription* desc, uint32_t, FfxResourceInternal* out) {
    g_recording->created.push_back(*desc);
    out->internalIndex = g_recording->nextIndex++;
    return FFX_OK;
}
// Caller images are numbered from 100 in registration order, clear of the created resources, which
// start at 0.
FfxErrorCode RecRegister(FfxInterface*, const FfxApiResource* resource, uint32_t, FfxResourceInternal* out) {
    g_recording->registered.push_back(resource->resource);
    out->internalIndex = 100 + static_cast<uint32_t>(g_recording->registered.size()) - 1;
    return FFX_OK;
}
// Clearing the list restarts the numbering, so the colour image is 100 again in the next frame.
// The tests rely on this when they use fixed numbers over several frames.
FfxErrorCode RecUnregister(FfxInterface*, FfxCommandList, uint32_t) {
    ++g_recording->unregisters;
    g_recording->registered.clear();
    return FFX_OK;
}
// The bytes are copied because the caller's block may be gone once the call returns. The handle
// encodes the position in `constants`.
FfxErrorCode RecStage(FfxInterface*, void* data, uint32_t size, FfxConstantBuffer* out) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_recording->constants.emplace_back(bytes, bytes + size);
    out->handle = 1000 + g_recording->constants.size() - 1;
    out->width = size;
    return FFX_OK;
}
FfxErrorCode RecSchedule(FfxInterface*, const FfxGpuJobDescription* job) {
    g_recording->jobs.push_back(*job);
    return FFX_OK;
}
// Returns the result chosen by the test, but counts the call either way.
FfxErrorCode RecExecute(FfxInterface*, FfxCommandList, uint32_t) {
    ++g_recording->executes;
    return g_recording->executeResult;
}
// The address is made from the index, so a test can tell which resource was asked for. The
// description stays empty here and has to come from RecGetDescription.
FfxApiResource RecGetResource(FfxInterface*, FfxResourceInternal r) {
    FfxApiResource out{};
    out.resource = reinterpret_cast<void*>(uintptr_t{0x500} + r.internalIndex);
    return out;
}
FfxApiResourceDescription RecGetDescription(FfxInterface*, FfxResourceInternal) {
    FfxApiResourceDescription d{};
    d.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    d.width = 64;
    d.height = 48;
    return d;
}

// Creates a real provider context on top of the recording table, with no Vulkan device. A context
// that holds only weights takes the place of the full back end, for a maximum of 960x540 rendered
// and 1920x1080 displayed.
class Fsr4V07ProviderGraph : public ::testing::Test {
protected:
    void SetUp() override {
        g_recording = &recording;
        // The provider reads the model's weights through the back end's accessors.
        backend.assign(kFfxFsr4VkScratchMemorySize / 8, 0);
        initializer = Fsr4V07Test::InitializerBytes();
        weights = Fsr4V07Test::PrePassWeightBytes();
        // Built in the memory of `backend`. Calling this again on the same memory changes what the
        // provider finds there, which CreationChecks uses to take the initializer away.
        void* context = Vk::WeightsOnlyContext(backend.data(), initializer.data(), initializer.size(), weights.data(),
                                               weights.size());
        iface.fpCreateBackendContext = RecCreateBackend;
        iface.fpDestroyBackendContext = RecDestroyBackend;
        iface.fpCreateResource = RecCreate;
        iface.fpRegisterResource = RecRegister;
        iface.fpUnregisterResources = RecUnregister;
        iface.fpStageConstantBufferDataFunc = RecStage;
        iface.fpScheduleGpuJob = RecSchedule;
        iface.fpExecuteGpuJobs = RecExecute;
        iface.fpGetResource = RecGetResource;
        iface.fpGetResourceDescription = RecGetDescription;
        iface.device = context;
        ffxFsr4V07SetBackendInterface(&iface);
        ffxCreateContextDescUpscale create{};
        create.header.type = FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
        create.maxRenderSize = {960, 540};
        create.maxUpscaleSize = {1920, 1080};
        // The creation description hangs behind a header of an unknown type, so creation has to
        // follow the chain instead of looking only at the first header.
        ffxApiHeader other{0x1234, &create.header};
        ASSERT_EQ(ffxFsr4V07CreateContext(&ctx, &other), FFX_API_RETURN_OK);
        ffxFsr4V07SetBackendInterface(nullptr);
    }

    void TearDown() override {
        // The context is still null when SetUp stopped before creating it.
        if (ctx != nullptr) {
            ffxFsr4V07DestroyContext(&ctx);
        }
        g_recording = nullptr;
    }

    // The handles are made-up numbers, as the double compares them but never follows them. A
    // pre-exposure of 2 differs from the starting value of 1, so the tests can tell the current
    // value from the previous one.
    ffxDispatchDescUpscale Desc(bool sharpen, bool auto_exposure) {
        ffxDispatchDescUpscale d{};
        d.header.type = FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
        d.commandList = reinterpret_cast<void*>(0x77);
        d.color.resource = reinterpret_cast<void*>(0x10);
        d.depth.resource = reinterpret_cast<void*>(0x11);
        d.motionVectors.resource = reinterpret_cast<void*>(0x12);
        d.output.resource = reinterpret_cast<void*>(0x13);
        d.renderSize = {960, 540};
        d.enableSharpening = sharpen;
        d.enableAutoExposure = auto_exposure;
        d.sharpness = 0.5f;
        d.preExposure = 2.0f;
        return d;
    }

    Fsr4Context& Context() {
        return *static_cast<Fsr4Context*>(ctx);
    }

    // The compute jobs scheduled since `from`, clears left out.
    std::vector<const FfxComputeJobDescription*> ComputeJobs(size_t from) {
        // The pointers lead into recording.jobs and are valid only until another job is scheduled,
        // since the vector may then move its elements.
        std::vector<const FfxComputeJobDescription*> out;
        for (size_t i = from; i < recording.jobs.size(); ++i) {
            if (recording.jobs[i].jobType == FFX_GPU_JOB_COMPUTE) {
                out.push_back(&recording.jobs[i].computeJobDescriptor);
            }
        }
        return out;
    }

    Recording recording;
    std::vector<uint64_t> backend;
    std::vector<uint8_t> initializer;
    std::vector<uint8_t> weights;
    FfxInterface iface{};
    ffxContext ctx = nullptr;
};

// Expects exactly the named slots (slot -> resource) within the count, every other slot empty.
template <typename Slot>
void ExpectSlots(const Slot* slots, uint32_t count, uint32_t expected_count,
                 std::vector<std::pair<uint32_t, uint32_t>> named, const char* what) {
    EXPECT_EQ(count, expected_count) << what;
    for (uint32_t i = 0; i < expected_count; ++i) {
        // A slot without an entry in `named` must hold kNone, so an unexpected binding fails just
        // as a missing one does.
        uint32_t want = kNone;
        for (const auto& [slot, resource] : named) {
            want = slot == i ? resource : want;
        }
        EXPECT_EQ(slots[i].resource.internalIndex, want) << what << " slot " << i;
    }
}

TEST_F(Fsr4V07ProviderGraph, CreationMakesTheTenResourcesAndSevenClears) {
    const Fsr4Context& c = Context();
    ASSERT_EQ(recording.created.size(), 10u);
    EXPECT_EQ(recording.created[0].type, FFX_RESOURCE_TYPE_BUFFER);
    // The buffer's width counts 4-byte elements: 20880256 bytes are a width of 5220064.
    EXPECT_EQ(uint64_t{recording.created[0].width} * 4, ffxFsr4GetDot4ScratchSize(1920, 1080));
    EXPECT_EQ(recording.created[1].initDataSize, Fsr4V07Test::kInitializerSize);
    EXPECT_EQ(std::memcmp(recording.created[1].initData, initializer.data(), initializer.size()), 0);
    // Formats of the eight textures, which follow the scratch and initializer buffers in creation
    // order.
    const uint32_t formats[] = {4, 10, 10, 4, 4, 28, 8, 28};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(recording.created[2 + i].type, FFX_RESOURCE_TYPE_TEXTURE2D) << i;
        EXPECT_EQ(recording.created[2 + i].format, formats[i]) << i;
    }
    EXPECT_EQ(recording.created[2].width, 1920u);
    EXPECT_EQ(recording.created[7].width, 2u);
    EXPECT_EQ(recording.created[7].height, 1u);
    EXPECT_EQ(recording.created[9].width, 60u);  // 960 / 16
    EXPECT_EQ(recording.created[9].height, 34u); // 540 / 16, rounded up
    ASSERT_EQ(recording.jobs.size(), 7u);
    // The clears in the order they are scheduled. The eighth texture, ri_spd_mip5, is not among
    // them.
    const uint32_t cleared[] = {c.ri_history.internalIndex,     c.ri_recurrent[0].internalIndex,
                                c.ri_recurrent[1].internalIndex, c.ri_reprojected.internalIndex,
                                c.ri_rcas_temp.internalIndex,    c.ri_spd_atomic.internalIndex,
                                c.ri_exposure.internalIndex};
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(recording.jobs[i].jobType, FFX_GPU_JOB_CLEAR_FLOAT);
        EXPECT_EQ(recording.jobs[i].clearJobDescriptor.target.internalIndex, cleared[i]) << i;
        // Only the exposure image, last in the list, starts at 1. The others start at 0.
        EXPECT_EQ(recording.jobs[i].clearJobDescriptor.color[0], i == 6 ? 1.0f : 0.0f) << i;
    }
    // Gives the first frame a defined previous value, which goes into its main constants.
    EXPECT_EQ(c.previous_pre_exposure, 1.0f);
    EXPECT_TRUE(c.resources_ok);
}

TEST_F(Fsr4V07ProviderGraph, AFrameWithExposureAndSharpeningIsSixteenJobsAsTheTableSays) {
    const Fsr4Context& c = Context();
    // The creation's clears are already in the list, so the frame's own jobs begin at this index.
    const size_t before = recording.jobs.size();
    ffxDispatchDescUpscale d = Desc(true, true);
    ASSERT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), FFX_API_RETURN_OK);
    const auto jobs = ComputeJobs(before);
    ASSERT_EQ(jobs.size(), 16u);
    // The numbers RecRegister gives out, which also fixes the provider's registration order:
    // colour, depth, motion vectors, output.
    const uint32_t color = 100, depth = 101, motion = 102, output = 103;
    FfxFsr4Dot4Schedule dot4{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &dot4));
    // Automatic exposure.
    const FfxComputeJobDescription& spd = *jobs[0];
    // Pipeline numbers are not in execution order: 1 is the pre pass, 2 to 13 the model, 14 the
    // post pass, 15 sharpening and 16 exposure, although exposure runs first.
    EXPECT_EQ(spd.pipeline.pipeline, 16u);
    ExpectSlots(spd.srvTextures, spd.pipeline.srvTextureCount, 1, {{0, color}}, "spd srv");
    ExpectSlots(spd.uavTextures, spd.pipeline.uavTextureCount, 3,
                {{0, c.ri_spd_atomic.internalIndex}, {1, c.ri_spd_mip5.internalIndex}, {2, c.ri_exposure.internalIndex}},
                "spd uav");
    EXPECT_EQ(spd.dimensions[0], 15u); // 960 / 64
    // 540 / 64 = 8.44, rounded up to 9.
    EXPECT_EQ(spd.dimensions[1], 9u);
    EXPECT_EQ(spd.pipeline.constCount, 1u);
    // Pre pass.
    const FfxComputeJobDescription& pre = *jobs[1];
    EXPECT_EQ(pre.pipeline.pipeline, 1u);
    // The position in the array is the slot, so the count is the highest used slot plus one. Slot
    // 5 is counted but has to be empty.
    ExpectSlots(pre.srvTextures, pre.pipeline.srvTextureCount, 7,
                {{0, c.ri_history.internalIndex}, {1, motion}, {2, depth}, {3, color},
                 {4, c.ri_recurrent[0].internalIndex}, {6, c.ri_exposure.internalIndex}},
                "pre srv");
    // The count is 4 with a single image bound, because that image belongs in slot 3.
    ExpectSlots(pre.uavTextures, pre.pipeline.uavTextureCount, 4, {{3, c.ri_reprojected.internalIndex}}, "pre uav");
    EXPECT_EQ(pre.pipeline.uavBufferCount, 1u);
    EXPECT_EQ(pre.uavBuffers[0].resource.internalIndex, c.ri_scratch.internalIndex);
    EXPECT_EQ(pre.pipeline.uavBufferBindings[0].slotIndex, 11u);
    EXPECT_EQ(pre.pipeline.constCount, 2u);
    // The first constant buffer holds the main constants. The second has to match the weights of
    // the pre pass byte for byte.
    EXPECT_EQ(recording.constants[pre.cbs[0].handle - 1000].size(), 104u);
    EXPECT_EQ(recording.constants[pre.cbs[1].handle - 1000], weights);
    EXPECT_EQ(pre.dimensions[0], dot4.pre.x);
    EXPECT_EQ(pre.dimensions[1], dot4.pre.y);
    // Model passes.
    for (uint32_t k = 1; k <= 12; ++k) {
        // Exposure is job 0 and the pre pass job 1, so model pass 1 is job 2 and pass 12 is job
        // 13.
        const FfxComputeJobDescription& model = *jobs[1 + k];
        EXPECT_EQ(model.pipeline.pipeline, k + 1);
        EXPECT_EQ(model.pipeline.srvBufferCount, 2u);
        // The scratch buffer is bound for reading here and for writing below, so a pass can take
        // its input from what earlier passes left in it. The initializer is bound for reading
        // only.
        EXPECT_EQ(model.srvBuffers[0].resource.internalIndex, c.ri_scratch.internalIndex);
        EXPECT_EQ(model.srvBuffers[1].resource.internalIndex, c.ri_initializer.internalIndex);
        EXPECT_EQ(model.pipeline.uavBufferCount, 2u);
        EXPECT_EQ(model.uavBuffers[1].resource.internalIndex, c.ri_scratch.internalIndex);
        // The sum of the unsigned counts stands for three checks: a model pass binds no textures
        // and no constants.
        EXPECT_EQ(model.pipeline.srvTextureCount + model.pipeline.uavTextureCount + model.pipeline.constCount, 0u);
        EXPECT_EQ(model.dimensions[0], dot4.model[k - 1].x) << k;
        EXPECT_EQ(model.dimensions[1], dot4.model[k - 1].y) << k;
    }
    // Post pass writes the sharpening input; sharpening writes the output.
    const FfxComputeJobDescription& post = *jobs[14];
    EXPECT_EQ(post.pipeline.pipeline, 14u);
    // The post pass reads the reprojected image that the pre pass wrote in the same frame.
    ExpectSlots(post.srvTextures, post.pipeline.srvTextureCount, 10,
                {{3, color}, {6, c.ri_exposure.internalIndex}, {9, c.ri_reprojected.internalIndex}}, "post srv");
    // The history written here is what the next frame's pre pass reads. The recurrent image is the
    // one that this frame's pre pass did not read.
    ExpectSlots(post.uavTextures, post.pipeline.uavTextureCount, 7,
                {{1, c.ri_history.internalIndex}, {2, c.ri_rcas_temp.internalIndex}, {6, c.ri_recurrent[1].internalIndex}},
                "post uav");
    EXPECT_EQ(post.pipeline.uavBufferBindings[0].slotIndex, 11u);
    const FfxComputeJobDescription& rcas = *jobs[15];
    EXPECT_EQ(rcas.pipeline.pipeline, 15u);
    // Only slots 6 and 18 are filled. Slot 18 is the image the post pass wrote at its slot 2,
    // which links the two jobs.
    ExpectSlots(rcas.srvTextures, rcas.pipeline.srvTextureCount, 19,
                {{6, c.ri_exposure.internalIndex}, {18, c.ri_rcas_temp.internalIndex}}, "rcas srv");
    ExpectSlots(rcas.uavTextures, rcas.pipeline.uavTextureCount, 12, {{11, output}}, "rcas uav");
    const std::vector<uint8_t>& sharpen = recording.constants[rcas.cbs[0].handle - 1000];
    ASSERT_EQ(sharpen.size(), 32u);
    float v = 0;
    uint32_t halves = 0;
    std::memcpy(&v, sharpen.data(), 4);
    std::memcpy(&halves, sharpen.data() + 4, 4);
    EXPECT_FLOAT_EQ(v, 0.5f); // 2^-(2 - 2 * 0.5)
    // The same strength packed twice as a half float: 0x3800 is 0.5.
    EXPECT_EQ(halves, 0x38003800u);
    // Main constants.
    const std::vector<uint8_t>& main = recording.constants[pre.cbs[0].handle - 1000];
    // The offsets below are the byte layout of the 104-byte block, so moving a field in it means
    // changing them here.
    float f[2];
    uint32_t u[2];
    std::memcpy(f, main.data() + 8, 8);
    // The ratio of output to render width, 1920 / 960.
    EXPECT_FLOAT_EQ(f[0], 2.0f);
    std::memcpy(u, main.data() + 64, 8);
    EXPECT_EQ(u[0], 1920u);
    EXPECT_EQ(u[1], 1080u);
    std::memcpy(f, main.data() + 84, 8);
    EXPECT_EQ(f[0], 2.0f); // pre-exposure
    EXPECT_EQ(f[1], 1.0f); // the previous one
    // The whole frame goes to the back end in one execution, and the caller's images are released
    // once.
    EXPECT_EQ(recording.executes, 1u);
    EXPECT_EQ(recording.unregisters, 1u);
    // A finished frame flips the recurrent index and keeps its pre-exposure as the previous value
    // for the next one.
    EXPECT_EQ(Context().recurrent_idx, 1);
    EXPECT_EQ(Context().previous_pre_exposure, 2.0f);
}

// Runs four frames on one context, because the alternation and the exposure clear depend on what
// the frame before left behind.
TEST_F(Fsr4V07ProviderGraph, RecurrentImagesAlternateAndExposureOffClearsOnce) {
    const Fsr4Context& c = Context();
    struct Frame {
        bool auto_exposure;
        size_t jobs; // all jobs of the frame, clears included
        bool exposure_clear;
    };
    // Sharpening off: no sharpening job, the post pass writes the output.
    const Frame frames[] = {{true, 7 + 15, false}, {false, 1 + 14, true}, {false, 14, false}, {true, 15, false}};
    for (uint32_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const size_t before = recording.jobs.size();
        ffxDispatchDescUpscale d = Desc(false, frames[n].auto_exposure);
        ASSERT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), FFX_API_RETURN_OK);
        // The creation's clears run with the first frame.
        EXPECT_EQ(recording.jobs.size() - before + (n == 0 ? 7 : 0), frames[n].jobs);
        bool cleared = false;
        // Looks for the clear by its target and its value of 1, so the creation's clears, which
        // lie before this frame's range, are not mistaken for it.
        for (size_t i = before; i < recording.jobs.size(); ++i) {
            cleared = cleared || (recording.jobs[i].jobType == FFX_GPU_JOB_CLEAR_FLOAT &&
                                  recording.jobs[i].clearJobDescriptor.target.internalIndex ==
                                      c.ri_exposure.internalIndex &&
                                  recording.jobs[i].clearJobDescriptor.color[0] == 1.0f);
        }
        EXPECT_EQ(cleared, frames[n].exposure_clear);
        const auto jobs = ComputeJobs(before);
        // Without automatic exposure there is no job ahead of the pre pass, so it moves from
        // position 1 to 0.
        const FfxComputeJobDescription& pre = *jobs[frames[n].auto_exposure ? 1 : 0];
        const FfxComputeJobDescription& post = *jobs.back();
        EXPECT_EQ(post.pipeline.pipeline, 14u);
        // The two images swap roles each frame: frame 0 reads image 0 and writes image 1, frame 1
        // reads image 1 and writes image 0. A frame therefore reads what the previous one wrote.
        EXPECT_EQ(pre.srvTextures[4].resource.internalIndex, c.ri_recurrent[n % 2].internalIndex);
        EXPECT_EQ(post.uavTextures[6].resource.internalIndex, c.ri_recurrent[1 - n % 2].internalIndex);
        // With sharpening off this slot holds the caller's output, which is 103 in every frame
        // because unregistering restarts the numbering.
        EXPECT_EQ(post.uavTextures[2].resource.internalIndex, 103u);
    }
}

TEST_F(Fsr4V07ProviderGraph, UpscaleSizeZeroMeansTheMaximum) {
    ffxDispatchDescUpscale d = Desc(false, false);
    // Each axis is replaced on its own: width 0 becomes 1920, while the height stays 540.
    d.upscaleSize = {0, 540};
    const size_t before = recording.jobs.size();
    ASSERT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), FFX_API_RETURN_OK);
    const auto jobs = ComputeJobs(before);
    EXPECT_EQ(jobs.back()->dimensions[0], 120u); // 1920 / 16
    EXPECT_EQ(jobs.back()->dimensions[1], 34u);  // 544 / 16
    // The reciprocal of the output size as requested. The height is 540 here and not the aligned
    // 544 that sets the group count.
    float inv[2];
    std::memcpy(inv, recording.constants[jobs[0]->cbs[0].handle - 1000].data(), 8);
    EXPECT_FLOAT_EQ(inv[0], 1.0f / 1920);
    EXPECT_FLOAT_EQ(inv[1], 1.0f / 540);
}

// Two kinds of refusal: bad parameters return 6 before the back end is touched, and a missing
// image returns 1 once registration has started.
TEST_F(Fsr4V07ProviderGraph, RefusedDispatchesRecordNothing) {
    const size_t jobs = recording.jobs.size();
    struct Case {
        const char* name;
        // Spoils one field of an otherwise valid description, so the code returned belongs to that
        // field.
        void (*spoil)(ffxDispatchDescUpscale&);
        uint32_t code;
    };
    const Case cases[] = {
        {"render above the maximum", [](ffxDispatchDescUpscale& d) { d.renderSize = {961, 540}; }, 6},
        {"render height 0", [](ffxDispatchDescUpscale& d) { d.renderSize = {960, 0}; }, 6},
        {"upscale above the maximum", [](ffxDispatchDescUpscale& d) { d.upscaleSize = {1920, 1081}; }, 6},
        {"no command buffer", [](ffxDispatchDescUpscale& d) { d.commandList = nullptr; }, 6},
        {"wrong header", [](ffxDispatchDescUpscale& d) { d.header.type = 0x00010000; }, 6},
    };
    for (const Case& c : cases) {
        ffxDispatchDescUpscale d = Desc(true, true);
        c.spoil(d);
        EXPECT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), c.code) << c.name;
    }
    // Checked once after all the cases, since none of them may leave a job, a constant block or a
    // registered image behind.
    EXPECT_EQ(recording.jobs.size(), jobs);
    EXPECT_TRUE(recording.constants.empty());
    EXPECT_EQ(recording.registered.size(), 0u);
    EXPECT_EQ(recording.unregisters, 0u);
    ffxDispatchDescUpscale d = Desc(true, true);
    EXPECT_EQ(ffxFsr4V07Dispatch(nullptr, &d.header), 6u);
    EXPECT_EQ(ffxFsr4V07Dispatch(&ctx, nullptr), 6u);
    // A missing caller image is refused after registration began: everything is released.
    d.depth.resource = nullptr;
    EXPECT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), 1u);
    EXPECT_EQ(recording.unregisters, 1u);
    EXPECT_EQ(recording.jobs.size(), jobs);
}

// A failed frame must not count as the previous one, or the next frame would read a recurrent
// image that was not written and use a wrong previous pre-exposure.
TEST_F(Fsr4V07ProviderGraph, AFailedDispatchChangesNoneOfTheCarriedState) {
    ffxDispatchDescUpscale d = Desc(false, true);
    ASSERT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), FFX_API_RETURN_OK);
    recording.executeResult = FFX_ERROR_BACKEND_API_ERROR;
    // This frame differs from the first in each carried value, so any change would show: the index
    // would return to 0, the pre-exposure would become 4 and the exposure flag false.
    d = Desc(true, false);
    d.preExposure = 4.0f;
    const uint32_t unregisters = recording.unregisters;
    EXPECT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), FFX_API_RETURN_ERROR);
    // The caller's images are released even though the execution failed.
    EXPECT_EQ(recording.unregisters, unregisters + 1);
    EXPECT_EQ(Context().recurrent_idx, 1);
    EXPECT_EQ(Context().previous_pre_exposure, 2.0f);
    EXPECT_TRUE(Context().auto_exposure_last_enabled);
}

TEST_F(Fsr4V07ProviderGraph, DebugResourcesComeFromTheBackEnd) {
    FfxApiResource out{};
    ASSERT_TRUE(ffxFsr4GetDebugResource(&ctx, FFX_FSR4_DEBUG_RESOURCE_HISTORY, &out));
    EXPECT_EQ(out.resource, reinterpret_cast<void*>(uintptr_t{0x500} + Context().ri_history.internalIndex));
    // The width comes from RecGetDescription, so the resource and its description are fetched by
    // two separate calls.
    EXPECT_EQ(out.description.width, 64u);
    ASSERT_TRUE(ffxFsr4GetDebugResource(&ctx, FFX_FSR4_DEBUG_RESOURCE_REPROJECTED, &out));
    EXPECT_EQ(out.resource, reinterpret_cast<void*>(uintptr_t{0x500} + Context().ri_reprojected.internalIndex));
    // The ids for history and reprojected are accepted, and 2 is not a known one.
    EXPECT_FALSE(ffxFsr4GetDebugResource(&ctx, 2, &out));
    EXPECT_FALSE(ffxFsr4GetDebugResource(nullptr, 0, &out));
    // The query reports failure when the back end offers no way to describe a resource.
    Context().iface.fpGetResourceDescription = nullptr;
    EXPECT_FALSE(ffxFsr4GetDebugResource(&ctx, 0, &out));
}

// Goes through the refusals of creation and destruction with a second context handle, leaving the
// fixture's own context alone. Code 6 stands for bad arguments and 1 for a back end that is absent
// or cannot supply the model.
TEST_F(Fsr4V07ProviderGraph, CreationChecks) {
    ffxContext other = nullptr;
    ffxCreateContextDescUpscale create{};
    create.header.type = FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
    create.maxRenderSize = {960, 540};
    create.maxUpscaleSize = {1920, 1080};
    EXPECT_EQ(ffxFsr4V07CreateContext(&other, &create.header), 1u); // no back end set
    ffxFsr4V07SetBackendInterface(&iface);
    EXPECT_EQ(ffxFsr4V07CreateContext(nullptr, &create.header), 6u);
    // Width 7681 is one beyond the largest tier. The next step puts the valid size back before
    // spoiling the render size.
    create.maxUpscaleSize = {7681, 1080};
    EXPECT_EQ(ffxFsr4V07CreateContext(&other, &create.header), 6u);
    create.maxUpscaleSize = {1920, 1080};
    create.maxRenderSize = {0, 540};
    EXPECT_EQ(ffxFsr4V07CreateContext(&other, &create.header), 6u);
    create.header.type = 0x00010001;
    EXPECT_EQ(ffxFsr4V07CreateContext(&other, &create.header), 6u);
    // No model initializer: the resources cannot be made.
    Vk::WeightsOnlyContext(backend.data(), nullptr, initializer.size(), weights.data(), weights.size());
    create.header.type = FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
    create.maxRenderSize = {960, 540};
    EXPECT_EQ(ffxFsr4V07CreateContext(&other, &create.header), 1u);
    // None of the failed creations may leave a handle behind, and the null handle is then refused
    // by the destroy call below.
    EXPECT_EQ(other, nullptr);
    ffxFsr4V07SetBackendInterface(nullptr);
    EXPECT_EQ(ffxFsr4V07DestroyContext(nullptr), 6u);
    EXPECT_EQ(ffxFsr4V07DestroyContext(&other), 6u);
    EXPECT_EQ(ffxFsr4V07Configure(), 0u);
}

// ---- Jitter and half floats ----

double Halton(uint32_t n, uint32_t base) {
    double f = 1.0, r = 0.0;
    for (; n > 0; n /= base) {
        f /= base;
        r += f * (n % base);
    }
    return r;
}

TEST(Fsr4V07Jitter, PhaseCountsAndHaltonOffsets) {
    struct Case {
        uint32_t display, render;
        int32_t count;
    };
    // The count grows with the square of the ratio, rounded up: 8 * 2^2 = 32, and 2560 / 1706
    // gives 18.01 and so 19. The square for 7680 / 480 would give 2048, but 256 is expected. A
    // render size of 0 gives the base count of 8.
    const Case cases[] = {{3840, 1920, 32}, {1920, 1920, 8}, {1920, 0, 8}, {100, 1000, 1}, {7680, 480, 256},
                          {2560, 1706, 19}};
    for (const Case& c : cases) {
        // A value no query should return, so an output that was not written is noticed.
        int32_t count = -1;
        ffxQueryDescUpscaleGetJitterPhaseCount q{{FFX_API_QUERY_DESC_TYPE_UPSCALE_GETJITTERPHASECOUNT, nullptr},
                                                 c.display, c.render, &count};
        // The query needs no context.
        ASSERT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0u);
        EXPECT_EQ(count, c.count) << c.display << "/" << c.render;
    }
    // The range covers negative indices and passes the phase count of 32 twice, so 32 and 64 must
    // give the same offsets as 0.
    for (int32_t index = -3; index < 70; ++index) {
        float x = 7, y = 7;
        ffxQueryDescUpscaleGetJitterOffset q{{FFX_API_QUERY_DESC_TYPE_UPSCALE_GETJITTEROFFSET, nullptr}, index, 32, &x,
                                             &y};
        ASSERT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0u);
        // In C++ the remainder keeps the sign of the index: -3 % 32 is -3. Such phases have no
        // digits to mirror, and both offsets are -0.5.
        const int32_t i = index % 32;
        if (i < 0) {
            EXPECT_EQ(x, -0.5f);
            EXPECT_EQ(y, -0.5f);
        } else {
            // The sequence starts at i + 1, as element 0 would be 0 on both axes. Phase 0 gives
            // 0.5 - 0.5 = 0 in x and 1/3 - 0.5 in y.
            EXPECT_FLOAT_EQ(x, static_cast<float>(Halton(i + 1, 2) - 0.5)) << index;
            EXPECT_FLOAT_EQ(y, static_cast<float>(Halton(i + 1, 3) - 0.5)) << index;
        }
    }
    // A phase count of 0 is taken as 1; the extreme remainder stays defined.
    for (int32_t index : {0, 5, std::numeric_limits<int32_t>::min()}) {
        float x = 7, y = 7;
        ffxQueryDescUpscaleGetJitterOffset q{{FFX_API_QUERY_DESC_TYPE_UPSCALE_GETJITTEROFFSET, nullptr}, index, 0, &x,
                                             &y};
        ASSERT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0u);
        EXPECT_EQ(x, 0.0f);
        EXPECT_FLOAT_EQ(y, static_cast<float>(1.0 / 3.0 - 0.5));
        // A negative count ends in phase 0 as well. The smallest int32_t % -1 overflows in C++, so
        // the count has to be replaced before the remainder is taken.
        q.phaseCount = -1;
        ASSERT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0u);
        EXPECT_EQ(x, 0.0f);
    }
    // A missing header is refused, while a query of unknown type returns 0.
    EXPECT_EQ(ffxFsr4V07Query(nullptr, nullptr), 6u);
    ffxApiHeader unknown{0x999, nullptr};
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &unknown), 0u);
}

// The attribute enables the instruction for this function alone, so the rest of the file builds
// for the baseline CPU. The caller has to check for F16C at run time first.
__attribute__((target("f16c"))) uint16_t F16cTowardZero(float value) {
    return _cvtss_sh(value, _MM_FROUND_TO_ZERO);
}

TEST(Fsr4V07Half, MatchesTheCpuTruncatingConversionUpTo65504) {
    if (!__builtin_cpu_supports("f16c")) {
        GTEST_SKIP() << "no F16C";
    }
    EXPECT_EQ(float_to_half(0.25f), 0x3400);
    EXPECT_EQ(float_to_half(1.0f), 0x3C00);
    EXPECT_EQ(float_to_half(std::nextafter(1.0f, 0.0f)), 0x3BFF); // truncated, not rounded up
    EXPECT_EQ(float_to_half(-2.0f), 0xC000);
    EXPECT_EQ(float_to_half(65504.0f), 0x7BFF);
    // Every float up to 65504 in magnitude at a stride, and every one near an exponent change.
    const uint32_t limit = std::bit_cast<uint32_t>(65504.0f);
    // Differences are counted and checked once at the end, because a separate expectation for each
    // of millions of values would flood the output.
    uint64_t mismatches = 0;
    auto check = [&](uint32_t bits) {
        // Each magnitude is tried with both signs.
        for (uint32_t sign : {0u, 0x80000000u}) {
            const float value = std::bit_cast<float>(bits | sign);
            mismatches += static_cast<uint16_t>(float_to_half(value)) != F16cTowardZero(value) ? 1 : 0;
        }
    };
    // The step of 127 is odd, so the low bits differ from one value to the next. This gives about
    // 9.4 million magnitudes up to 65504.
    for (uint32_t bits = 0; bits <= limit; bits += 127) {
        check(bits);
    }
    // Takes 4096 patterns upward from each exponent change and 4096 downward, where rounding and
    // the switch to subnormal halves are most likely to go wrong.
    for (uint32_t exponent = 0; exponent <= (limit >> 23); ++exponent) {
        for (uint32_t delta = 0; delta < 4096; ++delta) {
            const uint32_t bits = (exponent << 23) + delta;
            if (bits <= limit) {
                check(bits);
            }
            // For exponent 0 there is nothing below, and the subtraction would wrap around.
            if ((exponent << 23) > delta) {
                check((exponent << 23) - 1 - delta);
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // Beyond: infinity (F16C toward zero stays at the largest finite half); NaNs stay NaNs.
    EXPECT_EQ(float_to_half(std::nextafter(65504.0f, 1e9f)), 0x7C00);
    EXPECT_EQ(float_to_half(-1e10f), 0xFC00);
    EXPECT_EQ(float_to_half(std::numeric_limits<float>::infinity()), 0x7C00);
    // The top mantissa bit survives the move to ten bits, so this NaN keeps its pattern.
    EXPECT_EQ(float_to_half(std::bit_cast<float>(0x7FC00000u)), 0x7E00);
    // The only mantissa bit set is lost when 13 bits are dropped. The result must still have a
    // nonzero mantissa, since 0x7C00 would be infinity.
    EXPECT_EQ(float_to_half(std::bit_cast<float>(0x7F800001u)), 0x7C01);
    EXPECT_EQ(float_to_half(std::bit_cast<float>(0xFF800001u)), 0xFC01);
}

// ---- The provider over the back end on lavapipe ----

constexpr uint32_t kRenderW = 24;
constexpr uint32_t kRenderH = 16;
// Twice the render size on both axes, so every output pixel centre falls between texel centres and
// the interpolation is really used.
constexpr uint32_t kOutW = 48;
constexpr uint32_t kOutH = 32;

uint16_t Half(float v) {
    return static_cast<uint16_t>(float_to_half(v));
}

// Decodes finite halves only. An exponent of 31 is not treated as infinity or NaN but comes out as
// 65536 or more, which ExpectBilinearOutput still sees as a large error.
float FromHalf(uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1F;
    const uint32_t mantissa = h & 0x3FF;
    if (exponent == 0) {
        // Subnormal halves have no implicit leading one, and their mantissa counts steps of 2^-24.
        return std::bit_cast<float>(sign) + (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mantissa), -24);
    }
    // 112 is the difference of the exponent biases, 127 - 15. For 0x3C00 the exponent 15 becomes
    // 127, which is 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// The colour texel (x, y), channel c.
float Texel(uint32_t x, uint32_t y, uint32_t c) {
    // The values are multiples of 1/16 from 0 to 1, which a half holds exactly, so the upload adds
    // no rounding error. The mix of factors makes neighbours and channels differ, and a swapped
    // axis or channel is noticed.
    return static_cast<float>((x * 7 + y * 13 + c * 5) % 17) / 16.0f;
}

// The bilinear upscale the synthetic post pass writes: clamp to edge, texel centres at half-integers.
float Bilinear(float u, float v, uint32_t c) {
    // Texel 0 has its centre at 0.5, hence the shift. Output pixel 0 has u = 0.5 / 48, which gives
    // x = -0.25, so it mixes texel -1 with weight 0.25 and texel 0 with weight 0.75.
    const float x = u * kRenderW - 0.5f;
    const float y = v * kRenderH - 0.5f;
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    auto at = [&](int ix, int iy) {
        // Clamping turns the texel at -1 into texel 0, as clamp-to-edge sampling does.
        ix = std::clamp(ix, 0, static_cast<int>(kRenderW) - 1);
        iy = std::clamp(iy, 0, static_cast<int>(kRenderH) - 1);
        return Texel(static_cast<uint32_t>(ix), static_cast<uint32_t>(iy), c);
    };
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    return (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
           (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
}

// Runs the provider over the real back end with small synthetic shaders. SetUp writes the assets
// to a folder, reads them back, uploads the inputs, declares the images' states and creates the
// provider, so the whole path from files to pixels is covered.
class Fsr4V07ProviderLavapipe : public ::testing::Test {
protected:
    // Validation is on by default, and a derived fixture can switch it off.
    explicit Fsr4V07ProviderLavapipe(bool validation = true) : device(validation) {}

    void SetUp() override {
        if (device.physical == VK_NULL_HANDLE || !device.CreateDevice()) {
            GTEST_SKIP() << "no lavapipe device";
        }
        // The process id keeps test processes that run side by side out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("fsr4_v07_provider_" + std::to_string(getpid()));
        ASSERT_TRUE(Fsr4V07Test::WriteSyntheticAssetFolder(folder, FFX_FSR4_MODEL_PRESET_PERFORMANCE, kOutW, kOutH));
        ASSERT_TRUE(Fsr4V07Test::ReadAssetFolder(folder, FFX_FSR4_MODEL_PRESET_PERFORMANCE, kOutW, kOutH, &assets));
        FfxFsr4VkCreateInfo info = Fsr4V07Test::MakeCreateInfo(device.device, device.physical, assets, scratch);
        ASSERT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_SUCCESS);
        gpu = std::make_unique<Gpu>(device);
        color = gpu->MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, kRenderW, kRenderH);
        depth = gpu->MakeImage(VK_FORMAT_R32_SFLOAT, kRenderW, kRenderH);
        motion = gpu->MakeImage(VK_FORMAT_R16G16_SFLOAT, kRenderW, kRenderH);
        output = gpu->MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, kOutW, kOutH);
        std::vector<uint16_t> texels(kRenderW * kRenderH * 4);
        for (uint32_t y = 0; y < kRenderH; ++y) {
            for (uint32_t x = 0; x < kRenderW; ++x) {
                for (uint32_t c = 0; c < 4; ++c) {
                    texels[(y * kRenderW + x) * 4 + c] = Half(Texel(x, y, c));
                }
            }
        }
        gpu->Upload(color, texels.data(), texels.size() * 2, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // Depth (one 32-bit float) and motion (two halves) both take 4 bytes per texel, so one
        // block of zeros fits both.
        std::vector<uint8_t> zeros(kRenderW * kRenderH * 4, 0);
        gpu->Upload(depth, zeros.data(), zeros.size(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        gpu->Upload(motion, zeros.data(), zeros.size(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        Declare(color, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        Declare(depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        Declare(motion, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        Declare(output, VK_IMAGE_LAYOUT_UNDEFINED);
        ffxFsr4V07SetBackendInterface(&iface);
        ffxCreateContextDescUpscale create{};
        create.header.type = FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
        create.maxRenderSize = {kRenderW, kRenderH};
        create.maxUpscaleSize = {kOutW, kOutH};
        ASSERT_EQ(ffxFsr4V07CreateContext(&ctx, &create.header), FFX_API_RETURN_OK);
        ffxFsr4V07SetBackendInterface(nullptr);
    }

    // Also runs after a skipped or failed SetUp, so each object is checked first. The provider
    // goes before the back end, and the images are destroyed once neither can refer to them.
    void TearDown() override {
        if (ctx != nullptr) {
            ffxFsr4V07DestroyContext(&ctx);
        }
        if (iface.device != nullptr) {
            ffxFsr4VkDestroyContext(iface.device);
        }
        if (gpu) {
            for (Gpu::Image* image : {&color, &depth, &motion, &output}) {
                gpu->Destroy(*image);
            }
        }
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }

    // The output is left in the general layout for compute after each frame.
    void Declare(const Gpu::Image& image, VkImageLayout layout) {
        FfxFsr4VkExternalImageState s{};
        s.structSize = sizeof(s);
        s.image = image.image;
        s.view = image.view;
        s.layout = layout;
        s.stageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        s.accessMask = VK_ACCESS_SHADER_READ_BIT;
        // Vulkan does not allow a transition into the undefined layout, so an image declared as
        // undefined is left in GENERAL, where ExpectBilinearOutput then reads it.
        s.restoreLayout = layout == VK_IMAGE_LAYOUT_UNDEFINED ? VK_IMAGE_LAYOUT_GENERAL : layout;
        s.restoreStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        s.restoreAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&iface, &s), VK_SUCCESS);
    }

    ffxDispatchDescUpscale Desc(VkCommandBuffer cmd, bool sharpen, bool auto_exposure) {
        ffxDispatchDescUpscale d{};
        d.header.type = FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
        d.commandList = cmd;
        // The resource is the image view, the same handle that Declare registered with the back
        // end. The back end needs this match to find the image's layout.
        auto resource = [](const Gpu::Image& image, uint32_t format, uint32_t state) {
            FfxApiResource r{};
            r.resource = image.view;
            r.description = {FFX_RESOURCE_TYPE_TEXTURE2D, format, image.width, image.height, 1, 1, 0, 0};
            r.state = state;
            return r;
        };
        d.color = resource(color, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, FFX_API_RESOURCE_STATE_COMPUTE_READ);
        d.depth = resource(depth, FFX_API_SURFACE_FORMAT_R32_FLOAT, FFX_API_RESOURCE_STATE_COMPUTE_READ);
        d.motionVectors = resource(motion, FFX_API_SURFACE_FORMAT_R16G16_FLOAT, FFX_API_RESOURCE_STATE_COMPUTE_READ);
        d.output = resource(output, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS);
        d.renderSize = {kRenderW, kRenderH};
        d.enableSharpening = sharpen;
        d.enableAutoExposure = auto_exposure;
        d.sharpness = 0.8f;
        d.preExposure = 1.0f;
        return d;
    }

    // One complete frame: record, submit, retire. It uses EXPECT because ASSERT cannot be used in
    // a function that returns a value, and the dispatch result is left for the caller to check.
    uint32_t Frame(uint64_t id, bool sharpen, bool auto_exposure) {
        VkCommandBuffer cmd = gpu->Begin();
        EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, id), VK_SUCCESS);
        ffxDispatchDescUpscale d = Desc(cmd, sharpen, auto_exposure);
        const uint32_t result = ffxFsr4V07Dispatch(&ctx, &d.header);
        EXPECT_EQ(gpu->Submit(cmd), VK_SUCCESS);
        EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, id), VK_SUCCESS);
        return result;
    }

    void ExpectBilinearOutput() {
        // 8 bytes per pixel, four channels of one half each.
        const std::vector<uint8_t> bytes = gpu->Read(output, size_t{kOutW} * kOutH * 8, VK_IMAGE_LAYOUT_GENERAL);
        const auto* halves = reinterpret_cast<const uint16_t*>(bytes.data());
        // Only the largest difference is kept, so a wrong image gives one failure instead of
        // thousands.
        float worst = 0;
        for (uint32_t y = 0; y < kOutH; ++y) {
            for (uint32_t x = 0; x < kOutW; ++x) {
                for (uint32_t c = 0; c < 4; ++c) {
                    // Samples at the centre of the output pixel, hence the 0.5.
                    const float want = Bilinear((x + 0.5f) / kOutW, (y + 0.5f) / kOutH, c);
                    worst = std::max(worst, std::abs(FromHalf(halves[(y * kOutW + x) * 4 + c]) - want));
                }
            }
        }
        // Half precision and the sampler's 8 fractional bits.
        EXPECT_LT(worst, 1.0f / 64);
    }

    // Every message from the validation layers counts as a failure, even when the pixels are
    // right.
    void ExpectSilentLayers() {
        for (const std::string& message : device.TakeMessages()) {
            ADD_FAILURE() << message;
        }
    }

    FsrVkTest::Device device;
    std::filesystem::path folder;
    Fsr4V07Test::LoadedAssets assets;
    std::vector<uint64_t> scratch;
    FfxInterface iface{};
    std::unique_ptr<Gpu> gpu;
    Gpu::Image color, depth, motion, output;
    ffxContext ctx = nullptr;
};

// Covers sharpening alone, exposure alone and both, on one context. The same picture is expected
// with sharpening on, so the synthetic sharpening shader has to pass its input through.
TEST_F(Fsr4V07ProviderLavapipe, TheOutputIsTheSyntheticPostPassUpscaleWithAndWithoutSharpening) {
    ASSERT_EQ(Frame(1, false, true), FFX_API_RETURN_OK);
    ExpectBilinearOutput();
    ASSERT_EQ(Frame(2, true, false), FFX_API_RETURN_OK);
    ExpectBilinearOutput();
    ASSERT_EQ(Frame(3, true, true), FFX_API_RETURN_OK);
    ExpectBilinearOutput();
    ExpectSilentLayers();
}

TEST_F(Fsr4V07ProviderLavapipe, ThreeFramesInFlightAreRetiredById) {
    // Fences and command buffers are indexed by id % 3, so frame 4 takes over slot 1 from frame 1.
    VkFence fences[3] = {};
    VkCommandBuffer cmds[3] = {};
    for (VkFence& fence : fences) {
        VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        ASSERT_EQ(vkCreateFence(device.device, &info, nullptr, &fence), VK_SUCCESS);
    }
    for (uint64_t id = 1; id <= 9; ++id) {
        const uint32_t slot = static_cast<uint32_t>(id % 3);
        if (id > 3) {
            // The oldest frame in flight is waited for and retired before the next begins.
            ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, id), VK_NOT_READY);
            // The wait comes first because Vulkan does not allow a command buffer to be freed, or
            // a fence to be reset, while the GPU still uses it.
            ASSERT_EQ(vkWaitForFences(device.device, 1, &fences[slot], VK_TRUE, UINT64_MAX), VK_SUCCESS);
            vkResetFences(device.device, 1, &fences[slot]);
            vkFreeCommandBuffers(device.device, device.pool, 1, &cmds[slot]);
            // The frame that used this slot before is id - 3. Once it is retired, the same begin
            // call that returned VK_NOT_READY has to succeed.
            ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, id - 3), VK_SUCCESS);
        }
        ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, id), VK_SUCCESS);
        cmds[slot] = gpu->Begin();
        // Sharpening alternates, and exposure is off in frames 4 and 8 only, so switching it off
        // and on again happens while other frames are in flight.
        ffxDispatchDescUpscale d = Desc(cmds[slot], id % 2 == 0, id % 4 != 0);
        ASSERT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), FFX_API_RETURN_OK);
        vkEndCommandBuffer(cmds[slot]);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmds[slot];
        ASSERT_EQ(vkQueueSubmit(device.queue, 1, &submit, fences[slot]), VK_SUCCESS);
    }
    vkQueueWaitIdle(device.queue);
    // Frames 7 and 8 get no call of their own: the queue is idle, and only the newest id is
    // retired.
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, 9), VK_SUCCESS);
    for (uint32_t i = 0; i < 3; ++i) {
        vkFreeCommandBuffers(device.device, device.pool, 1, &cmds[i]);
        vkDestroyFence(device.device, fences[i], nullptr);
    }
    ExpectBilinearOutput();
    ExpectSilentLayers();
}

// Without the validation layers, whose own bookkeeping allocates.
class Fsr4V07ProviderAllocations : public Fsr4V07ProviderLavapipe {
protected:
    Fsr4V07ProviderAllocations() : Fsr4V07ProviderLavapipe(false) {}
};

TEST_F(Fsr4V07ProviderAllocations, NoHeapAllocationPerFrameOver300Frames) {
    // The first frame carries the one-time work of the creation, such as the clears, and is left
    // out of the count.
    ASSERT_EQ(Frame(1, true, true), FFX_API_RETURN_OK);
    size_t allocations = 0;
    for (uint64_t id = 2; id <= 301; ++id) {
        VkCommandBuffer cmd = gpu->Begin();
        // Two windows are counted, one from here to the end of the dispatch and one around the
        // retirement. The helper's Begin and Submit lie outside, so what they allocate does not
        // count against the provider.
        const size_t before = g_allocations.load();
        ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, id), VK_SUCCESS);
        // The two periods combine to all four on and off settings within frames 2 to 6, so the job
        // graph is tested in each form and in the changes between them.
        ffxDispatchDescUpscale d = Desc(cmd, id % 2 == 0, id % 3 != 0);
        ASSERT_EQ(ffxFsr4V07Dispatch(&ctx, &d.header), FFX_API_RETURN_OK);
        allocations += g_allocations.load() - before;
        ASSERT_EQ(gpu->Submit(cmd), VK_SUCCESS);
        const size_t before_retire = g_allocations.load();
        ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, id), VK_SUCCESS);
        allocations += g_allocations.load() - before_retire;
    }
    EXPECT_EQ(allocations, 0u);
    // Confirms that the counted frames did real work and that the last one still gave the right
    // picture.
    ExpectBilinearOutput();
}

} // namespace ffx_fsr4_v07_provider_test
} // namespace Fsr4V07
