/*
 * Runs the FSR 4 v07 upscaler as a list of GPU jobs behind the ffx-style create, dispatch, query
 * and destroy calls. A back-end table has to be set before a context is created; the context
 * copies it and makes the textures and buffers that last across frames. A dispatch registers the
 * caller's four images, lets RecordFrame queue the passes (optional exposure, pre, twelve model
 * passes, post, optional sharpening), executes them and unregisters the images. History, recurrent
 * textures and the previous pre-exposure link one frame to the next, and the state kept on the CPU
 * moves on after success alone.
 */
#include "ffx_fsr4_v07_provider.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ffx_fsr4_v07_assets.h"
#include "ffx_fsr4_v07_vk.h"

// Read at context creation only, where the table is copied, so a later change affects new contexts
// and not existing ones.
Fsr4V07::FfxInterface* g_fsr4_backend_interface = nullptr;

namespace Fsr4V07 {
namespace {

// The last field written ends at byte 100; the bytes up to 104 and the gap from 56 to 63 stay
// zero.
constexpr uint32_t kMainConstantsSize = 104;
constexpr uint32_t kExposureConstantsSize = 32;
constexpr uint32_t kSharpenConstantsSize = 32;
constexpr size_t kPrePassWeightsSize = 1024;
constexpr FfxErrorCode kResourcesInvalid = FFX_ERROR_INVALID_ARGUMENT; // 0x8000000A

// Values for FfxPipelineState::pipeline, that is shader slot + 1. The model passes use 2 to 13, so
// kPipePost must remain kPipeModelFirst + kFfxFsr4ModelPassCount.
enum : uint32_t {
    kPipePre = 1,
    kPipeModelFirst = 2,
    kPipePost = 14,
    kPipeRcas = 15,
    kPipeSpd = 16,
};

// Returns the first header of that type, or null when the chain is empty or has none.
const ffxApiHeader* FindHeader(const ffxApiHeader* chain, uint64_t type) {
    for (const ffxApiHeader* h = chain; h != nullptr; h = h->pNext) {
        if (h->type == type) {
            return h;
        }
    }
    return nullptr;
}

template <typename T>
void Put(uint8_t* block, size_t offset, T value) {
    // The type of `value` decides how many bytes are written, so flags are passed as 1u or 0u and
    // sizes stay integers. There is no bounds check: offset plus size must lie inside the block.
    std::memcpy(block + offset, &value, sizeof(value));
}

FfxErrorCode CreateTexture(Fsr4Context* c, uint32_t format, uint32_t width, uint32_t height,
                           FfxResourceInternal* out) {
    FfxCreateResourceDescription desc{};
    desc.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    desc.format = format;
    desc.width = width;
    desc.height = height;
    return c->iface.fpCreateResource(&c->iface, &desc, c->effectId, out);
}

// The back end sizes a buffer as 4 bytes per unit of `width` unless it is given initial data.
FfxErrorCode CreateBuffer(Fsr4Context* c, uint64_t bytes, const void* init, FfxResourceInternal* out) {
    FfxCreateResourceDescription desc{};
    desc.type = FFX_RESOURCE_TYPE_BUFFER;
    // Rounds up to whole units, so 1025 bytes become 257. initDataSize keeps the exact byte count.
    desc.width = static_cast<uint32_t>((bytes + 3) / 4);
    desc.initData = init;
    desc.initDataSize = init != nullptr ? static_cast<size_t>(bytes) : 0;
    return c->iface.fpCreateResource(&c->iface, &desc, c->effectId, out);
}

FfxErrorCode ScheduleClear(Fsr4Context* c, FfxResourceInternal target, float r) {
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    // The other three channels stay 0 from the initializer, so a clear to 1 sets red alone.
    job.clearJobDescriptor.color[0] = r;
    job.clearJobDescriptor.target = target;
    return c->iface.fpScheduleGpuJob(&c->iface, &job);
}

FfxErrorCode create_internal_resources(Fsr4Context* c) {
    const uint32_t w = c->maxUpscaleSize.width;
    const uint32_t h = c->maxUpscaleSize.height;
    const uint64_t scratch = ffxFsr4GetDot4ScratchSize(w, h);
    size_t initializer_size = 0;
    const void* initializer = ffxFsr4VkGetModelInitializer(&c->iface, &initializer_size);
    // A scratch size of 0 means the output size is outside the limits. The 32-bit bounds keep the
    // later narrowing of the buffer width from losing bits.
    if (scratch == 0 || scratch > 0xFFFFFFFFull || initializer == nullptr || initializer_size == 0 ||
        initializer_size > 0xFFFFFFFFull) {
        return kResourcesInvalid;
    }
    // One sixteenth of the render size, rounded up so that small sizes never give 0: 1920x1080
    // becomes 120x68.
    const uint32_t mip5_w = (c->maxRenderSize.width + 15) / 16;
    const uint32_t mip5_h = (c->maxRenderSize.height + 15) / 16;
    FfxErrorCode result = CreateBuffer(c, scratch, nullptr, &c->ri_scratch);
    // Keeps the first error. The check before each call below is still needed, because the
    // argument of `next` is evaluated first and the resource would be created even after a
    // failure.
    auto next = [&](FfxErrorCode step) {
        if (result == FFX_OK) {
            result = step;
        }
    };
    if (result == FFX_OK) {
        next(CreateBuffer(c, initializer_size, initializer, &c->ri_initializer));
    }
    if (result == FFX_OK) {
        next(CreateTexture(c, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h, &c->ri_history));
    }
    // Two textures that swap roles each frame: one is read while the other is written.
    for (FfxResourceInternal& recurrent : c->ri_recurrent) {
        if (result == FFX_OK) {
            next(CreateTexture(c, FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM, w, h, &recurrent));
        }
    }
    if (result == FFX_OK) {
        next(CreateTexture(c, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h, &c->ri_reprojected));
    }
    if (result == FFX_OK) {
        next(CreateTexture(c, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, w, h, &c->ri_rcas_temp));
    }
    if (result == FFX_OK) {
        // Made even when automatic exposure is off, since the pre, post and sharpening passes bind
        // it regardless.
        next(CreateTexture(c, FFX_API_SURFACE_FORMAT_R32_FLOAT, 2, 1, &c->ri_exposure));
    }
    if (result == FFX_OK) {
        next(CreateTexture(c, FFX_API_SURFACE_FORMAT_R32_UINT, 1, 1, &c->ri_spd_atomic));
    }
    if (result == FFX_OK) {
        next(CreateTexture(c, FFX_API_SURFACE_FORMAT_R32_FLOAT, mip5_w, mip5_h, &c->ri_spd_mip5));
    }
    // Copies the handles, so it has to come after the creations have filled them in. The clears
    // are merely queued here, because no command list is at hand yet; the provider first executes
    // jobs in a dispatch.
    const FfxResourceInternal zeroed[] = {c->ri_history,    c->ri_recurrent[0], c->ri_recurrent[1],
                                          c->ri_reprojected, c->ri_rcas_temp,    c->ri_spd_atomic};
    for (const FfxResourceInternal& target : zeroed) {
        if (result == FFX_OK) {
            next(ScheduleClear(c, target, 0.0f));
        }
    }
    if (result == FFX_OK) {
        // An exposure of 1 is the neutral value for frames that do not compute their own.
        next(ScheduleClear(c, c->ri_exposure, 1.0f));
    }
    if (result != FFX_OK) {
        return result;
    }
    c->recurrent_idx = 0;
    c->previous_pre_exposure = 1.0f;
    c->auto_exposure_last_enabled = false;
    // Set last, once everything above has succeeded; dispatches and debug lookups refuse a context
    // without it.
    c->resources_ok = true;
    return FFX_OK;
}

// A compute job of `pipeline` with every resource slot empty.
void BeginCompute(FfxGpuJobDescription& job, uint32_t pipeline, const FfxFsr4DispatchSize& size) {
    // The same record serves every pass, so the whole of it, union included, is wiped to keep the
    // previous pass's bindings out of the next one.
    std::memset(&job, 0, sizeof(job));
    job.jobType = FFX_GPU_JOB_COMPUTE;
    FfxComputeJobDescription& c = job.computeJobDescriptor;
    c.pipeline.pipeline = pipeline;
    // After the wipe each index is 0, which would name a resource, so the slots are marked empty
    // one by one.
    for (uint32_t i = 0; i < kMaxResourceBindings; ++i) {
        c.srvTextures[i].resource.internalIndex = kNoResource;
        c.srvBuffers[i].resource.internalIndex = kNoResource;
        c.uavTextures[i].resource.internalIndex = kNoResource;
        c.uavBuffers[i].resource.internalIndex = kNoResource;
    }
    c.dimensions[0] = size.x;
    c.dimensions[1] = size.y;
    c.dimensions[2] = size.z;
}

float PreExposureOf(const ffxDispatchDescUpscale& d) {
    // Zero, a negative value and NaN all fail the comparison and become 1. The dispatch stores its
    // result through this function too, so the next frame sees the value that was really used.
    return d.preExposure > 0.0f ? d.preExposure : 1.0f;
}

// Everything between the caller images' registration and their release; any error code fails.
FfxErrorCode RecordFrame(Fsr4Context* c, const ffxDispatchDescUpscale& d, FfxApiDimensions2D upscale,
                         const FfxFsr4Dot4Schedule& dot4, const FfxResourceInternal (&caller)[4],
                         FfxGpuJobDescription& job) {
    FfxInterface* iface = &c->iface;
    // The order must match the `images` array in ffxFsr4V07Dispatch: color, depth, motion, output.
    const FfxResourceInternal color = caller[0];
    const FfxResourceInternal depth = caller[1];
    const FfxResourceInternal motion = caller[2];
    const FfxResourceInternal output = caller[3];
    // The divisions below rely on the caller having rejected zero render and output sizes.
    const float rw = static_cast<float>(d.renderSize.width);
    const float rh = static_cast<float>(d.renderSize.height);
    const float dw = static_cast<float>(upscale.width);
    const float dh = static_cast<float>(upscale.height);
    const float pre_exposure = PreExposureOf(d);

    uint8_t main[kMainConstantsSize] = {};
    Put(main, 0, 1.0f / dw);
    Put(main, 4, 1.0f / dh);
    // Output over render, then the inverse: 1280x720 to 1920x1080 gives 1.5 on both axes here and
    // about 0.667 at offsets 16 and 20.
    Put(main, 8, dw / rw);
    Put(main, 12, dh / rh);
    Put(main, 16, rw / dw);
    Put(main, 20, rh / dh);
    Put(main, 24, d.jitterOffset.x);
    Put(main, 28, d.jitterOffset.y);
    // Dividing by the render size makes the scale relative to the image: a scale of 1 at width
    // 1280 becomes 1/1280.
    Put(main, 32, d.motionVectorScale.x / rw);
    Put(main, 36, d.motionVectorScale.y / rh);
    // These are the sizes the context was created with, which also set the size of its textures,
    // so they can exceed this frame's sizes.
    Put(main, 40, static_cast<float>(c->maxUpscaleSize.width));
    Put(main, 44, static_cast<float>(c->maxUpscaleSize.height));
    Put(main, 48, static_cast<float>(c->maxRenderSize.width));
    Put(main, 52, static_cast<float>(c->maxRenderSize.height));
    Put(main, 64, dot4.alignedWidth);
    Put(main, 68, dot4.alignedHeight);
    Put(main, 72, d.reset ? 1u : 0u);
    Put(main, 76, d.renderSize.width);
    Put(main, 80, d.renderSize.height);
    Put(main, 84, pre_exposure);
    // Comes from the last successful dispatch, or 1 before there was one, so the shader gets the
    // old and the new factor together.
    Put(main, 88, c->previous_pre_exposure);
    Put(main, 92, d.enableSharpening ? 1u : 0u);
    Put(main, 96, d.sharpness);
    FfxConstantBuffer main_cb{};
    FfxErrorCode result = iface->fpStageConstantBufferDataFunc(iface, main, kMainConstantsSize, &main_cb);
    if (result != FFX_OK) {
        return result;
    }
    // Fetched and staged again for every frame, and the size must be exactly 1024 bytes or the
    // frame fails.
    size_t weights_size = 0;
    const void* weights = ffxFsr4VkGetPrePassWeights(iface, &weights_size);
    if (weights == nullptr || weights_size != kPrePassWeightsSize) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    FfxConstantBuffer weights_cb{};
    result = iface->fpStageConstantBufferDataFunc(iface, const_cast<void*>(weights), kPrePassWeightsSize, &weights_cb);
    if (result != FFX_OK) {
        return result;
    }

    // Queued ahead of the other passes because it writes the exposure texture that they read.
    if (d.enableAutoExposure) {
        FfxFsr4SpdSchedule spd{};
        // Uses the render size, not the output size, since this pass reads the caller's color
        // image.
        if (!ffxFsr4BuildSpdSchedule(d.renderSize.width, d.renderSize.height, &spd)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        uint8_t exposure[kExposureConstantsSize] = {};
        Put(exposure, 0, spd.mipCount);
        Put(exposure, 4, spd.workgroupCount);
        Put(exposure, 16, 1.0f / rw);
        Put(exposure, 20, 1.0f / rh);
        Put(exposure, 24, pre_exposure);
        FfxConstantBuffer exposure_cb{};
        result = iface->fpStageConstantBufferDataFunc(iface, exposure, kExposureConstantsSize, &exposure_cb);
        if (result != FFX_OK) {
            return result;
        }
        BeginCompute(job, kPipeSpd, {spd.dispatch.x, spd.dispatch.y, 1});
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        j.pipeline.srvTextureCount = 1;
        j.srvTextures[0].resource = color;
        j.pipeline.uavTextureCount = 3;
        j.uavTextures[0].resource = c->ri_spd_atomic;
        j.uavTextures[1].resource = c->ri_spd_mip5;
        j.uavTextures[2].resource = c->ri_exposure;
        j.pipeline.constCount = 1;
        j.cbs[0] = exposure_cb;
        if ((result = iface->fpScheduleGpuJob(iface, &job)) != FFX_OK) {
            return result;
        }
    } else if (c->auto_exposure_last_enabled) {
        // The texture still holds the last computed exposure when the automatic mode is switched
        // off, so it goes back to 1. The flag is updated after a successful dispatch, so this
        // normally runs for one frame.
        if ((result = ScheduleClear(c, c->ri_exposure, 1.0f)) != FFX_OK) {
            return result;
        }
    }

    // With recurrent_idx 0 the pre pass reads texture 0 and the post pass writes texture 1; the
    // dispatch then flips the index, so the next frame reads what this one wrote.
    const FfxResourceInternal current = c->ri_recurrent[c->recurrent_idx];
    const FfxResourceInternal other = c->ri_recurrent[1 - c->recurrent_idx];
    BeginCompute(job, kPipePre, dot4.pre);
    {
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        // The count is the highest used index plus one, so entry 5 is covered and stays empty. The
        // four UAVs below work the same way, with just entry 3 filled.
        j.pipeline.srvTextureCount = 7;
        j.srvTextures[0].resource = c->ri_history;
        j.srvTextures[1].resource = motion;
        j.srvTextures[2].resource = depth;
        j.srvTextures[3].resource = color;
        j.srvTextures[4].resource = current;
        j.srvTextures[6].resource = c->ri_exposure;
        j.pipeline.uavTextureCount = 4;
        j.uavTextures[3].resource = c->ri_reprojected;
        j.pipeline.uavBufferCount = 1;
        j.uavBuffers[0].resource = c->ri_scratch;
        // Sends buffer entry 0 to shader binding 11; the cleared record would say 0.
        j.pipeline.uavBufferBindings[0].slotIndex = 11;
        j.pipeline.constCount = 2;
        j.cbs[0] = main_cb;
        j.cbs[1] = weights_cb;
    }
    if ((result = iface->fpScheduleGpuJob(iface, &job)) != FFX_OK) {
        return result;
    }
    for (uint32_t k = 1; k <= kFfxFsr4ModelPassCount; ++k) {
        // k counts from 1 as in the shader file names, so pass 1 uses pipeline 2 with model[0],
        // and pass 12 uses pipeline 13 with model[11].
        BeginCompute(job, kPipeModelFirst + k - 1, dot4.model[k - 1]);
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        j.pipeline.srvBufferCount = 2;
        j.srvBuffers[0].resource = c->ri_scratch;
        j.srvBuffers[1].resource = c->ri_initializer;
        j.pipeline.uavBufferCount = 2;
        // The passes read from and write to the same scratch buffer, so they depend on one
        // another's results and their order must be kept.
        j.uavBuffers[0].resource = c->ri_scratch;
        j.uavBuffers[1].resource = c->ri_scratch;
        if ((result = iface->fpScheduleGpuJob(iface, &job)) != FFX_OK) {
            return result;
        }
    }
    BeginCompute(job, kPipePost, dot4.post);
    {
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        j.pipeline.srvTextureCount = 10;
        j.srvTextures[3].resource = color;
        j.srvTextures[6].resource = c->ri_exposure;
        j.srvTextures[9].resource = c->ri_reprojected;
        j.pipeline.uavTextureCount = 7;
        // Overwrites the history that the pre pass has read, so this pass cannot move ahead of it.
        j.uavTextures[1].resource = c->ri_history;
        // With sharpening on, the image goes to a temporary texture, which the last pass reads
        // while it writes the caller's output.
        j.uavTextures[2].resource = d.enableSharpening ? c->ri_rcas_temp : output;
        j.uavTextures[6].resource = other;
        j.pipeline.uavBufferCount = 1;
        j.uavBuffers[0].resource = c->ri_scratch;
        j.pipeline.uavBufferBindings[0].slotIndex = 11;
        j.pipeline.constCount = 1;
        j.cbs[0] = main_cb;
    }
    if ((result = iface->fpScheduleGpuJob(iface, &job)) != FFX_OK) {
        return result;
    }
    if (d.enableSharpening) {
        const float s = std::clamp(d.sharpness, 0.0f, 1.0f);
        // Maps sharpness to a factor from 1/4 to 1: 0 gives 2^-2 = 0.25, 0.5 gives 0.5 and 1 gives
        // 1.
        const float v = std::exp2(-(2.0f - 2.0f * s));
        const uint32_t half = static_cast<uint32_t>(float_to_half(v)) & 0xFFFFu;
        uint8_t sharpen[kSharpenConstantsSize] = {};
        Put(sharpen, 0, v);
        // The same half-precision value sits in both 16-bit halves: a factor of 1 is 0x3C00 and is
        // stored as 0x3C003C00.
        Put(sharpen, 4, half | (half << 16));
        Put(sharpen, 16, pre_exposure);
        FfxConstantBuffer sharpen_cb{};
        if ((result = iface->fpStageConstantBufferDataFunc(iface, sharpen, kSharpenConstantsSize, &sharpen_cb)) !=
            FFX_OK) {
            return result;
        }
        BeginCompute(job, kPipeRcas, dot4.rcas);
        FfxComputeJobDescription& j = job.computeJobDescriptor;
        // Again highest index plus one: texture 18 and UAV 11 are the top entries, and most of
        // those below them stay empty.
        j.pipeline.srvTextureCount = 19;
        j.srvTextures[6].resource = c->ri_exposure;
        j.srvTextures[18].resource = c->ri_rcas_temp;
        j.pipeline.uavTextureCount = 12;
        j.uavTextures[11].resource = output;
        j.pipeline.constCount = 1;
        j.cbs[0] = sharpen_cb;
        if ((result = iface->fpScheduleGpuJob(iface, &job)) != FFX_OK) {
            return result;
        }
    }
    return FFX_OK;
}

// Mirrors the digits of n around the point. In base 2, n = 3 is 11 and gives 0.75; in base 3, n =
// 2 gives about 0.667. The result is at least 0 and below 1.
double RadicalInverse(uint32_t n, uint32_t base) {
    double result = 0.0;
    double f = 1.0;
    while (n > 0) {
        f /= base;
        result += f * (n % base);
        n /= base;
    }
    return result;
}

} // namespace
} // namespace Fsr4V07

using namespace Fsr4V07;

extern "C" {

// Stores the pointer without copying, so the table must stay alive for as long as contexts may be
// created from it.
void ffxFsr4V07SetBackendInterface(Fsr4V07::FfxInterface* iface) {
    g_fsr4_backend_interface = iface;
}

uint32_t ffxFsr4V07CreateContext(ffxContext* context, const ffxApiHeader* desc) {
    if (context == nullptr || desc == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    if (g_fsr4_backend_interface == nullptr) {
        return FFX_API_RETURN_ERROR;
    }
    const auto* create = reinterpret_cast<const ffxCreateContextDescUpscale*>(
        FindHeader(desc, FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE));
    if (create == nullptr || create->maxRenderSize.width == 0 || create->maxRenderSize.height == 0 ||
        create->maxUpscaleSize.width == 0 || create->maxUpscaleSize.width > kFfxFsr4MaxOutputWidth ||
        create->maxUpscaleSize.height == 0 || create->maxUpscaleSize.height > kFfxFsr4MaxOutputHeight) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    // Comes from calloc, so it starts as zero bytes with no constructor run and has to be released
    // with free, not delete.
    auto* c = static_cast<Fsr4Context*>(std::calloc(1, sizeof(Fsr4Context)));
    if (c == nullptr) {
        return FFX_API_RETURN_ERROR;
    }
    c->iface = *g_fsr4_backend_interface;
    c->maxRenderSize = create->maxRenderSize;
    c->maxUpscaleSize = create->maxUpscaleSize;
    c->flags = create->flags;
    c->valid = true;
    const FfxEffectBindlessConfig bindless{0, 0, 0, 1};
    if (c->iface.fpCreateBackendContext == nullptr ||
        c->iface.fpCreateBackendContext(&c->iface, FFX_EFFECT_FSR4UPSCALER, &bindless, &c->effectId) != FFX_OK) {
        std::free(c);
        return FFX_API_RETURN_ERROR;
    }
    // The back-end context goes first, because its table is inside `c`. The caller's handle is
    // written on success alone, so a failed call leaves it as it was.
    if (create_internal_resources(c) != FFX_OK) {
        c->iface.fpDestroyBackendContext(&c->iface, c->effectId);
        std::free(c);
        return FFX_API_RETURN_ERROR;
    }
    *context = c;
    return FFX_API_RETURN_OK;
}

uint32_t ffxFsr4V07DestroyContext(ffxContext* context) {
    if (context == nullptr || *context == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    auto* c = static_cast<Fsr4Context*>(*context);
    if (c->valid) {
        // The textures and buffers are not destroyed one by one here; ending the back-end context
        // is what has to release them. It must happen before `c` is freed, since the table lives
        // there.
        c->iface.fpDestroyBackendContext(&c->iface, c->effectId);
    }
    std::free(c);
    *context = nullptr;
    return FFX_API_RETURN_OK;
}

uint32_t ffxFsr4V07Dispatch(ffxContext* context, const ffxApiHeader* desc) {
    if (context == nullptr || *context == nullptr || desc == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    auto* c = static_cast<Fsr4Context*>(*context);
    if (!c->valid || !c->resources_ok) {
        return FFX_API_RETURN_ERROR;
    }
    const auto* d = reinterpret_cast<const ffxDispatchDescUpscale*>(FindHeader(desc, FFX_API_DISPATCH_DESC_TYPE_UPSCALE));
    if (d == nullptr || d->commandList == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    FfxApiDimensions2D upscale = d->upscaleSize;
    // A zero is replaced for each axis on its own, so a caller may give one side and take the
    // maximum for the other.
    upscale.width = upscale.width != 0 ? upscale.width : c->maxUpscaleSize.width;
    upscale.height = upscale.height != 0 ? upscale.height : c->maxUpscaleSize.height;
    FfxFsr4Dot4Schedule dot4{};
    if (d->renderSize.width == 0 || d->renderSize.height == 0 || d->renderSize.width > c->maxRenderSize.width ||
        d->renderSize.height > c->maxRenderSize.height || upscale.width > c->maxUpscaleSize.width ||
        upscale.height > c->maxUpscaleSize.height ||
        !ffxFsr4BuildDot4Schedule(upscale.width, upscale.height, &dot4)) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    Fsr4V07::FfxInterface* iface = &c->iface;
    const Fsr4V07::FfxApiResource* images[4] = {&d->color, &d->depth, &d->motionVectors, &d->output};
    Fsr4V07::FfxResourceInternal caller[4] = {};
    // An image that is null or cannot be registered ends the frame, and the unregister call gives
    // back those registered before it.
    for (uint32_t i = 0; i < 4; ++i) {
        if (images[i]->resource == nullptr ||
            iface->fpRegisterResource(iface, images[i], c->effectId, &caller[i]) != FFX_OK) {
            iface->fpUnregisterResources(iface, d->commandList, c->effectId);
            return FFX_API_RETURN_ERROR;
        }
    }
    // One job record reused for every job: it is copied when scheduled.
    Fsr4V07::FfxGpuJobDescription job;
    if (RecordFrame(c, *d, upscale, dot4, caller, job) != FFX_OK) {
        iface->fpUnregisterResources(iface, d->commandList, c->effectId);
        return FFX_API_RETURN_ERROR;
    }
    const FfxErrorCode executed = iface->fpExecuteGpuJobs(iface, d->commandList, c->effectId);
    // Runs even when execution failed, so the caller's images do not stay registered; both results
    // are checked afterwards.
    const FfxErrorCode released = iface->fpUnregisterResources(iface, d->commandList, c->effectId);
    if (executed != FFX_OK || released != FFX_OK) {
        return FFX_API_RETURN_ERROR;
    }
    // Reached after full success, so a failed frame keeps the old index and the next one reads the
    // same recurrent texture again.
    c->previous_pre_exposure = PreExposureOf(*d);
    c->auto_exposure_last_enabled = d->enableAutoExposure;
    c->recurrent_idx = 1 - c->recurrent_idx;
    return FFX_API_RETURN_OK;
}

uint32_t ffxFsr4V07Query(ffxContext, ffxApiHeader* desc) {
    if (desc == nullptr) {
        return FFX_API_RETURN_ERROR_PARAMETER;
    }
    for (ffxApiHeader* h = desc; h != nullptr; h = h->pNext) {
        if (h->type == FFX_API_QUERY_DESC_TYPE_UPSCALE_GETJITTERPHASECOUNT) {
            auto* q = reinterpret_cast<ffxQueryDescUpscaleGetJitterPhaseCount*>(h);
            int32_t count = 8;
            if (q->renderWidth != 0) {
                const float r = static_cast<float>(q->displayWidth) / static_cast<float>(q->renderWidth);
                // Eight phases times the area ratio: 1280 to 1920 is 1.5, so 8 * 2.25 = 18. The
                // cap is tested as a float, since converting a value too large for int32_t is
                // undefined, and a display width of 0 still yields 1.
                const float phases = std::ceil(8.0f * r * r);
                count = phases >= 256.0f ? 256 : std::max(1, static_cast<int32_t>(phases));
            }
            if (q->pOutPhaseCount != nullptr) {
                *q->pOutPhaseCount = count;
            }
        } else if (h->type == FFX_API_QUERY_DESC_TYPE_UPSCALE_GETJITTEROFFSET) {
            auto* q = reinterpret_cast<ffxQueryDescUpscaleGetJitterOffset*>(h);
            if (q->pOutX != nullptr && q->pOutY != nullptr) {
                // A phase count of 0 is taken as 1; 64 bits keep INT_MIN % -1 defined.
                const int64_t phases = q->phaseCount != 0 ? q->phaseCount : 1;
                // Wraps the index into the sequence. The remainder takes the sign of the index, so
                // a negative one can come out below 0 and gets the fixed offset of -0.5.
                const int64_t i = int64_t{q->index} % phases;
                if (i < 0) {
                    *q->pOutX = -0.5f;
                    *q->pOutY = -0.5f;
                } else {
                    // Starts at 1 because 0 would give the corner -0.5 on both axes. Index 0
                    // therefore gives x = 0 and y of about -0.167.
                    const uint32_t n = static_cast<uint32_t>(i) + 1;
                    *q->pOutX = static_cast<float>(RadicalInverse(n, 2) - 0.5);
                    *q->pOutY = static_cast<float>(RadicalInverse(n, 3) - 0.5);
                }
            }
        }
        return FFX_API_RETURN_OK;
    }
    return FFX_API_RETURN_ERROR_PARAMETER;
}

bool ffxFsr4GetDebugResource(ffxContext* context, uint32_t which, Fsr4V07::FfxApiResource* out) {
    if (context == nullptr || *context == nullptr || out == nullptr) {
        return false;
    }
    auto* c = static_cast<Fsr4Context*>(*context);
    if (!c->valid || !c->resources_ok || c->iface.fpGetResource == nullptr ||
        c->iface.fpGetResourceDescription == nullptr) {
        return false;
    }
    Fsr4V07::FfxResourceInternal resource{};
    if (which == FFX_FSR4_DEBUG_RESOURCE_HISTORY) {
        resource = c->ri_history;
    } else if (which == FFX_FSR4_DEBUG_RESOURCE_REPROJECTED) {
        resource = c->ri_reprojected;
    } else {
        return false;
    }
    *out = c->iface.fpGetResource(&c->iface, resource);
    // Replaces the description that came with the resource. `out` has been written even when the
    // size check below returns false.
    out->description = c->iface.fpGetResourceDescription(&c->iface, resource);
    return out->resource != nullptr && out->description.width != 0 && out->description.height != 0;
}

uint32_t ffxFsr4V07Configure() {
    return FFX_API_RETURN_OK;
}

// Converts to 16-bit float bits, returned in the low half of the int. Extra mantissa bits are cut
// off, not rounded.
int float_to_half(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u) {
        // NaN: the top mantissa bits survive; a NaN they would turn into infinity stays a NaN.
        const uint32_t mantissa = (magnitude >> 13) & 0x3FFu;
        return static_cast<int>(sign | 0x7C00u | (mantissa != 0 ? mantissa : 1u));
    }
    const float abs_value = std::bit_cast<float>(magnitude);
    // 65504 is the largest finite half, so anything above it becomes infinity, even 65505, which
    // rounding to nearest would bring back.
    if (abs_value > 65504.0f) {
        return static_cast<int>(sign | 0x7C00u);
    }
    if (magnitude >= 0x38800000u) { // 2^-14: normal halves keep the exponent and the top 10 mantissa bits
        // Moves the exponent from bias 127 to bias 15: 1.0 has 127 stored, which becomes 15 and
        // gives 0x3C00, and 0.25 gives 0x3400.
        const uint32_t exponent = ((magnitude >> 23) - 127 + 15) << 10;
        return static_cast<int>(sign | exponent | ((magnitude >> 13) & 0x3FFu));
    }
    // Subnormal halves count units of 2^-24, truncated.
    const uint32_t mantissa = static_cast<uint32_t>(abs_value * 16777216.0f);
    return static_cast<int>(sign | mantissa);
}

} // extern "C"
