// Seams of the portable FSR 3.1 interface that its tests reach: the physical-device queries (so a
// test can present a fabricated device), the memory-type rule of the owned images and the count
// of an upscale context's dispatch slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffx_vk_portable.h"

namespace FfxVkPortable {

/// The physical-device queries the capability read uses; `LoaderQueries` gives the loader's own.
struct PhysicalDeviceQueries {
    PFN_vkGetPhysicalDeviceProperties getProperties;
    PFN_vkGetPhysicalDeviceProperties2 getProperties2;
    PFN_vkGetPhysicalDeviceFeatures2 getFeatures2;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties getQueueFamilyProperties;
    PFN_vkGetPhysicalDeviceFormatProperties getFormatProperties;
};

PhysicalDeviceQueries LoaderQueries();

FfxVkPortableResult QueryDeviceCapabilities(const PhysicalDeviceQueries& queries, VkPhysicalDevice physicalDevice,
                                            FfxVkPortableDeviceCapabilities* caps);

/// The memory type for an owned image, as the allocator chooses it: among `allowedTypes`, protected
/// and lazily allocated types are skipped, and AMD's device-coherent and uncached ones unless the
/// caller enabled device-coherent memory; the first device-local type wins, else the first allowed
/// one. Returns -1 when no type is allowed.
int32_t ChooseMemoryType(uint32_t allowedTypes, const VkPhysicalDeviceMemoryProperties& properties,
                         bool deviceCoherentEnabled);

/// The dispatch slots (descriptor set, views, event) an upscale context has made so far.
size_t DispatchSlotCount(FfxVkPortableUpscaleContext* context);

/// Magic values in the first eight bytes of a context: a pointer holding another one is refused.
inline constexpr uint64_t kContextMagic = 0x46535233564B4354ull;                // "FSR3VKCT"
inline constexpr uint64_t kFrameGenerationContextMagic = 0x4653523346474354ull; // "FSR3FGCT"

} // namespace FfxVkPortable
