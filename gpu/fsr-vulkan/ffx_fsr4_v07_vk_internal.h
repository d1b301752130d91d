// The v07 back end's limits and what its tests may read of a context, and its shader reflection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffx_fsr4_v07_vk.h"

namespace Fsr4V07::Vk {

inline constexpr uint32_t kFrameSlots = 3;
inline constexpr uint32_t kMaxResources = 192;
inline constexpr uint32_t kMaxExternalImages = 8;
inline constexpr uint32_t kMaxPipes = 32;
inline constexpr uint32_t kMaxJobs = 96;
inline constexpr uint32_t kMaxStaging = 32;
inline constexpr uint32_t kBindingCount = 44;
inline constexpr uint32_t kRegionSize = 524288;
inline constexpr uint32_t kRingSize = kRegionSize * kFrameSlots;
inline constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
inline constexpr uint32_t kQueriesPerSlot = 33;

enum ResKind : uint32_t { RES_NONE = 0, RES_BUFFER = 1, RES_IMAGE = 2 };
enum PipeKind : uint32_t { PIPE_MODEL = 0, PIPE_FULL = 1 };

/// What a context holds, copied out for the back end's tests (read only; one thread, as the table).
struct Probe {
    struct Pipe {
        VkPipeline pipeline;
        VkPipelineLayout layout;
        VkDescriptorSetLayout setLayout;
        PipeKind kind;
        VkBool32 bindingPresent[kBindingCount];
    };
    Pipe pipes[kFfxFsr4VkShaderSlots];
    uint32_t recordingSlot; ///< the frame slot being recorded, kNoFrame when none
    uint32_t framesInUse;
    uint32_t scheduledJobs;
    uint32_t stagingBuffers; ///< uploads whose frame is not retired yet
    uint32_t externalImages;
    VkImageLayout externalLayouts[kMaxExternalImages];
    bool profiling; ///< the timestamp pool exists
    uint64_t profiledFrames;
    const uint8_t* constants; ///< the host mapping of the constant ring, kRingSize bytes
};
/// False for an interface without a context.
bool ProbeContext(const Fsr4V07::FfxInterface* iface, Probe* probe);

/// Makes in `scratch` (kFfxFsr4VkScratchMemorySize bytes, 8-aligned) a context that holds the
/// model's weights and nothing else: what `ffxFsr4VkGetModelInitializer` and
/// `ffxFsr4VkGetPrePassWeights` read, for a table double standing in for the rest of the back end.
/// The memory is borrowed; nothing is to be destroyed.
void* WeightsOnlyContext(void* scratch, const void* initializer, size_t initializerSize, const void* weights,
                         size_t weightsSize);

/// The descriptor-set layout a shader declares, checked against the binding contract of its slot.
struct ShaderLayout {
    uint32_t count;
    VkDescriptorSetLayoutBinding bindings[kBindingCount]; // in id order
    VkBool32 present[kBindingCount];
};

/// The contract's descriptor type of `binding` for shader `slot`; VK_DESCRIPTOR_TYPE_MAX_ENUM when
/// the binding is not allowed.
VkDescriptorType ContractType(uint32_t slot, uint32_t binding);

/// Walks the module and fills `layout` (may be null); VK_ERROR_INVALID_SHADER_NV for a malformed
/// module or a binding outside the contract, VK_ERROR_OUT_OF_HOST_MEMORY.
VkResult reflectShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t slot, ShaderLayout* layout);

} // namespace Fsr4V07::Vk
