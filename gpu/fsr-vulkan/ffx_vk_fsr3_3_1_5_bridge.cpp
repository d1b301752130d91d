// The FSR 3.1.5 bridge: fills the effects' `FfxInterface` table and answers it with Vulkan objects
// of its own, recording the effects' jobs into the caller's command buffer.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ffx_vk_fsr3_3_1_5_bridge_internal.h"
#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "ffx_vk_resources.h"

namespace FfxVkFsr3_3_1_5BridgeImpl {

struct BridgeResource {
    FfxApiResourceDescription description{};
    VkImage image = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize allocationSize = 0;
    VkImageView srvView = VK_NULL_HANDLE;
    std::vector<VkImageView> uavViews;
    VkMemoryPropertyFlags memoryProperties = 0;
    FfxApiResourceState currentState = 0;
    VkImageLayout imageLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageLayout restoreLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    FfxApiResourceState restoreState = 0;
    bool owned = false;
    bool imported = false;
};

struct BridgeConstantBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint64_t frameId = 0;
};

struct BridgeDescriptorSet {
    FfxVkFsr3_3_1_5DescriptorSet descriptorSet{};
    uint64_t frameId = 0;
};

struct BridgePipeline {
    FfxVkFsr3_3_1_5Pipeline pipeline{};
};

// A buffer holding initial data on its way to a resource: freed once the frame that recorded its
// copy is retired (the GPU may read it until then).
struct StagingUpload {
    int32_t index;
    const BridgeResource* record;
    bool copied;
    uint64_t frameId;
};

} // namespace FfxVkFsr3_3_1_5BridgeImpl

struct FfxVkFsr3_3_1_5Bridge {
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    const VkAllocationCallbacks* allocationCallbacks = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<FfxVkFsr3_3_1_5BridgeImpl::BridgeResource>> resources;
    std::vector<std::unique_ptr<FfxVkFsr3_3_1_5BridgeImpl::BridgeConstantBuffer>> constantBuffers;
    std::vector<std::unique_ptr<FfxVkFsr3_3_1_5BridgeImpl::BridgeDescriptorSet>> descriptorSets;
    std::vector<FfxGpuJobDescription> jobs;
    std::vector<int32_t> registeredImportedResources;
    uint64_t activeFrameId = 0;
    std::vector<FfxVkFsr3_3_1_5BridgeImpl::StagingUpload> stagingUploads;
    // Records of released imports and retired descriptor sets, reused so that steady frames allocate
    // nothing; they hold no Vulkan objects.
    std::vector<std::unique_ptr<FfxVkFsr3_3_1_5BridgeImpl::BridgeResource>> spareImports;
    std::vector<std::unique_ptr<FfxVkFsr3_3_1_5BridgeImpl::BridgeDescriptorSet>> spareDescriptorSets;
    FfxVkFsr3_3_1_5Internal::BridgeDispatch dispatch{};
    /// The core's entry points, taken from `dispatch`.
    FfxVkResources::Calls calls{};
};

namespace FfxVkFsr3_3_1_5BridgeImpl {
namespace {

using Bridge = FfxVkFsr3_3_1_5Bridge;
constexpr VkBufferUsageFlags kBufferUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr VkImageUsageFlags kImageUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
using FfxVkResources::kShaderReadWrite;

struct FormatPair {
    FfxApiSurfaceFormat ffx;
    VkFormat vk;
};
// Resource formats: typeless and sRGB formats take their typed or linear counterpart.
constexpr FormatPair kToVk[] = {
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_TYPELESS, VK_FORMAT_R32G32B32A32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_TYPELESS, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_TYPELESS, VK_FORMAT_R32G32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R8_UINT, VK_FORMAT_R8_UINT},
    {FFX_API_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_TYPELESS, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16_TYPELESS, VK_FORMAT_R16G16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_UINT},
    {FFX_API_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_API_SURFACE_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16_TYPELESS, VK_FORMAT_R16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16_UINT, VK_FORMAT_R16_UINT},
    {FFX_API_SURFACE_FORMAT_R16_UNORM, VK_FORMAT_R16_UNORM},
    {FFX_API_SURFACE_FORMAT_R16_SNORM, VK_FORMAT_R16_SNORM},
    {FFX_API_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8_TYPELESS, VK_FORMAT_R8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_TYPELESS, VK_FORMAT_R8G8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_UINT},
    {FFX_API_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32_TYPELESS, VK_FORMAT_R32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT},
    {FFX_API_SURFACE_FORMAT_R8_SNORM, VK_FORMAT_R8_SNORM},
};
// Imported images: each accepted VkFormat to the typed format of its row.
constexpr FormatPair kFromVk[] = {
    {FFX_API_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8_SNORM, VK_FORMAT_R8_SNORM},
    {FFX_API_SURFACE_FORMAT_R8_UINT, VK_FORMAT_R8_UINT},
    {FFX_API_SURFACE_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM},
    {FFX_API_SURFACE_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_UINT},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R16_UNORM, VK_FORMAT_R16_UNORM},
    {FFX_API_SURFACE_FORMAT_R16_SNORM, VK_FORMAT_R16_SNORM},
    {FFX_API_SURFACE_FORMAT_R16_UINT, VK_FORMAT_R16_UINT},
    {FFX_API_SURFACE_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_UINT},
    {FFX_API_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_API_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_API_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT},
    {FFX_API_SURFACE_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT},
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
};

struct FormatSize {
    FfxApiSurfaceFormat format;
    uint32_t bytes;
};
constexpr FormatSize kBytesPerPixel[] = {
    {FFX_API_SURFACE_FORMAT_R32G32B32A32_UINT, 16}, {FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT, 16},
    {FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, 8}, {FFX_API_SURFACE_FORMAT_R32G32_FLOAT, 8},
    {FFX_API_SURFACE_FORMAT_R32G32_UINT, 8},        {FFX_API_SURFACE_FORMAT_R32_UINT, 4},
    {FFX_API_SURFACE_FORMAT_R16G16_FLOAT, 4},       {FFX_API_SURFACE_FORMAT_R16G16_UINT, 4},
    {FFX_API_SURFACE_FORMAT_R16G16_SINT, 4},        {FFX_API_SURFACE_FORMAT_R32_FLOAT, 4},
    {FFX_API_SURFACE_FORMAT_R16_FLOAT, 2},          {FFX_API_SURFACE_FORMAT_R16_UINT, 2},
    {FFX_API_SURFACE_FORMAT_R16_UNORM, 2},          {FFX_API_SURFACE_FORMAT_R16_SNORM, 2},
    {FFX_API_SURFACE_FORMAT_R8G8_UNORM, 2},         {FFX_API_SURFACE_FORMAT_R8G8_UINT, 2},
    {FFX_API_SURFACE_FORMAT_R8_UINT, 1},            {FFX_API_SURFACE_FORMAT_R8_UNORM, 1},
    {FFX_API_SURFACE_FORMAT_R8_SNORM, 1},
};

// The upscaler's pipeline names, in pass order.
constexpr const wchar_t* kPasses[] = {
    L"FSR3-PREPARE-INPUTS",     L"FSR3-LUMA-PYRAMID",     L"FSR3-SHADING-CHANGE-PYRAMID", L"FSR3-SHADING-CHANGE",
    L"FSR3-PREPARE-REACTIVITY", L"FSR3-LUMA-INSTABILITY", L"FSR3-ACCUMULATE",             L"FSR3-ACCUM_SHARP",
    L"FSR3-RCAS",               L"FSR3-DEBUG-VIEW",       L"FSR3-GEN_REACTIVE",
};
constexpr uint32_t kSharpenPass = 7;

// Bytes per texel of the formats resources are created in.
uint32_t TexelBytes(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_SNORM:
    case VK_FORMAT_R8_UINT:
        return 1;
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_SNORM:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SFLOAT:
        return 2;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
        return 4;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SFLOAT:
        return 8;
    default:
        return 16;
    }
}

VkFormat to_vk_format(FfxApiSurfaceFormat format) {
    for (const FormatPair& pair : kToVk) {
        if (pair.ffx == format) {
            return pair.vk;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

FfxApiSurfaceFormat from_vk_format(VkFormat format) {
    for (const FormatPair& pair : kFromVk) {
        if (pair.vk == format) {
            return pair.ffx;
        }
    }
    return FFX_API_SURFACE_FORMAT_UNKNOWN;
}

bool pass_from_name(const wchar_t* name, uint32_t* pass) {
    if (name == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < std::size(kPasses); ++i) {
        if (std::wcscmp(name, kPasses[i]) == 0) {
            *pass = i;
            return true;
        }
    }
    return false;
}

uint32_t FullMipChain(uint32_t width, uint32_t height) {
    uint32_t largest = std::max(width, height);
    uint32_t mips = 1;
    while (largest > 1) {
        largest >>= 1;
        ++mips;
    }
    return mips;
}

uint32_t Layers(const FfxApiResourceDescription& description) {
    return std::max(description.depth, 1u);
}

VkImageLayout LayoutForState(FfxApiResourceState state) {
    if ((state & FFX_API_RESOURCE_STATE_UNORDERED_ACCESS) != 0) {
        return VK_IMAGE_LAYOUT_GENERAL;
    }
    if ((state & FFX_API_RESOURCE_STATE_COPY_DEST) != 0) {
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    }
    if ((state & FFX_API_RESOURCE_STATE_COPY_SRC) != 0) {
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

Bridge* FromTable(FfxInterface* table) {
    return table != nullptr ? static_cast<Bridge*>(table->device) : nullptr;
}

BridgeResource* lookup_resource(Bridge* bridge, int32_t index) {
    if (index <= 0) {
        return nullptr;
    }
    std::scoped_lock lock{bridge->mutex};
    const size_t slot = static_cast<size_t>(index) - 1;
    return slot < bridge->resources.size() ? bridge->resources[slot].get() : nullptr;
}

// The slot holding `token`, as an internal index; 0 when none does.
int32_t IndexOfToken(Bridge* bridge, const void* token) {
    if (token == nullptr) {
        return 0;
    }
    std::scoped_lock lock{bridge->mutex};
    for (size_t i = 0; i < bridge->resources.size(); ++i) {
        if (bridge->resources[i].get() == token) {
            return static_cast<int32_t>(i + 1);
        }
    }
    return 0;
}

int32_t allocate_resource_slot(Bridge* bridge, std::unique_ptr<BridgeResource> record) {
    std::scoped_lock lock{bridge->mutex};
    for (size_t i = 0; i < bridge->resources.size(); ++i) {
        if (!bridge->resources[i]) {
            bridge->resources[i] = std::move(record);
            return static_cast<int32_t>(i + 1);
        }
    }
    bridge->resources.push_back(std::move(record));
    return static_cast<int32_t>(bridge->resources.size());
}

FfxVkResources::Device DeviceOf(const Bridge* bridge) {
    return {bridge->device, bridge->physicalDevice, bridge->allocationCallbacks, &bridge->calls};
}

bool Allocate(Bridge* bridge, const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required,
              VkDeviceMemory* memory, VkMemoryPropertyFlags* properties) {
    FfxVkResources::Memory made;
    const bool allocated = FfxVkResources::Allocate(DeviceOf(bridge), requirements, required, &made) == VK_SUCCESS;
    *memory = made.memory;
    *properties = made.properties;
    return allocated;
}

void destroy_resource_objects(Bridge* bridge, BridgeResource* record) {
    const VkAllocationCallbacks* callbacks = bridge->allocationCallbacks;
    for (VkImageView view : record->uavViews) {
        vkDestroyImageView(bridge->device, view, callbacks);
    }
    if (record->srvView != VK_NULL_HANDLE) {
        vkDestroyImageView(bridge->device, record->srvView, callbacks);
    }
    if (record->owned) {
        if (record->image != VK_NULL_HANDLE) {
            vkDestroyImage(bridge->device, record->image, callbacks);
        }
        if (record->buffer != VK_NULL_HANDLE) {
            vkDestroyBuffer(bridge->device, record->buffer, callbacks);
        }
        if (record->memory != VK_NULL_HANDLE) {
            vkFreeMemory(bridge->device, record->memory, callbacks);
        }
    }
}

void destroy_resource(Bridge* bridge, std::unique_ptr<BridgeResource> record) {
    if (record) {
        destroy_resource_objects(bridge, record.get());
    }
}

// An empty record for an import: a spare one (its view list keeps its capacity) or a new one; null
// when out of memory.
std::unique_ptr<BridgeResource> TakeImportRecord(Bridge* bridge) {
    std::unique_ptr<BridgeResource> record;
    {
        std::scoped_lock lock{bridge->mutex};
        if (!bridge->spareImports.empty()) {
            record = std::move(bridge->spareImports.back());
            bridge->spareImports.pop_back();
        }
    }
    if (!record) {
        record.reset(new (std::nothrow) BridgeResource);
    }
    return record;
}

// Moves the items `finished` picks from `from` to the end of `to`, in order; the rest keep theirs.
template <typename T, typename Finished>
void MoveFinished(std::vector<T>& from, std::vector<T>& to, Finished finished) {
    auto kept = from.begin();
    for (auto it = from.begin(); it != from.end(); ++it) {
        if (finished(*it)) {
            to.push_back(std::move(*it));
        } else {
            if (kept != it) {
                *kept = std::move(*it);
            }
            ++kept;
        }
    }
    from.erase(kept, from.end());
}

void destroy_constant_buffer(Bridge* bridge, std::unique_ptr<BridgeConstantBuffer> record) {
    if (!record) {
        return;
    }
    if (record->buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(bridge->device, record->buffer, bridge->allocationCallbacks);
    }
    if (record->memory != VK_NULL_HANDLE) {
        vkFreeMemory(bridge->device, record->memory, bridge->allocationCallbacks);
    }
}

// Empties a slot and destroys what it held, outside the mutex.
void FreeSlot(Bridge* bridge, int32_t index, const BridgeResource* expected = nullptr) {
    std::unique_ptr<BridgeResource> record;
    {
        std::scoped_lock lock{bridge->mutex};
        const size_t slot = static_cast<size_t>(index) - 1;
        if (index <= 0 || slot >= bridge->resources.size() ||
            (expected != nullptr && bridge->resources[slot].get() != expected)) {
            return;
        }
        record = std::move(bridge->resources[slot]);
    }
    if (!record) {
        return;
    }
    destroy_resource_objects(bridge, record.get());
    if (!record->imported) {
        return;
    }
    // An import's record is kept for the next import, with the capacity of its view list.
    std::vector<VkImageView> views = std::move(record->uavViews);
    views.clear();
    *record = BridgeResource{};
    record->uavViews = std::move(views);
    std::scoped_lock lock{bridge->mutex};
    bridge->spareImports.push_back(std::move(record));
}

bool create_image_views(Bridge* bridge, BridgeResource& record) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = record.image;
    const uint32_t layers = Layers(record.description);
    // A 2D view covers one layer: several need an array view.
    info.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    info.format = to_vk_format(record.description.format);
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, record.description.mipCount, 0, layers};
    if (vkCreateImageView(bridge->device, &info, bridge->allocationCallbacks, &record.srvView) != VK_SUCCESS) {
        record.srvView = VK_NULL_HANDLE;
        return false;
    }
    if ((record.description.usage & FFX_API_RESOURCE_USAGE_UAV) == 0) {
        return true;
    }
    for (uint32_t mip = 0; mip < record.description.mipCount; ++mip) {
        info.subresourceRange.baseMipLevel = mip;
        info.subresourceRange.levelCount = 1;
        VkImageView view = VK_NULL_HANDLE;
        if (vkCreateImageView(bridge->device, &info, bridge->allocationCallbacks, &view) != VK_SUCCESS) {
            return false;
        }
        record.uavViews.push_back(view);
    }
    return true;
}

VkImageSubresourceRange WholeImage(const BridgeResource& record) {
    return {VK_IMAGE_ASPECT_COLOR_BIT, 0, record.description.mipCount, 0, Layers(record.description)};
}

bool ensure_image_layout(Bridge* bridge, VkCommandBuffer cmd, BridgeResource& record, VkImageLayout wanted) {
    if (record.image == VK_NULL_HANDLE) {
        return false;
    }
    if (record.imageLayout == wanted) {
        return true;
    }
    FfxVkResources::ImageBarrier(DeviceOf(bridge), cmd, record.image, WholeImage(record),
                                 FfxVkResources::LeavingLayout(record.imageLayout),
                                 FfxVkResources::EnteringLayout(wanted), record.imageLayout, wanted, 0);
    record.imageLayout = wanted;
    return true;
}

void BufferBarrier(Bridge* bridge, VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                   VkPipelineStageFlags srcStage, VkAccessFlags srcAccess, VkPipelineStageFlags dstStage,
                   VkAccessFlags dstAccess) {
    FfxVkResources::BufferBarrier(DeviceOf(bridge), cmd, buffer, offset, size, {srcStage, srcAccess},
                                  {dstStage, dstAccess});
}

void ComputeMemoryBarrier(Bridge* bridge, VkCommandBuffer cmd) {
    FfxVkResources::MemoryBarrier(DeviceOf(bridge), cmd, {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite},
                                  {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite});
}

// Initial data on its way through a staging buffer: the buffer is made through the table (an
// upload-heap copy of the description that receives the data by mapping), and a copy job to the
// resource is scheduled. Both are destroyed when either step fails.
FfxErrorCode StageInitialData(FfxInterface* table, Bridge* bridge, const FfxCreateResourceDescription& description,
                              int32_t target) {
    if (table->fpCreateResource == nullptr || table->fpScheduleGpuJob == nullptr) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    FfxCreateResourceDescription upload = description;
    upload.heapInfo.heapType = FFX_HEAP_TYPE_UPLOAD;
    upload.heapInfo.heap = nullptr;
    upload.resourceDescription.type = FFX_API_RESOURCE_TYPE_BUFFER;
    upload.resourceDescription.size = static_cast<uint32_t>(description.initData.size);
    upload.resourceDescription.stride = 1;
    upload.resourceDescription.alignment = 1;
    upload.resourceDescription.mipCount = 1;
    upload.resourceDescription.flags = 0;
    upload.resourceDescription.usage = 0;
    upload.initialState = FFX_API_RESOURCE_STATE_GENERIC_READ;
    FfxResourceInternal staging{};
    if (table->fpCreateResource(table, &upload, 0, &staging) != FFX_OK) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COPY;
    job.copyJobDescriptor.src = staging;
    job.copyJobDescriptor.dst.internalIndex = target;
    job.copyJobDescriptor.size = static_cast<uint32_t>(description.initData.size);
    if (table->fpScheduleGpuJob(table, &job) != FFX_OK) {
        FreeSlot(bridge, staging.internalIndex);
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    const BridgeResource* record = lookup_resource(bridge, staging.internalIndex);
    std::scoped_lock lock{bridge->mutex};
    bridge->stagingUploads.push_back({staging.internalIndex, record, false, 0});
    return FFX_OK;
}

FfxErrorCode CreateResource(FfxInterface* table, const FfxCreateResourceDescription* description,
                            FfxResourceInternal* out) {
    Bridge* bridge = FromTable(table);
    if (bridge == nullptr || description == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxResourceInitData& init = description->initData;
    if (bridge->physicalDevice == VK_NULL_HANDLE || init.type == FFX_RESOURCE_INIT_DATA_TYPE_INVALID) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::unique_ptr<BridgeResource> record{new (std::nothrow) BridgeResource};
    if (!record) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    record->description = description->resourceDescription;
    record->currentState = description->initialState;
    record->restoreState = FFX_API_RESOURCE_STATE_COMMON;
    record->owned = true;
    FfxApiResourceDescription& desc = record->description;
    const bool isBuffer = desc.type == FFX_API_RESOURCE_TYPE_BUFFER;
    const bool hasData = init.type != FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    if (desc.width == 0 || (!isBuffer && desc.height == 0)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Initial data larger than the resource, or a copy from nowhere, would reach past memory.
    if (hasData && (init.size == 0 || (isBuffer && init.size > desc.size) ||
                    (init.type == FFX_RESOURCE_INIT_DATA_TYPE_BUFFER && init.buffer == nullptr))) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    const VkAllocationCallbacks* callbacks = bridge->allocationCallbacks;
    VkMemoryRequirements requirements{};
    // The copy of an image's initial data reads mip 0 of every layer from it.
    if (!isBuffer && hasData && to_vk_format(desc.format) != VK_FORMAT_UNDEFINED &&
        init.size < uint64_t{TexelBytes(to_vk_format(desc.format))} * desc.width * desc.height * Layers(desc)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (isBuffer) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = desc.size;
        info.usage = kBufferUsage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (vkCreateBuffer(bridge->device, &info, callbacks, &record->buffer) != VK_SUCCESS) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        bridge->dispatch.getBufferMemoryRequirements(bridge->device, record->buffer, &requirements);
    } else {
        const VkFormat format = to_vk_format(desc.format);
        if (desc.type != FFX_API_RESOURCE_TYPE_TEXTURE2D || format == VK_FORMAT_UNDEFINED) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (desc.mipCount == 0) {
            desc.mipCount = FullMipChain(desc.width, desc.height);
        }
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {desc.width, desc.height, 1};
        info.mipLevels = desc.mipCount;
        info.arrayLayers = Layers(desc);
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = kImageUsage | ((desc.usage & FFX_API_RESOURCE_USAGE_UAV) != 0 ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (vkCreateImage(bridge->device, &info, callbacks, &record->image) != VK_SUCCESS) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        vkGetImageMemoryRequirements(bridge->device, record->image, &requirements);
    }
    const FfxHeapType heap = description->heapInfo.heapType;
    const VkMemoryPropertyFlags required = heap == FFX_HEAP_TYPE_UPLOAD || heap == FFX_HEAP_TYPE_READBACK
                                               ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT
                                               : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (!Allocate(bridge, requirements, required, &record->memory, &record->memoryProperties)) {
        destroy_resource(bridge, std::move(record));
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    record->allocationSize = requirements.size;
    const VkResult bound = isBuffer ? vkBindBufferMemory(bridge->device, record->buffer, record->memory, 0)
                                    : vkBindImageMemory(bridge->device, record->image, record->memory, 0);
    if (bound != VK_SUCCESS || (!isBuffer && !create_image_views(bridge, *record))) {
        destroy_resource(bridge, std::move(record));
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Device memory the host cannot map gets its data through a staging copy, as images do.
    const bool mapped = isBuffer && hasData && (record->memoryProperties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    if (mapped) {
        const void* source = init.type == FFX_RESOURCE_INIT_DATA_TYPE_BUFFER ? init.buffer : nullptr;
        if (!FfxVkResources::WriteHost(DeviceOf(bridge), {record->memory, init.size, record->memoryProperties},
                                       init.size, source, init.value)) {
            destroy_resource(bridge, std::move(record));
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    const int32_t index = allocate_resource_slot(bridge, std::move(record));
    out->internalIndex = index;
    if (hasData && !mapped) {
        const FfxErrorCode staged = StageInitialData(table, bridge, *description, index);
        if (staged != FFX_OK) {
            FreeSlot(bridge, index);
            out->internalIndex = 0;
            return staged;
        }
    }
    return FFX_OK;
}

FfxErrorCode ClearJob(Bridge* bridge, VkCommandBuffer cmd, const FfxClearFloatJobDescription& job) {
    BridgeResource* target = lookup_resource(bridge, job.target.internalIndex);
    if (target == nullptr || target->image == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    ensure_image_layout(bridge, cmd, *target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue color{};
    std::memcpy(color.float32, job.color, sizeof(color.float32));
    const VkImageSubresourceRange range = WholeImage(*target);
    bridge->dispatch.cmdClearColorImage(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    target->currentState = FFX_API_RESOURCE_STATE_COPY_DEST;
    return FFX_OK;
}

void NoteStagingCopied(Bridge* bridge, int32_t index, const BridgeResource* record) {
    std::scoped_lock lock{bridge->mutex};
    for (StagingUpload& upload : bridge->stagingUploads) {
        if (upload.index == index && upload.record == record && !upload.copied) {
            upload.copied = true;
            upload.frameId = bridge->activeFrameId;
        }
    }
}

FfxErrorCode CopyJob(Bridge* bridge, VkCommandBuffer cmd, const FfxCopyJobDescription& job) {
    BridgeResource* src = lookup_resource(bridge, job.src.internalIndex);
    BridgeResource* dst = lookup_resource(bridge, job.dst.internalIndex);
    if (src == nullptr || dst == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (src->buffer != VK_NULL_HANDLE && dst->image != VK_NULL_HANDLE && job.size != 0) {
        BufferBarrier(bridge, cmd, src->buffer, job.srcOffset, job.size, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        ensure_image_layout(bridge, cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        region.bufferOffset = job.srcOffset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, Layers(dst->description)};
        region.imageExtent = {dst->description.width, dst->description.height, 1};
        bridge->dispatch.cmdCopyBufferToImage(cmd, src->buffer, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                              &region);
        if (!ensure_image_layout(bridge, cmd, *dst, LayoutForState(dst->currentState))) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        NoteStagingCopied(bridge, job.src.internalIndex, src);
        return FFX_OK;
    }
    if (src->buffer != VK_NULL_HANDLE && dst->buffer != VK_NULL_HANDLE) {
        // Only ranges inside both buffers; the bridge's staged initial data is copied this way.
        const uint64_t srcEnd = uint64_t{job.srcOffset} + job.size;
        const uint64_t dstEnd = uint64_t{job.dstOffset} + job.size;
        if (job.size == 0 || srcEnd > src->description.size || dstEnd > dst->description.size) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        BufferBarrier(bridge, cmd, src->buffer, job.srcOffset, job.size, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        const VkBufferCopy region{job.srcOffset, job.dstOffset, job.size};
        bridge->dispatch.cmdCopyBuffer(cmd, src->buffer, dst->buffer, 1, &region);
        BufferBarrier(bridge, cmd, dst->buffer, job.dstOffset, job.size, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite);
        NoteStagingCopied(bridge, job.src.internalIndex, src);
        return FFX_OK;
    }
    if (src->image == VK_NULL_HANDLE || dst->image == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    ensure_image_layout(bridge, cmd, *src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    ensure_image_layout(bridge, cmd, *dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const uint32_t layers = std::min(Layers(src->description), Layers(dst->description));
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    region.extent = {std::min(src->description.width, dst->description.width),
                     std::min(src->description.height, dst->description.height), 1};
    bridge->dispatch.cmdCopyImage(cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    if (!ensure_image_layout(bridge, cmd, *src, LayoutForState(src->currentState)) ||
        !ensure_image_layout(bridge, cmd, *dst, LayoutForState(dst->currentState))) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    return FFX_OK;
}

FfxErrorCode ComputeJob(Bridge* bridge, VkCommandBuffer cmd, const FfxComputeJobDescription& job) {
    const FfxPipelineState* state = job.pipeline;
    if (state == nullptr || state->pipeline == nullptr) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    const FfxVkFsr3_3_1_5Pipeline& pipeline = static_cast<const BridgePipeline*>(state->pipeline)->pipeline;
    if (pipeline.pipeline == VK_NULL_HANDLE || state->srvTextureCount > FFX_MAX_RESOURCE_BINDINGS ||
        state->uavTextureCount > FFX_MAX_RESOURCE_BINDINGS || state->srvBufferCount > FFX_MAX_RESOURCE_BINDINGS ||
        state->uavBufferCount > FFX_MAX_RESOURCE_BINDINGS || state->constCount > FFX_MAX_CONSTANT_BUFFER_BINDINGS) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    FfxVkFsr3_3_1_5DescriptorResource resources[kFfxVkFsr3_3_1_5MaxBindings]{};
    uint32_t resourceCount = 0;
    uint32_t srvImages = 0;
    uint32_t uavImages = 0;
    uint32_t srvBuffers = 0;
    uint32_t uavBuffers = 0;
    uint32_t constants = 0;
    for (uint32_t i = 0; i < pipeline.bindingCount && i < kFfxVkFsr3_3_1_5MaxBindings; ++i) {
        const FfxVkFsr3_3_1_5DescriptorBinding& binding = pipeline.bindings[i];
        FfxVkFsr3_3_1_5DescriptorResource resource{};
        resource.name = binding.name;
        switch (binding.descriptorClass) {
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV: {
            if (srvImages >= state->srvTextureCount) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            BridgeResource* record = lookup_resource(bridge, job.srvTextures[srvImages++].resource.internalIndex);
            if (record == nullptr || record->image == VK_NULL_HANDLE ||
                !ensure_image_layout(bridge, cmd, *record, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            resource.imageView = record->srvView;
            resource.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            break;
        }
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV: {
            if (uavImages >= state->uavTextureCount) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            const FfxTextureUAV& entry = job.uavTextures[uavImages++];
            BridgeResource* record = lookup_resource(bridge, entry.resource.internalIndex);
            if (record == nullptr || record->image == VK_NULL_HANDLE || record->uavViews.empty() ||
                !ensure_image_layout(bridge, cmd, *record, VK_IMAGE_LAYOUT_GENERAL)) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            const size_t mip = std::min<size_t>(entry.mip, record->uavViews.size() - 1);
            resource.imageView = record->uavViews[mip];
            resource.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            break;
        }
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV:
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV: {
            const bool writable = binding.descriptorClass == FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV;
            uint32_t& used = writable ? uavBuffers : srvBuffers;
            if (used >= (writable ? state->uavBufferCount : state->srvBufferCount)) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            const uint32_t offset = writable ? job.uavBuffers[used].offset : job.srvBuffers[used].offset;
            const uint32_t size = writable ? job.uavBuffers[used].size : job.srvBuffers[used].size;
            const int32_t index =
                writable ? job.uavBuffers[used].resource.internalIndex : job.srvBuffers[used].resource.internalIndex;
            ++used;
            BridgeResource* record = lookup_resource(bridge, index);
            if (record == nullptr || record->buffer == VK_NULL_HANDLE || offset >= record->description.size) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            resource.buffer = record->buffer;
            resource.bufferOffset = offset;
            resource.bufferRange = size != 0 ? size : record->description.size - offset;
            break;
        }
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER:
            continue;
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER: {
            if (constants >= state->constCount) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            const void* data = job.cbs[constants++].data;
            const BridgeConstantBuffer* found = nullptr;
            {
                std::scoped_lock lock{bridge->mutex};
                for (const auto& block : bridge->constantBuffers) {
                    if (block.get() == data) {
                        found = block.get();
                    }
                }
            }
            if (found == nullptr || found->buffer == VK_NULL_HANDLE || found->size == 0) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            resource.buffer = found->buffer;
            resource.bufferRange = found->size;
            break;
        }
        default:
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        resources[resourceCount++] = resource;
    }
    if (srvImages != state->srvTextureCount || uavImages != state->uavTextureCount ||
        srvBuffers != state->srvBufferCount || uavBuffers != state->uavBufferCount || constants != state->constCount) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    std::unique_ptr<BridgeDescriptorSet> set;
    {
        std::scoped_lock lock{bridge->mutex};
        if (!bridge->spareDescriptorSets.empty()) {
            set = std::move(bridge->spareDescriptorSets.back());
            bridge->spareDescriptorSets.pop_back();
        }
    }
    if (!set) {
        set.reset(new (std::nothrow) BridgeDescriptorSet);
    }
    if (!set) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // A set with nothing to bind but immutable samplers still takes a resource array.
    const FfxVkFsr3_3_1_5DescriptorResource none{};
    if (ffxVkFsr3_3_1_5CreateDescriptorSet(&pipeline, resourceCount != 0 ? resources : &none, resourceCount,
                                           &set->descriptorSet) != FFX_VK_PORTABLE_OK) {
        std::scoped_lock lock{bridge->mutex};
        bridge->spareDescriptorSets.push_back(std::move(set));
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    bridge->dispatch.cmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    bridge->dispatch.cmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipelineLayout, 0, 1,
                                           &set->descriptorSet.descriptorSet, 0, nullptr);
    bridge->dispatch.cmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    std::scoped_lock lock{bridge->mutex};
    set->frameId = bridge->activeFrameId;
    bridge->descriptorSets.push_back(std::move(set));
    return FFX_OK;
}

FfxErrorCode BarrierJob(Bridge* bridge, VkCommandBuffer cmd, const FfxBarrierDescription& job) {
    BridgeResource* record = lookup_resource(bridge, job.resource.internalIndex);
    if (record == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    switch (job.barrierType) {
    case FFX_BARRIER_TYPE_TRANSITION:
        if (record->image != VK_NULL_HANDLE) {
            if (!ensure_image_layout(bridge, cmd, *record, LayoutForState(job.newState))) {
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            // The effects follow a transition with work that depends on what came before it,
            // also when the layout did not change.
            const FfxVkResources::Scope compute{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite};
            FfxVkResources::ImageBarrier(DeviceOf(bridge), cmd, record->image, WholeImage(*record), compute, compute,
                                         record->imageLayout, record->imageLayout, 0);
        }
        record->currentState = job.newState;
        return FFX_OK;
    case FFX_BARRIER_TYPE_UAV:
    case FFX_BARRIER_TYPE_ALIAS:
        ComputeMemoryBarrier(bridge, cmd);
        return FFX_OK;
    default:
        return FFX_ERROR_INVALID_ARGUMENT;
    }
}

FfxErrorCode ExecuteJob(Bridge* bridge, VkCommandBuffer cmd, const FfxGpuJobDescription& job) {
    switch (job.jobType) {
    case FFX_GPU_JOB_CLEAR_FLOAT:
        return ClearJob(bridge, cmd, job.clearJobDescriptor);
    case FFX_GPU_JOB_COPY:
        return CopyJob(bridge, cmd, job.copyJobDescriptor);
    case FFX_GPU_JOB_COMPUTE:
        return ComputeJob(bridge, cmd, job.computeJobDescriptor);
    case FFX_GPU_JOB_BARRIER:
        return BarrierJob(bridge, cmd, job.barrierDescriptor);
    case FFX_GPU_JOB_DISCARD:
        return FFX_OK;
    default:
        return FFX_ERROR_INVALID_ARGUMENT;
    }
}

FfxErrorCode PipelineResult(FfxVkPortableResult result) {
    switch (result) {
    case FFX_VK_PORTABLE_OK:
        return FFX_OK;
    case FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE:
    case FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT:
    case FFX_VK_PORTABLE_ERROR_UNSUPPORTED:
        return FFX_ERROR_INVALID_ARGUMENT;
    case FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY:
        return FFX_ERROR_OUT_OF_MEMORY;
    case FFX_VK_PORTABLE_ERROR_INVALID_POINTER:
        return FFX_ERROR_INVALID_POINTER;
    default:
        return FFX_ERROR_BACKEND_API_ERROR;
    }
}

// Appends a reflected binding to the state's list of its class; false when it does not fit.
bool AddBinding(FfxPipelineState& state, const FfxVkFsr3_3_1_5DescriptorBinding& binding) {
    FfxResourceBinding* list = nullptr;
    uint32_t* count = nullptr;
    uint32_t capacity = FFX_MAX_RESOURCE_BINDINGS;
    switch (binding.descriptorClass) {
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV:
        list = state.srvTextureBindings;
        count = &state.srvTextureCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV:
        list = state.uavTextureBindings;
        count = &state.uavTextureCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV:
        list = state.srvBufferBindings;
        count = &state.srvBufferCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV:
        list = state.uavBufferBindings;
        count = &state.uavBufferCount;
        break;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER:
        list = state.constantBufferBindings;
        count = &state.constCount;
        capacity = FFX_MAX_CONSTANT_BUFFER_BINDINGS;
        break;
    default:
        return true; // samplers are fixed in the layout
    }
    if (*count >= capacity) {
        return false;
    }
    FfxResourceBinding& entry = list[(*count)++];
    entry.slotIndex = binding.binding;
    entry.arrayIndex = 0;
    entry.resourceIdentifier = 0;
    size_t length = 0;
    for (; length < sizeof(binding.name) && binding.name[length] != '\0'; ++length) {
        const auto byte = static_cast<unsigned char>(binding.name[length]);
        if (byte >= 0x80 || length >= 63) {
            return false;
        }
        entry.name[length] = static_cast<wchar_t>(byte);
    }
    entry.name[length] = L'\0';
    return true;
}

FfxErrorCode CreatePipeline(FfxInterface* table, const FfxShaderBlob* blob, const FfxPipelineDescription* description,
                            FfxPipelineState* out) {
    Bridge* bridge = FromTable(table);
    if (bridge == nullptr || description == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const uint32_t* words = nullptr;
    size_t wordCount = 0;
    if (blob != nullptr && blob->data != nullptr && blob->size >= 4 && blob->size % 4 == 0) {
        uint32_t first = 0;
        std::memcpy(&first, blob->data, 4);
        if (first == 0x07230203) {
            words = reinterpret_cast<const uint32_t*>(blob->data);
            wordCount = blob->size / 4;
        }
    }
    if (words == nullptr) {
        uint32_t pass = 0;
        if (!pass_from_name(description->name, &pass) ||
            ffxVkFsr3_3_1_5GetEmbeddedModule(pass, pass == kSharpenPass ? 39 : 7, &words, &wordCount) !=
                FFX_VK_PORTABLE_OK) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    std::unique_ptr<BridgePipeline> record{new (std::nothrow) BridgePipeline};
    if (!record) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    const FfxVkFsr3_3_1_5PipelineCreateInfo info{sizeof(FfxVkFsr3_3_1_5PipelineCreateInfo), bridge->device,
                                                 bridge->allocationCallbacks, words, wordCount};
    const FfxErrorCode created = PipelineResult(ffxVkFsr3_3_1_5CreatePipeline(&info, &record->pipeline));
    if (created != FFX_OK) {
        return created;
    }
    std::memset(out, 0, sizeof(*out));
    for (uint32_t i = 0; i < record->pipeline.bindingCount; ++i) {
        if (!AddBinding(*out, record->pipeline.bindings[i])) {
            ffxVkFsr3_3_1_5DestroyPipeline(&record->pipeline);
            std::memset(out, 0, sizeof(*out));
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    std::wcscpy(out->name, L"FSR3.1.5 Vulkan");
    out->pipeline = record.release();
    return FFX_OK;
}

FfxErrorCode StageConstants(FfxInterface* table, const void* data, uint32_t size, FfxConstantBuffer* out) {
    Bridge* bridge = FromTable(table);
    if (bridge == nullptr || data == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (size == 0 || size % 4 != 0 || bridge->physicalDevice == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::unique_ptr<BridgeConstantBuffer> record{new (std::nothrow) BridgeConstantBuffer};
    if (!record) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (vkCreateBuffer(bridge->device, &info, bridge->allocationCallbacks, &record->buffer) != VK_SUCCESS) {
        record->buffer = VK_NULL_HANDLE;
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    VkMemoryRequirements requirements{};
    bridge->dispatch.getBufferMemoryRequirements(bridge->device, record->buffer, &requirements);
    VkMemoryPropertyFlags properties = 0;
    if (!Allocate(bridge, requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, &record->memory, &properties) ||
        vkBindBufferMemory(bridge->device, record->buffer, record->memory, 0) != VK_SUCCESS) {
        destroy_constant_buffer(bridge, std::move(record));
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    if (!FfxVkResources::WriteHost(DeviceOf(bridge), {record->memory, size, properties}, size, data)) {
        destroy_constant_buffer(bridge, std::move(record));
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    record->size = size;
    out->num32BitEntries = size / 4;
    out->data = record.get();
    std::scoped_lock lock{bridge->mutex};
    record->frameId = bridge->activeFrameId;
    bridge->constantBuffers.push_back(std::move(record));
    return FFX_OK;
}

FfxErrorCode UnregisterResources(FfxInterface* table, VkCommandBuffer cmd) {
    Bridge* bridge = FromTable(table);
    if (bridge == nullptr || cmd == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The list is taken out under the lock; this thread's list goes back in its place, so both keep
    // their capacity.
    thread_local std::vector<int32_t> registered;
    registered.clear();
    {
        std::scoped_lock lock{bridge->mutex};
        registered.swap(bridge->registeredImportedResources);
    }
    for (int32_t index : registered) {
        BridgeResource* record = lookup_resource(bridge, index);
        if (record == nullptr || !record->imported ||
            !ensure_image_layout(bridge, cmd, *record, record->restoreLayout)) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        record->currentState = record->restoreState;
    }
    return FFX_OK;
}

} // namespace
} // namespace FfxVkFsr3_3_1_5BridgeImpl

namespace FsrBridgeImpl = FfxVkFsr3_3_1_5BridgeImpl;

FfxVkFsr3_3_1_5Internal::BridgeDispatch FfxVkFsr3_3_1_5Internal::LoaderDispatch() {
    return {vkCmdPipelineBarrier, vkCmdClearColorImage,     vkCmdCopyBufferToImage,
            vkCmdCopyImage,       vkCmdCopyBuffer,          vkCmdBindPipeline,
            vkCmdBindDescriptorSets, vkCmdDispatch,         vkGetPhysicalDeviceMemoryProperties,
            vkGetBufferMemoryRequirements, vkAllocateMemory};
}

void FfxVkFsr3_3_1_5Internal::SetDispatch(FfxVkFsr3_3_1_5Bridge* bridge, const BridgeDispatch& dispatch) {
    bridge->dispatch = dispatch;
    bridge->calls = {.cmdPipelineBarrier = dispatch.cmdPipelineBarrier,
                     .getPhysicalDeviceMemoryProperties = dispatch.getPhysicalDeviceMemoryProperties,
                     .getBufferMemoryRequirements = dispatch.getBufferMemoryRequirements,
                     .allocateMemory = dispatch.allocateMemory};
}

FfxVkFsr3_3_1_5Internal::LiveObjects FfxVkFsr3_3_1_5Internal::Live(FfxVkFsr3_3_1_5Bridge* bridge) {
    LiveObjects live{};
    std::scoped_lock lock{bridge->mutex};
    for (const auto& set : bridge->descriptorSets) {
        live.descriptorSetFrames.push_back(set->frameId);
    }
    for (const auto& block : bridge->constantBuffers) {
        live.constantBufferFrames.push_back(block->frameId);
        live.constantBuffers.push_back(block.get());
    }
    live.stagingBuffers = bridge->stagingUploads.size();
    return live;
}

FfxVkFsr3_3_1_5Internal::ResourceHandles FfxVkFsr3_3_1_5Internal::Handles(FfxVkFsr3_3_1_5Bridge* bridge,
                                                                          int32_t internalIndex) {
    const FsrBridgeImpl::BridgeResource* record = FsrBridgeImpl::lookup_resource(bridge, internalIndex);
    if (record == nullptr) {
        return {};
    }
    return {record->image,           record->buffer,           record->srvView,
            record->uavViews.size(), record->memoryProperties, record->imageLayout};
}

extern "C" {

FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VkPhysicalDevice physicalDevice, VkDevice device,
                                                                     const VkAllocationCallbacks* allocationCallbacks) {
    if (device == VK_NULL_HANDLE) {
        return nullptr;
    }
    auto* bridge = new (std::nothrow) FfxVkFsr3_3_1_5Bridge;
    if (bridge == nullptr) {
        return nullptr;
    }
    bridge->physicalDevice = physicalDevice;
    bridge->device = device;
    bridge->allocationCallbacks = allocationCallbacks;
    FfxVkFsr3_3_1_5Internal::SetDispatch(bridge, FfxVkFsr3_3_1_5Internal::LoaderDispatch());
    return bridge;
}

FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridge(VkDevice device, const VkAllocationCallbacks* allocationCallbacks) {
    return ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VK_NULL_HANDLE, device, allocationCallbacks);
}

void ffxVkFsr3_3_1_5DestroyBridge(FfxVkFsr3_3_1_5Bridge* bridge) {
    if (bridge == nullptr) {
        return;
    }
    for (auto& record : bridge->resources) {
        FsrBridgeImpl::destroy_resource(bridge, std::move(record));
    }
    for (auto& block : bridge->constantBuffers) {
        FsrBridgeImpl::destroy_constant_buffer(bridge, std::move(block));
    }
    for (auto& set : bridge->descriptorSets) {
        ffxVkFsr3_3_1_5DestroyDescriptorSet(&set->descriptorSet);
    }
    delete bridge;
}

void ffxVkFsr3_3_1_5BridgeFillInterface(FfxVkFsr3_3_1_5Bridge* bridge, FfxInterface* table) {
    if (table == nullptr) {
        return;
    }
    *table = FfxInterface{};
    table->fpGetSDKVersion = ffxVkFsr3_3_1_5BridgeGetSDKVersion;
    table->fpGetEffectGpuMemoryUsage = ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage;
    table->fpCreateBackendContext = ffxVkFsr3_3_1_5BridgeCreateBackendContext;
    table->fpGetDeviceCapabilities = ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities;
    table->fpDestroyBackendContext = ffxVkFsr3_3_1_5BridgeDestroyBackendContext;
    table->fpCreateResource = ffxVkFsr3_3_1_5BridgeCreateResource;
    table->fpRegisterResource = ffxVkFsr3_3_1_5BridgeRegisterResource;
    table->fpGetResource = ffxVkFsr3_3_1_5BridgeGetResource;
    table->fpUnregisterResources = ffxVkFsr3_3_1_5BridgeUnregisterResources;
    table->fpGetResourceDescription = ffxVkFsr3_3_1_5BridgeGetResourceDescription;
    table->fpDestroyResource = ffxVkFsr3_3_1_5BridgeDestroyResource;
    table->fpStageConstantBufferDataFunc = ffxVkFsr3_3_1_5BridgeStageConstantBufferData;
    table->fpCreatePipeline = ffxVkFsr3_3_1_5BridgeCreatePipeline;
    table->fpDestroyPipeline = ffxVkFsr3_3_1_5BridgeDestroyPipeline;
    table->fpScheduleGpuJob = ffxVkFsr3_3_1_5BridgeScheduleGpuJob;
    table->fpExecuteGpuJobs = ffxVkFsr3_3_1_5BridgeExecuteGpuJobs;
    table->device = bridge;
}

FfxVkFsr3_3_1_5Resource ffxVkFsr3_3_1_5BridgeImportImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                                         const FfxVkFsr3_3_1_5ImportedImageDescription* description) {
    if (bridge == nullptr || description == nullptr || description->image == VK_NULL_HANDLE ||
        description->width == 0 || description->height == 0 || description->mipCount == 0 ||
        description->arrayLayers == 0 || description->layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        (description->usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0) {
        return {nullptr};
    }
    const FfxApiSurfaceFormat format = FsrBridgeImpl::from_vk_format(description->format);
    if (format == FFX_API_SURFACE_FORMAT_UNKNOWN) {
        return {nullptr};
    }
    std::unique_ptr<FsrBridgeImpl::BridgeResource> record = FsrBridgeImpl::TakeImportRecord(bridge);
    if (!record) {
        return {nullptr};
    }
    FfxApiResourceDescription& desc = record->description;
    desc.type = FFX_API_RESOURCE_TYPE_TEXTURE2D;
    desc.format = format;
    desc.width = description->width;
    desc.height = description->height;
    desc.depth = description->arrayLayers;
    desc.mipCount = description->mipCount;
    desc.flags = 0;
    desc.usage = (description->usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 ? FFX_API_RESOURCE_USAGE_UAV
                                                                        : FFX_API_RESOURCE_USAGE_READ_ONLY;
    record->image = description->image;
    record->imageLayout = record->restoreLayout = description->layout;
    record->currentState = record->restoreState = description->state;
    record->imported = true;
    if (!FsrBridgeImpl::create_image_views(bridge, *record)) {
        FsrBridgeImpl::destroy_resource(bridge, std::move(record));
        return {nullptr};
    }
    void* token = record.get();
    FsrBridgeImpl::allocate_resource_slot(bridge, std::move(record));
    return {token};
}

void ffxVkFsr3_3_1_5BridgeReleaseImportedImage(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource) {
    if (bridge == nullptr) {
        return;
    }
    const int32_t index = FsrBridgeImpl::IndexOfToken(bridge, resource.resource);
    if (index != 0) {
        FsrBridgeImpl::FreeSlot(bridge, index, static_cast<const FsrBridgeImpl::BridgeResource*>(resource.resource));
    }
}

FfxApiResource ffxVkFsr3_3_1_5BridgeResolveResource(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource) {
    if (bridge == nullptr) {
        return {};
    }
    const FsrBridgeImpl::BridgeResource* record = FsrBridgeImpl::lookup_resource(bridge, FsrBridgeImpl::IndexOfToken(bridge, resource.resource));
    if (record == nullptr) {
        return {};
    }
    return {resource.resource, record->description, record->currentState};
}

VkImage ffxVkFsr3_3_1_5BridgeGetNativeImage(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource) {
    if (bridge == nullptr) {
        return VK_NULL_HANDLE;
    }
    const FsrBridgeImpl::BridgeResource* record = FsrBridgeImpl::lookup_resource(bridge, FsrBridgeImpl::IndexOfToken(bridge, resource.resource));
    return record != nullptr ? record->image : VK_NULL_HANDLE;
}

void ffxVkFsr3_3_1_5BridgeBeginFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t frameId) {
    if (bridge == nullptr) {
        return;
    }
    std::scoped_lock lock{bridge->mutex};
    bridge->activeFrameId = frameId;
}

void ffxVkFsr3_3_1_5BridgeRetireFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t completedFrameId) {
    if (bridge == nullptr || completedFrameId == 0) {
        return;
    }
    auto finished = [completedFrameId](uint64_t frame) { return frame >= 1 && frame <= completedFrameId; };
    // This thread's lists keep their capacity from one retirement to the next.
    thread_local std::vector<std::unique_ptr<FsrBridgeImpl::BridgeDescriptorSet>> sets;
    thread_local std::vector<std::unique_ptr<FsrBridgeImpl::BridgeConstantBuffer>> blocks;
    thread_local std::vector<FsrBridgeImpl::StagingUpload> uploads;
    sets.clear();
    blocks.clear();
    uploads.clear();
    {
        std::scoped_lock lock{bridge->mutex};
        FsrBridgeImpl::MoveFinished(bridge->descriptorSets, sets, [&](const auto& set) { return finished(set->frameId); });
        FsrBridgeImpl::MoveFinished(bridge->constantBuffers, blocks,
                                    [&](const auto& block) { return finished(block->frameId); });
        FsrBridgeImpl::MoveFinished(bridge->stagingUploads, uploads, [&](const FsrBridgeImpl::StagingUpload& upload) {
            return upload.copied && finished(upload.frameId);
        });
    }
    for (auto& set : sets) {
        ffxVkFsr3_3_1_5DestroyDescriptorSet(&set->descriptorSet);
        set->frameId = 0;
    }
    for (auto& block : blocks) {
        FsrBridgeImpl::destroy_constant_buffer(bridge, std::move(block));
    }
    for (const FsrBridgeImpl::StagingUpload& upload : uploads) {
        FsrBridgeImpl::FreeSlot(bridge, upload.index, upload.record);
    }
    {
        std::scoped_lock lock{bridge->mutex};
        for (auto& set : sets) {
            bridge->spareDescriptorSets.push_back(std::move(set));
        }
    }
    sets.clear();
    blocks.clear();
    uploads.clear();
}

FfxErrorCode GetResourceSizeFromDescription(VkDevice, const FfxCreateResourceDescription* description,
                                            uint64_t* sizeInBytes, uint64_t* alignment) {
    if (description == nullptr || sizeInBytes == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxApiResourceDescription& desc = description->resourceDescription;
    if (desc.type == FFX_API_RESOURCE_TYPE_BUFFER) {
        *sizeInBytes = desc.size;
    } else {
        uint32_t bytes = 0;
        for (const FsrBridgeImpl::FormatSize& entry : FsrBridgeImpl::kBytesPerPixel) {
            if (entry.format == desc.format) {
                bytes = entry.bytes;
            }
        }
        if (bytes == 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        uint64_t width = desc.width;
        uint64_t height = desc.height;
        uint64_t depth = std::max(desc.depth, 1u);
        const uint32_t mips = desc.mipCount != 0 ? desc.mipCount : FsrBridgeImpl::FullMipChain(desc.width, desc.height);
        uint64_t total = 0;
        for (uint32_t mip = 0; mip < mips; ++mip) {
            total += bytes * width * height * depth;
            width = std::max<uint64_t>(width / 2, 1);
            height = std::max<uint64_t>(height / 2, 1);
            depth = std::max<uint64_t>(depth / 2, 1);
        }
        *sizeInBytes = total;
    }
    if (alignment != nullptr) {
        *alignment = 1;
    }
    return FFX_OK;
}

uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(FfxInterface*) {
    return kFfxVkFsr3_3_1_5SdkVersion;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(FfxInterface* table, uint32_t, FfxApiEffectMemoryUsage* usage) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr || usage == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    uint64_t total = 0;
    std::scoped_lock lock{bridge->mutex};
    for (const auto& record : bridge->resources) {
        if (record && record->owned) {
            total += record->allocationSize;
        }
    }
    usage->totalUsageInBytes = total;
    usage->aliasableUsageInBytes = 0;
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(FfxInterface* table, uint32_t, const void*,
                                                       uint32_t* effectContextId) {
    if (FsrBridgeImpl::FromTable(table) == nullptr || effectContextId == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *effectContextId = 1;
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(FfxInterface* table, FfxDeviceCapabilities* capabilities) {
    if (FsrBridgeImpl::FromTable(table) == nullptr || capabilities == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *capabilities = FfxDeviceCapabilities{};
    capabilities->maximumSupportedShaderModel = FFX_SHADER_MODEL_6_2;
    capabilities->waveLaneCountMin = 32;
    capabilities->waveLaneCountMax = 32;
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(FfxInterface* table, uint32_t) {
    return FsrBridgeImpl::FromTable(table) == nullptr ? FFX_ERROR_INVALID_POINTER : FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(FfxInterface* table, const FfxCreateResourceDescription* description,
                                                 uint32_t, FfxResourceInternal* outResource) {
    return FsrBridgeImpl::CreateResource(table, description, outResource);
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(FfxInterface* table, const FfxApiResource* resource, uint32_t,
                                                   FfxResourceInternal* outResource) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr || resource == nullptr || outResource == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const int32_t index = FsrBridgeImpl::IndexOfToken(bridge, resource->resource);
    FsrBridgeImpl::BridgeResource* record = FsrBridgeImpl::lookup_resource(bridge, index);
    if (record == nullptr) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (record->imported) {
        record->restoreState = resource->state;
        std::scoped_lock lock{bridge->mutex};
        auto& registered = bridge->registeredImportedResources;
        if (std::find(registered.begin(), registered.end(), index) == registered.end()) {
            registered.push_back(index);
        }
    }
    outResource->internalIndex = index;
    return FFX_OK;
}

FfxApiResource ffxVkFsr3_3_1_5BridgeGetResource(FfxInterface* table, FfxResourceInternal resource) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    const FsrBridgeImpl::BridgeResource* record =
        bridge != nullptr ? FsrBridgeImpl::lookup_resource(bridge, resource.internalIndex) : nullptr;
    if (record == nullptr) {
        return {};
    }
    return {const_cast<FsrBridgeImpl::BridgeResource*>(record), record->description, record->currentState};
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(FfxInterface* table, FfxCommandList commandList, uint32_t) {
    return FsrBridgeImpl::UnregisterResources(table, static_cast<VkCommandBuffer>(commandList));
}

FfxApiResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(FfxInterface* table,
                                                                      FfxResourceInternal resource) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    const FsrBridgeImpl::BridgeResource* record =
        bridge != nullptr ? FsrBridgeImpl::lookup_resource(bridge, resource.internalIndex) : nullptr;
    return record != nullptr ? record->description : FfxApiResourceDescription{};
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(FfxInterface* table, FfxResourceInternal resource, uint32_t) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FsrBridgeImpl::FreeSlot(bridge, resource.internalIndex);
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(FfxInterface* table, void* data, uint32_t size,
                                                          FfxConstantBuffer* constantBuffer) {
    return FsrBridgeImpl::StageConstants(table, data, size, constantBuffer);
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(FfxInterface* table, const FfxShaderBlob* shaderBlob,
                                                 const FfxPipelineDescription* description, uint32_t,
                                                 FfxPipelineState* outPipeline) {
    return FsrBridgeImpl::CreatePipeline(table, shaderBlob, description, outPipeline);
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(FfxInterface* table, FfxPipelineState* pipeline, uint32_t) {
    if (FsrBridgeImpl::FromTable(table) == nullptr || pipeline == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* record = static_cast<FsrBridgeImpl::BridgePipeline*>(pipeline->pipeline);
    if (record != nullptr) {
        ffxVkFsr3_3_1_5DestroyPipeline(&record->pipeline);
        delete record;
    }
    std::memset(pipeline, 0, sizeof(*pipeline));
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(FfxInterface* table, const FfxGpuJobDescription* job) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    if (bridge == nullptr || job == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (job->jobType > FFX_GPU_JOB_DISCARD) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{bridge->mutex};
    bridge->jobs.push_back(*job);
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(FfxInterface* table, FfxCommandList commandList, uint32_t) {
    FfxVkFsr3_3_1_5Bridge* bridge = FsrBridgeImpl::FromTable(table);
    auto* cmd = static_cast<VkCommandBuffer>(commandList);
    if (bridge == nullptr || cmd == VK_NULL_HANDLE) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The jobs are taken out under the lock; this thread's list goes back in their place, so both
    // keep their capacity.
    thread_local std::vector<FfxGpuJobDescription> jobs;
    jobs.clear();
    {
        std::scoped_lock lock{bridge->mutex};
        jobs.swap(bridge->jobs);
    }
    for (const FfxGpuJobDescription& job : jobs) {
        const FfxErrorCode result = FsrBridgeImpl::ExecuteJob(bridge, cmd, job);
        if (result != FFX_OK) {
            return result;
        }
    }
    return FFX_OK;
}

} // extern "C"
