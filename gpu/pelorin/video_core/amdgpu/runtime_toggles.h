// The runtime's mask of switched-off optimisations: each set bit switches one optimisation off
// at its use sites. Zero unless the runtime's toggle watcher changes it.
//
// Every bit the GPU library tests is named here, and only here. Bit 0 is the runtime's own (its
// range queries' per-thread cache, runtime_gpu_services.h). Two components may read one bit: 10
// and 42 each switch off a related pair of optimisations.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/types.h"
#include "runtime_gpu_services.h" // runtime_disabled_optimizations, the runtime's

namespace AmdGpu {

/// Bits read by the shader recompiler.
enum RecompilerOptimizationBit : u32 {
    OptFetchShaderCache = 1, // every fetch subroutine is parsed afresh
};

/// Bits read by the host copy pool.
enum CopyPoolOptimizationBit : u32 {
    OptCopyPool = 17, // the pool is off: its work runs inline on the caller
};

/// Bits read by the command processor.
enum OptimizationBit : u32 {
    OptAsyncFences = 18,   // end-of-pipe fences written by the host copy pool
    OptOrderedFences = 38, // fences queued on the draw pipe
    OptPendingWrites = 39, // memory waits answered from queued writes
    OptFenceAfterCopies = 41, // recording-thread fences after the scheduler's host copies
    OptOrderedWrites = 42, // data writes, DMA and flips queued on the draw pipe
};

/// Bits read by the Vulkan scheduler and its recorder.
enum SchedulerOptimizationBit : u32 {
    OptPollRefreshInterval = 3, // the device is asked on every poll of an unready deferred operation
    OptThreadedRecording = 4,   // commands are recorded directly even on a threaded scheduler
    OptRecordPrefetch = 32,     // no cache prefetch after placing a recorded command
    OptWaitDeferredSignals = 49, // WaitDeferredSignals returns at once
};

/// Bits read by the transfer runtime.
enum TransferOptimizationBit : u32 {
    OptAccessMemos = 9,    // no access and resource memos: every declaration and lookup searches
    OptReadRounding = 11,  // read ranges are kept exactly, not widened to 4 KiB pages
};

/// Bits read by the buffer cache.
enum BufferCacheOptimizationBit : u32 {
    OptCopyPoolUploads = 8,     // uploads and image-upload staging copy on the recording thread
    OptImageMissCache = 10,     // every texel-buffer bind asks the texture cache for an image
    OptStreamReserve = 14,      // stream copies are made at once instead of reserved and deferred
    OptRecordedHostCopies = 19, // small guest copies go to the copy pool, never to the recorder
    OptFaultWindow = 16,        // a CPU write fault unprotects only its own page, not a window
};

enum TextureCacheOptimizationBit : u32 {
    OptFindImageCache = 7,        // every image lookup walks the page table
    OptUpdateImageFastPath = 30,  // every image update takes the cache lock
    OptTextureViewMemo = 33,      // texture binding never reuses the view memo
};

/// Bits read by the pipeline cache.
enum PipelineCacheOptimizationBit : u32 {
    OptKeyRegisterMemo = 58, // every key refresh decodes its registers, changed or not
    OptLastPipeline = 59,    // every pipeline lookup hashes its key, even the last one looked up
    OptSearchSerialAdopt = 60, // a program's search memo keeps the serial of the record it was searched with
};

/// Bits read by the rasterizer.
enum RasterizerOptimizationBit : u32 {
    OptTargetMemo = 10,     // every render target is looked up (results are still memoised)
    OptPreparedInputs = 12, // vertex inputs are always read from the registers
    OptPreparedDraws = 13,  // no prepared draw is handed to the command thread
    OptBeginMemo = 44,      // every draw builds its rendering pass afresh
    OptVertexInputMemo = 56, // every draw records its dynamic vertex input, changed or not
    OptViewportMemo = 62,    // every draw rebuilds its viewports and scissors from the registers
    OptFixedFunctionMemo = 63, // every draw sets its depth, stencil, primitive and blend state from the registers
    OptRegisterMarks = 6,   // the draw memos and the pipeline key memo compare registers no write marked
    OptMultiCopyShader = 43, // the copy program's replacement never dispatches the multi-copy program
    // Binding buffers, textures and samplers.
    OptImageDescCache = 5,  // every T# rebuilds its texture-cache request
    OptSamplerMemo = 61,    // every S# is looked up in the texture cache (its lock and hash)
    OptTextureSets = 45,    // a stage's images are never replayed from a texture set
    OptTextureMemo = 2,     // a draw never replays the last draw's image and sampler descriptors
    OptDrawMemo = 15,       // a draw equal to the last one is never replayed: every draw records its state
    OptSceneAttachmentsOnly = 47, // the scene-reduction test examines all eight colour slots
    OptSceneRedirect = 48,  // sampled scene textures are never redirected to proxies
    OptSceneLodBias = 57,   // scene draws get no upscaler LOD bias
    OptSceneHalfResolution = 50, // 960x540 targets get no scene proxies
    // The texture bind helper.
    OptTextureBindHelper = 34, // textures are always bound on the recording thread
    OptEarlyDrawInputs = 35,   // vertex and index buffers are not resolved while the helper binds
};

/// Bits read by the rasterizer's draw pipe.
enum DrawPipeOptimizationBit : u32 {
    OptConstantRing = 36,      // no small buffer is copied into the constant ring
    OptDrawPipe = 37,          // nothing is posted to the draw pipe: every draw is recorded inline
    OptPipeDispatches = 40,    // dispatches are recorded inline
    OptPipeFilteredDraws = 42, // special passes and depth-stencil copies are performed inline
    OptPipeIndirect = 46,      // indirect draws and dispatches are recorded inline
};

/// Bits read by the temporal upscaler.
enum UpscalerOptimizationBit : u32 {
    OptUpscaler = 24,          // the upscaler counts as not active
    OptUpscalerJitter = 25,    // no sub-pixel jitter
    OptNegatedJitter = 26,     // FSR 3.1 and DLSS get the jitter negated
    OptReactiveMask = 27,      // no reactive mask
    OptShowReactiveMask = 28,  // the merge shows the reactive mask
    OptObjectMotionRecords = 29, // object motion writes no parameter records
    // The camera-motion debug overlay's view mode: the lowest set bit of these four gives mode 1
    // to 4 (raw depth, linear depth, reprojected frame, reprojection error), none gives 0.
    OptMotionOverlayRawDepth = 20,
    OptMotionOverlayLinearDepth = 21,
    OptMotionOverlayReprojected = 22,
    OptMotionOverlayError = 23,
    // TAA shader variants, bits 0 to 4 of the pass's variant field.
    OptTaaTonemappedBlend = 51, // blend in the tonemapped domain
    OptTaaYCoCgClip = 52,       // clip history to the YCoCg box instead of a per-channel clamp
    OptTaaVarianceBox = 53,     // with the YCoCg clip: narrow the box to mean +- gamma sigma
    OptTaaGaussianCurrent = 54, // current colour from a 3x3 Gaussian instead of a bilinear sample
    OptTaaNoNearerHistory = 55, // no acceptance of nearer history under small motion
};

inline bool OptimizationDisabled(u32 bit) {
    return ((runtime_disabled_optimizations.load(std::memory_order_relaxed) >> bit) & 1) != 0;
}

inline constexpr u64 ToggleBit(u32 bit) {
    return u64{1} << bit;
}

} // namespace AmdGpu
