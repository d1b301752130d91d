// Seams of the FSR 3.1.6 frame-generation context: where the effects library is looked up, the table
// of its entry points, the command entry point the context records its own barrier with, and what
// the context holds per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ffx_vk_fsr3_3_1_5_bridge.h"
#include "ffx_vk_fsr3_3_1_6_effects.h"
#include "ffx_vk_fsr3_3_1_6_framegen.h"

namespace FfxVkFsr3_3_1_6Internal {

/// The entry points of the effects library; all set, or the library counts as absent.
struct EffectsTable {
    void* library;
    FfxVk316OpticalflowContextCreateFunc opticalflowContextCreate;
    FfxVk316OpticalflowGetSharedResourceDescriptionsFunc opticalflowGetSharedResourceDescriptions;
    FfxVk316OpticalflowContextDispatchFunc opticalflowContextDispatch;
    FfxVk316OpticalflowContextDestroyFunc opticalflowContextDestroy;
    FfxVk316FrameInterpolationContextCreateFunc frameInterpolationContextCreate;
    FfxVk316FrameInterpolationGetSharedResourceDescriptionsFunc frameInterpolationGetSharedResourceDescriptions;
    FfxVk316FrameInterpolationPrepareFunc frameInterpolationPrepare;
    FfxVk316FrameInterpolationDispatchFunc frameInterpolationDispatch;
    FfxVk316FrameInterpolationContextDestroyFunc frameInterpolationContextDestroy;
};

/// Replaces the folder of the effects library and of the shader modules (the executable's folder by
/// default; an empty string restores it). Tests only; not while a context is being created or a blob
/// is being served.
void SetEffectsFolder(const std::string& absoluteFolder);
/// The folder in use; empty when the executable's folder cannot be read.
std::string EffectsFolder();

/// The words of a shader module read from a file, when they make one module the SPIR-V validator
/// (Vulkan 1.2 rules, SPIR-V up to 1.5) accepts with exactly one compute entry point; else false.
bool ModuleFromBytes(const uint8_t* bytes, size_t size, std::vector<uint32_t>* words);

/// Opens the effects library of `EffectsFolder()` and resolves every entry point; false (and a
/// zeroed table) when the file is absent, not trusted, not loadable or incomplete.
bool LoadEffects(EffectsTable* table);
/// Closes the library of a loaded table and zeroes it; a zeroed table is ignored.
void UnloadEffects(EffectsTable* table);

/// The command entry point the context records its layout barrier with; the loader's by default.
/// Tests put a recording wrapper around it after creation.
struct ContextDispatch {
    PFN_vkCmdPipelineBarrier cmdPipelineBarrier;
};
void SetDispatch(FfxVkFsr3_3_1_6FrameGenerationContext* context, const ContextDispatch& dispatch);

/// The context's bridge (its imports, jobs and per-frame objects).
FfxVkFsr3_3_1_5Bridge* Bridge(FfxVkFsr3_3_1_6FrameGenerationContext* context);
/// The five shared images, in the order opticalFlowVector, opticalFlowScd, dilatedDepth,
/// dilatedMotionVectors, reconstructedPreviousDepth.
std::vector<VkImage> SharedImages(FfxVkFsr3_3_1_6FrameGenerationContext* context);

/// What the context holds per frame.
struct FrameState {
    bool prepared;
    uint64_t frameId;
    size_t pendingImports;
    std::vector<std::pair<uint64_t, size_t>> retainedFrames; // frame id, imports; oldest first
};
FrameState Frames(FfxVkFsr3_3_1_6FrameGenerationContext* context);

} // namespace FfxVkFsr3_3_1_6Internal
