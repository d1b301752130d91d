// Seams of the FSR 3.1.5 bridge that its tests reach: the Vulkan entry points it records and
// allocates through, and what it holds per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffx_vk_fsr3_3_1_5_bridge.h"
#include "ffx_vk_resources.h"

namespace FfxVkFsr3_3_1_5Internal {

/// The Vulkan entry points the bridge records and allocates through; the loader's by default. Tests
/// put a recording wrapper around the commands, or present another memory-type layout.
using BridgeDispatch = FfxVkResources::Calls;
BridgeDispatch LoaderDispatch();
/// Replaces the bridge's entry points; before any other call on it.
void SetDispatch(FfxVkFsr3_3_1_5Bridge* bridge, const BridgeDispatch& dispatch);

/// What the bridge holds per frame, by frame id, and its staging buffers still alive.
struct LiveObjects {
    std::vector<uint64_t> descriptorSetFrames;
    std::vector<uint64_t> constantBufferFrames;
    std::vector<const void*> constantBuffers;
    size_t stagingBuffers;
};
LiveObjects Live(FfxVkFsr3_3_1_5Bridge* bridge);

/// The Vulkan objects behind an internal index; all null when there is none.
struct ResourceHandles {
    VkImage image;
    VkBuffer buffer;
    VkImageView srvView;
    size_t uavViews;
    VkMemoryPropertyFlags memoryProperties;
    VkImageLayout imageLayout;
};
ResourceHandles Handles(FfxVkFsr3_3_1_5Bridge* bridge, int32_t internalIndex);

} // namespace FfxVkFsr3_3_1_5Internal
