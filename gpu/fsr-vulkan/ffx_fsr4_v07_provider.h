// The FSR 4 v07 upscaler: an FFX-API-shaped context (create, dispatch, query, destroy) that owns the
// model's persistent resources and turns each upscale request into a fixed graph of up to 16
// compute jobs (automatic exposure, pre pass, twelve model passes, post pass, sharpening). It does
// no Vulkan work itself: everything goes through the back end's table (`Fsr4V07::FfxInterface`).
// A context is used by one thread at a time; results are FFX API codes (0 ok, 1 error, 6 parameter).
#pragma once

#include <cstdint>

#include "ffx_fsr4_v07_interface.h"

namespace Fsr4V07 {

inline constexpr uint64_t FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE = 0x00010000;
inline constexpr uint64_t FFX_API_DISPATCH_DESC_TYPE_UPSCALE = 0x00010001;
inline constexpr uint64_t FFX_API_QUERY_DESC_TYPE_UPSCALE_GETJITTERPHASECOUNT = 0x00010004;
inline constexpr uint64_t FFX_API_QUERY_DESC_TYPE_UPSCALE_GETJITTEROFFSET = 0x00010005;

inline constexpr uint32_t FFX_API_RETURN_OK = 0;
inline constexpr uint32_t FFX_API_RETURN_ERROR = 1;
inline constexpr uint32_t FFX_API_RETURN_ERROR_PARAMETER = 6;

struct ffxApiHeader {
    uint64_t type;
    ffxApiHeader* pNext;
};

struct FfxApiDimensions2D {
    uint32_t width;
    uint32_t height;
};

struct FfxApiFloatCoords2D {
    float x;
    float y;
};

struct ffxCreateContextDescUpscale {
    ffxApiHeader header;
    uint32_t flags;
    FfxApiDimensions2D maxRenderSize;
    FfxApiDimensions2D maxUpscaleSize;
};

struct ffxDispatchDescUpscale {
    ffxApiHeader header;
    void* commandList; // the VkCommandBuffer
    FfxApiResource color;
    FfxApiResource depth;
    FfxApiResource motionVectors;
    FfxApiResource exposure;
    FfxApiResource reactive;
    FfxApiResource transparencyAndComposition;
    FfxApiResource output;
    FfxApiFloatCoords2D jitterOffset;
    FfxApiFloatCoords2D motionVectorScale;
    FfxApiDimensions2D renderSize;
    FfxApiDimensions2D upscaleSize; // 0 in a component: the maximum
    bool enableSharpening;
    bool enableAutoExposure;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    bool reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    uint32_t flags;
};

struct ffxQueryDescUpscaleGetJitterPhaseCount {
    ffxApiHeader header;
    uint32_t displayWidth;
    uint32_t renderWidth;
    int32_t* pOutPhaseCount;
};

struct ffxQueryDescUpscaleGetJitterOffset {
    ffxApiHeader header;
    int32_t index;
    int32_t phaseCount; // 0 is taken as 1
    float* pOutX;
    float* pOutY;
};

enum FfxFsr4DebugResource_e : uint32_t {
    FFX_FSR4_DEBUG_RESOURCE_HISTORY = 0,
    FFX_FSR4_DEBUG_RESOURCE_REPROJECTED = 1,
};

/// The provider's context, zero-filled on the heap by `ffxFsr4V07CreateContext`.
struct Fsr4Context {
    FfxInterface iface;
    uint32_t effectId;
    FfxApiDimensions2D maxRenderSize;
    FfxApiDimensions2D maxUpscaleSize;
    uint32_t flags;
    bool valid;
    FfxResourceInternal ri_scratch;
    FfxResourceInternal ri_initializer;
    FfxResourceInternal ri_history;
    FfxResourceInternal ri_recurrent[2];
    FfxResourceInternal ri_reprojected;
    FfxResourceInternal ri_rcas_temp;
    FfxResourceInternal ri_exposure;
    FfxResourceInternal ri_spd_atomic;
    FfxResourceInternal ri_spd_mip5;
    int recurrent_idx;
    float previous_pre_exposure;
    bool auto_exposure_last_enabled;
    bool resources_ok;
};

} // namespace Fsr4V07

extern "C" {

typedef void* ffxContext;

/// The back end the next `ffxFsr4V07CreateContext` copies; set and cleared by the caller around it.
extern Fsr4V07::FfxInterface* g_fsr4_backend_interface;

void ffxFsr4V07SetBackendInterface(Fsr4V07::FfxInterface* iface);
uint32_t ffxFsr4V07CreateContext(ffxContext* context, const Fsr4V07::ffxApiHeader* desc);
uint32_t ffxFsr4V07DestroyContext(ffxContext* context);
/// Records one frame into `commandList` of the dispatch description; the back end's frame must be
/// begun. A failure leaves the carried state (recurrent image, exposure history) unchanged.
uint32_t ffxFsr4V07Dispatch(ffxContext* context, const Fsr4V07::ffxApiHeader* desc);
uint32_t ffxFsr4V07Query(ffxContext context, Fsr4V07::ffxApiHeader* desc);
bool ffxFsr4GetDebugResource(ffxContext* context, uint32_t which, Fsr4V07::FfxApiResource* out);
uint32_t ffxFsr4V07Configure();
/// The 16-bit float of `value`, rounded toward zero; above 65504 in magnitude, infinity.
int float_to_half(float value);

} // extern "C"
