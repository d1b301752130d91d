// Control of the test-only effects library (fake_ffx316_effects.cpp), reached by the tests through
// dlsym on their own handle of the same file the context loads, so both share its state.
#pragma once

#include <cstdint>

#include "ffx_vk_fsr3_3_1_6_effects.h"

/// The colour the interpolation's previous frame is cleared to when the context is created.
inline constexpr float kFakePreviousClear[4] = {0.2f, 0.4f, 0.6f, 0.8f};

extern "C" {

enum FakeEffectsStep : int32_t {
    kFakeNoFailure = 0,
    kFakeOpticalFlowCreate,
    kFakeInterpolationCreate,
    kFakeOpticalFlowDescribe,
    kFakeInterpolationDescribe,
    kFakeOpticalFlowDispatch,
    kFakeInterpolationPrepare,
    kFakeInterpolationDispatch,
};

/// Shared images in the context's order: opticalFlowVector, opticalFlowScd, dilatedDepth,
/// dilatedMotionVectors, reconstructedPreviousDepth.
enum FakeEffectsBadImage : int32_t {
    kFakeImageGood = 0,
    kFakeImageBuffer,      // described as a buffer
    kFakeImageFormat,      // a format no shared image is made in
    kFakeImageEmpty,       // width 0
};

struct FakeEffectsRecord {
    uint32_t opticalFlowDispatches;
    uint32_t prepares;
    uint32_t dispatches;
    uint32_t liveContexts; // effect contexts created and not yet destroyed
    FfxApiSurfaceFormat backBufferFormat;
    FfxApiSurfaceFormat previousInterpolationSourceFormat;
    FfxRect2D lastInterpolationRect;
    uint64_t lastFrameId;
    float lastPrepareFrameTime; // milliseconds, as the last prepare received it
    uint32_t interpolationCreations; // frame interpolation contexts created, one per frame-generation context
};

typedef void (*FakeEffectsResetFunc)();
typedef void (*FakeEffectsFailAtFunc)(int32_t step, FfxErrorCode code);
typedef void (*FakeEffectsBadImageFunc)(int32_t image, int32_t kind);
typedef void (*FakeEffectsGetRecordFunc)(FakeEffectsRecord* record);

/// Clears failures and the record.
void fakeEffectsReset();
void fakeEffectsFailAt(int32_t step, FfxErrorCode code);
void fakeEffectsBadImage(int32_t image, int32_t kind);
void fakeEffectsGetRecord(FakeEffectsRecord* record);

} // extern "C"
