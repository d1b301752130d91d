// The FSR 3.1.5 bridge's state and the helpers its units share (the table and frame calls in
// ffx_vk_fsr3_3_1_5_bridge.cpp, the resources in ffx_vk_fsr3_3_1_5_bridge_resources.cpp, the
// recording of jobs in ffx_vk_fsr3_3_1_5_bridge_jobs.cpp); no other unit includes it.
//
// Locks: each of the bridge's core tables (resource slots, staged constants, descriptor sets,
// staging uploads) guards itself with a mutex of its own; `mutex` guards the scheduled jobs, the
// registered imports and the spare records. No call holds two of these at once, and none holds one
// while it destroys Vulkan objects. The frame id is atomic. A record found in a table stays valid
// until its slot is freed, which the caller orders (an effect does not destroy a resource its
// scheduled jobs still name, and frames retire only when the GPU finished them).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <vulkan/vulkan.h>

#include "ffx_vk_fsr3_3_1_5_bridge.h"
#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "ffx_vk_frame_retirement.h"
#include "ffx_vk_resources.h"
#include "ffx_vk_slot_table.h"
#include "ffx_vk_staging.h"

namespace FfxVkFsr3_3_1_5BridgeImpl {

/// A slot's resource: the bridge's own image or buffer with its memory (`owned`), or an imported
/// image of the caller's; the views are the bridge's either way.
struct BridgeResource {
    FfxApiResourceDescription description{};
    VkImage image = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    FfxVkResources::Memory memory;
    VkImageView srvView = VK_NULL_HANDLE;
    std::vector<VkImageView> uavViews;
    FfxApiResourceState currentState = 0;
    VkImageLayout imageLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageLayout restoreLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    FfxApiResourceState restoreState = 0;
    bool owned = false;
    bool imported = false;
};

struct BridgePipeline {
    FfxVkFsr3_3_1_5Pipeline pipeline{};
};

/// A slot holding initial data on its way to a resource: freed once the frame that recorded its
/// copy is retired (the GPU may read it until then).
struct StagingUpload {
    int32_t index;
    const BridgeResource* record;
};

using Resources = FfxVkResources::SlotTable<BridgeResource, FfxVkResources::Growable, FfxVkResources::OwnedMutex>;
using Constants = FfxVkResources::Staging<FfxVkResources::Growable, FfxVkResources::OwnedMutex>;
using DescriptorSets =
    FfxVkResources::FrameRetirement<FfxVkFsr3_3_1_5DescriptorSet, FfxVkResources::Growable, FfxVkResources::OwnedMutex>;
using StagingUploads =
    FfxVkResources::FrameRetirement<StagingUpload, FfxVkResources::Growable, FfxVkResources::OwnedMutex>;

} // namespace FfxVkFsr3_3_1_5BridgeImpl

struct FfxVkFsr3_3_1_5Bridge {
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    const VkAllocationCallbacks* allocationCallbacks = nullptr;
    /// The entry points the bridge records and allocates through (a test's may stand in).
    FfxVkResources::Calls calls{};
    /// Slot i holds internal index i + 1.
    FfxVkFsr3_3_1_5BridgeImpl::Resources resources;
    FfxVkFsr3_3_1_5BridgeImpl::Constants constants;
    FfxVkFsr3_3_1_5BridgeImpl::DescriptorSets descriptorSets;
    FfxVkFsr3_3_1_5BridgeImpl::StagingUploads stagingUploads;
    std::atomic<uint64_t> activeFrameId{0};

    std::mutex mutex;
    std::vector<FfxGpuJobDescription> jobs;
    std::vector<int32_t> registeredImportedResources;
    // Records of released imports and retired descriptor sets, reused so that steady frames allocate
    // nothing; they hold no Vulkan objects.
    std::vector<std::unique_ptr<FfxVkFsr3_3_1_5BridgeImpl::BridgeResource>> spareImports;
    std::vector<std::unique_ptr<FfxVkFsr3_3_1_5DescriptorSet>> spareDescriptorSets;
};

namespace FfxVkFsr3_3_1_5BridgeImpl {

using Bridge = FfxVkFsr3_3_1_5Bridge;
using FfxVkResources::kShaderReadWrite;

inline Bridge* FromTable(FfxInterface* table) {
    return table != nullptr ? static_cast<Bridge*>(table->device) : nullptr;
}

inline FfxVkResources::Device DeviceOf(const Bridge* bridge) {
    return {bridge->device, bridge->physicalDevice, bridge->allocationCallbacks, &bridge->calls};
}

/// How long a record made now is held: until the active frame is retired, or (before the first
/// frame, id 0) until the bridge goes.
inline FfxVkResources::Hold HoldForActiveFrame(const Bridge* bridge) {
    const uint64_t frame = bridge->activeFrameId.load();
    return frame != 0 ? FfxVkResources::Hold::ForFrame(frame) : FfxVkResources::Hold::Unassigned();
}

/// A spare record from `spares` (one of the bridge's lists, under its mutex), else a new one;
/// null when out of memory.
template <typename T>
std::unique_ptr<T> TakeSpare(Bridge* bridge, std::vector<std::unique_ptr<T>>& spares) {
    {
        std::scoped_lock lock{bridge->mutex};
        if (!spares.empty()) {
            std::unique_ptr<T> spare = std::move(spares.back());
            spares.pop_back();
            return spare;
        }
    }
    return FfxVkResources::Growable::Make<T>();
}

/// Keeps `record` (holding no Vulkan object) in `spares` for the next `TakeSpare`.
template <typename T>
void KeepSpare(Bridge* bridge, std::vector<std::unique_ptr<T>>& spares, std::unique_ptr<T> record) {
    std::scoped_lock lock{bridge->mutex};
    spares.push_back(std::move(record));
}

/// The resource at internal index `index`; null when there is none.
inline BridgeResource* lookup_resource(Bridge* bridge, int32_t index) {
    return index > 0 ? bridge->resources.Get(static_cast<uint32_t>(index) - 1) : nullptr;
}

inline uint32_t Layers(const FfxApiResourceDescription& description) {
    return description.depth > 1 ? description.depth : 1;
}

inline VkImageSubresourceRange WholeImage(const BridgeResource& record) {
    return {VK_IMAGE_ASPECT_COLOR_BIT, 0, record.description.mipCount, 0, Layers(record.description)};
}

// The resources (ffx_vk_fsr3_3_1_5_bridge_resources.cpp).

/// `fpCreateResource`: a slot for a new image or buffer, with its initial data written or staged.
FfxErrorCode CreateResource(FfxInterface* table, const FfxCreateResourceDescription* description,
                            FfxResourceInternal* out);
/// A slot for the caller's image (checked by the caller) with views of the bridge's; its record's
/// address is the token; null when a view or the record could not be made.
void* ImportImage(Bridge* bridge, const FfxVkFsr3_3_1_5ImportedImageDescription& description,
                  FfxApiSurfaceFormat format);
/// The internal index of the slot whose record is `token`; 0 when none is.
int32_t IndexOfToken(Bridge* bridge, const void* token);
/// Destroys the views, and for the bridge's own resource the image or buffer with its memory.
void destroy_resource_objects(Bridge* bridge, BridgeResource* record);
/// Empties slot `index` (when it holds `expected`, if given) and destroys what it held, outside
/// every lock; an import's record is kept for the next import.
void FreeSlot(Bridge* bridge, int32_t index, const BridgeResource* expected = nullptr);


/// Records the barrier that takes `record` to `wanted` when it is not there yet; false when the
/// record has no image.
bool ensure_image_layout(Bridge* bridge, VkCommandBuffer cmd, BridgeResource& record, VkImageLayout wanted);

/// The layout an image takes in FidelityFX state `state`.
VkImageLayout LayoutForState(FfxApiResourceState state);

/// Records one scheduled job (ffx_vk_fsr3_3_1_5_bridge_jobs.cpp).
FfxErrorCode ExecuteJob(Bridge* bridge, VkCommandBuffer cmd, const FfxGpuJobDescription& job);

} // namespace FfxVkFsr3_3_1_5BridgeImpl
