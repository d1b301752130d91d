// A test-only stand-in for the optical-flow and frame-interpolation effects library: it exports the
// effects' entry points, fails at the step a test names, describes the five shared images, and
// interpolates through the bridge's table alone: a clear of its previous frame scheduled at creation
// and one compute job per dispatch (the 50/50 blend of the previous and the current colour, with the
// module the program serves for the interpolation pass).
#include <cstring>
#include <mutex>

#include "fake_ffx316_effects.h"

namespace {

// Lets a test script how the effects behave and count what was asked of them, while the
// interpolation still drives the real backend table. Each entry point except the destroy calls
// first asks Failure whether its step is to fail, then does its work and records it through Note.
// The script and the record live in one process-wide object behind a mutex, while per-effect state
// sits inside the context memory the caller passes in. A context must therefore be created
// successfully before its other calls, and destroyed once.
struct Control {
    std::mutex mutex;
    int32_t failStep = kFakeNoFailure;
    FfxErrorCode failCode = FFX_OK;
    int32_t badImage[5] = {};
    FakeEffectsRecord record{};
};

// Built on first use, which C++ makes thread-safe, and shared by all effect contexts of this
// loaded library.
Control& GetControl() {
    static Control control;
    return control;
}

// Gives the scripted code only for the step that was named, and FFX_OK for the others. The script
// is not used up: the step keeps failing until fakeEffectsFailAt or fakeEffectsReset changes it.
FfxErrorCode Failure(int32_t step) {
    Control& control = GetControl();
    std::scoped_lock lock{control.mutex};
    return control.failStep == step ? control.failCode : FFX_OK;
}

// Runs the update while holding the lock, so the update must not call Note, Failure or Describe
// itself: the mutex is not recursive and the thread would deadlock.
template <typename Update>
void Note(Update update) {
    Control& control = GetControl();
    std::scoped_lock lock{control.mutex};
    update(control.record);
}

// Builds the description of one shared image, where image is its index from 0 to 4 in badImage. A
// bad kind spoils a single field and leaves the others correct, so a test sees which check in the
// caller reacts.
FfxCreateResourceDescription Describe(int32_t image, FfxApiSurfaceFormat format, uint32_t width, uint32_t height) {
    int32_t kind = kFakeImageGood;
    {
        Control& control = GetControl();
        std::scoped_lock lock{control.mutex};
        kind = control.badImage[image];
    }
    FfxCreateResourceDescription description{};
    description.heapInfo.heapType = FFX_HEAP_TYPE_DEFAULT;
    description.resourceDescription.type =
        kind == kFakeImageBuffer ? FFX_API_RESOURCE_TYPE_BUFFER : FFX_API_RESOURCE_TYPE_TEXTURE2D;
    description.resourceDescription.format = kind == kFakeImageFormat ? FFX_API_SURFACE_FORMAT_R11G11B10_FLOAT : format;
    // An empty image loses its width but keeps its height.
    description.resourceDescription.width = kind == kFakeImageEmpty ? 0 : width;
    description.resourceDescription.height = height;
    description.resourceDescription.depth = 1;
    description.resourceDescription.mipCount = 1;
    description.resourceDescription.usage = FFX_API_RESOURCE_USAGE_UAV;
    description.initialState = FFX_API_RESOURCE_STATE_UNORDERED_ACCESS;
    description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    return description;
}

// Laid over the start of the caller's context. The backend table is a copy, so it stays usable
// after the creation description is gone.
struct OpticalFlow {
    FfxInterface backend;
    uint32_t contextId;
    FfxDimensions2D resolution;
};

struct Interpolation {
    FfxInterface backend;
    uint32_t contextId;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D displaySize;
    // Owned by this context from creation to destruction, like the pipeline below.
    FfxResourceInternal previous;
    FfxPipelineState pipeline;
};

// The state is written straight into the caller's context, so growing either struct past it would
// overwrite the caller's memory.
static_assert(sizeof(OpticalFlow) <= sizeof(FfxOpticalflowContext));
static_assert(sizeof(Interpolation) <= sizeof(FfxFrameInterpolationContext));

// Only reinterprets the memory; nothing is constructed, so the fields mean something only after
// the create call has filled them.
OpticalFlow& State(FfxOpticalflowContext* context) {
    return *reinterpret_cast<OpticalFlow*>(context);
}

Interpolation& State(FfxFrameInterpolationContext* context) {
    return *reinterpret_cast<Interpolation*>(context);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void fakeEffectsReset() {
    Control& control = GetControl();
    std::scoped_lock lock{control.mutex};
    // The live count survives a reset because contexts still open will be destroyed later. Were it
    // zeroed with one context open, that destroy would wrap the unsigned count to 4294967295.
    const uint32_t live = control.record.liveContexts;
    control.failStep = kFakeNoFailure;
    control.failCode = FFX_OK;
    std::memset(control.badImage, 0, sizeof(control.badImage));
    control.record = FakeEffectsRecord{};
    control.record.liveContexts = live;
}

// Holds one failure at a time: a second call replaces the first.
__attribute__((visibility("default"))) void fakeEffectsFailAt(int32_t step, FfxErrorCode code) {
    Control& control = GetControl();
    std::scoped_lock lock{control.mutex};
    control.failStep = step;
    control.failCode = code;
}

// The index is used unchecked and must be 0 to 4. Marks for different images add up until a reset.
__attribute__((visibility("default"))) void fakeEffectsBadImage(int32_t image, int32_t kind) {
    Control& control = GetControl();
    std::scoped_lock lock{control.mutex};
    control.badImage[image] = kind;
}

// Hands out a copy taken under the lock, so the caller gets a consistent snapshot that later calls
// do not change.
__attribute__((visibility("default"))) void fakeEffectsGetRecord(FakeEffectsRecord* record) {
    Control& control = GetControl();
    std::scoped_lock lock{control.mutex};
    *record = control.record;
}

__attribute__((visibility("default"))) FfxErrorCode
ffxVk316OpticalflowContextCreate(FfxOpticalflowContext* context, FfxOpticalflowContextDescription* description) {
    // A scripted failure returns before the backend is touched, so there is nothing to undo and
    // the live count stays the same.
    if (const FfxErrorCode failure = Failure(kFakeOpticalFlowCreate); failure != FFX_OK) {
        return failure;
    }
    OpticalFlow& state = State(context);
    state.backend = description->backendInterface;
    state.resolution = description->resolution;
    const FfxErrorCode code = state.backend.fpCreateBackendContext(&state.backend, 0, nullptr, &state.contextId);
    // Counted only on success, to pair with the decrement in the destroy call.
    if (code == FFX_OK) {
        Note([](FakeEffectsRecord& record) { ++record.liveContexts; });
    }
    return code;
}

__attribute__((visibility("default"))) FfxErrorCode
ffxVk316OpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext* context,
                                                 FfxOpticalflowSharedResourceDescriptions* descriptions) {
    if (const FfxErrorCode failure = Failure(kFakeOpticalFlowDescribe); failure != FFX_OK) {
        return failure;
    }
    const FfxDimensions2D size = State(context).resolution;
    // One vector per 8x8 block, rounded up so a partial block still gets one: 1920x1080 gives
    // 240x135, and a height of 1081 would give 136.
    descriptions->opticalFlowVector = Describe(0, FFX_API_SURFACE_FORMAT_R16G16_SINT, (size.width + 7) / 8,
                                               (size.height + 7) / 8);
    descriptions->opticalFlowSCD = Describe(1, FFX_API_SURFACE_FORMAT_R32_UINT, 3, 1);
    return FFX_OK;
}

// Does no GPU work: it checks that the three resources are present and counts the call. A rejected
// call is not counted.
__attribute__((visibility("default"))) FfxErrorCode
ffxVk316OpticalflowContextDispatch(FfxOpticalflowContext*, const FfxOpticalflowDispatchDescription* description) {
    if (const FfxErrorCode failure = Failure(kFakeOpticalFlowDispatch); failure != FFX_OK) {
        return failure;
    }
    if (description->color.resource == nullptr || description->opticalFlowVector.resource == nullptr ||
        description->opticalFlowSCD.resource == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    Note([](FakeEffectsRecord& record) { ++record.opticalFlowDispatches; });
    return FFX_OK;
}

__attribute__((visibility("default"))) FfxErrorCode ffxVk316OpticalflowContextDestroy(FfxOpticalflowContext* context) {
    OpticalFlow& state = State(context);
    // Counted as gone whatever the backend then returns.
    Note([](FakeEffectsRecord& record) { --record.liveContexts; });
    return state.backend.fpDestroyBackendContext(&state.backend, state.contextId);
}

__attribute__((visibility("default"))) FfxErrorCode
ffxVk316FrameInterpolationContextCreate(FfxFrameInterpolationContext* context,
                                        FfxFrameInterpolationContextDescription* description) {
    // Noted before the failure check, so a test can see the requested formats even when creation
    // is made to fail.
    Note([description](FakeEffectsRecord& record) {
        record.backBufferFormat = description->backBufferFormat;
        record.previousInterpolationSourceFormat = description->previousInterpolationSourceFormat;
    });
    if (const FfxErrorCode failure = Failure(kFakeInterpolationCreate); failure != FFX_OK) {
        return failure;
    }
    Interpolation& state = State(context);
    state.backend = description->backendInterface;
    state.maxRenderSize = description->maxRenderSize;
    state.displaySize = description->displaySize;
    // Points at the copy inside the context, not at the description, so the backend is given an
    // address that lasts as long as the context.
    FfxInterface* backend = &state.backend;
    FfxErrorCode code = backend->fpCreateBackendContext(backend, 1, nullptr, &state.contextId);
    // Without a backend context there is nothing to release, so this return skips the cleanup
    // further down.
    if (code != FFX_OK) {
        return code;
    }
    // From here each step runs only while code is still FFX_OK, so the first error falls through
    // to the single cleanup block.
    FfxShaderBlob blob{};
    code = ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION,
                                                               FRAMEINTERPOLATION_SHADER_PERMUTATION_LOW_RES_MOTION_VECTORS,
                                                               &blob);
    const FfxPipelineDescription pipeline{0, L"FI-INTERPOLATION"};
    if (code == FFX_OK) {
        code = backend->fpCreatePipeline(backend, &blob, &pipeline, state.contextId, &state.pipeline);
    }
    FfxCreateResourceDescription previous{};
    previous.resourceDescription.type = FFX_API_RESOURCE_TYPE_TEXTURE2D;
    // Shares the back buffer's format and the display size, so it matches the current colour pixel
    // for pixel in the blend.
    previous.resourceDescription.format = description->backBufferFormat;
    previous.resourceDescription.width = state.displaySize.width;
    previous.resourceDescription.height = state.displaySize.height;
    previous.resourceDescription.depth = 1;
    previous.resourceDescription.mipCount = 1;
    previous.resourceDescription.usage = FFX_API_RESOURCE_USAGE_UAV;
    previous.initialState = FFX_API_RESOURCE_STATE_UNORDERED_ACCESS;
    previous.name = L"FI previous colour";
    previous.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    if (code == FFX_OK) {
        code = backend->fpCreateResource(backend, &previous, state.contextId, &state.previous);
    }
    if (code == FFX_OK) {
        // Only scheduled here, as creation has no command list. The job waits in the backend until
        // a dispatch executes the jobs, ahead of the blend scheduled there.
        FfxGpuJobDescription clear{};
        clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        std::memcpy(clear.clearJobDescriptor.color, kFakePreviousClear, sizeof(kFakePreviousClear));
        clear.clearJobDescriptor.target = state.previous;
        code = backend->fpScheduleGpuJob(backend, &clear);
    }
    if (code != FFX_OK) {
        // Releases in reverse order of creation, with the backend context last because the other
        // two calls need its id. These checks also read fields whose creation step never ran, so
        // the caller must pass in a zeroed context.
        if (state.previous.internalIndex > 0) {
            backend->fpDestroyResource(backend, state.previous, state.contextId);
        }
        if (state.pipeline.pipeline != nullptr) {
            backend->fpDestroyPipeline(backend, &state.pipeline, state.contextId);
        }
        backend->fpDestroyBackendContext(backend, state.contextId);
        return code;
    }
    // Reached only when everything exists. The live count falls again on destroy, while the
    // creation count only grows until a reset.
    Note([](FakeEffectsRecord& record) {
        ++record.liveContexts;
        ++record.interpolationCreations;
    });
    return FFX_OK;
}

__attribute__((visibility("default"))) FfxErrorCode
ffxVk316FrameInterpolationGetSharedResourceDescriptions(FfxFrameInterpolationContext* context,
                                                        FfxFrameInterpolationSharedResourceDescriptions* descriptions) {
    if (const FfxErrorCode failure = Failure(kFakeInterpolationDescribe); failure != FFX_OK) {
        return failure;
    }
    // These three images follow the maximum render size, not the display size used for the blend.
    const FfxDimensions2D size = State(context).maxRenderSize;
    descriptions->dilatedDepth = Describe(2, FFX_API_SURFACE_FORMAT_R32_FLOAT, size.width, size.height);
    descriptions->dilatedMotionVectors = Describe(3, FFX_API_SURFACE_FORMAT_R16G16_FLOAT, size.width, size.height);
    descriptions->reconstructedPrevNearestDepth = Describe(4, FFX_API_SURFACE_FORMAT_R32_UINT, size.width, size.height);
    return FFX_OK;
}

__attribute__((visibility("default"))) FfxErrorCode
ffxVk316FrameInterpolationPrepare(FfxFrameInterpolationContext*, const FfxFrameInterpolationPrepareDescription* description) {
    if (const FfxErrorCode failure = Failure(kFakeInterpolationPrepare); failure != FFX_OK) {
        return failure;
    }
    // Only these three resources are checked; the other inputs may be missing without an error.
    if (description->depth.resource == nullptr || description->motionVectors.resource == nullptr ||
        description->dilatedDepth.resource == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Keeps the values of the latest prepare only. The frame id is shared with the dispatch, which
    // overwrites it.
    Note([description](FakeEffectsRecord& record) {
        ++record.prepares;
        record.lastFrameId = description->frameID;
        record.lastPrepareFrameTime = description->frameTimeDelta;
    });
    return FFX_OK;
}

__attribute__((visibility("default"))) FfxErrorCode
ffxVk316FrameInterpolationDispatch(FfxFrameInterpolationContext* context,
                                   const FfxFrameInterpolationDispatchDescription* description) {
    if (const FfxErrorCode failure = Failure(kFakeInterpolationDispatch); failure != FFX_OK) {
        return failure;
    }
    Interpolation& state = State(context);
    FfxInterface* backend = &state.backend;
    // The frame's own images are registered anew in each dispatch, while the previous frame and
    // the pipeline are reused from creation.
    FfxResourceInternal current{};
    FfxResourceInternal output{};
    FfxErrorCode code = backend->fpRegisterResource(backend, &description->currentBackBuffer, state.contextId, &current);
    if (code == FFX_OK) {
        code = backend->fpRegisterResource(backend, &description->output, state.contextId, &output);
    }
    if (code != FFX_OK) {
        return code;
    }
    FfxGpuJobDescription blend{};
    blend.jobType = FFX_GPU_JOB_COMPUTE;
    FfxComputeJobDescription& job = blend.computeJobDescriptor;
    job.pipeline = &state.pipeline;
    // One group per 8 pixels, rounded up to cover the edges: 1920x1080 gives 240x135 groups, and a
    // width of 1921 would give 241.
    job.dimensions[0] = (state.displaySize.width + 7) / 8;
    job.dimensions[1] = (state.displaySize.height + 7) / 8;
    job.dimensions[2] = 1;
    // The slots must match the bindings of the interpolation module: the current colour is read as
    // a texture, while the previous frame and the output are both storage images.
    job.srvTextures[0].resource = current;
    job.uavTextures[0] = {state.previous, 0};
    job.uavTextures[1] = {output, 0};
    code = backend->fpScheduleGpuJob(backend, &blend);
    if (code == FFX_OK) {
        code = backend->fpExecuteGpuJobs(backend, description->commandList, state.contextId);
    }
    // Runs even if scheduling or executing failed, so the registrations do not outlast the
    // dispatch. An earlier error takes precedence over one from here.
    const FfxErrorCode unregistered = backend->fpUnregisterResources(backend, description->commandList, state.contextId);
    if (code == FFX_OK) {
        code = unregistered;
    }
    // Only a dispatch whose every backend call succeeded is counted, so the record never shows a
    // frame that was not recorded.
    if (code == FFX_OK) {
        Note([description](FakeEffectsRecord& record) {
            ++record.dispatches;
            record.lastInterpolationRect = description->interpolationRect;
            record.lastFrameId = description->frameID;
        });
    }
    return code;
}

__attribute__((visibility("default"))) FfxErrorCode
ffxVk316FrameInterpolationContextDestroy(FfxFrameInterpolationContext* context) {
    Interpolation& state = State(context);
    FfxInterface* backend = &state.backend;
    // The image and the pipeline go first, while the backend context whose id they need still
    // exists. Their results are dropped; the caller gets the result of the last call.
    backend->fpDestroyResource(backend, state.previous, state.contextId);
    backend->fpDestroyPipeline(backend, &state.pipeline, state.contextId);
    Note([](FakeEffectsRecord& record) { --record.liveContexts; });
    return backend->fpDestroyBackendContext(backend, state.contextId);
}

} // extern "C"
