// The optical-flow and frame-interpolation effects of the FidelityFX SDK 2.3.0, built with the prefix
// `ffxVk316`: the records their entry points take, declared from what the FSR 3.1.6 frame-generation
// context fills and reads, and the four shader-blob functions the effects call back into the program
// while they build their pipelines. The effects are vendor code in a library of their own (see
// ffx_vk_fsr3_3_1_6_framegen.h); they reach the GPU only through the `FfxInterface` each description
// carries, which is the FSR 3.1.5 bridge's.
#pragma once

#include <cstdint>

#include "ffx_vk_fsr3_3_1_5_interface.h"

extern "C" {

struct FfxDimensions2D {
    uint32_t width;
    uint32_t height;
};
struct FfxFloatCoords2D {
    float x;
    float y;
};
struct FfxRect2D {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};
typedef float FfxFloat32x3[3];

/// The effects' own state, kept by their caller (the SDK sizes them; 512 KiB each).
struct FfxOpticalflowContext {
    uint32_t data[512 * 1024 / sizeof(uint32_t)];
};
struct FfxFrameInterpolationContext {
    uint32_t data[512 * 1024 / sizeof(uint32_t)];
};

struct FfxOpticalflowContextDescription {
    FfxInterface backendInterface;
    uint32_t flags;
    FfxDimensions2D resolution;
};

struct FfxOpticalflowSharedResourceDescriptions {
    FfxCreateResourceDescription opticalFlowVector;
    FfxCreateResourceDescription opticalFlowSCD;
};

struct FfxOpticalflowDispatchDescription {
    FfxCommandList commandList;
    FfxApiResource color;
    FfxApiResource opticalFlowVector;
    FfxApiResource opticalFlowSCD;
    bool reset;
    int32_t backbufferTransferFunction; // FfxApiBackbufferTransferFunction
    FfxFloatCoords2D minMaxLuminance;
};

struct FfxFrameInterpolationContextDescription {
    uint32_t flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D displaySize;
    FfxApiSurfaceFormat backBufferFormat;
    FfxApiSurfaceFormat previousInterpolationSourceFormat;
    FfxInterface backendInterface;
};

struct FfxFrameInterpolationSharedResourceDescriptions {
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
};

struct FfxFrameInterpolationPrepareDescription {
    uint32_t flags;
    FfxCommandList commandList;
    FfxDimensions2D renderSize;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    float frameTimeDelta;
    float cameraNear;
    float cameraFar;
    float viewSpaceToMetersFactor;
    float cameraFovAngleVertical;
    FfxApiResource depth;
    FfxApiResource motionVectors;
    uint64_t frameID;
    FfxApiResource dilatedDepth;
    FfxApiResource dilatedMotionVectors;
    FfxApiResource reconstructedPrevDepth;
    FfxFloat32x3 cameraPosition;
    FfxFloat32x3 cameraUp;
    FfxFloat32x3 cameraRight;
    FfxFloat32x3 cameraForward;
};

struct FfxFrameInterpolationDispatchDescription {
    uint32_t flags;
    FfxCommandList commandList;
    FfxDimensions2D displaySize;
    FfxDimensions2D renderSize;
    FfxApiResource currentBackBuffer;
    FfxApiResource currentBackBuffer_HUDLess;
    FfxApiResource output;
    FfxRect2D interpolationRect;
    FfxApiResource opticalFlowVector;
    FfxApiResource opticalFlowSceneChangeDetection;
    FfxDimensions2D opticalFlowBufferSize;
    FfxFloatCoords2D opticalFlowScale;
    int32_t opticalFlowBlockSize;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    float frameTimeDelta;
    bool reset;
    int32_t backBufferTransferFunction; // FfxApiBackbufferTransferFunction
    FfxFloatCoords2D minMaxLuminance;
    uint64_t frameID;
    FfxApiResource dilatedDepth;
    FfxApiResource dilatedMotionVectors;
    FfxApiResource reconstructedPrevDepth;
    FfxApiResource distortionField;
};

typedef uint32_t FfxFrameInterpolationPass;
enum : uint32_t {
    FFX_FRAMEINTERPOLATION_PASS_RECONSTRUCT_AND_DILATE = 0,
    FFX_FRAMEINTERPOLATION_PASS_SETUP = 1,
    FFX_FRAMEINTERPOLATION_PASS_RECONSTRUCT_PREV_DEPTH = 2,
    FFX_FRAMEINTERPOLATION_PASS_GAME_MOTION_VECTOR_FIELD = 3,
    FFX_FRAMEINTERPOLATION_PASS_OPTICAL_FLOW_VECTOR_FIELD = 4,
    FFX_FRAMEINTERPOLATION_PASS_DISOCCLUSION_MASK = 5,
    FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION = 6,
    FFX_FRAMEINTERPOLATION_PASS_INPAINTING_PYRAMID = 7,
    FFX_FRAMEINTERPOLATION_PASS_INPAINTING = 8,
    FFX_FRAMEINTERPOLATION_PASS_GAME_VECTOR_FIELD_INPAINTING_PYRAMID = 9,
    FFX_FRAMEINTERPOLATION_PASS_DEBUG_VIEW = 10,
    FFX_FRAMEINTERPOLATION_PASS_COUNT = 11,
};

typedef uint32_t FfxOpticalflowPass;
enum : uint32_t {
    FFX_OPTICALFLOW_PASS_PREPARE_LUMA = 0,
    FFX_OPTICALFLOW_PASS_GENERATE_OPTICAL_FLOW_INPUT_PYRAMID = 1,
    FFX_OPTICALFLOW_PASS_GENERATE_SCD_HISTOGRAM = 2,
    FFX_OPTICALFLOW_PASS_COMPUTE_SCD_DIVERGENCE = 3,
    FFX_OPTICALFLOW_PASS_COMPUTE_OPTICAL_FLOW_ADVANCED_V5 = 4,
    FFX_OPTICALFLOW_PASS_FILTER_OPTICAL_FLOW_V5 = 5,
    FFX_OPTICALFLOW_PASS_SCALE_OPTICAL_FLOW_ADVANCED_V5 = 6,
    FFX_OPTICALFLOW_PASS_COUNT = 7,
};

inline constexpr uint32_t FRAMEINTERPOLATION_SHADER_PERMUTATION_LOW_RES_MOTION_VECTORS = 1u << 0;
inline constexpr uint32_t FRAMEINTERPOLATION_SHADER_PERMUTATION_FORCE_WAVE64 = 1u << 3;
inline constexpr uint32_t OPTICALFLOW_SHADER_PERMUTATION_FORCE_WAVE64 = 1u << 0;

// The effects' entry points, as the effects library exports them.
typedef FfxErrorCode (*FfxVk316OpticalflowContextCreateFunc)(FfxOpticalflowContext* context,
                                                             FfxOpticalflowContextDescription* description);
typedef FfxErrorCode (*FfxVk316OpticalflowGetSharedResourceDescriptionsFunc)(
    FfxOpticalflowContext* context, FfxOpticalflowSharedResourceDescriptions* descriptions);
typedef FfxErrorCode (*FfxVk316OpticalflowContextDispatchFunc)(FfxOpticalflowContext* context,
                                                               const FfxOpticalflowDispatchDescription* description);
typedef FfxErrorCode (*FfxVk316OpticalflowContextDestroyFunc)(FfxOpticalflowContext* context);
typedef FfxErrorCode (*FfxVk316FrameInterpolationContextCreateFunc)(
    FfxFrameInterpolationContext* context, FfxFrameInterpolationContextDescription* description);
typedef FfxErrorCode (*FfxVk316FrameInterpolationGetSharedResourceDescriptionsFunc)(
    FfxFrameInterpolationContext* context, FfxFrameInterpolationSharedResourceDescriptions* descriptions);
typedef FfxErrorCode (*FfxVk316FrameInterpolationPrepareFunc)(
    FfxFrameInterpolationContext* context, const FfxFrameInterpolationPrepareDescription* description);
typedef FfxErrorCode (*FfxVk316FrameInterpolationDispatchFunc)(
    FfxFrameInterpolationContext* context, const FfxFrameInterpolationDispatchDescription* description);
typedef FfxErrorCode (*FfxVk316FrameInterpolationContextDestroyFunc)(FfxFrameInterpolationContext* context);

// The shader-blob functions the effects call; the program exports them from its executable.
// Interpolation serves permutation options exactly 1 and passes 0 to 10, optical flow options 0 and
// passes 0 to 6 (anything else: FFX_ERROR_INVALID_ARGUMENT); then a null blob gives
// FFX_ERROR_INVALID_POINTER. The module is read from the effects library's folder and must pass the
// SPIR-V validator; a missing or invalid one is refused like an unknown pass. A served module stays
// valid for the life of the process.
FfxErrorCode ffxVk316FrameInterpolationGetPermutationBlobByIndex(FfxFrameInterpolationPass pass,
                                                                 uint32_t permutationOptions, FfxShaderBlob* blob);
FfxErrorCode ffxVk316FrameInterpolationIsWave64(uint32_t permutationOptions, bool* isWave64);
FfxErrorCode ffxVk316OpticalflowGetPermutationBlobByIndex(FfxOpticalflowPass pass, uint32_t permutationOptions,
                                                          FfxShaderBlob* blob);
FfxErrorCode ffxVk316OpticalflowIsWave64(uint32_t permutationOptions, bool* isWave64);

} // extern "C"
