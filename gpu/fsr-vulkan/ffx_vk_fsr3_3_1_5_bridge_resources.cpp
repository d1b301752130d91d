// The FSR 3.1.5 bridge's resources: the slots' images and buffers with their memory and views,
// initial data (written through a mapping, or staged through the table and copied by the next
// recording), imports of the caller's images, and the freeing of a slot.
#include <memory>
#include <mutex>
#include <vector>

#include "ffx_vk_fsr3_3_1_5_bridge_state.h"
#include "ffx_vk_fsr3_3_1_5_formats.h"

namespace FfxVkFsr3_3_1_5BridgeImpl {

using FfxVkFsr3_3_1_5Formats::ToVkFormat;

namespace {

// Creates, imports and frees the resources that the effects address by internal index.
// CreateResource validates the description, makes the Vulkan objects, and gives the record a slot;
// data that cannot be written by mapping goes through StageInitialData, which calls back into the
// same table for an upload buffer and a copy job. ImportImage wraps an image of the caller in
// views and returns the record's address as a token, which IndexOfToken turns into an index.
// FreeSlot undoes either kind, keeping an import's record for reuse.
constexpr VkBufferUsageFlags kBufferUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Storage usage is not part of the common set; CreateResource adds it for images described as UAV.
constexpr VkImageUsageFlags kImageUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

int32_t allocate_resource_slot(Bridge* bridge, std::unique_ptr<BridgeResource> record) {
    // Internal indexes are slot numbers plus one, so that 0 can mean no resource: slot 0 is index
    // 1. FreeSlot and IndexOfToken rely on the same shift.
    return static_cast<int32_t>(bridge->resources.Add(std::move(record)) + 1);
}

void destroy_resource(Bridge* bridge, std::unique_ptr<BridgeResource> record) {
    if (record) {
        destroy_resource_objects(bridge, record.get());
    }
}

// Makes one view over the whole mip chain for sampling and, for UAV resources, one view per mip.
// On failure the views made so far stay in the record, so the caller has to destroy the record's
// objects. The mip count must already be the real one, not 0.
bool create_image_views(Bridge* bridge, BridgeResource& record) {
    const FfxVkResources::Device device = DeviceOf(bridge);
    const uint32_t layers = Layers(record.description);
    // A 2D view covers one layer: several need an array view.
    const VkImageViewType type = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    const VkFormat format = ToVkFormat(record.description.format);
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, record.description.mipCount, 0, layers};
    if (FfxVkResources::CreateView(device, record.image, type, format, range, &record.srvView) != VK_SUCCESS) {
        return false;
    }
    if ((record.description.usage & FFX_API_RESOURCE_USAGE_UAV) == 0) {
        return true;
    }
    for (uint32_t mip = 0; mip < record.description.mipCount; ++mip) {
        // The range is narrowed to a single mip but keeps the layers. Views are appended in mip
        // order, so the position in uavViews is the mip level, which is how ComputeJob indexes it:
        // 3 mips give views 0, 1 and 2.
        range.baseMipLevel = mip;
        range.levelCount = 1;
        VkImageView view = VK_NULL_HANDLE;
        if (FfxVkResources::CreateView(device, record.image, type, format, range, &view) != VK_SUCCESS) {
            return false;
        }
        record.uavViews.push_back(view);
    }
    return true;
}

// Initial data on its way through a staging buffer: the buffer is made through the table (an
// upload-heap copy of the description that receives the data by mapping), and a copy job to the
// resource is scheduled. Both are destroyed when either step fails.
FfxErrorCode StageInitialData(FfxInterface* table, Bridge* bridge, const FfxCreateResourceDescription& description,
                              int32_t target) {
    if (table->fpCreateResource == nullptr || table->fpScheduleGpuJob == nullptr) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    // The copy keeps the initial data and the nonzero width, both of which the nested
    // CreateResource checks.
    FfxCreateResourceDescription upload = description;
    // The upload heap makes CreateResource ask for host visible memory, so the nested call writes
    // by mapping and does not stage again.
    upload.heapInfo.heapType = FFX_HEAP_TYPE_UPLOAD;
    upload.heapInfo.heap = nullptr;
    upload.resourceDescription.type = FFX_API_RESOURCE_TYPE_BUFFER;
    // The buffer is exactly as large as the data, which satisfies the check that initial data fits
    // its buffer.
    upload.resourceDescription.size = static_cast<uint32_t>(description.initData.size);
    upload.resourceDescription.stride = 1;
    upload.resourceDescription.alignment = 1;
    upload.resourceDescription.mipCount = 1;
    upload.resourceDescription.flags = 0;
    upload.resourceDescription.usage = 0;
    upload.initialState = FFX_API_RESOURCE_STATE_GENERIC_READ;
    // Allocated before the staging buffer and the job exist, so running out of memory here leaves
    // nothing to undo, and no allocation of an entry can fail after the job is scheduled.
    std::unique_ptr<StagingUpload> held = FfxVkResources::Growable::Make<StagingUpload>();
    if (!held) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    FfxResourceInternal staging{};
    if (table->fpCreateResource(table, &upload, 0, &staging) != FFX_OK) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_COPY;
    job.copyJobDescriptor.src = staging;
    job.copyJobDescriptor.dst.internalIndex = target;
    // Source and destination offsets stay zero from the initialisation above. For an image target,
    // CopyJob needs this size to be nonzero, which CreateResource has checked.
    job.copyJobDescriptor.size = static_cast<uint32_t>(description.initData.size);
    if (table->fpScheduleGpuJob(table, &job) != FFX_OK) {
        // Only the staging buffer is freed here; CreateResource frees the target when it sees the
        // error.
        FreeSlot(bridge, staging.internalIndex);
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Held unassigned until the recording that copies it gives it its frame.
    *held = {staging.internalIndex, lookup_resource(bridge, staging.internalIndex)};
    bridge->stagingUploads.Add(std::move(held), FfxVkResources::Hold::Unassigned());
    return FFX_OK;
}

} // namespace

// The slot holding `token`, as an internal index; 0 when none does.
int32_t IndexOfToken(Bridge* bridge, const void* token) {
    if (token == nullptr) {
        return 0;
    }
    // Compares addresses only and does not read through the token, so a token whose record is gone
    // just finds no slot.
    const uint32_t slot = bridge->resources.Find([token](const BridgeResource& record) { return &record == token; });
    return slot != Resources::kNoSlot ? static_cast<int32_t>(slot + 1) : 0;
}

// Destroys the Vulkan objects but leaves their handles in the record, so it must run once per
// record, and Vulkan requires that no pending command buffer still uses them. Views go before the
// image they were made from.
void destroy_resource_objects(Bridge* bridge, BridgeResource* record) {
    const VkAllocationCallbacks* callbacks = bridge->allocationCallbacks;
    for (VkImageView view : record->uavViews) {
        vkDestroyImageView(bridge->device, view, callbacks);
    }
    if (record->srvView != VK_NULL_HANDLE) {
        vkDestroyImageView(bridge->device, record->srvView, callbacks);
    }
    // For a record that is not owned the views were the bridge's own, while the image and its
    // memory belong to someone else and stay.
    if (!record->owned) {
        return;
    }
    if (record->image != VK_NULL_HANDLE) {
        FfxVkResources::Image image{record->image, record->memory};
        FfxVkResources::Destroy(DeviceOf(bridge), image);
    } else {
        FfxVkResources::Buffer buffer{record->buffer, record->memory};
        FfxVkResources::Destroy(DeviceOf(bridge), buffer);
    }
}

FfxErrorCode CreateResource(FfxInterface* table, const FfxCreateResourceDescription* description,
                            FfxResourceInternal* out) {
    Bridge* bridge = FromTable(table);
    // The checks up to the creation below make no Vulkan objects, so they can return directly and
    // let the record go.
    if (bridge == nullptr || description == nullptr || out == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxResourceInitData& init = description->initData;
    if (bridge->physicalDevice == VK_NULL_HANDLE || init.type == FFX_RESOURCE_INIT_DATA_TYPE_INVALID) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::unique_ptr<BridgeResource> record = FfxVkResources::Growable::Make<BridgeResource>();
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
    // A buffer needs only a width; its height is not looked at.
    if (desc.width == 0 || (!isBuffer && desc.height == 0)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Initial data larger than the resource, or a copy from nowhere, would reach past memory.
    if (hasData && (init.size == 0 || (isBuffer && init.size > desc.size) ||
                    (init.type == FFX_RESOURCE_INIT_DATA_TYPE_BUFFER && init.buffer == nullptr))) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // For an image of 64 by 32 texels of 4 bytes in 2 layers, the data must have at least 4 * 64 *
    // 32 * 2 = 16384 bytes. The product is made in 64 bits so large images do not wrap. An
    // undefined format skips this check and is rejected before the image is made.
    const VkFormat format = ToVkFormat(desc.format);
    // The copy of an image's initial data reads mip 0 of every layer from it.
    if (!isBuffer && hasData && format != VK_FORMAT_UNDEFINED &&
        init.size < uint64_t{FfxVkFsr3_3_1_5Formats::TexelBytes(format)} * desc.width * desc.height * Layers(desc)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Upload and readback heaps must be reachable by the host; other heap types ask for device
    // local memory.
    const FfxHeapType heap = description->heapInfo.heapType;
    const VkMemoryPropertyFlags required = heap == FFX_HEAP_TYPE_UPLOAD || heap == FFX_HEAP_TYPE_READBACK
                                               ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT
                                               : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const FfxVkResources::Device device = DeviceOf(bridge);
    FfxVkResources::Step failed = FfxVkResources::Step::kNone;
    VkResult made = VK_SUCCESS;
    if (isBuffer) {
        FfxVkResources::Buffer buffer;
        made = FfxVkResources::CreateBuffer(device, desc.size, kBufferUsage, required, &buffer, &failed);
        record->buffer = buffer.buffer;
        record->memory = buffer.memory;
    } else {
        if (desc.type != FFX_API_RESOURCE_TYPE_TEXTURE2D || format == VK_FORMAT_UNDEFINED) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (desc.mipCount == 0) {
            // Written into the record's own description, so the image, its views and later readers
            // agree on the real count. The caller's description keeps its 0.
            desc.mipCount = FfxVkFsr3_3_1_5Formats::FullMipChain(desc.width, desc.height);
        }
        const VkImageCreateInfo info = FfxVkResources::ImageInfo2D(
            format, desc.width, desc.height, desc.mipCount, Layers(desc),
            kImageUsage | ((desc.usage & FFX_API_RESOURCE_USAGE_UAV) != 0 ? VK_IMAGE_USAGE_STORAGE_BIT : 0));
        FfxVkResources::Image image;
        made = FfxVkResources::CreateImage(device, info, required, &image, &failed);
        record->image = image.image;
        record->memory = image.memory;
    }
    if (made != VK_SUCCESS) {
        // Only a failed memory allocation is reported as out of memory; failures of the other
        // steps are backend errors.
        return failed == FfxVkResources::Step::kAllocate ? FFX_ERROR_OUT_OF_MEMORY : FFX_ERROR_BACKEND_API_ERROR;
    }
    if (!isBuffer && !create_image_views(bridge, *record)) {
        // Some views may exist already, and they are destroyed together with the image and its
        // memory.
        destroy_resource(bridge, std::move(record));
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Device memory the host cannot map gets its data through a staging copy, as images do.
    const bool mapped = isBuffer && hasData && (record->memory.properties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    if (mapped) {
        // A null source stands for the types that carry no buffer, for which init.value is passed
        // along.
        const void* source = init.type == FFX_RESOURCE_INIT_DATA_TYPE_BUFFER ? init.buffer : nullptr;
        if (!FfxVkResources::WriteHost(device, record->memory, init.size, source, init.value)) {
            destroy_resource(bridge, std::move(record));
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    // The slot comes before staging because the copy job names its destination by internal index.
    const int32_t index = allocate_resource_slot(bridge, std::move(record));
    out->internalIndex = index;
    if (hasData && !mapped) {
        const FfxErrorCode staged = StageInitialData(table, bridge, *description, index);
        if (staged != FFX_OK) {
            // The caller sees either a resource whose data is written or scheduled, or index 0 and
            // no resource.
            FreeSlot(bridge, index);
            out->internalIndex = 0;
            return staged;
        }
    }
    return FFX_OK;
}

void* ImportImage(Bridge* bridge, const FfxVkFsr3_3_1_5ImportedImageDescription& description,
                  FfxApiSurfaceFormat format) {
    // A spare record keeps the capacity of its view list.
    std::unique_ptr<BridgeResource> record = TakeSpare(bridge, bridge->spareImports);
    if (!record) {
        return nullptr;
    }
    FfxApiResourceDescription& desc = record->description;
    desc.type = FFX_API_RESOURCE_TYPE_TEXTURE2D;
    desc.format = format;
    desc.width = description.width;
    desc.height = description.height;
    desc.depth = description.arrayLayers;
    desc.mipCount = description.mipCount;
    desc.flags = 0;
    desc.usage = (description.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 ? FFX_API_RESOURCE_USAGE_UAV
                                                                       : FFX_API_RESOURCE_USAGE_READ_ONLY;
    record->image = description.image;
    // The layout the image arrives in is both the starting point for tracking and the one
    // remembered for restoring; the state is handled the same way.
    record->imageLayout = record->restoreLayout = description.layout;
    record->currentState = record->restoreState = description.state;
    record->imported = true;
    if (!create_image_views(bridge, *record)) {
        destroy_resource(bridge, std::move(record));
        return nullptr;
    }
    // Read before the record is moved into its slot. The token is the record's address, which
    // moving the owning pointer does not change. It holds only until the slot is freed, since the
    // same record may then serve another import.
    void* token = record.get();
    allocate_resource_slot(bridge, std::move(record));
    return token;
}

void FreeSlot(Bridge* bridge, int32_t index, const BridgeResource* expected) {
    std::unique_ptr<BridgeResource> record;
    // Index 0 and negative values are turned away before the subtraction, which would otherwise
    // wrap to a huge slot number. When Take does not hand over the record, nothing is destroyed.
    if (index <= 0 || !bridge->resources.Take(static_cast<uint32_t>(index) - 1, record, expected)) {
        return;
    }
    destroy_resource_objects(bridge, record.get());
    if (!record->imported) {
        return;
    }
    // An import's record is kept for the next import, with the capacity of its view list.
    std::vector<VkImageView> views = std::move(record->uavViews);
    // The view handles were destroyed above and must not reach the next import. Clearing keeps the
    // storage, which the list takes back once the record has been reset to its defaults.
    views.clear();
    *record = BridgeResource{};
    record->uavViews = std::move(views);
    KeepSpare(bridge, bridge->spareImports, std::move(record));
}

} // namespace FfxVkFsr3_3_1_5BridgeImpl
